// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// COM1 on a serial server across the network: Debian's ser2net on 127.0.0.1
// with a pseudo-terminal as its device (RFC 2217), and a plain TCP server of
// the test's own (tcp://). The link is driven as the terminal drives it.
#include "link/serial_link.h"
#include "link/telnet.h"
#include "pty_pair.h"
#include "ser2net_server.h"
#include "tty_readback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
// option, confirms every setting as asked, and says when to suspend sending.
class ScriptedComPortServer : public TcpServer {
public:
    // Reads what the client sends until the settings are asked, and confirms
    // them; the stop bits as `stopAnswer` says, when it is given.
    void Agree(std::optional<char> stopAnswer = std::nullopt)
    {
        Send("\xFF\xFD\x2C");  // IAC DO COM-PORT-OPTION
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
    // Data bytes that arrive within `quiet` of each other, commands left out.
    std::string DrainData(std::chrono::milliseconds quiet)
    {
        std::string data;
        std::vector<serial::telnet::Command> commands;
        char buffer[65536];
        for (;;) {
            pollfd fd = {Client(), POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(quiet.count())) <= 0)
                return data;
            const ssize_t n = ::recv(Client(), buffer, sizeof buffer, 0);
            if (n <= 0)
                return data;
            m_decoder.Feed(std::string_view(buffer, static_cast<std::size_t>(n)), data, commands);
        }
    }

private:
    serial::telnet::Decoder m_decoder;
};

// A server that puts a setting otherwise than asked (a device server without
// 1.5 stop bits, say) leaves the port closed, and says which.
TEST(NetworkLink, ASettingTheServerPutsOtherwiseLeavesThePortClosed)
{
    ScriptedComPortServer server;
    CSerialLink link;
    const std::string url = "rfc2217://127.0.0.1:" + server.Url().substr(server.Url().rfind(':') + 1);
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
    link.SetPortMap(Com1At("rfc2217://127.0.0.1:" + server.Url().substr(server.Url().rfind(':') + 1)));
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

}  // namespace
