/*
 * Shows a store of received bytes as rows of fixed-width cells and lets the user select, copy,
 * edit and undo in place. Positions are byte offsets snapped to the start of a character unit; the
 * row layout turns them into rows and columns and back. Received text comes in through
 * textChanged(), the user's edits through replaceBytes() and undo(), and each path updates the
 * layout first, then caret, scroll range and the rows to repaint. Caret and anchor bound the
 * selection and are equal when there is none. Painting reads the exposed rows from the store in
 * one piece.
 */
#include "ui/receive_view.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleHints>
#include <QStyleOptionSlider>
#include <QTimerEvent>

#include <algorithm>
#include <array>
#include <cmath>

#include "datapath/code_page.h"
#include "ui/receive_view_accessible.h"

using datapath::TextUnit;
using datapath::UnitAt;

namespace {

constexpr int kMargin = 2;
// Steps kept for undo; past this the oldest is dropped.
constexpr std::size_t kUndoDepth = 100;
// How far a double-click looks for the ends of a word.
constexpr std::size_t kWordReach = 512;
// The view scrolls one row per tick, so a drag held outside it moves about 20 rows a second.
constexpr int kDragScrollMs = 50;
// Received text past this size in one update is not handed to assistive tools as an insertion.
constexpr std::size_t kMaxAnnouncedBytes = 64 * 1024;

bool IsPrintableAscii(std::uint8_t b) { return b >= 0x20 && b <= 0x7E; }

// What a two-byte character or a byte of 0x80 and above reads as. Decoding
// goes through the code page converter, so the answers are kept.
char16_t DecodeNonAscii(std::string_view bytes)
{
    // Shared by all views and not locked, so calls must stay on one thread. The 16-bit key limits
    // it to 65,536 entries.
    static QHash<quint16, char16_t> decoded;
    // The first byte goes in the high half and the second, or 0, in the low half: D6 D0 gives
    // 0xD6D0, a lone 80 gives 0x8000. `bytes` must not be empty.
    const auto key = static_cast<quint16>((static_cast<std::uint8_t>(bytes[0]) << 8) |
                                          (bytes.size() > 1 ? static_cast<std::uint8_t>(bytes[1]) : 0));
    auto it = decoded.constFind(key);
    if (it != decoded.cend())
        return *it;
    const QString text = datapath::FromCodePage(bytes);
    // Whatever does not decode to exactly one UTF-16 unit becomes U+FFFD. Word search and the
    // input method count characters as units, which works only while each unit yields one QChar.
    const char16_t c = text.size() == 1 ? text.at(0).unicode() : u'\uFFFD';
    decoded.insert(key, c);
    return c;
}

bool IsLead(std::uint8_t b) { return b >= 0x81 && b <= 0xFE; }

// The character a unit reads as: line breaks as "\n", other bytes as they decode.
char16_t TextOf(std::string_view bytes, std::size_t i, TextUnit unit)
{
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    // Tested before the byte's value, so that a line break reads as "\n" whichever byte it starts
    // with.
    if (unit.IsLineBreak())
        return u'\n';
    if (b < 0x80)
        return b;
    if (unit.bytes == 1 && IsLead(b))
        return u'\uFFFD';  // a lead byte without its trail
    return DecodeNonAscii(bytes.substr(i, unit.bytes));
}

// The glyph a unit shows: control bytes as their pictures (SYMBOL FOR NULL and on).
char16_t GlyphOf(std::string_view bytes, std::size_t i, TextUnit unit)
{
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    // The pictures lie in the order of the control codes, so 0x0D shows as U+240D. DEL has its
    // picture outside that run and is handled next.
    if (b < 0x20)
        return static_cast<char16_t>(0x2400 + b);
    if (b == 0x7F)
        return u'\u2421';
    const char16_t c = TextOf(bytes, i, unit);
    // A character that cannot be printed would leave an empty cell, so the replacement character
    // is shown for it.
    return QChar::isPrint(c) ? c : u'\uFFFD';
}

bool IsWordCharacter(char16_t c) { return QChar::isLetterOrNumber(c) || c == u'_'; }

}  // namespace

// The view's scroll bar keeps its last drawing. Following the end of a long
// log changes the range at every update, so Qt repaints the bar each time,
// though its handle stays in the same place to the pixel for thousands of
// rows; drawing it (gradients and lines in the Fusion style, partly on the
// raster engine's thread pool) was a sixth of a refresh. While the mouse is
// over the bar or presses it, it paints as any scroll bar does.
ReceiveViewScrollBar::ReceiveViewScrollBar(QWidget* parent) : QScrollBar(Qt::Vertical, parent) {}

void ReceiveViewScrollBar::paintEvent(QPaintEvent* event)
{
    // With the mouse involved the style may draw hover or pressed parts that the key below does
    // not describe, so the cached drawing is dropped and the next quiet paint makes a new one.
    if (underMouse() || isSliderDown() || QApplication::mouseButtons() != Qt::NoButton) {
        cache_ = QPixmap();
        QScrollBar::paintEvent(event);
        return;
    }
    QStyleOptionSlider option;
    initStyleOption(&option);
    option.subControls = QStyle::SC_All;
    option.activeSubControls = QStyle::SC_None;
    Look look;
    // The handle's rectangle in pixels is compared, not the bar's value or range: those change
    // with every append while the rectangle often stays the same.
    look.handle = style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this);
    // A style may draw the arrow at an end differently when the bar can go no further, even though
    // the handle has not moved by a pixel.
    look.atMinimum = option.sliderValue == option.minimum;
    look.atMaximum = option.sliderValue == option.maximum;
    look.rect = option.rect;
    look.state = static_cast<int>(option.state);
    look.palette = option.palette.cacheKey();
    look.style = style();
    look.ratio = devicePixelRatio();
    if (cache_.isNull() || !(look == look_)) {
        // The pixmap is sized in device pixels and told its ratio, so the style still draws in
        // logical coordinates: 16 x 400 at a ratio of 1.5 makes 24 x 600.
        cache_ = QPixmap(option.rect.size() * look.ratio);
        cache_.setDevicePixelRatio(look.ratio);
        cache_.fill(Qt::transparent);
        QPainter painter(&cache_);
        style()->drawComplexControl(QStyle::CC_ScrollBar, &option, &painter, this);
        look_ = look;
        ++styleDraws_;
    }
    QPainter(this).drawPixmap(0, 0, cache_);
}

