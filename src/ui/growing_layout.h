// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Places a dialog's controls as the dialog grows past its smallest size: each
// control is given its rectangle at that size and the edges of it that follow
// the dialog's right and bottom edges (resources::Follows). At the smallest
// size every control is exactly where it was given; room past it moves the
// following edges by as much, and the others stay.
#pragma once

#include <QObject>
#include <QRect>
#include <QSize>
#include <vector>

class QWidget;

namespace ui {

// Where a control whose rectangle is `atSmallest` at the dialog's smallest
// size goes when the dialog is `growth` larger (never less than nothing).
QRect FollowingRect(const QRect& atSmallest, unsigned follows, QSize growth);

class GrowingLayout : public QObject {
public:
    // Follows the resizes of `dialog`, whose smallest size is `smallest`.
    GrowingLayout(QWidget& dialog, QSize smallest);

    // Places `control` at `atSmallest` and keeps it following the dialog.
    void Add(QWidget* control, const QRect& atSmallest, unsigned follows);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Item {
        QWidget* control;
        QRect atSmallest;
        unsigned follows;
    };

    void Place(const Item& item) const;
    QSize Growth() const;

    QWidget& m_dialog;
    QSize m_smallest;
    std::vector<Item> m_items;
};

}  // namespace ui
