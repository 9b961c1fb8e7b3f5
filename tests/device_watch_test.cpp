// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Waiting for a device path to come back, in a temporary folder standing in
// for /dev: files, links and folders appear and go the ways udev makes them.
#include "link/device_watch.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Exercises a device watch against real file system changes and counts how often its handler runs.
// The fixture owns a temporary folder, a counter and a watch whose handler adds to that counter. A
// test prepares the folder, starts the watch on a path inside it, makes a change and then waits
// for the count, or pauses briefly to show that it stayed put. The last test reads the kernel's
// per-thread statistics instead, to show that a waiting watch hardly ever wakes.
void Touch(const fs::path& file) { std::ofstream(file) << ""; }

// Counts the handler's calls and lets the test wait for them.
class Calls {
public:
    // Runs inside the watch's handler, which may be on another thread than the waiting test, so
    // the count changes only under the lock.
    void Add()
    {
        std::lock_guard lock(m_mutex);
        ++m_count;
        m_changed.notify_all();
    }
    // Waits until at least `count` calls came, or a generous deadline passed.
    bool WaitFor(int count)
    {
        std::unique_lock lock(m_mutex);
        // The predicate is checked before sleeping, so a call that came before WaitFor is not
        // missed, and a spurious wake-up does not end the wait. On time-out the result is still
        // whether the count was reached.
        return m_changed.wait_for(lock, 10s, [&] { return m_count >= count; });
    }
    int Count()
    {
        std::lock_guard lock(m_mutex);
        return m_count;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count = 0;
};

class DeviceWatchTest : public testing::Test {
protected:
    fs::path In(const std::string& relative) const { return folder.Path() / relative; }

