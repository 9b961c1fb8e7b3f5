// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The text view as assistive tools see it: a multi-line editable text (or a
// read-only one) with its text, caret and selection. Offsets count the
// characters of the text as it reads (TextView::Text()).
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
    // One answer of this interface holds at most this many characters: several
    // pages of the pane, read with bounded work on the window's thread however
    // long the text is. A tool reads further pieces by their offsets.
    static constexpr int kMaxTextCharacters = 16 * 1024;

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
    // The boundaries of the piece of kind `type` around `offset`.
    void BoundsAt(int offset, QAccessible::TextBoundaryType type, int* start, int* end) const;
};

}  // namespace ui
