// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Code page 936 conversions at their edges: what the converter alone gets
// wrong (lead bytes at the end, characters it drops) and the trip of a field
// through a pane and back.
#include "datapath/code_page.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Two tables of cases and two sweeps compare the code page conversions with expected strings.
// Decoding starts from raw bytes and compares the resulting QString as UTF-16 units through Units;
// encoding starts from UTF-16 units, which FromUnits turns into the QString that ToCodePage
// receives. The tables hold named rows, while the sweeps run through ranges too long to write out.
// The tests share no state, so their order does not matter.
std::u16string Units(const QString& text) { return text.toStdU16String(); }

// Unit for unit: QString::fromStdU16String would take a leading U+FEFF for a byte order mark.
QString FromUnits(const std::u16string& units)
{
    // Pointer and length together keep embedded NULs and lone surrogates, which some encoding rows
    // depend on. The cast relies on QChar being a plain 16-bit unit like char16_t.
    return QString(reinterpret_cast<const QChar*>(units.data()), static_cast<qsizetype>(units.size()));
}

// ---- Decoding ----

struct DecodeCase {
    const char* name;
    // Rows with a NUL inside give the length explicitly, since a bare literal would end at the
    // first NUL.
    std::string bytes;
    std::u16string text;
};

// GoogleTest finds this through the argument's namespace and prints the row's name instead of a
// dump of the struct's bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, EveryByteSequenceShowsUp)
{
    EXPECT_EQ(Units(datapath::FromCodePage(GetParam().bytes)), GetParam().text);
}

// In CharacterThenLeadByte, D6 D0 is a full pair and gives U+4E2D, while FE has no second byte and
// gives U+FFFD. In LeadByteBeforeNul, 81 must not swallow the NUL after it: three bytes give three
// units.
INSTANTIATE_TEST_SUITE_P(Table, DecodeTest,
                         testing::Values(DecodeCase{"LoneLeadByte", "\x8B", u"\uFFFD"},
                                         DecodeCase{"AsciiThenLeadByte", "\x41\x81", u"A\uFFFD"},
                                         DecodeCase{"CharacterThenLeadByte", "\xD6\xD0\xFE", u"\u4E2D\uFFFD"},
                                         DecodeCase{"LeadByteBeforeNul", std::string("\x81\x00\x41", 3),
                                                    std::u16string(u"\uFFFD\0A", 3)},
                                         DecodeCase{"NulAtTheEnd", std::string("A\0", 2), std::u16string(u"A\0", 2)},
                                         DecodeCase{"TwoCompleteCharacters", "\xD6\xD0\xCE\xC4", u"\u4E2D\u6587"},
                                         DecodeCase{"Empty", "", u""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CodePage, EveryLeadByteAtTheEndBecomesAReplacementCharacter)
{
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        // The braces make a string of two characters; parentheses would mean 65 copies of the
        // second one. Braces also refuse a narrowing int, hence the cast.
        const std::string bytes{'A', static_cast<char>(lead)};
        EXPECT_EQ(Units(datapath::FromCodePage(bytes)), u"A\uFFFD") << std::hex << lead;
    }
}

// ---- Encoding ----

struct EncodeCase {
    const char* name;
    std::u16string text;
    std::string bytes;
};

void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class EncodeTest : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, EveryCharacterTheCodePageLacksIsOneQuestionMark)
{
    EXPECT_EQ(datapath::ToCodePage(FromUnits(GetParam().text)), GetParam().bytes);
}

// The emoji is two UTF-16 units, D83D DE00, yet gives one question mark, while two high surrogates
// in a row give two. LoneHighSurrogateInside splits its literal because a hex escape takes in each
// hex digit that follows, and b is one.
INSTANTIATE_TEST_SUITE_P(
    Table, EncodeTest,
    testing::Values(EncodeCase{"SoftHyphen", u"a\u00ADb", "a?b"}, EncodeCase{"ZeroWidthSpace", u"a\u200Bb", "a?b"},
                    EncodeCase{"RightToLeftMark", u"\u200F", "?"}, EncodeCase{"RightToLeftOverride", u"\u202E", "?"},
                    EncodeCase{"WordJoiner", u"\u2060", "?"}, EncodeCase{"ByteOrderMark", u"\uFEFFa", "?a"},
                    EncodeCase{"VariationSelector", u"\u4E2D\uFE0F", "\xD6\xD0?"},
                    EncodeCase{"HangulFiller", u"\u3164", "?"}, EncodeCase{"EmojiIsOneMark", u"a\U0001F600b", "a?b"},
                    EncodeCase{"SupplementaryIdeograph", u"\U00020000", "?"},
                    EncodeCase{"SupplementaryIgnorable", u"a\U000E0001b", "a?b"},
                    EncodeCase{"SupplementaryVariationSelector", u"\U000E0100", "?"},
                    EncodeCase{"TrailingLoneHighSurrogate", u"a\xD83D", "a?"},
                    EncodeCase{"LoneHighSurrogateInside",
                               u"a\xD83D"
                               u"b",
                               "a?b"},
                    EncodeCase{"LoneLowSurrogate", u"\xDC00", "?"},
                    EncodeCase{"TwoHighSurrogates", u"\xD83D\xD83D", "??"},
                    EncodeCase{"Chinese", u"\u4E2D\u6587", "\xD6\xD0\xCE\xC4"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CodePage, NoCharacterOfTheBasicPlaneVanishes)
{
    // The counter is wider than 16 bits because a char16_t would wrap from 0xFFFF to 0 and the
    // loop would not end.
    for (char32_t code = 0; code < 0x10000; ++code) {
        const QChar ch(static_cast<char16_t>(code));
        // Half a surrogate pair is not a character; the table above covers lone ones.
        if (ch.isSurrogate())
            continue;
        // Code 0 counts too: its result has to hold a byte, even if that byte is NUL. The cast
        // prints a number, as narrow streams reject char32_t since C++20.
        EXPECT_FALSE(datapath::ToCodePage(QString(ch)).empty()) << std::hex << static_cast<unsigned>(code);
    }
}

}  // namespace
