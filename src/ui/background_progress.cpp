// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/background_progress.h"

#include <QProgressDialog>
#include <algorithm>

namespace ui {
namespace {

// The bar counts in thousandths, so that totals beyond the range of int fit.
constexpr int kBarSteps = 1000;

int BarValue(std::uint64_t done, std::uint64_t total)
{
    if (total == 0)
        return 0;
    return static_cast<int>(std::min(done, total) * kBarSteps / total);
}

}  // namespace

BackgroundProgress::BackgroundProgress(QWidget* window, QString title, Poll poll)
    : m_window(window), m_title(std::move(title)), m_poll(std::move(poll))
{
    m_pollTimer.setInterval(kPollMs);
    connect(&m_pollTimer, &QTimer::timeout, this, &BackgroundProgress::Update);
}

BackgroundProgress::~BackgroundProgress() { Hide(); }

void BackgroundProgress::Watch()
{
    if (m_pollTimer.isActive())
        return;
    m_since.start();
    m_pollTimer.start();
}

void BackgroundProgress::Stop()
{
    m_pollTimer.stop();
    Hide();
}

QProgressDialog* BackgroundProgress::Dialog() const { return m_dialog && m_dialog->isVisible() ? m_dialog : nullptr; }

void BackgroundProgress::Update()
{
    const State state = m_poll();
    if (state.finished) {
        Stop();
        emit finished();
        return;
    }
    if (m_dialog || m_since.elapsed() >= kShowAfterMs)
        Show(state);
}

void BackgroundProgress::Show(const State& state)
{
    if (!m_dialog) {
        // Made when it is to be seen: QProgressDialog shows itself on a timer
        // of its own once made, which would bypass the half second here.
        m_dialog = new QProgressDialog(m_window);
        m_dialog->setWindowTitle(m_title);
        m_dialog->setWindowModality(Qt::NonModal);
        // The user may be typing in the window: the dialog does not take the focus.
        m_dialog->setAttribute(Qt::WA_ShowWithoutActivating);
        m_dialog->setAutoReset(false);
        m_dialog->setAutoClose(false);
        m_dialog->setMinimumDuration(0);
        m_dialog->setRange(0, kBarSteps);
        m_dialog->setCancelButtonText(QStringLiteral("取消"));
        connect(m_dialog, &QProgressDialog::canceled, this, &BackgroundProgress::cancelRequested);
        m_dialog->show();
    }
    m_dialog->setLabelText(state.label);
    m_dialog->setValue(BarValue(state.done, state.total));
}

void BackgroundProgress::Hide()
{
    if (!m_dialog)
        return;
    // Disconnected first: hiding must not read as a cancel.
    m_dialog->disconnect(this);
    m_dialog->hide();
    m_dialog->deleteLater();
    m_dialog = nullptr;
}

}  // namespace ui
