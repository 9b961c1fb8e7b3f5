// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Reads back the line settings a tty holds, through the kernel's termios2 so
// that rates without a classic constant (14400, 56000, ...) come back exactly.
// On a pseudo-terminal the master reports the settings of its slave.
#pragma once

#include <cstdint>

struct TtySettings {
    std::uint32_t inputBaud = 0;
    std::uint32_t outputBaud = 0;
    int dataBits = 0;
    char parity = 'N';  // 'N', 'O' or 'E'
    int stopBits = 1;
    bool raw = false;       // no echo, no line editing, no output processing, no CR/LF translation
    bool xonXoff = false;   // IXON and IXOFF
    bool ixon = false;      // output held by XOFF from the device
    bool ixoff = false;     // XOFF sent to the device when input piles up
    std::uint8_t xon = 0;   // VSTART
    std::uint8_t xoff = 0;  // VSTOP
    bool clocal = false;
    bool cread = false;
    bool crtscts = false;
};

// Returns false when `fd` is not a tty.
bool ReadTtySettings(int fd, TtySettings& settings);
