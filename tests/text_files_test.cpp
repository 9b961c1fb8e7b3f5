// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The send file loader and the replacement of "Rcv.txt", on real files: what
// is refused before it is opened, what loads and how, cancelling, and a save
// that meets a full disk (a tiny tmpfs in a mount namespace of its own).
#include "datapath/receive_store.h"
#include "datapath/text_files.h"
#include "temp_folder.h"
#include "ui/send_files.h"

#include <gtest/gtest.h>

#include <QString>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using datapath::SendFileLoader;
using Status = SendFileLoader::Result::Status;
using Clock = std::chrono::steady_clock;

namespace {

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Loads `path` and waits for the result; fails the test when it takes long.
SendFileLoader::Result LoadNow(const std::string& path)
{
    SendFileLoader loader;
    loader.Start(path);
    const auto end = Clock::now() + 20s;
    while (loader.Busy() && Clock::now() < end)
        std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(loader.Busy()) << path << " still loading after 20 s";
    loader.Cancel();
    auto result = loader.TakeResult();
    EXPECT_TRUE(result.has_value());
    return result.value_or(SendFileLoader::Result{});
}

// ---- Loading ----

TEST(SendFileLoader, ReadsEveryByteWithCrLfAsLfAcrossItsReadPieces)
{
    TempFolder dir;
    // Several pieces of 1 MiB, with a CR LF pair split by the first boundary.
    std::string file;
    std::string expected;
    for (std::size_t i = 0; file.size() < 3 * 1024 * 1024 + 7; ++i) {
        const char b = static_cast<char>((i * 37) & 0xFF);
        const bool pair = file.size() == 1024 * 1024 - 1 || i % 97 == 0;
        file += pair ? std::string("\r\n") : std::string(1, b);
        expected += pair ? std::string("\n") : std::string(1, b);
    }
    file += "\r";  // a CR at the very end has no LF to pair with
    expected += "\r";
    WriteFile(dir.File("big.txt"), file);
    SendFileLoader::Result result = LoadNow(dir.File("big.txt"));
    ASSERT_EQ(result.status, Status::Loaded);
    EXPECT_EQ(result.bytes.size(), expected.size());
    EXPECT_TRUE(result.bytes == expected);
}

struct RefusalCase {
    const char* name;
    std::function<std::string(const TempFolder&)> make;  // makes the path to load
    Status status;
    SendFileLoader::FileKind kind;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, IsRefusedPromptlyFromItsMetadata)
{
    TempFolder dir;
    const std::string path = GetParam().make(dir);
    const auto start = Clock::now();
    const SendFileLoader::Result result = LoadNow(path);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(result.status, GetParam().status);
    if (GetParam().status == Status::NotRegularFile) {
        EXPECT_EQ(result.kind, GetParam().kind);
    }
    EXPECT_TRUE(result.bytes.empty());
}

using Kind = SendFileLoader::FileKind;

INSTANTIATE_TEST_SUITE_P(
    Table, RefusalTest,
    testing::Values(
        // Opened for reading, a FIFO without a writer would wait for ever.
        RefusalCase{"Fifo",
                    [](const TempFolder& d) {
                        const std::string p = d.File("fifo");
                        EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
                        return p;
                    },
                    Status::NotRegularFile, Kind::Fifo},
        // Read to its end, /dev/zero would fill the memory.
        RefusalCase{"EndlessDevice", [](const TempFolder&) { return std::string("/dev/zero"); }, Status::NotRegularFile,
                    Kind::CharacterDevice},
        RefusalCase{"Directory", [](const TempFolder& d) { return d.Path().string(); }, Status::NotRegularFile,
                    Kind::Directory},
        RefusalCase{"Socket",
                    [](const TempFolder& d) {
                        const std::string p = d.File("sock");
                        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                        sockaddr_un address{};
                        address.sun_family = AF_UNIX;
                        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", p.c_str());
                        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                        ::close(fd);
                        return p;
                    },
                    Status::NotRegularFile, Kind::Socket},
        RefusalCase{"Missing", [](const TempFolder& d) { return d.File("missing.txt"); }, Status::Unreadable,
                    Kind::Other},
        // A sparse file: its size says it all, and nothing of it is read.
        RefusalCase{"AboveTheLimit",
                    [](const TempFolder& d) {
                        const std::string p = d.File("huge.txt");
                        WriteFile(p, "");
                        EXPECT_EQ(::truncate(p.c_str(), static_cast<off_t>(SendFileLoader::kMaxFileSize + 1)), 0);
                        return p;
                    },
                    Status::TooLarge, Kind::Other}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SendFileLoader, ACancelPartWayEndsTheLoadWithoutAResult)
{
    TempFolder dir;
    const std::string path = dir.File("large.txt");
    WriteFile(path, "");
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(SendFileLoader::kMaxFileSize)), 0);
    SendFileLoader loader;
    // Caught part-way, in its first half; a machine that reads the whole
    // file before the first look gets a few more tries.
    bool caught = false;
    for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
        loader.Start(path);
        SendFileLoader::Progress progress;
        do
            progress = loader.CurrentProgress();
        while (progress.busy && progress.read == 0);
        caught = progress.busy && progress.read < progress.total / 2;
        if (!caught)
            continue;
        const auto start = Clock::now();
        loader.Cancel();
        EXPECT_LT(Clock::now() - start, 5s);
        EXPECT_FALSE(loader.Busy());
        const auto result = loader.TakeResult();
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->status, Status::Cancelled);
        EXPECT_TRUE(result->bytes.empty());
    }
    ASSERT_TRUE(caught) << "the load never was seen part-way";
    // The loader goes on for the next file.
    WriteFile(dir.File("small.txt"), "ok\r\n");
    loader.Start(dir.File("small.txt"));
    while (loader.Busy())
        std::this_thread::sleep_for(1ms);
    const auto result = loader.TakeResult();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->bytes, "ok\n");
}

