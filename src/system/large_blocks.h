// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Keeps the allocator from mapping fresh pages for every large block. glibc
// maps a block of 128 KiB or more of its own and unmaps it when freed, and it
// raises that limit only to the largest block freed so far. Texts that grow
// with the traffic (a whole pane's text for a screen reader, twenty times a
// second, its UTF-8 and the D-Bus message carrying it) ask each time for a
// block a little larger than any before, so every answer was paid in page
// faults and zeroed pages over its whole size. Blocks up to the limit below
// come from the heap and are reused; what the heap may keep unused at its top
// is bounded too.
#pragma once

#include <cstddef>

namespace sys {

inline constexpr std::size_t kLargestHeapBlock = 8 * 1024 * 1024;
inline constexpr std::size_t kMostUnusedHeap = 2 * kLargestHeapBlock;

// Call once, first thing in main, before threads start.
void KeepLargeBlocksInHeap();

}  // namespace sys
