// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The log of received bytes on its own: when queued bytes reach the file (on
// a fake clock), how a file is opened, what a failing disk and a full queue
// do, and the text form's lines and times. The log's thread is real; the
// tests wait for it, never for time to pass.
#include "datapath/receive_log.h"

#include "fake_clock.h"
#include "gate.h"
#include "log_lines.h"
#include "pty_pair.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using datapath::ReceiveLog;
using Why = ReceiveLog::End::Why;
using Form = ReceiveLog::Form;
using Opening = ReceiveLog::Opening;

namespace {

// Until `condition` holds, or a deadline that only a failing test reaches.
template <typename Condition>
bool Eventually(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

mode_t ModeOf(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

void MakeFile(const std::string& path, const std::string& contents, mode_t mode)
{
    std::ofstream(path, std::ios::binary) << contents;
    ::chmod(path.c_str(), mode);
}

class ReceiveLogTest : public testing::Test {
protected:
    std::unique_ptr<ReceiveLog> Make(Form form, Opening opening, ReceiveLog::Options options = {})
    {
        return std::make_unique<ReceiveLog>(
            path, form, opening, clock,
            [this](const ReceiveLog::End& end) {
                std::lock_guard lock(m_mutex);
                m_ends.push_back(end);
            },
            std::move(options));
    }
    // The log's end, once it has ended.
    std::optional<ReceiveLog::End> End()
    {
        if (!Eventually([&] {
                std::lock_guard lock(m_mutex);
                return !m_ends.empty();
            }))
            return std::nullopt;
        std::lock_guard lock(m_mutex);
        EXPECT_EQ(m_ends.size(), 1u) << "a log ends once";
        return m_ends.front();
    }
    static void Append(ReceiveLog& log, const std::string& bytes, datapath::ArrivalTime at = {})
    {
        log.Append(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), at);
    }
    std::string Logged() const { return FileContents(path).value_or("<missing>"); }
    // Until the log's thread has gone to sleep towards a time once more than
    // `sleeps`: it has looked at the present time and has nothing to do.
    bool AsleepAfter(long sleeps)
    {
        return Eventually([&] { return clock.Sleeps() > sleeps; });
    }

    TempFolder folder;
    const std::string path = folder.File("received.log");
    FakeClock clock;

private:
    std::mutex m_mutex;
    std::vector<ReceiveLog::End> m_ends;
};

// ---- When the bytes reach the file ----

TEST_F(ReceiveLogTest, QueuedBytesAreWrittenOneFlushIntervalAfterTheLogSawThem)
{
    auto log = Make(Form::Raw, Opening::New);
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(path); }));
    const long sleeps = clock.Sleeps();
    Append(*log, "abc");
    ASSERT_TRUE(AsleepAfter(sleeps));
    EXPECT_EQ(clock.LastSleep().deadline, clock.Time() + 500ms);
    EXPECT_EQ(Logged(), "");
    const long before = clock.Sleeps();
    clock.Advance(499ms);
    ASSERT_TRUE(AsleepAfter(before)) << "it looks at the clock that moved";
    EXPECT_EQ(Logged(), "") << "written before its time";
    Append(*log, "de");  // waits with the bytes before it, not half a second of its own
    clock.Advance(1ms);
    EXPECT_TRUE(Eventually([&] { return Logged() == "abcde"; })) << Logged();
    EXPECT_EQ(log->FileSize(), 5u);
}

TEST_F(ReceiveLogTest, AQuarterOfTheQueueFilledIsWrittenWithoutWaitingForTheInterval)
{
    ReceiveLog::Options options;
    options.queueBytes = 64;
    auto log = Make(Form::Raw, Opening::New, options);
    const long sleeps = clock.Sleeps();
    Append(*log, std::string(15, 'a'));
    ASSERT_TRUE(AsleepAfter(sleeps));
    EXPECT_EQ(Logged(), "") << "15 bytes are less than a quarter";
    Append(*log, "b");
    EXPECT_TRUE(Eventually([&] { return Logged() == std::string(15, 'a') + "b"; })) << Logged();
}

