// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The byte notation on any input: the send decoder, both renderings, and
// rendering followed by decoding.
//
// Rendering as escaped text (R) then decoding (D) gives every byte string back
// except where a "(" of it reads as the start of something else. Exactly:
//
//   D(R(b)) == b  if and only if, for every i with b[i] == '(' and i + 1 < n,
//     (1) b[i+1] is shown as itself (33..126) and is not '(', and
//     (2) not (i + 3 < n and b[i+2] is shown as itself and b[i+3] == ')').
//
// Under (1) the decoder would read "((" -- a literal "(" followed by "(", or by
// the "(" of an escape such as "(1D)" -- as one "("; under (2) it would read
// "(" x y ")" as an escape whatever x and y are. Elsewhere every "(" of R(b)
// opens a well-formed escape and every other character stands for itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "datapath/escape_codec.h"
#include "fuzz_check.h"

namespace {

using datapath::AppendRendering;
using datapath::DecodeEscapes;
using datapath::Rendering;

bool ShownAsItself(char ch)
{
    const auto b = static_cast<unsigned char>(ch);
    return b >= 33 && b <= 126;
}

bool IsUpperHexDigit(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F'); }

// The condition of the round trip above.
bool EveryParenthesisReadsAsItself(std::string_view b)
{
    const std::size_t n = b.size();
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (b[i] != '(')
            continue;
        if (!ShownAsItself(b[i + 1]) || b[i + 1] == '(')
            return false;
        if (i + 3 < n && ShownAsItself(b[i + 2]) && b[i + 3] == ')')
            return false;
    }
    return true;
}

std::string Render(std::string_view bytes, Rendering mode)
{
    std::string out;
    AppendRendering(out, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), mode);
    return out;
}

void CheckEscapedText(std::string_view bytes, const std::string& text)
{
    std::size_t pos = 0;
    for (char b : bytes) {
        if (ShownAsItself(b)) {
            FUZZ_CHECK(pos < text.size() && text[pos] == b);
            pos += 1;
            continue;
        }
        FUZZ_CHECK(pos + 4 <= text.size() && text[pos] == '(' && text[pos + 3] == ')');
        FUZZ_CHECK(IsUpperHexDigit(text[pos + 1]) && IsUpperHexDigit(text[pos + 2]));
        FUZZ_CHECK(datapath::HexValue(text[pos + 1]) * 16 + datapath::HexValue(text[pos + 2]) ==
                   static_cast<unsigned char>(b));
        pos += 4;
    }
    FUZZ_CHECK(pos == text.size());
}

void CheckHex(std::string_view bytes, const std::string& text)
{
    FUZZ_CHECK(text.size() == 3 * bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char* pair = text.data() + 3 * i;
        FUZZ_CHECK(IsUpperHexDigit(pair[0]) && IsUpperHexDigit(pair[1]) && pair[2] == ' ');
        FUZZ_CHECK(datapath::HexValue(pair[0]) * 16 + datapath::HexValue(pair[1]) ==
                   static_cast<unsigned char>(bytes[i]));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // The input as send text: never longer as bytes; without "(" unchanged.
    const std::string decoded = DecodeEscapes(input);
    FUZZ_CHECK(decoded.size() <= input.size());
    if (input.find('(') == std::string_view::npos)
        FUZZ_CHECK(decoded == input);

    // The input as received bytes, in both renderings.
    const std::string escaped = Render(input, Rendering::EscapedText);
    CheckEscapedText(input, escaped);
    CheckHex(input, Render(input, Rendering::Hex));

    // Rendering in two batches is rendering at once: the display pass appends.
    const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    std::string pieces = Render(input.substr(0, cut), Rendering::EscapedText);
    AppendRendering(pieces, data + cut, size - cut, Rendering::EscapedText);
    FUZZ_CHECK(pieces == escaped);

    FUZZ_CHECK((DecodeEscapes(escaped) == input) == EveryParenthesisReadsAsItself(input));
    return 0;
}
