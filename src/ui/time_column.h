// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The column of arrival times at the left of the receive pane's rows: for
// each row, the local time of day, to the millisecond, at which its first
// byte arrived ("09:00:01.234"), and nothing for a row whose first byte was
// typed or pasted. The column is no part of the text: the rows give it room
// (they wrap narrower), and it is never selected, copied, saved or searched.
//
// Its times come from memory, as the rows' bytes do: a row whose time lies in
// the spill file shows nothing until the view has had the store fetch it
// (ReceiveStore::PrefetchArrivals). A paint reads the times of all the rows
// it covers under one lock of the store, into vectors the column keeps, and
// formats each distinct time once: the rows of one burst share their text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "datapath/receive_store.h"
#include "datapath/row_layout.h"

namespace ui {

class TimeColumn {
public:
    // "hh:mm:ss.mmm", in cells of the rows' grid.
    static constexpr std::size_t kTimeCells = 12;
    // With the cell after the time, which the line between column and text crosses.
    static constexpr std::size_t kCells = kTimeCells + 1;

    // Reads from memory when the first byte of each of the rows [first, end) arrived.
    void Read(const datapath::ReceiveStore& store, const datapath::RowLayout& layout, std::size_t first,
              std::size_t end);
    // What the column shows for `row`, one of the last read: kTimeCells
    // characters, or none. Valid until the next call.
    std::string_view TextOf(std::size_t row);
    // The rows of the last read whose times wait on the disk, [first, end);
    // first >= end when none does.
    std::size_t AwaitedFirst() const { return m_awaitedFirst; }
    std::size_t AwaitedEnd() const { return m_awaitedEnd; }

private:
    std::size_t m_first = 0;
    std::vector<std::size_t> m_positions;
    std::vector<datapath::Arrival> m_arrivals;
    std::size_t m_awaitedFirst = 0;
    std::size_t m_awaitedEnd = 0;
    bool m_formatted = false;
    datapath::ArrivalTime m_formattedTime{};
    std::string m_formattedText;
};

// What the column shows for a byte that arrived as `arrival` says: its time
// of day, or nothing for a byte without a time or whose time is on the disk.
std::string TimeColumnText(const datapath::Arrival& arrival);

}  // namespace ui
