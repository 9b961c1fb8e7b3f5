// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// COM1 on a serial server across the network: Debian's ser2net on 127.0.0.1
// with a pseudo-terminal as its device (RFC 2217), and a plain TCP server of
// the test's own (tcp://). The link is driven as the terminal drives it; for
// the details of line control and the modem lines, its network port is driven
// straight.
#include "link/endpoint.h"
#include "link/host_lookup.h"
#include "link/network_port.h"
#include "link/serial_link.h"
#include "link/telnet.h"
#include "gate.h"
#include "modem_recorder.h"
#include "pty_pair.h"
#include "ser2net_server.h"
#include "system/wake.h"
#include "terminal/port_worker.h"
#include "tty_readback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using serial::CSerialLink;

namespace {

// COM1 leads to `target`, every other port nowhere.
serial::PortMap Com1At(const std::string& target)
{
    return serial::PortMap("/nonexistent/tarvik-test-root", [target](const std::string& variable) {
        return std::optional<std::string>(variable == "TARVIK_COM1" ? target : "/nonexistent/tarvik-test-com");
    });
}

// Every byte value `times` times, leaving out those in `except`.
std::string EveryByte(int times, const std::string& except = {})
{
    std::string bytes;
    for (int t = 0; t < times; ++t)
        for (int b = 0; b < 256; ++b)
            if (except.find(static_cast<char>(b)) == std::string::npos)
                bytes.push_back(static_cast<char>(b));
    return bytes;
}

// Reads from the link until `count` bytes came or ten seconds passed.
std::string LinkReceive(CSerialLink& link, std::size_t count)
{
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buffer[4096];
    while (got.size() < count && std::chrono::steady_clock::now() < deadline && !link.DeviceLost()) {
        const std::uint32_t n = ReadData(&link, buffer, sizeof buffer);
        got.append(buffer, n);
        if (n == 0)
            link.WaitReadable(100, -1);
    }
    return got;
}

// Reads on until the link finds the end of the stream, or ten seconds passed.
bool WaitUntilLost(CSerialLink& link)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buffer[4096];
    while (!link.DeviceLost() && std::chrono::steady_clock::now() < deadline) {
        if (ReadData(&link, buffer, sizeof buffer) == 0)
            link.WaitReadable(100, -1);
    }
    return link.DeviceLost();
}

// A network port connected straight to `url`, as the link connects it; null when it cannot be.
std::unique_ptr<serial::NetworkPort> ConnectPort(const std::string& url)
{
    std::string reason;
    const std::optional<serial::Endpoint> endpoint = serial::ParseEndpoint(url);
    auto port = endpoint ? serial::NetworkPort::Connect(*endpoint, -1, reason) : nullptr;
    EXPECT_TRUE(port) << url << ": " << reason;
    return port;
}

