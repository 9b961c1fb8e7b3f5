// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Progress of work that runs on another thread (a send, loading a file), shown
// the conventional way: a QProgressDialog of its own, beside the window, that
// appears only once the work has lasted about half a second, with a Cancel
// button. The window's layout stays as it is, and the dialog is not modal, so
// every control of the window keeps working meanwhile.
//
// The work is polled on the window's thread a few times a second while it
// runs; nothing crosses threads but the values the poll reads.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>

class QProgressDialog;
class QWidget;

namespace ui {

class BackgroundProgress : public QObject {
    Q_OBJECT

public:
    struct State {
        std::uint64_t done = 0;
        std::uint64_t total = 0;
        bool finished = true;
        QString label;  // what the work is doing, shown above the bar
    };
    using Poll = std::function<State()>;

    static constexpr int kShowAfterMs = 500;
    static constexpr int kPollMs = 100;

    BackgroundProgress(QWidget* window, QString title, Poll poll);
    ~BackgroundProgress() override;

    // The work has started (or more was added): watch it until it finishes.
    void Watch();
    // Stops watching without waiting for the work, and hides the dialog.
    void Stop();
    bool IsWatching() const { return m_pollTimer.isActive(); }
    // The dialog while it is shown, else null.
    QProgressDialog* Dialog() const;

signals:
    // The poll found the work finished; emitted once per Watch().
    void finished();
    // The user asked to cancel the work.
    void cancelRequested();

private:
    void Update();
    void Show(const State& state);
    void Hide();

    QWidget* m_window;
    QString m_title;
    Poll m_poll;
    QTimer m_pollTimer;
    QElapsedTimer m_since;
    QPointer<QProgressDialog> m_dialog;
};

}  // namespace ui
