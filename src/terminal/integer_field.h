// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Reading an integer field the way the terminal window always has: blanks and
// tabs around a signed decimal number are allowed, anything else is not.
#pragma once

#include <QString>
#include <optional>

namespace terminal {

// Characters of a field that are read; the rest of a longer text is ignored.
inline constexpr qsizetype kIntegerFieldReadLength = 31;

// The number in `text`, or nothing when the text is not an integer.
//
// The text read (its first kIntegerFieldReadLength characters) must be, in
// full: blanks and tabs, an optional sign, one or more ASCII digits, blanks
// and tabs. Any other character anywhere, other white space (line breaks,
// no-break spaces) and NUL included, refuses the text. A number that comes out
// as 0 must spell it from a leading "0": "-0" and "+0" are refused. Numbers
// beyond the 32-bit range are clamped to it.
std::optional<int> ParseIntegerField(const QString& text);

}  // namespace terminal
