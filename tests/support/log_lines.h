// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Logs of received bytes as tests make and read them: a stream for them to
// hold, a file's contents, the lines of a text log with their local times,
// and a rendering turned back into the bytes it stands for.
#pragma once

#include "datapath/escape_codec.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Every byte value but XON and XOFF, which a line with XON/XOFF takes for
// itself, `rounds` times over: a stream a log must hold exactly.
inline std::string EveryByteValue(int rounds)
{
    std::string bytes;
    for (int round = 0; round < rounds; ++round)
        for (int value = 0; value < 256; ++value)
            if (value != 0x11 && value != 0x13)
                bytes += static_cast<char>(value);
    return bytes;
}

// Every byte of the file, or nothing when it cannot be read.
inline std::optional<std::string> FileContents(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

struct LogLine {
    std::chrono::system_clock::time_point time;
    std::string rendering;
};

// "[2026-12-18 12:00:00.123] rendering\n" a line at a time; nothing when a
// line is not of that form (the last one ends with its line break too).
inline std::optional<std::vector<LogLine>> ParseLogLines(std::string_view text)
{
    std::vector<LogLine> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos)
            return std::nullopt;
        const std::string line(text.substr(0, end));
        text.remove_prefix(end + 1);
        std::tm local{};
        int milliseconds = -1;
        int used = 0;
        if (std::sscanf(line.c_str(), "[%4d-%2d-%2d %2d:%2d:%2d.%3d] %n", &local.tm_year, &local.tm_mon, &local.tm_mday,
                        &local.tm_hour, &local.tm_min, &local.tm_sec, &milliseconds, &used) != 7 ||
            used != 26 || line[24] != ']')
            return std::nullopt;
        local.tm_year -= 1900;
        local.tm_mon -= 1;
        local.tm_isdst = -1;
        const std::time_t seconds = std::mktime(&local);
        lines.push_back({std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(milliseconds),
                         line.substr(static_cast<std::size_t>(used))});
    }
    return lines;
}

// The bytes a rendering stands for. Hex pairs read back exactly; escaped text
// reads "(" two hex digits ")" as a byte and everything else as itself, as
// the pane shows a "(" of the data as itself.
inline std::string BytesOfRendering(std::string_view rendering, datapath::Rendering mode)
{
    const auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    std::string bytes;
    for (std::size_t i = 0; i < rendering.size();) {
        const std::size_t rest = rendering.size() - i;
        if (mode == datapath::Rendering::Hex && rest >= 3) {
            bytes += static_cast<char>(datapath::HexValue(rendering[i]) * 16 + datapath::HexValue(rendering[i + 1]));
            i += 3;
        } else if (mode == datapath::Rendering::EscapedText && rest >= 4 && rendering[i] == '(' &&
                   isHex(rendering[i + 1]) && isHex(rendering[i + 2]) && rendering[i + 3] == ')') {
            bytes +=
                static_cast<char>(datapath::HexValue(rendering[i + 1]) * 16 + datapath::HexValue(rendering[i + 2]));
            i += 4;
        } else {
            bytes += rendering[i++];
        }
    }
    return bytes;
}
