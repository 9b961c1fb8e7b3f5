/*
 * Keeps rendered bytes as a list of strings and reads ranges back across their joins. Appends go
 * only into the last piece, and m_size is kept equal to the sum of the piece lengths, so Substr
 * can clamp a request before it walks the pieces.
 */
#include "datapath/chunked_text.h"

#include <algorithm>

namespace datapath {

void ChunkedText::AppendRendering(const std::uint8_t* bytes, std::size_t count, Rendering mode)
{
    const std::size_t worstCase = count * kMaxRenderedBytesPerByte;
    // Room is tested for the longest rendering, so the piece never reallocates while it is filled;
    // 262144 input bytes just fit an empty 1 MiB piece.
    if (m_chunks.empty() || m_chunks.back().size() + worstCase > m_chunks.back().capacity()) {
        m_chunks.emplace_back();
        m_chunks.back().reserve(std::max(kChunkSize, worstCase));
    }
    std::string& last = m_chunks.back();
    const std::size_t before = last.size();
    datapath::AppendRendering(last, bytes, count, mode);
    m_size += last.size() - before;
}

void ChunkedText::Assign(std::string text)
{
    m_chunks.clear();
    m_size = text.size();
    m_chunks.push_back(std::move(text));
}

void ChunkedText::Clear()
{
    // Auto-clear empties the text every few batches: keep the first piece's memory.
    if (m_chunks.size() > 1)
        m_chunks.erase(m_chunks.begin() + 1, m_chunks.end());
    if (!m_chunks.empty())
        m_chunks.front().clear();
    m_size = 0;
}

std::string ChunkedText::Substr(std::size_t position, std::size_t length) const
{
    std::string out;
    if (position >= m_size)
        return out;
    length = std::min(length, m_size - position);
    out.reserve(length);
    for (const std::string& chunk : m_chunks) {
        if (out.size() == length)
            break;
        // Pieces wholly before the start are skipped, empty ones included.
        if (position >= chunk.size()) {
            position -= chunk.size();
            continue;
        }
        const std::size_t take = std::min(chunk.size() - position, length - out.size());
        out.append(chunk, position, take);
        position = 0;
    }
    return out;
}

}  // namespace datapath
