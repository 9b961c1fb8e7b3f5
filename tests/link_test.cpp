// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The serial link against pseudo-terminal pairs: the link opens the slave by
// its path as it opens a port, and the test holds the master as the device.
//
// On Linux, termios requests on a pty master act on its slave, so the master
// shows the settings the link gave the slave. A pty has no wire and keeps no
// framing: its driver always reports 8 data bits without parity, which is why
// character size and the parity-enable bit are checked on the encoding itself.
#include "link/serial_link.h"
#include "link/tty_device.h"
#include "fake_tree.h"
#include "gate.h"
#include "pty_pair.h"
#include "temp_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <asm/termbits.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <optional>
#include <thread>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using serial::CSerialLink;
using serial::ReadData;
using serial::WriteData;

using testing::HasSubstr;
using testing::MatchesRegex;
using namespace std::chrono_literals;
using WaitResult = CSerialLink::WaitResult;

namespace {

termios2 SlaveSettings(const PtyPair& pty)
{
    // The termios2 requests carry the rates as plain numbers, so rates without a classic code,
    // such as 56000, can be read back.
    termios2 t{};
    EXPECT_EQ(ioctl(pty.Master(), TCGETS2, &t), 0) << std::strerror(errno);
    return t;
}

void SetSlaveSettings(const PtyPair& pty, const termios2& t)
{
    ASSERT_EQ(ioctl(pty.Master(), TCSETS2, &t), 0) << std::strerror(errno);
}

// Puts the slave at a rate the link never uses, so that a read-back shows
// whether the link changed it.
void SetSlaveRate(const PtyPair& pty, std::uint32_t rate)
{
    termios2 t = SlaveSettings(pty);
    // The input rate has its own field, the same bits shifted by IBSHIFT. Clearing it as well
    // makes the input rate follow the output rate, and BOTHER tells the kernel to take the number
    // from the speed fields.
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER;
    t.c_ispeed = t.c_ospeed = rate;
    SetSlaveSettings(pty, t);
}

// What another program sees of the device: whether it can take the lock, and
// whether the device is in exclusive mode (root opens it even then, others get
// EBUSY).
struct Holding {
    bool locked = false;
    bool exclusive = false;
};

// Probes the device by opening it a second time, so it shows the state at the moment of the call
// and leaves nothing behind.
Holding HoldingOf(const std::string& path)
{
    Holding h;
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // Exclusive mode turns away a process without privileges at the open itself. There is then no
    // descriptor to try the lock on, and the device counts as held in both ways.
    if (fd < 0) {
        EXPECT_EQ(errno, EBUSY) << std::strerror(errno);
        h.exclusive = h.locked = true;
        return h;
    }
    int excl = 0;
    EXPECT_EQ(ioctl(fd, TIOCGEXCL, &excl), 0);
    h.exclusive = excl != 0;
    // A lock that could be taken was free; closing the descriptor gives it back at once, so the
    // probe does not hold the device itself.
    h.locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return h;
}

std::string AllBytesBut(std::initializer_list<unsigned char> leftOut)
{
    std::string bytes;
    // Counting in int lets the loop end after 255. The left-out values are unsigned, so those
    // above 127 would compare correctly too.
    for (int b = 0; b < 256; ++b)
        if (std::find(leftOut.begin(), leftOut.end(), b) == leftOut.end())
            bytes.push_back(static_cast<char>(b));
    return bytes;
}

// Varied bytes, so that lost, doubled or reordered stretches show; without
// XON and XOFF, which are flow control when they come from the device.
std::string Pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // Stepping by 7 runs through all 256 values before repeating, and the added i / 251 makes
        // successive rounds differ. At i = 39 the sum is 273, which is 0x11 in one byte and is
        // sent as 0x91.
        unsigned char b = static_cast<unsigned char>((i * 7 + i / 251) & 0xFF);
        if (b == 0x11 || b == 0x13)
            b |= 0x80;
        bytes[i] = static_cast<char>(b);
    }
    return bytes;
}

// Reads through the link in passes of `chunk` bytes, as the receiver does,
// until `count` bytes came or a generous deadline passed.
std::string ReceiveThroughLink(CSerialLink& link, std::size_t count, std::uint32_t chunk = 20)
{
    std::string got;
    std::vector<char> buffer(chunk);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        // Reading follows a reported DataReady, so a wait that overlooked bytes still queued in
        // the link would show here as missing data. Other results just lead to the next turn,
        // until the deadline.
        if (link.WaitReadable(100, -1) == WaitResult::DataReady)
            got.append(buffer.data(), ReadData(&link, buffer.data(), chunk));
    }
    return got;
}

// Counts the calls that return within a window of wall time: a wait that
// does wait makes a handful, one that spins makes thousands.
template <typename Call>
int CallsWithin(std::chrono::milliseconds window, Call call)
{
    // The window is checked between calls, so a single long wait may overrun it; callers compare
    // the count with an upper bound.
    int calls = 0;
    const auto end = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < end) {
        call();
        ++calls;
    }
    return calls;
}

// A wake descriptor owned by the test, of the kind that the link's waits accept next to the
// device.
class EventFd {
public:
    EventFd() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~EventFd() { close(m_fd); }
    int fd() const { return m_fd; }
    void Signal() const
    {
        const std::uint64_t one = 1;
        // Writing adds one to the event counter, and the descriptor stays readable until somebody
        // reads it.
        ASSERT_EQ(write(m_fd, &one, sizeof one), 8);
    }
    bool Signalled() const
    {
        // Polls with no time-out and does not read, so asking leaves the signal in place. That is
        // how the tests see whether the link consumed a wake that is not its own.
        pollfd p{m_fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }

private:
    int m_fd;
};

// Unsets TARVIK_COM<port> for the life of the object.
class LinkOnPty : public testing::Test {
protected:
    void SetUp() override
    {
        link.m_nPort = 1;
        // The sink runs on the thread that writes, so a test that writes from another thread has
        // to finish that write before it looks at `traces`.
        link.SetTraceSink([this](std::string_view line) { traces.emplace_back(line); });
    }

    // Stop bits are a code, not a count: 0 is one, 1 is one and a half, 2 is two. Parity is 0 for
    // none, 1 for odd and 2 for even. The values stay on the link, so a later plain Open uses them
    // again.
    bool OpenWith(std::uint32_t baud, std::uint8_t dataBits, std::uint8_t stopBits, std::uint8_t parity)
    {
        link.m_dwBaudRate = baud;
        link.m_nDataBits = dataBits;
        link.m_nStopBits = stopBits;
        link.m_nParity = parity;
        return link.Open();
    }

