// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/text_view.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QThreadPool>
#include <QTimerEvent>
#include <QWheelEvent>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <utility>

#include "datapath/arrival_time.h"
#include "datapath/code_page.h"
#include "ui/text_view_accessible.h"
#include "ui/text_view_scroll_bar.h"
#include "ui/time_column.h"
#include "ui/word_rule.h"

namespace ui {

namespace {

constexpr int kDragScrollMs = 50;
constexpr int kWheelNotch = 120;  // the angle of one notch of a mouse wheel, in eighths of a degree

bool IsRedoKey(const QKeyEvent* event)
{
    const auto modifiers = event->modifiers() & ~Qt::KeypadModifier;
    return event->matches(QKeySequence::Redo) || (event->key() == Qt::Key_Y && modifiers == Qt::ControlModifier) ||
           (event->key() == Qt::Key_Z && modifiers == (Qt::ControlModifier | Qt::ShiftModifier));
}

// Ctrl with =, + or -, of the main keys or the keypad, and Ctrl+0. Shift is
// let through: + is a shifted key on many layouts.
std::optional<TextView::Zoom> ZoomOf(const QKeyEvent* event)
{
    if ((event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier)) != Qt::ControlModifier)
        return std::nullopt;
    switch (event->key()) {
    case Qt::Key_Equal:
    case Qt::Key_Plus: return TextView::Zoom::In;
    case Qt::Key_Minus: return TextView::Zoom::Out;
    case Qt::Key_0: return TextView::Zoom::Reset;
    default: return std::nullopt;
    }
}

}  // namespace

// The store's fetching thread calls back through this; the view clears
// `view` as it goes, so a fetch that ends later reaches nobody.
struct TextView::FetchRelay {
    std::mutex mutex;
    TextView* view = nullptr;
};

TextView::TextView(QWidget* parent, const datapath::Clock& clock)
    : QAbstractScrollArea(parent), m_scrollBar(new TextViewScrollBar(clock, this)),
      m_relay(std::make_shared<FetchRelay>())
{
    m_relay->view = this;
    InstallTextViewAccessibility();
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    setVerticalScrollBar(m_scrollBar);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    // The paint fills the background itself, around the rows and not under
    // them: a busy pane is otherwise filled twice at every refresh.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    verticalScrollBar()->setSingleStep(1);
    m_rowPainter.SetFont(TextFont(), palette(), viewport()->devicePixelRatioF());
}

TextView::~TextView()
{
    std::lock_guard lock(m_relay->mutex);
    m_relay->view = nullptr;
}

void TextView::SetStore(datapath::ReceiveStore* store)
{
    m_store = store;
    // A fetch from the store before ends in a repaint, no more.
    for (FetchGate* gate : {&m_rowFetch, &m_timeFetch, &m_pointTimeFetch})
        gate->fetching = false;
    StoreReset();
}

void TextView::SetFollowsEnd(bool follows) { m_followsEnd = follows; }

void TextView::SetReadOnly(bool readOnly)
{
    m_readOnly = readOnly;
    m_history.EndTyping();
    setAttribute(Qt::WA_InputMethodEnabled, !readOnly);
    if (readOnly && !m_preedit.isEmpty()) {
        m_preedit.clear();
        viewport()->update();
    }
    if (QAccessible::isActive()) {
        QAccessible::State changed;
        changed.readOnly = true;
        changed.editable = true;
        QAccessibleStateChangeEvent event(this, changed);
        QAccessible::updateAccessibility(&event);
    }
}

// ---- Following the store ----

void TextView::StoreChanged(std::size_t from)
{
    // What the user did at or after the change can no longer be taken back.
    m_history.DropFrom(from);
    m_history.EndTyping();
    ForgetFetchedRanges();
    // The rows that showed the caret and the selection, by number: after a
    // scroll their pixels are elsewhere in the viewport.
    const std::size_t oldCaretRow = CaretCell().row;
    const std::size_t oldLowRow = m_layout.CellOf(std::min(m_caret, m_anchor)).row;
    const std::size_t oldHighRow = m_layout.CellOf(std::max(m_caret, m_anchor)).row;
    const bool hadSelection = HasSelection();
    const std::size_t oldSize = m_layout.Size();
    Relayout(from);
    viewport()->update(RowsRect(oldCaretRow, oldCaretRow + 1));
    m_notices.NoteStoreChanged(from, oldSize);
    if (m_followsEnd) {
        CancelWordMove();
        m_caret = m_anchor = m_layout.Size();
        if (hadSelection)
            viewport()->update(RowsRect(oldLowRow, oldHighRow + 1));
    } else {
        m_caret = m_layout.UnitStart(std::min(m_caret, m_layout.Size()));
        m_anchor = m_layout.UnitStart(std::min(m_anchor, m_layout.Size()));
    }
    m_caretAtRowEnd = false;
    m_desiredColumn = -1;
    viewport()->update(CaretRect());
    RestartBlink();
    m_notices.Post();
}

void TextView::StoreReset()
{
    m_history.Clear();
    m_userModified = false;
    ForgetFetchedRanges();
    TextChangedFrom(0);
    m_keptTopRow = SIZE_MAX;
    m_layout.Clear();
    if (m_store)
        m_layout.Update(*m_store, 0);
    m_caret = m_anchor = m_followsEnd ? m_layout.Size() : 0;
    m_caretAtRowEnd = false;
    m_desiredColumn = -1;
    ScrollTo(m_followsEnd ? LastTopRow() : 0);
    viewport()->update();
    RestartBlink();
    m_notices.NoteStoreReset();
}

// Lays out again from `changedFrom` on and repaints the rows that changed.
void TextView::Relayout(std::size_t changedFrom)
{
    const std::size_t oldRows = m_layout.RowCount();
    const std::size_t oldSize = m_layout.Size();
    const std::size_t from = std::min(changedFrom, oldSize);
    // The row of the unit before the change may change too (a CR that gains its LF).
    const std::size_t rowBefore = from == 0 ? 0 : m_layout.CellOf(m_layout.UnitStart(from - 1)).row;
    TextChangedFrom(from == 0 ? 0 : m_layout.UnitStart(from - 1));
    m_keptTopRow = SIZE_MAX;  // the view's place is what it shows now
    if (m_store)
        m_layout.Update(*m_store, changedFrom);
    else
        m_layout.Clear();
    // Appended bytes that start a unit of their own leave the rows before theirs as they were.
    const bool appendedApart = from == oldSize && from < m_layout.Size() && m_layout.UnitStart(from) == from;
    const std::size_t firstDirtyRow = appendedApart ? m_layout.CellOf(from).row : rowBefore;
    if (m_followsEnd)
        ScrollTo(LastTopRow());
    else
        UpdateScrollRange();
    viewport()->update(RowsRect(firstDirtyRow, std::max(oldRows, m_layout.RowCount())));
}

