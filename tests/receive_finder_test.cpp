// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Finding in the receive pane, without a window: where each search lands in
// either direction and around the ends, in a pane spilled to disk in small
// blocks; and what clears, edits, arriving bytes, a cancel and the find
// window's closing do to a search and to a match held in view.
#include "terminal/receive_finder.h"

#include "datapath/code_page.h"
#include "gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using datapath::ReceiveStore;
using terminal::FindDirection;
using terminal::FindOutcome;
using terminal::FindRequest;
using terminal::ReceiveFinder;

namespace {

constexpr auto Down = FindDirection::Down;
constexpr auto Up = FindDirection::Up;

// Positions and lengths count code page bytes of the pane, not characters: in "AT" followed by
// four Chinese characters the third one starts at 2 + 2 * 2 = 6. The defaulted comparison lets
// whole vectors of matches be compared in one expectation.
struct Match {
    std::size_t position;
    std::size_t length;
    bool operator==(const Match&) const = default;
};

// Keeps what the finder reports so that a test can look at it afterwards. There is no lock here:
// the tests count on the calls coming on their own thread, either from posted work that RunUntil
// runs or from inside a direct call such as Cancel.
class RecordingListener : public terminal::FindListener {
public:
    void ShowMatch(std::size_t position, std::size_t length) override { matches.push_back({position, length}); }
    void FollowEnd() override { ++follows; }
    void ShowFindOutcome(const FindOutcome& outcome) override { outcomes.push_back(outcome); }

    std::vector<Match> matches;
    int follows = 0;
    std::vector<FindOutcome> outcomes;
};

// Work posted to the owner's thread, run when the test says so.
class PostedWork {
public:
    // The finder's worker can call this while the test's thread waits in RunUntil, so the queue is
    // changed under the mutex and the waiter is woken.
    void Post(std::function<void()> work)
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(work));
        m_posted.notify_all();
    }
    // Runs posted work until `done` holds; false after ten seconds without it.
    bool RunUntil(const std::function<bool()>& done)
    {
        // One deadline covers the whole loop, so a chain of jobs shares the ten seconds instead of
        // getting ten seconds each.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The condition is checked before any waiting: when it already holds, nothing runs, and
        // jobs still queued stay there for the next call.
        while (!done()) {
            std::unique_lock lock(m_mutex);
            if (!m_posted.wait_until(lock, deadline, [&] { return !m_queue.empty(); }))
                return false;
            std::function<void()> work = std::move(m_queue.front());
            m_queue.pop_front();
            // The job runs without the lock, because it may post again; Post would then block for
            // good on a mutex its own thread holds.
            lock.unlock();
            work();
        }
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<std::function<void()>> m_queue;
};

// Blocks of 4 bytes and room for 2 in memory: every text of a few words
// lies mostly on disk, and matches straddle blocks and the spill's border.
ReceiveStore::Options SmallSpilledBlocks()
{
    // With these sizes "Error ERROR" takes three blocks of 4, 4 and 3 bytes, and the match at 6 to
    // 10 lies across the second and third.
    ReceiveStore::Options options;
    options.blockSize = 4;
    options.memoryLimit = 8;
    return options;
}

class FinderTest : public testing::Test {
protected:
    // The options are a parameter so that a derived fixture can put its own file calls into the
    // pane before the pane is built.
    explicit FinderTest(ReceiveStore::Options options = SmallSpilledBlocks()) : pane(std::move(options)) {}

    // Finds and runs posted work until the outcome is in.
    FindOutcome Find(const FindRequest& request, std::size_t selectionStart, std::size_t selectionEnd)
    {
        // Counted before the search starts, so an outcome that came during the call itself would
        // still be seen as new.
        const std::size_t before = listener.outcomes.size();
        finder.Find(request, selectionStart, selectionEnd);
        return NextOutcome(before);
    }
    // Counts from this moment, which suits a search already started: its outcome sits in the
    // posted work, and nothing reaches the listener from there until RunUntil runs it.
    FindOutcome NextOutcome() { return NextOutcome(listener.outcomes.size()); }
    FindOutcome NextOutcome(std::size_t before)
    {
        // An ASSERT cannot be used in a function that returns a value. After a timeout the test
        // therefore goes on, with the last outcome or a default one, and the failure is already
        // recorded.
        EXPECT_TRUE(work.RunUntil([&] { return listener.outcomes.size() > before; }));
        return listener.outcomes.empty() ? FindOutcome{} : listener.outcomes.back();
    }

    // The order of these members matters. The finder refers to the other three, so it is declared
    // last and destroyed first, while they still exist.
    PostedWork work;
    ReceiveStore pane;
    RecordingListener listener;
    ReceiveFinder finder{listener, pane, [this](std::function<void()> job) { work.Post(std::move(job)); }};
};

