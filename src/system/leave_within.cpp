// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "system/leave_within.h"

#include "system/report.h"
#include "system/thread_name.h"

#include <cstdlib>
#include <string>
#include <thread>

namespace sys {

void LeaveWithin(std::chrono::milliseconds bound)
{
    std::thread([bound] {
        NameThisThread("tarvik-leave");
        std::this_thread::sleep_for(bound);
        Report("still waiting for the disk or a device after " + std::to_string(bound.count()) +
               " ms; ending without it (a save under way is lost, Rcv.txt stays as it was)");
        // Destructors of the threads still waiting would wait with them.
        std::_Exit(1);
    }).detach();
}

}  // namespace sys
