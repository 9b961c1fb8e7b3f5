// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "datapath/receive_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

#include "datapath/arrival_time.h"
#include "system/may_block.h"
#include "system/thread_name.h"
#include "system/unique_fd.h"

namespace datapath {
namespace {

// Text is written in pieces of this size, so that a large batch needs no
// rendering of its whole in memory.
constexpr std::size_t kTextPieceSize = 64 * 1024;

}  // namespace

ReceiveLog::ReceiveLog(std::string path, Form form, Opening opening, Clock& clock, Ended ended, Options options)
    : m_path(std::move(path)), m_form(form), m_opening(opening), m_clock(clock), m_ended(std::move(ended)),
      m_options(std::move(options))
{
    m_clock.AddSleeper(m_wake);
    m_thread = std::thread(&ReceiveLog::Run, this);
}

ReceiveLog::~ReceiveLog()
{
    Stop();
    m_thread.join();
    m_clock.RemoveSleeper(m_wake);
}

void ReceiveLog::Append(const std::uint8_t* bytes, std::size_t count, ArrivalTime at)
{
    if (count == 0 || !m_accepting.load(std::memory_order_relaxed))
        return;
    const std::size_t cost = count + (m_form == Form::Text ? kBurstCost : 0);
    const std::size_t soon = m_options.queueBytes / 4;  // wakes the thread before the flush interval is up
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        if (!m_accepting.load(std::memory_order_relaxed))
            return;
        if (m_queuedCost + cost > m_options.queueBytes) {
            m_overrun = true;
            m_accepting.store(false);
            wake = true;
        } else {
            wake = m_queuedCost == 0 || (m_queuedCost < soon && m_queuedCost + cost >= soon);
            m_queued.append(reinterpret_cast<const char*>(bytes), count);
            if (m_form == Form::Text)
                m_bursts.push_back(
                    {static_cast<std::uint32_t>(count), m_rendering.load(std::memory_order_relaxed), at});
            m_queuedCost += cost;
        }
    }
    if (wake)
        m_wake.Signal();
}

void ReceiveLog::Stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_accepting.store(false);
    }
    m_wake.Signal();
}

void ReceiveLog::Run()
{
    sys::NameThisThread("tarvik-log");
    End end;
    const int fd = Open(end);
    if (fd < 0) {
        Finish(fd, end);
        return;
    }
    for (;;) {
        WaitForWork();
        Take(m_batch);
        if (const int error = Write(fd, m_batch); error != 0) {
            Finish(fd, {End::Why::WriteFailed, error});
            return;
        }
        if (m_batch.overrun || m_batch.stopped) {
            Finish(fd, {m_batch.overrun ? End::Why::Overrun : End::Why::Stopped});
            return;
        }
    }
}

// The path is looked at before it is opened, so that a FIFO (whose open
// waits for a reader) or a device is never opened at all; what was opened is
// looked at again, in case something else took the path in between.
int ReceiveLog::Open(End& end)
{
    TARVIK_ASSERT_MAY_BLOCK();
    struct stat info {};
    if (::stat(m_path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        end.why = End::Why::NotRegularFile;
        return -1;
    }
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (m_opening == Opening::New)
        flags |= O_EXCL;
    sys::UniqueFd fd(::open(m_path.c_str(), flags, 0600));
    const auto failed = [&end](End::Why why, int error) {
        end.why = why;
        end.error = error;
        return -1;
    };
    if (fd.get() < 0)
        return failed(End::Why::OpenFailed, errno);
    if (::fstat(fd.get(), &info) != 0)
        return failed(End::Why::OpenFailed, errno);
    if (!S_ISREG(info.st_mode))
        return failed(End::Why::NotRegularFile, 0);
    if (m_opening == Opening::Replace && ::ftruncate(fd.get(), 0) != 0)
        return failed(End::Why::OpenFailed, errno);
    if (::fcntl(fd.get(), F_SETFL, O_WRONLY | O_APPEND) != 0)
        return failed(End::Why::OpenFailed, errno);
    m_fileSize.store(m_opening == Opening::Replace ? 0 : static_cast<std::uint64_t>(info.st_size));
    return fd.Take();
}

// Returns once there is something to do: the queue has waited a flush
// interval, a quarter of it is filled, or the log is to end.
void ReceiveLog::WaitForWork()
{
    std::optional<Clock::TimePoint> deadline;
    for (;;) {
        bool queued = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping || m_overrun || m_queuedCost >= m_options.queueBytes / 4)
                return;
            queued = m_queuedCost > 0;
        }
        int timeoutMs = -1;
        if (queued) {
            // Only this thread empties the queue: once it holds bytes, it does until they are taken.
            const Clock::TimePoint now = m_clock.Now();
            if (!deadline)
                deadline = now + m_options.flushInterval;
            if (now >= *deadline)
                return;
            timeoutMs = m_clock.PollTimeoutMs(*deadline, now);
        }
        pollfd wake{m_wake.Fd(), POLLIN, 0};
        if (::poll(&wake, 1, timeoutMs) > 0)
            m_wake.Drain();
    }
}

