// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Figures of the real terminal window, COM1 on a pseudo-terminal and a feeder
// thread playing the device: receive throughput until the pane shows the last
// byte, bytes lost or reordered, peak memory per capture size, processor time
// of a paced stream with the window painted on a display, wake-ups of an idle
// window (also with a device that has modem lines, whose watch then waits on
// them), latency of a single byte to the painted pane, saving a large capture,
// the send path, finding in a capture of a gigabyte while bytes arrive, a
// flood and a paced stream with a log of what arrives running, the paced
// stream with the window maximized, resizing it over a long capture
// while bytes arrive, and the paced stream with a screen reader's tool polling
// beside the floor of what such a tool costs any Qt window.
//
// Run without arguments, it runs every measurement in a process of its own,
// so that each peak memory figure belongs to one measurement; the paced runs
// go to a virtual X display (xvfb-run) so that painting is real.
#include "datapath/escape_codec.h"
#include "datapath/receive_store.h"
#include "datapath/receiver.h"
#include "link/serial_link.h"
#include "own_process.h"
#include "percentile.h"
#include "system/large_blocks.h"
#include "system/thread_name.h"
#include "dialog_templates.h"
#include "fake_modem.h"
#include "pty_pair.h"
#include "ser2net_server.h"
#include "ui/find_dialog.h"
#include "ui/log_commands.h"
#include "ui/text_view.h"
#include "ui/terminal_dlg.h"
#include "window_fixture.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace resources;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

double CpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long PeakRssMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// Context switches of each thread of the process, by thread id: each is a
// wake-up or a preemption.
struct ThreadSwitches {
    std::string name;
    long long switches = 0;
};
std::map<std::string, ThreadSwitches> ContextSwitchesByThread()
{
    std::map<std::string, ThreadSwitches> byId;
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const std::string dir = "/proc/self/task/" + task.toStdString();
        ThreadSwitches& thread = byId[task.toStdString()];
        std::ifstream comm(dir + "/comm");
        std::getline(comm, thread.name);
        std::ifstream status(dir + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                thread.switches += std::atoll(line.substr(line.find(':') + 1).c_str());
        }
    }
    return byId;
}

// Processor time and wake-ups of each thread of the process, by thread id.
struct ThreadTimes {
    struct Thread {
        std::string name;
        long long ticks = 0;    // processor time, in clock ticks
        long long wakeUps = 0;  // voluntary context switches: each is a sleep that ended
    };
    std::map<std::string, Thread> byId;

    static ThreadTimes Now()
    {
        ThreadTimes times;
        for (const QString& task :
             QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const std::string dir = "/proc/self/task/" + task.toStdString();
            Thread& thread = times.byId[task.toStdString()];
            std::ifstream commFile(dir + "/comm");
            std::getline(commFile, thread.name);
            std::ifstream statFile(dir + "/stat");
            std::string stat;
            if (!std::getline(statFile, stat) || stat.find(')') == std::string::npos) {
                times.byId.erase(task.toStdString());  // the thread ended after the listing
                continue;
            }
            // Fields after the name in parentheses; utime and stime are the 14th and 15th of the line.
            std::istringstream fields(stat.substr(stat.rfind(')') + 2));
            std::string field;
            for (int i = 3; i <= 15 && fields >> field; ++i)
                if (i >= 14)
                    thread.ticks += std::atoll(field.c_str());
            std::ifstream status(dir + "/status");
            std::string line;
            while (std::getline(status, line))
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                    thread.wakeUps = std::atoll(line.substr(line.find(':') + 1).c_str());
        }
        return times;
    }

    // What each thread used since `before`, over `seconds`: "name 1.2 %, ...",
    // leaving out threads that used nothing and the thread `skipId`.
    std::string Since(const ThreadTimes& before, double seconds, const std::string& skipId) const
    {
        const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
        std::string out;
        for (const auto& [id, thread] : byId) {
            const long long used = thread.ticks - before.Of(id).ticks;
            if (used == 0 || id == skipId)
                continue;
            char part[128];
            std::snprintf(part, sizeof part, "%s%s %.1f %%", out.empty() ? "" : ", ", thread.name.c_str(),
                          static_cast<double>(used) / tick / seconds * 100.0);
            out += part;
        }
        return out;
    }

    Thread Of(const std::string& id) const
    {
        const auto it = byId.find(id);
        return it == byId.end() ? Thread{} : it->second;
    }
};

// The most wake-ups each thread had in any one second, sampled second by second.
class PeakWakeUps {
public:
    void Sample(const ThreadTimes& now)
    {
        if (m_last) {
            for (const auto& [id, thread] : now.byId) {
                long long& peak = m_peaks[id];
                peak = std::max(peak, thread.wakeUps - m_last->Of(id).wakeUps);
                m_names[id] = thread.name;
            }
        }
        m_last = now;
    }
    // "name 410/s, ...", leaving out the thread `skipId` and threads that never woke.
    std::string Text(const std::string& skipId) const
    {
        std::string out;
        for (const auto& [id, peak] : m_peaks) {
            if (peak == 0 || id == skipId)
                continue;
            out += (out.empty() ? "" : ", ") + m_names.at(id) + " " + std::to_string(peak) + "/s";
        }
        return out;
    }

private:
    std::optional<ThreadTimes> m_last;
    std::map<std::string, long long> m_peaks;
    std::map<std::string, std::string> m_names;
};

template <typename Condition>
void RunUntil(Condition done)
{
    if (done())
        return;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done())
            loop.quit();
    });
    check.start(1);
    loop.exec();
}

void RunFor(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// What a device sends in a benchmark: random bytes, or printable text as a
// device logs it (words and spaces in lines ending in CR LF). Made a piece at
// a time from a fixed seed, so the benchmark keeps no copy of what it sends
// and its memory is the window's; cheap to make (8 bytes per step of a
// splitmix64 generator), so that the feeder does not hold the line back.
class DeviceStream {
public:
    enum class Kind { RandomBytes, PrintableLines };
    DeviceStream(Kind kind, std::uint64_t seed) : m_kind(kind), m_state(seed) {}

    std::string Next(std::size_t size)
    {
        std::string bytes(size, '\0');
        for (char& b : bytes)
            b = static_cast<char>(m_kind == Kind::RandomBytes ? NextRandomByte() : NextTextByte());
        return bytes;
    }

private:
    std::uint8_t NextRaw()
    {
        if (m_left == 0) {
            m_state += 0x9E3779B97F4A7C15ULL;
            std::uint64_t z = m_state;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
            m_word = z ^ (z >> 31);
            m_left = 8;
        }
        --m_left;
        const auto b = static_cast<std::uint8_t>(m_word);
        m_word >>= 8;
        return b;
    }
    std::uint8_t NextRandomByte()
    {
        const std::uint8_t b = NextRaw();
        // 0x11 and 0x13 are XON and XOFF: flow control on the line, never data.
        return b == 0x11 || b == 0x13 ? b ^ 0x80 : b;
    }
    std::uint8_t NextTextByte()
    {
        if (m_lineLeft == 0)
            m_lineLeft = 22 + NextRaw() % 60;  // 20 to 79 characters and CR LF
        --m_lineLeft;
        if (m_lineLeft == 1)
            return '\r';
        if (m_lineLeft == 0)
            return '\n';
        const std::uint8_t r = NextRaw();
        return r % 7 == 0 ? ' ' : static_cast<std::uint8_t>(0x21 + r % 94);
    }

    Kind m_kind;
    std::uint64_t m_state;
    std::uint64_t m_word = 0;
    int m_left = 0;
    std::size_t m_lineLeft = 0;
};

datapath::Rendering RenderingOf(bool hex) { return hex ? datapath::Rendering::Hex : datapath::Rendering::EscapedText; }

// Bytes on the disk of the received text's spill file: the one open file of
// the process in `folder`.
std::size_t SpillFileBytes(const QString& folder)
{
    const QString prefix = QFileInfo(folder).canonicalFilePath() + QLatin1Char('/');
    for (const QString& fd : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System)) {
        const QString entry = QStringLiteral("/proc/self/fd/") + fd;
        if (!QFileInfo(entry).symLinkTarget().startsWith(prefix))
            continue;
        struct stat info {};
        if (::stat(entry.toLocal8Bit().constData(), &info) == 0)
            return static_cast<std::size_t>(info.st_blocks) * 512;
    }
    return 0;
}

