// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The modem lines as a link tells them to its listener, kept for the test.
#pragma once

#include "link/serial_link.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

class ModemRecorder {
public:
    serial::CSerialLink::ModemListener Listener()
    {
        return [this](const serial::CSerialLink::ModemStatus& status) {
            std::lock_guard lock(m_mutex);
            m_told.push_back(status);
            m_changed.notify_all();
        };
    }
    // What was told, once `count` statuses were or ten seconds passed.
    std::vector<serial::CSerialLink::ModemStatus> WaitFor(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_told.size() >= count; });
        return m_told;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<serial::CSerialLink::ModemStatus> m_told;
};
