// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Figures for finding the ports and noticing a device come back:
//  - what one look-up of COM1 to COM8 costs the window's thread (it runs at
//    every open and whenever the port box shows its tooltips), on this
//    machine's own /sys and /dev and on a fake tree with many ports;
//  - how soon after a device path reappears the watch calls its handler.
// Nothing is opened: the look-up reads sysfs and links only.
#include "fake_tree.h"
#include "link/device_watch.h"
#include "link/port_map.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    double median;
    double max;
};

Figures Summarise(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples.back()};
}

Figures TimeLookUps(const serial::PortMap& map, int rounds)
{
    std::vector<double> micros;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        const std::vector<serial::PortTarget> targets = map.Targets();
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (targets.size() != 8)
            std::abort();
    }
    return Summarise(micros);
}

std::optional<std::string> NoVariables(const std::string&) { return std::nullopt; }

void LookUps()
{
    constexpr int kRounds = 200;
    const serial::PortMap own("/", NoVariables);
    const Figures machine = TimeLookUps(own, kRounds);
    std::printf("look-up of COM1..COM8, this machine (%zu serial devices found): median %.0f us, max %.0f us\n",
                own.SerialDevices().size(), machine.median, machine.max);

    FakeTree tree;
    for (int n = 0; n < 32; ++n)
        tree.AddUart("ttyS" + std::to_string(n), n < 4 ? 4 : 0);
    for (int n = 0; n < 16; ++n)
        tree.AddAdapter({"ttyUSB" + std::to_string(n), "usb-Maker_Cable_" + std::to_string(n) + "-if00-port0", "Maker",
                         "Cable", ""});
    for (int n = 0; n < 64; ++n)
        tree.AddPlainTty("tty" + std::to_string(n));
    const Figures fake = TimeLookUps(serial::PortMap(tree.Root(), NoVariables), kRounds);
    std::printf("look-up of COM1..COM8, fake tree (32 ttyS of which 4 UARTs, 16 adapters, 64 consoles): "
                "median %.0f us, max %.0f us\n",
                fake.median, fake.max);
}

void WatchReaction()
{
    constexpr int kRounds = 100;
    FakeTree tree;
    const std::string link = tree.ById("usb-Maker_Cable_0-if00-port0");
    std::mutex mutex;
    std::condition_variable called;
    Clock::time_point calledAt;
    bool wasCalled = false;
    serial::DeviceWatch watch([&] {
        std::lock_guard lock(mutex);
        calledAt = Clock::now();
        wasCalled = true;
        called.notify_all();
    });
    std::ofstream(tree.Dev("ttyUSB0")) << "";  // the node the link leads to
    std::vector<double> micros;
    for (int i = 0; i < kRounds; ++i) {
        std::filesystem::remove_all(tree.Root() / "dev/serial");
        wasCalled = false;
        watch.Start(link);
        const auto plugged = Clock::now();
        std::filesystem::create_directories(tree.Root() / "dev/serial/by-id");
        std::filesystem::create_symlink("../../ttyUSB0", link);
        std::unique_lock lock(mutex);
        if (!called.wait_for(lock, std::chrono::seconds(10), [&] { return wasCalled; }))
            std::abort();
        micros.push_back(std::chrono::duration<double, std::micro>(calledAt - plugged).count());
        lock.unlock();
        watch.Stop();
    }
    const Figures f = Summarise(micros);
    std::printf("device back (folders and by-id link made again) to handler called: median %.0f us, max %.0f us "
                "(%d rounds)\n",
                f.median, f.max, kRounds);
}

}  // namespace

int main()
{
    LookUps();
    WatchReaction();
    return 0;
}
