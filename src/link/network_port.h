// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// A port on a serial server across the network, made to look like a tty to
// the serial link: the link reads, writes and polls one end of a local socket
// pair as it does a device node, and a relay thread of the port's own carries
// the bytes between the other end and the server's TCP connection.
//
// For an rfc2217:// port the relay speaks Telnet with the Com Port Control
// option (RFC 2217): a data byte 255 travels doubled, the line settings,
// flow control, DTR, RTS, break and purges go to the server as com port
// commands, and the server's answers and notices are taken out of the
// stream. A tcp:// port is a plain stream both ways; its line settings are
// the server's business.
//
// Line control. A SET-CONTROL command is either sent and left (at open and
// close) or confirmed: the caller waits for the server's answer. The server
// answers each command with the state now in effect in the command's group
// (flow control, break, DTR, RTS, inbound flow control), so an answer names
// its group but not its command. The port counts, per group, the commands
// sent and the answers come: a confirmed command is settled by the first
// answer after it that agrees with it, or else by the answer that comes
// once every command of its group sent before it has had one; so a late
// answer to an earlier command is not taken for the answer to the next.
//
// Modem lines. Once the option is agreed the port asks the server to tell
// the state of CTS, DSR, DCD and RI (and not its line state), and keeps the
// latest state it told.
//
// Flow. Nothing piles up without bound: the relay stops reading the link's
// end while the server's connection takes nothing (or the server asked it to
// suspend), so the link's writes wait and time out as on a device that holds
// the line; and it stops reading the connection while the link has not read
// what came before, so the server keeps the rest. Answers and commands for
// the server wait beside the data up to a bound too: a request the relay
// refused is not answered again, and a server that goes on asking while it
// reads none of the answers has its connection ended once the bound is
// reached (EndReason() says so). When the connection ends, the relay closes
// its end: the link reads the end of the stream, as from a device that hung
// up.
//
// Waits. Each wait of a caller (connecting, the option, the settings, a
// confirmed command) also ends as soon as the caller's cancel descriptor
// becomes readable, so that a newer request never waits behind it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/endpoint.h"
#include "link/telnet.h"
#include "link/tty_device.h"
#include "system/wake.h"

namespace serial {

// A connected, non-blocking TCP socket to a network endpoint, with no delay
// for small writes and keep-alive on; -1 and `reason` in words when there is
// none within `timeoutMs` (looking the host up included) or once `cancelFd`
// (-1 for none) becomes readable. A host name is looked up through
// HostLookups::System(), so that a resolver that does not answer holds
// nobody.
int ConnectToServer(const Endpoint& endpoint, int timeoutMs, int cancelFd, std::string& reason);

class NetworkPort {
public:
    // How long connecting may take before it counts as no answer, and how long
    // the server may take to answer the option and each group of settings.
    static constexpr int kConnectTimeoutMs = 5000;
    static constexpr int kAnswerTimeoutMs = 3000;
    // A server that closes the connection while it is being opened (busy
    // with the last one) is tried this many times, this far apart.
    static constexpr int kBusyAttempts = 10;
    static constexpr int kBusyRetryMs = 100;

    // Connects to the server and, for RFC 2217, agrees the com port option
    // with it. Waits at most the time-outs above, less when `cancelFd` (an
    // eventfd of the caller's, -1 for none) becomes readable. Null, and
    // `reason` says why in words for a person, when it cannot.
    // `turnedAway`, when given, says whether the server closed the connection
    // before it was agreed (one that serves a connection at a time, still busy with the last).
    static std::unique_ptr<NetworkPort> Connect(const Endpoint& endpoint, int cancelFd, std::string& reason,
                                                bool* turnedAway = nullptr);
    // The server closed the connection.
    bool ServerGone() const;
    // Why the connection ended, in words for a person ("the server closed the
    // connection"); empty while it lasts.
    std::string EndReason() const;
    ~NetworkPort();
    NetworkPort(const NetworkPort&) = delete;
    NetworkPort& operator=(const NetworkPort&) = delete;

    // The link's end: read, write and poll it as a device node.
    int Fd() const { return m_linkEnd; }
    bool SpeaksComPort() const { return m_endpoint.kind == Endpoint::Kind::Rfc2217; }

