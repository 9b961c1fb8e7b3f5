// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The application's style, but the frame of a line edit is drawn once per
// size and look and then copied. For a line edit whose text changes at every
// refresh (the status line): each new text paints the whole line edit again,
// and the frame of one as wide as a maximized window costs more to draw than
// its text.
#pragma once

#include <QPixmap>
#include <QProxyStyle>

namespace ui {

class PanelCacheStyle : public QProxyStyle {
public:
    // A style of the application's kind, owned by `owner`, which must be made
    // after the widgets that use it so that it goes after them.
    explicit PanelCacheStyle(QObject* owner);

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override;

private:
    struct Look {
        QSize size;
        int state = 0;
        qint64 palette = 0;
        int lineWidth = 0;
        int midLineWidth = 0;
        int features = 0;
        qreal ratio = 1;
        bool operator==(const Look& other) const = default;
    };

    mutable Look m_look;
    mutable QPixmap m_panel;
};

}  // namespace ui