TEST_F(ReceiveLogTest, StopWritesWhatIsQueuedAndTakesNothingAfter)
{
    auto log = Make(Form::Raw, Opening::New);
    Append(*log, "queued");
    log->Stop();
    Append(*log, "late");
    const std::optional<ReceiveLog::End> end = End();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->why, Why::Stopped);
    EXPECT_EQ(end->written, 6u);
    EXPECT_EQ(Logged(), "queued");
    EXPECT_TRUE(log->HasEnded());
}

TEST_F(ReceiveLogTest, ItsEndWritesWhatIsQueued)
{
    auto log = Make(Form::Raw, Opening::New);
    Append(*log, "at the end");
    log.reset();
    EXPECT_EQ(Logged(), "at the end");
}

// ---- Opening the file ----

struct OpeningCase {
    const char* name;
    std::optional<mode_t> existing;  // a file "old" with this mode is there
    Opening opening;
    Why why;
    int error;
    const char* contents;
    mode_t mode;
    std::uint64_t size;  // the file's size as the log tells it, at the end
};

const OpeningCase kOpenings[] = {
    {"ANewFileIsForItsOwnerOnly", std::nullopt, Opening::New, Why::Stopped, 0, "new", 0600, 3},
    {"NewNeverTakesAFileThatAppeared", 0644, Opening::New, Why::OpenFailed, EEXIST, "old", 0644, 0},
    {"AppendKeepsTheContentsAndThePermissions", 0644, Opening::Append, Why::Stopped, 0, "oldnew", 0644, 6},
    {"ReplaceEmptiesTheFileAndKeepsThePermissions", 0640, Opening::Replace, Why::Stopped, 0, "new", 0640, 3},
    {"AppendToAMissingFileMakesOneForItsOwner", std::nullopt, Opening::Append, Why::Stopped, 0, "new", 0600, 3},
    {"ReplaceOfAMissingFileMakesOneForItsOwner", std::nullopt, Opening::Replace, Why::Stopped, 0, "new", 0600, 3},
};

void PrintTo(const OpeningCase& c, std::ostream* out) { *out << c.name; }

class OpeningTest : public ReceiveLogTest, public testing::WithParamInterface<OpeningCase> {};

TEST_P(OpeningTest, ChangesTheFileOnlyAsAsked)
{
    const OpeningCase& c = GetParam();
    ::umask(022);
    if (c.existing)
        MakeFile(path, "old", *c.existing);
    auto log = Make(Form::Raw, c.opening);
    Append(*log, "new");
    log->Stop();
    const std::optional<ReceiveLog::End> end = End();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->why, c.why);
    EXPECT_EQ(end->error, c.error);
    EXPECT_EQ(Logged(), c.contents);
    EXPECT_EQ(ModeOf(path), c.mode);
    EXPECT_EQ(log->FileSize(), c.size);
}

INSTANTIATE_TEST_SUITE_P(Cases, OpeningTest, testing::ValuesIn(kOpenings),
                         [](const testing::TestParamInfo<OpeningCase>& info) { return info.param.name; });

// A FIFO would hold the log's thread in its open until a reader came, and a
// device is no place for a log: neither is opened.
TEST_F(ReceiveLogTest, OnlyARegularFileIsOpened)
{
    const std::string fifo = folder.File("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& where : {fifo, folder.Path().string(), std::string("/dev/null")}) {
        SCOPED_TRACE(where);
        std::optional<ReceiveLog::End> end;
        {
            ReceiveLog log(where, Form::Raw, Opening::Append, clock, [&](const ReceiveLog::End& e) { end = e; }, {});
            ASSERT_TRUE(Eventually([&] { return log.HasEnded(); }));
        }
        ASSERT_TRUE(end);
        EXPECT_EQ(end->why, Why::NotRegularFile);
    }
}

