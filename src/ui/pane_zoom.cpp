// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/pane_zoom.h"

#include <QFontInfo>

#include <algorithm>
#include <array>

namespace ui {

namespace {

// Fine steps where a pixel is a large part of the size, coarser above.
constexpr std::array kSteps{8, 9, 10, 11, 12, 13, 14, 16, 18, 20, 22, 24, 28, 32, 36, 40, 44, 48};
static_assert(kSteps.front() == PaneZoom::kSmallestPixels && kSteps.back() == PaneZoom::kLargestPixels);

}  // namespace

PaneZoom::PaneZoom(std::initializer_list<TextView*> panes, QObject* parent) : QObject(parent)
{
    for (TextView* pane : panes) {
        m_panes.emplace_back(pane);
        connect(pane, &TextView::zoomRequested, this, &PaneZoom::Apply);
    }
}

int PaneZoom::Next(int pixels, TextView::Zoom zoom, int usual)
{
    switch (zoom) {
    case TextView::Zoom::In: {
        const auto larger = std::upper_bound(kSteps.begin(), kSteps.end(), pixels);
        return larger == kSteps.end() ? pixels : *larger;
    }
    case TextView::Zoom::Out: {
        const auto smaller = std::lower_bound(kSteps.begin(), kSteps.end(), pixels);
        return smaller == kSteps.begin() ? pixels : *(smaller - 1);
    }
    case TextView::Zoom::Reset: break;
    }
    return usual;
}

int PaneZoom::Pixels() const { return m_pixels > 0 ? m_pixels : UsualPixels(); }

int PaneZoom::UsualPixels() const
{
    return m_panes.empty() || !m_panes.front() ? 0 : QFontInfo(m_panes.front()->font()).pixelSize();
}

// The usual size is set as no size at all: the panes draw their own font as it
// is, exactly as before any zoom.
void PaneZoom::Apply(TextView::Zoom zoom)
{
    const int usual = UsualPixels();
    const int pixels = Next(Pixels(), zoom, usual);
    m_pixels = pixels == usual ? 0 : pixels;
    for (const QPointer<TextView>& pane : m_panes)
        if (pane)
            pane->SetTextPixelSize(m_pixels);
}

}  // namespace ui
