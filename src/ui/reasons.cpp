// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/reasons.h"

#include <QFontMetrics>
#include <QToolTip>

namespace ui {

QString ElidedToolTip(const QString& text)
{
    const QFontMetrics metrics(QToolTip::font());
    return metrics.elidedText(text, Qt::ElideMiddle, kToolTipMaxChars * metrics.averageCharWidth());
}

}  // namespace ui
