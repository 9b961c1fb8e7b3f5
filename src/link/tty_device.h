// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The tty calls of the serial link: line settings through the kernel's termios2
// interface, queue discards and modem lines.
//
// termios2 takes any bit rate (BOTHER), where the C library's termios only knows
// a fixed list without 14400, 56000, 128000 or 256000. The kernel's termbits and
// <termios.h> declare the same names differently and cannot meet in one
// translation unit, so everything that needs termbits lives in tty_device.cpp and
// this header only names termios2.
#pragma once

#include <cstdint>
#include <functional>
#include <pthread.h>
#include <string>

struct termios2;

namespace serial {

// How the two ends hold each other back when one cannot take more.
enum class FlowControl : std::uint8_t {
    XonXoff,  // stop and start characters (0x13, 0x11), both ways; the default
    None,     // nothing: 0x11 and 0x13 are data like any other byte
    RtsCts,   // the RTS and CTS lines
};

struct LineSettings {
    std::uint32_t baudRate = 9600;
    std::uint8_t dataBits = 8;  // 5 to 8
    std::uint8_t stopBits = 0;  // 0 one, 1 one and a half, 2 two
    std::uint8_t parity = 0;    // 0 none, 1 odd, 2 even
    FlowControl flow = FlowControl::XonXoff;
};

// The modem status lines a device reports: clear to send, data set ready,
// data carrier detect, ring indicator.
struct ModemLines {
    bool cts = false;
    bool dsr = false;
    bool dcd = false;
    bool ri = false;
    bool operator==(const ModemLines&) const = default;
};

inline constexpr unsigned char kXon = 0x11;
inline constexpr unsigned char kXoff = 0x13;

// The settings in words, for a reason: "1.5 stop bits", "even parity", "9 data bits".
std::string StopBitsName(std::uint8_t code);
std::string ParityName(std::uint8_t code);
std::string DataBitsName(std::uint8_t bits);

// Writes the settings into `t` in raw mode, keeping what `t` holds for everything
// the settings do not name. Returns the setting that has no Linux counterpart
// ("9 data bits"); empty when every setting maps. `t` is only changed on success.
std::string EncodeLineSettings(const LineSettings& settings, termios2& t);

// The driver's two termios calls (TCGETS2, TCSETS2), as ApplyLineSettings sees
// them; tests stand in a driver that changes what it cannot do, or stalls.
struct TermiosCalls {
    std::function<int(int fd, termios2& t)> get;
    std::function<int(int fd, const termios2& t)> set;
};
const TermiosCalls& KernelTermios();

// The modem-control calls of a tty. Bits are the TIOCM_* bits of <sys/ioctl.h>.
// A pseudo-terminal has no modem lines: its driver refuses them (ENOTTY,
// EINVAL), and so do some USB adapters; tests stand in a device that has them.
struct ModemCalls {
    std::function<int(int fd, int& bits)> get;          // TIOCMGET
    std::function<int(int fd, int bits, bool on)> set;  // TIOCMBIS when on, else TIOCMBIC
    std::function<int(int fd, bool on)> setBreak;       // TIOCSBRK when on, else TIOCCBRK
    // TIOCMIWAIT on CTS, DSR, DCD and RI: returns once one of them changes, or
    // -1 with EINTR once `interrupt` reached the waiting thread.
    std::function<int(int fd)> waitChange;
    // Ends a waitChange under way on `thread`; one that has not begun yet is
    // not ended, so the caller repeats it until the waiter has gone.
    std::function<void(pthread_t thread)> interrupt;
};
const ModemCalls& KernelModemCalls();

// The system calls of the link: each returns what its call returns and leaves
// errno as it does. Tests stand in a device whose open or settings call
// stalls, as an adapter held in a USB control transfer does, or one with
// modem lines.
struct DeviceCalls {
    std::function<int(const char* path, int flags)> open;  // open(2) of the device node
    TermiosCalls termios;
    ModemCalls modem = KernelModemCalls();
};
const DeviceCalls& KernelDeviceCalls();

// Writes the settings into the tty `fd` and reads them back. TRUE when the driver
// took all of them. Otherwise the device keeps the settings it had, and either
// `refused` names the setting the driver or Linux refused, or it is empty and
// errno tells why a system call failed.
bool ApplyLineSettings(int fd, const LineSettings& settings, std::string& refused,
                       const TermiosCalls& calls = KernelTermios());

// Discards the bytes received but not read and those written but not sent.
void DiscardQueues(int fd);
// Restarts output that a stop character held back; a no-op without IXON.
void ResumeOutput(int fd, const TermiosCalls& calls = KernelTermios());
// Sets DTR and RTS as asked, as a port opens.
void SetLinesAtOpen(int fd, bool dtr, bool rts, const ModemCalls& calls = KernelModemCalls());
// Drops DTR.
void DropDtr(int fd, const ModemCalls& calls = KernelModemCalls());
// The four status lines out of TIOCM_* bits.
ModemLines ModemLinesOf(int bits);

}  // namespace serial
