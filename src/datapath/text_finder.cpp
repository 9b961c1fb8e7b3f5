#include "datapath/text_finder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string.h>
#include <vector>

#include "datapath/code_page.h"

namespace datapath {

namespace {

std::uint8_t Fold(std::uint8_t b) { return b >= 'A' && b <= 'Z' ? static_cast<std::uint8_t>(b + ('a' - 'A')) : b; }

void AppendFolded(std::string& out, std::string_view bytes)
{
    const std::size_t start = out.size();
    out.resize(start + bytes.size());
    std::transform(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(start),
                   [](char c) { return static_cast<char>(Fold(static_cast<std::uint8_t>(c))); });
}

// Reads the text once, a block at a time, keeping only the bytes that a match
// or the character boundaries still need: the tail of the last block that a
// match may start in.
class Scanner {
public:
    Scanner(const FindQuery& query, std::size_t from) : m_needle(query.needle), m_matchCase(query.matchCase), m_from(from)
    {
        if (!m_matchCase)
            AppendFolded(m_foldedNeedle, m_needle);
        for (std::size_t k = 0; k + 1 < m_needle.size(); ++k) {
            if (IsLeadByte(Byte(m_needle, k)) && IsTrailByte(Byte(m_needle, k + 1)))
                m_twoByteUnits.push_back(k++);
        }
    }

    void Feed(std::string_view block)
    {
        m_window.append(block);
        if (!m_matchCase)
            AppendFolded(m_foldedWindow, block);
        Search();
        Trim();
    }

    FindResult result;

private:
    static std::uint8_t Byte(std::string_view bytes, std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); }

    void Search()
    {
        const std::string& haystack = m_matchCase ? m_window : m_foldedWindow;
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
        if (m_matchCase)
            return true;
        return std::all_of(m_twoByteUnits.begin(), m_twoByteUnits.end(), [&](std::size_t k) {
            return m_window.compare(at + k, 2, m_needle, k, 2) == 0;
        });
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
        if (position < m_from)
            result.lastBefore = position;
    }

    // Drops what no match can start in any more, and what the character
    // boundaries no longer need.
    void Trim()
    {
        AdvanceCursor(m_searchFrom);
        const std::size_t drop = std::min(m_cursor, m_searchFrom) - m_windowStart;
        m_window.erase(0, drop);
        if (!m_matchCase)
            m_foldedWindow.erase(0, drop);
        m_windowStart += drop;
    }

    const std::string m_needle;
    const bool m_matchCase;
    const std::size_t m_from;
    std::string m_foldedNeedle;
    std::vector<std::size_t> m_twoByteUnits;  // offsets in the needle of its two-byte characters
    std::string m_window;                     // the text from m_windowStart on, as read so far
    std::string m_foldedWindow;               // the same with ASCII letters folded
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

}  // namespace datapath
