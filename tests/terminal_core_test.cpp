// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The terminal without its window: a fake window stands in for the controls,
// a queue for the window's thread, and a pseudo-terminal for the device.
// Nothing here needs a QApplication.
#include "terminal/send_rules.h"
#include "terminal/terminal_core.h"

#include "fake_clock.h"
#include "fake_modem.h"
#include "fake_tree.h"
#include "gate.h"
#include "log_lines.h"
#include "pty_pair.h"
#include "ser2net_server.h"
#include "temp_folder.h"
#include "tty_readback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sys/ioctl.h>
#include <QDeadlineTimer>
#include <thread>

using namespace std::chrono_literals;
using datapath::Arrival;
using terminal::ControlValues;
using terminal::PortState;
using terminal::TerminalCore;

namespace {

// The window's thread: work posted from other threads, and delayed work that
// runs when the simulated clock reaches it.
class OwnerLoop {
public:
    void Post(std::function<void()> work)
    {
        std::lock_guard lock(m_mutex);
        m_posted.push_back(std::move(work));
    }
    void PostAfter(std::chrono::milliseconds delay, std::function<void()> work)
    {
        m_timers.push_back({clock.Time() + delay, std::move(work)});
    }
    void Advance(std::chrono::milliseconds step)
    {
        clock.Advance(step);
        RunDue();
    }
    // Runs posted work until `condition` holds; false after a generous real deadline.
    bool RunUntil(const std::function<bool()>& condition, std::chrono::seconds deadline = 10s)
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (!condition()) {
            if (!RunPosted()) {
                if (std::chrono::steady_clock::now() > end)
                    return false;
                std::this_thread::sleep_for(1ms);
            }
        }
        return true;
    }
    bool RunPosted()
    {
        std::deque<std::function<void()>> work;
        {
            std::lock_guard lock(m_mutex);
            work.swap(m_posted);
        }
        for (auto& item : work)
            item();
        return !work.empty();
    }
    // How much posted work waits to run.
    std::size_t Waiting()
    {
        std::lock_guard lock(m_mutex);
        return m_posted.size();
    }
    void Discard()
    {
        std::lock_guard lock(m_mutex);
        m_posted.clear();
        m_timers.clear();
    }

private:
    void RunDue()
    {
        for (std::size_t i = 0; i < m_timers.size();) {
            if (m_timers[i].first <= clock.Time()) {
                auto work = std::move(m_timers[i].second);
                m_timers.erase(m_timers.begin() + static_cast<std::ptrdiff_t>(i));
                work();
            } else {
                ++i;
            }
        }
    }

    std::mutex m_mutex;
    std::deque<std::function<void()>> m_posted;
    std::vector<std::pair<datapath::Clock::TimePoint, std::function<void()>>> m_timers;

public:
    FakeClock clock;
};

// The window's controls, as plain values.
class FakeWindow : public terminal::Listener {
public:
    ControlValues controls{false, false, false, QStringLiteral("1000"), true};
    std::vector<QString> pullFailures;
    PortState state = PortState::Closed;
    std::string reason;
    std::string status;
    std::optional<int> autoSend;
    bool sendPaneReadOnly = false;
    int receivePaneResets = 0;
    int portTargetShows = 0;

    ControlValues ReadControls() override { return controls; }
    void ShowControls(const ControlValues& values) override { controls = values; }
    void ShowPullFailure(terminal::Field, const QString& message) override { pullFailures.push_back(message); }
    void ShowPortState(PortState s, const std::string& why) override
    {
        state = s;
        reason = why;
    }
    void ShowPortTargets(const std::vector<serial::PortTarget>&) override { ++portTargetShows; }
    void ShowStatus(const std::string& text) override { status = text; }
    void ShowDisplayRunning(bool) override {}
    void ReceivePaneChanged(std::size_t) override {}
    void ReceivePaneReset() override { ++receivePaneResets; }
    void SendPaneReset(bool readOnly) override { sendPaneReadOnly = readOnly; }
    void RunAutoSend(std::optional<int> intervalMs) override { autoSend = intervalMs; }
    void WatchSend() override {}
    void WatchLoad() override {}
    void ShowSendRefused() override {}
    void ShowSendProblem(const datapath::SendWriter::Problem&) override {}
    void ShowLoadFailure(const std::string&, const datapath::SendFileLoader::Result&) override {}
    void ShowSpillProblem(const std::string&) override {}
    terminal::LineState line;
    std::vector<std::string> lineProblems;
    void ShowLine(const terminal::LineState& shown) override { line = shown; }
    void ShowLineProblem(const std::string& why) override { lineProblems.push_back(why); }
    std::vector<std::pair<std::string, datapath::ReceiveLog::End>> logEnds;
    void ShowLogEnded(const std::string& path, const datapath::ReceiveLog::End& end) override
    {
        logEnds.emplace_back(path, end);
    }

    std::vector<std::size_t> matches;
    int follows = 0;
    std::vector<terminal::FindOutcome> findOutcomes;
    void ShowMatch(std::size_t position, std::size_t) override { matches.push_back(position); }
    void FollowEnd() override { ++follows; }
    void ShowFindOutcome(const terminal::FindOutcome& outcome) override { findOutcomes.push_back(outcome); }
};

