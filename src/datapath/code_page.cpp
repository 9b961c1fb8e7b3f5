#include "datapath/code_page.h"

#include <QStringDecoder>
#include <QStringEncoder>

namespace datapath {
namespace {

// ICU knows Windows code page 936 by this name, including its single-byte
// extras (0x80 is the euro sign, 0xFF a private-use character).
constexpr const char* kCodePage = "CP936";

}  // namespace

std::string ToCodePage(const QString& text)
{
    QStringEncoder encoder(kCodePage);
    const QByteArray bytes = encoder.encode(text);
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

QString FromCodePage(std::string_view bytes)
{
    QStringDecoder decoder(kCodePage);
    return decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

QString CrLfToLineBreaks(const QString& text)
{
    QString out = text;
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return out;
}

QString LineBreaksToCrLf(const QString& text)
{
    QString out;
    out.reserve(text.size() + text.count(QLatin1Char('\n')));
    QChar previous;
    for (QChar c : text) {
        if (c == QLatin1Char('\n') && previous != QLatin1Char('\r'))
            out += QLatin1Char('\r');
        out += c;
        previous = c;
    }
    return out;
}

}  // namespace datapath
