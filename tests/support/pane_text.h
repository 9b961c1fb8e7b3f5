// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// A text pane's text as it reads, for tests: one character per unit of its
// layout, a line break as "\n". Read as an assistive tool reads it, from
// memory only, so a test may ask on the window's thread; text still on the
// disk reads as blanks until the pane has fetched it.
#pragma once

#include "ui/text_view.h"

#include <QAccessible>
#include <QAccessibleTextInterface>
#include <QString>

inline QString PaneText(ui::TextView* pane)
{
    QAccessibleTextInterface* text = QAccessible::queryAccessibleInterface(pane)->textInterface();
    return text->text(0, text->characterCount());
}
