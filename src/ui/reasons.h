// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// How the reason a port is closed reaches the person who points at the lamp: a
// tooltip cut to a readable width.
#pragma once

#include <QString>

namespace ui {

// Widest tooltip, in average characters of the tooltip font.
inline constexpr int kToolTipMaxChars = 80;

// `text` cut in the middle to at most kToolTipMaxChars average characters, so
// that a 5000-character device path still gives a tooltip that fits on the
// screen with the port's name at its start and the reason at its end.
QString ElidedToolTip(const QString& text);

}  // namespace ui
