// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Control of the line of an open local port: flow control switched on a
// pseudo-terminal for real, and DTR, RTS, the break and the modem status lines
// through a device with lines that stands in at the system-call seam (a
// pseudo-terminal has none). The pulse's and the break's timing run on the
// port worker with a fake clock.
#include "link/serial_link.h"
#include "terminal/port_worker.h"
#include "fake_clock.h"
#include "fake_modem.h"
#include "modem_recorder.h"
#include "pty_pair.h"
#include "tty_readback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <sys/ioctl.h>
#include <thread>

using serial::CSerialLink;
using serial::FlowControl;
using testing::ElementsAre;
using testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

// Reads from the link until `count` bytes came or ten seconds passed.
std::string LinkReceive(CSerialLink& link, std::size_t count)
{
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    char buffer[4096];
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        // A pass can take more than was asked: up to 4096 waiting bytes come back even when
        // `count` is 1, so comparing the whole result also catches bytes that should not be there.
        const std::uint32_t n = ReadData(&link, buffer, sizeof buffer);
        got.append(buffer, n);
        // The short wait lets the deadline be looked at again while nothing arrives; -1 stands for
        // no wake descriptor.
        if (n == 0)
            link.WaitReadable(100, -1);
    }
    return got;
}

TtySettings Settings(const PtyPair& pty)
{
    // If the read fails, the test is marked failed but goes on with default settings, because an
    // ASSERT cannot be used in a function that returns a value.
    TtySettings settings;
    EXPECT_TRUE(ReadTtySettings(pty.Master(), settings));
    return settings;
}

// Members are destroyed in reverse order, so `link` goes before the modem, the recorder and the
// pseudo-terminal it was using. `pty` has to come before `mapping`, which takes its slave path.
class LocalLine : public testing::Test {
protected:
    void OpenWithModem()
    {
        // Starting from the kernel's calls and replacing the modem part alone leaves the opening
        // and the termios requests acting on the pseudo-terminal, while DTR, RTS, break and status
        // go to the fake.
        serial::DeviceCalls calls = serial::KernelDeviceCalls();
        calls.modem = modem.Calls();
        link = std::make_unique<CSerialLink>(calls);
        link->m_nPort = 1;
        link->m_nParity = 0;
        // The listener has to be in place before Open, because the first report of the status
        // lines belongs to the opening itself.
        link->SetModemListener(recorder.Listener());
        ASSERT_TRUE(link->Open()) << link->LastError();
    }
    void OpenOnPty(std::optional<FlowControl> flow = std::nullopt)
    {
        link = std::make_unique<CSerialLink>();
        link->m_nPort = 1;
        link->m_nParity = 0;
        // An empty choice leaves the decision to the port file, or to XON/XOFF when that says
        // nothing either.
        link->m_flowChoice = flow;
        link->SetModemListener(recorder.Listener());
        ASSERT_TRUE(link->Open()) << link->LastError();
    }

    PtyPair pty;
    ScopedPortMapping mapping{1, pty.SlavePath()};
    FakeModem modem;
    ModemRecorder recorder;
    std::unique_ptr<CSerialLink> link;
};

// ---- Flow control, on a pseudo-terminal for real ----

TEST_F(LocalLine, WithoutFlowControlTheStopAndStartBytesAreData)
{
    OpenOnPty(FlowControl::None);
    const TtySettings settings = Settings(pty);
    EXPECT_FALSE(settings.xonXoff);
    EXPECT_FALSE(settings.crtscts);
    // A Modbus answer whose register and CRC hold 0x11 and 0x13.
    const std::string frame("\x01\x03\x04\x00\x11\x00\x13\x5A\x13", 9);
    pty.DeviceSend(frame);
    // Three of the nine bytes are 0x11 or 0x13, so a line still doing XON/XOFF would deliver six.
    // The explicit length in the frame is needed because it holds zero bytes.
    EXPECT_EQ(LinkReceive(*link, frame.size()), frame);
    ASSERT_TRUE(WriteData(link.get(), frame.data(), static_cast<std::uint32_t>(frame.size())));
    EXPECT_EQ(pty.DeviceReceive(frame.size()), frame) << "sent as they are";
}

