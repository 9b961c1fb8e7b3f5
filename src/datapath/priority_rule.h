// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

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
// While a stream flows, the receiver may leave the line alone for a moment
// after it has taken what the line held, and take what gathered in the kernel
// meanwhile in one go (GatherTime): the pane shows a stream twenty times a
// second, so reading it more often than every 10 ms shows nothing sooner, and
// costs a wake-up per packet the device sends. Not after a quiet spell (the
// first bytes of an answer are read at once), not at AboveNormal (right after
// a manual send), and never for longer than the line takes to bring 1 KiB, a
// quarter of the kernel's buffer, which is far from the point where the kernel
// would throttle the device with XOFF. How fast the line brings bytes is
// measured, never taken from the configured rate: a USB device with a virtual
// COM port, like a pseudo-terminal, ignores the rate and delivers megabytes a
// second. The measure is every byte taken since the last look that took any,
// over the time since then; a look that filled the receiver's buffer found
// the line fuller than it can tell a rate from (the kernel may have held the
// device back), and so looks again at once, as does any stream that brings
// 1 KiB in less than a millisecond: a flood moves at the pace of the line.
//
// These are pure functions of the pass, so that the rule is tested as a table
// and the receiver only asks them when to look next.
#pragma once

#include <chrono>
#include <cstddef>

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

// A gap between bursts longer than this is a quiet spell, not a stream.
inline constexpr std::chrono::milliseconds kStreamGap{50};
// The longest the receiver leaves a flowing line alone.
inline constexpr std::chrono::milliseconds kMaxGatherTime{10};
// The most bytes it lets gather in the kernel meanwhile.
inline constexpr std::size_t kMaxGatherBytes = 1024;
// A line that gave bytes and then nothing for this long has paused: a stream
// that floods brings the next bytes within a fraction of a millisecond, and
// one that trickles gathers for longer than this and finds nothing.
inline constexpr std::chrono::milliseconds kPauseTime{5};
// How long to leave the line after a look that took `bytes` in all, coming
// `sinceLastLook` after the last look that took any; `filledABurst` when one
// of its reads filled the receiver's buffer. Zero to look again at once.
std::chrono::milliseconds GatherTime(Priority level, Clock::Duration sinceLastLook, std::size_t bytes,
                                     bool filledABurst);

}  // namespace datapath
