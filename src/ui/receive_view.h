// The receive pane: a view of the received text that paints only the rows it
// shows, straight from the store, and edits the store in place.
//
// The received text can grow to gigabytes (most of it spilled to disk), so
// the view keeps no copy of it: a RowLayout says where each row starts, and a
// paint reads the bytes of the visible rows, once. Every cell is one column
// of a fixed grid whose width is the advance of an ASCII character in the
// view's font; a two-byte character takes two cells. Rows wrap at the
// viewport's width.
//
// Whatever the user types, pastes or deletes goes into the store at once as
// code page 936 bytes (a character the code page cannot hold becomes "?"; a
// line break is CR LF), so the store is always what the pane shows and there
// is nothing to copy between the two. When the receiver adds to the store, the
// window calls textChanged() and the view lays out again from the first
// changed byte, puts the caret at the end and scrolls to it, repainting only
// the rows that changed.
//
// Keys as in the send pane: Enter is left to the dialog (its default button),
// Ctrl+Enter makes a line break, Tab and Shift+Tab move the focus on.
#pragma once

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QHash>
#include <QRawFont>
#include <QPixmap>
#include <QRect>
#include <QScrollBar>
#include <QSize>
#include <QString>

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "datapath/receive_store.h"
#include "datapath/row_layout.h"

class QMenu;

// The view's scroll bar: draws itself again only when what it shows changed
// (its handle, its being at an end, its state, size or palette), not at every
// change of the range; between those, a paint puts back the last drawing.
class ReceiveViewScrollBar : public QScrollBar {
    Q_OBJECT

public:
    explicit ReceiveViewScrollBar(QWidget* parent = nullptr);
    // How many times the bar was drawn by the style, not from its last drawing.
    int styleDraws() const { return styleDraws_; }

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
        bool operator==(const Look& other) const
        {
            return handle == other.handle && atMinimum == other.atMinimum && atMaximum == other.atMaximum &&
                   rect == other.rect && state == other.state && palette == other.palette && style == other.style &&
                   ratio == other.ratio;
        }
    };

    Look look_;
    QPixmap cache_;
    int styleDraws_ = 0;
};

class ReceiveView : public QAbstractScrollArea {
    Q_OBJECT

public:
    // Larger selections are not copied: the clipboard would need a second copy of them in memory.
    static constexpr std::size_t kMaxCopyBytes = 64 * 1024 * 1024;

    explicit ReceiveView(QWidget* parent = nullptr);
    ~ReceiveView() override;

    // The text it shows and edits; not owned. Null shows nothing.
    void setStore(datapath::ReceiveStore* store);
    datapath::ReceiveStore* store() const { return store_; }

    // The store changed from byte `changedFrom` on (received bytes, a clear):
    // lays out again from there, puts the caret at the end and scrolls to it.
    void textChanged(std::size_t changedFrom);

    // The text as it reads: one character per unit of the layout, a line break as "\n".
    QString text() const;
    QString textBetween(std::size_t from, std::size_t to) const;  // byte positions
    const datapath::RowLayout& rowLayout() const { return layout_; }

    // Caret and selection, in byte positions of the store.
    std::size_t caretPosition() const { return caret_; }
    std::size_t anchorPosition() const { return anchor_; }
    bool hasSelection() const { return caret_ != anchor_; }
    void setSelection(std::size_t anchor, std::size_t caret);
    void moveCaretToEnd();

    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

    bool isReadOnly() const { return false; }
    bool isUndoAvailable() const { return !undo_.empty(); }

    // The rows the last paint drew, [first, last), and how many paints there were.
    std::size_t firstPaintedRow() const { return paintedFirst_; }
    std::size_t endPaintedRow() const { return paintedEnd_; }
    int paintCount() const { return paintCount_; }
    std::size_t firstVisibleRow() const;
    std::size_t visibleRowCount() const;
    qreal cellWidth() const { return cellWidth_; }
    int rowHeight() const { return rowHeight_; }

public slots:
    void selectAll();
    void copy();
    void cut();
    void paste();
    void undo();
    void deleteSelection();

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
    friend class ReceiveViewAccessible;

    // One user edit, enough to take it back.
    struct Edit {
        std::size_t position = 0;
        std::size_t insertedLength = 0;
        datapath::TextSlice removed;
    };

    // Editing.
    void replaceSelection(const QString& text);
    void replaceBytes(std::size_t position, std::size_t length, const std::string& bytes, bool mergeTyping);
    void afterOwnEdit(std::size_t changedFrom, std::size_t caret);
    bool copySelectionTo(QString& text);

    // Moving the caret.
    void moveCaret(std::size_t position, bool extend, bool keepColumn = false, bool atRowEnd = false);
    bool isSoftRowEnd(std::size_t position) const;
    datapath::RowLayout::Cell caretCell() const;
    std::size_t positionAbove(std::size_t position, std::ptrdiff_t rows);
    std::size_t wordStart(std::size_t position) const;
    std::size_t wordEnd(std::size_t position) const;
    std::size_t nextUnit(std::size_t position) const;
    std::size_t previousUnit(std::size_t position) const;
    bool handleMoveKey(QKeyEvent* event);
    bool handleEditKey(QKeyEvent* event);

    // Geometry.
    void updateMetrics();
    void updateColumns();
    void updateScrollRange();
    void scrollToCaret();
    void ensureRowVisible(std::size_t row);
    std::size_t positionAtPoint(const QPoint& viewportPoint, bool* atRowTextEnd = nullptr) const;
    QRect rowsRect(std::size_t first, std::size_t end) const;  // viewport coordinates
    QRect caretRect() const;                                   // viewport coordinates
    void updateCaretArea();

    // Painting.
    void paintRow(QPainter& painter, std::string_view bytes, std::size_t rowStart, qreal baseline);
    void drawGlyph(QPainter& painter, char16_t glyph, qreal x, qreal baseline, int cells);
    void restartBlink();

    QMenu* createContextMenu();
    void notifyAccessibleCaret();
    void notifyAccessibleAppend(std::size_t appendedFrom, std::size_t unitsBefore);

    datapath::ReceiveStore* store_ = nullptr;
    datapath::RowLayout layout_;
    std::size_t caret_ = 0;
    std::size_t anchor_ = 0;
    bool caretAtRowEnd_ = false;  // shown at the end of a wrapped row, not the start of the next
    qreal desiredColumn_ = -1;    // column kept by Up and Down, -1 for none
    std::deque<Edit> undo_;
    bool typing_ = false;  // the last edit was typing that the next keystroke may extend
    QString preedit_;
    int preeditCursor_ = 0;

    qreal cellWidth_ = 6;
    int rowHeight_ = 12;
    int ascent_ = 10;
    QRawFont rawFont_;
    quint32 asciiGlyphs_[128] = {};
    bool asciiGlyphsUsable_ = false;
    QHash<char16_t, qreal> glyphAdvances_;

    QBasicTimer blinkTimer_;
    bool caretShown_ = true;
    QBasicTimer dragScrollTimer_;
    QPoint lastDragPoint_;
    bool dragging_ = false;

    std::size_t paintedFirst_ = 0;
    std::size_t paintedEnd_ = 0;
    int paintCount_ = 0;
};
