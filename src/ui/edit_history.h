// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// What a text pane's user did, so that it can be taken back (Undo) and done
// again (Redo): the last kDepth edits. Characters typed one after the other
// make one edit, so one Undo takes back what was typed since the caret last
// moved or anything else was done.
#pragma once

#include <cstddef>
#include <deque>

#include "datapath/receive_store.h"

namespace ui {

class EditHistory {
public:
    static constexpr std::size_t kDepth = 100;

    // One edit, enough to take it back: the bytes now at [position, position +
    // insertedLength) were `removed` before.
    struct Edit {
        std::size_t position = 0;
        std::size_t insertedLength = 0;
        datapath::TextSlice removed;
    };

    enum class Step { Undo, Redo };

    // The user replaced `removed` at `position` by `insertedLength` bytes.
    // With `typing` (one character typed over no selection) right after
    // typing that ended where this one starts, the last edit grows instead;
    // nothing is left to redo.
    void Record(std::size_t position, std::size_t insertedLength, datapath::TextSlice removed, bool typing);
    // The next character typed starts an edit of its own.
    void EndTyping() { m_typing = false; }

    bool Can(Step step) const { return !List(step).empty(); }
    // Takes the edit that `step` takes back or does again off its list; the
    // caller applies it and hands how to take that back to Applied().
    Edit Take(Step step);
    void Applied(Step step, Edit reverse);

    // The text from `from` on changed under the history: drops the edits that
    // reach `from` or past it, and every older one, which could only be taken
    // back after them.
    void DropFrom(std::size_t from);
    void Clear();

private:
    std::deque<Edit>& List(Step step) { return step == Step::Undo ? m_undo : m_redo; }
    const std::deque<Edit>& List(Step step) const { return step == Step::Undo ? m_undo : m_redo; }

    std::deque<Edit> m_undo;
    std::deque<Edit> m_redo;
    bool m_typing = false;  // the last edit was typing that the next keystroke may extend
};

}  // namespace ui