// ---- Reading without waiting for the disk ----

QString TextView::ResidentText(std::size_t from, std::size_t to, bool* complete) const
{
    if (m_store)
        return ui::ResidentText(*m_store, m_layout, from, to, complete);
    if (complete)
        *complete = true;
    return {};
}

void TextView::RequestText(std::size_t from, std::size_t to, std::function<void(const QString&)> then)
{
    bool complete = false;
    const QString text = ResidentText(from, to, &complete);
    if (complete) {
        then(text);
        return;
    }
    AwaitFetch(from, to, [this, from, to, then = std::move(then)](bool current) {
        bool fetched = false;
        const QString text = current ? ResidentText(from, to, &fetched) : QString();
        then(fetched ? text : QString());
    });
}

// Has the store fetch the bytes of [from, to) and calls `run` on this thread
// when it is done; returns the waiter's id.
std::uint64_t TextView::AwaitFetch(std::size_t from, std::size_t to, std::function<void(bool current)> run)
{
    const std::uint64_t id = ++m_lastWaiter;
    m_waiters.push_back({id, to, true, std::move(run)});
    m_store->Prefetch(from, to - from, [relay = m_relay, id] {
        std::lock_guard lock(relay->mutex);
        if (TextView* view = relay->view)
            QMetaObject::invokeMethod(
                view, [view, id] { view->OnAwaitedFetch(id); }, Qt::QueuedConnection);
    });
    return id;
}

void TextView::OnAwaitedFetch(std::uint64_t id)
{
    const auto it = std::find_if(m_waiters.begin(), m_waiters.end(), [id](const Waiter& w) { return w.id == id; });
    if (it == m_waiters.end())
        return;
    Waiter waiter = std::move(*it);
    m_waiters.erase(it);
    if (m_wordMove == id)
        m_wordMove = 0;
    waiter.run(waiter.current);
}

// The text from `from` on changed: work waiting for bytes there would read
// other text than it was asked for, and answers given to tools there no longer
// stand (the tools are told of the change itself).
void TextView::TextChangedFrom(std::size_t from)
{
    for (Waiter& waiter : m_waiters)
        waiter.current = waiter.current && waiter.to < from;
    m_notices.TextChangedFrom(from);
}

void TextView::SetSelection(std::size_t anchor, std::size_t caret)
{
    CancelWordMove();
    const QRect oldCaret = CaretRect();
    const std::size_t oldLow = std::min(m_caret, m_anchor);
    const std::size_t oldHigh = std::max(m_caret, m_anchor);
    m_anchor = m_layout.UnitStart(std::min(anchor, m_layout.Size()));
    m_caret = m_layout.UnitStart(std::min(caret, m_layout.Size()));
    m_caretAtRowEnd = false;
    const std::size_t low = std::min({oldLow, m_caret, m_anchor});
    const std::size_t high = std::max({oldHigh, m_caret, m_anchor});
    viewport()->update(oldCaret);
    viewport()->update(RowsRect(m_layout.CellOf(low).row, m_layout.CellOf(high).row + 1));
    RestartBlink();
    m_notices.Post();
}

void TextView::MoveCaretToEnd()
{
    SetSelection(m_layout.Size(), m_layout.Size());
    ScrollToCaret();
}

void TextView::ShowRange(std::size_t from, std::size_t to)
{
    SetSelection(from, to);
    ScrollToCaret();
    EnsureRowVisible(m_layout.CellOf(m_anchor).row);
}

void TextView::AddContextAction(QAction* action) { m_contextActions.emplace_back(action); }

// ---- Editing ----

void TextView::ReplaceSelection(const QString& text)
{
    const std::string bytes = datapath::ToCodePage(datapath::LineBreaksToCrLf(text));
    const std::size_t low = std::min(m_caret, m_anchor);
    const std::size_t high = std::max(m_caret, m_anchor);
    const bool typingOne = text.size() == 1 && low == high;
    ReplaceBytes(low, high - low, bytes, typingOne);
}

void TextView::ReplaceBytes(std::size_t position, std::size_t length, const std::string& bytes, bool mergeTyping)
{
    if (!m_store || m_readOnly || (length == 0 && bytes.empty()))
        return;
    const QString removing = m_notices.NoteBeforeEdit(position, length);
    const std::size_t unit = m_layout.UnitIndexOf(position);
    datapath::TextSlice removed = m_store->Replace(position, length, bytes);
    m_notices.NoteRemoved(unit, removing);
    m_history.Record(position, bytes.size(), std::move(removed), mergeTyping);
    AfterUserEdit(position, position + bytes.size());
}

// Takes the last edit back (Undo) or does it again (Redo), and records how to
// take that back in turn.
void TextView::ApplyEdit(EditHistory::Step step)
{
    if (!m_history.Can(step) || !m_store || m_readOnly)
        return;
    EditHistory::Edit edit = m_history.Take(step);
    const QString removing = m_notices.NoteBeforeEdit(edit.position, edit.insertedLength);
    const std::size_t unit = m_layout.UnitIndexOf(edit.position);
    datapath::TextSlice taken = m_store->Replace(edit.position, edit.insertedLength, edit.removed);
    m_notices.NoteRemoved(unit, removing);
    const std::size_t end = edit.position + edit.removed.Size();
    m_history.Applied(step, {edit.position, edit.removed.Size(), std::move(taken)});
    AfterUserEdit(edit.position, end);
}

void TextView::Undo() { ApplyEdit(EditHistory::Step::Undo); }

void TextView::Redo() { ApplyEdit(EditHistory::Step::Redo); }

void TextView::AfterUserEdit(std::size_t changedFrom, std::size_t caret)
{
    viewport()->update(CaretRect());
    ForgetFetchedRanges();
    CancelWordMove();
    const bool follows = std::exchange(m_followsEnd, false);  // the user's edit stays in view
    Relayout(changedFrom);
    m_followsEnd = follows;
    m_caret = m_anchor = m_layout.UnitStart(std::min(caret, m_layout.Size()));
    m_caretAtRowEnd = false;
    m_desiredColumn = -1;
    ScrollToCaret();
    RestartBlink();
    m_notices.NoteInserted(changedFrom, m_caret);
    m_notices.Post();
    m_userModified = true;
    emit userEdited();
}

