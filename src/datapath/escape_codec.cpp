// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "datapath/escape_codec.h"

namespace datapath {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Space is outside the range, so 0x20 is shown as "(20)".
bool IsShownAsItself(std::uint8_t b) { return b >= 33 && b <= 126; }

}  // namespace

int HexValue(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return 0;
}

std::string DecodeEscapes(std::string_view text)
{
    std::string bytes;
    // No branch writes more bytes than it consumes, so this reservation is enough.
    bytes.reserve(text.size());
    const std::size_t len = text.size();
    std::size_t i = 0;
    while (i < len) {
        if (text[i] != '(') {
            bytes.push_back(text[i]);
            ++i;
        } else if (i + 1 < len && text[i + 1] == '(') {
            // Tested before the four-character form, so "((1)" gives "(1)" and not the byte 0x01.
            bytes.push_back('(');
            i += 2;
        } else if (i + 3 < len && text[i + 3] == ')') {
            // The two characters inside are taken by the digit rule, whatever they are.
            bytes.push_back(static_cast<char>((HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])) & 0xFF));
            i += 4;
        } else {
            // Without a ")" three places on, the "(" stands for itself and only it is consumed:
            // "(4)" passes through unchanged.
            bytes.push_back('(');
            ++i;
        }
    }
    return bytes;
}

void AppendRendering(std::string& out, const std::uint8_t* bytes, std::size_t count, Rendering mode)
{
    const std::size_t start = out.size();
    // Growing to the longest rendering first lets the loop write through a raw pointer without
    // bounds checks; nothing may resize `out` until it ends.
    out.resize(start + count * kMaxRenderedBytesPerByte);
    char* p = out.data() + start;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t b = bytes[i];
        if (mode == Rendering::Hex) {
            *p++ = kHexDigits[b >> 4];
            *p++ = kHexDigits[b & 0x0F];
            *p++ = ' ';
        } else if (IsShownAsItself(b)) {
            *p++ = static_cast<char>(b);
        } else {
            *p++ = '(';
            *p++ = kHexDigits[b >> 4];
            *p++ = kHexDigits[b & 0x0F];
            *p++ = ')';
        }
    }
    // Cuts off the unused tail: one byte in hex mode fills 3 of its 4 reserved places.
    out.resize(static_cast<std::size_t>(p - out.data()));
}

}  // namespace datapath
