// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/text_view_scroll_bar.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionSlider>

#include <utility>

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
// raster engine's thread pool) was a sixth of a refresh, and a repaint of the
// bar, which is not opaque, paints the view's frame and the window under it
// too. While the mouse is over the bar or presses it, it paints as any scroll
// bar does.
TextViewScrollBar::TextViewScrollBar(const datapath::Clock& clock, QWidget* parent)
    : QScrollBar(Qt::Vertical, parent), m_follow(clock, kFollowInterval, [this] { MoveToHeldPlace(); })
{
}

// ---- Where the view stands ----

// Only a bar that shows the end of a text longer than a page already holds a
// new end back, and only one further on: a jump to the end, a first page that
// overflows, or a text that got shorter (emptied by auto-clear) is shown at once.
void TextViewScrollBar::Show(const Place& place, bool followingEnd)
{
    const bool endGrows = maximum() > 0 && value() == maximum() && place.maximum >= maximum();
    if (!followingEnd || !endGrows) {
        MoveTo(place);
        return;
    }
    m_held = place;
    m_follow.Ask();
}

void TextViewScrollBar::MoveTo(const Place& place)
{
    m_held.reset();
    m_follow.Done();
    m_moving = true;
    setRange(0, place.maximum);
    setPageStep(place.pageStep);
    setValue(place.value);
    m_moving = false;
    PaintIfLookChanged(SliderValueChange);
}

void TextViewScrollBar::MoveToHeldPlace()
{
    if (m_held)
        MoveTo(*m_held);
}

bool TextViewScrollBar::event(QEvent* event)
{
    // The user acts on the bar as the view stands, not as it stood a moment ago.
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress: MoveToHeldPlace(); break;
    default: break;
    }
    return QScrollBar::event(event);
}

// ---- Painting only a new look ----

bool TextViewScrollBar::DrawsAsAnyBar() const
{
    return underMouse() || isSliderDown() || QApplication::mouseButtons() != Qt::NoButton;
}

TextViewScrollBar::Look TextViewScrollBar::LookNow(QStyleOptionSlider& option) const
{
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
    return look;
}

// A value set from elsewhere (a tool, a test) replaces the place held back.
// The steps of a move are looked at once it is made: only its end shows.
void TextViewScrollBar::sliderChange(SliderChange change)
{
    if (m_moving)
        return;
    if (change == SliderValueChange && m_held) {
        const Place held = *std::exchange(m_held, std::nullopt);
        m_follow.Cancel();
        m_moving = true;
        setRange(0, std::max(held.maximum, value()));
        setPageStep(held.pageStep);
        m_moving = false;
    }
    PaintIfLookChanged(change);
}

// A change that leaves the bar looking as it was drawn needs no paint.
void TextViewScrollBar::PaintIfLookChanged(SliderChange change)
{
    QStyleOptionSlider option;
    const bool transient = style()->styleHint(QStyle::SH_ScrollBar_Transient, nullptr, this) != 0;
    if (transient || DrawsAsAnyBar() || m_cache.isNull() || !(LookNow(option) == m_look))
        QScrollBar::sliderChange(change);
}

void TextViewScrollBar::paintEvent(QPaintEvent* event)
{
    if (DrawsAsAnyBar()) {
        m_cache = QPixmap();
        setAttribute(Qt::WA_OpaquePaintEvent, false);
        QScrollBar::paintEvent(event);
        return;
    }
    QStyleOptionSlider option;
    const Look look = LookNow(option);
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
