// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The terminal without its window: the port, the receiver, the writer, the
// device watch, the received text and the send text, and the rules that tie
// them together.
//
// The window maps its controls to the core's fields and forwards each event
// to the operation of the same name (OnSend, OnClearReceive, ...). The core
// reads the controls and shows its fields through a Listener, the window's
// side of the data exchange: Pull reads the controls into the fields, Push
// shows the fields in the controls. Each operation pulls and pushes exactly
// where the terminal always has, so an edit in either pane stays unpulled
// until the next pull, and every push puts the stored text back.
//
// Each pane shows a store of its own. The receive pane's store holds slices
// of the received text (no copy of it) followed by whatever the user typed;
// new bytes are appended to it as they are shown. A pull takes the pane's
// text into the received text in place of the part the pane was handed;
// bytes received since stay after it. Each received byte keeps the time its
// burst arrived through all of that (the stores keep times with the bytes),
// so the pane can say when any of its rows came; typed bytes have none.
//
// Threads. Every public member runs on the owner's thread (the window's). The
// port is opened, configured and closed on a worker, so a device that hangs
// in open() or in an ioctl never holds the owner up; the port's states and
// their transitions are a PortMachine. Received bytes are rendered on the
// receiver thread and shown when the owner next refreshes, at most every
// 50 ms while they flow, and at once when the line pauses (RefreshPacer).
// Work from other threads reaches the owner through `post`.
#pragma once

#include <QString>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "datapath/file_stream.h"
#include "datapath/receive_log.h"
#include "datapath/receive_model.h"
#include "datapath/receive_store.h"
#include "datapath/receiver.h"
#include "datapath/send_pacing.h"
#include "datapath/send_writer.h"
#include "datapath/text_files.h"
#include "link/port_map.h"
#include "link/serial_link.h"
#include "terminal/port_machine.h"
#include "terminal/port_worker.h"
#include "terminal/receive_finder.h"
#include "terminal/refresh_pacer.h"

namespace terminal {

// The selected item of each settings box.
struct LineChoice {
    int m_nPortSel = 0;      // COM1
    int m_nBaudSel = 6;      // 9600
    int m_nParitySel = 0;    // none
    int m_nDataBitsSel = 0;  // 8
    int m_nStopBitsSel = 0;  // 1
};

// What the bound controls hold (pull) or are to show (push).
struct ControlValues {
    bool autoClear = false;
    bool hexDisplay = false;
    bool autoSend = false;
    QString sendPeriod;
    bool autoPriority = true;
};

enum class Field { SendPeriod };

// The line of the port as the window shows it: what the user set and what
// the device says.
struct LineState {
    bool open = false;  // commands can be given
    serial::FlowControl flow = serial::FlowControl::XonXoff;
    bool dtr = true;
    bool rts = true;
    bool pulsing = false;   // a DTR pulse is under way
    bool breaking = false;  // a break is under way
    bool controlLines = true;  // the port has control lines to command (a plain TCP port has none)
    // The modem status lines, or why they are unknown (the port is closed too).
    serial::CSerialLink::ModemStatus modem{std::nullopt, "the port is not open"};
    bool operator==(const LineState&) const = default;
};

// The window's side. Called on the owner's thread only, never from inside a
// lock of the core. Finding in the receive pane reaches it as a FindListener.
class Listener : public FindListener {
public:
    virtual ~Listener() = default;
    virtual ControlValues ReadControls() = 0;
    virtual void ShowControls(const ControlValues& values) = 0;
    // A pull failed at `field`: say why and put the focus there.
    virtual void ShowPullFailure(Field field, const QString& message) = 0;
    virtual void ShowPortState(PortState state, const std::string& reason) = 0;
    virtual void ShowPortTargets(const std::vector<serial::PortTarget>& targets) = 0;
    virtual void ShowStatus(const std::string& text) = 0;
    virtual void ShowDisplayRunning(bool running) = 0;
    // The receive pane's store changed from byte `from` on (bytes were appended).
    virtual void ReceivePaneChanged(std::size_t from) = 0;
    // The receive pane's store holds a new text (a push, a clear).
    virtual void ReceivePaneReset() = 0;
    // The send pane's store holds a new text; read-only when it shows only part of the send text.
    virtual void SendPaneReset(bool readOnly) = 0;
    // Auto-send ticks every `intervalMs`, or stops (nullopt).
    virtual void RunAutoSend(std::optional<int> intervalMs) = 0;
    // A send was handed to the writer, or a send file started loading: show their progress.
    virtual void WatchSend() = 0;
    virtual void WatchLoad() = 0;
    // A send was refused because too much already waits to be written.
    virtual void ShowSendRefused() = 0;
    virtual void ShowSendProblem(const datapath::SendWriter::Problem& problem) = 0;
    virtual void ShowLoadFailure(const std::string& path, const datapath::SendFileLoader::Result& result) = 0;
    virtual void ShowSpillProblem(const std::string& why) = 0;
    virtual void ShowLine(const LineState& line) = 0;
    // A command to the line was refused; the port stays open.
    virtual void ShowLineProblem(const std::string& why) = 0;
    // The log to `path` ended: stopped, or why it could not go on.
    virtual void ShowLogEnded(const std::string& path, const datapath::ReceiveLog::End& end) = 0;
};

class TerminalCore {
public:
    // Runs a function on the owner's thread, later; callable from any thread.
    using Post = std::function<void(std::function<void()>)>;
    // Runs a function on the owner's thread after a delay; called on the owner's thread.
    using PostAfter = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

