// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Helpers for tests that drive the window on the offscreen platform.
#pragma once

#include <QImage>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <string>

class QWidget;

// Runs the event loop until `condition` holds or a generous deadline passes.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = std::chrono::seconds(10));
// The whole contents of a file, or "<missing>" when it cannot be read.
std::string ReadFile(const QString& path);
// Runs the event loop for about `duration`.
void SpinEventLoop(std::chrono::milliseconds duration);

// Closes the next modal dialog that opens (a message box, the About box) and
// remembers its text. Arm it before the action that opens the dialog.
class ModalCloser {
public:
    ModalCloser();
    ~ModalCloser();
    bool Closed() const { return m_closed; }
    const QString& Text() const { return m_text; }
    const QString& ClassName() const { return m_className; }
    // Work to do while the dialog is up, before it is closed.
    void WhileOpen(std::function<void()> work) { m_whileOpen = std::move(work); }

private:
    void Poll();
    QTimer m_timer;
    std::function<void()> m_whileOpen;
    bool m_closed = false;
    QString m_text;
    QString m_className;
};

// What the window shows of `widget`, in device pixels: its part of the
// window's backing store. The offscreen platform's screen grab crops its
// native image by logical coordinates at a pixel ratio above 1.
QImage OnScreen(QWidget* widget);

// A main() for GUI tests: a QApplication on the offscreen platform, then GoogleTest.
int RunGuiTests(int argc, char** argv);
