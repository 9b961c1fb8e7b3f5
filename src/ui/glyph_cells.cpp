// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/glyph_cells.h"

#include <QGlyphRun>
#include <QPainter>
#include <QPalette>

#include <cmath>

namespace ui {

namespace {

// Whole to within rounding: cells must meet without a gap or an overlap.
bool IsWhole(qreal value) { return std::abs(value - std::round(value)) < 0.01; }

bool IsSolid(const QBrush& brush) { return brush.style() == Qt::SolidPattern && brush.color().alpha() == 255; }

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
    // A cell's line is a few pixels: copied pixel by pixel in a loop the
    // compiler unrolls, rather than by a call per cell.
    const int cellPixels = m_cellPixels;
    for (int y = 0; y < m_rowPixels; ++y) {
        auto* out = reinterpret_cast<quint32*>(m_row.scanLine(y));
        const auto* plain = reinterpret_cast<const quint32*>(m_cells.constScanLine(y));
        const auto* selected = reinterpret_cast<const quint32*>(m_cells.constScanLine(m_rowPixels + y));
        for (const Cell& cell : cells) {
            const quint32* from = (cell.selected ? selected : plain) + (cell.code - kFirst) * cellPixels;
            for (int x = 0; x < cellPixels; ++x)
                out[x] = from[x];
            out += cellPixels;
        }
    }
    // The image is opaque, so the painter copies it rather than blending.
    painter.drawImage(topLeft, m_row, QRect(0, 0, width, m_rowPixels));
    return static_cast<int>(std::ceil(width / m_devicePixelRatio));
}

}  // namespace ui
