// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/text_view_notices.h"

#include <QAccessible>

#include <algorithm>
#include <climits>
#include <string>
#include <utility>

#include "ui/text_decoding.h"
#include "ui/text_view.h"

namespace ui {

namespace {

int Offset(std::size_t unit) { return static_cast<int>(std::min<std::size_t>(unit, INT_MAX)); }

}  // namespace

// Assistive tools read what was inserted (received text, what the user typed
// or pasted) from the notices; other changes reach them through the text they
// read again. Received text comes in batches, up to twenty refreshes a second,
// and the owner may hand over several before the window draws again: the tools
// hear one notice with the text of all of them, and one of the caret, at the
// next pass of the event loop.

void TextViewNotices::NoteInserted(std::size_t from, std::size_t to)
{
    if (!QAccessible::isActive() || to <= from)
        return;
    if (!m_pendingText.IsEmpty() && m_pendingText.to != from)
        SendPendingText();
    if (m_pendingText.IsEmpty())
        m_pendingText = {from, to, {}, false};
    else
        m_pendingText.to = to;
    Post();
}

void TextViewNotices::NoteStoreChanged(std::size_t from, std::size_t oldSize)
{
    const datapath::RowLayout& layout = m_view.m_layout;
    if (!QAccessible::isActive() || !m_view.m_store)
        return;
    if (m_pendingText.reset) {
        m_pendingText.to = layout.Size();  // the whole text is news already
        Post();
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
        m_pendingText.to = layout.Size();
        Post();
        return;
    }
    // The first bytes may complete the last unit (the LF of a CR, the trail of
    // a lead byte): that unit read otherwise before, and the notice says so.
    const std::size_t start = layout.UnitStart(oldSize);
    if (start == oldSize) {
        NoteInserted(oldSize, layout.Size());
        return;
    }
    SendPendingText();
    NoteInserted(start, layout.Size());
    std::string bytes;
    if (!m_pendingText.IsEmpty())
        m_pendingText.replaced = m_view.m_store->ReadResident(start, oldSize - start, bytes)
                                     ? DecodeText(bytes)
                                     : QString(QChar(kAwaitedCharacter));
}

void TextViewNotices::NoteStoreReset()
{
    m_pendingText = {};
    m_announcedCaret = SIZE_MAX;  // a new text: where the caret stands is news too
    m_announcedAnchor = SIZE_MAX;
    if (!QAccessible::isActive())
        return;
    m_pendingText = {0, m_view.m_layout.Size(), {}, true};
    Post();
}

// Only an insertion at the end of the gathered text joins it; any other edit is
// told after what came before it, so that the tools' offsets stay right.
// Returns what the notice of the removal will say went, read while it is
// still there: from memory, a blank for each character on the disk.
QString TextViewNotices::NoteBeforeEdit(std::size_t position, std::size_t length)
{
    if (!m_pendingText.IsEmpty() && (length > 0 || position != m_pendingText.to))
        SendPendingText();
    if (!QAccessible::isActive() || length > kMaxNoticeBytes)
        return {};
    return m_view.ResidentText(position, position + length);
}

void TextViewNotices::NoteRemoved(std::size_t unit, const QString& removed)
{
    if (!QAccessible::isActive() || removed.isEmpty())
        return;
    QAccessibleTextRemoveEvent event(&m_view, Offset(unit), removed);
    QAccessible::updateAccessibility(&event);
}

void TextViewNotices::Post()
{
    if (!QAccessible::isActive() || m_posted)
        return;
    m_posted = true;
    QMetaObject::invokeMethod(
        &m_view, [this] { Send(); }, Qt::QueuedConnection);
}

void TextViewNotices::TextChangedFrom(std::size_t from)
{
    std::erase_if(m_owedTexts, [from](const OwedText& owed) { return owed.to >= from; });
}

void TextViewNotices::Send()
{
    m_posted = false;
    SendPendingText();
    if (!QAccessible::isActive())
        return;
    const std::size_t caret = m_view.m_layout.UnitIndexOf(m_view.m_caret);
    const std::size_t anchor = m_view.m_layout.UnitIndexOf(m_view.m_anchor);
    // A selection made or changed (a match found, a word double-clicked) is
    // news of its own; a caret that moved with nothing selected before or
    // after is a caret move only.
    const bool selected = caret != anchor || m_announcedCaret != m_announcedAnchor;
    if (selected && (caret != m_announcedCaret || anchor != m_announcedAnchor)) {
        QAccessibleTextSelectionEvent event(&m_view, Offset(std::min(caret, anchor)), Offset(std::max(caret, anchor)));
        event.setCursorPosition(Offset(caret));
        QAccessible::updateAccessibility(&event);
    }
    m_announcedAnchor = anchor;
    if (caret != m_announcedCaret) {
        m_announcedCaret = caret;
        QAccessibleTextCursorEvent event(&m_view, Offset(caret));
        QAccessible::updateAccessibility(&event);
    }
    SendArrivalOfCaretRow();
}

// The description carries the caret row's arrival time while the column of
// times is shown: it changes with the row the caret is on, with the column
// shown or hidden, and when a time comes back from the disk.
void TextViewNotices::SendArrivalOfCaretRow()
{
    QString arrival = m_view.CaretRowArrivalForTools();
    if (arrival == m_announcedArrival)
        return;
    m_announcedArrival = std::move(arrival);
    QAccessibleEvent event(&m_view, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&event);
}

// A text longer than kMaxNoticeBytes is not told: no tool reads out that
// much at once, and a flood would cost the window's thread and the bus.
void TextViewNotices::SendPendingText()
{
    const PendingText pending = std::exchange(m_pendingText, {});
    if (pending.IsEmpty() || !QAccessible::isActive())
        return;
    const datapath::RowLayout& layout = m_view.m_layout;
    const std::size_t to = std::min(pending.to, layout.Size());
    const QString text =
        to > pending.from && to - pending.from <= kMaxNoticeBytes ? TextForTools(pending.from, to) : QString();
    const int unit = Offset(layout.UnitIndexOf(pending.from));
    if (pending.reset) {
        QAccessibleTextUpdateEvent event(&m_view, 0, QString(), text);
        QAccessible::updateAccessibility(&event);
    } else if (text.isEmpty()) {
        return;
    } else if (!pending.replaced.isEmpty()) {
        QAccessibleTextUpdateEvent event(&m_view, unit, pending.replaced, text);
        QAccessible::updateAccessibility(&event);
    } else {
        QAccessibleTextInsertEvent event(&m_view, unit, text);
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
QString TextViewNotices::TextForTools(std::size_t from, std::size_t to)
{
    bool complete = false;
    const QString text = m_view.ResidentText(from, to, &complete);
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

void TextViewNotices::FetchOwedText()
{
    if (m_owedInFlight || m_owedTexts.empty())
        return;
    m_owedInFlight = std::move(m_owedTexts.front());
    m_owedTexts.pop_front();
    m_view.AwaitFetch(m_owedInFlight->from, m_owedInFlight->to, [this](bool current) {
        if (current)
            TellFetchedText();
        m_owedInFlight.reset();
        FetchOwedText();
    });
}

void TextViewNotices::TellFetchedText()
{
    if (!QAccessible::isActive())
        return;
    const OwedText& owed = *m_owedInFlight;
    const int unit = Offset(m_view.m_layout.UnitIndexOf(owed.from));
    if (owed.to - owed.from > kMaxNoticeBytes) {
        QAccessibleTextUpdateEvent event(&m_view, unit, QString(), QString());
        QAccessible::updateAccessibility(&event);
        return;
    }
    const QString text = m_view.ResidentText(owed.from, owed.to);
    if (text == owed.answered)
        return;
    QAccessibleTextUpdateEvent event(&m_view, unit, owed.answered, text);
    QAccessible::updateAccessibility(&event);
}

}  // namespace ui
