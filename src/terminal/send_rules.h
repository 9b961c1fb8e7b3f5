// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// When and what the terminal sends: the send period's field and range, the
// auto-send timer, and the part of a long send text that its pane shows.
#pragma once

#include <QString>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace terminal {

inline constexpr int kMinSendPeriod = 1;
inline constexpr int kMaxSendPeriod = 90000;
// The window system never runs a timer faster than this.
inline constexpr int kMinTimerPeriodMs = 10;

// What a pull of the period field does.
struct PeriodPull {
    std::optional<int> stored;  // the number stored in the field, also one out of range
    QString failure;            // the message when the text is no integer or out of range
};
PeriodPull PullPeriodText(const QString& text);

// The interval auto-send ticks at for the period; nothing when it does not run
// (switched off, or a negative period, which never fires).
std::optional<int> AutoSendInterval(bool autoSend, int period);

// The send pane shows a send text whole up to kSendPaneLimit bytes. A longer
// one (a big file loaded to be sent) would take seconds and many times its
// size in memory to lay out in the pane, so the pane shows only its first
// lines, up to kSendPanePreview bytes, under a note, read-only.
inline constexpr std::size_t kSendPaneLimit = 1024 * 1024;
inline constexpr std::size_t kSendPanePreview = 4 * 1024;
// The part of `text` the pane shows: all of it, or its beginning.
std::string_view SendPanePart(const std::string& text);
// The bytes the pane shows for a text of `size` bytes shown in part: a note
// that says so, then the text's beginning.
std::string PartialSendPaneText(std::string_view beginning, std::size_t size);

}  // namespace terminal
