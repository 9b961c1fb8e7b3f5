// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "terminal/integer_field.h"

#include <algorithm>
#include <climits>

namespace terminal {
namespace {

// Parses in one pass with a single index that moves over blanks, sign, digits and blanks, and
// accepts the text only if the index then stands at its end.
bool IsBlank(QChar ch) { return ch == u' ' || ch == u'\t'; }
bool IsDigit(QChar ch) { return ch >= u'0' && ch <= u'9'; }

}  // namespace

std::optional<int> ParseIntegerField(const QString& text)
{
    const QStringView read = QStringView(text).left(kIntegerFieldReadLength);
    qsizetype i = 0;
    while (i < read.size() && IsBlank(read[i]))
        ++i;
    const qsizetype numberStart = i;
    const bool negative = i < read.size() && read[i] == u'-';
    if (i < read.size() && (read[i] == u'-' || read[i] == u'+'))
        ++i;
    const qsizetype digitsStart = i;
    // Accumulated as a magnitude that saturates just past the 32-bit range.
    long long magnitude = 0;
    while (i < read.size() && IsDigit(read[i])) {
        // Stopping at 2147483648 keeps a long run of digits from overflowing, and that value
        // negated is still INT_MIN.
        magnitude = std::min(magnitude * 10 + (read[i].unicode() - u'0'), static_cast<long long>(INT_MAX) + 1);
        ++i;
    }
    if (i == digitsStart)
        return std::nullopt;
    while (i < read.size() && IsBlank(read[i]))
        ++i;
    if (i != read.size())
        return std::nullopt;
    // "00" passes, but "-0" has its sign at numberStart.
    if (magnitude == 0 && read[numberStart] != u'0')
        return std::nullopt;
    // Unsigned 2147483648 becomes 2147483647; with a minus it stays exact.
    const long long value = negative ? -magnitude : std::min(magnitude, static_cast<long long>(INT_MAX));
    return static_cast<int>(value);
}

}  // namespace terminal
