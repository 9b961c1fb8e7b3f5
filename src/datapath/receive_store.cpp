// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "datapath/receive_store.h"

#include "system/errno_text.h"
#include "system/may_block.h"
#include "system/thread_name.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <iterator>
#include <linux/falloc.h>
#include <list>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

// Locking. The store's mutex guards the piece list, the open block and the
// spiller's bookkeeping; it is never held across a disk write or a read-back.
// Each block has a small mutex of its own for the one change it ever sees, from
// memory to the spill file, so a reader holding a piece can read its bytes
// without the store. Order: store, then block; never the other way round.
// The read-back cache has a mutex of its own, never held across a read of the
// disk; it is taken with none held, or with the store's held (finding arrival
// times), and a block's may be taken inside it: store, cache, block.
// A spilled block that goes only queues its slot and tells the spiller, which
// takes the store's mutex: so no spilled block may go with that mutex held,
// and the disk space is handed back on the spiller's thread, never on the
// thread that clears the text.

namespace datapath {

namespace detail {

// Figures shared by a store and every block it made: blocks may outlive the
// store inside slices.
struct Accounting {
    std::atomic<std::size_t> memory{0};
    std::atomic<std::size_t> spilled{0};
    std::atomic<std::size_t> marks{0};  // arrival marks of blocks in memory
};

// Where the bytes of one arrival time begin in a block.
struct ArrivalMark {
    std::size_t offset = 0;
    std::int64_t milliseconds = 0;  // since the epoch, or kUntimed
};
using Marks = std::vector<ArrivalMark>;

constexpr std::int64_t kUntimed = INT64_MIN;

// The arrival of the byte at `offset` of a block that has `marks`.
Arrival ArrivalIn(const Marks& marks, std::size_t offset)
{
    const auto after = std::upper_bound(marks.begin(), marks.end(), offset,
                                        [](std::size_t at, const ArrivalMark& mark) { return at < mark.offset; });
    if (after == marks.begin() || std::prev(after)->milliseconds == kUntimed)
        return {};
    return {Arrival::Kind::Received, ArrivalTime(std::chrono::milliseconds(std::prev(after)->milliseconds))};
}

// How a block that goes tells the spiller that its slot waits to have its
// disk space handed back. The store sets `notify` while it lives and clears it
// before its spiller ends, so blocks that outlive the store in slices tell
// nobody: their slots keep their space until the unlinked file is closed.
struct ReleaseNotice {
    std::mutex mutex;
    std::function<void()> notify;

    void Send()
    {
        std::lock_guard lock(mutex);
        if (notify)
            notify();
    }
    void Withdraw()
    {
        std::lock_guard lock(mutex);
        notify = nullptr;
    }
};

// The spill file, in slots of one block each; a slot whose block is gone is
// reused before the file grows, once the spiller has handed its space back.
class SpillFile {
public:
    SpillFile(int fd, std::size_t slotSize, const SpillCalls& calls, std::shared_ptr<ReleaseNotice> notice)
        : m_fd(fd), m_slotSize(slotSize), m_calls(calls), m_notice(std::move(notice))
    {
    }
    ~SpillFile() { ::close(m_fd); }
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;

    std::size_t SlotSize() const { return m_slotSize; }

    std::size_t TakeSlot()
    {
        std::lock_guard lock(m_mutex);
        if (m_free.empty())
            return m_next++;
        const std::size_t slot = m_free.back();
        m_free.pop_back();
        return slot;
    }

    // On whatever thread lets go of the slot's block (the window's, on a
    // clear): only queues it, for the spiller to punch.
    void ReleaseSlot(std::size_t slot)
    {
        {
            std::lock_guard lock(m_mutex);
            m_released.push_back(slot);
        }
        m_notice->Send();
    }

    // The spiller thread: hands the disk space of the released slots back and
    // only then lets them be taken again. Where the file system cannot punch
    // holes, the slots are still reused.
    void PunchReleased()
    {
        TARVIK_ASSERT_MAY_BLOCK();
        std::vector<std::size_t> released;
        {
            std::lock_guard lock(m_mutex);
            released.swap(m_released);
        }
        for (const std::size_t slot : released)
            [[maybe_unused]] const int punched = m_calls.punchHole(m_fd, Offset(slot), static_cast<off_t>(m_slotSize));
        std::lock_guard lock(m_mutex);
        m_free.insert(m_free.end(), released.begin(), released.end());
    }

    // 0, or the errno of the write that failed.
    int Write(std::size_t slot, const char* data, std::size_t length) const
    {
        TARVIK_ASSERT_MAY_BLOCK();
        off_t offset = Offset(slot);
        while (length > 0) {
            const long n = m_calls.write(m_fd, data, length, offset);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return n < 0 ? errno : EIO;
            data += n;
            length -= static_cast<std::size_t>(n);
            offset += n;
        }
        return 0;
    }

    bool Read(std::size_t slot, std::size_t position, char* out, std::size_t length) const
    {
        TARVIK_ASSERT_MAY_BLOCK();
        off_t offset = Offset(slot) + static_cast<off_t>(position);
        while (length > 0) {
            const long n = m_calls.read(m_fd, out, length, offset);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            out += n;
            length -= static_cast<std::size_t>(n);
            offset += n;
        }
        return true;
    }

private:
    off_t Offset(std::size_t slot) const { return static_cast<off_t>(slot * m_slotSize); }

    const int m_fd;
    const std::size_t m_slotSize;
    const SpillCalls m_calls;
    const std::shared_ptr<ReleaseNotice> m_notice;
    std::mutex m_mutex;
    std::vector<std::size_t> m_released;  // blocks gone, space not yet handed back
    std::vector<std::size_t> m_free;
    std::size_t m_next = 0;
};

// A backing block. Bytes that a piece refers to never change; the block is
// filled while it is the store's open block and only then, and moves at most
// once, from memory to the spill file.
class Block {
public:
    Block(std::size_t capacity, std::shared_ptr<Accounting> accounting)
        : m_capacity(capacity), m_accounting(std::move(accounting)),
          m_memory(std::make_shared_for_overwrite<char[]>(capacity))
    {
        m_accounting->memory += m_capacity;
    }

