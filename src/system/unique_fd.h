// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// A descriptor that closes itself unless taken: a step that gives up
// part-way (an open of a port, a load of a file) leaves nothing open.
#pragma once

#include <unistd.h>
#include <utility>

namespace sys {

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Take()) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    // Hands the descriptor over; this no longer closes it.
    int Take() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

}  // namespace sys