struct Terminal {
    // COM1 is the pseudo-terminal, or what `com1` names (a serial server's URL);
    // with `modem`, the pseudo-terminal has the modem lines that it plays.
    explicit Terminal(const std::string& com1 = {}, FakeModem* modem = nullptr)
    {
        ui::CTerminalDlg::Collaborators collaborators;
        collaborators.ports = PortsWithCom1(com1.empty() ? device.SlavePath() : com1);
        if (modem != nullptr)
            collaborators.deviceCalls.modem = modem->Calls();
        collaborators.chooseSendFile = [this](QWidget*) { return chosenFile; };
        collaborators.logDialogs.chooseFile = [this](QWidget*) { return std::optional(logChoice); };
        collaborators.receivedStore.spillFolder = spillFolder.path().toStdString();
        dlg = std::make_unique<ui::CTerminalDlg>(std::move(collaborators));
        dlg->show();
        // The port opens on a thread of its own.
        RunUntil([&] { return dlg->Core().Port() != terminal::PortState::Opening; });
    }
    void Click(int id) { qobject_cast<QAbstractButton*>(dlg->GetDlgItem(id))->click(); }
    ui::TextView* View() { return qobject_cast<ui::TextView*>(dlg->GetDlgItem(IDC_RECEIVE)); }
    std::int64_t RxCount() const { return dlg->Core().Model().RxCount(); }
    std::size_t SpilledBytes() const { return SpillFileBytes(spillFolder.path()); }
    // The receive pane's 记录到文件 with `path` chosen in the dialog, a new file.
    void StartLog(const QString& path, datapath::ReceiveLog::Form form)
    {
        logChoice = {path, form};
        dlg->LogControl()->Action()->trigger();
    }
    // 停止记录, and until the log has written everything and ended: the item
    // shows the change at once, and again when the log's thread has ended.
    void StopLog()
    {
        int changes = 0;
        const QMetaObject::Connection counting =
            QObject::connect(dlg->LogControl(), &ui::LogCommands::stateChanged, [&changes] { ++changes; });
        dlg->LogControl()->Action()->trigger();
        RunUntil([&] { return changes >= 2; });
        QObject::disconnect(counting);
    }

    PtyPair device;
    // On the disk, as the store's own folder is (/tmp may be memory).
    QTemporaryDir spillFolder{QStringLiteral("/var/tmp/window_bench-XXXXXX")};
    QString chosenFile;           // what the file chooser answers
    ui::LogFileChoice logChoice;  // what the log's file dialog answers
    std::unique_ptr<ui::CTerminalDlg> dlg;
};

// ---- Receiving a flood ----

// The rendering of `size` bytes of the stream, a piece at a time: `take`
// gets each piece in order.
template <typename Take>
void RenderStream(DeviceStream::Kind kind, std::uint64_t seed, std::size_t size, bool hex, Take take)
{
    DeviceStream stream(kind, seed);
    std::string rendered;
    for (std::size_t done = 0; done < size;) {
        const std::size_t piece = std::min<std::size_t>(kMiB, size - done);
        const std::string bytes = stream.Next(piece);
        rendered.clear();
        datapath::AppendRendering(rendered, reinterpret_cast<const std::uint8_t*>(bytes.data()), piece,
                                  RenderingOf(hex));
        if (!take(rendered))
            return;
        done += piece;
    }
}

// Plays a device flooding the line: `size` bytes of the stream from `seed`
// written into the master of `device` in writes of 64 KiB, as fast as the line
// takes them. The thread's id goes to `id`, so that its time can be left out.
std::thread StartFlood(PtyPair& device, DeviceStream::Kind kind, std::uint64_t seed, std::size_t size,
                       std::atomic<pid_t>& id)
{
    return std::thread([&device, &id, kind, seed, size] {
        id = gettid();
        sys::NameThisThread("bench-feeder");
        DeviceStream stream(kind, seed);
        for (std::size_t sent = 0; sent < size;) {
            const std::size_t piece = std::min<std::size_t>(64 * 1024, size - sent);
            device.DeviceSend(stream.Next(piece));
            sent += piece;
        }
    });
}

// What a flood through the window gave.
struct Flood {
    double seconds = 0;   // from the first write to the pane painted with the last byte
    bool intact = false;  // the stored text is the rendering of every byte sent, in order
    std::size_t textBytes = 0;
    std::size_t spilledBytes = 0;
    std::string byThread;  // processor time of each thread but the feeder's
};

Flood ReceiveFlood(std::size_t size, bool hex, DeviceStream::Kind kind)
{
    const std::uint64_t seed = size + (hex ? 1 : 0);
    std::size_t expectedSize = 0;
    RenderStream(kind, seed, size, hex, [&](const std::string& rendered) {
        expectedSize += rendered.size();
        return true;
    });
    Terminal t;
    if (hex)
        t.Click(IDC_HEX_DISPLAY);
    std::atomic<pid_t> feederId{0};
    const ThreadTimes threadsBefore = ThreadTimes::Now();
    QElapsedTimer clock;
    clock.start();
    std::thread feeder = StartFlood(t.device, kind, seed, size, feederId);
    // Done when every byte is counted and the pane has laid out, and so shows, the whole text.
    RunUntil(
        [&] { return t.RxCount() == static_cast<std::int64_t>(size) && t.View()->Layout().Size() == expectedSize; });
    QCoreApplication::processEvents();  // the last paint
    Flood flood;
    flood.seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    flood.byThread = ThreadTimes::Now().Since(threadsBefore, flood.seconds, std::to_string(feederId.load()));
    feeder.join();

    // The stored text against the rendering of everything sent, a piece at a time.
    const datapath::TextSlice store = t.dlg->Core().Received();
    flood.intact = store.Size() == expectedSize;
    std::size_t position = 0;
    RenderStream(kind, seed, flood.intact ? size : 0, hex, [&](const std::string& rendered) {
        flood.intact = store.Read(position, rendered.size()) == rendered;
        position += rendered.size();
        return flood.intact;
    });
    flood.textBytes = expectedSize;
    flood.spilledBytes = t.SpilledBytes();
    return flood;
}

const char* KindName(DeviceStream::Kind kind, bool hex)
{
    return kind == DeviceStream::Kind::PrintableLines ? "text" : hex ? "hex" : "escaped";
}

void ReceiveRun(std::size_t size, bool hex, DeviceStream::Kind kind)
{
    const Flood flood = ReceiveFlood(size, hex, kind);
    std::printf("| %3zu MiB | %-7s | %8.2f | %-8s | %10zu | %9zu | %8ld | %s |\n", size / kMiB, KindName(kind, hex),
                static_cast<double>(size) / 1e6 / flood.seconds, flood.intact ? "0" : "MISMATCH", flood.textBytes,
                flood.spilledBytes, PeakRssMiB(), flood.byThread.c_str());
}

// ---- The floor: the pace of the line discipline itself ----

// The same flood on a pseudo-terminal of the same kind, read by a bare reader
// with the line settings the window must use (raw, and IXON, which makes the
// kernel look at every byte): blocking reads into nothing, as `stty raw ixon`
// and a `cat` would. Seconds from the first write to the last byte read; a
// negative figure when the reader did not get every byte.
double FloorSeconds(std::size_t size, DeviceStream::Kind kind)
{
    PtyPair device;
    const int fd = ::open(device.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios line{};
    if (fd < 0 || ::tcgetattr(fd, &line) != 0)
        return -1;
    ::cfmakeraw(&line);
    line.c_iflag |= IXON;
    ::tcsetattr(fd, TCSANOW, &line);
    std::vector<char> buffer(64 * 1024);
    std::atomic<pid_t> feederId{0};
    QElapsedTimer clock;
    clock.start();
    std::thread feeder = StartFlood(device, kind, size, size, feederId);
    std::size_t received = 0;
    while (received < size) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0)
            received += static_cast<std::size_t>(n);
        else if (n == 0 || errno != EINTR)
            break;
    }
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    feeder.join();
    ::close(fd);
    return received == size ? seconds : -1;
}

