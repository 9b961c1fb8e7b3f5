// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The Telnet layer of a serial server's port (RFC 854) and its Com Port
// Control option (RFC 2217), as plain functions and state: no sockets, no
// threads, so every byte of it can be tested alone.
//
// Data byte 255 is the Telnet command byte IAC; it travels as IAC IAC both
// ways. Commands are IAC followed by a verb: WILL, WONT, DO, DONT with an
// option (negotiation), or SB option ... IAC SE (subnegotiation, where a 255
// of a value is doubled too). The com port option's commands are
// subnegotiations of option 44 whose first byte is a code; the server answers
// the client's code c with c + 100 and the value in effect.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace serial::telnet {

inline constexpr std::uint8_t kIac = 255;
inline constexpr std::uint8_t kDont = 254;
inline constexpr std::uint8_t kDo = 253;
inline constexpr std::uint8_t kWont = 252;
inline constexpr std::uint8_t kWill = 251;
inline constexpr std::uint8_t kSb = 250;
inline constexpr std::uint8_t kSe = 240;

inline constexpr std::uint8_t kBinary = 0;
inline constexpr std::uint8_t kEcho = 1;
inline constexpr std::uint8_t kSuppressGoAhead = 3;
inline constexpr std::uint8_t kComPortOption = 44;

// Com port command codes, client to server.
inline constexpr std::uint8_t kSetBaudRate = 1;
inline constexpr std::uint8_t kSetDataSize = 2;
inline constexpr std::uint8_t kSetParity = 3;
inline constexpr std::uint8_t kSetStopSize = 4;
inline constexpr std::uint8_t kSetControl = 5;
inline constexpr std::uint8_t kSetLineStateMask = 10;
inline constexpr std::uint8_t kSetModemStateMask = 11;
inline constexpr std::uint8_t kPurgeData = 12;
// Server to client: its answers (code + 100), and what it tells by itself.
inline constexpr std::uint8_t kServerCode = 100;
inline constexpr std::uint8_t kNotifyLineState = 106;
inline constexpr std::uint8_t kNotifyModemState = 107;
inline constexpr std::uint8_t kFlowControlSuspend = 108;
inline constexpr std::uint8_t kFlowControlResume = 109;

// SET-CONTROL values, in five groups: outbound flow control, break, DTR,
// RTS, inbound flow control. The first value of a group asks its state; the
// server answers it as it answers a change, with the group's value now in
// effect, so an answer's value tells which group it is about.
inline constexpr std::uint8_t kControlAskFlow = 0;
inline constexpr std::uint8_t kControlNoFlow = 1;  // outbound, or both ways on a server of one setting
inline constexpr std::uint8_t kControlXonXoff = 2;
inline constexpr std::uint8_t kControlHardware = 3;
inline constexpr std::uint8_t kControlAskBreak = 4;
inline constexpr std::uint8_t kControlBreakOn = 5;
inline constexpr std::uint8_t kControlBreakOff = 6;
inline constexpr std::uint8_t kControlAskDtr = 7;
inline constexpr std::uint8_t kControlDtrOn = 8;
inline constexpr std::uint8_t kControlDtrOff = 9;
inline constexpr std::uint8_t kControlAskRts = 10;
inline constexpr std::uint8_t kControlRtsOn = 11;
inline constexpr std::uint8_t kControlRtsOff = 12;
inline constexpr std::uint8_t kControlAskInboundFlow = 13;
inline constexpr std::uint8_t kControlInboundNoFlow = 14;
inline constexpr std::uint8_t kControlInboundXonXoff = 15;
inline constexpr std::uint8_t kControlInboundHardware = 16;
inline constexpr std::size_t kControlGroups = 5;
// The group of a SET-CONTROL value, 0 to kControlGroups - 1, and
// kControlGroups for a value outside them all.
std::size_t ControlGroupOf(std::uint8_t value);
// NOTIFY-MODEMSTATE bits: the state of the server's modem status lines
// (the low four bits say which of them changed).
inline constexpr std::uint8_t kModemDcd = 0x80;
inline constexpr std::uint8_t kModemRi = 0x40;
inline constexpr std::uint8_t kModemDsr = 0x20;
inline constexpr std::uint8_t kModemCts = 0x10;
inline constexpr std::uint8_t kModemStateBits = kModemDcd | kModemRi | kModemDsr | kModemCts;
// PURGE-DATA value: both buffers of the server's port.
inline constexpr std::uint8_t kPurgeBoth = 3;

// Appends `data` with every 255 doubled.
void AppendEscaped(std::string& out, std::string_view data);
// IAC verb option.
std::string Negotiation(std::uint8_t verb, std::uint8_t option);
// IAC SB COM-PORT-OPTION code value IAC SE, a 255 in the value doubled.
std::string ComPortCommand(std::uint8_t code, std::string_view value);
// A value of SET-BAUDRATE: four bytes, most significant first.
std::string BaudRateValue(std::uint32_t rate);
std::uint32_t BaudRateOf(std::string_view value);

// A command the server sent, other than data.
struct Command {
    enum class Kind { Negotiation, Subnegotiation };
    Kind kind = Kind::Negotiation;
    std::uint8_t verb = 0;  // Negotiation: WILL, WONT, DO or DONT
    std::uint8_t option = 0;
    std::string payload;  // Subnegotiation: what stood between the option and IAC SE, 255s undoubled
    bool operator==(const Command&) const = default;
};

// Splits what the server sends into data and commands, across reads: a read
// may end anywhere, inside a command or between the two bytes of IAC IAC.
// Commands without an option (NOP, GA, ...) carry nothing for a serial port
// and are dropped; so is a subnegotiation past kMaxPayload bytes, whose
// bytes beyond that are not kept.
class Decoder {
public:
    static constexpr std::size_t kMaxPayload = 1024;

    void Feed(std::string_view bytes, std::string& data, std::vector<Command>& commands);

private:
    enum class State { Data, Iac, Verb, Sub, SubOption, SubIac };
    State m_state = State::Data;
    std::uint8_t m_verb = 0;
    Command m_sub;
};

// Which options this client takes and the answers it owes: it offers and
// accepts binary transmission and suppressed go-ahead both ways and the com
// port option on its side, lets the server echo, and refuses everything else.
// Each request is answered once; a request for the state an option is
// already in, the answer to one of its own requests, or a request it refused
// before, gets no answer, so two sides never loop and a server that asks the
// same again and again gets nothing more to read.
class Options {
public:
    // What the client asks for when it connects; `comPort` adds the com port option.
    std::string Start(bool comPort);
    // The answer owed to a negotiation the server sent; empty when none is.
    std::string Answer(std::uint8_t verb, std::uint8_t option);

    // The server agreed to the com port option (DO 44), or refused it (DONT 44).
    bool ComPortAgreed() const { return m_local[kComPortOption]; }
    bool ComPortRefused() const { return m_comPortRefused; }

private:
    static bool TakesLocally(std::uint8_t option);
    static bool TakesRemotely(std::uint8_t option);

    std::array<bool, 256> m_local{};          // options in effect on this side (WILL)
    std::array<bool, 256> m_remote{};         // options in effect on the server's side (DO)
    std::array<bool, 256> m_askedLocal{};     // WILL sent, its answer not yet in
    std::array<bool, 256> m_askedRemote{};    // DO sent, its answer not yet in
    std::array<bool, 256> m_refusedLocal{};   // WONT said to a DO
    std::array<bool, 256> m_refusedRemote{};  // DONT said to a WILL
    bool m_comPortRefused = false;
};

}  // namespace serial::telnet
