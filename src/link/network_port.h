// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// A port on a serial server across the network, made to look like a tty to
// the serial link: the link reads, writes and polls one end of a local socket
// pair as it does a device node, and a relay thread of the port's own carries
// the bytes between the other end and the server's TCP connection.
//
// For an rfc2217:// port the relay speaks Telnet with the Com Port Control
// option (RFC 2217): a data byte 255 travels doubled, the line settings,
// DTR, RTS and purges go to the server as com port commands, and the
// server's answers and notices are taken out of the stream. A tcp:// port is
// a plain stream both ways; its line settings are the server's business.
//
// Flow. Nothing piles up without bound: the relay stops reading the link's
// end while the server's connection takes nothing (or the server asked it to
// suspend), so the link's writes wait and time out as on a device that holds
// the line; and it stops reading the connection while the link has not read
// what came before, so the server keeps the rest. When the connection ends,
// the relay closes its end: the link reads the end of the stream, as from a
// device that hung up.
#pragma once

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

#include "link/endpoint.h"
#include "link/telnet.h"
#include "link/tty_device.h"
#include "system/wake.h"

namespace serial {

// A connected, non-blocking TCP socket to a network endpoint, with no delay
// for small writes and keep-alive on; -1 and `reason` in words when there is
// none within `timeoutMs` or once `cancelFd` (-1 for none) becomes readable.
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
    bool ServerGone();
    ~NetworkPort();
    NetworkPort(const NetworkPort&) = delete;
    NetworkPort& operator=(const NetworkPort&) = delete;

    // The link's end: read, write and poll it as a device node.
    int Fd() const { return m_linkEnd; }
    bool SpeaksComPort() const { return m_endpoint.kind == Endpoint::Kind::Rfc2217; }

    // Sends the line settings and waits for the server to confirm each. True
    // when it confirmed all as asked, and always for a tcp:// port. Otherwise
    // `refused` names the first setting the server put otherwise ("1.5 stop
    // bits"), or it is empty and `reason` says what went wrong.
    bool ApplySettings(const LineSettings& settings, std::string& refused, std::string& reason);
    // Asks the server to discard both buffers of its port, and drops what
    // waits in the relay for the server. Does not wait.
    void Purge();
    void RaiseDtrRts();
    void DropDtr();
    // The server asked that nothing more be sent for now (flow control).
    bool Suspended() const { return m_suspended.load(std::memory_order_acquire); }

private:
    NetworkPort(Endpoint endpoint, int connection, int linkEnd, int relayEnd);
    void SendCommands(const std::string& commands);
    bool WaitForComPort(int cancelFd, std::string& reason);

    // The relay thread and its parts.
    void Relay();
    bool ReadServer();
    bool WriteServer();
    bool ReadLink();
    bool WriteLink();
    void TakeCommands();
    void NoteServerGone();
    void Gather();
    void Handle(const telnet::Command& command);
    void FlushBeforeClose();

    const Endpoint m_endpoint;
    const int m_connection;  // the TCP connection to the server
    const int m_linkEnd;     // the link's end of the pair
    const int m_relayEnd;    // the relay's end
    sys::Wake m_wake;        // new commands to send, or the end

    // Shared between the relay and the callers, under m_mutex.
    std::mutex m_mutex;
    std::condition_variable m_answered;
    std::string m_commands;                         // com port commands not yet handed to the relay
    std::map<std::uint8_t, std::string> m_answers;  // the server's latest answer to each code
    bool m_stopping = false;
    bool m_serverGone = false;
    std::string m_serverText;  // what the server sent before the option was agreed (its complaint)
    bool m_comPortAgreed = false;
    bool m_comPortRefused = false;

    std::atomic<bool> m_suspended{false};

    // The relay's own.
    telnet::Decoder m_decoder;
    telnet::Options m_options;
    std::string m_toServer;  // bytes for the server, escaped
    std::size_t m_toServerSent = 0;
    std::string m_toLink;  // data for the link
    std::size_t m_toLinkSent = 0;
    bool m_linkGone = false;
    bool m_gather = false;  // a stream flows: let the next pieces gather before reading on
    std::chrono::steady_clock::time_point m_lastServerRead;

    std::thread m_thread;
};

}  // namespace serial