void TextView::DeleteSelection()
{
    if (!HasSelection())
        return;
    m_history.EndTyping();
    ReplaceSelection(QString());
}

// Puts the selection on the clipboard. Bytes in memory go at once; a
// selection that reaches into the spill file is read on a thread of the pool
// and lands on the clipboard when it has been read.
bool TextView::CopySelection(QClipboard::Mode mode)
{
    const std::size_t low = std::min(m_caret, m_anchor);
    const std::size_t high = std::max(m_caret, m_anchor);
    if (!m_store || low == high)
        return false;
    if (high - low > kMaxCopyBytes) {
        QMessageBox::warning(this, QStringLiteral("Tarvik"),
                             QStringLiteral("选中的文本超过 %1 MB，无法复制。\n"
                                            "The selection is larger than %1 MB and cannot be copied.")
                                 .arg(kMaxCopyBytes / (1024 * 1024)));
        return false;
    }
    std::string bytes;
    if (m_store->ReadResident(low, high - low, bytes)) {
        QApplication::clipboard()->setText(DecodeText(bytes), mode);
        return true;
    }
    QThreadPool::globalInstance()->start([slice = m_store->Slice(low, high - low), relay = m_relay, mode] {
        auto read = std::make_shared<const std::string>(slice.Read(0, SIZE_MAX));
        std::lock_guard lock(relay->mutex);
        if (relay->view)
            QMetaObject::invokeMethod(
                relay->view, [read, mode] { QApplication::clipboard()->setText(DecodeText(*read), mode); },
                Qt::QueuedConnection);
    });
    return true;
}

void TextView::Copy() { CopySelection(QClipboard::Clipboard); }

void TextView::Cut()
{
    if (!m_readOnly && CopySelection(QClipboard::Clipboard))
        DeleteSelection();
}

void TextView::Paste()
{
    const QMimeData* data = QApplication::clipboard()->mimeData();
    if (!data || !data->hasText())
        return;
    m_history.EndTyping();
    ReplaceSelection(data->text());
}

void TextView::SelectAll() { SetSelection(0, m_layout.Size()); }

// ---- Moving the caret ----

std::size_t TextView::NextUnit(std::size_t position) const
{
    return m_layout.PositionOfUnit(m_layout.UnitIndexOf(position) + 1);
}

std::size_t TextView::PreviousUnit(std::size_t position) const
{
    const std::size_t index = m_layout.UnitIndexOf(position);
    return index == 0 ? 0 : m_layout.PositionOfUnit(index - 1);
}

// Word boundaries read the text within kWordReach of the position that is in
// memory; AtWord makes sure all of it is.
std::size_t TextView::WordStart(std::size_t position) const
{
    const std::size_t from = m_layout.UnitStart(position > kWordReach ? position - kWordReach : 0);
    const QString before = ResidentText(from, position);
    const qsizetype i = WordStartBefore(before, before.size());
    return m_layout.PositionOfUnit(m_layout.UnitIndexOf(from) + static_cast<std::size_t>(i));
}

std::size_t TextView::WordEnd(std::size_t position) const
{
    const QString after = ResidentText(position, position + kWordReach);
    const qsizetype i = WordEndFrom(after, 0);
    return m_layout.PositionOfUnit(m_layout.UnitIndexOf(position) + static_cast<std::size_t>(i));
}

// Runs `move` (a word selection, a move by word) once the text within reach
// of `position` is in memory: at once, mostly, since it is text in view. Text
// on the disk is fetched first; a later move of the caret, or a change of the
// text there, cancels the wait.
void TextView::AtWord(std::size_t position, std::function<void()> move)
{
    CancelWordMove();
    const std::size_t from = m_layout.UnitStart(position > kWordReach ? position - kWordReach : 0);
    const std::size_t to = std::min(position + kWordReach, m_layout.Size());
    std::string bytes;
    if (!m_store || m_store->ReadResident(from, to - from, bytes)) {
        move();
        return;
    }
    m_wordMove = AwaitFetch(from, to, [move = std::move(move)](bool current) {
        if (current)
            move();
    });
}

void TextView::CancelWordMove()
{
    for (Waiter& waiter : m_waiters)
        waiter.current = waiter.current && waiter.id != m_wordMove;
    m_wordMove = 0;
}

std::size_t TextView::PositionAbove(std::size_t position, std::ptrdiff_t rows)
{
    const datapath::RowLayout::Cell cell = position == m_caret ? CaretCell() : m_layout.CellOf(position);
    if (m_desiredColumn < 0)
        m_desiredColumn = static_cast<qreal>(cell.column);
    // Past the first or the last row the caret stops there, in its column.
    const auto last = static_cast<std::ptrdiff_t>(m_layout.RowCount()) - 1;
    const std::ptrdiff_t target = std::clamp(static_cast<std::ptrdiff_t>(cell.row) - rows, std::ptrdiff_t{0}, last);
    return m_layout.PositionAt(static_cast<std::size_t>(target), m_desiredColumn);
}

void TextView::MoveCaret(std::size_t position, bool extend, bool keepColumn, bool atRowEnd)
{
    if (!keepColumn)
        m_desiredColumn = -1;
    m_history.EndTyping();
    SetSelection(extend ? m_anchor : position, position);
    if (atRowEnd && IsSoftRowEnd(position)) {
        viewport()->update(CaretRect());
        m_caretAtRowEnd = true;
        viewport()->update(CaretRect());
    }
    ScrollToCaret();
}

bool TextView::IsSoftRowEnd(std::size_t position) const
{
    const datapath::RowLayout::Cell cell = m_layout.CellOf(position);
    return position > 0 && cell.column == 0 && cell.row > 0 && m_layout.RowTextEnd(cell.row - 1) == position;
}

// The end of a wrapped row and the start of the next are one position; the
// caret shows at the row end when End or a click past the row put it there.
datapath::RowLayout::Cell TextView::CaretCell() const
{
    const datapath::RowLayout::Cell cell = m_layout.CellOf(m_caret);
    if (!m_caretAtRowEnd || !IsSoftRowEnd(m_caret))
        return cell;
    const std::size_t before = PreviousUnit(m_caret);
    const datapath::RowLayout::Cell last = m_layout.CellOf(before);
    return {last.row, last.column + (m_caret - before)};  // a unit of n bytes takes n cells
}

