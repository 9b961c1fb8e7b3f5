// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The window's text panes: a view of a byte store that paints only the rows it
// shows, straight from the store, and edits the store in place.
//
// The received text can grow to gigabytes (most of it spilled to disk), so
// the view keeps no copy of its text: a RowLayout says where each row starts,
// and a paint reads the bytes of the visible rows, once, from memory only.
// Rows whose bytes wait on the disk are drawn empty for a moment while the
// store fetches them on its own thread; the view paints again when they are
// there. The text it reads for words, for assistive tools and for its owner
// comes from memory too: what needs text on the disk (a word to select, a
// text asked for) waits for the store to fetch it, a frame or so, and tools
// read blanks until then. A copy of spilled text is read on a thread of the
// pool.
//
// Rows wrap at the viewport's width. The view wires its rooms together:
// RowPainter draws the rows (row_painter.h), text_decoding.h says what bytes
// read as, EditHistory keeps what the user can take back, word_rule.h says
// what a word is, TextViewNotices tells assistive tools of changes and
// TextViewAccessible answers them; TextViewScrollBar is its scroll bar.
//
// Whatever the user types, pastes or deletes goes into the store at once as
// code page 936 bytes (a character the code page cannot hold becomes "?"; a
// line break is CR LF), so the store is always what the pane shows and there
// is nothing to copy between the two. The view says so with userEdited(); what
// the edited store means is its owner's business. When the owner changes the
// store, it tells the view (StoreChanged, StoreReset), which lays out again
// from the first changed byte and repaints only the rows that changed.
//
// Keys as in any pane of a dialog: Enter is left to the dialog (its default
// button), Ctrl+Enter makes a line break, Tab and Shift+Tab move the focus on.
// Ctrl+= (or Ctrl++), Ctrl+-, Ctrl+0 and Ctrl with the wheel ask the owner for
// another size of text (zoomRequested); the owner sets it (SetTextPixelSize).
//
// A pane of received text can show when its rows arrived, in a column at
// their left (time_column.h): pointing at a row tells the full date and time
// and the byte's offset, and assistive tools read the caret row's time in the
// pane's description. The column is drawn beside the text, never part of it.
#pragma once

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QClipboard>
#include <QPointer>
#include <QRect>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "datapath/clock.h"
#include "datapath/receive_store.h"
#include "datapath/row_layout.h"
#include "ui/edit_history.h"
#include "ui/row_painter.h"
#include "ui/text_decoding.h"
#include "ui/text_view_notices.h"

class QAction;
class QMenu;

namespace ui {

class TextViewScrollBar;

class TextView : public QAbstractScrollArea {
    Q_OBJECT

public:
    // Larger selections are not copied: the clipboard would need a second copy of them in memory.
    static constexpr std::size_t kMaxCopyBytes = 64 * 1024 * 1024;
    // Assistive tools hear of larger changes through the text they read again.
    static constexpr std::size_t kMaxNoticeBytes = TextViewNotices::kMaxNoticeBytes;
    // What a character on the disk reads as to assistive tools (text_decoding.h).
    static constexpr char16_t kAwaitedCharacter = ui::kAwaitedCharacter;

    // Another size of text, as the user asks for it.
    enum class Zoom { In, Out, Reset };
    Q_ENUM(Zoom)

    // `clock` paces the scroll bar's moves while the view follows the end.
    explicit TextView(QWidget* parent = nullptr, const datapath::Clock& clock = datapath::SystemClock::Instance());
    ~TextView() override;

    // The text it shows and edits; not owned, and must outlive the view's use
    // of it. Null shows nothing.
    void SetStore(datapath::ReceiveStore* store);
    // A view that follows the end (a log) puts the caret at the end and
    // scrolls there whenever the store changes; one that does not keeps both.
    void SetFollowsEnd(bool follows);
    // Read-only: no edits, by key, menu, input method or assistive tool;
    // moving the caret, selecting and copying still work.
    void SetReadOnly(bool readOnly);
    bool IsReadOnly() const { return m_readOnly; }

    // The owner changed the store from byte `from` on (appended to it,
    // replaced text from there): lays out again from there. Edits the user
    // made after `from` can no longer be undone.
    void StoreChanged(std::size_t from);
    // The owner replaced the whole text: no undo history, no user edits; the
    // caret at the end (following the end) or at the start.
    void StoreReset();

    // Whether the user edited the text since the last StoreReset or ClearUserModified.
    bool IsUserModified() const { return m_userModified; }
    void ClearUserModified() { m_userModified = false; }

    // Gives `then` the text of the byte positions [from, to) on this thread:
    // at once when its bytes are in memory, else once the store has fetched
    // them. An empty text when they could not be read back or the text there
    // changed meanwhile; nothing after the view has gone.
    void RequestText(std::size_t from, std::size_t to, std::function<void(const QString&)> then);
    const datapath::RowLayout& Layout() const { return m_layout; }

