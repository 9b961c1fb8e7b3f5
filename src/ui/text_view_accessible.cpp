// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/text_view_accessible.h"

#include <QWidget>

#include <algorithm>
#include <climits>

#include "ui/text_view.h"
#include "ui/word_rule.h"

namespace ui {

namespace {

// Answers assistive tools about a text pane by translating between the character offsets they use
// and the byte positions the view works in. A query turns its offsets into positions, asks the
// view or its layout, and turns the result back; one by boundary finds the bounds first, then
// reads the text and shortens the end to what came back. No text or caret is kept here, so an
// offset holds only until the text changes. Edits select their range in the view and replace that
// selection. Qt creates these objects through a factory that has to be registered first.
QAccessibleInterface* CreateAccessible(const QString& className, QObject* object)
{
    // Qt tries the names of an object's class and then of its base classes, so a subclass of
    // TextView gets this interface too. The name match is what makes the static_cast valid.
    if (className == QLatin1String(TextView::staticMetaObject.className()) && object && object->isWidgetType())
        return new TextViewAccessible(static_cast<TextView*>(object));
    return nullptr;
}

// The word rule's reach, as an offset of this interface.
constexpr int kReach = static_cast<int>(kWordReach);

}  // namespace

void InstallTextViewAccessibility()
{
    // The initialiser of a local static runs on the first call only, so later calls do nothing.
    static const bool installed = [] {
        QAccessible::installFactory(CreateAccessible);
        return true;
    }();
    (void)installed;
}

// The role stays EditableText for a read-only pane as well; state() tells the two apart.
TextViewAccessible::TextViewAccessible(TextView* view) : QAccessibleWidget(view, QAccessible::EditableText) {}

TextView* TextViewAccessible::View() const { return static_cast<TextView*>(widget()); }

QAccessible::State TextViewAccessible::state() const
{
    QAccessible::State s = QAccessibleWidget::state();
    s.multiLine = true;
    s.editable = !View()->IsReadOnly();
    s.readOnly = View()->IsReadOnly();
    s.focusable = true;
    s.selectableText = true;
    return s;
}

QString TextViewAccessible::text(QAccessible::Text t) const
{
    if (t == QAccessible::Value)
        return PageInView();
    if (t == QAccessible::Description)
        return Description();
    return QAccessibleWidget::text(t);
}

// The widget's own description and, while the column of arrival times is
// shown, the caret row's time: what a sighted user reads at the row's left.
QString TextViewAccessible::Description() const
{
    const QString own = QAccessibleWidget::text(QAccessible::Description);
    const QString time = View()->CaretRowArrivalForTools();
    // With one part empty the sum is just the other part, without a stray space.
    if (own.isEmpty() || time.isEmpty())
        return own + time;
    return own + u' ' + time;
}

// The value of a pane whose text may be gigabytes long is the page in view:
// what a sighted user sees of it at a glance, and what a tool that reads the
// pane as one value should speak. The caret is on that page unless the user
// scrolled away with the mouse, and then the page is what the screen shows.
// The whole text stays within reach through the offsets of the text interface.
QString TextViewAccessible::PageInView() const
{
    const datapath::RowLayout& layout = View()->Layout();
    const std::size_t top = View()->FirstVisibleRow();
    // The end is the start of the row after the last one counted: with top row 10 and 25 rows
    // visible, this reads rows 10 to 34.
    return text(OffsetOf(layout.RowStart(top)), OffsetOf(layout.RowStart(top + View()->VisibleRowCount())));
}

void* TextViewAccessible::interface_cast(QAccessible::InterfaceType t)
{
    // Each interface is a separate base at its own address, and Qt casts the void* straight back
    // to that interface. The cast to the exact base must therefore come before the conversion to
    // void*.
    if (t == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface*>(this);
    if (t == QAccessible::EditableTextInterface)
        return static_cast<QAccessibleEditableTextInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
}

std::size_t TextViewAccessible::PositionOf(int offset) const
{
    // A negative offset counts as 0; cast to std::size_t unchecked, -1 would become a huge index.
    return View()->Layout().PositionOfUnit(static_cast<std::size_t>(std::max(0, offset)));
}

int TextViewAccessible::OffsetOf(std::size_t position) const
{
    // The limit is applied before narrowing, so units beyond INT_MAX share that last offset
    // instead of wrapping to negative numbers.
    return static_cast<int>(std::min<std::size_t>(View()->Layout().UnitIndexOf(position), INT_MAX));
}

// ---- Selection and caret ----

void TextViewAccessible::selection(int selectionIndex, int* startOffset, int* endOffset) const
{
    *startOffset = *endOffset = 0;
    if (selectionIndex != 0 || !View()->HasSelection())
        return;
    // The anchor lies after the caret when the user selected backwards: anchor 12 and caret 5 are
    // reported as 5 to 12.
    const int a = OffsetOf(View()->AnchorPosition());
    const int c = OffsetOf(View()->CaretPosition());
    *startOffset = std::min(a, c);
    *endOffset = std::max(a, c);
}

int TextViewAccessible::selectionCount() const { return View()->HasSelection() ? 1 : 0; }

// The view has a single selection, so adding one replaces what was selected.
void TextViewAccessible::addSelection(int startOffset, int endOffset) { setSelection(0, startOffset, endOffset); }

void TextViewAccessible::removeSelection(int selectionIndex)
{
    if (selectionIndex == 0)
        View()->SetSelection(View()->CaretPosition(), View()->CaretPosition());
}

// The start becomes the anchor and the end the caret, so a start greater than the end makes a
// backward selection.
void TextViewAccessible::setSelection(int selectionIndex, int startOffset, int endOffset)
{
    if (selectionIndex == 0)
        View()->SetSelection(PositionOf(startOffset), PositionOf(endOffset));
}

int TextViewAccessible::cursorPosition() const { return OffsetOf(View()->CaretPosition()); }

void TextViewAccessible::setCursorPosition(int position)
{
    View()->SetSelection(PositionOf(position), PositionOf(position));
}

// ---- Text ----

int TextViewAccessible::characterCount() const
{
    return static_cast<int>(std::min<std::size_t>(View()->Layout().UnitCount(), INT_MAX));
}

QString TextViewAccessible::text(int startOffset, int endOffset) const
{
    const int count = characterCount();
    if (endOffset == -1)
        endOffset = count;  // the whole text, as AT-SPI asks for it
    startOffset = std::clamp(startOffset, 0, count);
    // The sum is taken in 64 bits because a start near INT_MAX would overflow an int. For a text
    // of 3,000,000 characters, 0 to -1 becomes 0 to 1,048,576.
    endOffset =
        static_cast<int>(std::min<qint64>({endOffset, count, static_cast<qint64>(startOffset) + kMaxTextCharacters}));
    if (endOffset <= startOffset)
        return {};
    return View()->TextForTools(PositionOf(startOffset), PositionOf(endOffset));
}

QString TextViewAccessible::Answer(int* start, int* end) const
{
    const QString answer = text(*start, *end);
    *end = *start + static_cast<int>(answer.size());
    return answer;
}

void TextViewAccessible::BoundsAt(int offset, QAccessible::TextBoundaryType type, int* start, int* end) const
{
    const int count = characterCount();
    offset = std::clamp(offset, 0, count);
    const datapath::RowLayout& layout = View()->Layout();
    switch (type) {
    case QAccessible::CharBoundary:
        *start = offset;
        *end = std::min(offset + 1, count);
        return;
    case QAccessible::WordBoundary: {
        // Only kReach characters on either side are read, which bounds the work; a word reaching
        // past that window is cut at its edge. Near the start the window shrinks: offset 3 gives
        // from 0 and at 3.
        const int from = std::max(0, offset - kReach);
        const QString around = text(from, std::min(count, offset + kReach));
        const int at = offset - from;
        // At the end of the text there is no character to look at, so the size is tested first. A
        // character outside any word is a piece of its own.
        if (at >= around.size() || !IsWordCharacter(around.at(at))) {
            *start = offset;
            *end = std::min(offset + 1, count);
            return;
        }
        *start = from + static_cast<int>(WordStartBefore(around, at));
        *end = from + static_cast<int>(WordEndFrom(around, at));
        return;
    }
    // Sentences and paragraphs are answered as layout rows, so a paragraph that wraps comes one
    // row at a time.
    case QAccessible::SentenceBoundary:
    case QAccessible::ParagraphBoundary:
    case QAccessible::LineBoundary: {
        const std::size_t row = layout.CellOf(PositionOf(offset)).row;
        *start = OffsetOf(layout.RowStart(row));
        *end = OffsetOf(layout.RowStart(row + 1));
        return;
    }
    case QAccessible::NoBoundary:
        *start = 0;
        *end = count;
        return;
    }
    *start = *end = offset;
}

QString TextViewAccessible::textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                                         int* endOffset) const
{
    BoundsAt(offset, boundaryType, startOffset, endOffset);
    return Answer(startOffset, endOffset);
}

QString TextViewAccessible::textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                                             int* endOffset) const
{
    int start = 0;
    int end = 0;
    BoundsAt(offset, boundaryType, &start, &end);
    if (start == 0) {
        *startOffset = *endOffset = 0;
        return {};
    }
    // The character just before this piece belongs to the previous one: for a row from 80 to 160,
    // offset 79 finds the row above.
    BoundsAt(start - 1, boundaryType, startOffset, endOffset);
    return Answer(startOffset, endOffset);
}

