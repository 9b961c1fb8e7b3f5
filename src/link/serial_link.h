// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The serial link: one serial port of the machine, its line settings, and the
// two transfers that move bytes through it.
//
// How it works. The owner writes the settings fields while the link is closed
// and calls Open(), which opens the device exclusively, switches it to raw mode
// with the chosen rate, parity, data and stop bits, XON/XOFF flow control in
// both directions, and raises DTR and RTS. Bytes move with ReadData() (never
// waits for bytes that have not arrived) and WriteData() (waits until the
// device has taken the whole buffer or the write time-out runs out). Close()
// drops DTR, discards both queues and releases the device.
//
// Port numbers map to devices through a PortMap (port_map.h): the device named
// by TARVIK_COM<n> when it is set, else by the ports file, else the n-th serial
// device present. The map is read at every Open(), so an adapter plugged in
// later is found. A port may also lead to a serial server across the network
// (endpoint.h): the link then holds a NetworkPort and moves bytes through its
// local end exactly as through a device node; the settings, DTR, RTS and purges
// go to the server instead.
//
// Threads. One thread opens, closes and writes; another may read and wait for
// data at the same time. The descriptor is guarded so that Close() never
// releases it under a reader: a read in progress finishes first, and a reader
// waiting in WaitReadable() is woken by Close().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "link/endpoint.h"
#include "link/network_port.h"
#include "link/port_map.h"
#include "link/tty_device.h"
#include "system/wake.h"

namespace serial {

inline constexpr std::uint32_t kCtsRtsFlag = 2;
inline constexpr std::uint32_t kXonXoffFlag = 4;
// The flow-control word of the link for a choice, and back.
std::uint32_t FlowControlWord(FlowControl flow);
FlowControl FlowControlOf(std::uint32_t word);

class CSerialLink {
public:
    // Settings, written by the owner while the link is closed, before Open().
    std::uint8_t m_nPort = 0;      // 1 to 8
    std::uint8_t m_nDataBits = 8;  // 5 to 8; 9 does not exist and is refused
    std::uint8_t m_nStopBits = 0;  // 0 one, 1 one and a half, 2 two
    std::uint8_t m_nParity = 2;    // 0 none, 1 odd, 2 even
    std::uint32_t m_dwBaudRate = 9600;
    // Flow control: bit 1 RTS/CTS, bit 2 XON/XOFF both ways, neither for none
    // (FlowControlWord). Open() sets it from m_flowChoice, else from the ports
    // file's option for the port, else XON/XOFF; Reopen() keeps it;
    // SetFlowControl() changes it on an open port.
    std::uint32_t m_dwFlowControl = 4;
    // The user's flow control for the port of the next Open(); none chosen when empty.
    std::optional<FlowControl> m_flowChoice;
    // Fixed for the life of the link.
    const char m_chEvent = 13;

    // Size of the queue that stands between the device and ReadData().
    static constexpr std::size_t kInputQueueSize = 409600;

    // `calls`: the system calls the open path makes (opening the node, reading
    // and writing its settings); the kernel's unless a test stands in a device.
    explicit CSerialLink(serial::DeviceCalls calls = serial::KernelDeviceCalls());
    ~CSerialLink();
    CSerialLink(const CSerialLink&) = delete;
    CSerialLink& operator=(const CSerialLink&) = delete;

    // Opens port m_nPort with the current settings. FALSE when the port number
    // is above 8, the device cannot be opened or is held by another program,
    // or the settings are refused; the link is then closed and holds nothing.
    // Must only be called on a closed link. The waits of a network port's
    // open (looking the host up, connecting, the server's answers, a busy
    // server tried again) end as soon as `cancelFd` (an eventfd or pipe of
    // the caller's) becomes readable, and the open fails as given up; with
    // no cancelFd, Close() on another thread ends them.
    bool Open(int cancelFd = -1);
    // Writes the current settings into the open device. FALSE when the link
    // holds no device or the device refuses a setting; nothing is changed then.
    // A network port's server may take kAnswerTimeoutMs to confirm; Close()
    // on another thread ends that wait.
    bool Configure();
    // Releases the device; always TRUE, harmless on a closed link.
    bool Close();
    bool IsOpen() const { return m_bOpen.load(std::memory_order_acquire); }

    // Milliseconds per byte that a write may take: 2 x m_dwBaudRate, set by Open().
    std::uint32_t WriteTimeoutMultiplier() const { return m_writeTimeoutMultiplier; }