// The window's flood beside the floor, `runs` times each, one after the other
// in this process: the time until the pane shows the last byte against the
// time the bare reader takes, and their ratio.
void BesideFloorRun(std::size_t size, DeviceStream::Kind kind, int runs)
{
    std::vector<double> floors;
    std::vector<double> windows;
    std::vector<double> ratios;
    bool intact = true;
    std::string byThread;
    for (int i = 0; i < runs; ++i) {
        floors.push_back(FloorSeconds(size, kind));
        const Flood flood = ReceiveFlood(size, false, kind);
        windows.push_back(flood.seconds);
        ratios.push_back(flood.seconds / floors.back());
        intact = intact && flood.intact && floors.back() > 0;
        byThread += (byThread.empty() ? "" : "; ") + flood.byThread;
    }
    const auto range = [](const std::vector<double>& v, const char* format) {
        char text[96];
        std::snprintf(text, sizeof text, format, Percentile(v, 0.5), Percentile(v, 0.0), Percentile(v, 1.0));
        return std::string(text);
    };
    std::printf("| %3zu MiB | %-7s | %s | %s | %s | %-8s | %s |\n", size / kMiB, KindName(kind, false),
                range(floors, "%.3f (%.3f to %.3f)").c_str(), range(windows, "%.3f (%.3f to %.3f)").c_str(),
                range(ratios, "%.2f (%.2f to %.2f)").c_str(), intact ? "0" : "MISMATCH", byThread.c_str());
}

// ---- A log of what arrives ----

// A flood of `size` random bytes into a fresh window, with a raw log to
// `logPath` running unless it is empty: the seconds until the pane shows the
// last byte, and whether the log holds every byte as it came.
struct LoggedFlood {
    double countedSeconds = 0;  // until RX counted every byte
    double shownSeconds = 0;    // until the pane showed the last one: a refresh comes every 50 ms
    double loggedSeconds = 0;   // until the log file held every byte
    bool exact = true;
};
LoggedFlood FloodWithLog(std::size_t size, std::size_t expectedText, const QString& logPath)
{
    constexpr DeviceStream::Kind kind = DeviceStream::Kind::RandomBytes;
    const std::uint64_t seed = size;
    Terminal t;
    if (!logPath.isEmpty())
        t.StartLog(logPath, datapath::ReceiveLog::Form::Raw);
    QElapsedTimer clock;
    clock.start();
    std::thread feeder([&] {
        DeviceStream stream(kind, seed);
        for (std::size_t sent = 0; sent < size; sent += 64 * 1024)
            t.device.DeviceSend(stream.Next(std::min<std::size_t>(64 * 1024, size - sent)));
    });
    LoggedFlood flood;
    RunUntil([&] { return t.RxCount() == static_cast<std::int64_t>(size); });
    flood.countedSeconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    RunUntil([&] { return t.View()->Layout().Size() == expectedText; });
    QCoreApplication::processEvents();  // the last paint
    flood.shownSeconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    feeder.join();
    if (logPath.isEmpty())
        return flood;
    RunUntil([&] { return QFileInfo(logPath).size() >= static_cast<qint64>(size); });
    flood.loggedSeconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    t.StopLog();
    QFile file(logPath);
    flood.exact = file.open(QIODevice::ReadOnly) && file.size() == static_cast<qint64>(size);
    DeviceStream stream(kind, seed);
    for (std::size_t done = 0; flood.exact && done < size; done += kMiB) {
        const std::size_t piece = std::min(kMiB, size - done);
        flood.exact = file.read(static_cast<qint64>(piece)).toStdString() == stream.Next(piece);
    }
    return flood;
}

// The same flood without a log and with one, by turns, each in a fresh
// window of this process: the medians of each, and the log checked byte for byte.
void ReceiveLogRun(std::size_t size)
{
    std::size_t expectedText = 0;
    RenderStream(DeviceStream::Kind::RandomBytes, size, size, false, [&](const std::string& rendered) {
        expectedText += rendered.size();
        return true;
    });
    QTemporaryDir logFolder(QStringLiteral("/var/tmp/window_bench-log-XXXXXX"));
    constexpr int kTurns = 20;  // of each: a refresh every 50 ms makes "shown" coarse
    std::vector<double> counted[2];
    std::vector<double> shown[2];
    std::vector<double> logged;
    bool exact = true;
    for (int round = 0; round < 2 * kTurns; ++round) {
        const int logging = round % 2;
        const QString logPath = logging ? logFolder.filePath(QStringLiteral("flood-%1.log").arg(round)) : QString();
        const LoggedFlood flood = FloodWithLog(size, expectedText, logPath);
        counted[logging].push_back(flood.countedSeconds);
        shown[logging].push_back(flood.shownSeconds);
        if (logging) {
            logged.push_back(flood.loggedSeconds);
            exact = exact && flood.exact;
            QFile::remove(logPath);
        }
    }
    // Median and mean of each, and how far the log's are from those without.
    const auto figures = [](const std::vector<double>* times) {
        const double without = Percentile(times[0], 0.5);
        const double with = Percentile(times[1], 0.5);
        char text[200];
        std::snprintf(text, sizeof text,
                      "median %.3f s without, %.3f s with (%+.1f %%), mean %.3f s without, %.3f s with (%+.1f %%)",
                      without, with, (with / without - 1.0) * 100.0, Mean(times[0]), Mean(times[1]),
                      (Mean(times[1]) / Mean(times[0]) - 1.0) * 100.0);
        return std::string(text);
    };
    std::printf("A %zu MiB flood of random bytes, %d times without a log and %d with a raw one, by turns: "
                "counted in %s; shown in %s; every byte in the log %.3f s after the start (median); the log %s\n",
                size / kMiB, kTurns, kTurns, figures(counted).c_str(), figures(shown).c_str(), Percentile(logged, 0.5),
                exact ? "byte-exact every time" : "DIFFERS from what was sent");
}

