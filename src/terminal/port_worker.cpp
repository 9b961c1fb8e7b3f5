// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "terminal/port_worker.h"

#include "system/thread_name.h"
#include "system/wake.h"

#include <chrono>
#include <poll.h>
#include <utility>

namespace terminal {

struct PortWorker::State {
    explicit State(datapath::Clock& clock) : clock(clock), watch([this] { MayBeBack(); }) {}
    void MayBeBack()
    {
        std::lock_guard calling(handlerCall);
        WatchHandler handler;
        {
            std::lock_guard lock(mutex);
            handler = onMayBeBack;
        }
        if (handler)
            handler();
    }
    void Answered(Answer answer)
    {
        std::lock_guard calling(handlerCall);
        AnswerHandler handler;
        {
            std::lock_guard lock(mutex);
            handler = onAnswer;
        }
        if (handler)
            handler(std::move(answer));
    }

    std::shared_ptr<serial::CSerialLink> link;
    std::mutex mutex;
    // Held while a handler runs, outside `mutex` (a handler may post): the
    // owner that clears the handlers takes it after, so that no handler
    // call of its is under way once it has gone.
    std::mutex handlerCall;
    std::condition_variable changed;
    datapath::Clock& clock;
    sys::Wake wake;                      // cuts a pulse or a break short: a port request came, or the end
    std::optional<Request> portRequest;  // the newest open, reopen or close not yet taken
    std::deque<Request> commands;        // commands to the line, oldest first
    bool lookUpPorts = false;
    bool stopping = false;
    bool finished = false;
    AnswerHandler onAnswer;     // cleared when the owner goes away
    WatchHandler onMayBeBack;   // cleared when the owner goes away
    // As the last member it is destroyed first, while the mutex and handler its callback uses
    // still exist.
    serial::DeviceWatch watch;  // started and stopped on the worker's thread only
};

PortWorker::PortWorker(std::shared_ptr<serial::CSerialLink> link, AnswerHandler onAnswer, WatchHandler onMayBeBack,
                       datapath::Clock& clock)
    : m_state(std::make_shared<State>(clock))
{
    m_state->link = std::move(link);
    m_state->onAnswer = std::move(onAnswer);
    m_state->onMayBeBack = std::move(onMayBeBack);
    std::thread(&PortWorker::Run, m_state).detach();
}

PortWorker::~PortWorker()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->onAnswer = nullptr;
        m_state->onMayBeBack = nullptr;
    }
    // A handler that took its copy before the line above ends first: the
    // owner it posts to may go as soon as this returns.
    {
        std::lock_guard calling(m_state->handlerCall);
    }
    std::unique_lock lock(m_state->mutex);
    m_state->portRequest = Request{Request::Kind::Close, 0, std::nullopt, {Watch::Change::Stop, {}}, {}};
    m_state->commands.clear();
    m_state->stopping = true;
    m_state->changed.notify_all();
    m_state->wake.Signal();
    // The thread holds the state and the link: when it does not end in time,
    // it ends later, alone.
    m_state->changed.wait_for(lock, kShutdownWait, [this] { return m_state->finished; });
}

bool PortWorker::Post(Request request)
{
    std::lock_guard lock(m_state->mutex);
    if (request.kind == Request::Kind::LookUpPorts) {
        m_state->lookUpPorts = true;
    } else if (request.kind == Request::Kind::Control) {
        if (m_state->commands.size() >= kMaxWaitingCommands)
            return false;
        m_state->commands.push_back(std::move(request));
    } else {
        if (m_state->portRequest && request.watch.change == Watch::Change::Keep)
            request.watch = std::move(m_state->portRequest->watch);
        m_state->portRequest = std::move(request);
        m_state->commands.clear();
        m_state->wake.Signal();
    }
    m_state->changed.notify_all();
    return true;
}

void PortWorker::Run(std::shared_ptr<State> state)
{
    sys::NameThisThread("tarvik-port");
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->changed.wait(lock, [&] {
            return state->portRequest || !state->commands.empty() || state->lookUpPorts || state->stopping;
        });
        Request request;
        if (state->portRequest) {
            request = *std::exchange(state->portRequest, std::nullopt);
            state->wake.Drain();
        } else if (!state->commands.empty()) {
            request = std::move(state->commands.front());
            state->commands.pop_front();
        } else if (state->lookUpPorts) {
            state->lookUpPorts = false;
            request.kind = Request::Kind::LookUpPorts;
        } else {
            break;  // stopping, and the last close has been made
        }
        lock.unlock();
        state->Answered(Handle(*state, request));
        lock.lock();
    }
    state->watch.Stop();
    state->finished = true;
    state->changed.notify_all();
}