    ~Block()
    {
        if (m_memory) {
            m_accounting->memory -= m_capacity;
            m_accounting->marks -= MarkBytes(m_marks);
        } else {
            m_accounting->spilled -= m_spilledLength;
            m_file->ReleaseSlot(m_slot);
            for (const std::size_t slot : m_markSlots)
                m_file->ReleaseSlot(slot);
        }
    }

    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    // Where the store writes while the block is open (it never spills then).
    char* OpenData() const { return m_memory.get(); }

    // While the block is open: the bytes written from `offset` on arrived at
    // `arrival`, or have no time. Called before they are written.
    void MarkArrival(std::size_t offset, std::optional<ArrivalTime> arrival)
    {
        const std::int64_t milliseconds = arrival ? arrival->time_since_epoch().count() : kUntimed;
        std::lock_guard lock(m_mutex);
        // No marks: no times. A mark that says what the last one says adds nothing.
        if (m_marks.empty() ? milliseconds == kUntimed : m_marks.back().milliseconds == milliseconds)
            return;
        const std::size_t before = MarkBytes(m_marks);
        m_marks.push_back({offset, milliseconds});
        m_accounting->marks += MarkBytes(m_marks) - before;
    }

    // The block is full: its marks keep no room for more.
    void Seal()
    {
        std::lock_guard lock(m_mutex);
        const std::size_t before = MarkBytes(m_marks);
        m_marks.shrink_to_fit();
        m_accounting->marks -= before - MarkBytes(m_marks);
    }

    // When the byte at `offset` arrived; OnDisk when its marks are in the spill file.
    Arrival ArrivalAt(std::size_t offset) const
    {
        std::lock_guard lock(m_mutex);
        if (!m_markSlots.empty())
            return {Arrival::Kind::OnDisk, {}};
        return ArrivalIn(m_marks, offset);
    }

    bool MarksOnDisk() const
    {
        std::lock_guard lock(m_mutex);
        return !m_markSlots.empty();
    }

    // A sealed block's marks, for the spiller: they stay as they are until it
    // moves them out (MovedToFile).
    std::span<const ArrivalMark> SealedMarks() const
    {
        std::lock_guard lock(m_mutex);
        return m_marks;
    }

    // The marks of a block that spilled with them, read back from the file.
    bool ReadMarks(Marks& out) const
    {
        std::shared_ptr<SpillFile> file;
        std::vector<std::size_t> slots;
        {
            std::lock_guard lock(m_mutex);
            file = m_file;
            slots = m_markSlots;
            out.resize(m_markCount);
        }
        char* data = reinterpret_cast<char*>(out.data());
        const std::size_t length = out.size() * sizeof(ArrivalMark);
        for (std::size_t i = 0; i < slots.size(); ++i) {
            const std::size_t at = i * file->SlotSize();
            if (!file->Read(slots[i], 0, data + at, std::min(file->SlotSize(), length - at)))
                return false;
        }
        return true;
    }

    // The block's memory while it has it; holding it keeps it readable.
    std::shared_ptr<const char[]> Memory() const
    {
        std::lock_guard lock(m_mutex);
        return m_memory;
    }

    bool Read(std::size_t position, std::size_t length, char* out) const
    {
        std::shared_ptr<const char[]> memory;
        std::shared_ptr<SpillFile> file;
        std::size_t slot = 0;
        {
            std::lock_guard lock(m_mutex);
            memory = m_memory;
            file = m_file;
            slot = m_slot;
        }
        if (memory) {
            std::memcpy(out, memory.get() + position, length);
            return true;
        }
        return file->Read(slot, position, out, length);
    }

    // The first `length` bytes now live in `slot` of `file`, the marks in `markSlots`.
    void MovedToFile(std::shared_ptr<SpillFile> file, std::size_t slot, std::size_t length,
                     std::vector<std::size_t> markSlots)
    {
        std::shared_ptr<char[]> released;
        Marks releasedMarks;
        {
            std::lock_guard lock(m_mutex);
            m_file = std::move(file);
            m_slot = slot;
            m_spilledLength = length;
            m_markSlots = std::move(markSlots);
            m_markCount = m_marks.size();
            released = std::move(m_memory);
            releasedMarks.swap(m_marks);
        }
        m_accounting->memory -= m_capacity;
        m_accounting->marks -= MarkBytes(releasedMarks);
        m_accounting->spilled += length;
    }

    std::size_t Capacity() const { return m_capacity; }
    bool InMemory() const { return Memory() != nullptr; }

private:
    static std::size_t MarkBytes(const Marks& marks) { return marks.capacity() * sizeof(ArrivalMark); }

    const std::size_t m_capacity;
    const std::shared_ptr<Accounting> m_accounting;
    mutable std::mutex m_mutex;
    std::shared_ptr<char[]> m_memory;
    Marks m_marks;  // in order of offset; while the block is in memory
    std::shared_ptr<SpillFile> m_file;
    std::size_t m_slot = 0;
    std::size_t m_spilledLength = 0;
    std::vector<std::size_t> m_markSlots;  // spilled: the slots of the marks, in order
    std::size_t m_markCount = 0;
};

// A range of a block, placed in a text (or in a slice, counting from 0). All
// its bytes are of one kind.
struct Piece {
    std::shared_ptr<Block> block;
    std::size_t offset = 0;  // in the block
    std::size_t length = 0;
    std::size_t start = 0;  // in the text
    bool simple = true;