bool TextView::HandleMoveKey(QKeyEvent* event)
{
    const bool extend = event->modifiers().testFlag(Qt::ShiftModifier);
    const auto pageRows = static_cast<std::ptrdiff_t>(std::max<std::size_t>(1, VisibleRowCount()));
    const std::size_t row = CaretCell().row;
    auto is = [event](QKeySequence::StandardKey move, QKeySequence::StandardKey select) {
        return event->matches(move) || event->matches(select);
    };
    if (is(QKeySequence::MoveToNextChar, QKeySequence::SelectNextChar)) {
        MoveCaret(!extend && HasSelection() ? std::max(m_caret, m_anchor) : NextUnit(m_caret), extend);
    } else if (is(QKeySequence::MoveToPreviousChar, QKeySequence::SelectPreviousChar)) {
        MoveCaret(!extend && HasSelection() ? std::min(m_caret, m_anchor) : PreviousUnit(m_caret), extend);
    } else if (is(QKeySequence::MoveToNextWord, QKeySequence::SelectNextWord)) {
        AtWord(m_caret, [this, extend] {
            const std::size_t end = WordEnd(m_caret);
            MoveCaret(end == m_caret ? NextUnit(m_caret) : end, extend);
        });
    } else if (is(QKeySequence::MoveToPreviousWord, QKeySequence::SelectPreviousWord)) {
        AtWord(m_caret, [this, extend] {
            const std::size_t start = WordStart(m_caret);
            MoveCaret(start == m_caret ? PreviousUnit(m_caret) : start, extend);
        });
    } else if (is(QKeySequence::MoveToNextLine, QKeySequence::SelectNextLine)) {
        MoveCaret(PositionAbove(m_caret, -1), extend, true);
    } else if (is(QKeySequence::MoveToPreviousLine, QKeySequence::SelectPreviousLine)) {
        MoveCaret(PositionAbove(m_caret, 1), extend, true);
    } else if (is(QKeySequence::MoveToNextPage, QKeySequence::SelectNextPage)) {
        MoveCaret(PositionAbove(m_caret, -pageRows), extend, true);
    } else if (is(QKeySequence::MoveToPreviousPage, QKeySequence::SelectPreviousPage)) {
        MoveCaret(PositionAbove(m_caret, pageRows), extend, true);
    } else if (is(QKeySequence::MoveToStartOfLine, QKeySequence::SelectStartOfLine)) {
        MoveCaret(m_layout.RowStart(row), extend);
    } else if (is(QKeySequence::MoveToEndOfLine, QKeySequence::SelectEndOfLine)) {
        MoveCaret(m_layout.RowTextEnd(row), extend, false, true);
    } else if (is(QKeySequence::MoveToStartOfDocument, QKeySequence::SelectStartOfDocument)) {
        MoveCaret(0, extend);
    } else if (is(QKeySequence::MoveToEndOfDocument, QKeySequence::SelectEndOfDocument)) {
        MoveCaret(m_layout.Size(), extend);
        if (!extend)
            emit wentToEnd();
    } else {
        return false;
    }
    return true;
}

bool TextView::HandleEditKey(QKeyEvent* event)
{
    if (event->matches(QKeySequence::SelectAll)) {
        SelectAll();
    } else if (event->matches(QKeySequence::Copy)) {
        Copy();
    } else if (event->matches(QKeySequence::Cut)) {
        Cut();
    } else if (event->matches(QKeySequence::Paste)) {
        Paste();
    } else if (IsRedoKey(event)) {
        Redo();
    } else if (event->matches(QKeySequence::Undo)) {
        Undo();
    } else if (event->key() == Qt::Key_Backspace && !(event->modifiers() & ~Qt::ShiftModifier)) {
        m_history.EndTyping();
        if (HasSelection())
            DeleteSelection();
        else if (m_caret > 0)
            ReplaceBytes(PreviousUnit(m_caret), m_caret - PreviousUnit(m_caret), {}, false);
    } else if (event->matches(QKeySequence::Delete)) {
        m_history.EndTyping();
        if (HasSelection())
            DeleteSelection();
        else if (m_caret < m_layout.Size())
            ReplaceBytes(m_caret, NextUnit(m_caret) - m_caret, {}, false);
    } else {
        return false;
    }
    return true;
}

// Enter belongs to the dialog (its default button); Ctrl+Enter breaks the line.
bool TextView::HandleLineBreakKey(QKeyEvent* event)
{
    if (!event->modifiers().testFlag(Qt::ControlModifier) || m_readOnly)
        return false;
    m_history.EndTyping();
    ReplaceSelection(QStringLiteral("\n"));
    return true;
}

void TextView::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        event->setAccepted(HandleLineBreakKey(event));
        return;
    }
    if (const std::optional<Zoom> zoom = ZoomOf(event)) {
        emit zoomRequested(*zoom);
        event->accept();
        return;
    }
    if (HandleMoveKey(event) || HandleEditKey(event)) {
        event->accept();
        return;
    }
    const QString typed = event->text();
    const bool printable =
        !typed.isEmpty() && std::all_of(typed.begin(), typed.end(), [](QChar c) { return c.isPrint(); });
    if (printable && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
        ReplaceSelection(typed);
        event->accept();
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

bool TextView::event(QEvent* event)
{
    if (event->type() == QEvent::ShortcutOverride) {
        // The keys the view uses are not shortcuts of the window while it has the focus.
        auto* key = static_cast<QKeyEvent*>(event);
        const bool plainText = !key->text().isEmpty() && key->text().at(0).isPrint() &&
                               !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier));
        const bool editKey = key->matches(QKeySequence::Copy) || key->matches(QKeySequence::Cut) ||
                             key->matches(QKeySequence::Paste) || key->matches(QKeySequence::Undo) || IsRedoKey(key) ||
                             key->matches(QKeySequence::SelectAll) || key->matches(QKeySequence::Delete);
        if (plainText || editKey || ZoomOf(key)) {
            event->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

bool TextView::viewportEvent(QEvent* event)
{
    if (event->type() == QEvent::ToolTip && ArrivalTimesShown()) {
        const auto* help = static_cast<QHelpEvent*>(event);
        ShowArrivalTip(help->pos(), help->globalPos(), true);
        return true;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

// ---- Mouse ----

std::size_t TextView::PositionAtPoint(const QPoint& point, bool* atRowTextEnd) const
{
    // Rows above the viewport (a drag past its top) count as negative.
    const int y = point.y() - kMargin;
    const int rowHeight = RowHeight();
    const long long rowsDown = y >= 0 ? y / rowHeight : -((rowHeight - 1 - y) / rowHeight);
    const long long row = static_cast<long long>(FirstVisibleRow()) + rowsDown;
    if (row < 0)
        return 0;
    if (static_cast<std::size_t>(row) >= m_layout.RowCount())
        return m_layout.Size();
    const std::size_t position =
        m_layout.PositionAt(static_cast<std::size_t>(row), (point.x() - TextLeft()) / CellWidth());
    if (atRowTextEnd)
        *atRowTextEnd = position == m_layout.RowTextEnd(static_cast<std::size_t>(row));
    return position;
}

void TextView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    const bool extend = event->modifiers().testFlag(Qt::ShiftModifier);
    bool pastRowText = false;
    const std::size_t position = PositionAtPoint(event->position().toPoint(), &pastRowText);
    MoveCaret(position, extend, false, pastRowText);
    m_dragging = true;
    m_lastDragPoint = event->position().toPoint();
}

void TextView::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_dragging || !(event->buttons() & Qt::LeftButton))
        return;
    m_lastDragPoint = event->position().toPoint();
    MoveCaret(PositionAtPoint(m_lastDragPoint), true);
    // Outside the viewport the selection goes on growing while the view scrolls.
    const bool outside = m_lastDragPoint.y() < 0 || m_lastDragPoint.y() > viewport()->height();
    if (outside && !m_dragScrollTimer.isActive())
        m_dragScrollTimer.start(kDragScrollMs, this);
    else if (!outside)
        m_dragScrollTimer.stop();
}

void TextView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    m_dragging = false;
    m_dragScrollTimer.stop();
    const std::size_t length = std::max(m_caret, m_anchor) - std::min(m_caret, m_anchor);
    if (QApplication::clipboard()->supportsSelection() && length <= kMaxCopyBytes)
        CopySelection(QClipboard::Selection);
}

