// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "terminal/terminal_core.h"

#include "datapath/escape_codec.h"
#include "dialog_templates.h"
#include "system/report.h"
#include "terminal/port_worker.h"
#include "terminal/send_rules.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace terminal {

namespace {

using datapath::Priority;
using resources::kBaudRates;

bool InRange(int index, std::size_t size) { return index >= 0 && static_cast<std::size_t>(index) < size; }

// The link fields the selections stand for; nothing when a box has no valid item.
std::optional<PortWorker::LinkSettings> LinkSettingsFor(const LineChoice& choice)
{
    if (!InRange(choice.m_nPortSel, resources::kPortItems.size()) || !InRange(choice.m_nBaudSel, kBaudRates.size()) ||
        !InRange(choice.m_nParitySel, resources::kParityItems.size()) ||
        !InRange(choice.m_nDataBitsSel, resources::kDataBitsItems.size()) ||
        !InRange(choice.m_nStopBitsSel, resources::kStopBitsItems.size()))
        return std::nullopt;
    PortWorker::LinkSettings settings;
    settings.port = static_cast<std::uint8_t>(choice.m_nPortSel + 1);
    settings.baudRate = kBaudRates[static_cast<std::size_t>(choice.m_nBaudSel)];
    settings.dataBits = static_cast<std::uint8_t>(choice.m_nDataBitsSel + 8);
    settings.parity = static_cast<std::uint8_t>(choice.m_nParitySel);
    settings.stopBits = static_cast<std::uint8_t>(choice.m_nStopBitsSel);
    return settings;
}

// The pane stores hold what the user typed and slices of the received text:
// small, so they never spill.
datapath::ReceiveStore::Options PaneStoreOptions()
{
    datapath::ReceiveStore::Options options;
    options.memoryLimit = SIZE_MAX;
    return options;
}

// Every look-up reads the ports file again, and finds the same problems until
// the file is mended: the log gets each once.
void ReportProblems(const PortWorker::Answer& answer)
{
    for (const std::string& problem : answer.portMapProblems)
        sys::ReportOnce(problem);
    for (const serial::PortTarget& target : answer.targets)
        for (const std::string& problem : target.problems)
            sys::ReportOnce(problem);
}

}  // namespace

// The modem lines hop from the link's thread to the owner's: only the latest
// counts, and one notice at a time is on its way.
struct TerminalCore::ModemMailbox {
    std::mutex mutex;
    serial::CSerialLink::ModemStatus latest;
    bool posted = false;
    // Cleared when the core goes: the link, kept by a worker that outlives it
    // (a close hung in the kernel), may still tell of its lines.
    std::function<void()> notify;
};

TerminalCore::TerminalCore(Listener& listener, Collaborators collaborators)
    : m_listener(listener), m_collaborators(std::move(collaborators)),
      m_link(std::make_shared<serial::CSerialLink>(m_collaborators.deviceCalls)),
      m_model(m_collaborators.receivedStore),
      m_receiver(
          *m_link,
          [this](const std::uint8_t* bytes, std::size_t count, datapath::ArrivalTime arrival) {
              OnReceived(bytes, count, arrival);
          },
          [this] {
              m_collaborators.post([this, alive = m_alive] {
                  if (*alive)
                      OnDeviceLost();
              });
          },
          *m_collaborators.clock, [this] { OnLinePaused(); }),
      m_receivePane(PaneStoreOptions()), m_sendPane(PaneStoreOptions()),
      m_finder(listener, m_receivePane, m_collaborators.post)
{
    m_link->SetPortMap(m_collaborators.ports);
    const Post post = m_collaborators.post;
    m_modemMailbox = std::make_shared<ModemMailbox>();
    m_modemMailbox->notify = [post, this, alive = m_alive] {
        post([this, alive] {
            if (*alive)
                OnModemLines();
        });
    };
    m_link->SetModemListener([mailbox = m_modemMailbox](const serial::CSerialLink::ModemStatus& status) {
        // Posting does not wait, so it may happen under the lock that the
        // core's end takes to stop it.
        std::lock_guard lock(mailbox->mutex);
        mailbox->latest = status;
        if (mailbox->notify && !std::exchange(mailbox->posted, true))
            mailbox->notify();
    });
    m_worker = std::make_unique<PortWorker>(
        m_link,
        [post, this, alive = m_alive](PortWorker::Answer answer) {
            post([this, alive, answer = std::move(answer)]() mutable {
                if (*alive)
                    OnAnswer(std::move(answer));
            });
        },
        [post, this, alive = m_alive] {
            post([this, alive] {
                if (*alive)
                    OnDeviceMayBeBack();
            });
        },
        *m_collaborators.clock);
}

