// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/terminal_dlg.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMetaObject>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QTimerEvent>

#include "datapath/code_page.h"
#include "dialog_templates.h"
#include "ui/about_box.h"
#include "ui/dialog_builder.h"
#include "ui/find_dialog.h"
#include "ui/icons.h"
#include "ui/line_menu.h"
#include "ui/log_commands.h"
#include "ui/modem_lights.h"
#include "ui/pane_zoom.h"
#include "ui/port_tooltips.h"
#include "ui/raw_send_dialog.h"
#include "ui/reasons.h"
#include "ui/received_saver.h"
#include "ui/send_feedback.h"
#include "ui/send_files.h"
#include "ui/status_line.h"
#include "ui/text_view.h"

using namespace resources;
using terminal::PortState;

namespace {

// Runs the terminal's main window: it builds the controls from a dialog template, hands the user's
// actions to terminal::TerminalCore, and shows what the core reports back through the Listener
// methods. User input goes from a Qt signal to a core handler; results come back as calls such as
// ShowPortState or ReceivePaneChanged, which only update widgets. The panes read their text from
// stores that belong to the core. Construction therefore runs from controls to core to signal
// connections and ends with Start(), and the destructor stops whatever uses the core before it
// destroys it.
template <typename Items>
void FillCombo(QComboBox* combo, const Items& items)
{
    for (const char16_t* item : items)
        combo->addItem(QString::fromUtf16(item));
}

// Opening has words of its own here, though ShowPortState gives it the same icon as a closed port.
// Every state other than Open and Opening reads as closed.
QString LampName(PortState state)
{
    switch (state) {
    case PortState::Open: return QStringLiteral("串口状态：已打开");
    case PortState::Opening: return QStringLiteral("串口状态：正在打开");
    default: return QStringLiteral("串口状态：已关闭");
    }
}

}  // namespace

