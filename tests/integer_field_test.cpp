// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The rule of the integer field (the send period): blanks and tabs around a
// signed decimal number, the whole text read being the number.
#include "terminal/integer_field.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string_view>

using namespace std::string_view_literals;

namespace {

struct FieldCase {
    const char* name;
    std::u16string_view text;  // may hold NUL
    std::optional<int> value;  // nothing: refused
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class IntegerFieldTest : public testing::TestWithParam<FieldCase> {};

TEST_P(IntegerFieldTest, ReadsTheNumberOrRefusesTheText)
{
    const QString text = QString::fromUtf16(GetParam().text.data(), static_cast<qsizetype>(GetParam().text.size()));
    EXPECT_EQ(terminal::ParseIntegerField(text), GetParam().value);
}

const FieldCase kFieldCases[] = {
    {"Plain", u"250", 250},
    {"BlanksAndTabsAround", u" \t250 \t", 250},
    {"PlusSign", u"+20", 20},
    {"MinusSign", u"-5", -5},
    {"LeadingZeros", u"007", 7},
    {"Zero", u"0", 0},
    {"ZeroInBlanks", u" 0\t", 0},
    {"Zeros", u"00", 0},
    {"MinusZero", u"-0", std::nullopt},
    {"PlusZero", u"+0", std::nullopt},
    {"Empty", u"", std::nullopt},
    {"BlanksOnly", u" \t ", std::nullopt},
    {"SignOnly", u"-", std::nullopt},
    {"Letters", u"abc", std::nullopt},
    {"TrailingLetter", u"12a", std::nullopt},
    {"Hex", u"0x10", std::nullopt},
    {"BlankAfterSign", u"- 5", std::nullopt},
    {"TwoSigns", u"+-5", std::nullopt},
    {"BlankInside", u"1 2", std::nullopt},
    {"Fraction", u"1.5", std::nullopt},
    // Other white space was once skipped before the number ("\n9" gave 9).
    {"LineFeedBefore", u"\n9", std::nullopt},
    {"LineFeedBeforeZero", u"\n0", std::nullopt},
    {"CarriageReturnAfter", u"9\r", std::nullopt},
    {"VerticalTabBefore", u"\v9", std::nullopt},
    {"NoBreakSpaceBefore", u"\u00A09", std::nullopt},
    {"IdeographicSpaceAfter", u"9\u3000", std::nullopt},
    {"FullWidthDigits", u"\uFF11\uFF12", std::nullopt},
    // A NUL once ended the text ("8\0" gave 8, "5\0 9" gave 5).
    {"NulAfter", u"8\0"sv, std::nullopt},
    {"NulBetween", u"5\0 9"sv, std::nullopt},
    {"NulBefore",
     u"\0"
     u"7"sv,
     std::nullopt},
    {"HighestInt", u"2147483647", INT_MAX},
    {"LowestInt", u"-2147483648", INT_MIN},
    {"PastTheHighestIsClamped", u"2147483648", INT_MAX},
    {"PastTheLowestIsClamped", u"-99999999999", INT_MIN},
    {"ManyDigitsAreClamped", u"99999999999999999999999999999", INT_MAX},
    // Only the first 31 characters are read.
    {"AfterTheReadLengthIsIgnored", u"1                              x", 1},
    {"JustWithinTheReadLength", u"1                             x", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Table, IntegerFieldTest, testing::ValuesIn(kFieldCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