TerminalCore::~TerminalCore()
{
    *m_alive = false;
    {
        std::lock_guard lock(m_modemMailbox->mutex);
        m_modemMailbox->notify = nullptr;
    }
    m_loader.Cancel();
    StopTraffic();
    // With the receiver stopped, the logs write what they hold; the program waits for that.
    m_log = {};
    m_endingLogs.clear();
    // Closes the port off this thread; a close hung in the kernel is left behind.
    m_worker.reset();
}

void TerminalCore::Start()
{
    Push();
    m_listener.ShowStatus("TX: 0\t\tRX:  0");
    ApplySettings();
}

// ---- Port control ----

void TerminalCore::ApplySettings() { Execute(m_machine.Apply()); }

void TerminalCore::Execute(const PortActions& actions)
{
    using Kind = PortWorker::Request::Kind;
    using Change = PortWorker::Watch::Change;
    if (actions.stopTraffic)
        StopTraffic();
    PortWorker::Request request;
    request.generation = actions.generation;
    if (actions.requestOpen) {
        request.kind = Kind::Open;
        request.settings = LinkSettingsFor(m_choice);
        if (request.settings)
            request.settings->flow = m_flowChosen[request.settings->port - 1u];
    } else if (actions.requestReopen) {
        request.kind = Kind::Reopen;
    } else if (actions.requestClose) {
        request.kind = Kind::Close;
    }
    if (actions.startWatch)
        request.watch = {Change::Start, m_machine.LostDevice()};
    else if (actions.stopWatch)
        request.watch = {Change::Stop, {}};
    if (request.kind != Kind::None || request.watch.change != Change::Keep)
        m_worker->Post(std::move(request));
    if (actions.startReceiver)
        m_receiver.Start();
    ShowPort();
}

void TerminalCore::ShowPort()
{
    m_listener.ShowPortState(m_machine.State(), m_machine.Reason());
    if (m_line.open && m_machine.State() != PortState::Open) {
        // Whatever the user set of the line ends with the port.
        LineState closed;
        closed.flow = m_line.flow;
        m_line = closed;
    }
    ShowLine();
}

void TerminalCore::ShowLine() { m_listener.ShowLine(m_line); }

void TerminalCore::StopTraffic()
{
    // Ends a running send at once and joins the writer, so that the port can close.
    m_writer.Stop();
    m_receiver.Stop();
}

void TerminalCore::OnAnswer(PortWorker::Answer answer)
{
    using Kind = PortWorker::Request::Kind;
    ReportProblems(answer);
    OnPortTargets(std::move(answer.targets));
    if (answer.generation != m_machine.Generation())
        return;  // a newer request is under way
    if (answer.watchAsked) {
        // The watch for the lost device runs, or could not start.
        m_machine.WatchStarted(answer.watchStarted);
        if (m_machine.State() == PortState::Lost) {
            ShowPort();
            sys::Report(m_openDevice + ": " + m_machine.Reason());
        }
    }
    if (answer.kind == Kind::Control)
        return OnLineAnswer(answer);
    if (answer.kind != Kind::Open && answer.kind != Kind::Reopen)
        return;
    m_openDevice = answer.device;
    if (answer.opened) {
        m_line = LineState{};
        m_line.open = true;
        m_line.flow = answer.flow;
        m_line.dtr = answer.dtr;
        m_line.rts = answer.rts;
        m_line.controlLines = answer.controlLines;
        m_line.modem = {std::nullopt, "not read yet", answer.opening};
        std::lock_guard lock(m_modemMailbox->mutex);
        if (m_modemMailbox->latest.opening == answer.opening)
            m_line.modem = m_modemMailbox->latest;
    }
    if (!answer.opened)
        sys::Report(answer.reason);
    Execute(m_machine.OpenFinished(
        {answer.generation, answer.opened, answer.device, answer.reason, std::move(answer.portMapProblems)}));
}

// ---- The line ----

void TerminalCore::OnFlowControl(serial::FlowControl flow)
{
    PortWorker::LineCommand command;
    command.kind = PortWorker::LineCommand::Kind::Flow;
    command.flow = flow;
    // The window shows the choice from the click on; one not given is put back.
    if (!PostLineCommand(command))
        ShowLine();
}

