// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Which device each port number stands for.
//
// COMn is what the environment variable TARVIK_COM<n> names when it is set and
// not empty, else what the ports file (ports_file.h) sets it to: a device path,
// or a serial server's port as a URL (endpoint.h), which travels on as its
// text in SerialDevice::path. A value that is malformed is left out and
// described in the target's problems, and the port is mapped as if it were not
// there. Ports named by neither go, in order, to the serial devices present:
//   1. UART ports: ttys of the kernel's serial core whose UART type (sysfs
//      /sys/class/tty/<name>/type) is not 0, /dev/ttyS* first, then the other
//      kinds (ttyAMA* and the like), each in the order of its numbers. A
//      /dev/ttyS* of type 0 has no hardware behind it: it opens and never
//      receives anything, so it is no port. The port the kernel writes its
//      console to is left out: it carries the kernel's messages and a login.
//   2. USB and ACM adapters, in the order of their /dev/serial/by-id names,
//      then any ttyUSB* or ttyACM* that has no such name (a system without
//      udev), in the order of their numbers.
// A COMn past the last device found has nothing behind it.
//
// Nothing is opened to decide: only sysfs files and links are read, so listing
// the ports never disturbs a device (opening a tty raises DTR, which resets many
// boards, and could take over a console).
//
// The tree and the ports file are read afresh at every call, so an adapter
// plugged in after start-up, or a line added to the file, counts at the next
// open. Tests give a root other than "/" holding a fake /dev and /sys; links
// inside such a tree are relative, as the kernel's and udev's are, and absolute
// ones are taken inside the root.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "link/tty_device.h"

namespace serial {

struct PortsFile;

// How the ports file asks a port to be opened, beside where it leads.
struct PortOptions {
    std::optional<FlowControl> flow;  // the port's default flow control; XON/XOFF when not set
    bool dtrAtOpen = true;            // false: the port opens with DTR low
    bool rtsAtOpen = true;            // false: the port opens with RTS low
    bool operator==(const PortOptions&) const = default;
};

struct SerialDevice {
    std::string path;  // what is opened: /dev/serial/by-id/usb-… for an adapter, /dev/ttyS0 for a UART
    std::string node;  // the device node it leads to now: /dev/ttyUSB0
    std::string name;  // the adapter's or UART's name where the system gives one; else empty
};

struct PortTarget {
    enum class Source { Environment, File, Found, Nothing };
    int port = 0;
    Source source = Source::Nothing;
    std::string variable;   // TARVIK_COM<n>
    std::string portsFile;  // the ports file read, whether it names the port or not; empty for none
    SerialDevice device;    // empty when nothing stands behind the port
    PortOptions options;    // what the ports file says of the port, whoever names its device
    // What was left out as malformed when the port was looked up, one line
    // each: every problem of the ports file ("<file>:<line>: <what>") and a
    // malformed TARVIK_COM<n> of this port.
    std::vector<std::string> problems;

    // "COM2: /dev/ttyUSB0, FTDI FT232R USB UART", "COM3: rfc2217://127.0.0.1:2000 (ports.conf)";
    // says so when nothing is behind the port.
    std::string Describe() const;
    // "COM2 (/dev/ttyUSB0)": the port and its node, for the start of a reason.
    std::string Label() const;
};

class PortMap {
public:
    static constexpr int kPortCount = 8;
    // Looks up one environment variable; empty when it is not set.
    using Environment = std::function<std::optional<std::string>(const std::string& variable)>;
    static std::optional<std::string> ProcessEnvironment(const std::string& variable);

    // The ports file lies where the XDG base directory rules put it, by the
    // XDG_CONFIG_HOME and HOME that `environment` gives.
    explicit PortMap(std::filesystem::path root = "/", Environment environment = ProcessEnvironment);
    // `portsFile`: the ports file to read; empty for none.
    PortMap(std::filesystem::path root, Environment environment, std::filesystem::path portsFile);

    // The serial devices present, in port order, environment aside.
    std::vector<SerialDevice> SerialDevices() const;
    // What port n (1 to 8) stands for now; Nothing outside 1 to 8.
    PortTarget Target(int port) const;
    // COM1 to COM8, from one reading of the tree.
    std::vector<PortTarget> Targets() const;

private:
    PortTarget TargetFrom(int port, const PortsFile& file, const std::vector<SerialDevice>& found) const;

    std::filesystem::path m_root;
    Environment m_environment;
    std::filesystem::path m_portsFile;
};

}  // namespace serial
