// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// A log of the received bytes in a file, kept up to date as they arrive.
//
// The receiver hands each burst to Append, which copies it into a bounded
// queue under a short lock and returns: the receiver never waits for the
// disk, nor for the log's thread. That thread opens the file, takes what is
// queued and writes it, at the latest one flush interval (half a second) after
// it saw the queue was no longer empty, and at once when a quarter of the
// queue is filled. What was written is the kernel's from then on: a process
// killed outright leaves every byte that was queued a flush interval before
// in the file.
//
// Two forms. Raw: the bytes exactly as they came. Text: each burst on a line
// of its own, its local arrival time first ("[2026-12-18 12:00:00.123] "),
// then the bytes rendered as the receive pane shows them (escaped text or hex
// pairs, whichever the pane shows when the burst comes). A rendering never
// holds a line break, so the lines read back to the bytes. The local time is
// the burst's arrival time, read from the wall clock by the receiver once per
// burst: the time the pane shows for the same bytes.
//
// The log ends once, and `ended` says why, on the log's thread:
// - Stopped: Stop() was called or the log destroyed; everything queued before
//   was written first.
// - NotRegularFile: the path names something other than a regular file (a
//   FIFO would hold the writer, a device is not a log); nothing was opened.
// - OpenFailed: the file could not be opened (`error` is the errno; EEXIST
//   when a file appeared where a new one was to be made).
// - WriteFailed: a write failed (`error`: ENOSPC for a full disk, EFBIG past a
//   file-size limit, EIO ...); the file keeps what was written before.
// - Overrun: a burst did not fit in the queue (the disk kept up with less than
//   the line). The bytes queued before it are written; it and every byte after
//   it are not, so the file is always a prefix of what arrived.
// After the end, Append only drops what it is given.
//
// A new file is made readable and writable by its owner only (0600); an
// existing one keeps its permissions and is changed only as asked: appended
// to, or emptied first.
//
// Append belongs to the receiver's thread; every other member may be called
// from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "datapath/arrival_time.h"
#include "datapath/clock.h"
#include "datapath/escape_codec.h"
#include "system/wake.h"

namespace datapath {

class ReceiveLog {
public:
    enum class Form { Raw, Text };
    // What to do with the file at the path.
    enum class Opening {
        New,      // make it; it must not exist
        Append,   // add to its end (made when it is missing)
        Replace,  // empty it first (made when it is missing)
    };
    // The system call the log writes with: write(2) unless a test stands in a failing disk.
    using WriteCall = std::function<ssize_t(int fd, const void* bytes, std::size_t count)>;

    struct Options {
        // Bytes the queue holds at most; a text log counts kBurstCost more per burst.
        std::size_t queueBytes = std::size_t{8} * 1024 * 1024;
        // How long a byte may wait in the queue, counted from when the log's thread saw it.
        Clock::Duration flushInterval = std::chrono::milliseconds(500);
        WriteCall write;  // write(2) when empty
    };
    // What a queued burst of a text log costs beside its bytes (its time and rendering).
    static constexpr std::size_t kBurstCost = 32;

    struct End {
        enum class Why { Stopped, NotRegularFile, OpenFailed, WriteFailed, Overrun };
        Why why = Why::Stopped;
        int error = 0;              // the errno, for OpenFailed and WriteFailed
        std::uint64_t written = 0;  // bytes this log added to the file
    };
    using Ended = std::function<void(const End& end)>;

    // Starts the log's thread, which opens `path` as `opening` says. `clock`
    // must outlive the log.
    ReceiveLog(std::string path, Form form, Opening opening, Clock& clock, Ended ended, Options options);
    // Stops the log and waits until everything queued is written and the file closed.
    ~ReceiveLog();
    ReceiveLog(const ReceiveLog&) = delete;
    ReceiveLog& operator=(const ReceiveLog&) = delete;

    // Receiver thread: queues a burst that arrived at `at`, the time the
    // receiver gave it (a text log writes it before the burst). Never waits
    // for the disk.
    void Append(const std::uint8_t* bytes, std::size_t count, ArrivalTime at);
    // How a text log renders the bursts queued from now on.
    void SetRendering(Rendering rendering) { m_rendering.store(rendering, std::memory_order_relaxed); }
    // Takes no more bytes; those queued are written, then the log ends. Does
    // not wait for that.
    void Stop();

    const std::string& Path() const { return m_path; }
    Form GetForm() const { return m_form; }
    // The file's size as far as this log knows: what it held when opened, and what the log wrote since.
    std::uint64_t FileSize() const { return m_fileSize.load(std::memory_order_relaxed); }
    // True once the log has ended (its `ended` has been called).
    bool HasEnded() const { return m_hasEnded.load(); }

private:
    struct Burst {
        std::uint32_t size;
        Rendering rendering;
        ArrivalTime at;
    };
    // What the log's thread takes from the queue at a time.
    struct Batch {
        std::string bytes;
        std::vector<Burst> bursts;  // text logs only
        bool stopped = false;       // nothing comes after: Stop() was called
        bool overrun = false;       // nothing comes after: the queue overran
    };

    void Run();
    int Open(End& end);
    void WaitForWork();
    void Take(Batch& batch);
    int Write(int fd, const Batch& batch);
    int WriteText(int fd, const Batch& batch);
    int WriteAll(int fd, const char* bytes, std::size_t count);
    void AppendStamp(std::string& out, ArrivalTime at);
    void Finish(int fd, End end);

    const std::string m_path;
    const Form m_form;
    const Opening m_opening;
    Clock& m_clock;
    const Ended m_ended;
    const Options m_options;
    std::atomic<Rendering> m_rendering{Rendering::EscapedText};
    std::atomic<std::uint64_t> m_fileSize{0};
    std::atomic<bool> m_accepting{true};  // Append queues: not stopped, not overrun, not ended
    std::atomic<bool> m_hasEnded{false};

    std::mutex m_mutex;  // guards the queue and the flags below
    std::string m_queued;
    std::vector<Burst> m_bursts;
    std::size_t m_queuedCost = 0;
    bool m_stopping = false;
    bool m_overrun = false;

    // The log's thread's own.
    Batch m_batch;  // what it writes, its memory kept from batch to batch
    std::uint64_t m_written = 0;
    std::int64_t m_stampSecond = -1;  // the second m_stampPrefix shows
    std::string m_stampPrefix;        // "[2026-12-18 12:00:00"

    sys::Wake m_wake;  // the queue has work for the thread, or the clock moved
    std::thread m_thread;
};

}  // namespace datapath
