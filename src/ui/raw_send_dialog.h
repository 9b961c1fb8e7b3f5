// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Sending a file as it is: the send pane's menu item 原样发送文件(&B)... (also
// Ctrl+Shift+O anywhere in the window), which asks for the file, then a small
// window that asks for two pauses, after each byte and after each line end
// (LF), both in milliseconds, and starts the send with 发送 (Enter).
//
// Every byte of the file goes to the port unchanged; the terminal reads the
// file as it goes out (terminal::TerminalCore::OnSendFileAsIs), so the
// window neither waits for the disk nor holds the file. The pauses last as
// long as the window: a second file gets the pauses the first one was sent with.
#pragma once

#include <QDialog>
#include <QObject>
#include <QString>
#include <functional>

#include "datapath/send_pacing.h"

class QAction;
class QSpinBox;

namespace terminal {
class TerminalCore;
}

namespace ui {

class TextView;

// The window that asks for the pauses.
class RawSendDialog : public QDialog {
    Q_OBJECT

public:
    static constexpr int kMaxBytePauseMs = 10000;
    static constexpr int kMaxLinePauseMs = 60000;

    RawSendDialog(QWidget* parent, const QString& path, const datapath::SendPauses& pauses);

    datapath::SendPauses Pauses() const;
    QSpinBox* BytePauseField() const { return m_bytePause; }
    QSpinBox* LinePauseField() const { return m_linePause; }

private:
    QSpinBox* m_bytePause;
    QSpinBox* m_linePause;
};

// The menu item and what follows it.
class RawSendCommand : public QObject {
    Q_OBJECT

public:
    struct Wiring {
        QWidget* window = nullptr;     // parent of the chooser and the pauses window; holds the key
        TextView* sendPane = nullptr;  // whose context menu holds the item
        terminal::TerminalCore* core = nullptr;
        // Asks which file to send; empty when the user cancels.
        std::function<QString(QWidget* parent)> chooseFile;
        // Tells the user something without stopping the window.
        std::function<void(const QString& text)> notify;
    };

    explicit RawSendCommand(Wiring wiring);

    QAction* Action() const { return m_action; }

private:
    void Ask();
    void Send(const QString& path, const datapath::SendPauses& pauses);

    Wiring m_wiring;
    QAction* m_action;
    datapath::SendPauses m_pauses;  // what the last send was given
};

}  // namespace ui
