// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "pty_pair.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

// Plays the device end of a serial line over a pseudo-terminal and points port variables at chosen
// paths. The constructor opens both ends and makes the line raw; the master does not block, so the
// send and receive methods wait in poll instead. The mapping classes change the environment of the
// whole process and undo it when destroyed.
PtyPair::PtyPair()
{
    int slave = -1;
    char name[256] = {};
    if (openpty(&m_master, &slave, name, nullptr, nullptr) != 0)
        throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    m_slavePath = name;
    // The master side must pass bytes through untouched, like a wire.
    termios raw{};
    tcgetattr(slave, &raw);
    // Otherwise the terminal would echo the device's bytes back to the master, hold input until a
    // line ends and translate line breaks.
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    // Holding the slave open keeps the master from seeing a hang-up while the
    // code under test closes and reopens the port.
    m_slaveKeepAlive = slave;
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    // A child process that inherited the master would keep it open, and CloseMaster would then
    // cause no hang-up.
    fcntl(m_master, F_SETFD, FD_CLOEXEC);
    fcntl(m_slaveKeepAlive, F_SETFD, FD_CLOEXEC);
}

PtyPair::~PtyPair()
{
    CloseMaster();
    if (m_slaveKeepAlive >= 0)
        ::close(m_slaveKeepAlive);
}

std::size_t PtyPair::SlaveWaiting() const
{
    int waiting = 0;
    return ::ioctl(m_slaveKeepAlive, FIONREAD, &waiting) == 0 ? static_cast<std::size_t>(waiting) : 0;
}

void PtyPair::DeviceSend(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part: after 4000 of 10000 bytes the next starts at offset 4000.
        // With the buffer full, the loop goes on until the other side reads.
        ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{m_master, POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else {
            throw std::runtime_error(std::string("pty write: ") + std::strerror(errno));
        }
    }
}

std::string PtyPair::DeviceReceive(std::size_t count, std::chrono::milliseconds timeout)
{
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (got.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{m_master, POLLIN, 0};
        // A time-out or an interrupted poll goes back to the deadline check, which ends the loop.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        // Never asks for more than is missing, so bytes beyond `count` stay for the next call.
        ssize_t n = ::read(m_master, buf, std::min(sizeof buf, count - got.size()));
        if (n > 0)
            got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

std::string PtyPair::DeviceDrain(std::chrono::milliseconds quiet)
{
    std::string got;
    char buf[4096];
    for (;;) {
        // The quiet time starts anew after each read, so a steady sender keeps this going.
        pollfd p{m_master, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0)
            return got;
        ssize_t n = ::read(m_master, buf, sizeof buf);
        if (n <= 0)
            return got;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

void PtyPair::CloseMaster()
{
    if (m_master >= 0) {
        ::close(m_master);
        // Marks the master as closed, so that the destructor does not close the descriptor again.
        m_master = -1;
    }
}

ScopedPortMapping::ScopedPortMapping(int port, const std::string& devicePath)
    : m_name("TARVIK_COM" + std::to_string(port))
{
    // The old value is copied because setenv may invalidate the pointer; the flag tells an empty
    // variable from an unset one.
    if (const char* old = std::getenv(m_name.c_str())) {
        m_hadOld = true;
        m_old = old;
    }
    ::setenv(m_name.c_str(), devicePath.c_str(), 1);
}

ScopedPortMapping::~ScopedPortMapping()
{
    if (m_hadOld)
        ::setenv(m_name.c_str(), m_old.c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

ScopedMissingPorts::ScopedMissingPorts(int first)
{
    // With `first` 6 this maps ports 6, 7 and 8; above 8 it maps none.
    for (int port = first; port <= 8; ++port)
        m_mappings.push_back(
            std::make_unique<ScopedPortMapping>(port, "/nonexistent/tarvik-com" + std::to_string(port)));
}
