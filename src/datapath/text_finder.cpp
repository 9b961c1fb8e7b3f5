// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "datapath/text_finder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string.h>
#include <vector>

#include "datapath/code_page.h"
#include "system/thread_name.h"

namespace datapath {

namespace {

std::uint8_t Fold(std::uint8_t b) { return b >= 'A' && b <= 'Z' ? static_cast<std::uint8_t>(b + ('a' - 'A')) : b; }

// Eight bytes at a time: a byte below 0x80 whose low seven bits lie in
// 'A'..'Z' gains 0x20. Adding 0x3F to the low seven bits carries into the top
// bit from 'A' on, adding 0x25 from past 'Z' on; neither carries further.
std::uint64_t FoldEight(std::uint64_t x)
{
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    constexpr std::uint64_t kTop = 0x8080808080808080ULL;
    const std::uint64_t low = x & kLow7;
    const std::uint64_t fromA = low + 0x3F3F3F3F3F3F3F3FULL;
    const std::uint64_t pastZ = low + 0x2525252525252525ULL;
    const std::uint64_t upper = ~x & (fromA ^ pastZ) & kTop;
    return x | (upper >> 2);
}

// Folding is the cost of a search that ignores case, so it goes a word at a time.
void AppendFolded(std::string& out, std::string_view bytes)
{
    const std::size_t start = out.size();
    out.resize(start + bytes.size());
    char* to = out.data() + start;
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        word = FoldEight(word);
        std::memcpy(to + i, &word, 8);
    }
    for (; i < bytes.size(); ++i)
        to[i] = static_cast<char>(Fold(static_cast<std::uint8_t>(bytes[i])));
}

// Reads the text once, a block at a time, keeping only the bytes that a match
// or the character boundaries still need: the tail of the last block that a
// match may start in.
class Scanner {
public:
    Scanner(const FindQuery& query, std::size_t from)
        : m_needle(query.needle), m_matchCase(query.matchCase), m_from(from)
    {
        if (!m_matchCase)
            AppendFolded(m_foldedNeedle, m_needle);
        for (std::size_t k = 0; k + 1 < m_needle.size(); ++k) {
            if (IsLeadByte(Byte(m_needle, k)) && IsTrailByte(Byte(m_needle, k + 1)))
                m_twoByteUnits.push_back(k++);
        }
    }

    // A slice at a time, so that the copy the search keeps of the text stays
    // small whatever the size of the blocks it comes in.
    void Feed(std::string_view block)
    {
        for (std::size_t at = 0; at < block.size(); at += kSliceSize)
            FeedSlice(block.substr(at, kSliceSize));
    }

    FindResult result;

private:
    static constexpr std::size_t kSliceSize = 64 * 1024;

    void FeedSlice(std::string_view block)
    {
        if (m_matchCase)
            m_window.append(block);
        else
            AppendFolded(m_window, block);
        if (KeepsOriginal())
            m_original.append(block);
        Search();
        Trim();
    }

    static std::uint8_t Byte(std::string_view bytes, std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); }

    // Without match case the text is searched folded; the bytes as they are
    // are kept too only when the needle has two-byte characters to check.
    // Folding changes no lead byte and keeps a trail byte a trail byte, so
    // the folded text tells where characters start as well.
    bool KeepsOriginal() const { return !m_matchCase && !m_twoByteUnits.empty(); }

    void Search()
    {
        const std::string& haystack = m_window;
        const std::string& needle = m_matchCase ? m_needle : m_foldedNeedle;
        const std::size_t n = needle.size();
        std::size_t at = m_searchFrom - m_windowStart;
        while (at + n <= haystack.size()) {
            const void* hit = ::memmem(haystack.data() + at, haystack.size() - at, needle.data(), n);
            if (hit == nullptr)
                break;
            const auto found = static_cast<std::size_t>(static_cast<const char*>(hit) - haystack.data());
            if (IsUnitStart(m_windowStart + found) && TwoByteUnitsMatch(found))
                Record(m_windowStart + found);
            at = found + 1;
        }
        if (haystack.size() >= n)
            m_searchFrom = std::max(m_searchFrom, m_windowStart + haystack.size() - n + 1);
    }

    // Folding matched ASCII letters only where the needle has ASCII; its
    // two-byte characters must stand in the text byte for byte.
    bool TwoByteUnitsMatch(std::size_t at) const
    {
        if (!KeepsOriginal())
            return true;
        return std::all_of(m_twoByteUnits.begin(), m_twoByteUnits.end(),
                           [&](std::size_t k) { return m_original.compare(at + k, 2, m_needle, k, 2) == 0; });
    }

