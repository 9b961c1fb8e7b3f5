// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The Telnet layer of a serial server's port: data byte 255 both ways,
// commands split anywhere across reads, the com port option's commands, and
// negotiation that answers each request once and never loops.
#include "link/telnet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace telnet = serial::telnet;
using telnet::Command;

namespace {

// Takes ints so that values above 127 need no cast at the call. Building byte by byte keeps zero
// bytes, which a C string literal would end at.
std::string Bytes(std::initializer_list<int> values)
{
    std::string out;
    for (const int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

// Plain ints, to fit the lists Bytes takes; calls that want a byte cast them to std::uint8_t.
constexpr int IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254;

TEST(TelnetEscape, DoublesEvery255AndNothingElse)
{
    std::string out = "x";
    // Six bytes become nine: each of the three 255s is doubled, while 0x00 and the neighbouring
    // 0xFE pass unchanged. The "x" already in the string must survive, since the call appends.
    telnet::AppendEscaped(out, Bytes({0x41, 255, 255, 0x00, 0xFE, 255}));
    EXPECT_EQ(out, "x" + Bytes({0x41, 255, 255, 255, 255, 0x00, 0xFE, 255, 255}));
}

TEST(TelnetCommands, ComPortCommandsAndTheirValues)
{
    // 115200 is 0x0001C200, sent as four bytes with the highest first: 00 01 C2 00.
    EXPECT_EQ(telnet::ComPortCommand(telnet::kSetBaudRate, telnet::BaudRateValue(115200)),
              Bytes({IAC, SB, 44, 1, 0x00, 0x01, 0xC2, 0x00, IAC, SE}));
    // A rate with a byte of 255 in it: doubled inside the subnegotiation.
    EXPECT_EQ(telnet::ComPortCommand(telnet::kSetBaudRate, telnet::BaudRateValue(0x0000FF00)),
              Bytes({IAC, SB, 44, 1, 0x00, 0x00, 255, 255, 0x00, IAC, SE}));
    EXPECT_EQ(telnet::BaudRateOf(Bytes({0x00, 0x01, 0xC2, 0x00})), 115200u);
    EXPECT_EQ(telnet::BaudRateOf(Bytes({0x01, 0xC2})), 0u) << "a value of the wrong length is no rate";
}

// An answer to SET-CONTROL says which group it is about by its value alone.
TEST(TelnetCommands, EverySetControlValueBelongsToItsGroup)
{
    struct Range {
        int first, last;
        std::size_t group;
    };
    const Range ranges[] = {
        {0, 3, 0},    // outbound flow control
        {4, 6, 1},    // break
        {7, 9, 2},    // DTR
        {10, 12, 3},  // RTS
        {13, 16, 4},  // inbound flow control
        {17, 255, telnet::kControlGroups},
    };
    for (const Range& range : ranges)
        for (int value = range.first; value <= range.last; ++value)
            EXPECT_EQ(telnet::ControlGroupOf(static_cast<std::uint8_t>(value)), range.group) << "value " << value;
}

// What a server sends, and what the decoder makes of it.
struct DecodeCase {
    const char* name;
    std::string stream;
    std::string data;
    std::vector<Command> commands;
};

Command Negotiation(int verb, int option)
{
    return {Command::Kind::Negotiation, static_cast<std::uint8_t>(verb), static_cast<std::uint8_t>(option), {}};
}
// The payload is what follows the option byte, with doubled 255s already reduced to one: SB 44 101
// ... gives option 44 and a payload that starts with 101.
Command Sub(int option, std::string payload)
{
    return {Command::Kind::Subnegotiation, 0, static_cast<std::uint8_t>(option), std::move(payload)};
}

const std::vector<DecodeCase> kDecodeCases = {
    {"PlainData", "OK\r\n", "OK\r\n", {}},
    {"DoubledIacIsOneDataByte", Bytes({0x43, IAC, IAC, 0x44}), Bytes({0x43, 255, 0x44}), {}},
    {"WhatSer2netSaysOnConnect",
     Bytes({IAC, WILL, 3, IAC, DO, 3, IAC, WILL, 1, IAC, DONT, 1, IAC, DO, 0, IAC, WILL, 0, IAC, DO, 44}),
     "",
     {Negotiation(WILL, 3), Negotiation(DO, 3), Negotiation(WILL, 1), Negotiation(DONT, 1), Negotiation(DO, 0),
      Negotiation(WILL, 0), Negotiation(DO, 44)}},
    {"AnswerToARateBetweenData",
     "a" + Bytes({IAC, SB, 44, 101, 0x00, 0x01, 0xC2, 0x00, IAC, SE}) + "b",
     "ab",
     {Sub(44, Bytes({101, 0x00, 0x01, 0xC2, 0x00}))}},
    {"DoubledIacInsideAValue",
     Bytes({IAC, SB, 44, 101, 0x00, 0x00, IAC, IAC, 0x00, IAC, SE}),
     "",
     {Sub(44, Bytes({101, 0x00, 0x00, 255, 0x00}))}},
    {"CommandsWithoutAnOptionCarryNothing", Bytes({0x41, IAC, 241, 0x42, IAC, 249}), "AB", {}},
};

class DecodeTable : public testing::TestWithParam<DecodeCase> {};

// However the stream is cut into reads, the same data and commands come out.
TEST_P(DecodeTable, TheSameWhereverAReadEnds)
{
    const DecodeCase& c = GetParam();
    // Both ends count: cut 0 makes the first read empty and cut size() the second. For the four
    // bytes 43 FF FF 44, cut 2 parts the doubled 255, so the decoder has to remember the first
    // half between calls.
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
        // A new decoder for each cut, so that a state left by one cut cannot affect the next. Both
        // reads add to the same data and commands.
        telnet::Decoder decoder;
        std::string data;
        std::vector<Command> commands;
        decoder.Feed(std::string_view(c.stream).substr(0, cut), data, commands);
        decoder.Feed(std::string_view(c.stream).substr(cut), data, commands);
        EXPECT_EQ(data, c.data) << "cut at " << cut;
        EXPECT_EQ(commands, c.commands) << "cut at " << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DecodeTable, testing::ValuesIn(kDecodeCases),
                         [](const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

TEST(TelnetDecoder, AnEndlessSubnegotiationIsDroppedAndDataAfterItComesThrough)
{
    telnet::Decoder decoder;
    std::string data;
    std::vector<Command> commands;
    // The payload runs past the limit by 100 bytes and the read ends inside it. The decoder must
    // still know that it is in a subnegotiation, or the rest would come out as data.
    decoder.Feed(Bytes({IAC, SB, 44}) + std::string(telnet::Decoder::kMaxPayload + 100, 'x'), data, commands);
    decoder.Feed(Bytes({IAC, SE}) + "after", data, commands);
    // Nothing is reported, not even a shortened payload.
    EXPECT_TRUE(commands.empty());
    EXPECT_EQ(data, "after");
}

// ---- Negotiation ----

struct AnswerCase {
    const char* name;
    std::vector<std::pair<int, int>> fromServer;  // verb, option, in order
    std::string answers;                          // all the client sends back
    bool comPortAgreed = false;
    bool comPortRefused = false;
};

const std::vector<AnswerCase> kAnswerCases = {
    // ser2net's greeting after the client's own requests: only ECHO is new to it.
    {"Ser2netGreeting",
     {{WILL, 3}, {DO, 3}, {WILL, 1}, {DONT, 1}, {DO, 0}, {WILL, 0}, {DO, 44}},
     Bytes({IAC, DO, 1}),
     true},
    {"ComPortRefused", {{DONT, 44}}, "", false, true},
    {"UnknownOptionsAreRefusedBothWays", {{DO, 24}, {WILL, 31}}, Bytes({IAC, WONT, 24, IAC, DONT, 31})},
    // A server that floods a request must not make the client queue an answer to each.
    {"ARefusalIsSaidOnce",
     {{WILL, 5}, {WILL, 5}, {DO, 24}, {WILL, 5}, {DO, 24}, {DO, 1}, {DO, 1}},
     Bytes({IAC, DONT, 5, IAC, WONT, 24, IAC, WONT, 1})},
    {"ARequestForTheStateInEffectGetsNoAnswer", {{DO, 0}, {DO, 0}, {WILL, 3}, {WILL, 3}}, ""},
    {"TheServerTurnsAnOptionOffAndOnAgain", {{WILL, 0}, {WONT, 0}, {WILL, 0}}, Bytes({IAC, DONT, 0, IAC, DO, 0})},
    {"EchoOnlyOnTheServersSide", {{WILL, 1}, {DO, 1}}, Bytes({IAC, DO, 1, IAC, WONT, 1})},
};

class AnswerTable : public testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerTable, AnswersEachRequestOnce)
{
    const AnswerCase& c = GetParam();
    telnet::Options options;
    // Start has to come before any Answer: without its requests on record, the server's
    // acceptances would look like new requests and be answered.
    EXPECT_EQ(options.Start(true), Bytes({IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3, IAC, WILL, 44}));
    std::string answers;
    for (const auto& [verb, option] : c.fromServer)
        answers += options.Answer(static_cast<std::uint8_t>(verb), static_cast<std::uint8_t>(option));
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(options.ComPortAgreed(), c.comPortAgreed);
    EXPECT_EQ(options.ComPortRefused(), c.comPortRefused);
}

INSTANTIATE_TEST_SUITE_P(Table, AnswerTable, testing::ValuesIn(kAnswerCases),
                         [](const testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

// Two clients that answer each other's answers settle instead of looping.
TEST(TelnetOptions, TwoSidesSettle)
{
    telnet::Options a;
    telnet::Options b;
    std::string toB = a.Start(true);
    std::string toA = b.Start(false);
    // The limit turns an endless exchange into a failed check instead of a hang.
    for (int round = 0; round < 10 && !(toA.empty() && toB.empty()); ++round) {
        // Replies are collected apart and swapped in at the end, so each round handles only the
        // messages of the round before.
        std::string nextToA;
        std::string nextToB;
        // Each message is three bytes: IAC, verb, option. Adding 3 to i, rather than subtracting
        // it from size(), keeps the unsigned arithmetic from wrapping when the string is empty.
        for (std::size_t i = 0; i + 3 <= toB.size(); i += 3)
            nextToA += b.Answer(static_cast<std::uint8_t>(toB[i + 1]), static_cast<std::uint8_t>(toB[i + 2]));
        for (std::size_t i = 0; i + 3 <= toA.size(); i += 3)
            nextToB += a.Answer(static_cast<std::uint8_t>(toA[i + 1]), static_cast<std::uint8_t>(toA[i + 2]));
        toA = nextToA;
        toB = nextToB;
    }
    EXPECT_TRUE(toA.empty() && toB.empty()) << "still negotiating after ten rounds";
}

}  // namespace