TEST_F(ReceiveLogTest, AFileThatCannotBeMadeEndsTheLogWithTheReason)
{
    std::optional<ReceiveLog::End> end;
    ReceiveLog log(folder.File("missing/received.log"), Form::Raw, Opening::New, clock,
                   [&](const ReceiveLog::End& e) { end = e; }, {});
    ASSERT_TRUE(Eventually([&] { return log.HasEnded(); }));
    ASSERT_TRUE(end);
    EXPECT_EQ(end->why, Why::OpenFailed);
    EXPECT_EQ(end->error, ENOENT);
    Append(log, "dropped");
    EXPECT_EQ(log.FileSize(), 0u);
}

// ---- A disk that fails ----

// The write seam's answers, one call after another; each call writes at most
// `bytes` of what it is given (0: fails with `error`).
struct WriteStep {
    std::size_t bytes;
    int error;
};

struct FailureCase {
    const char* name;
    std::vector<WriteStep> steps;  // after the last one, writes go through whole
    Why why;
    int error;
    const char* logged;
};

const FailureCase kFailures[] = {
    {"AFullDiskEndsTheLogAtOnce", {{0, ENOSPC}}, Why::WriteFailed, ENOSPC, ""},
    {"ADiskThatFailsPartWayKeepsWhatWasWritten", {{2, 0}, {0, EIO}}, Why::WriteFailed, EIO, "ab"},
    {"AFileSizeLimitEndsItToo", {{4, 0}, {0, EFBIG}}, Why::WriteFailed, EFBIG, "abcd"},
    {"ShortWritesAndInterruptionsLoseNothing",
     {{1, 0}, {0, EINTR}, {2, 0}, {0, EINTR}, {1, 0}},
     Why::Stopped,
     0,
     "abcdefgh"},
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class WriteFailureTest : public ReceiveLogTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(WriteFailureTest, TheFileKeepsAPrefixAndTheEndSaysWhy)
{
    const FailureCase& c = GetParam();
    auto steps = std::make_shared<std::vector<WriteStep>>(c.steps);
    ReceiveLog::Options options;
    options.write = [steps](int fd, const void* bytes, std::size_t count) -> ssize_t {
        if (steps->empty())
            return ::write(fd, bytes, count);
        const WriteStep step = steps->front();
        steps->erase(steps->begin());
        if (step.bytes == 0) {
            errno = step.error;
            return -1;
        }
        return ::write(fd, bytes, std::min(count, step.bytes));
    };
    auto log = Make(Form::Raw, Opening::New, options);
    Append(*log, "abcdefgh");
    log->Stop();
    const std::optional<ReceiveLog::End> end = End();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->why, c.why);
    EXPECT_EQ(end->error, c.error);
    EXPECT_EQ(Logged(), c.logged);
    EXPECT_EQ(end->written, std::string(c.logged).size());
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteFailureTest, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// A disk that holds the log's thread in a write: the receiver goes on
// queueing without waiting, until a burst does not fit. The log then ends
// with the bytes queued before that burst written, and none after.
TEST_F(ReceiveLogTest, AFullQueueEndsTheLogWithAPrefixOfWhatCame)
{
    Gate disk;
    ReceiveLog::Options options;
    options.queueBytes = 64;
    options.write = [&disk](int fd, const void* bytes, std::size_t count) -> ssize_t {
        disk.Pass();
        return ::write(fd, bytes, count);
    };
    auto log = Make(Form::Raw, Opening::New, options);
    Gate::OpenAtExit openAtExit(disk);   // before the log goes, which waits for its write
    Append(*log, std::string(16, 'a'));  // a quarter: taken at once, and held in the write
    ASSERT_TRUE(disk.WaitForArrivals());
    Append(*log, std::string(40, 'b'));
    Append(*log, std::string(30, 'c'));  // 70 bytes would wait: more than the queue holds
    Append(*log, "d");
    EXPECT_FALSE(log->HasEnded()) << "the bytes before are still to be written";
    disk.Open();
    const std::optional<ReceiveLog::End> end = End();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->why, Why::Overrun);
    EXPECT_EQ(end->written, 56u);
    EXPECT_EQ(Logged(), std::string(16, 'a') + std::string(40, 'b'));
}

