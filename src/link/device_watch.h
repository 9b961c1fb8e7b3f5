// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Waiting for a device to come back.
//
// When the device of an open port goes away (a USB adapter pulled out), its path
// goes too: udev removes /dev/ttyUSB0 and the /dev/serial/by-id link, often the
// by-id folder with it. DeviceWatch waits, on a thread of its own, for the path
// to be there again, and calls its handler each time the device may have come
// back: the path was created or moved into place, or its attributes changed
// (udev gives a new node its group and mode a moment after the kernel creates
// it, so a first open may be refused and the next one succeed).
//
// Only changes count: a path that is still there when the watch starts (a
// device node not yet removed) does not call the handler, so a device that
// hangs up as soon as it is opened is not reopened in a loop.
//
// inotify watches the deepest folder on the way to the path that exists,
// moving down as folders come back and up as they go, so a path whose folders
// are all gone is still seen to return. The thread sleeps in poll() until the
// kernel reports a change or Stop() wakes it: there is no polling loop, and a
// watch costs nothing while nothing happens.
//
// A port on a serial server has no path: the watch asks the server every
// second whether it takes a connection, and calls the handler when it does.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "link/endpoint.h"
#include "system/wake.h"

namespace serial {

class DeviceWatch {
public:
    // Called on the watch thread; it must not call Start() or Stop().
    using Handler = std::function<void()>;

    explicit DeviceWatch(Handler onMayBeBack);
    ~DeviceWatch();
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;

    // Starts watching for `path` (stopping a running watch first); changes from
    // the moment it returns are seen. FALSE when the system gives no inotify
    // descriptor or no thread; nothing is watched then.
    bool Start(const std::string& path);
    // Ends the watch and waits for its thread; once it returns, the handler is
    // not called again. Harmless when no watch runs.
    void Stop();
    bool IsWatching() const { return m_thread.joinable(); }
    // The path watched for; empty when no watch runs.
    const std::string& Path() const { return m_path; }

    // The name the watch thread carries (for ps, top and debuggers).
    static constexpr const char* kThreadName = "tarvik-watch";

private:
    void Run();
    bool StartProbing(const Endpoint& server);
    void Probe(const Endpoint& server);
    bool ReadEvents();
    void WatchDeepestFolder();
    bool PathIsThere() const;

    Handler m_onMayBeBack;
    std::string m_path;
    std::filesystem::path m_target;  // m_path made absolute
    std::filesystem::path m_folder;  // the folder inotify watches
    std::string m_nextName;          // the entry of m_folder on the way to m_target
    int m_inotifyFd = -1;
    int m_watch = -1;  // inotify watch descriptor of m_folder; -1 when it has none
    sys::Wake m_wake;
    std::thread m_thread;
};

}  // namespace serial
