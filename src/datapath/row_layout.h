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
//
// Re-wrapping costs the segments, and a text with many line breaks has two
// per line; a window must not wait for millions of them. So a new width can
// re-wrap at once only the paragraphs (the text between two line breaks) that
// hold a position to keep in view and the rows below it, and the rest in
// slices (PlaceMore). Meanwhile the rows above and below that part are
// estimated: their count from the units they hold at the wrapped part's rows
// per unit, and a row of them starts at the unit its share of the estimate
// gives, so every query still answers at once. Rows of the wrapped part are
// exact, and the part grows from its ends: wrapping further keeps their
// numbers, but the estimate of the rows above gives way to their count, once
// the part reaches the start (or when the count passes the estimate), and
// then every row of the part is numbered again. Whoever keeps a row number
// across PlaceMore keeps a position instead and finds its row again.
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
    // The same, but re-wraps at once only from the start of the paragraph
    // that holds `keep` to the end of the one that holds the `rows`-th row
    // below it (more, for a paragraph that is long); the rest waits for
    // PlaceMore and is estimated meanwhile.
    void SetColumns(std::size_t columns, std::size_t keep, std::size_t rows);
    std::size_t Columns() const { return m_columns; }

    // Re-wraps at least `segments` more segments (whole paragraphs) of what
    // SetColumns left, below the wrapped part first, then above it. False
    // once every row is exact. Rows may be numbered again (see above).
    bool PlaceMore(std::size_t segments);
    void PlaceAll();
    // Segments waiting to be re-wrapped; rows are estimated while there are any.
    std::size_t PendingSegments() const { return m_segments.size() - (m_placedTo - m_placedFrom); }
    bool Placed() const { return PendingSegments() == 0; }
    std::size_t SegmentCount() const { return m_segments.size(); }

    // Brings the layout up to date with `store`, whose bytes before
    // `changedFrom` are those the layout last saw. Costs the store's pieces
    // from the change on.
    void Update(const ReceiveStore& store, std::size_t changedFrom);
    // The same over any text given as its runs and a reader of its bytes.
    using Reader = std::function<std::string(std::size_t position, std::size_t length)>;
    void Update(const std::vector<TextRun>& runs, const Reader& read, std::size_t changedFrom);
    void Clear();

    // Bytes and units laid out.
    std::size_t Size() const { return m_size; }
    std::size_t UnitCount() const { return m_units; }
    // Rows: at least one (an empty text, or the text after a final line break, is an empty row).
    std::size_t RowCount() const;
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
    // The start of the unit under `column` of `row` (what a pointer is on);
    // the row's start for a column before it, the row's text end past it.
    std::size_t UnitUnder(std::size_t row, double column) const;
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

    // Rows estimated for a part of the text that is not wrapped yet: `rows`
    // rows from `firstRow` share its `units` units from `firstUnit` evenly.
    struct Estimate {
        std::size_t firstRow = 0;
        std::size_t rows = 0;
        std::size_t firstUnit = 0;
        std::size_t units = 0;
        std::size_t FirstUnitOfRow(std::size_t row) const;
        std::size_t RowOfUnit(std::size_t unit) const;
    };

    std::size_t RebuildFrom(std::size_t changedFrom) const;
    // Lays out again from `from` on, a unit boundary, over `runs` of the text from `runsStart` on.
    void Rebuild(const std::vector<TextRun>& runs, std::size_t runsStart, const Reader& read, std::size_t from);
    void Truncate(std::size_t position);
    void Add(std::size_t position, std::size_t count, TextUnit unit);
    // Wraps segments [from, to) after the one before, or from the wrapped part's first row.
    void Place(std::size_t from, std::size_t to);
    void PlaceAbove(std::size_t segments);
    std::size_t ParagraphEndAfter(std::size_t segment, std::size_t segments) const;
    void EstimateAbove();

    // Numbers of rows in the wrapped part, which are kept with an offset.
    std::size_t RowOf(std::size_t storedRow) const { return storedRow - m_rowOffset; }
    std::size_t StoredRow(std::size_t row) const { return row + m_rowOffset; }
    Cell Shown(Cell stored) const { return {RowOf(stored.row), stored.column}; }
    std::size_t FirstWrappedRow() const { return RowOf(m_firstStoredRow); }
    std::size_t WrappedEndRow() const;  // the row after the wrapped part, or its last row at the end of the text
    double RowsPerUnit() const;
    Estimate Above() const;
    Estimate Below() const;
    const Estimate* EstimateOfRow(std::size_t row, Estimate& scratch) const;
    const Estimate* EstimateOfSegment(std::size_t segment, Estimate& scratch) const;
    Cell EstimatedCell(const Estimate& estimate, std::size_t unit) const;

    // Placement arithmetic within a stretch of cells.
    std::size_t UnitsPerRow(const Segment& s) const;
    std::size_t UnitsInStartRow(const Segment& s) const;
    Cell CellOfUnit(const Segment& s, std::size_t i) const;
    std::size_t FirstUnitInRow(const Segment& s, std::size_t row) const;
    Cell EndOf(const Segment& s) const;

    std::size_t SegmentAtPosition(std::size_t position) const;  // last segment starting at or before
    std::size_t SegmentStartingRowBefore(std::size_t storedRow) const;  // of the wrapped part

    std::vector<Segment> m_segments;
    std::size_t m_columns = 80;
    std::size_t m_size = 0;
    std::size_t m_units = 0;
    // The wrapped part: segments [m_placedFrom, m_placedTo), whole paragraphs
    // (or up to the end of the text), whose cells hold rows as stored rows:
    // a row's number plus m_rowOffset. Stored rows start high enough above
    // the part for it to grow up to the start of the text.
    std::size_t m_placedFrom = 0;
    std::size_t m_placedTo = 0;
    std::size_t m_firstStoredRow = 0;  // of the part's first segment
    std::size_t m_rowOffset = 0;
    Cell m_end;  // where the caret after the last unit stands (stored), once the part reaches the end
};

}  // namespace datapath
