// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "system/may_block.h"

#include <cstdio>
#include <cstdlib>

namespace sys {
namespace {

// Keeps one mark per thread, so setting and checking it needs no lock and a thread that never made
// a scope passes the check.
thread_local bool t_windowThread = false;

}  // namespace

// Saves the earlier mark, so an inner scope's end leaves the thread marked.
WindowThreadScope::WindowThreadScope() : m_wasMarked(t_windowThread) { t_windowThread = true; }

WindowThreadScope::~WindowThreadScope() { t_windowThread = m_wasMarked; }

bool OnWindowThread() { return t_windowThread; }

void AssertMayBlock(const char* function, const char* file, int line)
{
    if (!t_windowThread)
        return;
    std::fprintf(stderr, "tarvik: %s (%s:%d) may block and was called on the window's thread\n", function, file, line);
    std::abort();
}

}  // namespace sys
