// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/growing_layout.h"

#include <QEvent>
#include <QWidget>

#include "dialog_templates.h"

namespace ui {

QRect FollowingRect(const QRect& atSmallest, unsigned follows, QSize growth)
{
    const int dx = std::max(0, growth.width());
    const int dy = std::max(0, growth.height());
    QRect rect = atSmallest;
    // Each setter moves one edge and leaves the opposite one. With left 10, right 49 and dx 20,
    // following on the right alone stretches the control to 10..69; following on both sides shifts
    // it to 30..69.
    rect.setLeft(rect.left() + ((follows & resources::kLeftFollows) ? dx : 0));
    rect.setRight(rect.right() + ((follows & resources::kRightFollows) ? dx : 0));
    rect.setTop(rect.top() + ((follows & resources::kTopFollows) ? dy : 0));
    rect.setBottom(rect.bottom() + ((follows & resources::kBottomFollows) ? dy : 0));
    return rect;
}

GrowingLayout::GrowingLayout(QWidget& dialog, QSize smallest) : QObject(&dialog), m_dialog(dialog), m_smallest(smallest)
{
    dialog.installEventFilter(this);
}

void GrowingLayout::Add(QWidget* control, const QRect& atSmallest, unsigned follows)
{
    m_items.push_back({control, atSmallest, follows});
    // Placed at once, so a dialog that has already grown needs no further resize event.
    Place(m_items.back());
}

bool GrowingLayout::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == &m_dialog && event->type() == QEvent::Resize) {
        for (const Item& item : m_items)
            Place(item);
    }
    // The event is only observed; returning true would keep it from the dialog.
    return false;
}

void GrowingLayout::Place(const Item& item) const
{
    // Computed from the rectangle at the smallest size, not the current geometry, so repeated
    // resizes do not add up.
    item.control->setGeometry(FollowingRect(item.atSmallest, item.follows, Growth()));
}

QSize GrowingLayout::Growth() const { return m_dialog.size() - m_smallest; }

}  // namespace ui