namespace ui {

// Window-modal, and not waited for: a loop of its own here would run timer
// ticks and the port's answers inside the operation that raised it. One
// warning at a time; a second one takes the text of the one shown.
void MessageBoxes::Warn(QWidget* parent, const QString& text) { ShowNotice(m_warning, parent, text, Qt::WindowModal); }

// Not modal, and kept in a pointer apart from the warnings', so a notice and a warning can be on
// the screen together without replacing each other's text.
void MessageBoxes::Notify(QWidget* parent, const QString& text) { ShowNotice(m_notice, parent, text); }

// With empty collaborators the constructor below uses its own message boxes and file dialogs.
CTerminalDlg::CTerminalDlg() : CTerminalDlg(Collaborators()) {}

// The order of the steps matters: the controls come first because nearly everything after refers
// to them, the core comes before whatever takes a reference to it, and Start() comes once the
// handlers are connected and the stored settings shown. Collaborators left empty for messages and
// file choosing are replaced by the real dialogs.
CTerminalDlg::CTerminalDlg(Collaborators collaborators, QWidget* parent)
    : QDialog(parent),
      m_messages(collaborators.messages ? collaborators.messages : std::make_shared<ui::MessageBoxes>()),
      m_chooseSendFile(collaborators.chooseSendFile ? collaborators.chooseSendFile : ui::AskForSendFile),
      m_hIcon(ui::ApplicationIcon())
{
    // A dialog that also maximizes: the title bar's button, the window menu's
    // item and the desktop's key for it.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    CreateControls();
    // The clock is taken from `collaborators` here, before CoreCollaborators() moves from that
    // object.
    m_statusLine = new ui::StatusLine(*m_editStatus, *collaborators.clock);
    FillSettingsLists();
    // m_core does not exist yet at this point; the callback reads it when called, so it must not
    // run before the core is made below.
    m_portTips = new ui::PortToolTips(m_comboPort, [this] { m_core->RefreshPortTargets(); });
    m_saver = new ui::ReceivedFileSaver(this);
    // An empty string means the save succeeded, and success is passed over in silence.
    connect(m_saver, &ui::ReceivedFileSaver::saved, this, [this](const QString& error) {
        if (!error.isEmpty())
            m_messages->Notify(this, error);
    });
    setWindowIcon(m_hIcon);
    m_hIconOpen = ui::VectorIcon(IDI_PORT_OPEN);
    m_hIconClosed = ui::VectorIcon(IDI_PORT_CLOSED);
    // ShowLine() uses the menu and the lights without a null check, so they have to exist before
    // the core that calls it.
    CreateLineControls();
    // Taken out before CoreCollaborators() moves from `collaborators`; LogCommands needs them only
    // after the core exists.
    ui::LogDialogs logDialogs = std::move(collaborators.logDialogs);
    m_core = std::make_unique<terminal::TerminalCore>(static_cast<terminal::Listener&>(*this),
                                                      CoreCollaborators(collaborators));
    // LogCommands takes a reference to the core, so it can only be made now. ShowLampText() allows
    // for the time before this.
    m_logCommands = new ui::LogCommands(this, *m_core, std::move(logDialogs), m_messages);
    m_editReceive->AddContextAction(m_logCommands->Action());
    connect(m_logCommands, &ui::LogCommands::stateChanged, this, &CTerminalDlg::ShowLampText);
    // The panes keep pointers to stores inside the core and draw from them; they do not own the
    // text.
    m_editReceive->SetStore(&m_core->ReceivePane());
    m_editSend->SetStore(&m_core->SendPane());
    ConnectHandlers();
    CreateFindActions();
    CreateArrivalTimesAction();
    // 原样发送文件 in the send pane's menu; the window owns it.
    new ui::RawSendCommand(
        {this, m_editSend, m_core.get(),
         collaborators.chooseFileAsIs ? collaborators.chooseFileAsIs : ui::AskForFileToSendAsIs,
         [this](const QString& text) { m_messages->Notify(this, text); }});
    // Setting an index from code does not emit `activated`, so showing the stored choice is not
    // reported to the core as a new one, although the handlers are already connected.
    SelectStoredSettings();
    m_core->Start();
    GetDlgItem(IDOK_BUTTON)->setFocus();
}

// The auto-send timer and both progress watchers lead into m_core, so they stop before it goes.
// Resetting the core here, in the destructor's body, means that any Listener call it makes while
// ending still reaches a complete CTerminalDlg, whose child widgets are deleted only later by the
// base class.
CTerminalDlg::~CTerminalDlg()
{
    delete m_findDialog;  // it reports to the core, which goes first
    m_autoSendTimer.stop();
    m_sendProgress.Stop();
    m_loadProgress.Stop();
    m_core.reset();
}

terminal::TerminalCore::Collaborators CTerminalDlg::CoreCollaborators(Collaborators& collaborators)
{
    terminal::TerminalCore::Collaborators core = std::move(collaborators);
    // Work from other threads runs on this one; it is dropped with the window.
    core.post = [this](std::function<void()> work) {
        // Queued even when the caller is already on this thread, so posted work runs from the
        // event loop and never inside the call that posted it.
        QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
    };
    core.postAfter = [this](std::chrono::milliseconds delay, std::function<void()> work) {
        // With the window as context object, the delayed work is dropped if the window is
        // destroyed first.
        QTimer::singleShot(delay, this, std::move(work));
    };
    // The core handles paths as bytes in the file system's encoding; ShowLoadFailure() and
    // LoadState() decode them again for display. Cancelling the dialog gives an empty string.
    core.chooseSendFile = [this] { return QFile::encodeName(m_chooseSendFile(this)).toStdString(); };
    return core;
}

// Finds each control of the built template by its id. qobject_cast gives null when a control is of
// another class, and the members are used later without a check, so a change of class in the
// template needs the matching change here.
void CTerminalDlg::CreateControls()
{
    ui::BuiltDialog built = ui::BuildDialog(*this, kTerminalTemplate);
    m_controls = std::move(built.controls);
    m_units = built.units;
    m_layout = built.layout;
    m_editStatus = qobject_cast<QLineEdit*>(GetDlgItem(IDC_STATUS));
    m_editReceive = qobject_cast<ui::TextView*>(GetDlgItem(IDC_RECEIVE));
    m_btnShow = qobject_cast<QPushButton*>(GetDlgItem(IDC_SHOW_TOGGLE));
    m_iconState = qobject_cast<QLabel*>(GetDlgItem(IDC_PORT_STATE));
    m_btnOpenClose = qobject_cast<QPushButton*>(GetDlgItem(IDC_OPEN_CLOSE));
    m_editSend = qobject_cast<ui::TextView*>(GetDlgItem(IDC_SEND));
    m_comboStopBits = qobject_cast<QComboBox*>(GetDlgItem(IDC_STOPBITS));
    m_comboDataBits = qobject_cast<QComboBox*>(GetDlgItem(IDC_DATABITS));
    m_comboParity = qobject_cast<QComboBox*>(GetDlgItem(IDC_PARITY));
    m_comboBaud = qobject_cast<QComboBox*>(GetDlgItem(IDC_BAUD));
    m_comboPort = qobject_cast<QComboBox*>(GetDlgItem(IDC_PORT));
    m_checkAutoClear = qobject_cast<QCheckBox*>(GetDlgItem(IDC_AUTO_CLEAR));
    m_checkHex = qobject_cast<QCheckBox*>(GetDlgItem(IDC_HEX_DISPLAY));
    m_checkAutoSend = qobject_cast<QCheckBox*>(GetDlgItem(IDC_AUTO_SEND));
    m_editPeriod = qobject_cast<QLineEdit*>(GetDlgItem(IDC_SEND_PERIOD));
    m_checkAutoPriority = qobject_cast<QCheckBox*>(GetDlgItem(IDC_AUTO_PRIORITY));
    // The receive pane keeps to its newest text, while the send pane stays where the user is.
    // ShowMatch() and FollowEnd() switch this for the receive pane later.
    m_editReceive->SetFollowsEnd(true);
    m_editSend->SetFollowsEnd(false);
    m_paneZoom = new ui::PaneZoom({m_editReceive, m_editSend}, this);
}

// The order of the items is part of the contract with the core: choices travel as list indices in
// terminal::LineChoice, not as texts. Reordering a table changes what a stored index selects.
void CTerminalDlg::FillSettingsLists()
{
    FillCombo(m_comboPort, kPortItems);
    for (std::uint32_t rate : kBaudRates)
        m_comboBaud->addItem(QString::number(rate));
    FillCombo(m_comboParity, kParityItems);
    FillCombo(m_comboDataBits, kDataBitsItems);
    FillCombo(m_comboStopBits, kStopBitsItems);
}

void CTerminalDlg::ConnectHandlers()
{
    using terminal::TerminalCore;
    // A plain pointer is enough for the lambdas, since the core lives until the window's
    // destructor resets it.
    TerminalCore* core = m_core.get();
    // Ties a button to a core method without arguments; the lambda drops the checked flag that
    // `clicked` carries. For check boxes too it is `clicked` and not `toggled`, so ShowControls()
    // can set them without calling back into the core.
    auto onClick = [this, core](int id, void (TerminalCore::*handler)()) {
        connect(qobject_cast<QAbstractButton*>(GetDlgItem(id)), &QAbstractButton::clicked, this,
                [core, handler] { (core->*handler)(); });
    };
    // The button goes through accept(), which validates and may keep the window open.
    connect(qobject_cast<QAbstractButton*>(GetDlgItem(IDOK_BUTTON)), &QAbstractButton::clicked, this,
            &CTerminalDlg::accept);
    onClick(IDC_CLEAR_RECEIVE, &TerminalCore::OnClearReceive);
    onClick(IDC_OPEN_CLOSE, &TerminalCore::OnOpenClose);
    onClick(IDC_CHOOSE_FILE, &TerminalCore::OnChooseFile);
    connect(qobject_cast<QAbstractButton*>(GetDlgItem(IDC_SAVE_RECEIVED)), &QAbstractButton::clicked, this,
            &CTerminalDlg::OnSaveReceived);
    onClick(IDC_SEND_BUTTON, &TerminalCore::OnSend);
    onClick(IDC_CLEAR_SEND, &TerminalCore::OnClearSend);
    onClick(IDC_SHOW_TOGGLE, &TerminalCore::OnShowToggle);
    onClick(IDC_AUTO_SEND, &TerminalCore::OnAutoSend);
    onClick(IDC_CLEAR_COUNTERS, &TerminalCore::OnClearCounters);
    for (int id : {IDC_AUTO_CLEAR, IDC_HEX_DISPLAY, IDC_AUTO_PRIORITY})
        onClick(id, &TerminalCore::OnOptionClicked);
    for (QComboBox* combo : {m_comboPort, m_comboBaud, m_comboParity, m_comboDataBits, m_comboStopBits}) {
        // A pick from the list sends all five choices together, not just the one that changed.
        connect(combo, &QComboBox::activated, this, [this] { m_core->OnSettingSelect(CurrentSelections()); });
        // textEdited reports only the user's typing, not text set by code. The combo boxes must be
        // editable, as lineEdit() is null otherwise.
        connect(combo->lineEdit(), &QLineEdit::textEdited, this, [this] { m_core->OnSettingEdit(); });
    }
    connect(m_editReceive, &ui::TextView::userEdited, this, [this] { m_core->ReceivePaneEdited(); });
    connect(m_editSend, &ui::TextView::userEdited, this, [this] { m_core->SendPaneEdited(); });
    // The watchers only report; finishing and cancelling are both decided in the core.
    connect(&m_sendProgress, &ui::BackgroundProgress::finished, this, [this] { m_core->OnSendFinished(); });
    connect(&m_sendProgress, &ui::BackgroundProgress::cancelRequested, this, [this] { m_core->CancelSend(); });
    connect(&m_loadProgress, &ui::BackgroundProgress::finished, this, [this] { m_core->OnSendFileLoaded(); });
    connect(&m_loadProgress, &ui::BackgroundProgress::cancelRequested, this, [this] { m_core->CancelLoad(); });
}

void CTerminalDlg::SelectStoredSettings()
{
    const terminal::LineChoice& stored = m_core->Selections();
    m_comboPort->setCurrentIndex(stored.m_nPortSel);
    m_comboBaud->setCurrentIndex(stored.m_nBaudSel);
    m_comboParity->setCurrentIndex(stored.m_nParitySel);
    m_comboDataBits->setCurrentIndex(stored.m_nDataBitsSel);
    m_comboStopBits->setCurrentIndex(stored.m_nStopBitsSel);
}

// The values are given by position, so their order has to match the members of LineChoice: port,
// baud, parity, data bits, stop bits. A combo box without a current item gives -1.
terminal::LineChoice CTerminalDlg::CurrentSelections() const
{
    return {m_comboPort->currentIndex(), m_comboBaud->currentIndex(), m_comboParity->currentIndex(),
            m_comboDataBits->currentIndex(), m_comboStopBits->currentIndex()};
}

// When OnOK() returns false the base class is not called and the window stays open for the user to
// correct the input.
void CTerminalDlg::accept()
{
    m_sendProgress.Stop();
    if (!m_core->OnOK())
        return;  // the port is closed by now, whatever the validation says
    QDialog::accept();
}

// Escape and the title bar's close button end up here as well, through QDialog. Unlike accept(),
// this path cannot be refused.
void CTerminalDlg::reject()
{
    m_sendProgress.Stop();
    m_core->OnCancel();
    QDialog::reject();
}

// ---- The core's side of the window ----

terminal::ControlValues CTerminalDlg::ReadControls()
{
    // Filled by position, so the order must match ControlValues. The period is handed over as
    // typed, without a check here that it is a number.
    return {m_checkAutoClear->isChecked(), m_checkHex->isChecked(), m_checkAutoSend->isChecked(), m_editPeriod->text(),
            m_checkAutoPriority->isChecked()};
}

void CTerminalDlg::ShowControls(const terminal::ControlValues& values)
{
    m_checkAutoClear->setChecked(values.autoClear);
    m_checkHex->setChecked(values.hexDisplay);
    m_checkAutoSend->setChecked(values.autoSend);
    m_editPeriod->setText(values.sendPeriod);
    m_checkAutoPriority->setChecked(values.autoPriority);
}

// Only the send period has a field to go back to: its text is selected so that typing replaces the
// rejected value. Other fields get the message alone.
void CTerminalDlg::ShowPullFailure(terminal::Field field, const QString& message)
{
    m_messages->Warn(this, message);
    if (field == terminal::Field::SendPeriod) {
        m_editPeriod->setFocus();
        m_editPeriod->selectAll();
    }
}

void CTerminalDlg::ShowPortState(PortState state, const std::string& reason)
{
    // Opening counts as not open here: until the port is open, the icon shows closed and the
    // button offers to open.
    const bool open = state == PortState::Open;
    ui::ShowIcon(m_iconState, open ? m_hIconOpen : m_hIconClosed);
    m_btnOpenClose->setText(open ? QStringLiteral("关闭串口") : QStringLiteral("打开串口"));
    // The lamp in words for screen readers, changed together with its icon;
    // why the port is closed in full for them, cut short for the pointer.
    m_lampReason = QString::fromStdString(reason);
    m_iconState->setAccessibleName(LampName(state));
    ShowLampText();
}

// Why the port is as it is, and the log while one runs.
void CTerminalDlg::ShowLampText()
{
    // The port's state can be shown before m_logCommands is set, as the core is made first; there
    // is no log text then.
    const QString log = m_logCommands ? m_logCommands->StateText() : QString();
    // Joins the two parts without a stray line break: "a" with log "b" gives "a", a line break and
    // "b"; an empty text gives "b"; an empty log gives "a".
    const auto withLog = [&log](const QString& text) {
        return log.isEmpty() ? text : text.isEmpty() ? log : text + u'\n' + log;
    };
    m_iconState->setAccessibleDescription(withLog(m_lampReason));
    // Only the reason is shortened; the log's state follows it whole.
    m_iconState->setToolTip(withLog(ui::ElidedToolTip(m_lampReason)));
}

void CTerminalDlg::ShowPortTargets(const std::vector<serial::PortTarget>& targets) { m_portTips->Show(targets); }

void CTerminalDlg::ShowStatus(const std::string& text)
{
    m_statusLine->Show(QString::fromStdString(text));
}

void CTerminalDlg::ShowDisplayRunning(bool running)
{
    // The button names what a click will do, not the present state: while the display runs it
    // offers to stop it.
    m_btnShow->setText(running ? QStringLiteral("停止显示") : QStringLiteral("继续显示"));
}

void CTerminalDlg::ReceivePaneChanged(std::size_t from) { m_editReceive->StoreChanged(from); }

void CTerminalDlg::ReceivePaneReset() { m_editReceive->StoreReset(); }

void CTerminalDlg::SendPaneReset(bool readOnly)
{
    m_editSend->SetReadOnly(readOnly);
    m_editSend->StoreReset();
}

// Any running timer is stopped first, so a new interval counts from this call. An empty optional
// only stops it.
void CTerminalDlg::RunAutoSend(std::optional<int> intervalMs)
{
    m_autoSendTimer.stop();
    if (intervalMs)
        m_autoSendTimer.start(*intervalMs, this);
}

void CTerminalDlg::WatchSend() { m_sendProgress.Watch(); }

void CTerminalDlg::WatchLoad() { m_loadProgress.Watch(); }

void CTerminalDlg::ShowSendRefused() { m_messages->Notify(this, ui::SendRefusedText()); }

void CTerminalDlg::ShowSendProblem(const datapath::SendWriter::Problem& problem)
{
    m_messages->Notify(this, ui::SendProblemText(problem));
}

void CTerminalDlg::ShowLoadFailure(const std::string& path, const datapath::SendFileLoader::Result& result)
{
    // Turns the core's path bytes back into text, the reverse of the encodeName() in
    // CoreCollaborators().
    m_messages->Notify(this, ui::LoadFailureText(QFile::decodeName(QByteArray::fromStdString(path)), result));
}

void CTerminalDlg::ShowLine(const terminal::LineState& line)
{
    m_lineMenu->Show(line);
    m_modemLights->Show(line.modem);
}

void CTerminalDlg::ShowLineProblem(const std::string& why)
{
    m_messages->Notify(this, QStringLiteral("串口控制命令未能执行。\nThe command to the line was not carried out:\n%1")
                                 .arg(QString::fromStdString(why)));
}

void CTerminalDlg::ShowLogEnded(const std::string& path, const datapath::ReceiveLog::End& end)
{
    m_logCommands->Ended(path, end);
}

void CTerminalDlg::ShowSpillProblem(const std::string& why)
{
    m_messages->Notify(this, QStringLiteral("接收的文本无法写入临时文件，将保留在内存中。\n"
                                            "The received text cannot be moved to a temporary file and stays in "
                                            "memory:\n%1")
                                 .arg(QString::fromStdString(why)));
}

void CTerminalDlg::timerEvent(QTimerEvent* event)
{
    // The window receives the events of all timers started on it, so those that are not the
    // auto-send timer's must go on to the base class.
    if (event->timerId() == m_autoSendTimer.timerId())
        m_core->OnAutoSendTick();
    else
        QDialog::timerEvent(event);
}

// ---- Progress of sends and loads ----

ui::BackgroundProgress::State CTerminalDlg::SendState() const
{
    // One snapshot feeds both the numbers and the label, so they agree. While busy, 512 of 2048
    // bytes gives {512, 2048, false, label}; the third value turns true once the writer is no
    // longer busy.
    const datapath::SendWriter::Progress progress = m_core->SendProgress();
    return {progress.done, progress.total, !progress.busy, ui::SendProgressLabel(progress)};
}

ui::BackgroundProgress::State CTerminalDlg::LoadState() const
{
    const datapath::SendFileLoader::Progress progress = m_core->LoadProgress();
    return {progress.read, progress.total, !progress.busy, ui::LoadProgressLabel(QFile::decodeName(QByteArray::fromStdString(m_core->LoadingPath())), progress)};
}

QWidget* CTerminalDlg::SendProgressDialog() const { return m_sendProgress.Dialog(); }

// ---- Files ----

void CTerminalDlg::OnSaveReceived()
{
    // The text as stored, of this moment, written on another thread: a long
    // capture takes a while to write, and the window goes on meanwhile.
    m_saver->Save(m_core->Received());
}

bool CTerminalDlg::SavingReceived() const { return m_saver->IsSaving(); }

// ---- Control of the line ----

// The menu opens from the lamp, from the receive pane's context menu and with
// Alt+L; the lights take the free room between 清计数器 and 确定 and move with them.
void CTerminalDlg::CreateLineControls()
{
    ui::LineMenu::Commands commands;
    // The commands read m_core when they are chosen, not now: the constructor calls this function
    // before the core exists.
    commands.flow = [this](serial::FlowControl flow) { m_core->OnFlowControl(flow); };
    commands.toggleDtr = [this] { m_core->OnToggleDtr(); };
    commands.toggleRts = [this] { m_core->OnToggleRts(); };
    commands.pulseDtr = [this] { m_core->OnPulseDtr(); };
    commands.sendBreak = [this] { m_core->OnBreak(); };
    m_lineMenu = new ui::LineMenu(this, m_iconState, std::move(commands));
    m_editReceive->AddContextAction(m_lineMenu->Menu()->menuAction());
    m_iconState->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_iconState, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu menu(this);
        // Adding the submenu does not pass ownership to the temporary menu, so the line menu
        // outlives it and can also stay in the receive pane's context menu.
        menu.addMenu(m_lineMenu->Menu());
        menu.exec(m_iconState->mapToGlobal(at));
    });
    m_modemLights = new ui::ModemLights(this);
    // The template's dialog units are converted to pixels with the units found when the dialog was
    // built, and the layout then moves the lights when the window is resized.
    m_layout->Add(m_modemLights,
                  ui::ToPixels(QRect(kModemLightsX, kModemLightsY, kModemLightsWidth, kModemLightsHeight), m_units),
                  kModemLightsFollow);
}

