// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// How often received bytes are shown.
//
// A stream of received bytes refreshes the receive pane and the status line
// twenty times a second. Each refresh is a paint and a transfer to the
// display whose cost grows with the rate; a faster refresh of a scrolling log
// shows the eye nothing more. The first bytes after a quiet spell are shown at
// once.
#pragma once

#include <chrono>
#include <optional>

namespace terminal {

class RefreshPacer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kInterval{50};

    // New bytes wait to be shown: how long to hold them back (zero: show now).
    std::chrono::milliseconds DelayAt(Clock::time_point now) const
    {
        if (!m_last)
            return std::chrono::milliseconds::zero();
        const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - *m_last);
        if (since >= kInterval || since < std::chrono::milliseconds::zero())
            return std::chrono::milliseconds::zero();
        return kInterval - since;
    }
    void Refreshed(Clock::time_point now) { m_last = now; }

private:
    std::optional<Clock::time_point> m_last;
};

}  // namespace terminal
