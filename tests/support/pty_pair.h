// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// A pseudo-terminal pair standing in for a serial line and a device: the code
// under test opens the slave by its path, exactly as it opens a port; the test
// holds the master and plays the device.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class PtyPair {
public:
    PtyPair();  // throws std::runtime_error when no pseudo-terminal can be had
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& SlavePath() const { return m_slavePath; }
    int Master() const { return m_master; }

    // Writes every byte to the master side (the device sends them).
    void DeviceSend(const std::string& bytes);
    // Reads from the master side until `count` bytes arrived or the time-out ran out.
    std::string DeviceReceive(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads whatever arrives within `quiet` of the last byte.
    std::string DeviceDrain(std::chrono::milliseconds quiet = std::chrono::milliseconds(100));
    // Bytes the device sent that the line holds for the code under test to read.
    std::size_t SlaveWaiting() const;
    // Hangs up the device side: closes the master.
    void CloseMaster();

private:
    int m_master = -1;
    int m_slaveKeepAlive = -1;  // keeps the slave side alive between opens by the code under test
    std::string m_slavePath;
};

// Sets TARVIK_COM<port> for the life of the object and restores the old value after.
class ScopedPortMapping {
public:
    ScopedPortMapping(int port, const std::string& devicePath);
    ~ScopedPortMapping();
    ScopedPortMapping(const ScopedPortMapping&) = delete;
    ScopedPortMapping& operator=(const ScopedPortMapping&) = delete;

private:
    std::string m_name;
    bool m_hadOld = false;
    std::string m_old;
};

// Maps COM`first` to COM8 to paths that do not exist, so nothing can reach a real port.
class ScopedMissingPorts {
public:
    explicit ScopedMissingPorts(int first);

private:
    std::vector<std::unique_ptr<ScopedPortMapping>> m_mappings;
};
