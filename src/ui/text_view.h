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
// Every cell is one column of a fixed grid whose width is the advance of an
// ASCII character in the view's font; a two-byte character takes two cells.
// Rows wrap at the viewport's width. Control bytes show as their pictures (a
// lone CR as the symbol for carriage return).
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
#pragma once

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QClipboard>
#include <QHash>
#include <QPixmap>
#include <QPointer>
#include <QRawFont>
#include <QRect>
#include <QScrollBar>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datapath/receive_store.h"
#include "datapath/row_layout.h"
#include "ui/glyph_cells.h"

class QAction;
class QMenu;

namespace ui {

// What a word is, for a double-click, Ctrl+arrows and screen readers alike:
// letters, digits and '_', looked for at most kWordReach characters on either
// side of a position.
inline constexpr std::size_t kWordReach = 512;
bool IsWordCharacter(QChar c);

// The view's scroll bar: draws itself again only when what it shows changed
// (its handle, its being at an end, its state, size or palette), not at every
// change of the range; between those, a paint puts back the last drawing.
class TextViewScrollBar : public QScrollBar {
    Q_OBJECT

public:
    explicit TextViewScrollBar(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Look {
        QRect handle;
        bool atMinimum = false;
        bool atMaximum = false;
        QRect rect;
        int state = 0;
        qint64 palette = 0;
        const void* style = nullptr;
        qreal ratio = 1;
        bool operator==(const Look& other) const = default;
    };

    Look m_look;
    QPixmap m_cache;
};

class TextView : public QAbstractScrollArea {
    Q_OBJECT

public:
    // Larger selections are not copied: the clipboard would need a second copy of them in memory.
    static constexpr std::size_t kMaxCopyBytes = 64 * 1024 * 1024;
    // A change larger than this reaches assistive tools through the text they
    // read again, not as the text of a notice: more than a few pages in one
    // refresh is more than anyone listens to.
    static constexpr std::size_t kMaxNoticeBytes = 16 * 1024;
    // What a character reads as to assistive tools while its bytes wait on the
    // disk: a blank, which they pass over without a word.
    static constexpr char16_t kAwaitedCharacter = u' ';

    explicit TextView(QWidget* parent = nullptr);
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
    qreal CellWidth() const { return m_cellWidth; }
    int RowHeight() const { return m_rowHeight; }

    // The edits of the context menu and of their keys.
    void SelectAll();
    void Copy();
    void Cut();
    void Paste();
    void DeleteSelection();
    void Undo();
    void Redo();
    bool IsUndoAvailable() const { return !m_readOnly && !m_undo.empty(); }
    bool IsRedoAvailable() const { return !m_readOnly && !m_redo.empty(); }
    // An item of the owner's, put at the end of the context menu.
    void AddContextAction(QAction* action);

    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

signals:
    // After every edit the user made: typing, a line break, paste, cut,
    // delete, undo, redo, a commit of the input method, an assistive tool's.
    void userEdited();
    // The user went to the end of the text by key (Ctrl+End).
    void wentToEnd();

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;

private:
    friend class TextViewAccessible;
    struct FetchRelay;

    static constexpr int kMargin = 2;  // pixels around the rows
    // Segments of the layout wrapped anew in one pass of the event loop after
    // a change of width: a millisecond or two.
    static constexpr std::size_t kWrapSlice = 256 * 1024;
    static constexpr int kWrapDelayMs = 100;  // before the first slice

    // One edit, enough to take it back: the bytes now at [position, position +
    // insertedLength) were `removed` before.
    struct Edit {
        std::size_t position = 0;
        std::size_t insertedLength = 0;
        datapath::TextSlice removed;
    };

    // Editing.
    void ReplaceSelection(const QString& text);
    void ReplaceBytes(std::size_t position, std::size_t length, const std::string& bytes, bool mergeTyping);
    void ApplyEdit(std::deque<Edit>& from, std::deque<Edit>& to);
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
    void UpdateMetrics();
    void UpdateColumns();
    // Where the view stands, to stand there again once its rows are wrapped anew.
    struct ViewTop {
        bool atEnd = false;         // following the end, and at it
        std::size_t firstByte = 0;  // of the first row in view
    };
    ViewTop TopOfView() const;
    void ScrollBackTo(const ViewTop& top);
    void WrapMoreRows();
    void UpdateScrollRange();
    void ScrollToCaret();
    void EnsureRowVisible(std::size_t row);
    std::size_t PositionAtPoint(const QPoint& viewportPoint, bool* atRowTextEnd = nullptr) const;
    QRect RowsRect(std::size_t first, std::size_t end) const;  // viewport coordinates
    QRect CaretRect() const;                                   // viewport coordinates

