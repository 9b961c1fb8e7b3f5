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

void Receiver::Run()
{
    std::uint8_t buffer[kBatchSize];
    int last = m_clock();
    bool lostReported = false;
    while (m_running.load()) {
        std::uint32_t n = m_link.IsOpen() ? ReadData(&m_link, buffer, kBatchSize) : 0;
        if (n == 0) {
            const int now = m_clock();
            // Only the seconds field is compared, so quiet time counts modulo a minute.
            if (m_autoPriority.load() && (now - last + 60) % 60 > 3)
                m_priority.store(Priority::Lowest);
            WaitIdle(lostReported);
            continue;
        }
        last = m_clock();
        if (m_autoPriority.load())
            m_priority.store(Priority::Normal);
        m_onBatch(buffer, n);
    }
}

void Receiver::WaitIdle(bool& lostReported)
{
    const auto result = m_link.WaitReadable(IdleWaitMs(m_priority.load()), m_wakeFd);
    if (result == CSerialLink::WaitResult::DeviceLost && !lostReported) {
        lostReported = true;
        if (m_onLost)
            m_onLost();
    }
}

}  // namespace datapath