void TerminalCore::OnToggleDtr()
{
    if (PostLineCommand({PortWorker::LineCommand::Kind::Dtr, {}, !m_line.dtr}))
        m_line.dtr = !m_line.dtr;
    ShowLine();
}

void TerminalCore::OnToggleRts()
{
    if (PostLineCommand({PortWorker::LineCommand::Kind::Rts, {}, !m_line.rts}))
        m_line.rts = !m_line.rts;
    ShowLine();
}

void TerminalCore::OnPulseDtr()
{
    if (!m_line.pulsing && PostLineCommand({PortWorker::LineCommand::Kind::PulseDtr, {}, false}))
        m_line.pulsing = true;
    ShowLine();
}

void TerminalCore::OnBreak()
{
    if (!m_line.breaking && PostLineCommand({PortWorker::LineCommand::Kind::Break, {}, false}))
        m_line.breaking = true;
    ShowLine();
}

bool TerminalCore::PostLineCommand(const PortWorker::LineCommand& command)
{
    if (!m_line.open || !m_line.controlLines || m_machine.State() != PortState::Open)
        return false;
    PortWorker::Request request;
    request.kind = PortWorker::Request::Kind::Control;
    request.generation = m_machine.Generation();
    request.command = command;
    if (m_worker->Post(std::move(request)))
        return true;
    m_listener.ShowLineProblem("Too many commands to the line wait already; this one was not given.");
    return false;
}

// The line shows what was asked at once; a command that did not happen puts
// it back and says why.
void TerminalCore::OnLineAnswer(const PortWorker::Answer& answer)
{
    using Kind = PortWorker::LineCommand::Kind;
    const PortWorker::LineCommand& command = answer.command;
    const bool done = answer.control.done;
    switch (command.kind) {
    case Kind::Flow:
        if (done) {
            m_line.flow = command.flow;
            m_flowChosen[static_cast<std::size_t>(m_choice.m_nPortSel)] = command.flow;
        }
        break;
    case Kind::Dtr: m_line.dtr = done ? command.on : !command.on; break;
    case Kind::Rts: m_line.rts = done ? command.on : !command.on; break;
    case Kind::PulseDtr:
        m_line.pulsing = false;
        m_line.dtr = m_line.dtr || done;
        break;
    case Kind::Break: m_line.breaking = false; break;
    }
    ShowLine();
    if (!done)
        m_listener.ShowLineProblem(answer.control.reason);
}

void TerminalCore::OnModemLines()
{
    serial::CSerialLink::ModemStatus status;
    {
        std::lock_guard lock(m_modemMailbox->mutex);
        m_modemMailbox->posted = false;
        status = m_modemMailbox->latest;
    }
    if (!m_line.open || status.opening != m_line.modem.opening || status == m_line.modem)
        return;
    m_line.modem = std::move(status);
    ShowLine();
}

void TerminalCore::OnPortTargets(std::vector<serial::PortTarget> targets)
{
    if (targets.empty())
        return;
    m_targets = std::move(targets);
    m_listener.ShowPortTargets(m_targets);
}

void TerminalCore::RefreshPortTargets()
{
    m_worker->Post({PortWorker::Request::Kind::LookUpPorts, 0, std::nullopt, {}, {}});
}

void TerminalCore::OnDeviceLost()
{
    // The device went away (a USB adapter pulled out): show the port closed,
    // with everything received before it went.
    if (m_machine.State() != PortState::Open || !m_link->DeviceLost())
        return;
    StopTraffic();
    Refresh();
    Execute(m_machine.DeviceLost(m_openDevice, m_link->LostReason()));
}

void TerminalCore::OnDeviceMayBeBack() { Execute(m_machine.DeviceMayBeBack()); }

void TerminalCore::OnSettingSelect(const LineChoice& selected)
{
    Pull();
    m_choice = selected;
    ApplySettings();
}

void TerminalCore::OnSettingEdit() { Push(); }

void TerminalCore::OnOpenClose()
{
    if (m_machine.State() == PortState::Open) {
        Execute(m_machine.UserClose());
        return;
    }
    Pull();
    ApplySettings();
}

bool TerminalCore::OnOK()
{
    m_loader.Cancel();
    Execute(m_machine.End());
    if (!Pull())
        return false;
    m_listener.RunAutoSend(std::nullopt);
    return true;
}

