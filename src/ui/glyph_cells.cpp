// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/glyph_cells.h"

#include <QGlyphRun>
#include <QPainter>
#include <QPalette>

#include <array>
#include <cmath>
#include <cstring>
#include <utility>

namespace ui {

namespace {

// Whole to within rounding: cells must meet without a gap or an overlap.
bool IsWhole(qreal value) { return std::abs(value - std::round(value)) < 0.01; }

bool IsSolid(const QBrush& brush) { return brush.style() == Qt::SolidPattern && brush.color().alpha() == 255; }

// One line of pixels of a row: for each cell, its line of `width` pixels from
// the plain or the selected cells, whose first cell is the code `first`.
struct CellLines {
    const quint32* plain;
    const quint32* selected;
    std::uint8_t first;
};

// A cell's line is a few pixels: with its width known when compiled, each is
// copied in a move or two rather than pixel by pixel.
template <int Width>
void ComposeLine(quint32* out, const CellLines& from, std::span<const GlyphCells::Cell> cells)
{
    for (const GlyphCells::Cell& cell : cells) {
        std::memcpy(out, (cell.selected ? from.selected : from.plain) + (cell.code - from.first) * Width,
                    Width * sizeof(quint32));
        out += Width;
    }
}

void ComposeLineOfAnyWidth(quint32* out, const CellLines& from, std::span<const GlyphCells::Cell> cells, int width)
{
    for (const GlyphCells::Cell& cell : cells) {
        std::memcpy(out, (cell.selected ? from.selected : from.plain) + (cell.code - from.first) * width,
                    static_cast<std::size_t>(width) * sizeof(quint32));
        out += width;
    }
}

// The cell widths of the fonts and zooms a pane shows, in device pixels.
constexpr int kMaxComposedWidth = 24;
using ComposeLineFunction = void (*)(quint32*, const CellLines&, std::span<const GlyphCells::Cell>);

template <int... Widths>
constexpr std::array<ComposeLineFunction, sizeof...(Widths)> ComposeLines(std::integer_sequence<int, Widths...>)
{
    return {&ComposeLine<Widths + 1>...};
}
constexpr auto kComposeLine = ComposeLines(std::make_integer_sequence<int, kMaxComposedWidth>());

}  // namespace

void GlyphCells::Build(const Font& font, const QPalette& palette, qreal devicePixelRatio)
{
    m_usable = false;
    m_devicePixelRatio = devicePixelRatio;
    const qreal cellPixels = font.cellWidth * devicePixelRatio;
    const qreal rowPixels = font.rowHeight * devicePixelRatio;
    if (!font.rawFont.isValid() || font.asciiGlyphs == nullptr || !IsWhole(cellPixels) || !IsWhole(rowPixels) ||
        cellPixels < 1 || rowPixels < 1 || !IsSolid(palette.base()) || !IsSolid(palette.highlight()))
        return;
    m_cellPixels = static_cast<int>(std::round(cellPixels));
    m_rowPixels = static_cast<int>(std::round(rowPixels));
    m_cells = QImage(kCount * m_cellPixels, 2 * m_rowPixels, QImage::Format_RGB32);
    m_cells.setDevicePixelRatio(devicePixelRatio);
    DrawCells(font, palette.color(QPalette::Base), palette.color(QPalette::Text), 0);
    DrawCells(font, palette.color(QPalette::Highlight), palette.color(QPalette::HighlightedText), 1);
    m_usable = true;
}

// Each glyph drawn as the glyph runs of a row draw it, clipped to its cell:
// a cell is copied whole, so ink beyond it would land on a neighbour.
void GlyphCells::DrawCells(const Font& font, const QColor& background, const QColor& text, int line)
{
    QPainter painter(&m_cells);
    const qreal top = line * font.rowHeight;
    painter.fillRect(QRectF(0, top, kCount * font.cellWidth, font.rowHeight), background);
    painter.setPen(text);
    for (int i = 0; i < kCount; ++i) {
        const auto code = static_cast<std::uint8_t>(kFirst + i);
        if (code == ' ')
            continue;
        const QRectF cell(i * font.cellWidth, top, font.cellWidth, font.rowHeight);
        painter.setClipRect(cell);
        QGlyphRun run;
        run.setRawFont(font.rawFont);
        run.setGlyphIndexes({font.asciiGlyphs[code]});
        run.setPositions({QPointF(cell.left(), top + font.ascent)});
        painter.drawGlyphRun(QPointF(0, 0), run);
    }
}

int GlyphCells::PaintRow(QPainter& painter, QPoint topLeft, std::span<const Cell> cells)
{
    if (!m_usable || cells.empty())
        return 0;
    const int width = static_cast<int>(cells.size()) * m_cellPixels;
    if (m_row.width() < width || m_row.height() != m_rowPixels) {
        m_row = QImage(width, m_rowPixels, QImage::Format_RGB32);
        m_row.setDevicePixelRatio(m_devicePixelRatio);
    }
    const ComposeLineFunction compose = m_cellPixels <= kMaxComposedWidth ? kComposeLine[m_cellPixels - 1] : nullptr;
    for (int y = 0; y < m_rowPixels; ++y) {
        auto* out = reinterpret_cast<quint32*>(m_row.scanLine(y));
        const CellLines from{reinterpret_cast<const quint32*>(m_cells.constScanLine(y)),
                             reinterpret_cast<const quint32*>(m_cells.constScanLine(m_rowPixels + y)), kFirst};
        if (compose)
            compose(out, from, cells);
        else
            ComposeLineOfAnyWidth(out, from, cells, m_cellPixels);
    }
    // The image is opaque, so the painter copies it rather than blending.
    painter.drawImage(topLeft, m_row, QRect(0, 0, width, m_rowPixels));
    return static_cast<int>(std::ceil(width / m_devicePixelRatio));
}

}  // namespace ui
