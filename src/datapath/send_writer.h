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
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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

    explicit SendWriter(serial::CSerialLink& link, std::uint64_t maxPendingBytes = kDefaultMaxPending);
    ~SendWriter();
    SendWriter(const SendWriter&) = delete;
    SendWriter& operator=(const SendWriter&) = delete;

    // Hands the bytes over, behind any send in progress or waiting. Starts the
    // thread when none runs. Empty sends are dropped. False, and nothing
    // handed over, when the bytes would take the bytes waiting to be written
    // past the limit the writer was made with: a line held for good must not
    // let sends pile up without end.
    bool Send(std::string bytes);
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
        std::string bytes;
        std::uint32_t pieceSize;
        std::int64_t heldAfterNs;
    };

    bool Enqueue(std::string bytes);
    void Run();
    bool TakeJob(Job& job);
    void Write(const Job& job);
    void DropPendingLocked();

    serial::CSerialLink& m_link;
    const std::uint64_t m_maxPending;
    std::thread m_thread;
    sys::Wake m_wake;  // ends a waiting write

    mutable std::mutex m_mutex;  // guards the members below up to the atomics
    std::condition_variable m_jobReady;
    std::deque<Job> m_queue;
    bool m_writing = false;  // a job has been taken and is being written
    bool m_stopping = false;
    std::optional<Problem> m_problem;
    std::uint64_t m_total = 0;  // bytes handed over since the writer was last idle

    std::atomic<bool> m_cancelled{false};  // the job being written is to end
    std::atomic<std::uint64_t> m_done{0};
    std::atomic<std::int64_t> m_pieceStartNs{0};  // steady clock; 0 while no write waits
    std::atomic<std::int64_t> m_heldAfterNs{0};
};

}  // namespace datapath
