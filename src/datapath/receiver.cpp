// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "datapath/receiver.h"

#include <poll.h>

#include <algorithm>
#include <utility>

#include "link/serial_link.h"
#include "system/thread_name.h"

namespace datapath {

Receiver::Receiver(serial::CSerialLink& link, BurstHandler onBurst, LostHandler onLost, Clock& clock,
                   PauseHandler onPause)
    : m_link(link), m_onBurst(std::move(onBurst)), m_onLost(std::move(onLost)), m_onPause(std::move(onPause)),
      m_clock(clock)
{
    m_clock.AddSleeper(m_wake);
}

Receiver::~Receiver()
{
    Stop();
    m_clock.RemoveSleeper(m_wake);
}

void Receiver::Start()
{
    Stop();
    m_wake.Drain();
    m_priority.store(Priority::BelowNormal);
    m_stop = std::stop_source();
    m_thread = std::thread(&Receiver::Run, this);
}

void Receiver::Stop()
{
    if (!m_thread.joinable())
        return;
    m_stop.request_stop();
    m_wake.Signal();
    m_thread.join();
}

void Receiver::SetPriority(Priority level)
{
    if (IsRunning())
        m_priority.store(level);
}

void Receiver::SetAutoPriority(bool on)
{
    if (m_autoPriority.exchange(on) != on && on)
        m_wake.Signal();
}

int Receiver::IdleWaitMs(Priority level)
{
    switch (level) {
    case Priority::AboveNormal: return 10;
    case Priority::Normal: return 20;
    case Priority::BelowNormal: return 100;
    // At the lowest level a quiet line has nothing left to change: only bytes,
    // a close or a stop, each of which wakes the wait, make the loop act.
    case Priority::Lowest: return 10000;
    }
    return 100;
}

void Receiver::Run()
{
    sys::NameThisThread("tarvik-receive");
    std::uint8_t buffer[kBurstSize];
    // The quiet time counts from the start as from data.
    LineState line{m_clock.Now()};
    while (!m_stop.stop_requested()) {
        const std::uint32_t n = m_link.IsOpen() ? ReadData(&m_link, buffer, kBurstSize) : 0;
        if (n > 0) {
            line.sawData = true;
            line.bytesSinceLook += n;
            line.filledABurst = line.filledABurst || n == kBurstSize;
            if (m_autoPriority.load() && m_priority.load(std::memory_order_relaxed) != Priority::Normal)
                m_priority.store(Priority::Normal);
            m_onBurst(buffer, n, ArrivalAt(m_clock.WallNow()));
        }
        // A short burst means the line had nothing more: asking again would
        // only cost a system call before the same wait.
        if (n < kBurstSize && !m_stop.stop_requested())
            Idle(line);
    }
}

// The steady clock is read once per wake-up, when the line has nothing more to give,
// not at every burst: that is the same moment to the microsecond.
void Receiver::Idle(LineState& line)
{
    const Clock::TimePoint now = m_clock.Now();
    IdlePass pass{line.lastData, now, m_clock.MinutePhase(), m_autoPriority.load(), m_priority.load()};
    const Clock::Duration sinceLastLook = now - line.lastData;
    const std::size_t bytes = std::exchange(line.bytesSinceLook, 0);
    const bool filledABurst = std::exchange(line.filledABurst, false);
    if (std::exchange(line.sawData, false)) {
        pass.lastData = line.lastData = pass.now;
        line.pauseTold = false;
    }
    const Priority level = LevelAfterIdlePass(pass);
    if (level != pass.level)
        m_priority.store(level);
    pass.level = level;
    // A read may have found the device gone; the wait no longer polls it then
    // and so would not say so.
    if (m_link.IsOpen() && m_link.DeviceLost()) {
        ReportLost(line);
    } else if (const auto gather = GatherTime(level, sinceLastLook, bytes, filledABurst); gather.count() > 0) {
        Gather(now + gather, now);
        return;
    }
    WaitIdle(IdleTimeoutMs(std::min(NextIdleLook(pass), PauseLook(line, now)), now), line);
}

// Tells of a pause once the line that gave bytes has given nothing for
// kPauseTime; until then, when to look for it. Never when nobody listens.
Clock::TimePoint Receiver::PauseLook(LineState& line, Clock::TimePoint now)
{
    if (!m_onPause || line.pauseTold)
        return Clock::TimePoint::max();
    const Clock::TimePoint pauseAt = line.lastData + kPauseTime;
    if (now < pauseAt)
        return pauseAt;
    line.pauseTold = true;
    m_onPause();
    return Clock::TimePoint::max();
}

// Leaves the line alone until `until` on the receiver's clock, and reads what
// gathered then; a stop or a change of the option ends it at once.
void Receiver::Gather(Clock::TimePoint until, Clock::TimePoint now)
{
    pollfd wake{m_wake.Fd(), POLLIN, 0};
    if (::poll(&wake, 1, m_clock.PollTimeoutMs(until, now)) > 0)
        m_wake.Drain();
}

int Receiver::IdleTimeoutMs(Clock::TimePoint nextLook, Clock::TimePoint now) const
{
    // A closed link is a passing state (it is reopened or the receiver
    // stopped); its reopening wakes nobody, so keep looking.
    if (!m_link.IsOpen())
        return IdleWaitMs(m_priority.load());
    return m_clock.PollTimeoutMs(nextLook, now);
}

void Receiver::WaitIdle(int timeoutMs, LineState& line)
{
    const auto result = m_link.WaitReadable(timeoutMs, m_wake.Fd());
    if (result == serial::CSerialLink::WaitResult::Woken)
        m_wake.Drain();  // the clock moved, the option changed or a stop: look again
    if (result == serial::CSerialLink::WaitResult::DeviceLost)
        ReportLost(line);
}

void Receiver::ReportLost(LineState& line)
{
    if (std::exchange(line.lostReported, true))
        return;
    if (m_onLost)
        m_onLost();
}

}  // namespace datapath
