// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The program's icons, drawn from the vector images in the resources at the
// size and pixel density they are shown at: a pixmap drawn for one pixel and
// scaled up on a high-density screen would be blurred.
#pragma once

#include <QIcon>
#include <QPixmap>

class QLabel;

namespace ui {

// Icon resource `id` (128 the connector, 130 the green lamp, 131 the red lamp)
// at `size` x `size` logical pixels for a screen of `devicePixelRatio`: size
// times the ratio device pixels.
QPixmap IconPixmap(int id, int size = 32, qreal devicePixelRatio = 1);
// Icon resource `id`, drawn anew from its vector image for each size and
// pixel density it is asked for.
QIcon VectorIcon(int id);
// The application icon at the sizes a desktop asks for.
QIcon ApplicationIcon();

// Shows `icon` on `label` at `size` x `size` logical pixels, drawn for the
// label's screen, and drawn again when the label finds itself on a screen of
// another pixel density.
void ShowIcon(QLabel* label, const QIcon& icon, int size = 32);

}  // namespace ui