double ThreadCpuSeconds(std::thread& thread)
{
    clockid_t id{};
    timespec used{};
    if (pthread_getcpuclockid(thread.native_handle(), &id) != 0 || clock_gettime(id, &used) != 0)
        return 0;
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// A device writing printable lines at a steady pace until it goes; `sent`
// counts what it wrote.
class PacedDevice {
public:
    struct Pace {
        std::size_t bytesPerSecond;
        std::size_t writeSize;
        std::uint64_t seed;
    };

    PacedDevice(PtyPair& device, Pace pace, std::atomic<std::size_t>& sent)
        : m_feeder([&device, pace, &sent, this] {
              m_id = gettid();
              sys::NameThisThread("bench-feeder");
              DeviceStream stream(DeviceStream::Kind::PrintableLines, pace.seed);
              const auto tick = std::chrono::nanoseconds(static_cast<long long>(
                  1e9 * static_cast<double>(pace.writeSize) / static_cast<double>(pace.bytesPerSecond)));
              for (auto next = std::chrono::steady_clock::now(); !m_stop; next += tick) {
                  device.DeviceSend(stream.Next(pace.writeSize));
                  sent += pace.writeSize;
                  std::this_thread::sleep_until(next + tick);
              }
          })
    {
    }
    ~PacedDevice()
    {
        m_stop = true;
        m_feeder.join();
    }
    // Its thread's processor time so far, and its id: left out of the window's figures.
    double CpuSeconds() { return ThreadCpuSeconds(m_feeder); }
    std::string Id() const { return std::to_string(m_id.load()); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<pid_t> m_id{0};
    std::thread m_feeder;
};

// 1000 bytes a millisecond.
constexpr PacedDevice::Pace kMegabytePace{1000 * 1000, 1000, 7};

// A device writes printable lines at `bytesPerSecond` to the window on a
// display; the processor time of the whole process but the feeder, in turns
// of `seconds` without a log and with a text log running.
void PacedLogRun(std::size_t bytesPerSecond, std::size_t writeSize, int seconds)
{
    Terminal t;
    if (t.dlg->Core().Port() != terminal::PortState::Open) {
        std::printf("COM1 does not open: %s\n", t.dlg->Core().PortReason().c_str());
        return;
    }
    RunFor(1000);
    QTemporaryDir logFolder(QStringLiteral("/var/tmp/window_bench-log-XXXXXX"));
    std::atomic<std::size_t> sent{0};
    std::optional<PacedDevice> feeder(std::in_place, t.device, PacedDevice::Pace{bytesPerSecond, writeSize, 1}, sent);
    RunFor(1000);  // the stream flows
    std::vector<double> without;
    std::vector<double> with;
    std::string byThread[2];  // of the last turn of each
    qint64 logBytes = 0;
    for (int turn = 0; turn < 6; ++turn) {
        const bool logging = turn % 2 == 1;
        const QString logPath = logFolder.filePath(QStringLiteral("paced-%1.log").arg(turn));
        if (logging)
            t.StartLog(logPath, datapath::ReceiveLog::Form::Text);
        const ThreadTimes threadsBefore = ThreadTimes::Now();
        const double before = CpuSeconds(RUSAGE_SELF) - feeder->CpuSeconds();
        RunFor(seconds * 1000);
        const double used = CpuSeconds(RUSAGE_SELF) - feeder->CpuSeconds() - before;
        byThread[logging] = ThreadTimes::Now().Since(threadsBefore, seconds, feeder->Id());
        (logging ? with : without).push_back(used / seconds * 100.0);
        if (logging) {
            t.StopLog();
            logBytes += QFileInfo(logPath).size();
        }
    }
    feeder.reset();  // the device goes
    const auto list = [](const std::vector<double>& values) {
        std::string out;
        for (double value : values)
            out += (out.empty() ? "" : ", ") + std::to_string(value).substr(0, 4);
        return out;
    };
    std::printf("Paced text at %.1f KB/s in %zu-byte writes, window on a display, %d s turns by turns: %.2f %% of a "
                "core without a log (%s), %.2f %% with a text log (%s): %+.2f points; %.1f MB of log written, %lld of "
                "%zu bytes received\n  by thread, last turn without: %s\n  by thread, last turn with: %s\n",
                static_cast<double>(bytesPerSecond) / 1000.0, writeSize, seconds, Mean(without), list(without).c_str(),
                Mean(with), list(with).c_str(), Mean(with) - Mean(without), static_cast<double>(logBytes) / 1e6,
                static_cast<long long>(t.RxCount()), sent.load(), byThread[0].c_str(), byThread[1].c_str());
}

// COM1 on a pseudo-terminal, opened by the link alone, with the line settings
// the window gives it.
struct LineAlone {
    LineAlone()
    {
        link.SetPortMap(PortsWithCom1(device.SlavePath()));
        link.m_nPort = 1;
        if (!link.Open())
            std::printf("COM1 does not open: %s\n", link.LastError().c_str());
    }
    PtyPair device;
    serial::CSerialLink link;
};

// The line's own limit: the same flood read through the link alone (the same
// line settings, XON/XOFF included, which makes the kernel look at every
// byte), with nothing rendered or stored.
void LineRun(std::size_t size, DeviceStream::Kind kind)
{
    LineAlone line;
    if (!line.link.IsOpen())
        return;
    auto& [device, link] = line;
    QElapsedTimer clock;
    clock.start();
    std::thread feeder([&] {
        DeviceStream stream(kind, size);
        for (std::size_t sent = 0; sent < size; sent += 64 * 1024)
            device.DeviceSend(stream.Next(std::min<std::size_t>(64 * 1024, size - sent)));
    });
    std::vector<std::uint8_t> buffer(datapath::Receiver::kBurstSize);
    std::size_t received = 0;
    while (received < size) {
        const std::uint32_t n = ReadData(&link, buffer.data(), datapath::Receiver::kBurstSize);
        received += n;
        if (n < datapath::Receiver::kBurstSize)
            link.WaitReadable(100, -1);
    }
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    feeder.join();
    std::printf("| %3zu MiB | %-7s | %8.2f | the line alone: read through the link, nothing shown |\n", size / kMiB,
                kind == DeviceStream::Kind::PrintableLines ? "text" : "random",
                static_cast<double>(size) / 1e6 / seconds);
}

// What waiting for a trickle costs on this machine with nothing shown: the
// same paced writes read through the link alone by a thread that waits for
// each burst as the receiver does. The receiver's figures sit on top of this.
void LineTrickleRun(std::size_t bytesPerSecond, std::size_t writeSize, int seconds)
{
    LineAlone line;
    if (!line.link.IsOpen())
        return;
    auto& [device, link] = line;
    const auto tick = std::chrono::nanoseconds(
        static_cast<long long>(1e9 * static_cast<double>(writeSize) / static_cast<double>(bytesPerSecond)));
    std::atomic<bool> stop{false};
    std::atomic<double> readerCpu{0};
    std::atomic<long> readerWakeUps{0};
    std::thread reader([&] {
        std::vector<std::uint8_t> buffer(datapath::Receiver::kBurstSize);
        while (!stop) {
            if (ReadData(&link, buffer.data(), datapath::Receiver::kBurstSize) < datapath::Receiver::kBurstSize)
                link.WaitReadable(100, -1);
        }
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        readerWakeUps = usage.ru_nvcsw;
        readerCpu = CpuSeconds(RUSAGE_THREAD);
    });
    DeviceStream stream(DeviceStream::Kind::PrintableLines, 1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (auto next = std::chrono::steady_clock::now(); next < end; next += tick) {
        device.DeviceSend(stream.Next(writeSize));
        std::this_thread::sleep_until(next + tick);
    }
    stop = true;
    reader.join();
    std::printf(
        "The line alone at %.1f KB/s in %zu-byte writes: the reading thread %.2f %% of a core, %.0f wake-ups/s\n",
        static_cast<double>(bytesPerSecond) / 1000.0, writeSize, readerCpu / seconds * 100.0,
        static_cast<double>(readerWakeUps.load()) / seconds);
}

// A screen reader's tool polling the receive pane over AT-SPI (bench/a11y_poller.cpp),
// started from beside this program for `seconds`.
class ScreenReader {
public:
    explicit ScreenReader(QWidget* pane, int seconds)
    {
        pane->activateWindow();
        pane->setFocus();  // a screen reader's user reads the log where the caret is
        m_poller.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_poller.start(QCoreApplication::applicationDirPath() + QStringLiteral("/a11y_poller"),
                       {QString::number(QCoreApplication::applicationPid()), QString::number(seconds)});
        // Polling starts once it has found the pane; it gives up on its own after 10 s.
        RunUntil([&] { return m_poller.canReadLine() || m_poller.state() == QProcess::NotRunning; });
        if (m_poller.canReadLine())
            std::printf("%s", m_poller.readLine().constData());
        else
            std::printf("No screen reader's tool: %s\n", qPrintable(m_poller.errorString()));
    }
    bool Polling() const { return m_poller.state() == QProcess::Running; }
    // Its figures, once it has ended.
    std::string Figures()
    {
        RunUntil([&] { return m_poller.state() == QProcess::NotRunning; });
        return m_poller.readAllStandardOutput().toStdString();
    }

private:
    QProcess m_poller;
};

// ---- Paced traffic with painting ----

// A device that writes `writeSize` bytes of printable lines at a steady
// `bytesPerSecond`, for `seconds`, with the window shown on a display; with a
// screen reader's tool polling the receive pane when `screenReader`.
// The window at its largest: maximized, as the title bar's button does; a
// display without a window manager leaves that to the window, which then
// takes the screen's room itself as a window manager would give it.
void Maximize(ui::CTerminalDlg& dlg)
{
    const QSize smallest = dlg.size();
    dlg.showMaximized();
    QElapsedTimer waited;
    waited.start();
    while (dlg.size() == smallest && waited.elapsed() < 2000)
        RunFor(50);
    if (dlg.size() == smallest)
        dlg.setGeometry(dlg.screen()->availableGeometry());
    RunUntil([&] { return dlg.size() != smallest; });
    std::printf("Window maximized: %dx%d (receive pane %dx%d)%s\n", dlg.width(), dlg.height(),
                dlg.GetDlgItem(IDC_RECEIVE)->width(), dlg.GetDlgItem(IDC_RECEIVE)->height(),
                dlg.isMaximized() ? "" : ", placed over the screen: no window manager");
}

// The processor time of the whole process less the feeder, in % of a core.
double PacedRun(std::size_t bytesPerSecond, std::size_t writeSize, int seconds, bool screenReader, bool viaServer,
                bool maximized = false, std::size_t logBefore = 0)
{
    // Through ser2net: COM1 is rfc2217:// on loopback, the pseudo-terminal behind the server.
    PtyPair serverDevice;
    std::optional<Ser2netServer> server;
    if (viaServer && !server.emplace(serverDevice.SlavePath(), Ser2netServer::Accepter::Rfc2217).Running()) {
        std::printf("ser2net does not start\n");
        return -1;
    }
    Terminal t(viaServer ? server->Url() : std::string());
    PtyPair& device = viaServer ? serverDevice : t.device;
    if (t.dlg->Core().Port() != terminal::PortState::Open) {
        std::printf("COM1 does not open: %s\n", t.dlg->Core().PortReason().c_str());
        return -1;
    }
    if (maximized)
        Maximize(*t.dlg);
    if (logBefore > 0) {
        // A log that has run for a while: the scroll bar's handle at its smallest.
        DeviceStream before(DeviceStream::Kind::PrintableLines, 2);
        for (std::size_t sent = 0; sent < logBefore; sent += 64 * 1024)
            device.DeviceSend(before.Next(64 * 1024));
        RunUntil([&] { return t.RxCount() >= static_cast<std::int64_t>(logBefore); });
    }
    RunFor(1000);  // the window is up and painted
    std::optional<ScreenReader> reader;
    if (screenReader && !reader.emplace(t.View(), seconds).Polling())
        return -1;
    const auto tick = std::chrono::nanoseconds(
        static_cast<long long>(1e9 * static_cast<double>(writeSize) / static_cast<double>(bytesPerSecond)));
    std::atomic<bool> stop{false};
    std::atomic<double> feederCpu{0};
    std::atomic<pid_t> feederId{0};
    std::atomic<std::size_t> sent{0};
    const EventCounter paints(t.View()->viewport(), QEvent::Paint);
    PeakWakeUps peaks;
    const ThreadTimes threadsBefore = ThreadTimes::Now();
    peaks.Sample(threadsBefore);
    const double before = CpuSeconds(RUSAGE_SELF);
    // The feeder also samples the threads once a second: its own time is left
    // out of the figures, so the sampling does not count as the window's.
    std::thread feeder([&] {
        feederId = gettid();
        sys::NameThisThread("bench-feeder");
        DeviceStream stream(DeviceStream::Kind::PrintableLines, 1);
        const auto start = std::chrono::steady_clock::now();
        auto next = start;
        auto nextSample = start + std::chrono::seconds(1);
        while (!stop) {
            device.DeviceSend(stream.Next(writeSize));
            sent += writeSize;
            next += tick;
            if (next >= nextSample) {
                peaks.Sample(ThreadTimes::Now());
                nextSample += std::chrono::seconds(1);
            }
            std::this_thread::sleep_until(next);
        }
        feederCpu = CpuSeconds(RUSAGE_THREAD);
    });
    RunFor(seconds * 1000);
    stop = true;
    feeder.join();
    const double used = CpuSeconds(RUSAGE_SELF) - before - feederCpu;
    const std::string feederTid = std::to_string(feederId.load());
    // What is still on its way through the server arrives within a moment.
    QElapsedTimer settle;
    settle.start();
    const auto received = [&] { return t.RxCount() - static_cast<std::int64_t>(logBefore); };
    while (received() < static_cast<std::int64_t>(sent.load()) && settle.elapsed() < 5000)
        RunFor(50);
    std::printf("Paced text at %.1f KB/s in %zu-byte writes every %.2f ms for %d s%s, window %s on a display: %.1f "
                "%% of a core, %.0f paints/s, %lld of %zu bytes received\n  by thread: %s\n  peak wake-ups: %s\n",
                static_cast<double>(bytesPerSecond) / 1000.0, writeSize, static_cast<double>(tick.count()) / 1e6,
                seconds, viaServer ? " through ser2net (RFC 2217 on loopback)" : "",
                maximized ? "maximized" : "at its smallest", used / seconds * 100.0,
                static_cast<double>(paints.Count()) / seconds, static_cast<long long>(received()), sent.load(),
                ThreadTimes::Now().Since(threadsBefore, seconds, feederTid).c_str(), peaks.Text(feederTid).c_str());
    if (reader)
        std::printf("  with a screen reader's tool polling 20 times a second: %s", reader->Figures().c_str());
    return used / seconds * 100.0;
}

// ---- What a screen reader costs any Qt window ----

// A window with nothing but a text that grows as the receive pane's does, told
// to assistive tools as the pane tells them (what was inserted, then the caret
// at the end, once per display pass) and answered by Qt's accessibility bridge
// from a plain string. What a screen reader's tool costs this window is the
// least it can cost any Qt window that shows the same text to it.
class GrowingText : public QWidget {
public:
    GrowingText()
    {
        setFocusPolicy(Qt::StrongFocus);
        resize(400, 300);
    }
    const QString& Text() const { return m_text; }
    // Before any tool reads it.
    void Clear() { m_text.clear(); }
    void Append(const QString& more)
    {
        const auto at = static_cast<int>(m_text.size());
        m_text += more;
        if (!QAccessible::isActive())
            return;
        QAccessibleTextInsertEvent inserted(this, at, more);
        QAccessible::updateAccessibility(&inserted);
        QAccessibleTextCursorEvent caret(this, static_cast<int>(m_text.size()));
        QAccessible::updateAccessibility(&caret);
    }

private:
    QString m_text;
};

class GrowingTextAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit GrowingTextAccessible(GrowingText* text) : QAccessibleWidget(text, QAccessible::EditableText) {}

    static QAccessibleInterface* Factory(const QString&, QObject* object)
    {
        auto* text = dynamic_cast<GrowingText*>(object);
        return text != nullptr ? new GrowingTextAccessible(text) : nullptr;
    }

    void* interface_cast(QAccessible::InterfaceType t) override
    {
        return t == QAccessible::TextInterface ? static_cast<QAccessibleTextInterface*>(this)
                                               : QAccessibleWidget::interface_cast(t);
    }
    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.multiLine = true;
        state.readOnly = true;
        return state;
    }

    void selection(int, int* startOffset, int* endOffset) const override { *startOffset = *endOffset = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return characterCount(); }
    void setCursorPosition(int) override {}
    QString text(int startOffset, int endOffset) const override
    {
        return Text().mid(startOffset, endOffset - startOffset);
    }
    // A line ends after a line feed, "(0A)", as the pane's rows do; the rest
    // of what a tool may ask is answered as plainly.
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                         int* endOffset) const override
    {
        if (boundaryType != QAccessible::LineBoundary)
            return QAccessibleTextInterface::textAtOffset(offset, boundaryType, startOffset, endOffset);
        static const QString kLineFeed = QStringLiteral("(0A)");
        const QString& all = Text();
        const auto before = offset >= kLineFeed.size() ? all.lastIndexOf(kLineFeed, offset - kLineFeed.size()) : -1;
        *startOffset = before < 0 ? 0 : static_cast<int>(before + kLineFeed.size());
        const auto after = all.indexOf(kLineFeed, offset);
        *endOffset = after < 0 ? static_cast<int>(all.size()) : static_cast<int>(after + kLineFeed.size());
        return text(*startOffset, *endOffset);
    }
    int characterCount() const override { return static_cast<int>(Text().size()); }
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* startOffset, int* endOffset) const override
    {
        *startOffset = *endOffset = offset;
        return {};
    }