ReceiveView::ReceiveView(QWidget* parent) : QAbstractScrollArea(parent)
{
    InstallReceiveViewAccessibility();
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    setVerticalScrollBar(new ReceiveViewScrollBar(this));
    // A bar that came and went would change the viewport's width, and with it the columns and the
    // row count that decide whether it is needed.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    verticalScrollBar()->setSingleStep(1);
    // Cell width and row height are divisors in the geometry below, so they are set before the
    // view is laid out or asked for a position.
    updateMetrics();
}

ReceiveView::~ReceiveView() = default;

// Layout and undo steps hold positions in the previous store, so both go before textChanged(0)
// lays out the new one. Null is accepted and leaves the view empty.
void ReceiveView::setStore(datapath::ReceiveStore* store)
{
    store_ = store;
    layout_.Clear();
    undo_.clear();
    caret_ = anchor_ = 0;
    textChanged(0);
}

// ---- Following the store ----

void ReceiveView::textChanged(std::size_t changedFrom)
{
    // Kept from before the update: when the text shrinks, the rows that vanish must be repainted
    // too.
    const std::size_t oldRows = layout_.RowCount();
    const std::size_t from = std::min(changedFrom, layout_.Size());
    // The row of the unit before the change may change too (a CR that gains its LF).
    const std::size_t firstDirtyRow = from == 0 ? 0 : layout_.CellOf(layout_.UnitStart(from - 1)).row;
    // What the user did after the change point can no longer be taken back.
    while (!undo_.empty() && undo_.back().position + undo_.back().insertedLength > changedFrom)
        undo_.pop_back();
    // The next typed character starts an undo step of its own instead of joining one from before
    // this change.
    typing_ = false;
    // Taken while the layout is still the old one; afterwards the place where the caret was drawn
    // could no longer be worked out.
    const QRect oldCaret = caretRect();

    const std::size_t oldSize = layout_.Size();
    const std::size_t oldUnits = layout_.UnitCount();
    if (store_)
        layout_.Update(*store_, changedFrom);
    else
        layout_.Clear();
    // A change that starts at or after the old end is announced as an append from there; npos
    // marks any other change, which is not announced. The old unit count is the character offset
    // of the insertion.
    notifyAccessibleAppend(changedFrom >= oldSize ? oldSize : std::string::npos, oldUnits);
    // Received text takes the caret to the end and drops the selection.
    caret_ = anchor_ = layout_.Size();
    caretAtRowEnd_ = false;
    desiredColumn_ = -1;
    updateScrollRange();
    // Comes after the new range is set, because a scroll bar limits its value to the range it has
    // at that moment.
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());

    viewport()->update(oldCaret);
    viewport()->update(rowsRect(firstDirtyRow, std::max(oldRows, layout_.RowCount())));
    restartBlink();
    notifyAccessibleCaret();
}

QString ReceiveView::text() const { return textBetween(0, layout_.Size()); }

// Gives one QChar per unit, so an index into the result is a count of units from `from`;
// wordStart() and wordEnd() rely on this. `to` may lie past the end and is cut to it.
QString ReceiveView::textBetween(std::size_t from, std::size_t to) const
{
    QString out;
    if (!store_ || to <= from)
        return out;
    // Decoding from the middle of a two-byte character would pair the bytes wrongly from there on.
    from = layout_.UnitStart(from);
    const std::string bytes = store_->Read(from, std::min(to, layout_.Size()) - from);
    // A unit has at least one byte and gives one QChar, so the byte count is an upper bound.
    out.reserve(static_cast<qsizetype>(bytes.size()));
    for (std::size_t i = 0; i < bytes.size();) {
        const TextUnit unit = UnitAt(bytes, i);
        out += QChar(TextOf(bytes, i, unit));
        i += unit.bytes;
    }
    return out;
}

// Takes positions past the end or inside a unit and moves them to the nearest valid place before.
void ReceiveView::setSelection(std::size_t anchor, std::size_t caret)
{
    const QRect oldCaret = caretRect();
    const std::size_t oldLow = std::min(caret_, anchor_);
    const std::size_t oldHigh = std::max(caret_, anchor_);
    anchor_ = layout_.UnitStart(std::min(anchor, layout_.Size()));
    caret_ = layout_.UnitStart(std::min(caret, layout_.Size()));
    // Cleared for each new selection; moveCaret() sets it again afterwards where it applies.
    caretAtRowEnd_ = false;
    // The rows of the old and the new selection are repainted together: going from 10..20 to
    // 15..40 repaints the rows of 10 to 40, so no old highlight stays behind.
    const std::size_t low = std::min({oldLow, caret_, anchor_});
    const std::size_t high = std::max({oldHigh, caret_, anchor_});
    viewport()->update(oldCaret);
    viewport()->update(rowsRect(layout_.CellOf(low).row, layout_.CellOf(high).row + 1));
    restartBlink();
    notifyAccessibleCaret();
}

void ReceiveView::moveCaretToEnd()
{
    setSelection(layout_.Size(), layout_.Size());
    scrollToCaret();
}

// ---- Editing ----

void ReceiveView::replaceSelection(const QString& text)
{
    // Line breaks are converted while the text is still Unicode, so a single "\n" arrives in the
    // store as two bytes.
    const std::string bytes = datapath::ToCodePage(datapath::LineBreaksToCrLf(text));
    const std::size_t low = std::min(caret_, anchor_);
    const std::size_t high = std::max(caret_, anchor_);
    // One character put in without replacing anything counts as typing and may join the undo step
    // before it.
    const bool typingOne = text.size() == 1 && low == high;
    replaceBytes(low, high - low, bytes, typingOne);
}

// Edits other than undo itself end here: change the store, record how to take it back, then bring
// layout and caret up to date.
void ReceiveView::replaceBytes(std::size_t position, std::size_t length, const std::string& bytes, bool mergeTyping)
{
    // An edit that removes and inserts nothing must not use up an undo step.
    if (!store_ || (length == 0 && bytes.empty()))
        return;
    datapath::TextSlice removed = store_->Replace(position, length, bytes);
    Edit* last = undo_.empty() ? nullptr : &undo_.back();
    // A typed character joins the last step when it lands right at that step's end and removed
    // nothing. Typing a, b and c at 50 leaves one step that inserted 3 bytes at 50, so one undo
    // removes all three.
    if (mergeTyping && typing_ && last && removed.Empty() && last->position + last->insertedLength == position) {
        last->insertedLength += bytes.size();
    } else {
        // The removed text moves into the step, which is the one place it is kept for undo().
        undo_.push_back({position, bytes.size(), std::move(removed)});
        if (undo_.size() > kUndoDepth)
            undo_.pop_front();
    }
    // Set after the step is recorded, so the next character sees whether this edit was typing.
    // Moving the caret clears it.
    typing_ = mergeTyping;
    afterOwnEdit(position, position + bytes.size());
}

