// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "datapath/priority_rule.h"

#include <algorithm>

namespace datapath {
namespace {

using std::chrono::seconds;

constexpr int kQuietSeconds = 3;
constexpr Clock::Duration kMinute = seconds(60);

// Where `t` falls in its minute, in [0, 60 s).
Clock::Duration IntoMinute(Clock::TimePoint t, Clock::Duration minutePhase)
{
    const Clock::Duration at = (t.time_since_epoch() % kMinute + minutePhase % kMinute) % kMinute;
    return at < Clock::Duration::zero() ? at + kMinute : at;
}

}  // namespace

int SecondsField(Clock::TimePoint t, Clock::Duration minutePhase)
{
    return static_cast<int>(std::chrono::duration_cast<seconds>(IntoMinute(t, minutePhase)).count());
}

bool QuietLongEnough(const IdlePass& pass)
{
    const int lastField = SecondsField(pass.lastData, pass.minutePhase);
    const int nowField = SecondsField(pass.now, pass.minutePhase);
    return (nowField - lastField + 60) % 60 > kQuietSeconds;
}

Priority LevelAfterIdlePass(const IdlePass& pass)
{
    return pass.autoPriority && QuietLongEnough(pass) ? Priority::Lowest : pass.level;
}

Clock::TimePoint NextIdleLook(const IdlePass& pass)
{
    if (!pass.autoPriority || LevelAfterIdlePass(pass) == Priority::Lowest)
        return Clock::TimePoint::max();
    // Not quiet yet: the field now is 0 to 3 past that of the last data, and
    // the test turns true when it reaches 4 past.
    const Clock::Duration into = IntoMinute(pass.now, pass.minutePhase);
    const Clock::TimePoint secondStart = pass.now - into % seconds(1);
    const int lastField = SecondsField(pass.lastData, pass.minutePhase);
    const int nowField = SecondsField(pass.now, pass.minutePhase);
    const int turns = (lastField + kQuietSeconds + 1 - nowField + 60) % 60;
    return secondStart + seconds(turns);
}

std::chrono::milliseconds GatherTime(Priority level, Clock::Duration sinceLastLook, std::size_t bytes,
                                     bool filledABurst)
{
    using std::chrono::milliseconds;
    if (level == Priority::AboveNormal || bytes == 0 || filledABurst || sinceLastLook <= Clock::Duration::zero() ||
        sinceLastLook > kStreamGap)
        return milliseconds::zero();
    // At the rate the line has just shown, the time it takes to bring kMaxGatherBytes.
    const auto fill = sinceLastLook * static_cast<long long>(kMaxGatherBytes) / static_cast<long long>(bytes);
    return std::min(kMaxGatherTime, std::chrono::floor<milliseconds>(fill));
}

}  // namespace datapath
