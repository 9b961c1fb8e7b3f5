/*
 * Presents a ReceiveView to screen readers as an editable multi-line text. Offsets arriving from
 * Qt are ints counted in units of the view's row layout, while the view works in store positions,
 * so positionOf and offsetOf convert at each crossing and clamp what does not fit. The reading
 * calls meet in boundsAt, which finds the edges of a character, word or line, and in text(), which
 * fetches a capped piece. The editing calls end in replaceText, which selects a range and replaces
 * it. Nothing is cached: each call asks the view for its present layout, selection and scroll
 * position.
 */
#include "ui/receive_view_accessible.h"

#include <QScrollBar>
#include <QWidget>

#include <algorithm>
#include <climits>

#include "ui/receive_view.h"

namespace {

// Qt offers an object's class names to the factories from the most derived upward. Null declines,
// so Qt goes on looking for an interface for other widgets.
QAccessibleInterface* CreateAccessible(const QString& className, QObject* object)
{
    if (className == QLatin1String("ReceiveView") && object && object->isWidgetType())
        return new ReceiveViewAccessible(static_cast<ReceiveView*>(object));
    return nullptr;
}

// How far a word or a line may reach on either side of an offset.
constexpr int kWordReach = 256;

bool IsWordCharacter(QChar c) { return c.isLetterOrNumber() || c == u'_'; }

}  // namespace

void InstallReceiveViewAccessibility()
{
    // The static initializer runs once, so repeated calls install the factory a single time.
    static const bool installed = [] {
        QAccessible::installFactory(CreateAccessible);
        return true;
    }();
    (void)installed;
}

ReceiveViewAccessible::ReceiveViewAccessible(ReceiveView* view) : QAccessibleWidget(view, QAccessible::EditableText) {}

ReceiveView* ReceiveViewAccessible::view() const { return static_cast<ReceiveView*>(widget()); }

QAccessible::State ReceiveViewAccessible::state() const
{
    QAccessible::State s = QAccessibleWidget::state();
    s.multiLine = true;
    s.editable = true;
    s.focusable = true;
    s.selectableText = true;
    return s;
}

QString ReceiveViewAccessible::text(QAccessible::Text t) const
{
    // The value goes through the ranged overload, so it too is cut at kMaxTextCharacters.
    if (t == QAccessible::Value)
        return text(0, characterCount());
    return QAccessibleWidget::text(t);
}

void* ReceiveViewAccessible::interface_cast(QAccessible::InterfaceType t)
{
    // Each interface is a separate base with its own address inside the object. Casting before the
    // conversion to void* hands out that base's address; a plain `this` could point at the wrong
    // one.
    if (t == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface*>(this);
    if (t == QAccessible::EditableTextInterface)
        return static_cast<QAccessibleEditableTextInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
}

std::size_t ReceiveViewAccessible::positionOf(int offset) const
{
    // A negative offset becomes 0 first, since the cast to an unsigned type would turn it into a
    // huge one.
    return view()->rowLayout().PositionOfUnit(static_cast<std::size_t>(std::max(0, offset)));
}

int ReceiveViewAccessible::offsetOf(std::size_t position) const
{
    return static_cast<int>(std::min<std::size_t>(view()->rowLayout().UnitIndexOf(position), INT_MAX));
}

// ---- Selection and caret ----

void ReceiveViewAccessible::selection(int selectionIndex, int* startOffset, int* endOffset) const
{
    *startOffset = *endOffset = 0;
    // There is at most one selection, with index 0. For another index, or with nothing selected,
    // both offsets stay 0.
    if (selectionIndex != 0 || !view()->hasSelection())
        return;
    const int a = offsetOf(view()->anchorPosition());
    const int c = offsetOf(view()->caretPosition());
    *startOffset = std::min(a, c);
    *endOffset = std::max(a, c);
}

int ReceiveViewAccessible::selectionCount() const { return view()->hasSelection() ? 1 : 0; }

void ReceiveViewAccessible::addSelection(int startOffset, int endOffset) { setSelection(0, startOffset, endOffset); }

void ReceiveViewAccessible::removeSelection(int selectionIndex)
{
    // Collapses the selection onto the caret; the text stays.
    if (selectionIndex == 0)
        view()->setSelection(view()->caretPosition(), view()->caretPosition());
}

void ReceiveViewAccessible::setSelection(int selectionIndex, int startOffset, int endOffset)
{
    if (selectionIndex == 0)
        view()->setSelection(positionOf(startOffset), positionOf(endOffset));
}

int ReceiveViewAccessible::cursorPosition() const { return offsetOf(view()->caretPosition()); }

void ReceiveViewAccessible::setCursorPosition(int position)
{
    view()->setSelection(positionOf(position), positionOf(position));
}

// ---- Text ----

int ReceiveViewAccessible::characterCount() const
{
    return static_cast<int>(std::min<std::size_t>(view()->rowLayout().UnitCount(), INT_MAX));
}

QString ReceiveViewAccessible::text(int startOffset, int endOffset) const
{
    // The start is clamped first because the cap is counted from it: (-5, 3) reads 0 to 3. A
    // reversed or empty range gives an empty string.
    startOffset = std::max(0, startOffset);
    endOffset = std::min({endOffset, characterCount(), startOffset + kMaxTextCharacters});
    if (endOffset <= startOffset)
        return {};
    return view()->textBetween(positionOf(startOffset), positionOf(endOffset));
}

// Sets a half-open range, start included and end not, around the offset. An offset at the very end
// is allowed and gives an empty character range.
void ReceiveViewAccessible::boundsAt(int offset, QAccessible::TextBoundaryType type, int* start, int* end) const
{
    const int count = characterCount();
    offset = std::clamp(offset, 0, count);
    const datapath::RowLayout& layout = view()->rowLayout();
    switch (type) {
    case QAccessible::CharBoundary:
        *start = offset;
        *end = std::min(offset + 1, count);
        return;
    case QAccessible::WordBoundary: {
        // Only a window around the offset is fetched, so a word reaching more than kWordReach to
        // either side is cut there. For offset 1000 the window starts at 744 and the offset sits
        // at index 256 in it.
        const int from = std::max(0, offset - kWordReach);
        const QString around = text(from, std::min(count, offset + kWordReach));
        const int at = offset - from;
        // A separator counts as a unit of one character. The size test covers an offset at the end
        // of the text.
        if (at >= around.size() || !IsWordCharacter(around.at(at))) {
            *start = offset;
            *end = std::min(offset + 1, count);
            return;
        }
        // In "ab cd" with offset 4, s walks back to 3 and e forward to 5, which gives "cd".
        int s = at;
        int e = at;
        while (s > 0 && IsWordCharacter(around.at(s - 1)))
            --s;
        while (e < around.size() && IsWordCharacter(around.at(e)))
            ++e;
        *start = from + s;
        *end = from + e;
        return;
    }
    case QAccessible::SentenceBoundary:
    case QAccessible::ParagraphBoundary:
    case QAccessible::LineBoundary: {
        // Sentences and paragraphs are answered with the layout's row. The end is the start of the
        // next row, so neighbouring lines meet without a gap.
        const std::size_t row = layout.CellOf(positionOf(offset)).row;
        *start = offsetOf(layout.RowStart(row));
        *end = offsetOf(layout.RowStart(row + 1));
        return;
    }
    case QAccessible::NoBoundary:
        *start = 0;
        *end = count;
        return;
    }
    *start = *end = offset;
}

QString ReceiveViewAccessible::textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                                            int* endOffset) const
{
    boundsAt(offset, boundaryType, startOffset, endOffset);
    return text(*startOffset, *endOffset);
}

