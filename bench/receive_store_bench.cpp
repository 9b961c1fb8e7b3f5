// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The data path without the window: the display pass (ReceiveModel::ShowReceived)
// appending rendered random bytes 20 at a time into the receive store, each
// 20 bytes a burst a millisecond after the one before, at 16 MiB and 256 MiB
// of received bytes, then the whole text streamed back and compared with the
// rendering of what was received; the memory of the time index per burst;
// saving about 1 GB of text to "Rcv.txt" from a snapshot; and the receiver
// idle on an open port (a pseudo-terminal), counting the process's wake-ups.
#include "datapath/receive_model.h"
#include "datapath/receiver.h"
#include "link/serial_link.h"
#include "pty_pair.h"
#include "ui/send_files.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

double PeakRssMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

double CurrentRssMiB()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / kMiB;
}

// Voluntary and involuntary context switches of every thread of the process:
// each is a wake-up of some thread.
long ContextSwitches()
{
    long total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
                total += std::stol(line.substr(line.find(':') + 1));
    }
    return total;
}

// Received bytes: random, cycled from one mebibyte so that making them costs nothing.
class RandomSource {
public:
    RandomSource() : m_bytes(kMiB)
    {
        std::mt19937 rng(2024);
        for (std::uint8_t& byte : m_bytes)
            byte = static_cast<std::uint8_t>(rng());
    }
    // The 20 bytes of batch `index`.
    const std::uint8_t* Batch(std::size_t index) const
    {
        return m_bytes.data() + (index * datapath::ReceiveModel::kPassSize) % m_bytes.size();
    }
    // The `size` bytes of burst `index`.
    const std::uint8_t* Burst(std::size_t index, std::size_t size) const
    {
        return m_bytes.data() + (index * size) % (m_bytes.size() - size);
    }

private:
    std::vector<std::uint8_t> m_bytes;
};

// Burst `index`'s arrival: a millisecond after the one before, so that no two share a time.
datapath::ArrivalTime BurstTime(std::size_t index)
{
    return datapath::ArrivalTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 18)) +
           std::chrono::milliseconds(index);
}

struct AppendFigures {
    double appendMBps = 0;
    std::size_t textBytes = 0;
    std::size_t memoryAfterAppend = 0;
    std::size_t memorySettled = 0;
    std::size_t timeIndexSettled = 0;  // bytes of arrival marks in memory
    std::size_t spilled = 0;
    double readBackMBps = 0;
    std::size_t mismatched = 0;  // bytes of the text that differ from the rendering
    std::string spillProblem;
};

AppendFigures AppendAndReadBack(const RandomSource& source, std::size_t received, bool hex)
{
    AppendFigures figures;
    datapath::ReceiveModel model;
    model.SetOptions({true, false, hex});
    const std::size_t batches = received / datapath::ReceiveModel::kPassSize;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < batches; ++i)
        model.ShowReceived(source.Batch(i), datapath::ReceiveModel::kPassSize, BurstTime(i));
    figures.appendMBps = static_cast<double>(received) / 1e6 / Seconds(Clock::now() - start);
    const datapath::ReceiveStore& store = model.Store();
    figures.memoryAfterAppend = store.MemoryBytes();
    store.WaitForSpill();
    figures.memorySettled = store.MemoryBytes();
    figures.timeIndexSettled = store.ArrivalMemoryBytes();
    figures.spilled = store.SpilledBytes();
    figures.textBytes = store.Size();
    figures.spillProblem = model.TakeUpdate().spillProblem;

    // Stream the text back as saving does and compare it with a fresh rendering.
    const auto readStart = Clock::now();
    std::string expected;
    std::size_t nextBatch = 0;
    std::size_t compared = 0;
    store.Snapshot().ForEachBlock([&](std::string_view block) {
        while (!block.empty()) {
            if (expected.empty() && nextBatch < batches) {
                datapath::AppendRendering(expected, source.Batch(nextBatch++), datapath::ReceiveModel::kPassSize,
                                          hex ? datapath::Rendering::Hex : datapath::Rendering::EscapedText);
            }
            const std::size_t take = std::min(block.size(), expected.size());
            if (take == 0) {
                figures.mismatched += block.size();  // more text than was received
                break;
            }
            for (std::size_t i = 0; i < take; ++i)
                figures.mismatched += block[i] != expected[i] ? 1 : 0;
            block.remove_prefix(take);
            expected.erase(0, take);
            compared += take;
        }
        return true;
    });
    figures.mismatched += figures.textBytes - std::min(figures.textBytes, compared);
    figures.readBackMBps = static_cast<double>(figures.textBytes) / 1e6 / Seconds(Clock::now() - readStart);
    return figures;
}