class TerminalCoreTest : public testing::Test {
protected:
    // COM1 is the pseudo-terminal unless the test says otherwise; no other port
    // leads anywhere. No ports file is read unless the test gives one.
    void Start(std::string com1 = {}, serial::DeviceCalls calls = serial::KernelDeviceCalls(),
               std::filesystem::path portsFile = {})
    {
        Make(std::move(com1), std::move(calls), std::move(portsFile));
        ASSERT_TRUE(loop.RunUntil([&] { return core->Port() != PortState::Opening; }));
    }
    void Make(std::string com1, serial::DeviceCalls calls, std::filesystem::path portsFile = {})
    {
        if (com1.empty())
            com1 = device.SlavePath();
        TerminalCore::Collaborators collaborators;
        collaborators.deviceCalls = std::move(calls);
        collaborators.post = [this](std::function<void()> work) { loop.Post(std::move(work)); };
        collaborators.postAfter = [this](std::chrono::milliseconds delay, std::function<void()> work) {
            loop.PostAfter(delay, std::move(work));
        };
        collaborators.ports = serial::PortMap(
            "/",
            [com1](const std::string& variable) -> std::optional<std::string> {
                return variable == "TARVIK_COM1" ? com1 : "/nonexistent/tarvik-core-test";
            },
            std::move(portsFile));
        collaborators.clock = &loop.clock;
        collaborators.receivedStore = receivedStore;
        collaborators.receiveLog = logOptions;
        core = std::make_unique<TerminalCore>(window, std::move(collaborators));
        core->Start();
    }
    void TearDown() override
    {
        core.reset();
        loop.Discard();
    }

    std::string ReceivePane() { return core->ReceivePane().Flatten(); }
    std::string Received() { return core->Received().Read(0, SIZE_MAX); }
    // The device sends `bytes` and the window shows them.
    void Receive(const std::string& bytes, const std::string& shownAfter)
    {
        device.DeviceSend(bytes);
        ASSERT_TRUE(loop.RunUntil([&] {
            loop.Advance(50ms);
            return ReceivePane() == shownAfter;
        })) << ReceivePane();
    }
    // The user types `bytes` at the start of the receive pane.
    void TypeIntoReceivePane(const std::string& bytes)
    {
        core->ReceivePane().Replace(0, 0, bytes);
        core->ReceivePaneEdited();
    }
    // As Receive, with the wall clock at `wall` and standing still until every
    // byte has been read: each burst of them arrives at `wall`.
    void ReceiveAt(datapath::Clock::WallTime wall, const std::string& bytes, const std::string& shownAfter)
    {
        loop.clock.SetWallTime(wall);
        const std::int64_t rx = core->Model().RxCount() + static_cast<std::int64_t>(bytes.size());
        device.DeviceSend(bytes);
        ASSERT_TRUE(loop.RunUntil([&] { return core->Model().RxCount() == rx; }));
        ASSERT_TRUE(loop.RunUntil([&] {
            loop.Advance(50ms);
            return ReceivePane() == shownAfter;
        })) << ReceivePane();
    }
    // When the byte at `position` of the receive pane arrived.
    Arrival PaneArrival(std::size_t position) { return core->ReceivePane().ResidentArrival(position); }

    datapath::ReceiveStore::Options receivedStore;
    PtyPair device;
    OwnerLoop loop;
    FakeWindow window;
    datapath::ReceiveLog::Options logOptions;
    std::unique_ptr<TerminalCore> core;
};

TEST_F(TerminalCoreTest, StartUpOpensCom1AndShowsWhatArrives)
{
    Start();
    EXPECT_EQ(core->Port(), PortState::Open);
    EXPECT_EQ(window.state, PortState::Open);
    Receive("OK\r\n", "OK(0D)(0A)");
    EXPECT_EQ(core->Model().RxCount(), 4);
}

// A stream refreshes the pane twenty times a second; when it pauses, what it
// brought since the last refresh is shown half an interval after that refresh
// rather than a whole one.
TEST_F(TerminalCoreTest, TheLastBytesOfAStreamAreShownWhenTheLinePauses)
{
    using terminal::RefreshPacer;
    Start();
    Receive("a", "a");
    loop.Advance(100ms);  // a quiet spell: the next bytes are shown at once
    device.DeviceSend("b");
    ASSERT_TRUE(loop.RunUntil([&] { return ReceivePane() == "ab"; }));
    device.DeviceSend("c");
    ASSERT_TRUE(loop.RunUntil([&] { return core->Model().RxCount() == 3; }));
    loop.RunPosted();
    EXPECT_EQ(ReceivePane(), "ab") << "held back: the pane was refreshed a moment ago";

    // A millisecond at a time, each time once the receiver has acted on it.
    std::chrono::milliseconds waited{0};
    while (ReceivePane() != "abc" && waited < RefreshPacer::kInterval) {
        loop.Advance(1ms);
        waited += 1ms;
        ASSERT_TRUE(loop.RunUntil([&] { return loop.clock.LastSleep().seen == loop.clock.Time(); }));
        loop.RunPosted();
    }
    EXPECT_EQ(ReceivePane(), "abc");
    EXPECT_EQ(waited, RefreshPacer::kInterval / 2);
    EXPECT_EQ(window.status, "RX:      3\tTX:      0") << "the count with the bytes it counts";
}

