// The receiver's priority level and how time moves it.
//
// Every pass of the receiver that finds bytes sets Normal (with automatic
// priority on). A pass that finds none sets Lowest when automatic priority is
// on and the line has been quiet more than 3 seconds, counted on the seconds
// field of the clock alone: quiet = (field(now) - field(last data) + 60) % 60
// > 3. So 4 to 59 quiet seconds count, and exactly 60 to 63 do not, for that
// pass. Once at Lowest the level stays until bytes arrive, a send or the option
// changes it, so nothing is left for time to do.
//
// These are pure functions of the pass, so that the rule is tested as a table
// and the receiver only asks them when to look next.
#pragma once

#include "datapath/clock.h"

namespace datapath {

enum class Priority { Lowest, BelowNormal, Normal, AboveNormal };

// What an idle pass of the receiver knows.
struct IdlePass {
    Clock::TimePoint lastData;  // when the line last gave bytes (or the receiver started)
    Clock::TimePoint now;
    Clock::Duration minutePhase{};  // see Clock::MinutePhase
    bool autoPriority = true;
    Priority level = Priority::BelowNormal;  // in force before this pass
};

// The seconds field (0..59) at `t`.
int SecondsField(Clock::TimePoint t, Clock::Duration minutePhase);
// The line has been quiet "more than 3 seconds" as the seconds field tells.
bool QuietLongEnough(const IdlePass& pass);
// The level the pass leaves.
Priority LevelAfterIdlePass(const IdlePass& pass);
// When the next idle pass is due if no bytes come: the first moment the quiet
// test turns true; TimePoint::max() when time can change nothing (automatic
// priority off, or the pass leaves Lowest).
Clock::TimePoint NextIdleLook(const IdlePass& pass);

}  // namespace datapath