// ---- Finding in the receive pane ----

void CTerminalDlg::CreateFindActions()
{
    // Keys of the receive pane while it has the focus; the find window has F3 of its own.
    auto add = [this](const QString& text, const QKeySequence& key, auto handler) {
        // The receive pane owns the action. addAction() is what makes the shortcut work, and
        // WidgetShortcut limits it to the time the pane itself has the focus.
        auto* action = new QAction(text, m_editReceive);
        action->setShortcut(key);
        action->setShortcutContext(Qt::WidgetShortcut);
        m_editReceive->addAction(action);
        connect(action, &QAction::triggered, this, handler);
        return action;
    };
    m_editReceive->AddContextAction(
        add(QStringLiteral("查找(&F)..."), QKeySequence(Qt::CTRL | Qt::Key_F), [this] { OnFind(); }));
    // Both keys work without an entry in the context menu, as the returned action is not added
    // there.
    add(QStringLiteral("查找下一个"), QKeySequence(Qt::Key_F3), [this] { OnFindAgain(terminal::FindDirection::Down); });
    add(QStringLiteral("查找上一个"), QKeySequence(Qt::SHIFT | Qt::Key_F3),
        [this] { OnFindAgain(terminal::FindDirection::Up); });
    connect(m_editReceive, &ui::TextView::wentToEnd, this, [this] { m_core->Finder().WentToEnd(); });
}

