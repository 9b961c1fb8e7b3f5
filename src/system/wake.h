// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Waking a thread that sleeps in poll(): an eventfd that Signal() makes
// readable and Drain() empties again. The sleeping thread polls Fd() next to
// whatever it waits for; the waking thread sets its flags first and signals
// after, so the woken thread sees them when it looks. A sleep with a
// deadline takes its time-out from MillisecondsUntil().
#pragma once

#include <chrono>

namespace sys {

// The time left until `deadline` as a poll() time-out in milliseconds: 0 once
// it has passed, rounded up before that, and at most a minute.
int MillisecondsUntil(std::chrono::steady_clock::time_point deadline);

class Wake {
public:
    // Fd() is -1 when the system gives no descriptor; Signal and Drain then do nothing.
    Wake();
    ~Wake();
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

    int Fd() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    // Makes Fd() readable until the next Drain(); any thread, never blocks.
    void Signal() const;
    // Takes back every signal so far; never blocks.
    void Drain() const;

private:
    int m_fd;
};

}  // namespace sys
