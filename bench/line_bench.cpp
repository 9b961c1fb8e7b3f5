// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Figures of the control of the line.
//
// --flow SECONDS [switch]: a device streams 1 MB/s into COM1 (a pseudo-terminal)
// while a thread reads it through the link as the receiver does; with `switch`,
// another thread switches flow control none, RTS/CTS, XON/XOFF, none, ... every
// 50 to 100 ms. Bytes lost or out of place, and the gaps between reads that
// brought bytes: the run without switching is the same run with the switches
// left out, so the gap a switch adds is the difference.
//
// --lights CHANGES [stream]: the window on the offscreen platform, COM1 a
// device with modem lines standing in at the link's system-call seam; a thread
// of the device changes one line at a time, and each change is timed until the
// window's light for that line says so (its accessible name) and until the
// light is painted again, while the window's event loop runs on its own; with
// `stream`, while the device also sends 1 MB/s of text that the window shows.
//
// Run without arguments, it runs each measurement in a process of its own.
#include "datapath/receiver.h"
#include "fake_modem.h"
#include "link/serial_link.h"
#include "own_process.h"
#include "percentile.h"
#include "pty_pair.h"
#include "system/thread_name.h"
#include "ui/modem_lights.h"
#include "ui/terminal_dlg.h"
#include "window_fixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <typename Condition>
bool RunUntil(Condition done, std::chrono::milliseconds limit)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limit.count())
            return false;
        QEventLoop loop;
        QTimer::singleShot(1, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// ---- Switching flow control during a stream ----

// Byte k of the device's stream: k modulo 254, spread over the byte values
// other than XON (0x11) and XOFF (0x13), so that every byte is data whatever
// the flow control, and a byte lost or moved shows.
std::uint8_t CountingByte(std::uint64_t k)
{
    const auto v = static_cast<unsigned>(k % 254);
    return static_cast<std::uint8_t>(v < 0x11 ? v : v == 0x11 ? 0x12 : v + 2);
}

// The read gaps a switch met: for each switch, the longest gap between two
// reads that brought bytes that overlaps the time the switch took.
std::vector<double> GapsAcrossSwitches(const std::vector<Steady::time_point>& reads,
                                       const std::vector<std::pair<Steady::time_point, Steady::time_point>>& switches)
{
    std::vector<double> gaps;
    for (const auto& [began, ended] : switches) {
        auto it = std::upper_bound(reads.begin(), reads.end(), began);
        if (it == reads.begin() || it == reads.end())
            continue;
        double longest = 0;
        for (; it != reads.end(); ++it) {
            longest = std::max(longest, Ms(*it - *(it - 1)));
            if (*it >= ended)
                break;
        }
        gaps.push_back(longest);
    }
    return gaps;
}

void FlowSwitchRun(int seconds, bool switching)
{
    PtyPair device;
    serial::CSerialLink link;
    link.SetPortMap(PortsWithCom1(device.SlavePath()));
    link.m_nPort = 1;
    link.m_nParity = 0;
    link.m_dwBaudRate = 115200;
    if (!link.Open()) {
        std::printf("COM1 does not open: %s\n", link.LastError().c_str());
        return;
    }
    constexpr std::size_t kChunk = 1024;  // a write each millisecond: 1 MB/s
    const Steady::time_point start = Steady::now();
    const Steady::time_point end = start + std::chrono::seconds(seconds);
    std::atomic<bool> streaming{true};
    std::atomic<std::uint64_t> sent{0};
    double devicePauseMs = 0;  // the longest time between two of the device's writes
    std::thread feeder([&] {
        sys::NameThisThread("bench-device");
        std::string chunk(kChunk, '\0');
        std::uint64_t k = 0;
        Steady::time_point last = start;
        for (Steady::time_point next = start; next < end; next += 1ms) {
            for (char& b : chunk)
                b = static_cast<char>(CountingByte(k++));
            const Steady::time_point now = Steady::now();
            devicePauseMs = std::max(devicePauseMs, Ms(now - last));
            last = now;
            device.DeviceSend(chunk);
            sent += chunk.size();
            std::this_thread::sleep_until(next + 1ms);
        }
        streaming = false;
    });

    // The same times whether or not the switch is made, so that both runs
    // measure the gaps at the same moments.
    std::vector<std::pair<Steady::time_point, Steady::time_point>> switchTimes;
    int refused = 0;
    std::string firstRefusal;
    std::thread switcher([&] {
        sys::NameThisThread("bench-switcher");
        std::mt19937 rng(5);
        constexpr serial::FlowControl kOrder[] = {serial::FlowControl::None, serial::FlowControl::RtsCts,
                                                  serial::FlowControl::XonXoff};
        for (std::size_t i = 0;; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 51));
            if (Steady::now() >= end)
                break;
            const Steady::time_point began = Steady::now();
            if (switching) {
                const serial::CSerialLink::ControlResult result = link.SetFlowControl(kOrder[i % 3]);
                if (!result.done && refused++ == 0)
                    firstRefusal = result.reason;
            }
            switchTimes.emplace_back(began, Steady::now());
        }
    });

    sys::NameThisThread("bench-reader");
    std::vector<Steady::time_point> reads;
    reads.reserve(static_cast<std::size_t>(seconds) * 2000 + 1000);
    std::vector<std::uint8_t> buffer(datapath::Receiver::kBurstSize);
    std::uint64_t received = 0;
    std::uint64_t outOfPlace = 0;
    std::optional<std::uint64_t> firstDifference;
    for (;;) {
        const std::uint32_t n = ReadData(&link, buffer.data(), datapath::Receiver::kBurstSize);
        if (n > 0) {
            reads.push_back(Steady::now());
            for (std::uint32_t i = 0; i < n; ++i) {
                if (buffer[i] != CountingByte(received + i)) {
                    ++outOfPlace;
                    if (!firstDifference)
                        firstDifference = received + i;
                }
            }
            received += n;
        }
        if (n < datapath::Receiver::kBurstSize) {
            if (!streaming && received >= sent)
                break;
            // Once the device has stopped, a line quiet for 100 ms has given all it will.
            if (link.WaitReadable(100, -1) == serial::CSerialLink::WaitResult::TimedOut && !streaming)
                break;
        }
    }
    const double elapsed = std::chrono::duration<double>(Steady::now() - start).count();
    feeder.join();
    switcher.join();

    std::vector<double> gaps;
    for (std::size_t i = 1; i < reads.size(); ++i)
        gaps.push_back(Ms(reads[i] - reads[i - 1]));
    std::vector<double> callMs;
    for (const auto& [began, ended] : switchTimes)
        callMs.push_back(Ms(ended - began));
    const std::vector<double> across = GapsAcrossSwitches(reads, switchTimes);
    const std::uint64_t total = sent.load();
    std::printf("%s, 1 KiB each ms for %d s (%.2f MB/s): sent %llu, received %llu, lost %lld, out of place %llu%s; ",
                switching ? "Flow control switched every 50 to 100 ms" : "No switching", seconds,
                static_cast<double>(total) / 1e6 / elapsed, static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(received), static_cast<long long>(total - received),
                static_cast<unsigned long long>(outOfPlace),
                firstDifference ? (" from byte " + std::to_string(*firstDifference)).c_str() : "");
    if (switching)
        std::printf("%zu switches (%d refused%s%s), a call median %.3f ms, max %.3f ms; ", switchTimes.size(), refused,
                    refused != 0 ? ": " : "", firstRefusal.c_str(), Percentile(callMs, 0.5), Percentile(callMs, 1.0));
    else
        std::printf("%zu moments of a switch left out; ", switchTimes.size());
    std::printf("%zu reads brought bytes, gap median %.2f ms, 99th %.2f ms, longest %.2f ms; the gap at a switch "
                "median %.2f ms, longest %.2f ms; the device's longest pause between writes %.2f ms\n",
                reads.size(), Percentile(gaps, 0.5), Percentile(gaps, 0.99), Percentile(gaps, 1.0),
                Percentile(across, 0.5), Percentile(across, 1.0), devicePauseMs);
}