void TerminalCore::OnCancel()
{
    m_loader.Cancel();
    Execute(m_machine.End());
    m_listener.RunAutoSend(std::nullopt);
}

// ---- Receiving ----

void TerminalCore::OnReceived(const std::uint8_t* bytes, std::size_t count, datapath::ArrivalTime arrival)
{
    {
        // The log only queues the bytes: this waits for nothing but a short lock.
        std::lock_guard lock(m_logMutex);
        if (datapath::ReceiveLog* log = m_log.second.get())
            log->Append(bytes, count, arrival);
    }
    // A wait for the disk inside ends as soon as the receiver is asked to stop.
    m_model.ShowReceived(bytes, count, arrival, m_receiver.StopToken());
    // One notice in flight at a time: a slow window must not pile up events.
    if (!m_refreshPending.exchange(true))
        m_collaborators.post([this, alive = m_alive] {
            if (*alive)
                ScheduleRefresh();
        });
}

void TerminalCore::OnLinePaused()
{
    // Only bytes that wait to be shown make the window's thread look, and
    // one such notice at a time is on its way there.
    if (m_refreshPending.load() && !m_pauseNoticePending.exchange(true))
        m_collaborators.post([this, alive = m_alive] {
            if (!*alive)
                return;
            m_pauseNoticePending.store(false);
            if (m_refreshPending.load())
                RefreshWithin(m_pacer.PauseDelayAt(m_collaborators.clock->Now()));
        });
}

void TerminalCore::ScheduleRefresh() { RefreshWithin(m_pacer.DelayAt(m_collaborators.clock->Now())); }

// A refresh already due sooner stands; one due later gives way to this one.
void TerminalCore::RefreshWithin(std::chrono::milliseconds delay)
{
    if (delay.count() == 0) {
        Refresh();
        return;
    }
    const datapath::Clock::TimePoint due = m_collaborators.clock->Now() + delay;
    if (m_refreshDue && *m_refreshDue <= due)
        return;
    m_refreshDue = due;
    m_collaborators.postAfter(delay, [this, alive = m_alive, due] {
        if (*alive && m_refreshDue == due)
            Refresh();
    });
}

void TerminalCore::Refresh()
{
    m_refreshDue.reset();
    m_pacer.Refreshed(m_collaborators.clock->Now());
    m_refreshPending.store(false);
    datapath::ReceiveModel::Update update = m_model.TakeUpdate();
    if (update.status)
        m_listener.ShowStatus(*update.status);
    if (!update.spillProblem.empty())
        m_listener.ShowSpillProblem(update.spillProblem);
    if (update.replaced) {
        // Emptied (auto-clear): the pane starts anew, as it shows the received
        // text again after every pass; an edit not pulled yet goes with it.
        m_receivePane.Clear();
        m_receivePane.Replace(0, 0, update.appended);
        m_receivePaneEdited = false;
        m_listener.ReceivePaneReset();
        m_finder.PaneReset();
        return;
    }
    if (update.appended.Empty())
        return;
    const std::size_t from = m_receivePane.Size();
    m_receivePane.Replace(from, 0, update.appended);
    m_listener.ReceivePaneChanged(from);
}

datapath::TextSlice TerminalCore::Received() const { return m_model.Snapshot(); }

void TerminalCore::ApplyDisplayOptions()
{
    m_model.SetOptions({m_bShowReceived, m_bAutoClear, m_bHexDisplay});
    m_receiver.SetAutoPriority(m_bAutoPriority);
    if (m_log.second)
        m_log.second->SetRendering(LogRendering());
}

// ---- The log of received bytes ----

void TerminalCore::StartLog(std::string path, datapath::ReceiveLog::Form form, datapath::ReceiveLog::Opening opening)
{
    StopLog();
    // The log may end before it is made (a file that does not open): its
    // notice names it by number, and comes through the owner's queue.
    const std::uint64_t number = ++m_logNumber;
    auto ended = [post = m_collaborators.post, this, alive = m_alive, number](const datapath::ReceiveLog::End& end) {
        post([this, alive, number, end] {
            if (*alive)
                OnLogEnded(number, end);
        });
    };
    auto log = std::make_unique<datapath::ReceiveLog>(std::move(path), form, opening, *m_collaborators.clock,
                                                      std::move(ended), m_collaborators.receiveLog);
    log->SetRendering(LogRendering());
    std::lock_guard lock(m_logMutex);
    m_log = {number, std::move(log)};
}

