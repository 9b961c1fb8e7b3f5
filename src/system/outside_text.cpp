// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "system/outside_text.h"

#include <algorithm>
#include <cstdio>

namespace sys {

namespace {

// How many bytes at the start of `text` make one character that a terminal
// shows as it is: printable ASCII, or a well-formed UTF-8 character that is no
// control character (C1 controls such as U+009B start escape sequences in some
// terminals); 0 for anything else.
std::size_t ShownCharacterLength(std::string_view text)
{
    struct Lead {
        unsigned char mask;  // the bits that tell the length
        unsigned char bits;  // what they are for this length
        std::size_t length;  // bytes of the character
        char32_t least;      // below it the encoding is too long, or the character a control
    };
    static constexpr Lead kLeads[] = {{0xE0, 0xC0, 2, 0xA0}, {0xF0, 0xE0, 3, 0x800}, {0xF8, 0xF0, 4, 0x10000}};
    const auto byte = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if (byte(0) >= 0x20 && byte(0) < 0x7F)
        return 1;
    const auto lead = std::ranges::find_if(kLeads, [&](const Lead& l) { return (byte(0) & l.mask) == l.bits; });
    if (lead == std::end(kLeads) || text.size() < lead->length)
        return 0;
    char32_t code = byte(0) & static_cast<unsigned char>(~lead->mask);
    for (std::size_t i = 1; i < lead->length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (byte(i) & 0x3F);
    }
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    return code >= lead->least && code <= 0x10FFFF && !surrogate ? lead->length : 0;
}

}  // namespace

std::string OutsideText(std::string_view text, std::size_t maxLength)
{
    static constexpr std::string_view kCut = "…";
    std::string shown;
    while (!text.empty()) {
        if (shown.size() >= maxLength) {
            shown += kCut;
            break;
        }
        std::size_t length = ShownCharacterLength(text);
        if (length > 0) {
            shown += text.substr(0, length);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "(%02X)", static_cast<unsigned char>(text.front()));
            shown += escaped;
            length = 1;
        }
        text.remove_prefix(length);
    }
    return shown;
}

}  // namespace sys
