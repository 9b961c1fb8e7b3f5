#include "ui/reasons.h"

#include <QFontMetrics>
#include <QToolTip>
#include <cstdio>

namespace ui {

QString ElidedToolTip(const QString& text)
{
    const QFontMetrics metrics(QToolTip::font());
    return metrics.elidedText(text, Qt::ElideMiddle, kToolTipMaxChars * metrics.averageCharWidth());
}

void ReportReason(const QString& reason)
{
    if (!reason.isEmpty())
        std::fprintf(stderr, "tarvik: %s\n", reason.toLocal8Bit().constData());
}

}  // namespace ui
