// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "link/telnet.h"

#include <utility>

namespace serial::telnet {

// Builds the Telnet sequences a client sends and takes apart those it receives. Outgoing com port
// values pass through AppendEscaped, so a 255 in them is not read as a command; Decoder::Feed
// undoes that doubling and hands data and commands to the caller in separate containers. Options
// tracks each option separately for the two directions: Start marks the requests it sends, and
// Answer consumes those marks to tell a reply from a new request. Start therefore has to run
// before the server's replies reach Answer.
void AppendEscaped(std::string& out, std::string_view data)
{
    std::size_t from = 0;
    for (std::size_t at = data.find(static_cast<char>(kIac)); at != std::string_view::npos;
         at = data.find(static_cast<char>(kIac), at + 1)) {
        // Copies up to and including the 255, then adds its twin. The search resumes in `data`
        // after the original, so 1 255 2 becomes 1 255 255 2.
        out.append(data.substr(from, at + 1 - from));
        out.push_back(static_cast<char>(kIac));
        from = at + 1;
    }
    out.append(data.substr(from));
}

std::string Negotiation(std::uint8_t verb, std::uint8_t option)
{
    return {static_cast<char>(kIac), static_cast<char>(verb), static_cast<char>(option)};
}

std::string ComPortCommand(std::uint8_t code, std::string_view value)
{
    std::string out = {static_cast<char>(kIac), static_cast<char>(kSb), static_cast<char>(kComPortOption),
                       static_cast<char>(code)};
    AppendEscaped(out, value);
    out += {static_cast<char>(kIac), static_cast<char>(kSe)};
    return out;
}

std::string BaudRateValue(std::uint32_t rate)
{
    return {static_cast<char>(rate >> 24), static_cast<char>(rate >> 16), static_cast<char>(rate >> 8),
            static_cast<char>(rate)};
}

std::uint32_t BaudRateOf(std::string_view value)
{
    std::uint32_t rate = 0;
    // The cast to unsigned keeps a byte of 128 or more from sign-extending over the higher bytes.
    // Bytes 0, 0, 0x25, 0x80 give 9600; a value of any other length gives 0.
    for (std::size_t i = 0; i < 4 && i < value.size(); ++i)
        rate = (rate << 8) | static_cast<std::uint8_t>(value[i]);
    return value.size() == 4 ? rate : 0;
}

std::size_t ControlGroupOf(std::uint8_t value)
{
    constexpr std::uint8_t kGroupEnds[kControlGroups] = {kControlHardware, kControlBreakOff, kControlDtrOff,
                                                         kControlRtsOff, kControlInboundHardware};
    std::size_t group = 0;
    // The bounds test comes first, so the table is not read past its end. Value 8 passes the ends
    // 3 and 6 and stops at 9, group 2; 17 passes all five and yields kControlGroups.
    while (group < kControlGroups && value > kGroupEnds[group])
        ++group;
    return group;
}

// Appends to `data` and `commands` without clearing them. The state lives in members, so one
// Decoder must see a connection's bytes in order.
void Decoder::Feed(std::string_view bytes, std::string& data, std::vector<Command>& commands)
{
    for (const char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        switch (m_state) {
        case State::Data:
            if (b == kIac)
                m_state = State::Iac;
            else
                data.push_back(c);
            break;
        case State::Iac:
            if (b == kIac) {
                data.push_back(c);
                m_state = State::Data;
            } else if (b >= kWill && b <= kDont) {
                // The four verbs are the consecutive values 251 to 254, so a range test finds
                // them; the option follows in the next byte.
                m_verb = b;
                m_state = State::Verb;
            } else if (b == kSb) {
                m_state = State::SubOption;
            } else {
                m_state = State::Data;  // a command without an option
            }
            break;
        case State::Verb:
            commands.push_back({Command::Kind::Negotiation, m_verb, b, {}});
            m_state = State::Data;
            break;
        case State::SubOption:
            m_sub = {Command::Kind::Subnegotiation, 0, b, {}};
            m_state = State::Sub;
            break;
        case State::Sub:
            if (b == kIac)
                m_state = State::SubIac;
            else if (m_sub.payload.size() < kMaxPayload)
                m_sub.payload.push_back(c);
            break;
        case State::SubIac:
            if (b == kIac) {
                if (m_sub.payload.size() < kMaxPayload)
                    m_sub.payload.push_back(c);
                m_state = State::Sub;
            } else {
                // IAC SE ends it; any other command inside is a broken one, ended here too.
                if (m_sub.payload.size() < kMaxPayload)
                    commands.push_back(std::move(m_sub));
                // Resets the moved-from or dropped command to a known empty one.
                m_sub = {};
                m_state = State::Data;
            }
            break;
        }
    }
}

bool Options::TakesLocally(std::uint8_t option)
{
    return option == kBinary || option == kSuppressGoAhead || option == kComPortOption;
}

bool Options::TakesRemotely(std::uint8_t option)
{
    return option == kBinary || option == kSuppressGoAhead || option == kEcho;
}

std::string Options::Start(bool comPort)
{
    std::string out;
    for (const std::uint8_t option : {kBinary, kSuppressGoAhead}) {
        m_askedLocal[option] = m_askedRemote[option] = true;
        out += Negotiation(kWill, option) + Negotiation(kDo, option);
    }
    if (comPort) {
        m_askedLocal[kComPortOption] = true;
        out += Negotiation(kWill, kComPortOption);
    }
    return out;
}

std::string Options::Answer(std::uint8_t verb, std::uint8_t option)
{
    // DO and DONT concern this side, WILL and WONT the server's. The exchange clears the mark on a
    // refusal too, so a later request counts as new.
    const bool asked = verb == kDo || verb == kDont ? std::exchange(m_askedLocal[option], false)
                                                    : std::exchange(m_askedRemote[option], false);
    switch (verb) {
    case kWill:
        if (!TakesRemotely(option))
            return std::exchange(m_refusedRemote[option], true) ? std::string() : Negotiation(kDont, option);
        if (m_remote[option])
            return {};
        m_remote[option] = true;
        return asked ? std::string() : Negotiation(kDo, option);
    case kWont:
        if (!m_remote[option])
            return {};
        m_remote[option] = false;
        return asked ? std::string() : Negotiation(kDont, option);
    case kDo:
        if (!TakesLocally(option))
            return std::exchange(m_refusedLocal[option], true) ? std::string() : Negotiation(kWont, option);
        if (m_local[option])
            return {};
        // After Start(true), DO 44 finds the mark set, so the option takes effect without a second
        // WILL.
        m_local[option] = true;
        return asked ? std::string() : Negotiation(kWill, option);
    case kDont:
        // Recorded before the early return below, because a refused offer arrives while the option
        // is still off.
        if (option == kComPortOption)
            m_comPortRefused = true;
        if (!m_local[option])
            return {};
        m_local[option] = false;
        return asked ? std::string() : Negotiation(kWont, option);
    default: return {};
    }
}

}  // namespace serial::telnet
