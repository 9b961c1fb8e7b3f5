// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "own_process.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

// Starts the program again through the shell, one child process per measurement, and folds the
// children's statuses into a single 0 or 1.
std::string SelfPath(const char* argv0)
{
    char self[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    return length > 0 ? std::string(self, static_cast<std::size_t>(length)) : std::string(argv0);
}

std::vector<std::string> MeasurementArguments(int argc, char** argv, int (*runAll)(const std::string& self))
{
    if (argc < 2)
        std::exit(runAll(SelfPath(argv[0])));
    return std::vector<std::string>(argv + 1, argv + argc);
}

int RunOffscreen(const std::string& self, const std::string& arguments)
{
    // The child writes to the same stdout, so text still buffered here would otherwise come out
    // after the child's.
    std::fflush(stdout);
    const std::string command = "env QT_QPA_PLATFORM=offscreen '" + self + "' " + arguments;
    return std::system(command.c_str());
}

int RunEachOffscreen(const std::string& self, const std::vector<std::string>& runs)
{
    int failures = 0;
    // A failed run adds 1 whatever its status, and the later runs still go ahead.
    for (const std::string& arguments : runs)
        failures += RunOffscreen(self, arguments) != 0;
    return failures == 0 ? 0 : 1;
}
