// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Pauses a send makes for a device too slow to take bytes at the line's
// rate: one after every byte, one after every line end (LF, 0x0A), or both,
// in which case a line end is followed by the two added together.
//
// The writer cuts a paced send into writes that end where a pause falls:
// one byte each with a pause after every byte, up to and including the next
// LF with a pause after line ends alone. A pause counts from the moment its
// write was handed to the port's driver, and none follows the last byte of a
// send.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace datapath {

struct SendPauses {
    std::chrono::milliseconds afterByte{0};
    std::chrono::milliseconds afterLine{0};

    bool Any() const { return afterByte.count() > 0 || afterLine.count() > 0; }
    bool operator==(const SendPauses&) const = default;
};

// The length of the next write from the front of `bytes` (not empty): at
// most `limit` (at least 1), and ending at the first place a pause falls.
std::size_t PacedWriteLength(std::string_view bytes, std::size_t limit, const SendPauses& pauses);
// The pause after a write of `written`, cut by PacedWriteLength.
std::chrono::milliseconds PauseAfterWrite(std::string_view written, const SendPauses& pauses);

}  // namespace datapath