// The counterpart of textChanged() for the user's own edits: it keeps the undo steps, puts the
// caret where the edit left it and scrolls no further than needed to show it.
void ReceiveView::afterOwnEdit(std::size_t changedFrom, std::size_t caret)
{
    const std::size_t oldRows = layout_.RowCount();
    const std::size_t from = std::min(changedFrom, layout_.Size());
    const std::size_t firstDirtyRow = from == 0 ? 0 : layout_.CellOf(layout_.UnitStart(from - 1)).row;
    // Marks the caret's old place before the layout moves under it.
    viewport()->update(caretRect());
    layout_.Update(*store_, changedFrom);
    // New bytes can pair up with their neighbours, which may leave the wanted position inside a
    // unit; the caret then goes to that unit's start.
    caret_ = anchor_ = layout_.UnitStart(std::min(caret, layout_.Size()));
    caretAtRowEnd_ = false;
    desiredColumn_ = -1;
    updateScrollRange();
    viewport()->update(rowsRect(firstDirtyRow, std::max(oldRows, layout_.RowCount())));
    scrollToCaret();
    restartBlink();
    notifyAccessibleCaret();
}

void ReceiveView::deleteSelection()
{
    if (!hasSelection())
        return;
    typing_ = false;
    replaceSelection(QString());
}

void ReceiveView::undo()
{
    if (undo_.empty() || !store_)
        return;
    // Steps are taken back newest first, because each position refers to the text as it stood
    // right after that edit.
    Edit edit = std::move(undo_.back());
    undo_.pop_back();
    typing_ = false;
    // Swaps the inserted bytes for the removed ones: where 5 bytes replaced 3 at 40, the 5 at 40
    // become the old 3 and the caret goes to 43. The result is not recorded, so an undo cannot
    // itself be undone.
    store_->Replace(edit.position, edit.insertedLength, edit.removed);
    afterOwnEdit(edit.position, edit.position + edit.removed.Size());
}

// Returns false, with `text` untouched, when the selection is over the limit and the user has been
// told. The limit counts bytes in the store, not characters.
bool ReceiveView::copySelectionTo(QString& text)
{
    const std::size_t low = std::min(caret_, anchor_);
    const std::size_t high = std::max(caret_, anchor_);
    if (high - low > kMaxCopyBytes) {
        QMessageBox::warning(this, QStringLiteral("Tarvik"),
                             QStringLiteral("选中的文本超过 %1 MB，无法复制。\n"
                                            "The selection is larger than %1 MB and cannot be copied.")
                                 .arg(kMaxCopyBytes / (1024 * 1024)));
        return false;
    }
    text = textBetween(low, high);
    return true;
}

void ReceiveView::copy()
{
    QString text;
    if (hasSelection() && copySelectionTo(text))
        QApplication::clipboard()->setText(text);
}

void ReceiveView::cut()
{
    QString text;
    // A selection too large to copy is not deleted either, since its text would not be on the
    // clipboard.
    if (!hasSelection() || !copySelectionTo(text))
        return;
    QApplication::clipboard()->setText(text);
    deleteSelection();
}

void ReceiveView::paste()
{
    const QMimeData* data = QApplication::clipboard()->mimeData();
    if (!data || !data->hasText())
        return;
    // One pasted character would pass for typing in replaceSelection(); clearing the flag gives it
    // a separate undo step.
    typing_ = false;
    replaceSelection(data->text());
}

void ReceiveView::selectAll() { setSelection(0, layout_.Size()); }

// ---- Moving the caret ----

std::size_t ReceiveView::nextUnit(std::size_t position) const
{
    // Steps by unit index, not by byte, so a two-byte character is crossed in one move.
    return layout_.PositionOfUnit(layout_.UnitIndexOf(position) + 1);
}

std::size_t ReceiveView::previousUnit(std::size_t position) const
{
    const std::size_t index = layout_.UnitIndexOf(position);
    // At the first unit, index - 1 would wrap around to a huge unsigned number.
    return index == 0 ? 0 : layout_.PositionOfUnit(index - 1);
}

std::size_t ReceiveView::wordStart(std::size_t position) const
{
    // Reads back at most kWordReach bytes, so a longer word is cut there and the cost does not
    // grow with the log.
    const std::size_t from = layout_.UnitStart(position > kWordReach ? position - kWordReach : 0);
    const QString before = textBetween(from, position);
    qsizetype i = before.size();
    while (i > 0 && IsWordCharacter(before.at(i - 1).unicode()))
        --i;
    // The characters left in `before` count the units from `from` to the word. With "ab cde" read
    // from unit 100, i stops at 3 and the word starts at unit 103.
    return layout_.PositionOfUnit(layout_.UnitIndexOf(from) + static_cast<std::size_t>(i));
}

// Returns `position` itself when no word character stands there; callers take that as not being in
// a word.
std::size_t ReceiveView::wordEnd(std::size_t position) const
{
    const QString after = textBetween(position, position + kWordReach);
    qsizetype i = 0;
    while (i < after.size() && IsWordCharacter(after.at(i).unicode()))
        ++i;
    return layout_.PositionOfUnit(layout_.UnitIndexOf(position) + static_cast<std::size_t>(i));
}

// Positive `rows` goes up and negative goes down.
std::size_t ReceiveView::positionAbove(std::size_t position, std::ptrdiff_t rows)
{
    // A caret shown at the end of a wrapped row has to move from that row; CellOf() would give the
    // start of the next.
    const datapath::RowLayout::Cell cell = position == caret_ ? caretCell() : layout_.CellOf(position);
    // The column is remembered at the first vertical move, so going through a short row and on to
    // a longer one returns the caret to where it began.
    if (desiredColumn_ < 0)
        desiredColumn_ = static_cast<qreal>(cell.column);
    // Past the first or the last row the caret stops there, in its column.
    const auto last = static_cast<std::ptrdiff_t>(layout_.RowCount()) - 1;
    // Worked out signed, so that row 2 less a page of 5 gives -3 and stops at row 0 instead of
    // wrapping.
    const std::ptrdiff_t target = std::clamp(static_cast<std::ptrdiff_t>(cell.row) - rows, std::ptrdiff_t{0}, last);
    return layout_.PositionAt(static_cast<std::size_t>(target), desiredColumn_);
}