    std::size_t End() const { return start + length; }
};

}  // namespace detail

namespace {

using detail::Accounting;
using detail::ArrivalIn;
using detail::ArrivalMark;
using detail::Block;
using detail::Marks;
using detail::Piece;
using detail::ReleaseNotice;
using detail::SpillFile;
using Pieces = std::vector<Piece>;

// A disk that just failed is not asked again before this.
constexpr auto kSpillRetryDelay = std::chrono::seconds(10);

// Spilled blocks the read-back cache keeps beyond those of the last fetch:
// enough for a view scrolling back and forth across a block boundary.
constexpr std::size_t kReadBackBlocks = 4;

bool SameBlock(const std::weak_ptr<Block>& a, const std::shared_ptr<Block>& b)
{
    return !a.owner_before(b) && !b.owner_before(a);
}

bool IsSimple(char ch)
{
    const auto byte = static_cast<unsigned char>(ch);
    return byte >= 0x20 && byte <= 0x7E;
}

// Length of the run of bytes of one kind at the front of `bytes` (not empty).
std::size_t RunLength(std::string_view bytes)
{
    const bool simple = IsSimple(bytes.front());
    std::size_t length = 1;
    while (length < bytes.size() && IsSimple(bytes[length]) == simple)
        ++length;
    return length;
}

// Index of the piece that holds `position`; pieces.size() when none does.
std::size_t FindPiece(const Pieces& pieces, std::size_t position)
{
    auto after = std::upper_bound(pieces.begin(), pieces.end(), position,
                                  [](std::size_t at, const Piece& piece) { return at < piece.start; });
    if (after == pieces.begin() || position >= std::prev(after)->End())
        return pieces.size();
    return static_cast<std::size_t>(std::prev(after) - pieces.begin());
}

// Makes `position` a piece boundary; the index of the piece that starts there.
std::size_t SplitAt(Pieces& pieces, std::size_t position)
{
    const std::size_t index = FindPiece(pieces, position);
    if (index == pieces.size() || pieces[index].start == position)
        return index;
    Piece tail = pieces[index];
    const std::size_t head = position - tail.start;
    pieces[index].length = head;
    tail.offset += head;
    tail.length -= head;
    tail.start = position;
    pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(index) + 1, std::move(tail));
    return index + 1;
}

// Whether `next` is the bytes right after `piece` in the same block, of its kind.
bool Continues(const Piece& piece, const Piece& next)
{
    return piece.block == next.block && piece.offset + piece.length == next.offset && piece.simple == next.simple;
}

void PushPiece(Pieces& pieces, Piece piece)
{
    if (!pieces.empty() && Continues(pieces.back(), piece)) {
        pieces.back().length += piece.length;
        return;
    }
    piece.start = pieces.empty() ? 0 : pieces.back().End();
    pieces.push_back(std::move(piece));
}

// Joins pieces[index - 1] and pieces[index] when one continues the other.
void JoinAt(Pieces& pieces, std::size_t index)
{
    if (index == 0 || index >= pieces.size() || !Continues(pieces[index - 1], pieces[index]))
        return;
    pieces[index - 1].length += pieces[index].length;
    pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(index));
}

void Renumber(Pieces& pieces, std::size_t from)
{
    std::size_t start = from == 0 ? 0 : pieces[from - 1].End();
    for (std::size_t i = from; i < pieces.size(); ++i) {
        pieces[i].start = start;
        start += pieces[i].length;
    }
}

// The pieces of [position, position + length), which must lie in the text,
// as a text of their own.
Pieces CopyRange(const Pieces& pieces, std::size_t position, std::size_t length)
{
    Pieces range;
    const std::size_t end = position + length;
    for (std::size_t i = FindPiece(pieces, position); i < pieces.size() && pieces[i].start < end; ++i) {
        Piece piece = pieces[i];
        const std::size_t cut = position > piece.start ? position - piece.start : 0;
        piece.offset += cut;
        piece.length = std::min(piece.length - cut, end - (piece.start + cut));
        piece.start = piece.start + cut - position;
        range.push_back(std::move(piece));
    }
    return range;
}

std::size_t TotalLength(const Pieces& pieces) { return pieces.empty() ? 0 : pieces.back().End(); }

// Appends at most `length` bytes from `position` on to `out`.
bool ReadPieces(const Pieces& pieces, std::size_t position, std::size_t length, std::string& out)
{
    const std::size_t total = TotalLength(pieces);
    if (position >= total)
        return true;
    length = std::min(length, total - position);
    out.reserve(out.size() + length);
    for (std::size_t i = FindPiece(pieces, position); i < pieces.size() && length > 0; ++i) {
        const Piece& piece = pieces[i];
        const std::size_t skip = position > piece.start ? position - piece.start : 0;
        const std::size_t take = std::min(piece.length - skip, length);
        const std::size_t at = out.size();
        out.resize(at + take);
        if (!piece.block->Read(piece.offset + skip, take, out.data() + at)) {
            out.resize(at);
            return false;
        }
        length -= take;
    }
    return true;
}

bool VisitPieces(const Pieces& pieces, const std::function<bool(std::string_view)>& sink)
{
    std::string buffer;
    for (const Piece& piece : pieces) {
        if (const std::shared_ptr<const char[]> memory = piece.block->Memory()) {
            if (!sink(std::string_view(memory.get() + piece.offset, piece.length)))
                return false;
            continue;
        }
        buffer.resize(piece.length);
        if (!piece.block->Read(piece.offset, piece.length, buffer.data()) || !sink(buffer))
            return false;
    }
    return true;
}

std::string Describe(int error, const std::string& folder) { return sys::ErrnoText(error) + ": " + folder; }

