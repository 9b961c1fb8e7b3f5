// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "gui_helpers.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QMessageBox>
#include <QTimer>
#include <QThread>
#include <QBackingStore>
#include <QWidget>
#include <gtest/gtest.h>
#include <qpa/qplatformbackingstore.h>

// Lets a test drive Qt widgets from their own thread: it waits by running the event loop in short
// slices, reads files and painted pixels, and answers modal dialogs. ModalCloser works from a
// timer, so it also gets its turn inside the nested loop of a dialog that blocks the test.
// RunGuiTests creates the application before any test runs.
std::string ReadFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<missing>";
    return file.readAll().toStdString();
}

QImage OnScreen(QWidget* widget)
{
    QWidget* window = widget->window();
    const QImage whole = window->backingStore()->handle()->toImage();
    // The backing store is in device pixels: 1600 of them for a window 800 wide give 2, and a
    // widget at (10, 20) is cut out from (20, 40).
    const qreal ratio = whole.width() / static_cast<qreal>(window->width());
    const QRect area(widget->mapTo(window, QPoint(0, 0)), widget->size());
    QImage part = whole.copy(QRectF(QPointF(area.topLeft()) * ratio, QSizeF(area.size()) * ratio).toRect())
                      .convertToFormat(QImage::Format_RGB32);
    part.setDevicePixelRatio(widget->devicePixelRatioF());
    return part;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    // The condition is tested before the clock, so one that already holds returns true without
    // running any events.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

void SpinEventLoop(std::chrono::milliseconds duration)
{
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

ModalCloser::ModalCloser()
{
    QObject::connect(&m_timer, &QTimer::timeout, [this] { Poll(); });
    m_timer.start(10);
}

ModalCloser::~ModalCloser() = default;

void ModalCloser::Poll()
{
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (m_closed || !dialog)
        return;
    // Stopped before the work runs, as work that spins the event loop would otherwise come back
    // into Poll.
    m_timer.stop();
    if (m_whileOpen) {
        auto work = std::move(m_whileOpen);
        m_whileOpen = nullptr;
        work();
    }
    // Read before done(), after which the dialog may be deleted.
    m_className = QString::fromLatin1(dialog->metaObject()->className());
    if (auto* box = qobject_cast<QMessageBox*>(dialog))
        m_text = box->text();
    m_closed = true;
    dialog->done(QDialog::Accepted);
}

int RunGuiTests(int argc, char** argv)
{
    // Has to precede the QApplication, which picks its platform plugin when constructed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
