// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// What a port may be set to: device paths, and serial servers' ports as URLs,
// with the mistakes a person makes writing them.
#include "link/endpoint.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using serial::Endpoint;
using serial::ParseEndpoint;

namespace {

// One table of port texts drives ParseEndpoint through both outcomes. Whether a row has a kind
// decides which checks apply: accepted rows compare the parsed fields and the text written back,
// and malformed rows compare the reason.
struct EndpointCase {
    const char* name;
    const char* text;
    std::optional<Endpoint::Kind> kind;  // none: malformed
    // The defaults let a device row stop after its kind. Malformed rows spell out host and port to
    // reach the reason behind them.
    const char* host = "";
    std::uint16_t port = 0;
    const char* why = "";  // part of the reason, when malformed
};

// A colon alone does not make a URL, as ByIdPathWithColons shows. Ports 0 and 65536 lie just
// outside the range, and 65536 would wrap to 0 in 16 bits if it were narrowed before the check.
const std::vector<EndpointCase> kCases = {
    {"DevicePath", "/dev/ttyUSB0", Endpoint::Kind::Device},
    {"ByIdPathWithColons", "/dev/serial/by-id/usb-FTDI:x-if00", Endpoint::Kind::Device},
    {"Rfc2217", "rfc2217://127.0.0.1:2000", Endpoint::Kind::Rfc2217, "127.0.0.1", 2000},
    {"RawTcpByName", "tcp://rack-7.lab:4001", Endpoint::Kind::RawTcp, "rack-7.lab", 4001},
    {"Ipv6InBrackets", "rfc2217://[::1]:2000", Endpoint::Kind::Rfc2217, "::1", 2000},
    {"HighestPort", "tcp://h:65535", Endpoint::Kind::RawTcp, "h", 65535},
    {"Empty", "", std::nullopt, "", 0, "nothing is named"},
    {"NoPort", "rfc2217://host", std::nullopt, "", 0, "the port is missing"},
    {"EmptyPort", "tcp://host:", std::nullopt, "", 0, "from 1 to 65535"},
    {"PortZero", "tcp://host:0", std::nullopt, "", 0, "from 1 to 65535"},
    {"PortTooHigh", "tcp://host:65536", std::nullopt, "", 0, "from 1 to 65535"},
    {"PortNotANumber", "tcp://host:telnet", std::nullopt, "", 0, "from 1 to 65535"},
    {"NoHost", "tcp://:2000", std::nullopt, "", 0, "the host is missing"},
    {"Ipv6WithoutBrackets", "tcp://::1:2000", std::nullopt, "", 0, "brackets"},
    {"UnclosedBracket", "tcp://[::1:2000", std::nullopt, "", 0, "closing bracket"},
    {"PathAfterThePort", "tcp://host:2000/x", std::nullopt, "", 0, "from 1 to 65535"},
    {"UnknownScheme", "telnet://host:23", std::nullopt, "", 0, "unknown kind of port"},
};

class EndpointTable : public testing::TestWithParam<EndpointCase> {};

TEST_P(EndpointTable, ParsesOrSaysWhatIsWrong)
{
    const EndpointCase& c = GetParam();
    std::string why;
    const std::optional<Endpoint> endpoint = ParseEndpoint(c.text, &why);
    // This must be an ASSERT: the code below dereferences both optionals once the endpoint is
    // there, so they have to agree.
    ASSERT_EQ(endpoint.has_value(), c.kind.has_value()) << why;
    if (!endpoint) {
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        // Searching backwards from position 0 can match at the very start and nowhere else.
        EXPECT_EQ(why.rfind(c.text, 0), 0u) << "the reason starts with what was written: " << why;
        return;
    }
    EXPECT_EQ(endpoint->kind, *c.kind);
    EXPECT_EQ(endpoint->host, c.host);
    EXPECT_EQ(endpoint->port, c.port);
    // A network endpoint leaves the path empty, while a device keeps its whole text there.
    EXPECT_EQ(endpoint->path, endpoint->IsNetwork() ? "" : c.text);
    EXPECT_EQ(endpoint->Text(), c.text) << "written back as it was written";
}

INSTANTIATE_TEST_SUITE_P(Table, EndpointTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<EndpointCase>& info) { return info.param.name; });

}  // namespace
