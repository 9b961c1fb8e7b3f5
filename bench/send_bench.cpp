// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Figures of the send path through the real window on the offscreen platform,
// COM1 on a pseudo-terminal: loading a 100 MB send file, sending 10 MB, and a
// short send that the device holds with XOFF for a few seconds. For each it
// prints how long the click kept the window's thread, how late a 10 ms timer
// fired meanwhile (the window's event-loop lag) and the peak memory growth.
// Then, in a process of its own so that its peak is its own, a file of
// 200 MB sent as it is (`send_bench --raw 200`): the whole process's peak
// memory, the rate, and whether every byte reached the device.
#include "dialog_templates.h"
#include "own_process.h"
#include "percentile.h"
#include "pty_pair.h"
#include "ui/raw_send_dialog.h"
#include "ui/terminal_dlg.h"
#include "ui/text_view.h"
#include "window_fixture.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace resources;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMB = 1000 * 1000;

// A field of /proc/self/status in kB.
long StatusKb(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Peak memory from here on: resets the kernel's high-water mark of the process.
void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Lateness of a 10 ms timer: how long the event loop kept it waiting.
class LagProbe {
public:
    LagProbe()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            m_lagMs.push_back(std::max(0.0, static_cast<double>(now - m_last) / 1e6 - 10.0));
            m_last = now;
        });
        // Counted from here, so that a click that holds the thread before the
        // first tick shows as lag too.
        m_clock.start();
        m_timer.start(10);
    }
    double MedianMs() const { return Percentile(m_lagMs, 0.5); }
    double MaxMs() const { return Percentile(m_lagMs, 1.0); }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    std::vector<double> m_lagMs;
};

// Runs the event loop until `done` holds or `limit` passes; false on the limit.
template <typename Condition>
bool RunUntil(Condition done, std::chrono::milliseconds limit)
{
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer check;
    bool met = done();
    QObject::connect(&check, &QTimer::timeout, [&] {
        met = done();
        if (met || clock.elapsed() > limit.count())
            loop.quit();
    });
    if (!met) {
        check.start(1);
        loop.exec();
    }
    // A little more, so that the lag probe has ticked after a click that held the thread.
    QTimer::singleShot(30, &loop, &QEventLoop::quit);
    loop.exec();
    return met;
}

struct Terminal {
    Terminal()
    {
        ui::CTerminalDlg::Collaborators collaborators;
        collaborators.ports = PortsWithCom1(device.SlavePath());
        collaborators.chooseSendFile = [this](QWidget*) { return chosenFile; };
        collaborators.chooseFileAsIs = [this](QWidget*) { return chosenFile; };
        dlg = std::make_unique<ui::CTerminalDlg>(std::move(collaborators));
        dlg->show();
        // The port opens on a thread of its own.
        RunUntil([&] { return dlg->Core().Port() != terminal::PortState::Opening; }, 10s);
    }
    // How long the click kept the window's thread, in milliseconds.
    double Click(int id)
    {
        QElapsedTimer clock;
        clock.start();
        qobject_cast<QAbstractButton*>(dlg->GetDlgItem(id))->click();
        return static_cast<double>(clock.nsecsElapsed()) / 1e6;
    }

    PtyPair device;
    QString chosenFile;  // what the file chooser answers
    std::unique_ptr<ui::CTerminalDlg> dlg;
};

// Reads what the window sends, on its own thread, until `expected` bytes came.
class DeviceReader {
public:
    DeviceReader(PtyPair& device, std::size_t expected)
        : m_thread([this, &device, expected] {
              while (m_got < expected) {
                  const std::string part = device.DeviceReceive(expected - m_got, 60s);
                  if (part.empty())
                      break;
                  m_got += part.size();
              }
          })
    {
    }
    ~DeviceReader() { m_thread.join(); }
    std::size_t Got() const { return m_got.load(); }

private:
    std::atomic<std::size_t> m_got{0};
    std::thread m_thread;
};

void PrintRow(const char* what, double clickMs, double totalS, const LagProbe& lag, long peakGrowthMiB, bool done)
{
    std::printf("| %-40s | %9.1f | %7.2f | %6.1f | %8.1f | %6ld | %s |\n", what, clickMs, totalS, lag.MedianMs(),
                lag.MaxMs(), peakGrowthMiB, done ? "yes" : "NO");
    std::fflush(stdout);
}

