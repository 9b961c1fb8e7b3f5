// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The writer thread: every send reaches the device through this one thread,
// so that the thread that makes the sends (the window's) never waits on the
// device, however long the device holds the line.
//
// Sends go out whole and in the order they were handed over, one after the
// other; a send handed over while another is in progress waits its turn. Each
// send is written in pieces of about a tenth of a second of line time, each
// piece one write of the link with the link's own time-out and trace lines, so
// that progress shows as it happens and a piece the time-out cut short costs
// no more than its own bytes. A send whose piece the device refuses or fails
// is abandoned; one that merely timed out goes on with its next piece.
//
// A send may also come from a ByteSource (a file sent as it is), a block at a
// time, and may pause after bytes and line ends (SendPauses). The pauses are
// kept on the writer's clock; Cancel() and Stop() end them as they end a
// write.
//
// Cancel() and Stop() end a waiting write at once through a wake descriptor
// the writer passes to the link. Stop() also joins the thread, so a caller
// that stops the writer before it closes the link never closes the device
// under a write.
//
// Progress, Busy() and TakeProblem() may be read from any thread; Send,
// Cancel and Stop belong to the one thread that owns the writer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "datapath/byte_source.h"
#include "datapath/clock.h"
#include "datapath/send_pacing.h"
#include "system/wake.h"

namespace serial {
class CSerialLink;
}

namespace datapath {

class SendWriter {
public:
    // Bytes that may wait to be written at one time: twice the largest send
    // file, so that one such send can wait behind another.
    static constexpr std::uint64_t kDefaultMaxPending = std::uint64_t{512} * 1024 * 1024;

    // `clock` times the pauses; it must outlive the writer.
    explicit SendWriter(serial::CSerialLink& link, std::uint64_t maxPendingBytes = kDefaultMaxPending,
                        Clock& clock = SystemClock::Instance());
    ~SendWriter();
    SendWriter(const SendWriter&) = delete;
    SendWriter& operator=(const SendWriter&) = delete;

    // Hands the bytes over, behind any send in progress or waiting. Starts the
    // thread when none runs. Empty sends are dropped. False, and nothing
    // handed over, when the bytes would take the bytes waiting to be written
    // past the limit the writer was made with: a line held for good must not
    // let sends pile up without end.
    bool Send(std::string bytes);
    // Hands over a send whose bytes `source` gives as it goes, behind any
    // other, with `pauses`. Its bytes are not held here, so they count
    // nothing towards the limit; its size counts towards the progress once
    // its first block is taken. A source that fails ends its send with no
    // problem of the writer's: the source says why.
    void Send(std::shared_ptr<ByteSource> source, SendPauses pauses = {});
    // Ends the send in progress at once and drops those waiting; bytes not
    // yet written are not written. The thread goes on for later sends.
    void Cancel();
    // Cancels and ends the thread; when it returns no write is in progress.
    // Harmless when no thread runs; a later Send starts a new one.
    void Stop();

    // True while a send is in progress or waiting: from the moment Send
    // returns until the device has taken the last byte (or the send ended).
    bool Busy() const;

    // Progress of the sends handed over since the writer was last idle.
    struct Progress {
        std::uint64_t done = 0;   // bytes the device took, or that the time-out cut off
        std::uint64_t total = 0;  // bytes handed over
        bool busy = false;
        // The device has taken nothing for much longer than the line needs:
        // with only XON/XOFF flow control on the line, it holds it with XOFF.
        bool held = false;
    };
    Progress CurrentProgress() const;

    // Bytes of sends from a source that the device took, since the last call.
    std::uint64_t TakeStreamedCount();

    // A send that did not reach the device whole.
    struct Problem {
        enum class Kind {
            TimedOut,  // the write time-out cut off part of it
            Failed,    // the device refused or failed part-way; the rest was dropped
        };
        Kind kind = Kind::Failed;
        std::uint64_t sent = 0;   // bytes the device took
        std::uint64_t total = 0;  // bytes of the send
        int error = 0;            // errno behind a failure, when there is one
    };
    // The latest problem since the last call, if any.
    std::optional<Problem> TakeProblem();

private:
    struct Job {
        std::string bytes;                   // the send, when it is in memory
        std::shared_ptr<ByteSource> source;  // else where its bytes come from
        SendPauses pauses;
        std::uint32_t pieceSize = 1;
        std::int64_t heldAfterNs = 0;
    };
    // How far the job being written has come.
    struct Tally {
        std::uint64_t sent = 0;      // bytes the device took
        std::uint64_t consumed = 0;  // bytes written, or cut off by the time-out
        std::uint64_t total = 0;
        std::optional<Problem> problem;
        Clock::TimePoint nextWriteAt{};  // the end of the pause after the last write
    };

    bool Enqueue(Job job, std::uint64_t heldBytes);
    void Run();
    bool TakeJob(Job& job);
    void Write(Job& job);
    void WriteFromSource(Job& job, Tally& tally);
    bool WriteBlock(const Job& job, std::string_view block, Tally& tally);
    bool PauseUntil(Clock::TimePoint until);
    void DropPendingLocked();

    serial::CSerialLink& m_link;
    const std::uint64_t m_maxPending;
    Clock& m_clock;
    std::thread m_thread;
    sys::Wake m_wake;       // ends a waiting write or pause
    sys::Wake m_clockWake;  // the clock moved other than in real time

    mutable std::mutex m_mutex;  // guards the members below up to the atomics
    std::condition_variable m_jobReady;
    std::deque<Job> m_queue;
    bool m_writing = false;  // a job has been taken and is being written
    bool m_stopping = false;
    std::optional<Problem> m_problem;
    std::uint64_t m_total = 0;  // bytes handed over since the writer was last idle
    // Bytes of sends in memory not yet written or dropped: what the limit bounds.
    std::uint64_t m_held = 0;

    std::atomic<bool> m_cancelled{false};  // the job being written is to end
    std::atomic<std::uint64_t> m_done{0};
    std::atomic<std::uint64_t> m_streamed{0};     // since TakeStreamedCount
    std::atomic<std::int64_t> m_pieceStartNs{0};  // steady clock; 0 while no write waits
    std::atomic<std::int64_t> m_heldAfterNs{0};
};

}  // namespace datapath