void TextView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const std::size_t at = PositionAtPoint(event->position().toPoint());
    m_dragging = false;
    AtWord(at, [this, at] {
        const std::size_t start = WordStart(at);
        std::size_t end = WordEnd(at);
        if (start == end)
            end = NextUnit(at);  // not in a word: the character itself
        SetSelection(start, end);
        // The release may have come first, with nothing selected yet.
        if (QApplication::clipboard()->supportsSelection())
            CopySelection(QClipboard::Selection);
    });
}

// Ctrl with the wheel zooms, a step a notch; a touchpad's finer turns add up
// to one. The wheel alone scrolls.
void TextView::wheelEvent(QWheelEvent* event)
{
    if (!event->modifiers().testFlag(Qt::ControlModifier)) {
        m_zoomWheel = 0;
        QAbstractScrollArea::wheelEvent(event);
        return;
    }
    event->accept();
    m_zoomWheel += event->angleDelta().y();
    for (; m_zoomWheel >= kWheelNotch; m_zoomWheel -= kWheelNotch)
        emit zoomRequested(Zoom::In);
    for (; m_zoomWheel <= -kWheelNotch; m_zoomWheel += kWheelNotch)
        emit zoomRequested(Zoom::Out);
}

void TextView::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu* menu = CreateContextMenu();
    menu->exec(event->globalPos());
    delete menu;
    event->accept();
}

// The edit menu as Chinese programs word it, with each item's key.
QMenu* TextView::CreateContextMenu()
{
    auto* menu = new QMenu(this);
    auto add = [&](const QString& text, const QKeySequence& key, bool enabled, void (TextView::*edit)()) {
        const QString shortcut = key.toString(QKeySequence::NativeText);
        QAction* action = menu->addAction(shortcut.isEmpty() ? text : text + u'\t' + shortcut);
        action->setEnabled(enabled);
        connect(action, &QAction::triggered, this, edit);
    };
    const bool selection = HasSelection();
    const bool editable = !m_readOnly && m_store;
    const QMimeData* clip = QApplication::clipboard()->mimeData();
    add(QStringLiteral("撤销(&U)"), QKeySequence::Undo, IsUndoAvailable(), &TextView::Undo);
    add(QStringLiteral("重做(&R)"), QKeySequence(Qt::CTRL | Qt::Key_Y), IsRedoAvailable(), &TextView::Redo);
    menu->addSeparator();
    add(QStringLiteral("剪切(&T)"), QKeySequence::Cut, editable && selection, &TextView::Cut);
    add(QStringLiteral("复制(&C)"), QKeySequence::Copy, selection, &TextView::Copy);
    add(QStringLiteral("粘贴(&P)"), QKeySequence::Paste, editable && clip && clip->hasText(), &TextView::Paste);
    add(QStringLiteral("删除(&D)"), QKeySequence(Qt::Key_Delete), editable && selection, &TextView::DeleteSelection);
    menu->addSeparator();
    add(QStringLiteral("全选(&A)"), QKeySequence::SelectAll, m_layout.Size() > 0, &TextView::SelectAll);
    bool separated = false;
    for (const QPointer<QAction>& action : m_contextActions) {
        if (!action)
            continue;
        if (!std::exchange(separated, true))
            menu->addSeparator();
        menu->addAction(action);
    }
    return menu;
}

// ---- Focus, caret blinking, drag scrolling ----

void TextView::focusInEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusInEvent(event);
    RestartBlink();
}

void TextView::focusOutEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusOutEvent(event);
    // A quiet window does not wake up for a caret nobody types at.
    m_blinkTimer.stop();
    viewport()->update(CaretRect());
}

void TextView::RestartBlink()
{
    m_caretShown = true;
    const int flash = QApplication::cursorFlashTime();
    if (hasFocus() && flash > 0)
        m_blinkTimer.start(flash / 2, this);
    else
        m_blinkTimer.stop();
    viewport()->update(CaretRect());
}

void TextView::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == m_blinkTimer.timerId()) {
        m_caretShown = !m_caretShown;
        viewport()->update(CaretRect());
    } else if (event->timerId() == m_wrapTimer.timerId()) {
        WrapMoreRows();
    } else if (event->timerId() == m_dragScrollTimer.timerId()) {
        if (m_lastDragPoint.y() < 0)
            ScrollTo(m_topRow > 0 ? m_topRow - 1 : 0);
        else
            ScrollTo(m_topRow + 1);
        MoveCaret(PositionAtPoint(m_lastDragPoint), true);
    } else {
        QAbstractScrollArea::timerEvent(event);
    }
}

// ---- Input method ----

