// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// A style for one line edit whose text changes all the time (the status
// line): its panel, the frame and the ground under the text, is drawn once
// for each size, state and palette and put back from that drawing at every
// paint; everything else is drawn by the style it stands in for.
//
// Setting a line edit's text repaints all of it. In the Fusion style the
// frame is a rounded, antialiased stroke, which made half of the status
// line's paint, twenty times a second while bytes arrive, for the same pixels.
#pragma once

#include <QPixmap>
#include <QProxyStyle>
#include <QRect>

namespace ui {

class CachedPanelStyle : public QProxyStyle {
    Q_OBJECT

public:
    // Stands in for `base`, which it owns.
    explicit CachedPanelStyle(QStyle* base);

    // The style for the line edit `edit`: one of these over a style like the
    // application's, owned by the edit.
    static void Install(QWidget* edit);

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;

private:
    struct Key {
        QSize size;
        int state = 0;
        int lineWidth = 0;
        int features = 0;
        qint64 palette = 0;
        qreal ratio = 1;
        bool operator==(const Key& other) const = default;
    };

    mutable Key m_key;
    mutable QPixmap m_panel;
};

}  // namespace ui