    TempFolder folder;
    // Must stay declared before the watch: members are destroyed in reverse order, so the counter
    // its handler uses outlives the watch, and the folder outlives both.
    Calls calls;
    serial::DeviceWatch watch{[this] { calls.Add(); }};
};

// ---------------------------------------------------------------------------
// The ways a device path comes back

struct ReturnCase {
    const char* name;
    const char* path;                                    // watched, inside the folder
    // Runs before Start, so what it makes is already there when watching begins.
    std::function<void(const fs::path& folder)> before;  // the state when the device went away
    std::function<void(const fs::path& folder)> back;    // what its return does
};

class DeviceReturn : public DeviceWatchTest, public testing::WithParamInterface<ReturnCase> {};

TEST_P(DeviceReturn, CallsTheHandler)
{
    // The order matters: the first state is built before Start, and the return happens only once
    // the watch is running, so the call can come only from what changes afterwards.
    GetParam().before(folder.Path());
    ASSERT_TRUE(watch.Start(In(GetParam().path).string()));
    EXPECT_EQ(watch.Path(), In(GetParam().path).string());

    GetParam().back(folder.Path());

    // At least one call is enough, as a return made of several steps may cause more than one.
    EXPECT_TRUE(calls.WaitFor(1));
    EXPECT_TRUE(watch.IsWatching());
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceReturn,
                         testing::Values(ReturnCase{"NodeCreatedInItsFolder", "ttyUSB0", [](const fs::path&) {},
                                                    [](const fs::path& f) { Touch(f / "ttyUSB0"); }},
                                         ReturnCase{"LinkMovedIntoPlace", "ttyV0", [](const fs::path&) {},
                                                    [](const fs::path& f) {
                                                        Touch(f / "target");
                                                        // The link is made under another name and renamed,
                                                        // so the watched name appears by a move and is never
                                                        // itself created. A watch that noticed only creation
                                                        // would miss it.
                                                        fs::create_symlink(f / "target", f / ".ttyV0.tmp");
                                                        fs::rename(f / ".ttyV0.tmp", f / "ttyV0");
                                                    }},
                                         ReturnCase{"LinkRemovedAndMadeAgain", "ttyV0",
                                                    [](const fs::path& f) {
                                                        Touch(f / "old");
                                                        fs::create_symlink(f / "old", f / "ttyV0");
                                                    },
                                                    [](const fs::path& f) {
                                                        // The old link still stands when the watch starts;
                                                        // its removal and the new link both happen under the
                                                        // watched name.
                                                        fs::remove(f / "ttyV0");
                                                        Touch(f / "new");
                                                        fs::create_symlink(f / "new", f / "ttyV0");
                                                    }},
                                         ReturnCase{"ItsFoldersComeBackFirst", "serial/by-id/usb-A-if00-port0",
                                                    [](const fs::path&) {},
                                                    [](const fs::path& f) {
                                                        // Neither folder exists when the watch starts, so
                                                        // Start has to succeed without them and the watch
                                                        // has to follow the path down as each level appears.
                                                        fs::create_directories(f / "serial/by-id");
                                                        Touch(f / "serial/by-id/usb-A-if00-port0");
                                                    }},
                                         ReturnCase{"ItsFolderGoesAndComesBack", "by-id/usb-A-if00-port0",
                                                    [](const fs::path& f) { fs::create_directories(f / "by-id"); },
                                                    [](const fs::path& f) {
                                                        // This removes the very folder that holds the
                                                        // watched name. The new one has the same path but is
                                                        // a different directory, so a watch tied to the old
                                                        // one would see nothing of the file made next.
                                                        fs::remove_all(f / "by-id");
                                                        fs::create_directories(f / "by-id");
                                                        Touch(f / "by-id/usb-A-if00-port0");
                                                    }},
                                         ReturnCase{"ItsModeIsSetAfterItCameBack", "ttyUSB0",
                                                    [](const fs::path& f) { Touch(f / "ttyUSB0"); },
                                                    [](const fs::path& f) {
                                                        // Only the mode changes here; no entry is created,
                                                        // moved or removed, so the change of attributes
                                                        // alone has to cause the call.
                                                        fs::permissions(f / "ttyUSB0",
                                                                        fs::perms::group_read | fs::perms::group_write,
                                                                        fs::perm_options::add);
                                                    }}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// What does not call it

TEST_F(DeviceWatchTest, APathStillThereWhenTheWatchStartsDoesNotCallUntilItChanges)
{
    Touch(In("ttyUSB0"));
    ASSERT_TRUE(watch.Start(In("ttyUSB0").string()));
    Touch(In("ttyUSB1"));  // a change in the folder, to another entry
    // No event marks the absence of a call, so the test gives a stray one 300 ms to arrive before
    // it reads the count.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(calls.Count(), 0);

    fs::permissions(In("ttyUSB0"), fs::perms::group_read, fs::perm_options::add);
    EXPECT_TRUE(calls.WaitFor(1));
}

TEST_F(DeviceWatchTest, KeepsWatchingAfterACallUntilStopped)
{
    ASSERT_TRUE(watch.Start(In("ttyUSB0").string()));
    Touch(In("ttyUSB0"));
    ASSERT_TRUE(calls.WaitFor(1));
    // udev sets the group a moment later; the open refused before may pass now.
    fs::permissions(In("ttyUSB0"), fs::perms::group_read, fs::perm_options::add);
    EXPECT_TRUE(calls.WaitFor(2));
}

TEST_F(DeviceWatchTest, AfterStopTheHandlerIsNotCalled)
{
    ASSERT_TRUE(watch.Start(In("ttyUSB0").string()));
    const auto before = std::chrono::steady_clock::now();
    watch.Stop();
    // Stop has to wake a watch that is waiting with nothing happening; the bound of 5 s fails one
    // that merely sits out a long wait.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "Stop returned well before a time-out";
    EXPECT_FALSE(watch.IsWatching());
    EXPECT_EQ(watch.Path(), "");

    Touch(In("ttyUSB0"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(calls.Count(), 0);
}

TEST_F(DeviceWatchTest, StartingAgainWatchesOnlyTheNewPath)
{
    ASSERT_TRUE(watch.Start(In("ttyUSB0").string()));
    ASSERT_TRUE(watch.Start(In("ttyACM0").string()));
    // The old path is touched first, so a call wrongly made for it would add to the one for the
    // new path and the count would end at 2 instead of 1.
    Touch(In("ttyUSB0"));
    Touch(In("ttyACM0"));
    ASSERT_TRUE(calls.WaitFor(1));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(calls.Count(), 1);
}

TEST_F(DeviceWatchTest, ARelativePathIsWatchedWhereItPointsNow)
{
    const fs::path previous = fs::current_path();
    // The working directory belongs to the whole process, so it is changed just for the Start
    // call. The result is kept and asserted only after the directory is restored, because a
    // failing ASSERT returns at once and would leave later tests in the temporary folder.
    fs::current_path(folder.Path());
    const bool started = watch.Start("ttyV0");
    fs::current_path(previous);
    ASSERT_TRUE(started);
    // The working directory is the previous one again by now, so a call shows that the relative
    // path was resolved when the watch started.
    Touch(In("ttyV0"));
    EXPECT_TRUE(calls.WaitFor(1));
}

TEST(DeviceWatchStart, AnEmptyPathIsRefused)
{
    serial::DeviceWatch watch([] {});
    EXPECT_FALSE(watch.Start(""));
    EXPECT_FALSE(watch.IsWatching());
}

// ---------------------------------------------------------------------------
// Waiting costs nothing

// Voluntary context switches of the thread with this name: every wake-up of a
// thread that sleeps and looks again counts one.
long WakeUpsOf(const std::string& threadName)
{
    DIR* tasks = opendir("/proc/self/task");
    // Stays -1 when no thread has the name, which keeps that apart from a real count of 0.
    long wakeUps = -1;
    while (dirent* task = tasks ? readdir(tasks) : nullptr) {
        const std::string dir = std::string("/proc/self/task/") + task->d_name;
        std::string comm;
        // A thread may end between the listing and this read; the file then fails to open, the
        // name stays empty and the entry is skipped.
        std::getline(std::ifstream(dir + "/comm"), comm);
        if (comm != threadName)
            continue;
        std::ifstream status(dir + "/status");
        // Matching at position 0 keeps out the "nonvoluntary_ctxt_switches:" line, which contains
        // the same text further on. The number follows a tab that stol skips, so
        // "voluntary_ctxt_switches:", a tab and "12" give 12.
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                wakeUps = std::stol(line.substr(line.find(':') + 1));
    }
    if (tasks)
        closedir(tasks);
    return wakeUps;
}

TEST_F(DeviceWatchTest, SleepsInTheKernelWhileNothingHappens)
{
    // None of the folders on this path exist, so the watch is measured in the case where it has to
    // wait for a parent folder.
    ASSERT_TRUE(watch.Start(In("serial/by-id/usb-A-if00-port0").string()));
    long first = -1;
    // Tries up to 100 times, 10 ms apart, so about a second at most; a count of 0 already ends the
    // loop.
    for (int i = 0; i < 100 && first < 0; ++i) {  // until the thread has named itself
        std::this_thread::sleep_for(10ms);
        first = WakeUpsOf(serial::DeviceWatch::kThreadName);
    }
    ASSERT_GE(first, 0) << "no thread named " << serial::DeviceWatch::kThreadName;
    // Only the difference over this second counts, so the wake-ups of starting up are left out: 3
    // before and 5 after give 2, which still passes.
    std::this_thread::sleep_for(1s);
    // A loop that looked every 100 ms would have woken about ten times.
    EXPECT_LE(WakeUpsOf(serial::DeviceWatch::kThreadName) - first, 2);
}

}  // namespace
