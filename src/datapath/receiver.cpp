// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "datapath/receiver.h"

#include <poll.h>
#include <utility>

#include "link/serial_link.h"
#include "system/thread_name.h"

namespace datapath {

Receiver::Receiver(serial::CSerialLink& link, BurstHandler onBurst, LostHandler onLost, Clock& clock)
    : m_link(link), m_onBurst(std::move(onBurst)), m_onLost(std::move(onLost)), m_clock(clock)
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
            line.lastBurst = n;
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
    const Clock::Duration sinceLastBurst = now - line.lastData;
    const std::size_t burst = std::exchange(line.lastBurst, 0);
    if (std::exchange(line.sawData, false))
        pass.lastData = line.lastData = pass.now;
    const Priority level = LevelAfterIdlePass(pass);
    if (level != pass.level)
        m_priority.store(level);
    pass.level = level;
    // A read may have found the device gone; the wait no longer polls it then
    // and so would not say so.
    if (m_link.IsOpen() && m_link.DeviceLost()) {
        ReportLost(line);
    } else if (const auto gather = GatherTime(level, sinceLastBurst, burst); gather.count() > 0) {
        Gather(gather);
        return;
    }
    WaitIdle(IdleTimeoutMs(NextIdleLook(pass), now), line);
}

// Leaves the line alone for `time`, and reads what gathered then; a stop or a
// change of the option ends it at once.
void Receiver::Gather(std::chrono::milliseconds time)
{
    pollfd wake{m_wake.Fd(), POLLIN, 0};
    if (::poll(&wake, 1, static_cast<int>(time.count())) > 0)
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
