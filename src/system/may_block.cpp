#include "system/may_block.h"

#include <cstdio>
#include <cstdlib>

namespace sys {
namespace {

thread_local bool t_windowThread = false;

}  // namespace

WindowThreadScope::WindowThreadScope() : m_wasMarked(t_windowThread) { t_windowThread = true; }

WindowThreadScope::~WindowThreadScope() { t_windowThread = m_wasMarked; }

bool OnWindowThread() { return t_windowThread; }

void AssertMayBlock(std::source_location where)
{
    if (!t_windowThread)
        return;
    std::fprintf(stderr, "tarvik: %s (%s:%u) may block and was called on the window's thread\n", where.function_name(),
                 where.file_name(), static_cast<unsigned>(where.line()));
    std::abort();
}

}  // namespace sys
