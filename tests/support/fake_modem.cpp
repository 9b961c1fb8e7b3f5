// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "fake_modem.h"

#include <cerrno>
#include <sys/ioctl.h>
#include <utility>

// Builds the callbacks through which a link makes its modem calls, each bound to this object,
// which must therefore outlive them. One mutex guards all the state, and one condition variable
// serves both directions: a logged line request wakes a test waiting on the log, and a new status
// from the test wakes a thread held in waitChange. Failures are reported as system calls do, with
// -1 and errno.
serial::ModemCalls FakeModem::Calls()
{
    serial::ModemCalls calls;
    calls.get = [this](int, int& bits) {
        std::lock_guard lock(m_mutex);
        bits = m_status;
        return 0;
    };
    calls.set = [this](int, int bits, bool on) {
        std::lock_guard lock(m_mutex);
        if (m_refusal != 0) {
            errno = m_refusal;
            return -1;
        }
        const char* state = on ? " on" : " off";
        // One call may carry both bits: DTR and RTS together, switched on, log "DTR on" and then
        // "RTS on".
        if (bits & TIOCM_DTR)
            m_log.push_back(std::string("DTR") + state);
        if (bits & TIOCM_RTS)
            m_log.push_back(std::string("RTS") + state);
        m_changed.notify_all();
        return 0;
    };
    calls.setBreak = [this](int, bool on) {
        std::lock_guard lock(m_mutex);
        if (m_refusal != 0) {
            errno = m_refusal;
            return -1;
        }
        m_log.push_back(on ? "break on" : "break off");
        m_changed.notify_all();
        return 0;
    };
    calls.waitChange = [this](int) {
        std::unique_lock lock(m_mutex);
        // Changes are counted rather than bits compared, so setting the same status again still
        // ends the wait.
        const long seen = m_changes;
        ++m_waiters;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_changes != seen || m_interrupt; });
        --m_waiters;
        // The exchange uses up the interrupt in either case; when a change came as well, the
        // change wins and the call returns 0.
        if (std::exchange(m_interrupt, false) && m_changes == seen) {
            errno = EINTR;
            return -1;
        }
        return 0;
    };
    calls.interrupt = [this](pthread_t) {
        std::lock_guard lock(m_mutex);
        // The flag stays set when no thread waits, so the next waitChange returns at once.
        m_interrupt = true;
        m_changed.notify_all();
    };
    return calls;
}

void FakeModem::SetStatusLines(int bits)
{
    std::lock_guard lock(m_mutex);
    m_status = bits;
    ++m_changes;
    m_changed.notify_all();
}

std::vector<std::string> FakeModem::Log() const
{
    std::lock_guard lock(m_mutex);
    return m_log;
}

std::vector<std::string> FakeModem::WaitForLog(std::size_t count, std::chrono::seconds bound) const
{
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, bound, [&] { return m_log.size() >= count; });
    return m_log;
}

bool FakeModem::Waiting() const
{
    std::lock_guard lock(m_mutex);
    return m_waiters > 0;
}

bool FakeModem::WaitForWaiter(std::chrono::seconds bound) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, bound, [&] { return m_waiters > 0; });
}

void FakeModem::Refuse(int error)
{
    std::lock_guard lock(m_mutex);
    // Zero lets later requests succeed again.
    m_refusal = error;
}
