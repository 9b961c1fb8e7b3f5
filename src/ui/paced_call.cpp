// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/paced_call.h"

#include <QTimerEvent>

#include <utility>

namespace ui {

// Limits how often m_call runs: Ask makes the call when the pacer's delay is zero, else arms a
// single timer that asks again. The interval restarts only through Done.
PacedCall::PacedCall(const datapath::Clock& clock, std::chrono::milliseconds interval, std::function<void()> call)
    : m_clock(clock), m_pacer(interval), m_call(std::move(call))
{
}

void PacedCall::Ask()
{
    const std::chrono::milliseconds delay = m_pacer.DelayAt(m_clock.Now());
    if (delay.count() == 0)
        m_call();
    else if (!m_held.isActive())
        m_held.start(static_cast<int>(delay.count()), Qt::PreciseTimer, this);
}

void PacedCall::Done()
{
    m_held.stop();
    m_pacer.Refreshed(m_clock.Now());
}

void PacedCall::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_held.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    // A QBasicTimer repeats, and while it is active Ask could not arm a further wait.
    m_held.stop();
    Ask();
}

}  // namespace ui