// Writes `marks` to slots of their own, which it adds to `slots`; 0, or the
// errno of the write that failed.
int WriteMarks(SpillFile& file, std::span<const ArrivalMark> marks, std::vector<std::size_t>& slots)
{
    const char* data = reinterpret_cast<const char*>(marks.data());
    const std::size_t length = marks.size_bytes();
    for (std::size_t at = 0; at < length; at += file.SlotSize()) {
        slots.push_back(file.TakeSlot());
        if (const int error = file.Write(slots.back(), data + at, std::min(file.SlotSize(), length - at)); error != 0)
            return error;
    }
    return 0;
}

// An open descriptor of a new file in `folder` that has no name, or -errno.
int OpenUnnamedFile(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd >= 0 ? fd : -errno;
    // A file system without unnamed files: a named one (mkstemp makes it 0600), unlinked at once.
    std::string path = folder + "/tarvik-XXXXXX";
    const int named = ::mkostemp(path.data(), O_CLOEXEC);
    if (named < 0)
        return -errno;
    ::unlink(path.c_str());
    return named;
}

struct SpillFolder {
    std::string path;
    std::string parentToCreate;  // created (0700) first when missing, as the folder itself
};

// Where spill files may go, best first. Read once, on the thread that makes
// the store: the environment is not read concurrently with changes to it.
std::vector<SpillFolder> SpillFolders(const std::string& chosen)
{
    if (!chosen.empty())
        return {{chosen, {}}};
    std::string cache;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/')
        cache = xdg;
    else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        cache = std::string(home) + "/.cache";
    std::vector<SpillFolder> folders;
    if (!cache.empty())
        folders.push_back({cache + "/tarvik", cache});
    // Not /tmp: it is often kept in memory, which is what spilling avoids.
    folders.push_back({"/var/tmp", {}});
    return folders;
}

struct OpenedSpill {
    std::shared_ptr<SpillFile> file;
    std::string folder;
    std::string problem;
};

OpenedSpill OpenSpillFile(const std::vector<SpillFolder>& folders, std::size_t slotSize, const SpillCalls& calls,
                          const std::shared_ptr<ReleaseNotice>& notice)
{
    OpenedSpill opened;
    for (const SpillFolder& folder : folders) {
        if (!folder.parentToCreate.empty()) {
            ::mkdir(folder.parentToCreate.c_str(), 0700);
            ::mkdir(folder.path.c_str(), 0700);
        }
        const int fd = OpenUnnamedFile(folder.path);
        if (fd >= 0) {
            opened.file = std::make_shared<SpillFile>(fd, slotSize, calls, notice);
            opened.folder = folder.path;
            opened.problem.clear();
            return opened;
        }
        opened.problem += (opened.problem.empty() ? "" : "; ") + Describe(-fd, folder.path);
    }
    return opened;
}

}  // namespace

const SpillCalls& KernelSpillCalls()
{
    static const SpillCalls calls{
        [](int fd, const char* data, std::size_t length, std::int64_t offset) {
            return static_cast<long>(::pwrite(fd, data, length, offset));
        },
        [](int fd, char* out, std::size_t length, std::int64_t offset) {
            return static_cast<long>(::pread(fd, out, length, offset));
        },
        [](int fd, std::int64_t offset, std::int64_t length) {
            return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length);
        },
    };
    return calls;
}

// ---- TextSlice ----

TextSlice::TextSlice() = default;
TextSlice::~TextSlice() = default;
TextSlice::TextSlice(const TextSlice&) = default;
TextSlice& TextSlice::operator=(const TextSlice&) = default;
TextSlice::TextSlice(TextSlice&&) noexcept = default;
TextSlice& TextSlice::operator=(TextSlice&&) noexcept = default;

std::size_t TextSlice::Size() const { return m_size; }

std::string TextSlice::Read(std::size_t position, std::size_t length, bool* ok) const
{
    std::string out;
    const bool read = ReadPieces(m_pieces, position, length, out);
    if (ok != nullptr)
        *ok = read;
    return out;
}

bool TextSlice::ForEachBlock(const std::function<bool(std::string_view)>& sink) const
{
    return VisitPieces(m_pieces, sink);
}

// ---- ReceiveStore ----

struct ReceiveStore::State {
    explicit State(Options chosen) : options(std::move(chosen)), folders(SpillFolders(options.spillFolder))
    {
        options.blockSize = std::max<std::size_t>(options.blockSize, 1);
        releases->notify = [this] { NoteReleasedSlots(); };
    }

    ~State()
    {
        releases->Withdraw();
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        spillWake.notify_all();
        fetchWake.notify_all();
        if (spiller.joinable())
            spiller.join();
        if (fetcher.joinable())
            fetcher.join();
    }

    // Writes `bytes` into open blocks, marked with their arrival, and calls
    // `onPiece` with a piece per run of one kind.
    template <typename OnPiece>
    void StoreBytes(std::string_view bytes, std::optional<ArrivalTime> arrival, OnPiece onPiece)
    {
        while (!bytes.empty()) {
            if (!open || openUsed == options.blockSize)
                OpenNewBlock();
            const std::size_t take = std::min(bytes.size(), options.blockSize - openUsed);
            open->MarkArrival(openUsed, arrival);
            std::memcpy(open->OpenData() + openUsed, bytes.data(), take);
            for (std::size_t done = 0; done < take;) {
                const std::size_t run = RunLength(bytes.substr(done, take - done));
                onPiece(Piece{open, openUsed + done, run, 0, IsSimple(bytes[done])});
                done += run;
            }
            openUsed += take;
            bytes.remove_prefix(take);
        }
    }

