// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// A file sent as it is: read on a thread of its own, a block at a time, into
// a queue of at most kBlocksAhead blocks, which the writer empties as the
// device takes the bytes. A file of any size costs the same few blocks of
// memory; a device slower than the disk simply leaves the reader waiting
// for room.
//
// What is read is the file as it was when it was opened, up to the size it
// had then: bytes appended meanwhile are not sent. Only a regular file is
// read, refused otherwise as the send file loader refuses it
// (OpenRegularFile). The stream opens the file on its own thread, so that a
// disk that does not answer holds up nobody; its failure, if any, is there
// to read once Take has said Failed.
//
// The handle may go at any time: its reader then stops at its next block, or
// is left behind, alone, if the disk holds it in a read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "datapath/byte_source.h"
#include "datapath/text_files.h"

namespace datapath {

class FileStream final : public ByteSource {
public:
    static constexpr std::size_t kBlockSize = 256 * 1024;
    static constexpr std::size_t kBlocksAhead = 4;
    // The most bytes read and not yet taken at any one time.
    static constexpr std::size_t kMaxAhead = kBlockSize * kBlocksAhead;

    // Starts opening and reading `path`.
    explicit FileStream(std::string path);
    ~FileStream() override;
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

    const std::string& Path() const { return m_path; }

    Next Take(std::string& bytes, int wakeFd) override;
    std::uint64_t Size() const override;

    struct Progress {
        std::uint64_t read = 0;     // bytes read from the file so far
        std::size_t ahead = 0;      // of those, read but not yet taken
        std::size_t mostAhead = 0;  // the most that ever were
    };
    Progress CurrentProgress() const;
    // Why the file could not be read (NotRegularFile or Unreadable), once
    // Take has said Failed; nothing before, so a send cancelled before it
    // came to the failure has nothing to tell.
    std::optional<SendFileLoader::Result> Failure() const;

private:
    struct Shared;
    static void Read(const std::shared_ptr<Shared>& shared, const std::string& path);

    const std::string m_path;
    std::shared_ptr<Shared> m_shared;  // with the reader, which may outlive the handle
};

}  // namespace datapath
