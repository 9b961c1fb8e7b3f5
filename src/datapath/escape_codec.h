// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The parenthesised byte notation shared by sending and display.
//
// Sending: in the send text, "(" X Y ")" stands for the byte X*16+Y, "((" for a
// literal "(", and every other character for its own byte. Display: received
// bytes are written either as escaped text (printable ASCII 33..126 as it is,
// every other byte as "(" two upper-case hex digits ")") or as hexadecimal
// pairs each followed by a space. All functions work on bytes: every value
// 0..255, NUL included, goes in and comes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace datapath {

// Digit value of one character: '0'-'9' give 0-9, 'a'-'f' and 'A'-'F' give
// 10-15, every other character gives 0.
int HexValue(char ch);

// Turns send text into the bytes it stands for.
std::string DecodeEscapes(std::string_view text);

enum class Rendering { EscapedText, Hex };

// Appends the rendering of `count` bytes to `out`.
void AppendRendering(std::string& out, const std::uint8_t* bytes, std::size_t count, Rendering mode);

// The longest rendering of one byte ("(0D)").
inline constexpr std::size_t kMaxRenderedBytesPerByte = 4;

}  // namespace datapath