// 显示接收时间 in the receive pane's menu shows when each row arrived, in a
// column at the rows' left; off until the user turns it on.
void CTerminalDlg::CreateArrivalTimesAction()
{
    auto* action = new QAction(QStringLiteral("显示接收时间(&S)"), m_editReceive);
    action->setCheckable(true);
    // Set before the connection is made, so taking over the pane's present state does not call
    // SetArrivalTimesShown().
    action->setChecked(m_editReceive->ArrivalTimesShown());
    connect(action, &QAction::toggled, m_editReceive, &ui::TextView::SetArrivalTimesShown);
    m_editReceive->AddContextAction(action);
}

void CTerminalDlg::OnFind()
{
    // Made on first use and then kept, so its signals are connected just once. Other methods must
    // therefore allow for m_findDialog being null.
    if (!m_findDialog) {
        m_findDialog = new ui::FindDialog(this, [this] { return m_core->Finder().CurrentProgress(); });
        connect(m_findDialog, &ui::FindDialog::findRequested, this, &CTerminalDlg::Find);
        connect(m_findDialog, &ui::FindDialog::cancelRequested, this, [this] { m_core->Finder().Cancel(); });
        connect(m_findDialog, &ui::FindDialog::closed, this, [this] { m_core->Finder().WindowClosed(); });
    }
    // A short selection on one line is what the user most likely looks for;
    // the window opens with it once it is read, at once unless it is on the disk.
    const auto [from, to] = ReceiveSelection();
    // A selection of 256 positions is still offered, one of 257 (say from 100 to 357) is not and
    // opens the window empty, without reading its text.
    if (to - from > 256) {
        m_findDialog->Open(QString());
        return;
    }
    // The callback may run after this method has returned, so it captures only the window. Text
    // with a line break opens an empty search.
    m_editReceive->RequestText(from, to, [this](const QString& selected) {
        m_findDialog->Open(selected.contains(u'\n') ? QString() : selected);
    });
}