QString ReceiveViewAccessible::textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                                int* startOffset, int* endOffset) const
{
    int start = 0;
    int end = 0;
    boundsAt(offset, boundaryType, &start, &end);
    if (start == 0) {
        *startOffset = *endOffset = 0;
        return {};
    }
    // The character just before this unit belongs to the previous one. For words in "ab cd" at
    // offset 4 the unit starts at 3, so the answer is the space at 2, not "ab".
    boundsAt(start - 1, boundaryType, startOffset, endOffset);
    return text(*startOffset, *endOffset);
}

QString ReceiveViewAccessible::textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                                               int* endOffset) const
{
    int start = 0;
    int end = 0;
    boundsAt(offset, boundaryType, &start, &end);
    if (end >= characterCount()) {
        *startOffset = *endOffset = characterCount();
        return {};
    }
    // The end is exclusive, so it is already the first offset of the next unit.
    boundsAt(end, boundaryType, startOffset, endOffset);
    return text(*startOffset, *endOffset);
}

QRect ReceiveViewAccessible::characterRect(int offset) const
{
    const datapath::RowLayout::Cell cell = view()->rowLayout().CellOf(positionOf(offset));
    // Signed arithmetic lets a row above the view get a negative y instead of wrapping round: row
    // 3 with row 5 on top lies two row heights up.
    const auto top = static_cast<long long>(view()->firstVisibleRow());
    // Multiplied before truncating, so a fractional cell width does not add up to an error: column
    // 10 at 7.5 is 75, not 70. The 2 is the same inset that offsetAtPoint takes off.
    const int x = 2 + static_cast<int>(static_cast<qreal>(cell.column) * view()->cellWidth());
    const int y = 2 + static_cast<int>((static_cast<long long>(cell.row) - top) * view()->rowHeight());
    const QPoint global = view()->viewport()->mapToGlobal(QPoint(x, y));
    return {global, QSize(static_cast<int>(view()->cellWidth()), view()->rowHeight())};
}

int ReceiveViewAccessible::offsetAtPoint(const QPoint& point) const
{
    const QPoint local = view()->viewport()->mapFromGlobal(point);
    const auto top = static_cast<long long>(view()->firstVisibleRow());
    const long long row = top + (local.y() - 2) / view()->rowHeight();
    // Integer division rounds toward zero, so a point just above the text would pass for the top
    // row; the test on y rejects it.
    if (row < 0 || local.y() < 2)
        return -1;
    return offsetOf(
        view()->rowLayout().PositionAt(static_cast<std::size_t>(row), (local.x() - 2) / view()->cellWidth()));
}

void ReceiveViewAccessible::scrollToSubstring(int startIndex, int /*endIndex*/)
{
    const std::size_t row = view()->rowLayout().CellOf(positionOf(startIndex)).row;
    // The scroll bar counts in rows, so this asks for the row of startIndex at the top. The end
    // index plays no part.
    view()->verticalScrollBar()->setValue(static_cast<int>(std::min<std::size_t>(row, INT_MAX)));
}

QString ReceiveViewAccessible::attributes(int offset, int* startOffset, int* endOffset) const
{
    *startOffset = 0;
    *endOffset = characterCount();
    (void)offset;
    // The whole text is reported as one run without attributes, whatever the offset.
    return {};
}

// ---- Editing ----

void ReceiveViewAccessible::deleteText(int startOffset, int endOffset) { replaceText(startOffset, endOffset, {}); }

void ReceiveViewAccessible::insertText(int offset, const QString& text) { replaceText(offset, offset, text); }

void ReceiveViewAccessible::replaceText(int startOffset, int endOffset, const QString& text)
{
    // Deleting is a replacement with empty text and inserting one over an empty range, so each
    // edit moves the user's selection.
    view()->setSelection(positionOf(startOffset), positionOf(endOffset));
    view()->replaceSelection(text);
}
