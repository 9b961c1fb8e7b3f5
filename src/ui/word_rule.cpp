// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/word_rule.h"

namespace ui {

bool IsWordCharacter(QChar c) { return c.isLetterOrNumber() || c == u'_'; }

qsizetype WordStartBefore(const QString& text, qsizetype at)
{
    // The bound is tested first, so index -1 is never read: in "a b_1" from 5 this stops at 2.
    while (at > 0 && IsWordCharacter(text.at(at - 1)))
        --at;
    return at;
}

qsizetype WordEndFrom(const QString& text, qsizetype at)
{
    // An `at` at or past the end comes back unchanged, with no character read.
    while (at < text.size() && IsWordCharacter(text.at(at)))
        ++at;
    return at;
}

}  // namespace ui
