// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// How an arrival time reads: local time of day to the millisecond, and the
// full date and time, in time zones on both sides of UTC and across midnight,
// a year's end and summer time.
#include "datapath/arrival_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// The process's time zone for the life of the object.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            m_old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone()
    {
        if (m_old)
            ::setenv("TZ", m_old->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> m_old;
};

struct FormatCase {
    const char* name;
    const char* zone;  // as TZ gives it
    sys_time<milliseconds> utc;
    const char* timeOfDay;
    const char* dateAndTime;
};

class ArrivalTimeFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(ArrivalTimeFormat, ReadsInLocalTime)
{
    const ScopedTimeZone zone(GetParam().zone);
    EXPECT_EQ(datapath::FormatTimeOfDay(GetParam().utc), GetParam().timeOfDay);
    EXPECT_EQ(datapath::FormatDateAndTime(GetParam().utc), GetParam().dateAndTime);
}

constexpr sys_days kDay = sys_days(year(2026) / 12 / 18);

INSTANTIATE_TEST_SUITE_P(
    Table, ArrivalTimeFormat,
    testing::Values(FormatCase{"Utc", "UTC0", kDay + 12h + 123ms, "12:00:00.123", "2026-12-18 12:00:00.123"},
                    FormatCase{"MillisecondsAndFieldsArePadded", "UTC0", kDay + 1h + 2min + 3s + 7ms, "01:02:03.007",
                               "2026-12-18 01:02:03.007"},
                    FormatCase{"EastOfUtcPastMidnight", "CST-8", kDay + 20h + 30min + 5ms, "04:30:00.005",
                               "2026-12-19 04:30:00.005"},
                    FormatCase{"WestOfUtcIntoTheYearBefore", "<-05>5", sys_days(year(2027) / 1 / 1) + 3h + 999ms,
                               "22:00:00.999", "2026-12-31 22:00:00.999"},
                    FormatCase{"SummerTime", "CET-1CEST,M3.5.0,M10.5.0/3", sys_days(year(2026) / 7 / 1) + 10h,
                               "12:00:00.000", "2026-07-01 12:00:00.000"},
                    FormatCase{"BeforeTheEpochCountsDown", "UTC0", sys_days(year(1970) / 1 / 1) - 100ms, "23:59:59.900",
                               "1969-12-31 23:59:59.900"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ArrivalAt, IsTheMillisecondTheWallTimeFallsIn)
{
    EXPECT_EQ(datapath::ArrivalAt(kDay + 1999999us), kDay + 1999ms);
    EXPECT_EQ(datapath::ArrivalAt(kDay - 1us), kDay - 1ms);
}

}  // namespace
