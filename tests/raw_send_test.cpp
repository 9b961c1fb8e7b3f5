// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// A file sent as it is, below the window: the rule that cuts a paced send
// into writes and pauses, the stream that reads a file ahead into a bounded
// queue, and the writer sending such a stream to a pseudo-terminal the test
// plays the device on. The pauses run on a fake clock that only the test
// moves, so no test waits for one.
#include "datapath/file_stream.h"
#include "datapath/send_pacing.h"
#include "datapath/send_writer.h"
#include "fake_clock.h"
#include "link/serial_link.h"
#include "pty_pair.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using datapath::ByteSource;
using datapath::FileStream;
using datapath::SendPauses;
using datapath::SendWriter;
using Status = datapath::SendFileLoader::Result::Status;
using Kind = datapath::SendFileLoader::FileKind;

namespace {

// Polls `condition` until it holds or a generous deadline passes.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds deadline = 20s)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Bytes that repeat every kPeriod, a length that no block, write or read
// size divides, so that a block lost, doubled or out of its place shows;
// every value comes up in every 256 bytes. Files and checks take whole slices
// of it, which keeps a test of a hundred megabytes quick under the sanitizers.
class Pattern {
public:
    static constexpr std::size_t kPeriod = 1024 * 1024 + 7;

    Pattern()
    {
        m_bytes.resize(kPeriod);
        for (std::size_t at = 0; at < kPeriod; ++at)
            m_bytes[at] = static_cast<char>((at * 167 + (at >> 8) * 13) & 0xFF);
    }
    void WriteFile(const std::string& path, std::uint64_t size) const
    {
        std::ofstream out(path, std::ios::binary);
        for (std::uint64_t at = 0; at < size;) {
            const std::string_view slice = Slice(at, size - at);
            out.write(slice.data(), static_cast<std::streamsize>(slice.size()));
            at += slice.size();
        }
    }
    // True when `part` is what the pattern holds from `at` on.
    bool Matches(std::string_view part, std::uint64_t at) const
    {
        while (!part.empty()) {
            const std::string_view slice = Slice(at, part.size());
            if (part.substr(0, slice.size()) != slice)
                return false;
            part.remove_prefix(slice.size());
            at += slice.size();
        }
        return true;
    }

private:
    // The pattern from `at` on, up to `most` bytes or the end of its period.
    std::string_view Slice(std::uint64_t at, std::uint64_t most) const
    {
        const std::size_t from = static_cast<std::size_t>(at % kPeriod);
        return std::string_view(m_bytes).substr(
            from, static_cast<std::size_t>(std::min<std::uint64_t>(most, kPeriod - from)));
    }