void TextView::inputMethodEvent(QInputMethodEvent* event)
{
    if (m_readOnly) {
        event->ignore();
        return;
    }
    if (!event->commitString().isEmpty() || event->replacementLength() > 0) {
        if (event->replacementLength() > 0 && !HasSelection()) {
            // The replacement counts characters from the caret.
            const std::size_t index = m_layout.UnitIndexOf(m_caret);
            const auto start = static_cast<std::size_t>(
                std::max<std::ptrdiff_t>(0, static_cast<std::ptrdiff_t>(index) + event->replacementStart()));
            SetSelection(m_layout.PositionOfUnit(start),
                         m_layout.PositionOfUnit(start + static_cast<std::size_t>(event->replacementLength())));
        }
        m_history.EndTyping();
        ReplaceSelection(event->commitString());
    }
    m_preedit = event->preeditString();
    m_preeditCursor = static_cast<int>(m_preedit.size());
    for (const QInputMethodEvent::Attribute& a : event->attributes())
        if (a.type == QInputMethodEvent::Cursor)
            m_preeditCursor = a.start;
    viewport()->update(RowsRect(CaretCell().row, CaretCell().row + 1));
    event->accept();
}

QVariant TextView::inputMethodQuery(Qt::InputMethodQuery query) const
{
    // The input method asks often and must not wait for the disk: it gets nothing then.
    const auto InputMethodText = [this](std::size_t from, std::size_t to) {
        bool complete = false;
        const QString text = ResidentText(from, to, &complete);
        return complete ? text : QString();
    };
    const std::size_t row = CaretCell().row;
    const std::size_t rowStart = m_layout.RowStart(row);
    switch (query) {
    case Qt::ImEnabled: return !m_readOnly;
    case Qt::ImHints: return static_cast<int>(Qt::ImhMultiLine);
    case Qt::ImCursorRectangle: return QRectF(CaretRect().translated(viewport()->pos()));
    case Qt::ImFont: return TextFont();
    case Qt::ImCursorPosition: return static_cast<int>(m_layout.UnitIndexOf(m_caret) - m_layout.UnitIndexOf(rowStart));
    case Qt::ImAnchorPosition:
        return static_cast<int>(m_layout.UnitIndexOf(std::clamp(m_anchor, rowStart, m_layout.RowStart(row + 1))) -
                                m_layout.UnitIndexOf(rowStart));
    case Qt::ImSurroundingText: return InputMethodText(rowStart, m_layout.RowStart(row + 1));
    case Qt::ImCurrentSelection:
        return std::max(m_caret, m_anchor) - std::min(m_caret, m_anchor) <= kMaxCopyBytes
                   ? InputMethodText(std::min(m_caret, m_anchor), std::max(m_caret, m_anchor))
                   : QString();
    default: return QAbstractScrollArea::inputMethodQuery(query);
    }
}

// ---- Geometry ----

void TextView::changeEvent(QEvent* event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        ApplyTextFont();
    } else if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        m_rowPainter.SetPalette(palette(), viewport()->devicePixelRatioF());
        viewport()->update();
    }
}

void TextView::SetTextPixelSize(int pixels)
{
    if (pixels == m_textPixels)
        return;
    m_textPixels = pixels;
    ApplyTextFont();
}

int TextView::TextPixelSize() const { return QFontInfo(TextFont()).pixelSize(); }

QFont TextView::TextFont() const
{
    QFont text = font();
    if (m_textPixels > 0)
        text.setPixelSize(m_textPixels);
    return text;
}

// Another font or size: the rows wrap again with other metrics and glyphs.
// The byte that began the first row in view is in the row first in view
// again, or the view stays at the end while it follows it and was there; then
// a caret and an anchor that were in view are brought back into it, the
// anchor last: where both do not fit, the start of a match stays in view, as
// ShowRange has it.
void TextView::ApplyTextFont()
{
    const ViewTop top = TopOfView();
    const bool caretShown = IsRowInView(CaretCell().row);
    const bool anchorShown = IsRowInView(m_layout.CellOf(m_anchor).row);
    m_rowPainter.SetFont(TextFont(), palette(), viewport()->devicePixelRatioF());
    m_keptTop = top;
    m_keptTopRow = m_topRow;
    UpdateColumns();
    if (!top.atEnd) {
        if (caretShown)
            ScrollToCaret();
        if (anchorShown)
            EnsureRowVisible(m_layout.CellOf(m_anchor).row);
    }
    viewport()->update();
}

bool TextView::IsRowInView(std::size_t row) const
{
    const std::size_t top = FirstVisibleRow();
    return row >= top && row < top + VisibleRowCount();
}

void TextView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    UpdateColumns();
}

// A new width wraps at once the rows in view and a slice around them (all
// of a text of some thousand lines), and the rest a slice at a time
// between events (WrapMoreRows), once the width has held for a moment: a
// hand dragging the window's edge changes it at every frame. What was first
// in view stays first in view, or the end while the view follows it.
void TextView::UpdateColumns()
{
    const qreal usable = viewport()->width() - TextLeft() - kMargin - 1;  // room for the caret after a full row
    const auto columns = static_cast<std::size_t>(std::max<qreal>(1, std::floor(usable / CellWidth())));
    const ViewTop top = TopOfView();
    if (columns != m_layout.Columns()) {
        m_layout.SetColumns(columns, top.atEnd ? m_layout.Size() : top.firstByte, VisibleRowCount() + 1);
        m_layout.PlaceMore(kWrapAtOnce);
        if (!m_layout.Placed())
            m_wrapTimer.start(kWrapDelayMs, this);
        viewport()->update();
    }
    ScrollBackTo(top, false);
}

// Where the view was put back last, unless the user or the text moved it
// since: a view that had to stop short of its first byte (the text below it
// grew shorter than the view) finds it again when there is room once more.
TextView::ViewTop TextView::TopOfView() const
{
    if (m_topRow == m_keptTopRow)
        return m_keptTop;
    // The last top row as the view last stood, not as a new size makes it.
    return {m_followsEnd && m_topRow >= m_shownLastTopRow, m_layout.RowStart(m_topRow)};
}

// Puts `top` back at the top of the view. The rows were wrapped anew, so
// nothing is moved as pixels: the view is painted again when it shows other
// rows, unless `sameRows` says they are the same bytes under a new number.
void TextView::ScrollBackTo(const ViewTop& top, bool sameRows)
{
    const std::size_t byte = std::min(top.firstByte, m_layout.Size());
    const std::size_t row = top.atEnd ? LastTopRow() : std::min(m_layout.CellOf(byte).row, LastTopRow());
    if (row != m_topRow && !sameRows)
        viewport()->update();
    m_topRow = row;
    ShowPlaceOnScrollBar();
    m_keptTop = top;
    m_keptTopRow = m_topRow;
}

