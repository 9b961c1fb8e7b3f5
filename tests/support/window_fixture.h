// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// What the window's tests hand the terminal window in place of the machine's
// own: ports that lead only where the test says, messages kept for the test to
// read, a way to put text into a pane as the user does, and a count of the
// events a window gets.
#pragma once

#include "ui/terminal_dlg.h"
#include "ui/text_view.h"

#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QString>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// COM1 leads to `com1` and COM2 to COM8 to /nonexistent/tarvik-com<n>, each
// as if TARVIK_COM<n> said so; nothing of the machine's own /dev and /sys, and
// no ports file, is read, so no test can reach a real port.
inline serial::PortMap PortsWithCom1(const std::string& com1)
{
    return serial::PortMap("/nonexistent/tarvik-test-root",
                           [com1](const std::string& variable) -> std::optional<std::string> {
                               const std::string prefix = "TARVIK_COM";
                               if (variable == prefix + "1")
                                   return com1;
                               return "/nonexistent/tarvik-com" + variable.substr(prefix.size());
                           },
                           {});
}

// Keeps every message the window gives instead of showing it.
class RecordedMessages : public ui::Messages {
public:
    void Warn(QWidget*, const QString& text) override { warnings.push_back(text); }
    void Notify(QWidget*, const QString& text) override { notices.push_back(text); }

    std::vector<QString> warnings;
    std::vector<QString> notices;
};

// Replaces everything in `pane` with `text` (printable characters), as typing
// over a selection of all of it does; an empty text deletes all of it.
inline void TypeOver(ui::TextView* pane, const QString& text)
{
    pane->setFocus();
    pane->SelectAll();
    if (text.isEmpty()) {
        pane->DeleteSelection();
        return;
    }
    QKeyEvent key(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, text);
    QCoreApplication::sendEvent(pane, &key);
}

// Counts the events of one type that `target` gets (paints of a view, ticks of a timer).
class EventCounter : public QObject {
public:
    EventCounter(QObject* target, QEvent::Type type) : m_type(type) { target->installEventFilter(this); }
    int Count() const { return m_count; }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        m_count += event->type() == m_type ? 1 : 0;
        return false;
    }

private:
    QEvent::Type m_type;
    int m_count = 0;
};