// A text file of random lines: every byte but CR, LF and `alsoLeftOut`, each
// line ended by CR LF. Returns the size of the send text it loads as (CR LF
// read as LF).
std::size_t WriteRandomTextFile(const QString& path, std::size_t size, const std::string& alsoLeftOut = {})
{
    std::ofstream out(path.toStdString(), std::ios::binary);
    std::mt19937 rng(7);
    std::string line;
    std::size_t written = 0;
    std::size_t lines = 0;
    while (written < size) {
        line.clear();
        for (int i = 0; i < 78; ++i) {
            char b;
            do
                b = static_cast<char>(rng() & 0xFF);
            while (b == '\r' || b == '\n' || alsoLeftOut.find(b) != std::string::npos);
            line += b;
        }
        line += "\r\n";
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
        written += line.size();
        ++lines;
    }
    return written - lines;
}

void LoadRun(std::size_t size)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.txt"));
    const std::size_t expected = WriteRandomTextFile(path, size);
    Terminal t;
    QCoreApplication::processEvents();
    const long before = StatusKb("VmRSS");
    ResetPeakMemory();
    LagProbe lag;
    QElapsedTimer clock;
    clock.start();
    t.chosenFile = path;
    const double clickMs = t.Click(IDC_CHOOSE_FILE);
    const bool done = RunUntil([&] { return t.dlg->Core().SendTextField().size() == expected; }, 300s);
    const double totalS = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    const long peak = StatusKb("VmHWM");
    char what[64];
    std::snprintf(what, sizeof what, "load a %zu MB file", size / kMB);
    PrintRow(what, clickMs, totalS, lag, (peak - before) / 1024, done);
}

void SendRun(std::size_t size)
{
    // Loaded as the send text first: XON and XOFF are flow control on the
    // line, and "(" would start escapes, so the text goes out as it is.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("send.txt"));
    size = WriteRandomTextFile(path, size, std::string("\x11\x13("));
    Terminal t;
    t.chosenFile = path;
    t.Click(IDC_CHOOSE_FILE);
    RunUntil([&] { return t.dlg->Core().SendTextField().size() == size; }, 60s);
    QCoreApplication::processEvents();
    const long before = StatusKb("VmRSS");
    ResetPeakMemory();
    DeviceReader reader(t.device, size);
    LagProbe lag;
    QElapsedTimer clock;
    clock.start();
    const double clickMs = t.Click(IDC_SEND_BUTTON);
    const bool done = RunUntil([&] { return reader.Got() == size; }, 120s);
    const double totalS = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    const long peak = StatusKb("VmHWM");
    char what[64];
    std::snprintf(what, sizeof what, "send %.1f MB", static_cast<double>(size) / static_cast<double>(kMB));
    PrintRow(what, clickMs, totalS, lag, (peak - before) / 1024, done);
}

// "AT(0D)(0A)" at 9600 baud while the device holds the line with XOFF for 3 s.
void HeldSendRun()
{
    Terminal t;
    TypeOver(qobject_cast<ui::TextView*>(t.dlg->GetDlgItem(IDC_SEND)), QStringLiteral("AT(0D)(0A)"));
    // The tty has seen the XOFF once a byte behind it has arrived.
    t.device.DeviceSend("\x13"
                        "!");
    RunUntil([&] { return t.dlg->Core().Model().RxCount() == 1; }, 10s);
    DeviceReader reader(t.device, 4);
    std::thread xon([&] {
        std::this_thread::sleep_for(3s);
        t.device.DeviceSend("\x11");
    });
    LagProbe lag;
    QElapsedTimer clock;
    clock.start();
    const double clickMs = t.Click(IDC_SEND_BUTTON);
    const bool done = RunUntil([&] { return reader.Got() == 4; }, 60s);
    const double totalS = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    xon.join();
    PrintRow("send 4 bytes held 3 s by XOFF", clickMs, totalS, lag, 0, done);
}

// A byte for every position of the file sent as it is, every value in every
// 256, so that a block lost, doubled or out of its place shows.
char PatternByte(std::uint64_t at) { return static_cast<char>((at * 167 + (at >> 8) * 13) & 0xFF); }

