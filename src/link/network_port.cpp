// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "link/network_port.h"

#include "link/host_lookup.h"
#include "system/errno_text.h"
#include "system/outside_text.h"
#include "system/thread_name.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace serial {

namespace {

using Clock = std::chrono::steady_clock;

// What may wait in the relay each way before it stops taking more: enough to
// keep a fast line busy, little enough that a held line holds the writer soon.
constexpr std::size_t kMaxToServer = 64 * 1024;
constexpr std::size_t kMaxToLink = 256 * 1024;
// Answers and commands wait beside the data, which stops at kMaxToServer and
// one read of the link past it (escaped, twice its size): the room left holds
// thousands of them, far more than a server that reads ever lets wait.
constexpr std::size_t kMaxQueuedForServer = 2 * kMaxToServer;
// The connection's send buffer: enough for a fast line, while a held one holds the writer soon.
constexpr int kConnectionSendBuffer = 64 * 1024;
// The link's end takes this much before its writes wait for the relay.
constexpr int kLinkSendBuffer = 32 * 1024;
constexpr std::size_t kReadSize = 64 * 1024;
// What has been sent goes from the front of a queue once it is this much and
// at least half of it, so that a queue that is never quite empty (a stream
// into a slower line) does not grow with all that passed through it.
constexpr std::size_t kCompactFrom = kReadSize;
// What the server says before it closes a connection it cannot serve (ser2net
// says why it could not open its device): kept for the reason.
constexpr std::size_t kMaxServerText = 200;
// Reads closer together than this are a stream, whose pieces may gather for a while.
constexpr auto kFlowingGap = std::chrono::milliseconds(10);
constexpr auto kGatherTime = std::chrono::milliseconds(4);
// Time to hand the last commands (DTR off) to the server when the port closes.
constexpr auto kFlushOnClose = std::chrono::milliseconds(200);
// How long a purge waits for the relay at most.
constexpr auto kPurgeWait = std::chrono::seconds(1);

// Settings codes of the com port option, and how the server words them back.
constexpr std::uint8_t kParityCodes[] = {1, 2, 3};  // none, odd, even
constexpr std::uint8_t kStopCodes[] = {1, 3, 2};    // one, one and a half, two

std::string ConnectFailure(const Endpoint& endpoint, int err, int timeoutMs)
{
    const std::string where = endpoint.host + " port " + std::to_string(endpoint.port);
    switch (err) {
    case ECONNREFUSED: return "connection refused: no server listens on " + where;
    case ETIMEDOUT: return "no answer from " + where + " within " + std::to_string(timeoutMs / 1000) + " s";
    case EHOSTUNREACH:
    case ENETUNREACH: return where + " cannot be reached: " + sys::ErrnoText(err);
    case ECANCELED: return "the connection to " + where + " was given up";
    default: return "cannot connect to " + where + ": " + sys::ErrnoText(err);
    }
}

// Waits for a connect under way on `fd`; the error it ended with, 0 once connected.
int AwaitConnect(int fd, Clock::time_point deadline, int cancelFd)
{
    for (;;) {
        pollfd fds[] = {{fd, POLLOUT, 0}, {cancelFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, sys::MillisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return errno;
        if (fds[1].revents != 0)
            return ECANCELED;
        if (ready == 0)
            return ETIMEDOUT;
        int err = 0;
        socklen_t length = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0)
            return errno;
        return err;
    }
}

}  // namespace

int ConnectToServer(const Endpoint& endpoint, int timeoutMs, int cancelFd, std::string& reason)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const Addresses found = HostLookups::System().Find(endpoint.host, endpoint.port, deadline, cancelFd, reason);
    if (!found)
        return -1;
    int err = ECONNREFUSED;
    int connected = -1;
    for (addrinfo* at = found.get(); at != nullptr && connected < 0 && err != ECANCELED; at = at->ai_next) {
        const int fd = ::socket(at->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            err = errno;
            continue;
        }
        err = ::connect(fd, at->ai_addr, at->ai_addrlen) == 0 ? 0 : errno;
        if (err == EINPROGRESS)
            err = AwaitConnect(fd, deadline, cancelFd);
        if (err == 0)
            connected = fd;
        else
            ::close(fd);
    }
    if (connected < 0) {
        reason = ConnectFailure(endpoint, err, timeoutMs);
        return -1;
    }
    const int on = 1;
    // Bytes typed at a device go out at once, and a server that vanished
    // without a word is noticed in time.
    ::setsockopt(connected, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(connected, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    // Left to itself the kernel grows the send buffer to megabytes, and a
    // send into a line the device holds would vanish into it as if taken.
    ::setsockopt(connected, SOL_SOCKET, SO_SNDBUF, &kConnectionSendBuffer, sizeof kConnectionSendBuffer);
    return connected;
}

namespace {

// Sends what of `pending` is not `sent` yet, as much as `fd` takes now;
// false when the other side is gone.
bool SendPending(int fd, std::string& pending, std::size_t& sent)
{
    ssize_t n;
    do
        n = ::send(fd, pending.data() + sent, pending.size() - sent, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK;
    sent += static_cast<std::size_t>(n);
    if (sent == pending.size())
        pending.clear(), sent = 0;
    return true;
}

// A server's complaint on one line: its line breaks become spaces, and the
// breaks at its end go.
std::string OneLine(std::string text)
{
    std::ranges::replace_if(
        text, [](char c) { return c == '\r' || c == '\n'; }, ' ');
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// A SET-CONTROL value in words: a state asked for, or one a server answers
// with. The values that ask a state mean, in an answer, that the server
// does not know it.
std::string ControlWords(std::uint8_t value)
{
    static constexpr const char* kWords[] = {
        "flow control unknown",
        "no flow control",
        "XON/XOFF flow control",
        "hardware flow control",
        "break state unknown",
        "break on",
        "break off",
        "DTR state unknown",
        "DTR on",
        "DTR off",
        "RTS state unknown",
        "RTS on",
        "RTS off",
        "inbound flow control unknown",
        "no inbound flow control",
        "inbound XON/XOFF flow control",
        "inbound hardware flow control",
    };
    return value < std::size(kWords) ? kWords[value] : "a value without a meaning";
}

bool SetsAState(std::uint8_t value)
{
    using namespace telnet;
    return value <= kControlInboundHardware && value != kControlAskFlow && value != kControlAskBreak &&
           value != kControlAskDtr && value != kControlAskRts && value != kControlAskInboundFlow;
}

std::string AnsweredOtherwise(std::uint8_t asked, std::uint8_t answer)
{
    return "the server answered " + ControlWords(asked) + " with " + std::to_string(answer) + " (" +
           ControlWords(answer) + ")";
}

// The outbound and the inbound SET-CONTROL values of a flow control.
std::pair<std::uint8_t, std::uint8_t> FlowValues(FlowControl flow)
{
    using namespace telnet;
    switch (flow) {
    case FlowControl::None: return {kControlNoFlow, kControlInboundNoFlow};
    case FlowControl::RtsCts: return {kControlHardware, kControlInboundHardware};
    case FlowControl::XonXoff: break;
    }
    return {kControlXonXoff, kControlInboundXonXoff};
}

const char* const kNoControlLines = "a plain TCP port has no serial control lines";

}  // namespace

std::unique_ptr<NetworkPort> NetworkPort::Connect(const Endpoint& endpoint, int cancelFd, std::string& reason,
                                                  bool* turnedAway)
{
    const int connection = ConnectToServer(endpoint, kConnectTimeoutMs, cancelFd, reason);
    if (connection < 0)
        return nullptr;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
        reason = "cannot make a local channel: " + sys::ErrnoText(errno);
        ::close(connection);
        return nullptr;
    }
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &kLinkSendBuffer, sizeof kLinkSendBuffer);
    std::unique_ptr<NetworkPort> port(new NetworkPort(endpoint, connection, pair[0], pair[1]));
    if (port->SpeaksComPort() && !port->WaitForComPort(cancelFd, reason)) {
        if (turnedAway)
            *turnedAway = port->ServerGone();
        return nullptr;
    }
    return port;
}

bool NetworkPort::ServerGone() const
{
    std::lock_guard lock(m_mutex);
    return m_end == End::ServerClosed;
}

std::string NetworkPort::EndReason() const
{
    std::lock_guard lock(m_mutex);
    return EndReasonLocked();
}

std::string NetworkPort::EndReasonLocked() const
{
    switch (m_end) {
    case End::None: return {};
    case End::ServerClosed: return "the server closed the connection";
    case End::NotReading: return kNotReading;
    }
    return {};
}

NetworkPort::NetworkPort(Endpoint endpoint, int connection, int linkEnd, int relayEnd)
    : m_endpoint(std::move(endpoint)), m_connection(connection), m_linkEnd(linkEnd), m_relayEnd(relayEnd)
{
    if (SpeaksComPort())
        QueueForServer(m_options.Start(true));
    m_thread = std::thread(&NetworkPort::Relay, this);
}

NetworkPort::~NetworkPort()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.Signal();
    m_thread.join();
    ::close(m_connection);
    ::close(m_linkEnd);
    ::close(m_relayEnd);
}

template <typename Done>
NetworkPort::Waited NetworkPort::WaitForAnswers(Done done, Clock::time_point deadline, int cancelFd)
{
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (done())
                return Waited::Done;
            if (m_end != End::None)
                return Waited::Ended;
        }
        const int left = sys::MillisecondsUntil(deadline);
        if (left == 0)
            return Waited::TimedOut;
        pollfd fds[] = {{m_answered.Fd(), POLLIN, 0}, {cancelFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, left);
        // poll fails only without memory for its table, and then no wait can be ended early.
        if ((ready < 0 && errno != EINTR) || (ready > 0 && fds[1].revents != 0))
            return Waited::GivenUp;
        m_answered.Drain();
    }
}

