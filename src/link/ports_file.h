// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The ports file: a person's own choice of what COM1 to COM8 are, and how
// they open, kept between runs. A program started from the desktop menu gets
// no environment variables of the user's shell, so this file is how such a
// start reaches a given adapter or a serial server's port.
//
//   # the rack's console server
//   COM3 = rfc2217://127.0.0.1:2000
//   com4=tcp://rack-7.lab:4001
//   COM1 = /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0
//   # a board that DTR or RTS would reset: its port opens with both low
//   COM1.flow = none
//   COM1.dtr = off
//   COM1.rts = off
//
// One setting per line: COM and option names in any case, spaces around `=`
// optional. `COMn = value` says where the port leads, the value as endpoint.h
// reads it (a device path, rfc2217://host:port or tcp://host:port).
// `COMn.option = value` says how it opens (PortOptions); values in any case:
//   flow  xonxoff (when not given), none or rtscts: the port's flow control
//   dtr   on (when not given) or off: whether DTR is raised when the port opens
//   rts   on (when not given) or off: the same for RTS
// An option holds for COMn whatever names its device: this file, a
// TARVIK_COM<n> variable, or the devices found when neither does.
//
// Blank lines, and lines whose first character other than a space is `#`, say
// nothing; a `#` after a value is part of the value. A line that cannot be
// understood (no `=`, a port other than COM1 to COM8, a port or an option set a
// second time, a malformed or empty value, an option or an option's value
// other than the above) is left out and described; every other line still
// counts, so one typing mistake never takes the other ports away.
#pragma once

#include <array>
#include <filesystem>
#include <istream>
#include <string>
#include <vector>

#include "link/port_map.h"

namespace serial {

struct PortsFile {
    // What COMn is set to, at index n - 1, written as Endpoint::Text() writes
    // it ("rfc2217://[::1]:2000", "/dev/ttyUSB0"); empty where the file says nothing.
    std::array<std::string, PortMap::kPortCount> ports;
    // How COMn opens, at index n - 1, whether or not the file sets where it leads.
    std::array<PortOptions, PortMap::kPortCount> options;
    // One per line left out, in the file's order: "<file>:<line>: <what is wrong> (line ignored)".
    // Bytes of the file or its name that a terminal would not show as they are
    // (an escape sequence, a byte that is no UTF-8) appear as "(1B)".
    std::vector<std::string> problems;
};

// Where the ports file lies, by the XDG_CONFIG_HOME and HOME of `environment`:
// $XDG_CONFIG_HOME/tarvik/ports.conf when XDG_CONFIG_HOME is an absolute path
// (the XDG base directory rules ignore a relative one), else
// $HOME/.config/tarvik/ports.conf; empty when HOME is no absolute path either.
// HOME is only asked for when XDG_CONFIG_HOME does not settle it.
std::filesystem::path PortsFilePath(const PortMap::Environment& environment);

// Reads the ports file. A file that does not exist, and an empty path, set
// nothing and say nothing: most users never write one. A file that is there
// but cannot be read (a folder, no permission) sets nothing and is one problem.
PortsFile ReadPortsFile(const std::filesystem::path& file);

// Reads the lines of `text`, naming `file` in each problem.
PortsFile ParsePortsFile(std::istream& text, const std::string& file);

}  // namespace serial
