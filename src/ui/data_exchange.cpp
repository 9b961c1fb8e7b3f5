/*
 * Turns a field's text into an int: strtoll parses a bounded copy, and the checks around it refuse
 * non-numbers and clamp large values.
 */
#include "ui/data_exchange.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace ui {
namespace {

const char* SkipBlanks(const char* p)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

}  // namespace

std::optional<int> ParseIntegerField(const QString& text)
{
    const QByteArray latin = text.left(31).toLatin1();
    const char* start = SkipBlanks(latin.constData());
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(start, &end, 10);
    // A text that gives 0 must spell it: "", "-", "abc" and "-0" are not numbers.
    if (value == 0 && *start != '0')
        return std::nullopt;
    // Only blanks may follow the digits: "12 " gives 12, "12a" and "1 2" give nothing.
    if (*SkipBlanks(end) != '\0')
        return std::nullopt;
    // Must precede the cast, which would otherwise change the number.
    if (value > INT_MAX)
        value = INT_MAX;
    if (value < INT_MIN)
        value = INT_MIN;
    return static_cast<int>(value);
}

}  // namespace ui
