// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// What assistive tools are told of a text view's changes: the notices of
// inserted and removed text, of the caret and of the selection, of the
// description when the caret row's arrival time in it changes, and the
// answers owed for text that was on the disk when they asked.
//
// Insertions and caret moves are gathered and told at the next pass of the
// event loop: one notice of each however many changes came before it. A
// removal is told at once, after what was gathered before it.
#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace ui {

class TextView;

class TextViewNotices {
public:
    // A change larger than this reaches assistive tools through the text they
    // read again, not as the text of a notice: more than a few pages in one
    // refresh is more than anyone listens to.
    static constexpr std::size_t kMaxNoticeBytes = 16 * 1024;

    explicit TextViewNotices(TextView& view) : m_view(view) {}

    // Bytes [from, to) were inserted (received, typed, pasted).
    void NoteInserted(std::size_t from, std::size_t to);
    // The owner changed the store from `from` on; it held `oldSize` bytes before.
    void NoteStoreChanged(std::size_t from, std::size_t oldSize);
    // The owner replaced the whole text.
    void NoteStoreReset();
    // Before the user's edit replaces `length` bytes at `position`: returns
    // what the notice of the removal will say went.
    QString NoteBeforeEdit(std::size_t position, std::size_t length);
    // After it: `removed` went at the character `unit`.
    void NoteRemoved(std::size_t unit, const QString& removed);
    // The caret, the selection or gathered text are news: told at the next
    // pass of the event loop.
    void Post();
    // The text from `from` on changed: answers owed there no longer stand.
    void TextChangedFrom(std::size_t from);

    // The text of [from, to) as tools read it: from memory, a blank for each
    // character on the disk, which is then owed to them.
    QString TextForTools(std::size_t from, std::size_t to);

private:
    // Text inserted (or, after a reset, the whole text) that assistive tools
    // have not been told of yet: bytes [from, to) of the store as it is now.
    struct PendingText {
        std::size_t from = SIZE_MAX;  // SIZE_MAX: nothing pending
        std::size_t to = 0;
        QString replaced;    // the reading of a unit that the insertion completed (a CR before its LF)
        bool reset = false;  // the whole text was replaced
        bool IsEmpty() const { return from == SIZE_MAX; }
    };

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

    void Send();
    void SendPendingText();
    void SendArrivalOfCaretRow();
    void FetchOwedText();
    void TellFetchedText();

    TextView& m_view;
    PendingText m_pendingText;
    bool m_posted = false;
    std::size_t m_announcedCaret = SIZE_MAX;   // the caret offset tools were last told
    std::size_t m_announcedAnchor = SIZE_MAX;  // and the selection's other end
    QString m_announcedArrival;                // the caret row's time in the description tools were told of
    std::deque<OwedText> m_owedTexts;
    std::optional<OwedText> m_owedInFlight;
};

}  // namespace ui
