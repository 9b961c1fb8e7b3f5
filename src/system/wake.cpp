// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "system/wake.h"

#include <algorithm>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace sys {

int MillisecondsUntil(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

Wake::Wake() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Wake::~Wake()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void Wake::Signal() const
{
    const std::uint64_t one = 1;
    // Fails only when the counter cannot grow, and then it is signalled anyway.
    [[maybe_unused]] const ssize_t n = ::write(m_fd, &one, sizeof one);
}

void Wake::Drain() const
{
    std::uint64_t count = 0;
    // One read empties the counter; EAGAIN when it was not signalled.
    [[maybe_unused]] const ssize_t n = ::read(m_fd, &count, sizeof count);
}

}  // namespace sys
