// Finding a text in the received text, however long: the whole text is read
// once, a block at a time, through the store (the part on disk included), and
// every place the text occurs is counted, so that one pass answers "the next
// one", "the one before" and "how many".
//
// What is searched is the text as the pane shows it, in code page 936: the
// escapes "(0D)" and hex pairs "0D " as they were rendered, Chinese as its
// two-byte characters. A match starts only where a character starts, never on
// the second byte of a two-byte character. Without matching case, ASCII
// letters match either case; the bytes of two-byte characters always match
// exactly.
//
// Plain functions of a snapshot of the text: they run on any thread, and bytes
// that arrive meanwhile are not in the snapshot.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "datapath/receive_store.h"

namespace datapath {

struct FindQuery {
    std::string needle;  // code page 936 bytes
    bool matchCase = false;
};

struct FindResult {
    std::size_t count = 0;                    // places the needle occurs
    std::optional<std::size_t> first;         // the first of them
    std::optional<std::size_t> last;          // the last of them
    std::optional<std::size_t> firstFrom;     // the first at or after `from`
    std::optional<std::size_t> lastBefore;    // the last before `from`
    bool complete = true;                     // false: cancelled, or part of the text could not be read
};

// Called after each block with the bytes read so far; returning false stops
// the search (the result is then not complete).
using FindProgress = std::function<bool(std::size_t done, std::size_t total)>;

FindResult FindInText(const TextSlice& text, const FindQuery& query, std::size_t from,
                      const FindProgress& progress = {});

}  // namespace datapath
