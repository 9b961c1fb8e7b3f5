// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/command_line.h"

#include <string_view>

#include "dialog_templates.h"

namespace ui {
namespace {

// Being a raw literal, the text is printed exactly as laid out here, and it may hold quotes,
// parentheses and line breaks unescaped. It ends at the first closing parenthesis directly
// followed by a double quote, so that pair must not appear inside it.
constexpr std::string_view kUsage = R"(Usage: tarvik [-h | --help | --version]

A serial-port terminal. Pick a port (COM1 to COM8) and its line settings in the
window; the port opens at once. Received bytes show as text, where bytes outside
33 to 126 appear as (0D)-style escapes, or as hexadecimal pairs. In the send pane
(0D) stands for any byte and (( for a literal parenthesis.

Ports:
  COMn is the device named by TARVIK_COMn when that is set and not empty, else
  the one the ports file names (a line "COM3 = /dev/ttyUSB0", or a serial
  server's port: "COM3 = rfc2217://127.0.0.1:2000", "COM4 = tcp://host:4001").
  Otherwise COM1 to COM8 are the serial ports present, in this order: UART ports
  (/dev/ttyS* with hardware behind them, then other UARTs; not the kernel's
  console), then USB and ACM adapters in the order of their /dev/serial/by-id
  names. Point at the port box to see which device each COMn is. An adapter
  unplugged while open is reopened when it is plugged back in.

Environment:
  TARVIK_COM1 ... TARVIK_COM8   the device for that port (TARVIK_COM1=/dev/ttyUSB0)

Files:
  ~/.config/tarvik/ports.conf   the ports file ($XDG_CONFIG_HOME/tarvik/ports.conf
                                when XDG_CONFIG_HOME is set); read at every open
  Rcv.txt   the received text, written to the current directory by 保存到文件

Options:
  -h, --help     show this help and exit
      --version  show the version and the licence and exit

The manual page tarvik(1) tells more.
)";

// After the version: who holds the copyright, the licence, and no warranty.
constexpr std::string_view kLicence = R"(Copyright The Tarvik developers.
License GPL-3.0-or-later: GNU GPL version 3 or later <https://gnu.org/licenses/gpl.html>.
This is free software: you are free to change and redistribute it.
There is NO WARRANTY, to the extent permitted by law.
)";

}  // namespace

// Both answers carry the value 0, so a caller has to test whether the optional holds something,
// not whether the number is nonzero.
std::optional<int> AnswerInformationalOption(int argc, const char* const argv[], std::ostream& out)
{
    // Starts past the program name. For "-platform offscreen --help" the first two arguments match
    // nothing and the usage is written at i = 3; for "--help --version" the loop returns at i = 1
    // and the version is not shown.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // The view compares characters, where two plain char pointers would compare addresses. The
        // whole argument must match: "--version=1" is passed over.
        if (arg == "--version") {
            out << "Tarvik " << resources::kVersion << '\n' << kLicence;
            return 0;
        }
        if (arg == "--help" || arg == "-h") {
            out << kUsage;
            return 0;
        }
    }
    // Reached with nothing written to the stream.
    return std::nullopt;
}

}  // namespace ui
