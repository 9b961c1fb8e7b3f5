// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Looking up a serial server's addresses where the wait can be given up.
//
// getaddrinfo() cannot be interrupted: a resolver that gets no answer holds
// its caller for as long as its own time-outs and retries say, many seconds.
// So a host name is looked up on a thread of its own, which the caller waits
// for until its deadline or its cancel descriptor, and leaves behind when
// either comes first: the thread ends by itself when the resolver returns,
// and drops what it found. Look-ups left behind still count: at most
// kMaxUnderWay run at once, and beyond that a look-up is refused at once,
// with a reason, until one of them ends. An address written as numbers
// needs no resolver: it is read at once, on the caller's thread, and never
// refused.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <netdb.h>
#include <string>

namespace serial {

// Addresses found, freed with them.
using Addresses = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

class HostLookups {
public:
    // getaddrinfo() or a stand-in for it, called on the look-up's own thread.
    using Resolve = std::function<int(const char* host, const char* service, const addrinfo* hints, addrinfo** found)>;
    static constexpr std::size_t kMaxUnderWay = 4;

    explicit HostLookups(Resolve resolve = ::getaddrinfo, std::size_t maxUnderWay = kMaxUnderWay);
    // The program's own, on the system's resolver.
    static HostLookups& System();

    // The addresses of `host` for a TCP stream to `port`. Waits for the
    // resolver until `deadline`, or until `cancelFd` (-1 for none) becomes
    // readable. Null when none are found in time, and `reason` says why in
    // words for a person ("the look-up of the host srv1 was given up").
    Addresses Find(const std::string& host, std::uint16_t port, std::chrono::steady_clock::time_point deadline,
                   int cancelFd, std::string& reason);
    // Look-ups whose threads still run, those given up included.
    std::size_t UnderWay() const { return m_underWay->load(std::memory_order_acquire); }

private:
    struct Lookup;  // shared between the caller and the look-up's thread
    using Counter = std::shared_ptr<std::atomic<std::size_t>>;
    static void Run(Resolve resolve, std::string host, std::string service, std::shared_ptr<Lookup> lookup,
                    Counter underWay);

    const Resolve m_resolve;
    const std::size_t m_maxUnderWay;
    // Shared with the threads, which may outlive this object.
    const Counter m_underWay = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace serial
