// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "link/tty_device.h"

// The kernel's own termios: never <termios.h> in this file (see the header).
#include <asm/termbits.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace serial {

std::string StopBitsName(std::uint8_t code)
{
    switch (code) {
    case 0: return "1 stop bit";
    case 1: return "1.5 stop bits";
    case 2: return "2 stop bits";
    default: return "stop bits code " + std::to_string(code);
    }
}

std::string ParityName(std::uint8_t code)
{
    switch (code) {
    case 0: return "no parity";
    case 1: return "odd parity";
    case 2: return "even parity";
    default: return "parity code " + std::to_string(code);
    }
}

std::string DataBitsName(std::uint8_t bits) { return std::to_string(bits) + " data bits"; }

namespace {

struct RateCode {
    std::uint32_t rate;
    tcflag_t code;
};

// Rates with a classic code. Old drivers only understand these codes; every
// other rate goes through BOTHER with the number itself.
constexpr RateCode kRateCodes[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

tcflag_t RateBits(std::uint32_t rate)
{
    for (const RateCode& r : kRateCodes)
        if (r.rate == rate)
            return r.code;
    return BOTHER;
}

// Raw mode: every byte passes as it is, both ways. INPCK stays off so that a
// byte with a parity error is still delivered unchanged (with INPCK on, Linux
// replaces it by NUL or drops it).
constexpr tcflag_t kRawInputOff =
    IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXANY | IMAXBEL | IUTF8;
constexpr tcflag_t kFlowInput = IXON | IXOFF;
constexpr tcflag_t kRawLocalOff = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
constexpr tcflag_t kFraming = CSIZE | CSTOPB | PARENB | PARODD;
// CLOCAL: modem status lines are ignored, so opening and writing never wait
// for carrier. CRTSCTS only when RTS/CTS flow control is chosen.
constexpr tcflag_t kControlOn = CLOCAL | CREAD;
constexpr tcflag_t kControlOff = CRTSCTS | CMSPAR;

// The character-size, stop-bit and parity bits of `s`, or the setting that
// does not exist on Linux.
std::string EncodeFraming(const LineSettings& s, tcflag_t& framing)
{
    constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    if (s.dataBits < 5 || s.dataBits > 8)
        return DataBitsName(s.dataBits);
    framing = kSizes[s.dataBits - 5];
    // UARTs send 1.5 stop bits when asked for two with 5-bit characters, so
    // CSTOPB means 1.5 there and 2 everywhere else; 1.5 with longer characters
    // and 2 with 5-bit ones have no encoding.
    const bool fiveBits = s.dataBits == 5;
    if (s.stopBits > 2 || (s.stopBits == 1 && !fiveBits) || (s.stopBits == 2 && fiveBits))
        return StopBitsName(s.stopBits) + " with " + DataBitsName(s.dataBits);
    if (s.stopBits != 0)
        framing |= CSTOPB;
    if (s.parity > 2)
        return ParityName(s.parity);
    if (s.parity != 0)
        framing |= PARENB | (s.parity == 1 ? PARODD : 0);
    return {};
}

// A pseudo-terminal has no wire and so no framing: whatever it is given, its
// driver reports 8 data bits without parity.
bool IsPseudoTerminal(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    const unsigned int m = major(st.st_rdev);
    return m == PTY_SLAVE_MAJOR || (m >= UNIX98_PTY_SLAVE_MAJOR && m < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT);
}

// Drivers do not fail a setting they cannot do: they change it to one they can
// and report that. So the settings are read back, and the first difference
// names what the driver refused.
std::string Difference(const LineSettings& s, const termios2& want, const termios2& got, bool pty)
{
    if (got.c_ospeed != want.c_ospeed || got.c_ispeed != want.c_ispeed)
        return std::to_string(s.baudRate) + " baud";
    const tcflag_t framing = (got.c_cflag ^ want.c_cflag) & (pty ? CSTOPB | PARODD : kFraming);
    if (framing & CSIZE)
        return DataBitsName(s.dataBits);
    if (framing & CSTOPB)
        return StopBitsName(s.stopBits);
    if (framing)
        return ParityName(s.parity);
    if ((got.c_iflag ^ want.c_iflag) & kFlowInput || got.c_cc[VSTART] != want.c_cc[VSTART] ||
        got.c_cc[VSTOP] != want.c_cc[VSTOP])
        return "XON/XOFF flow control";
    if ((got.c_iflag ^ want.c_iflag) & kRawInputOff || (got.c_oflag ^ want.c_oflag) & OPOST ||
        (got.c_lflag ^ want.c_lflag) & kRawLocalOff)
        return "raw mode";
    if ((got.c_cflag ^ want.c_cflag) & CRTSCTS)
        return "RTS/CTS flow control";
    if ((got.c_cflag ^ want.c_cflag) & (kControlOn | kControlOff))
        return "ignoring the modem status lines";
    return {};
}

}  // namespace

std::string EncodeLineSettings(const LineSettings& s, termios2& t)
{
    tcflag_t framing = 0;
    if (std::string refused = EncodeFraming(s, framing); !refused.empty())
        return refused;
    if (s.baudRate == 0)  // rate 0 is how termios says "hang up"
        return "0 baud";
    // Input rate code B0 means "same as the output rate".
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT) | kFraming | kControlOff);
    t.c_cflag |= RateBits(s.baudRate) | framing | kControlOn | (s.flow == FlowControl::RtsCts ? CRTSCTS : 0);
    t.c_ispeed = t.c_ospeed = s.baudRate;
    t.c_iflag &= ~(kRawInputOff | kFlowInput);
    if (s.flow == FlowControl::XonXoff)
        t.c_iflag |= kFlowInput;
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~kRawLocalOff;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    t.c_cc[VSTART] = kXon;
    t.c_cc[VSTOP] = kXoff;
    return {};
}

