// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The program's icons, drawn from the vector images in the resources.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace ui {

// Icon resource `id` (128 the connector, 130 the green lamp, 131 the red lamp)
// at `size` x `size` logical pixels.
QPixmap IconPixmap(int id, int size = 32);
// The application icon at the sizes a desktop asks for.
QIcon ApplicationIcon();

}  // namespace ui