// ---- The text form ----

TEST_F(ReceiveLogTest, TextPutsEachBurstOnALineAfterItsLocalTimeAsThePaneRendersIt)
{
    const auto wallBefore = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    auto log = Make(Form::Text, Opening::New);
    const auto wallAfter = std::chrono::system_clock::now();
    const datapath::ArrivalTime start = datapath::ArrivalAt(wallBefore);
    Append(*log, "AB\r\n", start);
    log->SetRendering(datapath::Rendering::Hex);
    Append(*log, std::string("\x01 \xFF", 3), start + 1500ms);
    log->SetRendering(datapath::Rendering::EscapedText);
    Append(*log, "(x)", start + 61001ms);
    log->Stop();
    ASSERT_TRUE(End());
    const std::string text = Logged();
    const std::optional<std::vector<LogLine>> lines = ParseLogLines(text);
    ASSERT_TRUE(lines) << text;
    ASSERT_EQ(lines->size(), 3u) << text;
    EXPECT_EQ((*lines)[0].rendering, "AB(0D)(0A)");
    EXPECT_EQ((*lines)[1].rendering, "01 20 FF ");
    EXPECT_EQ((*lines)[2].rendering, "(x)");
    EXPECT_GE((*lines)[0].time, wallBefore);
    EXPECT_LE((*lines)[0].time, wallAfter);
    EXPECT_EQ((*lines)[1].time - (*lines)[0].time, 1500ms) << "the times are the bursts' own";
    EXPECT_EQ((*lines)[2].time - (*lines)[0].time, 61001ms);
    EXPECT_EQ(log->FileSize(), text.size());
}

// ---- A process that logs ----

// The terminal without its window in a process of its own, logging COM1 on
// `device` to `log` (tests/receive_log_child.cpp); killed when it goes.
class LoggingProcess {
public:
    LoggingProcess(const std::string& device, const std::string& log, std::optional<std::uint64_t> fileSizeLimit = {})
    {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        std::vector<std::string> arguments{TARVIK_LOG_CHILD, device, log};
        if (fileSizeLimit)
            arguments.push_back(std::to_string(*fileSizeLimit));
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int failed = ::posix_spawn(&m_pid, TARVIK_LOG_CHILD, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        m_input = input[1];
        m_output = output[0];
        if (failed != 0)
            m_pid = -1;
    }
    ~LoggingProcess()
    {
        Kill();
        CloseInput();
        ::close(m_output);
    }
    LoggingProcess(const LoggingProcess&) = delete;
    LoggingProcess& operator=(const LoggingProcess&) = delete;

    // The next line it says that starts with `word`, the lines before it
    // passed over; nothing once it has ended or ten seconds passed.
    std::optional<std::string> LineStarting(const std::string& word)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            if (const std::size_t end = m_said.find('\n'); end != std::string::npos) {
                std::string line = m_said.substr(0, end);
                m_said.erase(0, end + 1);
                if (line.starts_with(word))
                    return line;
                continue;
            }
            pollfd readable{m_output, POLLIN, 0};
            if (std::chrono::steady_clock::now() > deadline || ::poll(&readable, 1, 100) < 0)
                return std::nullopt;
            char buffer[512];
            const ssize_t n =
                (readable.revents & (POLLIN | POLLHUP)) != 0 ? ::read(m_output, buffer, sizeof buffer) : -1;
            if (n == 0)
                return std::nullopt;
            if (n > 0)
                m_said.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Asks for what it received: its "rx" line.
    std::optional<std::string> Received()
    {
        if (::write(m_input, "\n", 1) != 1)
            return std::nullopt;
        return LineStarting("rx ");
    }
    void CloseInput()
    {
        if (m_input >= 0)
            ::close(std::exchange(m_input, -1));
    }
    void Kill()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(std::exchange(m_pid, -1), nullptr, 0);
    }
    bool Started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    std::string m_said;
};

