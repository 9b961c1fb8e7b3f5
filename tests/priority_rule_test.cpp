// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The receiver's priority rule as a table of idle passes, and the system
// clock whose seconds field it reads.
#include "datapath/priority_rule.h"

#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <string>

using datapath::Clock;
using datapath::IdlePass;
using datapath::Priority;
using namespace std::chrono_literals;

namespace {

constexpr Clock::TimePoint At(std::chrono::milliseconds ms) { return Clock::TimePoint{} + ms; }
constexpr Clock::TimePoint kNever = Clock::TimePoint::max();

struct PassCase {
    const char* name;
    Clock::TimePoint lastData;
    Clock::TimePoint now;
    bool autoPriority;
    Priority before;
    Priority after;
    Clock::TimePoint nextLook;
    Clock::Duration minutePhase = {};
};

class IdlePassTest : public testing::TestWithParam<PassCase> {};

TEST_P(IdlePassTest, SetsTheLevelAndTheNextLook)
{
    const PassCase& c = GetParam();
    const IdlePass pass{c.lastData, c.now, c.minutePhase, c.autoPriority, c.before};
    EXPECT_EQ(datapath::LevelAfterIdlePass(pass), c.after);
    EXPECT_EQ(datapath::NextIdleLook(pass), c.nextLook);
}

constexpr PassCase kPassCases[] = {
    {"ThreeSecondsAreNotYetQuiet", At(10s), At(13s), true, Priority::Normal, Priority::Normal, At(14s)},
    {"FourSecondsAreQuiet", At(10s), At(14s), true, Priority::Normal, Priority::Lowest, kNever},
    {"BelowNormalAtStartStaysUntilQuiet", At(10s), At(10s), true, Priority::BelowNormal, Priority::BelowNormal,
     At(14s)},
    // The field turns, not the time elapsed: 2.2 s that span three turns are
    // three seconds, 3.1 s that span four are four.
    {"CountsTurnsOfTheFieldNotElapsedTime", At(10900ms), At(13100ms), true, Priority::Normal, Priority::Normal,
     At(14s)},
    {"FourTurnsInLittleOverThreeSeconds", At(10900ms), At(14000ms), true, Priority::Normal, Priority::Lowest, kNever},
    {"AcrossTheMinuteThreeSeconds", At(58s), At(61s), true, Priority::Normal, Priority::Normal, At(62s)},
    {"AcrossTheMinuteFourSeconds", At(58s), At(62s), true, Priority::Normal, Priority::Lowest, kNever},
    {"FiftyNineSecondsAreQuiet", At(10s), At(69s), true, Priority::Normal, Priority::Lowest, kNever},
    {"ExactlyAMinuteLooksLikeNoQuiet", At(10s), At(70s), true, Priority::Normal, Priority::Normal, At(74s)},
    {"SixtyThreeSecondsLookLikeThree", At(10s), At(73500ms), true, Priority::Normal, Priority::Normal, At(74s)},
    {"SixtyFourSecondsAreQuiet", At(10s), At(74s), true, Priority::Normal, Priority::Lowest, kNever},
    {"LowestStaysInTheBlindMinute", At(10s), At(71s), true, Priority::Lowest, Priority::Lowest, kNever},
    {"OffLeavesTheLevelAlone", At(10s), At(30s), false, Priority::AboveNormal, Priority::AboveNormal, kNever},
    {"OffDoesNotLeaveLowestEither", At(10s), At(11s), false, Priority::Lowest, Priority::Lowest, kNever},
    // A clock set back: the field went down, which counts as most of a minute.
    {"SteppedBackTwoSecondsIsQuiet", At(10s), At(8s), true, Priority::Normal, Priority::Lowest, kNever},
    {"SteppedBackWithinTheSecondIsNotQuiet", At(10700ms), At(10200ms), true, Priority::Normal, Priority::Normal,
     At(14s)},
    // Half a second into its minute at steady zero, the field turns on the half second.
    {"MinutePhaseMovesTheTurns", At(9600ms), At(13400ms), true, Priority::Normal, Priority::Normal, At(13500ms), 500ms},
    {"MinutePhaseAcrossTheMinute", At(59s), At(62s), true, Priority::Normal, Priority::Normal, At(62500ms), 59500ms},
};

INSTANTIATE_TEST_SUITE_P(Table, IdlePassTest, testing::ValuesIn(kPassCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SecondsField, IsTheSteadyTimePlusThePhaseModuloAMinute)
{
    EXPECT_EQ(datapath::SecondsField(At(0s), 0s), 0);
    EXPECT_EQ(datapath::SecondsField(At(59999ms), 0s), 59);
    EXPECT_EQ(datapath::SecondsField(At(60s), 0s), 0);
    EXPECT_EQ(datapath::SecondsField(At(1s), 59500ms), 0);
    EXPECT_EQ(datapath::SecondsField(At(-1ms), 0s), 59);
}

// ---- The system clock ----

// From the precise wall clock: time() may lag it by a tick.
int LocalSecondsField()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    return local.tm_sec % 60;
}

TEST(SystemClock, SecondsFieldFollowsLocalTime)
{
    const datapath::SystemClock clock;
    // The field may turn between two reads; it must then be one of them.
    const int before = LocalSecondsField();
    const int field = datapath::SecondsField(clock.Now(), clock.MinutePhase());
    const int after = LocalSecondsField();
    EXPECT_TRUE(field == before || field == after) << field << " not in [" << before << ", " << after << "]";
    EXPECT_GE(clock.MinutePhase(), 0s);
    EXPECT_LT(clock.MinutePhase(), 60s);
}

struct GatherCase {
    const char* name;
    Priority level;
    std::chrono::microseconds sinceLastLook;
    std::size_t bytes;
    std::chrono::milliseconds gather;
    bool filledABurst = false;
};

// 64 bytes every 2.5 ms is 25.6 KB/s: 1 KiB takes 40 ms, so the cap holds.
// 1000 bytes every 1 ms is 1 MB/s: 1 KiB takes 1 ms. The configured rate is
// not an input: a pseudo-terminal set to 9600 Bd floods at tens of MB/s, and
// a USB adapter at 12 Mbaud brings 1.2 MB/s in packets of 512 bytes.
constexpr GatherCase kGatherCases[] = {
    {"TrickleGathersUpToTheCap", Priority::Normal, 2500us, 64, 10ms},
    {"FastLineGathersAQuarterOfTheKernelsBuffer", Priority::Normal, 1000us, 1000, 1ms},
    {"FasterStillLooksAgainAtOnce", Priority::Normal, 100us, 4000, 0ms},
    {"AfterAQuietSpellLooksAgainAtOnce", Priority::Normal, 51ms, 64, 0ms},
    {"AtTheEdgeOfAStreamStillGathers", Priority::Normal, 50ms, 64, 10ms},
    {"RightAfterAManualSendLooksAgainAtOnce", Priority::AboveNormal, 2500us, 64, 0ms},
    {"BelowNormalGathersToo", Priority::BelowNormal, 2500us, 64, 10ms},
    {"NoBurstNoGather", Priority::Normal, 2500us, 0, 0ms},
    {"ATimeThatDidNotMoveIsNoStream", Priority::Normal, 0us, 64, 0ms},
    // A flood on a pseudo-terminal set to 9600 Bd: a look that took 2562
    // bytes 200 µs after the last one (at 9600 Bd they would take 2.7 s).
    {"PtyFloodAt9600BdLooksAgainAtOnce", Priority::Normal, 200us, 2562, 0ms},
    // A look that filled the buffer after a gather of 10 ms: the kernel may
    // have held the device back, so 4 KiB in 10 ms is no rate to go by.
    {"AGatherThatFilledTheBufferLooksAgainAtOnce", Priority::Normal, 10ms, 4090, 0ms, true},
    {"TwelveMbaudAdapterLooksAgainAtOnce", Priority::Normal, 427us, 512, 0ms},
    // At 3 Mbaud the same packets come every 1.7 ms: 1 KiB takes 3.4 ms.
    {"ThreeMbaudAdapterGathersAFewMilliseconds", Priority::Normal, 1700us, 512, 3ms},
};

class GatherTest : public testing::TestWithParam<GatherCase> {};

TEST_P(GatherTest, LeavesAFlowingLineAloneNoLongerThanItTakesToBringAKibibyte)
{
    const GatherCase& c = GetParam();
    EXPECT_EQ(datapath::GatherTime(c.level, c.sinceLastLook, c.bytes, c.filledABurst), c.gather);
}

INSTANTIATE_TEST_SUITE_P(Table, GatherTest, testing::ValuesIn(kGatherCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SystemClock, PollTimeOutEndsNoEarlierThanTheDeadline)
{
    const datapath::SystemClock clock;
    const auto now = clock.Now();
    EXPECT_EQ(clock.PollTimeoutMs(kNever, now), -1);
    EXPECT_EQ(clock.PollTimeoutMs(now - 5s, now), 0);
    EXPECT_EQ(clock.PollTimeoutMs(now + 1500ms, now), 1500);
    // Part of a millisecond left is a whole one, so the sleep does not end early.
    EXPECT_EQ(clock.PollTimeoutMs(now + 1500us, now), 2);
    EXPECT_EQ(clock.PollTimeoutMs(now + std::chrono::hours(24 * 365), now), INT_MAX);
}

}  // namespace
