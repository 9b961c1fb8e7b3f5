// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/row_painter.h"

#include <QFontMetricsF>
#include <QGlyphRun>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <string>

#include "ui/text_decoding.h"

using datapath::TextUnit;
using datapath::UnitAt;

namespace ui {

void RowPainter::SetFont(const QFont& font, const QPalette& palette, qreal devicePixelRatio)
{
    m_font = font;
    const QFontMetricsF metrics(font);
    m_cellWidth = std::max<qreal>(1, metrics.horizontalAdvance(QLatin1Char('x')));
    m_rowHeight = std::max(1, static_cast<int>(std::ceil(metrics.lineSpacing())));
    m_ascent = static_cast<int>(std::ceil(metrics.ascent()));
    m_glyphAdvances.clear();
    FindAsciiGlyphs();
    SetPalette(palette, devicePixelRatio);
}

// Printable ASCII goes straight to glyph runs, without shaping, when the font
// has every glyph and gives each the cell's advance.
void RowPainter::FindAsciiGlyphs()
{
    const QFontMetricsF metrics(m_font);
    m_rawFont = QRawFont::fromFont(m_font);
    m_asciiGlyphsUsable = m_rawFont.isValid();
    QString ascii;
    for (char16_t c = 0x20; c < 0x7F; ++c)
        ascii += QChar(c);
    const QList<quint32> glyphs = m_rawFont.isValid() ? m_rawFont.glyphIndexesForString(ascii) : QList<quint32>();
    for (char16_t c = 0x20; c < 0x7F; ++c) {
        const quint32 glyph = glyphs.value(c - 0x20);
        m_asciiGlyphs[c] = glyph;
        if (glyph == 0 || std::abs(metrics.horizontalAdvance(QChar(c)) - m_cellWidth) > 0.01)
            m_asciiGlyphsUsable = false;
    }
}

void RowPainter::SetPalette(const QPalette& palette, qreal devicePixelRatio)
{
    if (!m_asciiGlyphsUsable) {
        m_glyphCells.Clear();
        return;
    }
    m_glyphCells.Build({m_rawFont, m_asciiGlyphs, m_cellWidth, m_rowHeight, m_ascent}, palette, devicePixelRatio);
}

void RowPainter::FollowDevicePixelRatio(const QPalette& palette, qreal devicePixelRatio)
{
    // Cells that could not be whole device pixels on one screen may be on another.
    if (m_asciiGlyphsUsable && m_glyphCells.DevicePixelRatio() != devicePixelRatio)
        SetPalette(palette, devicePixelRatio);
}

RowPainter::RowRange RowPainter::Paint(QPainter& painter, const QRect& area, const Frame& frame)
{
    const std::size_t top = frame.topRow;
    const std::size_t first = top + static_cast<std::size_t>(std::max(0, area.top() - kMargin) / m_rowHeight);
    std::size_t end = std::min(frame.layout.RowCount(),
                               top + static_cast<std::size_t>(std::max(0, area.bottom() - kMargin) / m_rowHeight) + 1);
    if (!frame.store || first >= end)
        end = first;
    // Above and below the rows; each row fills its own background.
    const int rowsTop = kMargin + static_cast<int>(first - top) * m_rowHeight;
    const int rowsBottom = kMargin + static_cast<int>(end - top) * m_rowHeight;
    painter.fillRect(QRect(area.left(), area.top(), area.width(), rowsTop - area.top()), frame.background);
    painter.fillRect(QRect(area.left(), rowsBottom, area.width(), area.bottom() + 1 - rowsBottom), frame.background);
    m_timesAwaited = {};
    const RowRange missed = first < end ? PaintRows(painter, first, end, frame) : RowRange{};
    if (m_timesShown)
        PaintTimesLine(painter, area, frame);
    return missed;
}

qreal RowPainter::TextLeft() const
{
    return kMargin + (m_timesShown ? static_cast<qreal>(TimeColumn::kCells) * m_cellWidth : 0);
}

// Down the middle of the cell after the times, over the whole height.
void RowPainter::PaintTimesLine(QPainter& painter, const QRect& area, const Frame& frame)
{
    const auto x = static_cast<int>(kMargin + (static_cast<qreal>(TimeColumn::kTimeCells) + 0.5) * m_cellWidth);
    if (x >= area.left() && x <= area.right())
        painter.fillRect(QRect(x, area.top(), 1, area.height()), frame.palette.color(QPalette::Mid));
}

// Paints the rows [first, end) whose bytes are in memory. Those that wait on
// the disk stay empty until the store has fetched them.
RowPainter::RowRange RowPainter::PaintRows(QPainter& painter, std::size_t first, std::size_t end, const Frame& frame)
{
    const datapath::RowLayout& layout = frame.layout;
    const std::size_t from = layout.RowStart(first);
    std::string bytes;
    const bool allThere = frame.store->ReadResident(from, layout.RowStart(end) - from, bytes);
    RowRange missed{end, first};
    painter.setFont(m_font);
    if (m_timesShown) {
        m_times.Read(*frame.store, layout, first, end);
        m_timesAwaited = {m_times.AwaitedFirst(), m_times.AwaitedEnd()};
    }
    std::string rowBytes;
    for (std::size_t row = first; row < end; ++row) {
        const std::size_t start = layout.RowStart(row);
        const std::size_t stop = layout.RowStart(row + 1);
        const int rowTop = kMargin + static_cast<int>(row - frame.topRow) * m_rowHeight;
        const QRect rowRect(0, rowTop, frame.width, m_rowHeight);
        const std::string_view time = m_timesShown ? m_times.TextOf(row) : std::string_view();
        std::string_view text;
        if (allThere) {
            text = std::string_view(bytes).substr(start - from, stop - start);
        } else if (frame.store->ReadResident(start, stop - start, rowBytes)) {
            text = rowBytes;
        } else {
            painter.fillRect(rowRect, frame.background);
            PaintTimeAlone(painter, time, rowTop, frame);
            missed.first = std::min(missed.first, row);
            missed.end = row + 1;
            continue;
        }
        // A row copied from the glyph cells covers its time and text; around
        // it, and under a row drawn glyph by glyph, the background.
        const int covered = PaintRowFromCells(painter, time, text, start, rowTop, frame);
        if (covered > 0) {
            painter.fillRect(QRect(0, rowTop, kMargin, m_rowHeight), frame.background);
            painter.fillRect(QRect(kMargin + covered, rowTop, rowRect.width() - kMargin - covered, m_rowHeight),
                             frame.background);
        } else {
            painter.fillRect(rowRect, frame.background);
            PaintTimeAlone(painter, time, rowTop, frame);
            if (!text.empty())
                PaintRow(painter, text, start, TextLeft(), rowTop + m_ascent, frame);
        }
    }
    return missed;
}

// The time of a row whose text is drawn apart from it (or not at all, while
// its bytes wait on the disk), on the background already there.
void RowPainter::PaintTimeAlone(QPainter& painter, std::string_view time, int top, const Frame& frame)
{
    if (time.empty())
        return;
    if (m_glyphCells.Usable()) {
        m_rowCells.clear();
        for (const char c : time)
            m_rowCells.push_back({static_cast<std::uint8_t>(c), false});
        m_glyphCells.PaintRow(painter, QPoint(kMargin, top), m_rowCells);
        return;
    }
    Frame unselected = frame;  // the column is never part of the selection
    unselected.selectionFrom = unselected.selectionTo = 0;
    PaintRow(painter, time, 0, kMargin, top + m_ascent, unselected);
}

// A row of printable ASCII and line breaks, copied from the glyph cells
// after its time when the column is shown: the width in pixels it covers from
// the left margin on. 0, having painted nothing, for an empty row without the
// column and for any other.
int RowPainter::PaintRowFromCells(QPainter& painter, std::string_view time, std::string_view bytes,
                                  std::size_t rowStart, int top, const Frame& frame)
{
    if (!m_glyphCells.Usable() || (bytes.empty() && !m_timesShown))
        return 0;
    m_rowCells.clear();
    if (m_timesShown) {
        for (std::size_t i = 0; i < TimeColumn::kCells; ++i)
            m_rowCells.push_back({i < time.size() ? static_cast<std::uint8_t>(time[i]) : std::uint8_t{' '}, false});
    }
    for (std::size_t i = 0; i < bytes.size();) {
        const TextUnit unit = UnitAt(bytes, i);
        const auto b = static_cast<std::uint8_t>(bytes[i]);
        if (!unit.IsLineBreak() && (unit.bytes != 1 || !GlyphCells::IsCellCode(b)))
            return 0;
        const std::size_t position = rowStart + i;
        m_rowCells.push_back({unit.IsLineBreak() ? std::uint8_t{' '} : b,
                              position >= frame.selectionFrom && position < frame.selectionTo});
        i += unit.bytes;
    }
    return m_glyphCells.PaintRow(painter, QPoint(kMargin, top), m_rowCells);
}

void RowPainter::PaintRow(QPainter& painter, std::string_view bytes, std::size_t rowStart, qreal left, qreal baseline,
                          const Frame& frame)
{
    const qreal top = baseline - m_ascent;
    const QColor textColor = frame.palette.color(QPalette::Text);
    const QColor selectedColor = frame.palette.color(QPalette::HighlightedText);

    // Printable ASCII, gathered into two glyph runs: plain and selected.
    QList<quint32> glyphs[2];
    QList<QPointF> positions[2];
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const TextUnit unit = UnitAt(bytes, i);
        const std::size_t position = rowStart + i;
        const bool selected = position >= frame.selectionFrom && position < frame.selectionTo;
        const qreal x = left + static_cast<qreal>(column) * m_cellWidth;
        const int cells = unit.IsLineBreak() ? 1 : unit.cells;
        if (selected)
            painter.fillRect(QRectF(x, top, cells * m_cellWidth, m_rowHeight), frame.palette.highlight());
        const auto b = static_cast<std::uint8_t>(bytes[i]);
        if (unit.IsLineBreak()) {
            // Nothing to draw.
        } else if (IsPrintableAscii(b) && m_asciiGlyphsUsable) {
            glyphs[selected].append(m_asciiGlyphs[b]);
            positions[selected].append(QPointF(x, baseline));
        } else if (b != ' ') {
            painter.setPen(selected ? selectedColor : textColor);
            DrawGlyph(painter, GlyphOf(bytes, i, unit), x, baseline, unit.cells);
        }
        column += unit.cells;
        i += unit.bytes;
    }
    for (int selected = 0; selected < 2; ++selected) {
        if (glyphs[selected].isEmpty())
            continue;
        QGlyphRun run;
        run.setRawFont(m_rawFont);
        run.setGlyphIndexes(glyphs[selected]);
        run.setPositions(positions[selected]);
        painter.setPen(selected ? selectedColor : textColor);
        painter.drawGlyphRun(QPointF(0, 0), run);
    }
}

void RowPainter::DrawGlyph(QPainter& painter, char16_t glyph, qreal x, qreal baseline, int cells)
{
    auto it = m_glyphAdvances.constFind(glyph);
    if (it == m_glyphAdvances.cend())
        it = m_glyphAdvances.insert(glyph, QFontMetricsF(m_font).horizontalAdvance(QChar(glyph)));
    const qreal room = cells * m_cellWidth;
    const QString text(QChar{glyph});
    if (*it <= room + 0.01) {
        painter.drawText(QPointF(x + (room - *it) / 2, baseline), text);
        return;
    }
    // A glyph wider than its cells (the pictures of control bytes) is narrowed to fit.
    painter.save();
    painter.translate(x, baseline);
    painter.scale(room / *it, 1);
    painter.drawText(QPointF(0, 0), text);
    painter.restore();
}

}  // namespace ui