// The way keys and mouse move the caret. `extend` leaves the anchor in place, `keepColumn` is for
// vertical moves, and `atRowEnd` asks for the end of the wrapped row rather than the start of the
// next.
void ReceiveView::moveCaret(std::size_t position, bool extend, bool keepColumn, bool atRowEnd)
{
    if (!keepColumn)
        desiredColumn_ = -1;
    typing_ = false;
    setSelection(extend ? anchor_ : position, position);
    // Has to follow setSelection(), which clears the flag. The caret is marked for repaint on both
    // sides of the change, because the flag alone moves it from one row to another.
    if (atRowEnd && isSoftRowEnd(position)) {
        viewport()->update(caretRect());
        caretAtRowEnd_ = true;
        viewport()->update(caretRect());
    }
    scrollToCaret();
}

bool ReceiveView::isSoftRowEnd(std::size_t position) const
{
    const datapath::RowLayout::Cell cell = layout_.CellOf(position);
    // True where a position starts a row and is also where the text of the row before ends.
    return position > 0 && cell.column == 0 && cell.row > 0 && layout_.RowTextEnd(cell.row - 1) == position;
}

// The end of a wrapped row and the start of the next are one position; the
// caret shows at the row end when End or a click past the row put it there.
datapath::RowLayout::Cell ReceiveView::caretCell() const
{
    const datapath::RowLayout::Cell cell = layout_.CellOf(caret_);
    if (!caretAtRowEnd_ || !isSoftRowEnd(caret_))
        return cell;
    const std::size_t before = previousUnit(caret_);
    const datapath::RowLayout::Cell last = layout_.CellOf(before);
    // For a two-byte character at column 78 as the last of its row, the caret stands at column 80,
    // just past it.
    return {last.row, last.column + (caret_ - before)};  // a unit of n bytes takes n cells
}

// Returns false when the key is not a caret movement, so that the caller can try it as an edit.
bool ReceiveView::handleMoveKey(QKeyEvent* event)
{
    const bool extend = event->modifiers().testFlag(Qt::ShiftModifier);
    // At least one row, so a page key still moves in a very low view; signed because page down
    // negates it.
    const auto pageRows = static_cast<std::ptrdiff_t>(std::max<std::size_t>(1, visibleRowCount()));
    // Taken from the cell the caret is drawn in, so Home and End at the end of a wrapped row stay
    // on that row.
    const std::size_t row = caretCell().row;
    auto is = [event](QKeySequence::StandardKey move, QKeySequence::StandardKey select) {
        return event->matches(move) || event->matches(select);
    };
    if (is(QKeySequence::MoveToNextChar, QKeySequence::SelectNextChar)) {
        // Without Shift an arrow key first collapses a selection to its edge on that side; with
        // none it moves by one unit.
        moveCaret(!extend && hasSelection() ? std::max(caret_, anchor_) : nextUnit(caret_), extend);
    } else if (is(QKeySequence::MoveToPreviousChar, QKeySequence::SelectPreviousChar)) {
        moveCaret(!extend && hasSelection() ? std::min(caret_, anchor_) : previousUnit(caret_), extend);
    } else if (is(QKeySequence::MoveToNextWord, QKeySequence::SelectNextWord)) {
        const std::size_t end = wordEnd(caret_);
        // Where no word starts at the caret, it moves by one character. In "ab, cd" the stops from
        // 0 are 2, 3, 4 and 6.
        moveCaret(end == caret_ ? nextUnit(caret_) : end, extend);
    } else if (is(QKeySequence::MoveToPreviousWord, QKeySequence::SelectPreviousWord)) {
        const std::size_t start = wordStart(caret_);
        moveCaret(start == caret_ ? previousUnit(caret_) : start, extend);
    } else if (is(QKeySequence::MoveToNextLine, QKeySequence::SelectNextLine)) {
        moveCaret(positionAbove(caret_, -1), extend, true);
    } else if (is(QKeySequence::MoveToPreviousLine, QKeySequence::SelectPreviousLine)) {
        moveCaret(positionAbove(caret_, 1), extend, true);
    } else if (is(QKeySequence::MoveToNextPage, QKeySequence::SelectNextPage)) {
        moveCaret(positionAbove(caret_, -pageRows), extend, true);
    } else if (is(QKeySequence::MoveToPreviousPage, QKeySequence::SelectPreviousPage)) {
        moveCaret(positionAbove(caret_, pageRows), extend, true);
    } else if (is(QKeySequence::MoveToStartOfLine, QKeySequence::SelectStartOfLine)) {
        moveCaret(layout_.RowStart(row), extend);
    } else if (is(QKeySequence::MoveToEndOfLine, QKeySequence::SelectEndOfLine)) {
        moveCaret(layout_.RowTextEnd(row), extend, false, true);
    } else if (is(QKeySequence::MoveToStartOfDocument, QKeySequence::SelectStartOfDocument)) {
        moveCaret(0, extend);
    } else if (is(QKeySequence::MoveToEndOfDocument, QKeySequence::SelectEndOfDocument)) {
        moveCaret(layout_.Size(), extend);
    } else {
        return false;
    }
    return true;
}

bool ReceiveView::handleEditKey(QKeyEvent* event)
{
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
    } else if (event->matches(QKeySequence::Copy)) {
        copy();
    } else if (event->matches(QKeySequence::Cut)) {
        cut();
    } else if (event->matches(QKeySequence::Paste)) {
        paste();
    } else if (event->matches(QKeySequence::Undo)) {
        undo();
    } else if (event->key() == Qt::Key_Backspace && !(event->modifiers() & ~Qt::ShiftModifier)) {
        // A deletion ends the run of typing. Without a selection it takes out the whole unit
        // before the caret, both bytes of a two-byte character.
        typing_ = false;
        if (hasSelection())
            deleteSelection();
        else if (caret_ > 0)
            replaceBytes(previousUnit(caret_), caret_ - previousUnit(caret_), {}, false);
    } else if (event->matches(QKeySequence::Delete)) {
        typing_ = false;
        if (hasSelection())
            deleteSelection();
        else if (caret_ < layout_.Size())
            replaceBytes(caret_, nextUnit(caret_) - caret_, {}, false);
    } else {
        return false;
    }
    return true;
}

