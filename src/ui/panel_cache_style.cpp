// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/panel_cache_style.h"

#include <QApplication>
#include <QPainter>
#include <QStyleOption>

namespace ui {

// Draws the frame of a line edit from a kept pixmap and hands anything else to the base style. The
// frame is rendered again only when its Look differs from the last one; a single panel is kept, so
// line edits of different looks sharing this style would replace it in turn.
PanelCacheStyle::PanelCacheStyle(QObject* owner) : QProxyStyle(QApplication::style()->name()) { setParent(owner); }

void PanelCacheStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                    const QWidget* widget) const
{
    const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
    if (element != PE_PanelLineEdit || !frame || option->rect.isEmpty()) {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    const qreal ratio = painter->device()->devicePixelRatio();
    const Look look{option->rect.size(),
                    static_cast<int>(option->state),
                    option->palette.cacheKey(),
                    frame->lineWidth,
                    frame->midLineWidth,
                    static_cast<int>(frame->features),
                    ratio};
    if (m_panel.isNull() || !(look == m_look)) {
        // The pixmap is sized in device pixels: 200 x 30 at ratio 2 makes 400 x 60.
        m_panel = QPixmap(option->rect.size() * ratio);
        m_panel.setDevicePixelRatio(ratio);
        m_panel.fill(Qt::transparent);
        QStyleOptionFrame atOrigin = *frame;
        // Look leaves out the position, so the panel is drawn at the origin and placed only when
        // copied.
        atOrigin.rect.moveTo(0, 0);
        QPainter panelPainter(&m_panel);
        QProxyStyle::drawPrimitive(element, &atOrigin, &panelPainter, widget);
        m_look = look;
    }
    painter->drawPixmap(option->rect.topLeft(), m_panel);
}

}  // namespace ui
