// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// A device with modem lines, standing in at the link's system-call seam: a
// pseudo-terminal has none. It records what the link asked of DTR, RTS and
// the break, in order, and reports the status lines (CTS, DSR, DCD, RI) that
// the test sets, waking a waiter as the kernel's TIOCMIWAIT does.
#pragma once

#include "link/tty_device.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

class FakeModem {
public:
    // The calls of a device with lines; `refuse`: of one without (ENOTTY).
    serial::ModemCalls Calls();
    // Sets the status lines (TIOCM_CTS, TIOCM_DSR, TIOCM_CD, TIOCM_RI bits).
    void SetStatusLines(int bits);
    // What was asked, oldest first: "DTR on", "RTS off", "break on", ...
    std::vector<std::string> Log() const;
    // The log once it holds `count` entries, or as it is after the bound.
    std::vector<std::string> WaitForLog(std::size_t count, std::chrono::seconds bound = std::chrono::seconds(10)) const;
    // Whether a thread waits for a change now.
    bool Waiting() const;
    bool WaitForWaiter(std::chrono::seconds bound = std::chrono::seconds(10)) const;
    // Later calls that change a line fail with ENOTTY / EINVAL.
    void Refuse(int error);

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    int m_status = 0;
    long m_changes = 0;
    int m_waiters = 0;
    bool m_interrupt = false;
    int m_refusal = 0;
    std::vector<std::string> m_log;
};