void ReceiveView::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        // Enter belongs to the dialog (its default button); Ctrl+Enter breaks the line.
        if (!event->modifiers().testFlag(Qt::ControlModifier)) {
            // An ignored key goes on to the parent, which is how the dialog gets to press its
            // default button.
            event->ignore();
            return;
        }
        // The line break is one character and would otherwise join the typing before it in one
        // undo step.
        typing_ = false;
        replaceSelection(QStringLiteral("\n"));
        event->accept();
        return;
    }
    // Tried before the text of the key is looked at, so a key with a command of its own is not
    // inserted.
    if (handleMoveKey(event) || handleEditKey(event)) {
        event->accept();
        return;
    }
    const QString typed = event->text();
    const bool printable =
        !typed.isEmpty() && std::all_of(typed.begin(), typed.end(), [](QChar c) { return c.isPrint(); });
    // Shift is allowed because it makes capitals; a key held with Ctrl, Alt or Meta goes to the
    // base class.
    if (printable && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
        replaceSelection(typed);
        event->accept();
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

bool ReceiveView::event(QEvent* event)
{
    if (event->type() == QEvent::ShortcutOverride) {
        // The keys the view uses are not shortcuts of the window while it has the focus.
        auto* key = static_cast<QKeyEvent*>(event);
        const bool plainText = !key->text().isEmpty() && key->text().at(0).isPrint() &&
                               !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier));
        const bool editKey = key->matches(QKeySequence::Copy) || key->matches(QKeySequence::Cut) ||
                             key->matches(QKeySequence::Paste) || key->matches(QKeySequence::Undo) ||
                             key->matches(QKeySequence::SelectAll) || key->matches(QKeySequence::Delete);
        if (plainText || editKey) {
            // Accepting the override makes Qt deliver the key as an ordinary key press instead of
            // firing a shortcut of the window.
            event->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

// ---- Mouse ----

std::size_t ReceiveView::positionAtPoint(const QPoint& point, bool* atRowTextEnd) const
{
    // Rows above the viewport (a drag past its top) count as negative.
    const int y = point.y() - kMargin;
    // Rounds down for negative y as well, where plain division would round towards zero. With rows
    // of 16 pixels, -1 and -16 give row -1 and -17 gives row -2.
    const long long rowsDown = y >= 0 ? y / rowHeight_ : -((rowHeight_ - 1 - y) / rowHeight_);
    const long long row = static_cast<long long>(firstVisibleRow()) + rowsDown;
    // Above the first row means the start of the text and below the last means its end. Both
    // return without setting *atRowTextEnd, so the caller must give it a value first.
    if (row < 0)
        return 0;
    if (static_cast<std::size_t>(row) >= layout_.RowCount())
        return layout_.Size();
    const std::size_t position = layout_.PositionAt(static_cast<std::size_t>(row), (point.x() - kMargin) / cellWidth_);
    if (atRowTextEnd)
        *atRowTextEnd = position == layout_.RowTextEnd(static_cast<std::size_t>(row));
    return position;
}

void ReceiveView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    const bool extend = event->modifiers().testFlag(Qt::ShiftModifier);
    bool pastRowText = false;
    const std::size_t position = positionAtPoint(event->position().toPoint(), &pastRowText);
    // A click past the text of a wrapped row keeps the caret on the row clicked instead of at the
    // start of the next.
    moveCaret(position, extend, false, pastRowText);
    dragging_ = true;
    lastDragPoint_ = event->position().toPoint();
}

void ReceiveView::mouseMoveEvent(QMouseEvent* event)
{
    if (!dragging_ || !(event->buttons() & Qt::LeftButton))
        return;
    lastDragPoint_ = event->position().toPoint();
    moveCaret(positionAtPoint(lastDragPoint_), true);
    // Outside the viewport the selection goes on growing while the view scrolls.
    const bool outside = lastDragPoint_.y() < 0 || lastDragPoint_.y() > viewport()->height();
    // Started only when idle, since each start begins the interval anew and a steadily moving
    // mouse would hold off the tick.
    if (outside && !dragScrollTimer_.isActive())
        dragScrollTimer_.start(kDragScrollMs, this);
    else if (!outside)
        dragScrollTimer_.stop();
}

void ReceiveView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    dragging_ = false;
    dragScrollTimer_.stop();
    QClipboard* clipboard = QApplication::clipboard();
    QString text;
    const std::size_t length = std::max(caret_, anchor_) - std::min(caret_, anchor_);
    // Offers the selection for middle-click pasting where the platform has that. The length is
    // tested first, so that copySelectionTo() does not raise its warning after a mere drag.
    if (clipboard->supportsSelection() && length > 0 && length <= kMaxCopyBytes && copySelectionTo(text))
        clipboard->setText(text, QClipboard::Selection);
}

void ReceiveView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const std::size_t at = positionAtPoint(event->position().toPoint());
    std::size_t start = wordStart(at);
    std::size_t end = wordEnd(at);
    if (start == end)
        end = nextUnit(at);  // not in a word: the character itself
    setSelection(start, end);
    // The button is still down after a double-click; without this a small movement would replace
    // the chosen word by a dragged selection.
    dragging_ = false;
}

void ReceiveView::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu* menu = createContextMenu();
    menu->exec(event->globalPos());
    delete menu;
    event->accept();
}

// Builds a new menu from the present state, and the caller deletes it. The view is its parent, so
// a menu left over goes with the view.
QMenu* ReceiveView::createContextMenu()
{
    auto* menu = new QMenu(this);
    auto add = [&](const QString& text, QKeySequence::StandardKey key, bool enabled, auto slot) {
        const QString shortcut = QKeySequence(key).toString(QKeySequence::NativeText);
        // The part after the tab is only shown beside the item. The action gets no shortcut of its
        // own, so the keys keep going through handleEditKey().
        QAction* action = menu->addAction(shortcut.isEmpty() ? text : text + u'\t' + shortcut);
        action->setEnabled(enabled);
        connect(action, &QAction::triggered, this, slot);
        return action;
    };
    const bool selection = hasSelection();
    const QMimeData* clip = QApplication::clipboard()->mimeData();
    add(tr("&Undo"), QKeySequence::Undo, isUndoAvailable(), &ReceiveView::undo);
    menu->addSeparator();
    add(tr("Cu&t"), QKeySequence::Cut, selection, &ReceiveView::cut);
    add(tr("&Copy"), QKeySequence::Copy, selection, &ReceiveView::copy);
    add(tr("&Paste"), QKeySequence::Paste, clip && clip->hasText(), &ReceiveView::paste);
    // UnknownKey gives an empty key text, so this item shows no shortcut.
    add(tr("Delete"), QKeySequence::UnknownKey, selection, &ReceiveView::deleteSelection);
    menu->addSeparator();
    add(tr("Select All"), QKeySequence::SelectAll, layout_.Size() > 0, &ReceiveView::selectAll);
    return menu;
}

