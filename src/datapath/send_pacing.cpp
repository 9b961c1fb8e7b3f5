// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "datapath/send_pacing.h"

#include <algorithm>

namespace datapath {

// Cuts a paced send so that pauses fall only after a write's last byte, the one byte the second
// function checks.
std::size_t PacedWriteLength(std::string_view bytes, std::size_t limit, const SendPauses& pauses)
{
    const std::size_t most = std::min(bytes.size(), std::max<std::size_t>(limit, 1));
    if (pauses.afterByte.count() > 0)
        return std::min<std::size_t>(most, 1);
    if (pauses.afterLine.count() > 0) {
        // A line longer than the limit takes several writes: with limit 4, "abcdef\n" goes as 4
        // bytes, then 3.
        const std::size_t lineEnd = bytes.substr(0, most).find('\n');
        return lineEnd == std::string_view::npos ? most : lineEnd + 1;
    }
    return most;
}

std::chrono::milliseconds PauseAfterWrite(std::string_view written, const SendPauses& pauses)
{
    if (written.empty())
        return {};
    std::chrono::milliseconds pause{0};
    if (pauses.afterByte.count() > 0)
        pause += pauses.afterByte;
    // A piece the limit cut off mid-line adds no line pause.
    if (pauses.afterLine.count() > 0 && written.back() == '\n')
        pause += pauses.afterLine;
    return pause;
}

}  // namespace datapath
