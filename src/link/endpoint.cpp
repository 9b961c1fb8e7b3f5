// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "link/endpoint.h"

#include <charconv>

namespace serial {
namespace {

// Converts between the text a port is set to and an Endpoint. ParseEndpoint picks the kind from
// the prefix, then splits a network URL into host and port and checks both; every rejection goes
// through Malformed. Text goes the other way and puts back the IPv6 brackets that parsing strips,
// so its result can be parsed again.
constexpr std::string_view kRfc2217Scheme = "rfc2217://";
constexpr std::string_view kTcpScheme = "tcp://";

// Lets a rejection be a single return statement. `why` may be null, and a successful parse leaves
// it untouched.
std::optional<Endpoint> Malformed(std::string_view text, const char* what, std::string* why)
{
    if (why)
        *why = std::string(text) + ": " + what;
    return std::nullopt;
}

}  // namespace

std::string Endpoint::Text() const
{
    if (kind == Kind::Device)
        return path;
    const std::string shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return std::string(kind == Kind::Rfc2217 ? kRfc2217Scheme : kTcpScheme) + shownHost + ":" + std::to_string(port);
}

std::optional<Endpoint> ParseEndpoint(std::string_view text, std::string* why)
{
    if (text.empty())
        return Malformed(text, "nothing is named", why);
    Endpoint endpoint;
    std::string_view rest;
    if (text.substr(0, kRfc2217Scheme.size()) == kRfc2217Scheme) {
        endpoint.kind = Endpoint::Kind::Rfc2217;
        rest = text.substr(kRfc2217Scheme.size());
    } else if (text.substr(0, kTcpScheme.size()) == kTcpScheme) {
        endpoint.kind = Endpoint::Kind::RawTcp;
        rest = text.substr(kTcpScheme.size());
    } else if (text.find("://") != std::string_view::npos) {
        return Malformed(text, "unknown kind of port: use rfc2217://host:port or tcp://host:port", why);
    } else {
        endpoint.path = std::string(text);
        return endpoint;
    }

    std::string_view host;
    std::string_view port;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos)
            return Malformed(text, "an IPv6 address without its closing bracket", why);
        // For "[::1]:2000" `close` is 4, so the host is "::1" and `rest` becomes ":2000".
        host = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
        if (rest.empty() || rest.front() != ':')
            return Malformed(text, "the port is missing", why);
        port = rest.substr(1);
    } else {
        // Splitting at the last colon turns "::1:2000" into host "::1", whose remaining colons
        // give away the missing brackets.
        const std::size_t colon = rest.rfind(':');
        if (colon == std::string_view::npos)
            return Malformed(text, "the port is missing", why);
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (host.find(':') != std::string_view::npos)
            return Malformed(text, "an IPv6 address goes in brackets: [::1]", why);
    }
    if (host.empty())
        return Malformed(text, "the host is missing", why);
    if (host.find_first_of("/?#@ \t") != std::string_view::npos)
        return Malformed(text, "the host is not a name or an address", why);
    // Wider than the 16-bit field, so 70000 fails the range check instead of wrapping to 4464.
    // Comparing `end` rejects trailing text, as in "80x".
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535)
        return Malformed(text, "the port must be a number from 1 to 65535", why);
    endpoint.host = std::string(host);
    endpoint.port = static_cast<std::uint16_t>(value);
    return endpoint;
}

}  // namespace serial
