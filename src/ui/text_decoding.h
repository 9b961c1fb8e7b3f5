// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// What the bytes of a text pane's store read as, and what they show as. The
// store holds code page 936 bytes; a unit of the layout (a byte, a two-byte
// character, a CR LF) reads as one character: a line break as "\n", other
// bytes as they decode. On screen, control bytes show as their pictures (a
// lone CR as the symbol for carriage return).
#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "datapath/receive_store.h"
#include "datapath/row_layout.h"

namespace ui {

// What a character reads as to assistive tools while its bytes wait on the
// disk: a blank, which they pass over without a word.
inline constexpr char16_t kAwaitedCharacter = u' ';

inline bool IsPrintableAscii(std::uint8_t b) { return b >= 0x20 && b <= 0x7E; }

// The text of bytes that start at a unit boundary, one character per unit.
QString DecodeText(std::string_view bytes);

// The glyph the unit at `i` of `bytes` shows: control bytes as their pictures
// (SYMBOL FOR NULL and on), what does not print as the replacement character.
char16_t GlyphOf(std::string_view bytes, std::size_t i, datapath::TextUnit unit);

// The text of [from, to) of `store`, both taken to the starts of their units,
// from what the store has in memory or in its read-back cache. A unit with a
// byte that is on the disk reads as kAwaitedCharacter, so the text has a
// character for every unit all the same; `complete` says whether none did.
QString ResidentText(const datapath::ReceiveStore& store, const datapath::RowLayout& layout, std::size_t from,
                     std::size_t to, bool* complete = nullptr);

}  // namespace ui