TEST_F(LocalLine, EachChoiceReachesTheDeviceWithoutClosingIt)
{
    OpenOnPty();
    EXPECT_TRUE(Settings(pty).xonXoff) << "XON/XOFF unless chosen otherwise";
    struct Case {
        FlowControl flow;
        bool xonXoff;
        bool crtscts;
    };
    // RtsCts is entered once from None and once from XonXoff, so each kind of flow control is seen
    // both coming on and going off. It also comes last, which leaves a non-default choice for the
    // reopen below to keep.
    for (const Case& c : {Case{FlowControl::None, false, false}, Case{FlowControl::RtsCts, false, true},
                          Case{FlowControl::XonXoff, true, false}, Case{FlowControl::RtsCts, false, true}}) {
        const CSerialLink::ControlResult result = link->SetFlowControl(c.flow);
        EXPECT_TRUE(result.done) << result.reason;
        const TtySettings settings = Settings(pty);
        EXPECT_EQ(settings.xonXoff, c.xonXoff) << static_cast<int>(c.flow);
        EXPECT_EQ(settings.crtscts, c.crtscts) << static_cast<int>(c.flow);
        // The link's own record must follow the device; converting it back has to give the choice
        // just made.
        EXPECT_EQ(serial::FlowControlOf(link->m_dwFlowControl), c.flow);
    }
    EXPECT_TRUE(link->IsOpen());
    EXPECT_TRUE(link->Reopen()) << link->LastError();
    EXPECT_TRUE(Settings(pty).crtscts) << "a reopen keeps the choice";
}

TEST_F(LocalLine, BackToXonXoffASendIsHeldOnTheDevicesStop)
{
    OpenOnPty(FlowControl::None);
    pty.DeviceSend("\x13");
    // Reading the 0x13 back proves that it passed as data, so the same byte holding the line
    // further down is due to the switch.
    EXPECT_EQ(LinkReceive(*link, 1), "\x13") << "data while there is no flow control";
    ASSERT_TRUE(link->SetFlowControl(FlowControl::XonXoff).done);
    pty.DeviceSend("\x13");  // XOFF
    // Nothing readable follows this XOFF to show that the tty has handled it, so the test gives it
    // a moment before writing.
    std::this_thread::sleep_for(100ms);
    // The write blocks until the XON, so it needs a thread of its own while this one plays the
    // device.
    auto writing = std::async(std::launch::async, [&] { return WriteDataWakeable(link.get(), "held", 4, -1); });
    EXPECT_EQ(pty.DeviceDrain(200ms), "") << "sent while the device said stop";
    pty.DeviceSend("\x11");  // XON
    EXPECT_EQ(pty.DeviceReceive(4), "held");
    EXPECT_EQ(writing.get().end, CSerialLink::WriteOutcome::End::Complete);
    char buffer[8];
    EXPECT_EQ(ReadData(link.get(), buffer, sizeof buffer), 0u) << "the stop and start bytes are taken by the line";
}

