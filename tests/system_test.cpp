// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The system helpers every thread of the program shares: the wake that ends a
// sleep in poll(), errno in words, the check that keeps blocking calls off
// the window's thread, and the bound on leaving.
#include "datapath/receive_store.h"
#include "link/device_watch.h"
#include "link/port_map.h"
#include "link/serial_link.h"
#include "system/errno_text.h"
#include "system/may_block.h"
#include "system/leave_within.h"
#include "system/wake.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <poll.h>
#include <string>
#include <thread>

using serial::CSerialLink;

namespace {

bool Readable(const sys::Wake& wake)
{
    pollfd p{wake.Fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(Wake, StaysSignalledUntilOneDrainTakesEverySignal)
{
    const sys::Wake wake;
    ASSERT_TRUE(wake.Valid());
    EXPECT_FALSE(Readable(wake));
    wake.Drain();  // nothing to take: must not block
    wake.Signal();
    wake.Signal();
    EXPECT_TRUE(Readable(wake));
    EXPECT_TRUE(Readable(wake)) << "polling does not consume the signal";
    wake.Drain();
    EXPECT_FALSE(Readable(wake));
}

struct ErrnoCase {
    const char* name;
    int error;
    const char* text;  // in the C locale the tests run in
};

class ErrnoTextTest : public testing::TestWithParam<ErrnoCase> {};

TEST_P(ErrnoTextTest, IsTheSystemsDescription) { EXPECT_EQ(sys::ErrnoText(GetParam().error), GetParam().text); }

const ErrnoCase kErrnoCases[] = {
    {"MissingFile", ENOENT, "No such file or directory"},
    {"DiskFull", ENOSPC, "No space left on device"},
    {"Busy", EBUSY, "Device or resource busy"},
};

INSTANTIATE_TEST_SUITE_P(Table, ErrnoTextTest, testing::ValuesIn(kErrnoCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A number the system has no words for still reaches the person, with the number.
TEST(ErrnoText, NamesTheNumberOfAnUnknownError) { EXPECT_NE(sys::ErrnoText(98765).find("98765"), std::string::npos); }

// ---- Blocking calls and the window's thread ----

constexpr const char* kOnWindowThread = "may block and was called on the window's thread";

class MayBlockTest : public testing::Test {
protected:
    // Death tests fork; "threadsafe" runs the dying statement in a fresh
    // process, so threads of earlier tests do not matter.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(MayBlockTest, AbortsOnlyOnTheMarkedThread)
{
    EXPECT_DEATH(
        {
            const sys::WindowThreadScope window;
            sys::AssertMayBlock();
        },
        kOnWindowThread);
    sys::AssertMayBlock();  // not marked: returns
    const sys::WindowThreadScope window;
    EXPECT_TRUE(sys::OnWindowThread());
    bool otherMarked = true;
    std::thread([&] {
        sys::AssertMayBlock();
        otherMarked = sys::OnWindowThread();
    }).join();
    EXPECT_FALSE(otherMarked);
}

TEST_F(MayBlockTest, TheMarkEndsWithItsScope)
{
    {
        const sys::WindowThreadScope window;
        {
            const sys::WindowThreadScope nested;
        }
        EXPECT_TRUE(sys::OnWindowThread()) << "a nested scope leaves the outer mark";
    }
    EXPECT_FALSE(sys::OnWindowThread());
    sys::AssertMayBlock();
}

// Each blocking call of the link, the spill file, the port map and the device
// watch names itself when the window's thread makes it (debug builds only).
struct BlockingCase {
    const char* name;
    const char* function;  // part of the name the message gives
    std::function<void()> call;
};

class BlockingCallTest : public MayBlockTest, public testing::WithParamInterface<BlockingCase> {};

TEST_P(BlockingCallTest, IsRefusedOnTheWindowsThread)
{
#ifdef NDEBUG
    GTEST_SKIP() << "release builds do not check";
#else
    EXPECT_DEATH(GetParam().call(), std::string(GetParam().function) + ".*" + kOnWindowThread);
#endif
}

// A link on COM1, which the tests map to a path that does not exist.
void OnLink(const std::function<void(CSerialLink&)>& call)
{
    CSerialLink link;
    link.m_nPort = 1;
    const sys::WindowThreadScope window;
    call(link);
}

// Text that has moved to the spill file, read back.
void ReadSpilledText()
{
    datapath::ReceiveStore::Options options;
    options.memoryLimit = 0;
    options.blockSize = 16;
    options.spillFolder = testing::TempDir();
    datapath::ReceiveStore store(options);
    store.Append(std::string(64, 'x'));
    store.WaitForSpill();
    const sys::WindowThreadScope window;
    store.Read(0, 8);
}

const BlockingCase kBlockingCases[] = {
    {"Open", "Open", [] { OnLink([](CSerialLink& link) { link.Open(); }); }},
    {"Reopen", "Reopen", [] { OnLink([](CSerialLink& link) { link.Reopen(); }); }},
    {"Configure", "Configure", [] { OnLink([](CSerialLink& link) { link.Configure(); }); }},
    {"Close", "Close", [] { OnLink([](CSerialLink& link) { link.Close(); }); }},
    {"Write", "WriteDataWakeable", [] { OnLink([](CSerialLink& link) { WriteData(&link, "x", 1); }); }},
    {"WaitReadable", "WaitReadable", [] { OnLink([](CSerialLink& link) { link.WaitReadable(0, -1); }); }},
    {"SpillFileRead", "Read", ReadSpilledText},
    {"PortMapTargets", "Targets",
     [] {
         const sys::WindowThreadScope window;
         serial::PortMap().Targets();
     }},
    {"PortMapTarget", "Target",
     [] {
         const sys::WindowThreadScope window;
         serial::PortMap().Target(1);
     }},
    {"DeviceWatchStart", "Start",
     [] {
         serial::DeviceWatch watch([] {});
         const sys::WindowThreadScope window;
         watch.Start("/nonexistent/tarvik-watch");
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, BlockingCallTest, testing::ValuesIn(kBlockingCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// ---- Leaving within a bound ----

TEST(LeaveWithinDeathTest, EndsAProcessStuckAfterItsWindowWentWithTheReason)
{
    EXPECT_EXIT(
        {
            sys::LeaveWithin(std::chrono::milliseconds(50));
            std::this_thread::sleep_for(std::chrono::seconds(60));  // a destructor waiting for a stalled disk
        },
        testing::ExitedWithCode(1), "tarvik: still waiting for the disk or a device after 50 ms");
}
