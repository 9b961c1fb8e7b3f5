// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/line_menu.h"

#include <QAction>
#include <QActionGroup>
#include <QMenu>
#include <QShortcut>
#include <QWidget>

namespace ui {

LineMenu::LineMenu(QWidget* window, QWidget* popUpAt, Commands commands)
    : QObject(window), m_window(window), m_commands(std::move(commands)),
      m_menu(new QMenu(QStringLiteral("串口控制(&L)"), window)), m_flowGroup(new QActionGroup(this))
{
    m_menu->setToolTipsVisible(true);
    m_flowMenu = m_menu->addMenu(QStringLiteral("流控制(&F)"));
    m_flowMenu->setToolTipsVisible(true);
    QMenu* flow = m_flowMenu;
    m_flowXonXoff = AddFlowItem(flow, QStringLiteral("XON/XOFF(&X)"), serial::FlowControl::XonXoff);
    m_flowNone = AddFlowItem(flow, QStringLiteral("无(&N)"), serial::FlowControl::None);
    m_flowRtsCts = AddFlowItem(flow, QStringLiteral("RTS/CTS(&R)"), serial::FlowControl::RtsCts);

    // The window holds the keys, so they work wherever its focus is, menu
    // open or not; the menu shows them beside the items.
    auto add = [this](const QString& text, const QKeySequence& key, const std::function<void()>& command) {
        QAction* action = m_menu->addAction(text);
        action->setShortcut(key);
        action->setShortcutContext(Qt::WindowShortcut);
        m_window->addAction(action);
        connect(action, &QAction::triggered, this, [command] { command(); });
        return action;
    };
    m_dtr = add(QStringLiteral("DTR(&D)"), QKeySequence(Qt::Key_F7), m_commands.toggleDtr);
    m_rts = add(QStringLiteral("RTS(&T)"), QKeySequence(Qt::Key_F8), m_commands.toggleRts);
    m_dtr->setCheckable(true);
    m_rts->setCheckable(true);
    m_pulse = add(QStringLiteral("DTR 复位脉冲(&P)"), QKeySequence(), m_commands.pulseDtr);
    m_break = add(QStringLiteral("发送中断(&B)"), QKeySequence(Qt::CTRL | Qt::Key_B), m_commands.sendBreak);

    auto* open = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_L), window);
    connect(open, &QShortcut::activated, this,
            [this, popUpAt] { m_menu->popup(popUpAt->mapToGlobal(popUpAt->rect().bottomLeft())); });
    Show(terminal::LineState{});
}

LineMenu::~LineMenu() = default;

QAction* LineMenu::AddFlowItem(QMenu* menu, const QString& text, serial::FlowControl flow)
{
    QAction* action = menu->addAction(text);
    action->setCheckable(true);
    m_flowGroup->addAction(action);
    connect(action, &QAction::triggered, this, [this, flow] { m_commands.flow(flow); });
    return action;
}

void LineMenu::Show(const terminal::LineState& line)
{
    // A checked state that the terminal did not confirm is put back: the
    // action checks itself before the command is even given.
    m_flowXonXoff->setChecked(line.flow == serial::FlowControl::XonXoff);
    m_flowNone->setChecked(line.flow == serial::FlowControl::None);
    m_flowRtsCts->setChecked(line.flow == serial::FlowControl::RtsCts);
    m_dtr->setChecked(line.dtr);
    m_rts->setChecked(line.rts);
    const bool commands = line.open && line.controlLines;
    for (QAction* action : m_flowGroup->actions())
        action->setEnabled(commands);
    m_dtr->setEnabled(commands && !line.pulsing);
    m_rts->setEnabled(commands);
    m_pulse->setEnabled(commands && !line.pulsing);
    m_break->setEnabled(commands && !line.breaking);
    // Why an open port takes no command: on each item for the pointer, and
    // as the menus' description for a screen reader, which reads the items
    // as unavailable.
    const QString why = line.open && !line.controlLines ? QString::fromUtf16(kNoControlLines) : QString();
    QList<QAction*> items = m_flowGroup->actions();
    items << m_dtr << m_rts << m_pulse << m_break;
    for (QAction* item : items) {
        item->setToolTip(why);
        item->setStatusTip(why);
    }
    m_menu->setAccessibleDescription(why);
    m_flowMenu->setAccessibleDescription(why);
}

}  // namespace ui