// ---- Where a search lands ----

struct LandingCase {
    const char* name;
    std::string text;
    FindRequest request;
    // Start and end are the same when there is a caret and no selected text.
    std::size_t selectionStart;
    std::size_t selectionEnd;
    std::optional<Match> match;  // none: not found
    // Counts from 1 in the order of the text, whichever way the search goes: the match at 3 in "ab
    // ab ab" is number 2 of 3.
    std::size_t index = 0;
    std::size_t count = 0;
    bool wrapped = false;
};

std::string Gbk(const char16_t* text) { return datapath::ToCodePage(QString::fromUtf16(text)); }
FindRequest Req(const char16_t* text, bool matchCase, FindDirection direction)
{
    return {QString::fromUtf16(text), matchCase, direction};
}

// Some rows need working out. In EscapesAsTyped the match is 8 bytes of escapes and 5 of ERROR, 13
// from position 2. In HexPairsAsTyped the pairs start at 6 and 15; the caret at 7 is already past
// the first start, so the second one is found. In the last row the character would turn into a
// question mark in the code page, and the text "a?b" must still not count as a match.
const std::vector<LandingCase> kLandings = {
    // "ab ab ab": matches at 0, 3 and 6.
    {"DownFromTheCaret", "ab ab ab", Req(u"ab", false, Down), 1, 1, Match{3, 2}, 2, 3},
    {"DownPastTheShownMatch", "ab ab ab", Req(u"ab", false, Down), 3, 5, Match{6, 2}, 3, 3},
    {"DownPastTheLastWrapsToTheFirst", "ab ab ab", Req(u"ab", false, Down), 6, 8, Match{0, 2}, 1, 3, true},
    {"UpBeforeTheShownMatch", "ab ab ab", Req(u"ab", false, Up), 3, 5, Match{0, 2}, 1, 3},
    {"UpBeforeTheFirstWrapsToTheLast", "ab ab ab", Req(u"ab", false, Up), 0, 2, Match{6, 2}, 3, 3, true},
    {"UpFromTheEnd", "ab ab ab", Req(u"ab", false, Up), 8, 8, Match{6, 2}, 3, 3},
    {"AnyCase", "Error ERROR", Req(u"error", false, Down), 0, 0, Match{0, 5}, 1, 2},
    {"MatchCase", "Error ERROR", Req(u"ERROR", true, Down), 0, 0, Match{6, 5}, 1, 1},
    {"EscapesAsTyped", "OK(0D)(0A)ERROR(0D)(0A)", Req(u"(0D)(0A)ERROR", false, Down), 0, 0, Match{2, 13}, 1, 1},
    {"HexPairsAsTyped", "4F 4B 0D 0A 45 0D 0A ", Req(u"0D 0A", false, Down), 7, 7, Match{15, 5}, 2, 2},
    {"ChineseInTheCodePage", "AT" + Gbk(u"读数错误") + "OK", Req(u"错误", false, Down), 0, 0, Match{6, 4}, 1, 1},
    {"NotFound", "OK(0D)(0A)", Req(u"ERROR", false, Down), 0, 0, std::nullopt},
    {"ACharacterTheCodePageCannotHold", "a?b", Req(u"a\u263Ab", false, Down), 0, 0, std::nullopt},
};

// The parameter comes through WithParamInterface because FinderTest already derives from
// testing::Test; TestWithParam would bring in a second copy of that base.
class LandingTest : public FinderTest, public testing::WithParamInterface<LandingCase> {};

TEST_P(LandingTest, SelectsTheMatchAndSaysWhichOfHowMany)
{
    const LandingCase& c = GetParam();
    pane.Append(c.text);
    // Blocks beyond the memory limit are on disk before the search starts, so it has to read them
    // back.
    pane.WaitForSpill();
    const FindOutcome outcome = Find(c.request, c.selectionStart, c.selectionEnd);
    EXPECT_EQ(outcome.text, c.request.text);
    EXPECT_FALSE(outcome.partial);
    // A search without a match must leave the view alone: no match is shown and none is held,
    // which leaves the pane free to follow its end.
    if (!c.match) {
        EXPECT_EQ(outcome.kind, FindOutcome::Kind::NotFound);
        EXPECT_TRUE(listener.matches.empty());
        EXPECT_FALSE(finder.HoldingMatch());
        return;
    }
    EXPECT_EQ(outcome.kind, FindOutcome::Kind::Found);
    // Fatal, because the next line reads the first element.
    ASSERT_EQ(listener.matches.size(), 1u);
    EXPECT_EQ(listener.matches[0], *c.match);
    EXPECT_EQ(outcome.index, c.index);
    EXPECT_EQ(outcome.count, c.count);
    EXPECT_EQ(outcome.wrapped, c.wrapped);
    EXPECT_TRUE(finder.HoldingMatch());
    EXPECT_FALSE(finder.CurrentProgress().searching);
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, LandingTest, testing::ValuesIn(kLandings),
                         [](const testing::TestParamInfo<LandingCase>& info) { return info.param.name; });

