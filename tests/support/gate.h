// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// A gate the test holds shut: a thread that reaches it (a stand-in for a
// system call that stalls) waits there until the test opens it. The test can
// wait until a thread has arrived, and so act while that thread is held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class Gate {
public:
    // Where the held thread waits.
    void Pass()
    {
        std::unique_lock lock(m_mutex);
        ++m_arrivals;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
    }
    // Until `count` threads have arrived in all; the bound only matters to a failing test.
    bool WaitForArrivals(int count = 1, std::chrono::seconds bound = std::chrono::seconds(10))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, bound, [&] { return m_arrivals >= count; });
    }
    int Arrivals() const
    {
        std::lock_guard lock(m_mutex);
        return m_arrivals;
    }
    void Open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

    // Opens the gate when it goes, so that threads held there can be joined
    // even when a test ends early.
    class OpenAtExit {
    public:
        explicit OpenAtExit(Gate& gate) : m_gate(gate) {}
        ~OpenAtExit() { m_gate.Open(); }
        OpenAtExit(const OpenAtExit&) = delete;
        OpenAtExit& operator=(const OpenAtExit&) = delete;

    private:
        Gate& m_gate;
    };

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_arrivals = 0;
    bool m_open = false;
};
