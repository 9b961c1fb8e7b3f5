// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The received text: bytes in code page 936, kept once for the whole program.
//
// The display pass appends to it, the receive view reads the rows it paints
// and applies the user's edits to it, saving streams it to a file. It is a
// piece table: the text is a sequence of pieces, each a range of an immutable
// backing block, so an edit anywhere in a text of gigabytes moves no bytes, and
// a slice of the text (a snapshot for saving, what an edit removed, for undo)
// costs a copy of a few pieces.
//
// Memory stays flat however long a capture runs: once the blocks held in
// memory pass the memory limit, the oldest of them move to a spill file and
// are read back on demand (scrolling, saving). The spill file lives in a
// disk-backed folder (the user's cache folder, else /var/tmp; /tmp is often
// RAM), is readable by this user only and is unlinked at creation, so it goes
// away with the program even when the program is killed. Spilling writes
// outside the lock, on a thread of the store's own: neither the appender nor a
// reader waits for the disk, unless a writer that outruns the disk asks to
// (WaitForSpillToCatchUp). When the spill file cannot be created or written
// (no such folder, a full disk), nothing is lost: the blocks stay in memory
// and TakeSpillProblem() says why, once; spilling is tried again later.
//
// Beside its bytes, each backing block keeps when they arrived: an arrival
// mark at the offset where each burst's bytes begin, holding the burst's time
// (Append with a time). Bytes stored without a time (what the user types or
// pastes) after timed ones start a mark that says "no time". So the index
// costs a mark (16 bytes) per burst, not per byte; bursts of the same
// millisecond share one. As the marks belong to the block, times follow their
// bytes wherever a piece takes them (a slice, another store, an edit and its
// undo) and go when nothing refers to the bytes any more; the time of a byte
// is a search of the pieces, then one of its block's marks. When a block
// spills, its marks go to the spill file with it, in slots of their own, and
// come back with PrefetchArrivals into a small cache of the store that asks.
// Marks in memory count towards the memory limit, so a trickle of tiny bursts
// spills sooner instead of growing.
//
// A window must not wait for the disk, so it reads with ReadResident, which
// gives bytes only from memory: from blocks still in memory and from a small
// read-back cache of spilled blocks (ReadResidentPart gives what is there and
// names the rest), and arrival times with ResidentArrivals. What is missing
// it asks for with Prefetch (PrefetchArrivals for times), which loads those
// blocks (their marks) into the cache on a thread of the store's own and says
// when it is done. A store that never spills, or is never asked for spilled
// bytes, starts neither thread and makes no file.
//
// Every member function is safe to call from any thread.
#pragma once

#include "datapath/arrival_time.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace datapath {

// A part of the text whose bytes are all of one kind. `simple` bytes are
// 0x20 to 0x7E: one character cell each, never a line break. Every other byte
// (controls, CR and LF, bytes of two-byte characters) is not simple. The
// rendering of received bytes is always simple; other bytes come only from
// what the user types or pastes.
struct TextRun {
    std::size_t length = 0;
    bool simple = true;
};

// Bytes [position, position + length) of a text.
struct ByteRange {
    std::size_t position = 0;
    std::size_t length = 0;
    bool operator==(const ByteRange&) const = default;
};

// When the byte at a position arrived, as far as the store can say from memory.
struct Arrival {
    enum class Kind : std::uint8_t {
        Untimed,   // it has no time: typed or pasted, or there is no byte there
        Received,  // it arrived at `time`
        OnDisk,    // it was received, and its time is in the spill file (PrefetchArrivals)
    };
    Kind kind = Kind::Untimed;
    ArrivalTime time{};
    bool operator==(const Arrival&) const = default;
};

class ReceiveStore;
namespace detail {
struct Piece;
}

// An immutable byte string that shares its bytes with the store it came from.
// Cheap to copy; stays readable whatever happens to the store afterwards.
class TextSlice {
public:
    TextSlice();
    ~TextSlice();
    TextSlice(const TextSlice&);
    TextSlice& operator=(const TextSlice&);
    TextSlice(TextSlice&&) noexcept;
    TextSlice& operator=(TextSlice&&) noexcept;

    std::size_t Size() const;
    bool Empty() const { return Size() == 0; }
    // At most `length` bytes from `position` on; fewer past the end, or when
    // the spill file cannot be read back (then also `ok` is false).
    std::string Read(std::size_t position, std::size_t length, bool* ok = nullptr) const;
    // Passes the bytes in order, a block at a time, to `sink` until it returns
    // false. False when `sink` stopped it or a read of the spill file failed.
    bool ForEachBlock(const std::function<bool(std::string_view)>& sink) const;

private:
    friend class ReceiveStore;
    std::vector<detail::Piece> m_pieces;
    std::size_t m_size = 0;
};

// The spill file's system calls, as the store makes them: each returns what
// its call returns and leaves errno as it does. Tests stand in a disk that
// stalls or fails.
struct SpillCalls {
    // pwrite()
    std::function<long(int fd, const char* data, std::size_t length, std::int64_t offset)> write;
    // pread()
    std::function<long(int fd, char* out, std::size_t length, std::int64_t offset)> read;
    // fallocate(PUNCH_HOLE | KEEP_SIZE): hands the disk space of a range back.
    std::function<int(int fd, std::int64_t offset, std::int64_t length)> punchHole;
};
const SpillCalls& KernelSpillCalls();

