// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "datapath/row_layout.h"

#include "datapath/code_page.h"

#include <algorithm>
#include <cmath>

namespace datapath {
namespace {

// Bytes of a run that is not simple read at a time.
constexpr std::size_t kReadChunk = 64 * 1024;

// Products of a row count and a unit count, which may pass 64 bits.
__extension__ using Wide = unsigned __int128;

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
    SetColumns(columns, 0, 0);
    PlaceAll();
}

void RowLayout::SetColumns(std::size_t columns, std::size_t keep, std::size_t rows)
{
    columns = std::max<std::size_t>(columns, 1);
    if (columns == m_columns)
        return;
    m_columns = columns;
    if (m_segments.empty()) {
        m_end = {};
        return;
    }
    const std::size_t held = SegmentAtPosition(std::min(keep, m_size - 1));
    std::size_t start = held;
    while (start > 0 && m_segments[start - 1].cells != 0)
        --start;
    // Each row above holds a unit at least, so they all fit above the part's stored rows.
    m_placedFrom = m_placedTo = start;
    m_firstStoredRow = m_segments[start].unit;
    Place(start, held + 1);
    const Segment& s = m_segments[held];
    const std::size_t keptRow =
        s.cells == 0 ? s.start.row : CellOfUnit(s, (std::min(keep, m_size - 1) - s.position) / s.unitBytes).row;
    std::size_t to = held + 1;
    while (to < m_segments.size() &&
           !(m_segments[to - 1].cells == 0 && EndOf(m_segments[to - 1]).row >= keptRow + rows)) {
        Place(to, to + 1);
        ++to;
    }
    EstimateAbove();
}

bool RowLayout::PlaceMore(std::size_t segments)
{
    if (m_placedTo < m_segments.size())
        Place(m_placedTo, ParagraphEndAfter(m_placedTo, segments));
    else if (m_placedFrom > 0)
        PlaceAbove(segments);
    return !Placed();
}

void RowLayout::PlaceAll()
{
    while (PlaceMore(SIZE_MAX)) {
    }
}

// The end of the paragraph that holds the `segments`-th segment from `segment` on.
std::size_t RowLayout::ParagraphEndAfter(std::size_t segment, std::size_t segments) const
{
    const std::size_t count = m_segments.size();
    std::size_t end =
        std::max<std::size_t>(segments, 1) >= count - segment ? count : segment + std::max<std::size_t>(segments, 1);
    while (end < count && m_segments[end - 1].cells != 0)
        ++end;
    return end;
}

// Wraps whole paragraphs above the part, `segments` at least: from a row of
// their own, then moved up so that they end where the part starts.
void RowLayout::PlaceAbove(std::size_t segments)
{
    const std::size_t stop = segments >= m_placedFrom ? 0 : m_placedFrom - segments;
    std::size_t from = m_placedFrom;
    do
        --from;
    while (from > 0 && (from > stop || m_segments[from - 1].cells != 0));
    Cell at;
    for (std::size_t i = from; i < m_placedFrom; ++i) {
        Segment& s = m_segments[i];
        s.start = at;
        s.firstRow = s.cells == 0 ? at.row : CellOfUnit(s, 0).row;
        at = EndOf(s);
    }
    const std::size_t rows = at.row;  // the last of them is a line break: `at` is the part's first cell
    const std::size_t up = m_firstStoredRow - rows;
    for (std::size_t i = from; i < m_placedFrom; ++i) {
        m_segments[i].start.row += up;
        m_segments[i].firstRow += up;
    }
    m_placedFrom = from;
    m_firstStoredRow = up;
    // Counted now, more than the estimate, or more rows left above than units
    // (long paragraphs wrapped, estimated from short ones): number the rows again.
    const std::size_t rowsLeftAbove = m_firstStoredRow > m_rowOffset ? m_firstStoredRow - m_rowOffset : 0;
    if (from == 0 || rowsLeftAbove == 0 || rowsLeftAbove > m_segments[m_placedFrom].unit)
        EstimateAbove();
}

// Numbers the rows so that the part starts below the rows estimated above it:
// none at the start of the text; else its units at the part's rows per unit,
// one row at least and no more than a row a unit.
void RowLayout::EstimateAbove()
{
    std::size_t above = 0;
    if (m_placedFrom > 0) {
        const std::size_t units = m_segments[m_placedFrom].unit;
        const auto estimate = static_cast<std::size_t>(std::llround(static_cast<double>(units) * RowsPerUnit()));
        above = std::clamp<std::size_t>(estimate, 1, units);
    }
    m_rowOffset = m_firstStoredRow - above;
}

void RowLayout::Clear()
{
    m_segments.clear();
    m_size = 0;
    m_units = 0;
    m_end = {};
    m_placedFrom = m_placedTo = 0;
    m_firstStoredRow = m_rowOffset = 0;
}

void RowLayout::Update(const ReceiveStore& store, std::size_t changedFrom)
{
    const std::size_t from = RebuildFrom(changedFrom);
    Rebuild(
        store.Runs(from), from,
        [&store](std::size_t position, std::size_t length) { return store.Read(position, length); }, from);
}

void RowLayout::Update(const std::vector<TextRun>& runs, const Reader& read, std::size_t changedFrom)
{
    Rebuild(runs, 0, read, RebuildFrom(changedFrom));
}

// The unit before the change is built again too: a lead byte may have gained
// its trail there, a CR its LF.
std::size_t RowLayout::RebuildFrom(std::size_t changedFrom) const
{
    const std::size_t changed = std::min(changedFrom, m_size);
    return changed == 0 ? 0 : UnitStart(changed - 1);
}

void RowLayout::Rebuild(const std::vector<TextRun>& runs, std::size_t runsStart, const Reader& read, std::size_t from)
{
    if (from == 0)
        Clear();
    else if (!Placed() && from <= m_segments[m_placedFrom].position)
        PlaceAll();  // a change above the wrapped part: what follows it is numbered from the rows above
    Truncate(from);
    const std::size_t firstChanged = m_segments.empty() ? 0 : m_segments.size() - 1;

    std::size_t position = from;
    std::size_t runStart = runsStart;
    for (const TextRun& run : runs) {
        const std::size_t runEnd = runStart + run.length;
        runStart = runEnd;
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
    // A change below the wrapped part waits with the rest there.
    if (m_placedTo >= firstChanged)
        Place(firstChanged, m_segments.size());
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
        s.count = (position - s.position) / s.unitBytes;
        if (s.count > 0)
            ++keep;
    }
    m_segments.resize(keep);
    m_placedTo = std::min(m_placedTo, keep);
    m_placedFrom = std::min(m_placedFrom, keep);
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

void RowLayout::Place(std::size_t from, std::size_t to)
{
    Cell at = from == m_placedFrom ? Cell{m_firstStoredRow, 0} : EndOf(m_segments[from - 1]);
    for (std::size_t i = from; i < to; ++i) {
        Segment& s = m_segments[i];
        s.start = at;
        s.firstRow = s.cells == 0 ? at.row : CellOfUnit(s, 0).row;
        at = EndOf(s);
    }
    m_placedTo = std::max(m_placedTo, to);
    if (to == m_segments.size())
        m_end = at;
}

// ---- Estimated rows ----

std::size_t RowLayout::Estimate::FirstUnitOfRow(std::size_t row) const
{
    const Wide share = static_cast<Wide>(row - firstRow) * units / rows;
    return firstUnit + static_cast<std::size_t>(share);
}

// The last row whose first unit is at or before `unit`.
std::size_t RowLayout::Estimate::RowOfUnit(std::size_t unit) const
{
    const Wide shares = static_cast<Wide>(unit - firstUnit + 1) * rows;
    return firstRow + static_cast<std::size_t>((shares + units - 1) / units) - 1;
}

std::size_t RowLayout::WrappedEndRow() const
{
    if (m_placedTo == m_segments.size())
        return RowOf(m_end.row);
    return RowOf(EndOf(m_segments[m_placedTo - 1]).row);
}

double RowLayout::RowsPerUnit() const
{
    const std::size_t firstUnit = m_segments.empty() ? 0 : m_segments[m_placedFrom].unit;
    const std::size_t endUnit = m_placedTo == m_segments.size() ? m_units : m_segments[m_placedTo].unit;
    const std::size_t endRow = m_placedTo == m_segments.size() ? m_end.row + (m_end.column > 0 ? 1 : 0)
                                                               : EndOf(m_segments[m_placedTo - 1]).row;
    if (endUnit <= firstUnit || endRow <= m_firstStoredRow)
        return 1.0 / static_cast<double>(m_columns);
    return static_cast<double>(endRow - m_firstStoredRow) / static_cast<double>(endUnit - firstUnit);
}

RowLayout::Estimate RowLayout::Above() const { return {0, FirstWrappedRow(), 0, m_segments[m_placedFrom].unit}; }

RowLayout::Estimate RowLayout::Below() const
{
    Estimate below;
    below.firstRow = WrappedEndRow();
    below.firstUnit = m_segments[m_placedTo].unit;
    below.units = m_units - below.firstUnit;
    const auto rows = static_cast<std::size_t>(std::llround(static_cast<double>(below.units) * RowsPerUnit()));
    below.rows = std::clamp<std::size_t>(rows, 1, below.units);
    return below;
}

const RowLayout::Estimate* RowLayout::EstimateOfRow(std::size_t row, Estimate& scratch) const
{
    if (m_placedFrom > 0 && row < FirstWrappedRow())
        return &(scratch = Above());
    if (m_placedTo < m_segments.size() && row >= WrappedEndRow())
        return &(scratch = Below());
    return nullptr;
}

const RowLayout::Estimate* RowLayout::EstimateOfSegment(std::size_t segment, Estimate& scratch) const
{
    if (segment < m_placedFrom)
        return &(scratch = Above());
    if (segment >= m_placedTo)
        return &(scratch = Below());
    return nullptr;
}

// A unit of an estimated part takes a cell of its row.
RowLayout::Cell RowLayout::EstimatedCell(const Estimate& estimate, std::size_t unit) const
{
    const std::size_t row =
        unit < estimate.firstUnit + estimate.units ? estimate.RowOfUnit(unit) : estimate.firstRow + estimate.rows - 1;
    return {row, std::min(m_columns, unit - estimate.FirstUnitOfRow(row))};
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

std::size_t RowLayout::SegmentStartingRowBefore(std::size_t storedRow) const
{
    const auto first = m_segments.begin() + static_cast<std::ptrdiff_t>(m_placedFrom);
    auto it = std::lower_bound(first, m_segments.begin() + static_cast<std::ptrdiff_t>(m_placedTo), storedRow,
                               [](const Segment& s, std::size_t r) { return s.firstRow < r; });
    return it == first ? m_placedFrom : static_cast<std::size_t>(it - m_segments.begin()) - 1;
}

std::size_t RowLayout::RowCount() const
{
    if (m_placedTo == m_segments.size())
        return RowOf(m_end.row) + 1;
    const Estimate below = Below();
    return below.firstRow + below.rows;
}

std::size_t RowLayout::RowStart(std::size_t row) const
{
    if (row == 0 || m_segments.empty())
        return 0;
    if (row >= RowCount())
        return m_size;
    Estimate scratch;
    if (const Estimate* estimate = EstimateOfRow(row, scratch))
        return PositionOfUnit(estimate->FirstUnitOfRow(row));
    if (row == FirstWrappedRow())
        return m_segments[m_placedFrom].position;
    const std::size_t stored = StoredRow(row);
    const Segment& s = m_segments[SegmentStartingRowBefore(stored)];
    const std::size_t i = FirstUnitInRow(s, stored);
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
    if (position >= m_size || m_segments.empty()) {
        if (m_placedTo == m_segments.size())
            return Shown(m_end);
        return EstimatedCell(Below(), m_units);
    }
    const std::size_t index = SegmentAtPosition(position);
    Estimate scratch;
    if (const Estimate* estimate = EstimateOfSegment(index, scratch))
        return EstimatedCell(*estimate, UnitIndexOf(position));
    const Segment& s = m_segments[index];
    if (s.cells == 0)
        return Shown(s.start);
    return Shown(CellOfUnit(s, (position - s.position) / s.unitBytes));
}

// The boundary nearest to the column is after the unit under it when the
// column is in the unit's right half (on the next row, past a wrap): that
// unit is the one before.
std::size_t RowLayout::UnitUnder(std::size_t row, double column) const
{
    const std::size_t position = PositionAt(row, column);
    const Cell boundary = CellOf(position);
    if (position > RowStart(row) && (boundary.row > row || static_cast<double>(boundary.column) > column))
        return PositionOfUnit(UnitIndexOf(position) - 1);
    return position;
}

std::size_t RowLayout::PositionAt(std::size_t row, double column) const
{
    if (row >= RowCount())
        return m_size;
    const std::size_t start = RowStart(row);
    const std::size_t end = RowTextEnd(row);
    if (column <= 0 || start >= end)
        return start;
    Estimate scratch;
    if (EstimateOfRow(row, scratch)) {
        const std::size_t unit = UnitIndexOf(start) + static_cast<std::size_t>(column + 0.5);
        return std::min(PositionOfUnit(unit), end);
    }
    const std::size_t stored = StoredRow(row);
    for (std::size_t index = SegmentAtPosition(start); index < m_segments.size(); ++index) {
        const Segment& s = m_segments[index];
        if (s.position >= end || s.cells == 0)
            break;
        const std::size_t first = FirstUnitInRow(s, stored);
        const std::size_t last = FirstUnitInRow(s, stored + 1);  // one past
        if (first >= last)
            continue;
        const double firstColumn = static_cast<double>(CellOfUnit(s, first).column);
        const double offset = std::max(0.0, column - firstColumn) / s.cells;
        // Nearest boundary: past the middle of a unit is after it.
        const auto i = first + static_cast<std::size_t>(offset + 0.5);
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
