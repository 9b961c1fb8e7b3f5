// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// What a full repaint of the receive pane costs, with the column of arrival
// times hidden and shown: a pane of the window's size and font over a capture
// of received text, repainted whole again and again, the two ways in turns so
// that the machine's load falls on both alike. Captures of a flood (bursts of
// whole reads, one time for many rows) and of a trickle (a burst every 20
// bytes, so every row has a time of its own), in the text and the hex view.
//
// Runs on the platform QT_QPA_PLATFORM names (offscreen unless set; xvfb-run
// with xcb paints as a display does).
#include "datapath/arrival_time.h"
#include "datapath/escape_codec.h"
#include "datapath/receive_store.h"
#include "ui/dialog_units.h"
#include "ui/text_view.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QScrollBar>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kRounds = 9;
constexpr int kRepaintsPerRound = 300;
constexpr std::size_t kCaptureBytes = 4 * 1024 * 1024;

struct Capture {
    const char* name;
    std::size_t burstBytes;  // received bytes per burst
    datapath::Rendering rendering;
};

// Received bytes as a device sends them: lines of text, every byte value in turn on some.
std::string DeviceBytes(std::size_t size)
{
    std::string bytes;
    bytes.reserve(size);
    for (unsigned i = 0; bytes.size() < size; ++i) {
        bytes += "temperature=" + std::to_string(20 + i % 7) + " humidity=" + std::to_string(40 + i % 13) + "\r\n";
        if (i % 16 == 0)
            bytes += static_cast<char>(i % 256);
    }
    bytes.resize(size);
    return bytes;
}

// The capture rendered as the display pass does, a burst at a time, a millisecond apart.
void Fill(datapath::ReceiveStore& store, const Capture& capture)
{
    const std::string device = DeviceBytes(kCaptureBytes);
    datapath::ArrivalTime at = datapath::ArrivalAt(std::chrono::system_clock::now());
    std::string shown;
    for (std::size_t from = 0; from < device.size(); from += capture.burstBytes) {
        shown.clear();
        const std::size_t length = std::min(capture.burstBytes, device.size() - from);
        datapath::AppendRendering(shown, reinterpret_cast<const std::uint8_t*>(device.data() + from), length,
                                  capture.rendering);
        store.Append(shown, at);
        at += 1ms;
    }
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Microseconds per full repaint, `repaints` of them.
double RepaintMicroseconds(ui::TextView& view, int repaints)
{
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < repaints; ++i)
        view.viewport()->repaint();
    return static_cast<double>(timer.nsecsElapsed()) / 1000.0 / repaints;
}

void Measure(const Capture& capture)
{
    datapath::ReceiveStore::Options options;
    options.memoryLimit = SIZE_MAX;  // painting alone: no spilling under the measurement
    datapath::ReceiveStore store(options);
    Fill(store, capture);

    QWidget window;
    const QFont font = ui::DialogFont(9);
    const QRect pane = ui::ToPixels(QRect(0, 0, 335, 197), ui::BaseUnitsOf(font));
    auto* focus = new QPushButton(QStringLiteral("OK"), &window);  // the caret is off the pane
    auto* view = new ui::TextView(&window);
    view->setFont(font);
    view->setGeometry(0, 30, pane.width(), pane.height());
    window.resize(pane.width(), pane.height() + 30);
    view->SetFollowsEnd(true);
    view->SetStore(&store);
    window.show();
    focus->setFocus();
    QCoreApplication::processEvents();

    std::vector<double> hidden;
    std::vector<double> shown;
    std::size_t columns[2] = {};
    for (int round = 0; round < kRounds; ++round) {
        for (const bool times : {false, true}) {
            view->SetArrivalTimesShown(times);
            QCoreApplication::processEvents();
            columns[times] = view->Layout().Columns();
            RepaintMicroseconds(*view, 20);  // warm: glyphs, the column's vectors
            (times ? shown : hidden).push_back(RepaintMicroseconds(*view, kRepaintsPerRound));
        }
    }
    const double off = Median(hidden);
    const double on = Median(shown);
    std::printf("%-20s %zu rows of %zu cells: hidden %6.1f us; of %zu cells and the times: %6.1f us, %+5.1f %%\n",
                capture.name, view->VisibleRowCount(), columns[0], off, columns[1], on, (on / off - 1) * 100);
}

}  // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::printf("A full repaint of the receive pane (%d rounds of %d, median of the rounds), "
                "the column of arrival times hidden and shown:\n",
                kRounds, kRepaintsPerRound);
    const Capture captures[] = {
        {"flood, text view", 4080, datapath::Rendering::EscapedText},
        {"flood, hex view", 4080, datapath::Rendering::Hex},
        {"trickle, text view", 20, datapath::Rendering::EscapedText},
        {"trickle, hex view", 20, datapath::Rendering::Hex},
    };
    for (const Capture& capture : captures)
        Measure(capture);
    return 0;
}