    // Caret and selection, in byte positions of the store.
    std::size_t CaretPosition() const { return m_caret; }
    std::size_t AnchorPosition() const { return m_anchor; }
    bool HasSelection() const { return m_caret != m_anchor; }
    void SetSelection(std::size_t anchor, std::size_t caret);
    void MoveCaretToEnd();
    // Selects [from, to) with the caret at `to`, and scrolls so that the
    // selection is in view: its start, when it is taller than the viewport.
    void ShowRange(std::size_t from, std::size_t to);

    // Rows and cells, as the viewport shows them.
    std::size_t FirstVisibleRow() const;
    std::size_t VisibleRowCount() const;
    qreal CellWidth() const { return m_rowPainter.CellWidth(); }
    int RowHeight() const { return m_rowPainter.RowHeight(); }

    // The text drawn `pixels` high (its font's pixel size) in the view's own
    // font; 0 for that font as it is. The rows wrap again; the text, the caret
    // and the selection stay, and so does the first row in view (or the end,
    // while the view follows it and shows it), and a caret or a selection that
    // was in view stays in view.
    void SetTextPixelSize(int pixels);
    // The pixel size the text is drawn at.
    int TextPixelSize() const;

    // The edits of the context menu and of their keys.
    void SelectAll();
    void Copy();
    void Cut();
    void Paste();
    void DeleteSelection();
    void Undo();
    void Redo();
    bool IsUndoAvailable() const { return !m_readOnly && m_history.Can(EditHistory::Step::Undo); }
    bool IsRedoAvailable() const { return !m_readOnly && m_history.Can(EditHistory::Step::Redo); }
    // An item of the owner's, put at the end of the context menu.
    void AddContextAction(QAction* action);

