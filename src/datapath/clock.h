// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The time the data path's rules read: one monotonic clock, passed in, so that
// tests run those rules in simulated time.
//
// Beside it the wall clock, for the times people read (when bytes arrived).
// No rule waits on it or measures with it: it may be set and jump, which the
// steady clock never does. Nor are times people read made from the steady
// clock: it stands still while the machine is suspended.
//
// A rule that needs the wall clock's seconds field (the receiver's quiet time
// counts on it alone) takes it from the clock's minute phase: where steady
// time zero falls in the minute of local time. The system clock measures that
// phase once, when it is made, so its seconds field follows local time as it
// was then and never jumps when the wall clock is set.
//
// A thread that sleeps towards a time of the clock registers the wake that
// ends its sleep: a clock whose time can move other than by real time passing
// (a test's) signals it then, and the thread looks again.
#pragma once

#include <chrono>

namespace sys {
class Wake;
}

namespace datapath {

class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;
    using WallTime = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;

    virtual TimePoint Now() const = 0;
    virtual WallTime WallNow() const = 0;
    // In [0, 60 s): the seconds field of local time at t is
    // ((t + phase) mod 60 s) in whole seconds.
    virtual Duration MinutePhase() const = 0;
    // How long a poll() may sleep so as to wake no earlier than `deadline`,
    // counted from `now` (read just before): milliseconds, 0 once it has
    // passed, -1 for TimePoint::max() (never).
    virtual int PollTimeoutMs(TimePoint deadline, TimePoint now) const = 0;
    // `wake` is signalled whenever the time moves other than in real time;
    // removed before it goes.
    virtual void AddSleeper(sys::Wake& wake) = 0;
    virtual void RemoveSleeper(sys::Wake& wake) = 0;
};

// The machine's steady clock, with local time's seconds field as it was when
// the clock was made.
class SystemClock final : public Clock {
public:
    SystemClock();

    // One for the whole program.
    static SystemClock& Instance();

    TimePoint Now() const override { return std::chrono::steady_clock::now(); }
    WallTime WallNow() const override { return std::chrono::system_clock::now(); }
    Duration MinutePhase() const override { return m_phase; }
    int PollTimeoutMs(TimePoint deadline, TimePoint now) const override;
    // Real time moves only by passing: nobody is woken.
    void AddSleeper(sys::Wake&) override {}
    void RemoveSleeper(sys::Wake&) override {}

private:
    Duration m_phase;
};

}  // namespace datapath
