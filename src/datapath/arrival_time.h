// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// When received bytes arrived: the wall clock's time to the millisecond, as
// the receiver read it. Bursts read within the same millisecond share a time,
// which is all a person can tell apart.
#pragma once

#include <chrono>
#include <string>

namespace datapath {

using ArrivalTime = std::chrono::sys_time<std::chrono::milliseconds>;

// The millisecond that `wall` falls in.
inline ArrivalTime ArrivalAt(std::chrono::system_clock::time_point wall)
{
    return std::chrono::floor<std::chrono::milliseconds>(wall);
}

// In local time: "12:00:00.123".
std::string FormatTimeOfDay(ArrivalTime time);
// In local time: "2026-12-18 12:00:00.123".
std::string FormatDateAndTime(ArrivalTime time);

}  // namespace datapath
