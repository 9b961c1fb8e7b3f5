// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The Telnet layer on whatever a server may send: the decoder must give the
// same data and commands however the stream is cut into reads, never keep a
// subnegotiation past its limit, and give back, from data escaped for the
// wire, exactly the data; the option negotiation must answer every request
// with at most one answer, of the request's own option.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "link/telnet.h"

namespace {

namespace telnet = serial::telnet;

struct Decoded {
    std::string data;
    std::vector<telnet::Command> commands;
};

Decoded Decode(std::string_view stream, std::size_t cut)
{
    telnet::Decoder decoder;
    Decoded out;
    decoder.Feed(stream.substr(0, cut), out.data, out.commands);
    decoder.Feed(stream.substr(cut), out.data, out.commands);
    return out;
}

void CheckDecoding(std::string_view stream, std::size_t cut)
{
    const Decoded whole = Decode(stream, stream.size());
    const Decoded split = Decode(stream, cut);
    FUZZ_CHECK(split.data == whole.data);
    FUZZ_CHECK(split.commands == whole.commands);
    FUZZ_CHECK(whole.data.size() <= stream.size());
    for (const telnet::Command& command : whole.commands)
        FUZZ_CHECK(command.payload.size() <= telnet::Decoder::kMaxPayload);
}

void CheckRoundTrip(std::string_view data)
{
    std::string wire;
    telnet::AppendEscaped(wire, data);
    const Decoded back = Decode(wire, wire.size() / 2);
    FUZZ_CHECK(back.data == data);
    FUZZ_CHECK(back.commands.empty());
}

// Each pair of bytes is a request of the server's: a verb (of four) and an option.
void CheckNegotiation(std::string_view requests)
{
    telnet::Options options;
    options.Start(true);
    for (std::size_t i = 0; i + 1 < requests.size(); i += 2) {
        const auto verb = static_cast<std::uint8_t>(telnet::kWill + static_cast<std::uint8_t>(requests[i]) % 4);
        const auto option = static_cast<std::uint8_t>(requests[i + 1]);
        const std::string answer = options.Answer(verb, option);
        FUZZ_CHECK(answer.empty() || answer.size() == 3);
        if (!answer.empty()) {
            FUZZ_CHECK(static_cast<std::uint8_t>(answer[0]) == telnet::kIac);
            FUZZ_CHECK(static_cast<std::uint8_t>(answer[2]) == option);
            // DO and DONT are answered with WILL or WONT, WILL and WONT with DO or DONT.
            const auto reply = static_cast<std::uint8_t>(answer[1]);
            const bool aboutUs = verb == telnet::kDo || verb == telnet::kDont;
            FUZZ_CHECK(aboutUs ? (reply == telnet::kWill || reply == telnet::kWont)
                               : (reply == telnet::kDo || reply == telnet::kDont));
        }
        // The same request again, in the state it brought about, needs no
        // answer; nor does one refused already.
        if (verb == telnet::kWill || verb == telnet::kDo)
            FUZZ_CHECK(options.Answer(verb, option).empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(bytes) + 1, size - 1);
    CheckDecoding(input, input.empty() ? 0 : bytes[0] % (input.size() + 1));
    CheckRoundTrip(input);
    CheckNegotiation(input);
    return 0;
}