    // What happened to a wait for received bytes.
    enum class WaitResult { DataReady, Woken, TimedOut, Closed, DeviceLost };
    // Waits up to timeoutMs for bytes to read, or until wakeFd (an eventfd or
    // pipe of the caller's, -1 for none) becomes readable, or Close() runs.
    // Returns at once when bytes are already queued. A device that has gone
    // away (hang-up, read error) is not polled again: the wait then only
    // watches wakeFd, so a reader loop never spins on a dead device.
    WaitResult WaitReadable(int timeoutMs, int wakeFd);
    // True once the open device has hung up or failed a read; cleared by Open().
    bool DeviceLost() const { return m_bLost.load(std::memory_order_acquire); }
    // Why the device was lost, in words, when the port can tell (a network
    // port's connection that ended: "the server closed the connection");
    // empty otherwise. Any thread; it never waits for the link.
    std::string LostReason() const;

    // Opens the device that the last Open() tried, whatever the port map says
    // now, with the current settings: the same adapter after it was plugged
    // back, even when the ports were numbered anew meanwhile. FALSE, as Open(),
    // when it cannot; also when no Open() came before. `cancelFd` as for Open().
    bool Reopen(int cancelFd = -1);
    // The device path the last Open() tried; empty before the first.
    const std::string& Device() const { return m_devicePath; }

    // Where port numbers lead; the machine's own /dev and /sys unless set.
    // Set it while the link is closed.
    void SetPortMap(serial::PortMap ports) { m_ports = std::move(ports); }
    const serial::PortMap& Ports() const { return m_ports; }
    // Why the last Open() failed, in words a person can act on; empty after success.
    const std::string& LastError() const { return m_lastError; }
    // What the port map left out as malformed when the last Open() looked the
    // port up (PortTarget::problems), whether the open worked or not; empty
    // after a Reopen(), which looks nothing up.
    const std::vector<std::string>& PortMapProblems() const { return m_portMapProblems; }

    // Trace lines of the write path go here; standard error by default. The
    // sink runs on the writing thread while the write holds the link, so it
    // must not call back into the link.
    using TraceSink = std::function<void(std::string_view)>;
    void SetTraceSink(TraceSink sink);

    // ---- Control of the line, on an open port ----
    // Each changes the port at once, without closing it or losing a byte, and
    // may wait: for the device, or for a network port's server to confirm (at
    // most NetworkPort::kAnswerTimeoutMs, less once `cancelFd` becomes
    // readable; Close() ends the wait when no cancelFd is given). A command
    // the device or server refuses changes nothing else and leaves the port open.
    struct ControlResult {
        bool done = false;
        std::string reason;  // why not, in words; empty when done
    };
    ControlResult SetFlowControl(FlowControl flow, int cancelFd = -1);
    ControlResult SetDtr(bool on, int cancelFd = -1);
    ControlResult SetRts(bool on, int cancelFd = -1);
    // Starts (on) or ends a break: the line held at space.
    ControlResult SetBreak(bool on, int cancelFd = -1);
    // The lines the last Open() raised: DTR and RTS unless the ports file
    // asked for one low.
    bool DtrAtOpen() const { return m_dtrAtOpen; }
    bool RtsAtOpen() const { return m_rtsAtOpen; }
    // Whether the open port has serial control lines to command: a plain TCP
    // stream (tcp://) has none; a device or an RFC 2217 server has. Called on
    // the thread that opens and closes the port.
    bool HasControlLines() const { return !m_network || m_network->SpeaksComPort(); }

    // The modem status lines, as the port reports them; `lines` is empty and
    // `unknown` says why when the port cannot tell (a pseudo-terminal, an
    // adapter without them, a plain TCP port, a server that has not said).
    struct ModemStatus {
        std::optional<ModemLines> lines;
        std::string unknown;
        std::uint64_t opening = 0;  // the Openings() of the open it belongs to
        bool operator==(const ModemStatus&) const = default;
    };
    // How many opens have succeeded so far; any thread.
    std::uint64_t Openings() const { return m_openings.load(std::memory_order_acquire); }
    // Called on a thread of the link's own: once when a port opens, with the
    // lines or why they are unknown, then at each change while it stays open.
    // It must not call back into the link, and must return soon: changes that
    // come meanwhile are told after it. Set it while the link is closed.
    using ModemListener = std::function<void(const ModemStatus&)>;
    void SetModemListener(ModemListener listener) { m_modemListener = std::move(listener); }

    // How a write ended, for a caller that tells the user.
    struct WriteOutcome {
        enum class End {
            Complete,     // the device took every byte
            TimedOut,     // the write time-out ran out first (a device holding the line with XOFF)
            Interrupted,  // the caller's wake descriptor or Close() ended the wait
            Failed,       // the device failed or hung up after taking part of it
            Refused,      // nothing was written: the link is closed or the device refused at once
        };
        End end = End::Refused;
        std::uint32_t sent = 0;  // bytes the device took
        int error = 0;           // errno behind Failed or Refused, when there is one
    };

