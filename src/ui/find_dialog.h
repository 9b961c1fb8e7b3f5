// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The find window, 查找: a small window beside the terminal, not modal, for
// finding a text in the receive pane. It holds the text, 区分大小写 and the
// direction, asks for a search with 查找下一个 (or Enter), and says on its
// last line how the search ended. A search that lasts longer than half a
// second shows its progress there, polled a few times a second, and 取消
// stops it; with no search under way 取消 (or Esc) closes the window.
//
// The window only asks and shows: the search and its rules are the
// terminal's (terminal::ReceiveFinder).
#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <functional>

#include "terminal/receive_finder.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;

namespace ui {

// What the window's last line says of a search's end.
QString FindOutcomeText(const terminal::FindOutcome& outcome);

class FindDialog : public QDialog {
    Q_OBJECT

public:
    using Poll = std::function<terminal::ReceiveFinder::Progress()>;

    static constexpr int kShowProgressAfterMs = 500;
    static constexpr int kPollMs = 100;

    FindDialog(QWidget* parent, Poll poll);

    // Shows the window (or brings it up), its text field focused and
    // selected; `text`, when not empty, replaces what the field held.
    void Open(const QString& text);
    // The request the window's fields make, in their direction or in `direction`.
    terminal::FindRequest Request() const;
    terminal::FindRequest Request(terminal::FindDirection direction) const;
    // A search started: its progress is watched until it ends.
    void Searching();
    void ShowOutcome(const terminal::FindOutcome& outcome);

    QLineEdit* TextField() const { return m_text; }
    QProgressBar* ProgressBar() const { return m_progress; }
    QLabel* OutcomeLine() const { return m_outcome; }

    void done(int result) override;

signals:
    void findRequested(const terminal::FindRequest& request);
    // 取消 while a search is under way.
    void cancelRequested();
    // The window was closed (Esc, 取消, its close box).
    void closed();

private:
    void CreateControls();
    void OnCancelClicked();
    void UpdateProgress();

    Poll m_poll;
    QLineEdit* m_text = nullptr;
    QCheckBox* m_matchCase = nullptr;
    QRadioButton* m_up = nullptr;
    QRadioButton* m_down = nullptr;
    QPushButton* m_findNext = nullptr;
    QPushButton* m_cancel = nullptr;
    QLabel* m_outcome = nullptr;
    QProgressBar* m_progress = nullptr;
    QTimer m_pollTimer;
    QElapsedTimer m_since;
};

}  // namespace ui
