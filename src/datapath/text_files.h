// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The terminal's two text files, as bytes: the send file, loaded on a thread
// of its own so that a slow or huge file never holds up the caller, and the
// file of received text, replaced in one step.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "system/unique_fd.h"

namespace datapath {

// Loads a send file: every byte, CR LF read as LF, other bytes as they are.
//
// Only a regular file is read. Anything else (a FIFO, which would wait for a
// writer; a device such as /dev/zero, which never ends; a socket; a
// directory) is refused from its metadata before it is opened, and so is a
// file larger than kMaxFileSize. The file is read in pieces so that progress
// shows and a cancel takes effect between pieces; the text takes about the
// file's size in memory, nothing more.
//
// Start, Cancel and TakeResult belong to one thread; Busy and CurrentProgress
// may be read from any.
class SendFileLoader {
public:
    static constexpr std::uint64_t kMaxFileSize = std::uint64_t{256} * 1024 * 1024;

    // What a path names, when it is not a regular file.
    enum class FileKind { Directory, Fifo, CharacterDevice, BlockDevice, Socket, Other };
    struct Result {
        enum class Status {
            Loaded,
            NotRegularFile,  // `kind` says what it is instead
            TooLarge,        // `size` is its size, or as much of it as was read
            Unreadable,      // `error` is the errno
            Cancelled,
        };
        Status status = Status::Cancelled;
        std::string bytes;  // the send text, when Loaded
        FileKind kind = FileKind::Other;
        std::uint64_t size = 0;
        int error = 0;
    };
    struct Progress {
        std::uint64_t read = 0;
        std::uint64_t total = 0;  // the file's size once known
        bool busy = false;
    };

    SendFileLoader() = default;
    ~SendFileLoader();
    SendFileLoader(const SendFileLoader&) = delete;
    SendFileLoader& operator=(const SendFileLoader&) = delete;

    // Starts loading `path`; a load still running is cancelled first.
    void Start(std::string path);
    // Ends a running load at once: its result is Cancelled from now on. It is
    // not waited for: its thread, which may be held by a disk that does not
    // answer, stops at its next piece and leaves nothing behind. Harmless when
    // none runs.
    void Cancel();
    bool Busy() const;
    Progress CurrentProgress() const;
    // The result of the last load once it has ended, taken once.
    std::optional<Result> TakeResult();

private:
    // One load, shared with its thread, which may outlive the loader.
    struct Job {
        std::atomic<bool> busy{true};
        std::atomic<bool> cancelled{false};
        std::atomic<std::uint64_t> read{0};
        std::atomic<std::uint64_t> total{0};
        std::mutex mutex;
        std::optional<Result> result;  // guarded by mutex
    };
    static void Run(const std::shared_ptr<Job>& job, const std::string& path);
    static Result Load(Job& job, const std::string& path);

    std::shared_ptr<Job> m_job;       // the last load started, until its result is taken
    std::optional<Result> m_result;   // of a load cancelled, until taken
};

// A file opened for reading because it is a regular one, or why it was not.
struct RegularFile {
    sys::UniqueFd fd;  // open when the file is
    std::uint64_t size = 0;
    SendFileLoader::Result refusal;  // NotRegularFile or Unreadable, when it is not open
};
// Opens `path` for reading when it names a regular file, refusing anything
// else as the send file loader does: from its metadata before it is opened,
// and again from the open descriptor's, so that opening never waits for a
// FIFO's writer or acts on a device.
RegularFile OpenRegularFile(const std::string& path);

// The new contents of a file, passed block by block to `write` until it
// returns false; false when the contents could not all be given.
using BlockSink = std::function<bool(std::string_view)>;
using BlockSource = std::function<bool(const BlockSink& write)>;

// Replaces the file at `path` with exactly the bytes of `contents`, so a text
// of any size is written without a copy of it in memory. The old file stays
// whole until the new one is complete: the bytes go to a temporary file
// beside it, which then takes its name. Returns 0, or the errno of the step
// that failed (ENOSPC for a full disk; EIO when the source failed), with
// nothing left behind.
int ReplaceFileContents(const std::string& path, const BlockSource& contents);
int ReplaceFileContents(const std::string& path, const std::string& bytes);

}  // namespace datapath