    PtyPair pty;
    // Points COM1 at the slave, so it must follow `pty`, whose path it takes.
    ScopedPortMapping mapping{1, pty.SlavePath()};
    CSerialLink link;
    std::vector<std::string> traces;  // written by whichever thread writes through the link
};

// ---------------------------------------------------------------------------
// Line settings

struct EncodeCase {
    const char* name;
    std::uint8_t dataBits;
    std::uint8_t stopBits;
    std::uint8_t parity;
    std::uint32_t baud;
    tcflag_t framing;     // expected CSIZE, CSTOPB, PARENB, PARODD, CMSPAR bits
    const char* refused;  // or the setting that must be refused
};

class LineSettingsEncoding : public testing::TestWithParam<EncodeCase> {};

TEST_P(LineSettingsEncoding, MapsFramingOrNamesWhatLinuxLacks)
{
    const EncodeCase& c = GetParam();
    serial::LineSettings s;
    s.baudRate = c.baud;
    s.dataBits = c.dataBits;
    s.stopBits = c.stopBits;
    s.parity = c.parity;
    // Start from framing bits the settings must clear.
    termios2 t{};
    // CS7 with the other framing bits and CRTSCTS set: an encoder that only adds bits would leave
    // some of these behind and fail the comparison below.
    t.c_cflag = CS7 | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS;
    const termios2 before = t;

    // Returns the name of the setting that cannot be encoded, or an empty string once the
    // structure has been filled in.
    const std::string refused = serial::EncodeLineSettings(s, t);

    if (c.refused != nullptr) {
        EXPECT_EQ(refused, c.refused);
        // Comparing the whole structure also catches an encoder that writes the rate or the
        // character size before it notices the setting it cannot express.
        EXPECT_EQ(std::memcmp(&t, &before, sizeof t), 0) << "a refused setting must change nothing";
    } else {
        EXPECT_EQ(refused, "");
        EXPECT_EQ(t.c_cflag & (CSIZE | CSTOPB | PARENB | PARODD | CMSPAR), c.framing);
        // Checked apart from the framing, because the hardware handshake is not part of the
        // expected bits in the table.
        EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    }
}

// Linux has one bit for longer stop bits, CSTOPB, which means 1.5 with five data bits and 2 with
// more. So 1.5 is accepted with five bits and refused with eight, and 2 the other way round. A
// rate of zero is B0, which tells the tty to hang up.
INSTANTIATE_TEST_SUITE_P(
    Table, LineSettingsEncoding,
    testing::Values(EncodeCase{"FiveBitsNoParity", 5, 0, 0, 9600, CS5, nullptr},
                    EncodeCase{"SixBitsOdd", 6, 0, 1, 9600, CS6 | PARENB | PARODD, nullptr},
                    EncodeCase{"SevenBitsEven", 7, 0, 2, 9600, CS7 | PARENB, nullptr},
                    EncodeCase{"EightBitsNoParity", 8, 0, 0, 9600, CS8, nullptr},
                    EncodeCase{"EightBitsEvenTwoStop", 8, 2, 2, 9600, CS8 | CSTOPB | PARENB, nullptr},
                    EncodeCase{"OneAndAHalfStopWithFiveBits", 5, 1, 0, 9600, CS5 | CSTOPB, nullptr},
                    EncodeCase{"NineBits", 9, 0, 0, 9600, 0, "9 data bits"},
                    EncodeCase{"FourBits", 4, 0, 0, 9600, 0, "4 data bits"},
                    EncodeCase{"OneAndAHalfStopWithEightBits", 8, 1, 0, 9600, 0, "1.5 stop bits with 8 data bits"},
                    EncodeCase{"TwoStopWithFiveBitsWouldBeOneAndAHalf", 5, 2, 0, 9600, 0,
                               "2 stop bits with 5 data bits"},
                    EncodeCase{"MarkParity", 8, 0, 3, 9600, 0, "parity code 3"},
                    EncodeCase{"ZeroBaudIsAHangUp", 8, 0, 0, 0, 0, "0 baud"}),
    [](const auto& info) { return std::string(info.param.name); });

// A driver that changes what it cannot do instead of failing, as Linux serial
// drivers do; ApplyLineSettings must notice from the read-back and put the
// device back as it was.
struct QuirkyDriver {
    // Static because the functions standing in for the calls have no object to work on. State and
    // quirk therefore outlive a test, and each case sets both before it starts.
    static inline termios2 state{};
    static inline void (*quirk)(termios2&) = nullptr;

