// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "datapath/send_writer.h"

#include <algorithm>
#include <chrono>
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

SendWriter::SendWriter(serial::CSerialLink& link, std::uint64_t maxPendingBytes) : m_link(link), m_maxPending(maxPendingBytes)
{
}

SendWriter::~SendWriter() { Stop(); }

bool SendWriter::Send(std::string bytes) { return bytes.empty() || Enqueue(std::move(bytes)); }

bool SendWriter::Enqueue(std::string bytes)
{
    // Read on the owner's thread: the rate only changes while the link is
    // closed, and the owner stops the writer before it closes the link.
    const std::uint32_t baud = std::max<std::uint32_t>(m_link.m_dwBaudRate, 1);
    const std::uint32_t piece = PieceSize(baud);
    const std::int64_t pieceLineNs = std::int64_t{piece} * kBitsPerByte * 1'000'000'000 / baud;
    {
        std::lock_guard lock(m_mutex);
        // Bytes handed over less those done: what still waits to be written.
        if (m_total - m_done.load() + bytes.size() > m_maxPending)
            return false;
        m_total += bytes.size();
        m_queue.push_back({std::move(bytes), piece, std::max(kHeldAfterNs, 4 * pieceLineNs)});
    }
    m_jobReady.notify_one();
    if (!m_thread.joinable())
        m_thread = std::thread(&SendWriter::Run, this);
    return true;
}

void SendWriter::DropPendingLocked()
{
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

void SendWriter::Write(const Job& job)
{
    using End = serial::CSerialLink::WriteOutcome::End;
    const std::size_t total = job.bytes.size();
    std::size_t offset = 0;
    std::uint64_t sent = 0;
    std::optional<Problem> problem;
    while (offset < total && !m_cancelled.load()) {
        const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(job.pieceSize, total - offset));
        m_pieceStartNs.store(NowNs());
        const serial::CSerialLink::WriteOutcome outcome =
            WriteDataWakeable(&m_link, job.bytes.data() + offset, piece, m_wake.Fd());
        m_pieceStartNs.store(0);
        sent += outcome.sent;
        offset += piece;
        m_done.fetch_add(piece);
        if (outcome.end == End::Interrupted)
            break;  // a cancel, or the link closing under the send
        if (outcome.end == End::TimedOut) {
            problem = Problem{Problem::Kind::TimedOut, 0, 0, 0};
        } else if (outcome.end == End::Failed || outcome.end == End::Refused) {
            problem = Problem{Problem::Kind::Failed, 0, 0, outcome.error};
            break;
        }
    }
    if (problem && !m_cancelled.load()) {
        problem->sent = sent;
        problem->total = total;
        std::lock_guard lock(m_mutex);
        m_problem = problem;
    }
}

}  // namespace datapath
