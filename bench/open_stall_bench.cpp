// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// How long the window's thread stalls while a port takes seconds to open: COM1
// is a pseudo-terminal whose open(2) is held back for 5 s (an adapter stalled
// in a USB control transfer runs into the kernel's time-outs the same way),
// and a second settings choice comes while the first open still hangs. A
// 5 ms timer on the window's thread records the longest gap between its ticks
// from the window's first showing until the port is open.
#include "pty_pair.h"
#include "ui/terminal_dlg.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

constexpr auto kOpenStall = std::chrono::seconds(5);

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen")
                                                                      : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    PtyPair device;
    ScopedPortMapping com1(1, device.SlavePath());
    ScopedMissingPorts others(2);

    ui::CTerminalDlg::Collaborators collaborators;
    serial::DeviceCalls calls = serial::KernelDeviceCalls();
    calls.open = [open = calls.open](const char* path, int flags) {
        std::this_thread::sleep_for(kOpenStall);
        return open(path, flags);
    };
    collaborators.deviceCalls = calls;

    QElapsedTimer sinceTick;
    qint64 longestGapMs = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longestGapMs = std::max(longestGapMs, sinceTick.restart());
    });

    QElapsedTimer total;
    total.start();
    sinceTick.start();
    ticker.start(5);
    ui::CTerminalDlg dlg(collaborators);
    dlg.show();
    app.processEvents();
    // Creating and first showing the window (fonts, layout) is not the open.
    const qint64 constructionMs = total.elapsed();
    sinceTick.restart();
    longestGapMs = 0;
    // A second choice while the first open hangs: 115200 baud supersedes it.
    QTimer::singleShot(1000, &dlg, [&] {
        auto* baud = dlg.findChild<QComboBox*>(QStringLiteral("id1001"));
        baud->setCurrentIndex(12);
        emit baud->activated(12);
    });
    while (dlg.Core().Port() != terminal::PortState::Open && total.elapsed() < 30000)
        app.processEvents(QEventLoop::WaitForMoreEvents, 50);

    std::printf("open that stalls %lld s, a second choice after 1 s\n",
                static_cast<long long>(kOpenStall.count()));
    std::printf("  window created and shown in  %6lld ms\n", static_cast<long long>(constructionMs));
    std::printf("  port open after              %6lld ms (rate %u)\n", static_cast<long long>(total.elapsed()),
                dlg.Core().Link().m_dwBaudRate);
    std::printf("  longest window-thread stall  %6lld ms\n", static_cast<long long>(longestGapMs));
    return dlg.Core().Port() == terminal::PortState::Open ? 0 : 1;
}