void WritePatternFile(const QString& path, std::uint64_t size)
{
    std::ofstream out(path.toStdString(), std::ios::binary);
    std::string block;
    for (std::uint64_t at = 0; at < size;) {
        block.clear();
        for (; block.size() < 1024 * 1024 && at < size; ++at)
            block += PatternByte(at);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

// Reads what the window sends on its own thread and compares every byte with
// the file's, keeping none of them.
class CheckingReader {
public:
    CheckingReader(PtyPair& device, std::uint64_t expected)
        : m_thread([this, &device, expected] {
              while (m_got < expected) {
                  const std::string part =
                      device.DeviceReceive(std::min<std::uint64_t>(expected - m_got, 1 << 20), 60s);
                  if (part.empty())
                      break;
                  const std::uint64_t at = m_got;
                  for (std::size_t i = 0; i < part.size(); ++i)
                      m_wrong += part[i] != PatternByte(at + i);
                  m_got += part.size();
              }
          })
    {
    }
    ~CheckingReader() { m_thread.join(); }
    std::uint64_t Got() const { return m_got.load(); }
    std::uint64_t Wrong() const { return m_wrong.load(); }

private:
    std::atomic<std::uint64_t> m_got{0};
    std::atomic<std::uint64_t> m_wrong{0};
    std::thread m_thread;
};

// A file of `size` bytes sent as it is at 256000 baud (the fastest rate of
// the list, so the largest writes), chosen by the menu item and sent with no
// pauses. Returns whether every byte arrived unchanged.
bool RawSendRun(std::uint64_t size)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("image.bin"));
    WritePatternFile(path, size);
    Terminal t;
    auto* baud = qobject_cast<QComboBox*>(t.dlg->GetDlgItem(IDC_BAUD));
    baud->setCurrentIndex(static_cast<int>(kBaudRates.size()) - 1);
    emit baud->activated(baud->currentIndex());
    RunUntil([&] { return t.dlg->Core().Port() == terminal::PortState::Open; }, 10s);
    QAction* item = nullptr;
    for (QAction* action : t.dlg->actions())
        if (action->text() == QStringLiteral("原样发送文件(&B)..."))
            item = action;
    if (!item) {
        std::printf("no 原样发送文件 item\n");
        return false;
    }
    QCoreApplication::processEvents();
    const long before = StatusKb("VmRSS");
    CheckingReader reader(t.device, size);
    LagProbe lag;
    QElapsedTimer clock;
    clock.start();
    t.chosenFile = path;
    item->trigger();
    auto* pauses = t.dlg->findChild<ui::RawSendDialog*>();
    if (!pauses) {
        std::printf("no pauses window\n");
        return false;
    }
    pauses->accept();
    // TX follows the writes a few times a second: done once it has caught up.
    const auto tx = [&] { return static_cast<std::uint64_t>(t.dlg->Core().Model().TxCount()); };
    const bool done = RunUntil([&] { return reader.Got() == size && tx() == size; }, 600s);
    const double totalS = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    const long peak = StatusKb("VmHWM");
    const bool exact = done && reader.Wrong() == 0 && reader.Got() == size;
    std::printf(
        "| what | total s | MB/s | lag median ms | lag max ms | RSS before MiB | peak RSS MiB | TX | every byte |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    std::printf("| send %llu MB as it is | %.2f | %.1f | %.1f | %.1f | %ld | %ld | %lld | %s |\n",
                static_cast<unsigned long long>(size / kMB), totalS, static_cast<double>(size) / kMB / totalS,
                lag.MedianMs(), lag.MaxMs(), before / 1024, peak / 1024, static_cast<long long>(tx()),
                exact ? "yes" : "NO");
    std::fflush(stdout);
    return exact;
}

int RunAll(const std::string& self) { return RunEachOffscreen(self, {"--window", "--raw 200"}); }

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args = MeasurementArguments(argc, argv, RunAll);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (args[0] == "--raw")
        return RawSendRun(std::stoull(args.size() > 1 ? args[1] : "200") * kMB) ? 0 : 1;
    std::printf("| what | click ms | total s | lag median ms | lag max ms | peak growth MiB | done |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    HeldSendRun();
    SendRun(10 * kMB);
    LoadRun(100 * kMB);
    return 0;
}
