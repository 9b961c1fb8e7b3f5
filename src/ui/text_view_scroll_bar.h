// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The text view's scroll bar: draws itself again only when what it shows
// changed (its handle, its being at an end, its state, size or palette), not
// at every change of the range; between those, a paint puts back the last
// drawing, and a change that leaves the look as it was paints nothing.
//
// The view tells it where it stands (Show). A view that follows the end of a
// log moves the bar at every refresh, and each move of a slider's value is a
// notice to assistive tools; there the bar moves at most once per
// kFollowInterval, to the latest place, and tells the rest once the interval
// has passed. Anything else moves it at once. Input to the bar itself (a
// click, the wheel) first brings it to where the view stands.
#pragma once

#include <QPixmap>
#include <QRect>
#include <QScrollBar>

#include <chrono>
#include <optional>

#include "datapath/clock.h"
#include "ui/paced_call.h"

namespace ui {

class TextViewScrollBar : public QScrollBar {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kFollowInterval{200};

    // Where the view stands: its rows beyond the first page, the rows a page
    // holds, its top row.
    struct Place {
        int maximum = 0;
        int pageStep = 1;
        int value = 0;
        bool operator==(const Place& other) const = default;
    };

    explicit TextViewScrollBar(const datapath::Clock& clock, QWidget* parent = nullptr);

    // Moves the bar to `place`: at once, or, when `followingEnd` and the bar
    // is at the end already, at most once per kFollowInterval.
    void Show(const Place& place, bool followingEnd);
    // While it moves itself to where the view stands, its value passes through
    // others that are none of the user's doing.
    bool Moving() const { return m_moving; }

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void sliderChange(SliderChange change) override;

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

    bool DrawsAsAnyBar() const;
    Look LookNow(QStyleOptionSlider& option) const;
    void MoveTo(const Place& place);
    void PaintIfLookChanged(SliderChange change);
    void MoveToHeldPlace();

    std::optional<Place> m_held;  // where the view stands, not shown yet
    PacedCall m_follow;           // shows m_held
    bool m_moving = false;

    Look m_look;
    QPixmap m_cache;
};

}  // namespace ui