private:
    const QString& Text() const { return static_cast<GrowingText*>(widget())->Text(); }
};

// The paced stream's text, rendered as the receive pane shows it, appended to
// `window` at each of twenty passes a second, for `seconds`; the processor
// time of the process meanwhile, in % of a core, with what each thread used.
double GrowingTextTurn(GrowingText& window, std::size_t bytesPerSecond, int seconds, std::string* byThread)
{
    DeviceStream stream(DeviceStream::Kind::PrintableLines, 1);
    QTimer pass;
    pass.setTimerType(Qt::PreciseTimer);
    QObject::connect(&pass, &QTimer::timeout, [&] {
        const std::string bytes = stream.Next(bytesPerSecond / 20);
        std::string rendered;
        datapath::AppendRendering(rendered, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                  datapath::Rendering::EscapedText);
        window.Append(QString::fromLatin1(rendered));
    });
    const ThreadTimes threadsBefore = ThreadTimes::Now();
    const double before = CpuSeconds(RUSAGE_SELF);
    pass.start(50);
    RunFor(seconds * 1000);
    pass.stop();
    const double used = CpuSeconds(RUSAGE_SELF) - before;
    *byThread = ThreadTimes::Now().Since(threadsBefore, seconds, {});
    return used / seconds * 100.0;
}

// The least a screen reader's tool can cost a Qt window that shows the paced
// stream's text: a GrowingText fed for `seconds` with accessibility on and no
// tool asking, then as long again, from an empty text, with the tool polling.
bool ScreenReaderFloorRun(std::size_t bytesPerSecond, int seconds)
{
    QAccessible::installFactory(GrowingTextAccessible::Factory);
    GrowingText window;
    window.show();
    RunFor(1000);  // the window is up and painted
    std::string silentThreads;
    const double silent = GrowingTextTurn(window, bytesPerSecond, seconds, &silentThreads);
    window.Clear();
    ScreenReader reader(&window, seconds);
    if (!reader.Polling())
        return false;
    std::string polledThreads;
    const double polled = GrowingTextTurn(window, bytesPerSecond, seconds, &polledThreads);
    std::printf("The floor: the same text at %.1f KB/s, twenty passes a second, in a window with nothing but a "
                "plain text that Qt's accessibility bridge answers from a string: %.1f %% of a core with no tool "
                "asking (%s), %.1f %% with the screen reader's tool (%s): the tool costs any Qt window %.1f "
                "points\n  with a screen reader's tool polling 20 times a second: %s",
                static_cast<double>(bytesPerSecond) / 1000.0, silent, silentThreads.c_str(), polled,
                polledThreads.c_str(), polled - silent, reader.Figures().c_str());
    return true;
}