const TermiosCalls& KernelTermios()
{
    static const TermiosCalls calls{
        [](int fd, termios2& t) { return ::ioctl(fd, TCGETS2, &t); },
        [](int fd, const termios2& t) { return ::ioctl(fd, TCSETS2, &t); },
    };
    return calls;
}

namespace {

// The signal that ends a thread's TIOCMIWAIT. Its handler does nothing and is
// installed without SA_RESTART, so the wait returns EINTR instead of going on.
int ModemWakeSignal()
{
    static const int signal = [] {
        const int number = SIGRTMIN + 4;
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        ::sigaction(number, &action, nullptr);
        return number;
    }();
    return signal;
}

}  // namespace

const ModemCalls& KernelModemCalls()
{
    static const ModemCalls calls{
        [](int fd, int& bits) { return ::ioctl(fd, TIOCMGET, &bits); },
        [](int fd, int bits, bool on) { return ::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits); },
        [](int fd, bool on) { return ::ioctl(fd, on ? TIOCSBRK : TIOCCBRK); },
        [](int fd) {
            ModemWakeSignal();
            return ::ioctl(fd, TIOCMIWAIT, TIOCM_CTS | TIOCM_DSR | TIOCM_CD | TIOCM_RI);
        },
        [](pthread_t thread) { ::pthread_kill(thread, ModemWakeSignal()); },
    };
    return calls;
}

const DeviceCalls& KernelDeviceCalls()
{
    static const DeviceCalls calls{
        [](const char* path, int flags) { return ::open(path, flags); },
        KernelTermios(),
        KernelModemCalls(),
    };
    return calls;
}

bool ApplyLineSettings(int fd, const LineSettings& settings, std::string& refused, const TermiosCalls& calls)
{
    termios2 before{};
    if (calls.get(fd, before) != 0)
        return false;
    termios2 want = before;
    refused = EncodeLineSettings(settings, want);
    if (!refused.empty())
        return false;
    if (calls.set(fd, want) != 0)
        return false;
    termios2 got{};
    if (calls.get(fd, got) == 0) {
        refused = Difference(settings, want, got, IsPseudoTerminal(fd));
        if (refused.empty())
            return true;
    }
    const int err = errno;
    calls.set(fd, before);
    errno = err;
    return false;
}

void DiscardQueues(int fd) { ::ioctl(fd, TCFLSH, TCIOFLUSH); }

// A received stop character leaves output stopped for as long as the tty
// lives, which outlasts our descriptor on a pseudo-terminal or while another
// descriptor holds the device. TCXONC/TCOON only undoes tcflow(TCOOFF); the line
// discipline restarts stopped output when IXON is switched off, so it is
// switched off and on again.
void ResumeOutput(int fd, const TermiosCalls& calls)
{
    termios2 t{};
    if (calls.get(fd, t) != 0 || (t.c_iflag & IXON) == 0)
        return;
    termios2 off = t;
    off.c_iflag &= ~IXON;
    calls.set(fd, off);
    calls.set(fd, t);
}

// Opening a tty raises both lines in the kernel already; a line asked low
// is dropped right after, which is as soon as a program can.
void SetLinesAtOpen(int fd, bool dtr, bool rts, const ModemCalls& calls)
{
    const int raise = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
    const int drop = (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
    if (raise != 0)
        calls.set(fd, raise, true);
    if (drop != 0)
        calls.set(fd, drop, false);
}

void DropDtr(int fd, const ModemCalls& calls) { calls.set(fd, TIOCM_DTR, false); }

ModemLines ModemLinesOf(int bits)
{
    return {(bits & TIOCM_CTS) != 0, (bits & TIOCM_DSR) != 0, (bits & TIOCM_CD) != 0, (bits & TIOCM_RI) != 0};
}

}  // namespace serial
