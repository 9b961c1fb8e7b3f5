// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ser2net_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace {

// Runs ser2net as a child process that serves one serial device on a loopback port. The
// constructor picks the port, writes the configuration into the temporary folder and starts the
// child, which counts as ready once a probe connection succeeds. Port and configuration outlive a
// stop, so a later start serves the same address. m_pid is positive while a child is held and -1
// otherwise.
constexpr const char* kProgram = "/usr/sbin/ser2net";

bool Accepts(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

std::uint16_t FreeLocalPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0 from the zeroed address, so bind() lets the kernel choose one, and
    // getsockname() below reads back which.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("no free local port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

Ser2netServer::Ser2netServer(std::string devicePath, Accepter accepter)
    : m_devicePath(std::move(devicePath)), m_accepter(accepter), m_port(FreeLocalPort())
{
    std::ofstream config(m_folder.File("ser2net.yaml"));
    config << "connection: &port\n"
           << "  accepter: " << (m_accepter == Accepter::Rfc2217 ? "telnet(rfc2217),tcp," : "tcp,") << "127.0.0.1,"
           << m_port << "\n"
           << "  connector: serialdev," << m_devicePath << ",9600n81,local\n";
    // Flushes the text to the file before Start() runs the program that reads it; the stream's own
    // destructor would come only after Start().
    config.close();
    Start();
}

Ser2netServer::~Ser2netServer() { Stop(); }

bool Ser2netServer::Installed() { return ::access(kProgram, X_OK) == 0; }

bool Ser2netServer::Start()
{
    if (m_pid > 0)
        return true;
    const std::string config = m_folder.File("ser2net.yaml");
    const std::string pidFile = m_folder.File("ser2net.pid");
    m_pid = ::fork();
    if (m_pid == 0) {
        // Its chatter (mDNS it cannot start, and the like) is not the test's.
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        ::execl(kProgram, kProgram, "-n", "-u", "-P", pidFile.c_str(), "-c", config.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (m_pid < 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Accepts(m_port)) {
        int status = 0;
        // A child that has already ended, for instance with 127 because exec failed, ends the wait
        // at once instead of after ten seconds.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid || std::chrono::steady_clock::now() > deadline) {
            Stop();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void Ser2netServer::Stop()
{
    // Also keeps -1 away from kill(), where it would mean every process the caller may signal.
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    // Lets Start() launch a new child, and makes a further Stop(), such as the destructor's, do
    // nothing.
    m_pid = -1;
}

std::string Ser2netServer::Url() const
{
    return std::string(m_accepter == Accepter::Rfc2217 ? "rfc2217://" : "tcp://") +
           "127.0.0.1:" + std::to_string(m_port);
}