bool NetworkPort::WaitForComPort(int cancelFd, std::string& reason)
{
    const Waited waited = WaitForAnswers([&] { return m_comPortAgreed || m_comPortRefused; },
                                         Clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs), cancelFd);
    std::lock_guard lock(m_mutex);
    if (m_comPortAgreed)
        return true;
    if (m_comPortRefused)
        reason = "the server does not take line settings (no RFC 2217 com port option): use tcp:// for a plain stream";
    else if (waited == Waited::Ended)
        reason =
            EndReasonLocked() +
            (m_end != End::ServerClosed || m_serverText.empty() ? "" : ": " + sys::OutsideText(OneLine(m_serverText)));
    else if (waited == Waited::TimedOut)
        reason = "the server did not agree to the com port option (RFC 2217) within " +
                 std::to_string(kAnswerTimeoutMs / 1000) + " s";
    else
        reason = "the connection was given up";
    return false;
}

bool NetworkPort::ApplySettings(const LineSettings& settings, int cancelFd, std::string& refused, std::string& reason)
{
    if (!SpeaksComPort())
        return true;
    if (settings.dataBits < 5 || settings.dataBits > 8) {
        refused = DataBitsName(settings.dataBits);
        return false;
    }
    if (settings.parity > 2 || settings.stopBits > 2) {
        refused = settings.parity > 2 ? ParityName(settings.parity) : StopBitsName(settings.stopBits);
        return false;
    }
    using namespace telnet;
    const std::string commands =
        ComPortCommand(kSetBaudRate, BaudRateValue(settings.baudRate)) +
        ComPortCommand(kSetDataSize, std::string(1, static_cast<char>(settings.dataBits))) +
        ComPortCommand(kSetParity, std::string(1, static_cast<char>(kParityCodes[settings.parity]))) +
        ComPortCommand(kSetStopSize, std::string(1, static_cast<char>(kStopCodes[settings.stopBits])));
    // The flow control goes too but is not waited for: SetFlowControl confirms it.
    const auto [outbound, inbound] = FlowValues(settings.flow);
    const std::uint8_t confirmed[] = {kSetBaudRate, kSetDataSize, kSetParity, kSetStopSize};
    std::lock_guard serialised(m_controlMutex);
    {
        std::lock_guard lock(m_mutex);
        for (const std::uint8_t code : confirmed)
            m_answers.erase(code);
        m_commands += commands;
        QueueControl(outbound);
        QueueControl(inbound);
    }
    m_wake.Signal();
    const Waited waited = WaitForAnswers(
        [&] {
            return std::all_of(std::begin(confirmed), std::end(confirmed),
                               [&](std::uint8_t code) { return m_answers.count(code) != 0; });
        },
        Clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs), cancelFd);
    switch (waited) {
    case Waited::Done: break;
    case Waited::Ended: reason = EndReason(); return false;
    case Waited::GivenUp: reason = "the line settings were given up"; return false;
    case Waited::TimedOut:
        reason =
            "the server did not confirm the line settings within " + std::to_string(kAnswerTimeoutMs / 1000) + " s";
        return false;
    }
    std::lock_guard lock(m_mutex);
    const auto firstByte = [&](std::uint8_t code) {
        const std::string& value = m_answers[code];
        return value.empty() ? 0 : static_cast<std::uint8_t>(value[0]);
    };
    if (BaudRateOf(m_answers[kSetBaudRate]) != settings.baudRate)
        refused = std::to_string(settings.baudRate) + " baud";
    else if (firstByte(kSetDataSize) != settings.dataBits)
        refused = DataBitsName(settings.dataBits);
    else if (firstByte(kSetParity) != kParityCodes[settings.parity])
        refused = ParityName(settings.parity);
    else if (firstByte(kSetStopSize) != kStopCodes[settings.stopBits])
        refused = StopBitsName(settings.stopBits);
    return refused.empty();
}

