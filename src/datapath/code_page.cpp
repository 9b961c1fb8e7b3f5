// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "datapath/code_page.h"

#include <QStringDecoder>
#include <QStringEncoder>

#include <bitset>

namespace datapath {
namespace {

// ICU knows Windows code page 936 by this name, including its single-byte
// extras (0x80 is the euro sign, 0xFF a private-use character).
constexpr const char* kCodePage = "CP936";

// Characters of the basic plane that the converter turns into nothing rather
// than into its substitute: ICU skips the default-ignorable ones (soft hyphen,
// zero-width and directional marks, variation selectors, BOM, ...) when the
// code page has no place for them. Found by asking the converter itself, once.
const std::bitset<0x10000>& DroppedByConverter()
{
    static const std::bitset<0x10000> dropped = [] {
        std::bitset<0x10000> set;
        QStringEncoder encoder(kCodePage, QStringConverter::Flag::Stateless);
        for (char32_t code = 0x80; code < 0x10000; ++code) {
            const QChar ch(static_cast<char16_t>(code));
            if (!ch.isSurrogate() && QByteArray(encoder.encode(QStringView(&ch, 1))).isEmpty())
                set.set(code);
        }
        return set;
    }();
    return dropped;
}

// True when text[i] starts a character that must become "?" by our hand:
// one the converter would drop, anything outside the basic plane (none of it
// is in the code page), and half a surrogate pair. `length` receives how many
// UTF-16 units the character takes.
bool NeedsSubstitute(QStringView text, qsizetype i, qsizetype& length)
{
    const QChar ch = text[i];
    length = 1;
    if (ch.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
        length = 2;
        return true;
    }
    return ch.isSurrogate() || (ch.unicode() >= 0x80 && DroppedByConverter().test(ch.unicode()));
}

}  // namespace

std::string ToCodePage(const QString& text)
{
    QStringEncoder encoder(kCodePage, QStringConverter::Flag::Stateless);
    std::string out;
    out.reserve(static_cast<std::size_t>(text.size()));
    auto encodeRun = [&](qsizetype from, qsizetype to) {
        if (from == to)
            return;
        const QByteArray bytes = encoder.encode(QStringView(text).sliced(from, to - from));
        out.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    };
    qsizetype runStart = 0;
    for (qsizetype i = 0, length = 1; i < text.size(); i += length) {
        if (!NeedsSubstitute(text, i, length))
            continue;
        encodeRun(runStart, i);
        out += '?';
        runStart = i + length;
    }
    encodeRun(runStart, text.size());
    return out;
}

QString FromCodePage(std::string_view bytes)
{
    QStringDecoder decoder(kCodePage);
    QString text = decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    // The decoder keeps a lead byte at the end waiting for its trail byte. A
    // NUL is never a trail byte, so feeding one gives the pending lead byte
    // its U+FFFD; the NUL's own U+0000 is dropped again.
    text += decoder.decode(QByteArrayView("\0", 1));
    text.chop(1);
    return text;
}

QString LineBreaksToCrLf(const QString& text)
{
    // Every line break was a CR LF pair; a CR just before one is a CR of its
    // own ("\r\r\n" is shown as a lone CR and a line break).
    QString out = text;
    out.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    return out;
}

}  // namespace datapath
