// The receiver thread against a pseudo-terminal device: order and batching of
// received bytes, the priority levels, stopping, a device that goes away, and
// the hand-off of the received text to another thread (run under TSan too).
#include "datapath/receive_model.h"
#include "datapath/receiver.h"
#include "link/serial_link.h"
#include "pty_pair.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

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

// A seconds-of-the-minute clock that the test sets, counting how often it is read.
struct FakeClock {
    std::atomic<int> seconds{10};
    std::atomic<long> reads{0};
    datapath::SecondsClock Function()
    {
        return [this] {
            ++reads;
            return seconds.load();
        };
    }
};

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

    PtyPair device;
    ScopedPortMapping mapping{1, device.slavePath()};
    CSerialLink link;
    FakeClock clock;
    std::mutex mutex;
    std::string received;
    std::size_t largestBatch = 0;
    std::atomic<int> lostCalls{0};
    Receiver receiver{link,
                      [this](const std::uint8_t* bytes, std::size_t count) {
                          std::lock_guard lock(mutex);
                          received.append(reinterpret_cast<const char*>(bytes), count);
                          largestBatch = std::max(largestBatch, count);
                      },
                      [this] { ++lostCalls; }, clock.Function()};
};

TEST_F(ReceiverTest, DeliversEveryByteInOrderInBatchesOfAtMostTwenty)
{
    const std::string sent = RandomBytes(100000);
    receiver.Start();
    device.deviceSend(sent);
    ASSERT_TRUE(Eventually([&] { return Received().size() >= sent.size(); }));
    EXPECT_EQ(Received(), sent);
    EXPECT_LE(largestBatch, 20u);
}

TEST_F(ReceiverTest, PriorityFollowsTheTraffic)
{
    receiver.Start();
    EXPECT_EQ(receiver.CurrentPriority(), Priority::BelowNormal);

    device.deviceSend("a");
    ASSERT_TRUE(Eventually([&] { return receiver.CurrentPriority() == Priority::Normal; }));

    clock.seconds = 13;  // 3 quiet seconds: not yet
    const long reads = clock.reads;
    ASSERT_TRUE(Eventually([&] { return clock.reads > reads + 2; }));
    EXPECT_EQ(receiver.CurrentPriority(), Priority::Normal);

    clock.seconds = 14;  // more than 3
    ASSERT_TRUE(Eventually([&] { return receiver.CurrentPriority() == Priority::Lowest; }));

    device.deviceSend("b");
    ASSERT_TRUE(Eventually([&] { return receiver.CurrentPriority() == Priority::Normal; }));
    EXPECT_EQ(Received(), "ab");
}

TEST_F(ReceiverTest, QuietTimeCountsOnTheSecondsFieldOnly)
{
    clock.seconds = 58;
    receiver.Start();
    device.deviceSend("x");
    ASSERT_TRUE(Eventually([&] { return receiver.CurrentPriority() == Priority::Normal; }));
    clock.seconds = 1;  // three seconds later, across the minute
    long reads = clock.reads;
    ASSERT_TRUE(Eventually([&] { return clock.reads > reads + 2; }));
    EXPECT_EQ(receiver.CurrentPriority(), Priority::Normal);
    clock.seconds = 2;  // four
    ASSERT_TRUE(Eventually([&] { return receiver.CurrentPriority() == Priority::Lowest; }));
}

TEST_F(ReceiverTest, WithAutomaticPriorityOffTheLevelStaysWhereItWasSet)
{
    receiver.SetAutoPriority(false);
    receiver.Start();
    receiver.SetPriority(Priority::AboveNormal);
    device.deviceSend("data");
    ASSERT_TRUE(Eventually([&] { return Received() == "data"; }));
    clock.seconds = 30;
    const long reads = clock.reads;
    ASSERT_TRUE(Eventually([&] { return clock.reads > reads + 2; }));
    EXPECT_EQ(receiver.CurrentPriority(), Priority::AboveNormal);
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
    device.deviceSend("1");
    ASSERT_TRUE(Eventually([&] { return receiver.CurrentPriority() == Priority::Normal; }));
    receiver.Start();
    EXPECT_EQ(receiver.CurrentPriority(), Priority::BelowNormal);
    device.deviceSend("2");
    ASSERT_TRUE(Eventually([&] { return Received() == "12"; }));
}

