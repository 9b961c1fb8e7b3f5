// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The 串口控制 menu: flow control, DTR and RTS by hand, a DTR pulse and a
// break, for the open port. Its keys (F7, F8, Ctrl+B) work wherever the focus
// is in the window that holds them; Alt+L opens the menu itself. The items
// show the line as the terminal says it is, and are disabled while the port
// is closed.
#pragma once

#include <QObject>
#include <functional>

#include "terminal/terminal_core.h"

class QAction;
class QActionGroup;
class QMenu;
class QWidget;

namespace ui {

class LineMenu : public QObject {
    Q_OBJECT

public:
    // Why the items are disabled on an open plain TCP port.
    static constexpr const char16_t* kNoControlLines = u"普通 TCP 端口没有串口控制线";

    // What the items do.
    struct Commands {
        std::function<void(serial::FlowControl)> flow;
        std::function<void()> toggleDtr;
        std::function<void()> toggleRts;
        std::function<void()> pulseDtr;
        std::function<void()> sendBreak;
    };

    // The keys are the window's; `popUpAt` is where Alt+L opens the menu.
    LineMenu(QWidget* window, QWidget* popUpAt, Commands commands);
    ~LineMenu() override;

    QMenu* Menu() const { return m_menu; }
    void Show(const terminal::LineState& line);

private:
    QAction* AddFlowItem(QMenu* menu, const QString& text, serial::FlowControl flow);

    QWidget* m_window;
    Commands m_commands;
    QMenu* m_menu;
    QMenu* m_flowMenu = nullptr;
    QActionGroup* m_flowGroup;
    QAction* m_flowNone = nullptr;
    QAction* m_flowXonXoff = nullptr;
    QAction* m_flowRtsCts = nullptr;
    QAction* m_dtr = nullptr;
    QAction* m_rts = nullptr;
    QAction* m_pulse = nullptr;
    QAction* m_break = nullptr;
};

}  // namespace ui
