// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The percentile and the mean of a benchmark's measured times.
#pragma once

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <vector>

// The value `p` (0 to 1) of the way from the smallest of `values` to the
// largest, by rank; 0 when there are none.
inline double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// The mean of `values`; 0 when there are none.
inline double Mean(const std::vector<double>& values)
{
    if (values.empty())
        return 0;
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}
