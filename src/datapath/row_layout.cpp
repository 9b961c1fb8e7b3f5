// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "datapath/row_layout.h"

#include "datapath/code_page.h"

#include <algorithm>

namespace datapath {
namespace {

// Bytes of a run that is not simple read at a time.
constexpr std::size_t kReadChunk = 64 * 1024;


}  // namespace

// The order of the tests matters little for text bytes but decides the pairs: with "\r\n" the CR
// yields {2, 0}, while a CR followed by anything else falls through to {1, 1}. A lead byte whose
// next byte is no trail also takes one cell, and that next byte is then judged on its own.
TextUnit UnitAt(std::string_view text, std::size_t i)
{
    const auto b = static_cast<std::uint8_t>(text[i]);
    const bool hasNext = i + 1 < text.size();
    const auto next = hasNext ? static_cast<std::uint8_t>(text[i + 1]) : std::uint8_t{0};
    if (b == '\n')
        return {1, 0};
    if (b == '\r' && hasNext && next == '\n')
        return {2, 0};
    if (IsLeadByte(b) && hasNext && IsTrailByte(next))
        return {2, 2};
    return {1, 1};
}

void RowLayout::SetColumns(std::size_t columns)
{
    columns = std::max<std::size_t>(columns, 1);
    if (columns == m_columns)
        return;
    m_columns = columns;
    // Positions and unit indexes do not depend on the width, so only the cells of the segments are
    // worked out again, from the first one on.
    Place(0);
}

void RowLayout::Clear()
{
    m_segments.clear();
    m_size = 0;
    m_units = 0;
    // An end at row 0 makes RowCount() 1, the single empty row of an empty text. The column width
    // is kept.
    m_end = {};
}

void RowLayout::Update(const std::vector<TextRun>& runs, const Reader& read, std::size_t changedFrom)
{
    // The unit before the change is built again too: a lead byte may have
    // gained its trail there, a CR its LF.
    const std::size_t changed = std::min(changedFrom, m_size);
    // With "A\r" laid out and an LF appended, changedFrom is 2 and UnitStart(1) is 1, so the CR is
    // dropped and read again as the two-byte line break.
    const std::size_t from = changed == 0 ? 0 : UnitStart(changed - 1);
    Truncate(from);
    // Add() may lengthen the last segment that survived, which moves its end, so placement has to
    // resume at that segment and not after it.
    const std::size_t firstChanged = m_segments.empty() ? 0 : m_segments.size() - 1;

    std::size_t position = from;
    std::size_t runStart = 0;
    for (const TextRun& run : runs) {
        const std::size_t runEnd = runStart + run.length;
        runStart = runEnd;
        // A pair can reach one byte into the next run, so position may lie past the start of a
        // run, or past the whole of a one-byte run.
        if (runEnd <= position)
            continue;
        if (run.simple) {
            Add(position, runEnd - position, TextUnit{1, 1});
            position = runEnd;
            continue;
        }
        while (position < runEnd) {
            // One byte more than the run: a lead byte or a CR at its end may pair with it.
            const std::size_t want = std::min(runEnd - position, kReadChunk);
            const std::string bytes = read(position, want + 1);
            // The extra byte serves only as the second half of a pair. If no pair takes it, the
            // unit that starts there is left for the next read.
            const std::size_t usable = std::min(want, bytes.size());
            if (usable == 0)
                break;  // the text shrank under us; the next update starts over
            std::size_t i = 0;
            while (i < usable) {
                const TextUnit unit = UnitAt(bytes, i);
                Add(position + i, 1, unit);
                i += unit.bytes;
            }
            position += i;
        }
        if (position < runEnd)
            break;
    }
    m_size = position;
    Place(firstChanged);
}

// Drops every unit at or after `position`, a unit boundary.
void RowLayout::Truncate(std::size_t position)
{
    if (position >= m_size)
        return;
    std::size_t keep = 0;
    if (position > 0) {
        keep = SegmentAtPosition(position);
        Segment& s = m_segments[keep];
        // Cutting at 14 a stretch that starts at 10 with two-byte units leaves (14 - 10) / 2 = 2
        // units. A cut at the segment's own start leaves none, and the segment goes too, since
        // EndOf() needs at least one unit.
        s.count = (position - s.position) / s.unitBytes;
        if (s.count > 0)
            ++keep;
    }
    m_segments.resize(keep);
    m_size = position;
    m_units = m_segments.empty() ? 0 : m_segments.back().unit + m_segments.back().count;
}

void RowLayout::Add(std::size_t position, std::size_t count, TextUnit unit)
{
    if (count == 0)
        return;
    // A line break gets a segment to itself, because each one ends a row. Other units join the
    // last segment when width, byte length and position all fit. The cells of a new segment stay
    // unset until Place() runs.
    if (!unit.IsLineBreak() && !m_segments.empty()) {
        Segment& last = m_segments.back();
        if (last.cells == unit.cells && last.unitBytes == unit.bytes && last.End() == position) {
            last.count += count;
            m_units += count;
            return;
        }
    }
    Segment s;
    s.position = position;
    s.unit = m_units;
    s.count = count;
    s.unitBytes = unit.bytes;
    s.cells = unit.cells;
    m_segments.push_back(s);
    m_units += count;
}

void RowLayout::Place(std::size_t fromSegment)
{
    Cell at = fromSegment == 0 ? Cell{} : EndOf(m_segments[fromSegment - 1]);
    for (std::size_t i = fromSegment; i < m_segments.size(); ++i) {
        Segment& s = m_segments[i];
        s.start = at;
        // After 80 one-cell units in 80 columns, the next segment starts at {0, 80}. A character
        // there has its first row at 1, but a line break stays in row 0, so a full row followed by
        // a break gives no extra empty row.
        s.firstRow = s.cells == 0 ? at.row : CellOfUnit(s, 0).row;
        at = EndOf(s);
    }
    m_end = at;
}

// ---- Placement within a segment ----
//
// A unit that does not fit in what is left of a row starts the next one, unless
// the row is empty: a two-cell unit in a one-cell row still takes the row.

std::size_t RowLayout::UnitsPerRow(const Segment& s) const { return std::max<std::size_t>(1, m_columns / s.cells); }

std::size_t RowLayout::UnitsInStartRow(const Segment& s) const
{
    if (s.start.column == 0)
        return UnitsPerRow(s);
    // The column can lie beyond the width, after a two-cell unit in a one-cell row, and the
    // unsigned subtraction would then wrap round. The result may be 0: at column 79 of 80 no
    // two-cell unit fits.
    return s.start.column >= m_columns ? 0 : (m_columns - s.start.column) / s.cells;
}

// For two-cell units starting at {0, 78} in 80 columns, one fits in the start row and 40 in each
// later one. Unit 41 gives j = 40 and so lands at {2, 0}.
RowLayout::Cell RowLayout::CellOfUnit(const Segment& s, std::size_t i) const
{
    const std::size_t first = UnitsInStartRow(s);
    if (i < first)
        return {s.start.row, s.start.column + i * s.cells};
    const std::size_t j = i - first;
    const std::size_t perRow = UnitsPerRow(s);
    return {s.start.row + 1 + j / perRow, (j % perRow) * s.cells};
}

std::size_t RowLayout::FirstUnitInRow(const Segment& s, std::size_t row) const
{
    if (s.cells == 0)
        return row <= s.start.row ? 0 : 1;
    if (row <= s.start.row)
        return 0;
    // The inverse of CellOfUnit(): in that example row 2 gives 1 + 1 * 40 = 41. A segment that
    // ends before the row gives its count, one past its last unit.
    return std::min(s.count, UnitsInStartRow(s) + (row - s.start.row - 1) * UnitsPerRow(s));
}

RowLayout::Cell RowLayout::EndOf(const Segment& s) const
{
    if (s.cells == 0)
        return {s.start.row + 1, 0};
    const Cell last = CellOfUnit(s, s.count - 1);
    // The column may equal the width. The wrap is left to whatever follows, as a line break there
    // must not wrap.
    return {last.row, last.column + s.cells};
}

// ---- Queries ----

std::size_t RowLayout::SegmentAtPosition(std::size_t position) const
{
    auto it = std::upper_bound(m_segments.begin(), m_segments.end(), position,
                               [](std::size_t p, const Segment& s) { return p < s.position; });
    return it == m_segments.begin() ? 0 : static_cast<std::size_t>(it - m_segments.begin()) - 1;
}

std::size_t RowLayout::SegmentStartingRowBefore(std::size_t row) const
{
    // The search relies on first rows that do not decrease from segment to segment. It must be
    // strict, since several segments can have their first unit in the same row and the row may
    // begin in the one before them.
    auto it = std::lower_bound(m_segments.begin(), m_segments.end(), row,
                               [](const Segment& s, std::size_t r) { return s.firstRow < r; });
    return it == m_segments.begin() ? 0 : static_cast<std::size_t>(it - m_segments.begin()) - 1;
}

std::size_t RowLayout::RowStart(std::size_t row) const
{
    if (row == 0 || m_segments.empty())
        return 0;
    if (row >= RowCount())
        return m_size;
    const std::size_t index = SegmentStartingRowBefore(row);
    const Segment& s = m_segments[index];
    // When the row begins exactly where this segment ends, the index is the segment's count and
    // the result is the next segment's first byte. In "AB\nCD", row 1 finds the break at 2 and
    // gives 2 + 1 = 3.
    const std::size_t i = FirstUnitInRow(s, row);
    return s.position + i * s.unitBytes;
}

std::size_t RowLayout::RowTextEnd(std::size_t row) const
{
    const std::size_t next = RowStart(row + 1);
    // The last row has no line break of its own. In "AB\n" row 1 is empty and ends at 3; looking
    // back one byte would find the break that belongs to row 0.
    if (next == 0 || row + 1 >= RowCount())
        return next;
    const Segment& s = m_segments[SegmentAtPosition(next - 1)];
    return s.cells == 0 ? s.position : next;
}

RowLayout::Cell RowLayout::CellOf(std::size_t position) const
{
    if (position >= m_size || m_segments.empty())
        return m_end;
    const Segment& s = m_segments[SegmentAtPosition(position)];
    if (s.cells == 0)
        return s.start;
    return CellOfUnit(s, (position - s.position) / s.unitBytes);
}

std::size_t RowLayout::PositionAt(std::size_t row, double column) const
{
    if (row >= RowCount())
        return m_size;
    const std::size_t start = RowStart(row);
    const std::size_t end = RowTextEnd(row);
    if (column <= 0 || start >= end)
        return start;
    for (std::size_t index = SegmentAtPosition(start); index < m_segments.size(); ++index) {
        const Segment& s = m_segments[index];
        if (s.position >= end || s.cells == 0)
            break;
        const std::size_t first = FirstUnitInRow(s, row);
        const std::size_t last = FirstUnitInRow(s, row + 1);  // one past
        if (first >= last)
            continue;
        const double firstColumn = static_cast<double>(CellOfUnit(s, first).column);
        // A column left of this segment counts as its start. That happens when rounding in the
        // segment before went past its last unit, and both name the same boundary.
        const double offset = std::max(0.0, column - firstColumn) / s.cells;
        // Nearest boundary: past the middle of a unit is after it.
        const auto i = first + static_cast<std::size_t>(offset + 0.5);
        // Otherwise the column lies at or beyond this segment's end in the row, and the next
        // segment decides.
        if (i < last)
            return s.position + i * s.unitBytes;
    }
    return end;
}

std::size_t RowLayout::UnitIndexOf(std::size_t position) const
{
    if (position >= m_size || m_segments.empty())
        return m_units;
    const Segment& s = m_segments[SegmentAtPosition(position)];
    // The division rounds down, so a position inside a pair gives the pair's index; UnitStart()
    // depends on this.
    return s.unit + (position - s.position) / s.unitBytes;
}

std::size_t RowLayout::PositionOfUnit(std::size_t index) const
{
    if (index >= m_units || m_segments.empty())
        return m_size;
    auto it = std::upper_bound(m_segments.begin(), m_segments.end(), index,
                               [](std::size_t u, const Segment& s) { return u < s.unit; });
    // The first segment has unit index 0, so the search cannot return begin() here and stepping
    // back is valid.
    const Segment& s = *(it - 1);
    return s.position + (index - s.unit) * s.unitBytes;
}

}  // namespace datapath