// ---- Focus, caret blinking, drag scrolling ----

void ReceiveView::focusInEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusInEvent(event);
    restartBlink();
}

void ReceiveView::focusOutEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusOutEvent(event);
    // A quiet window does not wake up for a caret nobody types at.
    blinkTimer_.stop();
    viewport()->update(caretRect());
}

void ReceiveView::restartBlink()
{
    // Shown at once after each move or edit, so the caret can be followed while it moves instead
    // of being caught in its dark half.
    caretShown_ = true;
    // The flash time is a full cycle, so 1000 ms means 500 on and 500 off. With 0 the timer stays
    // off and the caret is steady.
    const int flash = QApplication::cursorFlashTime();
    if (hasFocus() && flash > 0)
        blinkTimer_.start(flash / 2, this);
    else
        blinkTimer_.stop();
    viewport()->update(caretRect());
}

void ReceiveView::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == blinkTimer_.timerId()) {
        caretShown_ = !caretShown_;
        viewport()->update(caretRect());
    } else if (event->timerId() == dragScrollTimer_.timerId()) {
        const int step = lastDragPoint_.y() < 0 ? -1 : 1;
        // Scrolling first puts another row under the resting mouse, so the same point then gives a
        // new position and the selection grows.
        verticalScrollBar()->setValue(verticalScrollBar()->value() + step);
        moveCaret(positionAtPoint(lastDragPoint_), true);
    } else {
        QAbstractScrollArea::timerEvent(event);
    }
}

// ---- Input method ----

void ReceiveView::inputMethodEvent(QInputMethodEvent* event)
{
    // The commit is handled before the new preedit text, since one event may carry both and the
    // composition goes on after the committed text.
    if (!event->commitString().isEmpty() || event->replacementLength() > 0) {
        if (event->replacementLength() > 0 && !hasSelection()) {
            // The replacement counts characters from the caret.
            const std::size_t index = layout_.UnitIndexOf(caret_);
            // The start is relative to the caret and may be negative: with the caret at unit 30,
            // start -2 and length 2 cover units 28 to 30. They are selected, and the commit then
            // replaces them.
            const auto start = static_cast<std::ptrdiff_t>(index) + event->replacementStart();
            const std::size_t from =
                layout_.PositionOfUnit(static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, start)));
            const std::size_t to = layout_.PositionOfUnit(static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, start)) +
                                                          static_cast<std::size_t>(event->replacementLength()));
            setSelection(from, to);
        }
        typing_ = false;
        replaceSelection(event->commitString());
    }
    preedit_ = event->preeditString();
    // The cursor stands at the end of the composed text unless an attribute places it elsewhere.
    preeditCursor_ = preedit_.size();
    for (const QInputMethodEvent::Attribute& a : event->attributes())
        if (a.type == QInputMethodEvent::Cursor)
            preeditCursor_ = a.start;
    // The whole row is repainted, because the earlier composed text may have been wider than the
    // new one.
    viewport()->update(rowsRect(caretCell().row, caretCell().row + 1));
    event->accept();
}

QVariant ReceiveView::inputMethodQuery(Qt::InputMethodQuery query) const
{
    // The input method is told of the caret's row alone as the surrounding text, so positions are
    // characters from that row's start and the log is not read in full.
    const std::size_t row = caretCell().row;
    const std::size_t rowStart = layout_.RowStart(row);
    switch (query) {
    case Qt::ImEnabled: return true;
    case Qt::ImHints: return static_cast<int>(Qt::ImhMultiLine);
    // The rectangle is in viewport coordinates, while the query is answered in those of the view.
    case Qt::ImCursorRectangle: return QRectF(caretRect().translated(viewport()->pos()));
    case Qt::ImFont: return font();
    case Qt::ImCursorPosition: return static_cast<int>(layout_.UnitIndexOf(caret_) - layout_.UnitIndexOf(rowStart));
    case Qt::ImAnchorPosition:
        // The anchor may lie rows away; it is held to this row so that it stays within the
        // surrounding text reported.
        return static_cast<int>(layout_.UnitIndexOf(std::clamp(anchor_, rowStart, layout_.RowStart(row + 1))) -
                                layout_.UnitIndexOf(rowStart));
    case Qt::ImSurroundingText: return textBetween(rowStart, layout_.RowStart(row + 1));
    case Qt::ImCurrentSelection:
        return std::max(caret_, anchor_) - std::min(caret_, anchor_) <= kMaxCopyBytes
                   ? textBetween(std::min(caret_, anchor_), std::max(caret_, anchor_))
                   : QString();
    default: return QAbstractScrollArea::inputMethodQuery(query);
    }
}

// ---- Geometry ----

void ReceiveView::changeEvent(QEvent* event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        // Metrics come first, since the column count is worked out from the new cell width.
        updateMetrics();
        updateColumns();
        // Needed even after updateColumns(), which returns without a repaint when the new font
        // gives the same number of columns.
        viewport()->update();
    }
}

void ReceiveView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    updateColumns();
}