// Rows wrapped later are numbered anew at times (see RowLayout), but the rows
// in view show the same bytes: the scroll bar takes their new number without
// the pixels moving, and they are painted again only when they changed.
void TextView::WrapMoreRows()
{
    const ViewTop top = TopOfView();
    const std::size_t endOfView = m_layout.RowStart(FirstVisibleRow() + VisibleRowCount());
    if (m_layout.PlaceMore(kWrapSlice))
        m_wrapTimer.start(0, this);
    else
        m_wrapTimer.stop();
    ScrollBackTo(top, true);
    if (m_layout.RowStart(FirstVisibleRow()) != top.firstByte ||
        m_layout.RowStart(FirstVisibleRow() + VisibleRowCount()) != endOfView)
        viewport()->update();
}

std::size_t TextView::VisibleRowCount() const
{
    return static_cast<std::size_t>(std::max(1, (viewport()->height() - 2 * kMargin) / RowHeight()));
}

std::size_t TextView::FirstVisibleRow() const { return m_topRow; }

// The top row once the last row is at the bottom of the viewport.
std::size_t TextView::LastTopRow() const
{
    const std::size_t rows = m_layout.RowCount();
    const std::size_t visible = VisibleRowCount();
    return std::min<std::size_t>(rows > visible ? rows - visible : 0, INT_MAX);
}

// After the rows or the viewport changed: the view stays where it is unless
// that is now past the last row.
void TextView::UpdateScrollRange() { ScrollTo(m_topRow); }

void TextView::ScrollTo(std::size_t top)
{
    MoveRowsTo(std::min(top, LastTopRow()));
    ShowPlaceOnScrollBar();
}

// Rows that stay in view move as pixels; only the rows that come into view are painted.
void TextView::MoveRowsTo(std::size_t top)
{
    if (top == m_topRow)
        return;
    const bool down = top > m_topRow;
    const std::size_t distance = down ? top - m_topRow : m_topRow - top;
    m_topRow = top;
    // The rows move, the margin above them stays: at a pixel ratio above 1 a
    // row's lowest device pixels may hold ink that must not land in it.
    const QRect rows(0, kMargin, viewport()->width(), viewport()->height() - kMargin);
    if (distance < VisibleRowCount())
        viewport()->scroll(0, (down ? -1 : 1) * static_cast<int>(distance) * RowHeight(), rows);
    else
        viewport()->update();
}

// A view at the end of the log it follows moves its bar at most a few times a second.
void TextView::ShowPlaceOnScrollBar()
{
    m_shownLastTopRow = LastTopRow();
    const TextViewScrollBar::Place place{.maximum = static_cast<int>(m_shownLastTopRow),
                                         .pageStep = static_cast<int>(VisibleRowCount()),
                                         .value = static_cast<int>(m_topRow)};
    m_scrollBar->Show(place, m_followsEnd && m_topRow == LastTopRow());
}

void TextView::EnsureRowVisible(std::size_t row)
{
    const std::size_t top = FirstVisibleRow();
    const std::size_t visible = VisibleRowCount();
    if (row < top)
        ScrollTo(row);
    else if (row >= top + visible)
        ScrollTo(row - visible + 1);
}

void TextView::ScrollToCaret() { EnsureRowVisible(CaretCell().row); }

// The user (or a tool) moved the bar.
void TextView::scrollContentsBy(int /*dx*/, int /*dy*/)
{
    if (!m_scrollBar->Moving())
        MoveRowsTo(static_cast<std::size_t>(std::max(0, m_scrollBar->value())));
}

QRect TextView::RowsRect(std::size_t first, std::size_t end) const
{
    const std::size_t top = FirstVisibleRow();
    const std::size_t bottom = top + VisibleRowCount() + 1;
    first = std::max(first, top);
    end = std::min(end, bottom);
    if (first >= end)
        return {};
    const int y = kMargin + static_cast<int>(first - top) * RowHeight();
    return {0, y, viewport()->width(), static_cast<int>(end - first) * RowHeight()};
}

QRect TextView::CaretRect() const
{
    const datapath::RowLayout::Cell cell = CaretCell();
    const std::size_t top = FirstVisibleRow();
    if (cell.row < top || cell.row > top + VisibleRowCount())
        return {};
    const int x = static_cast<int>(std::floor(TextLeft() + static_cast<qreal>(cell.column) * CellWidth()));
    const int y = kMargin + static_cast<int>(cell.row - top) * RowHeight();
    return {x - 1, y, 3 + static_cast<int>(QFontMetricsF(TextFont()).horizontalAdvance(m_preedit)), RowHeight()};
}

// ---- Painting ----

void TextView::paintEvent(QPaintEvent* event)
{
    m_rowPainter.FollowDevicePixelRatio(palette(), viewport()->devicePixelRatioF());
    QPainter painter(viewport());
    const QBrush background = viewport()->palette().brush(viewport()->backgroundRole());
    const RowPainter::Frame frame{.store = m_store,
                                  .layout = m_layout,
                                  .topRow = FirstVisibleRow(),
                                  .width = viewport()->width(),
                                  .selectionFrom = std::min(m_caret, m_anchor),
                                  .selectionTo = std::max(m_caret, m_anchor),
                                  .palette = palette(),
                                  .background = background};
    const RowPainter::RowRange missed = m_rowPainter.Paint(painter, event->rect(), frame);
    if (!missed.IsEmpty())
        FetchRows(m_layout.RowStart(missed.first), m_layout.RowStart(missed.end) - m_layout.RowStart(missed.first));
    const RowPainter::RowRange timesMissed = m_rowPainter.TimesAwaited();
    if (!timesMissed.IsEmpty())
        FetchTimes(m_timeFetch, m_layout.RowStart(timesMissed.first),
                   m_layout.RowStart(timesMissed.end) - m_layout.RowStart(timesMissed.first));
    PaintCaret(painter);
}

// Asks the store for spilled rows, one fetch at a time. A fetch that ended
// without bringing them (a read of the disk failed) is not asked again by the
// paint right after it.
void TextView::FetchRows(std::size_t from, std::size_t length)
{
    if (!m_rowFetch.Begin(from, length))
        return;
    m_store->Prefetch(from, length, [relay = m_relay] {
        std::lock_guard lock(relay->mutex);
        if (relay->view)
            QMetaObject::invokeMethod(relay->view, &TextView::OnFetched, Qt::QueuedConnection);
    });
}

