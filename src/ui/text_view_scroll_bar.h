// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The text view's scroll bar: draws itself again only when what it shows
// changed (its handle, its being at an end, its state, size or palette), not
// at every change of the range; between those, a paint puts back the last
// drawing.
#pragma once

#include <QPixmap>
#include <QRect>
#include <QScrollBar>

namespace ui {

class TextViewScrollBar : public QScrollBar {
    Q_OBJECT

public:
    explicit TextViewScrollBar(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Look {
        QRect handle;
        bool atMinimum = false;
        bool atMaximum = false;
        QRect rect;
        int state = 0;
        qint64 palette = 0;
        const void* style = nullptr;
        qreal ratio = 1;
        bool operator==(const Look& other) const = default;
    };

    Look m_look;
    QPixmap m_cache;
};

}  // namespace ui