    // The column of arrival times at the rows' left, hidden at first. The
    // rows wrap again to the room left to them.
    void SetArrivalTimesShown(bool shown);
    bool ArrivalTimesShown() const { return m_rowPainter.TimesShown(); }
    // What the column shows for `row` now: the time of day its first byte
    // arrived at, or nothing (the column hidden, the row typed, its time not
    // read from the disk yet).
    QString TimeShownAt(std::size_t row) const;
    // Where the rows' text begins, in the viewport's pixels.
    qreal TextLeft() const { return m_rowPainter.TextLeft(); }

    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

signals:
    // After every edit the user made: typing, a line break, paste, cut,
    // delete, undo, redo, a commit of the input method, an assistive tool's.
    void userEdited();
    // The user went to the end of the text by key (Ctrl+End).
    void wentToEnd();
    // The user asked for larger or smaller text, or the usual size, by key or
    // by wheel; one signal per step.
    void zoomRequested(ui::TextView::Zoom zoom);

protected:
    bool event(QEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;

private:
    friend class TextViewAccessible;
    friend class TextViewNotices;
    struct FetchRelay;

    static constexpr int kMargin = RowPainter::kMargin;
    // Segments of the layout wrapped anew in one pass of the event loop after
    // a change of width, a millisecond or two; and beside the rows in view at
    // the change itself, a fraction of a millisecond.
    static constexpr std::size_t kWrapSlice = 256 * 1024;
    static constexpr std::size_t kWrapAtOnce = 16 * 1024;
    static constexpr int kWrapDelayMs = 100;  // before the first slice

    // Editing.
    void ReplaceSelection(const QString& text);
    void ReplaceBytes(std::size_t position, std::size_t length, const std::string& bytes, bool mergeTyping);
    void ApplyEdit(EditHistory::Step step);
    void AfterUserEdit(std::size_t changedFrom, std::size_t caret);
    void Relayout(std::size_t changedFrom);
    bool CopySelection(QClipboard::Mode mode);

    // Reading without waiting for the disk.
    QString ResidentText(std::size_t from, std::size_t to, bool* complete = nullptr) const;
    std::uint64_t AwaitFetch(std::size_t from, std::size_t to, std::function<void(bool current)> run);
    void OnAwaitedFetch(std::uint64_t id);
    void TextChangedFrom(std::size_t from);

    // Moving the caret.
    void MoveCaret(std::size_t position, bool extend, bool keepColumn = false, bool atRowEnd = false);
    bool IsSoftRowEnd(std::size_t position) const;
    datapath::RowLayout::Cell CaretCell() const;
    std::size_t PositionAbove(std::size_t position, std::ptrdiff_t rows);
    std::size_t WordStart(std::size_t position) const;
    std::size_t WordEnd(std::size_t position) const;
    void AtWord(std::size_t position, std::function<void()> move);
    void CancelWordMove();
    std::size_t NextUnit(std::size_t position) const;
    std::size_t PreviousUnit(std::size_t position) const;
    bool HandleMoveKey(QKeyEvent* event);
    bool HandleEditKey(QKeyEvent* event);
    bool HandleLineBreakKey(QKeyEvent* event);

    // Geometry.
    QFont TextFont() const;
    void ApplyTextFont();
    bool IsRowInView(std::size_t row) const;
    void UpdateColumns();
    // Where the view stands, to stand there again once its rows are wrapped anew.
    struct ViewTop {
        bool atEnd = false;         // following the end, and at it
        std::size_t firstByte = 0;  // of the first row in view
    };
    ViewTop TopOfView() const;
    void ScrollBackTo(const ViewTop& top, bool sameRows);
    void WrapMoreRows();
    void UpdateScrollRange();
    std::size_t LastTopRow() const;
    void ScrollTo(std::size_t top);
    void MoveRowsTo(std::size_t top);
    void ShowPlaceOnScrollBar();
    void ScrollToCaret();
    void EnsureRowVisible(std::size_t row);
    std::size_t PositionAtPoint(const QPoint& viewportPoint, bool* atRowTextEnd = nullptr) const;
    QRect RowsRect(std::size_t first, std::size_t end) const;  // viewport coordinates
    QRect CaretRect() const;                                   // viewport coordinates

    // Painting.
    void PaintCaret(QPainter& painter);
    void FetchRows(std::size_t from, std::size_t length);
    void OnFetched();
    void ForgetFetchedRanges();
    void RestartBlink();

    // Arrival times.
    struct FetchGate;
    void FetchTimes(FetchGate& gate, std::size_t from, std::size_t length);
    void OnTimesFetched(FetchGate& gate);
    std::optional<std::size_t> ByteAtPoint(const QPoint& viewportPoint) const;
    void ShowArrivalTip(const QPoint& viewportPoint, const QPoint& globalPoint, bool fetch);
    QString ArrivalWords(std::size_t position, FetchGate* fetchWith);
    // The caret row's time as assistive tools read it in the description; empty while the column is hidden.
    QString CaretRowArrivalForTools();

    QMenu* CreateContextMenu();

    // What assistive tools read (through TextViewAccessible).
    QString TextForTools(std::size_t from, std::size_t to) { return m_notices.TextToAnswer(from, to); }

    datapath::ReceiveStore* m_store = nullptr;
    datapath::RowLayout m_layout;
    bool m_followsEnd = false;
    bool m_readOnly = false;
    bool m_userModified = false;
    std::size_t m_caret = 0;
    std::size_t m_anchor = 0;
    std::size_t m_topRow = 0;      // the row at the top of the viewport; the scroll bar may lag behind
    bool m_caretAtRowEnd = false;  // shown at the end of a wrapped row, not the start of the next
    qreal m_desiredColumn = -1;    // column kept by Up and Down, -1 for none
    EditHistory m_history;
    QString m_preedit;
    int m_preeditCursor = 0;

    RowPainter m_rowPainter;
    int m_textPixels = 0;  // 0: the view's font as it is
    int m_zoomWheel = 0;   // how far the wheel turned towards the next step of zoom
    TextViewScrollBar* m_scrollBar = nullptr;

    QBasicTimer m_blinkTimer;
    bool m_caretShown = true;
    QBasicTimer m_wrapTimer;  // wraps the rows left after a change of width
    ViewTop m_keptTop;        // where the view was put back after a change of size
    std::size_t m_shownLastTopRow = 0;    // the last top row when the view last stood still
    std::size_t m_keptTopRow = SIZE_MAX;  // at this top row; at another, the view was moved since
    QBasicTimer m_dragScrollTimer;
    QPoint m_lastDragPoint;
    bool m_dragging = false;

    TextViewNotices m_notices{*this};

    // Fetching spilled rows: the store calls back on its own thread, through
    // the relay, which forgets the view when it goes.
    std::shared_ptr<FetchRelay> m_relay;
    // One fetch of rows, and one of their times, at a time; the range a fetch
    // was for is not asked again at once (a read of the disk that failed
    // would be asked again at every paint), until the text changes.
    struct FetchGate {
        bool fetching = false;
        std::size_t lastFrom = SIZE_MAX;
        std::size_t lastLength = 0;
        // True when a fetch of [from, from + length) is to start now.
        bool Begin(std::size_t from, std::size_t length);
        void Forget() { lastFrom = SIZE_MAX; }
    };
    FetchGate m_rowFetch;
    FetchGate m_timeFetch;       // the times of rows in view
    FetchGate m_pointTimeFetch;  // the time of the caret's row or of the byte pointed at

    // The arrival tip last shown: where it was asked for, in the viewport
    // and on the screen, and what it said.
    struct ShownTip {
        QPoint point;
        QPoint globalPoint;
        QString text;
    };
    std::optional<ShownTip> m_tipAt;

    // Work that waits for the store to fetch the bytes before `to`; it runs
    // with `current` false when the text there changed or newer work took its
    // place.
    struct Waiter {
        std::uint64_t id = 0;
        std::size_t to = 0;
        bool current = true;
        std::function<void(bool current)> run;
    };
    std::vector<Waiter> m_waiters;
    std::uint64_t m_lastWaiter = 0;
    std::uint64_t m_wordMove = 0;  // the waiter of a word selection or move by key; 0 for none

    std::vector<QPointer<QAction>> m_contextActions;
};

}  // namespace ui