void TerminalCore::StopLog()
{
    if (!m_log.second)
        return;
    m_log.second->Stop();
    std::lock_guard lock(m_logMutex);
    m_endingLogs.push_back(std::exchange(m_log, {}));
}

// The log's thread has nothing left to do but return: ending it waits for nothing.
void TerminalCore::OnLogEnded(std::uint64_t number, const datapath::ReceiveLog::End& end)
{
    NumberedLog ended;
    if (m_log.first == number) {
        std::lock_guard lock(m_logMutex);
        ended = std::exchange(m_log, {});
    } else {
        const auto found = std::ranges::find(m_endingLogs, number, &NumberedLog::first);
        if (found == m_endingLogs.end())
            return;
        ended = std::move(*found);
        m_endingLogs.erase(found);
    }
    const std::string path = ended.second->Path();
    ended.second.reset();
    m_listener.ShowLogEnded(path, end);
}

datapath::Rendering TerminalCore::LogRendering() const
{
    return m_bHexDisplay ? datapath::Rendering::Hex : datapath::Rendering::EscapedText;
}

// ---- Data exchange ----

bool TerminalCore::Pull()
{
    const ControlValues controls = m_listener.ReadControls();
    m_bAutoClear = controls.autoClear;
    m_bHexDisplay = controls.hexDisplay;
    m_bAutoSend = controls.autoSend;
    PullReceivePane();
    PullSendPane();
    // A failure stops the exchange at its field: the fields after it keep their values.
    const bool periodValid = PullSendPeriod(controls.sendPeriod);
    if (periodValid)
        m_bAutoPriority = controls.autoPriority;
    ApplyDisplayOptions();
    return periodValid;
}

void TerminalCore::Push()
{
    ControlValues values;
    values.autoClear = m_bAutoClear;
    values.hexDisplay = m_bHexDisplay;
    values.autoSend = m_bAutoSend;
    values.sendPeriod = QString::number(m_nSendPeriod);
    values.autoPriority = m_bAutoPriority;
    m_listener.ShowControls(values);
    PushReceivePane();
    PushSendPane();
}

void TerminalCore::PullReceivePane()
{
    // Bring the pane up to date first, so that what it holds is all it was handed.
    Refresh();
    if (!std::exchange(m_receivePaneEdited, false))
        return;
    m_model.ReplaceHanded(m_receivePane.Snapshot());
}

void TerminalCore::PushReceivePane()
{
    if (!m_receivePaneEdited) {
        // The pane holds the stored text already: only bring it up to date.
        Refresh();
        return;
    }
    m_receivePaneEdited = false;
    m_receivePane.Clear();
    m_receivePane.Replace(0, 0, m_model.TakeAll());
    m_listener.ReceivePaneReset();
    m_finder.PaneReset();
}

void TerminalCore::PullSendPane()
{
    // A pane nobody touched leaves its field as it was, byte for byte.
    if (!std::exchange(m_sendPaneEdited, false))
        return;
    m_strSend = m_sendPane.Flatten();
    m_sendPaneSource = m_strSend;
    m_sendPaneSourceSize = m_strSend.size();
}

void TerminalCore::PushSendPane()
{
    const std::string_view shown = SendPanePart(m_strSend);
    if (!m_sendPaneStale && !m_sendPaneEdited && m_sendPaneSourceSize == m_strSend.size() && m_sendPaneSource == shown)
        return;
    const bool whole = shown.size() == m_strSend.size();
    m_sendPane.Clear();
    m_sendPane.Append(whole ? m_strSend : PartialSendPaneText(shown, m_strSend.size()));
    m_sendPaneSource = shown;
    m_sendPaneSourceSize = m_strSend.size();
    m_sendPaneStale = false;
    m_sendPaneEdited = false;
    // Shown in part, the text cannot be edited in the pane.
    m_listener.SendPaneReset(!whole);
}

bool TerminalCore::PullSendPeriod(const QString& text)
{
    const PeriodPull pull = PullPeriodText(text);
    if (pull.stored)
        m_nSendPeriod = *pull.stored;
    if (pull.failure.isEmpty())
        return true;
    m_listener.ShowPullFailure(Field::SendPeriod, pull.failure);
    return false;
}

// ---- Sending ----

void TerminalCore::OnSend()
{
    Pull();
    SendText();
    // An answer to what was just sent should be collected promptly.
    m_receiver.SetPriority(Priority::AboveNormal);
}

