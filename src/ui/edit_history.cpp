// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/edit_history.h"

#include <algorithm>
#include <utility>

namespace ui {

namespace {

void DropEditsFrom(std::deque<EditHistory::Edit>& edits, std::size_t from)
{
    // The search runs from the newest edit back, and base() points just past the edit found, so it
    // goes with all older ones. With edits ending at 5, 20 and 8 and `from` 10, only the last
    // stays; when none matches, nothing is erased.
    auto affected = std::find_if(edits.rbegin(), edits.rend(),
                                 [from](const auto& edit) { return edit.position + edit.insertedLength > from; });
    edits.erase(edits.begin(), affected.base());
}

}  // namespace

void EditHistory::Record(std::size_t position, std::size_t insertedLength, datapath::TextSlice removed, bool typing)
{
    Edit* last = m_undo.empty() ? nullptr : &m_undo.back();
    // An edit at 3 of length 2 grows to 3 when the next character is typed at 5. Typing that
    // removed text starts a new edit, since growing would lose `removed`.
    if (typing && m_typing && last && removed.Empty() && last->position + last->insertedLength == position) {
        last->insertedLength += insertedLength;
    } else {
        m_undo.push_back({position, insertedLength, std::move(removed)});
        if (m_undo.size() > kDepth)
            m_undo.pop_front();
    }
    m_redo.clear();
    m_typing = typing;
}

EditHistory::Edit EditHistory::Take(Step step)
{
    // The list must not be empty, so Can(step) has to hold before the call.
    std::deque<Edit>& list = List(step);
    Edit edit = std::move(list.back());
    list.pop_back();
    m_typing = false;
    return edit;
}

void EditHistory::Applied(Step step, Edit reverse)
{
    // Record() would not do here: it clears the redo list.
    List(step == Step::Undo ? Step::Redo : Step::Undo).push_back(std::move(reverse));
}

void EditHistory::DropFrom(std::size_t from)
{
    DropEditsFrom(m_undo, from);
    DropEditsFrom(m_redo, from);
}

void EditHistory::Clear()
{
    m_undo.clear();
    m_redo.clear();
    m_typing = false;
}

}  // namespace ui