void ReceiveView::updateMetrics()
{
    const QFontMetricsF metrics(font());
    cellWidth_ = std::max<qreal>(1, metrics.horizontalAdvance(QLatin1Char('x')));
    // A whole number of pixels, so that scrolling can move rows already drawn without a seam.
    rowHeight_ = std::max(1, static_cast<int>(std::ceil(metrics.lineSpacing())));
    ascent_ = static_cast<int>(std::ceil(metrics.ascent()));
    // The cached widths belong to the previous font.
    glyphAdvances_.clear();
    // Printable ASCII goes straight to glyph runs, without shaping, when the
    // font has every glyph and gives each the cell's advance.
    rawFont_ = QRawFont::fromFont(font());
    asciiGlyphsUsable_ = rawFont_.isValid();
    QString ascii;
    for (char16_t c = 0x20; c < 0x7F; ++c)
        ascii += QChar(c);
    const QList<quint32> glyphs = rawFont_.isValid() ? rawFont_.glyphIndexesForString(ascii) : QList<quint32>();
    for (char16_t c = 0x20; c < 0x7F; ++c) {
        const quint32 glyph = glyphs.value(c - 0x20);
        asciiGlyphs_[c] = glyph;
        // Glyph 0 means that the font lacks the character, and value() also gives 0 past the end
        // of the list. One such character, or one of another width, turns the direct path off for
        // all of ASCII.
        if (glyph == 0 || std::abs(metrics.horizontalAdvance(QChar(c)) - cellWidth_) > 0.01)
            asciiGlyphsUsable_ = false;
    }
}

void ReceiveView::updateColumns()
{
    // A viewport 645 wide leaves 645 - 4 - 1 = 640, which makes 80 columns of 8 pixels.
    const qreal usable = viewport()->width() - 2 * kMargin - 1;  // room for the caret after a full row
    const auto columns = static_cast<std::size_t>(std::max<qreal>(1, std::floor(usable / cellWidth_)));
    if (columns == layout_.Columns()) {
        // The columns did not change, but the height may have, and the range depends on it.
        updateScrollRange();
        return;
    }
    // Read before the new layout changes the range; a view that stood at the end is put back
    // there, as the same text now has another number of rows.
    const bool atEnd = verticalScrollBar()->value() == verticalScrollBar()->maximum();
    layout_.SetColumns(columns);
    updateScrollRange();
    if (atEnd)
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    viewport()->update();
}

std::size_t ReceiveView::visibleRowCount() const
{
    // Counts whole rows, and at least one, so that page steps and the scroll range stay sensible
    // in a tiny viewport.
    return static_cast<std::size_t>(std::max(1, (viewport()->height() - 2 * kMargin) / rowHeight_));
}

std::size_t ReceiveView::firstVisibleRow() const { return static_cast<std::size_t>(verticalScrollBar()->value()); }

void ReceiveView::updateScrollRange()
{
    const std::size_t rows = layout_.RowCount();
    const std::size_t visible = visibleRowCount();
    // The test keeps the unsigned difference from wrapping when everything fits. With 1000 rows
    // and 40 visible the last top row is 960, which puts the final row at the bottom.
    const std::size_t maximum = rows > visible ? rows - visible : 0;
    QScrollBar* bar = verticalScrollBar();
    bar->setRange(0, static_cast<int>(std::min<std::size_t>(maximum, INT_MAX)));
    bar->setPageStep(static_cast<int>(visible));
}

// Scrolls as little as will do: with rows 0 to 39 in view, row 50 makes the top 11 and so becomes
// the last full row.
void ReceiveView::ensureRowVisible(std::size_t row)
{
    const std::size_t top = firstVisibleRow();
    const std::size_t visible = visibleRowCount();
    if (row < top)
        verticalScrollBar()->setValue(static_cast<int>(row));
    else if (row >= top + visible)
        verticalScrollBar()->setValue(static_cast<int>(row - visible + 1));
}

void ReceiveView::scrollToCaret() { ensureRowVisible(caretCell().row); }

// The bar counts rows, so dy is in rows and becomes pixels only when multiplied by the row height.
void ReceiveView::scrollContentsBy(int /*dx*/, int dy)
{
    // Rows that stay in view move as pixels; only the rows that come into view are painted.
    if (std::abs(dy) < static_cast<int>(visibleRowCount()))
        viewport()->scroll(0, dy * rowHeight_);
    else
        viewport()->update();
}

// Covers rows from `first` up to but not including `end`, cut to those in view. An empty result
// makes the update that follows do nothing.
QRect ReceiveView::rowsRect(std::size_t first, std::size_t end) const
{
    const std::size_t top = firstVisibleRow();
    // One more than the whole rows, for the row partly visible at the bottom.
    const std::size_t bottom = top + visibleRowCount() + 1;
    first = std::max(first, top);
    end = std::min(end, bottom);
    if (first >= end)
        return {};
    const int y = kMargin + static_cast<int>(first - top) * rowHeight_;
    return {0, y, viewport()->width(), static_cast<int>(end - first) * rowHeight_};
}

QRect ReceiveView::caretRect() const
{
    const datapath::RowLayout::Cell cell = caretCell();
    const std::size_t top = firstVisibleRow();
    if (cell.row < top || cell.row > top + visibleRowCount())
        return {};
    const int x = kMargin + static_cast<int>(std::floor(static_cast<qreal>(cell.column) * cellWidth_));
    const int y = kMargin + static_cast<int>(cell.row - top) * rowHeight_;
    // One pixel to spare on each side of the caret, for the rounding of x, and room for the text
    // being composed. The blink thus repaints no more than this.
    return {x - 1, y, 3 + static_cast<int>(QFontMetricsF(font()).horizontalAdvance(preedit_)), rowHeight_};
}

// ---- Painting ----

