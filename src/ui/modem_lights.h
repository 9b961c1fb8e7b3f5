// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The modem status lines in view: CTS, DSR, DCD and RI, each a small label
// lit when the line is on, dark when off, and hatched when the port cannot
// tell (a pseudo-terminal, an adapter without the lines, a closed port). A
// screen reader reads each line's name and state, and why it is unknown.
#pragma once

#include <QWidget>
#include <array>

#include "link/serial_link.h"

class QLabel;

namespace ui {

class ModemLights : public QWidget {
    Q_OBJECT

public:
    explicit ModemLights(QWidget* parent);

    void Show(const serial::CSerialLink::ModemStatus& status);

    // The label of CTS, DSR, DCD and RI, in that order.
    QLabel* Light(int index) const { return m_lights[static_cast<std::size_t>(index)]; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void FitNames();

    std::array<QLabel*, 4> m_lights{};
};

}  // namespace ui
