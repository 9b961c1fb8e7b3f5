// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/text_view_scroll_bar.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionSlider>

#include <algorithm>

namespace ui {

namespace {

bool IsOpaque(const QImage& picture)
{
    const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        if (!std::all_of(line, line + image.width(), [](QRgb pixel) { return qAlpha(pixel) == 255; }))
            return false;
    }
    return true;
}

}  // namespace

// The view's scroll bar keeps its last drawing. Following the end of a long
// log changes the range at every update, so Qt repaints the bar each time,
// though its handle stays in the same place to the pixel for thousands of
// rows; drawing it (gradients and lines in the Fusion style, partly on the
// raster engine's thread pool) was a sixth of a refresh. While the mouse is
// over the bar or presses it, it paints as any scroll bar does.
TextViewScrollBar::TextViewScrollBar(QWidget* parent) : QScrollBar(Qt::Vertical, parent) {}

void TextViewScrollBar::paintEvent(QPaintEvent* event)
{
    if (underMouse() || isSliderDown() || QApplication::mouseButtons() != Qt::NoButton) {
        m_cache = QPixmap();
        setAttribute(Qt::WA_OpaquePaintEvent, false);
        QScrollBar::paintEvent(event);
        return;
    }
    QStyleOptionSlider option;
    initStyleOption(&option);
    option.subControls = QStyle::SC_All;
    option.activeSubControls = QStyle::SC_None;
    Look look;
    look.handle = style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this);
    look.atMinimum = option.sliderValue == option.minimum;
    look.atMaximum = option.sliderValue == option.maximum;
    look.rect = option.rect;
    look.state = static_cast<int>(option.state);
    look.palette = option.palette.cacheKey();
    look.style = style();
    look.ratio = devicePixelRatio();
    if (m_cache.isNull() || !(look == m_look)) {
        m_cache = QPixmap(option.rect.size() * look.ratio);
        m_cache.setDevicePixelRatio(look.ratio);
        m_cache.fill(Qt::transparent);
        {
            QPainter painter(&m_cache);
            style()->drawComplexControl(QStyle::CC_ScrollBar, &option, &painter, this);
        }
        m_look = look;
        // A style that covers every pixel spares the pane's frame beneath a
        // paint at each change of the range, which costs as much as the pane is large.
        setAttribute(Qt::WA_OpaquePaintEvent, IsOpaque(m_cache.toImage()));
    }
    QPainter(this).drawPixmap(0, 0, m_cache);
}

}  // namespace ui