void TextView::OnFetched()
{
    m_rowFetch.fetching = false;
    viewport()->update();
}

// The text changed: what a fetch could not bring may be there to fetch now.
void TextView::ForgetFetchedRanges()
{
    for (FetchGate* gate : {&m_rowFetch, &m_timeFetch, &m_pointTimeFetch})
        gate->Forget();
}

bool TextView::FetchGate::Begin(std::size_t from, std::size_t length)
{
    if (fetching || (from == lastFrom && length == lastLength))
        return false;
    fetching = true;
    lastFrom = from;
    lastLength = length;
    return true;
}

void TextView::PaintCaret(QPainter& painter)
{
    const datapath::RowLayout::Cell cell = CaretCell();
    const std::size_t top = FirstVisibleRow();
    if (cell.row < top || cell.row > top + VisibleRowCount() + 1)
        return;
    const qreal x = TextLeft() + static_cast<qreal>(cell.column) * CellWidth();
    const qreal y = kMargin + static_cast<qreal>(cell.row - top) * RowHeight();
    if (!m_preedit.isEmpty()) {
        // What the input method is composing, underlined at the caret; not in the text yet.
        const QFontMetricsF metrics(TextFont());
        painter.setFont(TextFont());
        painter.setPen(palette().color(QPalette::Text));
        painter.fillRect(QRectF(x, y, metrics.horizontalAdvance(m_preedit), RowHeight()), palette().base());
        painter.drawText(QPointF(x, y + m_rowPainter.Ascent()), m_preedit);
        painter.drawLine(QPointF(x, y + RowHeight() - 1),
                         QPointF(x + metrics.horizontalAdvance(m_preedit), y + RowHeight() - 1));
        const qreal caretX = x + metrics.horizontalAdvance(m_preedit.left(m_preeditCursor));
        painter.fillRect(QRectF(caretX, y, 1, RowHeight()), palette().color(QPalette::Text));
        return;
    }
    if (hasFocus() && m_caretShown)
        painter.fillRect(QRectF(std::floor(x), y, 1, RowHeight()), palette().color(QPalette::Text));
}

// ---- Arrival times ----

void TextView::SetArrivalTimesShown(bool shown)
{
    if (shown == ArrivalTimesShown())
        return;
    m_rowPainter.ShowTimes(shown);
    UpdateColumns();
    viewport()->update();
    m_notices.Post();
}

QString TextView::TimeShownAt(std::size_t row) const
{
    if (!ArrivalTimesShown() || !m_store || row >= m_layout.RowCount())
        return {};
    return QString::fromStdString(TimeColumnText(m_store->ResidentArrival(m_layout.RowStart(row))));
}

// Has the store read spilled times back, as FetchRows does bytes; the view
// paints again (and tools hear of a time they could not read) when they are there.
void TextView::FetchTimes(FetchGate& gate, std::size_t from, std::size_t length)
{
    if (!m_store || !gate.Begin(from, length))
        return;
    m_store->PrefetchArrivals(from, length, [relay = m_relay, gate = &gate] {
        std::lock_guard lock(relay->mutex);
        if (TextView* view = relay->view)
            QMetaObject::invokeMethod(
                view, [view, gate] { view->OnTimesFetched(*gate); }, Qt::QueuedConnection);
    });
}

void TextView::OnTimesFetched(FetchGate& gate)
{
    gate.fetching = false;
    viewport()->update(QRect(0, 0, static_cast<int>(std::ceil(TextLeft())), viewport()->height()));
    m_notices.Post();
    // Only the tip this view shows, not another control's shown since.
    if (m_tipAt && QToolTip::isVisible() && QToolTip::text() == m_tipAt->text)
        ShowArrivalTip(m_tipAt->point, m_tipAt->globalPoint, false);
}

// The byte a point of the viewport is on: over the column, or past the end
// of a row's text, the row's first byte. None below the last row or on an
// empty one.
std::optional<std::size_t> TextView::ByteAtPoint(const QPoint& point) const
{
    if (point.y() < kMargin)
        return std::nullopt;
    const std::size_t row = FirstVisibleRow() + static_cast<std::size_t>((point.y() - kMargin) / RowHeight());
    if (row >= m_layout.RowCount() || m_layout.RowStart(row) >= m_layout.RowStart(row + 1))
        return std::nullopt;
    const qreal column = (point.x() - TextLeft()) / CellWidth();
    if (column >= 0) {
        const std::size_t position = m_layout.UnitUnder(row, column);
        if (position < m_layout.RowTextEnd(row))
            return position;
    }
    return m_layout.RowStart(row);
}

// When the byte at `position` arrived, in words; a time on the disk is
// fetched with `fetchWith`, when given, and reads as awaited until then.
QString TextView::ArrivalWords(std::size_t position, FetchGate* fetchWith)
{
    const datapath::Arrival arrival = m_store ? m_store->ResidentArrival(position) : datapath::Arrival{};
    switch (arrival.kind) {
    case datapath::Arrival::Kind::Received:
        return QStringLiteral("接收时间 ") + QString::fromStdString(datapath::FormatDateAndTime(arrival.time));
    case datapath::Arrival::Kind::OnDisk:
        if (fetchWith)
            FetchTimes(*fetchWith, position, 1);
        return QStringLiteral("接收时间 读取中…");
    case datapath::Arrival::Kind::Untimed: break;
    }
    return QStringLiteral("无接收时间");
}

// Pointing at a row, over the column or its text, tells the full date and
// time of the byte pointed at and its offset in the text.
void TextView::ShowArrivalTip(const QPoint& point, const QPoint& globalPoint, bool fetch)
{
    const std::optional<std::size_t> byte = ByteAtPoint(point);
    if (!byte) {
        m_tipAt.reset();
        QToolTip::hideText();
        return;
    }
    const QString text =
        ArrivalWords(*byte, fetch ? &m_pointTimeFetch : nullptr) + QStringLiteral("\n偏移 %1").arg(*byte);
    m_tipAt = ShownTip{point, globalPoint, text};
    const std::size_t row = m_layout.CellOf(*byte).row;
    QToolTip::showText(globalPoint, text, viewport(), RowsRect(row, row + 1));
}

QString TextView::CaretRowArrivalForTools()
{
    if (!ArrivalTimesShown())
        return {};
    const std::size_t row = CaretCell().row;
    const std::size_t start = m_layout.RowStart(row);
    if (start >= m_layout.RowStart(row + 1))
        return {};  // an empty row has no byte to have a time
    return ArrivalWords(start, &m_pointTimeFetch);
}

}  // namespace ui
