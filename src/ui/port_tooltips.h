// Tells, on the port box and on each of its items, which device each COMn is
// ("COM1: /dev/ttyUSB0, FTDI FT232R USB UART"). The devices are looked up again
// whenever the box or its list is about to show them, so an adapter plugged in
// meanwhile is shown without a restart.
#pragma once

#include <QObject>
#include <functional>
#include <vector>

#include "link/port_map.h"

class QComboBox;

namespace ui {

class PortToolTips : public QObject {
public:
    using Source = std::function<std::vector<serial::PortTarget>()>;

    // Lives as long as `box` (its parent).
    PortToolTips(QComboBox* box, Source targets);

    // Looks the devices up and sets every tooltip.
    void Refresh();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ShowSelected();

    QComboBox* m_box;
    QObject* m_list;  // the box's drop-down list
    Source m_targets;
};

}  // namespace ui