void NetworkPort::QueueControl(std::uint8_t value)
{
    m_commands += telnet::ComPortCommand(telnet::kSetControl, std::string(1, static_cast<char>(value)));
    ++m_controls[telnet::ControlGroupOf(value)].sent;
}

void NetworkPort::SendControls(std::initializer_list<std::uint8_t> values)
{
    if (!SpeaksComPort())
        return;
    {
        std::lock_guard lock(m_mutex);
        for (const std::uint8_t value : values)
            QueueControl(value);
    }
    m_wake.Signal();
}

void NetworkPort::Purge()
{
    std::unique_lock lock(m_mutex);
    const std::uint64_t asked = ++m_purgesAsked;
    if (SpeaksComPort())
        m_commands += telnet::ComPortCommand(telnet::kPurgeData, std::string(1, static_cast<char>(telnet::kPurgeBoth)));
    m_wake.Signal();
    // The time-out is a last resort: the relay takes commands at every turn.
    m_purged.wait_for(lock, kPurgeWait, [&] { return m_purgesDone >= asked || m_relayGone; });
}

void NetworkPort::RaiseDtrRts() { SendControls({telnet::kControlDtrOn, telnet::kControlRtsOn}); }

void NetworkPort::DropDtr() { SendControls({telnet::kControlDtrOff}); }

