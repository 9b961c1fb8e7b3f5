// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "datapath/file_stream.h"

#include "system/may_block.h"
#include "system/thread_name.h"
#include "system/wake.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace datapath {
namespace {

using Status = SendFileLoader::Result::Status;

SendFileLoader::Result Unreadable(int error)
{
    SendFileLoader::Result result;
    result.status = Status::Unreadable;
    result.error = error;
    return result;
}

// Fills `block` from `fd`, or as much of it as the file still holds (the
// block is cut to that); 0, or the errno of the read that failed.
int ReadBlock(int fd, std::string& block)
{
    std::size_t filled = 0;
    while (filled < block.size()) {
        const ssize_t n = ::read(fd, block.data() + filled, block.size() - filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        filled += static_cast<std::size_t>(n);
    }
    block.resize(filled);
    return 0;
}

}  // namespace

struct FileStream::Shared {
    std::mutex mutex;              // guards the members below up to `ready`
    std::condition_variable room;  // the reader waits here for room in the queue
    std::deque<std::string> blocks;
    std::size_t ahead = 0;
    std::size_t mostAhead = 0;
    std::uint64_t read = 0;
    std::uint64_t size = 0;
    bool ended = false;  // every byte is queued, or the reader failed
    std::optional<SendFileLoader::Result> failure;
    bool failureTaken = false;  // Take has said Failed
    bool abandoned = false;     // the handle went: the reader is to stop
    sys::Wake ready;            // a block was queued, or the reader ended
};

FileStream::FileStream(std::string path) : m_path(std::move(path)), m_shared(std::make_shared<Shared>())
{
    std::thread(&FileStream::Read, m_shared, m_path).detach();
}

FileStream::~FileStream()
{
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->abandoned = true;
        m_shared->blocks.clear();
        m_shared->ahead = 0;
    }
    m_shared->room.notify_all();
}

void FileStream::Read(const std::shared_ptr<Shared>& shared, const std::string& path)
{
    sys::NameThisThread("tarvik-stream");
    Shared& s = *shared;
    auto end = [&s](std::optional<SendFileLoader::Result> failure) {
        {
            std::lock_guard lock(s.mutex);
            s.ended = true;
            s.failure = std::move(failure);
        }
        s.ready.Signal();
    };
    RegularFile file = OpenRegularFile(path);
    if (file.fd.get() < 0)
        return end(file.refusal);
    {
        std::lock_guard lock(s.mutex);
        s.size = file.size;
    }
    std::uint64_t left = file.size;
    while (left > 0) {
        {
            std::unique_lock lock(s.mutex);
            s.room.wait(lock, [&s] { return s.abandoned || s.blocks.size() < kBlocksAhead; });
            if (s.abandoned)
                return;
        }
        std::string block(static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, left)), '\0');
        if (const int error = ReadBlock(file.fd.get(), block); error != 0)
            return end(Unreadable(error));
        if (block.empty())
            break;  // the file is shorter now than it was when opened
        left -= block.size();
        {
            std::lock_guard lock(s.mutex);
            if (s.abandoned)
                return;
            s.read += block.size();
            s.ahead += block.size();
            s.mostAhead = std::max(s.mostAhead, s.ahead);
            s.blocks.push_back(std::move(block));
        }
        s.ready.Signal();
    }
    end(std::nullopt);
}

ByteSource::Next FileStream::Take(std::string& bytes, int wakeFd)
{
    TARVIK_ASSERT_MAY_BLOCK();
    Shared& s = *m_shared;
    for (;;) {
        // Emptied before the look, so that a block queued after it wakes the poll.
        s.ready.Drain();
        {
            std::lock_guard lock(s.mutex);
            if (!s.blocks.empty()) {
                bytes = std::move(s.blocks.front());
                s.blocks.pop_front();
                s.ahead -= bytes.size();
                s.room.notify_one();
                return Next::Bytes;
            }
            if (s.ended) {
                s.failureTaken = s.failure.has_value();
                return s.failure ? Next::Failed : Next::End;
            }
        }
        pollfd fds[2] = {{s.ready.Fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        // Without an eventfd of its own the stream looks again now and then.
        const int n = ::poll(fds, 2, s.ready.Valid() ? -1 : 10);
        if (n > 0 && (fds[1].revents & POLLIN) != 0)
            return Next::Woken;
    }
}

std::uint64_t FileStream::Size() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->size;
}

FileStream::Progress FileStream::CurrentProgress() const
{
    std::lock_guard lock(m_shared->mutex);
    return {m_shared->read, m_shared->ahead, m_shared->mostAhead};
}

std::optional<SendFileLoader::Result> FileStream::Failure() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->failureTaken ? m_shared->failure : std::nullopt;
}

}  // namespace datapath