    friend std::uint32_t ReadData(CSerialLink* link, void* buffer, std::uint32_t maxBytes);
    friend bool WriteData(CSerialLink* link, const void* buffer, std::uint32_t count);
    // The same write, with the same time-out and trace lines, that also stops
    // waiting as soon as wakeFd (an eventfd or pipe of the caller's, -1 for none)
    // becomes readable, and says how it ended. Bytes the device did not take by
    // then are not written later.
    CSerialLink::WriteOutcome WriteDataWakeable(CSerialLink* link, const void* buffer, std::uint32_t count, int wakeFd);
    friend WriteOutcome WriteDataWakeable(CSerialLink* link, const void* buffer, std::uint32_t count, int wakeFd);

private:
    // Implementation state; see serial_link.cpp.
    const serial::DeviceCalls m_calls;
    int m_hPort = -1;  // the device descriptor (a network port's local end); -1 while closed
    std::unique_ptr<serial::NetworkPort> m_network;  // while a network port is open
    bool m_serverClosedOnOpen = false;               // the last open attempt's server closed on it
    std::atomic<bool> m_bOpen{false};
    std::atomic<bool> m_bLost{false};
    mutable std::mutex m_lostMutex;  // guards m_lostReason alone, so that reading it never waits
    std::string m_lostReason;
    std::uint32_t m_writeTimeoutMultiplier = 0;
    sys::Wake m_closeWake;                // Close() signals it to wake a waiting reader
    mutable std::shared_mutex m_fdGuard;  // shared: transfers and waits; unique: Open/Close
    std::vector<std::uint8_t> m_inQueue;  // bytes drained from the device, not yet read
    std::size_t m_inHead = 0;             // first unread byte of m_inQueue
    std::size_t m_inTail = 0;             // one past the last unread byte of m_inQueue
    bool m_dtrAtOpen = true;
    bool m_rtsAtOpen = true;
    ModemListener m_modemListener;
    std::thread m_modemThread;  // from a successful open until Close()
    std::atomic<bool> m_modemStop{false};
    std::atomic<std::uint64_t> m_openings{0};  // asks m_modemThread to end
    std::atomic<bool> m_modemWaiting{false};   // m_modemThread may be in the tty's modem wait
    sys::Wake m_modemWake;                     // ends m_modemThread's wait on a network port
    serial::PortMap m_ports;                   // where port numbers lead
    std::string m_devicePath;                  // what the last Open() tried
    std::string m_portName;                    // "COM1 (/dev/ttyUSB0)", for LastError()
    std::string m_lastError;
    std::vector<std::string> m_portMapProblems;  // of the last Open()'s look-up
    TraceSink m_trace;

    void Trace(std::string_view line) const;
    bool Fail(std::string reason);
    std::unique_lock<std::shared_mutex> BeginOpen();
    void ResetForOpen();
    bool OpenDevice(int cancelFd);
    bool OpenNetwork(const serial::Endpoint& endpoint, int cancelFd);
    bool OpenNetworkOnce(const serial::Endpoint& endpoint, int cancelFd);
    int ClaimDevice(const std::string& path);
    bool ConfigureLocked(int cancelFd);
    void NoteLost();
    void ReleaseLocked();
    bool FillInputQueue();
    bool FinishOpen();
    void StartModemWatch();
    void StopModemWatch();
    void WatchModemLines();
    void WatchDeviceModemLines();
    void WatchNetworkModemLines();
    ControlResult NotOpen() const;
    ControlResult ControlDevice(const char* what, const std::function<int()>& call);
    ControlResult ControlNetwork(bool (NetworkPort::*command)(bool, int, std::string&), bool on, int cancelFd);
    int CancelFdOr(int cancelFd) const { return cancelFd >= 0 ? cancelFd : m_closeWake.Fd(); }
    WriteOutcome FinishWrite(const std::uint8_t* bytes, std::uint32_t count, std::uint32_t sent, int wakeFd);
};

// Reads up to maxBytes of the bytes already received into buffer and returns
// how many it placed; 0 when nothing is waiting or the link is closed. Never
// waits for new bytes.
std::uint32_t ReadData(CSerialLink* link, void* buffer, std::uint32_t maxBytes);
// Writes count bytes. TRUE when the device took them at once, or when they were
// queued and the wait for the device ended (a trace line tells whether all were
// sent); FALSE when the write was refused at once or the link is closed.
bool WriteData(CSerialLink* link, const void* buffer, std::uint32_t count);
// The same write, with the same time-out and trace lines, that also stops
// waiting as soon as wakeFd (an eventfd or pipe of the caller's, -1 for none)
// becomes readable, and says how it ended. Bytes the device did not take by
// then are not written later.
CSerialLink::WriteOutcome WriteDataWakeable(CSerialLink* link, const void* buffer, std::uint32_t count, int wakeFd);

}  // namespace serial
