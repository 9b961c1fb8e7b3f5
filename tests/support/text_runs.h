// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The runs of a text worked out the plain way, byte by byte, for checking the
// data path's own runs against.
#pragma once

#include "datapath/receive_store.h"

#include <string>
#include <vector>

// True for the bytes a run of simple text holds: printable ASCII, 0x20 to 0x7E.
inline bool IsSimpleByte(char ch)
{
    return static_cast<unsigned char>(ch) >= 0x20 && static_cast<unsigned char>(ch) <= 0x7E;
}

// The runs of `text`: each run as long as the bytes of one kind that follow each other.
inline std::vector<datapath::TextRun> RunsOf(const std::string& text)
{
    std::vector<datapath::TextRun> runs;
    for (char ch : text) {
        if (!runs.empty() && runs.back().simple == IsSimpleByte(ch))
            ++runs.back().length;
        else
            runs.push_back({1, IsSimpleByte(ch)});
    }
    return runs;
}
