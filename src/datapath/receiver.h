// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The receiver thread: collects every byte that arrives on the link and hands
// it, in order, to the display pass, with the wall-clock time it read it at.
//
// The thread waits in poll() on the device and on a wake-up descriptor, so it
// returns at once when bytes arrive. It then takes everything the line holds,
// up to a buffer of whole 20-byte passes, in as few system calls as the
// kernel allows, and hands it over in one call; the display pass renders it
// 20 bytes at a time. A burst is short of a whole number of passes only when
// the line had nothing more, as a pass is short of 20 bytes only then. While
// a trickle flows, the thread leaves the line alone for up to 10 ms once it
// has taken what the line held, and then takes what gathered (GatherTime in
// priority_rule.h): one wake-up per gather rather than one per packet of the
// device. A flood, measured by what the line brought since the last look, is
// read again at once. When the line that gave bytes gives nothing for a few
// milliseconds, the thread says so (a pause), so that the end of a stream can
// be shown at once rather than at the stream's next refresh; this is the one
// wake-up a stream's end costs. Its priority level follows the traffic
// (priority_rule.h): below normal at start, normal while data flows, lowest
// after more than 3 quiet seconds, above normal right after a manual send. The
// level is the receiver's own state, not the OS scheduling priority (an
// unprivileged process could never raise that again).
//
// A quiet line costs no wake-ups: the only step that time takes, down to the
// lowest level, is a deadline. An idle thread sleeps until the moment the
// seconds field has moved on far enough, looks once, and then sleeps with no
// time-out at all until bytes arrive, the link is closed or the receiver is
// stopped. Time comes from the clock the receiver is given: its steady time
// read once per wake-up, its wall time once per burst, for the burst's arrival.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <thread>

#include "datapath/arrival_time.h"
#include "datapath/clock.h"
#include "datapath/priority_rule.h"
#include "system/wake.h"

namespace serial {
class CSerialLink;
}

namespace datapath {

class Receiver {
public:
    // Bytes per display pass.
    static constexpr std::uint32_t kPassSize = 20;
    // Bytes taken from the line at a time: as many whole passes as fit in 4 KiB.
    static constexpr std::uint32_t kBurstSize = 4096 / kPassSize * kPassSize;
    // Called on the receiver thread for every non-empty burst, in order, with
    // the clock's wall time when it was read.
    using BurstHandler = std::function<void(const std::uint8_t* bytes, std::size_t count, ArrivalTime arrival)>;
    // Called once on the receiver thread when the device goes away.
    using LostHandler = std::function<void()>;
    // Called on the receiver thread when the line that gave bytes has given
    // nothing more for kPauseTime (priority_rule.h): once per pause.
    using PauseHandler = std::function<void()>;

    // `clock` must outlive the receiver. Without `onPause`, a pause costs no
    // wake-up of its own.
    Receiver(serial::CSerialLink& link, BurstHandler onBurst, LostHandler onLost,
             Clock& clock = SystemClock::Instance(), PauseHandler onPause = nullptr);
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Starts the thread at below-normal level; stops a running one first.
    void Start();
    // Stops the thread and waits until it has ended. Harmless when none runs.
    void Stop();
    bool IsRunning() const { return m_thread.joinable(); }
    // Stop requested once Stop() begins. A burst handler that may wait (for
    // the disk) waits with it, so that Stop() need not wait for that wait.
    std::stop_token StopToken() const { return m_stop.get_token(); }

    Priority CurrentPriority() const { return m_priority.load(); }
    // Sets the level of the running thread; does nothing when none runs.
    void SetPriority(Priority level);
    // Switching it on makes a sleeping thread look at the quiet time again.
    void SetAutoPriority(bool on);
    bool AutoPriority() const { return m_autoPriority.load(); }

    // How long an idle pass at this level may wait for bytes while the link is
    // closed: its reopening wakes nobody.
    static int IdleWaitMs(Priority level);

private:
    // The receiver thread's own account of the line.
    struct LineState {
        Clock::TimePoint lastData;
        bool sawData = false;            // bytes came since the last idle pass
        std::size_t bytesSinceLook = 0;  // taken since the last idle pass
        bool filledABurst = false;       // one of those reads filled the buffer
        bool pauseTold = true;           // since the last bytes (none yet at the start)
        bool lostReported = false;
    };

    void Run();
    void Idle(LineState& line);
    int IdleTimeoutMs(Clock::TimePoint nextLook, Clock::TimePoint now) const;
    void WaitIdle(int timeoutMs, LineState& line);
    void Gather(Clock::TimePoint until, Clock::TimePoint now);
    Clock::TimePoint PauseLook(LineState& line, Clock::TimePoint now);
    void ReportLost(LineState& line);

    serial::CSerialLink& m_link;
    BurstHandler m_onBurst;
    LostHandler m_onLost;
    PauseHandler m_onPause;
    Clock& m_clock;
    std::thread m_thread;
    std::stop_source m_stop;  // a fresh one for every run
    std::atomic<bool> m_autoPriority{true};
    std::atomic<Priority> m_priority{Priority::BelowNormal};
    sys::Wake m_wake;
};

}  // namespace datapath
