// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/log_commands.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>

#include "terminal/terminal_core.h"
#include "ui/send_files.h"
#include "ui/terminal_dlg.h"

namespace ui {
namespace {

using Form = datapath::ReceiveLog::Form;
using End = datapath::ReceiveLog::End;

// Runs one menu item that starts and stops a log of received bytes, and words what becomes of that
// log. A trigger stops the running log, or else asks for a file, a form and, if the name is taken,
// append or replace, and passes the answers to the core. The class keeps no flag for a running
// log: ShowState reads the core's Log() pointer and derives the caption, tips and timer from it,
// so it has to follow each start, stop and end.
QString StartCaption() { return QStringLiteral("记录到文件(&G)..."); }
QString StopCaption() { return QStringLiteral("停止记录(&G)"); }

QString FormName(Form form) { return form == Form::Raw ? QStringLiteral("原始字节") : QStringLiteral("文本"); }

QString Shown(const QString& path) { return QDir::toNativeSeparators(path); }

// The C locale keeps the digits the same whatever language the desktop is set to.
QString Bytes(std::uint64_t count) { return QLocale::c().toString(static_cast<qulonglong>(count)); }

}  // namespace

std::optional<LogFileChoice> AskForLogFile(QWidget* parent)
{
    const QString raw = QStringLiteral("原始字节 (*)");
    const QString text = QStringLiteral("文本，每段前有接收时间 (*)");
    QFileDialog dialog(parent, QStringLiteral("记录到文件"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // Whether to append to a file that exists or replace it is asked after.
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    // The form is read back below by comparing the selected filter with `text`, so both places
    // share the one string; any other filter counts as raw.
    dialog.setNameFilters({raw, text});
    dialog.selectNameFilter(raw);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return LogFileChoice{dialog.selectedFiles().constFirst(),
                         dialog.selectedNameFilter() == text ? Form::Text : Form::Raw};
}

ExistingLogAnswer AskAboutExistingLog(QWidget* parent, const QString& path)
{
    QMessageBox box(QMessageBox::Question, QStringLiteral("Tarvik"),
                    QStringLiteral("%1 已存在。要把此后收到的字节追加到它的末尾，还是替换它原有的内容？\n"
                                   "The file exists: append what arrives from now on, or replace what it holds?")
                        .arg(Shown(path)),
                    QMessageBox::NoButton, parent);
    // Appending is the default: it keeps what the file holds.
    QPushButton* append = box.addButton(QStringLiteral("追加(&A)"), QMessageBox::AcceptRole);
    QPushButton* replace = box.addButton(QStringLiteral("替换(&R)"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    box.setDefaultButton(append);
    // Esc and closing the box count as a click on this button, so they give Cancel and leave the
    // file alone.
    box.setEscapeButton(cancel);
    box.exec();
    if (box.clickedButton() == append)
        return ExistingLogAnswer::Append;
    if (box.clickedButton() == replace)
        return ExistingLogAnswer::Replace;
    return ExistingLogAnswer::Cancel;
}

QString LogEndText(const QString& path, const End& end)
{
    const QString name = Shown(path);
    // Added only for WriteFailed and Overrun, where a log had been running; a file that was
    // refused or did not open has no earlier bytes to speak of.
    const QString kept = QStringLiteral("\n之前收到的字节已写入记录 (%1 字节)；接收窗口中的数据没有丢失。\n"
                                        "What arrived before is in the log; nothing is lost in the receive pane.")
                             .arg(Bytes(end.written));
    switch (end.why) {
    case End::Why::Stopped: break;
    case End::Why::NotRegularFile:
        return QStringLiteral("无法记录到 %1：它不是普通文件 (not a regular file)").arg(name);
    // Both values go in with one arg() call: with two calls in a row, a file name holding %2 would
    // itself be filled with the error text.
    case End::Why::OpenFailed: return QStringLiteral("无法打开记录文件 %1：%2").arg(name, FileErrorText(end.error));
    case End::Why::WriteFailed:
        return QStringLiteral("记录到 %1 已停止：%2").arg(name, FileErrorText(end.error)) + kept;
    case End::Why::Overrun:
        return QStringLiteral("记录到 %1 已停止：磁盘跟不上接收的速度，此后收到的字节没有写入记录 "
                              "(the disk fell behind; bytes were dropped)")
                   .arg(name) +
               kept;
    }
    // Reached for Stopped, which the user asked for; Ended takes the empty text to mean that no
    // notice is due.
    return {};
}

QString LogStateText(const QString& path, Form form, std::uint64_t size)
{
    return QStringLiteral("正在记录到 %1（%2，%3 字节）").arg(Shown(path), FormName(form), Bytes(size));
}

LogCommands::LogCommands(QWidget* window, terminal::TerminalCore& core, LogDialogs dialogs,
                         std::shared_ptr<Messages> messages)
    : QObject(window), m_window(window), m_core(core), m_dialogs(std::move(dialogs)), m_messages(std::move(messages)),
      m_action(new QAction(StartCaption(), window))
{
    // Calling an empty std::function throws, so the gaps are filled here and StartLog can call
    // both without a check.
    if (!m_dialogs.chooseFile)
        m_dialogs.chooseFile = AskForLogFile;
    if (!m_dialogs.askAboutExisting)
        m_dialogs.askAboutExisting = AskAboutExistingLog;
    connect(m_action, &QAction::triggered, this, &LogCommands::OnTriggered);
    m_sizeTimer.setInterval(1000);
    connect(&m_sizeTimer, &QTimer::timeout, this, &LogCommands::LookAtSize);
    // Nothing can be connected to stateChanged yet, so this call serves to fill in the tips of an
    // idle item.
    ShowState();
}

QString LogCommands::StateText() const
{
    const datapath::ReceiveLog* log = m_core.Log();
    if (!log)
        return {};
    // The log holds its path as the file system's bytes; decodeName undoes the encodeName in
    // StartLog.
    return LogStateText(QFile::decodeName(QByteArray::fromStdString(log->Path())), log->GetForm(), log->FileSize());
}

// The item offers a new log at once only if the core's Log() is already null here; otherwise
// LookAtSize finds that out at a later tick.
void LogCommands::Ended(const std::string& path, const End& end)
{
    const QString text = LogEndText(QFile::decodeName(QByteArray::fromStdString(path)), end);
    if (!text.isEmpty())
        m_messages->Notify(m_window, text);
    ShowState();
}

void LogCommands::OnTriggered()
{
    if (m_core.Log()) {
        m_core.StopLog();
        ShowState();
        return;
    }
    StartLog();
}

void LogCommands::StartLog()
{
    const std::optional<LogFileChoice> choice = m_dialogs.chooseFile(m_window);
    if (!choice || choice->path.isEmpty())
        return;
    // One look at a name in the folder the dialog has just listed.
    const QFileInfo file(choice->path);
    datapath::ReceiveLog::Opening opening = datapath::ReceiveLog::Opening::New;
    // exists() follows links and is false for one whose target is gone, so isSymLink() is needed
    // to treat that name as taken too.
    if (file.exists() || file.isSymLink()) {
        switch (m_dialogs.askAboutExisting(m_window, choice->path)) {
        case ExistingLogAnswer::Append: opening = datapath::ReceiveLog::Opening::Append; break;
        case ExistingLogAnswer::Replace: opening = datapath::ReceiveLog::Opening::Replace; break;
        case ExistingLogAnswer::Cancel: return;
        }
    }
    // Whether the log really runs is not assumed: ShowState asks the core afterwards, so a start
    // that left no log keeps the start caption.
    m_core.StartLog(QFile::encodeName(choice->path).toStdString(), choice->form, opening);
    ShowState();
}

void LogCommands::ShowState()
{
    const datapath::ReceiveLog* log = m_core.Log();
    m_action->setText(log ? StopCaption() : StartCaption());
    const QString state = log ? StateText() : QStringLiteral("把此后收到的每个字节记录到文件");
    m_action->setStatusTip(state);
    m_action->setToolTip(state);
    m_action->setWhatsThis(state);
    // LookAtSize compares against this size, so it must be the one the texts above were made for.
    m_shownSize = log ? log->FileSize() : 0;
    // Starting an active QTimer again restarts its interval, so frequent calls would keep putting
    // off the next look at the size.
    if (log && !m_sizeTimer.isActive())
        m_sizeTimer.start();
    else if (!log)
        m_sizeTimer.stop();
    emit stateChanged();
}

void LogCommands::LookAtSize()
{
    const datapath::ReceiveLog* log = m_core.Log();
    // With 4096 shown and 4096 in the file a tick does nothing; at 5120 the texts are made anew. A
    // log that has gone also leads to ShowState, which stops the timer.
    if (!log || log->FileSize() != m_shownSize)
        ShowState();
}

}  // namespace ui
