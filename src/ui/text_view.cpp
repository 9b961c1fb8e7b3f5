// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/text_view.h"

#include <QAccessible>
#include <QAction>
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
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QThreadPool>
#include <QTimerEvent>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "datapath/code_page.h"
#include "ui/text_view_accessible.h"

using datapath::TextUnit;
using datapath::UnitAt;

namespace ui {

namespace {

constexpr std::size_t kUndoDepth = 100;
constexpr int kDragScrollMs = 50;

bool IsPrintableAscii(std::uint8_t b) { return b >= 0x20 && b <= 0x7E; }

// What a two-byte character or a byte of 0x80 and above reads as. Decoding
// goes through the code page converter, so the answers are kept.
char16_t DecodeNonAscii(std::string_view bytes)
{
    static QHash<quint16, char16_t> decoded;
    const auto key = static_cast<quint16>((static_cast<std::uint8_t>(bytes[0]) << 8) |
                                          (bytes.size() > 1 ? static_cast<std::uint8_t>(bytes[1]) : 0));
    auto it = decoded.constFind(key);
    if (it != decoded.cend())
        return *it;
    const QString text = datapath::FromCodePage(bytes);
    const char16_t c = text.size() == 1 ? text.at(0).unicode() : u'\uFFFD';
    decoded.insert(key, c);
    return c;
}

// The character a unit reads as: line breaks as "\n", other bytes as they decode.
char16_t TextOf(std::string_view bytes, std::size_t i, TextUnit unit)
{
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    if (unit.IsLineBreak())
        return u'\n';
    if (b < 0x80)
        return b;
    if (unit.bytes == 1 && datapath::IsLeadByte(b))
        return u'\uFFFD';  // a lead byte without its trail
    return DecodeNonAscii(bytes.substr(i, unit.bytes));
}

// The text of bytes that start at a unit boundary. Assistive tools and the
// clipboard read text through this, so it writes each character in place.
QString Decode(std::string_view bytes)
{
    QString out(static_cast<qsizetype>(bytes.size()), Qt::Uninitialized);
    QChar* const begin = out.data();
    QChar* next = begin;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto b = static_cast<std::uint8_t>(bytes[i]);
        if (IsPrintableAscii(b)) {
            *next++ = QChar(char16_t{b});
            ++i;
            continue;
        }
        const TextUnit unit = UnitAt(bytes, i);
        *next++ = QChar(TextOf(bytes, i, unit));
        i += unit.bytes;
    }
    out.truncate(next - begin);
    return out;
}

// The glyph a unit shows: control bytes as their pictures (SYMBOL FOR NULL and on).
char16_t GlyphOf(std::string_view bytes, std::size_t i, TextUnit unit)
{
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    if (b < 0x20)
        return static_cast<char16_t>(0x2400 + b);
    if (b == 0x7F)
        return u'\u2421';
    const char16_t c = TextOf(bytes, i, unit);
    return QChar::isPrint(c) ? c : u'\uFFFD';
}

bool IsRedoKey(const QKeyEvent* event)
{
    const auto modifiers = event->modifiers() & ~Qt::KeypadModifier;
    return event->matches(QKeySequence::Redo) || (event->key() == Qt::Key_Y && modifiers == Qt::ControlModifier) ||
           (event->key() == Qt::Key_Z && modifiers == (Qt::ControlModifier | Qt::ShiftModifier));
}

// Drops the edits that reach `from` or past it, and every older one, which
// could only be taken back after them.
void DropEditsFrom(auto& edits, std::size_t from)
{
    auto affected = std::find_if(edits.rbegin(), edits.rend(),
                                 [from](const auto& edit) { return edit.position + edit.insertedLength > from; });
    edits.erase(edits.begin(), affected.base());
}

}  // namespace

bool IsWordCharacter(QChar c) { return c.isLetterOrNumber() || c == u'_'; }

// The view's scroll bar keeps its last drawing. Following the end of a long
// log changes the range at every update, so Qt repaints the bar each time,
// though its handle stays in the same place to the pixel for thousands of
// rows; drawing it (gradients and lines in the Fusion style, partly on the
// raster engine's thread pool) was a sixth of a refresh. While the mouse is
// over the bar or presses it, it paints as any scroll bar does.
namespace {

bool IsOpaque(const QImage& picture)
{
    const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        if (!std::all_of(line, line + image.width(), [](QRgb pixel) { return qAlpha(pixel) == 255; }))
            return false;
    }
    return true;
}

}  // namespace

TextViewScrollBar::TextViewScrollBar(QWidget* parent) : QScrollBar(Qt::Vertical, parent) {}