QString TextViewAccessible::textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                                            int* endOffset) const
{
    int start = 0;
    int end = 0;
    BoundsAt(offset, boundaryType, &start, &end);
    if (end >= characterCount()) {
        *startOffset = *endOffset = characterCount();
        return {};
    }
    // The end is exclusive, so it is already the first offset of the next piece.
    BoundsAt(end, boundaryType, startOffset, endOffset);
    return Answer(startOffset, endOffset);
}

QRect TextViewAccessible::characterRect(int offset) const
{
    const datapath::RowLayout::Cell cell = View()->Layout().CellOf(PositionOf(offset));
    const auto top = static_cast<long long>(View()->FirstVisibleRow());
    const int x = static_cast<int>(View()->TextLeft() + static_cast<qreal>(cell.column) * View()->CellWidth());
    // Signed arithmetic lets a row above the viewport get a negative y: row 3 with top row 10 lies
    // seven rows up.
    const int y = TextView::kMargin + static_cast<int>((static_cast<long long>(cell.row) - top) * View()->RowHeight());
    const QPoint global = View()->viewport()->mapToGlobal(QPoint(x, y));
    return {global, QSize(static_cast<int>(View()->CellWidth()), View()->RowHeight())};
}

int TextViewAccessible::offsetAtPoint(const QPoint& point) const
{
    const QPoint local = View()->viewport()->mapFromGlobal(point);
    const auto top = static_cast<long long>(View()->FirstVisibleRow());
    const long long row = top + (local.y() - TextView::kMargin) / View()->RowHeight();
    // Division truncates towards zero, so a point 5 pixels above the rows would still compute as
    // the top row; the comparison with the margin rejects it.
    if (row < 0 || local.y() < TextView::kMargin)
        return -1;
    const qreal column = (local.x() - View()->TextLeft()) / View()->CellWidth();
    return OffsetOf(View()->Layout().UnitUnder(static_cast<std::size_t>(row), column));
}

void TextViewAccessible::scrollToSubstring(int startIndex, int /*endIndex*/)
{
    // Only the start counts: its row is asked for as the top row, however long the substring is.
    const std::size_t row = View()->Layout().CellOf(PositionOf(startIndex)).row;
    View()->ScrollTo(row);
}

QString TextViewAccessible::attributes(int offset, int* startOffset, int* endOffset) const
{
    *startOffset = 0;
    *endOffset = characterCount();
    (void)offset;
    // Reports one run without attributes over the whole text.
    return {};
}

// ---- Editing ----

void TextViewAccessible::deleteText(int startOffset, int endOffset) { replaceText(startOffset, endOffset, {}); }

void TextViewAccessible::insertText(int offset, const QString& text) { replaceText(offset, offset, text); }

void TextViewAccessible::replaceText(int startOffset, int endOffset, const QString& text)
{
    // Tested before the selection is touched, so a refused edit leaves the user's caret and
    // selection alone.
    if (View()->IsReadOnly())
        return;
    // ReplaceSelection works on the current selection, so the range must be selected first; an
    // empty range makes it a plain insertion.
    View()->SetSelection(PositionOf(startOffset), PositionOf(endOffset));
    View()->ReplaceSelection(text);
}

}  // namespace ui
