// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Tells, on the port box and on each of its items, which device each COMn is
// ("COM1: /dev/ttyUSB0, FTDI FT232R USB UART"). Whenever the box or its list is
// about to show them, it asks for the devices to be looked up again, off the
// window's thread (sysfs can be slow); the tooltips show what was found last
// until the answer comes, so an adapter plugged in meanwhile is shown without
// a restart.
#pragma once

#include <QObject>
#include <functional>
#include <vector>

#include "link/port_map.h"

class QComboBox;

namespace ui {

class PortToolTips : public QObject {
public:
    using LookUp = std::function<void()>;

    // Lives as long as `box` (its parent). `lookUp` asks for the devices to be
    // looked up; the answer comes to Show().
    PortToolTips(QComboBox* box, LookUp lookUp);

    // Sets every tooltip from what the devices are now.
    void Show(const std::vector<serial::PortTarget>& targets);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ShowSelected();

    QComboBox* m_box;
    QObject* m_list;  // the box's drop-down list
    LookUp m_lookUp;
};

}  // namespace ui
