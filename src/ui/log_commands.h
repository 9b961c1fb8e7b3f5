// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The receive pane's item for logging what arrives to a file.
//
// 记录到文件(&G)... asks for a file and its form (the file dialog's types: raw
// bytes first, the default; text with times second), asks whether to append
// to or replace a file that exists, and starts the terminal's log. While the
// log runs, the same item reads 停止记录(&G) and ends it; its status tip and
// "What's This" say where the log goes and how large the file is, and so
// does a line the window adds to the lamp's tooltip and accessible
// description (StateText). The size is looked at once a second. A log that
// ends by itself (the disk is full, the file does not open) is said in a
// notice, and the item offers a new log again.
//
// Both dialogs come in from outside, so that tests answer them.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "datapath/receive_log.h"

class QAction;
class QWidget;
namespace terminal {
class TerminalCore;
}

namespace ui {

class Messages;

struct LogFileChoice {
    QString path;
    datapath::ReceiveLog::Form form = datapath::ReceiveLog::Form::Raw;
};
enum class ExistingLogAnswer { Append, Replace, Cancel };

struct LogDialogs {
    // The file and its form; nothing when the user cancels. AskForLogFile when empty.
    std::function<std::optional<LogFileChoice>(QWidget* parent)> chooseFile;
    // What to do with the file at the path, which exists. AskAboutExistingLog when empty.
    std::function<ExistingLogAnswer(QWidget* parent, const QString& path)> askAboutExisting;
};

// The file dialog, types "原始字节" (the default) and "文本".
std::optional<LogFileChoice> AskForLogFile(QWidget* parent);
// 追加 (the default), 替换 or 取消 (Esc).
ExistingLogAnswer AskAboutExistingLog(QWidget* parent, const QString& path);
// What a log's end says to the user; empty for a log that was stopped.
QString LogEndText(const QString& path, const datapath::ReceiveLog::End& end);
// A running log in words: its file, its form and the file's size.
QString LogStateText(const QString& path, datapath::ReceiveLog::Form form, std::uint64_t size);

class LogCommands : public QObject {
    Q_OBJECT

public:
    LogCommands(QWidget* window, terminal::TerminalCore& core, LogDialogs dialogs, std::shared_ptr<Messages> messages);

    // 记录到文件(&G)... or 停止记录(&G).
    QAction* Action() const { return m_action; }
    // The running log in words; empty while none runs.
    QString StateText() const;
    // The core's notice that a log ended.
    void Ended(const std::string& path, const datapath::ReceiveLog::End& end);

signals:
    // A log started or ended, or its file grew: StateText() changed.
    void stateChanged();

private:
    void OnTriggered();
    void StartLog();
    void ShowState();
    void LookAtSize();

    QWidget* m_window;
    terminal::TerminalCore& m_core;
    LogDialogs m_dialogs;
    std::shared_ptr<Messages> m_messages;
    QAction* m_action;
    QTimer m_sizeTimer;  // runs while a log does
    std::uint64_t m_shownSize = 0;
};

}  // namespace ui
