// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Dialog units: control positions are given in quarters of the dialog font's
// average character width and eighths of its height, so the window keeps its
// proportions whatever font size the desktop gives it.
#pragma once

#include <QFont>
#include <QRect>

namespace ui {

struct BaseUnits {
    int x = 4;  // average width of 'A'-'Z' and 'a'-'z', in pixels
    int y = 8;  // font height, in pixels
};

// The dialog font: a Song-style CJK face, like the system font the window was
// designed with. Asking for a family that does not exist silently gives a Latin
// serif font, so the fallbacks are listed.
QFont DialogFont(int pointSize);
BaseUnits BaseUnitsOf(const QFont& font);
QRect ToPixels(const QRect& dialogUnits, const BaseUnits& units);
QSize ToPixels(const QSize& dialogUnits, const BaseUnits& units);

}  // namespace ui