    struct Collaborators {
        Post post;
        PostAfter postAfter;
        serial::PortMap ports = serial::PortMap();
        // The system calls that open a device; the kernel's unless a test stands in a slow device.
        serial::DeviceCalls deviceCalls = serial::KernelDeviceCalls();
        // The time every rule with a time in it reads; it must outlive the core.
        datapath::Clock* clock = &datapath::SystemClock::Instance();
        // Asks which file to send; empty when the user cancels.
        std::function<std::string()> chooseSendFile = [] { return std::string(); };
        datapath::ReceiveStore::Options receivedStore;
        // How a log of the received bytes queues and writes.
        datapath::ReceiveLog::Options receiveLog;
    };

    TerminalCore(Listener& listener, Collaborators collaborators);
    ~TerminalCore();
    TerminalCore(const TerminalCore&) = delete;
    TerminalCore& operator=(const TerminalCore&) = delete;

    // Shows the start-up state and opens the port with the default settings.
    void Start();

    // ---- Data exchange ----
    // Controls to fields; false when a field failed validation (the listener was told).
    bool Pull();
    // Fields to controls, and each pane back to its stored text.
    void Push();
    // The user edited a pane: its store now differs from the field until the next pull or push.
    void ReceivePaneEdited()
    {
        m_receivePaneEdited = true;
        m_finder.PaneEdited();
    }
    void SendPaneEdited() { m_sendPaneEdited = true; }
    datapath::ReceiveStore& ReceivePane() { return m_receivePane; }
    datapath::ReceiveStore& SendPane() { return m_sendPane; }
    // Finding in the receive pane; it hears of every clear and edit of the pane.
    ReceiveFinder& Finder() { return m_finder; }
    const ReceiveFinder& Finder() const { return m_finder; }

    // ---- The window's events ----
    void OnSettingSelect(const LineChoice& selected);
    void OnSettingEdit();
    void OnOpenClose();
    // OK: stops the receiver, closes the port, then pulls; true when the window may end.
    bool OnOK();
    // Esc and the close box: ends without a pull.
    void OnCancel();
    void OnSend();
    void OnClearSend();
    void OnAutoSend();
    void OnAutoSendTick();
    void OnClearReceive();
    void OnShowToggle();
    void OnClearCounters();
    void OnOptionClicked();
    void OnChooseFile();
    // The send file's load ended (its progress finished).
    void OnSendFileLoaded();
    // Sends the file at `path` as it is, every byte unchanged, read as it
    // goes out, with `pauses`; its progress is the sends' own. TX counts its
    // bytes as the device takes them. One such file at a time, on an open port.
    enum class FileSendStart { Started, PortNotOpen, AnotherFileSending };
    FileSendStart OnSendFileAsIs(const std::string& path, const datapath::SendPauses& pauses);
    // From OnSendFileAsIs until the writer is idle again: the file's send,
    // or a send queued with it, has not ended.
    bool SendingFileAsIs() const { return m_fileSend && m_writer.Busy(); }
    // The send in progress ended (its progress finished).
    void OnSendFinished();
    // Commands to the line of the open port; ignored while it is not open. A
    // pulse or a break asked for while one is under way is ignored too.
    void OnFlowControl(serial::FlowControl flow);
    void OnToggleDtr();
    void OnToggleRts();
    void OnPulseDtr();
    void OnBreak();
    // The pointer is on the port box: look the devices up again, off this thread.
    void RefreshPortTargets();
    // Brings the receive pane and the status line up to date now.
    void Refresh();

    // ---- The log of received bytes ----
    // Logs every byte received from now on to `path` (a log running is
    // stopped first), through reopens and lost devices, until StopLog, the
    // core's end or an end of its own, which the listener hears of. Opening
    // the file happens off this thread; a failure reaches the listener too.
    void StartLog(std::string path, datapath::ReceiveLog::Form form, datapath::ReceiveLog::Opening opening);
    // Ends the running log; the bytes it holds are written off this thread.
    void StopLog();
    // The running log, or null.
    const datapath::ReceiveLog* Log() const { return m_log.second.get(); }

