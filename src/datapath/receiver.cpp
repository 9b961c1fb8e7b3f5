#include "datapath/receiver.h"

#include <ctime>
#include <sys/eventfd.h>
#include <unistd.h>

#include "link/serial_link.h"

namespace datapath {

int LocalSecondsOfMinute()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_sec % 60;  // a leap second (60) counts as 0
}

Receiver::Receiver(CSerialLink& link, BatchHandler onBatch, LostHandler onLost, SecondsClock clock)
    : m_link(link), m_onBatch(std::move(onBatch)), m_onLost(std::move(onLost)), m_clock(std::move(clock)),
      m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

Receiver::~Receiver()
{
    Stop();
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

void Receiver::Start()
{
    Stop();
    std::uint64_t drained;
    while (::read(m_wakeFd, &drained, sizeof drained) > 0) {
    }
    m_priority.store(Priority::BelowNormal);
    m_running.store(true);
    m_thread = std::thread(&Receiver::Run, this);
}

void Receiver::Stop()
{
    if (!m_thread.joinable())
        return;
    m_running.store(false);
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(m_wakeFd, &one, sizeof one);
    m_thread.join();
}

void Receiver::SetPriority(Priority level)
{
    if (IsRunning())
        m_priority.store(level);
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

namespace {

// Wakes a little after the second turns, so that the seconds field read then
// (the clock behind time() may lag the precise one by a tick) has moved on.
constexpr int kPastTheTurnMs = 20;

// From now until the real-time clock's seconds field has moved on `turns` times.
std::chrono::milliseconds UntilSecondsTurn(int turns)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long intoSecondMs = now.tv_nsec / 1000000;
    return std::chrono::milliseconds((turns - 1) * 1000L + (1000 - intoSecondMs) + kPastTheTurnMs);
}

// The quiet test passes once the seconds field has moved on 4 times after the last data.
constexpr int kQuietTurns = 4;

}  // namespace

void Receiver::Run()
{
    std::uint8_t buffer[kBatchSize];
    int last = m_clock();
    m_quietDeadline = std::chrono::steady_clock::now() + UntilSecondsTurn(kQuietTurns);
    bool lostReported = false;
    // Data came since the last idle pass. The clocks are read once the line
    // has nothing more to give, not at every batch: that is the same moment
    // to the microsecond, and a stream makes a pass per 20 bytes.
    bool sawData = false;
    while (m_running.load()) {
        std::uint32_t n = m_link.IsOpen() ? ReadData(&m_link, buffer, kBatchSize) : 0;
        if (n == 0) {
            const int now = m_clock();
            if (sawData) {
                sawData = false;
                last = now;
                m_quietDeadline = std::chrono::steady_clock::now() + UntilSecondsTurn(kQuietTurns);
            }
            // Only the seconds field is compared, so quiet time counts modulo a minute.
            const bool quiet = (now - last + 60) % 60 > 3;
            if (m_autoPriority.load() && quiet)
                m_priority.store(Priority::Lowest);
            WaitIdle(IdleTimeoutMs(quiet), lostReported);
            continue;
        }
        sawData = true;
        if (m_autoPriority.load() && m_priority.load(std::memory_order_relaxed) != Priority::Normal)
            m_priority.store(Priority::Normal);
        m_onBatch(buffer, n);
    }
}

int Receiver::IdleTimeoutMs(bool quiet) const
{
    // A closed link is a passing state (it is reopened or the receiver
    // stopped); its reopening wakes nobody, so keep looking.
    if (!m_link.IsOpen())
        return IdleWaitMs(m_priority.load());
    if (!m_autoPriority.load())
        return kManualPriorityWaitMs;
    // Lowest stays until bytes arrive, and they wake the wait.
    if (quiet || m_priority.load() == Priority::Lowest)
        return -1;
    const auto now = std::chrono::steady_clock::now();
    if (now < m_quietDeadline)
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(m_quietDeadline - now).count());
    // Past the deadline yet not quiet (the clock was set back, or runs apart
    // from ours): look again when the field next moves.
    return static_cast<int>(UntilSecondsTurn(1).count());
}

void Receiver::WaitIdle(int timeoutMs, bool& lostReported)
{
    const auto result = m_link.WaitReadable(timeoutMs, m_wakeFd);
    if (result == CSerialLink::WaitResult::DeviceLost && !lostReported) {
        lostReported = true;
        if (m_onLost)
            m_onLost();
    }
}

}  // namespace datapath
