// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Keeping blocking calls off the window's thread.
//
// A call that can wait for a device, a lock a device holds, or the disk (the
// link's open and writes, spill file reads, sysfs scans) must never run on the
// thread that paints the window: a USB adapter stalled in a control transfer
// would freeze the whole program. Such a call starts with
// TARVIK_ASSERT_MAY_BLOCK(); the window marks its thread with a
// WindowThreadScope. In builds without NDEBUG a blocking call on the marked
// thread then ends the program at once, naming the call; release builds check
// nothing.
#pragma once

namespace sys {

// Marks the calling thread as the window's thread for the life of the object.
class WindowThreadScope {
public:
    WindowThreadScope();
    ~WindowThreadScope();
    WindowThreadScope(const WindowThreadScope&) = delete;
    WindowThreadScope& operator=(const WindowThreadScope&) = delete;

private:
    bool m_wasMarked;
};

bool OnWindowThread();

// Aborts with a message naming the call (`function` in `file` at `line`) when
// called on the window's thread. Checked in every build;
// TARVIK_ASSERT_MAY_BLOCK() calls it only in debug builds.
void AssertMayBlock(const char* function = "", const char* file = "", int line = 0);

}  // namespace sys

#ifdef NDEBUG
#define TARVIK_ASSERT_MAY_BLOCK() static_cast<void>(0)
#else
#define TARVIK_ASSERT_MAY_BLOCK() ::sys::AssertMayBlock(__func__, __FILE__, __LINE__)
#endif