// The first search lands on 0. Down from the selection 0 to 2 gives the match at 3, number 2; up
// from 3 to 5 gives 0 again, number 1. "AB" keeps finding "ab", so the case setting is repeated
// along with the text.
TEST_F(FinderTest, FindAgainGoesEitherWayWithTheLastTextAndNeedsOne)
{
    // Before a first search there is no text to repeat, and the call says so by returning false.
    EXPECT_FALSE(finder.FindAgain(Down, 0, 0));
    pane.Append("ab ab ab");
    Find(Req(u"AB", false, Down), 0, 0);
    ASSERT_TRUE(finder.FindAgain(Down, 0, 2));
    EXPECT_EQ(NextOutcome().index, 2u);
    ASSERT_TRUE(finder.FindAgain(Up, 3, 5));
    EXPECT_EQ(NextOutcome().index, 1u);
    EXPECT_EQ(listener.matches, (std::vector<Match>{{0, 2}, {3, 2}, {0, 2}}));
}

TEST_F(FinderTest, AnEmptyTextLooksForNothing)
{
    pane.Append("ab");
    finder.Find(Req(u"", false, Down), 0, 0);
    EXPECT_FALSE(finder.CurrentProgress().searching);
    // The empty request is not remembered either, so a later FindAgain has nothing to repeat.
    EXPECT_FALSE(finder.LastRequest().has_value());
    EXPECT_TRUE(listener.outcomes.empty());
}

// ---- A match held in view ----

TEST_F(FinderTest, AClearTakesTheMatchAwayAndThePaneFollowsTheEndAgain)
{
    pane.Append("OK ERROR OK");
    Find(Req(u"ERROR", false, Down), 0, 0);
    ASSERT_TRUE(finder.HoldingMatch());
    EXPECT_EQ(listener.follows, 0);

    pane.Clear();
    pane.Append("OK OK");
    // The finder is told after the pane has changed. It lets go of the match and asks the listener
    // to follow the end, once for the clear and the new text together.
    finder.PaneReset();
    EXPECT_FALSE(finder.HoldingMatch());
    EXPECT_EQ(listener.follows, 1);
    EXPECT_EQ(Find(Req(u"ERROR", false, Down), 3, 3).kind, FindOutcome::Kind::NotFound);
    EXPECT_EQ(listener.matches.size(), 1u);
}

TEST_F(FinderTest, GoingToTheEndOrClosingTheWindowLetsThePaneFollowOnce)
{
    pane.Append("ab ab");
    // Each round finds the match anew, because the round before let go of it; the two ways of
    // letting go are thus tried from the same state.
    for (bool closeWindow : {false, true}) {
        Find(Req(u"ab", false, Down), 0, 0);
        const int before = listener.follows;
        closeWindow ? finder.WindowClosed() : finder.WentToEnd();
        EXPECT_EQ(listener.follows, before + 1);
        finder.WentToEnd();
        finder.WindowClosed();
        EXPECT_EQ(listener.follows, before + 1) << "follows again only when a match was held";
    }
}

TEST_F(FinderTest, AnEditKeepsTheMatchInView)
{
    pane.Append("ab ab");
    Find(Req(u"ab", false, Down), 0, 0);
    // The insertion moves the match from 0 to 1. Unlike a reset, an edit must not make the view
    // jump to the end.
    pane.Replace(0, 0, "x");
    finder.PaneEdited();
    EXPECT_TRUE(finder.HoldingMatch());
    EXPECT_EQ(listener.follows, 0);
}

// ---- A search under way ----

struct HeldGate {
    // A base class rather than a member of the fixture: bases are built in the order they are
    // listed, so the gate exists before FinderTest builds a pane whose reads refer to it, and it
    // is destroyed after that pane.
    Gate held;
};

// A pane of 4-byte blocks whose spill file is read through a gate the test
// holds: a search waits there at its first block on disk. The gate outlives
// the finder, and opens before the finder stops its worker.
class HeldSearchTest : protected HeldGate, public FinderTest {
protected:
    HeldSearchTest() : FinderTest(HeldReads(held)) {}
    // This body runs before the base classes are taken down, so a test that ended early, with the
    // gate still closed, does not leave the worker waiting there.
    ~HeldSearchTest() override { held.Open(); }

