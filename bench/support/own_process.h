// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Running each measurement of a benchmark in a process of its own: the
// program starts itself again with the measurement's arguments.
#pragma once

#include <string>
#include <vector>

// This program's own path, as /proc tells it; `argv0` when it cannot.
std::string SelfPath(const char* argv0);
// The arguments after the program's name, which name one measurement. With
// none, the program runs every measurement instead: `runAll` gets its path,
// and the process ends with the status `runAll` returns.
std::vector<std::string> MeasurementArguments(int argc, char** argv, int (*runAll)(const std::string& self));
// Runs this program (`self`) again with `arguments` on the offscreen platform,
// after what is printed so far is out; its exit status.
int RunOffscreen(const std::string& self, const std::string& arguments);
// Runs this program again once for each of `runs` on the offscreen platform,
// one after the other; 0 when every run ended with 0, else 1.
int RunEachOffscreen(const std::string& self, const std::vector<std::string>& runs);
