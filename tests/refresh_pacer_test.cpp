// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// How long the pacer holds received bytes back, as a table: while a stream
// flows, and when it pauses.
#include "terminal/refresh_pacer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace std::chrono_literals;
using terminal::RefreshPacer;

namespace {

struct DelayCase {
    const char* name;
    std::optional<std::chrono::milliseconds> lastRefresh;  // before now; none yet
    std::chrono::milliseconds flowing;                     // new bytes of a stream that flows
    std::chrono::milliseconds paused;                      // the stream paused with bytes held back
};

constexpr DelayCase kDelayCases[] = {
    {"TheFirstBytesAreShownAtOnce", std::nullopt, 0ms, 0ms},
    {"RightAfterARefresh", 0ms, 50ms, 25ms},
    {"TenMillisecondsAfter", 10ms, 40ms, 15ms},
    {"APauseHalfAnIntervalAfterIsShownAtOnce", 25ms, 25ms, 0ms},
    {"APauseLaterStillIsShownAtOnce", 40ms, 10ms, 0ms},
    {"AQuietSpellShowsTheNextBytesAtOnce", 50ms, 0ms, 0ms},
    {"LongAfter", 5000ms, 0ms, 0ms},
    // A refresh that seems to lie ahead is no reason to wait.
    {"AClockThatWentBackHoldsNothing", -10ms, 0ms, 0ms},
};

class RefreshPacerTest : public testing::TestWithParam<DelayCase> {};

TEST_P(RefreshPacerTest, HoldsBytesBackAnIntervalWhileTheyFlowAndHalfOneWhenTheyPause)
{
    const DelayCase& c = GetParam();
    const RefreshPacer::Clock::time_point now{1h};
    RefreshPacer pacer;
    if (c.lastRefresh)
        pacer.Refreshed(now - *c.lastRefresh);
    EXPECT_EQ(pacer.DelayAt(now), c.flowing);
    EXPECT_EQ(pacer.PauseDelayAt(now), c.paused);
}

INSTANTIATE_TEST_SUITE_P(Table, RefreshPacerTest, testing::ValuesIn(kDelayCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
