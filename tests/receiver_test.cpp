// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The receiver thread against a pseudo-terminal device: order and batching of
// received bytes, the priority levels in simulated time, stopping, a device
// that goes away, and the hand-off of the received text to another thread (run
// under TSan too).
#include "datapath/receive_model.h"
#include "datapath/receiver.h"
#include "link/serial_link.h"
#include "fake_clock.h"
#include "gate.h"
#include "pty_pair.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using serial::CSerialLink;

using datapath::Clock;
using datapath::Priority;
using datapath::Receiver;
using namespace std::chrono_literals;

namespace {

// Polls `condition` until it holds or a generous deadline passes.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds deadline = 10s)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::string RandomBytes(std::size_t size)
{
    std::mt19937 rng(7);
    std::string bytes(size, '\0');
    for (char& b : bytes) {
        // XON and XOFF are flow control on the line, not data.
        do
            b = static_cast<char>(rng() & 0xFF);
        while (b == 0x11 || b == 0x13);
    }
    return bytes;
}

// COM1 on a pseudo-terminal, for tests that make a receiver of their own.
struct Com1OnPty {
    bool Open()
    {
        link.m_nPort = 1;
        return link.Open();
    }
    PtyPair device;
    ScopedPortMapping mapping{1, device.SlavePath()};
    CSerialLink link;
};

Clock::TimePoint At(Clock::Duration sinceZero) { return Clock::TimePoint{} + sinceZero; }

// The link opens a pseudo-terminal; time comes from a clock that the test moves.
class ReceiverTest : public testing::Test {
protected:
    void SetUp() override
    {
        link.m_nPort = 1;
        link.m_nParity = 0;
        ASSERT_TRUE(link.Open()) << link.LastError();
    }
    void TearDown() override
    {
        receiver.Stop();
        link.Close();
    }

    std::string Received()
    {
        std::lock_guard lock(mutex);
        return received;
    }

    void Send(const std::string& bytes)
    {
        sent += bytes.size();
        device.DeviceSend(bytes);
    }

    // Waits until the receiver has taken every byte sent and then gone to
    // sleep having seen the clock's present time: its level is then the one
    // that time gives.
    bool Settled()
    {
        return Eventually([&] {
            return Received().size() == sent && clock.Sleeps() > sleepsAtLastBatch.load() &&
                   clock.LastSleep().seen == clock.Time();
        });
    }

    // The level once the receiver has seen `quiet` more time pass.
    Priority LevelAfter(Clock::Duration quiet)
    {
        EXPECT_TRUE(Settled());
        clock.Advance(quiet);
        EXPECT_TRUE(Settled());
        return receiver.CurrentPriority();
    }

    void Collect(const std::uint8_t* bytes, std::size_t count, datapath::ArrivalTime arrival)
    {
        std::lock_guard lock(mutex);
        received.append(reinterpret_cast<const char*>(bytes), count);
        largestBatch = std::max(largestBatch, count);
        arrivals.push_back(arrival);
        sleepsAtLastBatch = clock.Sleeps();
    }

    // Brings the receiver into a gather: a trickle of 64 bytes 2.5 ms after
    // the first byte.
    void StartTrickle()
    {
        Send("a");
        ASSERT_TRUE(Settled());
        clock.Advance(2500us);
        ASSERT_TRUE(Settled());
        Send(std::string(64, 't'));
        ASSERT_TRUE(Settled());
        ASSERT_EQ(clock.LastSleep().deadline, clock.Time() + 10ms) << "a trickle gathers";
    }