// A device that pauses after every burst while the window's thread is busy
// elsewhere: at most one notice of new bytes and one of a pause wait for it.
TEST_F(TerminalCoreTest, PausesWhileTheWindowIsBusyQueueOneNoticeAtMost)
{
    Start();
    Receive("a", "a");
    for (int burst = 0; burst < 5; ++burst) {
        device.DeviceSend("b");
        const std::int64_t count = 2 + burst;
        for (QDeadlineTimer safety(10000); core->Model().RxCount() < count && !safety.hasExpired();)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(core->Model().RxCount(), count);
        // The receiver notes the pause once the line has been quiet long enough.
        loop.clock.Advance(datapath::kPauseTime);
        for (QDeadlineTimer safety(10000);
             loop.clock.LastSleep().seen != loop.clock.Time() && !safety.hasExpired();)
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_LE(loop.Waiting(), 2u);
    ASSERT_TRUE(loop.RunUntil([&] { return ReceivePane() == "abbbbb"; }));
}

TEST_F(TerminalCoreTest, AMissingPortIsClosedWithItsReason)
{
    Start("/nonexistent/tarvik-core-test-com1");
    EXPECT_EQ(core->Port(), PortState::Closed);
    EXPECT_THAT(window.reason, testing::HasSubstr("does not exist"));
}

// ---- A ports file with a line left out ----

class PortsFileProblemTest : public TerminalCoreTest {
protected:
    // A file whose line 2 is left out: COM1 still comes from the variable.
    void SetUp() override { Write("# the bench\nCOM9 = /dev/ttyUSB0\n"); }
    void Write(const std::string& text) { std::ofstream(file) << text; }
    std::string Problem() const
    {
        return file.string() + ":2: \"COM9\" is not a port: the ports are COM1 to COM8 (line ignored)";
    }
    // Picks port `index` (0: COM1) and waits for its open to end.
    void Choose(int index)
    {
        terminal::LineChoice choice = core->Selections();
        choice.m_nPortSel = index;
        core->OnSettingSelect(choice);
        ASSERT_TRUE(loop.RunUntil([&] { return core->Port() != PortState::Opening; }));
    }

    FakeTree folder;  // a temporary folder of its own
    const std::filesystem::path file = folder.Root() / "ports.conf";
};

TEST_F(PortsFileProblemTest, ReachesTheLampsReasonOfTheOpenThatReadIt)
{
    Start({}, serial::KernelDeviceCalls(), file);
    // The port opens, and its green lamp says what was left out.
    EXPECT_EQ(window.state, PortState::Open);
    EXPECT_EQ(window.reason, Problem());
    EXPECT_EQ(core->PortReason(), Problem());

    // An open that fails says why first, then what was left out.
    Choose(1);
    EXPECT_EQ(window.state, PortState::Closed);
    EXPECT_EQ(window.reason, core->Link().LastError() + "; " + Problem());
    EXPECT_EQ(window.reason.rfind("COM2 (/nonexistent/tarvik-core-test)", 0), 0u) << window.reason;

    // Mended, the file says nothing at the next open.
    Write("# the bench\n");
    Choose(0);
    EXPECT_EQ(window.state, PortState::Open);
    EXPECT_EQ(window.reason, "");
}

TEST_F(PortsFileProblemTest, ReachesStandardErrorOncePerProcess)
{
    testing::internal::CaptureStderr();
    Start({}, serial::KernelDeviceCalls(), file);
    Choose(1);  // fails
    Choose(0);
    const int shows = window.portTargetShows;
    core->RefreshPortTargets();  // the tooltips' look-up reads the file too
    ASSERT_TRUE(loop.RunUntil([&] { return window.portTargetShows > shows; }));
    // A core of its own, in the same process, has nothing more to say about it.
    core.reset();
    Start({}, serial::KernelDeviceCalls(), file);
    const std::string standardError = testing::internal::GetCapturedStderr();

    const std::string line = "tarvik: " + Problem() + "\n";
    std::size_t times = 0;
    for (std::size_t at = standardError.find(line); at != std::string::npos; at = standardError.find(line, at + 1))
        ++times;
    EXPECT_EQ(times, 1u) << standardError;
    // The failed open's own reason is written as always, without the file's problem.
    EXPECT_THAT(standardError, testing::HasSubstr("tarvik: COM2 (/nonexistent/tarvik-core-test)"));
    EXPECT_THAT(standardError, testing::Not(testing::HasSubstr("; " + Problem())));
}

// ---- An edit of the receive pane stays unpulled until the next pull ----

struct PushPath {
    const char* name;
    void (TerminalCore::*operation)();
};

class UnpulledEditTest : public TerminalCoreTest, public testing::WithParamInterface<PushPath> {};

TEST_P(UnpulledEditTest, EveryPushPutsTheReceivedTextBack)
{
    Start();
    Receive("AB", "AB");
    TypeIntoReceivePane("typed");
    ASSERT_EQ(ReceivePane(), "typedAB");
    (core.get()->*GetParam().operation)();
    EXPECT_EQ(ReceivePane(), "AB");
    EXPECT_EQ(Received(), "AB");
}

INSTANTIATE_TEST_SUITE_P(Table, UnpulledEditTest,
                         testing::Values(PushPath{"ClearSend", &TerminalCore::OnClearSend},
                                         PushPath{"TypingIntoASettingsBox", &TerminalCore::OnSettingEdit},
                                         PushPath{"Push", &TerminalCore::Push}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TerminalCoreTest, TheSavedTextIsTheStoredOneNotAnUnpulledEdit)
{
    Start();
    Receive("AB", "AB");
    TypeIntoReceivePane("typed");
    EXPECT_EQ(Received(), "AB");
    core->OnOptionClicked();  // a pull
    EXPECT_EQ(Received(), "typedAB");
}

TEST_F(TerminalCoreTest, APullWhileBytesArriveKeepsThemAfterTheEdit)
{
    Start();
    Receive("AB", "AB");
    TypeIntoReceivePane("typed");
    device.DeviceSend("CD");
    // Received but not yet shown when the pull comes.
    ASSERT_TRUE(loop.RunUntil([&] { return core->Model().RxCount() == 4; }));
    core->OnSend();
    EXPECT_EQ(Received(), "typedABCD");
    Receive("E", "typedABCDE");
    EXPECT_EQ(Received(), "typedABCDE");
    EXPECT_EQ(core->Model().RxCount(), 5);
}

TEST_F(TerminalCoreTest, ClearingTheReceivePaneEmptiesBothTheFieldAndThePane)
{
    Start();
    Receive("AB", "AB");
    TypeIntoReceivePane("typed");
    core->OnClearReceive();
    EXPECT_EQ(ReceivePane(), "");
    EXPECT_EQ(Received(), "");
    Receive("C", "C");
}

// A match shown in the pane goes with the text a clear removed: the pane
// follows the end again, and the next search reads the new text.
TEST_F(TerminalCoreTest, ClearingTheReceivePaneLetsAMatchInViewGo)
{
    Start();
    Receive("OKERROR", "OKERROR");
    const auto find = [&] {
        const std::size_t before = window.findOutcomes.size();
        core->Finder().Find({QStringLiteral("ERROR"), false, terminal::FindDirection::Down}, 0, 0);
        EXPECT_TRUE(loop.RunUntil([&] { return window.findOutcomes.size() > before; }));
        return window.findOutcomes.back().kind;
    };
    ASSERT_EQ(find(), terminal::FindOutcome::Kind::Found);
    EXPECT_EQ(window.matches, std::vector<std::size_t>{2});
    EXPECT_TRUE(core->Finder().HoldingMatch());

    core->OnClearReceive();
    EXPECT_FALSE(core->Finder().HoldingMatch());
    EXPECT_EQ(window.follows, 1);
    Receive("OK", "OK");
    EXPECT_EQ(find(), terminal::FindOutcome::Kind::NotFound);
}

// ---- When the received bytes arrived ----

const datapath::Clock::WallTime kMorning = std::chrono::sys_days(std::chrono::year(2026) / 12 / 18) + 9h;

Arrival ReceivedAt(datapath::Clock::WallTime wall) { return {Arrival::Kind::Received, datapath::ArrivalAt(wall)}; }

// The pane's bytes keep their bursts' times through an edit, a push and a
// pull; typed bytes have none, and the text itself has no time in it.
TEST_F(TerminalCoreTest, ReceivedBytesKeepTheirBurstsTimeTypedOnesHaveNone)
{
    Start();
    const auto first = kMorning + 1234567us;
    const auto second = kMorning + 2s;
    ReceiveAt(first, "OK\r\n", "OK(0D)(0A)");
    ReceiveAt(second, "AB", "OK(0D)(0A)AB");
    EXPECT_EQ(PaneArrival(0), ReceivedAt(first));
    EXPECT_EQ(PaneArrival(9), ReceivedAt(first));
    EXPECT_EQ(PaneArrival(10), ReceivedAt(second));
    EXPECT_EQ(PaneArrival(12), Arrival{}) << "past the end";

    TypeIntoReceivePane("typed");
    EXPECT_EQ(PaneArrival(0), Arrival{});
    EXPECT_EQ(PaneArrival(4), Arrival{});
    EXPECT_EQ(PaneArrival(5), ReceivedAt(first));
    EXPECT_EQ(PaneArrival(15), ReceivedAt(second));

    // A push puts the stored text back, with its times.
    core->Push();
    ASSERT_EQ(ReceivePane(), "OK(0D)(0A)AB");
    EXPECT_EQ(PaneArrival(0), ReceivedAt(first));
    EXPECT_EQ(PaneArrival(10), ReceivedAt(second));

    // A pull takes the typed bytes into the stored text, without a time, and
    // the received bytes with theirs; a push brings both back.
    TypeIntoReceivePane("typed");
    core->Pull();
    EXPECT_EQ(Received(), "typedOK(0D)(0A)AB");
    EXPECT_EQ(core->Model().Store().ResidentArrival(0), Arrival{});
    EXPECT_EQ(core->Model().Store().ResidentArrival(5), ReceivedAt(first));
    core->OnClearSend();  // a push
    const auto third = kMorning + 3min;
    ReceiveAt(third, "Z", "typedOK(0D)(0A)ABZ");
    EXPECT_EQ(PaneArrival(2), Arrival{});
    EXPECT_EQ(PaneArrival(5), ReceivedAt(first));
    EXPECT_EQ(PaneArrival(15), ReceivedAt(second));
    EXPECT_EQ(PaneArrival(17), ReceivedAt(third));
    EXPECT_EQ(Received(), "typedOK(0D)(0A)ABZ");
}

TEST_F(TerminalCoreTest, AClearDropsTheTimesWithTheText)
{
    Start();
    ReceiveAt(kMorning, "AB", "AB");
    core->OnClearReceive();
    EXPECT_EQ(PaneArrival(0), Arrival{});
    EXPECT_EQ(core->Model().Store().ResidentArrival(0), Arrival{});
    ReceiveAt(kMorning + 1h, "C", "C");
    EXPECT_EQ(PaneArrival(0), ReceivedAt(kMorning + 1h));
}

// Bursts a minute apart in a store of small blocks: the early ones spill,
// and the pane, which holds slices of them, fetches their times on the
// store's thread. Saving and finding read the same text as ever.
TEST_F(TerminalCoreTest, TheTimesOfSpilledRowsComeBackFromTheDisk)
{
    TempFolder spill;
    receivedStore.blockSize = 256;
    receivedStore.memoryLimit = 1024;
    receivedStore.spillFolder = spill.Path().string();
    Start();
    std::string shown;
    for (int i = 0; i < 20; ++i) {
        const std::string burst = std::string(99, static_cast<char>('a' + i)) + "\n";
        shown += burst.substr(0, 99) + "(0A)";
        ReceiveAt(kMorning + 1min * i, burst, shown);
    }
    core->Model().Store().WaitForSpill();
    ASSERT_GT(core->Model().Store().SpilledBytes(), 0u);
    TypeIntoReceivePane("typed");
    EXPECT_EQ(PaneArrival(0), Arrival{});
    EXPECT_EQ(PaneArrival(5).kind, Arrival::Kind::OnDisk);

    std::promise<void> fetched;
    core->ReceivePane().PrefetchArrivals(0, SIZE_MAX, [&] { fetched.set_value(); });
    fetched.get_future().wait();
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < 20; ++i)
        rows.push_back(5 + i * 103);  // each burst's first byte, after the typed bytes
    std::vector<Arrival> arrivals(rows.size());
    EXPECT_TRUE(core->ReceivePane().ResidentArrivals(rows, arrivals));
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(arrivals[i], ReceivedAt(kMorning + 1min * i)) << i;

    EXPECT_EQ(Received(), shown);
    const std::size_t before = window.findOutcomes.size();
    core->Finder().Find({QStringLiteral("(0A)jjj"), false, terminal::FindDirection::Down}, 0, 0);
    ASSERT_TRUE(loop.RunUntil([&] { return window.findOutcomes.size() > before; }));
    EXPECT_EQ(window.matches.back(), 5 + 9 * 103 - 4);
}

TEST_F(TerminalCoreTest, AnEditedSendPaneIsSentAfterAPullOnly)
{
    Start();
    core->SendPane().Append("AT(0D)");
    core->SendPaneEdited();
    EXPECT_EQ(core->SendTextField(), "");
    core->OnSend();
    EXPECT_EQ(core->SendTextField(), "AT(0D)");
    EXPECT_EQ(device.DeviceReceive(3), "AT\r");
    // A push with the field unchanged leaves the pane as it is.
    core->OnSettingEdit();
    EXPECT_EQ(core->SendPane().Flatten(), "AT(0D)");
    core->OnClearSend();
    EXPECT_EQ(core->SendPane().Flatten(), "");
}

// ---- Sending ----

TEST_F(TerminalCoreTest, SendingWithThePortClosedStillCountsTheBytes)
{
    Start("/nonexistent/tarvik-core-test-com1");
    core->SendPane().Append("AT(0D)");
    core->SendPaneEdited();
    core->OnSend();
    EXPECT_EQ(window.status, "RX:      0\tTX:      3");
    core->OnAutoSendTick();
    EXPECT_EQ(window.status, "RX:      0\tTX:      6");
}

struct PeriodCase {
    const char* name;
    const char* text;
    int stored;  // the period after the pull
    bool failed;
    bool priorityRead;  // the check box after the period was pulled
};

class PeriodPullTest : public TerminalCoreTest, public testing::WithParamInterface<PeriodCase> {};

TEST_P(PeriodPullTest, StoresWhatItCanAndStopsAtAFailure)
{
    Start("/nonexistent/tarvik-core-test-com1");
    window.controls.sendPeriod = QString::fromUtf8(GetParam().text);
    window.controls.autoPriority = false;
    EXPECT_EQ(core->Pull(), !GetParam().failed);
    EXPECT_EQ(core->SendPeriod(), GetParam().stored);
    EXPECT_EQ(window.pullFailures.size(), GetParam().failed ? 1u : 0u);
    EXPECT_EQ(core->AutoPriority(), !GetParam().priorityRead);
}

INSTANTIATE_TEST_SUITE_P(Table, PeriodPullTest,
                         testing::Values(PeriodCase{"BlanksAround", " \t250 ", 250, false, true},
                                         PeriodCase{"Zero", "0", 0, true, false},
                                         PeriodCase{"NotANumber", "abc", 1000, true, false},
                                         PeriodCase{"Negative", "-5", -5, true, false},
                                         PeriodCase{"Largest", "90000", 90000, false, true},
                                         PeriodCase{"PastTheLargest", "90001", 90001, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AutoSendInterval, RunsAtThePeriodButNeverFasterThanTheSystemAndNeverWhenNegative)
{
    EXPECT_EQ(terminal::AutoSendInterval(true, 1000), 1000);
    EXPECT_EQ(terminal::AutoSendInterval(true, 1), terminal::kMinTimerPeriodMs);
    EXPECT_EQ(terminal::AutoSendInterval(true, 0), terminal::kMinTimerPeriodMs);
    EXPECT_EQ(terminal::AutoSendInterval(true, -5), std::nullopt);
    EXPECT_EQ(terminal::AutoSendInterval(false, 1000), std::nullopt);
}

TEST_F(TerminalCoreTest, ANewPeriodTakesEffectOnlyWhenAutoSendIsClickedAgain)
{
    Start("/nonexistent/tarvik-core-test-com1");
    window.controls.autoSend = true;
    core->OnAutoSend();
    EXPECT_EQ(window.autoSend, 1000);
    window.controls.sendPeriod = QStringLiteral("200");
    core->OnOptionClicked();
    EXPECT_EQ(window.autoSend, 1000);
    core->OnAutoSend();
    EXPECT_EQ(window.autoSend, 200);
}

// ---- The port ----

TEST_F(TerminalCoreTest, TheButtonClosesAndAnySettingReopens)
{
    Start();
    core->OnOpenClose();
    EXPECT_EQ(core->Port(), PortState::ClosedByUser);
    ASSERT_TRUE(loop.RunUntil([&] { return !core->Link().IsOpen(); }));
    terminal::LineChoice choice;
    choice.m_nBaudSel = 12;
    core->OnSettingSelect(choice);
    ASSERT_TRUE(loop.RunUntil([&] { return core->Port() == PortState::Open; }));
    EXPECT_EQ(core->Link().m_dwBaudRate, 115200u);
}

TEST_F(TerminalCoreTest, AnInvalidSelectionLeavesThePortClosedAndSaysSo)
{
    Start();
    terminal::LineChoice choice;
    choice.m_nBaudSel = -1;
    core->OnSettingSelect(choice);
    ASSERT_TRUE(loop.RunUntil([&] { return core->Port() != PortState::Opening; }));
    EXPECT_EQ(core->Port(), PortState::Closed);
    EXPECT_THAT(window.reason, testing::HasSubstr("设置无效"));
}

// A USB adapter stalled in a control transfer holds open() for seconds: the
// owner's thread goes on meanwhile, and a newer choice supersedes that open.
TEST_F(TerminalCoreTest, AnOpenThatHangsNeverHoldsTheWindowAndANewerChoiceWins)
{
    Gate stalled;
    const Gate::OpenAtExit release(stalled);
    serial::DeviceCalls calls = serial::KernelDeviceCalls();
    calls.open = [&stalled, open = calls.open](const char* path, int flags) {
        if (stalled.Arrivals() == 0)
            stalled.Pass();  // only the first open stalls
        return open(path, flags);
    };
    Make({}, calls);
    ASSERT_TRUE(stalled.WaitForArrivals());
    EXPECT_EQ(core->Port(), PortState::Opening);
    EXPECT_EQ(window.state, PortState::Opening);
    // The window answers: counters, a send, a pull.
    core->OnClearCounters();
    EXPECT_EQ(window.status, "RX:  0\t\tTX:  0");
    core->OnOptionClicked();

    terminal::LineChoice faster;
    faster.m_nBaudSel = 12;
    core->OnSettingSelect(faster);
    stalled.Open();
    ASSERT_TRUE(loop.RunUntil([&] { return core->Port() == PortState::Open; }));
    EXPECT_EQ(core->Link().m_dwBaudRate, 115200u) << "the older open's answer was stale";
    Receive("OK", "OK");
}

TEST_F(TerminalCoreTest, ADeviceThatHangsUpIsLostWithTextAndCountersKept)
{
    Start();
    Receive("AB", "AB");
    device.CloseMaster();
    ASSERT_TRUE(loop.RunUntil([&] { return core->Port() == PortState::Lost; }));
    EXPECT_THAT(window.reason, testing::HasSubstr("设备已断开"));
    EXPECT_EQ(Received(), "AB");
    EXPECT_EQ(core->Model().RxCount(), 2);
    core->OnOpenClose();  // the closed look: the button opens
    ASSERT_TRUE(loop.RunUntil([&] { return core->Port() != PortState::Opening; }));
}

// COM1 on a serial server: the server going away is a device lost, and the
// port opens again by itself once the server answers, text and counters kept;
// not after the user's own close.
TEST_F(TerminalCoreTest, AServerThatGoesIsLostAndReconnectsByItselfUnlessTheUserClosed)
{
    ASSERT_TRUE(Ser2netServer::Installed()) << "ser2net is missing: scripts/deps.sh installs it";
    Ser2netServer server(device.SlavePath(), Ser2netServer::Accepter::Rfc2217);
    ASSERT_TRUE(server.Running());
    Start(server.Url());
    ASSERT_EQ(core->Port(), PortState::Open) << window.reason;
    Receive("AB", "AB");

    server.Stop();
    ASSERT_TRUE(loop.RunUntil([&] { return core->Port() == PortState::Lost; }));
    EXPECT_THAT(window.reason,
                testing::HasSubstr("设备已断开 (device disconnected): the server closed the connection"));
    EXPECT_EQ(Received(), "AB");
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(loop.RunUntil([&] { return core->Port() == PortState::Open; }, 30s)) << window.reason;
    Receive("CD", "ABCD");
    EXPECT_EQ(core->Model().RxCount(), 4);

    core->OnOpenClose();
    ASSERT_TRUE(loop.RunUntil([&] { return core->Port() == PortState::ClosedByUser; }));
    server.Stop();
    ASSERT_TRUE(server.Start());
    loop.RunUntil([] { return false; }, 3s);
    EXPECT_EQ(core->Port(), PortState::ClosedByUser);
}

}  // namespace

// ---- Control of the line ----

namespace {

class LineControlTest : public TerminalCoreTest {
protected:
    void StartWithModem()
    {
        serial::DeviceCalls calls = serial::KernelDeviceCalls();
        calls.modem = modem.Calls();
        Start({}, calls);
        ASSERT_EQ(core->Port(), PortState::Open);
    }
    bool Settled(const std::function<bool()>& condition) { return loop.RunUntil(condition); }
    void ChooseBaud(int index)
    {
        terminal::LineChoice choice = core->Selections();
        choice.m_nBaudSel = index;
        core->OnSettingSelect(choice);
        ASSERT_TRUE(loop.RunUntil([&] { return core->Port() != PortState::Opening; }));
    }
    TtySettings DeviceSettings()
    {
        TtySettings settings;
        EXPECT_TRUE(ReadTtySettings(device.Master(), settings));
        return settings;
    }

    FakeModem modem;
};

TEST_F(LineControlTest, CommandsNeedAnOpenPort)
{
    Start("/nonexistent/tarvik-core-test-com1");
    ASSERT_EQ(core->Port(), PortState::Closed);
    core->OnToggleDtr();
    core->OnBreak();
    core->OnFlowControl(serial::FlowControl::None);
    EXPECT_FALSE(window.line.open);
    EXPECT_TRUE(window.line.dtr);
    EXPECT_FALSE(window.line.breaking);
    EXPECT_FALSE(window.line.modem.lines.has_value());
}

TEST_F(LineControlTest, TheFlowChoiceHoldsForThePortThroughReopens)
{
    Start();
    EXPECT_EQ(window.line.flow, serial::FlowControl::XonXoff);
    Receive("A", "A");
    core->OnFlowControl(serial::FlowControl::None);
    ASSERT_TRUE(Settled([&] { return window.line.flow == serial::FlowControl::None; }));
    EXPECT_FALSE(DeviceSettings().xonXoff);
    EXPECT_EQ(core->Port(), PortState::Open);
    Receive("\x11\x13", "A(11)(13)");
    EXPECT_EQ(core->Model().RxCount(), 3) << "the switch kept the count, and the bytes are data";

    ChooseBaud(7);
    EXPECT_EQ(core->Port(), PortState::Open);
    EXPECT_EQ(window.line.flow, serial::FlowControl::None) << "a settings change keeps it";
    EXPECT_FALSE(DeviceSettings().xonXoff);
}

TEST_F(LineControlTest, ABreakAskedForAgainWhileOneIsUnderWayIsIgnored)
{
    StartWithModem();
    core->OnBreak();
    core->OnBreak();
    EXPECT_TRUE(window.line.breaking);
    ASSERT_THAT(modem.WaitForLog(3), testing::ElementsAre("DTR on", "RTS on", "break on"));
    ASSERT_TRUE(loop.RunUntil([&] {
        loop.Advance(50ms);
        return !window.line.breaking;
    }));
    core->OnPulseDtr();
    core->OnPulseDtr();
    ASSERT_TRUE(loop.RunUntil([&] {
        loop.Advance(50ms);
        return !window.line.pulsing;
    }));
    EXPECT_THAT(modem.Log(), testing::ElementsAre("DTR on", "RTS on", "break on", "break off", "DTR off", "DTR on"));
}

TEST_F(LineControlTest, DtrAndRtsShowWhatWasSetUntilThePortCloses)
{
    StartWithModem();
    core->OnToggleDtr();
    core->OnToggleRts();
    EXPECT_FALSE(window.line.dtr);
    EXPECT_FALSE(window.line.rts);
    EXPECT_THAT(modem.WaitForLog(4), testing::ElementsAre("DTR on", "RTS on", "DTR off", "RTS off"));
    ChooseBaud(7);
    EXPECT_TRUE(window.line.dtr) << "raised again by the reopen";
    EXPECT_TRUE(window.line.rts);
}

TEST_F(LineControlTest, ARefusedCommandIsSaidAndThePortStaysOpen)
{
    Start();  // a pseudo-terminal has no DTR
    core->OnToggleDtr();
    ASSERT_TRUE(Settled([&] { return !window.lineProblems.empty(); }));
    EXPECT_THAT(window.lineProblems[0], testing::HasSubstr("has no modem control lines"));
    EXPECT_TRUE(window.line.dtr) << "shown as it is, not as asked";
    EXPECT_EQ(core->Port(), PortState::Open);
    Receive("after", "after");
}

TEST_F(LineControlTest, TheStatusLinesReachTheWindow)
{
    modem.SetStatusLines(TIOCM_DSR);
    StartWithModem();
    ASSERT_TRUE(Settled([&] { return window.line.modem.lines.has_value(); }));
    EXPECT_EQ(window.line.modem.lines, (serial::ModemLines{false, true, false, false}));
    ASSERT_TRUE(modem.WaitForWaiter());
    modem.SetStatusLines(TIOCM_CTS | TIOCM_CD);
    ASSERT_TRUE(Settled([&] { return window.line.modem.lines == serial::ModemLines{true, false, true, false}; }));
    core->OnOpenClose();
    EXPECT_FALSE(window.line.modem.lines.has_value()) << "unknown while closed";
}

TEST_F(LineControlTest, APseudoTerminalsStatusLinesAreUnknown)
{
    Start();
    ASSERT_TRUE(Settled([&] { return window.line.modem.unknown != "not read yet"; }));
    EXPECT_FALSE(window.line.modem.lines.has_value());
    EXPECT_THAT(window.line.modem.unknown, testing::HasSubstr("no modem status lines"));
}

// ---- The log of received bytes ----

using datapath::ReceiveLog;

std::string RenderingOf(const std::string& bytes, datapath::Rendering mode)
{
    std::string rendering;
    datapath::AppendRendering(rendering, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), mode);
    return rendering;
}

class ReceiveLogCoreTest : public TerminalCoreTest {
protected:
    // The device sends `bytes` a piece at a time; once the core has counted
    // a piece, the clock moves on.
    void Stream(const std::string& bytes)
    {
        std::int64_t counted = core->Model().RxCount();
        for (std::size_t done = 0; done < bytes.size(); done += 2000) {
            const std::string piece = bytes.substr(done, 2000);
            device.DeviceSend(piece);
            counted += static_cast<std::int64_t>(piece.size());
            ASSERT_TRUE(loop.RunUntil([&] { return core->Model().RxCount() == counted; }))
                << core->Model().RxCount() << " of " << counted;
            loop.Advance(20ms);
        }
    }
    // The end of the `count`th log, once the core has heard of it; the clock
    // moves on meanwhile, so that what the log holds is written.
    std::optional<ReceiveLog::End> EndOfLog(std::size_t count = 1)
    {
        if (!loop.RunUntil([&] {
                loop.Advance(100ms);
                return window.logEnds.size() >= count;
            }))
            return std::nullopt;
        return window.logEnds[count - 1].second;
    }
    // Stops the log, and waits for the `count`th end.
    std::optional<ReceiveLog::End> StopLog(std::size_t count = 1)
    {
        core->StopLog();
        EXPECT_EQ(core->Log(), nullptr) << "the window offers a new log at once";
        return EndOfLog(count);
    }
    std::string Logged() { return FileContents(path).value_or("<missing>"); }

    TempFolder folder;
    const std::string path = folder.File("received.log");
};

TEST_F(ReceiveLogCoreTest, ARawLogHoldsEveryByteAsItCameThroughAReopenAndALostDevice)
{
    Start();
    core->StartLog(path, ReceiveLog::Form::Raw, ReceiveLog::Opening::New);
    const std::string first = EveryByteValue(40);
    const std::string second = EveryByteValue(40).substr(77);
    Stream(first);
    terminal::LineChoice faster = core->Selections();
    faster.m_nBaudSel = 12;
    core->OnSettingSelect(faster);  // the port is opened again
    ASSERT_TRUE(loop.RunUntil([&] { return core->Port() == PortState::Open; }));
    Stream(second);
    device.CloseMaster();
    ASSERT_TRUE(loop.RunUntil([&] { return core->Port() == PortState::Lost; }));
    ASSERT_NE(core->Log(), nullptr) << "a lost device does not end the log";
    EXPECT_TRUE(window.logEnds.empty());
    const std::optional<ReceiveLog::End> end = StopLog();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->why, ReceiveLog::End::Why::Stopped);
    EXPECT_EQ(end->written, first.size() + second.size());
    EXPECT_EQ(window.logEnds[0].first, path);
    EXPECT_TRUE(Logged() == first + second) << "the log differs from what came, size " << Logged().size();
}

// The text log shows each burst as the pane shows it, whichever view that
// is, after its time: its lines read back to the bytes, in order, in time.
class TextLogTest : public ReceiveLogCoreTest, public testing::WithParamInterface<datapath::Rendering> {};

TEST_P(TextLogTest, ItsLinesReadBackToTheBytesWithTheirTimesInOrder)
{
    const datapath::Rendering view = GetParam();
    Start();
    window.controls.hexDisplay = view == datapath::Rendering::Hex;
    core->OnOptionClicked();
    // The bursts' times are the receiver's, read from the clock's wall time.
    const auto wallBefore = std::chrono::system_clock::now();
    loop.clock.SetWallTime(wallBefore);
    core->StartLog(path, ReceiveLog::Form::Text, ReceiveLog::Opening::New);
    const std::string stream = EveryByteValue(30);
    Stream(stream);
    ASSERT_TRUE(StopLog());
    const std::optional<std::vector<LogLine>> lines = ParseLogLines(Logged());
    ASSERT_TRUE(lines) << "not all lines are time and rendering: " << Logged().substr(0, 200);
    ASSERT_GT(lines->size(), 1u);
    std::string rendering;
    std::string bytes;
    for (std::size_t i = 0; i < lines->size(); ++i) {
        const LogLine& line = (*lines)[i];
        rendering += line.rendering;
        bytes += BytesOfRendering(line.rendering, view);
        if (i > 0) {
            EXPECT_GE(line.time, (*lines)[i - 1].time) << "line " << i;
        }
    }
    EXPECT_GE(lines->front().time, std::chrono::floor<std::chrono::seconds>(wallBefore));
    EXPECT_GT(lines->back().time, lines->front().time) << "the clock moved while the bytes came";
    EXPECT_TRUE(rendering == RenderingOf(stream, view)) << "not what the pane shows";
    EXPECT_TRUE(rendering == Received()) << "not what the pane shows";
    EXPECT_TRUE(bytes == stream) << "the lines do not read back to the bytes";
}

INSTANTIATE_TEST_SUITE_P(EachView, TextLogTest,
                         testing::Values(datapath::Rendering::EscapedText, datapath::Rendering::Hex),
                         [](const testing::TestParamInfo<datapath::Rendering>& info) {
                             return info.param == datapath::Rendering::Hex ? "Hex" : "EscapedText";
                         });

// The disk fills after some bytes: the log ends and says why, and the
// capture goes on without losing a byte.
TEST_F(ReceiveLogCoreTest, ADiskThatFillsEndsTheLogAndTheCaptureGoesOn)
{
    constexpr std::size_t kRoom = 10000;
    auto used = std::make_shared<std::size_t>(0);
    logOptions.write = [used](int fd, const void* bytes, std::size_t count) -> ssize_t {
        if (*used == kRoom) {
            errno = ENOSPC;
            return -1;
        }
        const ssize_t n = ::write(fd, bytes, std::min(count, kRoom - *used));
        *used += static_cast<std::size_t>(std::max<ssize_t>(n, 0));
        return n;
    };
    Start();
    core->StartLog(path, ReceiveLog::Form::Raw, ReceiveLog::Opening::New);
    const std::string stream = EveryByteValue(100);
    Stream(stream);
    const std::optional<ReceiveLog::End> end = EndOfLog();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->why, ReceiveLog::End::Why::WriteFailed);
    EXPECT_EQ(end->error, ENOSPC);
    EXPECT_EQ(end->written, kRoom);
    EXPECT_EQ(core->Log(), nullptr);
    EXPECT_TRUE(Logged() == stream.substr(0, kRoom)) << "not the start of the stream";
    EXPECT_EQ(core->Model().RxCount(), static_cast<std::int64_t>(stream.size()));
    EXPECT_TRUE(Received() == RenderingOf(stream, datapath::Rendering::EscapedText));
}

TEST_F(ReceiveLogCoreTest, AFileThatDoesNotOpenIsSaidAndTheLogIsOver)
{
    Start();
    core->StartLog(folder.File("no-such-folder/received.log"), ReceiveLog::Form::Raw, ReceiveLog::Opening::New);
    const std::optional<ReceiveLog::End> end = EndOfLog();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->why, ReceiveLog::End::Why::OpenFailed);
    EXPECT_EQ(end->error, ENOENT);
    EXPECT_EQ(core->Log(), nullptr);
    Receive("still", "still");
}

// A new log ends the one running; both ends are heard of, and each file
// holds what came while it ran.
TEST_F(ReceiveLogCoreTest, ANewLogTakesOverFromTheOneRunning)
{
    Start();
    core->StartLog(path, ReceiveLog::Form::Raw, ReceiveLog::Opening::New);
    Stream("first");
    const std::string next = folder.File("next.log");
    core->StartLog(next, ReceiveLog::Form::Raw, ReceiveLog::Opening::New);
    Stream("second");
    ASSERT_TRUE(StopLog(2));
    EXPECT_EQ(Logged(), "first");
    EXPECT_EQ(FileContents(next), "second");
}

}  // namespace
