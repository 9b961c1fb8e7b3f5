// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// How often received bytes are shown.
//
// A stream of received bytes refreshes the receive pane and the status line
// twenty times a second. Each refresh is a paint and a transfer to the
// display whose cost grows with the rate; a faster refresh of a scrolling log
// shows the eye nothing more. The first bytes after a quiet spell are shown at
// once, and so are the last ones before it: when the stream pauses, what it
// brought since the last refresh is shown without waiting out the interval,
// though never sooner than half an interval after that refresh, so that a
// device that pauses after every burst refreshes the pane at most forty times
// a second.
#pragma once

#include <chrono>
#include <optional>

namespace terminal {

class RefreshPacer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kInterval{50};
    static constexpr std::chrono::milliseconds kPauseInterval = kInterval / 2;

    // New bytes wait to be shown: how long to hold them back (zero: show now).
    std::chrono::milliseconds DelayAt(Clock::time_point now) const { return DelayAfter(kInterval, now); }
    // The stream paused with bytes held back: how long to hold them still.
    std::chrono::milliseconds PauseDelayAt(Clock::time_point now) const { return DelayAfter(kPauseInterval, now); }
    void Refreshed(Clock::time_point now) { m_last = now; }

private:
    std::chrono::milliseconds DelayAfter(std::chrono::milliseconds interval, Clock::time_point now) const
    {
        if (!m_last)
            return std::chrono::milliseconds::zero();
        const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - *m_last);
        if (since >= interval || since < std::chrono::milliseconds::zero())
            return std::chrono::milliseconds::zero();
        return interval - since;
    }

    std::optional<Clock::time_point> m_last;
};

}  // namespace terminal