    // Sends the line settings and waits for the server to confirm each: at
    // most kAnswerTimeoutMs, less when `cancelFd` (-1 for none) becomes
    // readable. True when it confirmed all as asked, and always for a tcp://
    // port. Otherwise `refused` names the first setting the server put
    // otherwise ("1.5 stop bits"), or it is empty and `reason` says what went
    // wrong.
    bool ApplySettings(const LineSettings& settings, int cancelFd, std::string& refused, std::string& reason);
    // As a tty's flush of both queues: drops the data that waits in the relay
    // for the server (what the link wrote and the connection has not taken)
    // and for the link (what the server sent and the link has not read), and
    // asks the server to discard both buffers of its port. Commands asked
    // before it (DTR off) and the purge itself still go. Waits only for the
    // relay to carry it out, which it does at once (it never waits for
    // either side), so that nothing the link wrote before it goes later.
    void Purge();
    void RaiseDtrRts();
    void DropDtr();
    // Sets DTR and RTS as given (on or off), for a port that opens with a
    // line low. Does not wait.
    void SetLinesAtOpen(bool dtr, bool rts);

    // Sends SET-CONTROL `value` (telnet::kControl..., one that sets a state)
    // and waits for the server to confirm it: at most kAnswerTimeoutMs, less
    // when `cancelFd` (an eventfd of the caller's, -1 for none) becomes
    // readable. One confirmed command runs at a time; another caller waits
    // for it. True when the server answered with the value asked. Otherwise
    // false and `reason` says in words for a person what happened ("the
    // server answered DTR on with 9 (DTR off)", "the server did not confirm
    // DTR on within 3 s", "the server closed the connection", "the command
    // was given up"); the connection carries data on as before either way. A
    // tcp:// port has no control lines: false at once, and nothing is sent.
    // The caller ends a wait through `cancelFd` before it destroys the port.
    bool Control(std::uint8_t value, int cancelFd, std::string& reason);
    bool SetDtr(bool on, int cancelFd, std::string& reason);
    bool SetRts(bool on, int cancelFd, std::string& reason);
    bool SetBreak(bool on, int cancelFd, std::string& reason);
    // The flow control of the server's port, as Control does: the outbound
    // value (which a server of one setting applies both ways), then the
    // inbound one. True when the server confirmed the outbound value and
    // either confirmed the inbound one or, with some flow control asked,
    // still reports the outbound value after it: a server that does not keep
    // the inbound side apart (ser2net) answers the inbound command with a
    // reading of its own, and the choice is in effect all the same. With no
    // flow control asked, an inbound answer of anything else is a refusal:
    // the server's port would still hold the device back.
    bool SetFlowControl(FlowControl flow, int cancelFd, std::string& reason);

    // The state of the modem lines the server last told; none until it tells
    // one, and never for a tcp:// port.
    std::optional<ModemLines> ModemState() const;
    // Readable from the first state the server tells, and after each that
    // differs from the one before, until TakeModemChange(): a watcher polls
    // it (next to its own cancel descriptor) and then reads ModemState().
    int ModemChangeFd() const { return m_modemChange.Fd(); }
    void TakeModemChange() { m_modemChange.Drain(); }
    // The server asked that nothing more be sent for now (flow control).
    bool Suspended() const { return m_suspended.load(std::memory_order_acquire); }

    // Why the relay ended a connection whose server does not read what it is sent.
    static constexpr const char* kNotReading = "服务器不读取应答 (the server does not read our answers)";

private:
    // How the server answered a SET-CONTROL command, if it did.
    enum class Exchanged { Answered, TimedOut, ServerGone, GivenUp };
    // How a wait for the server's answers ended.
    enum class Waited { Done, TimedOut, Ended, GivenUp };
    // Whether the connection lasts, and if not, who ended it.
    enum class End { None, ServerClosed, NotReading };
    // SET-CONTROL commands sent and answers come in one group, and the value of the latest answer.
    struct ControlCount {
        std::uint64_t sent = 0;
        std::uint64_t answered = 0;
        std::uint8_t latest = 0;
    };