// The same paced stream to the window at its smallest, then maximized, in one
// process; into an empty pane, then after a log of `logBefore` bytes.
void PacedSizesRun(std::size_t bytesPerSecond, std::size_t writeSize, int seconds, std::size_t logBefore)
{
    for (std::size_t before : {std::size_t{0}, logBefore}) {
        const double smallest = PacedRun(bytesPerSecond, writeSize, seconds, false, false, false, before);
        const double maximized = PacedRun(bytesPerSecond, writeSize, seconds, false, false, true, before);
        if (smallest > 0 && maximized > 0)
            std::printf("Maximized against smallest, %s, whole process: %.2f times (%.1f %% against %.1f %% of a "
                        "core)\n",
                        before == 0 ? "from an empty pane" : "after a long log", maximized / smallest, maximized,
                        smallest);
    }
}

// ---- An idle window ----

// The port open and nothing on the line for 10 s. A pseudo-terminal has no
// modem lines, so the link's modem watch ends as the port opens; `withLines`
// gives it a device with CTS and DSR on, so that the watch stays, waiting for
// a change as it does on a real port.
void IdleRun(bool withLines)
{
    FakeModem modem;
    modem.SetStatusLines(TIOCM_CTS | TIOCM_DSR);
    Terminal t({}, withLines ? &modem : nullptr);
    RunFor(1000);
    const auto threadsBefore = ContextSwitchesByThread();
    const double before = CpuSeconds(RUSAGE_SELF);
    RunFor(10000);
    const double used = CpuSeconds(RUSAGE_SELF) - before;
    long long wakeUps = 0;
    std::string byThread;
    bool modemThread = false;
    for (const auto& [id, thread] : ContextSwitchesByThread()) {
        modemThread = modemThread || thread.name == "tarvik-modem";
        const auto it = threadsBefore.find(id);
        const long long switches = thread.switches - (it == threadsBefore.end() ? 0 : it->second.switches);
        wakeUps += switches;
        if (switches != 0)
            byThread += (byThread.empty() ? "" : ", ") + thread.name + " " + std::to_string(switches);
    }
    std::printf("Idle, port open%s, 10 s: %lld wake-ups (context switches of all threads, 1 of them the "
                "benchmark's own timer), %.3f CPU seconds; by thread: %s; modem thread %s\n",
                withLines ? ", a device with modem lines" : "", wakeUps, used,
                byThread.empty() ? "none" : byThread.c_str(),
                !modemThread      ? "ended"
                : modem.Waiting() ? "waiting for a change"
                                  : "present, not waiting");
}

// ---- One byte to the painted pane ----

class PaintWatch : public QObject {
public:
    explicit PaintWatch(ui::TextView* view) : m_view(view) { view->viewport()->installEventFilter(this); }
    // Runs the event loop until a paint shows more than `size` bytes; returns its time.
    qint64 WaitForPaintPast(std::size_t size, const QElapsedTimer& clock)
    {
        m_size = size;
        m_clock = &clock;
        m_paintedAt = -1;
        m_loop.exec();
        return m_paintedAt;
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && m_paintedAt < 0 && m_view->Layout().Size() > m_size) {
            m_paintedAt = m_clock->nsecsElapsed();
            m_loop.quit();
        }
        return false;
    }

private:
    ui::TextView* m_view;
    QEventLoop m_loop;
    std::size_t m_size = 0;
    const QElapsedTimer* m_clock = nullptr;
    qint64 m_paintedAt = -1;
};

void LatencyRun()
{
    Terminal t;
    RunFor(500);
    PaintWatch watch(t.View());
    std::vector<double> latenciesMs;
    for (int i = 0; i < 100; ++i) {
        const std::size_t before = t.View()->Layout().Size();
        QElapsedTimer clock;
        clock.start();
        t.device.DeviceSend("A");
        latenciesMs.push_back(static_cast<double>(watch.WaitForPaintPast(before, clock)) / 1e6);
        RunFor(100 + i % 7);  // an isolated byte: the line is quiet before it
    }
    std::printf("Latency, one byte written to the pane painting it (100 bytes): median %.2f ms, max %.2f ms\n",
                Percentile(latenciesMs, 0.5), Percentile(latenciesMs, 1.0));
}

// ---- Saving a large capture ----

void SaveRun(std::size_t size)
{
    QTemporaryDir dir(QDir::current().filePath(QStringLiteral("save-bench-XXXXXX")));
    const QString previous = QDir::currentPath();
    QDir::setCurrent(dir.path());
    {
        Terminal t;
        // Printable bytes render as themselves: `size` bytes of text, received
        // from the device as fast as the line takes them.
        std::thread feeder([&] {
            std::mt19937 rng(9);
            std::string batch(64 * 1024, 'x');
            for (char& c : batch)
                c = static_cast<char>(0x21 + rng() % 94);
            for (std::size_t done = 0; done < size; done += batch.size())
                t.device.DeviceSend(batch.substr(0, std::min(batch.size(), size - done)));
        });
        RunUntil([&] { return t.RxCount() == static_cast<std::int64_t>(size); });
        feeder.join();
        const std::size_t textSize = t.dlg->Core().Received().Size();
        const long peakBefore = PeakRssMiB();
        QElapsedTimer clock;
        clock.start();
        t.Click(IDC_SAVE_RECEIVED);
        RunUntil([&] { return QFileInfo(QStringLiteral("Rcv.txt")).size() == static_cast<qint64>(textSize); });
        const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        std::printf("Save %.2f GB of received text to Rcv.txt: %.1f s, peak RSS %ld MiB before the save, %ld MiB "
                    "after it\n",
                    static_cast<double>(textSize) / 1e9, seconds, peakBefore, PeakRssMiB());
    }
    QDir::setCurrent(previous);
}

// ---- Sending ----

void SendRun()
{
    Terminal t;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("send.txt"));
    std::string file;
    std::mt19937 rng(3);
    while (file.size() < 10 * kMiB)
        file += "AT+DATA=" + std::to_string(rng()) + "(0D)(0A)\r\n";
    {
        QFile out(path);
        out.open(QIODevice::WriteOnly);
        out.write(file.data(), static_cast<qint64>(file.size()));
    }
    QElapsedTimer clock;
    clock.start();
    t.chosenFile = path;
    t.Click(IDC_CHOOSE_FILE);
    // The file loads on a thread of its own; the send text and the pane take it once it has.
    const std::size_t loadedSize = file.size() - static_cast<std::size_t>(std::count(file.begin(), file.end(), '\r'));
    RunUntil([&] { return t.dlg->Core().SendTextField().size() == loadedSize; });
    const double loadMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;

    const std::size_t expected = datapath::DecodeEscapes(t.dlg->Core().SendTextField()).size();
    std::atomic<std::size_t> drained{0};
    std::thread reader([&] {
        while (drained < expected) {
            std::string got = t.device.DeviceReceive(expected - drained, std::chrono::seconds(30));
            if (got.empty())
                break;
            drained += got.size();
        }
    });
    clock.restart();
    t.Click(IDC_SEND_BUTTON);
    // The writer thread sends; done when the device has every byte.
    RunUntil([&] { return drained.load() >= expected; });
    const double sendSeconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    reader.join();
    std::printf("Load a %.1f MB file into the send pane: %.0f ms\n", static_cast<double>(file.size()) / 1e6, loadMs);
    std::printf("Send it (%zu bytes after escapes): %.2f s, %.2f MB/s, device got %zu bytes\n", expected, sendSeconds,
                static_cast<double>(expected) / 1e6 / sendSeconds, drained.load());
}

// ---- Finding in a long capture while bytes arrive ----

// The longest gaps between ticks of a 5 ms timer on the window's thread: a
// gap is time the thread spent on something else before it came back.
class GapMeter {
public:
    explicit GapMeter(qint64 stallMs = 50) : m_stallMs(stallMs)
    {
        m_since.start();
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 gap = m_since.restart();
            m_longest = std::max(m_longest, gap);
            m_stalls += gap > m_stallMs ? 1 : 0;
        });
        m_timer.start(5);
    }
    qint64 StallMs() const { return m_stallMs; }
    qint64 LongestMs() const { return m_longest; }
    int Stalls() const { return m_stalls; }

private:
    qint64 m_stallMs;
    QTimer m_timer;
    QElapsedTimer m_since;
    qint64 m_longest = 0;
    int m_stalls = 0;
};

