// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "datapath/text_files.h"

#include "system/thread_name.h"
#include "system/unique_fd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace datapath {
namespace {

using Result = SendFileLoader::Result;
using Status = Result::Status;
using FileKind = SendFileLoader::FileKind;

// Bytes per read: a cancel waits for one read at most.
constexpr std::size_t kPieceSize = 1024 * 1024;

FileKind KindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return FileKind::Directory;
    if (S_ISFIFO(mode))
        return FileKind::Fifo;
    if (S_ISCHR(mode))
        return FileKind::CharacterDevice;
    if (S_ISBLK(mode))
        return FileKind::BlockDevice;
    if (S_ISSOCK(mode))
        return FileKind::Socket;
    return FileKind::Other;
}

Result Refusal(Status status, int error = 0)
{
    Result result;
    result.status = status;
    result.error = error;
    return result;
}

// Why a file that is not a regular one is refused, or nothing.
std::optional<Result> RefuseUnlessRegular(const struct stat& info)
{
    if (S_ISREG(info.st_mode))
        return std::nullopt;
    Result result = Refusal(Status::NotRegularFile);
    result.kind = KindOf(info.st_mode);
    return result;
}

Result TooLarge(std::uint64_t size)
{
    Result result = Refusal(Status::TooLarge);
    result.size = size;
    return result;
}

// The text's line ends: every CR LF pair becomes LF, in place.
void CrLfToLf(std::string& bytes)
{
    std::size_t out = 0;
    for (std::size_t in = 0; in < bytes.size(); ++in) {
        if (bytes[in] == '\r' && in + 1 < bytes.size() && bytes[in + 1] == '\n')
            continue;
        bytes[out++] = bytes[in];
    }
    bytes.resize(out);
}

}  // namespace

SendFileLoader::~SendFileLoader() { Cancel(); }

void SendFileLoader::Start(std::string path)
{
    Cancel();
    m_result.reset();
    m_job = std::make_shared<Job>();
    std::thread(&SendFileLoader::Run, m_job, std::move(path)).detach();
}

void SendFileLoader::Cancel()
{
    if (!m_job || !m_job->busy.load())
        return;
    m_job->cancelled.store(true);
    m_job.reset();
    m_result = Refusal(Status::Cancelled);
}

bool SendFileLoader::Busy() const { return m_job && m_job->busy.load(); }

SendFileLoader::Progress SendFileLoader::CurrentProgress() const
{
    if (!m_job)
        return {};
    return {m_job->read.load(), m_job->total.load(), m_job->busy.load()};
}

std::optional<SendFileLoader::Result> SendFileLoader::TakeResult()
{
    if (!m_job)
        return std::exchange(m_result, std::nullopt);
    if (m_job->busy.load())
        return std::nullopt;
    std::optional<Result> result;
    {
        std::lock_guard lock(m_job->mutex);
        result = std::exchange(m_job->result, std::nullopt);
    }
    m_job.reset();
    return result;
}

void SendFileLoader::Run(const std::shared_ptr<Job>& job, const std::string& path)
{
    sys::NameThisThread("tarvik-load");
    Result result = Load(*job, path);
    if (job->cancelled.load())
        result = Refusal(Status::Cancelled);
    {
        std::lock_guard lock(job->mutex);
        job->result = std::move(result);
    }
    job->busy.store(false);
}

RegularFile OpenRegularFile(const std::string& path)
{
    auto refused = [](Result refusal) { return RegularFile{sys::UniqueFd(), 0, std::move(refusal)}; };
    // The metadata first: opening a FIFO waits for a writer, and opening a
    // device may already act on it.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return refused(Refusal(Status::Unreadable, errno));
    if (auto refusal = RefuseUnlessRegular(info))
        return refused(*refusal);
    // O_NONBLOCK: should the path have become a FIFO since, opening it does
    // not wait, and the second look refuses it.
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0)
        return refused(Refusal(Status::Unreadable, errno));
    if (::fstat(fd.get(), &info) != 0)
        return refused(Refusal(Status::Unreadable, errno));
    if (auto refusal = RefuseUnlessRegular(info))
        return refused(*refusal);
    return RegularFile{std::move(fd), static_cast<std::uint64_t>(info.st_size), {}};
}

SendFileLoader::Result SendFileLoader::Load(Job& job, const std::string& path)
{
    RegularFile file = OpenRegularFile(path);
    if (file.fd.get() < 0)
        return file.refusal;
    if (file.size > kMaxFileSize)
        return TooLarge(file.size);
    const int fd = file.fd.get();
    job.total.store(file.size);

    Result result;
    result.status = Status::Loaded;
    std::string& bytes = result.bytes;
    bytes.reserve(static_cast<std::size_t>(file.size));
    std::vector<char> piece(kPieceSize);
    for (;;) {
        if (job.cancelled.load())
            return Refusal(Status::Cancelled);
        const ssize_t n = ::read(fd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Refusal(Status::Unreadable, errno);
        if (n == 0)
            break;
        // The file may have grown since its size was read.
        if (bytes.size() + static_cast<std::size_t>(n) > kMaxFileSize)
            return TooLarge(bytes.size() + static_cast<std::size_t>(n));
        bytes.append(piece.data(), static_cast<std::size_t>(n));
        job.read.store(bytes.size());
    }
    CrLfToLf(bytes);
    return result;
}

// ---- Replacing a file ----

namespace {

// A new file beside `path` that no one else has, created with the mode a new
// file gets (0666 less the umask); -1 and errno when there is none.
int CreateTemporaryBeside(const std::string& path, std::string& name)
{
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

int WriteAll(int fd, std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A short write is followed by one that says why (ENOSPC, EFBIG, ...).
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

int ReplaceFileContents(const std::string& path, const std::string& bytes)
{
    return ReplaceFileContents(path, [&](const BlockSink& write) { return write(bytes); });
}

int ReplaceFileContents(const std::string& path, const BlockSource& contents)
{
    std::string temporary;
    const int fd = CreateTemporaryBeside(path, temporary);
    if (fd < 0)
        return errno;
    int error = 0;
    const bool complete = contents([&](std::string_view block) {
        error = WriteAll(fd, block);
        return error == 0;
    });
    if (error == 0 && !complete)
        error = EIO;
    // The file keeps the permissions it had.
    struct stat old {};
    if (error == 0 && ::stat(path.c_str(), &old) == 0 && ::fchmod(fd, old.st_mode & 07777) != 0)
        error = errno;
    // Some file systems find the disk full only when the data goes out.
    if (error == 0 && ::fdatasync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0)
        ::unlink(temporary.c_str());
    return error;
}

}  // namespace datapath
