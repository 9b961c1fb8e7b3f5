// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The port's states as tables of transitions: each row starts from a state
// reached by a few events, applies one more, and says where the port ends and
// what its owner must do.
#include "terminal/port_machine.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using terminal::PortActions;
using terminal::PortMachine;
using terminal::PortState;

namespace {

using Step = std::function<PortActions(PortMachine&)>;

// Both makers stamp the outcome with the generation the machine holds at the moment of the call.
// Build an outcome after the request it answers: one built earlier, or kept across a newer
// request, counts as an answer to the older one.
PortMachine::OpenOutcome Opened(const PortMachine& m, std::string device = "/dev/ttyUSB0")
{
    return {m.Generation(), true, std::move(device), {}, {}};
}
// The device matters for a refusal while the port is being waited for: the default is the device
// that kLost reports lost, and naming another one ends the wait. The error text is compared word
// for word in the PortMachineReason tests.
PortMachine::OpenOutcome Refused(const PortMachine& m, std::string device = "/dev/ttyUSB0")
{
    return {m.Generation(), false, std::move(device), "COM1 (/dev/ttyUSB0) does not exist", {}};
}

// Steps that bring the machine to a state.
const Step kApply = [](PortMachine& m) { return m.Apply(); };
// The outcome is made when the step runs, not when the table is built, so it carries the
// generation of the request made by the steps before it.
const Step kOpened = [](PortMachine& m) { return m.OpenFinished(Opened(m)); };
const Step kRefused = [](PortMachine& m) { return m.OpenFinished(Refused(m)); };
// Plays the owner's part as well: when the machine asks for a watch, the step reports at once that
// it started, which is why rows that pass through kLost expect watching to be true. The device
// must be the one Opened() names by default.
const Step kLost = [](PortMachine& m) {
    PortActions actions = m.DeviceLost("/dev/ttyUSB0");
    // A loss on a closed port asks for no watch, so none may be reported as started there.
    if (actions.startWatch)
        m.WatchStarted(true);
    return actions;
};
const Step kBack = [](PortMachine& m) { return m.DeviceMayBeBack(); };
const Step kUserClose = [](PortMachine& m) { return m.UserClose(); };
const Step kEnd = [](PortMachine& m) { return m.End(); };

// A row names only the actions it expects. Members left out of its braces keep their defaults, so
// an action that is returned but not named fails the comparison.
struct Transition {
    const char* name;
    // Run in order on a fresh machine, with their returned actions dropped; an empty list tests
    // the event on the starting state.
    std::vector<Step> before;
    Step event;
    PortState state;
    PortActions actions;  // generation compared only when the row expects a request
    // Kept apart from the state because a watch outlives the Lost state: during a reopen the port
    // is Opening and still watched, until the open works or the wait is ended.
    bool watching;
};

class PortMachineTest : public testing::TestWithParam<Transition> {};

TEST_P(PortMachineTest, EndsInItsStateWithItsActions)
{
    const Transition& row = GetParam();
    PortMachine machine;
    for (const Step& step : row.before)
        step(machine);
    PortActions actions = row.event(machine);
    // A generation goes with a request and with nothing else, so it must be nonzero exactly when
    // one of these three flags is set. It must also be the machine's current one, since the answer
    // is matched by that number.
    const bool requested = actions.requestOpen || actions.requestReopen || actions.requestClose;
    EXPECT_EQ(requested, actions.generation != 0);
    if (requested) {
        EXPECT_EQ(actions.generation, machine.Generation());
    }
    // Rows leave the generation out, so it is cleared here, after its own checks, to let the whole
    // struct be compared at once.
    actions.generation = 0;
    EXPECT_EQ(machine.State(), row.state) << Name(machine.State());
    EXPECT_EQ(actions, row.actions);
    EXPECT_EQ(machine.Watching(), row.watching);
}

// The names become test name suffixes, so they must be unique and hold no spaces or punctuation.
// To read a row, take AReopenThatFailedKeepsWaiting: Apply gives Opening, the open gives Open, the
// loss gives Lost with a watch, the return gives Opening, and the refusal falls back to Lost with
// no new action, because the watch is still running.
INSTANTIATE_TEST_SUITE_P(
    Table, PortMachineTest,
    testing::Values(
        Transition{"StartUpAsksForAnOpen", {}, kApply, PortState::Opening, {.stopTraffic = true, .requestOpen = true}, false},
        Transition{"AnOpenThatWorkedStartsTheReceiver", {kApply}, kOpened, PortState::Open, {.startReceiver = true}, false},
        Transition{"AnOpenThatFailedLeavesItClosed", {kApply}, kRefused, PortState::Closed, {}, false},
        Transition{"ASettingOnAnOpenPortReopens", {kApply, kOpened}, kApply, PortState::Opening,
                   {.stopTraffic = true, .requestOpen = true}, false},
        Transition{"ASettingOnAPortClosedByTheUserOpensIt", {kApply, kOpened, kUserClose}, kApply, PortState::Opening,
                   {.stopTraffic = true, .requestOpen = true}, false},
        Transition{"TheButtonClosesAnOpenPort", {kApply, kOpened}, kUserClose, PortState::ClosedByUser,
                   {.stopTraffic = true, .requestClose = true}, false},
        Transition{"TheButtonOnAClosedPortDoesNothingHere", {kApply, kRefused}, kUserClose, PortState::Closed, {}, false},
        Transition{"AnUnpluggedDeviceIsWaitedFor", {kApply, kOpened}, kLost, PortState::Lost,
                   {.stopTraffic = true, .requestClose = true, .startWatch = true}, true},
        Transition{"ALostDeviceOnAClosedPortIsIgnored", {kApply, kRefused}, kLost, PortState::Closed, {}, false},
        Transition{"ADeviceThatMayBeBackIsReopened", {kApply, kOpened, kLost}, kBack, PortState::Opening,
                   {.requestReopen = true}, true},
        Transition{"AReopenThatWorkedEndsTheWait", {kApply, kOpened, kLost, kBack}, kOpened, PortState::Open,
                   {.startReceiver = true, .stopWatch = true}, false},
        Transition{"AReopenThatFailedKeepsWaiting", {kApply, kOpened, kLost, kBack}, kRefused, PortState::Lost, {}, true},
        Transition{"TheSameDeviceChosenWhileWaitingKeepsWaitingWhenRefused", {kApply, kOpened, kLost, kApply},
                   kRefused, PortState::Lost, {}, true},
        Transition{"AnotherDeviceChosenWhileWaitingEndsTheWait", {kApply, kOpened, kLost, kApply},
                   [](PortMachine& m) { return m.OpenFinished(Refused(m, "/dev/ttyACM0")); }, PortState::Closed,
                   {.stopWatch = true}, false},
        Transition{"TheUsersCloseEndsTheWaitForAReturn", {kApply, kOpened, kLost, kBack}, kUserClose,
                   PortState::ClosedByUser, {.stopTraffic = true, .requestClose = true, .stopWatch = true}, false},
        Transition{"ADeviceBackAfterTheUsersCloseStaysClosed", {kApply, kOpened, kUserClose}, kBack,
                   PortState::ClosedByUser, {}, false},
        Transition{"TheEndClosesAndStopsWaiting", {kApply, kOpened, kLost}, kEnd, PortState::Closed,
                   {.stopTraffic = true, .requestClose = true, .stopWatch = true}, false}),
    [](const testing::TestParamInfo<Transition>& info) { return std::string(info.param.name); });

// An answer to an older request changes nothing: a newer settings choice
// supersedes an open still under way, whichever answer comes first.
TEST(PortMachineSupersede, OnlyTheNewestOpenCounts)
{
    PortMachine machine;
    machine.Apply();
    // Must be built before the second Apply(), so that it holds the older generation.
    const PortMachine::OpenOutcome first = Opened(machine);
    machine.Apply();
    // The two outcomes differ on purpose: were the first one believed, the port would end Open
    // instead of Closed.
    const PortMachine::OpenOutcome second = Refused(machine);

    // The stale success must not bring startReceiver, and the port stays Opening for the answer
    // still due.
    EXPECT_EQ(machine.OpenFinished(first), PortActions{});
    EXPECT_EQ(machine.State(), PortState::Opening);
    machine.OpenFinished(second);
    EXPECT_EQ(machine.State(), PortState::Closed);
    EXPECT_FALSE(machine.Reason().empty());
}

TEST(PortMachineSupersede, TheUsersCloseMakesALateOpenStale)
{
    PortMachine machine;
    machine.Apply();
    // Answers the same request as the outcome delivered next; it is the user's close in between
    // that makes it stale.
    const PortMachine::OpenOutcome late = Opened(machine);
    machine.OpenFinished(Opened(machine));
    machine.UserClose();
    EXPECT_EQ(machine.OpenFinished(late), PortActions{});
    EXPECT_EQ(machine.State(), PortState::ClosedByUser);
}

TEST(PortMachineReason, SaysWhyAndWhetherItReopens)
{
    PortMachine machine;
    machine.Apply();
    machine.OpenFinished(Refused(machine));
    EXPECT_EQ(machine.Reason(), "COM1 (/dev/ttyUSB0) does not exist");
    machine.Apply();
    EXPECT_TRUE(machine.Reason().empty()) << "an open under way has no reason yet";
    machine.OpenFinished(Opened(machine));
    machine.DeviceLost("/dev/ttyUSB0");
    // The watch could not be started, so the reason must not promise a reopening, and a hint that
    // the device is back asks for nothing.
    machine.WatchStarted(false);
    EXPECT_EQ(machine.Reason(), "设备已断开 (device disconnected)");
    EXPECT_FALSE(machine.Watching());
    EXPECT_EQ(machine.DeviceMayBeBack(), PortActions{}) << "nothing watches for it";
}

// A port that can tell why it was lost (a server that closed the connection)
// has its words follow those of every loss.
TEST(PortMachineReason, SaysWhatThePortToldOfTheLoss)
{
    PortMachine machine;
    machine.Apply();
    machine.OpenFinished(Opened(machine, "rfc2217://127.0.0.1:2000"));
    machine.DeviceLost("rfc2217://127.0.0.1:2000", "the server closed the connection");
    EXPECT_EQ(machine.Reason(), "设备已断开 (device disconnected): the server closed the connection");
    // The promise to reopen is added only once the watch is known to run, and it comes last, after
    // the port's own words.
    machine.WatchStarted(true);
    EXPECT_EQ(machine.Reason(),
              "设备已断开 (device disconnected): the server closed the connection: it reopens when it is back");
}

// What the open's look-up of the port left out (lines of the ports file)
// belongs to that open's reason, whether it opened or not, and to no other.
TEST(PortMachineReason, CarriesWhatTheOpensLookUpLeftOut)
{
    const std::vector<std::string> problems = {"ports.conf:2: \"COM9\" is not a port",
                                               "ports.conf:5: COM1 is set again"};
    PortMachine machine;
    machine.Apply();
    PortMachine::OpenOutcome refused = Refused(machine);
    // The problems follow the open's error in their given order, each set off by a semicolon.
    refused.portMapProblems = problems;
    machine.OpenFinished(refused);
    EXPECT_EQ(machine.State(), PortState::Closed);
    EXPECT_EQ(
        machine.Reason(),
        "COM1 (/dev/ttyUSB0) does not exist; ports.conf:2: \"COM9\" is not a port; ports.conf:5: COM1 is set again");

    machine.Apply();
    EXPECT_EQ(machine.Reason(), "") << "an open under way has no reason yet";
    PortMachine::OpenOutcome opened = Opened(machine);
    // With no error to follow, the problem alone is the reason, so a reason that isn't empty does
    // not mean the port is closed.
    opened.portMapProblems = {problems[0]};
    EXPECT_EQ(machine.OpenFinished(opened), PortActions{.startReceiver = true}) << "opens as any port does";
    EXPECT_EQ(machine.State(), PortState::Open);
    EXPECT_EQ(machine.Reason(), problems[0]);

    // The loss replaces the reason, so the problem from the look-up must be gone from the text
    // below.
    machine.DeviceLost("/dev/ttyUSB0");
    machine.WatchStarted(true);
    EXPECT_EQ(machine.Reason(), "设备已断开 (device disconnected): it reopens when it is back");
}

}  // namespace