// Floods the receive pane until it holds `target` bytes of text (random
// bytes, escaped, as a flood leaves them) and waits until every byte sent is
// counted; `sent` counts them.
void FillReceivePane(Terminal& t, std::size_t target, std::uint64_t seed, std::atomic<std::size_t>& sent)
{
    std::atomic<bool> filling{true};
    std::thread filler([&] {
        sys::NameThisThread("bench-feeder");
        DeviceStream stream(DeviceStream::Kind::RandomBytes, seed);
        while (filling) {
            t.device.DeviceSend(stream.Next(64 * 1024));
            sent += 64 * 1024;
        }
    });
    RunUntil([&] { return t.View()->Layout().Size() >= target; });
    filling = false;
    filler.join();
}

// Fills the receive pane with `megabytes` of text and a marker after it;
// then, while the device goes on at 1 MB/s in 1000-byte writes, finds the
// marker from the end going up, as the user does with the find window: one
// pass over the whole capture.
void FindRun(std::size_t megabytes)
{
    Terminal t;
    std::atomic<std::size_t> sent{0};
    QElapsedTimer clock;
    clock.start();
    FillReceivePane(t, megabytes * 1000 * 1000, megabytes, sent);
    const std::string marker = "<FOUND-IT>";
    t.device.DeviceSend(marker);
    sent += marker.size();
    RunUntil([&] { return t.RxCount() == static_cast<std::int64_t>(sent.load()); });
    RunFor(200);  // the last refresh
    const std::size_t filled = t.View()->Layout().Size();
    std::printf("Find: %.2f GB of text received in %.1f s, %.2f GB of it spilled\n", static_cast<double>(filled) / 1e9,
                static_cast<double>(clock.elapsed()) / 1e3, static_cast<double>(t.SpilledBytes()) / 1e9);

    std::optional<PacedDevice> stream(std::in_place, t.device, kMegabytePace, sent);
    RunFor(500);  // the stream flows
    ui::TextView* pane = t.View();
    for (QAction* action : pane->actions())
        if (action->shortcut() == QKeySequence(Qt::CTRL | Qt::Key_F))
            action->trigger();
    ui::FindDialog* find = t.dlg->FindWindow();
    find->TextField()->setText(QString::fromStdString(marker));
    for (QRadioButton* up : find->findChildren<QRadioButton*>())
        up->setChecked(up->text().startsWith(QStringLiteral("向上")));
    QPushButton* findNext = nullptr;
    for (QPushButton* button : find->findChildren<QPushButton*>())
        if (button->text().startsWith(QStringLiteral("查找下一个")))
            findNext = button;
    const GapMeter gaps;
    const double cpuBefore = CpuSeconds(RUSAGE_SELF);
    clock.restart();
    findNext->click();
    RunUntil([&] { return !t.dlg->Core().Finder().CurrentProgress().searching; });
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    const double cpu = CpuSeconds(RUSAGE_SELF) - cpuBefore;
    const bool found = pane->AnchorPosition() == filled - marker.size() && pane->CaretPosition() == filled;
    const std::string outcome = find->OutcomeLine()->text().toStdString();
    RunFor(500);  // the stream goes on after the search
    stream.reset();
    RunUntil([&] { return t.RxCount() == static_cast<std::int64_t>(sent.load()); });
    std::printf("Find \"%s\" at the end of %.2f GB, going up, while 1 MB/s arrives: %s in %.2f s (%.0f MB/s, "
                "%.0f %% of a core for the whole process); window thread: %d stalls over %lld ms, longest gap "
                "%lld ms; \"%s\"; RX %lld of %zu sent\n",
                marker.c_str(), static_cast<double>(filled) / 1e9, found ? "found" : "NOT FOUND", seconds,
                static_cast<double>(filled) / 1e6 / seconds, cpu / seconds * 100.0, gaps.Stalls(),
                static_cast<long long>(gaps.StallMs()), static_cast<long long>(gaps.LongestMs()), outcome.c_str(),
                static_cast<long long>(t.RxCount()), sent.load());
}

// ---- Resizing the window over a long capture while bytes arrive ----

// `megabytes` of short lines, as a user pastes a log into the receive pane:
// two segments of its layout a line, so that a new width has millions of them
// to wrap.
QString ShortLines(std::size_t megabytes)
{
    QString lines;
    for (std::size_t i = 0; static_cast<std::size_t>(lines.size()) < megabytes * kMiB; ++i)
        lines += QStringLiteral("AT+%1\n").arg(i);
    return lines;
}

// Pastes `pastedMegabytes` of short lines into the receive pane and fills it
// with `megabytes` of received text after them; then, while 1 MB/s arrives,
// drags the window's corner from its smallest size to the screen's and back,
// a step a frame, as a hand does. Each step is timed from the new size to the
// end of its paint; the gaps of a 5 ms timer on the window's thread are the
// stalls. `pastedAlone` drags over the pasted lines with nothing received
// and nothing arriving: what a step costs beside the pane's text.
void ResizeRun(std::size_t megabytes, std::size_t pastedMegabytes, bool pastedAlone)
{
    Terminal t;
    ui::TextView* pane = t.View();
    QApplication::clipboard()->setText(ShortLines(pastedMegabytes));
    pane->Paste();
    std::atomic<std::size_t> sent{0};
    if (!pastedAlone)
        FillReceivePane(t, (pastedMegabytes + megabytes) * kMiB, megabytes, sent);
    RunUntil([&] { return t.RxCount() == static_cast<std::int64_t>(sent.load()); });
    RunFor(500);
    const datapath::RowLayout& layout = pane->Layout();
    std::printf("Resize: %.0f MiB in the receive pane, %zu MiB of them pasted lines (%zu segments of its layout), "
                "%.0f MiB spilled\n",
                static_cast<double>(layout.Size()) / kMiB, pastedMegabytes, layout.SegmentCount(),
                static_cast<double>(t.SpilledBytes()) / kMiB);

    std::optional<PacedDevice> stream;
    if (!pastedAlone)
        stream.emplace(t.device, kMegabytePace, sent);
    RunFor(500);  // the stream flows
    const QSize smallest = t.dlg->size();
    const QSize largest = t.dlg->screen()->availableGeometry().size();
    const GapMeter gaps(16);
    std::vector<double> stepsMs;
    std::vector<double> resizesMs;  // of each step, placing the controls and wrapping the panes
    std::size_t mostWrappedAtOnce = 0;
    const double cpuBefore = CpuSeconds(RUSAGE_SELF);
    QElapsedTimer clock;
    clock.start();
    auto step = [&](const QSize& size) {
        const std::size_t columns = layout.Columns();
        QElapsedTimer one;
        one.start();
        t.dlg->resize(size);
        resizesMs.push_back(static_cast<double>(one.nsecsElapsed()) / 1e6);
        if (layout.Columns() != columns)
            mostWrappedAtOnce = std::max(mostWrappedAtOnce, layout.SegmentCount() - layout.PendingSegments());
        QCoreApplication::processEvents();  // the paint of the new size
        stepsMs.push_back(static_cast<double>(one.nsecsElapsed()) / 1e6);
        RunFor(16);
    };
    constexpr int kSteps = 40;
    for (int pass = 0; pass < 3; ++pass) {
        for (int i = 0; i <= 2 * kSteps; ++i) {
            const double share = static_cast<double>(kSteps - std::abs(kSteps - i)) / kSteps;
            step(smallest + (largest - smallest) * share);
        }
    }
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    const double cpu = CpuSeconds(RUSAGE_SELF) - cpuBefore;
    // What a step costs beside painting the whole window: a paint at the largest size, no resize.
    t.dlg->resize(largest);
    RunFor(500);
    std::vector<double> paintsMs;
    for (int i = 0; i < 20; ++i) {
        QElapsedTimer one;
        one.start();
        t.dlg->repaint();
        paintsMs.push_back(static_cast<double>(one.nsecsElapsed()) / 1e6);
        RunFor(16);
    }
    stream.reset();
    RunUntil([&] { return t.RxCount() == static_cast<std::int64_t>(sent.load()); });
    std::printf("Resize %zu steps between %dx%d and %dx%d %s: a step %.1f ms median, %.1f ms at "
                "most, to its painted window; window thread: %d stalls over %lld ms, longest gap %lld ms; %.0f %% of "
                "a core for the whole process; the pane wrapped at most %zu of its %zu segments at once; RX %lld "
                "of %zu sent\n",
                stepsMs.size(), smallest.width(), smallest.height(), largest.width(), largest.height(),
                pastedAlone ? "over the pasted lines alone" : "while 1 MB/s arrives", Percentile(stepsMs, 0.5), Percentile(stepsMs, 1.0), gaps.Stalls(),
                static_cast<long long>(gaps.StallMs()), static_cast<long long>(gaps.LongestMs()), cpu / seconds * 100.0,
                mostWrappedAtOnce, layout.SegmentCount(), static_cast<long long>(t.RxCount()), sent.load());
    std::printf("  of a step, placing the controls and wrapping the panes: %.2f ms median, %.2f ms at most; the "
                "whole window painted at %dx%d, not resized: %.1f ms median, %.1f ms at most\n",
                Percentile(resizesMs, 0.5), Percentile(resizesMs, 1.0), largest.width(), largest.height(),
                Percentile(paintsMs, 0.5), Percentile(paintsMs, 1.0));
}