class ReceiveStore {
public:
    struct Options {
        // Bytes of text kept in memory before the oldest blocks spill to disk.
        std::size_t memoryLimit = 8 * 1024 * 1024;
        // Folder for the spill file; empty: "tarvik" in $XDG_CACHE_HOME or
        // ~/.cache (made for this user alone when missing), else /var/tmp.
        std::string spillFolder;
        // Size of one backing block, the unit of memory, of spilling and of a read-back.
        std::size_t blockSize = 1024 * 1024;
        SpillCalls spillCalls = KernelSpillCalls();
    };

    ReceiveStore();
    explicit ReceiveStore(Options options);
    ~ReceiveStore();
    ReceiveStore(const ReceiveStore&) = delete;
    ReceiveStore& operator=(const ReceiveStore&) = delete;

    std::size_t Size() const;
    // Bytes that arrived at `arrival`; without one, bytes that have no time.
    void Append(std::string_view bytes, std::optional<ArrivalTime> arrival = std::nullopt);
    void Clear();
    // Replaces the bytes [position, position + length), clamped to the text,
    // with `bytes`, which have no arrival time (or with `slice`, whose bytes
    // keep theirs); returns the bytes it removed, with their times.
    TextSlice Replace(std::size_t position, std::size_t length, std::string_view bytes);
    TextSlice Replace(std::size_t position, std::size_t length, const TextSlice& slice);

    // At most `length` bytes from `position` on (see TextSlice::Read).
    std::string Read(std::size_t position, std::size_t length, bool* ok = nullptr) const;
    TextSlice Slice(std::size_t position, std::size_t length) const;
    // Without touching the disk: `out` becomes the bytes of [position,
    // position + length), clamped to the text, and it returns true when every
    // one of them is in memory or in the read-back cache. Otherwise it returns
    // false and leaves `out` as it was.
    bool ReadResident(std::size_t position, std::size_t length, std::string& out) const;
    // As much of the same as is in memory or in the read-back cache, without
    // touching the disk either: `out` becomes the bytes of the range, a zero
    // byte in place of each that is not, and `missing` the ranges of those, in
    // order and apart. True when none is missing.
    bool ReadResidentPart(std::size_t position, std::size_t length, std::string& out,
                          std::vector<ByteRange>& missing) const;
    // When the byte at `position` arrived, without touching the disk.
    Arrival ResidentArrival(std::size_t position) const;
    // The same for every one of `positions` (a row's first byte each, for
    // instance), into `out`, which is as long: under one lock, without
    // allocating, a search of the pieces and one of a block's marks each.
    // True when none is OnDisk.
    bool ResidentArrivals(std::span<const std::size_t> positions, std::span<Arrival> out) const;
    // Loads the spilled bytes of [position, position + length), including those
    // of blocks that came from another store in a slice, into the read-back
    // cache, then calls `done` on the store's fetching thread; at once, on the
    // calling thread, when there is nothing to load. A range a read fails in
    // stays missing; `done` is called all the same. The cache keeps the blocks
    // of the last few fetches, and at least all of the last one. Fetches not
    // done when the store goes are dropped without a call.
    void Prefetch(std::size_t position, std::size_t length, std::function<void()> done) const;
    // Loads the arrival marks of the spilled blocks that the bytes of
    // [position, position + length) lie in into the cache, as Prefetch loads
    // bytes and with the same rules (marks a read fails for stay OnDisk); the
    // cache keeps the marks of the last fetch's blocks and of a few more.
    void PrefetchArrivals(std::size_t position, std::size_t length, std::function<void()> done) const;
    TextSlice Snapshot() const { return Slice(0, SIZE_MAX); }
    std::string Flatten() const { return Read(0, SIZE_MAX); }
    // The text from `position` on as runs of one kind, adjacent runs of the
    // same kind merged. Costs the number of pieces from there on, not the
    // size of the text.
    std::vector<TextRun> Runs(std::size_t position = 0) const;

    // How many pieces the text is made of: what reading, finding and editing
    // it cost beyond its bytes. Text that arrives after text it continues
    // extends its piece rather than adding one.
    std::size_t PieceCount() const;
    // Bytes of backing blocks held in memory, and bytes moved to the spill file.
    std::size_t MemoryBytes() const;
    std::size_t SpilledBytes() const;
    // Bytes of the arrival marks of this store's blocks that are in memory.
    std::size_t ArrivalMemoryBytes() const;
    // Why spilling failed ("No space left on device: /home/u/.cache/tarvik"),
    // the first time it is asked after a failure; empty otherwise.
    std::string TakeSpillProblem();
    // Waits until the spiller has moved every block it can for now and handed
    // back the space of blocks that went (tests and benchmarks).
    void WaitForSpill() const;
    // For a writer that may outrun the disk (a flood of received bytes): waits
    // while the blocks in memory pass twice the memory limit and the spiller is
    // moving them out, so memory stays bounded. Returns at once otherwise, when
    // spilling fails, and as soon as `stop` is requested: a disk that stalls
    // must not hold up the writer's owner when it stops the writer. Never call
    // it with a lock held that a window waits on.
    void WaitForSpillToCatchUp(std::stop_token stop = {}) const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace datapath
