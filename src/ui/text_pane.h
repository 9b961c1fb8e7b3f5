// A multi-line text pane that stays fast and editable with tens of megabytes of
// text, most of it on one line.
//
// QTextDocument lays out a paragraph as a whole, so a single long line costs
// time in proportion to its length on every change. The pane therefore keeps
// each line of its text (a "logical line") as a run of text blocks, one block
// per visual line: the pane cuts the line where it reaches the viewport width
// (a "soft break") and cuts it again at a new width after a resize or a font
// change. A real line break is a block boundary too. The text given to and
// read from the pane never contains soft breaks: logicalText() joins the
// blocks again and writes real breaks as "\n".
//
// A soft break is marked in the character format of the block separator
// itself (QTextBlock::charFormat() of the block after it). The mark thus lives
// and dies with the boundary: deleting a break deletes its mark, undo and redo
// bring both back together, and the pane never has to repair marks after an
// edit. (Marks kept per block, in block formats or user states, go stale when
// blocks merge: which block's data survives depends on the kind of deletion,
// and undo does not restore user states.) Line breaks the user makes (Ctrl+
// Enter, paste, drop, input method) go through the pane, which inserts real
// separators; the document itself also gives a plain separator to text split
// with QTextCursor::insertText.
//
// A document cannot hold "\r", U+2029 or U+FDD0/U+FDD1 as characters (it turns
// them into block boundaries), so the pane shows each as a stand-in glyph
// marked in its character format and gives the original back on reading.
//
// As panes of a dialog, Tab and Shift+Tab move the focus to the next and
// previous control instead of typing a tab; Enter is left to the dialog (its
// default button) and Ctrl+Enter breaks the line.
//
// Use the logical-text functions below rather than the inherited plain-text
// ones (setPlainText, appendPlainText, insertPlainText, toPlainText), which
// know nothing of soft breaks. Undo is on by default; setUndoRedoEnabled(false)
// turns it off for a pane that only receives text and need not pay the memory
// for its history. Re-chunking after a width change rebuilds the document and
// so drops the undo history.
#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <QStringView>
#include <QTimer>

#include <memory>

class QTextCursor;

class TextPane : public QPlainTextEdit {
    Q_OBJECT

public:
    explicit TextPane(QWidget* parent = nullptr);
    ~TextPane() override;

    // Replaces the whole text; "\n" is a real line break. Clears the undo
    // history and puts the caret at the start. O(length of text).
    void setLogicalText(QStringView text);

    // Appends at the end of the text, continuing its last line. O(length of
    // text): the rest of the document is not touched. A view scrolled to the
    // bottom stays at the bottom.
    void appendLogicalText(QStringView text);

    // The text without soft breaks, real line breaks as "\n". O(length).
    QString logicalText() const;

    // Length of logicalText(). O(1), except that the first call after a user
    // edit counts the soft breaks again: O(number of visual lines).
    qsizetype logicalLength() const;

    // Empty selection at the end of the text, the view scrolled to the bottom.
    void moveCaretToEnd();

    // True once the user has edited the text (typing, paste, cut, delete,
    // undo, line break) since the last setLogicalText(), appendLogicalText(),
    // clear() or clearUserModified(). Programmatic changes never set it.
    bool isUserModified() const { return userModified_; }
    void clearUserModified() { userModified_ = false; }

    // True while a resize or font change waits to re-chunk the text. The pane
    // waits for the width to settle, since a re-chunk rebuilds the document.
    bool hasPendingRechunk() const { return rechunkTimer_.isActive(); }

public slots:
    // Hides QPlainTextEdit::clear(), which the pane would take for a user edit.
    void clear();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool canInsertFromMimeData(const QMimeData* source) const override;
    void insertFromMimeData(const QMimeData* source) override;
    QMimeData* createMimeDataFromSelection() const override;

private:
    class GlyphAdvances;
    class LineCutter;

    // Inserts logical text at the cursor (replacing its selection), cut into
    // visual-line blocks; returns the number of soft breaks it made.
    qsizetype insertLogical(QTextCursor& cursor, QStringView text);
    void insertVisualLineText(QTextCursor& cursor, QStringView text);
    void rebuild(QStringView text);

    void onContentsChange(int position, int charsRemoved, int charsAdded);

    QString logicalTextBetween(int from, int to) const;
    qsizetype logicalOffsetOf(int position) const;
    int positionOfLogicalOffset(qsizetype offset) const;

    bool insertLineBreak();
    bool deleteAcrossSoftBreak(bool backward);
    bool moveAcrossSoftBreak(bool backward, bool extendSelection);

    qreal availableLineWidth() const;
    GlyphAdvances& glyphAdvances();
    void scheduleRechunkIfWidthChanged();
    void rechunk();

    std::unique_ptr<GlyphAdvances> advances_;
    QTimer rechunkTimer_;
    qreal chunkedWidth_ = -1;               // line width the current blocks were cut for
    mutable qsizetype softBreakCount_ = 0;  // -1: unknown after a user edit
    bool applyingOwnEdit_ = false;
    bool userModified_ = false;
};
