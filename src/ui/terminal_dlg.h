// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The terminal window: settings, port lamp, receive and send panes, status
// line. It only wires: each control maps to a field of the terminal core, and
// each event goes to the core's operation of the same name. The core reads
// and sets the controls through the Listener side of this class.
//
// What the window needs from outside comes in through its constructor: where
// port numbers lead, how the send file is chosen, the clock, and how messages
// are shown.
#pragma once

#include <QBasicTimer>
#include <QDialog>
#include <QHash>
#include <QIcon>
#include <QPointer>
#include <functional>
#include <memory>
#include <utility>

#include "system/may_block.h"
#include "terminal/terminal_core.h"
#include "ui/background_progress.h"
#include "ui/dialog_units.h"
#include "ui/log_commands.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
namespace ui {
class FindDialog;
class GrowingLayout;
class LineMenu;
class ModemLights;
class PaneZoom;
class PortToolTips;
class ReceivedFileSaver;
class StatusLine;
class TextView;
}  // namespace ui

namespace ui {

// How the window tells the user something.
class Messages {
public:
    virtual ~Messages() = default;
    // A message the user answers before the window takes input again (a field
    // that failed its check). Returns at once: it runs no event loop of its own.
    virtual void Warn(QWidget* parent, const QString& text) = 0;
    // A message that leaves the window working (sends go on); a notice still
    // shown takes the new text rather than another one opening over it.
    virtual void Notify(QWidget* parent, const QString& text) = 0;
};

// Message boxes.
class MessageBoxes : public Messages {
public:
    void Warn(QWidget* parent, const QString& text) override;
    void Notify(QWidget* parent, const QString& text) override;

private:
    QPointer<QMessageBox> m_notice;
    QPointer<QMessageBox> m_warning;
};

class CTerminalDlg : public QDialog, public terminal::Listener {
    Q_OBJECT

public:
    // The terminal's collaborators (where ports lead, the device calls, the
    // clock, the store's options), and the window's own. The window sets how
    // work is posted to its thread; whatever is set there is not used.
    struct Collaborators : terminal::TerminalCore::Collaborators {
        // Asks which file to send, with the window as parent; empty when the
        // user cancels. It takes the place of the terminal's own chooser.
        std::function<QString(QWidget* parent)> chooseSendFile;
        // Asks which file to send as it is (原样发送文件), the same way.
        std::function<QString(QWidget* parent)> chooseFileAsIs;
        // Message boxes when null.
        std::shared_ptr<ui::Messages> messages;
        // Which file to log to, and what to do with one that exists; the file
        // dialog and a question when empty.
        ui::LogDialogs logDialogs;
    };

    CTerminalDlg();
    explicit CTerminalDlg(Collaborators collaborators, QWidget* parent = nullptr);
    ~CTerminalDlg() override;

    // The control with this id, or null.
    QWidget* GetDlgItem(int id) const { return m_controls.value(id); }
    // The terminal behind the window, for reading its state.
    const terminal::TerminalCore& Core() const { return *m_core; }
    // True while "Rcv.txt" is being written (its result not shown yet).
    bool SavingReceived() const;
    // The dialog showing a send's or a file load's progress, while it is shown.
    QWidget* SendProgressDialog() const;
    // The find window, once it was opened.
    ui::FindDialog* FindWindow() const { return m_findDialog; }
    // The 串口控制 menu and the modem lines' lights.
    ui::LineMenu* LineControlMenu() const { return m_lineMenu; }
    ui::ModemLights* ModemLineLights() const { return m_modemLights; }
    // The receive pane's log item and what it shows.
    ui::LogCommands* LogControl() const { return m_logCommands; }

