// A byte string kept in fixed-size pieces. Appending never moves what is
// already stored, so a text of tens of megabytes grows without the long copy
// that reallocating one string would make while a lock is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "datapath/escape_codec.h"

namespace datapath {

class ChunkedText {
public:
    static constexpr std::size_t kChunkSize = 1 << 20;

    void AppendRendering(const std::uint8_t* bytes, std::size_t count, Rendering mode);
    void Assign(std::string text);
    void Clear();
    std::size_t Size() const { return m_size; }
    // At most `length` bytes from `position` on.
    std::string Substr(std::size_t position, std::size_t length) const;
    std::string Flatten() const { return Substr(0, m_size); }

private:
    std::vector<std::string> m_chunks;
    std::size_t m_size = 0;
};

}  // namespace datapath