// A spinning loop reads the clock on every pass; a waiting one a few times a second.
TEST_F(ReceiverTest, AQuietLineAndALostDeviceDoNotSpin)
{
    receiver.Start();
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(clock.reads.load(), 1000);

    device.closeMaster();
    ASSERT_TRUE(Eventually([&] { return lostCalls.load() == 1; }));
    const long reads = clock.reads;
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(clock.reads - reads, 1000);
    EXPECT_EQ(lostCalls.load(), 1);
}

// Once at the lowest level nothing is left for time to change: the thread
// sleeps until bytes arrive instead of waking to look at the clock.
TEST_F(ReceiverTest, AtTheLowestLevelAQuietLineWakesTheThreadNoMore)
{
    receiver.Start();
    ASSERT_TRUE(Eventually([&] { return clock.reads > 0; }));
    clock.seconds = 50;
    ASSERT_TRUE(Eventually([&] { return receiver.CurrentPriority() == Priority::Lowest; }));
    const long reads = clock.reads;
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(clock.reads.load(), reads);

    device.deviceSend("wake");
    ASSERT_TRUE(Eventually([&] { return Received() == "wake"; }, 2s));
    EXPECT_EQ(receiver.CurrentPriority(), Priority::Normal);
}

// Before it, an idle thread looks at the clock only when the quiet time can
// have passed 3 seconds, not several times a second.
TEST_F(ReceiverTest, BeforeTheLowestLevelAQuietLineWakesTheThreadOnlyAtTheDeadline)
{
    receiver.Start();
    device.deviceSend("x");
    ASSERT_TRUE(Eventually([&] { return receiver.CurrentPriority() == Priority::Normal; }));
    const long reads = clock.reads;
    std::this_thread::sleep_for(2500ms);
    EXPECT_LE(clock.reads - reads, 1);
    clock.seconds = 15;
    ASSERT_TRUE(Eventually([&] { return receiver.CurrentPriority() == Priority::Lowest; }, 5s));
}

// At the lowest level the thread waits long for bytes; Stop must wake it
// rather than wait that wait out.
TEST_F(ReceiverTest, StopEndsTheThreadPromptlyEvenAtTheLowestLevel)
{
    const auto idleWait = std::chrono::milliseconds(Receiver::IdleWaitMs(Priority::Lowest));
    ASSERT_GE(idleWait, 10s);
    receiver.Start();
    ASSERT_TRUE(Eventually([&] { return clock.reads > 0; }));
    clock.seconds = 50;
    ASSERT_TRUE(Eventually([&] { return receiver.CurrentPriority() == Priority::Lowest; }));
    std::this_thread::sleep_for(100ms);  // let it reach its wait
    const auto start = std::chrono::steady_clock::now();
    receiver.Stop();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(receiver.IsRunning());
    EXPECT_LT(took, idleWait / 2);
}

// The receiver thread runs the display pass while another thread takes updates,
// clears and pulls, as the window does; the text the other side assembles must
// be exactly the rendering of everything received.
TEST(ReceiveHandOff, AnotherThreadSeesEveryRenderedByteOnce)
{
    PtyPair device;
    ScopedPortMapping mapping(1, device.slavePath());
    CSerialLink link;
    link.m_nPort = 1;
    ASSERT_TRUE(link.Open()) << link.LastError();
    datapath::ReceiveModel model;
    std::atomic<bool> notified{false};
    Receiver receiver(
        link,
        [&](const std::uint8_t* bytes, std::size_t count) {
            model.ShowBatch(bytes, count);
            notified.store(true);
        },
        nullptr);
    receiver.Start();

    const std::string sent = RandomBytes(20000);
    std::string expected;
    datapath::AppendRendering(expected, reinterpret_cast<const std::uint8_t*>(sent.data()), sent.size(),
                              datapath::Rendering::EscapedText);
    std::string shown;
    std::thread feeder([&] { device.deviceSend(sent); });
    ASSERT_TRUE(Eventually([&] {
        if (notified.exchange(false)) {
            auto update = model.TakeUpdate();
            if (update.replace)
                shown.clear();
            shown += update.text;
        }
        return model.RxCount() == static_cast<std::int64_t>(sent.size()) && shown.size() == expected.size();
    }));
    feeder.join();
    receiver.Stop();
    EXPECT_EQ(shown, expected);
}

}  // namespace