void NetworkPort::SetLinesAtOpen(bool dtr, bool rts)
{
    using namespace telnet;
    SendControls({dtr ? kControlDtrOn : kControlDtrOff, rts ? kControlRtsOn : kControlRtsOff});
}

// ---- Confirmed line control ----

bool NetworkPort::Control(std::uint8_t value, int cancelFd, std::string& reason)
{
    if (!SpeaksComPort()) {
        reason = kNoControlLines;
        return false;
    }
    if (!SetsAState(value)) {
        reason = "SET-CONTROL " + std::to_string(value) + " sets nothing";
        return false;
    }
    std::lock_guard serialised(m_controlMutex);
    return Confirm(value, cancelFd, reason);
}

// ser2net 4.3 does not answer DTR or RTS at all when its device has no
// modem lines (a pseudo-terminal): the wait ends with the time-out.
bool NetworkPort::SetDtr(bool on, int cancelFd, std::string& reason)
{
    return Control(on ? telnet::kControlDtrOn : telnet::kControlDtrOff, cancelFd, reason);
}

bool NetworkPort::SetRts(bool on, int cancelFd, std::string& reason)
{
    return Control(on ? telnet::kControlRtsOn : telnet::kControlRtsOff, cancelFd, reason);
}

// ser2net 4.3 answers break off with break on, as it answers every break
// command and question, also before any break and after it cleared the break
// on its device: the answer says nothing of the line. So an end of a break is
// confirmed by any answer to it; a break that began is never left on by a
// server's wording, and a port on ser2net does not report every break as
// failed.
bool NetworkPort::SetBreak(bool on, int cancelFd, std::string& reason)
{
    if (on)
        return Control(telnet::kControlBreakOn, cancelFd, reason);
    if (!SpeaksComPort()) {
        reason = kNoControlLines;
        return false;
    }
    std::lock_guard serialised(m_controlMutex);
    std::uint8_t answer = 0;
    const Exchanged outcome = Exchange(telnet::kControlBreakOff, cancelFd, answer);
    if (outcome != Exchanged::Answered)
        reason = NotAnswered(outcome, telnet::kControlBreakOff);
    return outcome == Exchanged::Answered;
}

bool NetworkPort::SetFlowControl(FlowControl flow, int cancelFd, std::string& reason)
{
    if (!SpeaksComPort()) {
        reason = kNoControlLines;
        return false;
    }
    std::lock_guard serialised(m_controlMutex);
    const auto [outbound, inbound] = FlowValues(flow);
    return Confirm(outbound, cancelFd, reason) && ConfirmInbound(flow, outbound, inbound, cancelFd, reason);
}