    NetworkPort(Endpoint endpoint, int connection, int linkEnd, int relayEnd);
    void SendControls(std::initializer_list<std::uint8_t> values);
    void QueueControl(std::uint8_t value);  // under m_mutex
    bool WaitForComPort(int cancelFd, std::string& reason);
    // Waits until `done` holds under m_mutex, the connection ends, `deadline`
    // passes or `cancelFd` becomes readable. One caller at a time.
    template <typename Done>
    Waited WaitForAnswers(Done done, std::chrono::steady_clock::time_point deadline, int cancelFd);
    std::string EndReasonLocked() const;
    // Control and SetFlowControl's steps, under m_controlMutex.
    bool Confirm(std::uint8_t value, int cancelFd, std::string& reason);
    Exchanged Exchange(std::uint8_t value, int cancelFd, std::uint8_t& answer);
    std::string NotAnswered(Exchanged outcome, std::uint8_t value) const;
    bool ConfirmInbound(FlowControl flow, std::uint8_t outbound, std::uint8_t inbound, int cancelFd,
                        std::string& reason);

    // The relay thread and its parts.
    void Relay();
    bool ReadServer();
    bool WriteServer();
    bool ReadLink();
    bool WriteLink();
    void TakeCommands();
    void QueueForServer(const std::string& command);
    bool SentHalfAPair() const;
    void DropQueuedData();
    void EndConnection(End end);
    void Gather();
    void Handle(const telnet::Command& command);
    void HandleNegotiation(const telnet::Command& command);
    void NoteControlAnswer(std::uint8_t value);
    void NoteModemState(std::uint8_t bits);
    void Compact();
    void FlushBeforeClose();

    const Endpoint m_endpoint;
    const int m_connection;  // the TCP connection to the server
    const int m_linkEnd;     // the link's end of the pair
    const int m_relayEnd;    // the relay's end
    sys::Wake m_wake;        // new commands to send, or the end

    // Shared between the relay and the callers, under m_mutex.
    mutable std::mutex m_mutex;
    sys::Wake m_answered;                           // the option, an answer, or the end came
    std::string m_commands;                         // com port commands not yet handed to the relay
    std::uint64_t m_purgesAsked = 0;                // purges asked for, and
    std::uint64_t m_purgesDone = 0;                 // purges the relay carried out
    bool m_relayGone = false;                       // the relay thread has ended
    std::condition_variable m_purged;               // m_purgesDone or m_relayGone changed
    std::map<std::uint8_t, std::string> m_answers;  // the server's latest answer to each code
    bool m_stopping = false;
    End m_end = End::None;
    std::string m_serverText;  // what the server sent before the option was agreed (its complaint)
    bool m_comPortAgreed = false;
    bool m_comPortRefused = false;
    std::array<ControlCount, telnet::kControlGroups> m_controls;  // per group of SET-CONTROL values

    std::mutex m_controlMutex;    // held by the one confirmed command under way
    sys::Wake m_controlAnswered;  // an answer to SET-CONTROL came, or the server went
    std::atomic<bool> m_suspended{false};
    std::atomic<int> m_modemBits{-1};  // the state bits of the latest NOTIFY-MODEMSTATE; -1 before the first
    sys::Wake m_modemChange;

    // The relay's own.
    telnet::Decoder m_decoder;
    telnet::Options m_options;
    std::string m_toServer;  // bytes for the server, escaped
    std::size_t m_toServerSent = 0;
    // Where in m_toServer each command stands, [begin, end), oldest first:
    // the rest of it is data, which a purge drops.
    std::vector<std::pair<std::size_t, std::size_t>> m_commandsAt;
    bool m_notReading = false;  // an answer found no room: the server reads none
    bool m_ended = false;       // the connection has ended (m_end says how)
    std::string m_toLink;       // data for the link
    std::size_t m_toLinkSent = 0;
    bool m_linkGone = false;
    bool m_gather = false;  // a stream flows: let the next pieces gather before reading on
    bool m_masksSent = false;
    std::chrono::steady_clock::time_point m_lastServerRead;

    std::thread m_thread;
};

}  // namespace serial
