// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/status_line.h"

#include <QAccessible>
#include <QFont>
#include <QLineEdit>

namespace ui {

namespace {

void Unheard(QAccessibleEvent*) {}

}  // namespace

StatusLine::StatusLine(QLineEdit& field, const datapath::Clock& clock)
    : QObject(&field),
      m_field(field),
      m_notice(clock, kNoticeInterval, [this] { Tell(); }),
      m_toldText(field.text()),
      m_toldCursor(field.cursorPosition())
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
    m_notice.Ask();
}

// The field's own notices of the new text and its caret are not passed on:
// they are told, gathered, by Tell().
void StatusLine::SetTextUntold(const QString& text)
{
    const QAccessible::UpdateHandler previous = QAccessible::installUpdateHandler(&Unheard);
    m_field.setText(text);
    QAccessible::installUpdateHandler(previous);
}

void StatusLine::Tell()
{
    m_notice.Done();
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

}  // namespace ui
