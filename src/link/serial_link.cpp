// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "link/serial_link.h"

#include "link/tty_device.h"
#include "system/errno_text.h"
#include "system/may_block.h"
#include "system/unique_fd.h"
#include "system/thread_name.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

// Locking. m_fdGuard is held shared by ReadData, WriteData and WaitReadable
// while they use m_hPort, and unique by Open and Close while they change it, so
// a descriptor is never closed (and its number reused by the next open) under
// a transfer. Waits happen under the shared lock; Close signals m_closeWake
// before it asks for the unique lock, so a waiting reader returns and lets go.
// The input queue belongs to the one reader thread, and to Open and Close
// under the unique lock.

namespace serial {

namespace {

constexpr int kLastPort = 8;
// Caps the write time-out so that deadline arithmetic cannot overflow; about
// 35 years, far beyond any real multiplier times count.
constexpr std::uint64_t kMaxWriteWaitMs = std::uint64_t{1} << 40;

// The one place where a failure of a port becomes words a person can act on;
// what it has no words of its own for, the system describes.
std::string Reason(const std::string& port, int err)
{
    switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO: return port + " does not exist";
    case EACCES:
    case EPERM: return port + ": permission denied: add the user to the dialout group";
    case EBUSY:
    case EWOULDBLOCK: return port + " is in use by another program";
    case ENOTTY: return port + " is not a serial port";
    case EIO: return port + " does not answer: the device has gone or failed";
    default: return port + ": " + sys::ErrnoText(err);
    }
}

std::string Refusal(const std::string& port, const std::string& setting)
{
    return port + " does not support " + setting;
}

serial::LineSettings SettingsOf(const CSerialLink& link)
{
    serial::LineSettings s;
    s.baudRate = link.m_dwBaudRate;
    s.dataBits = link.m_nDataBits;
    s.stopBits = link.m_nStopBits;
    s.parity = link.m_nParity;
    s.flow = FlowControlOf(link.m_dwFlowControl);
    return s;
}

// A network port's local end is a socket: a write after the server went must
// fail with EPIPE rather than raise SIGPIPE, which would end the program.
ssize_t WriteSome(int fd, const std::uint8_t* bytes, std::size_t count)
{
    ssize_t n;
    do {
        n = ::send(fd, bytes, count, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK)
            n = ::write(fd, bytes, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace

std::uint32_t FlowControlWord(FlowControl flow)
{
    switch (flow) {
    case FlowControl::None: return 0;
    case FlowControl::RtsCts: return kCtsRtsFlag;
    case FlowControl::XonXoff: break;
    }
    return kXonXoffFlag;
}

FlowControl FlowControlOf(std::uint32_t word)
{
    if (word & kXonXoffFlag)
        return FlowControl::XonXoff;
    return (word & kCtsRtsFlag) ? FlowControl::RtsCts : FlowControl::None;
}

CSerialLink::CSerialLink(serial::DeviceCalls calls) : m_calls(std::move(calls)), m_inQueue(kInputQueueSize) {}

CSerialLink::~CSerialLink()
{
    // Nothing to wait for when no device is held (and no other thread may use
    // the link by now), so a closed link may go on any thread.
    if (m_hPort >= 0)
        Close();
}

void CSerialLink::SetTraceSink(TraceSink sink)
{
    std::unique_lock lock(m_fdGuard);
    m_trace = std::move(sink);
}

void CSerialLink::Trace(std::string_view line) const
{
    if (m_trace)
        m_trace(line);
    else
        std::fwrite(line.data(), 1, line.size(), stderr);
}

bool CSerialLink::Fail(std::string reason)
{
    m_lastError = std::move(reason);
    return false;
}

bool CSerialLink::Open(int cancelFd)
{
    TARVIK_ASSERT_MAY_BLOCK();
    const std::unique_lock lock = BeginOpen();
    const std::string name = "COM" + std::to_string(m_nPort);
    if (m_nPort < 1 || m_nPort > kLastPort)
        return Fail(name + " does not exist: the ports are COM1 to COM8");
    serial::PortTarget target = m_ports.Target(m_nPort);
    m_devicePath = target.device.path;
    m_portName = target.Label();
    m_portMapProblems = std::move(target.problems);
    m_dwFlowControl = FlowControlWord(m_flowChoice.value_or(target.options.flow.value_or(FlowControl::XonXoff)));
    m_dtrAtOpen = target.options.dtrAtOpen;
    m_rtsAtOpen = target.options.rtsAtOpen;
    if (target.source == serial::PortTarget::Source::Nothing)
        return Fail(name + " has no device behind it: no serial port or adapter was found for it; plug one in, set " +
                    target.variable + (target.portsFile.empty() ? "" : " or name it in " + target.portsFile));
    return OpenDevice(CancelFdOr(cancelFd));
}

// What every open does first: the port closed, and the link held and reset.
std::unique_lock<std::shared_mutex> CSerialLink::BeginOpen()
{
    if (IsOpen())
        Close();
    std::unique_lock lock(m_fdGuard);
    ResetForOpen();
    return lock;
}

void CSerialLink::ResetForOpen()
{
    m_closeWake.Drain();
    m_lastError.clear();
    m_portMapProblems.clear();
    m_bLost.store(false, std::memory_order_release);
    std::lock_guard lost(m_lostMutex);
    m_lostReason.clear();
}

bool CSerialLink::Reopen(int cancelFd)
{
    TARVIK_ASSERT_MAY_BLOCK();
    const std::unique_lock lock = BeginOpen();
    if (m_devicePath.empty())
        return Fail("COM" + std::to_string(m_nPort) + " has not been opened before");
    return OpenDevice(CancelFdOr(cancelFd));
}

// Opens m_devicePath with the current settings; the caller holds the unique lock.
bool CSerialLink::OpenDevice(int cancelFd)
{
    if (!m_closeWake.Valid())
        return Fail(m_portName + " cannot be opened: the program has run out of file descriptors");
    std::string malformed;
    const std::optional<serial::Endpoint> endpoint = serial::ParseEndpoint(m_devicePath, &malformed);
    if (!endpoint)
        return Fail(m_portName + ": " + malformed);
    if (endpoint->IsNetwork())
        return OpenNetwork(*endpoint, cancelFd);
    m_hPort = ClaimDevice(m_devicePath);
    if (m_hPort < 0)
        return false;
    serial::DiscardQueues(m_hPort);
    if (!ConfigureLocked(cancelFd)) {
        ReleaseLocked();
        return false;
    }
    // A stop character from an earlier session must not hold back this one.
    serial::ResumeOutput(m_hPort, m_calls.termios);
    serial::SetLinesAtOpen(m_hPort, m_dtrAtOpen, m_rtsAtOpen, m_calls.modem);
    return FinishOpen();
}

bool CSerialLink::FinishOpen()
{
    m_writeTimeoutMultiplier = 2 * m_dwBaudRate;
    m_openings.fetch_add(1, std::memory_order_acq_rel);
    m_bOpen.store(true, std::memory_order_release);
    StartModemWatch();
    return true;
}

// Connects to the serial server and sets its port up as a device's: queues
// purged, the settings confirmed, DTR and RTS raised. Each wait watches
// `cancelFd`; the caller holds the unique lock. A server that serves one
// connection at a time (ser2net) closes the next one until it has let the
// last one go, a moment after the port closed: a reopen right after a close
// (every settings change) is tried again a few times before it counts.
bool CSerialLink::OpenNetwork(const serial::Endpoint& endpoint, int cancelFd)
{
    for (int attempt = 1;; ++attempt) {
        if (OpenNetworkOnce(endpoint, cancelFd))
            return true;
        const bool serverClosed = m_serverClosedOnOpen;
        if (!serverClosed || attempt == serial::NetworkPort::kBusyAttempts)
            return false;
        pollfd cancel = {cancelFd, POLLIN, 0};
        if (::poll(&cancel, 1, serial::NetworkPort::kBusyRetryMs) > 0)
            return Fail(m_portName + ": the connection was given up");
    }
}

bool CSerialLink::OpenNetworkOnce(const serial::Endpoint& endpoint, int cancelFd)
{
    m_serverClosedOnOpen = false;
    std::string reason;
    m_network = serial::NetworkPort::Connect(endpoint, cancelFd, reason, &m_serverClosedOnOpen);
    if (!m_network)
        return Fail(m_portName + ": " + reason);
    m_hPort = m_network->Fd();
    m_network->Purge();
    if (!ConfigureLocked(cancelFd)) {
        m_serverClosedOnOpen = m_network->ServerGone();
        ReleaseLocked();
        return false;
    }
    m_network->SetLinesAtOpen(m_dtrAtOpen, m_rtsAtOpen);
    return FinishOpen();
}

// Opens the device and makes it ours alone; -1 (and LastError) when it cannot.
int CSerialLink::ClaimDevice(const std::string& path)
{
    // O_NONBLOCK: opening must not wait for carrier, and transfers never block
    // in the kernel (the write path waits in poll, bounded by its time-out).
    sys::UniqueFd fd(m_calls.open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    int err = 0;
    if (fd.get() < 0)
        err = errno;
    else if (!::isatty(fd.get()))
        err = ENOTTY;
    // The lock comes first, so that a device another program holds is left as
    // it was. Root passes TIOCEXCL, so the lock is also what keeps two links
    // apart when the program runs as root.
    else if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        err = errno;
    else if (::ioctl(fd.get(), TIOCEXCL) != 0)
        err = errno;
    if (err != 0) {
        Fail(Reason(m_portName, err));
        return -1;
    }
    return fd.Take();
}

bool CSerialLink::Configure()
{
    TARVIK_ASSERT_MAY_BLOCK();
    std::unique_lock lock(m_fdGuard);
    return ConfigureLocked(m_closeWake.Fd());
}

bool CSerialLink::ConfigureLocked(int cancelFd)
{
    if (m_hPort < 0)
        return false;
    std::string refused;
    if (m_network) {
        std::string reason;
        if (m_network->ApplySettings(SettingsOf(*this), cancelFd, refused, reason))
            return true;
        return Fail(refused.empty() ? m_portName + ": " + reason : Refusal(m_portName, refused));
    }
    if (serial::ApplyLineSettings(m_hPort, SettingsOf(*this), refused, m_calls.termios))
        return true;
    return Fail(refused.empty() ? Reason(m_portName, errno) : Refusal(m_portName, refused));
}

bool CSerialLink::Close()
{
    TARVIK_ASSERT_MAY_BLOCK();
    m_closeWake.Signal();
    StopModemWatch();
    std::unique_lock lock(m_fdGuard);
    ReleaseLocked();
    return true;
}

void CSerialLink::ReleaseLocked()
{
    m_bOpen.store(false, std::memory_order_release);
    m_inHead = m_inTail = 0;
    if (m_network) {
        m_network->DropDtr();
        m_network->Purge();
        m_network.reset();  // hands the last commands over, then closes the connection and both ends
        m_hPort = -1;
        return;
    }
    if (m_hPort < 0)
        return;
    serial::DropDtr(m_hPort, m_calls.modem);
    serial::DiscardQueues(m_hPort);
    // TIOCEXCL outlives the descriptor on the device; left set, it would keep
    // every other program (that does not run as root) out after we let go.
    ::ioctl(m_hPort, TIOCNXCL);
    ::flock(m_hPort, LOCK_UN);
    ::close(m_hPort);
    m_hPort = -1;
}

// ---- Control of the line ----

CSerialLink::ControlResult CSerialLink::SetFlowControl(FlowControl flow, int cancelFd)
{
    TARVIK_ASSERT_MAY_BLOCK();
    std::shared_lock lock(m_fdGuard);
    if (!IsOpen())
        return NotOpen();
    std::string refused;
    std::string reason;
    serial::LineSettings settings = SettingsOf(*this);
    settings.flow = flow;
    const bool done = m_network ? m_network->SetFlowControl(flow, CancelFdOr(cancelFd), reason)
                                : serial::ApplyLineSettings(m_hPort, settings, refused, m_calls.termios);
    if (done) {
        m_dwFlowControl = FlowControlWord(flow);
        return {true, {}};
    }
    if (m_network)
        return {false, m_portName + ": " + reason};
    return {false, refused.empty() ? Reason(m_portName, errno) : Refusal(m_portName, refused)};
}

CSerialLink::ControlResult CSerialLink::SetDtr(bool on, int cancelFd)
{
    TARVIK_ASSERT_MAY_BLOCK();
    std::shared_lock lock(m_fdGuard);
    if (!IsOpen())
        return NotOpen();
    if (m_network)
        return ControlNetwork(&NetworkPort::SetDtr, on, cancelFd);
    return ControlDevice(on ? "raise DTR" : "drop DTR", [&] { return m_calls.modem.set(m_hPort, TIOCM_DTR, on); });
}

CSerialLink::ControlResult CSerialLink::SetRts(bool on, int cancelFd)
{
    TARVIK_ASSERT_MAY_BLOCK();
    std::shared_lock lock(m_fdGuard);
    if (!IsOpen())
        return NotOpen();
    if (m_network)
        return ControlNetwork(&NetworkPort::SetRts, on, cancelFd);
    return ControlDevice(on ? "raise RTS" : "drop RTS", [&] { return m_calls.modem.set(m_hPort, TIOCM_RTS, on); });
}

CSerialLink::ControlResult CSerialLink::SetBreak(bool on, int cancelFd)
{
    TARVIK_ASSERT_MAY_BLOCK();
    std::shared_lock lock(m_fdGuard);
    if (!IsOpen())
        return NotOpen();
    if (m_network)
        return ControlNetwork(&NetworkPort::SetBreak, on, cancelFd);
    return ControlDevice(on ? "start a break" : "end a break", [&] { return m_calls.modem.setBreak(m_hPort, on); });
}

CSerialLink::ControlResult CSerialLink::NotOpen() const
{
    return {false, (m_portName.empty() ? "COM" + std::to_string(m_nPort) : m_portName) + " is not open"};
}

// A tty without the line (a pseudo-terminal, an adapter that lacks it)
// refuses with ENOTTY or EINVAL.
CSerialLink::ControlResult CSerialLink::ControlDevice(const char* what, const std::function<int()>& call)
{
    if (call() == 0)
        return {true, {}};
    const int err = errno;
    if (err == ENOTTY || err == EINVAL)
        return {false, m_portName + " cannot " + what + ": the device has no modem control lines"};
    return {false, m_portName + " cannot " + what + ": " + sys::ErrnoText(err)};
}

CSerialLink::ControlResult CSerialLink::ControlNetwork(bool (NetworkPort::*command)(bool, int, std::string&), bool on,
                                                       int cancelFd)
{
    std::string reason;
    if ((m_network.get()->*command)(on, CancelFdOr(cancelFd), reason))
        return {true, {}};
    return {false, m_portName + ": " + reason};
}

// ---- The modem lines ----

// Runs from the end of a successful open until Close(), which ends it
// before it lets the port go: the descriptor and the network port stay
// valid for as long as it runs without a lock.
void CSerialLink::StartModemWatch()
{
    if (!m_modemListener)
        return;
    m_modemStop.store(false);
    m_modemWake.Drain();
    m_modemThread = std::thread(&CSerialLink::WatchModemLines, this);
}

// The tty's wait for a change cannot watch a descriptor: it is ended by a
// signal, sent again until the watcher has left it, since one that comes
// just before the wait begins is lost.
void CSerialLink::StopModemWatch()
{
    if (!m_modemThread.joinable())
        return;
    m_modemStop.store(true);
    m_modemWake.Signal();
    const pthread_t watcher = m_modemThread.native_handle();
    while (m_modemWaiting.load()) {
        m_calls.modem.interrupt(watcher);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m_modemThread.join();
}

void CSerialLink::WatchModemLines()
{
    sys::NameThisThread("tarvik-modem");
    if (m_network)
        WatchNetworkModemLines();
    else
        WatchDeviceModemLines();
}

void CSerialLink::WatchDeviceModemLines()
{
    std::optional<ModemStatus> told;
    for (;;) {
        ModemStatus now;
        now.opening = Openings();
        int bits = 0;
        if (m_calls.modem.get(m_hPort, bits) == 0)
            now.lines = ModemLinesOf(bits);
        else
            now.unknown = errno == ENOTTY || errno == EINVAL
                              ? "the device has no modem status lines (a pseudo-terminal or an adapter without them)"
                              : "the modem status lines cannot be read: " + sys::ErrnoText(errno);
        if (told != now)
            m_modemListener(*(told = now));
        if (!now.lines)
            return;
        m_modemWaiting.store(true);
        if (m_modemStop.load())
            break;
        const int waited = m_calls.modem.waitChange(m_hPort);
        const int err = errno;
        m_modemWaiting.store(false);
        if (m_modemStop.load())
            break;
        if (waited != 0 && err != EINTR) {
            // A hang-up ends the wait with EIO; some adapters cannot wait at all.
            if (err != EIO)
                m_modemListener(ModemStatus{
                    std::nullopt, "the device does not report changes of its modem status lines", Openings()});
            return;
        }
    }
    m_modemWaiting.store(false);
}

void CSerialLink::WatchNetworkModemLines()
{
    std::optional<ModemStatus> told;
    for (;;) {
        ModemStatus now;
        now.opening = Openings();
        now.lines = m_network->ModemState();
        if (!m_network->SpeaksComPort())
            now.unknown = "a plain TCP port has no modem status lines";
        else if (!now.lines)
            now.unknown = "the server has not reported the modem status lines";
        if (told != now)
            m_modemListener(*(told = now));
        if (!m_network->SpeaksComPort())
            return;
        pollfd fds[] = {{m_network->ModemChangeFd(), POLLIN, 0}, {m_modemWake.Fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (m_modemStop.load())
            return;
        m_network->TakeModemChange();
    }
}

CSerialLink::WaitResult CSerialLink::WaitReadable(int timeoutMs, int wakeFd)
{
    TARVIK_ASSERT_MAY_BLOCK();
    std::shared_lock lock(m_fdGuard);
    if (m_inTail > m_inHead)
        return WaitResult::DataReady;
    const bool open = IsOpen();
    const bool lost = m_bLost.load(std::memory_order_acquire);
    if (!open)
        lock.unlock();  // so that Open need not wait for this wait
    // A closed or lost device is not polled, yet the wait still lasts, so that
    // a reader loop never spins.
    pollfd fds[] = {
        {open && !lost ? m_hPort : -1, POLLIN, 0}, {wakeFd, POLLIN, 0}, {open ? m_closeWake.Fd() : -1, POLLIN, 0}};
    if (::poll(fds, 3, timeoutMs) < 0)
        fds[0].revents = fds[1].revents = fds[2].revents = 0;
    if (fds[2].revents != 0)
        return WaitResult::Closed;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        // Bytes that came before a hang-up (the last a server sent before it
        // closed) are read first; the read that finds the end marks the device lost.
        int pending = 0;
        if ((fds[0].revents & POLLIN) != 0 && ::ioctl(m_hPort, FIONREAD, &pending) == 0 && pending > 0)
            return WaitResult::DataReady;
        NoteLost();
        return WaitResult::DeviceLost;
    }
    if ((fds[0].revents & POLLIN) != 0)
        return WaitResult::DataReady;
    if (fds[1].revents != 0)
        return WaitResult::Woken;
    if (!open)
        return WaitResult::Closed;
    return lost ? WaitResult::DeviceLost : WaitResult::TimedOut;
}

// Takes whatever the kernel holds in one read, so that a reader taking a few
// bytes per pass makes one system call per kernel buffer rather than one per
// pass, and the kernel's small tty buffer is emptied before a fast device
// overruns it. False when the kernel had nothing (or the device is gone).
bool CSerialLink::FillInputQueue()
{
    m_inHead = m_inTail = 0;
    if (m_bLost.load(std::memory_order_acquire))
        return false;
    ssize_t n;
    do
        n = ::read(m_hPort, m_inQueue.data(), m_inQueue.size());
    while (n < 0 && errno == EINTR);
    if (n > 0)
        m_inTail = static_cast<std::size_t>(n);
    else if (n == 0 || errno == EIO || errno == ENXIO || errno == ENODEV || errno == ECONNRESET)
        NoteLost();  // hung up or unplugged
    return n > 0;
}

// Under the shared lock at least, so that the network port is there to say why.
void CSerialLink::NoteLost()
{
    {
        std::lock_guard lost(m_lostMutex);
        m_lostReason = m_network ? m_network->EndReason() : std::string();
    }
    m_bLost.store(true, std::memory_order_release);
}

std::string CSerialLink::LostReason() const
{
    std::lock_guard lost(m_lostMutex);
    return m_lostReason;
}

// Serves the queue first and reads the kernel again whenever the queue runs
// out, so that a limit larger than one kernel read still gets every byte
// already received: the limit, or all there is. (A pseudo-terminal hands over
// at most its line discipline's buffer, about 4 KiB, per read.)
std::uint32_t ReadData(CSerialLink* link, void* buffer, std::uint32_t maxBytes)
{
    if (link == nullptr || maxBytes == 0)
        return 0;
    std::shared_lock lock(link->m_fdGuard);
    if (!link->IsOpen())
        return 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t copied = 0;
    while (copied < maxBytes) {
        if (link->m_inHead == link->m_inTail && !link->FillInputQueue())
            break;
        const std::size_t n = std::min<std::size_t>(maxBytes - copied, link->m_inTail - link->m_inHead);
        std::memcpy(out + copied, link->m_inQueue.data() + link->m_inHead, n);
        link->m_inHead += n;
        copied += n;
    }
    return static_cast<std::uint32_t>(copied);
}

// The rest of a write the kernel did not take at once: waits until the device
// can take more and writes again, until all is sent, the write time-out runs
// out, the device hangs up, or Close or the caller's wakeFd asks to stop.
CSerialLink::WriteOutcome CSerialLink::FinishWrite(const std::uint8_t* bytes, std::uint32_t count, std::uint32_t sent,
                                                   int wakeFd)
{
    using Clock = std::chrono::steady_clock;
    using End = WriteOutcome::End;
    const std::uint64_t budget = std::min(std::uint64_t{m_writeTimeoutMultiplier} * count, kMaxWriteWaitMs);
    const auto deadline = Clock::now() + std::chrono::milliseconds(budget);
    while (sent < count) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return {End::TimedOut, sent, 0};
        pollfd fds[] = {{m_hPort, POLLOUT, 0}, {m_closeWake.Fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(fds, 3, static_cast<int>(std::min<long long>(left, INT_MAX))) < 0 && errno != EINTR)
            return {End::Failed, sent, errno};
        if (fds[1].revents != 0 || fds[2].revents != 0)
            return {End::Interrupted, sent, 0};
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            return {End::Failed, sent, EIO};
        if ((fds[0].revents & POLLOUT) == 0)
            continue;
        const ssize_t n = WriteSome(m_hPort, bytes + sent, count - sent);
        if (n > 0)
            sent += static_cast<std::uint32_t>(n);
        else if (n < 0 && errno != EAGAIN)
            return {End::Failed, sent, errno};
    }
    return {End::Complete, sent, 0};
}

CSerialLink::WriteOutcome WriteDataWakeable(CSerialLink* link, const void* buffer, std::uint32_t count, int wakeFd)
{
    TARVIK_ASSERT_MAY_BLOCK();
    using End = CSerialLink::WriteOutcome::End;
    if (link == nullptr)
        return {End::Refused, 0, EBADF};
    std::shared_lock lock(link->m_fdGuard);
    if (!link->IsOpen())
        return {End::Refused, 0, EBADF};
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    const ssize_t first = WriteSome(link->m_hPort, bytes, count);
    if (first == static_cast<ssize_t>(count))
        return {End::Complete, count, 0};
    if (first < 0 && errno != EAGAIN)
        return {End::Refused, 0, errno};
    const CSerialLink::WriteOutcome outcome =
        link->FinishWrite(bytes, count, first < 0 ? 0 : static_cast<std::uint32_t>(first), wakeFd);
    link->Trace(outcome.sent == count
                    ? "\n" + std::to_string(outcome.sent) + " bytes written"
                    : "\nProbable Write Timeout: Total of " + std::to_string(outcome.sent) + " bytes sent");
    return outcome;
}

bool WriteData(CSerialLink* link, const void* buffer, std::uint32_t count)
{
    return WriteDataWakeable(link, buffer, count, -1).end != CSerialLink::WriteOutcome::End::Refused;
}

}  // namespace serial
