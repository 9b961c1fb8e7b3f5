// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// A clock that moves only when the test moves it, for rules with time in
// them. Moving it wakes every thread that sleeps towards one of its times, and
// it keeps what the last sleeper asked for, so a test can wait until a thread
// has acted on the present time before it moves the clock on.
//
// Its wall clock moves with it, from a time the test sets (SetWallTime), so a
// test knows the wall time of every moment it makes. It is not tied to the
// minute phase: a test of the seconds field sets that on its own.
#pragma once

#include "datapath/clock.h"
#include "system/wake.h"

#include <algorithm>
#include <mutex>
#include <vector>

class FakeClock final : public datapath::Clock {
public:
    // With the default phase, the seconds field is the whole seconds since zero, modulo a minute.
    explicit FakeClock(Duration start = std::chrono::seconds(10), Duration minutePhase = {})
        : m_now(TimePoint{} + start), m_phase(minutePhase)
    {
    }

    TimePoint Now() const override
    {
        std::lock_guard lock(m_mutex);
        ++m_reads;
        m_seen = m_now;
        return m_now;
    }
    WallTime WallNow() const override
    {
        std::lock_guard lock(m_mutex);
        return m_wallAtZero + std::chrono::duration_cast<WallTime::duration>(m_now.time_since_epoch());
    }
    Duration MinutePhase() const override { return m_phase; }
    // Time moves only by Advance, which wakes the sleeper: a deadline still
    // ahead is no time-out at all.
    int PollTimeoutMs(TimePoint deadline, TimePoint /*now*/) const override
    {
        std::lock_guard lock(m_mutex);
        m_lastSleep = {deadline, m_seen};
        ++m_sleeps;
        return deadline <= m_now ? 0 : -1;
    }
    void AddSleeper(sys::Wake& wake) override
    {
        std::lock_guard lock(m_mutex);
        m_sleepers.push_back(&wake);
    }
    void RemoveSleeper(sys::Wake& wake) override
    {
        std::lock_guard lock(m_mutex);
        std::erase(m_sleepers, &wake);
    }

    void Advance(Duration by) { Set(Time() + by); }
    // The wall clock reads `now` at the present time, and moves on with it.
    void SetWallTime(WallTime now)
    {
        std::lock_guard lock(m_mutex);
        m_wallAtZero = now - std::chrono::duration_cast<WallTime::duration>(m_now.time_since_epoch());
    }
    void Set(TimePoint to)
    {
        std::lock_guard lock(m_mutex);
        m_now = to;
        for (const sys::Wake* wake : m_sleepers)
            wake->Signal();
    }

    // The present time, read without counting as a read.
    TimePoint Time() const
    {
        std::lock_guard lock(m_mutex);
        return m_now;
    }
    long Reads() const
    {
        std::lock_guard lock(m_mutex);
        return m_reads;
    }
    long Sleeps() const
    {
        std::lock_guard lock(m_mutex);
        return m_sleeps;
    }
    struct Sleep {
        TimePoint deadline = TimePoint::min();
        TimePoint seen = TimePoint::min();  // what Now() last said before it
    };
    Sleep LastSleep() const
    {
        std::lock_guard lock(m_mutex);
        return m_lastSleep;
    }

private:
    mutable std::mutex m_mutex;
    TimePoint m_now;
    const Duration m_phase;
    // The wall time at steady time zero: 2026-12-18 12:00:00 UTC unless set.
    WallTime m_wallAtZero = std::chrono::sys_days(std::chrono::year(2026) / 12 / 18) + std::chrono::hours(12);
    mutable TimePoint m_seen = TimePoint::min();
    mutable Sleep m_lastSleep;
    mutable long m_reads = 0;
    mutable long m_sleeps = 0;
    std::vector<sys::Wake*> m_sleepers;
};
