// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The size of the text in the window's panes. The panes zoom together: the
// user asks in either (TextView::zoomRequested), and every pane takes the new
// size. Sizes go in steps between 8 and 48 pixels; Reset goes back to the
// size the window's font gives the panes, which is also where every run of
// the program starts: the zoom is not kept.
#pragma once

#include <QObject>
#include <QPointer>

#include <initializer_list>
#include <vector>

#include "ui/text_view.h"

namespace ui {

class PaneZoom : public QObject {
    Q_OBJECT

public:
    static constexpr int kSmallestPixels = 8;
    static constexpr int kLargestPixels = 48;

    // Zooms `panes`, which it does not own; the first one's font is the
    // usual size.
    PaneZoom(std::initializer_list<TextView*> panes, QObject* parent);

    // The size after `zoom` from `pixels`, where `usual` is the size Reset
    // goes back to. In and Out take the next step of the ladder above or
    // below; past the last step the size stays.
    static int Next(int pixels, TextView::Zoom zoom, int usual);

    // The panes' size now, in pixels.
    int Pixels() const;

private:
    void Apply(TextView::Zoom zoom);
    int UsualPixels() const;

    std::vector<QPointer<TextView>> m_panes;
    int m_pixels = 0;  // 0: the usual size, the panes' own font as it is
};

}  // namespace ui
