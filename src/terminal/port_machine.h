// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The port's states and what moves it between them, as a pure state machine.
//
// The window asks for the port (a settings choice, the open/close button, the
// end of the program); the port worker answers how an open went; the receiver
// says when the device went away; the device watch says when it may be back.
// Each of these is an event. The machine says which state the port is in now
// and what must be done about it (stop the traffic, ask the worker to open or
// close, start the receiver, watch for the device); it does none of it itself,
// so its rules are tested as tables of transitions without a thread or a device.
//
// Opens take time (a USB adapter may stall for seconds in one), so they run on
// a worker and answer later. Every request carries a generation; the answer to
// an older request than the newest is stale and changes nothing, so a newer
// settings choice supersedes an open still under way.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace terminal {

enum class PortState {
    Closed,        // never opened, or the open failed (Reason() says why)
    Opening,       // an open or reopen is under way on the worker
    Open,          // open; the receiver runs
    Lost,          // the device went away; waiting for it to come back
    ClosedByUser,  // closed with the button; stays closed until asked again
};

const char* Name(PortState state);

// What the owner must do after an event, in this order.
struct PortActions {
    bool stopTraffic = false;    // stop the writer and the receiver
    bool requestOpen = false;    // worker: close, then open with the chosen settings
    bool requestReopen = false;  // worker: close, then open the device that went away
    bool requestClose = false;   // worker: close
    bool startReceiver = false;
    bool startWatch = false;  // watch for the lost device (path: LostDevice())
    bool stopWatch = false;
    std::uint64_t generation = 0;  // of the request made, if any

    bool operator==(const PortActions&) const = default;
};

class PortMachine {
public:
    // What the worker found when it opened.
    struct OpenOutcome {
        std::uint64_t generation = 0;
        bool opened = false;
        std::string device;  // the device path it tried
        std::string reason;  // why it did not open
        // What its look-up of the port left out as malformed (lines of the ports file).
        std::vector<std::string> portMapProblems;
    };

    PortState State() const { return m_state; }
    // Why the port is not open, in words, followed by what the open's look-up
    // left out; while open, only what the look-up left out (usually nothing);
    // empty while opening.
    const std::string& Reason() const { return m_reason; }
    // The device waited for while Lost (and while reopening it).
    const std::string& LostDevice() const { return m_lostDevice; }
    bool Watching() const { return m_watching; }
    // Of the newest request; an answer to an older one is stale.
    std::uint64_t Generation() const { return m_generation; }
    // Open, or on its way there: a click on the button closes.
    bool OpenOrOpening() const { return m_state == PortState::Open || m_state == PortState::Opening; }

    // The user chose settings, pressed the button on a closed port, or the program started.
    PortActions Apply();
    // The user pressed the button on an open (or opening) port.
    PortActions UserClose();
    PortActions OpenFinished(const OpenOutcome& outcome);
    // The receiver found the device gone; `why`, when the port could tell
    // ("the server closed the connection"), follows the reason.
    PortActions DeviceLost(const std::string& device, const std::string& why = {});
    // Whether watching for the lost device could start (it cannot without inotify).
    void WatchStarted(bool watching);
    // The watch saw the lost device's path change.
    PortActions DeviceMayBeBack();
    // The program ends.
    PortActions End();

private:
    PortActions Request(PortActions actions);

    PortState m_state = PortState::Closed;
    std::string m_reason;
    std::string m_lostDevice;
    std::string m_lostWhy;  // what the port said of the loss
    bool m_watching = false;
    bool m_reopening = false;  // the request under way is a reopen of the lost device
    std::uint64_t m_generation = 0;
};

}  // namespace terminal