    // The common case of received text: simple bytes that continue the last
    // piece in the open block. No new piece, no reference counting.
    bool ExtendLastPiece(std::string_view bytes, std::optional<ArrivalTime> arrival)
    {
        if (pieces.empty() || !open || bytes.size() > options.blockSize - openUsed)
            return false;
        Piece& last = pieces.back();
        if (last.block != open || last.offset + last.length != openUsed || !last.simple ||
            !std::all_of(bytes.begin(), bytes.end(), IsSimple))
            return false;
        open->MarkArrival(openUsed, arrival);
        std::memcpy(open->OpenData() + openUsed, bytes.data(), bytes.size());
        openUsed += bytes.size();
        last.length += bytes.size();
        return true;
    }

    void OpenNewBlock()
    {
        if (open) {
            open->Seal();
            sealed.push_back(open);
            ForgetFreedBlocks();
        }
        open = std::make_shared<Block>(options.blockSize, accounting);
        openUsed = 0;
        RequestSpillIfDue();
    }

    // Drops the entries of blocks that are gone, at a cost spread over the sealing of blocks.
    void ForgetFreedBlocks()
    {
        if (sealed.size() < forgetAt)
            return;
        std::erase_if(sealed, [](const std::weak_ptr<Block>& block) { return block.expired(); });
        forgetAt = std::max<std::size_t>(64, 2 * sealed.size());
    }

