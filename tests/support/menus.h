// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The window's context menus as a test opens and reads them.
#pragma once

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QKeySequence>
#include <QList>
#include <QMenu>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include <functional>

// Opens the context menu of `widget` (the window's background menu for the
// window itself); `inMenu` runs once it is up.
inline void OpenBackgroundMenu(QWidget* widget, const std::function<void(QMenu*)>& inMenu)
{
    QTimer inspect;  // owned here, so it can never fire after the menu is gone
    inspect.setSingleShot(true);
    QObject::connect(&inspect, &QTimer::timeout, [&] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget()))
            inMenu(menu);
    });
    inspect.start(0);
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), widget->mapToGlobal(QPoint(5, 5)));
    QCoreApplication::sendEvent(widget, &event);
}

// Opens the context menu of `pane` as the Menu key does and runs `inMenu`
// while it is open; the texts of the items it held, separators left out.
inline QStringList InKeyboardMenu(QWidget* pane, const std::function<void(QMenu*)>& inMenu)
{
    QStringList items;
    QTimer inspect;  // owned here, so it can never fire after the menu is gone
    inspect.setSingleShot(true);
    QObject::connect(&inspect, &QTimer::timeout, [&] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            for (const QAction* action : menu->actions())
                if (!action->isSeparator())
                    items << action->text();
            inMenu(menu);
            if (menu->isVisible())
                menu->close();
        }
    });
    inspect.start(50);
    const QPoint center = pane->rect().center();
    QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, center, pane->mapToGlobal(center));
    QCoreApplication::sendEvent(pane, &menuKey);
    return items;
}

// The items of a menu, separators left out.
inline QList<QAction*> ItemsOf(const QMenu* menu)
{
    QList<QAction*> items = menu->actions();
    items.removeIf([](const QAction* action) { return action->isSeparator(); });
    return items;
}

// Each item has a mnemonic, and no other item of its menu has the same.
inline void ExpectOwnMnemonics(const QList<QAction*>& items)
{
    QStringList mnemonics;
    for (const QAction* item : items) {
        const QString mnemonic = QKeySequence::mnemonic(item->text()).toString(QKeySequence::PortableText);
        EXPECT_FALSE(mnemonic.isEmpty()) << item->text().toStdString() << " has no mnemonic";
        EXPECT_FALSE(mnemonics.contains(mnemonic))
            << item->text().toStdString() << " shares " << mnemonic.toStdString();
        mnemonics << mnemonic;
    }
}