    // Painting.
    void PaintRows(QPainter& painter, std::size_t first, std::size_t end);
    void PaintRow(QPainter& painter, std::string_view bytes, std::size_t rowStart, qreal baseline);
    int PaintRowFromCells(QPainter& painter, std::string_view bytes, std::size_t rowStart, int top);
    void BuildGlyphCells();
    void PaintCaret(QPainter& painter);
    void DrawGlyph(QPainter& painter, char16_t glyph, qreal x, qreal baseline, int cells);
    void FetchRows(std::size_t from, std::size_t length);
    void OnFetched();
    void RestartBlink();

    QMenu* CreateContextMenu();

    // What assistive tools are told. Insertions and caret moves are gathered
    // and told at the next pass of the event loop: one notice of each however
    // many changes came before it. A removal is told at once, after what was
    // gathered before it.
    void NoteInserted(std::size_t from, std::size_t to);
    void NoteStoreChanged(std::size_t from, std::size_t oldSize);
    void NoteStoreReset();
    QString NoteBeforeEdit(std::size_t position, std::size_t length);
    void NotifyAccessibleRemove(std::size_t unit, const QString& removed);
    void PostAccessibleNotices();
    void SendAccessibleNotices();
    void SendPendingText();
    QString TextForTools(std::size_t from, std::size_t to);
    void FetchOwedText();
    void TellFetchedText();

    datapath::ReceiveStore* m_store = nullptr;
    datapath::RowLayout m_layout;
    bool m_followsEnd = false;
    bool m_readOnly = false;
    bool m_userModified = false;
    std::size_t m_caret = 0;
    std::size_t m_anchor = 0;
    bool m_caretAtRowEnd = false;  // shown at the end of a wrapped row, not the start of the next
    qreal m_desiredColumn = -1;    // column kept by Up and Down, -1 for none
    std::deque<Edit> m_undo;
    std::deque<Edit> m_redo;
    bool m_typing = false;  // the last edit was typing that the next keystroke may extend
    QString m_preedit;
    int m_preeditCursor = 0;

    qreal m_cellWidth = 6;
    int m_rowHeight = 12;
    int m_ascent = 10;
    QRawFont m_rawFont;
    quint32 m_asciiGlyphs[128] = {};
    bool m_asciiGlyphsUsable = false;
    GlyphCells m_glyphCells;                   // printable ASCII drawn once per font and palette
    std::vector<GlyphCells::Cell> m_rowCells;  // the row being painted from them
    QHash<char16_t, qreal> m_glyphAdvances;

    QBasicTimer m_blinkTimer;
    bool m_caretShown = true;
    QBasicTimer m_wrapTimer;  // wraps the rows left after a change of width
    ViewTop m_keptTop;        // where the view was put back after a change of size
    int m_keptTopValue = -1;  // at this scroll value; at another, the view was moved since
    QBasicTimer m_dragScrollTimer;
    QPoint m_lastDragPoint;
    bool m_dragging = false;

    // Text inserted (or, after a reset, the whole text) that assistive tools
    // have not been told of yet: bytes [from, to) of the store as it is now.
    struct PendingText {
        std::size_t from = SIZE_MAX;  // SIZE_MAX: nothing pending
        std::size_t to = 0;
        QString replaced;    // the reading of a unit that the insertion completed (a CR before its LF)
        bool reset = false;  // the whole text was replaced
        bool IsEmpty() const { return from == SIZE_MAX; }
    };
    PendingText m_pendingText;
    bool m_noticesPosted = false;
    std::size_t m_announcedCaret = SIZE_MAX;   // the caret offset tools were last told
    std::size_t m_announcedAnchor = SIZE_MAX;  // and the selection's other end

    // Fetching spilled rows: the store calls back on its own thread, through
    // the relay, which forgets the view when it goes.
    std::shared_ptr<FetchRelay> m_relay;
    bool m_fetching = false;
    std::size_t m_missedFrom = SIZE_MAX;  // the rows the last fetch was for, not asked again at once
    std::size_t m_missedLength = 0;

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

    // Answers to assistive tools that held blanks for text on the disk: the
    // view fetches that text, one answer at a time, and tells the tools when
    // it came. `answered` is what they were given (empty when too long for a
    // notice).
    struct OwedText {
        std::size_t from = 0;
        std::size_t to = 0;
        QString answered;
    };
    static constexpr std::size_t kMaxOwedTexts = 8;  // past that the oldest goes untold
    std::deque<OwedText> m_owedTexts;
    std::optional<OwedText> m_owedInFlight;

    std::vector<QPointer<QAction>> m_contextActions;
};

}  // namespace ui