// What had been sent by `moment`, from a record of when each piece went.
using SendRecord = std::vector<std::pair<std::chrono::steady_clock::time_point, std::size_t>>;
std::size_t SentBy(const SendRecord& sent, std::chrono::steady_clock::time_point moment)
{
    std::size_t total = 0;
    for (const auto& [when, byThen] : sent)
        if (when <= moment)
            total = byThen;
    return total;
}

std::size_t SizeOf(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
}

// The stream comes at a steady pace, and the process is killed while it
// flows. At every moment the file lacks at most what was sent in the last
// second, and after the kill it is a prefix of the stream that lacks no
// more than that.
TEST(LoggingProcessTest, KilledOutrightItLeavesAPrefixShortByAtMostASecond)
{
    PtyPair device;
    TempFolder folder;
    const std::string log = folder.File("received.log");
    LoggingProcess process(device.SlavePath(), log);
    ASSERT_TRUE(process.Started());
    ASSERT_TRUE(process.LineStarting("logging"));
    constexpr std::size_t kPiece = 1000;  // every 10 ms: 100 KB/s
    const std::string stream = EveryByteValue(1400);
    SendRecord sent;
    std::size_t worstShortfall = 0;  // bytes sent over a second before, not in the file
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    for (std::size_t done = 0; next < start + 3s && done + kPiece <= stream.size(); done += kPiece) {
        device.DeviceSend(stream.substr(done, kPiece));
        const auto now = std::chrono::steady_clock::now();
        sent.emplace_back(now, done + kPiece);
        worstShortfall =
            std::max(worstShortfall, SentBy(sent, now - 1s) - std::min(SentBy(sent, now - 1s), SizeOf(log)));
        next += 10ms;
        std::this_thread::sleep_until(next);
    }
    const auto killedAt = std::chrono::steady_clock::now();
    process.Kill();
    EXPECT_EQ(worstShortfall, 0u) << "the file lacked more than the last second";
    const std::string logged = FileContents(log).value_or("");
    EXPECT_GT(SentBy(sent, killedAt - 1s), 0u);
    EXPECT_GE(logged.size(), SentBy(sent, killedAt - 1s)) << "more than the last second is missing";
    EXPECT_LE(logged.size(), sent.back().second);
    EXPECT_TRUE(logged == stream.substr(0, logged.size())) << "not a prefix of the stream";
}

// A file-size limit makes writes fail with EFBIG: the log ends at the
// limit, says why, and the capture takes every byte all the same.
TEST(LoggingProcessTest, AFileSizeLimitEndsTheLogAndTheCaptureGoesOn)
{
    constexpr std::uint64_t kLimit = 50000;
    PtyPair device;
    TempFolder folder;
    const std::string log = folder.File("received.log");
    LoggingProcess process(device.SlavePath(), log, kLimit);
    ASSERT_TRUE(process.Started());
    ASSERT_TRUE(process.LineStarting("logging"));
    const std::string stream = EveryByteValue(800);
    for (std::size_t done = 0; done < stream.size(); done += 4096)
        device.DeviceSend(stream.substr(done, 4096));
    const std::optional<std::string> ended = process.LineStarting("ended ");
    ASSERT_TRUE(ended);
    int why = -1;
    int error = 0;
    unsigned long long written = 0;
    ASSERT_EQ(std::sscanf(ended->c_str(), "ended %d %d %llu", &why, &error, &written), 3) << *ended;
    EXPECT_EQ(why, static_cast<int>(Why::WriteFailed));
    EXPECT_EQ(error, EFBIG);
    EXPECT_EQ(written, kLimit);
    EXPECT_TRUE(FileContents(log) == stream.substr(0, kLimit));
    std::string rendering;
    datapath::AppendRendering(rendering, reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size(),
                              datapath::Rendering::EscapedText);
    const std::string everything = "rx " + std::to_string(stream.size()) + " " + std::to_string(rendering.size());
    std::optional<std::string> received;
    EXPECT_TRUE(Eventually([&] { return (received = process.Received()) == everything; }))
        << received.value_or("no answer");
}

}  // namespace
