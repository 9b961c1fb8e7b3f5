// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Conversions between the window's text and the byte strings the terminal
// keeps. Every string the terminal sends, receives or stores is bytes in code
// page 936 (GBK): "中" is D6 D0. This is the one place where text becomes
// bytes and bytes become text.
#pragma once

#include <QString>
#include <cstdint>
#include <string>
#include <string_view>

namespace datapath {

// A lead byte followed by a trail byte is one two-byte character.
inline bool IsLeadByte(std::uint8_t b) { return b >= 0x81 && b <= 0xFE; }
inline bool IsTrailByte(std::uint8_t b) { return b >= 0x40 && b <= 0xFE && b != 0x7F; }

// Encodes text as code page 936. Every character the code page cannot hold
// becomes one "?": invisible ones (zero-width space, byte order mark, ...),
// those outside the basic plane, and half a surrogate pair alike.
std::string ToCodePage(const QString& text);
// Decodes code page 936 bytes; a byte sequence that is not valid becomes
// U+FFFD, and so does a lead byte at the end whose trail byte is missing.
QString FromCodePage(std::string_view bytes);

// Line breaks of text that comes into a pane (pasted, typed through an input
// method) become CR LF, the bytes a line break is sent as.
QString LineBreaksToCrLf(const QString& text);

}  // namespace datapath