std::string NetworkPort::NotAnswered(Exchanged outcome, std::uint8_t value) const
{
    switch (outcome) {
    case Exchanged::ServerGone: return EndReason();
    case Exchanged::GivenUp: return "the command was given up";
    default:
        return "the server did not confirm " + ControlWords(value) + " within " +
               std::to_string(kAnswerTimeoutMs / 1000) + " s";
    }
}

bool NetworkPort::Confirm(std::uint8_t value, int cancelFd, std::string& reason)
{
    std::uint8_t answer = 0;
    const Exchanged outcome = Exchange(value, cancelFd, answer);
    if (outcome != Exchanged::Answered)
        reason = NotAnswered(outcome, value);
    else if (answer != value)
        reason = AnsweredOtherwise(value, answer);
    return outcome == Exchanged::Answered && answer == value;
}

// What ser2net 4.3.11 does, seen on a pseudo-terminal behind it: the
// outbound values set the device's flow control both ways (1 clears IXON,
// IXOFF and CRTSCTS; 2 sets IXON and IXOFF; 3 sets CRTSCTS) and are answered
// as asked. The inbound values change nothing on the device, and each is
// answered with a reading of the outbound state instead: 16 (inbound
// hardware) while XON/XOFF is on, 14 (none) otherwise. So an inbound answer
// that differs is taken for such a reading when the server, asked after it,
// still keeps the outbound value; only with no flow control asked must the
// inbound side be confirmed as none.
bool NetworkPort::ConfirmInbound(FlowControl flow, std::uint8_t outbound, std::uint8_t inbound, int cancelFd,
                                 std::string& reason)
{
    std::uint8_t answer = 0;
    const Exchanged outcome = Exchange(inbound, cancelFd, answer);
    if (outcome != Exchanged::Answered) {
        reason = NotAnswered(outcome, inbound);
        return false;
    }
    if (answer == inbound)
        return true;
    reason = AnsweredOtherwise(inbound, answer);
    if (flow == FlowControl::None)
        return false;
    std::uint8_t outboundNow = 0;
    const Exchanged asked = Exchange(telnet::kControlAskFlow, cancelFd, outboundNow);
    if (asked != Exchanged::Answered) {
        reason = NotAnswered(asked, outbound);
        return false;
    }
    if (outboundNow == outbound) {
        reason.clear();
        return true;
    }
    reason += ", and then reported " + std::to_string(outboundNow) + " (" + ControlWords(outboundNow) + ")";
    return false;
}