    TextSlice ReplacePieces(std::size_t position, std::size_t length, Pieces inserted)
    {
        position = std::min(position, size);
        length = std::min(length, size - position);
        const std::size_t first = SplitAt(pieces, position);
        const std::size_t last = SplitAt(pieces, position + length);
        const auto begin = pieces.begin() + static_cast<std::ptrdiff_t>(first);
        const auto end = pieces.begin() + static_cast<std::ptrdiff_t>(last);
        TextSlice removed;
        removed.m_pieces.assign(std::make_move_iterator(begin), std::make_move_iterator(end));
        Renumber(removed.m_pieces, 0);
        removed.m_size = length;
        pieces.erase(begin, end);
        const std::size_t insertedLength = TotalLength(inserted);
        const std::size_t insertedCount = inserted.size();
        pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(first), std::make_move_iterator(inserted.begin()),
                      std::make_move_iterator(inserted.end()));
        // Typing, and putting back what an edit removed, continue their neighbours.
        JoinAt(pieces, first + insertedCount);
        JoinAt(pieces, first);
        Renumber(pieces, first > 0 ? first - 1 : 0);
        size = size - length + insertedLength;
        return removed;
    }

    // ---- Spilling (the store's mutex held unless said otherwise) ----

    // What the blocks in memory hold: bytes and arrival marks.
    std::size_t HeldBytes() const { return accounting->memory.load() + accounting->marks.load(); }

    // The memory a writer may fill before it waits for the spiller.
    std::size_t CatchUpLimit() const
    {
        const std::size_t limit = options.memoryLimit;
        return limit > SIZE_MAX / 2 ? SIZE_MAX : std::max(2 * limit, limit + 2 * options.blockSize);
    }

    bool SpillDue() const
    {
        return !sealed.empty() && HeldBytes() > options.memoryLimit && std::chrono::steady_clock::now() >= retryAfter;
    }

    void RequestSpillIfDue()
    {
        if (!SpillDue())
            return;
        spillBusy = true;
        if (!spiller.joinable())
            spiller = std::thread(&State::RunSpiller, this);
        else
            spillWake.notify_one();
    }

    // A block in the spill file went, on any thread but never with the store's
    // mutex held: its slot waits for the spiller.
    void NoteReleasedSlots()
    {
        std::lock_guard lock(mutex);
        releasesWaiting = true;
        spillBusy = true;
        spillWake.notify_one();
    }

    // The spiller thread.
    void RunSpiller()
    {
        sys::NameThisThread("tarvik-spill");
        std::unique_lock lock(mutex);
        while (!stopping) {
            // First, so that the slots are free again before more blocks spill.
            if (std::exchange(releasesWaiting, false)) {
                PunchReleased(lock);
                continue;
            }
            if (SpillDue()) {
                spillBusy = true;
                SpillOldest(lock);
                continue;
            }
            spillBusy = false;
            spillIdle.notify_all();
            spillProgress.notify_all();
            if (std::chrono::steady_clock::now() < retryAfter)
                spillWake.wait_until(lock, retryAfter);
            else
                spillWake.wait(lock);
        }
        spillBusy = false;
        spillIdle.notify_all();
        spillProgress.notify_all();
    }

    void PunchReleased(std::unique_lock<std::mutex>& lock)
    {
        const std::shared_ptr<SpillFile> target = file;
        lock.unlock();
        if (target)
            target->PunchReleased();
        lock.lock();
    }

    // Moves the oldest sealed block still alive to the spill file; writes with the lock released.
    void SpillOldest(std::unique_lock<std::mutex>& lock)
    {
        std::shared_ptr<Block> block = sealed.front().lock();
        sealed.pop_front();
        if (!block)
            return;
        const std::shared_ptr<const char[]> memory = block->Memory();
        const std::span<const ArrivalMark> marks = block->SealedMarks();
        std::shared_ptr<SpillFile> target = file;
        std::string folder = fileFolder;
        lock.unlock();

        std::string problem;
        std::size_t slot = 0;
        std::vector<std::size_t> markSlots;
        if (!target) {
            OpenedSpill opened = OpenSpillFile(folders, options.blockSize, options.spillCalls, releases);
            target = std::move(opened.file);
            folder = std::move(opened.folder);
            problem = std::move(opened.problem);
        }
        if (target) {
            slot = target->TakeSlot();
            int error = target->Write(slot, memory.get(), block->Capacity());
            if (error == 0)
                error = WriteMarks(*target, marks, markSlots);
            if (error != 0) {
                target->ReleaseSlot(slot);
                for (const std::size_t markSlot : std::exchange(markSlots, {}))
                    target->ReleaseSlot(markSlot);
                problem = Describe(error, folder);
            }
        }

        lock.lock();
        if (target && !file) {
            file = target;
            fileFolder = folder;
        }
        if (!problem.empty()) {
            // Nothing is lost: the block stays in memory, first in line for the next try.
            sealed.push_front(block);
            if (!failing)
                spillProblem = std::move(problem);
            failing = true;
            retryAfter = std::chrono::steady_clock::now() + kSpillRetryDelay;
        } else {
            block->MovedToFile(target, slot, block->Capacity(), std::move(markSlots));
            failing = false;
            spillProgress.notify_all();
        }
        // A block that is gone by now goes with the lock released, as its slot is handed back.
        lock.unlock();
        block.reset();
        lock.lock();
    }

    // ---- Reading back (the cache's mutex held unless said otherwise) ----

    // A copy of spilled bytes of a block, [offset, offset + bytes.size()).
    struct ReadBackEntry {
        std::weak_ptr<Block> block;
        std::size_t offset = 0;
        std::string bytes;
        std::uint64_t fetch = 0;  // the fetch that loaded it or found it there
    };
    using ReadBackList = std::list<ReadBackEntry>;  // most recently used first

    ReadBackList::iterator FindReadBack(const Piece& piece)
    {
        for (auto it = readBack.begin(); it != readBack.end(); ++it)
            if (SameBlock(it->block, piece.block) && it->offset <= piece.offset &&
                piece.offset + piece.length <= it->offset + it->bytes.size())
                return it;
        return readBack.end();
    }

    // Appends the piece's bytes to `out` if they are in memory or in the cache.
    bool CopyResident(const Piece& piece, std::string& out)
    {
        if (const std::shared_ptr<const char[]> memory = piece.block->Memory()) {
            out.append(memory.get() + piece.offset, piece.length);
            return true;
        }
        const auto it = FindReadBack(piece);
        if (it == readBack.end())
            return false;
        out.append(it->bytes, piece.offset - it->offset, piece.length);
        readBack.splice(readBack.begin(), readBack, it);
        return true;
    }

    bool IsResident(const Piece& piece) { return piece.block->InMemory() || FindReadBack(piece) != readBack.end(); }

    // The marks of a spilled block, read back.
    struct MarksBackEntry {
        std::weak_ptr<Block> block;
        Marks marks;
        std::uint64_t fetch = 0;
    };
    using MarksBackList = std::list<MarksBackEntry>;  // most recently used first

    MarksBackList::iterator FindMarksBack(const std::shared_ptr<Block>& block)
    {
        return std::find_if(marksBack.begin(), marksBack.end(),
                            [&](const MarksBackEntry& entry) { return SameBlock(entry.block, block); });
    }

    bool MarksResident(const std::shared_ptr<Block>& block)
    {
        return !block->MarksOnDisk() || FindMarksBack(block) != marksBack.end();
    }

    // The store's mutex held: when the byte at `position` arrived. `cache`
    // locks the cache's mutex, the first time a block's marks are on the disk.
    Arrival ArrivalOf(std::size_t position, std::unique_lock<std::mutex>& cache)
    {
        const std::size_t index = FindPiece(pieces, position);
        if (index == pieces.size())
            return {};
        const Piece& piece = pieces[index];
        const std::size_t offset = piece.offset + (position - piece.start);
        const Arrival arrival = piece.block->ArrivalAt(offset);
        if (arrival.kind != Arrival::Kind::OnDisk)
            return arrival;
        if (!cache.owns_lock())
            cache.lock();
        const auto it = FindMarksBack(piece.block);
        return it == marksBack.end() ? arrival : ArrivalIn(it->marks, offset);
    }

    // Bytes not in memory, and spilled blocks whose marks are not.
    struct Fetch {
        Pieces missing;
        std::vector<std::shared_ptr<Block>> markless;
        std::function<void()> done;
    };

    void QueueFetch(Fetch fetch)
    {
        std::lock_guard lock(mutex);
        fetches.push_back(std::move(fetch));
        if (!fetcher.joinable())
            fetcher = std::thread(&State::RunFetcher, this);
        else
            fetchWake.notify_one();
    }

    // The fetching thread; started by the first fetch that has something to load.
    void RunFetcher()
    {
        sys::NameThisThread("tarvik-fetch");
        std::unique_lock lock(mutex);
        for (;;) {
            fetchWake.wait(lock, [this] { return stopping || !fetches.empty(); });
            if (stopping)
                return;
            Fetch fetch = std::move(fetches.front());
            fetches.pop_front();
            lock.unlock();
            if (!fetch.missing.empty())
                LoadIntoCache(fetch.missing);
            if (!fetch.markless.empty())
                LoadMarks(fetch.markless);
            if (fetch.done)
                fetch.done();
            fetch = {};  // blocks that are gone by now go with the lock released
            lock.lock();
        }
    }

    // No lock held. Reads whole blocks, so that rows next to these are there
    // too; only the bytes asked for when the range is scattered over more
    // blocks than the cache keeps.
    void LoadIntoCache(const Pieces& missing)
    {
        std::vector<const Piece*> loads;
        for (const Piece& piece : missing)
            if (std::none_of(loads.begin(), loads.end(), [&](const Piece* p) { return p->block == piece.block; }))
                loads.push_back(&piece);
        const bool wholeBlocks = loads.size() <= kReadBackBlocks;
        if (!wholeBlocks) {
            loads.clear();
            for (const Piece& piece : missing)
                loads.push_back(&piece);
        }
        std::uint64_t fetch = 0;
        {
            std::lock_guard lock(cacheMutex);
            fetch = ++fetchCount;
        }
        for (const Piece* piece : loads)
            LoadPiece(*piece, wholeBlocks, fetch);
        std::lock_guard lock(cacheMutex);
        EvictReadBack(fetch);
    }

    void LoadPiece(const Piece& piece, bool wholeBlock, std::uint64_t fetch)
    {
        {
            std::lock_guard lock(cacheMutex);
            if (piece.block->InMemory())
                return;
            if (const auto it = FindReadBack(piece); it != readBack.end()) {
                it->fetch = fetch;
                readBack.splice(readBack.begin(), readBack, it);
                return;
            }
        }
        ReadBackEntry entry{piece.block, wholeBlock ? 0 : piece.offset, {}, fetch};
        entry.bytes.resize(wholeBlock ? piece.block->Capacity() : piece.length);
        if (!piece.block->Read(entry.offset, entry.bytes.size(), entry.bytes.data()))
            return;
        std::lock_guard lock(cacheMutex);
        readBackBytes += entry.bytes.size();
        readBack.push_front(std::move(entry));
    }

    // No lock held. Evicts only marks: a fetch of marks alone leaves the bytes
    // of the last fetch of bytes where they are.
    void LoadMarks(const std::vector<std::shared_ptr<Block>>& blocks)
    {
        std::uint64_t fetch = 0;
        {
            std::lock_guard lock(cacheMutex);
            fetch = ++fetchCount;
        }
        for (const std::shared_ptr<Block>& block : blocks) {
            {
                std::lock_guard lock(cacheMutex);
                if (const auto it = FindMarksBack(block); it != marksBack.end()) {
                    it->fetch = fetch;
                    marksBack.splice(marksBack.begin(), marksBack, it);
                    continue;
                }
            }
            Marks marks;
            if (!block->ReadMarks(marks))
                continue;
            std::lock_guard lock(cacheMutex);
            marksBack.push_front({block, std::move(marks), fetch});
        }
        std::lock_guard lock(cacheMutex);
        std::size_t others = 0;
        std::erase_if(marksBack, [&](const MarksBackEntry& entry) {
            return entry.block.expired() || (entry.fetch != fetch && ++others > kReadBackBlocks);
        });
    }

    // Keeps every entry of the latest fetch, and others, most recent first,
    // up to a few blocks' worth.
    void EvictReadBack(std::uint64_t latest)
    {
        const std::size_t capacity = kReadBackBlocks * options.blockSize;
        for (auto it = readBack.end(); it != readBack.begin() && readBackBytes > capacity;) {
            --it;
            if (it->fetch == latest)
                continue;
            readBackBytes -= it->bytes.size();
            it = readBack.erase(it);
        }
        std::erase_if(readBack, [this](const ReadBackEntry& entry) {
            const bool gone = entry.block.expired();
            readBackBytes -= gone ? entry.bytes.size() : 0;
            return gone;
        });
    }

    Options options;
    const std::vector<SpillFolder> folders;
    const std::shared_ptr<Accounting> accounting = std::make_shared<Accounting>();
    const std::shared_ptr<ReleaseNotice> releases = std::make_shared<ReleaseNotice>();

    mutable std::mutex mutex;
    Pieces pieces;
    std::size_t size = 0;
    std::shared_ptr<Block> open;  // the block being filled
    std::size_t openUsed = 0;
    std::deque<std::weak_ptr<Block>> sealed;  // full blocks in memory, oldest first
    std::size_t forgetAt = 64;

    std::thread spiller;  // started the first time a block is to spill
    std::condition_variable spillWake;
    mutable std::condition_variable spillIdle;
    // A block has moved to the file; _any, so that a stop token can end a wait.
    mutable std::condition_variable_any spillProgress;
    bool stopping = false;
    bool spillBusy = false;        // the spiller has work it has not finished
    bool releasesWaiting = false;  // slots of blocks that went wait to be punched
    std::shared_ptr<SpillFile> file;
    std::string fileFolder;
    std::string spillProblem;  // not yet taken
    bool failing = false;      // the last spill failed; said once until one succeeds
    std::chrono::steady_clock::time_point retryAfter{};

    std::thread fetcher;  // started by the first fetch with something to load
    std::condition_variable fetchWake;
    std::deque<Fetch> fetches;  // guarded by the store's mutex

    std::mutex cacheMutex;
    ReadBackList readBack;
    MarksBackList marksBack;
    std::size_t readBackBytes = 0;
    std::uint64_t fetchCount = 0;
};