// Reads from a port's end until `count` bytes came or ten seconds passed.
std::string PortReceive(const serial::NetworkPort& port, std::size_t count)
{
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd fd = {port.Fd(), POLLIN, 0};
        if (::poll(&fd, 1, 100) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::recv(port.Fd(), buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

bool PortSend(const serial::NetworkPort& port, const std::string& bytes)
{
    return ::send(port.Fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// What the relay holds for the server before it stops taking the link's
// writes: a port whose server reads nothing holds at least this much of the
// link's data beyond what the kernel's buffers on the way took.
constexpr std::size_t kHeldInTheRelay = 64 * 1024;
// How long the writes may take nothing before the way to the server counts as full.
constexpr auto kHeldFor = 300ms;

// Writes to a port's end until it takes nothing for a while; how much it took.
std::size_t FillUntilHeld(const serial::NetworkPort& port)
{
    const std::string piece(16 * 1024, 'x');
    std::size_t written = 0;
    for (;;) {
        pollfd fd = {port.Fd(), POLLOUT, 0};
        if (::poll(&fd, 1, static_cast<int>(kHeldFor.count())) <= 0)
            return written;
        const ssize_t n = ::send(port.Fd(), piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            written += static_cast<std::size_t>(n);
    }
}

// Writes through the link until it takes nothing for a while; how much it took.
std::size_t FillUntilHeld(CSerialLink& link)
{
    const std::string piece(64 * 1024, 'x');
    std::size_t written = 0;
    for (;;) {
        sys::Wake held;
        auto timer = std::async(std::launch::async, [&] {
            std::this_thread::sleep_for(kHeldFor);
            held.Signal();
        });
        const CSerialLink::WriteOutcome outcome =
            WriteDataWakeable(&link, piece.data(), static_cast<std::uint32_t>(piece.size()), held.Fd());
        timer.get();
        written += outcome.sent;
        if (outcome.sent == 0)
            return written;
    }
}

// The process's peak resident memory in KiB since the last ResetPeakResident().
long PeakResidentKib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}
bool ResetPeakResident() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

// Whether `fd` becomes readable within `timeoutMs`.
bool Readable(int fd, int timeoutMs)
{
    pollfd poll = {fd, POLLIN, 0};
    return ::poll(&poll, 1, timeoutMs) > 0;
}

class Ser2netLinkTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Ser2netServer::Installed()) << "ser2net is missing: scripts/deps.sh installs it";
        server.emplace(device.SlavePath(), Ser2netServer::Accepter::Rfc2217);
        ASSERT_TRUE(server->Running());
        link.SetPortMap(Com1At(server->Url()));
        link.m_nPort = 1;
        link.m_nParity = 0;
        link.m_dwBaudRate = 9600;
    }

    PtyPair device;
    std::optional<Ser2netServer> server;
    CSerialLink link;
};

TEST_F(Ser2netLinkTest, SettingsReachTheServersDeviceOnOpenAndOnEveryChange)
{
    ASSERT_TRUE(link.Open()) << link.LastError();
    TtySettings tty;
    ASSERT_TRUE(ReadTtySettings(device.Master(), tty));
    EXPECT_EQ(tty.outputBaud, 9600u);
    EXPECT_EQ(tty.stopBits, 1);
    EXPECT_TRUE(tty.xonXoff);

    link.m_dwBaudRate = 115200;
    link.m_nStopBits = 2;
    link.m_nParity = 2;
    ASSERT_TRUE(link.Configure()) << link.LastError();
    // True means the server confirmed each setting as asked; a pseudo-terminal
    // keeps the rate and the stop bits, but always reports 8 data bits
    // without parity, whatever it is told.
    ASSERT_TRUE(ReadTtySettings(device.Master(), tty));
    EXPECT_EQ(tty.outputBaud, 115200u);
    EXPECT_EQ(tty.stopBits, 2);
    link.Close();
}

TEST_F(Ser2netLinkTest, EveryByteValuePassesBothWays)
{
    ASSERT_TRUE(link.Open()) << link.LastError();
    const std::string toDevice = EveryByte(4);
    ASSERT_TRUE(WriteData(&link, toDevice.data(), static_cast<std::uint32_t>(toDevice.size())));
    EXPECT_EQ(device.DeviceReceive(toDevice.size()), toDevice);
    // XON and XOFF from the device are flow control on the line, never data.
    const std::string fromDevice = EveryByte(4, "\x11\x13");
    device.DeviceSend(fromDevice);
    EXPECT_EQ(LinkReceive(link, fromDevice.size()), fromDevice);
}

TEST_F(Ser2netLinkTest, XoffFromTheDeviceHoldsASendUntilXon)
{
    ASSERT_TRUE(link.Open()) << link.LastError();
    link.m_dwBaudRate = 115200;
    ASSERT_TRUE(link.Configure());
    device.DeviceSend("\x13");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server's device takes the XOFF
    // 8 MiB less two in 256: more than every buffer on the way, the server's included
    const std::string send = EveryByte(8 * 4096, "\x11\x13");
    auto writing = std::async(std::launch::async, [&] {
        return WriteDataWakeable(&link, send.data(), static_cast<std::uint32_t>(send.size()), -1);
    });
    const std::string whileHeld = device.DeviceDrain(std::chrono::milliseconds(1000));
    EXPECT_LT(whileHeld.size(), send.size() / 2) << "bytes went out while the device held the line";
    EXPECT_EQ(writing.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the send ended while held";
    device.DeviceSend("\x11");
    const std::string rest = device.DeviceReceive(send.size() - whileHeld.size(), std::chrono::seconds(30));
    EXPECT_EQ(whileHeld + rest, send) << "lost or reordered";
    EXPECT_EQ(writing.get().end, CSerialLink::WriteOutcome::End::Complete);
}

TEST_F(Ser2netLinkTest, AServerThatGoesIsALostDeviceAndTheSameServerOpensAgain)
{
    ASSERT_TRUE(link.Open()) << link.LastError();
    device.DeviceSend("before");
    EXPECT_EQ(LinkReceive(link, 6), "before");
    server->Stop();
    ASSERT_TRUE(WaitUntilLost(link));

    EXPECT_FALSE(link.Reopen());
    EXPECT_NE(link.LastError().find("connection refused"), std::string::npos) << link.LastError();
    ASSERT_TRUE(server->Start());
    ASSERT_TRUE(link.Reopen()) << link.LastError();
    EXPECT_FALSE(link.DeviceLost());
    device.DeviceSend("after");
    EXPECT_EQ(LinkReceive(link, 5), "after");
}

// ser2net keeps one flow control for both ways and answers the inbound
// commands with readings of its own (network_port.cpp); each choice still
// comes out confirmed and reaches the device.
TEST_F(Ser2netLinkTest, TheFlowControlChosenReachesTheServersDevice)
{
    const auto port = ConnectPort(server->Url());
    ASSERT_TRUE(port);
    struct Step {
        const char* name;
        serial::FlowControl flow;
        bool ixon, ixoff, crtscts;
    };
    const Step steps[] = {
        {"none", serial::FlowControl::None, false, false, false},
        {"RTS/CTS", serial::FlowControl::RtsCts, false, false, true},
        {"XON/XOFF", serial::FlowControl::XonXoff, true, true, false},
        {"RTS/CTS again", serial::FlowControl::RtsCts, false, false, true},
        {"none again", serial::FlowControl::None, false, false, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        std::string reason;
        EXPECT_TRUE(port->SetFlowControl(step.flow, -1, reason)) << reason;
        TtySettings tty;
        ASSERT_TRUE(ReadTtySettings(device.Master(), tty));
        EXPECT_EQ(tty.ixon, step.ixon);
        EXPECT_EQ(tty.ixoff, step.ixoff);
        EXPECT_EQ(tty.crtscts, step.crtscts);
    }
}

TEST_F(Ser2netLinkTest, WithoutFlowControlXonAndXoffAreDataBothWays)
{
    const auto port = ConnectPort(server->Url());
    ASSERT_TRUE(port);
    std::string reason;
    ASSERT_TRUE(port->SetFlowControl(serial::FlowControl::None, -1, reason)) << reason;
    const std::string toDevice = "\x13stop\x11go";
    ASSERT_TRUE(PortSend(*port, toDevice));
    EXPECT_EQ(device.DeviceReceive(toDevice.size()), toDevice);
    const std::string fromDevice = "\x13held?\x11no";
    device.DeviceSend(fromDevice);
    EXPECT_EQ(PortReceive(*port, fromDevice.size()), fromDevice);
}

// ser2net tells the modem lines as soon as the option is agreed; a
// pseudo-terminal has none, and they are told as all low.
TEST_F(Ser2netLinkTest, TheServerTellsTheModemLinesOfItsDevice)
{
    const auto port = ConnectPort(server->Url());
    ASSERT_TRUE(port);
    ASSERT_TRUE(Readable(port->ModemChangeFd(), 10'000)) << "no modem state from the server";
    EXPECT_EQ(port->ModemState(), serial::ModemLines{});
    device.DeviceSend("still a stream");
    EXPECT_EQ(PortReceive(*port, 14), "still a stream") << "the masks disturbed the server";
}

TEST(NetworkLink, APortNobodyListensOnIsRefusedWithItsReason)
{
    CSerialLink link;
    const std::string url = "rfc2217://127.0.0.1:" + std::to_string(FreeLocalPort());
    link.SetPortMap(Com1At(url));
    link.m_nPort = 1;
    EXPECT_FALSE(link.Open());
    EXPECT_FALSE(link.IsOpen());
    EXPECT_EQ(link.LastError(), "COM1 (" + url + "): connection refused: no server listens on 127.0.0.1 port " +
                                    url.substr(url.rfind(':') + 1));
}

// ---- A plain TCP stream ----

// A server of one connection on 127.0.0.1.
class TcpServer {
public:
    TcpServer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 1);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~TcpServer()
    {
        if (m_client >= 0)
            ::close(m_client);
        ::close(m_listener);
    }
    std::string Url() const { return "tcp://127.0.0.1:" + std::to_string(m_port); }
    void Accept() { m_client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC); }
    void Send(const std::string& bytes) { ::send(m_client, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    std::string Receive(std::size_t count)
    {
        std::string got(count, '\0');
        std::size_t have = 0;
        while (have < count) {
            const ssize_t n = ::recv(m_client, got.data() + have, count - have, 0);
            if (n <= 0)
                break;
            have += static_cast<std::size_t>(n);
        }
        got.resize(have);
        return got;
    }
    void Hangup() { ::shutdown(m_client, SHUT_RDWR); }
    int Client() const { return m_client; }

private:
    int m_listener = -1;
    int m_client = -1;
    std::uint16_t m_port = 0;
};

TEST(NetworkLink, APlainStreamCarriesEveryByteAsItIsAndKeepsTheSettings)
{
    TcpServer server;
    CSerialLink link;
    link.SetPortMap(Com1At(server.Url()));
    link.m_nPort = 1;
    link.m_dwBaudRate = 57600;
    ASSERT_TRUE(link.Open()) << link.LastError();
    server.Accept();
    EXPECT_TRUE(link.Configure()) << "the settings are kept, though they cannot reach the port";
    EXPECT_EQ(link.m_dwBaudRate, 57600u);

    const std::string bytes = EveryByte(4);
    ASSERT_TRUE(WriteData(&link, bytes.data(), static_cast<std::uint32_t>(bytes.size())));
    EXPECT_EQ(server.Receive(bytes.size()), bytes) << "no Telnet: 255 goes as one byte";
    server.Send(bytes);
    EXPECT_EQ(LinkReceive(link, bytes.size()), bytes);

    server.Send("last");
    server.Hangup();
    EXPECT_EQ(LinkReceive(link, 4), "last") << "what came before the end is read first";
    EXPECT_TRUE(WaitUntilLost(link));
}

// ---- What a server tells by itself ----

// A server of the test's that speaks just enough RFC 2217: it agrees to the
// option, confirms every setting as asked, says when to suspend sending,
// answers line control as the test tells it and tells the modem lines.
class ScriptedComPortServer : public TcpServer {
public:
    // The server's address for a port that speaks the com port option.
    std::string Rfc2217Url() const { return "rfc2217" + Url().substr(Url().find(':')); }

    // Agrees to the option, as a server does first.
    void AgreeToOption() { Send("\xFF\xFD\x2C"); }  // IAC DO COM-PORT-OPTION
    // Reads what the client sends until the settings are asked, and confirms
    // them; the stop bits as `stopAnswer` says, when it is given.
    void Agree(std::optional<char> stopAnswer = std::nullopt)
    {
        AgreeToOption();
        std::string seen;
        while (seen.find(std::string("\xFF\xFA\x2C\x04", 4)) == std::string::npos) {
            const std::string more = Receive(1);
            if (more.empty())
                return;
            seen += more;
        }
        std::string stop = Receive(3);  // value IAC SE
        if (stopAnswer && !stop.empty())
            stop[0] = *stopAnswer;
        Send(std::string("\xFF\xFA\x2C\x65\x00\x00\x25\x80\xFF\xF0", 10) +  // 9600
             std::string("\xFF\xFA\x2C\x66\x08\xFF\xF0", 7) +               // 8 data bits
             std::string("\xFF\xFA\x2C\x67\x01\xFF\xF0", 7) +               // no parity
             std::string("\xFF\xFA\x2C\x68", 4) + stop);                    // the stop bits asked
    }
    void Suspend() { Send(std::string("\xFF\xFA\x2C\x6C\xFF\xF0", 6)); }
    void Resume() { Send(std::string("\xFF\xFA\x2C\x6D\xFF\xF0", 6)); }
    void AnswerControl(std::uint8_t value) { Tell(serial::telnet::kServerCode + serial::telnet::kSetControl, value); }
    void NotifyModemState(std::uint8_t bits) { Tell(serial::telnet::kNotifyModemState, bits); }

    // The value of the next com port command with `code` the client sends,
    // commands of other codes before it passed over; none when none comes
    // within ten seconds.
    std::optional<std::string> NextCommand(std::uint8_t code)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            while (!m_commands.empty()) {
                const serial::telnet::Command command = m_commands.front();
                m_commands.pop_front();
                if (command.option == serial::telnet::kComPortOption && !command.payload.empty() &&
                    static_cast<std::uint8_t>(command.payload[0]) == code)
                    return command.payload.substr(1);
            }
            if (!ReadMore(deadline))
                return std::nullopt;
        }
    }
    // Data bytes, commands left out, until `count` came or ten seconds passed.
    std::string ReceiveData(std::size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_data.size() < count && ReadMore(deadline)) {
        }
        std::string data = m_data.substr(0, count);
        m_data.erase(0, count);
        return data;
    }
    // Data bytes that arrive within `quiet` of each other, commands left out.
    std::string DrainData(std::chrono::milliseconds quiet)
    {
        while (ReadMore(std::chrono::steady_clock::now() + quiet)) {
        }
        return std::exchange(m_data, {});
    }
    // How many of the negotiations read so far were `verb` `option`.
    std::size_t Negotiations(std::uint8_t verb, std::uint8_t option) const
    {
        return static_cast<std::size_t>(std::ranges::count_if(m_commands, [&](const serial::telnet::Command& c) {
            return c.kind == serial::telnet::Command::Kind::Negotiation && c.verb == verb && c.option == option;
        }));
    }
    // Sends `piece` over and over, reading nothing, until `total` bytes went
    // or the connection broke; how many went.
    std::size_t Flood(const std::string& piece, std::size_t total)
    {
        std::size_t sent = 0;
        while (sent < total) {
            const ssize_t n = ::send(Client(), piece.data(), piece.size(), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        return sent;
    }

private:
    void Tell(std::uint8_t code, std::uint8_t value)
    {
        Send(serial::telnet::ComPortCommand(code, std::string(1, static_cast<char>(value))));
    }
    // Reads what came from the client into the data and commands seen; false
    // when nothing came before `deadline` or the client is gone.
    bool ReadMore(std::chrono::steady_clock::time_point deadline)
    {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fd = {Client(), POLLIN, 0};
        if (wait.count() <= 0 || ::poll(&fd, 1, static_cast<int>(wait.count())) <= 0)
            return false;
        char buffer[65536];
        const ssize_t n = ::recv(Client(), buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        std::vector<serial::telnet::Command> commands;
        m_decoder.Feed(std::string_view(buffer, static_cast<std::size_t>(n)), m_data, commands);
        m_commands.insert(m_commands.end(), commands.begin(), commands.end());
        return true;
    }

    serial::telnet::Decoder m_decoder;
    std::string m_data;
    std::deque<serial::telnet::Command> m_commands;
};

// A server that puts a setting otherwise than asked (a device server without
// 1.5 stop bits, say) leaves the port closed, and says which.
TEST(NetworkLink, ASettingTheServerPutsOtherwiseLeavesThePortClosed)
{
    ScriptedComPortServer server;
    CSerialLink link;
    const std::string url = server.Rfc2217Url();
    link.SetPortMap(Com1At(url));
    link.m_nPort = 1;
    link.m_nParity = 0;
    link.m_nStopBits = 1;  // 1.5
    auto opening = std::async(std::launch::async, [&] { return link.Open(); });
    server.Accept();
    server.Agree('\x02');  // two
    EXPECT_FALSE(opening.get());
    EXPECT_FALSE(link.IsOpen());
    EXPECT_EQ(link.LastError(), "COM1 (" + url + ") does not support 1.5 stop bits");
}

TEST(NetworkLink, WhileTheServerSaysSuspendNothingIsSentAndTheSendWaits)
{
    ScriptedComPortServer server;
    CSerialLink link;
    link.SetPortMap(Com1At(server.Rfc2217Url()));
    link.m_nPort = 1;
    link.m_nParity = 0;
    auto opening = std::async(std::launch::async, [&] { return link.Open(); });
    server.Accept();
    server.Agree();
    ASSERT_TRUE(opening.get()) << link.LastError();
    server.DrainData(std::chrono::milliseconds(100));  // DTR and RTS raised, the purge

    server.Suspend();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string send = EveryByte(1024, "\xFF");  // 255 KiB, no byte to double
    auto writing = std::async(std::launch::async, [&] {
        return WriteDataWakeable(&link, send.data(), static_cast<std::uint32_t>(send.size()), -1);
    });
    EXPECT_EQ(server.DrainData(std::chrono::milliseconds(500)), "") << "sent while suspended";
    EXPECT_EQ(writing.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the send ended while suspended";
    server.Resume();
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.size() < send.size() && std::chrono::steady_clock::now() < deadline)
        got += server.DrainData(std::chrono::milliseconds(200));
    EXPECT_EQ(got, send) << "lost or reordered";
    EXPECT_EQ(writing.get().end, CSerialLink::WriteOutcome::End::Complete);
}

// ---- Line control ----

// Runs one line control command of a port and returns what it said.
using ControlCall = std::function<bool(serial::NetworkPort&, int cancelFd, std::string& reason)>;

struct Outcome {
    bool confirmed = false;
    std::string reason;
};

// A port connected straight to the scripted server, the option agreed. The
// commands run on a thread of their own, as on the terminal's worker, while
// the test plays the server.
class ComPortControlTest : public testing::Test {
protected:
    void SetUp() override
    {
        auto connecting = std::async(std::launch::async, [&] { return ConnectPort(server.Rfc2217Url()); });
        server.Accept();
        server.AgreeToOption();
        port = connecting.get();
        ASSERT_TRUE(port);
    }

    std::future<Outcome> Start(ControlCall call)
    {
        return std::async(std::launch::async, [this, call] {
            Outcome outcome;
            outcome.confirmed = call(*port, cancel.Fd(), outcome.reason);
            return outcome;
        });
    }

    void ExpectDataPassesBothWays()
    {
        const std::string toServer = "to the server \xFF";
        ASSERT_TRUE(PortSend(*port, toServer));
        EXPECT_EQ(server.ReceiveData(toServer.size()), toServer);
        server.Send("to the link");
        EXPECT_EQ(PortReceive(*port, 11), "to the link");
    }

    ScriptedComPortServer server;
    sys::Wake cancel;
    std::unique_ptr<serial::NetworkPort> port;
};

ControlCall Flow(serial::FlowControl flow)
{
    return [flow](serial::NetworkPort& port, int cancelFd, std::string& reason) {
        return port.SetFlowControl(flow, cancelFd, reason);
    };
}
ControlCall Dtr(bool on)
{
    return [on](serial::NetworkPort& port, int cancelFd, std::string& reason) {
        return port.SetDtr(on, cancelFd, reason);
    };
}
ControlCall Rts(bool on)
{
    return [on](serial::NetworkPort& port, int cancelFd, std::string& reason) {
        return port.SetRts(on, cancelFd, reason);
    };
}
ControlCall Break(bool on)
{
    return [on](serial::NetworkPort& port, int cancelFd, std::string& reason) {
        return port.SetBreak(on, cancelFd, reason);
    };
}

// A command, and the SET-CONTROL values the server reads for it with the
// value it answers each with.
struct ControlCase {
    const char* name;
    ControlCall call;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> sentAndAnswered;
    bool confirmed;
    std::string reason;
};

const std::vector<ControlCase> kControlCases = {
    {"NoFlowControl", Flow(serial::FlowControl::None), {{1, 1}, {14, 14}}, true, ""},
    {"XonXoff", Flow(serial::FlowControl::XonXoff), {{2, 2}, {15, 15}}, true, ""},
    {"HardwareFlowControl", Flow(serial::FlowControl::RtsCts), {{3, 3}, {16, 16}}, true, ""},
    {"DtrOn", Dtr(true), {{8, 8}}, true, ""},
    {"DtrOff", Dtr(false), {{9, 9}}, true, ""},
    {"RtsOn", Rts(true), {{11, 11}}, true, ""},
    {"RtsOff", Rts(false), {{12, 12}}, true, ""},
    {"BreakOn", Break(true), {{5, 5}}, true, ""},
    {"BreakOff", Break(false), {{6, 6}}, true, ""},
    {"DtrKeptOff", Dtr(true), {{8, 9}}, false, "the server answered DTR on with 9 (DTR off)"},
    // ser2net on a pseudo-terminal answers a question about DTR so.
    {"DtrStateUnknown", Dtr(true), {{8, 7}}, false, "the server answered DTR on with 7 (DTR state unknown)"},
    // ser2net answers every break command so, and has ended the break.
    {"BreakOffAnsweredAsSer2netDoes", Break(false), {{6, 5}}, true, ""},
    {"NoHardwareFlowControlThere",
     Flow(serial::FlowControl::RtsCts),
     {{3, 1}},
     false,
     "the server answered hardware flow control with 1 (no flow control)"},
    // ser2net answers the inbound side with a reading of its own; the outbound value holds.
    {"XonXoffInboundReadBackAsSer2netDoes", Flow(serial::FlowControl::XonXoff), {{2, 2}, {15, 16}, {0, 2}}, true, ""},
    {"HardwareInboundReadBackAsSer2netDoes", Flow(serial::FlowControl::RtsCts), {{3, 3}, {16, 14}, {0, 3}}, true, ""},
    {"InboundCommandUndidTheOutbound",
     Flow(serial::FlowControl::XonXoff),
     {{2, 2}, {15, 14}, {0, 1}},
     false,
     "the server answered inbound XON/XOFF flow control with 14 (no inbound flow control), and then reported 1 "
     "(no flow control)"},
    {"InboundFlowControlLeftOn",
     Flow(serial::FlowControl::None),
     {{1, 1}, {14, 15}},
     false,
     "the server answered no inbound flow control with 15 (inbound XON/XOFF flow control)"},
};

void PrintTo(const ControlCase& c, std::ostream* out) { *out << c.name; }

class ControlTable : public ComPortControlTest, public testing::WithParamInterface<ControlCase> {};

TEST_P(ControlTable, GoesAsItsValueAndIsConfirmedOrSaysWhyNot)
{
    const ControlCase& c = GetParam();
    auto running = Start(c.call);
    for (const auto& [sent, answer] : c.sentAndAnswered) {
        EXPECT_EQ(server.NextCommand(serial::telnet::kSetControl), std::string(1, static_cast<char>(sent)));
        server.AnswerControl(answer);
    }
    const Outcome outcome = running.get();
    EXPECT_EQ(outcome.confirmed, c.confirmed);
    EXPECT_EQ(outcome.reason, c.reason);
    ExpectDataPassesBothWays();
}

INSTANTIATE_TEST_SUITE_P(Table, ControlTable, testing::ValuesIn(kControlCases),
                         [](const testing::TestParamInfo<ControlCase>& info) { return info.param.name; });

// A command the server does not answer: the caller gives it up, the
// connection ends, or its time runs out.
struct SilenceCase {
    const char* name;
    enum class Then { Cancel, HangUp, Wait } then;
    std::string reason;
};

const std::vector<SilenceCase> kSilenceCases = {
    {"GivenUpByTheCaller", SilenceCase::Then::Cancel, "the command was given up"},
    {"ConnectionClosed", SilenceCase::Then::HangUp, "the server closed the connection"},
    {"NoAnswerInTime", SilenceCase::Then::Wait, "the server did not confirm DTR on within 3 s"},
};

void PrintTo(const SilenceCase& c, std::ostream* out) { *out << c.name; }

class SilenceTable : public ComPortControlTest, public testing::WithParamInterface<SilenceCase> {};

TEST_P(SilenceTable, EndsTheWaitWithItsReason)
{
    const SilenceCase& c = GetParam();
    auto running = Start(Dtr(true));
    ASSERT_EQ(server.NextCommand(serial::telnet::kSetControl), "\x08");
    if (c.then == SilenceCase::Then::Cancel)
        cancel.Signal();
    else if (c.then == SilenceCase::Then::HangUp)
        server.Hangup();
    const Outcome outcome = running.get();
    EXPECT_FALSE(outcome.confirmed);
    EXPECT_EQ(outcome.reason, c.reason);
}

INSTANTIATE_TEST_SUITE_P(Table, SilenceTable, testing::ValuesIn(kSilenceCases),
                         [](const testing::TestParamInfo<SilenceCase>& info) { return info.param.name; });

// The server answers in order but late: answers to commands sent before, even
// of the same line, are not taken for the answer to the one waited for.
TEST_F(ComPortControlTest, LateAnswersToEarlierCommandsAreNotTakenForTheNext)
{
    port->SetLinesAtOpen(true, true);
    EXPECT_EQ(server.NextCommand(serial::telnet::kSetControl), "\x08");
    EXPECT_EQ(server.NextCommand(serial::telnet::kSetControl), "\x0B");
    auto dtrOff = Start(Dtr(false));
    EXPECT_EQ(server.NextCommand(serial::telnet::kSetControl), "\x09");
    server.AnswerControl(8);   // DTR on, at open
    server.AnswerControl(11);  // RTS on, at open
    server.AnswerControl(9);
    Outcome outcome = dtrOff.get();
    EXPECT_TRUE(outcome.confirmed) << outcome.reason;

    // A command given up, and its answer after the next one was sent.
    auto rtsOff = Start(Rts(false));
    EXPECT_EQ(server.NextCommand(serial::telnet::kSetControl), "\x0C");
    cancel.Signal();
    EXPECT_EQ(rtsOff.get().reason, "the command was given up");
    cancel.Drain();
    auto rtsOn = Start(Rts(true));
    EXPECT_EQ(server.NextCommand(serial::telnet::kSetControl), "\x0B");
    server.AnswerControl(12);
    server.AnswerControl(11);
    outcome = rtsOn.get();
    EXPECT_TRUE(outcome.confirmed) << outcome.reason;
}

TEST_F(ComPortControlTest, TheServerIsAskedForTheModemLinesAndNoLineStateOnceTheOptionIsAgreed)
{
    EXPECT_EQ(server.NextCommand(serial::telnet::kSetModemStateMask), "\xF0");
    EXPECT_EQ(server.NextCommand(serial::telnet::kSetLineStateMask), std::string(1, '\0'));
}

// A server that asks for an option over and over, reading nothing: the
// refusal goes once, and nothing piles up for it.
struct RepeatedRequest {
    const char* name;
    std::uint8_t verb, option;
    std::uint8_t refusal;
};

void PrintTo(const RepeatedRequest& c, std::ostream* out) { *out << c.name; }

class RepeatedRequestTest : public ComPortControlTest, public testing::WithParamInterface<RepeatedRequest> {};

TEST_P(RepeatedRequestTest, IsRefusedOnce)
{
    using namespace serial::telnet;
    const RepeatedRequest& c = GetParam();
    std::string requests;
    for (int i = 0; i < 20'000; ++i)
        requests += Negotiation(c.verb, c.option);
    EXPECT_EQ(server.Flood(requests, 5 * requests.size()), 5 * requests.size());
    server.Send("after");
    ASSERT_EQ(PortReceive(*port, 5), "after") << "the requests before it were read";
    server.DrainData(500ms);
    EXPECT_EQ(server.Negotiations(c.refusal, c.option), 1u);
    ExpectDataPassesBothWays();
}

INSTANTIATE_TEST_SUITE_P(
    Table, RepeatedRequestTest,
    testing::Values(RepeatedRequest{"WillOfAnOptionNotTaken", serial::telnet::kWill, 5, serial::telnet::kDont},
                    RepeatedRequest{"DoOfAnOptionNotOffered", serial::telnet::kDo, 1, serial::telnet::kWont}),
    [](const testing::TestParamInfo<RepeatedRequest>& info) { return info.param.name; });

// The server reads nothing for a while: what waits in the relay for it goes
// with the purge, and the purge itself still reaches it.
TEST_F(ComPortControlTest, APurgeDropsWhatWaitsForTheServerButStillGoesItself)
{
    const std::size_t written = FillUntilHeld(*port);
    port->Purge();
    EXPECT_EQ(server.NextCommand(serial::telnet::kPurgeData), "\x03");
    const std::string reached = server.DrainData(500ms);
    EXPECT_LE(reached.size() + kHeldInTheRelay, written) << "what waited in the relay went out after all";
    ExpectDataPassesBothWays();
}

// Notices of the modem lines in turn: the state each leaves, and whether it
// is a change the watcher is woken for.
TEST_F(ComPortControlTest, ANoticeOfOtherModemLinesChangesTheStateAndWakesTheWatcher)
{
    struct Notice {
        std::uint8_t bits;
        serial::ModemLines lines;  // cts, dsr, dcd, ri
        bool change;
    };
    const Notice notices[] = {
        {0x00, {false, false, false, false}, true},  // the first is news, though all are low
        {0x11, {true, false, false, false}, true},   // CTS, with its changed bit
        {0x10, {true, false, false, false}, false},  // the same state without the changed bit
        {0x20, {false, true, false, false}, true},  {0x80, {false, false, true, false}, true},
        {0x4F, {false, false, false, true}, true},  // RI; the changed bits are not lines
        {0xF0, {true, true, true, true}, true},     {0xF0, {true, true, true, true}, false},
    };
    EXPECT_EQ(port->ModemState(), std::nullopt);
    for (const Notice& notice : notices) {
        SCOPED_TRACE("notice " + std::to_string(notice.bits));
        server.NotifyModemState(notice.bits);
        if (notice.change) {
            ASSERT_TRUE(Readable(port->ModemChangeFd(), 10'000));
        } else {
            // The data after the notice has come through, so the notice was read.
            server.Send("x");
            ASSERT_EQ(PortReceive(*port, 1), "x");
            EXPECT_FALSE(Readable(port->ModemChangeFd(), 0)) << "woken without a change";
        }
        port->TakeModemChange();
        EXPECT_EQ(port->ModemState(), notice.lines);
    }
}

TEST(NetworkLink, APlainTcpPortHasNoControlLinesNorModemState)
{
    TcpServer server;
    auto connecting = std::async(std::launch::async, [&] { return ConnectPort(server.Url()); });
    server.Accept();
    const auto port = connecting.get();
    ASSERT_TRUE(port);
    const std::string kReason = "a plain TCP port has no serial control lines";
    std::string reason;
    EXPECT_FALSE(port->SetDtr(true, -1, reason));
    EXPECT_EQ(reason, kReason);
    reason.clear();
    EXPECT_FALSE(port->SetFlowControl(serial::FlowControl::None, -1, reason));
    EXPECT_EQ(reason, kReason);
    EXPECT_EQ(port->ModemState(), std::nullopt);
    ASSERT_TRUE(PortSend(*port, "data"));
    EXPECT_EQ(server.Receive(4), "data") << "a command went before the data";
}

// ---- Line control and the modem lines through the link ----

// COM1 on the scripted server, opened as the terminal opens it, with a
// listener for the modem lines. The server answers the line control the open
// sends (the flow control both ways, DTR and RTS raised) as asked, as a
// server does, so that each command after it is settled by its own answer.
class ComPortLinkTest : public testing::Test {
protected:
    void SetUp() override
    {
        link.SetPortMap(Com1At(server.Rfc2217Url()));
        link.m_nPort = 1;
        link.m_nParity = 0;
        link.SetModemListener(recorder.Listener());
        auto opening = std::async(std::launch::async, [&] { return link.Open(); });
        server.Accept();
        server.Agree();
        ASSERT_TRUE(opening.get()) << link.LastError();
        using namespace serial::telnet;
        for (const std::uint8_t value : {kControlXonXoff, kControlInboundXonXoff, kControlDtrOn, kControlRtsOn}) {
            ASSERT_EQ(server.NextCommand(kSetControl), std::string(1, static_cast<char>(value)));
            server.AnswerControl(value);
        }
    }

    ScriptedComPortServer server;
    ModemRecorder recorder;
    CSerialLink link;  // goes first: its threads end before the listener and the server go
};

using LinkCommand = std::function<CSerialLink::ControlResult(CSerialLink&)>;

// A command to the link, the SET-CONTROL values the server reads for it with
// the value it answers each with, and the link after it.
struct LinkControlCase {
    const char* name;
    LinkCommand command;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> sentAndAnswered;
    std::string refusal;     // what the server did, after the port's name; empty when confirmed
    std::uint32_t flowWord;  // m_dwFlowControl after it: a refusal leaves it
};

const std::vector<LinkControlCase> kLinkControlCases = {
    {"DtrOff", [](CSerialLink& link) { return link.SetDtr(false); }, {{9, 9}}, "", serial::kXonXoffFlag},
    {"DtrOn", [](CSerialLink& link) { return link.SetDtr(true); }, {{8, 8}}, "", serial::kXonXoffFlag},
    {"RtsOff", [](CSerialLink& link) { return link.SetRts(false); }, {{12, 12}}, "", serial::kXonXoffFlag},
    {"BreakOn", [](CSerialLink& link) { return link.SetBreak(true); }, {{5, 5}}, "", serial::kXonXoffFlag},
    {"BreakOff", [](CSerialLink& link) { return link.SetBreak(false); }, {{6, 6}}, "", serial::kXonXoffFlag},
    {"NoFlowControl",
     [](CSerialLink& link) { return link.SetFlowControl(serial::FlowControl::None); },
     {{1, 1}, {14, 14}},
     "",
     0},
    {"HardwareFlowControl",
     [](CSerialLink& link) { return link.SetFlowControl(serial::FlowControl::RtsCts); },
     {{3, 3}, {16, 16}},
     "",
     serial::kCtsRtsFlag},
    {"DtrKeptOn",
     [](CSerialLink& link) { return link.SetDtr(false); },
     {{9, 8}},
     "the server answered DTR off with 8 (DTR on)",
     serial::kXonXoffFlag},
    {"NoHardwareFlowControlThere",
     [](CSerialLink& link) { return link.SetFlowControl(serial::FlowControl::RtsCts); },
     {{3, 1}},
     "the server answered hardware flow control with 1 (no flow control)",
     serial::kXonXoffFlag},
};

void PrintTo(const LinkControlCase& c, std::ostream* out) { *out << c.name; }

class LinkControlTable : public ComPortLinkTest, public testing::WithParamInterface<LinkControlCase> {};

TEST_P(LinkControlTable, GoesOutAsSetControlAndIsConfirmedOrRefusedWithThePortLeftOpen)
{
    const LinkControlCase& c = GetParam();
    // On a thread of its own, as on the terminal's worker, while the test plays the server.
    auto running = std::async(std::launch::async, [&] { return c.command(link); });
    for (const auto& [sent, answer] : c.sentAndAnswered) {
        EXPECT_EQ(server.NextCommand(serial::telnet::kSetControl), std::string(1, static_cast<char>(sent)));
        server.AnswerControl(answer);
    }
    const CSerialLink::ControlResult result = running.get();
    EXPECT_EQ(result.done, c.refusal.empty());
    EXPECT_EQ(result.reason, c.refusal.empty() ? "" : "COM1 (" + server.Rfc2217Url() + "): " + c.refusal);
    EXPECT_EQ(link.m_dwFlowControl, c.flowWord);
    EXPECT_TRUE(link.IsOpen());
    const std::string toServer = "after \xFF";
    ASSERT_TRUE(WriteData(&link, toServer.data(), static_cast<std::uint32_t>(toServer.size())));
    EXPECT_EQ(server.ReceiveData(toServer.size()), toServer);
    server.Send("back");
    EXPECT_EQ(LinkReceive(link, 4), "back");
}

INSTANTIATE_TEST_SUITE_P(Table, LinkControlTable, testing::ValuesIn(kLinkControlCases),
                         [](const testing::TestParamInfo<LinkControlCase>& info) { return info.param.name; });

// Unknown at open until the server tells; then each state it tells, as lines.
TEST_F(ComPortLinkTest, TheServersModemNoticesReachTheListener)
{
    using namespace serial::telnet;
    std::vector<CSerialLink::ModemStatus> told = recorder.WaitFor(1);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], (CSerialLink::ModemStatus{std::nullopt, "the server has not reported the modem status lines",
                                                 link.Openings()}));
    const std::pair<std::uint8_t, serial::ModemLines> notices[] = {
        {kModemCts | kModemDsr, {true, true, false, false}},
        {kModemDcd | kModemRi | 0x0F, {false, false, true, true}},  // with the changed bits
        {0, {false, false, false, false}},
    };
    for (const auto& [bits, lines] : notices) {
        server.NotifyModemState(bits);
        told = recorder.WaitFor(told.size() + 1);
        EXPECT_EQ(told.back(), (CSerialLink::ModemStatus{lines, "", link.Openings()})) << int{bits};
    }
}

// As a tty's close discards its queues: what waits for the server goes,
// DTR off and the purge still reach it before the connection ends.
TEST_F(ComPortLinkTest, ACloseDropsWhatWaitsForTheServerAndStillDropsDtr)
{
    link.SetTraceSink([](std::string_view) {});
    const std::size_t written = FillUntilHeld(link);
    auto closing = std::async(std::launch::async, [&] { link.Close(); });
    while (link.IsOpen())
        std::this_thread::yield();
    const std::string reached = server.DrainData(10s);  // to the end of the connection
    closing.get();
    EXPECT_LE(reached.size() + kHeldInTheRelay, written) << "what waited in the relay went out on close";
    EXPECT_EQ(server.NextCommand(serial::telnet::kSetControl), "\x09");
    EXPECT_EQ(server.NextCommand(serial::telnet::kPurgeData), "\x03");
}

// A server that floods requests whose answers it never reads: the answers
// wait up to a bound, then the port ends with the reason, as a port whose
// server went; memory does not follow the flood.
TEST_F(ComPortLinkTest, AServerThatDoesNotReadOurAnswersEndsThePortWithItsReason)
{
    using namespace serial::telnet;
    std::string requests;
    for (int i = 0; i < 8192; ++i)
        requests += Negotiation(kWont, kBinary) + Negotiation(kWill, kBinary);  // each wants an answer
    constexpr std::size_t kFlood = 64 << 20;
    ASSERT_TRUE(ResetPeakResident());
    const long before = PeakResidentKib();
    auto flooding = std::async(std::launch::async, [&] { return server.Flood(requests, kFlood); });
    EXPECT_TRUE(WaitUntilLost(link));
    EXPECT_EQ(link.LostReason(), serial::NetworkPort::kNotReading);
    link.Close();  // the flood, stuck now that nobody reads it, breaks off
    EXPECT_LT(flooding.get(), kFlood) << "the connection lasted the whole flood";
    // Threads' stacks and malloc arenas move the peak by some megabytes from
    // run to run; an answer queued per request would add over a hundred.
    EXPECT_LT(PeakResidentKib() - before, 40 * 1024) << "KiB more at the peak";
}

TEST(NetworkLink, APlainTcpPortRefusesLineControlWithItsNameAndItsModemLinesAreUnknown)
{
    TcpServer server;
    ModemRecorder recorder;
    CSerialLink link;
    link.SetPortMap(Com1At(server.Url()));
    link.m_nPort = 1;
    link.SetModemListener(recorder.Listener());
    ASSERT_TRUE(link.Open()) << link.LastError();
    server.Accept();
    for (const CSerialLink::ControlResult& result : {link.SetDtr(false), link.SetRts(false), link.SetBreak(true),
                                                     link.SetFlowControl(serial::FlowControl::None)}) {
        EXPECT_FALSE(result.done);
        EXPECT_EQ(result.reason, "COM1 (" + server.Url() + "): a plain TCP port has no serial control lines");
    }
    EXPECT_EQ(link.m_dwFlowControl, serial::kXonXoffFlag);
    EXPECT_TRUE(link.IsOpen());
    const std::vector<CSerialLink::ModemStatus> told = recorder.WaitFor(1);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].lines, std::nullopt);
    EXPECT_EQ(told[0].unknown, "a plain TCP port has no modem status lines");
    ASSERT_TRUE(WriteData(&link, "data", 4));
    EXPECT_EQ(server.Receive(4), "data") << "a command went before the data";
}

// ---- Opens that a newer request ends ----

// A server on 127.0.0.1 at which an open waits and waits.
class HangingServer {
public:
    enum class Hang {
        ConnectNeverCompletes,   // its queue of connections not yet accepted is full
        OptionNeverAnswered,     // the connection is made, and never served
        SettingsNeverConfirmed,  // the option is agreed, and then nothing
        ClosesEveryConnection,   // as a server still busy with the last one
    };

    explicit HangingServer(Hang hang) : m_hang(hang)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, hang == Hang::ConnectNeverCompletes ? 0 : 8);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_address = address;
        m_reached.Open();
        if (hang == Hang::ConnectNeverCompletes)
            FillTheQueue();
        else
            m_thread = std::thread(&HangingServer::Serve, this);
    }
    ~HangingServer()
    {
        m_stop.Signal();
        if (m_thread.joinable())
            m_thread.join();
        for (const int fd : m_held)
            ::close(fd);
        ::close(m_listener);
    }
    std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(ntohs(m_address.sin_port)); }
    // Until an open has come to where it waits: it has connected and said
    // what it asks of the option, it has sent its settings, or it has come
    // back after a connection was closed on it. A connect that never
    // completes is waited for as soon as the open begins.
    bool WaitUntilReached() { return m_hang == Hang::ConnectNeverCompletes || m_reached.WaitForArrivals(); }

private:
    // Connects until a connection is not taken: the kernel drops the
    // connects after it, which then wait for as long as they are let.
    void FillTheQueue()
    {
        for (int i = 0; i < 16; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(fd, reinterpret_cast<const sockaddr*>(&m_address), sizeof m_address);
            pollfd connected = {fd, POLLOUT, 0};
            if (::poll(&connected, 1, 300) <= 0) {
                ::close(fd);
                return;
            }
            m_held.push_back(fd);
        }
    }
    void Serve()
    {
        for (int accepted = 1; Readable(m_listener); ++accepted) {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            if (m_hang == Hang::ClosesEveryConnection) {
                ::close(fd);
                if (accepted == 2)
                    m_reached.Pass();
                continue;
            }
            m_held.push_back(fd);
            if (m_hang == Hang::SettingsNeverConfirmed)
                ::send(fd, "\xFF\xFD\x2C", 3, MSG_NOSIGNAL);  // IAC DO COM-PORT-OPTION
            // The option asked for, or the settings: the stop bits come last.
            const std::string until = m_hang == Hang::OptionNeverAnswered ? "\xFF\xFB\x2C" : "\xFF\xFA\x2C\x04";
            std::string seen;
            char buffer[4096];
            while (seen.find(until) == std::string::npos && Readable(fd)) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                seen.append(buffer, static_cast<std::size_t>(n));
            }
            m_reached.Pass();
        }
    }
    // Whether `fd` has something to read before the server is stopped.
    bool Readable(int fd) const
    {
        pollfd fds[] = {{fd, POLLIN, 0}, {m_stop.Fd(), POLLIN, 0}};
        return ::poll(fds, 2, -1) > 0 && fds[1].revents == 0;
    }

    const Hang m_hang;
    int m_listener = -1;
    sockaddr_in m_address{};
    std::vector<int> m_held;
    Gate m_reached;  // passed, never held, where the open waits
    sys::Wake m_stop;
    std::thread m_thread;
};

// The worker's answers, as its owner hears them.
class Answers {
public:
    void Add(terminal::PortWorker::Answer answer)
    {
        std::lock_guard lock(m_mutex);
        m_answers.push_back(std::move(answer));
        m_changed.notify_all();
    }
    // The answer to the request of `generation`; none within ten seconds.
    std::optional<terminal::PortWorker::Answer> To(std::uint64_t generation)
    {
        std::unique_lock lock(m_mutex);
        std::optional<terminal::PortWorker::Answer> found;
        m_changed.wait_for(lock, 10s, [&] {
            for (const terminal::PortWorker::Answer& answer : m_answers)
                if (answer.generation == generation)
                    found = answer;
            return found.has_value();
        });
        return found;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<terminal::PortWorker::Answer> m_answers;
};

enum class Newer { Close, OpenAnotherServer };

using NewerRequestCase = std::tuple<HangingServer::Hang, Newer>;

const char* Name(HangingServer::Hang hang)
{
    static const char* const kHangs[] = {"ConnectNeverCompletes", "OptionNeverAnswered", "SettingsNeverConfirmed",
                                         "ClosesEveryConnection"};
    return kHangs[static_cast<int>(hang)];
}
const char* Name(Newer newer) { return newer == Newer::Close ? "ThenClose" : "ThenOpenAnotherServer"; }
void PrintTo(HangingServer::Hang hang, std::ostream* out) { *out << Name(hang); }
void PrintTo(Newer newer, std::ostream* out) { *out << Name(newer); }

std::string NewerRequestName(const testing::TestParamInfo<NewerRequestCase>& info)
{
    return std::string(Name(std::get<0>(info.param))) + Name(std::get<1>(info.param));
}

class NewerRequestTest : public testing::TestWithParam<NewerRequestCase> {};

// COM1 on a server at which the open waits; a close, or an open of COM2 on
// a server that answers, comes while it waits (a settings change, the
// button, another port chosen): the open under way ends at once, given up,
// and the newer request is carried out.
TEST_P(NewerRequestTest, EndsTheOpenUnderWayAndIsCarriedOut)
{
    using Request = terminal::PortWorker::Request;
    const auto [hang, newer] = GetParam();
    HangingServer hanging(hang);
    ScriptedComPortServer other;
    Gate com1;  // passed, never held, when the open of COM1 looks the port up
    com1.Open();
    auto link = std::make_shared<CSerialLink>();
    link->SetPortMap(serial::PortMap("/nonexistent/tarvik-test-root", [&](const std::string& variable) {
        if (variable == "TARVIK_COM1" && com1.Arrivals() == 0)
            com1.Pass();
        return std::optional<std::string>(variable == "TARVIK_COM1"   ? hanging.Url()
                                          : variable == "TARVIK_COM2" ? other.Rfc2217Url()
                                                                      : "/nonexistent/tarvik-test-com");
    }));
    Answers answers;
    terminal::PortWorker worker(
        link, [&](terminal::PortWorker::Answer answer) { answers.Add(std::move(answer)); }, [] {});
    terminal::PortWorker::LinkSettings com1Settings;
    com1Settings.port = 1;
    ASSERT_TRUE(worker.Post({Request::Kind::Open, 1, com1Settings, {}, {}}));
    ASSERT_TRUE(com1.WaitForArrivals());
    ASSERT_TRUE(hanging.WaitUntilReached());

    const auto asked = std::chrono::steady_clock::now();
    if (newer == Newer::Close) {
        ASSERT_TRUE(worker.Post({Request::Kind::Close, 2, std::nullopt, {}, {}}));
    } else {
        terminal::PortWorker::LinkSettings com2Settings;
        com2Settings.port = 2;
        ASSERT_TRUE(worker.Post({Request::Kind::Open, 2, com2Settings, {}, {}}));
    }
    const std::optional<terminal::PortWorker::Answer> first = answers.To(1);
    const auto ended = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->opened);
    EXPECT_THAT(first->reason, testing::HasSubstr("given up"));
    EXPECT_LT(ended, 2s) << "well under the time-outs of the connect (5 s) and of the server's answers (3 s)";

    if (newer == Newer::OpenAnotherServer) {
        other.Accept();
        other.Agree();
    }
    const std::optional<terminal::PortWorker::Answer> second = answers.To(2);
    ASSERT_TRUE(second);
    EXPECT_EQ(link->IsOpen(), newer == Newer::OpenAnotherServer) << second->reason;
    EXPECT_EQ(second->opened, newer == Newer::OpenAnotherServer);
}

INSTANTIATE_TEST_SUITE_P(Table, NewerRequestTest,
                         testing::Combine(testing::Values(HangingServer::Hang::ConnectNeverCompletes,
                                                          HangingServer::Hang::OptionNeverAnswered,
                                                          HangingServer::Hang::SettingsNeverConfirmed,
                                                          HangingServer::Hang::ClosesEveryConnection),
                                          testing::Values(Newer::Close, Newer::OpenAnotherServer)),
                         NewerRequestName);

// ---- Looking a server's name up ----

// A resolver of the test's holds every look-up of a name at a gate, as one
// that gets no answer does, and then finds 127.0.0.1.
TEST(HostLookups, AWaitIsGivenUpWhenAskedAndAtMostAFewAreLeftBehind)
{
    Gate resolver;
    const Gate::OpenAtExit release(resolver);
    serial::HostLookups lookups(
        [&](const char*, const char* service, const addrinfo* hints, addrinfo** found) {
            resolver.Pass();
            return ::getaddrinfo("127.0.0.1", service, hints, found);
        },
        2);
    const auto later = std::chrono::steady_clock::now() + 60s;
    sys::Wake cancel;
    std::string reason;
    auto finding = std::async(std::launch::async,
                              [&] { return lookups.Find("server.invalid", 2217, later, cancel.Fd(), reason); });
    ASSERT_TRUE(resolver.WaitForArrivals(1));
    cancel.Signal();
    EXPECT_FALSE(finding.get());
    EXPECT_EQ(reason, "the look-up of the host server.invalid was given up");

    EXPECT_FALSE(lookups.Find("server.invalid", 2217, std::chrono::steady_clock::now() + 100ms, -1, reason));
    EXPECT_EQ(reason, "the host server.invalid was not found in time: the resolver does not answer");
    EXPECT_EQ(lookups.UnderWay(), 2u) << "both still wait for the resolver";
    EXPECT_FALSE(lookups.Find("server.invalid", 2217, later, -1, reason));
    EXPECT_EQ(reason,
              "the host server.invalid cannot be looked up now: 2 earlier look-ups still wait for the resolver");
    EXPECT_TRUE(lookups.Find("127.0.0.1", 2217, later, -1, reason)) << "an address needs no resolver";

    resolver.Open();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (lookups.UnderWay() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(lookups.UnderWay(), 0u) << "the look-ups given up did not end with the resolver";
    const serial::Addresses found = lookups.Find("server.invalid", 2217, later, -1, reason);
    ASSERT_TRUE(found) << reason;
    ASSERT_EQ(found->ai_family, AF_INET);
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_port), 2217);
}

}  // namespace