PortWorker::Answer PortWorker::Handle(State& state, const Request& request)
{
    serial::CSerialLink& link = *state.link;
    Answer answer;
    answer.kind = request.kind;
    answer.generation = request.generation;
    if (request.kind == Request::Kind::Control) {
        answer.command = request.command;
        answer.control = Control(state, request.command);
        return answer;
    }
    HandlePort(state, request, answer);
    if (request.watch.change == Watch::Change::Stop)
        state.watch.Stop();
    else if ((answer.watchAsked = request.watch.change == Watch::Change::Start))
        answer.watchStarted = state.watch.Start(request.watch.path);
    // Every open reads the port map afresh; so do the tooltips.
    if (request.kind == Request::Kind::Open || request.kind == Request::Kind::Reopen ||
        request.kind == Request::Kind::LookUpPorts)
        answer.targets = link.Ports().Targets();
    return answer;
}

void PortWorker::HandlePort(State& state, const Request& request, Answer& answer)
{
    serial::CSerialLink& link = *state.link;
    // A newer port request, or the end, gives up an open still waiting for a
    // server; the wake was emptied when this request was taken, so only a
    // request that came after it counts.
    const int newerRequest = state.wake.Fd();
    if (request.kind != Request::Kind::LookUpPorts && request.kind != Request::Kind::None) {
        if (link.IsOpen())
            link.Close();
        if (request.kind == Request::Kind::Open && !request.settings) {
            answer.reason = kInvalidSelections;
        } else if (request.kind == Request::Kind::Open) {
            link.m_nPort = request.settings->port;
            link.m_dwBaudRate = request.settings->baudRate;
            link.m_nDataBits = request.settings->dataBits;
            link.m_nParity = request.settings->parity;
            link.m_nStopBits = request.settings->stopBits;
            link.m_flowChoice = request.settings->flow;
            answer.opened = link.Open(newerRequest);
            answer.portMapProblems = link.PortMapProblems();
        } else if (request.kind == Request::Kind::Reopen) {
            answer.opened = link.Reopen(newerRequest);
        }
        if (request.kind != Request::Kind::Close) {
            answer.device = link.Device();
            answer.reason = answer.opened ? std::string() : (answer.reason.empty() ? link.LastError() : answer.reason);
            answer.flow = serial::FlowControlOf(link.m_dwFlowControl);
            answer.dtr = link.DtrAtOpen();
            answer.rts = link.RtsAtOpen();
            answer.controlLines = link.HasControlLines();
            answer.opening = link.Openings();
        }
    }
}

// A pulse and a break end what they started even when a port request cut
// their wait short: the line is never left low or at space.
serial::CSerialLink::ControlResult PortWorker::Control(State& state, const LineCommand& command)
{
    serial::CSerialLink& link = *state.link;
    // A server's answer is waited for until a port request comes.
    const int cancel = state.wake.Fd();
    using Kind = LineCommand::Kind;
    switch (command.kind) {
    case Kind::Flow: return link.SetFlowControl(command.flow, cancel);
    case Kind::Dtr: return link.SetDtr(command.on, cancel);
    case Kind::Rts: return link.SetRts(command.on, cancel);
    case Kind::PulseDtr: {
        serial::CSerialLink::ControlResult result = link.SetDtr(false, cancel);
        if (!result.done)
            return result;
        Sleep(state, kPulseTime);
        return link.SetDtr(true, cancel);
    }
    case Kind::Break: {
        serial::CSerialLink::ControlResult result = link.SetBreak(true, cancel);
        if (!result.done)
            return result;
        Sleep(state, kBreakTime);
        return link.SetBreak(false, cancel);
    }
    }
    return {};
}

// Sleeps on the worker's clock; false when a port request or the end cut it short.
bool PortWorker::Sleep(State& state, datapath::Clock::Duration duration)
{
    datapath::Clock& clock = state.clock;
    clock.AddSleeper(state.wake);
    const datapath::Clock::TimePoint deadline = clock.Now() + duration;
    bool slept = false;
    for (;;) {
        {
            std::lock_guard lock(state.mutex);
            if (state.portRequest || state.stopping) {
                state.wake.Signal();  // what comes after the wait is cut short too
                break;
            }
        }
        const datapath::Clock::TimePoint now = clock.Now();
        if (now >= deadline) {
            slept = true;
            break;
        }
        pollfd fd = {state.wake.Fd(), POLLIN, 0};
        ::poll(&fd, 1, clock.PollTimeoutMs(deadline, now));
        state.wake.Drain();
    }
    clock.RemoveSleeper(state.wake);
    return slept;
}

}  // namespace terminal
