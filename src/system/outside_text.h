// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Text from outside (a line of the ports file, a server's words, a device
// path) as it may be quoted in a message: on standard error, in a tooltip, on
// the lamp. A terminal reading standard error must never meet a raw escape
// sequence, and a line of megabytes must not make a message of megabytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sys {

// How much of a quoted text a message shows by default.
inline constexpr std::size_t kQuotedLength = 200;

// `text` with every byte that is not part of a character shown as it is
// (printable ASCII, or well-formed UTF-8 that is no control character) in
// the receive pane's notation, "(1B)"; cut after `maxLength` bytes of the
// result, whole characters only, with "…" where it was cut.
std::string OutsideText(std::string_view text, std::size_t maxLength = kQuotedLength);

}  // namespace sys