void TextViewScrollBar::paintEvent(QPaintEvent* event)
{
    if (underMouse() || isSliderDown() || QApplication::mouseButtons() != Qt::NoButton) {
        m_cache = QPixmap();
        setAttribute(Qt::WA_OpaquePaintEvent, false);
        QScrollBar::paintEvent(event);
        return;
    }
    QStyleOptionSlider option;
    initStyleOption(&option);
    option.subControls = QStyle::SC_All;
    option.activeSubControls = QStyle::SC_None;
    Look look;
    look.handle = style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this);
    look.atMinimum = option.sliderValue == option.minimum;
    look.atMaximum = option.sliderValue == option.maximum;
    look.rect = option.rect;
    look.state = static_cast<int>(option.state);
    look.palette = option.palette.cacheKey();
    look.style = style();
    look.ratio = devicePixelRatio();
    if (m_cache.isNull() || !(look == m_look)) {
        m_cache = QPixmap(option.rect.size() * look.ratio);
        m_cache.setDevicePixelRatio(look.ratio);
        m_cache.fill(Qt::transparent);
        {
            QPainter painter(&m_cache);
            style()->drawComplexControl(QStyle::CC_ScrollBar, &option, &painter, this);
        }
        m_look = look;
        // A style that covers every pixel spares the pane's frame beneath a
        // paint at each change of the range, which costs as much as the pane is large.
        setAttribute(Qt::WA_OpaquePaintEvent, IsOpaque(m_cache.toImage()));
    }
    QPainter(this).drawPixmap(0, 0, m_cache);
}

// The store's fetching thread calls back through this; the view clears
// `view` as it goes, so a fetch that ends later reaches nobody.
struct TextView::FetchRelay {
    std::mutex mutex;
    TextView* view = nullptr;
};

TextView::TextView(QWidget* parent) : QAbstractScrollArea(parent), m_relay(std::make_shared<FetchRelay>())
{
    m_relay->view = this;
    InstallTextViewAccessibility();
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    setVerticalScrollBar(new TextViewScrollBar(this));
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    // The paint fills the background itself, around the rows and not under
    // them: a busy pane is otherwise filled twice at every refresh.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    verticalScrollBar()->setSingleStep(1);
    UpdateMetrics();
}

TextView::~TextView()
{
    std::lock_guard lock(m_relay->mutex);
    m_relay->view = nullptr;
}

void TextView::SetStore(datapath::ReceiveStore* store)
{
    m_store = store;
    m_fetching = false;  // a fetch from the store before ends in a repaint, no more
    StoreReset();
}

void TextView::SetFollowsEnd(bool follows) { m_followsEnd = follows; }

void TextView::SetReadOnly(bool readOnly)
{
    m_readOnly = readOnly;
    m_typing = false;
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
    DropEditsFrom(m_undo, from);
    DropEditsFrom(m_redo, from);
    m_typing = false;
    m_missedFrom = SIZE_MAX;
    const QRect oldCaret = CaretRect();
    const std::size_t oldSize = m_layout.Size();
    Relayout(from);
    NoteStoreChanged(from, oldSize);
    if (m_followsEnd) {
        CancelWordMove();
        m_caret = m_anchor = m_layout.Size();
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    } else {
        m_caret = m_layout.UnitStart(std::min(m_caret, m_layout.Size()));
        m_anchor = m_layout.UnitStart(std::min(m_anchor, m_layout.Size()));
    }
    m_caretAtRowEnd = false;
    m_desiredColumn = -1;
    viewport()->update(oldCaret);
    viewport()->update(CaretRect());
    RestartBlink();
    PostAccessibleNotices();
}

void TextView::StoreReset()
{
    m_undo.clear();
    m_redo.clear();
    m_typing = false;
    m_userModified = false;
    m_missedFrom = SIZE_MAX;
    TextChangedFrom(0);
    m_keptTopValue = -1;
    m_layout.Clear();
    if (m_store)
        m_layout.Update(*m_store, 0);
    m_caret = m_anchor = m_followsEnd ? m_layout.Size() : 0;
    m_caretAtRowEnd = false;
    m_desiredColumn = -1;
    UpdateScrollRange();
    verticalScrollBar()->setValue(m_followsEnd ? verticalScrollBar()->maximum() : 0);
    viewport()->update();
    RestartBlink();
    NoteStoreReset();
}

// Lays out again from `changedFrom` on and repaints the rows that changed.
void TextView::Relayout(std::size_t changedFrom)
{
    const std::size_t oldRows = m_layout.RowCount();
    const std::size_t from = std::min(changedFrom, m_layout.Size());
    // The row of the unit before the change may change too (a CR that gains its LF).
    const std::size_t firstDirtyRow = from == 0 ? 0 : m_layout.CellOf(m_layout.UnitStart(from - 1)).row;
    TextChangedFrom(from == 0 ? 0 : m_layout.UnitStart(from - 1));
    m_keptTopValue = -1;  // the view's place is what it shows now
    if (m_store)
        m_layout.Update(*m_store, changedFrom);
    else
        m_layout.Clear();
    UpdateScrollRange();
    if (m_followsEnd)
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    viewport()->update(RowsRect(firstDirtyRow, std::max(oldRows, m_layout.RowCount())));
}