    // Whether a character starts at `position`: the text is parsed from the
    // last known start on, skipping runs without lead bytes at once.
    bool IsUnitStart(std::size_t position)
    {
        AdvanceCursor(position);
        return m_cursor == position;
    }

    void AdvanceCursor(std::size_t target)
    {
        while (m_cursor < target) {
            const std::size_t at = m_cursor - m_windowStart;
            if (!IsLeadByte(Byte(m_window, at))) {
                const auto end = m_window.begin() + static_cast<std::ptrdiff_t>(target - m_windowStart);
                const auto lead = std::find_if(m_window.begin() + static_cast<std::ptrdiff_t>(at), end,
                                               [](char c) { return IsLeadByte(static_cast<std::uint8_t>(c)); });
                m_cursor = m_windowStart + static_cast<std::size_t>(lead - m_window.begin());
                continue;
            }
            if (at + 1 >= m_window.size())
                return;  // the trail, if any, comes with the next block
            m_cursor += IsTrailByte(Byte(m_window, at + 1)) ? 2 : 1;
        }
    }

    void Record(std::size_t position)
    {
        ++result.count;
        if (!result.first)
            result.first = position;
        result.last = position;
        if (position >= m_from && !result.firstFrom)
            result.firstFrom = position;
        if (position < m_from) {
            result.lastBefore = position;
            ++result.before;
        }
    }

    // Drops what no match can start in any more, and what the character
    // boundaries no longer need.
    void Trim()
    {
        AdvanceCursor(m_searchFrom);
        const std::size_t drop = std::min(m_cursor, m_searchFrom) - m_windowStart;
        m_window.erase(0, drop);
        if (KeepsOriginal())
            m_original.erase(0, drop);
        m_windowStart += drop;
    }

    const std::string m_needle;
    const bool m_matchCase;
    const std::size_t m_from;
    std::string m_foldedNeedle;
    std::vector<std::size_t> m_twoByteUnits;  // offsets in the needle of its two-byte characters
    std::string m_window;    // the text from m_windowStart on, as read so far; folded without match case
    std::string m_original;  // the same unfolded, when KeepsOriginal()
    std::size_t m_windowStart = 0;
    std::size_t m_searchFrom = 0;  // matches starting before this were looked for
    std::size_t m_cursor = 0;      // a character starts here; none was skipped before it
};

}  // namespace

FindResult FindInText(const TextSlice& text, const FindQuery& query, std::size_t from, const FindProgress& progress)
{
    if (query.needle.empty())
        return {};
    Scanner scanner(query, from);
    const std::size_t total = text.Size();
    std::size_t done = 0;
    bool stopped = false;
    const bool readAll = text.ForEachBlock([&](std::string_view block) {
        scanner.Feed(block);
        done += block.size();
        stopped = progress && !progress(done, total);
        return !stopped;
    });
    FindResult result = scanner.result;
    result.complete = readAll && !stopped;
    return result;
}

// ---- FindWorker ----

FindWorker::FindWorker(Done done, Progress progress)
    : m_done(std::move(done)), m_progress(std::move(progress)), m_thread(&FindWorker::Run, this)
{
}

FindWorker::~FindWorker()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_current = 0;
    }
    m_wake.notify_one();
    m_thread.join();
}

std::uint64_t FindWorker::Start(TextSlice text, FindQuery query, std::size_t from)
{
    std::uint64_t id;
    {
        std::lock_guard lock(m_mutex);
        id = ++m_lastId;
        m_job = Job{id, std::move(text), std::move(query), from};
        m_current = id;  // the search under way, if any, stops at its next block
    }
    m_wake.notify_one();
    return id;
}

void FindWorker::Cancel()
{
    std::lock_guard lock(m_mutex);
    m_job.reset();
    m_current = 0;
}

void FindWorker::Run()
{
    sys::NameThisThread("tarvik-find");
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || m_job; });
        if (m_stopping)
            return;
        Job job = std::move(*m_job);
        m_job.reset();
        lock.unlock();
        const FindResult result = FindInText(job.text, job.query, job.from, [&](std::size_t done, std::size_t total) {
            if (m_current.load() != job.id)
                return false;
            if (m_progress)
                m_progress(job.id, done, total);
            return true;
        });
        if (m_current.load() == job.id)
            m_done(job.id, result);
        job = {};  // the snapshot goes with the lock released
        lock.lock();
    }
}

}  // namespace datapath