    void accept() override;  // OK: stops the receiver, closes the port, validates
    void reject() override;  // Esc and the close box: ends without validating

protected:
    void timerEvent(QTimerEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // terminal::Listener
    terminal::ControlValues ReadControls() override;
    void ShowControls(const terminal::ControlValues& values) override;
    void ShowPullFailure(terminal::Field field, const QString& message) override;
    void ShowPortState(terminal::PortState state, const std::string& reason) override;
    void ShowPortTargets(const std::vector<serial::PortTarget>& targets) override;
    void ShowStatus(const std::string& text) override;
    void ShowDisplayRunning(bool running) override;
    void ReceivePaneChanged(std::size_t from) override;
    void ReceivePaneReset() override;
    void SendPaneReset(bool readOnly) override;
    void RunAutoSend(std::optional<int> intervalMs) override;
    void WatchSend() override;
    void WatchLoad() override;
    void ShowSendRefused() override;
    void ShowSendProblem(const datapath::SendWriter::Problem& problem) override;
    void ShowLoadFailure(const std::string& path, const datapath::SendFileLoader::Result& result) override;
    void ShowSpillProblem(const std::string& why) override;
    void ShowLine(const terminal::LineState& line) override;
    void ShowLineProblem(const std::string& why) override;
    void ShowLogEnded(const std::string& path, const datapath::ReceiveLog::End& end) override;
    // terminal::FindListener
    void ShowMatch(std::size_t position, std::size_t length) override;
    void FollowEnd() override;
    void ShowFindOutcome(const terminal::FindOutcome& outcome) override;

    void CreateControls();
    void FillSettingsLists();
    void ConnectHandlers();
    void SelectStoredSettings();
    terminal::LineChoice CurrentSelections() const;
    void OnSaveReceived();
    void CreateFindActions();
    void CreateArrivalTimesAction();
    void CreateLineControls();
    void OnFind();
    void OnFindAgain(terminal::FindDirection direction);
    void Find(const terminal::FindRequest& request);  // from the find window
    std::pair<std::size_t, std::size_t> ReceiveSelection() const;
    void OnSysCommand(int id);
    void ShowLampText();
    ui::BackgroundProgress::State SendState() const;
    ui::BackgroundProgress::State LoadState() const;
    terminal::TerminalCore::Collaborators CoreCollaborators(Collaborators& collaborators);

    sys::WindowThreadScope m_windowThread;
    std::shared_ptr<ui::Messages> m_messages;
    std::function<QString(QWidget*)> m_chooseSendFile;
    QHash<int, QWidget*> m_controls;
    QLineEdit* m_editStatus = nullptr;
    ui::StatusLine* m_statusLine = nullptr;
    ui::TextView* m_editReceive = nullptr;
    QPushButton* m_btnShow = nullptr;
    QLabel* m_iconState = nullptr;
    QPushButton* m_btnOpenClose = nullptr;
    ui::TextView* m_editSend = nullptr;
    QComboBox* m_comboStopBits = nullptr;
    QComboBox* m_comboDataBits = nullptr;
    QComboBox* m_comboParity = nullptr;
    QComboBox* m_comboBaud = nullptr;
    QComboBox* m_comboPort = nullptr;
    QCheckBox* m_checkAutoClear = nullptr;
    QCheckBox* m_checkHex = nullptr;
    QCheckBox* m_checkAutoSend = nullptr;
    QLineEdit* m_editPeriod = nullptr;
    QCheckBox* m_checkAutoPriority = nullptr;
    ui::PortToolTips* m_portTips = nullptr;
    QIcon m_hIconOpen;
    QIcon m_hIconClosed;
    QIcon m_hIcon;
    QBasicTimer m_autoSendTimer;
    ui::BackgroundProgress m_sendProgress{this, QStringLiteral("发送"), [this] { return SendState(); }};
    ui::BackgroundProgress m_loadProgress{this, QStringLiteral("选择文件"), [this] { return LoadState(); }};
    ui::ReceivedFileSaver* m_saver = nullptr;  // writes "Rcv.txt" off the window's thread
    ui::FindDialog* m_findDialog = nullptr;    // made when first opened
    ui::LineMenu* m_lineMenu = nullptr;
    ui::ModemLights* m_modemLights = nullptr;
    ui::PaneZoom* m_paneZoom = nullptr;
    ui::LogCommands* m_logCommands = nullptr;
    QString m_lampReason;   // why the port is as the lamp shows, in full
    ui::BaseUnits m_units;  // of the dialog's font
    ui::GrowingLayout* m_layout = nullptr;  // the controls as the window grows
    // Last: it is made once the controls it reads exist, and goes first.
    std::unique_ptr<terminal::TerminalCore> m_core;
};

}  // namespace ui