// The queue's contents change places with the batch's, whose memory the queue
// then fills again: after the first few batches nothing is allocated.
void ReceiveLog::Take(Batch& batch)
{
    batch.bytes.clear();
    batch.bursts.clear();
    std::lock_guard lock(m_mutex);
    batch.bytes.swap(m_queued);
    batch.bursts.swap(m_bursts);
    m_queuedCost = 0;
    batch.stopped = m_stopping;
    batch.overrun = m_overrun;
}

int ReceiveLog::Write(int fd, const Batch& batch)
{
    if (m_form == Form::Text)
        return WriteText(fd, batch);
    return WriteAll(fd, batch.bytes.data(), batch.bytes.size());
}

int ReceiveLog::WriteText(int fd, const Batch& batch)
{
    std::string text;
    const char* bytes = batch.bytes.data();
    for (const Burst& burst : batch.bursts) {
        AppendStamp(text, burst.at);
        AppendRendering(text, reinterpret_cast<const std::uint8_t*>(bytes), burst.size, burst.rendering);
        text += '\n';
        bytes += burst.size;
        if (text.size() >= kTextPieceSize) {
            if (const int error = WriteAll(fd, text.data(), text.size()); error != 0)
                return error;
            text.clear();
        }
    }
    return WriteAll(fd, text.data(), text.size());
}

int ReceiveLog::WriteAll(int fd, const char* bytes, std::size_t count)
{
    TARVIK_ASSERT_MAY_BLOCK();
    while (count > 0) {
        const ssize_t n = m_options.write ? m_options.write(fd, bytes, count) : ::write(fd, bytes, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;  // a write that takes nothing would never end
        const auto written = static_cast<std::size_t>(n);
        bytes += written;
        count -= written;
        m_written += written;
        m_fileSize.fetch_add(written, std::memory_order_relaxed);
    }
    return 0;
}

// "[2026-12-18 12:00:00.123] " in local time; the part up to the second is
// made once per second.
void ReceiveLog::AppendStamp(std::string& out, ArrivalTime at)
{
    using namespace std::chrono;
    const auto second = floor<seconds>(at);
    const auto secondCount = static_cast<std::int64_t>(second.time_since_epoch().count());
    if (secondCount != m_stampSecond) {
        // The date and the time to the second, as every other time is shown.
        constexpr std::size_t kToTheSecond = sizeof "2026-12-18 12:00:00" - 1;
        m_stampPrefix = '[' + FormatDateAndTime(second).substr(0, kToTheSecond);
        m_stampSecond = secondCount;
    }
    char milliseconds[16];
    const int size = std::snprintf(milliseconds, sizeof milliseconds, ".%03d] ",
                                   static_cast<int>((at - second).count()));
    out += m_stampPrefix;
    out.append(milliseconds, static_cast<std::size_t>(size));
}

// A close can still fail (a network file system reports late write errors
// there): a log that otherwise ended well then says so.
void ReceiveLog::Finish(int fd, End end)
{
    m_accepting.store(false);
    if (fd >= 0 && ::close(fd) != 0 && end.why == End::Why::Stopped)
        end = {End::Why::WriteFailed, errno};
    {
        std::lock_guard lock(m_mutex);
        std::string().swap(m_queued);
        std::vector<Burst>().swap(m_bursts);
        m_queuedCost = 0;
    }
    std::string().swap(m_batch.bytes);
    std::vector<Burst>().swap(m_batch.bursts);
    end.written = m_written;
    if (m_ended)
        m_ended(end);
    m_hasEnded.store(true);
}

}  // namespace datapath
