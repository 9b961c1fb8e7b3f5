// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/status_line.h"

#include <QAccessible>
#include <QFont>
#include <QLineEdit>
#include <QTimerEvent>

namespace ui {

namespace {

void Unheard(QAccessibleEvent*) {}

}  // namespace

StatusLine::StatusLine(QLineEdit& field, const datapath::Clock& clock)
    : QObject(&field), m_field(field), m_clock(clock), m_toldText(field.text()), m_toldCursor(field.cursorPosition())
{
    // Plain Latin text needs no shaping, which was most of the cost of setting
    // and painting the counters.
    QFont font = field.font();
    font.setStyleStrategy(QFont::StyleStrategy(font.styleStrategy() | QFont::PreferNoShaping));
    field.setFont(font);
}

void StatusLine::Show(const QString& text)
{
    if (text == m_field.text())
        return;
    if (!QAccessible::isActive()) {
        m_field.setText(text);
        m_toldText = text;
        m_toldCursor = m_field.cursorPosition();
        return;
    }
    SetTextUntold(text);
    TellOrHold();
}

// The field's own notices of the new text and its caret are not passed on:
// they are told, gathered, by Tell().
void StatusLine::SetTextUntold(const QString& text)
{
    const QAccessible::UpdateHandler previous = QAccessible::installUpdateHandler(&Unheard);
    m_field.setText(text);
    QAccessible::installUpdateHandler(previous);
}

void StatusLine::TellOrHold()
{
    const std::chrono::milliseconds delay = m_pacer.DelayAt(m_clock.Now());
    if (delay.count() == 0)
        Tell();
    else if (!m_heldNotice.isActive())
        m_heldNotice.start(static_cast<int>(delay.count()), Qt::PreciseTimer, this);
}

void StatusLine::Tell()
{
    m_heldNotice.stop();
    m_pacer.Refreshed(m_clock.Now());
    const QString text = m_field.text();
    if (text != m_toldText) {
        QAccessibleTextUpdateEvent update(&m_field, 0, m_toldText, text);
        QAccessible::updateAccessibility(&update);
        m_toldText = text;
    }
    if (m_field.cursorPosition() != m_toldCursor) {
        m_toldCursor = m_field.cursorPosition();
        QAccessibleTextCursorEvent caret(&m_field, m_toldCursor);
        QAccessible::updateAccessibility(&caret);
    }
}

void StatusLine::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_heldNotice.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    m_heldNotice.stop();
    TellOrHold();
}

}  // namespace ui
