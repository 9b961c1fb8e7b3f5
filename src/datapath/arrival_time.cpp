// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "datapath/arrival_time.h"

#include <cstdio>
#include <ctime>

namespace datapath {
namespace {

// Writes an arrival time as local wall-clock text: both formatters go through ToLocal, which
// splits it into calendar fields and the milliseconds that std::tm has no field for.
struct LocalTime {
    std::tm fields{};
    int milliseconds = 0;
};

LocalTime ToLocal(ArrivalTime time)
{
    // Floor rather than truncation keeps the remainder in 0..999 even before 1970: -1 ms becomes
    // second -1 and 999 ms.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    LocalTime local;
    local.milliseconds = static_cast<int>((time - seconds).count());
    const std::time_t since = static_cast<std::time_t>(seconds.time_since_epoch().count());
    localtime_r(&since, &local.fields);
    return local;
}

}  // namespace

std::string FormatTimeOfDay(ArrivalTime time)
{
    const LocalTime local = ToLocal(time);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.fields.tm_hour, local.fields.tm_min,
                  local.fields.tm_sec, local.milliseconds);
    return text;
}

std::string FormatDateAndTime(ArrivalTime time)
{
    const LocalTime local = ToLocal(time);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 print as 2026-12.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.fields.tm_year + 1900,
                  local.fields.tm_mon + 1, local.fields.tm_mday, local.fields.tm_hour, local.fields.tm_min,
                  local.fields.tm_sec, local.milliseconds);
    return text;
}

}  // namespace datapath
