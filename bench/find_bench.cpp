// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Finding a text at the very end of a long capture: how long one pass over
// the whole received text takes with most of it in the spill file, and how
// much memory the search adds to the store's own.
//
//   find_bench [MB of text, default 1000]
//
// The text is escaped rendering of random bytes, as a flood leaves it; the
// spill file is on the disk (/var/tmp) and in the page cache when the search
// runs. With --cold the page cache is dropped before each search (as root: it
// writes /proc/sys/vm/drop_caches), so that the text comes from the disk.
#include "datapath/escape_codec.h"
#include "datapath/receive_store.h"
#include "datapath/text_finder.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

namespace {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long StatusKiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    const std::string prefix = std::string(field) + ":";
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::atol(line.c_str() + prefix.size());
    return 0;
}

// Resets the peak so that the search's own can be read.
void ResetPeakRss()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// Writes what is dirty back and drops the clean pages, the spill file's among them.
bool DropPageCache()
{
    ::sync();
    std::ofstream drop("/proc/sys/vm/drop_caches");
    drop << "1";
    drop.flush();
    return static_cast<bool>(drop);
}

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    const std::size_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
    const bool cold = argc > 2 && std::strcmp(argv[2], "--cold") == 0;
    datapath::ReceiveStore::Options options;
    options.spillFolder = "/var/tmp";
    datapath::ReceiveStore store(options);

    const auto building = std::chrono::steady_clock::now();
    std::mt19937_64 rng(5);
    std::string bytes(64 * 1024, '\0');
    std::string rendered;
    while (store.Size() < megabytes * 1000 * 1000) {
        for (char& b : bytes)
            b = static_cast<char>(rng() % 0x7F);  // never a lead byte: the needle below occurs only where it is put
        rendered.clear();
        datapath::AppendRendering(rendered, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                  datapath::Rendering::EscapedText);
        store.Append(rendered);
        store.WaitForSpillToCatchUp();
    }
    const std::string needle = "(0D)(0A)ERROR \xB4\xED\xCE\xF3";  // "ERROR 错误" in code page 936
    store.Append(needle);
    store.WaitForSpill();
    std::printf("Text: %.2f GB, %.2f GB of it in the spill file, built in %.1f s\n", store.Size() / 1e9,
                store.SpilledBytes() / 1e9, SecondsSince(building));

    for (bool matchCase : {true, false}) {
        if (cold && !DropPageCache()) {
            std::printf("Cannot drop the page cache (run as root for --cold)\n");
            return 1;
        }
        const long rssBefore = StatusKiB("VmRSS");
        ResetPeakRss();
        const auto searching = std::chrono::steady_clock::now();
        const datapath::FindResult result = datapath::FindInText(store.Snapshot(), {needle, matchCase}, 0);
        const double seconds = SecondsSince(searching);
        std::printf("%sLast match of %zu bytes, %s: %s at %zu of %zu, %zu in all; %.2f s (%.0f MB/s); memory "
                    "beyond the store's: peak %ld KiB\n",
                    cold ? "Cold: " : "", needle.size(), matchCase ? "match case" : "any case",
                    result.last ? "found" : "NOT FOUND", result.last.value_or(0), store.Size(), result.count, seconds,
                    store.Size() / 1e6 / seconds, StatusKiB("VmHWM") - rssBefore);
    }
    return 0;
}
