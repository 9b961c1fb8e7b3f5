// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The writer thread against a pseudo-terminal pair: the link opens the slave
// as it opens a port, and the test holds the master as the device, which
// holds the line by sending XOFF (0x13) and lets it go with XON (0x11).
#include "datapath/send_writer.h"
#include "link/serial_link.h"
#include "pty_pair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using serial::CSerialLink;

using namespace std::chrono_literals;
using datapath::SendWriter;
using Clock = std::chrono::steady_clock;

namespace {

// Polls `condition` until it holds or a generous deadline passes.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds deadline = 10s)
{
    // The condition is tested before the clock, so it runs at least once even with a zero
    // deadline, and once more after the last sleep before the poll gives up.
    const auto end = Clock::now() + deadline;
    while (!condition()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Bytes that tell one send from another: send `tag` is the letter 'a' + tag
// followed by a running count, never XON or XOFF.
std::string Tagged(int tag, std::size_t size)
{
    std::string bytes(size, '\0');
    // Even places carry the letter, odd places 0x20 + (i / 2) % 90, which stays within 0x20 to
    // 0x79. With tag 1 the bytes run 'b', ' ', 'b', '!', 'b', '"', so a piece that is lost,
    // doubled or swapped shifts the count, and one from another send shows by its letter.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i % 2 == 0 ? 'a' + tag : 0x20 + (i / 2) % 90);
    return bytes;
}

// Each test gets a closed link on port 1, mapped to the slave side of its own pty. A test opens it
// with OpenAt, except where the closed state is the point.
class SendWriterTest : public testing::Test {
protected:
    void SetUp() override
    {
        link.m_nPort = 1;
        // The sink can run on the writer's thread while the test body looks at the lines, hence
        // the lock on both sides. The view is copied into a string because it is only lent for the
        // call.
        link.SetTraceSink([this](std::string_view line) {
            std::lock_guard lock(tracesMutex);
            traces.emplace_back(line);
        });
    }
    bool OpenAt(std::uint32_t baud)
    {
        // The rate is set before opening because the tests depend on it: piece size and write
        // time-out both follow from the baud rate.
        link.m_dwBaudRate = baud;
        return link.Open();
    }
    // The device holds the line; returns once the tty has seen the XOFF (a
    // byte sent behind it has arrived).
    void HoldLine()
    {
        pty.DeviceSend("\x13"
                       "!");
        char byte = 0;
        // The tty handles its input in order and keeps the XOFF to itself, so the '!' can only
        // become readable after output has stopped. Reading it here also leaves no stray input
        // behind.
        ASSERT_EQ(link.WaitReadable(10000, -1), CSerialLink::WaitResult::DataReady);
        ASSERT_EQ(ReadData(&link, &byte, 1), 1u);
    }
    void ReleaseLine() { pty.DeviceSend("\x11"); }

    PtyPair pty;
    // Needs the slave's path, so it must stay below pty.
    ScopedPortMapping mapping{1, pty.SlavePath()};
    CSerialLink link;
    // The mutex and the lines are declared before the writer, so they outlive its thread, which
    // may still trace while it is being stopped.
    std::mutex tracesMutex;
    std::vector<std::string> traces;
    SendWriter writer{link};  // declared last: stopped before the link goes
};

TEST_F(SendWriterTest, SendsGoOutWholeAndInTheOrderTheyWereMade)
{
    ASSERT_TRUE(OpenAt(115200)) << link.LastError();
    std::string expected;
    // Sizes around and far above the pty's buffer and the piece size, so that
    // sends queue up behind one another.
    const std::size_t sizes[] = {1, 5000, 70000, 3, 1152, 200000, 17, 65536};
    // Tags 0 to 7 mark the eight sends with the letters 'a' to 'h'.
    for (int tag = 0; tag < 8; ++tag) {
        const std::string bytes = Tagged(tag, sizes[tag]);
        expected += bytes;
        writer.Send(bytes);
    }
    // Nothing has read the master yet, and the 341709 bytes queued are far more than a pty
    // buffers, so the writer cannot have finished.
    EXPECT_TRUE(writer.Busy());
    const std::string got = pty.DeviceReceive(expected.size(), 60s);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "bytes lost, doubled, reordered or interleaved";
    // The device can hold the last byte a moment before the writer notes the end of its write, so
    // idleness is polled for.
    EXPECT_TRUE(Eventually([&] { return !writer.Busy(); }));
    EXPECT_FALSE(writer.TakeProblem());
    EXPECT_EQ(pty.DeviceDrain(50ms), "");
}

TEST_F(SendWriterTest, AHeldLineHoldsTheWriterNotTheCallerAndShowsAsHeld)
{
    ASSERT_TRUE(OpenAt(9600)) << link.LastError();
    HoldLine();
    const auto start = Clock::now();
    writer.Send("AT\r\n");
    writer.Send("ATI\r\n");
    EXPECT_LT(Clock::now() - start, 1s) << "handing over must not wait for the device";

    ASSERT_TRUE(Eventually([&] { return writer.CurrentProgress().held; })) << "about a second without progress";
    const SendWriter::Progress held = writer.CurrentProgress();
    EXPECT_TRUE(held.busy);
    EXPECT_EQ(held.done, 0u);
    // Progress covers both waiting sends together: 4 bytes of "AT\r\n" and 5 of "ATI\r\n".
    EXPECT_EQ(held.total, 9u);
    EXPECT_EQ(pty.DeviceDrain(100ms), "");

    ReleaseLine();
    EXPECT_EQ(pty.DeviceReceive(9), "AT\r\nATI\r\n");
    ASSERT_TRUE(Eventually([&] { return !writer.Busy(); }));
    const SendWriter::Progress idle = writer.CurrentProgress();
    EXPECT_FALSE(idle.held);
    EXPECT_EQ(idle.total, 0u) << "progress starts over once the writer is idle";
    EXPECT_FALSE(writer.TakeProblem()) << "a hold shorter than the time-out is no problem";
}

// Busy is what an auto-send tick looks at to skip rather than pile up sends.
TEST_F(SendWriterTest, BusyLastsUntilTheDeviceHasTakenTheLastByte)
{
    ASSERT_TRUE(OpenAt(9600)) << link.LastError();
    EXPECT_FALSE(writer.Busy());
    HoldLine();
    writer.Send("tick");
    EXPECT_TRUE(writer.Busy());
    ASSERT_TRUE(Eventually([&] { return writer.CurrentProgress().held; }));
    EXPECT_TRUE(writer.Busy());
    ReleaseLine();
    EXPECT_EQ(pty.DeviceReceive(4), "tick");
    EXPECT_TRUE(Eventually([&] { return !writer.Busy(); }));
    writer.Send("");
    // Checked without polling: an empty send must not make the writer busy even briefly.
    EXPECT_FALSE(writer.Busy()) << "an empty send is no send";
}

TEST_F(SendWriterTest, SendsPastTheLimitOfWaitingBytesAreRefusedNotQueued)
{
    ASSERT_TRUE(OpenAt(9600)) << link.LastError();
    // A second writer on the same link, with a limit of 10 bytes; the fixture's own writer stays
    // idle throughout.
    SendWriter small(link, 10);
    HoldLine();
    EXPECT_TRUE(small.Send("12345"));
    EXPECT_TRUE(small.Send("6789"));
    EXPECT_FALSE(small.Send("ab")) << "11 bytes would wait";
    // 5 + 4 bytes wait, so one more reaches the limit of 10 exactly and is accepted. The refused
    // "ab" leaves no part of itself in the queue, as the device's "1234567890" shows.
    EXPECT_TRUE(small.Send("0"));
    EXPECT_EQ(small.CurrentProgress().total, 10u);
    ReleaseLine();
    EXPECT_EQ(pty.DeviceReceive(10), "1234567890");
    EXPECT_EQ(pty.DeviceDrain(100ms), "");
    ASSERT_TRUE(Eventually([&] { return !small.Busy(); }));
    EXPECT_TRUE(small.Send("abcdefghij")) << "written bytes no longer count";
    EXPECT_EQ(pty.DeviceReceive(10), "abcdefghij");
}

TEST_F(SendWriterTest, CancelEndsAHeldSendAtOnceAndTheWriterGoesOn)
{
    ASSERT_TRUE(OpenAt(9600)) << link.LastError();
    HoldLine();
    writer.Send("first");
    writer.Send("second");
    ASSERT_TRUE(Eventually([&] { return writer.CurrentProgress().held; }));
    const auto start = Clock::now();
    writer.Cancel();
    ASSERT_TRUE(Eventually([&] { return !writer.Busy(); }));
    EXPECT_LT(Clock::now() - start, 5s) << "well before the 96 s time-out of five bytes";
    EXPECT_FALSE(writer.TakeProblem()) << "a cancel is the user's own doing";

    // The line is released only after the cancel, so bytes left in the queue or in the tty would
    // now reach the device and show up in the drain.
    ReleaseLine();
    EXPECT_EQ(pty.DeviceDrain(200ms), "") << "cancelled bytes must not go later";
    writer.Send("after");
    EXPECT_EQ(pty.DeviceReceive(5), "after");
}

TEST_F(SendWriterTest, StopEndsAHeldSendSoThePortCanClose)
{
    ASSERT_TRUE(OpenAt(9600)) << link.LastError();
    HoldLine();
    writer.Send(std::string(1000, 'x'));
    ASSERT_TRUE(Eventually([&] { return writer.CurrentProgress().held; }));
    const auto start = Clock::now();
    writer.Stop();
    EXPECT_LT(Clock::now() - start, 5s);
    // No polling here: by the time Stop returns, the writer must already be idle, since the caller
    // closes the port next.
    EXPECT_FALSE(writer.Busy());
    link.Close();
    EXPECT_EQ(pty.DeviceDrain(100ms), "");

    writer.Stop();  // harmless twice
    ASSERT_TRUE(link.Open()) << link.LastError();
    // No call restarts the writer: a send after Stop is enough. No XON was sent either, so the
    // hold must not outlast the reopening.
    writer.Send("again");
    EXPECT_EQ(pty.DeviceReceive(5), "again");
}

TEST_F(SendWriterTest, ClosingTheLinkUnderAHeldWriteWakesItAndNothingIsWrittenAfter)
{
    ASSERT_TRUE(OpenAt(9600)) << link.LastError();
    HoldLine();
    writer.Send(std::string(300, 'y'));  // four pieces at 9600 baud
    ASSERT_TRUE(Eventually([&] { return writer.CurrentProgress().held; }));
    const auto start = Clock::now();
    // Closes from the test's thread while the writer is inside its first piece. The other pieces
    // must be dropped too, or the writer would stay busy.
    link.Close();
    EXPECT_TRUE(Eventually([&] { return !writer.Busy(); }));
    EXPECT_LT(Clock::now() - start, 5s);
    ReleaseLine();
    EXPECT_EQ(pty.DeviceDrain(100ms), "");
}

TEST_F(SendWriterTest, PiecesTheTimeOutCutOffAreReportedAndTheSendGoesOn)
{
    // At 110 baud a piece is one byte that may take 220 ms.
    ASSERT_TRUE(OpenAt(110)) << link.LastError();
    HoldLine();
    // Two bytes make two pieces, and each times out in turn on the held line. They end in a single
    // problem for the whole send, with 0 of 2 bytes sent.
    writer.Send("ab");
    ASSERT_TRUE(Eventually([&] { return !writer.Busy(); }));
    const auto problem = writer.TakeProblem();
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->kind, SendWriter::Problem::Kind::TimedOut);
    EXPECT_EQ(problem->sent, 0u);
    EXPECT_EQ(problem->total, 2u);
    EXPECT_FALSE(writer.TakeProblem()) << "taken once";
    {
        std::lock_guard lock(tracesMutex);
        EXPECT_EQ(traces, (std::vector<std::string>{"\nProbable Write Timeout: Total of 0 bytes sent",
                                                    "\nProbable Write Timeout: Total of 0 bytes sent"}))
            << "one write per piece, each with the link's trace line";
    }
    ReleaseLine();
    EXPECT_EQ(pty.DeviceDrain(100ms), "");
}

TEST_F(SendWriterTest, ADeviceThatGoesAwayFailsTheSendAndDropsTheRest)
{
    ASSERT_TRUE(OpenAt(115200)) << link.LastError();
    // Much larger than the 8192 bytes the device reads plus what the pty can buffer, so the master
    // closes with part of the send still unwritten.
    const std::string bytes = Tagged(1, 512 * 1024);
    std::thread device([&] {
        pty.DeviceReceive(8192);
        pty.CloseMaster();
    });
    writer.Send(bytes);
    device.join();
    ASSERT_TRUE(Eventually([&] { return !writer.Busy(); }));
    const auto problem = writer.TakeProblem();
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->kind, SendWriter::Problem::Kind::Failed);
    EXPECT_LT(problem->sent, bytes.size());
    EXPECT_EQ(problem->total, bytes.size());
}

// The link is left unopened. The send is still accepted and makes its failure known through
// TakeProblem, with the writer idle again afterwards.
TEST_F(SendWriterTest, ASendOnAClosedLinkIsAFailureNotAWait)
{
    writer.Send("x");
    ASSERT_TRUE(Eventually([&] { return !writer.Busy(); }));
    const auto problem = writer.TakeProblem();
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->kind, SendWriter::Problem::Kind::Failed);
    EXPECT_EQ(problem->sent, 0u);
}

}  // namespace
