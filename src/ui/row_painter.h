// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Painting a text pane's rows, straight from the bytes of its store.
//
// Every cell is one column of a fixed grid whose width is the advance of an
// ASCII character in the pane's font; a two-byte character takes two cells.
// A paint reads the bytes of the rows it covers, once, from memory only; rows
// whose bytes wait on the disk are drawn empty, and the paint says which they
// were so that the view can have them fetched.
//
// The rows are drawn three ways, the fastest that fits first: a row of
// printable ASCII is copied from the glyph cells (see glyph_cells.h); other
// rows put their printable ASCII into glyph runs of the raw font, without
// shaping, when the font gives every such glyph the cell's advance; the rest
// (control pictures, Chinese, a font without those glyphs) is drawn character
// by character, centred in its cells and narrowed when wider than them.
//
// The receive pane may show the column of arrival times (time_column.h) at
// the rows' left. Its digits are cells of the same grid, drawn from the same
// glyph cells in the text's colour, never selected; a row copied from the
// cells takes its time in the same copy. A thin line parts column and text.
#pragma once

#include <QBrush>
#include <QFont>
#include <QHash>
#include <QPalette>
#include <QRawFont>
#include <QRect>

#include <cstddef>
#include <string_view>
#include <vector>

#include "datapath/receive_store.h"
#include "datapath/row_layout.h"
#include "ui/glyph_cells.h"
#include "ui/time_column.h"

class QPainter;

namespace ui {

class RowPainter {
public:
    static constexpr int kMargin = 2;  // pixels around the rows

    // What one paint shows.
    struct Frame {
        const datapath::ReceiveStore* store = nullptr;  // null shows no rows
        const datapath::RowLayout& layout;
        std::size_t topRow = 0;  // the row at the top of the viewport
        int width = 0;           // the viewport's
        std::size_t selectionFrom = 0;
        std::size_t selectionTo = 0;
        const QPalette& palette;   // the text's colours
        const QBrush& background;  // around and under the text
    };

    // Rows [first, end).
    struct RowRange {
        std::size_t first = 0;
        std::size_t end = 0;
        bool IsEmpty() const { return first >= end; }
    };

    // The grid, in pixels.
    qreal CellWidth() const { return m_cellWidth; }
    int RowHeight() const { return m_rowHeight; }
    int Ascent() const { return m_ascent; }

    // A new font: new metrics and glyphs, cells drawn again in `palette` for
    // a screen of `devicePixelRatio`.
    void SetFont(const QFont& font, const QPalette& palette, qreal devicePixelRatio);
    // New colours or style: the glyph cells drawn again.
    void SetPalette(const QPalette& palette, qreal devicePixelRatio);
    // Before a paint: the window may have moved to a screen of another pixel
    // density, and the cells are drawn again for it.
    void FollowDevicePixelRatio(const QPalette& palette, qreal devicePixelRatio);

    // The column of arrival times at the rows' left; hidden unless shown.
    void ShowTimes(bool shown) { m_timesShown = shown; }
    bool TimesShown() const { return m_timesShown; }
    // Where the text of a row begins, in the viewport's pixels: after the
    // margin and, when shown, the column of times.
    qreal TextLeft() const;
    // The rows of the last paint whose times wait on the disk: their column was left blank.
    RowRange TimesAwaited() const { return m_timesAwaited; }

    // Paints the part `area` of the viewport (its coordinates): the rows it
    // covers whose bytes are in memory, and the background around them.
    // Returns the rows that wait on the disk, which it left empty.
    RowRange Paint(QPainter& painter, const QRect& area, const Frame& frame);

private:
    RowRange PaintRows(QPainter& painter, std::size_t first, std::size_t end, const Frame& frame);
    void PaintRow(QPainter& painter, std::string_view bytes, std::size_t rowStart, qreal left, qreal baseline,
                  const Frame& frame);
    int PaintRowFromCells(QPainter& painter, std::string_view time, std::string_view bytes, std::size_t rowStart,
                          int top, const Frame& frame);
    void PaintTimeAlone(QPainter& painter, std::string_view time, int top, const Frame& frame);
    void PaintTimesLine(QPainter& painter, const QRect& area, const Frame& frame);
    void DrawGlyph(QPainter& painter, char16_t glyph, qreal x, qreal baseline, int cells);
    void FindAsciiGlyphs();

    QFont m_font;
    qreal m_cellWidth = 6;
    int m_rowHeight = 12;
    int m_ascent = 10;
    QRawFont m_rawFont;
    quint32 m_asciiGlyphs[128] = {};
    bool m_asciiGlyphsUsable = false;
    GlyphCells m_glyphCells;                   // printable ASCII drawn once per font and palette
    std::vector<GlyphCells::Cell> m_rowCells;  // the row being painted from them
    QHash<char16_t, qreal> m_glyphAdvances;
    bool m_timesShown = false;
    TimeColumn m_times;
    RowRange m_timesAwaited;
};

}  // namespace ui
