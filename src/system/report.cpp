// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "system/report.h"

#include <cstdio>
#include <mutex>
#include <set>

namespace sys {

// Prints prefixed lines to standard error; the once-only variant filters through a process-wide
// set first.
void Report(const std::string& message)
{
    if (!message.empty())
        std::fprintf(stderr, "tarvik: %s\n", message.c_str());
}

void ReportOnce(const std::string& message)
{
    static std::mutex mutex;
    static std::set<std::string> reported;
    // Held while printing too; a second caller waits here.
    std::lock_guard lock(mutex);
    if (reported.insert(message).second)
        Report(message);
}

}  // namespace sys
