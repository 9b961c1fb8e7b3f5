// The receiver thread: collects every byte that arrives on the link and hands
// it, in batches of at most 20 bytes and in order, to the display pass.
//
// The thread waits in poll() on the device and on a wake-up descriptor, so it
// returns at once when bytes arrive. Its priority level follows the traffic:
// below normal at start, normal while data flows, lowest after more than 3
// quiet seconds, above normal right after a manual send. The level is the
// receiver's own state, not the OS scheduling priority (an unprivileged
// process could never raise that again).
//
// A quiet line costs no wake-ups: the only step that time takes, down to the
// lowest level, is a deadline. An idle thread sleeps until the moment the
// seconds field has moved on far enough, looks once, and then sleeps with no
// time-out at all until bytes arrive, the link is closed or the receiver is
// stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

class CSerialLink;

namespace datapath {

enum class Priority { Lowest, BelowNormal, Normal, AboveNormal };

// Seconds field (0..59) of the local time; replaceable so tests need not sleep.
using SecondsClock = std::function<int()>;
int LocalSecondsOfMinute();

class Receiver {
public:
    static constexpr std::uint32_t kBatchSize = 20;
    // Called on the receiver thread for every non-empty batch, in order.
    using BatchHandler = std::function<void(const std::uint8_t* bytes, std::size_t count)>;
    // Called once on the receiver thread when the device goes away.
    using LostHandler = std::function<void()>;

    Receiver(CSerialLink& link, BatchHandler onBatch, LostHandler onLost, SecondsClock clock = LocalSecondsOfMinute);
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Starts the thread at below-normal level; stops a running one first.
    void Start();
    // Stops the thread and waits until it has ended. Harmless when none runs.
    void Stop();
    bool IsRunning() const { return m_thread.joinable(); }

    Priority CurrentPriority() const { return m_priority.load(); }
    // Sets the level of the running thread; does nothing when none runs.
    void SetPriority(Priority level);
    void SetAutoPriority(bool on) { m_autoPriority.store(on); }
    bool AutoPriority() const { return m_autoPriority.load(); }

    // How long an idle pass at this level may wait for bytes while the link is closed.
    static int IdleWaitMs(Priority level);
    // With automatic priority off nothing waits for the quiet time; an idle
    // pass still looks this often.
    static constexpr int kManualPriorityWaitMs = 2000;

private:
    void Run();
    // How long this idle pass may wait, in milliseconds (-1: no time-out).
    int IdleTimeoutMs(bool quiet) const;
    void WaitIdle(int timeoutMs, bool& lostReported);

    CSerialLink& m_link;
    BatchHandler m_onBatch;
    LostHandler m_onLost;
    SecondsClock m_clock;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_autoPriority{true};
    std::atomic<Priority> m_priority{Priority::BelowNormal};
    int m_wakeFd = -1;
    // Receiver thread only: when the quiet time can first count as more than 3 seconds.
    std::chrono::steady_clock::time_point m_quietDeadline;
};

}  // namespace datapath