// ---- Replacing a file ----

TEST(ReplaceFileContents, ReplacesTheFileKeepsItsModeAndLeavesNothingElse)
{
    TempFolder dir;
    const std::string path = dir.File("Rcv.txt");
    EXPECT_EQ(datapath::ReplaceFileContents(path, "first"), 0);
    EXPECT_EQ(ReadFile(path), "first");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    EXPECT_EQ(datapath::ReplaceFileContents(path, std::string("sec\0nd", 6)), 0);
    EXPECT_EQ(ReadFile(path), std::string("sec\0nd", 6));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

// A source that cannot give all its blocks (a spilled block that does not read
// back) must not replace the file with part of the text.
TEST(ReplaceFileContents, ASourceThatFailsPartWayLeavesTheOldFile)
{
    TempFolder dir;
    const std::string path = dir.File("Rcv.txt");
    ASSERT_EQ(datapath::ReplaceFileContents(path, "old"), 0);
    const int error = datapath::ReplaceFileContents(
        path, [](const datapath::BlockSink& write) { return write("first block") && false; });
    EXPECT_EQ(error, EIO);
    EXPECT_EQ(ReadFile(path), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

// Runs `body` in a child process inside a mount namespace of its own, where a
// tmpfs of 64 KiB is the current directory. The child's exit code comes back;
// 77 when this machine does not allow the namespace (not root).
int InTinyFileSystem(const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child == 0) {
        TempFolder dir;
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tarvik-test", dir.Path().c_str(), "tmpfs", 0, "size=64k") != 0 || ::chdir(dir.Path().c_str()) != 0)
            std::_Exit(77);
        const int code = body();
        std::_Exit(code);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(SaveReceivedFile, AFullDiskIsReportedAsSuchAndThePreviousFileStaysWhole)
{
    const int code = InTinyFileSystem([] {
        if (datapath::ReplaceFileContents("Rcv.txt", "previous") != 0)
            return 1;
        QString error;
        datapath::ReceiveStore received;
        received.Append(std::string(200 * 1024, 'x'));
        if (ui::SaveReceivedFile(received.Snapshot(), error))
            return 2;  // saved more than the disk holds
        if (!error.contains(QStringLiteral("磁盘已满 (disk full)")) || !error.contains(QStringLiteral("Rcv.txt")))
            return 3;
        if (ReadFile("Rcv.txt") != "previous")
            return 4;
        if (std::distance(fs::directory_iterator("."), fs::directory_iterator()) != 1)
            return 5;  // the partial file was left behind
        return 0;
    });
    if (code == 77)
        GTEST_SKIP() << "no mount namespace here: the test needs root";
    EXPECT_EQ(code, 0) << "1: set-up, 2: saved, 3: wrong message, 4: previous file damaged, 5: leftovers";
}

}  // namespace