    static int Get(int, termios2& t)
    {
        t = state;
        return 0;
    }
    static int Set(int, const termios2& t)
    {
        // The quirk acts after the store and on each call, the one that restores the old settings
        // included. A quirk must therefore leave the starting settings alone, or the check that
        // they came back would fail.
        state = t;
        if (quirk != nullptr)
            quirk(state);
        // Success even when the quirk altered the request: the return value tells nothing, and the
        // difference shows in the next Get.
        return 0;
    }
};

struct QuirkCase {
    const char* name;
    void (*quirk)(termios2&);
    std::uint32_t baud;
    std::uint8_t dataBits;
    std::uint8_t stopBits;
    std::uint8_t parity;
    const char* refused;  // nullptr: the driver takes everything
};

class DriverReadBack : public testing::TestWithParam<QuirkCase> {};

TEST_P(DriverReadBack, NamesWhatTheDriverChangedAndPutsTheDeviceBack)
{
    const QuirkCase& c = GetParam();
    termios2 initial{};
    // A cooked terminal at 38400 baud, unlike what the link sets, so that both a successful change
    // and a complete return to the old state are visible.
    initial.c_cflag = B38400 | CS8 | CREAD;
    initial.c_iflag = ICRNL;
    initial.c_lflag = ICANON | ECHO;
    initial.c_ispeed = initial.c_ospeed = 38400;
    QuirkyDriver::state = initial;
    QuirkyDriver::quirk = c.quirk;
    serial::LineSettings s;
    s.baudRate = c.baud;
    s.dataBits = c.dataBits;
    s.stopBits = c.stopBits;
    s.parity = c.parity;
    std::string refused;

    const bool ok = serial::ApplyLineSettings(-1, s, refused, {&QuirkyDriver::Get, &QuirkyDriver::Set});

    if (c.refused == nullptr) {
        EXPECT_TRUE(ok);
        EXPECT_EQ(refused, "");
        EXPECT_EQ(QuirkyDriver::state.c_ospeed, c.baud);
        // Raw mode has to come with the rate and the framing: the canonical input of the starting
        // state must be gone.
        EXPECT_EQ(QuirkyDriver::state.c_lflag & ICANON, 0u);
    } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(refused, c.refused);
        // The driver has already taken the altered settings by the time the difference is found,
        // so they have to be written back; just reporting the refusal would leave the device
        // changed.
        EXPECT_EQ(std::memcmp(&QuirkyDriver::state, &initial, sizeof initial), 0)
            << "the device must keep the settings it had";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DriverReadBack,
                         testing::Values(QuirkCase{"TakesEverything", nullptr, 56000, 7, 2, 1, nullptr},
                                         QuirkCase{"RoundsToAClassicRate",
                                                   [](termios2& t) {
                                                       // Takes 56000 and quietly settles on the nearest
                                                       // classic rate, 57600. The message must name the
                                                       // rate that was asked for, not the one the driver
                                                       // chose.
                                                       if (t.c_ospeed == 56000)
                                                           t.c_ispeed = t.c_ospeed = 57600;
                                                   },
                                                   56000, 8, 0, 0, "56000 baud"},
                                         QuirkCase{"KnowsOnlySevenAndEightBits",
                                                   [](termios2& t) {
                                                       // The size codes grow with the number of bits, so
                                                       // "below CS7" selects five and six data bits, which
                                                       // this driver turns into eight.
                                                       if ((t.c_cflag & CSIZE) < CS7)
                                                           t.c_cflag = (t.c_cflag & ~CSIZE) | CS8;
                                                   },
                                                   9600, 5, 0, 0, "5 data bits"},
                                         QuirkCase{"HasNoTwoStopBits", [](termios2& t) { t.c_cflag &= ~CSTOPB; }, 9600,
                                                   8, 2, 0, "2 stop bits"},
                                         QuirkCase{"MakesOddParityEven", [](termios2& t) { t.c_cflag &= ~PARODD; },
                                                   9600, 7, 0, 1, "odd parity"},
                                         QuirkCase{"HasNoInputFlowControl", [](termios2& t) { t.c_iflag &= ~IXOFF; },
                                                   9600, 8, 0, 0, "XON/XOFF flow control"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ReadBackCase {
    std::uint32_t baud;
    std::uint8_t stopBits;  // 0 one, 2 two
    std::uint8_t parity;    // 0 none, 1 odd, 2 even
};

class SettingsReadBack : public LinkOnPty, public testing::WithParamInterface<ReadBackCase> {};

TEST_P(SettingsReadBack, SlaveHoldsTheRateAndFraming)
{
    const ReadBackCase& c = GetParam();
    // Start from the opposite of what the link must set.
    termios2 t = SlaveSettings(pty);
    // Each bit is set opposite to what the case expects, so a link that left it alone would fail.
    // For two stop bits CSTOPB is cleared first; for one it is set.
    t.c_cflag = c.stopBits == 2 ? t.c_cflag & ~CSTOPB : t.c_cflag | CSTOPB;
    t.c_cflag = c.parity == 1 ? t.c_cflag & ~PARODD : t.c_cflag | PARODD;
    SetSlaveSettings(pty, t);
    // Reads the settings again before changing the rate, so the opposite bits just written
    // survive.
    SetSlaveRate(pty, 1);

    ASSERT_TRUE(OpenWith(c.baud, 8, c.stopBits, c.parity)) << link.LastError();

    const termios2 got = SlaveSettings(pty);
    EXPECT_EQ(got.c_ospeed, c.baud);
    EXPECT_EQ(got.c_ispeed, c.baud);
    EXPECT_EQ((got.c_cflag & CSTOPB) != 0, c.stopBits == 2);
    // PARODD tells odd parity apart from the rest; no parity and even parity both leave it clear,
    // so they look the same here.
    EXPECT_EQ((got.c_cflag & PARODD) != 0, c.parity == 1);
    EXPECT_EQ(link.LastError(), "");
}

std::string ReadBackName(const testing::TestParamInfo<ReadBackCase>& info)
{
    // Indexed by the parity code of the case. The rate 2400 with parity 1 and stop bits 2 becomes
    // "2400OddTwoStop"; test names must be unique and made of letters and digits.
    static const char* const kParity[] = {"None", "Odd", "Even"};
    return std::to_string(info.param.baud) + kParity[info.param.parity] +
           (info.param.stopBits == 2 ? "TwoStop" : "OneStop");
}

// Every rate of the rate list, including those without a classic termios code
// (14400, 56000, 128000, 256000), with parities and stop bits spread over them.
INSTANTIATE_TEST_SUITE_P(AllRates, SettingsReadBack,
                         testing::Values(ReadBackCase{110, 0, 0}, ReadBackCase{300, 0, 1}, ReadBackCase{600, 0, 2},
                                         ReadBackCase{1200, 2, 0}, ReadBackCase{2400, 2, 1}, ReadBackCase{4800, 2, 2},
                                         ReadBackCase{9600, 0, 0}, ReadBackCase{14400, 0, 1}, ReadBackCase{19200, 2, 2},
                                         ReadBackCase{38400, 2, 0}, ReadBackCase{56000, 2, 1},
                                         ReadBackCase{57600, 0, 2}, ReadBackCase{115200, 0, 0},
                                         ReadBackCase{128000, 2, 1}, ReadBackCase{256000, 2, 2}),
                         ReadBackName);

TEST_F(LinkOnPty, OpensInRawModeWithXonXoffAndWithoutModemLines)
{
    // Start from a cooked terminal with hardware handshake and other
    // flow-control characters.
    termios2 t = SlaveSettings(pty);
    // Each input flag set here would change, drop or add bytes, or turn a break into a signal, so
    // one that survived the opening would corrupt binary traffic.
    t.c_iflag |= ICRNL | INLCR | IGNCR | ISTRIP | INPCK | PARMRK | IXANY | BRKINT;
    t.c_iflag &= ~(IXON | IXOFF);
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN;
    t.c_cflag |= CRTSCTS;
    t.c_cflag &= ~CLOCAL;
    // Ordinary letters as the stop and start characters: switching on IXON without also setting
    // the characters would make an 's' in the data stop the line.
    t.c_cc[VSTART] = 'q';
    t.c_cc[VSTOP] = 's';
    SetSlaveSettings(pty, t);

    ASSERT_TRUE(OpenWith(9600, 8, 0, 2)) << link.LastError();

    const termios2 got = SlaveSettings(pty);
    EXPECT_EQ(got.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u) << "no echo, no line editing";
    EXPECT_EQ(got.c_oflag & OPOST, 0u) << "no output processing";
    EXPECT_EQ(got.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP), 0u) << "no CR/LF translation";
    EXPECT_EQ(got.c_iflag & (INPCK | PARMRK | BRKINT), 0u) << "parity checking must not alter bytes";
    // IXANY must be off although the other two are on: with it, any received byte would release
    // output that the device had stopped.
    EXPECT_EQ(got.c_iflag & (IXON | IXOFF | IXANY), static_cast<tcflag_t>(IXON | IXOFF));
    EXPECT_EQ(got.c_cc[VSTART], 0x11);
    EXPECT_EQ(got.c_cc[VSTOP], 0x13);
    // CLOCAL makes the tty ignore the carrier line, so a cable without it neither blocks nor hangs
    // up the port. CREAD enables reception.
    EXPECT_EQ(got.c_cflag & (CLOCAL | CREAD | CRTSCTS), static_cast<tcflag_t>(CLOCAL | CREAD));
}

struct RefusedCase {
    const char* name;
    std::uint8_t dataBits;
    std::uint8_t stopBits;
    const char* setting;
};

class RefusedSettings : public LinkOnPty, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedSettings, FailTheOpenAndLeaveTheDeviceFreeAndUnchanged)
{
    // A rate that no setting of the link produces, so reading 1 back later proves that the refused
    // opening wrote nothing.
    SetSlaveRate(pty, 1);

    EXPECT_FALSE(OpenWith(115200, GetParam().dataBits, GetParam().stopBits, 0));

    EXPECT_FALSE(link.IsOpen());
    EXPECT_THAT(link.LastError(), HasSubstr(GetParam().setting));
    EXPECT_THAT(link.LastError(), HasSubstr(pty.SlavePath()));
    EXPECT_EQ(SlaveSettings(pty).c_ospeed, 1u) << "a refused setting changes nothing";
    // The device was already open when the setting was refused, so the failure path has to give
    // back the lock and exclusive mode as a normal close does.
    const Holding h = HoldingOf(pty.SlavePath());
    EXPECT_FALSE(h.locked);
    EXPECT_FALSE(h.exclusive);
    // The same link works again with settings that can be done, and the old error text must not
    // outlive the success.
    EXPECT_TRUE(OpenWith(115200, 8, 0, 0)) << link.LastError();
    EXPECT_EQ(link.LastError(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedSettings,
                         testing::Values(RefusedCase{"NineDataBits", 9, 0, "9 data bits"},
                                         RefusedCase{"OneAndAHalfStopBitsWithEightDataBits", 8, 1,
                                                     "1.5 stop bits with 8 data bits"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkOnPty, WriteTimeOutIsTwiceTheRateInMillisecondsPerByte)
{
    ASSERT_TRUE(OpenWith(9600, 8, 0, 0)) << link.LastError();
    // 2 * 9600 = 19200 ms per byte. The time grows with the rate rather than shrinking: at 110
    // baud it is 220 ms, which the time-out tests below use to stay short.
    EXPECT_EQ(link.WriteTimeoutMultiplier(), 19200u);
}

// ---------------------------------------------------------------------------
// Opening, holding and releasing the device

TEST_F(LinkOnPty, HoldsTheDeviceExclusivelyUntilClosed)
{
    // Shows that the pseudo-terminal starts out free, so the lock seen after the opening comes
    // from the link.
    EXPECT_FALSE(HoldingOf(pty.SlavePath()).locked);

    ASSERT_TRUE(link.Open()) << link.LastError();
    EXPECT_TRUE(link.IsOpen());
    const Holding open = HoldingOf(pty.SlavePath());
    EXPECT_TRUE(open.locked);
    EXPECT_TRUE(open.exclusive);

    EXPECT_TRUE(link.Close());
    EXPECT_FALSE(link.IsOpen());
    const Holding closed = HoldingOf(pty.SlavePath());
    EXPECT_FALSE(closed.locked);
    EXPECT_FALSE(closed.exclusive) << "exclusive mode outlives the descriptor unless cleared";
}

TEST_F(LinkOnPty, SecondLinkOnTheSamePortFailsUntilTheFirstCloses)
{
    ASSERT_TRUE(link.Open()) << link.LastError();
    CSerialLink second;
    second.m_nPort = 1;

    EXPECT_FALSE(second.Open());
    EXPECT_FALSE(second.IsOpen());
    EXPECT_THAT(second.LastError(), HasSubstr("in use by another program"));
    // Its failure must not have taken anything from the first link.
    EXPECT_TRUE(HoldingOf(pty.SlavePath()).exclusive);
    EXPECT_TRUE(WriteData(&link, "x", 1));
    EXPECT_EQ(pty.DeviceReceive(1), "x");

    link.Close();
    EXPECT_TRUE(second.Open()) << second.LastError();
}

TEST_F(LinkOnPty, PortHeldByAnotherProgramFailsAndAFreePortOpensAfter)
{
    const int other = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // Holds the port in both ways the link does, by lock and by exclusive mode, so the refusal
    // comes whether or not the tests run as root.
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(ioctl(other, TIOCEXCL), 0);
    PtyPair free;
    ScopedPortMapping freeMapping(2, free.SlavePath());

    EXPECT_FALSE(link.Open());
    EXPECT_THAT(link.LastError(), HasSubstr("in use by another program"));
    EXPECT_TRUE(HoldingOf(pty.SlavePath()).exclusive) << "the other program's exclusive mode stays";

    // The same link object moves on to a free port; a descriptor or an error left over from the
    // failure would show here.
    link.m_nPort = 2;
    EXPECT_TRUE(link.Open()) << link.LastError();
    EXPECT_EQ(link.LastError(), "");
    close(other);
}

TEST_F(LinkOnPty, PortNumbersOutsideOneToEightFailWithoutTouchingAnyDevice)
{
    SetSlaveRate(pty, 1);
    for (int port : {0, 9, 200}) {
        // Even a mapping for the number must not lead the link to a device.
        ScopedPortMapping outOfRange(port, pty.SlavePath());
        // Takes the numbers on both sides of the range and one far beyond it. The range check has
        // to come before the lookup, because the mapping does name a real device.
        link.m_nPort = static_cast<std::uint8_t>(port);

        EXPECT_FALSE(link.Open()) << port;
        EXPECT_FALSE(link.IsOpen());
        EXPECT_THAT(link.LastError(), HasSubstr("COM" + std::to_string(port)));
        EXPECT_EQ(SlaveSettings(pty).c_ospeed, 1u);
        EXPECT_FALSE(HoldingOf(pty.SlavePath()).locked);
    }
}

TEST(SerialLinkDevicePath, EnvironmentNamesTheDevice)
{
    for (int port = 1; port <= 8; ++port) {
        const std::string device = "/nonexistent/adapter" + std::to_string(port);
        ScopedPortMapping mapping(port, device);
        // The path does not exist, so the map must pass on what the variable says without looking
        // at the device; a missing node is reported by the opening.
        EXPECT_EQ(CSerialLink().Ports().Target(port).device.path, device);
    }
}

// A fake /dev and /sys where COM1 is a USB adapter whose node leads to a
// pseudo-terminal, and no variable is set.
class LinkOnFoundAdapter : public testing::Test {
protected:
    void SetUp() override
    {
        tree.AddUart("ttyS0", 0);  // no hardware: not a port
        tree.AddAdapter({"ttyUSB0", "usb-Bbb_Cable-if00-port0", "", "Cable B", first.SlavePath()});
        // The lookup finds no variable whatever the name, so a TARVIK_COM1 set on the machine that
        // runs the tests cannot take the place of the fake tree.
        link.SetPortMap(serial::PortMap(tree.Root(), [](const std::string&) { return std::nullopt; }));
        link.m_nPort = 1;
    }

    FakeTree tree;
    PtyPair first;
    CSerialLink link;
};

TEST_F(LinkOnFoundAdapter, OpensTheAdapterThroughItsByIdLink)
{
    ASSERT_TRUE(link.Open()) << link.LastError();
    // The by-id name follows the adapter, while a ttyUSB number depends on the order of plugging
    // in, so the link must keep the former.
    EXPECT_EQ(link.Device(), tree.ById("usb-Bbb_Cable-if00-port0"));
    EXPECT_TRUE(WriteData(&link, "x", 1));
    EXPECT_EQ(first.DeviceReceive(1), "x");
}

TEST_F(LinkOnFoundAdapter, APortWithNothingBehindItFailsWithThatReason)
{
    link.m_nPort = 2;
    EXPECT_FALSE(link.Open());
    EXPECT_FALSE(link.IsOpen());
    EXPECT_THAT(link.LastError(), HasSubstr("COM2 has no device behind it"));
    // The message also names the variable that would give the port a device.
    EXPECT_THAT(link.LastError(), HasSubstr("TARVIK_COM2"));
    EXPECT_EQ(link.Device(), "");
}

TEST_F(LinkOnFoundAdapter, ReopenTakesTheSameAdapterAfterThePortsWereNumberedAnew)
{
    ASSERT_TRUE(link.Open()) << link.LastError();
    link.Close();
    // Another adapter whose by-id name sorts first is plugged in: it is COM1 now.
    PtyPair second;
    tree.AddAdapter({"ttyUSB1", "usb-Aaa_Cable-if00-port0", "", "Cable A", second.SlavePath()});

    // Reopen goes to the device remembered from the last opening and does not ask the port map
    // again, so the byte reaches the first adapter although COM1 now means the second.
    ASSERT_TRUE(link.Reopen()) << link.LastError();
    EXPECT_TRUE(WriteData(&link, "r", 1));
    EXPECT_EQ(first.DeviceReceive(1), "r");

    // A plain Open looks the number up afresh and so lands on the adapter that is COM1 now.
    ASSERT_TRUE(link.Open()) << link.LastError();
    EXPECT_TRUE(WriteData(&link, "o", 1));
    EXPECT_EQ(second.DeviceReceive(1), "o");
    EXPECT_EQ(first.DeviceDrain(), "");
}

TEST_F(LinkOnFoundAdapter, ReopenBeforeAnyOpenFails)
{
    // With no earlier opening there is no device to return to, and Reopen must not fall back on
    // looking the port up, although COM1 would lead to a working adapter.
    EXPECT_FALSE(link.Reopen());
    EXPECT_FALSE(link.IsOpen());
    EXPECT_THAT(link.LastError(), HasSubstr("COM1"));
}

struct UnusableCase {
    const char* name;
    const char* entry;  // what the port maps to, inside a fresh directory
    bool createFile;
    const char* reason;
};

class UnusableDevice : public testing::TestWithParam<UnusableCase> {};

TEST_P(UnusableDevice, FailsWithAReasonAPersonCanActOn)
{
    const TempFolder dir("tarvik-link-test");
    const std::string path = dir.File(GetParam().entry);
    // An ordinary empty file can be opened but refuses terminal requests, so this case fails one
    // step later than a missing node.
    if (GetParam().createFile)
        close(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ScopedPortMapping mapping(3, path);
    CSerialLink link;
    link.m_nPort = 3;

    EXPECT_FALSE(link.Open());

    EXPECT_FALSE(link.IsOpen());
    EXPECT_THAT(link.LastError(), HasSubstr("COM3 (" + path + ")"));
    EXPECT_THAT(link.LastError(), HasSubstr(GetParam().reason));
}

INSTANTIATE_TEST_SUITE_P(Table, UnusableDevice,
                         testing::Values(UnusableCase{"Missing", "ttyUSB0", false, "does not exist"},
                                         UnusableCase{"NotATerminal", "plain-file", true, "is not a serial port"}),
                         [](const auto& info) { return std::string(info.param.name); });

// An adapter held in a USB control transfer stalls a system call of the open
// for seconds. The link makes its calls through the DeviceCalls it was given,
// so a test stands in such a device: the open waits exactly as long as the
// call does, and then goes on as usual.
struct StalledCallCase {
    const char* name;
    // Wraps one of the calls so that it waits at the gate before doing its real work.
    void (*stall)(serial::DeviceCalls& calls, Gate& gate);
};

class StalledOpen : public testing::TestWithParam<StalledCallCase> {};

TEST_P(StalledOpen, WaitsForTheCallAndThenOpens)
{
    PtyPair pty;
    ScopedPortMapping mapping(1, pty.SlavePath());
    Gate device;
    serial::DeviceCalls calls = serial::KernelDeviceCalls();
    // The table has to be changed before the link is built, since the link gets it in its
    // constructor.
    GetParam().stall(calls, device);
    CSerialLink link(calls);
    link.m_nPort = 1;
    const Gate::OpenAtExit release(device);
    std::atomic<bool> opened{false};
    std::thread opener([&] { opened = link.Open(); });

    ASSERT_TRUE(device.WaitForArrivals());
    // The opener is held inside Open at this point, so IsOpen must answer at once from another
    // thread, and must not say yes before the opening is complete.
    EXPECT_FALSE(link.IsOpen());
    EXPECT_FALSE(opened.load());
    device.Open();
    opener.join();
    EXPECT_TRUE(opened.load()) << link.LastError();
    EXPECT_TRUE(link.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Table, StalledOpen,
                         testing::Values(StalledCallCase{"OpenOfTheNode",
                                                         [](serial::DeviceCalls& calls, Gate& gate) {
                                                             // The original call is captured before the member is
                                                             // replaced. Reading `calls.open` inside the lambda
                                                             // would find the wrapper itself.
                                                             calls.open = [&gate, open = calls.open](const char* path,
                                                                                                     int flags) {
                                                                 gate.Pass();
                                                                 return open(path, flags);
                                                             };
                                                         }},
                                         StalledCallCase{"SettingTheLine",
                                                         [](serial::DeviceCalls& calls, Gate& gate) {
                                                             // Here the node is already open and the stall comes
                                                             // while the settings are written, so a link that
                                                             // counted as open from its descriptor alone would
                                                             // fail the check.
                                                             calls.termios.set = [&gate, set = calls.termios.set](
                                                                                     int fd, const termios2& t) {
                                                                 gate.Pass();
                                                                 return set(fd, t);
                                                             };
                                                         }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SerialLinkClosed, CloseIsHarmlessAndTransfersAreRefused)
{
    CSerialLink link;
    std::vector<std::string> traces;
    link.SetTraceSink([&](std::string_view line) { traces.emplace_back(line); });
    char buffer[20];

    // Closing a link that was not opened succeeds, and so does closing it again, so callers need
    // not track the state.
    EXPECT_TRUE(link.Close());
    EXPECT_TRUE(link.Close());
    EXPECT_FALSE(link.IsOpen());
    EXPECT_FALSE(WriteData(&link, "x", 1));
    EXPECT_EQ(ReadData(&link, buffer, sizeof buffer), 0u);
    // The free functions accept a null link and treat it like a closed one: nothing written, zero
    // bytes read.
    EXPECT_FALSE(WriteData(nullptr, "x", 1));
    EXPECT_EQ(ReadData(nullptr, buffer, sizeof buffer), 0u);
    // A refused write is told by its return value; the trace is kept for writes that had to wait
    // or fell short.
    EXPECT_TRUE(traces.empty());
}

TEST_F(LinkOnPty, CloseTwiceThenTransfersAreRefused)
{
    ASSERT_TRUE(link.Open()) << link.LastError();
    EXPECT_TRUE(link.Close());
    EXPECT_TRUE(link.Close());
    EXPECT_FALSE(link.IsOpen());
    EXPECT_FALSE(WriteData(&link, "x", 1));
    EXPECT_EQ(pty.DeviceDrain(50ms), "");
    EXPECT_TRUE(traces.empty());
}

// ---------------------------------------------------------------------------
// Reading

TEST_F(LinkOnPty, ReadDataServesWhatWaitsUpToTheLimit)
{
    ASSERT_TRUE(link.Open()) << link.LastError();
    char buffer[64];
    // An empty line gives zero at once; ReadData does not wait, which is the part of WaitReadable.
    EXPECT_EQ(ReadData(&link, buffer, 20), 0u);

    const std::string sent = Pattern(50);
    pty.DeviceSend(sent);  // one write: the slave receives all 50 at once
    ASSERT_EQ(link.WaitReadable(10000, -1), WaitResult::DataReady);

    std::string got;
    for (std::uint32_t expected : {20u, 20u, 10u}) {
        const std::uint32_t n = ReadData(&link, buffer, 20);
        EXPECT_EQ(n, expected);
        got.append(buffer, n);
        // The rest waits in the link: the wait reports it at once rather than
        // sleeping on a device that has nothing more.
        if (got.size() < sent.size()) {
            // The device has nothing left to report here, so a wait that asked it alone would
            // sleep the full minute.
            EXPECT_EQ(link.WaitReadable(60000, -1), WaitResult::DataReady);
        }
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(ReadData(&link, buffer, 20), 0u);
}

// The kernel hands a pseudo-terminal's bytes over about 4 KiB per read; a
// limit beyond that still gets everything already received, in order.
TEST_F(LinkOnPty, ReadDataTakesMoreThanOneKernelReadUpToTheLimit)
{
    ASSERT_TRUE(link.Open()) << link.LastError();
    const std::string sent = Pattern(10000);
    pty.DeviceSend(sent);
    ASSERT_EQ(link.WaitReadable(10000, -1), WaitResult::DataReady);

    std::vector<char> buffer(8000);
    // Takes several kernel reads to fill: a single one brings about 4 KiB, so a ReadData that
    // stopped after the first would fall short of 8000. The remaining 2000 bytes come with the
    // next call.
    ASSERT_EQ(ReadData(&link, buffer.data(), 8000), 8000u);
    std::string got(buffer.data(), 8000);
    got.append(buffer.data(), ReadData(&link, buffer.data(), 8000));
    EXPECT_EQ(got, sent);
}

TEST_F(LinkOnPty, EveryByteButTheFlowControlPairPassesUnchangedBothWays)
{
    // Parity is switched on so that a tty which checked or stripped the top bit would alter the
    // bytes from 0x80 up.
    ASSERT_TRUE(OpenWith(9600, 8, 0, 2)) << link.LastError();  // even parity

    // 0x11 and 0x13 from the device are XON/XOFF, consumed by the tty; see below.
    const std::string fromDevice = AllBytesBut({0x11, 0x13});
    pty.DeviceSend(fromDevice);
    EXPECT_EQ(ReceiveThroughLink(link, fromDevice.size()), fromDevice);

    // Towards the device every byte is data.
    const std::string toDevice = AllBytesBut({});
    EXPECT_TRUE(WriteData(&link, toDevice.data(), static_cast<std::uint32_t>(toDevice.size())));
    EXPECT_EQ(pty.DeviceReceive(toDevice.size()), toDevice);
}

TEST_F(LinkOnPty, XoffFromTheDeviceHoldsTheWriteUntilXon)
{
    ASSERT_TRUE(link.Open()) << link.LastError();
    // "A" behind the XOFF shows that the tty has seen the XOFF.
    pty.DeviceSend("\x13"
                   "A");
    ASSERT_EQ(ReceiveThroughLink(link, 1), "A") << "XOFF is flow control, not data";

    auto write = std::async(std::launch::async, [&] { return WriteData(&link, "hello", 5); });
    // The write is running on its own thread by now; silence for 300 ms shows that its bytes wait
    // behind the XOFF.
    EXPECT_EQ(pty.DeviceDrain(300ms), "") << "output must be held after XOFF";
    pty.DeviceSend("\x11");

    EXPECT_TRUE(write.get());
    EXPECT_EQ(pty.DeviceReceive(5), "hello");
    // A write that could not be taken at once reports its total when it is done. The count of 5
    // shows that the waiting bytes went out once.
    EXPECT_EQ(traces, std::vector<std::string>{"\n5 bytes written"});
    EXPECT_EQ(link.WaitReadable(200, -1), WaitResult::TimedOut) << "XON is not data either";
}

TEST_F(LinkOnPty, XoffFromAnEarlierSessionDoesNotHoldTheNext)
{
    ASSERT_TRUE(link.Open()) << link.LastError();
    pty.DeviceSend("\x13"
                   "A");
    ASSERT_EQ(ReceiveThroughLink(link, 1), "A");
    // Closes with the output still stopped. The stop is a state of the tty, not of the descriptor,
    // so the next opening has to lift it or its first write would hang.
    link.Close();

    ASSERT_TRUE(link.Open()) << link.LastError();
    EXPECT_TRUE(WriteData(&link, "x", 1));
    EXPECT_EQ(pty.DeviceReceive(1), "x");
    // A write that had to wait leaves a line in the trace, so an empty trace tells more than the
    // arrival of the byte.
    EXPECT_TRUE(traces.empty()) << "the write must have been taken at once";
}

TEST_F(LinkOnPty, ReceivesALongStreamInTwentyBytePasses)
{
    ASSERT_TRUE(link.Open()) << link.LastError();
    const std::string sent = Pattern(64 * 1024);

    // Sending 64 KiB may block until the link reads, so the device needs its own thread. At 20
    // bytes a pass the receiver goes round more than 3000 times.
    std::thread device([&] { pty.DeviceSend(sent); });
    const std::string got = ReceiveThroughLink(link, sent.size());
    device.join();

    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "bytes lost, doubled or reordered";
}

TEST_F(LinkOnPty, OpenAndCloseDiscardWhatWasReceivedBefore)
{
    pty.DeviceSend("stale");
    {
        // Wait until the bytes sit in the slave's input, where Open must discard them.
        const int slave = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(slave, 0);
        pollfd p{slave, POLLIN, 0};
        // The poll succeeds once the bytes have reached the slave's side; opening before that
        // could let them arrive after the discard and fail the test by chance.
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        close(slave);
    }
    ASSERT_TRUE(link.Open()) << link.LastError();
    char buffer[20];
    EXPECT_EQ(link.WaitReadable(200, -1), WaitResult::TimedOut);
    EXPECT_EQ(ReadData(&link, buffer, sizeof buffer), 0u);

    // Bytes already taken into the link's own queue go too.
    pty.DeviceSend(Pattern(50));
    ASSERT_EQ(link.WaitReadable(10000, -1), WaitResult::DataReady);
    // Of the 50 bytes, 30 are still unread. They must not turn up after the next opening.
    ASSERT_EQ(ReadData(&link, buffer, sizeof buffer), 20u);
    link.Close();
    // The wait must report the closed link rather than the 30 bytes it still had in hand.
    EXPECT_EQ(link.WaitReadable(50, -1), WaitResult::Closed);
    ASSERT_TRUE(link.Open()) << link.LastError();
    EXPECT_EQ(ReadData(&link, buffer, sizeof buffer), 0u);
}

// ---------------------------------------------------------------------------
// Writing

TEST_F(LinkOnPty, WriteTakenWholeLeavesNoTrace)
{
    ASSERT_TRUE(link.Open()) << link.LastError();
    EXPECT_TRUE(WriteData(&link, "AT\r\n", 4));
    EXPECT_EQ(pty.DeviceReceive(4), "AT\r\n");
    // A single byte as well as a command line: neither may leave a line in the trace when the
    // device takes it at once.
    EXPECT_TRUE(WriteData(&link, "\r", 1));
    EXPECT_EQ(pty.DeviceReceive(1), "\r");
    EXPECT_TRUE(traces.empty());
}

TEST_F(LinkOnPty, WriteLargerThanTheDeviceBufferWaitsAndTracesTheTotal)
{
    ASSERT_TRUE(link.Open()) << link.LastError();
    const std::string sent = Pattern(256 * 1024);
    std::string received;
    std::thread device([&] {
        // A slow device: a little at a time.
        while (received.size() < sent.size()) {
            // Asks for no more than is still to come; a request beyond the end would wait for
            // bytes that were not sent.
            const std::string part = pty.DeviceReceive(std::min<std::size_t>(4096, sent.size() - received.size()));
            // An empty part means that nothing came in time. Leaving the loop lets the thread be
            // joined and the sizes below report the loss.
            if (part.empty())
                break;
            received += part;
            std::this_thread::sleep_for(1ms);
        }
    });

    EXPECT_TRUE(WriteData(&link, sent.data(), static_cast<std::uint32_t>(sent.size())));
    device.join();

    // One line with the sum of the partial writes, 256 * 1024 = 262144, not a line for each part.
    EXPECT_EQ(traces, std::vector<std::string>{"\n262144 bytes written"});
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
}

TEST_F(LinkOnPty, WriteHeldPastItsTimeOutTracesWhatWasSent)
{
    // At 110 baud one byte may take 220 ms.
    ASSERT_TRUE(OpenWith(110, 8, 0, 0)) << link.LastError();
    pty.DeviceSend("\x13"
                   "A");
    ASSERT_EQ(ReceiveThroughLink(link, 1), "A");

    // The result is true although no byte went out: WriteData refuses a closed link with false and
    // tells a time-out through the trace alone.
    EXPECT_TRUE(WriteData(&link, "x", 1));

    EXPECT_EQ(traces, std::vector<std::string>{"\nProbable Write Timeout: Total of 0 bytes sent"});
    // Lifts the stop after the time-out. Bytes left in the tty's output queue would go out now,
    // long after the caller was told that they had not been sent.
    pty.DeviceSend("\x11");
    EXPECT_EQ(pty.DeviceDrain(100ms), "") << "a write that timed out must not go later";
}

TEST_F(LinkOnPty, HangUpDuringAWriteTracesWhatWasSent)
{
    ASSERT_TRUE(link.Open()) << link.LastError();
    const std::string sent = Pattern(256 * 1024);
    std::size_t received = 0;
    std::thread device([&] {
        // Reads a little and then drops the line while most of the 256 KiB is still unsent, so the
        // write is caught in the middle.
        received = pty.DeviceReceive(8192).size();
        pty.CloseMaster();
    });

    EXPECT_TRUE(WriteData(&link, sent.data(), static_cast<std::uint32_t>(sent.size())));
    device.join();

    ASSERT_EQ(traces.size(), 1u);
    EXPECT_THAT(traces[0], MatchesRegex("\nProbable Write Timeout: Total of [0-9]+ bytes sent"));
    // Skips the three characters of "of " to reach the number: "Total of 8192 bytes sent" gives
    // 8192.
    const std::size_t total = std::strtoul(traces[0].c_str() + traces[0].rfind("of ") + 3, nullptr, 10);
    // The total counts what the tty accepted. It may exceed what the device read, since bytes can
    // sit in the kernel's buffer when the line drops, but it cannot be less.
    EXPECT_GE(total, received);
    EXPECT_LT(total, sent.size());
}

// How each way a write can end is told to a caller that shows it.
TEST_F(LinkOnPty, WakeableWriteSaysHowItEnded)
{
    using End = CSerialLink::WriteOutcome::End;
    // Asked before the opening: a refused write is told apart from one that ran out of time with
    // nothing sent.
    EXPECT_EQ(WriteDataWakeable(&link, "x", 1, -1).end, End::Refused) << "closed link";

    // At 110 baud one byte may take 220 ms.
    ASSERT_TRUE(OpenWith(110, 8, 0, 0)) << link.LastError();
    CSerialLink::WriteOutcome outcome = WriteDataWakeable(&link, "AT", 2, -1);
    EXPECT_EQ(outcome.end, End::Complete);
    EXPECT_EQ(outcome.sent, 2u);
    EXPECT_EQ(pty.DeviceReceive(2), "AT");

    pty.DeviceSend("\x13"
                   "A");
    ASSERT_EQ(ReceiveThroughLink(link, 1), "A");
    outcome = WriteDataWakeable(&link, "x", 1, -1);
    // One byte at 110 baud gives up after 220 ms. The trace gets the same line as from WriteData,
    // so the outcome adds to it rather than replacing it.
    EXPECT_EQ(outcome.end, End::TimedOut);
    EXPECT_EQ(outcome.sent, 0u);
    EXPECT_EQ(traces, std::vector<std::string>{"\nProbable Write Timeout: Total of 0 bytes sent"});
}

TEST_F(LinkOnPty, WakeableWriteHeldByXoffEndsWhenWokenAndSendsNothingLater)
{
    ASSERT_TRUE(link.Open()) << link.LastError();  // 9600 baud: 19.2 s per byte held
    pty.DeviceSend("\x13"
                   "A");
    ASSERT_EQ(ReceiveThroughLink(link, 1), "A");
    EventFd wake;
    const auto start = std::chrono::steady_clock::now();
    auto write = std::async(std::launch::async, [&] { return WriteDataWakeable(&link, "hello", 5, wake.fd()); });
    // Without this check the wake could come before the write has begun to wait, and the test
    // would not show that a waiting write is interrupted.
    ASSERT_EQ(write.wait_for(200ms), std::future_status::timeout) << "the write must wait while the line is held";
    wake.Signal();

    const CSerialLink::WriteOutcome outcome = write.get();
    EXPECT_EQ(outcome.end, CSerialLink::WriteOutcome::End::Interrupted);
    EXPECT_EQ(outcome.sent, 0u);
    // Five bytes at 19.2 s each make 96 s, so ending within 10 s can be due to the wake alone.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "woken well before its 96 s time-out";
    EXPECT_TRUE(wake.Signalled()) << "the wake belongs to the caller";
    pty.DeviceSend("\x11");
    // Interrupted means given up: the five bytes must not appear once the XON releases the line.
    EXPECT_EQ(pty.DeviceDrain(200ms), "");
}

TEST_F(LinkOnPty, WakeableWriteThatLosesTheDeviceFails)
{
    ASSERT_TRUE(link.Open()) << link.LastError();
    const std::string sent = Pattern(256 * 1024);
    std::thread device([&] {
        pty.DeviceReceive(8192);
        pty.CloseMaster();
    });
    const CSerialLink::WriteOutcome outcome =
        WriteDataWakeable(&link, sent.data(), static_cast<std::uint32_t>(sent.size()), -1);
    device.join();
    // A lost device is told apart from a time-out here, with the system's error number, whereas
    // the trace of WriteData words both as a probable time-out.
    EXPECT_EQ(outcome.end, CSerialLink::WriteOutcome::End::Failed);
    EXPECT_NE(outcome.error, 0);
    EXPECT_LT(outcome.sent, sent.size());
}

// ---------------------------------------------------------------------------
// Waiting, hang-up and closing under a reader

TEST_F(LinkOnPty, HangUpIsReportedAndTheWaitDoesNotSpin)
{
    ASSERT_TRUE(link.Open()) << link.LastError();
    pty.CloseMaster();

    EXPECT_EQ(link.WaitReadable(10000, -1), WaitResult::DeviceLost);
    EXPECT_TRUE(link.DeviceLost());
    char buffer[20];
    // Reading from a lost device gives zero bytes, the same as an empty line; DeviceLost is what
    // tells the two apart.
    EXPECT_EQ(ReadData(&link, buffer, sizeof buffer), 0u);

    WaitResult last = WaitResult::DataReady;
    // The kernel reports a hung-up descriptor as ready at once, so polling it again would return
    // immediately. Waiting out the 50 ms gives about six calls in the window, far below the bound
    // of 100.
    const int calls = CallsWithin(300ms, [&] { last = link.WaitReadable(50, -1); });
    EXPECT_EQ(last, WaitResult::DeviceLost);
    EXPECT_LT(calls, 100) << "a lost device must not make the reader loop spin";

    EventFd wake;
    wake.Signal();
    // A reader that pauses on a lost device must still hear the wake, or it could not be stopped
    // before its time ran out.
    EXPECT_EQ(link.WaitReadable(10000, wake.fd()), WaitResult::Woken);
    EXPECT_TRUE(link.Close());
}

TEST_F(LinkOnPty, WakeOfTheCallerIsReportedAndLeftForTheCaller)
{
    ASSERT_TRUE(link.Open()) << link.LastError();
    EventFd wake;
    EXPECT_EQ(link.WaitReadable(100, wake.fd()), WaitResult::TimedOut);

    wake.Signal();
    EXPECT_EQ(link.WaitReadable(60000, wake.fd()), WaitResult::Woken);
    // The link looks at the descriptor without reading it. Were it reset here, the caller's own
    // loop could miss the reason why it was woken.
    EXPECT_TRUE(wake.Signalled()) << "the caller's wake descriptor is the caller's to reset";

    link.Close();
    // The wake comes before the closed state: both hold here, and a reader told to stop must learn
    // of it even with no port open.
    EXPECT_EQ(link.WaitReadable(60000, wake.fd()), WaitResult::Woken);
}

TEST(SerialLinkClosed, WaitOnAClosedLinkReportsClosedWithoutSpinning)
{
    CSerialLink link;
    WaitResult last = WaitResult::DataReady;
    // A closed link waits out the time like an open one, so a reader loop can keep running between
    // openings without using up a processor.
    const int calls = CallsWithin(300ms, [&] { last = link.WaitReadable(50, -1); });
    EXPECT_EQ(last, WaitResult::Closed);
    EXPECT_LT(calls, 100);
}

TEST_F(LinkOnPty, CloseWakesAReaderWaitingForData)
{
    ASSERT_TRUE(link.Open()) << link.LastError();
    std::promise<void> waiting;
    // The promise shows that the thread has started; the pause further down gives it time to get
    // from there into the wait itself.
    auto waiter = std::async(std::launch::async, [&] {
        waiting.set_value();
        return link.WaitReadable(20000, -1);
    });
    waiting.get_future().wait();
    std::this_thread::sleep_for(100ms);  // let it reach its wait

    const auto closed = std::chrono::steady_clock::now();
    EXPECT_TRUE(link.Close());

    EXPECT_EQ(waiter.get(), WaitResult::Closed);
    // A lost wake would still end in Closed, but only when the 20 s wait ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 10s);
    EXPECT_FALSE(link.IsOpen());
}

TEST_F(LinkOnPty, OpenAndCloseWhileAReaderRuns)
{
    EventFd stop;
    std::atomic<std::size_t> bytes{0};
    std::thread reader([&] {
        char buffer[20];
        for (;;) {
            const WaitResult r = link.WaitReadable(10, stop.fd());
            // The stop descriptor is the one way out of the loop. Closed and TimedOut go on to
            // ReadData, which returns zero on a closed link, so the reader carries on through the
            // gaps between the rounds.
            if (r == WaitResult::Woken)
                return;
            bytes += ReadData(&link, buffer, sizeof buffer);
        }
    });

    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(link.Open()) << link.LastError();
        pty.DeviceSend("ping");
        EXPECT_TRUE(WriteData(&link, "pong", 4));
        // Gives the reader a chance to be anywhere in its loop, waiting or reading, when the close
        // comes; twenty rounds vary the moment.
        std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(link.Close());
    }
    stop.Signal();
    reader.join();

    // Open and Close discard what is in flight, so only an upper bound holds.
    EXPECT_LE(bytes.load(), 20u * 4);
}

}  // namespace
