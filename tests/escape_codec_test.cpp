// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "datapath/escape_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using datapath::AppendRendering;
using datapath::DecodeEscapes;
using datapath::HexValue;
using datapath::Rendering;

namespace {

// Checks the notation that writes bytes as text, in both directions, against tables of named
// cases. Render turns bytes into text through AppendRendering, DecodeEscapes turns text back into
// bytes, and the parameterised suites compare each result with the expected string of their case.
// The later tests join the two directions: rendering leaves an opening parenthesis as it is while
// decoding gives it a meaning, so some byte strings do not come back. A separate predicate says
// which ones do, and it is held against the codec over a table and then over a full enumeration.
std::string Bytes(std::initializer_list<int> values)
{
    // Built one byte at a time so that 0x00 stays inside the string; a std::string made from a
    // plain literal would end there.
    std::string s;
    for (int v : values)
        s.push_back(static_cast<char>(v));
    return s;
}

// Starts from an empty string, so the result is the rendering alone; appending to existing text
// has its own test.
std::string Render(const std::string& bytes, Rendering mode)
{
    std::string out;
    AppendRendering(out, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), mode);
    return out;
}

TEST(HexValue, DigitsInEitherCaseAndZeroForEverythingElse)
{
    const std::string digits = "0123456789";
    for (std::size_t i = 0; i < digits.size(); ++i)
        EXPECT_EQ(HexValue(digits[i]), static_cast<int>(i));
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(HexValue(static_cast<char>('a' + i)), 10 + i);
        EXPECT_EQ(HexValue(static_cast<char>('A' + i)), 10 + i);
    }
    // Six of these are the direct neighbours of the digit ranges: / and : around 0-9, @ and G
    // around A-F, ` and g around a-f. The NUL is added on its own because the literal before it
    // would end at an embedded one.
    for (char c : std::string("gG/:@`( )\x7f") + '\0' + "\xff\x80")
        EXPECT_EQ(HexValue(c), 0) << "char " << static_cast<int>(static_cast<unsigned char>(c));
}

struct DecodeCase {
    const char* name;
    // A literal given here ends at its first NUL, so cases with 0x00 in them use Bytes.
    std::string text;
    std::string bytes;
};

class DecodeEscapesTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeEscapesTest, ProducesTheBytes) { EXPECT_EQ(DecodeEscapes(GetParam().text), GetParam().bytes); }

// Decoding goes left to right and takes a doubled parenthesis first: "(((0A)" gives "(" for the
// first two characters and then 0x0A for "(0A)". Otherwise four characters with ")" in fourth
// place make one byte, and a character that is no hex digit counts as 0: "(4))" is 4 * 16 + 0 =
// 0x40. What fits neither form stays as it is. The case names become part of the test names, so
// they must be unique.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeEscapesTest,
    testing::Values(DecodeCase{"Empty", "", ""}, DecodeCase{"PlainText", "hello", "hello"},
                    DecodeCase{"AtCommandWithCrLf", "AT(0D)(0A)", Bytes({0x41, 0x54, 0x0D, 0x0A})},
                    DecodeCase{"LowerCaseDigits", "(0d)", Bytes({0x0D})}, DecodeCase{"HighByte", "(fF)", Bytes({0xFF})},
                    DecodeCase{"NulByte", "(00)", Bytes({0x00})}, DecodeCase{"DoubleParenIsLiteralParen", "((", "("},
                    DecodeCase{"DoubleParenThenDigits", "((0D)", "(0D)"},
                    DecodeCase{"FourCharFormNeedsItsCloseInsideTheText", "(41", "(41"},
                    DecodeCase{"ShortForm", "(4)", "(4)"}, DecodeCase{"LoneParenAtEnd", "AB(", "AB("},
                    DecodeCase{"NonDigitsTakeTheDigitRule", "(G1)", Bytes({0x01})},
                    DecodeCase{"SpacesInsideTakeTheDigitRule", "( 1)", Bytes({0x01})},
                    DecodeCase{"CloseParenIsOnlyRequiredInFourthPlace", "(4))", Bytes({0x40})},
                    DecodeCase{"ParenInsideEscapeIsADigit", "(()A)", Bytes({0x28, 0x29, 0x41, 0x29})},
                    DecodeCase{"TripleParen", "(((0A)", Bytes({0x28, 0x0A})},
                    DecodeCase{"CrLfPairsPassThrough", "a\r\nb\r\n", "a\r\nb\r\n"},
                    DecodeCase{"NulAndHighBytesPassThrough", Bytes({0x00, 0xD6, 0xD0, 0xFF}),
                               Bytes({0x00, 0xD6, 0xD0, 0xFF})},
                    DecodeCase{"EscapesBackToBack", "(01)(02)(03)", Bytes({1, 2, 3})}),
    [](const auto& info) { return std::string(info.param.name); });