void TerminalCore::SendText()
{
    std::string bytes = datapath::DecodeEscapes(m_strSend);
    const auto count = static_cast<std::int64_t>(bytes.size());
    // The writer thread writes; this thread only hands the bytes over. With
    // the port closed nothing would leave, and TX counts the bytes all the same.
    if (m_machine.State() == PortState::Open) {
        if (!m_writer.Send(std::move(bytes))) {
            m_listener.ShowSendRefused();
            return;
        }
        m_listener.WatchSend();
    }
    m_listener.ShowStatus(m_model.AddSent(count));
}

void TerminalCore::OnAutoSendTick()
{
    // Skipped while a send is still going out, so that a held line cannot pile up sends.
    if (!m_writer.Busy())
        SendText();
}

void TerminalCore::OnSendFinished()
{
    EndFileSend();
    if (const auto problem = m_writer.TakeProblem())
        m_listener.ShowSendProblem(*problem);
}

TerminalCore::FileSendStart TerminalCore::OnSendFileAsIs(const std::string& path, const datapath::SendPauses& pauses)
{
    if (m_machine.State() != PortState::Open)
        return FileSendStart::PortNotOpen;
    if (SendingFileAsIs())
        return FileSendStart::AnotherFileSending;
    EndFileSend();  // one that ended before the window took its end
    m_fileSend = std::make_shared<datapath::FileStream>(path);
    m_writer.Send(m_fileSend, pauses);
    m_listener.WatchSend();
    ScheduleFileCount();
    // An answer to what was just sent should be collected promptly.
    m_receiver.SetPriority(Priority::AboveNormal);
    return FileSendStart::Started;
}

// TX follows a file sent as it is while it goes, a few times a second.
void TerminalCore::ScheduleFileCount()
{
    if (std::exchange(m_fileCountScheduled, true))
        return;
    m_collaborators.postAfter(std::chrono::milliseconds(200), [this, alive = m_alive] {
        if (!*alive)
            return;
        m_fileCountScheduled = false;
        CountFileSent();
        if (SendingFileAsIs())
            ScheduleFileCount();
    });
}

void TerminalCore::CountFileSent()
{
    if (const std::uint64_t written = m_writer.TakeStreamedCount(); written > 0)
        m_listener.ShowStatus(m_model.AddSent(static_cast<std::int64_t>(written)));
}

// Counts the last bytes of the file sent as it is and tells why it could
// not be read, if it could not.
void TerminalCore::EndFileSend()
{
    CountFileSent();
    if (!m_fileSend || m_writer.Busy())
        return;
    const std::optional<datapath::SendFileLoader::Result> failure = m_fileSend->Failure();
    const std::string path = m_fileSend->Path();
    m_fileSend.reset();
    if (failure)
        m_listener.ShowLoadFailure(path, *failure);
}

void TerminalCore::OnClearSend()
{
    m_strSend.clear();
    Push();
}

void TerminalCore::OnAutoSend()
{
    Pull();
    m_listener.RunAutoSend(AutoSendInterval(m_bAutoSend, m_nSendPeriod));
}

// ---- Receive panel and counters ----

void TerminalCore::OnClearReceive()
{
    Pull();
    m_model.Clear();
    Push();
}

void TerminalCore::OnShowToggle()
{
    Pull();
    m_bShowReceived = !m_bShowReceived;
    ApplyDisplayOptions();
    m_listener.ShowDisplayRunning(m_bShowReceived);
}

void TerminalCore::OnClearCounters()
{
    m_model.ResetCounters();
    m_listener.ShowStatus(datapath::kCountersClearedText);
}

void TerminalCore::OnOptionClicked()
{
    Pull();
    if (!m_bAutoPriority)
        m_receiver.SetPriority(Priority::Normal);
}

// ---- Files ----

void TerminalCore::OnChooseFile()
{
    Pull();
    const std::string path = m_collaborators.chooseSendFile();
    if (path.empty())
        return;
    m_loadingPath = path;
    m_loader.Start(path);
    m_listener.WatchLoad();
}

void TerminalCore::OnSendFileLoaded()
{
    std::optional<datapath::SendFileLoader::Result> result = m_loader.TakeResult();
    if (!result || result->status == datapath::SendFileLoader::Result::Status::Cancelled)
        return;
    if (result->status != datapath::SendFileLoader::Result::Status::Loaded) {
        m_listener.ShowLoadFailure(m_loadingPath, *result);
        return;
    }
    m_strSend = std::move(result->bytes);
    Push();
}

}  // namespace terminal
