// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Rows of printable ASCII painted by copying pixels. Every printable ASCII
// character is drawn once, for the current font and colours, into an opaque
// cell of its own, plain and selected; a row is then put together from those
// cells and painted in one opaque image. Blending each glyph's coverage into
// the window at every refresh is what made a busy pane cost most of the
// window's time; copying cells costs a small part of it.
//
// The cells need a whole number of device pixels per character and solid
// colours; where a font or a style does not give that, Usable() is false and
// rows are drawn glyph by glyph as before.
#pragma once

#include <QColor>
#include <QImage>
#include <QRawFont>

#include <cstdint>
#include <span>

class QPainter;
class QPalette;

namespace ui {

class GlyphCells {
public:
    // One cell of a row: a printable ASCII byte (a space for a line break),
    // and whether it is selected.
    struct Cell {
        std::uint8_t code = ' ';
        bool selected = false;
    };

    struct Font {
        QRawFont rawFont;
        const quint32* asciiGlyphs = nullptr;  // glyph index per ASCII code, 128 of them
        qreal cellWidth = 0;
        int rowHeight = 0;
        int ascent = 0;
    };

    // Draws the cells anew; nothing is usable when the font's cells are not
    // whole device pixels or a colour is not solid.
    void Build(const Font& font, const QPalette& palette, qreal devicePixelRatio);
    void Clear() { m_usable = false; }
    bool Usable() const { return m_usable; }
    qreal DevicePixelRatio() const { return m_devicePixelRatio; }

    // Paints `cells` as one row whose top left corner is `topLeft`; returns
    // the width it covered, in the painter's pixels.
    int PaintRow(QPainter& painter, QPoint topLeft, std::span<const Cell> cells);

    static bool IsCellCode(std::uint8_t b) { return b >= kFirst && b <= kLast; }

private:
    static constexpr std::uint8_t kFirst = 0x20;
    static constexpr std::uint8_t kLast = 0x7E;
    static constexpr int kCount = kLast - kFirst + 1;

    void DrawCells(const Font& font, const QColor& background, const QColor& text, int line);

    bool m_usable = false;
    qreal m_devicePixelRatio = 1;
    int m_cellPixels = 0;  // device pixels
    int m_rowPixels = 0;
    QImage m_cells;  // two lines of kCount cells: plain, then selected
    QImage m_row;    // scratch for the row being painted
};

}  // namespace ui
