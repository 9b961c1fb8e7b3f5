// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "datapath/send_writer.h"

#include <algorithm>
#include <chrono>
#include <poll.h>
#include <utility>

#include "link/serial_link.h"
#include "system/thread_name.h"

namespace datapath {
namespace {

// Ten bits a byte on the line (start, eight data, stop), ten pieces a second.
constexpr std::uint32_t kPiecesPerSecond = 10;
constexpr std::uint32_t kBitsPerByte = 10;
constexpr std::uint32_t kMaxPieceSize = 64 * 1024;
// The line counts as held once a piece has waited this long, or four times
// its own line time when that is longer.
constexpr std::int64_t kHeldAfterNs = 1'000'000'000;

// Bytes per write for a line at this rate: about a tenth of a second of line time.
std::uint32_t PieceSize(std::uint32_t baudRate)
{
    return std::clamp<std::uint32_t>(baudRate / kBitsPerByte / kPiecesPerSecond, 1, kMaxPieceSize);
}

std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

SendWriter::SendWriter(serial::CSerialLink& link, std::uint64_t maxPendingBytes, Clock& clock)
    : m_link(link), m_maxPending(maxPendingBytes), m_clock(clock)
{
    m_clock.AddSleeper(m_clockWake);
}

SendWriter::~SendWriter()
{
    Stop();
    m_clock.RemoveSleeper(m_clockWake);
}

bool SendWriter::Send(std::string bytes)
{
    if (bytes.empty())
        return true;
    const std::uint64_t size = bytes.size();
    Job job;
    job.bytes = std::move(bytes);
    return Enqueue(std::move(job), size);
}

void SendWriter::Send(std::shared_ptr<ByteSource> source, SendPauses pauses)
{
    Job job;
    job.source = std::move(source);
    job.pauses = pauses;
    Enqueue(std::move(job), 0);
}

bool SendWriter::Enqueue(Job job, std::uint64_t heldBytes)
{
    // Read on the owner's thread: the rate only changes while the link is
    // closed, and the owner stops the writer before it closes the link.
    const std::uint32_t baud = std::max<std::uint32_t>(m_link.m_dwBaudRate, 1);
    job.pieceSize = PieceSize(baud);
    const std::int64_t pieceLineNs = std::int64_t{job.pieceSize} * kBitsPerByte * 1'000'000'000 / baud;
    job.heldAfterNs = std::max(kHeldAfterNs, 4 * pieceLineNs);
    {
        std::lock_guard lock(m_mutex);
        if (m_held + heldBytes > m_maxPending)
            return false;
        m_held += heldBytes;
        m_total += heldBytes;
        m_queue.push_back(std::move(job));
    }
    m_jobReady.notify_one();
    if (!m_thread.joinable())
        m_thread = std::thread(&SendWriter::Run, this);
    return true;
}

void SendWriter::DropPendingLocked()
{
    for (const Job& job : m_queue)
        m_held -= job.source ? 0 : job.bytes.size();
    m_queue.clear();
    m_cancelled.store(true);
    m_wake.Signal();
}

void SendWriter::Cancel()
{
    std::lock_guard lock(m_mutex);
    DropPendingLocked();
}

void SendWriter::Stop()
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        DropPendingLocked();
    }
    m_jobReady.notify_one();
    m_thread.join();
    std::lock_guard lock(m_mutex);
    m_stopping = false;
}

bool SendWriter::Busy() const
{
    std::lock_guard lock(m_mutex);
    return m_writing || !m_queue.empty();
}

SendWriter::Progress SendWriter::CurrentProgress() const
{
    Progress progress;
    std::lock_guard lock(m_mutex);
    progress.busy = m_writing || !m_queue.empty();
    progress.total = m_total;
    progress.done = m_done.load();
    const std::int64_t since = m_pieceStartNs.load();
    progress.held = since != 0 && NowNs() - since > m_heldAfterNs.load();
    return progress;
}

std::uint64_t SendWriter::TakeStreamedCount() { return m_streamed.exchange(0); }

std::optional<SendWriter::Problem> SendWriter::TakeProblem()
{
    std::lock_guard lock(m_mutex);
    return std::exchange(m_problem, std::nullopt);
}

void SendWriter::Run()
{
    sys::NameThisThread("tarvik-send");
    Job job;
    while (TakeJob(job))
        Write(job);
}