    // ---- State, for the window and for tests ----
    PortState Port() const { return m_machine.State(); }
    const std::string& PortReason() const { return m_machine.Reason(); }
    bool WaitingForDevice() const { return m_machine.Watching(); }
    const LineChoice& Selections() const { return m_choice; }
    const serial::CSerialLink& Link() const { return *m_link; }
    const datapath::Receiver& Receiver() const { return m_receiver; }
    const datapath::SendWriter& Writer() const { return m_writer; }
    datapath::SendWriter::Progress SendProgress() const { return m_writer.CurrentProgress(); }
    datapath::SendFileLoader::Progress LoadProgress() const { return m_loader.CurrentProgress(); }
    // The send file being loaded, or the last one.
    const std::string& LoadingPath() const { return m_loadingPath; }
    void CancelSend() { m_writer.Cancel(); }
    void CancelLoad() { m_loader.Cancel(); }
    const datapath::ReceiveModel& Model() const { return m_model; }
    // The received text as stored (what "Rcv.txt" gets), a snapshot.
    datapath::TextSlice Received() const;
    const std::string& SendTextField() const { return m_strSend; }
    int SendPeriod() const { return m_nSendPeriod; }
    bool ShowReceived() const { return m_bShowReceived; }
    const std::vector<serial::PortTarget>& PortTargets() const { return m_targets; }
    const LineState& Line() const { return m_line; }
    bool AutoPriority() const { return m_bAutoPriority; }

private:
    // The terminal's own fields.
    bool m_bShowReceived = true;
    bool m_bAutoClear = false;
    bool m_bHexDisplay = false;
    bool m_bAutoSend = false;
    std::string m_strSend;  // bytes in code page 936
    int m_nSendPeriod = 1000;
    bool m_bAutoPriority = true;

    void ApplySettings();
    void SendText();
    void Execute(const PortActions& actions);
    void OnAnswer(PortWorker::Answer answer);
    void OnPortTargets(std::vector<serial::PortTarget> targets);
    void OnDeviceLost();
    void OnDeviceMayBeBack();
    void StopTraffic();
    void ShowPort();
    void OnReceived(const std::uint8_t* bytes, std::size_t count, datapath::ArrivalTime arrival);  // receiver thread
    void OnLinePaused();                                            // receiver thread
    void ScheduleRefresh();
    void RefreshWithin(std::chrono::milliseconds delay);
    void PullReceivePane();
    void PullSendPane();
    bool PullSendPeriod(const QString& text);
    void PushReceivePane();
    void PushSendPane();
    void ApplyDisplayOptions();
    bool PostLineCommand(const PortWorker::LineCommand& command);
    void OnLineAnswer(const PortWorker::Answer& answer);
    void CountFileSent();
    void ScheduleFileCount();
    void EndFileSend();
    void OnModemLines();
    void ShowLine();
    void OnLogEnded(std::uint64_t number, const datapath::ReceiveLog::End& end);
    datapath::Rendering LogRendering() const;

    Listener& m_listener;
    Collaborators m_collaborators;
    LineChoice m_choice;
    PortMachine m_machine;
    std::string m_openDevice;   // the device the last open tried
    std::string m_loadingPath;  // the send file being loaded
    std::vector<serial::PortTarget> m_targets;
    // The user's flow control per port, COM1 first: held until the program ends.
    std::array<std::optional<serial::FlowControl>, serial::PortMap::kPortCount> m_flowChosen;
    LineState m_line;
    struct ModemMailbox;  // the latest modem lines, from the link's thread
    std::shared_ptr<ModemMailbox> m_modemMailbox;

    std::shared_ptr<serial::CSerialLink> m_link;
    datapath::ReceiveModel m_model;
    datapath::Receiver m_receiver;
    datapath::SendWriter m_writer{*m_link, datapath::SendWriter::kDefaultMaxPending, *m_collaborators.clock};
    datapath::SendFileLoader m_loader;
    std::shared_ptr<datapath::FileStream> m_fileSend;  // the file sent as it is, until its end is told
    bool m_fileCountScheduled = false;
    std::unique_ptr<PortWorker> m_worker;

    datapath::ReceiveStore m_receivePane;
    datapath::ReceiveStore m_sendPane;
    ReceiveFinder m_finder;
    bool m_receivePaneEdited = false;
    bool m_sendPaneEdited = false;
    bool m_sendPaneStale = true;   // the send pane may not show the send text
    std::string m_sendPaneSource;  // the part of the send text the pane was last set from
    std::size_t m_sendPaneSourceSize = 0;

    // The log the receiver thread feeds; the mutex guards the pointer, which
    // only the owner changes, against the receiver's reads.
    using NumberedLog = std::pair<std::uint64_t, std::unique_ptr<datapath::ReceiveLog>>;
    std::mutex m_logMutex;
    NumberedLog m_log;
    // Logs stopped, still writing what they hold, until they say they ended.
    std::vector<NumberedLog> m_endingLogs;
    std::uint64_t m_logNumber = 0;

    RefreshPacer m_pacer;
    // New bytes wait to be shown: a notice is on its way to the owner, or a refresh is due.
    std::atomic<bool> m_refreshPending{false};
    std::atomic<bool> m_pauseNoticePending{false};  // OnLinePaused's notice is on its way
    // When the delayed refresh that waits is due; a refresh sooner makes it void.
    std::optional<datapath::Clock::TimePoint> m_refreshDue;

    // Lives as long as the core: posted work checks it before touching the core.
    std::shared_ptr<std::atomic<bool>> m_alive = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace terminal
