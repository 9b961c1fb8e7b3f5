// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The integer field against the rule as a person states it: of the first 31
// characters, the text between leading and trailing blanks and tabs must be an
// optional sign and decimal digits; a 0 must be spelled from a leading "0"; the
// value is clamped to 32 bits. The input is read as Latin-1 text when its first
// byte is even (so NUL, line breaks and U+00A0 come easily) and as UTF-16 text
// when it is odd.
#include <QRegularExpression>
#include <QString>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz_check.h"
#include "terminal/integer_field.h"

namespace {

bool IsBlank(QChar ch) { return ch == u' ' || ch == u'\t'; }

std::optional<int> ByTheRule(const QString& text)
{
    QStringView read = QStringView(text).left(terminal::kIntegerFieldReadLength);
    while (!read.isEmpty() && IsBlank(read.front()))
        read = read.mid(1);
    while (!read.isEmpty() && IsBlank(read.back()))
        read.chop(1);
    static const QRegularExpression kNumber(QStringLiteral("\\A([+-]?)0*([0-9]*)\\z"));
    const QRegularExpressionMatch match = kNumber.match(read);
    // A sign alone, or nothing at all, is no number.
    if (!match.hasMatch() || read.size() == match.captured(1).size())
        return std::nullopt;
    const QString significant = match.captured(2);
    const bool negative = match.captured(1) == QStringLiteral("-");
    if (significant.isEmpty())
        return read.front() == u'0' ? std::optional<int>(0) : std::nullopt;
    if (significant.size() > 10)
        return negative ? INT_MIN : INT_MAX;
    const long long magnitude = significant.toLongLong();
    if (negative)
        return magnitude > -static_cast<long long>(INT_MIN) ? INT_MIN : static_cast<int>(-magnitude);
    return magnitude > INT_MAX ? INT_MAX : static_cast<int>(magnitude);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    QString text;
    if (data[0] % 2 == 0) {
        text = QString::fromLatin1(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    } else {
        for (std::size_t i = 1; i + 1 < size; i += 2)
            text += QChar(static_cast<char16_t>(data[i] | data[i + 1] << 8));
    }
    FUZZ_CHECK(terminal::ParseIntegerField(text) == ByTheRule(text));
    return 0;
}
