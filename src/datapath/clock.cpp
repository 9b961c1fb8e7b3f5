// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "datapath/clock.h"

#include <algorithm>
#include <climits>
#include <ctime>

namespace datapath {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr Clock::Duration kMinute = seconds(60);

Clock::Duration Modulo(Clock::Duration value, Clock::Duration period) { return (value % period + period) % period; }

// Local time's position in its minute now, and the steady time it was read at.
Clock::Duration MeasurePhase()
{
    const auto before = std::chrono::steady_clock::now();
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const auto after = std::chrono::steady_clock::now();
    std::tm local{};
    localtime_r(&wall.tv_sec, &local);
    // A leap second (60) counts as 0, as the seconds field shows it.
    const Clock::Duration intoMinute = seconds(local.tm_sec % 60) + nanoseconds(wall.tv_nsec);
    const auto steady = before + (after - before) / 2;
    return Modulo(intoMinute - steady.time_since_epoch(), kMinute);
}

}  // namespace

SystemClock::SystemClock() : m_phase(MeasurePhase()) {}

SystemClock& SystemClock::Instance()
{
    static SystemClock clock;
    return clock;
}

int SystemClock::PollTimeoutMs(TimePoint deadline, TimePoint now) const
{
    if (deadline == TimePoint::max())
        return -1;
    // Rounded up, so that the sleep ends at the deadline, not a moment before it.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

}  // namespace datapath