    std::string m_bytes;
};

// What a file sent as it is must not change: CR LF, the send text's escapes
// and every byte value, XON and XOFF among them.
std::string EveryKindOfByte()
{
    std::string bytes = "AT\r\n(0D)(0a)((\r\n(";
    for (int round = 0; round < 2; ++round)
        for (int b = 0; b < 256; ++b)
            bytes += static_cast<char>(b);
    bytes += "\r\r\n\n)(";
    return bytes;
}

// ---- The rule that cuts paced writes ----

struct PacingCase {
    const char* name;
    std::string bytes;
    std::size_t limit;
    SendPauses pauses;
    std::size_t length;               // of the next write
    std::chrono::milliseconds pause;  // after it
};

void PrintTo(const PacingCase& c, std::ostream* os) { *os << c.name; }

class PacingTest : public testing::TestWithParam<PacingCase> {};

TEST_P(PacingTest, CutsTheNextWriteAndItsPause)
{
    const PacingCase& c = GetParam();
    const std::size_t length = datapath::PacedWriteLength(c.bytes, c.limit, c.pauses);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(datapath::PauseAfterWrite(std::string_view(c.bytes).substr(0, length), c.pauses), c.pause);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PacingTest,
    testing::Values(PacingCase{"UnpacedWritesUpToTheLimit", "ab\ncd", 4, {}, 4, 0ms},
                    PacingCase{"UnpacedWritesWhatIsLeft", "ab", 100, {}, 2, 0ms},
                    PacingCase{"ALimitOfNothingStillWritesAByte", "ab", 0, {}, 1, 0ms},
                    PacingCase{"ABytePauseWritesOneByte", "abc", 100, {1ms, 0ms}, 1, 1ms},
                    PacingCase{"ALinePauseEndsTheWriteAtTheLf", "ab\ncd", 100, {0ms, 50ms}, 3, 50ms},
                    PacingCase{"ALinePauseWithoutAnLfInReachWritesToTheLimit", "abc\nd", 3, {0ms, 50ms}, 3, 0ms},
                    PacingCase{"CrIsNoLineEnd", "ab\r", 100, {0ms, 50ms}, 3, 0ms},
                    PacingCase{"AnLfFirstIsALineOfItsOwn", "\nab", 100, {0ms, 50ms}, 1, 50ms},
                    PacingCase{"BothAddUpAfterAnLf", "\nab", 100, {1ms, 50ms}, 1, 51ms},
                    PacingCase{"BothGiveTheBytePauseAfterOtherBytes", "a\nb", 100, {1ms, 50ms}, 1, 1ms}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The stream ----

// Takes every block until the stream ends or fails.
struct Taken {
    std::string bytes;
    ByteSource::Next last = ByteSource::Next::Woken;
    std::size_t largestBlock = 0;
};
Taken TakeAll(FileStream& stream)
{
    Taken taken;
    std::string block;
    while ((taken.last = stream.Take(block, -1)) == ByteSource::Next::Bytes) {
        taken.bytes += block;
        taken.largestBlock = std::max(taken.largestBlock, block.size());
    }
    return taken;
}

TEST(FileStream, GivesEveryByteAsItIsAcrossItsBlocks)
{
    TempFolder dir;
    std::string file = EveryKindOfByte();
    while (file.size() < 3 * FileStream::kBlockSize + 17)
        file += EveryKindOfByte();
    WriteFile(dir.File("image.bin"), file);
    FileStream stream(dir.File("image.bin"));
    const Taken taken = TakeAll(stream);
    EXPECT_EQ(taken.last, ByteSource::Next::End);
    EXPECT_EQ(stream.Size(), file.size());
    EXPECT_EQ(taken.bytes.size(), file.size());
    EXPECT_TRUE(taken.bytes == file);
    EXPECT_EQ(taken.largestBlock, FileStream::kBlockSize);
    EXPECT_FALSE(stream.Failure());
}

TEST(FileStream, AnEmptyFileEndsAtOnce)
{
    TempFolder dir;
    WriteFile(dir.File("empty"), "");
    FileStream stream(dir.File("empty"));
    const Taken taken = TakeAll(stream);
    EXPECT_EQ(taken.last, ByteSource::Next::End);
    EXPECT_EQ(taken.bytes, "");
}

TEST(FileStream, ReadsAheadNoMoreThanItsBound)
{
    TempFolder dir;
    const std::uint64_t size = 3 * FileStream::kMaxAhead + 5;
    Pattern().WriteFile(dir.File("big.bin"), size);
    FileStream stream(dir.File("big.bin"));
    std::string block;
    std::uint64_t taken = 0;
    for (;;) {
        // The reader fills the queue while nobody takes from it, up to its bound.
        ASSERT_TRUE(Eventually([&] {
            const FileStream::Progress p = stream.CurrentProgress();
            return p.ahead == FileStream::kMaxAhead || p.read == size;
        }));
        ASSERT_LE(stream.CurrentProgress().ahead, FileStream::kMaxAhead);
        if (stream.Take(block, -1) != ByteSource::Next::Bytes)
            break;
        taken += block.size();
    }
    EXPECT_EQ(taken, size);
    EXPECT_EQ(stream.CurrentProgress().mostAhead, FileStream::kMaxAhead);
}

struct StreamRefusal {
    const char* name;
    std::function<std::string(const TempFolder&)> make;
    Status status;
    Kind kind;
};

void PrintTo(const StreamRefusal& c, std::ostream* os) { *os << c.name; }

class StreamRefusalTest : public testing::TestWithParam<StreamRefusal> {};

// The stream refuses what the send file loader refuses, by the same check.
TEST_P(StreamRefusalTest, FailsAtOnceAndSaysWhy)
{
    TempFolder dir;
    FileStream stream(GetParam().make(dir));
    EXPECT_FALSE(stream.Failure()) << "nothing to say before Take has said Failed";
    const Taken taken = TakeAll(stream);
    EXPECT_EQ(taken.last, ByteSource::Next::Failed);
    EXPECT_EQ(taken.bytes, "");
    const auto failure = stream.Failure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->status, GetParam().status);
    if (GetParam().status == Status::NotRegularFile) {
        EXPECT_EQ(failure->kind, GetParam().kind);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StreamRefusalTest,
                         testing::Values(
                             // Opened for reading, a FIFO without a writer would hold the stream for ever.
                             StreamRefusal{"Fifo",
                                           [](const TempFolder& d) {
                                               const std::string p = d.File("fifo");
                                               EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
                                               return p;
                                           },
                                           Status::NotRegularFile, Kind::Fifo},
                             // /dev/zero never ends: a send of it would never end either.
                             StreamRefusal{"EndlessDevice", [](const TempFolder&) { return std::string("/dev/zero"); },
                                           Status::NotRegularFile, Kind::CharacterDevice},
                             StreamRefusal{"Directory", [](const TempFolder& d) { return d.Path().string(); },
                                           Status::NotRegularFile, Kind::Directory},
                             StreamRefusal{"Missing", [](const TempFolder& d) { return d.File("missing.bin"); },
                                           Status::Unreadable, Kind::Other}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The writer sending a stream ----

class RawSendTest : public testing::Test {
protected:
    // The link's trace lines of each write are of no interest here.
    void SetUp() override
    {
        link.SetTraceSink([](std::string_view) {});
    }
    bool OpenAt(std::uint32_t baud, serial::FlowControl flow = serial::FlowControl::XonXoff)
    {
        link.m_nPort = 1;
        link.m_dwBaudRate = baud;
        link.m_flowChoice = flow;
        return link.Open();
    }
    // A stream of a new file that holds `bytes`.
    std::shared_ptr<FileStream> StreamOf(const std::string& bytes)
    {
        const std::string path = dir.File("send" + std::to_string(++files) + ".bin");
        WriteFile(path, bytes);
        return std::make_shared<FileStream>(path);
    }

    TempFolder dir;
    int files = 0;
    PtyPair pty;
    ScopedPortMapping mapping{1, pty.SlavePath()};
    serial::CSerialLink link;
    FakeClock clock;
    SendWriter writer{link, SendWriter::kDefaultMaxPending, clock};  // last: stopped before the link goes
};

// The line's own flow control does not touch what is written: XON and XOFF
// only hold the line when the device sends them.
class EveryByteTest : public RawSendTest, public testing::WithParamInterface<serial::FlowControl> {};

TEST_P(EveryByteTest, ArrivesAtTheDeviceExactly)
{
    ASSERT_TRUE(OpenAt(115200, GetParam())) << link.LastError();
    const std::string file = EveryKindOfByte();
    writer.Send(StreamOf(file));
    const std::string got = pty.DeviceReceive(file.size());
    EXPECT_EQ(got.size(), file.size());
    EXPECT_TRUE(got == file) << "changed on the way";
    ASSERT_TRUE(Eventually([&] { return !writer.Busy(); }));
    EXPECT_EQ(writer.TakeStreamedCount(), file.size());
    EXPECT_EQ(writer.TakeStreamedCount(), 0u) << "taken once";
    EXPECT_FALSE(writer.TakeProblem());
    EXPECT_EQ(pty.DeviceDrain(50ms), "");
}

INSTANTIATE_TEST_SUITE_P(Flow, EveryByteTest, testing::Values(serial::FlowControl::XonXoff, serial::FlowControl::None),
                         [](const auto& info) {
                             return std::string(info.param == serial::FlowControl::None ? "None" : "XonXoff");
                         });

// 100 MB through the pseudo-terminal while the device compares every byte as
// it comes: the stream never held more than its bound, the writer one block.
TEST_F(RawSendTest, AHundredMegabytesGoOutWithTheReadAheadBounded)
{
    constexpr std::uint64_t kSize = 100 * 1000 * 1000;
    // A fast rate gives large writes (the writer writes a tenth of a second of line time at once).
    ASSERT_TRUE(OpenAt(4000000)) << link.LastError();
    const Pattern pattern;
    pattern.WriteFile(dir.File("big.bin"), kSize);
    auto stream = std::make_shared<FileStream>(dir.File("big.bin"));
    std::atomic<std::uint64_t> got{0};
    std::atomic<std::uint64_t> firstWrongPart{kSize};  // where the first part that differs began
    std::thread device([&] {
        while (got < kSize) {
            const std::string part = pty.DeviceReceive(std::min<std::uint64_t>(kSize - got, 1 << 20), 30s);
            if (part.empty())
                return;
            if (firstWrongPart == kSize && !pattern.Matches(part, got))
                firstWrongPart = got.load();
            got += part.size();
        }
    });
    writer.Send(stream);
    std::size_t mostAheadSeen = 0;
    ASSERT_TRUE(Eventually(
        [&] {
            mostAheadSeen = std::max(mostAheadSeen, stream->CurrentProgress().ahead);
            return !writer.Busy();
        },
        240s));
    device.join();
    EXPECT_EQ(got, kSize);
    EXPECT_EQ(firstWrongPart, kSize) << "where the bytes began to differ";
    EXPECT_EQ(writer.TakeStreamedCount(), kSize);
    EXPECT_LE(stream->CurrentProgress().mostAhead, FileStream::kMaxAhead);
    EXPECT_LE(mostAheadSeen, FileStream::kMaxAhead);
    EXPECT_GT(stream->CurrentProgress().mostAhead, 0u);
}

// ---- Pauses on the fake clock ----

struct PauseCase {
    const char* name;
    std::string bytes;
    SendPauses pauses;
    // Before each pause: how many bytes are written, and how long it lasts.
    std::vector<std::pair<std::size_t, std::chrono::milliseconds>> steps;
};

void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

class PauseTest : public RawSendTest, public testing::WithParamInterface<PauseCase> {};

TEST_P(PauseTest, EachPauseHoldsTheNextWriteUntilTheClockHasMovedOnByIt)
{
    const PauseCase& c = GetParam();
    ASSERT_TRUE(OpenAt(115200)) << link.LastError();
    writer.Send(StreamOf(c.bytes), c.pauses);
    for (const auto& [written, pause] : c.steps) {
        // The writer has written `written` bytes and sleeps towards the end of the pause.
        const FakeClock::TimePoint end = clock.Time() + pause;
        ASSERT_TRUE(Eventually([&] { return clock.LastSleep().deadline == end; })) << "after " << written;
        EXPECT_EQ(writer.CurrentProgress().done, written);
        // Short of the pause by a millisecond: it looks again and sleeps on.
        const long sleeps = clock.Sleeps();
        clock.Advance(pause - 1ms);
        ASSERT_TRUE(Eventually([&] { return clock.Sleeps() > sleeps; }));
        EXPECT_EQ(clock.LastSleep().deadline, end);
        EXPECT_EQ(writer.CurrentProgress().done, written) << "a write before the pause was over";
        clock.Advance(1ms);
    }
    EXPECT_EQ(pty.DeviceReceive(c.bytes.size()), c.bytes);
    ASSERT_TRUE(Eventually([&] { return !writer.Busy(); }));
    EXPECT_EQ(clock.LastSleep().deadline, clock.Time()) << "no pause after the last byte";
    EXPECT_EQ(writer.TakeStreamedCount(), c.bytes.size());
}

INSTANTIATE_TEST_SUITE_P(Table, PauseTest,
                         testing::Values(PauseCase{"BytePauseOf1ms", "abc", {1ms, 0ms}, {{1, 1ms}, {2, 1ms}}},
                                         PauseCase{
                                             "LinePauseOf50ms", "ab\ncd\nef", {0ms, 50ms}, {{3, 50ms}, {6, 50ms}}},
                                         PauseCase{"BothAfterALineEnd", "a\nb", {1ms, 50ms}, {{1, 1ms}, {2, 51ms}}},
                                         PauseCase{"CrLfEndsALineAtItsLf", "a\r\nb", {0ms, 50ms}, {{3, 50ms}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RawSendTest, ACancelEndsAPauseAtOnce)
{
    ASSERT_TRUE(OpenAt(115200)) << link.LastError();
    writer.Send(StreamOf("ab"), {0ms, 0ms});
    writer.Send(StreamOf("x\ny"), {0ms, 50ms});
    ASSERT_TRUE(Eventually([&] { return clock.LastSleep().deadline == clock.Time() + 50ms; }));
    writer.Cancel();
    ASSERT_TRUE(Eventually([&] { return !writer.Busy(); })) << "the clock has not moved";
    EXPECT_EQ(pty.DeviceReceive(4), "abx\n");
    EXPECT_EQ(pty.DeviceDrain(50ms), "");
    EXPECT_EQ(writer.TakeStreamedCount(), 4u);
}

// ---- Cancelling ----

// The device stops reading part-way; once the line is full the send waits,
// and a cancel ends it. What arrives is a beginning of the file, exactly as
// long as the writer says it wrote.
TEST_F(RawSendTest, ACancelStopsTheFileAndTheCountIsWhatWasWritten)
{
    ASSERT_TRUE(OpenAt(9600)) << link.LastError();
    constexpr std::uint64_t kSize = 8 * 1024 * 1024;
    const Pattern pattern;
    pattern.WriteFile(dir.File("big.bin"), kSize);
    auto stream = std::make_shared<FileStream>(dir.File("big.bin"));
    writer.Send(stream);
    std::string got = pty.DeviceReceive(10000);
    ASSERT_EQ(got.size(), 10000u);
    // About a second without progress: the line is full.
    ASSERT_TRUE(Eventually([&] { return writer.CurrentProgress().held; }));
    writer.Cancel();
    ASSERT_TRUE(Eventually([&] { return !writer.Busy(); }));
    EXPECT_FALSE(writer.TakeProblem()) << "a cancel is the user's own doing";
    got += pty.DeviceDrain(200ms);
    EXPECT_LT(got.size(), kSize);
    EXPECT_EQ(writer.TakeStreamedCount(), got.size());
    EXPECT_TRUE(pattern.Matches(got, 0)) << "what arrived is not the file's beginning";

    stream.reset();  // the reader, left waiting for room, goes
    writer.Send("after");
    EXPECT_EQ(pty.DeviceReceive(5), "after");
}

TEST_F(RawSendTest, AFileThatCannotBeReadEndsItsSendAndTheNextGoesOut)
{
    ASSERT_TRUE(OpenAt(115200)) << link.LastError();
    auto missing = std::make_shared<FileStream>(dir.File("missing.bin"));
    writer.Send(missing);
    writer.Send("next");
    EXPECT_EQ(pty.DeviceReceive(4), "next");
    ASSERT_TRUE(Eventually([&] { return !writer.Busy(); }));
    EXPECT_FALSE(writer.TakeProblem()) << "the stream says why, not the writer";
    ASSERT_TRUE(missing->Failure());
    EXPECT_EQ(missing->Failure()->status, Status::Unreadable);
    EXPECT_EQ(writer.TakeStreamedCount(), 0u);
}

// A stream's bytes are not in memory: they do not count towards the limit of
// bytes that may wait, and sends in memory still may.
TEST_F(RawSendTest, AStreamTakesNothingFromTheLimitOfWaitingBytes)
{
    ASSERT_TRUE(OpenAt(9600)) << link.LastError();
    SendWriter small(link, 10, clock);
    const std::string file(4 * FileStream::kBlockSize, 'f');
    auto stream = StreamOf(file);
    // The device holds the line with XOFF, so everything waits; the tty has
    // seen the XOFF once the byte sent behind it has arrived.
    pty.DeviceSend("\x13!");
    char byte = 0;
    ASSERT_EQ(link.WaitReadable(10000, -1), serial::CSerialLink::WaitResult::DataReady);
    ASSERT_EQ(serial::ReadData(&link, &byte, 1), 1u);
    small.Send(stream);
    ASSERT_TRUE(Eventually([&] { return small.CurrentProgress().total == file.size(); }));
    EXPECT_TRUE(small.Send("0123456789"));
    EXPECT_FALSE(small.Send("!"));
    pty.DeviceSend("\x11");
    const std::string got = pty.DeviceReceive(file.size() + 10, 60s);
    EXPECT_EQ(got.size(), file.size() + 10);
    EXPECT_EQ(got.substr(file.size()), "0123456789");
}

}  // namespace