// ---- Reading without waiting for the disk ----

// The text of [from, to), both taken to the starts of their units, from what
// the store has in memory or in its read-back cache. A unit with a byte that
// is on the disk reads as kAwaitedCharacter, so the text has a character for
// every unit all the same; `complete` says whether none did.
QString TextView::ResidentText(std::size_t from, std::size_t to, bool* complete) const
{
    if (complete)
        *complete = true;
    from = m_layout.UnitStart(from);
    to = m_layout.UnitStart(to);
    if (!m_store || to <= from)
        return {};
    std::string bytes;
    std::vector<datapath::ByteRange> missing;
    if (m_store->ReadResidentPart(from, to - from, bytes, missing))
        return Decode(bytes);
    if (complete)
        *complete = false;
    const std::string_view read(bytes);
    QString text;
    std::size_t at = from;  // the end of the text so far, a unit boundary
    for (const datapath::ByteRange& gap : missing) {
        const std::size_t gapFrom = std::max(at, m_layout.UnitStart(gap.position));
        const std::size_t gapTo =
            std::min(to, m_layout.PositionOfUnit(m_layout.UnitIndexOf(gap.position + gap.length - 1) + 1));
        if (gapTo <= gapFrom)
            continue;
        text += Decode(read.substr(at - from, gapFrom - at));
        text += QString(static_cast<qsizetype>(m_layout.UnitIndexOf(gapTo) - m_layout.UnitIndexOf(gapFrom)),
                        QChar(kAwaitedCharacter));
        at = gapTo;
    }
    text += Decode(read.substr(at - from, to - at));
    return text;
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
    std::erase_if(m_owedTexts, [from](const OwedText& owed) { return owed.to >= from; });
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
    PostAccessibleNotices();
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
    const QString removing = NoteBeforeEdit(position, length);
    const std::size_t unit = m_layout.UnitIndexOf(position);
    datapath::TextSlice removed = m_store->Replace(position, length, bytes);
    NotifyAccessibleRemove(unit, removing);
    Edit* last = m_undo.empty() ? nullptr : &m_undo.back();
    if (mergeTyping && m_typing && last && removed.Empty() && last->position + last->insertedLength == position) {
        last->insertedLength += bytes.size();
    } else {
        m_undo.push_back({position, bytes.size(), std::move(removed)});
        if (m_undo.size() > kUndoDepth)
            m_undo.pop_front();
    }
    m_redo.clear();
    m_typing = mergeTyping;
    AfterUserEdit(position, position + bytes.size());
}

// Takes the last edit of `from` back and records how to take that back in `to`.
void TextView::ApplyEdit(std::deque<Edit>& from, std::deque<Edit>& to)
{
    if (from.empty() || !m_store || m_readOnly)
        return;
    Edit edit = std::move(from.back());
    from.pop_back();
    m_typing = false;
    const QString removing = NoteBeforeEdit(edit.position, edit.insertedLength);
    const std::size_t unit = m_layout.UnitIndexOf(edit.position);
    datapath::TextSlice taken = m_store->Replace(edit.position, edit.insertedLength, edit.removed);
    NotifyAccessibleRemove(unit, removing);
    const std::size_t end = edit.position + edit.removed.Size();
    to.push_back({edit.position, edit.removed.Size(), std::move(taken)});
    AfterUserEdit(edit.position, end);
}

void TextView::Undo() { ApplyEdit(m_undo, m_redo); }

void TextView::Redo() { ApplyEdit(m_redo, m_undo); }

void TextView::AfterUserEdit(std::size_t changedFrom, std::size_t caret)
{
    viewport()->update(CaretRect());
    m_missedFrom = SIZE_MAX;
    CancelWordMove();
    const bool follows = std::exchange(m_followsEnd, false);  // the user's edit stays in view
    Relayout(changedFrom);
    m_followsEnd = follows;
    m_caret = m_anchor = m_layout.UnitStart(std::min(caret, m_layout.Size()));
    m_caretAtRowEnd = false;
    m_desiredColumn = -1;
    ScrollToCaret();
    RestartBlink();
    NoteInserted(changedFrom, m_caret);
    PostAccessibleNotices();
    m_userModified = true;
    emit userEdited();
}