// A stream flows while the choice changes back and forth: not a byte lost
// or reordered. The stream holds no 0x11 or 0x13, which XON/XOFF would take.
TEST_F(LocalLine, SwitchesLoseNoByteOfAFlowingStream)
{
    OpenOnPty();
    std::string stream;
    for (int i = 0; stream.size() < 256 * 1024; ++i) {
        // Leaving out two of the 251 values gives a cycle of 249 bytes. A lost block of 4096 would
        // shift the rest by 112 places (4096 - 16 * 249), so it cannot go unnoticed.
        const char c = static_cast<char>(i % 251);
        if (c != 0x11 && c != 0x13)
            stream.push_back(c);
    }
    // The 64 blocks with a pause after each take at least 64 ms, long enough for the reading loop
    // to change the flow control many times in mid-stream.
    std::thread device([&] {
        for (std::size_t at = 0; at < stream.size(); at += 4096) {
            pty.DeviceSend(stream.substr(at, 4096));
            std::this_thread::sleep_for(1ms);
        }
    });
    std::string got;
    const FlowControl order[] = {FlowControl::None, FlowControl::RtsCts, FlowControl::XonXoff};
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (int turn = 0; got.size() < stream.size() && std::chrono::steady_clock::now() < deadline; ++turn) {
        // A switch comes before each read, in the circle None, RtsCts, XonXoff, so bytes are
        // waiting in the tty or on their way when the settings change. A switch that flushed the
        // input would show as a short stream.
        EXPECT_TRUE(link->SetFlowControl(order[turn % 3]).done);
        const std::uint32_t n = ReadData(link.get(), buffer, sizeof buffer);
        got.append(buffer, n);
        if (n == 0)
            link->WaitReadable(10, -1);
    }
    device.join();
    EXPECT_EQ(got.size(), stream.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 256 KiB.
    EXPECT_TRUE(got == stream) << "lost or reordered";
}

// ---- DTR, RTS, the break and the status lines ----

TEST_F(LocalLine, DtrRtsAndBreakReachTheDeviceAsAsked)
{
    OpenWithModem();
    EXPECT_THAT(modem.Log(), ElementsAre("DTR on", "RTS on")) << "both raised at open";
    EXPECT_TRUE(link->SetDtr(false).done);
    EXPECT_TRUE(link->SetRts(false).done);
    EXPECT_TRUE(link->SetBreak(true).done);
    EXPECT_TRUE(link->SetBreak(false).done);
    EXPECT_TRUE(link->SetRts(true).done);
    // RTS was raised again just before, yet closing adds a single entry: the link drops DTR and
    // leaves RTS as it is.
    link->Close();
    EXPECT_THAT(modem.Log(),
                ElementsAre("DTR on", "RTS on", "DTR off", "RTS off", "break on", "break off", "RTS on", "DTR off"));
}

TEST_F(LocalLine, APortTheFileAsksLowOpensWithThatLineLow)
{
    const std::string file = testing::TempDir() + "/line-control-ports.conf";
    {
        std::FILE* out = std::fopen(file.c_str(), "w");
        ASSERT_NE(out, nullptr);
        std::fputs("COM1.dtr = off\nCOM1.flow = none\n", out);
        std::fclose(out);
    }
    serial::DeviceCalls calls = serial::KernelDeviceCalls();
    calls.modem = modem.Calls();
    link = std::make_unique<CSerialLink>(calls);
    // The map still takes the device path from the environment variable set by `mapping`; the file
    // adds the settings for DTR and flow control.
    link->SetPortMap(serial::PortMap("/", serial::PortMap::ProcessEnvironment, file));
    link->m_nPort = 1;
    link->m_nParity = 0;
    ASSERT_TRUE(link->Open()) << link->LastError();
    // A line asked low is switched off explicitly rather than left alone, and here it comes after
    // RTS, unlike the order in which both are raised by default.
    EXPECT_THAT(modem.Log(), ElementsAre("RTS on", "DTR off"));
    EXPECT_FALSE(link->DtrAtOpen());
    EXPECT_FALSE(Settings(pty).xonXoff) << "the file's flow control";
    link->Close();
    // Precedence runs from the user's choice to the file's and then to XON/XOFF: the same file
    // gave no flow control a moment ago, and now RtsCts stands.
    link->m_flowChoice = FlowControl::RtsCts;
    ASSERT_TRUE(link->Open()) << link->LastError();
    EXPECT_TRUE(Settings(pty).crtscts) << "the user's choice wins over the file's";
}

TEST_F(LocalLine, AControlThePseudoTerminalLacksIsRefusedAndThePortStaysOpen)
{
    OpenOnPty();
    for (const auto& command : {std::function<CSerialLink::ControlResult()>([&] { return link->SetDtr(false); }),
                                std::function<CSerialLink::ControlResult()>([&] { return link->SetRts(false); })}) {
        // The second command runs on the link that has just refused the first, so a refusal that
        // closed the port would change the second reason as well.
        const CSerialLink::ControlResult result = command();
        EXPECT_FALSE(result.done);
        EXPECT_THAT(result.reason, HasSubstr("has no modem control lines"));
    }
    EXPECT_TRUE(link->IsOpen());
    pty.DeviceSend("still");
    EXPECT_EQ(LinkReceive(*link, 5), "still");
}

TEST(LineOfAClosedPort, CommandsAreRefused)
{
    CSerialLink link;
    link.m_nPort = 2;
    // The four commands run before the first check, and none of them may open the port or fail for
    // another reason. The message carries the port number from `m_nPort`, which is known without
    // an opening.
    for (const CSerialLink::ControlResult& result :
         {link.SetFlowControl(FlowControl::None), link.SetDtr(true), link.SetRts(true), link.SetBreak(true)}) {
        EXPECT_FALSE(result.done);
        EXPECT_EQ(result.reason, "COM2 is not open");
    }
}

TEST_F(LocalLine, APseudoTerminalsStatusLinesAreUnknownWithTheReason)
{
    OpenOnPty();
    // A device without status lines still produces one report, with no value and a reason, so a
    // listener can tell "unknown" from "all low".
    const auto told = recorder.WaitFor(1);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_FALSE(told[0].lines.has_value());
    EXPECT_THAT(told[0].unknown, HasSubstr("no modem status lines"));
    // The report carries the number of the opening it belongs to, which lets a listener tell it
    // from those of another opening.
    EXPECT_EQ(told[0].opening, link->Openings());
}

TEST_F(LocalLine, StatusLinesAreToldAtOpenAndAtEachChange)
{
    modem.SetStatusLines(TIOCM_DSR);
    OpenWithModem();
    // Changing the lines before the link waits for a change could merge the new state into the
    // report of the opening, and the second report would not come.
    ASSERT_TRUE(modem.WaitForWaiter());
    modem.SetStatusLines(TIOCM_DSR | TIOCM_CTS | TIOCM_CD);
    auto told = recorder.WaitFor(2);
    ASSERT_EQ(told.size(), 2u);
    // DSR alone sets the second field; the first and third belong to CTS and CD, and the fourth to
    // RI, as the later reports show.
    EXPECT_EQ(told[0].lines, (serial::ModemLines{false, true, false, false}));
    EXPECT_EQ(told[1].lines, (serial::ModemLines{true, true, true, false}));
    ASSERT_TRUE(modem.WaitForWaiter());
    modem.SetStatusLines(TIOCM_RI);
    told = recorder.WaitFor(3);
    ASSERT_EQ(told.size(), 3u);
    // Three lines falling and one rising at the same moment arrive as one report of the whole
    // state, not one per line.
    EXPECT_EQ(told[2].lines, (serial::ModemLines{false, false, false, true}));
    link->Close();  // ends the wait for a change under way
    EXPECT_FALSE(modem.Waiting());
}

TEST_F(LocalLine, CloseEndsTheWaitForAChangeAtOnceEveryTime)
{
    for (int i = 0; i < 20; ++i) {
        OpenWithModem();
        // Even rounds close with the wait known to be under way; odd rounds close straight after
        // the opening, when it may not have begun. Close must leave no waiter behind in either
        // case.
        if (i % 2 == 0) {
            ASSERT_TRUE(modem.WaitForWaiter());
        }
        link->Close();
        EXPECT_FALSE(modem.Waiting());
    }
}

// ---- The pulse and the break, timed on the port worker ----

class TimedLine : public testing::Test {
protected:
    // Starts the worker on the fake clock and has it open the port. The answer to the opening
    // stays at index 0, so the first command of a test is answered at index 1.
    void SetUp() override
    {
        serial::DeviceCalls calls = serial::KernelDeviceCalls();
        calls.modem = modem.Calls();
        link = std::make_shared<CSerialLink>(calls);
        worker = std::make_unique<terminal::PortWorker>(
            link,
            [this](terminal::PortWorker::Answer answer) {
                // The handler and the waiting test share `answers` across threads, so it is filled
                // under the mutex that WaitForAnswers holds while it counts.
                std::lock_guard lock(mutex);
                answers.push_back(std::move(answer));
                answered.notify_all();
            },
            [] {}, clock);
        Post({terminal::PortWorker::Request::Kind::Open, 1, terminal::PortWorker::LinkSettings{}, {}, {}});
        ASSERT_TRUE(WaitForAnswers(1));
        ASSERT_TRUE(answers[0].opened) << answers[0].reason;
    }
    // Fails the test when the worker turns a request down; a test that expects a refusal calls the
    // worker's own Post instead.
    void Post(terminal::PortWorker::Request request) { ASSERT_TRUE(worker->Post(std::move(request))); }
    void Command(terminal::PortWorker::LineCommand::Kind kind)
    {
        terminal::PortWorker::Request request;
        request.kind = terminal::PortWorker::Request::Kind::Control;
        request.command.kind = kind;
        Post(request);
    }
    bool WaitForAnswers(std::size_t count)
    {
        std::unique_lock lock(mutex);
        return answered.wait_for(lock, 10s, [&] { return answers.size() >= count; });
    }
    // Until the worker sleeps towards a time `after` from the present.
    bool WaitForSleep(std::chrono::milliseconds after)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            // Exact equality works because fake time stands still until a test advances it: a
            // break started at time T sleeps towards T + 250 ms. The loop itself is bounded by
            // real time.
            if (clock.LastSleep().deadline == clock.Time() + after)
                return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    PtyPair pty;
    ScopedPortMapping mapping{1, pty.SlavePath()};
    FakeModem modem;
    FakeClock clock;
    std::shared_ptr<CSerialLink> link;
    std::mutex mutex;
    std::condition_variable answered;
    std::vector<terminal::PortWorker::Answer> answers;
    // Declared last so that it is destroyed first, while the clock, the mutex and the answers that
    // its callbacks use still exist.
    std::unique_ptr<terminal::PortWorker> worker;
};

struct TimedCase {
    const char* name;
    terminal::PortWorker::LineCommand::Kind kind;
    std::chrono::milliseconds length;
    // The modem log entries that begin and finish the command. For the DTR pulse the line starts
    // high, so it begins with "DTR off" and finishes with "DTR on".
    const char* start;
    const char* end;
};

class TimedCommand : public TimedLine, public testing::WithParamInterface<TimedCase> {};

TEST_P(TimedCommand, HoldsTheLineForItsTimeThenEndsIt)
{
    const TimedCase& c = GetParam();
    Command(c.kind);
    ASSERT_THAT(modem.WaitForLog(3), ElementsAre("DTR on", "RTS on", c.start));
    // Time may move once the worker has fixed its deadline; advancing earlier would move the
    // deadline along with it, and the line would be held past the point checked below.
    ASSERT_TRUE(WaitForSleep(c.length));
    clock.Advance(c.length - 1ms);
    // Real time for a worker that woke too soon to write its log entry. Fake time is now 1 ms
    // short: 99 ms into the pulse or 249 ms into the break.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(modem.Log().size(), 3u) << "ended early";
    clock.Advance(1ms);
    EXPECT_THAT(modem.WaitForLog(4), ElementsAre("DTR on", "RTS on", c.start, c.end));
    ASSERT_TRUE(WaitForAnswers(2));
    EXPECT_TRUE(answers[1].control.done) << answers[1].control.reason;
}

TEST_P(TimedCommand, ACloseCutsTheWaitShortAndStillEndsIt)
{
    const TimedCase& c = GetParam();
    Command(c.kind);
    ASSERT_TRUE(WaitForSleep(c.length));
    Post({terminal::PortWorker::Request::Kind::Close, 2, std::nullopt, {}, {}});
    // The clock is not advanced here, so the end of the command can come from the close alone. It
    // has to be logged before the closing "DTR off", or the port would close with the break still
    // on.
    EXPECT_THAT(modem.WaitForLog(5), ElementsAre("DTR on", "RTS on", c.start, c.end, "DTR off"));
}

INSTANTIATE_TEST_SUITE_P(Table, TimedCommand,
                         testing::Values(TimedCase{"PulseDtr", terminal::PortWorker::LineCommand::Kind::PulseDtr, 100ms,
                                                   "DTR off", "DTR on"},
                                         TimedCase{"Break", terminal::PortWorker::LineCommand::Kind::Break, 250ms,
                                                   "break on", "break off"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TimedLine, CommandsWaitingBeyondTheBoundAreRefused)
{
    Command(terminal::PortWorker::LineCommand::Kind::Break);
    // With the worker asleep inside the break, the commands posted next stay in the queue, which
    // makes the count exact. The break under way does not count towards the bound.
    ASSERT_TRUE(WaitForSleep(250ms));
    terminal::PortWorker::Request request;
    request.kind = terminal::PortWorker::Request::Kind::Control;
    for (std::size_t i = 0; i < terminal::PortWorker::kMaxWaitingCommands; ++i)
        EXPECT_TRUE(worker->Post(request));
    EXPECT_FALSE(worker->Post(request));
    clock.Advance(250ms);
    // The opening, the break and the accepted commands are each answered: two more than the bound.
    ASSERT_TRUE(WaitForAnswers(2 + terminal::PortWorker::kMaxWaitingCommands));
}

}  // namespace
