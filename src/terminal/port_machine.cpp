// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "terminal/port_machine.h"

namespace terminal {

namespace {

const char* const kDisconnected = "设备已断开 (device disconnected)";
const char* const kReopensWhenBack = ": it reopens when it is back";

// The reason of a lost device: what the port said of the loss, if anything,
// after the words every loss has.
std::string Disconnected(const std::string& why)
{
    return std::string(kDisconnected) + (why.empty() ? "" : ": " + why);
}

// `reason` followed by each of `problems`, on one line as every reason is.
std::string WithProblems(std::string reason, const std::vector<std::string>& problems)
{
    for (const std::string& problem : problems)
        reason += (reason.empty() ? "" : "; ") + problem;
    return reason;
}

}  // namespace

const char* Name(PortState state)
{
    switch (state) {
    case PortState::Closed: return "closed";
    case PortState::Opening: return "opening";
    case PortState::Open: return "open";
    case PortState::Lost: return "lost";
    case PortState::ClosedByUser: return "closed by the user";
    }
    return "?";
}

PortActions PortMachine::Request(PortActions actions)
{
    actions.generation = ++m_generation;
    return actions;
}

PortActions PortMachine::Apply()
{
    // Whatever runs stops first: the port is closed and opened again with the
    // new settings, also when an open is still under way.
    m_state = PortState::Opening;
    m_reopening = false;
    m_reason.clear();
    return Request({.stopTraffic = true, .requestOpen = true});
}

PortActions PortMachine::UserClose()
{
    if (!OpenOrOpening())
        return {};
    m_state = PortState::ClosedByUser;
    m_reason.clear();
    // The user's own close: a device that comes back later stays closed.
    const bool stopWatch = std::exchange(m_watching, false);
    return Request({.stopTraffic = true, .requestClose = true, .stopWatch = stopWatch});
}

PortActions PortMachine::OpenFinished(const OpenOutcome& outcome)
{
    if (outcome.generation != m_generation || m_state != PortState::Opening)
        return {};  // superseded by a newer request
    if (outcome.opened) {
        m_state = PortState::Open;
        // An open port needs no reason, but the person pointing at its lamp
        // should still learn that a line of theirs was left out.
        m_reason = WithProblems({}, outcome.portMapProblems);
        const bool stopWatch = std::exchange(m_watching, false);
        return {.startReceiver = true, .stopWatch = stopWatch};
    }
    m_reason = WithProblems(outcome.reason, outcome.portMapProblems);
    // Waiting for an unplugged device goes on while the user still asks for
    // that device: udev often gives a new node its group only a moment later.
    if (m_watching && (m_reopening || outcome.device == m_lostDevice)) {
        m_state = PortState::Lost;
        return {};
    }
    m_state = PortState::Closed;
    return {.stopWatch = std::exchange(m_watching, false)};
}

PortActions PortMachine::DeviceLost(const std::string& device, const std::string& why)
{
    if (m_state != PortState::Open)
        return {};
    m_state = PortState::Lost;
    m_lostDevice = device;
    m_lostWhy = why;
    m_reason = Disconnected(why);
    return Request({.stopTraffic = true, .requestClose = true, .startWatch = true});
}

void PortMachine::WatchStarted(bool watching)
{
    m_watching = watching;
    if (m_state == PortState::Lost)
        m_reason = Disconnected(m_lostWhy) + (watching ? kReopensWhenBack : "");
}

PortActions PortMachine::DeviceMayBeBack()
{
    if (m_state != PortState::Lost || !m_watching)
        return {};
    m_state = PortState::Opening;
    m_reopening = true;
    m_reason.clear();
    return Request({.requestReopen = true});
}

PortActions PortMachine::End()
{
    m_state = PortState::Closed;
    m_reason.clear();
    return Request({.stopTraffic = true, .requestClose = true, .stopWatch = std::exchange(m_watching, false)});
}

}  // namespace terminal