void TextView::DeleteSelection()
{
    if (!HasSelection())
        return;
    m_typing = false;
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
        QApplication::clipboard()->setText(Decode(bytes), mode);
        return true;
    }
    QThreadPool::globalInstance()->start([slice = m_store->Slice(low, high - low), relay = m_relay, mode] {
        auto read = std::make_shared<const std::string>(slice.Read(0, SIZE_MAX));
        std::lock_guard lock(relay->mutex);
        if (relay->view)
            QMetaObject::invokeMethod(
                relay->view, [read, mode] { QApplication::clipboard()->setText(Decode(*read), mode); },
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
    m_typing = false;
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
    qsizetype i = before.size();
    while (i > 0 && IsWordCharacter(before.at(i - 1).unicode()))
        --i;
    return m_layout.PositionOfUnit(m_layout.UnitIndexOf(from) + static_cast<std::size_t>(i));
}

std::size_t TextView::WordEnd(std::size_t position) const
{
    const QString after = ResidentText(position, position + kWordReach);
    qsizetype i = 0;
    while (i < after.size() && IsWordCharacter(after.at(i).unicode()))
        ++i;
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
    m_typing = false;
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
        m_typing = false;
        if (HasSelection())
            DeleteSelection();
        else if (m_caret > 0)
            ReplaceBytes(PreviousUnit(m_caret), m_caret - PreviousUnit(m_caret), {}, false);
    } else if (event->matches(QKeySequence::Delete)) {
        m_typing = false;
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
    m_typing = false;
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
        if (plainText || editKey) {
            event->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

// ---- Mouse ----

std::size_t TextView::PositionAtPoint(const QPoint& point, bool* atRowTextEnd) const
{
    // Rows above the viewport (a drag past its top) count as negative.
    const int y = point.y() - kMargin;
    const long long rowsDown = y >= 0 ? y / m_rowHeight : -((m_rowHeight - 1 - y) / m_rowHeight);
    const long long row = static_cast<long long>(FirstVisibleRow()) + rowsDown;
    if (row < 0)
        return 0;
    if (static_cast<std::size_t>(row) >= m_layout.RowCount())
        return m_layout.Size();
    const std::size_t position =
        m_layout.PositionAt(static_cast<std::size_t>(row), (point.x() - kMargin) / m_cellWidth);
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
        const int step = m_lastDragPoint.y() < 0 ? -1 : 1;
        verticalScrollBar()->setValue(verticalScrollBar()->value() + step);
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
        m_typing = false;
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
    case Qt::ImFont: return font();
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
        UpdateMetrics();
        UpdateColumns();
        viewport()->update();
    } else if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        BuildGlyphCells();
        viewport()->update();
    }
}

void TextView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    UpdateColumns();
}

void TextView::UpdateMetrics()
{
    const QFontMetricsF metrics(font());
    m_cellWidth = std::max<qreal>(1, metrics.horizontalAdvance(QLatin1Char('x')));
    m_rowHeight = std::max(1, static_cast<int>(std::ceil(metrics.lineSpacing())));
    m_ascent = static_cast<int>(std::ceil(metrics.ascent()));
    m_glyphAdvances.clear();
    // Printable ASCII goes straight to glyph runs, without shaping, when the
    // font has every glyph and gives each the cell's advance.
    m_rawFont = QRawFont::fromFont(font());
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
    BuildGlyphCells();
}

void TextView::BuildGlyphCells()
{
    if (!m_asciiGlyphsUsable) {
        m_glyphCells.Clear();
        return;
    }
    m_glyphCells.Build({m_rawFont, m_asciiGlyphs, m_cellWidth, m_rowHeight, m_ascent}, palette(),
                       viewport()->devicePixelRatioF());
}

// A new width wraps at once the rows in view and the rest a slice at a time
// between events (WrapMoreRows), once the width has held for a moment: a
// hand dragging the window's edge changes it at every frame. What was first
// in view stays first in view, or the end while the view follows it.
void TextView::UpdateColumns()
{
    const qreal usable = viewport()->width() - 2 * kMargin - 1;  // room for the caret after a full row
    const auto columns = static_cast<std::size_t>(std::max<qreal>(1, std::floor(usable / m_cellWidth)));
    const ViewTop top = TopOfView();
    if (columns != m_layout.Columns()) {
        m_layout.SetColumns(columns, top.atEnd ? m_layout.Size() : top.firstByte, VisibleRowCount() + 1);
        if (!m_layout.Placed())
            m_wrapTimer.start(kWrapDelayMs, this);
        viewport()->update();
    }
    UpdateScrollRange();
    ScrollBackTo(top);
}

// Where the view was put back last, unless the user or the text moved it
// since: a view that had to stop short of its first byte (the text below it
// grew shorter than the view) finds it again when there is room once more.
TextView::ViewTop TextView::TopOfView() const
{
    const QScrollBar* bar = verticalScrollBar();
    if (bar->value() == m_keptTopValue)
        return m_keptTop;
    return {m_followsEnd && bar->value() == bar->maximum(), m_layout.RowStart(FirstVisibleRow())};
}

void TextView::ScrollBackTo(const ViewTop& top)
{
    QScrollBar* bar = verticalScrollBar();
    const std::size_t byte = std::min(top.firstByte, m_layout.Size());
    bar->setValue(top.atEnd ? bar->maximum()
                            : static_cast<int>(std::min<std::size_t>(m_layout.CellOf(byte).row, INT_MAX)));
    m_keptTop = top;
    m_keptTopValue = bar->value();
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
    UpdateScrollRange();
    {
        const QSignalBlocker samePixels(verticalScrollBar());
        ScrollBackTo(top);
    }
    if (m_layout.RowStart(FirstVisibleRow()) != top.firstByte ||
        m_layout.RowStart(FirstVisibleRow() + VisibleRowCount()) != endOfView)
        viewport()->update();
}

std::size_t TextView::VisibleRowCount() const
{
    return static_cast<std::size_t>(std::max(1, (viewport()->height() - 2 * kMargin) / m_rowHeight));
}

std::size_t TextView::FirstVisibleRow() const { return static_cast<std::size_t>(verticalScrollBar()->value()); }

void TextView::UpdateScrollRange()
{
    const std::size_t rows = m_layout.RowCount();
    const std::size_t visible = VisibleRowCount();
    const std::size_t maximum = rows > visible ? rows - visible : 0;
    QScrollBar* bar = verticalScrollBar();
    bar->setRange(0, static_cast<int>(std::min<std::size_t>(maximum, INT_MAX)));
    bar->setPageStep(static_cast<int>(visible));
}

void TextView::EnsureRowVisible(std::size_t row)
{
    const std::size_t top = FirstVisibleRow();
    const std::size_t visible = VisibleRowCount();
    if (row < top)
        verticalScrollBar()->setValue(static_cast<int>(row));
    else if (row >= top + visible)
        verticalScrollBar()->setValue(static_cast<int>(row - visible + 1));
}

void TextView::ScrollToCaret() { EnsureRowVisible(CaretCell().row); }

void TextView::scrollContentsBy(int /*dx*/, int dy)
{
    // Rows that stay in view move as pixels; only the rows that come into view are painted.
    if (std::abs(dy) < static_cast<int>(VisibleRowCount()))
        viewport()->scroll(0, dy * m_rowHeight);
    else
        viewport()->update();
}

QRect TextView::RowsRect(std::size_t first, std::size_t end) const
{
    const std::size_t top = FirstVisibleRow();
    const std::size_t bottom = top + VisibleRowCount() + 1;
    first = std::max(first, top);
    end = std::min(end, bottom);
    if (first >= end)
        return {};
    const int y = kMargin + static_cast<int>(first - top) * m_rowHeight;
    return {0, y, viewport()->width(), static_cast<int>(end - first) * m_rowHeight};
}

QRect TextView::CaretRect() const
{
    const datapath::RowLayout::Cell cell = CaretCell();
    const std::size_t top = FirstVisibleRow();
    if (cell.row < top || cell.row > top + VisibleRowCount())
        return {};
    const int x = kMargin + static_cast<int>(std::floor(static_cast<qreal>(cell.column) * m_cellWidth));
    const int y = kMargin + static_cast<int>(cell.row - top) * m_rowHeight;
    return {x - 1, y, 3 + static_cast<int>(QFontMetricsF(font()).horizontalAdvance(m_preedit)), m_rowHeight};
}

// ---- Painting ----

void TextView::paintEvent(QPaintEvent* event)
{
    // The window may have moved to a screen of another pixel density.
    if (m_glyphCells.Usable() && m_glyphCells.DevicePixelRatio() != viewport()->devicePixelRatioF())
        BuildGlyphCells();
    QPainter painter(viewport());
    const QRect area = event->rect();
    const std::size_t top = FirstVisibleRow();
    const std::size_t first = top + static_cast<std::size_t>(std::max(0, area.top() - kMargin) / m_rowHeight);
    std::size_t end = std::min(m_layout.RowCount(),
                               top + static_cast<std::size_t>(std::max(0, area.bottom() - kMargin) / m_rowHeight) + 1);
    if (!m_store || first >= end)
        end = first;
    // Above and below the rows; each row fills its own background.
    const int rowsTop = kMargin + static_cast<int>(first - top) * m_rowHeight;
    const int rowsBottom = kMargin + static_cast<int>(end - top) * m_rowHeight;
    const QBrush background = viewport()->palette().brush(viewport()->backgroundRole());
    painter.fillRect(QRect(area.left(), area.top(), area.width(), rowsTop - area.top()), background);
    painter.fillRect(QRect(area.left(), rowsBottom, area.width(), area.bottom() + 1 - rowsBottom), background);
    if (first < end)
        PaintRows(painter, first, end);
    PaintCaret(painter);
}

// Paints the rows [first, end) whose bytes are in memory. Those that wait on
// the disk stay empty until the store has fetched them.
void TextView::PaintRows(QPainter& painter, std::size_t first, std::size_t end)
{
    const std::size_t top = FirstVisibleRow();
    const std::size_t from = m_layout.RowStart(first);
    std::string bytes;
    const bool allThere = m_store->ReadResident(from, m_layout.RowStart(end) - from, bytes);
    std::size_t missedFirst = end;
    std::size_t missedEnd = first;
    painter.setFont(font());
    const QBrush background = viewport()->palette().brush(viewport()->backgroundRole());
    std::string rowBytes;
    for (std::size_t row = first; row < end; ++row) {
        const std::size_t start = m_layout.RowStart(row);
        const std::size_t stop = m_layout.RowStart(row + 1);
        const int rowTop = kMargin + static_cast<int>(row - top) * m_rowHeight;
        const QRect rowRect(0, rowTop, viewport()->width(), m_rowHeight);
        std::string_view text;
        if (allThere) {
            text = std::string_view(bytes).substr(start - from, stop - start);
        } else if (m_store->ReadResident(start, stop - start, rowBytes)) {
            text = rowBytes;
        } else {
            painter.fillRect(rowRect, background);
            missedFirst = std::min(missedFirst, row);
            missedEnd = row + 1;
            continue;
        }
        // A row copied from the glyph cells covers its text; around it, and
        // under a row drawn glyph by glyph, the background.
        const int covered = PaintRowFromCells(painter, text, start, rowTop);
        if (covered > 0) {
            painter.fillRect(QRect(0, rowTop, kMargin, m_rowHeight), background);
            painter.fillRect(QRect(kMargin + covered, rowTop, rowRect.width() - kMargin - covered, m_rowHeight),
                             background);
        } else {
            painter.fillRect(rowRect, background);
            if (!text.empty())
                PaintRow(painter, text, start, rowTop + m_ascent);
        }
    }
    if (missedFirst < missedEnd)
        FetchRows(m_layout.RowStart(missedFirst), m_layout.RowStart(missedEnd) - m_layout.RowStart(missedFirst));
}

// Asks the store for spilled rows, one fetch at a time. A fetch that ended
// without bringing them (a read of the disk failed) is not asked again by the
// paint right after it.
void TextView::FetchRows(std::size_t from, std::size_t length)
{
    if (m_fetching || (from == m_missedFrom && length == m_missedLength))
        return;
    m_fetching = true;
    m_missedFrom = from;
    m_missedLength = length;
    m_store->Prefetch(from, length, [relay = m_relay] {
        std::lock_guard lock(relay->mutex);
        if (relay->view)
            QMetaObject::invokeMethod(relay->view, &TextView::OnFetched, Qt::QueuedConnection);
    });
}

void TextView::OnFetched()
{
    m_fetching = false;
    viewport()->update();
}

void TextView::PaintCaret(QPainter& painter)
{
    const datapath::RowLayout::Cell cell = CaretCell();
    const std::size_t top = FirstVisibleRow();
    if (cell.row < top || cell.row > top + VisibleRowCount() + 1)
        return;
    const qreal x = kMargin + static_cast<qreal>(cell.column) * m_cellWidth;
    const qreal y = kMargin + static_cast<qreal>(cell.row - top) * m_rowHeight;
    if (!m_preedit.isEmpty()) {
        // What the input method is composing, underlined at the caret; not in the text yet.
        const QFontMetricsF metrics(font());
        painter.setPen(palette().color(QPalette::Text));
        painter.fillRect(QRectF(x, y, metrics.horizontalAdvance(m_preedit), m_rowHeight), palette().base());
        painter.drawText(QPointF(x, y + m_ascent), m_preedit);
        painter.drawLine(QPointF(x, y + m_rowHeight - 1),
                         QPointF(x + metrics.horizontalAdvance(m_preedit), y + m_rowHeight - 1));
        const qreal caretX = x + metrics.horizontalAdvance(m_preedit.left(m_preeditCursor));
        painter.fillRect(QRectF(caretX, y, 1, m_rowHeight), palette().color(QPalette::Text));
        return;
    }
    if (hasFocus() && m_caretShown)
        painter.fillRect(QRectF(std::floor(x), y, 1, m_rowHeight), palette().color(QPalette::Text));
}

// A row of printable ASCII and line breaks, copied from the glyph cells: the
// width in pixels it covers from the left margin on. 0, having painted
// nothing, for an empty row and for any other.
int TextView::PaintRowFromCells(QPainter& painter, std::string_view bytes, std::size_t rowStart, int top)
{
    if (!m_glyphCells.Usable() || bytes.empty())
        return 0;
    const std::size_t low = std::min(m_caret, m_anchor);
    const std::size_t high = std::max(m_caret, m_anchor);
    m_rowCells.clear();
    for (std::size_t i = 0; i < bytes.size();) {
        const TextUnit unit = UnitAt(bytes, i);
        const auto b = static_cast<std::uint8_t>(bytes[i]);
        if (!unit.IsLineBreak() && (unit.bytes != 1 || !GlyphCells::IsCellCode(b)))
            return 0;
        const std::size_t position = rowStart + i;
        m_rowCells.push_back({unit.IsLineBreak() ? std::uint8_t{' '} : b, position >= low && position < high});
        i += unit.bytes;
    }
    return m_glyphCells.PaintRow(painter, QPoint(kMargin, top), m_rowCells);
}

void TextView::PaintRow(QPainter& painter, std::string_view bytes, std::size_t rowStart, qreal baseline)
{
    const qreal top = baseline - m_ascent;
    const std::size_t low = std::min(m_caret, m_anchor);
    const std::size_t high = std::max(m_caret, m_anchor);
    const QColor textColor = palette().color(QPalette::Text);
    const QColor selectedColor = palette().color(QPalette::HighlightedText);

    // Printable ASCII, gathered into two glyph runs: plain and selected.
    QList<quint32> glyphs[2];
    QList<QPointF> positions[2];
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const TextUnit unit = UnitAt(bytes, i);
        const std::size_t position = rowStart + i;
        const bool selected = position >= low && position < high;
        const qreal x = kMargin + static_cast<qreal>(column) * m_cellWidth;
        const int cells = unit.IsLineBreak() ? 1 : unit.cells;
        if (selected)
            painter.fillRect(QRectF(x, top, cells * m_cellWidth, m_rowHeight), palette().highlight());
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

void TextView::DrawGlyph(QPainter& painter, char16_t glyph, qreal x, qreal baseline, int cells)
{
    auto it = m_glyphAdvances.constFind(glyph);
    if (it == m_glyphAdvances.cend())
        it = m_glyphAdvances.insert(glyph, QFontMetricsF(font()).horizontalAdvance(QChar(glyph)));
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

// ---- Accessibility ----

// Assistive tools read what was inserted (received text, what the user typed
// or pasted) from the notices; other changes reach them through the text they
// read again. Received text comes in batches, up to twenty refreshes a second,
// and the owner may hand over several before the window draws again: the tools
// hear one notice with the text of all of them, and one of the caret, at the
// next pass of the event loop.

void TextView::NoteInserted(std::size_t from, std::size_t to)
{
    if (!QAccessible::isActive() || to <= from)
        return;
    if (!m_pendingText.IsEmpty() && m_pendingText.to != from)
        SendPendingText();
    if (m_pendingText.IsEmpty())
        m_pendingText = {from, to, {}, false};
    else
        m_pendingText.to = to;
    PostAccessibleNotices();
}

// The owner changed the store from `from` on; it held `oldSize` bytes before.
void TextView::NoteStoreChanged(std::size_t from, std::size_t oldSize)
{
    if (!QAccessible::isActive() || !m_store)
        return;
    if (m_pendingText.reset) {
        m_pendingText.to = m_layout.Size();  // the whole text is news already
        PostAccessibleNotices();
        return;
    }
    if (!m_pendingText.IsEmpty() && from < m_pendingText.to) {
        // Gathered text that the owner replaced is no longer there to tell.
        if (from <= m_pendingText.from)
            m_pendingText = {};
        else
            m_pendingText.to = from;
    }
    if (from < oldSize)
        return;  // replaced, not appended: the tools read it again
    if (!m_pendingText.IsEmpty() && m_pendingText.to == oldSize) {
        m_pendingText.to = m_layout.Size();
        PostAccessibleNotices();
        return;
    }
    // The first bytes may complete the last unit (the LF of a CR, the trail of
    // a lead byte): that unit read otherwise before, and the notice says so.
    const std::size_t start = m_layout.UnitStart(oldSize);
    if (start == oldSize) {
        NoteInserted(oldSize, m_layout.Size());
        return;
    }
    SendPendingText();
    NoteInserted(start, m_layout.Size());
    std::string bytes;
    if (!m_pendingText.IsEmpty())
        m_pendingText.replaced =
            m_store->ReadResident(start, oldSize - start, bytes) ? Decode(bytes) : QString(QChar(kAwaitedCharacter));
}

void TextView::NoteStoreReset()
{
    m_pendingText = {};
    m_announcedCaret = SIZE_MAX;  // a new text: where the caret stands is news too
    m_announcedAnchor = SIZE_MAX;
    if (!QAccessible::isActive())
        return;
    m_pendingText = {0, m_layout.Size(), {}, true};
    PostAccessibleNotices();
}

// Only an insertion at the end of the gathered text joins it; any other edit is
// told after what came before it, so that the tools' offsets stay right.
// Returns what the notice of the removal will say went, read while it is
// still there: from memory, a blank for each character on the disk.
QString TextView::NoteBeforeEdit(std::size_t position, std::size_t length)
{
    if (!m_pendingText.IsEmpty() && (length > 0 || position != m_pendingText.to))
        SendPendingText();
    if (!QAccessible::isActive() || length > kMaxNoticeBytes)
        return {};
    return ResidentText(position, position + length);
}

void TextView::NotifyAccessibleRemove(std::size_t unit, const QString& removed)
{
    if (!QAccessible::isActive() || removed.isEmpty())
        return;
    QAccessibleTextRemoveEvent event(this, static_cast<int>(std::min<std::size_t>(unit, INT_MAX)), removed);
    QAccessible::updateAccessibility(&event);
}

void TextView::PostAccessibleNotices()
{
    if (!QAccessible::isActive() || m_noticesPosted)
        return;
    m_noticesPosted = true;
    QMetaObject::invokeMethod(this, &TextView::SendAccessibleNotices, Qt::QueuedConnection);
}

void TextView::SendAccessibleNotices()
{
    m_noticesPosted = false;
    SendPendingText();
    if (!QAccessible::isActive())
        return;
    const std::size_t caret = m_layout.UnitIndexOf(m_caret);
    const std::size_t anchor = m_layout.UnitIndexOf(m_anchor);
    const auto offset = [](std::size_t unit) { return static_cast<int>(std::min<std::size_t>(unit, INT_MAX)); };
    // A selection made or changed (a match found, a word double-clicked) is
    // news of its own; a caret that moved with nothing selected before or
    // after is a caret move only.
    const bool selected = caret != anchor || m_announcedCaret != m_announcedAnchor;
    if (selected && (caret != m_announcedCaret || anchor != m_announcedAnchor)) {
        QAccessibleTextSelectionEvent event(this, offset(std::min(caret, anchor)), offset(std::max(caret, anchor)));
        event.setCursorPosition(offset(caret));
        QAccessible::updateAccessibility(&event);
    }
    m_announcedAnchor = anchor;
    if (caret == m_announcedCaret)
        return;
    m_announcedCaret = caret;
    QAccessibleTextCursorEvent event(this, offset(caret));
    QAccessible::updateAccessibility(&event);
}

// A text longer than kMaxNoticeBytes is not told: no tool reads out that
// much at once, and a flood would cost the window's thread and the bus.
void TextView::SendPendingText()
{
    const PendingText pending = std::exchange(m_pendingText, {});
    if (pending.IsEmpty() || !QAccessible::isActive())
        return;
    const std::size_t to = std::min(pending.to, m_layout.Size());
    const QString text =
        to > pending.from && to - pending.from <= kMaxNoticeBytes ? TextForTools(pending.from, to) : QString();
    const int unit = static_cast<int>(std::min<std::size_t>(m_layout.UnitIndexOf(pending.from), INT_MAX));
    if (pending.reset) {
        QAccessibleTextUpdateEvent event(this, 0, QString(), text);
        QAccessible::updateAccessibility(&event);
    } else if (text.isEmpty()) {
        return;
    } else if (!pending.replaced.isEmpty()) {
        QAccessibleTextUpdateEvent event(this, unit, pending.replaced, text);
        QAccessible::updateAccessibility(&event);
    } else {
        QAccessibleTextInsertEvent event(this, unit, text);
        QAccessible::updateAccessibility(&event);
    }
}

// What tools read comes from memory: text on the disk reads as blanks, one
// per character, so that every answer has the length its offsets say. The
// view fetches that text for them, one answer at a time, and tells them when
// it came: an update of the answer's range from the blanks to the text, or,
// for more than a notice holds, an update without text, after which they read
// it again. Only the latest few answers wait; a change of the text they cover
// is told as any change is, and they wait no more.
QString TextView::TextForTools(std::size_t from, std::size_t to)
{
    bool complete = false;
    const QString text = ResidentText(from, to, &complete);
    if (complete)
        return text;
    const auto same = [from, to](const OwedText& owed) { return owed.from == from && owed.to == to; };
    if ((m_owedInFlight && same(*m_owedInFlight)) || std::any_of(m_owedTexts.begin(), m_owedTexts.end(), same))
        return text;
    if (m_owedTexts.size() == kMaxOwedTexts)
        m_owedTexts.pop_front();
    m_owedTexts.push_back({from, to, to - from <= kMaxNoticeBytes ? text : QString()});
    FetchOwedText();
    return text;
}

void TextView::FetchOwedText()
{
    if (m_owedInFlight || m_owedTexts.empty())
        return;
    m_owedInFlight = std::move(m_owedTexts.front());
    m_owedTexts.pop_front();
    AwaitFetch(m_owedInFlight->from, m_owedInFlight->to, [this](bool current) {
        if (current)
            TellFetchedText();
        m_owedInFlight.reset();
        FetchOwedText();
    });
}

void TextView::TellFetchedText()
{
    if (!QAccessible::isActive())
        return;
    const OwedText& owed = *m_owedInFlight;
    const int unit = static_cast<int>(std::min<std::size_t>(m_layout.UnitIndexOf(owed.from), INT_MAX));
    if (owed.to - owed.from > kMaxNoticeBytes) {
        QAccessibleTextUpdateEvent event(this, unit, QString(), QString());
        QAccessible::updateAccessibility(&event);
        return;
    }
    const QString text = ResidentText(owed.from, owed.to);
    if (text == owed.answered)
        return;
    QAccessibleTextUpdateEvent event(this, unit, owed.answered, text);
    QAccessible::updateAccessibility(&event);
}

}  // namespace ui