    static ReceiveStore::Options HeldReads(Gate& gate)
    {
        ReceiveStore::Options options = SmallSpilledBlocks();
        // The original read is copied into the lambda before the assignment replaces it; without
        // the copy the new function would have nothing to pass the call on to.
        options.spillCalls.read = [&gate, read = options.spillCalls.read](int fd, char* out, std::size_t length,
                                                                          std::int64_t offset) {
            gate.Pass();
            return read(fd, out, length, offset);
        };
        return options;
    }

    // Starts a search and waits until it is held.
    void StartHeld(const FindRequest& request, std::size_t selectionStart, std::size_t selectionEnd)
    {
        // A search reaches the gate only through a read of the spill file, so blocks must be on
        // disk first.
        pane.WaitForSpill();
        finder.Find(request, selectionStart, selectionEnd);
        ASSERT_TRUE(held.WaitForArrivals());
        const ReceiveFinder::Progress progress = finder.CurrentProgress();
        EXPECT_TRUE(progress.searching);
        EXPECT_EQ(progress.total, pane.Size());
        // The worker is stuck at a block it has not read, so the progress must still be short of
        // the total.
        EXPECT_LT(progress.done, progress.total);
    }
};

// The text has 17 bytes, so the ERROR that arrives later starts at 18. The search under way counts
// one match, as the text stood when it began; the next search counts two.
TEST_F(HeldSearchTest, BytesArrivingMeanwhileDoNotDisturbItAndTheNextSearchSeesThem)
{
    pane.Append("ERROR OK OK OK OK");
    StartHeld(Req(u"ERROR", false, Down), 0, 0);
    pane.Append(" ERROR");
    held.Open();
    FindOutcome outcome = NextOutcome();
    EXPECT_EQ(outcome.kind, FindOutcome::Kind::Found);
    EXPECT_EQ(outcome.count, 1u);
    EXPECT_EQ(listener.matches.back(), (Match{0, 5}));

    ASSERT_TRUE(finder.FindAgain(Down, 0, 5));
    outcome = NextOutcome();
    EXPECT_EQ(outcome.count, 2u);
    EXPECT_EQ(listener.matches.back(), (Match{18, 5}));
}

// The caret at 12 belongs to the old text. The new one has 8 bytes and its match at 0; a search
// that kept 12 would reach it only by wrapping, so the false wrapped flag shows that the restart
// begins at the front.
TEST_F(HeldSearchTest, AClearMeanwhileStartsItAgainOnTheNewText)
{
    pane.Append("OK OK OK OK ERROR");
    StartHeld(Req(u"ERROR", false, Down), 12, 12);
    pane.Clear();
    pane.Append("ERROR OK");
    finder.PaneReset();
    held.Open();
    const FindOutcome outcome = NextOutcome();
    EXPECT_EQ(outcome.kind, FindOutcome::Kind::Found);
    EXPECT_FALSE(outcome.wrapped);
    ASSERT_EQ(listener.matches.size(), 1u) << "the old text's match is never shown";
    EXPECT_EQ(listener.matches[0], (Match{0, 5}));
}

TEST_F(HeldSearchTest, CancelStopsItAndSaysSo)
{
    pane.Append("OK OK OK OK ERROR");
    StartHeld(Req(u"ERROR", false, Down), 0, 0);
    finder.Cancel();
    EXPECT_FALSE(finder.CurrentProgress().searching);
    // The outcome is there without any posted work having been run: Cancel reports it directly.
    ASSERT_EQ(listener.outcomes.size(), 1u);
    EXPECT_EQ(listener.outcomes[0].kind, FindOutcome::Kind::Cancelled);
    held.Open();
    // A newer search answers; the cancelled one never does.
    EXPECT_EQ(Find(Req(u"OK", false, Down), 0, 0).kind, FindOutcome::Kind::Found);
    EXPECT_EQ(listener.matches, (std::vector<Match>{{0, 2}}));
    finder.Cancel();
    EXPECT_EQ(listener.outcomes.size(), 2u) << "nothing to cancel, nothing said";
}

// The one outcome and the one match counted at the end belong to the second search, the one for
// "!"; the search that was stopped adds neither.
TEST_F(HeldSearchTest, ClosingTheWindowStopsItWithoutAWord)
{
    pane.Append("OK OK OK OK ERROR");
    StartHeld(Req(u"ERROR", false, Down), 0, 0);
    finder.WindowClosed();
    EXPECT_FALSE(finder.CurrentProgress().searching);
    held.Open();
    pane.Append("!");
    EXPECT_EQ(Find(Req(u"!", false, Down), 0, 0).kind, FindOutcome::Kind::Found);
    EXPECT_EQ(listener.outcomes.size(), 1u);
    EXPECT_EQ(listener.matches.size(), 1u);
}

}  // namespace
