// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/dialog_units.h"

#include <QFontMetrics>
#include <QString>
#include <QStringList>

namespace ui {
namespace {

// Rounds a * b / c to the nearest integer.
int MulDiv(int a, int b, int c) { return (a * b + c / 2) / c; }

}  // namespace

QFont DialogFont(int pointSize)
{
    QFont font;
    font.setFamilies(QStringList{QStringLiteral("AR PL UMing CN"), QStringLiteral("AR PL UMing TW"),
                                 QStringLiteral("AR PL SungtiL GB"), QStringLiteral("Noto Serif CJK SC"),
                                 QStringLiteral("Noto Sans CJK SC"), QStringLiteral("WenQuanYi Zen Hei")});
    font.setPointSize(pointSize);
    font.setWeight(QFont::Normal);
    return font;
}

BaseUnits BaseUnitsOf(const QFont& font)
{
    const QFontMetrics metrics(font);
    const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    const int total = metrics.horizontalAdvance(letters);
    BaseUnits units;
    // The 52 letters over 26 give twice the average width, so adding 1 and halving rounds that
    // average to the nearest pixel: a total of 390 gives 15, then 16 / 2 = 8 for an average of
    // 7.5.
    units.x = (total / 26 + 1) / 2;
    units.y = metrics.height();
    return units;
}

QRect ToPixels(const QRect& du, const BaseUnits& units)
{
    // Position and size are rounded each on its own, across by units.x / 4 and down by units.y /
    // 8. With units.x = 7, an x of 10 gives (70 + 2) / 4 = 18 for an exact 17.5.
    return QRect(MulDiv(du.x(), units.x, 4), MulDiv(du.y(), units.y, 8), MulDiv(du.width(), units.x, 4),
                 MulDiv(du.height(), units.y, 8));
}

QSize ToPixels(const QSize& du, const BaseUnits& units)
{
    return QSize(MulDiv(du.width(), units.x, 4), MulDiv(du.height(), units.y, 8));
}

}  // namespace ui
