// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The port worker's end: its owner (the window) goes, and nothing of the
// worker's reaches it afterwards, even a hand-off that was under way.
#include "terminal/port_worker.h"
#include "gate.h"
#include "pty_pair.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using terminal::PortWorker;

namespace {

TEST(PortWorkerEnd, TheWorkerGoesOnlyAfterAHandOffUnderWayAndNoneComesAfter)
{
    PtyPair pty;
    ScopedPortMapping mapping(1, pty.SlavePath());
    Gate handing;
    std::atomic<bool> gone{false};
    std::atomic<int> handedAfterwards{0};
    auto worker = std::make_unique<PortWorker>(
        std::make_shared<serial::CSerialLink>(),
        [&](PortWorker::Answer) {
            if (gone)
                ++handedAfterwards;
            handing.Pass();
        },
        [] {});
    ASSERT_TRUE(worker->Post({PortWorker::Request::Kind::Open, 1, PortWorker::LinkSettings{}, {}, {}}));
    ASSERT_TRUE(handing.WaitForArrivals());

    // The owner ends while the answer is being handed over.
    std::thread owner([&] {
        worker.reset();
        gone = true;
    });
    std::this_thread::sleep_for(PortWorker::kShutdownWait + 150ms);
    EXPECT_FALSE(gone) << "the worker went while its hand-off to the owner was under way";
    handing.Open();
    owner.join();
    std::this_thread::sleep_for(100ms);  // the close that follows answers nobody
    EXPECT_EQ(handedAfterwards, 0);
}

}  // namespace
