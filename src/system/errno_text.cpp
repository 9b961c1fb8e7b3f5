// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "system/errno_text.h"

#include <cstring>

namespace sys {
namespace {

// strerror_r comes in two kinds: the GNU one returns the text (which may not
// be the buffer), the POSIX one fills the buffer and returns 0.
[[maybe_unused]] const char* TextOf(const char* result, const char*) { return result; }
[[maybe_unused]] const char* TextOf(int result, const char* buffer) { return result == 0 ? buffer : nullptr; }

}  // namespace

std::string ErrnoText(int error)
{
    char buffer[256] = {};
    const char* text = TextOf(::strerror_r(error, buffer, sizeof buffer), buffer);
    if (text == nullptr || text[0] == '\0')
        return "error " + std::to_string(error);
    return text;
}

}  // namespace sys
