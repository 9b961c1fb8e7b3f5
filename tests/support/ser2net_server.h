// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Debian's ser2net as the serial server of a test: started on 127.0.0.1 on a
// free port, with a device of the test's (a pseudo-terminal's slave) behind
// it, accepting RFC 2217 or a plain TCP stream. It can be stopped and started
// again on the same port, as a server that goes away and comes back.
#pragma once

#include "temp_folder.h"

#include <cstdint>
#include <string>
#include <sys/types.h>

class Ser2netServer {
public:
    enum class Accepter { Rfc2217, RawTcp };

    // Starts it; Running() says whether it answers.
    Ser2netServer(std::string devicePath, Accepter accepter);
    ~Ser2netServer();
    Ser2netServer(const Ser2netServer&) = delete;
    Ser2netServer& operator=(const Ser2netServer&) = delete;

    // Whether the ser2net program is installed.
    static bool Installed();
    // Starts it and waits until it takes connections; false if it does not within ten seconds.
    bool Start();
    // Ends it and waits until it has gone.
    void Stop();
    bool Running() const { return m_pid > 0; }

    std::uint16_t Port() const { return m_port; }
    // "rfc2217://127.0.0.1:<port>" or "tcp://127.0.0.1:<port>".
    std::string Url() const;

private:
    std::string m_devicePath;
    Accepter m_accepter;
    std::uint16_t m_port = 0;
    TempFolder m_folder{"tarvik-ser2net"};  // its configuration and pid file
    pid_t m_pid = -1;
};

// A port on 127.0.0.1 that nothing listens on, at least for a moment.
std::uint16_t FreeLocalPort();
