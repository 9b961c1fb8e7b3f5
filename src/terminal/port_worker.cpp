// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "terminal/port_worker.h"

#include "system/thread_name.h"

#include <chrono>
#include <utility>

namespace terminal {

// Runs the link's opens, closes and port look-ups on a detached thread, so that posting a request
// does not wait for the device. Post leaves work in the shared State, Run takes it, Handle drives
// the link and the watch, and the answer goes to the owner's handler on the worker's thread. The
// mutex guards the requests, flags and handlers, and is released while Handle or an answer handler
// runs. Only the newest port request waits; it replaces one not yet taken.
struct PortWorker::State {
    State() : watch([this] { MayBeBack(); }) {}
    void MayBeBack()
    {
        WatchHandler handler;
        {
            // The handler is copied under the lock and called outside it, so it can call Post,
            // which takes the same mutex.
            std::lock_guard lock(mutex);
            handler = onMayBeBack;
        }
        if (handler)
            handler();
    }

    std::shared_ptr<serial::CSerialLink> link;
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Request> portRequest;  // the newest open, reopen or close not yet taken
    bool lookUpPorts = false;
    bool stopping = false;
    bool finished = false;
    AnswerHandler onAnswer;    // cleared when the owner goes away
    WatchHandler onMayBeBack;  // cleared when the owner goes away
    // As the last member it is destroyed first, while the mutex and handler its callback uses
    // still exist.
    serial::DeviceWatch watch;  // started and stopped on the worker's thread only
};

PortWorker::PortWorker(std::shared_ptr<serial::CSerialLink> link, AnswerHandler onAnswer, WatchHandler onMayBeBack)
    : m_state(std::make_shared<State>())
{
    m_state->link = std::move(link);
    m_state->onAnswer = std::move(onAnswer);
    m_state->onMayBeBack = std::move(onMayBeBack);
    // Started after the handlers are set, since they are written without the lock. The thread gets
    // its own shared_ptr, which keeps the state alive after the owner is gone.
    std::thread(&PortWorker::Run, m_state).detach();
}

PortWorker::~PortWorker()
{
    std::unique_lock lock(m_state->mutex);
    m_state->onAnswer = nullptr;
    m_state->onMayBeBack = nullptr;
    // Replaces whatever was waiting; Run takes requests before it looks at stopping, so this close
    // is still carried out.
    m_state->portRequest = Request{Request::Kind::Close, 0, std::nullopt, {Watch::Change::Stop, {}}};
    m_state->stopping = true;
    m_state->changed.notify_all();
    // The thread holds the state and the link: when it does not end in time,
    // it ends later, alone.
    m_state->changed.wait_for(lock, kShutdownWait, [this] { return m_state->finished; });
}

void PortWorker::Post(Request request)
{
    std::lock_guard lock(m_state->mutex);
    if (request.kind == Request::Kind::LookUpPorts) {
        m_state->lookUpPorts = true;
    } else {
        // The replaced request's watch change must survive: a waiting Stop followed by a Close
        // with Keep becomes a Close with Stop.
        if (m_state->portRequest && request.watch.change == Watch::Change::Keep)
            request.watch = std::move(m_state->portRequest->watch);
        m_state->portRequest = std::move(request);
    }
    m_state->changed.notify_all();
}

void PortWorker::Run(std::shared_ptr<State> state)
{
    sys::NameThisThread("tarvik-port");
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->changed.wait(lock, [&] { return state->portRequest || state->lookUpPorts || state->stopping; });
        Request request;
        // Port requests go before look-ups, and both before stopping.
        if (state->portRequest) {
            request = *std::exchange(state->portRequest, std::nullopt);
        } else if (state->lookUpPorts) {
            state->lookUpPorts = false;
            request.kind = Request::Kind::LookUpPorts;
        } else {
            break;  // stopping, and the last close has been made
        }
        lock.unlock();
        Answer answer = Handle(*state, request);
        lock.lock();
        // Looked at only after Handle, because the owner may have gone away during a slow open.
        if (state->onAnswer) {
            AnswerHandler handler = state->onAnswer;
            lock.unlock();
            handler(std::move(answer));
            lock.lock();
        }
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
    if (request.kind != Request::Kind::LookUpPorts && request.kind != Request::Kind::None) {
        if (link.IsOpen())
            link.Close();
        // Without settings the old port is still closed, but no open is tried.
        if (request.kind == Request::Kind::Open && !request.settings) {
            answer.reason = kInvalidSelections;
        } else if (request.kind == Request::Kind::Open) {
            link.m_nPort = request.settings->port;
            link.m_dwBaudRate = request.settings->baudRate;
            link.m_nDataBits = request.settings->dataBits;
            link.m_nParity = request.settings->parity;
            link.m_nStopBits = request.settings->stopBits;
            answer.opened = link.Open();
            answer.portMapProblems = link.PortMapProblems();
        } else if (request.kind == Request::Kind::Reopen) {
            answer.opened = link.Reopen();
        }
        if (request.kind != Request::Kind::Close) {
            answer.device = link.Device();
            answer.reason = answer.opened ? std::string() : (answer.reason.empty() ? link.LastError() : answer.reason);
        }
    }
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

}  // namespace terminal
