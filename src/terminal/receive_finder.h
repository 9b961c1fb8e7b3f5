// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Finding a text in the receive pane: the rules behind the find window and
// F3, without the window.
//
// A search runs over a snapshot of the pane's store on a thread of its own
// (datapath::FindWorker), so a capture of gigabytes never holds the window
// up, and bytes that arrive meanwhile neither disturb it nor move what it
// finds: the pane only grows at its end. The next search sees them. A clear
// or an edit of the pane does move the text, so a search under way starts
// again on the new text, and a match a clear removed is forgotten.
//
// Down finds the first match from the end of the pane's selection, up the
// last one before its start; past the end (or the start) the search wraps
// around. While a match is shown the pane does not follow the end, so that
// arriving bytes do not take the match out of view; it follows again when
// the user goes to the end or closes the find window, or when a clear took
// the match away.
//
// Every member runs on the owner's thread; answers come back through `post`.
#pragma once

#include <QString>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "datapath/receive_store.h"
#include "datapath/text_finder.h"

namespace terminal {

enum class FindDirection { Down, Up };

struct FindRequest {
    QString text;
    bool matchCase = false;
    FindDirection direction = FindDirection::Down;
};

// How a search ended, for the find window's line.
struct FindOutcome {
    enum class Kind {
        Found,
        NotFound,
        Cancelled,
    };
    Kind kind = Kind::NotFound;
    QString text;  // what was looked for
    FindDirection direction = FindDirection::Down;
    std::size_t index = 0;  // Found: which match, counted from 1
    std::size_t count = 0;  // Found: how many the text holds
    bool wrapped = false;   // Found: went past the end (down) or the start (up) to find it
    bool partial = false;   // part of the text could not be read back from the disk
};

// The window's side. Called on the owner's thread.
class FindListener {
public:
    virtual ~FindListener() = default;
    // Select bytes [position, position + length) of the receive pane, scroll
    // them into view, and stop following the end.
    virtual void ShowMatch(std::size_t position, std::size_t length) = 0;
    // No match is held in view any more: the pane follows the end again.
    virtual void FollowEnd() = 0;
    virtual void ShowFindOutcome(const FindOutcome& outcome) = 0;
};

class ReceiveFinder {
public:
    using Post = std::function<void(std::function<void()>)>;

    struct Progress {
        bool searching = false;
        std::uint64_t done = 0;   // bytes read
        std::uint64_t total = 0;  // bytes in the snapshot
    };

    ReceiveFinder(FindListener& listener, const datapath::ReceiveStore& pane, Post post);
    ~ReceiveFinder();
    ReceiveFinder(const ReceiveFinder&) = delete;
    ReceiveFinder& operator=(const ReceiveFinder&) = delete;

    // Finds the next match (down) or the one before (up) around the pane's
    // selection [selectionStart, selectionEnd); an empty text finds nothing.
    // A search under way gives way to this one.
    void Find(const FindRequest& request, std::size_t selectionStart, std::size_t selectionEnd);
    // The last request again, in `direction` (F3, Shift+F3); false when
    // nothing was looked for yet.
    bool FindAgain(FindDirection direction, std::size_t selectionStart, std::size_t selectionEnd);
    // Stops the search under way; says so unless none was.
    void Cancel();

    // What happened to the pane.
    void PaneReset();   // its text was replaced or cleared
    void PaneEdited();  // the user edited it
    void WentToEnd();   // the user went to its end
    // The find window closed: a search under way stops, and the pane follows the end.
    void WindowClosed();

    // Read on the owner's thread, as often as a progress bar wants.
    Progress CurrentProgress() const;
    const std::optional<FindRequest>& LastRequest() const { return m_lastRequest; }
    // A match is held in view.
    bool HoldingMatch() const { return m_holding; }

private:
    struct Search {
        std::uint64_t id = 0;
        FindRequest request;
        datapath::FindQuery query;
        std::size_t from = 0;
    };

    void Start(Search search);
    void OnDone(std::uint64_t id, const datapath::FindResult& result);
    void Release();

    FindListener& m_listener;
    const datapath::ReceiveStore& m_pane;
    const Post m_post;
    std::optional<FindRequest> m_lastRequest;
    std::optional<Search> m_search;  // the search under way
    bool m_holding = false;
    std::atomic<std::uint64_t> m_progressId{0};
    std::atomic<std::uint64_t> m_done{0};
    std::atomic<std::uint64_t> m_total{0};
    // Answers posted to the owner check it: the finder may be gone by then.
    std::shared_ptr<std::atomic<bool>> m_alive = std::make_shared<std::atomic<bool>>(true);
    // Last, so that its thread stops before anything it calls back into goes.
    datapath::FindWorker m_worker;
};

}  // namespace terminal
