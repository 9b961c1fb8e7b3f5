// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// A bound on leaving. When the window has gone, the program still lets a
// save under way finish and lets its threads end; a disk or a device that
// never answers must not keep the process alive for ever.
#pragma once

#include <chrono>

namespace sys {

// How long the program may take to end once its window has gone.
inline constexpr std::chrono::seconds kLeaveBound{10};

// From now on, the process ends at the latest `bound` later: if it is still
// there by then, it says so on standard error and exits with status 1,
// without running anything more of its own. Call it once, when leaving.
void LeaveWithin(std::chrono::milliseconds bound);

}  // namespace sys
