// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "terminal/receive_finder.h"

#include <cstdint>
#include <string>
#include <utility>

#include "datapath/code_page.h"

namespace terminal {

// Runs each search on the worker's thread over a snapshot and turns its result into a match and an
// outcome for the listener. Find leads to Start, which keeps the search in m_search under the
// worker's id. The answer is posted to the owner's thread, where OnDone drops it unless that id is
// still the current one, so a cancelled or restarted search needs no further care. The progress
// counters are atomic because the worker writes them while the owner reads.
ReceiveFinder::ReceiveFinder(FindListener& listener, const datapath::ReceiveStore& pane, Post post)
    : m_listener(listener), m_pane(pane), m_post(std::move(post)),
      m_worker(
          [this, alive = m_alive](std::uint64_t id, const datapath::FindResult& result) {
              m_post([this, alive, id, result] {
                  if (*alive)
                      OnDone(id, result);
              });
          },
          [this](std::uint64_t id, std::size_t done, std::size_t total) {
              if (m_progressId.load() != id)
                  return;
              m_done.store(done);
              m_total.store(total);
          })
{
}

// An answer already posted may run after this; it finds the shared flag false and does not call
// into a finder that is gone.
ReceiveFinder::~ReceiveFinder() { m_alive->store(false); }

void ReceiveFinder::Find(const FindRequest& request, std::size_t selectionStart, std::size_t selectionEnd)
{
    if (request.text.isEmpty())
        return;
    m_lastRequest = request;
    Search search;
    search.request = request;
    search.query = {datapath::ToCodePage(request.text), request.matchCase};
    // With a match selected at [10, 14), down looks from 14 and up before 10, so neither finds the
    // same match again.
    search.from = request.direction == FindDirection::Down ? selectionEnd : selectionStart;
    if (datapath::FromCodePage(search.query.needle) != request.text) {
        // A character the code page cannot hold is in no received text.
        if (m_search)
            m_worker.Cancel();
        m_search.reset();
        m_listener.ShowFindOutcome({FindOutcome::Kind::NotFound, request.text, request.direction});
        return;
    }
    Start(std::move(search));
}

bool ReceiveFinder::FindAgain(FindDirection direction, std::size_t selectionStart, std::size_t selectionEnd)
{
    if (!m_lastRequest)
        return false;
    FindRequest request = *m_lastRequest;
    request.direction = direction;
    Find(request, selectionStart, selectionEnd);
    return true;
}

void ReceiveFinder::Start(Search search)
{
    datapath::TextSlice snapshot = m_pane.Snapshot();
    m_total.store(snapshot.Size());
    m_done.store(0);
    search.id = m_worker.Start(std::move(snapshot), search.query, search.from);
    // Reports that come in before the id is stored are dropped. The answer is not: it runs on this
    // thread, after m_search is set below.
    m_progressId.store(search.id);
    m_search = std::move(search);
}

void ReceiveFinder::OnDone(std::uint64_t id, const datapath::FindResult& result)
{
    if (!m_search || m_search->id != id)
        return;  // superseded or cancelled meanwhile
    // Emptied before the listener hears anything, so that a new search started from its handler is
    // not wiped out here.
    const Search search = std::move(*m_search);
    m_search.reset();
    m_progressId.store(0);

    FindOutcome outcome;
    outcome.text = search.request.text;
    outcome.direction = search.request.direction;
    outcome.count = result.count;
    outcome.partial = !result.complete;
    std::optional<std::size_t> at;
    // With matches at 5, 20 and 40 and a start at 30, down gives 40 as the third and up gives 20
    // as the second. From 50, down wraps to 5 as the first; from 3, up wraps to 40 as the third.
    if (search.request.direction == FindDirection::Down) {
        at = result.firstFrom ? result.firstFrom : result.first;
        outcome.index = result.firstFrom ? result.before + 1 : 1;
        outcome.wrapped = !result.firstFrom;
    } else {
        at = result.lastBefore ? result.lastBefore : result.last;
        outcome.index = result.lastBefore ? result.before : result.count;
        outcome.wrapped = !result.lastBefore;
    }
    if (!at) {
        outcome.kind = FindOutcome::Kind::NotFound;
        outcome.index = 0;
        outcome.wrapped = false;
        m_listener.ShowFindOutcome(outcome);
        return;
    }
    outcome.kind = FindOutcome::Kind::Found;
    m_holding = true;
    m_listener.ShowMatch(*at, search.query.needle.size());
    m_listener.ShowFindOutcome(outcome);
}

void ReceiveFinder::Cancel()
{
    if (!m_search)
        return;
    m_worker.Cancel();
    const FindRequest request = m_search->request;
    m_search.reset();
    m_progressId.store(0);
    m_listener.ShowFindOutcome({FindOutcome::Kind::Cancelled, request.text, request.direction});
}

void ReceiveFinder::PaneReset()
{
    if (m_search) {
        // The text it was reading is gone: look through the new one, from its start going down.
        Search search = std::move(*m_search);
        // SIZE_MAX lies past the end of the text, so up takes the last match without calling it
        // wrapped.
        search.from = search.request.direction == FindDirection::Down ? 0 : SIZE_MAX;
        Start(std::move(search));
    }
    Release();  // a match a clear removed is no longer there to hold
}

void ReceiveFinder::PaneEdited()
{
    // Positions after the edit moved: read the text again as it is now.
    if (m_search)
        Start(std::move(*m_search));
}

void ReceiveFinder::WentToEnd() { Release(); }

void ReceiveFinder::WindowClosed()
{
    if (m_search) {
        m_worker.Cancel();
        m_search.reset();
        m_progressId.store(0);
    }
    Release();
}

void ReceiveFinder::Release()
{
    // The flag is cleared as it is read: FollowEnd is called once per hold, and not at all when no
    // match was held.
    if (!std::exchange(m_holding, false))
        return;
    m_listener.FollowEnd();
}

ReceiveFinder::Progress ReceiveFinder::CurrentProgress() const
{
    return {m_search.has_value(), m_done.load(), m_total.load()};
}

}  // namespace terminal
