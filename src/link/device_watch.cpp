// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "link/device_watch.h"

#include "link/network_port.h"

#include "system/may_block.h"
#include "system/thread_name.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <iterator>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace serial {
namespace {

// Changes of an entry that can bring the path back, and of the folder itself.
constexpr std::uint32_t kEntryChanges = IN_CREATE | IN_MOVED_TO | IN_ATTRIB;
constexpr std::uint32_t kFolderGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;

// A server is asked again this often whether it takes connections, each time
// for at most this long.
constexpr int kProbeIntervalMs = 1000;
constexpr int kProbeTimeoutMs = 1000;
// A server that serves one connection at a time (ser2net) may still be
// letting the probe go when the port reconnects; this much later, it has.
constexpr int kAfterProbeMs = 100;

// Waits up to `ms` for the wake; true when it came (the watch is to stop).
bool WokenWithin(const sys::Wake& wake, int ms)
{
    pollfd fd = {wake.Fd(), POLLIN, 0};
    return ::poll(&fd, 1, ms) > 0;
}

}  // namespace

DeviceWatch::DeviceWatch(Handler onMayBeBack) : m_onMayBeBack(std::move(onMayBeBack)) {}

DeviceWatch::~DeviceWatch() { Stop(); }

bool DeviceWatch::Start(const std::string& path)
{
    // It walks the folders on the way to the path, which may lie on a slow file system.
    TARVIK_ASSERT_MAY_BLOCK();
    Stop();
    if (const std::optional<Endpoint> server = ParseEndpoint(path); server && server->IsNetwork())
        return StartProbing(*server);
    std::error_code ec;
    const fs::path target = fs::absolute(path, ec);
    if (!m_wake.Valid() || ec || path.empty())
        return false;
    m_inotifyFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (m_inotifyFd < 0)
        return false;
    m_path = path;
    m_target = target.lexically_normal();
    m_folder.clear();
    m_watch = -1;
    // Watching begins here rather than on the thread, so that no change made
    // after Start() returns can slip by.
    WatchDeepestFolder();
    m_wake.Drain();
    try {
        m_thread = std::thread(&DeviceWatch::Run, this);
    } catch (const std::system_error&) {
        Stop();
        return false;
    }
    return true;
}

// A server has no path to watch: it is asked, now and then, whether it takes
// a connection again.
bool DeviceWatch::StartProbing(const Endpoint& server)
{
    if (!m_wake.Valid())
        return false;
    m_path = server.Text();
    m_wake.Drain();
    try {
        m_thread = std::thread(&DeviceWatch::Probe, this, server);
    } catch (const std::system_error&) {
        m_path.clear();
        return false;
    }
    return true;
}

void DeviceWatch::Probe(const Endpoint& server)
{
    sys::NameThisThread(kThreadName);
    while (!WokenWithin(m_wake, kProbeIntervalMs)) {
        std::string reason;
        const int connection = ConnectToServer(server, kProbeTimeoutMs, m_wake.Fd(), reason);
        if (connection < 0)
            continue;
        ::close(connection);
        if (WokenWithin(m_wake, kAfterProbeMs))
            return;
        m_onMayBeBack();
    }
}

void DeviceWatch::Stop()
{
    if (m_thread.joinable()) {
        m_wake.Signal();
        m_thread.join();
    }
    if (m_inotifyFd >= 0)
        ::close(m_inotifyFd);  // drops its watches with it
    m_inotifyFd = -1;
    m_watch = -1;
    m_path.clear();
}

void DeviceWatch::Run()
{
    sys::NameThisThread(kThreadName);
    for (;;) {
        pollfd fds[] = {{m_inotifyFd, POLLIN, 0}, {m_wake.Fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLNVAL)) != 0)
            return;
        if (!ReadEvents())
            continue;
        WatchDeepestFolder();
        if (PathIsThere())
            m_onMayBeBack();
    }
}

// Reads every queued event; TRUE when one concerns the way to the path.
bool DeviceWatch::ReadEvents()
{
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    bool relevant = false;
    for (;;) {
        const ssize_t n = ::read(m_inotifyFd, buffer, sizeof buffer);
        if (n <= 0)
            return relevant;  // EAGAIN: all read
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                relevant = true;  // events were lost: look again
                continue;
            }
            if (event->wd != m_watch)
                continue;  // left over from a folder no longer watched
            if ((event->mask & kFolderGone) != 0) {
                if ((event->mask & IN_IGNORED) != 0)
                    m_watch = -1;
                relevant = true;
            } else if ((event->mask & kEntryChanges) != 0 && event->len > 0 && m_nextName == event->name) {
                relevant = true;
            }
        }
    }
}

// Moves the watch to the deepest folder on the way to the path that exists now.
// A folder further on may appear between the look and the watch, and its
// creation then reaches no watch: so it looks again until what it watches is
// the deepest (a bounded number of times, should a folder refuse a watch).
void DeviceWatch::WatchDeepestFolder()
{
    const auto depth = static_cast<int>(std::distance(m_target.begin(), m_target.end()));
    for (int look = 0; look <= depth; ++look) {
        std::error_code ec;
        fs::path folder = m_target.parent_path();
        while (!fs::is_directory(folder, ec) && folder.has_relative_path())
            folder = folder.parent_path();
        if (folder == m_folder && m_watch >= 0)
            return;
        if (m_watch >= 0)
            ::inotify_rm_watch(m_inotifyFd, m_watch);
        m_folder = folder;
        // The entry of the folder that leads on to the path.
        m_nextName = m_target.lexically_relative(folder).begin()->string();
        m_watch = ::inotify_add_watch(m_inotifyFd, folder.c_str(),
                                      kEntryChanges | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    }
}

bool DeviceWatch::PathIsThere() const
{
    std::error_code ec;
    return fs::exists(m_target, ec);
}

}  // namespace serial