// Sends SET-CONTROL `value` and waits for the answer that settles it (see
// the header); `answer` holds its value. Without one that agrees, the last
// answer of the group that came in time counts.
NetworkPort::Exchanged NetworkPort::Exchange(std::uint8_t value, int cancelFd, std::uint8_t& answer)
{
    const std::size_t group = telnet::ControlGroupOf(value);
    std::uint64_t answeredBefore = 0;
    std::uint64_t ours = 0;
    {
        std::lock_guard lock(m_mutex);
        answeredBefore = m_controls[group].answered;
        QueueControl(value);
        ours = m_controls[group].sent;
    }
    m_wake.Signal();
    const auto deadline = Clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
    for (;;) {
        bool answered = false;
        {
            std::lock_guard lock(m_mutex);
            const ControlCount& count = m_controls[group];
            answered = count.answered > answeredBefore;
            answer = count.latest;
            if (answered && (count.latest == value || count.answered >= ours))
                return Exchanged::Answered;
            if (m_end != End::None)
                return Exchanged::ServerGone;
        }
        const int left = sys::MillisecondsUntil(deadline);
        if (left == 0)
            return answered ? Exchanged::Answered : Exchanged::TimedOut;
        pollfd fds[] = {{m_controlAnswered.Fd(), POLLIN, 0}, {cancelFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, left);
        // poll fails only without memory for its table, and then no wait can be ended early.
        if ((ready < 0 && errno != EINTR) || (ready > 0 && fds[1].revents != 0))
            return Exchanged::GivenUp;
        m_controlAnswered.Drain();
    }
}

std::optional<ModemLines> NetworkPort::ModemState() const
{
    const int bits = m_modemBits.load(std::memory_order_acquire);
    if (bits < 0)
        return std::nullopt;
    ModemLines lines;
    lines.cts = (bits & telnet::kModemCts) != 0;
    lines.dsr = (bits & telnet::kModemDsr) != 0;
    lines.dcd = (bits & telnet::kModemDcd) != 0;
    lines.ri = (bits & telnet::kModemRi) != 0;
    return lines;
}

// ---- The relay thread ----

// Each turn first moves what can move without waiting (commands and data
// that wait for the server, data that waits for the link), then sleeps until
// one side has more or takes more: a write is waited for only when the
// other side did not take it all at once, so that a byte costs one wake-up.
void NetworkPort::Relay()
{
    sys::NameThisThread("tarvik-net");
    for (;;) {
        TakeCommands();
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                break;
        }
        if (!m_ended && m_toServerSent < m_toServer.size() && !WriteServer())
            EndConnection(End::ServerClosed);
        if (!m_ended && m_notReading)
            EndConnection(End::NotReading);
        if (!m_linkGone && m_toLinkSent < m_toLink.size() && !WriteLink())
            m_linkGone = true;
        const bool toServer = !m_ended && m_toServerSent < m_toServer.size();
        const bool toLink = !m_linkGone && m_toLinkSent < m_toLink.size();
        if (m_ended && !toLink && !m_linkGone) {
            // Everything the server sent has reached the link: now it reads the end, as of a device that hung up.
            ::shutdown(m_relayEnd, SHUT_RDWR);
            m_linkGone = true;
        }
        const bool takeFromLink = !m_linkGone && !m_ended && m_toServer.size() - m_toServerSent < kMaxToServer &&
                                  !m_suspended.load(std::memory_order_acquire);
        const bool takeFromServer = !m_ended && m_toLink.size() - m_toLinkSent < kMaxToLink;
        if (std::exchange(m_gather, false) && takeFromServer)
            Gather();
        pollfd fds[] = {
            {m_ended ? -1 : m_connection, static_cast<short>((takeFromServer ? POLLIN : 0) | (toServer ? POLLOUT : 0)),
             0},
            {m_linkGone ? -1 : m_relayEnd, static_cast<short>((takeFromLink ? POLLIN : 0) | (toLink ? POLLOUT : 0)), 0},
            {m_wake.Fd(), POLLIN, 0},
        };
        if (::poll(fds, 3, -1) < 0 && errno != EINTR)
            break;
        if (fds[2].revents != 0)
            m_wake.Drain();
        // The end of the connection is found by the read that comes to it, so
        // that what the server sent before is all delivered; while the link
        // has not taken what came before, a hang-up (which poll reports
        // whatever is asked) is left for a moment rather than spun on.
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && takeFromServer) {
            if (!ReadServer())
                EndConnection(End::ServerClosed);
        } else if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
            Gather();
        }
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && takeFromLink && !ReadLink())
            m_linkGone = true;
    }
    if (!m_ended)
        FlushBeforeClose();
    {
        std::lock_guard lock(m_mutex);
        m_relayGone = true;
    }
    m_purged.notify_all();
}

// While a stream flows, a server hands it over in many small pieces (as its
// device gives them); letting them gather for a moment makes one wake-up of
// many. The first bytes after a quiet spell, an answer, go on at once.
void NetworkPort::Gather()
{
    pollfd wake = {m_wake.Fd(), POLLIN, 0};
    ::poll(&wake, 1, static_cast<int>(kGatherTime.count()));
}

// The reason is in place before the link can read the end of the stream.
void NetworkPort::EndConnection(End end)
{
    m_ended = true;
    if (end == End::NotReading) {
        // The server learns of the end at once, and what waited for it goes.
        ::shutdown(m_connection, SHUT_RDWR);
        std::string().swap(m_toServer);
        m_toServerSent = 0;
        m_commandsAt.clear();
    }
    {
        std::lock_guard lock(m_mutex);
        m_end = end;
    }
    m_answered.Signal();
    m_controlAnswered.Signal();
}

void NetworkPort::TakeCommands()
{
    std::string commands;
    std::uint64_t purges = 0;
    bool purge = false;
    {
        std::lock_guard lock(m_mutex);
        commands.swap(m_commands);
        purges = m_purgesAsked;
        purge = purges != m_purgesDone;
    }
    if (!purge) {
        QueueForServer(commands);
        return;
    }
    DropQueuedData();
    QueueForServer(commands);
    {
        std::lock_guard lock(m_mutex);
        m_purgesDone = purges;
    }
    m_purged.notify_all();
}

