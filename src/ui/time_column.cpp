// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/time_column.h"

#include "datapath/arrival_time.h"

#include <algorithm>

namespace ui {

using datapath::Arrival;

std::string TimeColumnText(const Arrival& arrival)
{
    if (arrival.kind != Arrival::Kind::Received)
        return {};
    return datapath::FormatTimeOfDay(arrival.time);
}

void TimeColumn::Read(const datapath::ReceiveStore& store, const datapath::RowLayout& layout, std::size_t first,
                      std::size_t end)
{
    m_first = first;
    const std::size_t rows = end > first ? end - first : 0;
    // Grown to the most rows a paint covered, then reused: a paint allocates nothing.
    m_positions.resize(rows);
    m_arrivals.resize(rows);
    for (std::size_t i = 0; i < rows; ++i)
        m_positions[i] = layout.RowStart(first + i);
    m_awaitedFirst = end;
    m_awaitedEnd = first;
    m_formatted = false;  // a time reads anew at each paint: the zone may have changed
    if (store.ResidentArrivals(m_positions, m_arrivals))
        return;
    for (std::size_t i = 0; i < rows; ++i) {
        if (m_arrivals[i].kind != Arrival::Kind::OnDisk)
            continue;
        m_awaitedFirst = std::min(m_awaitedFirst, first + i);
        m_awaitedEnd = first + i + 1;
    }
}

std::string_view TimeColumn::TextOf(std::size_t row)
{
    const std::size_t i = row - m_first;
    if (row < m_first || i >= m_arrivals.size() || m_arrivals[i].kind != Arrival::Kind::Received)
        return {};
    const datapath::ArrivalTime time = m_arrivals[i].time;
    if (!m_formatted || time != m_formattedTime) {
        m_formattedText = TimeColumnText(m_arrivals[i]);
        m_formattedTime = time;
        m_formatted = true;
    }
    return m_formattedText;
}

}  // namespace ui
