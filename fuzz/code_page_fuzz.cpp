// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The code-page conversions on any input, read once as bytes of code page 936
// and once as UTF-16 text:
//
// - bytes that went out once come back to the same bytes: for every text t,
//   ToCodePage(FromCodePage(ToCodePage(t))) == ToCodePage(t), and so for the
//   encoding of any decoded byte string;
// - ASCII passes both ways unchanged;
// - the line-break conversion: after LineBreaksToCrLf every "\n" follows a
//   "\r", and turning each CR LF back into "\n" gives the text itself.
#include <QString>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "datapath/code_page.h"
#include "fuzz_check.h"

namespace {

using datapath::FromCodePage;
using datapath::ToCodePage;

bool IsAscii(std::string_view bytes)
{
    for (char b : bytes)
        if (static_cast<unsigned char>(b) >= 0x80)
            return false;
    return true;
}

bool IsAscii(const QString& text)
{
    for (QChar ch : text)
        if (ch.unicode() >= 0x80)
            return false;
    return true;
}

void CheckEncodingIsStable(const QString& text)
{
    const std::string encoded = ToCodePage(text);
    FUZZ_CHECK(ToCodePage(FromCodePage(encoded)) == encoded);
}

void CheckLineBreaks(const QString& text)
{
    const QString crLf = datapath::LineBreaksToCrLf(text);
    for (qsizetype i = 0; i < crLf.size(); ++i)
        if (crLf[i] == u'\n')
            FUZZ_CHECK(i > 0 && crLf[i - 1] == u'\r');
    // Every line break becomes CR LF and a CR of the text stays a CR, so the
    // trip back gives the text exactly.
    QString back = crLf;
    back.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    FUZZ_CHECK(back == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const QString decoded = FromCodePage(bytes);
    CheckEncodingIsStable(decoded);
    if (IsAscii(bytes)) {
        FUZZ_CHECK(decoded == QString::fromLatin1(bytes.data(), static_cast<qsizetype>(size)));
        FUZZ_CHECK(ToCodePage(decoded) == bytes);
    }

    QString text(static_cast<qsizetype>(size / 2), Qt::Uninitialized);
    for (std::size_t i = 0; i + 1 < size; i += 2)
        text[static_cast<qsizetype>(i / 2)] = QChar(static_cast<char16_t>(data[i] | data[i + 1] << 8));
    CheckEncodingIsStable(text);
    if (IsAscii(text))
        FUZZ_CHECK(ToCodePage(text) == text.toStdString());
    CheckLineBreaks(text);
    return 0;
}
