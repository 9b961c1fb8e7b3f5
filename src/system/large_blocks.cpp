// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "system/large_blocks.h"

#include <malloc.h>

namespace sys {

void KeepLargeBlocksInHeap()
{
    // Setting either fixes both: glibc stops adjusting them on its own. Where
    // it refuses a limit this large (32-bit systems), both keep adjusting.
    if (::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargestHeapBlock)) == 1)
        ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kMostUnusedHeap));
}

}  // namespace sys