void CTerminalDlg::OnFindAgain(terminal::FindDirection direction)
{
    const auto [from, to] = ReceiveSelection();
    // False means there is no earlier search to repeat. The selection goes along so that the core
    // knows where the user is in the text.
    if (!m_core->Finder().FindAgain(direction, from, to)) {
        OnFind();  // nothing looked for yet: ask what
        return;
    }
    if (m_findDialog)
        m_findDialog->Searching();
}

// Called by the find dialog's own signal, so m_findDialog exists here, whereas OnFindAgain() has
// to check for it.
void CTerminalDlg::Find(const terminal::FindRequest& request)
{
    const auto [from, to] = ReceiveSelection();
    m_core->Finder().Find(request, from, to);
    m_findDialog->Searching();
}

// The anchor lies behind the caret when the user selected backwards, so the two are put in order:
// anchor 40 and caret 12 give {12, 40}. Equal positions mean an empty selection.
std::pair<std::size_t, std::size_t> CTerminalDlg::ReceiveSelection() const
{
    const std::size_t anchor = m_editReceive->AnchorPosition();
    const std::size_t caret = m_editReceive->CaretPosition();
    return {std::min(anchor, caret), std::max(anchor, caret)};
}

void CTerminalDlg::ShowMatch(std::size_t position, std::size_t length)
{
    // Following ends first; otherwise text still arriving would scroll the match out of view. A
    // match at 100 of length 5 is shown as the range 100 to 105.
    m_editReceive->SetFollowsEnd(false);
    m_editReceive->ShowRange(position, position + length);
}