// Commands go after whole bytes of data: the escaped data holds every IAC IAC
// pair whole, so nothing can come between its two halves. A command that
// finds no room is not queued, and the connection ends on the next turn.
void NetworkPort::QueueForServer(const std::string& command)
{
    if (command.empty() || m_ended || m_notReading)
        return;
    if (m_toServer.size() - m_toServerSent + command.size() > kMaxQueuedForServer) {
        m_notReading = true;
        return;
    }
    m_commandsAt.emplace_back(m_toServer.size(), m_toServer.size() + command.size());
    m_toServer += command;
}

// Whether what went to the server so far ends between the two halves of an
// IAC IAC pair of data, where no command may come. Escaped data holds runs of
// IACs of even length only, so an odd run up to the cut tells.
bool NetworkPort::SentHalfAPair() const
{
    if (!SpeaksComPort())
        return false;
    std::size_t dataFrom = 0;
    for (const auto& [begin, end] : m_commandsAt) {
        if (begin < m_toServerSent && m_toServerSent < end)
            return false;
        if (end <= m_toServerSent)
            dataFrom = end;
    }
    std::size_t run = 0;
    for (std::size_t at = m_toServerSent; at > dataFrom && m_toServer[at - 1] == static_cast<char>(telnet::kIac); --at)
        ++run;
    return run % 2 == 1;
}

// The purge: of what waits for the server only the commands stay, with the
// rest of one already under way and the second half of a pair of data whose
// first half went; what waits for the link goes, and so does what the link
// wrote and the relay has not read yet.
void NetworkPort::DropQueuedData()
{
    // A pair cut in two stays whole, its first half counted as sent, so that
    // the queue still starts where SentHalfAPair() can tell.
    const bool halfAPair = SentHalfAPair();
    std::string kept(halfAPair ? 2 : 0, static_cast<char>(telnet::kIac));
    std::vector<std::pair<std::size_t, std::size_t>> keptAt;
    for (const auto& [begin, end] : m_commandsAt) {
        if (end <= m_toServerSent)
            continue;
        const std::size_t from = std::max(begin, m_toServerSent);
        keptAt.emplace_back(kept.size(), kept.size() + end - from);
        kept.append(m_toServer, from, end - from);
    }
    m_toServer = std::move(kept);
    m_toServerSent = halfAPair ? 1 : 0;
    m_commandsAt = std::move(keptAt);
    m_toLink.clear();
    m_toLinkSent = 0;
    // What the link wrote before the purge is all there now (Purge() waits for
    // this); bounded, in case a writer goes on meanwhile.
    char buffer[kReadSize / 4];
    for (int i = 0; i < 16 && !m_linkGone; ++i) {
        const ssize_t n = ::read(m_relayEnd, buffer, sizeof buffer);
        if (n == 0)
            m_linkGone = true;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
    }
}

// What the sends took goes from the front; the queue for the server keeps a
// pair of data whole at its start, so that SentHalfAPair() still tells.
void NetworkPort::Compact()
{
    if (m_toServer.empty())
        m_commandsAt.clear();
    if (m_toServerSent >= kCompactFrom && 2 * m_toServerSent >= m_toServer.size()) {
        const std::size_t cut = m_toServerSent - (SentHalfAPair() ? 1 : 0);
        m_toServer.erase(0, cut);
        m_toServerSent -= cut;
        std::erase_if(m_commandsAt, [cut](const auto& at) { return at.second <= cut; });
        for (auto& [begin, end] : m_commandsAt) {
            begin = begin > cut ? begin - cut : 0;
            end -= cut;
        }
    }
    if (m_toLinkSent >= kCompactFrom && 2 * m_toLinkSent >= m_toLink.size()) {
        m_toLink.erase(0, m_toLinkSent);
        m_toLinkSent = 0;
    }
}

