// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// What the text panes tell assistive tools, recorded in place of the platform's
// accessibility bridge: "insert 2 xy", "remove 3 y", "update 0 old>new"
// (removed > inserted), "select 2-5", "caret 4", each with the offset the notice
// gives; "description" when the description changed.
//
// Qt sends notices only while the platform says accessibility is on, and a
// screen reader turns it on through the platform's bridge; the offscreen
// platform has no bridge, so the recorder turns it on through the platform
// interface, as a bridge does. One recorder at a time.
#pragma once

#include <QAccessible>
#include <QObject>

#include <string>
#include <vector>

class AccessibleNotices {
public:
    // Records the notices of `source` from now on.
    explicit AccessibleNotices(const QObject* source);
    ~AccessibleNotices();
    AccessibleNotices(const AccessibleNotices&) = delete;
    AccessibleNotices& operator=(const AccessibleNotices&) = delete;

    // What was told until now, once the event loop has had its pass; forgets it.
    std::vector<std::string> Take();

private:
    static void Record(QAccessibleEvent* event);

    QAccessible::UpdateHandler m_previous;
};