// Waits for the next job; false when the writer is to stop. Marks the end of
// the previous job, and the writer idle when nothing else waits.
bool SendWriter::TakeJob(Job& job)
{
    std::unique_lock lock(m_mutex);
    m_writing = false;
    if (m_queue.empty()) {
        m_total = 0;
        m_done.store(0);
    }
    m_jobReady.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
    if (m_stopping)
        return false;
    job = std::move(m_queue.front());
    m_queue.pop_front();
    m_writing = true;
    // A cancel that came before this job was taken was meant for earlier ones.
    m_cancelled.store(false);
    m_wake.Drain();
    m_heldAfterNs.store(job.heldAfterNs);
    return true;
}

void SendWriter::Write(Job& job)
{
    Tally tally;
    if (job.source) {
        WriteFromSource(job, tally);
    } else {
        tally.total = job.bytes.size();
        WriteBlock(job, job.bytes, tally);
        std::lock_guard lock(m_mutex);
        m_held -= job.bytes.size() - tally.consumed;  // the part a cancel or failure left
    }
    if (tally.problem && !m_cancelled.load()) {
        tally.problem->sent = tally.sent;
        tally.problem->total = tally.total;
        std::lock_guard lock(m_mutex);
        m_problem = tally.problem;
    }
    job = Job{};  // the bytes, or the source, go now rather than with the next send
}

void SendWriter::WriteFromSource(Job& job, Tally& tally)
{
    std::string block;
    bool sized = false;
    while (!m_cancelled.load()) {
        const ByteSource::Next next = job.source->Take(block, m_wake.Fd());
        if (next == ByteSource::Next::Woken)
            return;  // a cancel
        if (!std::exchange(sized, true)) {
            tally.total = job.source->Size();
            std::lock_guard lock(m_mutex);
            m_total += tally.total;
        }
        if (next != ByteSource::Next::Bytes || !WriteBlock(job, block, tally))
            return;
    }
}

// Writes `block` piece by piece; false when the send is to end there (a
// cancel, the link closing, a failure).
bool SendWriter::WriteBlock(const Job& job, std::string_view block, Tally& tally)
{
    using End = serial::CSerialLink::WriteOutcome::End;
    const bool paced = job.pauses.Any();
    std::size_t offset = 0;
    while (offset < block.size()) {
        if (m_cancelled.load() || (paced && !PauseUntil(tally.nextWriteAt)))
            return false;
        const std::string_view rest = block.substr(offset);
        const std::size_t piece = PacedWriteLength(rest, job.pieceSize, job.pauses);
        m_pieceStartNs.store(NowNs());
        const serial::CSerialLink::WriteOutcome outcome =
            WriteDataWakeable(&m_link, rest.data(), static_cast<std::uint32_t>(piece), m_wake.Fd());
        m_pieceStartNs.store(0);
        if (paced)
            tally.nextWriteAt = m_clock.Now() + PauseAfterWrite(rest.substr(0, piece), job.pauses);
        tally.sent += outcome.sent;
        tally.consumed += piece;
        offset += piece;
        if (job.source) {
            m_streamed.fetch_add(outcome.sent);
        } else {
            std::lock_guard lock(m_mutex);
            m_held -= piece;
        }
        m_done.fetch_add(piece);
        if (outcome.end == End::Interrupted)
            return false;  // a cancel, or the link closing under the send
        if (outcome.end == End::TimedOut) {
            tally.problem = Problem{Problem::Kind::TimedOut, 0, 0, 0};
        } else if (outcome.end == End::Failed || outcome.end == End::Refused) {
            tally.problem = Problem{Problem::Kind::Failed, 0, 0, outcome.error};
            return false;
        }
    }
    return true;
}

// Sleeps on the clock until `until`; false when a cancel ends the pause.
bool SendWriter::PauseUntil(Clock::TimePoint until)
{
    for (;;) {
        // Emptied before the clock is read, so that a move of it after the read wakes the poll.
        m_clockWake.Drain();
        if (m_cancelled.load())
            return false;
        const Clock::TimePoint now = m_clock.Now();
        if (now >= until)
            return true;
        pollfd fds[2] = {{m_wake.Fd(), POLLIN, 0}, {m_clockWake.Fd(), POLLIN, 0}};
        ::poll(fds, 2, m_clock.PollTimeoutMs(until, now));
    }
}

}  // namespace datapath
