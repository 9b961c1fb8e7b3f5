// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// What a port number leads to: a device node, or a port on a serial server
// across the network, written as a URL.
//
//   /dev/ttyUSB0                    a device node (any text that is not a URL below)
//   rfc2217://host:port             a serial server's port that takes its line
//                                   settings over the Telnet Com Port Control
//                                   option (RFC 2217), as ser2net offers
//   tcp://host:port                 a plain TCP stream to a serial port; its
//                                   line settings are the server's business
//
// A host is a name, an IPv4 address, or an IPv6 address in brackets
// ("rfc2217://[::1]:2000"); the port is 1 to 65535.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace serial {

struct Endpoint {
    enum class Kind { Device, Rfc2217, RawTcp };
    Kind kind = Kind::Device;
    std::string path;  // Device: the device node's path
    std::string host;  // network: a name or an address, IPv6 without its brackets
    std::uint16_t port = 0;

    bool IsNetwork() const { return kind != Kind::Device; }
    // As it is written: "/dev/ttyUSB0", "rfc2217://[::1]:2000".
    std::string Text() const;
};

// Parses what a port is set to. A text that starts with a URL scheme of the
// network ("rfc2217://", "tcp://") must be a whole, valid URL; anything else
// that is not empty is a device path. Nothing, and `why` says what is wrong
// ("tcp://host: the port is missing"), when it is malformed or empty.
std::optional<Endpoint> ParseEndpoint(std::string_view text, std::string* why = nullptr);

}  // namespace serial
