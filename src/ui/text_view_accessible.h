// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The text view as assistive tools see it: a multi-line editable text (or a
// read-only one) with its text, caret and selection. Offsets count the
// characters of the text as it reads: one per unit of the view's layout, a
// line break as "\n"; characterCount() is all of them.
//
// Every answer is as long as the range it is for says, from memory only: a
// character whose bytes wait on the disk reads as TextView::kAwaitedCharacter,
// and the view tells the tools when it has fetched them (an update of that
// range), after which they read the text itself. An answer holds at most
// kMaxTextCharacters characters, so only a receive pane longer than that
// answers a range in part: the first kMaxTextCharacters characters of it, and
// the bounds it gives (textAtOffset and the like) are those of what it gives.
// A tool that reads on from where each answer ended reads the whole text.
//
// While the pane shows its column of arrival times, the description carries
// the caret row's time ("接收时间 2026-12-18 09:00:01.234").
#pragma once

#include <QAccessibleWidget>

namespace ui {

class TextView;

// Registers the accessible interface of TextView with Qt; once is enough.
void InstallTextViewAccessibility();

class TextViewAccessible : public QAccessibleWidget,
                           public QAccessibleTextInterface,
                           public QAccessibleEditableTextInterface {
public:
    // One answer holds at most this many characters: every text the send pane
    // shows whole, and a receive pane of a million characters, come whole,
    // with work on the window's thread that stays bounded however long the
    // text is.
    static constexpr int kMaxTextCharacters = 1024 * 1024;

    explicit TextViewAccessible(TextView* view);

    QAccessible::State state() const override;
    QString text(QAccessible::Text t) const override;
    void* interface_cast(QAccessible::InterfaceType t) override;

    // QAccessibleTextInterface
    void selection(int selectionIndex, int* startOffset, int* endOffset) const override;
    int selectionCount() const override;
    void addSelection(int startOffset, int endOffset) override;
    void removeSelection(int selectionIndex) override;
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    QString text(int startOffset, int endOffset) const override;
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                             int* endOffset) const override;
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                            int* endOffset) const override;
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                         int* endOffset) const override;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint& point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;
    QString attributes(int offset, int* startOffset, int* endOffset) const override;

    // QAccessibleEditableTextInterface; nothing changes in a read-only view.
    void deleteText(int startOffset, int endOffset) override;
    void insertText(int offset, const QString& text) override;
    void replaceText(int startOffset, int endOffset, const QString& text) override;

private:
    TextView* View() const;
    std::size_t PositionOf(int offset) const;
    int OffsetOf(std::size_t position) const;
    QString PageInView() const;
    QString Description() const;
    // The text of [*start, *end), with *end moved to where the answer ends.
    QString Answer(int* start, int* end) const;
    // The boundaries of the piece of kind `type` around `offset`.
    void BoundsAt(int offset, QAccessible::TextBoundaryType type, int* start, int* end) const;
};

}  // namespace ui
