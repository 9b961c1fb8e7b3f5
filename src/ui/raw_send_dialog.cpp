// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/raw_send_dialog.h"

#include <QAction>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>

#include "terminal/terminal_core.h"
#include "ui/text_view.h"

namespace ui {
namespace {

using FileSendStart = terminal::TerminalCore::FileSendStart;

// Builds one pause field, starting at `value` cut to 0..maxMs: with a maximum of 60000, a pause of
// 70000 ms shows as 60000.
QSpinBox* PauseField(QWidget* parent, int maxMs, std::chrono::milliseconds value, const QString& name)
{
    auto* field = new QSpinBox(parent);
    // Set before the value: a new spin box stops at 99, so a pause of 250 would be cut to 99.
    field->setRange(0, maxMs);
    field->setSuffix(QStringLiteral(" 毫秒"));
    // The minimum is taken in the milliseconds' own wider type, so the cast to int gets a number
    // that fits.
    field->setValue(static_cast<int>(std::min<std::chrono::milliseconds::rep>(value.count(), maxMs)));
    field->setAccessibleName(name);
    field->setAccessibleDescription(QStringLiteral("毫秒，0 为不暂停 (milliseconds, 0 for none)"));
    return field;
}

// Every value but PortNotOpen reads as another file being sent, so a new kind of refusal needs its
// own branch here. Not to be called with Started.
QString NotStartedText(FileSendStart start)
{
    if (start == FileSendStart::PortNotOpen)
        return QStringLiteral("没有发送：串口没有打开 (not sent: the port is not open)");
    return QStringLiteral(
        "没有发送：另一个文件正在原样发送，请等它发完或取消 (not sent: another file is being sent as it is)");
}

}  // namespace

RawSendDialog::RawSendDialog(QWidget* parent, const QString& path, const datapath::SendPauses& pauses)
    : QDialog(parent),
      m_bytePause(PauseField(this, kMaxBytePauseMs, pauses.afterByte, QStringLiteral("每个字节后暂停"))),
      m_linePause(PauseField(this, kMaxLinePauseMs, pauses.afterLine, QStringLiteral("每个换行 (LF) 后暂停")))
{
    setWindowTitle(QStringLiteral("原样发送文件"));
    // A file name is the user's text, shown as it is, never as markup.
    auto* file = new QLabel(QDir::toNativeSeparators(path), this);
    file->setTextFormat(Qt::PlainText);
    file->setTextInteractionFlags(Qt::TextSelectableByMouse);
    file->setWordWrap(true);
    auto* bytePauseLabel = new QLabel(QStringLiteral("每个字节后暂停(&Y):"), this);
    // Rows given a ready-made label get no buddy from the form layout; without this, Alt+Y would
    // not reach the field.
    bytePauseLabel->setBuddy(m_bytePause);
    auto* linePauseLabel = new QLabel(QStringLiteral("每个换行 (LF) 后暂停(&L):"), this);
    linePauseLabel->setBuddy(m_linePause);

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* send = buttons->addButton(QStringLiteral("发送"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole);
    send->setDefault(true);  // Enter, from either field too
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* form = new QFormLayout(this);
    form->addRow(QStringLiteral("文件:"), file);
    form->addRow(bytePauseLabel, m_bytePause);
    form->addRow(linePauseLabel, m_linePause);
    form->addRow(buttons);
    form->setSizeConstraint(QLayout::SetFixedSize);
    // The layout fixes the dialog at its size hint, so this keeps a wrapped path from being
    // squeezed into a narrow column.
    file->setMinimumWidth(fontMetrics().averageCharWidth() * 40);
    m_bytePause->setFocus();
}

datapath::SendPauses RawSendDialog::Pauses() const
{
    return {std::chrono::milliseconds(m_bytePause->value()), std::chrono::milliseconds(m_linePause->value())};
}

// The base reads `wiring` before it is moved from; the action must use m_wiring, which is
// therefore declared before m_action.
RawSendCommand::RawSendCommand(Wiring wiring)
    : QObject(wiring.window), m_wiring(std::move(wiring)),
      m_action(new QAction(QStringLiteral("原样发送文件(&B)..."), m_wiring.window))
{
    // The window's key, wherever the focus is in it, as the line's keys are.
    m_action->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
    m_action->setShortcutContext(Qt::WindowShortcut);
    // The shortcut works only once the action belongs to a widget of the window; the send pane
    // gets the same action for its menu.
    m_wiring.window->addAction(m_action);
    m_wiring.sendPane->AddContextAction(m_action);
    connect(m_action, &QAction::triggered, this, &RawSendCommand::Ask);
}

// These checks only spare the user a useless choice. The port may close while the dialog is up, so
// Send() still goes by the core's answer.
void RawSendCommand::Ask()
{
    const terminal::TerminalCore& core = *m_wiring.core;
    // Said before the user picks a file, not after.
    if (core.Port() != terminal::PortState::Open) {
        m_wiring.notify(NotStartedText(FileSendStart::PortNotOpen));
        return;
    }
    if (core.SendingFileAsIs()) {
        m_wiring.notify(NotStartedText(FileSendStart::AnotherFileSending));
        return;
    }
    const QString path = m_wiring.chooseFile(m_wiring.window);
    if (path.isEmpty())
        return;
    // Window-modal and not waited for: the window goes on receiving meanwhile.
    auto* dialog = new RawSendDialog(m_wiring.window, path, m_pauses);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    // `path` is captured by value because Ask() has returned by the time the user accepts. Closing
    // deletes the dialog later, from the event loop, so its fields can still be read here.
    // Cancelling leaves m_pauses as it was.
    connect(dialog, &QDialog::accepted, this, [this, dialog, path] { Send(path, dialog->Pauses()); });
    dialog->show();
}

void RawSendCommand::Send(const QString& path, const datapath::SendPauses& pauses)
{
    // Kept before the start is tried, so a refused send also fills in the next dialog.
    m_pauses = pauses;
    const FileSendStart start = m_wiring.core->OnSendFileAsIs(QFile::encodeName(path).toStdString(), pauses);
    if (start != FileSendStart::Started)
        m_wiring.notify(NotStartedText(start));
}

}  // namespace ui
