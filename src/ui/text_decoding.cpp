// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/text_decoding.h"

#include <QHash>

#include <algorithm>
#include <string>
#include <vector>

#include "datapath/code_page.h"

using datapath::TextUnit;
using datapath::UnitAt;

namespace ui {

namespace {

// What a two-byte character or a byte of 0x80 and above reads as. Decoding
// goes through the code page converter, so the answers are kept.
char16_t DecodeNonAscii(std::string_view bytes)
{
    static QHash<quint16, char16_t> decoded;
    const auto key = static_cast<quint16>((static_cast<std::uint8_t>(bytes[0]) << 8) |
                                          (bytes.size() > 1 ? static_cast<std::uint8_t>(bytes[1]) : 0));
    auto it = decoded.constFind(key);
    if (it != decoded.cend())
        return *it;
    const QString text = datapath::FromCodePage(bytes);
    const char16_t c = text.size() == 1 ? text.at(0).unicode() : u'\uFFFD';
    decoded.insert(key, c);
    return c;
}

// The character a unit reads as: line breaks as "\n", other bytes as they decode.
char16_t TextOf(std::string_view bytes, std::size_t i, TextUnit unit)
{
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    if (unit.IsLineBreak())
        return u'\n';
    if (b < 0x80)
        return b;
    if (unit.bytes == 1 && datapath::IsLeadByte(b))
        return u'\uFFFD';  // a lead byte without its trail
    return DecodeNonAscii(bytes.substr(i, unit.bytes));
}

}  // namespace

// Assistive tools and the clipboard read text through this, so it writes
// each character in place.
QString DecodeText(std::string_view bytes)
{
    QString out(static_cast<qsizetype>(bytes.size()), Qt::Uninitialized);
    QChar* const begin = out.data();
    QChar* next = begin;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto b = static_cast<std::uint8_t>(bytes[i]);
        if (IsPrintableAscii(b)) {
            *next++ = QChar(char16_t{b});
            ++i;
            continue;
        }
        const TextUnit unit = UnitAt(bytes, i);
        *next++ = QChar(TextOf(bytes, i, unit));
        i += unit.bytes;
    }
    out.truncate(next - begin);
    return out;
}

char16_t GlyphOf(std::string_view bytes, std::size_t i, TextUnit unit)
{
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    if (b < 0x20)
        return static_cast<char16_t>(0x2400 + b);
    if (b == 0x7F)
        return u'\u2421';
    const char16_t c = TextOf(bytes, i, unit);
    return QChar::isPrint(c) ? c : u'\uFFFD';
}

QString ResidentText(const datapath::ReceiveStore& store, const datapath::RowLayout& layout, std::size_t from,
                     std::size_t to, bool* complete)
{
    if (complete)
        *complete = true;
    from = layout.UnitStart(from);
    to = layout.UnitStart(to);
    if (to <= from)
        return {};
    std::string bytes;
    std::vector<datapath::ByteRange> missing;
    if (store.ReadResidentPart(from, to - from, bytes, missing))
        return DecodeText(bytes);
    if (complete)
        *complete = false;
    const std::string_view read(bytes);
    QString text;
    std::size_t at = from;  // the end of the text so far, a unit boundary
    for (const datapath::ByteRange& gap : missing) {
        const std::size_t gapFrom = std::max(at, layout.UnitStart(gap.position));
        const std::size_t gapTo =
            std::min(to, layout.PositionOfUnit(layout.UnitIndexOf(gap.position + gap.length - 1) + 1));
        if (gapTo <= gapFrom)
            continue;
        text += DecodeText(read.substr(at - from, gapFrom - at));
        text += QString(static_cast<qsizetype>(layout.UnitIndexOf(gapTo) - layout.UnitIndexOf(gapFrom)),
                        QChar(kAwaitedCharacter));
        at = gapTo;
    }
    text += DecodeText(read.substr(at - from, to - at));
    return text;
}

}  // namespace ui