// The counterpart of ShowMatch(): turning following on again is joined by moving the caret, which
// a match may have left far up in the text.
void CTerminalDlg::FollowEnd()
{
    m_editReceive->SetFollowsEnd(true);
    m_editReceive->MoveCaretToEnd();
}

void CTerminalDlg::ShowFindOutcome(const terminal::FindOutcome& outcome)
{
    // The dialog gets every outcome once it exists, even while hidden; the beep is for the case
    // where nobody could see it.
    if (m_findDialog)
        m_findDialog->ShowOutcome(outcome);
    // Found nothing with the find window closed (F3 from the pane): say so the short way.
    if (outcome.kind == terminal::FindOutcome::Kind::NotFound && !(m_findDialog && m_findDialog->isVisible()))
        QApplication::beep();
}

// ---- About ----

void CTerminalDlg::OnSysCommand(int id)
{
    // The low four bits are masked off before comparing, as is usual for Windows system commands,
    // so 0x0013 would count as 0x0010. IDM_ABOUTBOX must itself have those bits clear to match.
    if ((id & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutBox about(this);
        about.exec();
    }
}

void CTerminalDlg::contextMenuEvent(QContextMenuEvent* event)
{
    // The window manager owns the title-bar menu, so the About item lives in a
    // menu on the window's background instead.
    QMenu menu(this);
    menu.addSeparator();
    QAction* about = menu.addAction(QString::fromUtf16(kStringAbout));
    // exec() returns null when the menu is dismissed, which never equals `about`, so nothing opens
    // then.
    if (menu.exec(event->globalPos()) == about)
        OnSysCommand(IDM_ABOUTBOX);
}

}  // namespace ui
