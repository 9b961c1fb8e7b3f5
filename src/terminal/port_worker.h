// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The thread that opens, configures and closes the port.
//
// Opening a tty can take seconds (a USB adapter stalled in a control
// transfer runs into the kernel's time-outs), so the window's thread never
// does it: it hands a request to this worker and hears the answer later. Only
// the newest request matters: one that waits behind a request under way is
// replaced by a newer one, and every request closes the port first, so the
// port ends as the newest request says. An open that waits for a serial
// server across the network (its name looked up, the connect, its answers,
// a busy server tried again) is given up as soon as a newer open, reopen or
// close comes: the newer request never waits behind those time-outs. An open
// in the kernel's hands (a stalled tty) cannot be cut short; it is waited for.
//
// It also carries out the user's commands to the line of the open port (flow
// control, DTR, RTS, a DTR pulse, a break), in the order given, so that no
// command ever meets a port half opened. A newer open or close drops the
// commands still waiting (they were for the port as it was) and cuts short
// the wait inside a pulse or a break, which still ends it.
//
// The worker owns no port of its own: it shares the link with the receiver
// and the writer, which its owner stops before it asks for a close or an
// open. It also starts and stops the watch for an unplugged device, which
// walks folders that may lie on a slow file system. When the owner goes away
// while a request hangs in the kernel, the worker is left to finish it alone:
// it keeps the link alive and closes it, and tells nobody.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "datapath/clock.h"
#include "link/device_watch.h"
#include "link/port_map.h"
#include "link/serial_link.h"

namespace terminal {

class PortWorker {
public:
    // The link fields an open sets.
    struct LinkSettings {
        std::uint8_t port = 1;
        std::uint32_t baudRate = 9600;
        std::uint8_t dataBits = 8;
        std::uint8_t parity = 0;
        std::uint8_t stopBits = 0;
        std::optional<serial::FlowControl> flow;  // the user's choice for the port; the port's default when empty
    };
    // A command to the line of the open port.
    struct LineCommand {
        enum class Kind { Flow, Dtr, Rts, PulseDtr, Break };
        Kind kind = Kind::Flow;
        serial::FlowControl flow = serial::FlowControl::XonXoff;  // for Flow
        bool on = false;                                          // for Dtr and Rts
        bool operator==(const LineCommand&) const = default;
    };
    // How long a pulse holds DTR low, and a break the line at space.
    static constexpr std::chrono::milliseconds kPulseTime{100};
    static constexpr std::chrono::milliseconds kBreakTime{250};
    // Commands waiting beyond this many are refused.
    static constexpr std::size_t kMaxWaitingCommands = 8;
    // What becomes of the watch for an unplugged device after a request.
    struct Watch {
        enum class Change { Keep, Start, Stop };
        Change change = Change::Keep;
        std::string path;  // for Start
    };
    struct Request {
        enum class Kind { None, Open, Reopen, Close, LookUpPorts, Control };
        Kind kind = Kind::None;
        std::uint64_t generation = 0;
        // For Open: the settings, or nothing when the selections were not valid.
        std::optional<LinkSettings> settings;
        Watch watch;
        LineCommand command;  // for Control
    };
    struct Answer {
        Request::Kind kind = Request::Kind::None;
        std::uint64_t generation = 0;
        bool opened = false;
        std::string device;  // the device the open tried
        std::string reason;  // why it did not open
        // What the open's look-up of the port left out as malformed (the ports
        // file's lines), whether it opened or not; for Open only.
        std::vector<std::string> portMapProblems;
        std::vector<serial::PortTarget> targets;  // the ports as they are now
        bool watchAsked = false;                  // the request was to start a watch
        bool watchStarted = false;                // and it runs
        // For Open and Reopen that opened: the flow control in effect and the lines raised.
        serial::FlowControl flow = serial::FlowControl::XonXoff;
        bool dtr = true;
        bool rts = true;
        bool controlLines = true;   // CSerialLink::HasControlLines() after it
        std::uint64_t opening = 0;  // CSerialLink::Openings() after it
        // For Control: the command and how it went.
        LineCommand command;
        serial::CSerialLink::ControlResult control;
    };
    // Called on the worker's thread after each request.
    using AnswerHandler = std::function<void(Answer)>;
    // Called on the watch's thread each time the unplugged device may be back.
    using WatchHandler = std::function<void()>;

    // `clock` times the pulse and the break; it must outlive the worker's thread.
    PortWorker(std::shared_ptr<serial::CSerialLink> link, AnswerHandler onAnswer, WatchHandler onMayBeBack,
               datapath::Clock& clock = datapath::SystemClock::Instance());
    // Closes the port and ends the thread; a request hung in the kernel is
    // left to finish on its own, without waiting for it.
    ~PortWorker();
    PortWorker(const PortWorker&) = delete;
    PortWorker& operator=(const PortWorker&) = delete;

    // Hands a request over. An open, reopen or close replaces one of those
    // still waiting (the watch change of the one replaced is kept unless the
    // new one changes it too) and drops the commands waiting; a look-up of
    // the ports waits beside it; a command waits behind the commands before
    // it. False when the request was refused: kMaxWaitingCommands wait already.
    bool Post(Request request);

    // How long the destructor waits for a request under way before leaving it.
    static constexpr std::chrono::milliseconds kShutdownWait{250};

private:
    struct State;
    static void Run(std::shared_ptr<State> state);
    static Answer Handle(State& state, const Request& request);
    static void HandlePort(State& state, const Request& request, Answer& answer);
    static serial::CSerialLink::ControlResult Control(State& state, const LineCommand& command);
    static bool Sleep(State& state, datapath::Clock::Duration duration);

    std::shared_ptr<State> m_state;
};

// Why an open with selections outside their lists did not happen.
inline constexpr const char* kInvalidSelections = "设置无效 (a settings box has no item selected)";

}  // namespace terminal