// ---- A modem line's change to its light ----

// Watches the four lights' own events: at each, whether the light the device
// changed says its new state yet (its accessible name), then its next paint.
class LightWatch : public QObject {
public:
    explicit LightWatch(ui::ModemLights* lights) : m_lights(lights)
    {
        for (int i = 0; i < 4; ++i)
            lights->Light(i)->installEventFilter(this);
    }

    // Called by the device's thread right before it changes `line`.
    void Expect(int line, const QString& name)
    {
        std::lock_guard lock(m_mutex);
        m_light = m_lights->Light(line);
        m_name = name;
        m_named.reset();
        m_painted.reset();
        m_changedAt = Steady::now();
    }
    // The times from the change to the name (given up after `limit`) and to
    // the paint after it (given up 200 ms after the name).
    std::pair<std::optional<double>, std::optional<double>> Wait(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        if (m_seen.wait_for(lock, limit, [&] { return m_named.has_value(); }))
            m_seen.wait_for(lock, 200ms, [&] { return m_painted.has_value(); });
        const auto since = [&](const std::optional<Steady::time_point>& t) {
            return t ? std::optional<double>(Ms(*t - m_changedAt)) : std::nullopt;
        };
        return {since(m_named), since(m_painted)};
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        std::lock_guard lock(m_mutex);
        if (watched != m_light)
            return false;
        if (!m_named && m_light->accessibleName() == m_name)
            m_named = Steady::now();
        else if (m_named && !m_painted && event->type() == QEvent::Paint)
            m_painted = Steady::now();
        m_seen.notify_all();
        return false;
    }

private:
    ui::ModemLights* m_lights;
    std::mutex m_mutex;
    std::condition_variable m_seen;
    QLabel* m_light = nullptr;
    QString m_name;
    Steady::time_point m_changedAt;
    std::optional<Steady::time_point> m_named;
    std::optional<Steady::time_point> m_painted;
};