struct RenderCase {
    const char* name;
    std::string bytes;
    Rendering mode;
    std::string text;
};

class RenderingTest : public testing::TestWithParam<RenderCase> {};

TEST_P(RenderingTest, AppendsTheText) { EXPECT_EQ(Render(GetParam().bytes, GetParam().mode), GetParam().text); }

// Escaped text shows bytes 33 to 126 as themselves, so space (32) and delete (127) are the nearest
// bytes on either side that are escaped. Hex puts a space after the last byte too, which lets
// later calls append without a separator.
INSTANTIATE_TEST_SUITE_P(
    Table, RenderingTest,
    testing::Values(RenderCase{"OkCrLfAsText", "OK\r\n", Rendering::EscapedText, "OK(0D)(0A)"},
                    RenderCase{"OkCrLfAsHex", "OK\r\n", Rendering::Hex, "4F 4B 0D 0A "},
                    RenderCase{"SpaceIsEscaped", " ", Rendering::EscapedText, "(20)"},
                    RenderCase{"BangAndTildeAreThemselves", "!~", Rendering::EscapedText, "!~"},
                    RenderCase{"DeleteIsEscaped", "\x7f", Rendering::EscapedText, "(7F)"},
                    RenderCase{"OpenParenIsItself", "(", Rendering::EscapedText, "("},
                    RenderCase{"NulAndHighBytesUpperCase", Bytes({0x00, 0xAB, 0xFF}), Rendering::EscapedText,
                               "(00)(AB)(FF)"},
                    RenderCase{"ChineseBytesEscaped", Bytes({0xD6, 0xD0}), Rendering::EscapedText, "(D6)(D0)"},
                    RenderCase{"HexUpperCaseWithNul", Bytes({0x00, 0xAB, 0xFF}), Rendering::Hex, "00 AB FF "},
                    RenderCase{"NothingAppendsNothing", "", Rendering::Hex, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rendering, AppendsToWhatIsThereAndModesMix)
{
    std::string out = "earlier";
    const std::uint8_t cr = 0x0D;
    AppendRendering(out, &cr, 1, Rendering::Hex);
    AppendRendering(out, &cr, 1, Rendering::EscapedText);
    EXPECT_EQ(out, "earlier0D (0D)");
}

TEST(Rendering, EveryByteRenderedAsEscapedTextDecodesBackToItself)
{
    std::string all;
    for (int b = 0; b < 256; ++b) {
        // The count-and-character constructor gives a string of length one for byte 0 as well.
        const std::string one(1, static_cast<char>(b));
        EXPECT_EQ(DecodeEscapes(Render(one, Rendering::EscapedText)), one) << "byte " << b;
        all += one;
    }
    // The full run holds one "(", followed by ")*+". The fourth place is "+" and not ")", so it is
    // not read as an escape and the whole string comes back.
    EXPECT_EQ(DecodeEscapes(Render(all, Rendering::EscapedText)), all);
}

// Rendering as escaped text then decoding gives the bytes back exactly when no
// "(" among them is followed by "(" or by a byte that is escaped, or by two
// bytes shown as themselves and ")". The fuzz target of the notation checks
// the same rule on random input.
bool EveryParenthesisReadsAsItself(const std::string& b)
{
    // Must agree with the range that AppendRendering leaves unescaped. The casts matter where char
    // is signed: 0xD6 would otherwise compare as a negative number.
    const auto shown = [](char ch) {
        return static_cast<unsigned char>(ch) >= 33 && static_cast<unsigned char>(ch) <= 126;
    };
    // A "(" in last place has nothing after it to combine with, so it is skipped. Writing i + 1 on
    // the left also keeps an empty string from wrapping size() - 1.
    for (std::size_t i = 0; i + 1 < b.size(); ++i) {
        if (b[i] != '(')
            continue;
        // An escaped byte begins with "(" in the text, which makes a pair: 0x28 0x1D renders as
        // "((1D)" and decodes to the four characters "(1D)".
        if (!shown(b[i + 1]) || b[i + 1] == '(')
            return false;
        // The byte at i + 2 must be shown as itself, or b[i + 3] is not the fourth character of
        // the text: "(", "4", 0x01, ")" renders as "(4(01))", whose fourth character is "0".
        if (i + 3 < b.size() && shown(b[i + 2]) && b[i + 3] == ')')
            return false;
    }
    return true;
}

struct RoundTripCase {
    const char* name;
    std::string bytes;
    std::string decoded;  // of the escaped rendering
};

class RoundTripTest : public testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTripTest, RenderingThenDecoding)
{
    const std::string decoded = DecodeEscapes(Render(GetParam().bytes, Rendering::EscapedText));
    EXPECT_EQ(decoded, GetParam().decoded);
    // Tests the predicate both ways: it must be true where the bytes come back and false where
    // they do not.
    EXPECT_EQ(decoded == GetParam().bytes, EveryParenthesisReadsAsItself(GetParam().bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RoundTripTest,
    testing::Values(
        RoundTripCase{"NoParenthesis", Bytes({'A', 0x0D, 0x00, 0xFF}), Bytes({'A', 0x0D, 0x00, 0xFF})},
        RoundTripCase{"ParenthesisAtTheEnd", "AB(", "AB("}, RoundTripCase{"ParenthesisBeforeALetter", "(A", "(A"},
        RoundTripCase{"ParenthesisBeforeAClose", "()", "()"}, RoundTripCase{"ShortFormStaysItself", "(4)", "(4)"},
        RoundTripCase{"TwoParentheses", "((", "("},
        RoundTripCase{"ParenthesisBeforeAnEscapedByte", Bytes({0x28, 0x1D}), "(1D)"},
        RoundTripCase{"ParenthesisBeforeASpace", "( ", "(20)"}, RoundTripCase{"LooksLikeAnEscape", "(41)", "A"},
        RoundTripCase{"LooksLikeAnEscapeOfNothing", "(zz)", Bytes({0x00})},
        RoundTripCase{"EscapedByteInsideBreaksTheLook", Bytes({'(', '4', 0x01, ')'}), Bytes({'(', '4', 0x01, ')'})}),
    [](const auto& info) { return std::string(info.param.name); });

// Every string of up to six bytes drawn from the bytes that matter to the rule.
TEST(RoundTrip, TheRuleHoldsForEveryShortString)
{
    // Both parentheses, two hex digits, a shown byte that is no digit, and two escaped bytes. With
    // 2 and 8 the text "(28)" can occur, which decodes to "(" itself. Seven symbols at lengths 0
    // to 6 make 137257 strings.
    const std::string alphabet = Bytes({'(', ')', '2', '8', 'z', 0x01, 0xD6});
    // Indexes into the alphabet, counted up like a number in base 7 with the lowest place first.
    std::vector<std::size_t> digits;
    for (std::size_t length = 0; length <= 6; ++length) {
        digits.assign(length, 0);
        for (;;) {
            std::string bytes;
            for (std::size_t d : digits)
                bytes += alphabet[d];
            const bool back = DecodeEscapes(Render(bytes, Rendering::EscapedText)) == bytes;
            ASSERT_EQ(back, EveryParenthesisReadsAsItself(bytes)) << testing::PrintToString(bytes);
            std::size_t i = 0;
            // Adds one with carry: {6, 0} becomes {0, 1}. When the last place wraps too, i reaches
            // length and this length is done. At length 0 that happens at once, after the empty
            // string has been checked.
            while (i < length && ++digits[i] == alphabet.size())
                digits[i++] = 0;
            if (i == length)
                break;
        }
    }
}

}  // namespace