ReceiveStore::ReceiveStore() : ReceiveStore(Options{}) {}

ReceiveStore::ReceiveStore(Options options) : m_state(std::make_unique<State>(std::move(options))) {}

ReceiveStore::~ReceiveStore() = default;

std::size_t ReceiveStore::Size() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->size;
}

void ReceiveStore::Append(std::string_view bytes, std::optional<ArrivalTime> arrival)
{
    if (bytes.empty())
        return;
    State& state = *m_state;
    std::lock_guard lock(state.mutex);
    if (!state.ExtendLastPiece(bytes, arrival))
        state.StoreBytes(bytes, arrival, [&](Piece piece) { PushPiece(state.pieces, std::move(piece)); });
    state.size += bytes.size();
}

void ReceiveStore::Clear()
{
    State& state = *m_state;
    // The open block is not rewound: a slice may still show its bytes. It fills
    // on and goes, like any other, once nothing refers to it.
    Pieces dropped;  // blocks freed with the lock released
    std::lock_guard lock(state.mutex);
    dropped.swap(state.pieces);
    state.size = 0;
}

TextSlice ReceiveStore::Replace(std::size_t position, std::size_t length, std::string_view bytes)
{
    State& state = *m_state;
    Pieces inserted;
    std::lock_guard lock(state.mutex);
    state.StoreBytes(bytes, std::nullopt, [&](Piece piece) { PushPiece(inserted, std::move(piece)); });
    return state.ReplacePieces(position, length, std::move(inserted));
}

