// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The command line: the window takes no arguments of its own, and Qt's options
// (-platform, -style …) reach Qt as always. Two options only inform and end the
// program before any window or port is touched, so they work without a display.
#pragma once

#include <optional>
#include <ostream>

namespace ui {

// When the arguments hold --version, or --help or -h, writes the version (with
// the copyright and the licence) or the usage to `out` and returns the exit code (0); the first of them counts.
// Nothing otherwise: every other argument is left as it was.
std::optional<int> AnswerInformationalOption(int argc, const char* const argv[], std::ostream& out);

}  // namespace ui
