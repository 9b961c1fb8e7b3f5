// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// COM1 on a serial server across the network: Debian's ser2net on 127.0.0.1
// with a pseudo-terminal as its device (RFC 2217), and a plain TCP server of
// the test's own (tcp://). The link is driven as the terminal drives it; for
// the details of line control and the modem lines, its network port is driven
// straight.
#include "link/endpoint.h"
#include "link/network_port.h"
#include "link/serial_link.h"
#include "link/telnet.h"
#include "modem_recorder.h"
#include "pty_pair.h"
#include "ser2net_server.h"
#include "system/wake.h"
#include "tty_readback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