void ReceiveView::paintEvent(QPaintEvent* event)
{
    QPainter painter(viewport());
    const QRect area = event->rect();
    const std::size_t top = firstVisibleRow();
    // Turns the exposed pixels into a range of rows, so a blink or a one-row scroll does not draw
    // the whole view.
    const std::size_t first = top + static_cast<std::size_t>(std::max(0, area.top() - kMargin) / rowHeight_);
    const std::size_t end = std::min(
        layout_.RowCount(), top + static_cast<std::size_t>(std::max(0, area.bottom() - kMargin) / rowHeight_) + 1);
    ++paintCount_;
    paintedFirst_ = first;
    paintedEnd_ = std::max(first, end);
    if (store_ && first < end) {
        // One read for every row in the area.
        const std::size_t from = layout_.RowStart(first);
        const std::string bytes = store_->Read(from, layout_.RowStart(end) - from);
        painter.setFont(font());
        for (std::size_t row = first; row < end; ++row) {
            const qreal baseline = kMargin + static_cast<qreal>(row - top) * rowHeight_ + ascent_;
            const std::size_t start = layout_.RowStart(row) - from;
            // Cut to what was really read: if the store gives fewer bytes than asked for, the rows
            // beyond are left blank.
            const std::size_t stop = std::min(layout_.RowStart(row + 1) - from, bytes.size());
            if (start < stop)
                paintRow(painter, std::string_view(bytes).substr(start, stop - start), from + start, baseline);
        }
    }
    // The caret comes after the rows so that it lies on top of them.
    const datapath::RowLayout::Cell cell = caretCell();
    if (cell.row < top || cell.row > top + visibleRowCount() + 1)
        return;
    const qreal x = kMargin + static_cast<qreal>(cell.column) * cellWidth_;
    const qreal y = kMargin + static_cast<qreal>(cell.row - top) * rowHeight_;
    if (!preedit_.isEmpty()) {
        // What the input method is composing, underlined at the caret; not in the text yet.
        const QFontMetricsF metrics(font());
        painter.setPen(palette().color(QPalette::Text));
        // The composed text covers what stands behind the caret, so its background is painted
        // first.
        painter.fillRect(QRectF(x, y, metrics.horizontalAdvance(preedit_), rowHeight_), palette().base());
        painter.drawText(QPointF(x, y + ascent_), preedit_);
        painter.drawLine(QPointF(x, y + rowHeight_ - 1),
                         QPointF(x + metrics.horizontalAdvance(preedit_), y + rowHeight_ - 1));
        const qreal caretX = x + metrics.horizontalAdvance(preedit_.left(preeditCursor_));
        // Drawn without regard to the blink, so the place within the composed text stays visible.
        painter.fillRect(QRectF(caretX, y, 1, rowHeight_), palette().color(QPalette::Text));
        return;
    }
    if (hasFocus() && caretShown_)
        painter.fillRect(QRectF(std::floor(x), y, 1, rowHeight_), palette().color(QPalette::Text));
}

// Walks the row unit by unit, painting highlights and special glyphs at once and gathering plain
// ASCII for two calls at the end. The highlights are thus all down before that text, and none
// covers the edge of a neighbouring letter.
void ReceiveView::paintRow(QPainter& painter, std::string_view bytes, std::size_t rowStart, qreal baseline)
{
    const std::size_t low = std::min(caret_, anchor_);
    const std::size_t high = std::max(caret_, anchor_);
    const QColor textColor = palette().color(QPalette::Text);
    const QColor selectedColor = palette().color(QPalette::HighlightedText);
    const qreal top = baseline - ascent_;

    // Printable ASCII, gathered into two glyph runs: plain and selected.
    QList<quint32> glyphs[2];
    QList<QPointF> positions[2];
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const TextUnit unit = UnitAt(bytes, i);
        const std::size_t position = rowStart + i;
        // The selection includes its low end and not its high end, so it is empty when caret and
        // anchor are equal.
        const bool selected = position >= low && position < high;
        const qreal x = kMargin + static_cast<qreal>(column) * cellWidth_;
        // A selected line break is given one cell of highlight, which shows that the break belongs
        // to the selection.
        const int cells = unit.IsLineBreak() ? 1 : unit.cells;
        if (selected)
            painter.fillRect(QRectF(x, top, cells * cellWidth_, rowHeight_), palette().highlight());
        const auto b = static_cast<std::uint8_t>(bytes[i]);
        if (unit.IsLineBreak()) {
            // Nothing to draw.
        } else if (IsPrintableAscii(b) && asciiGlyphsUsable_) {
            // `selected` serves as the index: 0 for the plain run, 1 for the selected one.
            glyphs[selected].append(asciiGlyphs_[b]);
            positions[selected].append(QPointF(x, baseline));
        } else if (b != ' ') {
            painter.setPen(selected ? selectedColor : textColor);
            drawGlyph(painter, GlyphOf(bytes, i, unit), x, baseline, unit.cells);
        }
        // Columns advance by cells and the index by bytes; the two are kept apart because the
        // layout gives them separately.
        column += unit.cells;
        i += unit.bytes;
    }
    for (int selected = 0; selected < 2; ++selected) {
        if (glyphs[selected].isEmpty())
            continue;
        QGlyphRun run;
        run.setRawFont(rawFont_);
        run.setGlyphIndexes(glyphs[selected]);
        run.setPositions(positions[selected]);
        painter.setPen(selected ? selectedColor : textColor);
        painter.drawGlyphRun(QPointF(0, 0), run);
    }
}

void ReceiveView::drawGlyph(QPainter& painter, char16_t glyph, qreal x, qreal baseline, int cells)
{
    // Measuring text is slow compared with a lookup, so each glyph's width is measured once per
    // font.
    auto it = glyphAdvances_.constFind(glyph);
    if (it == glyphAdvances_.cend())
        it = glyphAdvances_.insert(glyph, QFontMetricsF(font()).horizontalAdvance(QChar(glyph)));
    const qreal room = cells * cellWidth_;
    const QString text(QChar{glyph});
    if (*it <= room + 0.01) {
        // A glyph narrower than its room is centred: 10 pixels in a room of 16 start 3 pixels in.
        painter.drawText(QPointF(x + (room - *it) / 2, baseline), text);
        return;
    }
    // A glyph wider than its cells (the pictures of control bytes) is narrowed to fit.
    painter.save();
    // The origin moves to the glyph's left edge first, so that scaling narrows it there and does
    // not shift it along the row. A width of 12 in a room of 8 is scaled by two thirds.
    painter.translate(x, baseline);
    painter.scale(room / *it, 1);
    painter.drawText(QPointF(0, 0), text);
    painter.restore();
}

// ---- Accessibility ----

// Assistive tools that follow a log read what was appended; other changes reach
// them through the text they read again.
void ReceiveView::notifyAccessibleAppend(std::size_t appendedFrom, std::size_t unitsBefore)
{
    // Does nothing when no assistive tool listens, when the change was not an append, or when the
    // new text is over the limit, so a fast log does not pay for decoding it again.
    if (!QAccessible::isActive() || appendedFrom == std::string::npos || layout_.Size() <= appendedFrom ||
        layout_.Size() - appendedFrom > kMaxAnnouncedBytes)
        return;
    QAccessibleTextInsertEvent event(this, static_cast<int>(unitsBefore), textBetween(appendedFrom, layout_.Size()));
    QAccessible::updateAccessibility(&event);
}

void ReceiveView::notifyAccessibleCaret()
{
    if (!QAccessible::isActive())
        return;
    // Assistive tools count characters, so the byte position is given as a unit index, the same
    // count as in text().
    QAccessibleTextCursorEvent event(this, static_cast<int>(layout_.UnitIndexOf(caret_)));
    QAccessible::updateAccessibility(&event);
}