void PrintAppendFigures()
{
    std::printf("## Display pass into the store (default options: 8 MiB in memory, spill to the cache folder)\n\n");
    std::printf("| received | display | MB/s received | text bytes | memory after append | memory settled | "
                "time index settled | spilled | read-back MB/s | lost or reordered | peak RSS MiB |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
    const RandomSource source;
    for (std::size_t mib : {std::size_t{16}, std::size_t{256}}) {
        for (bool hex : {false, true}) {
            const AppendFigures f = AppendAndReadBack(source, mib * kMiB, hex);
            std::printf("| %zu MiB | %s | %.1f | %zu | %zu | %zu | %zu | %zu | %.0f | %zu | %.1f |\n", mib,
                        hex ? "hex" : "escaped", f.appendMBps, f.textBytes, f.memoryAfterAppend, f.memorySettled,
                        f.timeIndexSettled, f.spilled, f.readBackMBps, f.mismatched, PeakRssMiB());
            if (!f.spillProblem.empty())
                std::printf("(spill problem: %s)\n", f.spillProblem.c_str());
            std::fflush(stdout);
        }
    }
}

// The time index alone: a store that never spills, bursts of a given size,
// each a millisecond after the last or all in one millisecond.
void PrintTimeIndexFigures()
{
    std::printf("\n## Time index memory per burst (a store that keeps everything in memory)\n\n");
    std::printf("| bursts | received bytes per burst | times | text bytes | index bytes | index bytes per burst |\n");
    std::printf("|---|---|---|---|---|---|\n");
    const RandomSource source;
    struct Run {
        std::size_t bursts;
        std::size_t burstSize;
        bool distinct;
    };
    for (const Run run :
         {Run{1000000, 20, true}, Run{4000000, 1, true}, Run{5000, 4080, true}, Run{1000000, 20, false}}) {
        datapath::ReceiveStore::Options options;
        options.memoryLimit = SIZE_MAX;
        datapath::ReceiveModel model(options);
        for (std::size_t i = 0; i < run.bursts; ++i)
            model.ShowReceived(source.Burst(i, run.burstSize), run.burstSize, BurstTime(run.distinct ? i : 0));
        const std::size_t index = model.Store().ArrivalMemoryBytes();
        std::printf("| %zu | %zu | %s | %zu | %zu | %.1f |\n", run.bursts, run.burstSize,
                    run.distinct ? "a millisecond apart" : "one millisecond", model.Store().Size(), index,
                    static_cast<double>(index) / static_cast<double>(run.bursts));
        std::fflush(stdout);
    }
}

// Saves the text of about 350 MiB of random received bytes (about 1 GB escaped)
// to "Rcv.txt" in a folder on disk, watching the resident memory meanwhile.
void PrintSaveFigures()
{
    std::printf("\n## Saving the received text to Rcv.txt from a snapshot\n\n");
    std::printf("| text bytes | seconds | MB/s | RSS before MiB | highest RSS while saving MiB | file bytes |\n");
    std::printf("|---|---|---|---|---|---|\n");
    const RandomSource source;
    datapath::ReceiveModel model;
    const std::size_t batches = 350 * kMiB / datapath::ReceiveModel::kPassSize;
    for (std::size_t i = 0; i < batches; ++i)
        model.ShowReceived(source.Batch(i), datapath::ReceiveModel::kPassSize);
    model.Store().WaitForSpill();

    char folder[] = "/var/tmp/receive_store_bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr || ::chdir(folder) != 0) {
        std::printf("no folder to save into\n");
        return;
    }
    const double before = CurrentRssMiB();
    std::atomic<bool> saving{true};
    double highest = before;
    std::thread watcher([&] {
        while (saving.load()) {
            highest = std::max(highest, CurrentRssMiB());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const datapath::TextSlice snapshot = model.Store().Snapshot();
    const auto start = Clock::now();
    QString error;
    const bool saved = ui::SaveReceivedFile(snapshot, error);
    const double seconds = Seconds(Clock::now() - start);
    saving = false;
    watcher.join();
    const auto fileBytes = std::filesystem::file_size(std::string(folder) + "/Rcv.txt");
    std::printf("| %zu | %.1f | %.0f | %.1f | %.1f | %ju |\n", snapshot.Size(), seconds,
                static_cast<double>(snapshot.Size()) / 1e6 / seconds, before, highest,
                static_cast<std::uintmax_t>(fileBytes));
    if (!saved)
        std::printf("(save failed: %s)\n", error.toStdString().c_str());
    std::filesystem::remove_all(folder);
    std::fflush(stdout);
}

void PrintIdleWakeUps()
{
    PtyPair device;
    ScopedPortMapping com1(1, device.SlavePath());
    serial::CSerialLink link;
    link.m_nPort = 1;
    if (!link.Open()) {
        std::printf("COM1 did not open: %s\n", link.LastError().c_str());
        return;
    }
    datapath::ReceiveModel model;
    datapath::Receiver receiver(
        link,
        [&](const std::uint8_t* bytes, std::size_t count, datapath::ArrivalTime arrival) {
            model.ShowReceived(bytes, count, arrival);
        },
        nullptr);
    std::printf("\n## Idle, port open on a pseudo-terminal (context switches of every thread)\n\n");
    std::printf("| period | wake-ups | receiver level at its end |\n|---|---|---|\n");
    receiver.Start();
    const char* levels[] = {"lowest", "below normal", "normal", "above normal"};
    for (const char* period : {"first 10 s after opening", "next 10 s"}) {
        const long before = ContextSwitches();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const long wakeUps = ContextSwitches() - before;
        std::printf("| %s | %ld | %s |\n", period, wakeUps, levels[static_cast<int>(receiver.CurrentPriority())]);
        std::fflush(stdout);
    }
    receiver.Stop();
    link.Close();
}

}  // namespace

int main()
{
    // Only COM1 is reachable, and it is a pseudo-terminal of our own.
    ScopedMissingPorts missing(2);
    const std::string startFolder = std::filesystem::current_path();
    PrintAppendFigures();
    PrintSaveFigures();
    std::filesystem::current_path(startFolder);
    PrintTimeIndexFigures();
    PrintIdleWakeUps();
    return 0;
}
