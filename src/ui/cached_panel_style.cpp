// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/cached_panel_style.h"

#include <QApplication>
#include <QPainter>
#include <QStyleFactory>
#include <QStyleOptionFrame>
#include <QWidget>

namespace ui {

// Gives one line edit a style of its own that paints the edit's panel from a stored pixmap.
// Install sets the style up, and drawPrimitive then redraws the pixmap whenever its key no longer
// matches; just one drawing is kept, so going back to an earlier state draws again.
CachedPanelStyle::CachedPanelStyle(QStyle* base) : QProxyStyle(base) {}

void CachedPanelStyle::Install(QWidget* edit)
{
    // A new instance, because QProxyStyle takes ownership of its base: the application's own style
    // would be deleted along with the edit.
    QStyle* like = QStyleFactory::create(QApplication::style()->name());
    if (like == nullptr)
        return;  // a style that cannot be made again: the edit draws as it always did
    auto* style = new CachedPanelStyle(like);
    // setStyle takes no ownership, so the parent is what frees the style.
    style->setParent(edit);
    edit->setStyle(style);
}

void CachedPanelStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                     const QWidget* widget) const
{
    const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
    if (element != PE_PanelLineEdit || frame == nullptr || painter->device() == nullptr) {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    const Key key{.size = option->rect.size(),
                  .state = static_cast<int>(option->state),
                  .lineWidth = frame->lineWidth,
                  .features = static_cast<int>(frame->features),
                  .palette = option->palette.cacheKey(),
                  .ratio = painter->device()->devicePixelRatioF()};
    if (m_panel.isNull() || !(key == m_key)) {
        // The pixmap is in device pixels: 200x24 at ratio 1.5 makes 300x36.
        m_panel = QPixmap(key.size * key.ratio);
        m_panel.setDevicePixelRatio(key.ratio);
        // A new pixmap's content is undefined, and pixels the panel leaves unpainted must let the
        // background through.
        m_panel.fill(Qt::transparent);
        QPainter panelPainter(&m_panel);
        QStyleOptionFrame at = *frame;
        // Drawn at the origin, since the key holds no position.
        at.rect = QRect(QPoint(0, 0), key.size);
        QProxyStyle::drawPrimitive(element, &at, &panelPainter, widget);
        m_key = key;
    }
    painter->drawPixmap(option->rect.topLeft(), m_panel);
}

}  // namespace ui
