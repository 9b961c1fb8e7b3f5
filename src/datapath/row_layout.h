// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The rows in which the receive view shows the received text: rows of at most
// a given number of character cells, wrapped anywhere, over the bytes of the
// store.
//
// A byte of 0x20 to 0x7E takes one cell. LF, and CR LF as a pair, end a row (a
// line break). A lone CR and every other control byte take one cell, shown by
// a stand-in glyph. A two-byte character of code page 936 (lead 0x81 to 0xFE,
// trail 0x40 to 0xFE but not 0x7F) takes two cells and never straddles two
// rows. Any other byte (0x80, 0xFF, a lead without its trail, a stray trail)
// takes one cell. These pieces, a byte, a pair or a line break, are the text's
// units: the characters it has when decoded, with CR LF as one line break.
//
// The layout keeps segments, not rows: a segment is a stretch of units of one
// width (all one cell or all two), or one line break. Where a row starts
// inside a stretch follows from arithmetic, so a text of gigabytes of rendered
// bytes (one stretch, since the rendering is all one-cell bytes) costs a few
// segments, and every query costs a binary search. Building costs the runs of
// the store plus the bytes of its runs that are not simple; nothing reads the
// simple bytes. After a change at some position only what follows the unit
// before it is built again; a new width re-wraps the segments without reading
// the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "datapath/receive_store.h"

namespace datapath {

// One unit of the text: its length in bytes and the cells it takes (0 for a line break).
struct TextUnit {
    std::uint8_t bytes = 1;
    std::uint8_t cells = 1;
    bool IsLineBreak() const { return cells == 0; }
};

// The unit that starts at text[i] (i < text.size()). A lead byte or a CR at
// the end of `text` is taken to have nothing after it.
TextUnit UnitAt(std::string_view text, std::size_t i);

class RowLayout {
public:
    struct Cell {
        std::size_t row = 0;
        std::size_t column = 0;
        bool operator==(const Cell&) const = default;
    };

    // Cells per row, at least 1. Re-wraps the laid-out text; reads nothing.
    void SetColumns(std::size_t columns);
    std::size_t Columns() const { return m_columns; }

    // Brings the layout up to date with `store`, whose bytes before
    // `changedFrom` are those the layout last saw.
    void Update(const ReceiveStore& store, std::size_t changedFrom)
    {
        Update(
            store.Runs(), [&store](std::size_t position, std::size_t length) { return store.Read(position, length); },
            changedFrom);
    }
    // The same over any text given as its runs and a reader of its bytes.
    using Reader = std::function<std::string(std::size_t position, std::size_t length)>;
    void Update(const std::vector<TextRun>& runs, const Reader& read, std::size_t changedFrom);
    void Clear();

    // Bytes and units laid out.
    std::size_t Size() const { return m_size; }
    std::size_t UnitCount() const { return m_units; }
    // Rows: at least one (an empty text, or the text after a final line break, is an empty row).
    std::size_t RowCount() const { return m_end.row + 1; }
    // Position of the first byte of `row`; Size() for a row past the last.
    std::size_t RowStart(std::size_t row) const;
    // Position where the row's text ends: before its line break, or the start of the next row.
    std::size_t RowTextEnd(std::size_t row) const;
    // The row and the column of the cell where a caret before `position`
    // stands. A position at a wrap shows at the start of the next row; the end
    // of a full last row, past its last cell.
    Cell CellOf(std::size_t position) const;
    // The unit boundary nearest to `column` (in cells, fractions allowed) in `row`.
    std::size_t PositionAt(std::size_t row, double column) const;
    // Unit boundaries: the start of the unit holding `position`, and the units around it.
    std::size_t UnitStart(std::size_t position) const { return PositionOfUnit(UnitIndexOf(position)); }
    std::size_t UnitIndexOf(std::size_t position) const;
    std::size_t PositionOfUnit(std::size_t index) const;

private:
    struct Segment {
        std::size_t position = 0;    // first byte
        std::size_t unit = 0;        // index of the first unit
        std::size_t count = 0;       // units
        std::uint8_t unitBytes = 1;  // bytes per unit
        std::uint8_t cells = 1;      // cells per unit; 0 for a line break
        Cell start;                  // where the segment starts (before a wrap)
        std::size_t firstRow = 0;    // row of the first unit (after a wrap)
        std::size_t End() const { return position + count * unitBytes; }
    };

    void Truncate(std::size_t position);
    void Add(std::size_t position, std::size_t count, TextUnit unit);
    void Place(std::size_t fromSegment);

    // Placement arithmetic within a stretch of cells.
    std::size_t UnitsPerRow(const Segment& s) const;
    std::size_t UnitsInStartRow(const Segment& s) const;
    Cell CellOfUnit(const Segment& s, std::size_t i) const;
    std::size_t FirstUnitInRow(const Segment& s, std::size_t row) const;
    Cell EndOf(const Segment& s) const;

    std::size_t SegmentAtPosition(std::size_t position) const;  // last segment starting at or before
    std::size_t SegmentStartingRowBefore(std::size_t row) const;

    std::vector<Segment> m_segments;
    std::size_t m_columns = 80;
    std::size_t m_size = 0;
    std::size_t m_units = 0;
    Cell m_end;  // where the caret after the last unit stands
};

}  // namespace datapath