    PtyPair device;
    ScopedPortMapping mapping{1, device.SlavePath()};
    CSerialLink link;
    FakeClock clock;
    std::mutex mutex;
    std::string received;
    std::size_t sent = 0;
    std::size_t largestBatch = 0;
    std::vector<datapath::ArrivalTime> arrivals;  // of each burst
    std::atomic<long> sleepsAtLastBatch{0};
    std::atomic<int> lostCalls{0};
    Receiver receiver{link, [this](const std::uint8_t* bytes, std::size_t count, datapath::ArrivalTime arrival) {
                          Collect(bytes, count, arrival);
                      },
                      [this] { ++lostCalls; }, clock};
};

TEST_F(ReceiverTest, DeliversEveryByteInOrderInBurstsOfWholePasses)
{
    const std::string bytes = RandomBytes(100000);
    receiver.Start();
    Send(bytes);
    ASSERT_TRUE(Eventually([&] { return Received().size() >= bytes.size(); }));
    EXPECT_EQ(Received(), bytes);
    EXPECT_LE(largestBatch, Receiver::kBurstSize);
    EXPECT_EQ(Receiver::kBurstSize % datapath::ReceiveModel::kPassSize, 0u);
}

// A burst carries the wall time at which the receiver read it, to the
// millisecond; the clock stands still while each one is on its way.
TEST_F(ReceiverTest, EachBurstCarriesTheWallTimeItWasReadAt)
{
    const auto day = std::chrono::sys_days(std::chrono::year(2027) / 3 / 1);
    clock.SetWallTime(day + 8h + 1234567us);
    receiver.Start();
    Send("one");
    ASSERT_TRUE(Settled());
    clock.Advance(1500ms);
    Send("two");
    ASSERT_TRUE(Settled());

    std::lock_guard lock(mutex);
    ASSERT_EQ(received, "onetwo");
    ASSERT_GE(arrivals.size(), 2u);
    // The millisecond it falls in, not the nearest one.
    EXPECT_EQ(arrivals.front(), day + 8h + 1234ms);
    EXPECT_EQ(arrivals.back(), day + 8h + 2734ms);
}

// 5000 bytes waiting at once: more than the kernel hands over in one read.
// The pane's text is the rendering of 250 passes of 20 bytes, one after
// another, with auto-clear emptying the text between passes.
class BurstOnTheLineTest : public testing::TestWithParam<datapath::ReceiveModel::DisplayOptions> {};

TEST_P(BurstOnTheLineTest, ShowsWhatPassesOfTwentyWould)
{
    using datapath::ReceiveModel;
    Com1OnPty line;
    ASSERT_TRUE(line.Open()) << line.link.LastError();
    auto& [device, mapping, link] = line;
    ReceiveModel model;
    const ReceiveModel::DisplayOptions options = GetParam();
    model.SetOptions(options);
    Receiver receiver(
        link,
        [&](const std::uint8_t* bytes, std::size_t count, datapath::ArrivalTime arrival) {
            model.ShowReceived(bytes, count, arrival);
        },
        nullptr);
    const std::string burst = RandomBytes(5000);
    device.DeviceSend(burst);  // all in the kernel before the receiver first looks
    receiver.Start();
    ASSERT_TRUE(Eventually([&] { return model.RxCount() == 5000; }));
    receiver.Stop();

    std::string expected;
    for (std::size_t done = 0; done < burst.size(); done += ReceiveModel::kPassSize) {
        if (options.autoClear && expected.size() > ReceiveModel::kAutoClearThreshold)
            expected.clear();
        datapath::AppendRendering(expected, reinterpret_cast<const std::uint8_t*>(burst.data()) + done,
                                  ReceiveModel::kPassSize,
                                  options.hex ? datapath::Rendering::Hex : datapath::Rendering::EscapedText);
    }
    EXPECT_EQ(model.Snapshot().Read(0, SIZE_MAX), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, BurstOnTheLineTest,
                         testing::Values(datapath::ReceiveModel::DisplayOptions{true, false, false},
                                         datapath::ReceiveModel::DisplayOptions{true, true, false},
                                         datapath::ReceiveModel::DisplayOptions{true, true, true}),
                         [](const auto& info) {
                             return std::string(info.param.hex ? "Hex" : "Escaped") +
                                    (info.param.autoClear ? "AutoClear" : "");
                         });

TEST_F(ReceiverTest, PriorityFollowsTheTraffic)
{
    receiver.Start();
    EXPECT_EQ(receiver.CurrentPriority(), Priority::BelowNormal);
    Send("a");
    ASSERT_TRUE(Settled());
    EXPECT_EQ(receiver.CurrentPriority(), Priority::Normal);
    EXPECT_EQ(LevelAfter(4s), Priority::Lowest);
    Send("b");
    ASSERT_TRUE(Settled());
    EXPECT_EQ(receiver.CurrentPriority(), Priority::Normal);
    EXPECT_EQ(Received(), "ab");
}

// The level after each quiet step that follows a byte received at `start`.
struct QuietStep {
    Clock::Duration quiet;
    Priority level;
};
struct QuietCase {
    const char* name;
    Clock::Duration start;
    std::vector<QuietStep> steps;
};

class QuietTimeTest : public ReceiverTest, public testing::WithParamInterface<QuietCase> {};

TEST_P(QuietTimeTest, CountsOnTheSecondsFieldOnly)
{
    clock.Set(At(GetParam().start));
    receiver.Start();
    Send("x");
    ASSERT_TRUE(Settled());
    ASSERT_EQ(receiver.CurrentPriority(), Priority::Normal);
    int step = 0;
    for (const QuietStep& s : GetParam().steps)
        EXPECT_EQ(LevelAfter(s.quiet), s.level) << "after step " << ++step;
}

const QuietCase kQuietCases[] = {
    {"ThreeSecondsAreNotEnough", 10s, {{3s, Priority::Normal}, {1s, Priority::Lowest}}},
    {"AcrossTheMinute", 58s, {{3s, Priority::Normal}, {1s, Priority::Lowest}}},
    {"AFullMinuteLooksLikeNone", 10s, {{60s, Priority::Normal}, {3s, Priority::Normal}, {1s, Priority::Lowest}}},
    {"LowestStaysThroughTheBlindMinute", 10s, {{4s, Priority::Lowest}, {56s, Priority::Lowest}}},
};

INSTANTIATE_TEST_SUITE_P(Table, QuietTimeTest, testing::ValuesIn(kQuietCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An idle thread looks at the clock only when the quiet time can have passed
// 3 seconds; once at the lowest level it sleeps with no time-out at all.
TEST_F(ReceiverTest, AQuietLineSleepsUntilTheDeadlineThenWithNoTimeOut)
{
    clock.Set(At(10300ms));
    receiver.Start();
    Send("x");
    ASSERT_TRUE(Settled());
    EXPECT_EQ(clock.LastSleep().deadline, At(14s));
    EXPECT_EQ(LevelAfter(3699ms), Priority::Normal);
    EXPECT_EQ(clock.LastSleep().deadline, At(14s));
    EXPECT_EQ(LevelAfter(1ms), Priority::Lowest);
    EXPECT_EQ(clock.LastSleep().deadline, Clock::TimePoint::max());

    Send("wake");
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Received(), "xwake");
    EXPECT_EQ(receiver.CurrentPriority(), Priority::Normal);
}

TEST_F(ReceiverTest, WithAutomaticPriorityOffTheLevelStaysWhereItWasSet)
{
    receiver.SetAutoPriority(false);
    receiver.Start();
    receiver.SetPriority(Priority::AboveNormal);
    Send("data");
    ASSERT_TRUE(Settled());
    EXPECT_EQ(clock.LastSleep().deadline, Clock::TimePoint::max()) << "time has nothing to change";
    EXPECT_EQ(LevelAfter(30s), Priority::AboveNormal);
}

TEST_F(ReceiverTest, SwitchingAutomaticPriorityOnWakesASleepingReceiver)
{
    receiver.SetAutoPriority(false);
    receiver.Start();
    EXPECT_EQ(LevelAfter(30s), Priority::BelowNormal);
    receiver.SetAutoPriority(true);
    ASSERT_TRUE(Eventually([&] { return receiver.CurrentPriority() == Priority::Lowest; }));
}

TEST_F(ReceiverTest, PriorityChangesNeedARunningReceiver)
{
    receiver.SetPriority(Priority::AboveNormal);
    EXPECT_EQ(receiver.CurrentPriority(), Priority::BelowNormal);
    receiver.Start();
    receiver.Stop();
    EXPECT_FALSE(receiver.IsRunning());
    receiver.SetPriority(Priority::AboveNormal);
    EXPECT_NE(receiver.CurrentPriority(), Priority::AboveNormal);
}

TEST_F(ReceiverTest, RestartBeginsBelowNormalAndNeverRunsTwoReceivers)
{
    receiver.Start();
    Send("1");
    ASSERT_TRUE(Eventually([&] { return receiver.CurrentPriority() == Priority::Normal; }));
    receiver.Start();
    EXPECT_EQ(receiver.CurrentPriority(), Priority::BelowNormal);
    Send("2");
    ASSERT_TRUE(Eventually([&] { return Received() == "12"; }));
}

// While the receiver gathers, the line floods: the look that follows takes a
// whole burst and a short tail, and the kernel may have held the device back,
// so no rate can be told from it and the line is read again at once. A look
// judged by its short last read would have gathered again for 10 ms, while
// the flood waited.
TEST_F(ReceiverTest, ALookThatFilledABurstLooksAgainAtOnce)
{
    receiver.Start();
    StartTrickle();
    const std::string flood = RandomBytes(Receiver::kBurstSize + 10);
    Send(flood);
    ASSERT_TRUE(Eventually([&] { return device.SlaveWaiting() == flood.size(); }));
    clock.Advance(10ms);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(clock.LastSleep().deadline, At(14s)) << "it waits for bytes, not out a gather";
    EXPECT_EQ(Received(), "a" + std::string(64, 't') + flood);
}

// A spinning loop reads the clock on every pass; a sleeping one not at all
// while the clock stands still.
TEST_F(ReceiverTest, AQuietLineAndALostDeviceDoNotSpin)
{
    receiver.Start();
    ASSERT_TRUE(Settled());
    long reads = clock.Reads();
    std::this_thread::sleep_for(200ms);
    EXPECT_LE(clock.Reads() - reads, 1);

    device.CloseMaster();
    ASSERT_TRUE(Eventually([&] { return lostCalls.load() == 1; }));
    reads = clock.Reads();
    std::this_thread::sleep_for(200ms);
    EXPECT_LE(clock.Reads() - reads, 1);
    EXPECT_EQ(LevelAfter(4s), Priority::Lowest);
    EXPECT_EQ(lostCalls.load(), 1);
}

// A read finds the device gone before any wait sees it hang up; the waits
// that follow no longer poll it, and have no time-out.
TEST_F(ReceiverTest, ADeviceThatHungUpBeforeTheFirstReadIsReportedOnce)
{
    device.CloseMaster();
    receiver.Start();
    ASSERT_TRUE(Eventually([&] { return lostCalls.load() == 1; }));
    EXPECT_EQ(LevelAfter(4s), Priority::Lowest);
    EXPECT_EQ(lostCalls.load(), 1);
}

// ---- Pauses ----

// The same line and clock, with a receiver that tells of every pause.
class PauseTest : public ReceiverTest {
protected:
    void TearDown() override
    {
        pausing.Stop();
        ReceiverTest::TearDown();
    }
    std::atomic<int> pauses{0};
    Receiver pausing{link, [this](const std::uint8_t* bytes, std::size_t count, datapath::ArrivalTime arrival) {
                          Collect(bytes, count, arrival);
                      },
                     [this] { ++lostCalls; }, clock, [this] { ++pauses; }};
};

TEST_F(PauseTest, IsToldOnceWhenTheLineHasGivenNothingForThePauseTime)
{
    using datapath::kPauseTime;
    pausing.Start();
    ASSERT_TRUE(Settled());
    EXPECT_EQ(pauses.load(), 0) << "no stream, no pause";
    Send("x");
    ASSERT_TRUE(Settled());
    EXPECT_EQ(clock.LastSleep().deadline, clock.Time() + kPauseTime);
    clock.Advance(kPauseTime - 1ms);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(pauses.load(), 0);
    clock.Advance(1ms);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(pauses.load(), 1);
    EXPECT_EQ(clock.LastSleep().deadline, At(14s)) << "then it sleeps as a quiet line does";
    clock.Advance(1s);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(pauses.load(), 1) << "once per pause";

    Send("y");
    ASSERT_TRUE(Settled());
    clock.Advance(kPauseTime);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(pauses.load(), 2);
}

// A gather that finds nothing has left the line alone longer than the pause
// time already: the pause is told then, with no wake-up of its own.
TEST_F(PauseTest, ATrickleThatStopsIsToldAtTheEndOfItsGather)
{
    pausing.Start();
    StartTrickle();
    EXPECT_EQ(pauses.load(), 0);
    clock.Advance(10ms);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(pauses.load(), 1);
    EXPECT_EQ(clock.LastSleep().deadline, At(14s));
}

// At the lowest level the thread sleeps with no time-out; Stop must wake it.
TEST_F(ReceiverTest, StopEndsTheThreadEvenAtTheLowestLevel)
{
    receiver.Start();
    ASSERT_EQ(LevelAfter(4s), Priority::Lowest);
    ASSERT_EQ(clock.LastSleep().deadline, Clock::TimePoint::max());
    receiver.Stop();
    EXPECT_FALSE(receiver.IsRunning());
}

// A flood faster than a stalled disk holds the receiver in the display pass,
// waiting for the spill to catch up; stopping it must not wait for the disk.
TEST(ReceiverStop, DoesNotWaitForAStalledSpill)
{
    Com1OnPty line;
    ASSERT_TRUE(line.Open()) << line.link.LastError();
    auto& [device, mapping, link] = line;
    Gate disk;
    datapath::ReceiveStore::Options options;
    options.blockSize = 1024;
    options.memoryLimit = 1024;  // a writer waits past 3 blocks
    options.spillFolder = testing::TempDir();
    options.spillCalls.write = [&disk, write = options.spillCalls.write](int fd, const char* data, std::size_t length,
                                                                         std::int64_t offset) {
        disk.Pass();
        return write(fd, data, length, offset);
    };
    datapath::ReceiveModel model(options);
    const Gate::OpenAtExit release(disk);
    Receiver receiver(
        link,
        [&](const std::uint8_t* bytes, std::size_t count, datapath::ArrivalTime arrival) {
            model.ShowReceived(bytes, count, arrival, receiver.StopToken());
        },
        nullptr);
    receiver.Start();
    // More than one burst, and still within the pseudo-terminal's buffer.
    const std::string flood(2 * Receiver::kBurstSize + 1000, 'a');
    device.DeviceSend(flood);
    ASSERT_TRUE(disk.WaitForArrivals());
    ASSERT_TRUE(Eventually([&] { return model.Snapshot().Size() > 3 * options.blockSize; }));
    ASSERT_LT(model.RxCount(), static_cast<std::int64_t>(flood.size())) << "the receiver is held";

    auto stopping = std::async(std::launch::async, [&] { receiver.Stop(); });
    // Only a receiver that waits for the disk makes this wait last.
    const bool prompt = stopping.wait_for(10s) == std::future_status::ready;
    disk.Open();
    stopping.get();
    EXPECT_TRUE(prompt);
}

// The receiver thread runs the display pass while another thread takes updates,
// clears and pulls, as the window does; the text the other side assembles must
// be exactly the rendering of everything received.
TEST(ReceiveHandOff, AnotherThreadSeesEveryRenderedByteOnce)
{
    Com1OnPty line;
    ASSERT_TRUE(line.Open()) << line.link.LastError();
    auto& [device, mapping, link] = line;
    datapath::ReceiveModel model;
    std::atomic<bool> notified{false};
    Receiver receiver(
        link,
        [&](const std::uint8_t* bytes, std::size_t count, datapath::ArrivalTime arrival) {
            model.ShowReceived(bytes, count, arrival);
            notified.store(true);
        },
        nullptr);
    receiver.Start();

    const std::string sent = RandomBytes(20000);
    std::string expected;
    datapath::AppendRendering(expected, reinterpret_cast<const std::uint8_t*>(sent.data()), sent.size(),
                              datapath::Rendering::EscapedText);
    std::string shown;
    std::thread feeder([&] { device.DeviceSend(sent); });
    ASSERT_TRUE(Eventually([&] {
        if (notified.exchange(false)) {
            auto update = model.TakeUpdate();
            if (update.replaced)
                shown.clear();
            shown += update.appended.Read(0, SIZE_MAX);
        }
        return model.RxCount() == static_cast<std::int64_t>(sent.size()) && shown.size() == expected.size();
    }));
    feeder.join();
    receiver.Stop();
    EXPECT_EQ(shown, expected);
}

}  // namespace