bool NetworkPort::ReadServer()
{
    char buffer[kReadSize];
    ssize_t n;
    do
        n = ::read(m_connection, buffer, sizeof buffer);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return true;
    if (n <= 0)
        return false;
    // Acknowledged at once: a server that writes its answers in small pieces
    // with Nagle's algorithm on (ser2net) holds each back until the one before
    // is acknowledged, and a delayed acknowledgement costs an open 40 ms.
    const int on = 1;
    ::setsockopt(m_connection, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    const auto now = Clock::now();
    m_gather = now - m_lastServerRead < kFlowingGap;
    m_lastServerRead = now;
    const std::string_view bytes(buffer, static_cast<std::size_t>(n));
    if (m_toLinkSent == m_toLink.size())
        m_toLink.clear(), m_toLinkSent = 0;
    if (!SpeaksComPort()) {
        m_toLink.append(bytes);
        return true;
    }
    const std::size_t before = m_toLink.size();
    std::vector<telnet::Command> commands;
    m_decoder.Feed(bytes, m_toLink, commands);
    {
        std::lock_guard lock(m_mutex);
        if (!m_comPortAgreed && m_serverText.size() < kMaxServerText)
            m_serverText.append(m_toLink, before, kMaxServerText - m_serverText.size());
    }
    for (const telnet::Command& command : commands)
        Handle(command);
    return true;
}

void NetworkPort::Handle(const telnet::Command& command)
{
    using namespace telnet;
    if (command.kind == Command::Kind::Negotiation) {
        HandleNegotiation(command);
        return;
    }
    if (command.option != kComPortOption || command.payload.empty())
        return;
    const auto code = static_cast<std::uint8_t>(command.payload[0]);
    const std::string value = command.payload.substr(1);
    if (code == kFlowControlSuspend || code == kFlowControlResume) {
        m_suspended.store(code == kFlowControlSuspend, std::memory_order_release);
        return;
    }
    if (code == kNotifyModemState && !value.empty())
        NoteModemState(static_cast<std::uint8_t>(value[0]));
    if (code == kNotifyModemState || code == kNotifyLineState || code <= kServerCode)
        return;
    if (code == kServerCode + kSetControl && !value.empty())
        NoteControlAnswer(static_cast<std::uint8_t>(value[0]));
    {
        std::lock_guard lock(m_mutex);
        m_answers[static_cast<std::uint8_t>(code - kServerCode)] = value;
    }
    m_answered.Signal();
}

// Once the option is agreed, the server is asked for the modem lines' states
// (without the changed bits: the watcher compares states itself) and for no
// line state at all (breaks and errors on its line are not shown). ser2net
// 4.3 answers the two masks with a NOTIFY-MODEMSTATE and a NOTIFY-LINESTATE
// of the present state rather than with codes 111 and 110.
void NetworkPort::HandleNegotiation(const telnet::Command& command)
{
    using namespace telnet;
    QueueForServer(m_options.Answer(command.verb, command.option));
    if (m_options.ComPortAgreed() && !std::exchange(m_masksSent, true))
        QueueForServer(ComPortCommand(kSetModemStateMask, std::string(1, static_cast<char>(kModemStateBits))) +
                       ComPortCommand(kSetLineStateMask, std::string(1, '\0')));
    {
        std::lock_guard lock(m_mutex);
        m_comPortAgreed = m_options.ComPortAgreed();
        m_comPortRefused = m_options.ComPortRefused();
    }
    m_answered.Signal();
}

void NetworkPort::NoteControlAnswer(std::uint8_t value)
{
    const std::size_t group = telnet::ControlGroupOf(value);
    if (group == telnet::kControlGroups)
        return;
    {
        std::lock_guard lock(m_mutex);
        ++m_controls[group].answered;
        m_controls[group].latest = value;
    }
    m_controlAnswered.Signal();
}

void NetworkPort::NoteModemState(std::uint8_t bits)
{
    const int state = bits & telnet::kModemStateBits;
    if (m_modemBits.exchange(state, std::memory_order_acq_rel) != state)
        m_modemChange.Signal();
}

bool NetworkPort::WriteServer()
{
    if (!SendPending(m_connection, m_toServer, m_toServerSent))
        return false;
    Compact();
    return true;
}

bool NetworkPort::ReadLink()
{
    char buffer[kReadSize / 4];
    ssize_t n;
    do
        n = ::read(m_relayEnd, buffer, sizeof buffer);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0)
        return false;
    const std::string_view bytes(buffer, static_cast<std::size_t>(n));
    if (SpeaksComPort())
        telnet::AppendEscaped(m_toServer, bytes);
    else
        m_toServer.append(bytes);
    return true;
}

bool NetworkPort::WriteLink()
{
    if (!SendPending(m_relayEnd, m_toLink, m_toLinkSent))
        return false;
    Compact();
    return true;
}

// The last commands (DTR off, a purge) reach the server before the
// connection closes, if it takes them within a moment.
void NetworkPort::FlushBeforeClose()
{
    TakeCommands();
    const auto deadline = Clock::now() + kFlushOnClose;
    while (m_toServerSent < m_toServer.size()) {
        pollfd fd = {m_connection, POLLOUT, 0};
        if (::poll(&fd, 1, sys::MillisecondsUntil(deadline)) <= 0 || !WriteServer())
            return;
    }
}

}  // namespace serial
