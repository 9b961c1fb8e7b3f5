// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Lines for the person who started the program, on standard error: why a port
// did not open, what was left out of the ports file. Each is one line that
// starts with "tarvik: ", so that it can be told from other programs' lines in
// a session log.
#pragma once

#include <string>

namespace sys {

// Writes "tarvik: <message>" as one line; nothing for an empty message.
void Report(const std::string& message);

// The same, but only the first time this process reports `message`: for a
// problem met again at every open (a malformed line of the ports file), which
// would otherwise fill the log. Safe on any thread.
void ReportOnce(const std::string& message);

}  // namespace sys