// ---- Opening a port on a serial server ----

// The link alone opening COM1 on ser2net (RFC 2217 on loopback) again and
// again: connecting, agreeing the option, the settings confirmed.
void OpenServerRun()
{
    PtyPair device;
    Ser2netServer server(device.SlavePath(), Ser2netServer::Accepter::Rfc2217);
    if (!server.Running()) {
        std::printf("ser2net does not start\n");
        return;
    }
    serial::CSerialLink link;
    link.SetPortMap(PortsWithCom1(server.Url()));
    link.m_nPort = 1;
    link.m_dwBaudRate = 115200;
    link.m_nParity = 0;
    std::vector<double> times;
    for (int i = 0; i < 20; ++i) {
        QElapsedTimer clock;
        clock.start();
        if (!link.Open()) {
            std::printf("COM1 does not open: %s\n", link.LastError().c_str());
            return;
        }
        times.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        link.Close();  // and at once open again, as a settings change does
    }
    std::printf("Opening COM1 on ser2net (RFC 2217, 127.0.0.1), 20 times: median %.1f ms, slowest %.1f ms\n",
                Percentile(times, 0.5), Percentile(times, 1.0));
}

// ---- Running each measurement in a process of its own ----

int RunChild(const std::string& self, const std::string& arguments, bool onDisplay,
             const std::string& screen = "1280x1024")
{
    if (!onDisplay)
        return RunOffscreen(self, arguments);
    std::fflush(stdout);
    const std::string command =
        "xvfb-run -a -s '-screen 0 " + screen + "x24' env QT_QPA_PLATFORM=xcb '" + self + "' " + arguments;
    return std::system(command.c_str());
}

// The paced run on a virtual X display with a screen reader on: a D-Bus session
// of its own with the accessibility bus up (bench/a11y_session.sh) and a
// poller playing the screen reader's tool.
int RunChildWithScreenReader(const std::string& self, const std::string& arguments)
{
    std::fflush(stdout);
    const std::string dir = self.substr(0, self.rfind('/') + 1);
    const std::string command = "xvfb-run -a -s '-screen 0 1280x1024x24' dbus-run-session -- sh '" + dir +
                                "a11y_session.sh' env QT_QPA_PLATFORM=xcb '" + self + "' " + arguments;
    return std::system(command.c_str());
}

int RunAll(const std::string& self)
{
    std::printf("Receive: random bytes (text: printable lines) written into COM1 as fast as the line takes them, "
                "auto-clear off; each row in a process of its own\n\n");
    std::printf("| size | display | MB/s | lost or reordered | text bytes | spilled bytes | peak RSS MiB | processor "
                "by thread |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    int failures = 0;
    failures += RunChild(self, "--receive 16 escaped", false) != 0;
    failures += RunChild(self, "--receive 16 hex", false) != 0;
    failures += RunChild(self, "--receive 16 text", false) != 0;
    failures += RunChild(self, "--receive 256 escaped", false) != 0;
    failures += RunChild(self, "--line 16", false) != 0;
    failures += RunChild(self, "--line 16 text", false) != 0;
    std::printf("\nThe floor: 10 MiB written into COM1 as fast as the line takes them, read by a bare reader with "
                "IXON on a pseudo-terminal of the same kind, beside the window, three times each in one process; "
                "seconds until the last byte is read, or shown in the pane: median (least to most)\n\n");
    std::printf("| size | display | floor s | window s | window / floor | lost or reordered | processor by thread, "
                "window runs |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    failures += RunChild(self, "--beside-floor 10 random", false) != 0;
    failures += RunChild(self, "--beside-floor 10 text", false) != 0;
    std::printf("\n");
    failures += RunChild(self, "--paced 25600 64", true) != 0;
    failures += RunChild(self, "--paced 25600 256", true) != 0;
    failures += RunChild(self, "--paced 1000000 1000", true) != 0;
    failures += RunChild(self, "--line-paced 25600 64", false) != 0;
    failures += RunChildWithScreenReader(self, "--paced 25600 64 a11y") != 0;
    failures += RunChildWithScreenReader(self, "--screen-reader-floor 25600") != 0;
    failures += RunChild(self, "--idle", false) != 0;
    failures += RunChild(self, "--idle lines", false) != 0;
    failures += RunChild(self, "--latency", false) != 0;
    failures += RunChild(self, "--save 1000", false) != 0;
    failures += RunChild(self, "--send", false) != 0;
    failures += RunChild(self, "--find 1000", false) != 0;
    failures += RunChild(self, "--paced-sizes 25600 64", true, "1920x1080") != 0;
    failures += RunChild(self, "--resize 256 16", true, "1920x1080") != 0;
    failures += RunChild(self, "--paced 1000000 1000 ser2net", true) != 0;
    failures += RunChild(self, "--open-server", false) != 0;
    failures += RunChild(self, "--receive-log 10", false) != 0;
    failures += RunChild(self, "--paced-log 1000000 1000", true) != 0;
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    sys::KeepLargeBlocksInHeap();  // as the program's own main does
    const std::vector<std::string> args = MeasurementArguments(argc, argv, RunAll);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const std::string& what = args[0];
    const auto number = [&](std::size_t i) {
        return args.size() > i ? std::strtoull(args[i].c_str(), nullptr, 10) : 0;
    };
    const std::string option = args.size() > 2 ? args[2] : std::string();
    bool failed = false;  // a run that could not measure what it is for
    if (what == "--beside-floor")
        BesideFloorRun(number(1) * kMiB,
                       option == "text" ? DeviceStream::Kind::PrintableLines : DeviceStream::Kind::RandomBytes,
                       args.size() > 3 ? static_cast<int>(number(3)) : 3);
    else if (what == "--receive")
        ReceiveRun(number(1) * kMiB, option == "hex",
                   option == "text" ? DeviceStream::Kind::PrintableLines : DeviceStream::Kind::RandomBytes);
    else if (what == "--line")
        LineRun(number(1) * kMiB,
                option == "text" ? DeviceStream::Kind::PrintableLines : DeviceStream::Kind::RandomBytes);
    else if (what == "--line-paced")
        LineTrickleRun(number(1), std::max<std::size_t>(1, number(2)), 20);
    else if (what == "--paced")
        failed = PacedRun(number(1), std::max<std::size_t>(1, number(2) != 0 ? number(2) : number(1) / 100), 20,
                          args.back() == "a11y", args.back() == "ser2net", args.back() == "maximized") < 0;
    else if (what == "--screen-reader-floor")
        failed = !ScreenReaderFloorRun(number(1), 20);
    else if (what == "--receive-log")
        ReceiveLogRun(std::max<std::size_t>(1, number(1)) * kMiB);
    else if (what == "--paced-log")
        PacedLogRun(number(1), std::max<std::size_t>(1, number(2)), 10);
    else if (what == "--open-server")
        OpenServerRun();
    else if (what == "--idle")
        IdleRun(args.size() > 1 && args[1] == "lines");
    else if (what == "--latency")
        LatencyRun();
    else if (what == "--save")
        SaveRun(number(1) * 1000 * 1000);
    else if (what == "--send")
        SendRun();
    else if (what == "--find")
        FindRun(number(1) != 0 ? number(1) : 1000);
    else if (what == "--paced-sizes")
        PacedSizesRun(number(1), std::max<std::size_t>(1, number(2)), 20, 4 * kMiB);
    else if (what == "--resize")
        ResizeRun(number(1) != 0 ? number(1) : 256, number(2) != 0 ? number(2) : 16,
                  args.size() > 3 && args[3] == "alone");
    else
        std::fprintf(stderr, "unknown measurement %s\n", what.c_str());
    std::fflush(stdout);
    return failed ? 1 : 0;
}