TextSlice ReceiveStore::Replace(std::size_t position, std::size_t length, const TextSlice& slice)
{
    Pieces inserted = slice.m_pieces;
    std::lock_guard lock(m_state->mutex);
    return m_state->ReplacePieces(position, length, std::move(inserted));
}

std::string ReceiveStore::Read(std::size_t position, std::size_t length, bool* ok) const
{
    return Slice(position, length).Read(0, SIZE_MAX, ok);
}

TextSlice ReceiveStore::Slice(std::size_t position, std::size_t length) const
{
    TextSlice slice;
    std::lock_guard lock(m_state->mutex);
    position = std::min(position, m_state->size);
    length = std::min(length, m_state->size - position);
    slice.m_pieces = CopyRange(m_state->pieces, position, length);
    slice.m_size = length;
    return slice;
}

bool ReceiveStore::ReadResident(std::size_t position, std::size_t length, std::string& out) const
{
    const TextSlice slice = Slice(position, length);
    std::string bytes;
    bytes.reserve(slice.Size());
    State& state = *m_state;
    std::lock_guard lock(state.cacheMutex);
    for (const Piece& piece : slice.m_pieces)
        if (!state.CopyResident(piece, bytes))
            return false;
    out = std::move(bytes);
    return true;
}

bool ReceiveStore::ReadResidentPart(std::size_t position, std::size_t length, std::string& out,
                                    std::vector<ByteRange>& missing) const
{
    const TextSlice slice = Slice(position, length);
    out.clear();
    out.reserve(slice.Size());
    missing.clear();
    State& state = *m_state;
    std::lock_guard lock(state.cacheMutex);
    for (const Piece& piece : slice.m_pieces) {
        if (state.CopyResident(piece, out))
            continue;
        out.append(piece.length, '\0');
        const std::size_t at = position + piece.start;  // a slice that is not empty starts at `position`
        if (!missing.empty() && missing.back().position + missing.back().length == at)
            missing.back().length += piece.length;
        else
            missing.push_back({at, piece.length});
    }
    return missing.empty();
}

void ReceiveStore::Prefetch(std::size_t position, std::size_t length, std::function<void()> done) const
{
    State& state = *m_state;
    TextSlice slice = Slice(position, length);
    Pieces missing;
    {
        std::lock_guard lock(state.cacheMutex);
        for (Piece& piece : slice.m_pieces)
            if (!state.IsResident(piece))
                missing.push_back(std::move(piece));
    }
    if (missing.empty()) {
        if (done)
            done();
        return;
    }
    state.QueueFetch({std::move(missing), {}, std::move(done)});
}

Arrival ReceiveStore::ResidentArrival(std::size_t position) const
{
    Arrival arrival;
    ResidentArrivals(std::span(&position, 1), std::span(&arrival, 1));
    return arrival;
}

bool ReceiveStore::ResidentArrivals(std::span<const std::size_t> positions, std::span<Arrival> out) const
{
    State& state = *m_state;
    bool complete = true;
    std::lock_guard lock(state.mutex);
    std::unique_lock cache(state.cacheMutex, std::defer_lock);
    for (std::size_t i = 0; i < positions.size() && i < out.size(); ++i) {
        out[i] = state.ArrivalOf(positions[i], cache);
        complete = complete && out[i].kind != Arrival::Kind::OnDisk;
    }
    return complete;
}

void ReceiveStore::PrefetchArrivals(std::size_t position, std::size_t length, std::function<void()> done) const
{
    State& state = *m_state;
    const TextSlice slice = Slice(position, length);
    std::vector<std::shared_ptr<Block>> markless;
    {
        std::lock_guard lock(state.cacheMutex);
        for (const Piece& piece : slice.m_pieces)
            if ((markless.empty() || markless.back() != piece.block) && !state.MarksResident(piece.block))
                markless.push_back(piece.block);
    }
    if (markless.empty()) {
        if (done)
            done();
        return;
    }
    state.QueueFetch({{}, std::move(markless), std::move(done)});
}

std::vector<TextRun> ReceiveStore::Runs(std::size_t position) const
{
    std::vector<TextRun> runs;
    std::lock_guard lock(m_state->mutex);
    const Pieces& pieces = m_state->pieces;
    for (std::size_t i = FindPiece(pieces, position); i < pieces.size(); ++i) {
        const Piece& piece = pieces[i];
        const std::size_t length = piece.End() - std::max(piece.start, position);
        if (!runs.empty() && runs.back().simple == piece.simple)
            runs.back().length += length;
        else
            runs.push_back({length, piece.simple});
    }
    return runs;
}

std::size_t ReceiveStore::PieceCount() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->pieces.size();
}

std::size_t ReceiveStore::MemoryBytes() const { return m_state->accounting->memory.load(); }

std::size_t ReceiveStore::SpilledBytes() const { return m_state->accounting->spilled.load(); }

std::size_t ReceiveStore::ArrivalMemoryBytes() const { return m_state->accounting->marks.load(); }

std::string ReceiveStore::TakeSpillProblem()
{
    std::lock_guard lock(m_state->mutex);
    return std::exchange(m_state->spillProblem, {});
}

void ReceiveStore::WaitForSpill() const
{
    std::unique_lock lock(m_state->mutex);
    m_state->spillIdle.wait(lock, [this] { return !m_state->spillBusy; });
}

void ReceiveStore::WaitForSpillToCatchUp(std::stop_token stop) const
{
    State& state = *m_state;
    const std::size_t limit = state.CatchUpLimit();
    if (state.HeldBytes() <= limit)
        return;
    std::unique_lock lock(state.mutex);
    state.spillProgress.wait(
        lock, stop, [&] { return state.HeldBytes() <= limit || !state.spillBusy || state.failing || state.stopping; });
}

}  // namespace datapath