// Printable lines ending in CR LF, as a device logs them.
std::string PrintableLines(std::size_t size)
{
    std::mt19937 rng(3);
    std::string text;
    while (text.size() < size) {
        for (std::size_t n = 20 + rng() % 60; n > 0; --n)
            text += static_cast<char>(rng() % 7 == 0 ? ' ' : 0x21 + rng() % 94);
        text += "\r\n";
    }
    return text;
}

void LightsRun(int changes, bool streaming)
{
    PtyPair device;
    FakeModem modem;
    QTemporaryDir spillFolder;
    ui::CTerminalDlg::Collaborators collaborators;
    collaborators.ports = PortsWithCom1(device.SlavePath());
    collaborators.deviceCalls.modem = modem.Calls();
    collaborators.messages = std::make_shared<RecordedMessages>();
    collaborators.receivedStore.spillFolder = spillFolder.path().toStdString();
    ui::CTerminalDlg dlg(std::move(collaborators));
    dlg.show();
    ui::ModemLights* lights = dlg.ModemLineLights();
    const bool ready = RunUntil(
        [&] {
            return dlg.Core().Port() == terminal::PortState::Open && modem.Waiting() &&
                   lights->Light(0)->accessibleName() == QStringLiteral("CTS：关");
        },
        10s);
    if (!ready) {
        std::printf("COM1 does not open with its modem lines: %s; CTS light \"%s\"\n", dlg.Core().PortReason().c_str(),
                    qPrintable(lights->Light(0)->accessibleName()));
        return;
    }
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        sys::NameThisThread("bench-stream");
        const std::string text = PrintableLines(64 * 1024);
        std::size_t at = 0;
        for (Steady::time_point next = Steady::now(); streaming && !stop; next += 1ms) {
            device.DeviceSend(text.substr(at, 1000));  // 1000 bytes each ms: 1 MB/s
            at = (at + 1000) % (text.size() - 1000);
            std::this_thread::sleep_until(next + 1ms);
        }
    });
    RunUntil([] { return false; }, 500ms);  // the window settles, the stream flows

    LightWatch watch(lights);
    constexpr std::array<int, 4> kBits = {TIOCM_CTS, TIOCM_DSR, TIOCM_CD, TIOCM_RI};
    constexpr std::array<const char*, 4> kNames = {"CTS", "DSR", "DCD", "RI"};
    std::vector<double> toName;
    std::vector<double> toPaint;
    int missed = 0;
    QEventLoop loop;
    // The device: a change every 20 to 60 ms, each waited for before the next,
    // while the window's thread only runs its event loop.
    std::thread changer([&] {
        sys::NameThisThread("bench-device");
        std::mt19937 rng(11);
        int bits = 0;
        for (int i = 0; i < changes; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 41));
            const auto line = static_cast<std::size_t>(i % 4);
            bits ^= kBits[line];
            const bool on = (bits & kBits[line]) != 0;
            watch.Expect(static_cast<int>(line), QString::fromLatin1(kNames[line]) + QStringLiteral("：") +
                                                     (on ? QStringLiteral("开") : QStringLiteral("关")));
            modem.SetStatusLines(bits);
            const auto [named, painted] = watch.Wait(1s);
            if (named)
                toName.push_back(*named);
            else
                ++missed;
            if (painted)
                toPaint.push_back(*painted);
        }
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    changer.join();
    stop = true;
    feeder.join();
    std::printf("Modem line changed %d times (one line at a time, 20 to 60 ms apart%s) to its light's accessible name: "
                "median %.2f ms, 90th %.2f ms, max %.2f ms, %d not shown within 1 s; to the light painted: median "
                "%.2f ms, max %.2f ms (%zu paints seen); %lld bytes received\n",
                changes, streaming ? ", 1 MB/s of text shown meanwhile" : "", Percentile(toName, 0.5),
                Percentile(toName, 0.9), Percentile(toName, 1.0), missed, Percentile(toPaint, 0.5),
                Percentile(toPaint, 1.0), toPaint.size(), static_cast<long long>(dlg.Core().Model().RxCount()));
}

// ---- Running each measurement in a process of its own ----

int RunAll(const std::string& self)
{
    return RunEachOffscreen(self, {"--flow 5", "--flow 5 switch", "--lights 100", "--lights 100 stream"});
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args = MeasurementArguments(argc, argv, RunAll);
    const auto number = [&](std::size_t i, int otherwise) {
        return args.size() > i ? std::atoi(args[i].c_str()) : otherwise;
    };
    if (args[0] == "--flow") {
        FlowSwitchRun(std::max(1, number(1, 5)), args.size() > 2 && args[2] == "switch");
    } else if (args[0] == "--lights") {
        if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        QApplication app(argc, argv);
        LightsRun(std::max(1, number(1, 100)), args.size() > 2 && args[2] == "stream");
    } else {
        std::fprintf(stderr, "unknown measurement %s\n", args[0].c_str());
        return 2;
    }
    std::fflush(stdout);
    return 0;
}
