// Figures of the real terminal window on the offscreen platform, COM1 on a
// pseudo-terminal and a feeder thread playing a device that floods the line:
// receive throughput, bytes lost or reordered, event-loop lag, idle processor
// time, latency of a single byte, send rate, file load time, peak memory.
#include "datapath/escape_codec.h"
#include "dialog_templates.h"
#include "pty_pair.h"
#include "ui/terminal_dlg.h"
#include "ui/text_pane.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>
#include <vector>

using namespace resources;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

std::string RandomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string bytes(size, '\0');
    for (char& b : bytes) {
        // 0x11 and 0x13 are XON and XOFF: flow control on the line, never data.
        do
            b = static_cast<char>(rng() & 0xFF);
        while (b == 0x11 || b == 0x13);
    }
    return bytes;
}

double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long PeakRssMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// Lateness of a 10 ms timer: how long the event loop kept it waiting.
class LagProbe {
public:
    LagProbe()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            if (m_last >= 0)
                m_lagMs.push_back(std::max(0.0, static_cast<double>(now - m_last) / 1e6 - 10.0));
            m_last = now;
        });
        m_clock.start();
        m_timer.start(10);
    }
    double MedianMs() const { return Percentile(m_lagMs, 0.5); }
    double MaxMs() const { return Percentile(m_lagMs, 1.0); }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = -1;
    std::vector<double> m_lagMs;
};

// Runs the event loop until `done` holds, looking every millisecond, so that the
// benchmark itself adds next to no load.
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

struct Terminal {
    Terminal() : mapping(1, device.slavePath())
    {
        dlg = std::make_unique<CTerminalDlg>();
        dlg->show();
    }
    void Click(int id) { qobject_cast<QAbstractButton*>(dlg->GetDlgItem(id))->click(); }
    TextPane* Pane(int id) { return qobject_cast<TextPane*>(dlg->GetDlgItem(id)); }

    PtyPair device;
    ScopedPortMapping mapping;
    ScopedMissingPorts others{2};
    std::unique_ptr<CTerminalDlg> dlg;
};

void ReceiveRun(std::size_t size, bool hex, bool autoClear)
{
    Terminal t;
    if (hex)
        t.Click(IDC_HEX_DISPLAY);
    if (autoClear)
        t.Click(IDC_AUTO_CLEAR);
    const std::string bytes = RandomBytes(size, static_cast<unsigned>(size));
    LagProbe lag;
    QElapsedTimer clock;
    clock.start();
    std::thread feeder([&] { t.device.deviceSend(bytes); });
    // Done when every byte is counted and the pane shows all the text there is.
    RunUntil([&] {
        return t.dlg->Model().RxCount() == static_cast<std::int64_t>(size) &&
               t.Pane(IDC_RECEIVE)->logicalLength() == static_cast<qsizetype>(t.dlg->Model().TextSize());
    });
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    feeder.join();

    std::string expected;
    datapath::AppendRendering(expected, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                              hex ? datapath::Rendering::Hex : datapath::Rendering::EscapedText);
    const std::string received = t.dlg->ReceivedText();
    const QString shown = t.Pane(IDC_RECEIVE)->logicalText();
    // With auto-clear the text is the tail of the whole rendering.
    const bool intact = autoClear ? expected.ends_with(received) : received == expected;
    const bool paneMatches = shown.size() == static_cast<qsizetype>(received.size()) &&
                             shown == QString::fromLatin1(received.data(), static_cast<qsizetype>(received.size()));
    std::printf("| %3zu MiB | %-7s | %-3s | %8.2f | %10s | %9zu | %6.1f | %7.1f |\n", size / kMiB,
                hex ? "hex" : "escaped", autoClear ? "on" : "off", static_cast<double>(size) / 1e6 / seconds,
                intact && paneMatches ? "0" : "MISMATCH", received.size(), lag.MedianMs(), lag.MaxMs());
    std::fflush(stdout);
}

void IdleRun()
{
    Terminal t;
    QCoreApplication::processEvents();
    const double before = CpuSeconds();
    QEventLoop loop;
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    const double used = CpuSeconds() - before;
    std::printf("Idle, port open, 10 s: %.3f CPU seconds (%.2f %% of a core)\n", used, used / 10.0 * 100.0);
}

void LatencyRun()
{
    Terminal t;
    std::vector<double> latenciesMs;
    for (int i = 0; i < 100; ++i) {
        const qsizetype before = t.Pane(IDC_RECEIVE)->logicalLength();
        QElapsedTimer clock;
        clock.start();
        t.device.deviceSend("A");
        RunUntil([&] { return t.Pane(IDC_RECEIVE)->logicalLength() > before; });
        latenciesMs.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        QElapsedTimer pause;
        pause.start();
        RunUntil([&] { return pause.elapsed() >= 20; });
    }
    std::printf("Latency, one byte written to the pane showing it (100 bytes): median %.2f ms, max %.2f ms\n",
                Percentile(latenciesMs, 0.5), Percentile(latenciesMs, 1.0));
}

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
    t.dlg->SetChosenFileForTest(path);
    t.Click(IDC_CHOOSE_FILE);
    // The file loads on a thread of its own; the pane shows it once it has.
    RunUntil([&] { return !t.dlg->LoadingSendFile(); });
    const double loadMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;

    const std::size_t expected = datapath::DecodeEscapes(t.dlg->SendTextField()).size();
    std::atomic<std::size_t> drained{0};
    std::thread reader([&] {
        while (drained < expected) {
            std::string got = t.device.deviceReceive(expected - drained, std::chrono::seconds(30));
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

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::printf("Receive: random bytes written into COM1 as fast as the line takes them\n\n");
    std::printf(
        "| size    | display | auto-clear | MB/s | lost or reordered | text bytes | lag median ms | lag max ms |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (std::size_t size : {1 * kMiB, 16 * kMiB})
        for (bool hex : {false, true})
            for (bool autoClear : {false, true})
                ReceiveRun(size, hex, autoClear);
    std::printf("\n");
    LatencyRun();
    IdleRun();
    SendRun();
    std::printf("Peak memory (RSS): %ld MiB\n", PeakRssMiB());
    return 0;
}
