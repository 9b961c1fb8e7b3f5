// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Names the calling thread as tools such as top, perf and /proc show it, so
// that a figure per thread says whose it is. Linux keeps at most 15 bytes.
#pragma once

namespace sys {

void NameThisThread(const char* name);

}  // namespace sys
