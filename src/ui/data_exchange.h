// Reading an integer field the way the terminal window always has: blanks and
// tabs around a signed decimal number are allowed, anything else is not.
#pragma once

#include <QString>
#include <optional>

namespace ui {

// The number in `text`, or nothing when the text is not an integer. Only the
// first 31 characters are read; numbers beyond the 32-bit range are clamped to it.
std::optional<int> ParseIntegerField(const QString& text);

}  // namespace ui
