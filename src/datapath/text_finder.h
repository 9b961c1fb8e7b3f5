// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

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

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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
    std::size_t before = 0;                   // places before `from`: lastBefore is the before-th
    bool complete = true;                     // false: cancelled, or part of the text could not be read
};

// Called after each block with the bytes read so far; returning false stops
// the search (the result is then not complete).
using FindProgress = std::function<bool(std::size_t done, std::size_t total)>;

FindResult FindInText(const TextSlice& text, const FindQuery& query, std::size_t from,
                      const FindProgress& progress = {});

// Runs one search at a time on a thread of its own, so that the window never
// waits for the disk. A new search, Cancel() or the worker's end stops the
// one under way between two blocks.
class FindWorker {
public:
    // On the worker's thread: the answer of search `id`, and how far it has come.
    using Done = std::function<void(std::uint64_t id, const FindResult& result)>;
    using Progress = std::function<void(std::uint64_t id, std::size_t done, std::size_t total)>;

    FindWorker(Done done, Progress progress = {});
    ~FindWorker();
    FindWorker(const FindWorker&) = delete;
    FindWorker& operator=(const FindWorker&) = delete;

    // Starts a search of `text` (a snapshot) and returns its id. A search
    // stopped before its end gives no answer; an answer already on its way
    // when a newer search starts may still come, told apart by its id.
    std::uint64_t Start(TextSlice text, FindQuery query, std::size_t from);
    void Cancel();

private:
    struct Job {
        std::uint64_t id = 0;
        TextSlice text;
        FindQuery query;
        std::size_t from = 0;
    };

    void Run();

    const Done m_done;
    const Progress m_progress;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::optional<Job> m_job;                   // waiting to run
    std::atomic<std::uint64_t> m_current{0};   // the search that may go on; 0: none
    std::uint64_t m_lastId = 0;
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace datapath
