// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "link/host_lookup.h"

#include "system/thread_name.h"
#include "system/wake.h"

#include <arpa/inet.h>
#include <cerrno>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <utility>

namespace serial {

// Resolves a host name to stream addresses without tying the caller to the resolver. Find answers
// numeric hosts itself; for a name it takes a slot in the shared count, starts a detached thread
// in Run and polls for its signal, the deadline or the cancel descriptor. Caller and thread share
// one Lookup, whose mutex settles which of them comes first: done hands the address list to the
// caller, givenUp leaves it to the thread to free.
struct HostLookups::Lookup {
    std::mutex mutex;
    bool done = false;     // the resolver returned
    bool givenUp = false;  // nobody waits for it any more
    int error = 0;         // getaddrinfo's result
    addrinfo* found = nullptr;
    sys::Wake finished;
};

namespace {

addrinfo StreamHints(int flags)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    return hints;
}

bool IsNumeric(const std::string& host)
{
    // The IPv6 type is the larger of the two, so either call can write its result here; only the
    // return value is used.
    in6_addr address{};
    return ::inet_pton(AF_INET, host.c_str(), &address) == 1 || ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

Addresses Found(const std::string& host, int error, addrinfo* found, std::string& reason)
{
    if (error == 0)
        return {found, &::freeaddrinfo};
    reason = "the host " + host + " is not known: " + ::gai_strerror(error);
    return {nullptr, &::freeaddrinfo};
}

}  // namespace

HostLookups::HostLookups(Resolve resolve, std::size_t maxUnderWay)
    : m_resolve(std::move(resolve)), m_maxUnderWay(maxUnderWay)
{
}

HostLookups& HostLookups::System()
{
    static HostLookups lookups;
    return lookups;
}

Addresses HostLookups::Find(const std::string& host, std::uint16_t port, std::chrono::steady_clock::time_point deadline,
                            int cancelFd, std::string& reason)
{
    const std::string service = std::to_string(port);
    if (IsNumeric(host)) {
        const addrinfo hints = StreamHints(AI_NUMERICHOST | AI_NUMERICSERV);
        addrinfo* found = nullptr;
        const int error = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        return Found(host, error, found, reason);
    }
    auto lookup = std::make_shared<Lookup>();
    if (!lookup->finished.Valid()) {
        reason = "the host " + host + " cannot be looked up: the program has run out of file descriptors";
        return {nullptr, &::freeaddrinfo};
    }
    // fetch_add returns the count before this look-up: with a limit of 4, the fifth caller reads 4
    // and takes its own step back. Adding before comparing keeps two callers from both claiming
    // the last slot.
    if (m_underWay->fetch_add(1, std::memory_order_acq_rel) >= m_maxUnderWay) {
        m_underWay->fetch_sub(1, std::memory_order_acq_rel);
        reason = "the host " + host + " cannot be looked up now: " + std::to_string(m_maxUnderWay) +
                 " earlier look-ups still wait for the resolver";
        return {nullptr, &::freeaddrinfo};
    }
    try {
        // Run is static and gets its own copies, so the thread never touches this object or the
        // caller's strings.
        std::thread(&HostLookups::Run, m_resolve, host, service, lookup, m_underWay).detach();
    } catch (const std::system_error& error) {
        m_underWay->fetch_sub(1, std::memory_order_acq_rel);
        reason = "the host " + host + " cannot be looked up: " + error.what();
        return {nullptr, &::freeaddrinfo};
    }
    bool cancelled = false;
    for (;;) {
        // poll skips a negative descriptor, so a cancelFd of -1 never ends the wait.
        pollfd fds[] = {{lookup->finished.Fd(), POLLIN, 0}, {cancelFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, sys::MillisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        cancelled = ready > 0 && fds[1].revents != 0;
        break;
    }
    std::lock_guard lock(lookup->mutex);
    // Checked before giving up, so a result that arrives together with the deadline or a cancel
    // still counts. The exchange leaves null behind, and the returned pointer becomes the sole
    // owner.
    if (lookup->done)
        return Found(host, lookup->error, std::exchange(lookup->found, nullptr), reason);
    lookup->givenUp = true;
    reason = cancelled ? "the look-up of the host " + host + " was given up"
                       : "the host " + host + " was not found in time: the resolver does not answer";
    return {nullptr, &::freeaddrinfo};
}

void HostLookups::Run(Resolve resolve, std::string host, std::string service, std::shared_ptr<Lookup> lookup,
                      Counter underWay)
{
    sys::NameThisThread("tarvik-lookup");
    const addrinfo hints = StreamHints(0);
    addrinfo* found = nullptr;
    const int error = resolve(host.c_str(), service.c_str(), &hints, &found);
    {
        std::lock_guard lock(lookup->mutex);
        // Once givenUp is set nobody will collect the list, so it is freed here.
        if (!lookup->givenUp) {
            lookup->error = error;
            lookup->found = found;
        } else if (error == 0) {
            ::freeaddrinfo(found);
        }
        lookup->done = true;
    }
    // Comes after done is set, so a woken caller finds the result.
    lookup->finished.Signal();
    // A look-up left behind holds its slot until here.
    underWay->fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace serial
