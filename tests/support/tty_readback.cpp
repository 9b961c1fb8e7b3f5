// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "tty_readback.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace {

// Turns the kernel's termios2 of a tty into plain values a test can compare. One ioctl fetches
// everything, and the caller's struct is written only after it succeeds, so a failure leaves it as
// it was.
int DataBitsOf(tcflag_t cflag)
{
    switch (cflag & CSIZE) {
    case CS5: return 5;
    case CS6: return 6;
    case CS7: return 7;
    default: return 8;
    }
}

bool IsRaw(const termios2& t)
{
    const bool noLocalProcessing = (t.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN)) == 0;
    const bool noOutputProcessing = (t.c_oflag & OPOST) == 0;
    // IXON and IXOFF are not in the mask, so a tty with XON/XOFF flow control can still count as
    // raw.
    const bool noInputTranslation = (t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IGNBRK | BRKINT | PARMRK)) == 0;
    return noLocalProcessing && noOutputProcessing && noInputTranslation;
}

}  // namespace

bool ReadTtySettings(int fd, TtySettings& s)
{
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return false;
    s.inputBaud = t.c_ispeed;
    s.outputBaud = t.c_ospeed;
    s.dataBits = DataBitsOf(t.c_cflag);
    // PARODD matters only with PARENB set; alone it still gives 'N'.
    s.parity = (t.c_cflag & PARENB) ? ((t.c_cflag & PARODD) ? 'O' : 'E') : 'N';
    s.stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
    s.raw = IsRaw(t);
    s.ixon = (t.c_iflag & IXON) != 0;
    s.ixoff = (t.c_iflag & IXOFF) != 0;
    s.xonXoff = s.ixon && s.ixoff;
    s.xon = t.c_cc[VSTART];
    s.xoff = t.c_cc[VSTOP];
    s.clocal = (t.c_cflag & CLOCAL) != 0;
    s.cread = (t.c_cflag & CREAD) != 0;
    s.crtscts = (t.c_cflag & CRTSCTS) != 0;
    return true;
}
