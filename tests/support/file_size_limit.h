// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// A file-size limit on the test's process while it lives: writes past it fail
// with EFBIG, as a full disk fails them with ENOSPC, without the SIGXFSZ that
// would end the process. The limit and the signal's handler are put back when
// it goes.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstddef>

class FileSizeLimit {
public:
    explicit FileSizeLimit(std::size_t bytes) : m_oldHandler(std::signal(SIGXFSZ, SIG_IGN))
    {
        m_applied = ::getrlimit(RLIMIT_FSIZE, &m_old) == 0;
        rlimit small = m_old;
        small.rlim_cur = static_cast<rlim_t>(bytes);
        m_applied = m_applied && ::setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit() { Lift(); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool Applied() const { return m_applied; }
    // Puts the old limit and handler back before the end of the scope.
    void Lift()
    {
        if (m_lifted)
            return;
        m_lifted = true;
        if (m_applied)
            ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int);
    bool m_applied = false;
    bool m_lifted = false;
};
