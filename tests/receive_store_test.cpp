// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The receive store against a plain string: edits, clamping, runs, slices that
// outlive later edits, the arrival time of every byte, readers on other threads
// (run under TSan too), and the spill file: read-back of bytes and times, where
// it goes, an unusable folder and a full disk.
#include "datapath/receive_store.h"
#include "gate.h"
#include "file_size_limit.h"
#include "temp_folder.h"
#include "text_runs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <stop_token>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using datapath::Arrival;
using datapath::ArrivalTime;
using datapath::ReceiveStore;
using datapath::TextRun;
using datapath::TextSlice;
using namespace std::chrono_literals;

namespace datapath {
void PrintTo(const ByteRange& range, std::ostream* out) { *out << "[" << range.position << "+" << range.length << "]"; }
void PrintTo(const Arrival& arrival, std::ostream* out)
{
    const char* kinds[] = {"untimed", "received", "on disk"};
    *out << kinds[static_cast<int>(arrival.kind)];
    if (arrival.kind == Arrival::Kind::Received)
        *out << " at " << arrival.time.time_since_epoch().count() << " ms";
}
}  // namespace datapath

namespace {

// As a length it means "up to the end"; the store and its slices cut it to what is there.
constexpr std::size_t kToEnd = SIZE_MAX;

// A burst's time: `ms` milliseconds into a day of December 2026.
ArrivalTime At(long ms) { return ArrivalTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 18)) + 1ms * ms; }
Arrival ReceivedAt(long ms) { return {Arrival::Kind::Received, At(ms)}; }
const Arrival kUntimed{};
const Arrival kOnDisk{Arrival::Kind::OnDisk, {}};

// Every byte's arrival, and one past the end.
std::vector<Arrival> AllArrivals(const ReceiveStore& store, bool* complete = nullptr)
{
    std::vector<std::size_t> positions(store.Size() + 1);
    for (std::size_t i = 0; i < positions.size(); ++i)
        positions[i] = i;
    std::vector<Arrival> arrivals(positions.size(), ReceivedAt(-1));
    const bool all = store.ResidentArrivals(positions, arrivals);
    if (complete != nullptr)
        *complete = all;
    return arrivals;
}

// The limit can never be reached, so these stores keep all their text in memory and the tests see
// the editing logic alone.
ReceiveStore::Options InMemory(std::size_t blockSize)
{
    ReceiveStore::Options options;
    options.blockSize = blockSize;
    options.memoryLimit = SIZE_MAX;
    return options;
}

// The example above becomes "2s 2x 2s ", so a failed comparison prints something readable.
std::string Describe(const std::vector<TextRun>& runs)
{
    std::string out;
    for (const TextRun& run : runs)
        out += std::to_string(run.length) + (run.simple ? "s " : "x ");
    return out;
}

// One edit, applied alike to the store and to a plain string.
struct Edit {
    enum Kind { Append, Replace, Undo, Clear } kind;
    std::size_t position = 0;
    std::size_t length = 0;
    std::string bytes;
    std::optional<ArrivalTime> arrival = std::nullopt;  // of appended bytes
};

Edit Append(std::string bytes) { return {Edit::Append, 0, 0, std::move(bytes)}; }
// Received bytes: a burst that arrived `ms` milliseconds into the day.
Edit Arrive(std::string bytes, long ms) { return {Edit::Append, 0, 0, std::move(bytes), At(ms)}; }
Edit Replace(std::size_t position, std::size_t length, std::string bytes)
{
    return {Edit::Replace, position, length, std::move(bytes)};
}
Edit Undo() { return {Edit::Undo, 0, 0, {}}; }  // puts back what the last Replace removed
Edit Clear() { return {Edit::Clear, 0, 0, {}}; }

// The store under test beside the string it must always equal, and beside
// the arrival each byte of the string must have.
class Pair {
public:
    explicit Pair(std::size_t blockSize) : m_store(InMemory(blockSize)) {}

    void Apply(const Edit& edit)
    {
        switch (edit.kind) {
        case Edit::Append:
            m_store.Append(edit.bytes, edit.arrival);
            m_text += edit.bytes;
            m_arrivals.insert(m_arrivals.end(), edit.bytes.size(),
                              edit.arrival ? Arrival{Arrival::Kind::Received, *edit.arrival} : kUntimed);
            break;
        case Edit::Replace: ApplyReplace(edit.position, edit.length, edit.bytes); break;
        case Edit::Undo: {
            // After later edits the positions may be stale: then both sides clamp alike.
            const TextSlice removed = m_lastRemoved;
            const std::size_t position = std::min(m_lastPosition, m_text.size());
            const std::size_t length = std::min(m_lastInserted, m_text.size() - position);
            m_lastRemoved = m_store.Replace(m_lastPosition, m_lastInserted, removed);
            EXPECT_EQ(m_lastRemoved.Read(0, kToEnd), m_text.substr(position, length));
            m_text.replace(position, length, removed.Read(0, kToEnd));
            std::vector<Arrival> putBack = std::move(m_lastRemovedArrivals);
            m_lastRemovedArrivals = ReplaceArrivals(position, length, putBack);
            m_lastPosition = position;
            m_lastInserted = removed.Size();
            break;
        }
        case Edit::Clear:
            m_store.Clear();
            m_text.clear();
            m_arrivals.clear();
            break;
        }
    }

    void ApplyReplace(std::size_t position, std::size_t length, const std::string& bytes)
    {
        const std::size_t clampedPosition = std::min(position, m_text.size());
        const std::size_t clampedLength = std::min(length, m_text.size() - clampedPosition);
        m_lastRemoved = m_store.Replace(position, length, bytes);
        EXPECT_EQ(m_lastRemoved.Size(), clampedLength);
        EXPECT_EQ(m_lastRemoved.Read(0, kToEnd), m_text.substr(clampedPosition, clampedLength));
        m_text.replace(clampedPosition, clampedLength, bytes);
        m_lastRemovedArrivals =
            ReplaceArrivals(clampedPosition, clampedLength, std::vector<Arrival>(bytes.size(), kUntimed));
        m_lastPosition = clampedPosition;
        m_lastInserted = bytes.size();
    }

    // Returns the arrivals it replaced.
    std::vector<Arrival> ReplaceArrivals(std::size_t position, std::size_t length, const std::vector<Arrival>& with)
    {
        const auto begin = m_arrivals.begin() + static_cast<std::ptrdiff_t>(position);
        const auto end = begin + static_cast<std::ptrdiff_t>(length);
        std::vector<Arrival> removed(begin, end);
        m_arrivals.insert(m_arrivals.erase(begin, end), with.begin(), with.end());
        return removed;
    }

    // Everything the store says about its text agrees with the string.
    void ExpectSame(const std::string& where) const
    {
        SCOPED_TRACE(where);
        ASSERT_EQ(m_store.Size(), m_text.size());
        ASSERT_EQ(m_store.Flatten(), m_text);
        EXPECT_EQ(Describe(m_store.Runs()), Describe(RunsOf(m_text)));
        const std::size_t size = m_text.size();
        for (std::size_t position : {size / 3, size / 2, size > 0 ? size - 1 : 0, size, size + 3}) {
            EXPECT_EQ(Describe(m_store.Runs(position)), Describe(RunsOf(m_text.substr(std::min(position, size)))))
                << "from " << position;
        }
        for (std::size_t position : {std::size_t{0}, size / 3, size / 2, size > 0 ? size - 1 : 0, size, size + 3})
            for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{7}, kToEnd}) {
                const std::string expected = position <= size ? m_text.substr(position, length) : std::string();
                bool ok = false;
                ASSERT_EQ(m_store.Read(position, length, &ok), expected) << position << "+" << length;
                EXPECT_TRUE(ok);
                ASSERT_EQ(m_store.Slice(position, length).Read(0, kToEnd), expected) << position << "+" << length;
            }
        // Every byte has the time it came with, and nothing after the end has one.
        std::vector<Arrival> expected = m_arrivals;
        expected.push_back(kUntimed);
        bool complete = false;
        ASSERT_EQ(AllArrivals(m_store, &complete), expected);
        EXPECT_TRUE(complete);
        for (std::size_t position : {std::size_t{0}, size / 2, size + 3})
            EXPECT_EQ(m_store.ResidentArrival(position), position < size ? m_arrivals[position] : kUntimed) << position;
    }

    const std::string& Text() const { return m_text; }
    ReceiveStore& Store() { return m_store; }

private:
    ReceiveStore m_store;
    std::string m_text;
    std::vector<Arrival> m_arrivals;  // one per byte of m_text
    TextSlice m_lastRemoved;
    std::vector<Arrival> m_lastRemovedArrivals;
    std::size_t m_lastPosition = 0;
    std::size_t m_lastInserted = 0;
};

struct EditCase {
    const char* name;
    std::vector<Edit> edits;
};

class EditTest : public testing::TestWithParam<EditCase> {};

TEST_P(EditTest, StoreMatchesAPlainStringAfterEveryEdit)
{
    // Tiny blocks put block boundaries everywhere; a large one keeps a single block.
    for (std::size_t blockSize : {std::size_t{1}, std::size_t{3}, std::size_t{16}, std::size_t{1} << 20}) {
        SCOPED_TRACE("block size " + std::to_string(blockSize));
        Pair pair(blockSize);
        for (std::size_t i = 0; i < GetParam().edits.size(); ++i) {
            pair.Apply(GetParam().edits[i]);
            pair.ExpectSame("after edit " + std::to_string(i));
        }
    }
}

// One insertion per byte, each right behind the one before, as a user's typing would arrive.
std::vector<Edit> TypeAt(std::size_t position, const std::string& text)
{
    std::vector<Edit> edits;
    for (std::size_t i = 0; i < text.size(); ++i)
        edits.push_back(Replace(position + i, 0, std::string(1, text[i])));
    return edits;
}

// Appends the further lists to the first in the order given, through a fold over the comma
// operator.
template <typename... Lists>
std::vector<Edit> Join(std::vector<Edit> first, Lists... rest)
{
    (first.insert(first.end(), rest.begin(), rest.end()), ...);
    return first;
}

INSTANTIATE_TEST_SUITE_P(
    Table, EditTest,
    testing::Values(
        EditCase{"AppendsContinueAcrossBlocks", {Append("0123456789"), Append("abcdefghij"), Append("K")}},
        EditCase{"EmptyEditsChangeNothing", {Append(""), Replace(0, 0, ""), Append("ab"), Replace(1, 0, "")}},
        EditCase{"InsertInsideAPiece", {Append("0123456789"), Replace(4, 0, "xyz")}},
        EditCase{"ReplaceInsideAPiece", {Append("0123456789"), Replace(4, 2, "xyz")}},
        EditCase{"DeleteAcrossPieces", {Append("0123456789"), Replace(3, 0, "ab"), Append("ZZ"), Replace(2, 9, "")}},
        EditCase{"InsertAtTheFront", {Append("abc"), Replace(0, 0, "<<"), Replace(0, 0, "!")}},
        EditCase{"PositionPastTheEndAppends", {Append("abc"), Replace(100, 5, "x"), Append("y")}},
        EditCase{"LengthPastTheEndCutsTheRest", {Append("abcdef"), Replace(2, kToEnd, "!"), Append("z")}},
        EditCase{"ReplaceEverything", {Append("abc"), Append("def"), Replace(0, kToEnd, "xyz")}},
        EditCase{"ControlAndHighBytesAreNotSimple",
                 {Append("ab\r\ncd"), Append(std::string("\x7f\x1f \x7e", 4)), Append("\xd6\xd0"),
                  Append(std::string(3, '\0'))}},
        EditCase{"RunsOfOneKindMergeAcrossPieces",
                 {Append("ab"), Replace(0, 0, "\r"), Replace(0, 0, "\n"), Append("cd"), Replace(1, 1, "")}},
        EditCase{"DeletingTheOddRunOutMergesItsNeighbours",
                 {Append("ab"), Append("\r\n"), Append("cd"), Replace(2, 2, "")}},
        EditCase{"TypingAtTheEnd", Join({Append("start")}, TypeAt(5, "hello, world"))},
        EditCase{"TypingInTheMiddle", Join({Append("0123456789")}, TypeAt(3, "abc\r\ndef"))},
        EditCase{"BackspaceRepeatedly",
                 {Append("0123456789"), Replace(9, 1, ""), Replace(8, 1, ""), Replace(7, 1, ""), Append("x")}},
        EditCase{"UndoPutsBackWhatAnEditRemoved", {Append("0123456789"), Replace(2, 5, "ab"), Undo()}},
        EditCase{"UndoAfterLaterAppends", {Append("0123456789"), Replace(2, 5, "ab"), Append("tail"), Undo()}},
        EditCase{"UndoOfAnInsertRemovesIt", {Append("0123456789"), Replace(4, 0, "\r\n"), Undo(), Append("!")}},
        EditCase{"ClearThenAppendStartsAfresh",
                 {Append("abc"), Clear(), Append("de"), Clear(), Clear(), Append("\r"), Append("fg")}},
        EditCase{"EditsAfterAClear", {Append("abcdef"), Clear(), Append("0123"), Replace(1, 2, "xy"), Undo()}},
        // Arrival times, which belong to the bytes received, not to positions.
        EditCase{"BurstsKeepTheirTimesAcrossBlocks",
                 {Arrive("0123456789", 1), Arrive("abcdefghij", 2), Arrive("K", 2), Arrive("(0D)", 40)}},
        EditCase{"TypedTextHasNoTimeAndReceivedBytesAfterItKeepTheirs",
                 Join({Arrive("0123456789", 1)}, TypeAt(4, "ab\r\n"), std::vector<Edit>{Arrive("tail", 3)})},
        EditCase{"TheSameTimeAfterTypingIsMarkedAgain",
                 {Arrive("01", 1), Replace(2, 0, "x"), Arrive("23", 1), Replace(0, 0, "y")}},
        EditCase{"TextAppendedWithoutATimeHasNone", {Arrive("ab", 1), Append("cd"), Arrive("ef", 2), Append("")}},
        EditCase{"ABurstCutAtItsFrontKeepsItsTimeForTheRest",
                 {Arrive("0123456789", 1), Arrive("abcdef", 2), Replace(8, 4, ""), Replace(0, 1, "")}},
        EditCase{"UndoPutsTheTimesBackWithTheBytes",
                 {Arrive("0123456789", 1), Arrive("abc", 5), Replace(2, 10, "xy"), Undo(), Undo()}},
        EditCase{"AClearDropsTheTimes", {Arrive("abc", 1), Clear(), Append("de"), Arrive("fg", 9), Clear()}},
        EditCase{"ATimeAfterAClearStartsFromTheOpenBlock",
                 {Arrive("abc", 1), Clear(), Arrive("de", 1), Arrive("fg", 2)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReceiveStoreEdits, RandomEditsMatchAPlainString)
{
    std::mt19937 rng(11);
    const char alphabet[] = "abc XYZ()\r\n\x01\xd6\xd0";
    auto randomBytes = [&](std::size_t maxLength) {
        std::string bytes(rng() % (maxLength + 1), ' ');
        for (char& ch : bytes)
            ch = alphabet[rng() % (sizeof alphabet - 1)];
        return bytes;
    };
    Pair pair(7);
    long milliseconds = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::size_t size = pair.Text().size();
        switch (rng() % 10) {
        case 0:
            if (rng() % 20 == 0)
                pair.Apply(Clear());
            break;
        case 1: pair.Apply(Undo()); break;
        case 2:
        case 3: pair.Apply(Append(randomBytes(30))); break;
        case 4:
            // Bursts of one millisecond now and then.
            milliseconds += rng() % 3;
            pair.Apply(Arrive(randomBytes(30), milliseconds));
            break;
        default: {
            const std::size_t position = rng() % (size + 5);
            pair.Apply(Replace(position, rng() % 12, randomBytes(6)));
        }
        }
        if (HasFatalFailure())
            return;
        if (i % 50 == 0)
            pair.ExpectSame("after edit " + std::to_string(i));
    }
    pair.ExpectSame("at the end");
}

// Each append is ten printable bytes, so the 5000 of them must be one simple run. 50000 bytes need
// 48.8 blocks of 1024, which makes 49; starting a new block for each append would use far more.
TEST(ReceiveStoreEdits, ReceivedTextStaysOneRunInAFewPieces)
{
    ReceiveStore store(InMemory(1024));
    for (int i = 0; i < 5000; ++i)
        store.Append("(0D)(0A)OK");
    const std::vector<TextRun> runs = store.Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].simple);
    EXPECT_EQ(runs[0].length, 50000u);
    // One block per kibibyte of text and no more: appends fill the open block.
    EXPECT_EQ(store.MemoryBytes(), 49u * 1024);
}

// A pane shows the received text by slices, one per refresh: a trickle of
// them must not leave a piece per refresh behind, or every later read, find
// and edit of a long capture pays for each.
TEST(ReceiveStoreEdits, ATrickleOfSlicesJoinsIntoAPiecePerBlock)
{
    ReceiveStore received(InMemory(1024));
    ReceiveStore pane(InMemory(1024));
    for (int i = 0; i < 10000; ++i) {
        received.Append("OK");
        pane.Replace(pane.Size(), 0, received.Slice(received.Size() - 2, 2));
    }
    ASSERT_EQ(pane.Size(), 20000u);
    EXPECT_LE(pane.PieceCount(), 20000u / 1024 + 1);
    EXPECT_EQ(pane.Flatten(), received.Flatten());
}

TEST(ReceiveStoreMemory, ClearingReleasesTheBlocksOfTheClearedText)
{
    ReceiveStore store(InMemory(1000));
    store.Append(std::string(10500, 'a'));
    // 10500 bytes fill ten blocks and half of an eleventh, and a block counts with its full size.
    EXPECT_EQ(store.MemoryBytes(), 11000u);
    store.Clear();
    // One block may remain, the open one that later appends go on filling.
    EXPECT_LE(store.MemoryBytes(), 1000u);
    // Auto-clear empties the text every few batches: memory stays put, at the
    // three blocks that a text of at most 1880 bytes can touch.
    for (int i = 0; i < 2000; ++i) {
        // A clear comes once the text is over 1800, so it has at most 1800 + 80 bytes. That is
        // more than one block of 1000 holds, and it reaches into a third when it begins partway
        // through the first.
        store.Append(std::string(80, 'b'));
        if (store.Size() > 1800)
            store.Clear();
        ASSERT_LE(store.MemoryBytes(), 3000u) << i;
    }
}

// The time index costs bursts, not bytes: a mark per burst of a millisecond of
// its own, none for more bursts in the same millisecond, none for text
// without times.
TEST(ReceiveStoreMemory, TheTimeIndexCostsAtMost32BytesPerBurst)
{
    ReceiveStore store(InMemory(64 * 1024));
    store.Append(std::string(100000, 'u'));
    EXPECT_EQ(store.ArrivalMemoryBytes(), 0u);

    constexpr long kBursts = 50000;
    for (long i = 0; i < kBursts; ++i)
        store.Append("0123456789(0D)(0A)", At(i));
    const std::size_t timed = store.ArrivalMemoryBytes();
    EXPECT_GT(timed, 0u);
    EXPECT_LE(timed, 32u * kBursts);

    // As many bursts again, all in one millisecond: a mark in each block they fill.
    for (long i = 0; i < kBursts; ++i)
        store.Append("0123456789(0D)(0A)", At(kBursts));
    EXPECT_LE(store.ArrivalMemoryBytes(), timed + 32u * (kBursts * 18 / (64 * 1024) + 2));
    store.Clear();
    EXPECT_LE(store.ArrivalMemoryBytes(), 32u) << "the open block's one mark";
}

// ---- Slices ----

TEST(ReceiveStoreSlices, StayReadableAfterLaterEditsClearsAndTheStoreItself)
{
    // Held by pointer so that the store can be destroyed in the middle of the test, while its
    // slices are still in use.
    auto store = std::make_unique<ReceiveStore>(InMemory(4));
    store->Append("0123456789abcdef");
    const TextSlice middle = store->Slice(3, 9);
    const TextSlice whole = store->Snapshot();
    // Removes the first 8 bytes, part of which the slice taken before also shows; both have to
    // keep their own view of them.
    const TextSlice removed = store->Replace(0, 8, "XY");
    store->Append("more");
    store->Clear();
    // Refilling after a clear must not write over bytes a slice still shows.
    store->Append("zzzzzzzzzzzzzzzzzzzz");
    store.reset();

    EXPECT_EQ(middle.Size(), 9u);
    EXPECT_EQ(middle.Read(0, kToEnd), "3456789ab");
    EXPECT_EQ(middle.Read(2, 3), "567");
    // One byte is left at position 8, so a read of 10 gives that one; at or past the end it gives
    // none.
    EXPECT_EQ(middle.Read(8, 10), "b");
    EXPECT_EQ(middle.Read(9, 1), "");
    EXPECT_EQ(middle.Read(20, 1), "");
    EXPECT_EQ(whole.Read(0, kToEnd), "0123456789abcdef");
    EXPECT_EQ(removed.Read(0, kToEnd), "01234567");
}

// Here the block has plenty of room left when the clear comes. Beginning again at its front would
// put "new!" over the four bytes that the slice still shows.
TEST(ReceiveStoreSlices, ASliceOfTheOpenBlockSurvivesAClear)
{
    ReceiveStore store(InMemory(1024));
    store.Append("kept");
    const TextSlice kept = store.Snapshot();
    store.Clear();
    store.Append("new!");
    EXPECT_EQ(kept.Read(0, kToEnd), "kept");
    EXPECT_EQ(store.Flatten(), "new!");
}

TEST(ReceiveStoreSlices, PuttingASliceBackRestoresTheText)
{
    ReceiveStore store(InMemory(5));
    store.Append("The quick brown fox");
    // Takes out "quick ", 6 bytes from position 4. Putting the slice back returns the 5 bytes it
    // displaces, so the exchange can be undone and redone without copying the text out.
    const TextSlice removed = store.Replace(4, 6, "slow ");
    EXPECT_EQ(store.Flatten(), "The slow brown fox");
    const TextSlice again = store.Replace(4, 5, removed);
    EXPECT_EQ(store.Flatten(), "The quick brown fox");
    EXPECT_EQ(again.Read(0, kToEnd), "slow ");
    // A slice can go into another store too.
    ReceiveStore other(InMemory(3));
    other.Append("[]");
    // The slice has blocks of 5 bytes behind it and the store that receives it uses 3, so the
    // block size must not matter to the pieces of a text.
    other.Replace(1, 0, store.Slice(10, 5));
    EXPECT_EQ(other.Flatten(), "[brown]");
}

TEST(ReceiveStoreSlices, ForEachBlockPassesEveryByteInOrderAndStopsWhenAsked)
{
    ReceiveStore store(InMemory(4));
    store.Append("0123456789");
    // The insertion splits the text into three parts, and the first and last of them cross block
    // borders, so at least three calls are needed to pass it on.
    store.Replace(5, 0, "\r\n");
    const TextSlice snapshot = store.Snapshot();
    std::string joined;
    int calls = 0;
    EXPECT_TRUE(snapshot.ForEachBlock([&](std::string_view block) {
        joined.append(block);
        ++calls;
        return true;
    }));
    EXPECT_EQ(joined, "01234\r\n56789");
    EXPECT_GE(calls, 3);

    calls = 0;
    // Returning false ends the walk at once: the second call is the last one, and the result tells
    // that the walk was not completed.
    EXPECT_FALSE(snapshot.ForEachBlock([&](std::string_view) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);
    // Nothing is passed on for an empty slice, so the function that would stop the walk is not
    // called and the walk counts as complete.
    EXPECT_TRUE(TextSlice().ForEachBlock([](std::string_view) { return false; }));
    EXPECT_TRUE(TextSlice().Empty());
}

// ---- Threads ----

std::string PatternText(std::size_t size)
{
    // The line breaks come every 97 bytes and the other characters repeat every 90, so the two
    // together repeat only after 8730 bytes. Text that was moved or left out therefore shows up in
    // a comparison.
    std::string text(size, ' ');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = i % 97 == 0 ? '\n' : static_cast<char>('!' + i % 90);
    return text;
}

TEST(ReceiveStoreThreads, ReadersOnOtherThreadsSeeAPrefixOfWhatWasAppended)
{
    ReceiveStore store(InMemory(64));
    const std::string expected = PatternText(100000);
    std::atomic<bool> done{false};
    std::thread appender([&] {
        for (std::size_t i = 0; i < expected.size(); i += 20)
            store.Append(std::string_view(expected).substr(i, 20));
        done = true;
    });
    // The appender runs on between these calls, so each one may see a longer text than the last.
    // The checks ask for a correct prefix and for sizes that do not shrink, not for exact
    // equality.
    auto check = [&] {
        const TextSlice snapshot = store.Snapshot();
        const std::string text = snapshot.Read(0, kToEnd);
        ASSERT_EQ(text.size(), snapshot.Size());
        ASSERT_EQ(text, expected.substr(0, text.size()));
        std::size_t runsLength = 0;
        for (const TextRun& run : store.Runs())
            runsLength += run.length;
        // The runs are read after the snapshot was taken, and by then they may cover more text,
        // never less.
        ASSERT_GE(runsLength, text.size());
        const std::size_t size = store.Size();
        // The text may have grown since its size was read, never shrunk.
        const std::string middle = store.Read(size / 2, 40);
        ASSERT_GE(middle.size(), std::min<std::size_t>(40, size - size / 2));
        ASSERT_EQ(middle, expected.substr(size / 2, middle.size()));
    };
    // At least one check is made even when the appender finishes first. A failed ASSERT leaves the
    // lambda alone, so the loop ends on its own and join is still reached; destroying a thread
    // that was not joined would end the program.
    do
        check();
    while (!done.load() && !HasFatalFailure());
    appender.join();
    EXPECT_EQ(store.Flatten(), expected);
}

TEST(ReceiveStoreThreads, EditsOnOneThreadWhileAnotherAppendsAndClears)
{
    ReceiveStore store(InMemory(16));
    std::atomic<bool> done{false};
    std::thread appender([&] {
        for (int i = 0; i < 20000; ++i) {
            store.Append("0123456789");
            // A clear after every 500 appends, so the editing thread often holds a size or a slice
            // from a text that is gone.
            if (i % 500 == 499)
                store.Clear();
        }
        done = true;
    });
    // Whatever the interleaving, the text holds only what the two threads put in.
    auto check = [&] {
        // The size and the edit are two separate calls. The text may be cleared between them, and
        // then the position lies past the end and is cut to it.
        const TextSlice removed = store.Replace(store.Size() / 2, 3, "ab");
        // Puts up to 3 bytes back at the front, from a slice whose text may have been cleared
        // meanwhile.
        store.Replace(0, 0, removed);
        for (char ch : store.Read(0, 200))
            ASSERT_TRUE((ch >= '0' && ch <= '9') || ch == 'a' || ch == 'b') << ch;
    };
    while (!done.load() && !HasFatalFailure())
        check();
    appender.join();
}

// A pane follows the received text by slices while bursts arrive: it reads
// the marks of the block that the other thread is filling.
TEST(ReceiveStoreThreads, TimesAreReadOnAnotherThreadWhileBurstsArrive)
{
    ReceiveStore received(InMemory(256));
    std::atomic<bool> done{false};
    std::thread appender([&] {
        for (long i = 0; i < 20000; ++i)
            received.Append("0123456789", At(i));
        done = true;
    });
    ReceiveStore pane(InMemory(256));
    std::vector<std::size_t> positions(3);
    std::vector<Arrival> arrivals(3);
    auto check = [&] {
        pane.Replace(pane.Size(), 0, received.Slice(pane.Size(), kToEnd));
        const std::size_t size = pane.Size();
        positions = {0, size / 2, size > 0 ? size - 1 : 0};
        pane.ResidentArrivals(positions, arrivals);
        for (std::size_t i = 0; i < positions.size(); ++i)
            ASSERT_EQ(arrivals[i], positions[i] < size ? ReceivedAt(static_cast<long>(positions[i] / 10)) : kUntimed)
                << positions[i];
    };
    while (!done.load() && !HasFatalFailure())
        check();
    appender.join();
    check();
}

// ---- The spill file ----

struct OpenFile {
    std::string target;  // what /proc shows the descriptor pointing at
    struct stat status {};
};

// The files this process holds open whose path starts with `folder` + "/".
std::vector<OpenFile> OpenFilesIn(const std::string& folder)
{
    std::vector<OpenFile> files;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // The entries of this directory are links to the open files. Linux adds " (deleted)" to
        // the target of a file without a name, so the path is compared by its beginning.
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        // A descriptor may be closed between the listing and this read, including the one used for
        // the listing itself; such entries are passed over.
        if (error || target.rfind(folder + "/", 0) != 0)
            continue;
        OpenFile file{target, {}};
        // Goes through the descriptor's entry to the open file itself, so it works for a file
        // whose name has been removed.
        if (::stat(entry.path().c_str(), &file.status) == 0)
            files.push_back(file);
    }
    return files;
}

// Counts names, so a file that is open but already unlinked does not appear here, while
// OpenFilesIn does find it.
std::size_t EntriesIn(const std::string& folder)
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

// Received text as the display pass makes it: escapes and printable bytes.
std::string RenderedText(std::size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string text;
    while (text.size() < size) {
        const unsigned byte = rng() & 0xFF;
        // Bytes from 33 to 126 stand for themselves. The others, the space among them, become four
        // characters: 0x0D gives "(0D)" from its high digit 0 and its low digit 13.
        if (byte >= 33 && byte <= 126) {
            text.push_back(static_cast<char>(byte));
        } else {
            const char digits[] = "0123456789ABCDEF";
            text += {'(', digits[byte >> 4], digits[byte & 15], ')'};
        }
    }
    // The last escape may run up to 3 characters over the size asked for and is cut there.
    text.resize(size);
    return text;
}

// 80 does not divide the 4096 bytes of a block, so appends regularly run over from one block into
// the next.
void AppendInBatches(ReceiveStore& store, const std::string& text, std::size_t batch = 80)
{
    for (std::size_t i = 0; i < text.size(); i += batch)
        store.Append(std::string_view(text).substr(i, batch));
}

constexpr std::size_t kBlock = 4096;
// Room for four blocks, 16384 bytes. Texts of more than that have to spill, which the tests below
// use to decide what is on disk.
constexpr std::size_t kLimit = 4 * kBlock;

ReceiveStore::Options Spilling(const std::string& folder)
{
    ReceiveStore::Options options;
    options.blockSize = kBlock;
    options.memoryLimit = kLimit;
    options.spillFolder = folder;
    return options;
}

// Compares the whole text first and then samples it. A sample of 4109 bytes is longer than a
// block, and the step of three blocks less 7 bytes moves its start within the block each time, so
// the borders are met at changing places.
void ExpectReadsMatch(const ReceiveStore& store, const std::string& expected)
{
    bool ok = false;
    ASSERT_EQ(store.Read(0, kToEnd, &ok), expected);
    EXPECT_TRUE(ok);
    // Reads that start and end inside blocks, across spilled and memory blocks.
    for (std::size_t position = 1; position < expected.size(); position += 3 * kBlock - 7)
        ASSERT_EQ(store.Read(position, kBlock + 13), expected.substr(position, kBlock + 13)) << position;
}

TEST(ReceiveStoreSpill, OldBlocksMoveToAnUnlinkedPrivateFileAndReadBackByteForByte)
{
    TempFolder folder;
    ReceiveStore store(Spilling(folder.Path().string()));
    const std::string expected = RenderedText(50 * kBlock + 123, 1);
    AppendInBatches(store, expected);
    store.WaitForSpill();

    EXPECT_LE(store.MemoryBytes(), kLimit);
    EXPECT_GE(store.SpilledBytes(), expected.size() - kLimit);
    EXPECT_EQ(store.TakeSpillProblem(), "");
    ExpectReadsMatch(store, expected);

    // Nobody else can open it, and it goes with the process: no name, owner only.
    EXPECT_EQ(EntriesIn(folder.Path().string()), 0u);
    const std::vector<OpenFile> files = OpenFilesIn(folder.Path().string());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].status.st_nlink, 0u) << files[0].target;
    EXPECT_EQ(files[0].status.st_mode & 0777, 0600u) << files[0].target;
}

TEST(ReceiveStoreSpill, SlicesReadAcrossSpilledAndMemoryBlocksAfterTheTextMovesOn)
{
    TempFolder folder;
    ReceiveStore store(Spilling(folder.Path().string()));
    const std::string first = RenderedText(3 * kBlock, 2);
    AppendInBatches(store, first);
    // Taken while every block is still in memory; its blocks spill later.
    const TextSlice early = store.Slice(100, 2 * kBlock);
    const std::string second = RenderedText(20 * kBlock, 3);
    AppendInBatches(store, second);
    store.WaitForSpill();
    const TextSlice across = store.Snapshot();
    ASSERT_GT(store.SpilledBytes(), 0u);

    store.Clear();
    AppendInBatches(store, RenderedText(10 * kBlock, 4));
    store.WaitForSpill();

    EXPECT_EQ(early.Read(0, kToEnd), first.substr(100, 2 * kBlock));
    std::string streamed;
    EXPECT_TRUE(across.ForEachBlock([&](std::string_view block) {
        streamed.append(block);
        return true;
    }));
    EXPECT_EQ(streamed, first + second);
    EXPECT_EQ(across.Read(kBlock * 5 + 1, kBlock), (first + second).substr(kBlock * 5 + 1, kBlock));
}

// A writer faster than the disk waits for the spiller rather than filling memory.
TEST(ReceiveStoreSpill, AWriterThatWaitsForTheSpillerKeepsMemoryBounded)
{
    TempFolder folder;
    ReceiveStore store(Spilling(folder.Path().string()));
    const std::string block = RenderedText(kBlock, 12);
    for (int i = 0; i < 500; ++i) {
        store.Append(block);
        store.WaitForSpillToCatchUp();
        ASSERT_LE(store.MemoryBytes(), 2 * kLimit) << "after block " << i;
    }
    store.WaitForSpill();
    EXPECT_EQ(store.Read(499 * kBlock, kToEnd), block);
}

// A disk that stalls: every write of the spill file first waits at `disk`.
ReceiveStore::Options StallingSpill(const std::string& folder, Gate& disk)
{
    ReceiveStore::Options options = Spilling(folder);
    // Wraps the original write, copied into the lambda before it is replaced. The gate is taken by
    // reference, so it has to be declared before the store and outlive it.
    options.spillCalls.write = [&disk, write = options.spillCalls.write](int fd, const char* data, std::size_t length,
                                                                         std::int64_t offset) {
        disk.Pass();
        return write(fd, data, length, offset);
    };
    return options;
}

// A writer held by a stalled disk is let go when its owner stops it.
TEST(ReceiveStoreSpill, AStopEndsTheWaitForAStalledDisk)
{
    TempFolder folder;
    Gate disk;
    ReceiveStore store(StallingSpill(folder.Path().string(), disk));
    const Gate::OpenAtExit release(disk);
    AppendInBatches(store, RenderedText(4 * kLimit, 13));
    ASSERT_TRUE(disk.WaitForArrivals()) << "the spiller is held in its first write";
    ASSERT_GT(store.MemoryBytes(), 2 * kLimit) << "past the limit at which a writer waits";

    std::stop_source stop;
    std::thread writer([&] { store.WaitForSpillToCatchUp(stop.get_token()); });
    stop.request_stop();
    writer.join();  // hangs when the stop does not end the wait
    EXPECT_EQ(disk.Arrivals(), 1) << "the disk is still held";
}

TEST(ReceiveStoreSpill, ClearedTextGivesItsMemoryAndItsDiskBack)
{
    TempFolder folder;
    ReceiveStore store(Spilling(folder.Path().string()));
    AppendInBatches(store, RenderedText(40 * kBlock, 5));
    store.WaitForSpill();
    ASSERT_GT(store.SpilledBytes(), 0u);
    const std::vector<OpenFile> before = OpenFilesIn(folder.Path().string());
    ASSERT_EQ(before.size(), 1u);

    store.Clear();
    EXPECT_EQ(store.SpilledBytes(), 0u);
    EXPECT_LE(store.MemoryBytes(), kBlock);
    // The freed places of the file are used again before it grows.
    const std::string again = RenderedText(40 * kBlock, 6);
    AppendInBatches(store, again);
    store.WaitForSpill();
    const std::vector<OpenFile> after = OpenFilesIn(folder.Path().string());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_LE(after[0].status.st_size, before[0].status.st_size);
    ExpectReadsMatch(store, again);
}

// ---- Reading without the disk ----

using FetchCall = void (ReceiveStore::*)(std::size_t, std::size_t, std::function<void()>) const;

// Runs a fetch (of bytes unless said) and waits for its end; true when `done` ran on another thread.
bool FetchAndWait(const ReceiveStore& store, std::size_t position, std::size_t length,
                  FetchCall fetch = &ReceiveStore::Prefetch)
{
    std::promise<std::thread::id> finished;
    (store.*fetch)(position, length, [&] { finished.set_value(std::this_thread::get_id()); });
    return finished.get_future().get() != std::this_thread::get_id();
}

// Linux lists one entry per thread of the process here.
std::size_t ThreadCount()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// A store that spilled all but its last few blocks, beside the text it holds.
class SpilledText : public testing::Test {
protected:
    void SetUp() override
    {
        // Filled in SetUp rather than in a constructor, because the text is a member declared
        // after the store and must be complete first.
        AppendInBatches(store, text);
        store.WaitForSpill();
        ASSERT_GT(store.SpilledBytes(), 10 * kBlock);
    }

    // Whether a resident read of the range succeeds, and then gives the right bytes.
    bool Resident(const ReceiveStore& from, const std::string& expected, std::size_t position, std::size_t length)
    {
        // The marker shows whether a refused read has touched the output: it must come back
        // unchanged, so a caller never gets half a result.
        std::string out = "unchanged";
        if (!from.ReadResident(position, length, out)) {
            EXPECT_EQ(out, "unchanged");
            return false;
        }
        EXPECT_EQ(out, expected.substr(position, length));
        return true;
    }

    TempFolder folder;
    ReceiveStore store{Spilling(folder.Path().string())};
    const std::string text = RenderedText(30 * kBlock + 77, 21);
};

TEST_F(SpilledText, AResidentReadGivesBytesInMemoryAndRefusesSpilledOnes)
{
    // The last 2048 bytes are the 77 of the open block and 1971 of the block before it, both among
    // the few that stay in memory.
    EXPECT_TRUE(Resident(store, text, text.size() - kBlock / 2, kToEnd));
    EXPECT_FALSE(Resident(store, text, 10, 20));
    // One spilled byte in the range is enough to refuse it.
    EXPECT_FALSE(Resident(store, text, 0, kToEnd));
}

// A window shows what is in memory and waits for the rest: a partial read
// gives the one and names the other, without touching the disk.
TEST_F(SpilledText, APartialResidentReadGivesWhatIsInMemoryAndNamesTheRest)
{
    ASSERT_TRUE(FetchAndWait(store, 5 * kBlock, 1));  // block 5 is in the cache now; 4 and 6 are on the disk
    const std::size_t position = 4 * kBlock + 10;
    std::string out;
    std::vector<datapath::ByteRange> missing{{1, 1}};
    EXPECT_FALSE(store.ReadResidentPart(position, 2 * kBlock, out, missing));
    const std::vector<datapath::ByteRange> expectedMissing{{position, kBlock - 10}, {6 * kBlock, 10}};
    EXPECT_EQ(missing, expectedMissing);
    EXPECT_EQ(out, std::string(kBlock - 10, '\0') + text.substr(5 * kBlock, kBlock) + std::string(10, '\0'));

    const std::size_t tail = text.size() - kBlock / 2;
    EXPECT_TRUE(store.ReadResidentPart(tail, kToEnd, out, missing));
    EXPECT_EQ(missing, std::vector<datapath::ByteRange>{});
    EXPECT_EQ(out, text.substr(tail));
}

TEST_F(SpilledText, AFetchLoadsTheWholeBlocksOfTheRangeOnAnotherThread)
{
    // The 20 bytes start 10 before the end of block 2 and run 10 into block 3, so a fetch for them
    // has to load both.
    const std::size_t position = 3 * kBlock - 10;  // across a block boundary
    EXPECT_TRUE(FetchAndWait(store, position, 20));
    EXPECT_TRUE(Resident(store, text, position, 20));
    EXPECT_TRUE(Resident(store, text, 2 * kBlock, 2 * kBlock));  // the rest of both blocks
    // Block 5 was not part of the range and must not have been loaded along with it.
    EXPECT_FALSE(Resident(store, text, 5 * kBlock, 1));
}

TEST_F(SpilledText, TheReadBackCacheKeepsOnlyTheLastFewBlocks)
{
    // One byte from each of ten blocks, in ten fetches. Block 5 is followed by four more and must
    // be gone by then, as must block 0, while the last one is still there whole.
    for (std::size_t block = 0; block < 10; ++block)
        EXPECT_TRUE(FetchAndWait(store, block * kBlock, 1));
    EXPECT_TRUE(Resident(store, text, 9 * kBlock, kBlock));
    EXPECT_FALSE(Resident(store, text, 0, 1));
    EXPECT_FALSE(Resident(store, text, 5 * kBlock, 1));
}

// The pieces of a slice refer to the blocks of the store it came from, and
// those blocks know their spill file: another store fetches them alike.
TEST_F(SpilledText, AnotherStoreFetchesTheSpilledBlocksOfASliceItHolds)
{
    ReceiveStore other(InMemory(kBlock));
    other.Append("head:");
    other.Replace(other.Size(), 0, store.Slice(kBlock + 5, 3 * kBlock));
    const std::string expected = "head:" + text.substr(kBlock + 5, 3 * kBlock);
    // Putting the slice in did not load its bytes: the pieces still point to blocks on disk, so a
    // resident read is refused until the fetch below.
    EXPECT_FALSE(Resident(other, expected, 0, kToEnd));
    EXPECT_TRUE(FetchAndWait(other, 0, kToEnd));
    EXPECT_TRUE(Resident(other, expected, 0, kToEnd));
    EXPECT_FALSE(Resident(store, text, kBlock + 5, 1));  // each store has a cache of its own
}

// A range made of bytes of more blocks than the cache keeps: the fetch loads
// only the bytes asked for, and all of them stay until the next fetch.
TEST_F(SpilledText, ARangeScatteredOverManyBlocksIsFetchedWhole)
{
    ReceiveStore other(InMemory(kBlock));
    std::string expected;
    for (std::size_t block = 0; block < 12; ++block) {
        // Three bytes from each of twelve blocks, 36 in all. Loading twelve whole blocks for them
        // would cost 49152 bytes and push the first ones out of the cache again.
        other.Replace(other.Size(), 0, store.Slice(block * kBlock + 7, 3));
        expected += text.substr(block * kBlock + 7, 3);
    }
    EXPECT_TRUE(FetchAndWait(other, 0, kToEnd));
    EXPECT_TRUE(Resident(other, expected, 0, kToEnd));
}

// ---- Arrival times across the spill border ----

constexpr std::size_t kBurst = 80;

// Burst i of `text`, `burst` bytes, arrives at At(i).
void AppendBursts(ReceiveStore& store, const std::string& text, std::size_t burst = kBurst)
{
    for (std::size_t i = 0; i * burst < text.size(); ++i)
        store.Append(std::string_view(text).substr(i * burst, burst), At(static_cast<long>(i)));
}

Arrival BurstTimeOf(std::size_t position, std::size_t burst = kBurst)
{
    return ReceivedAt(static_cast<long>(position / burst));
}

// The first and the last byte of every burst in [from, to), as far as it lies there.
std::vector<std::size_t> BurstEdges(std::size_t from, std::size_t to)
{
    std::vector<std::size_t> positions;
    for (std::size_t start = from / kBurst * kBurst; start < to; start += kBurst)
        positions.insert(positions.end(), {std::max(start, from), std::min(start + kBurst, to) - 1});
    return positions;
}

// A store that spilled all but its last few blocks, each with the marks of
// some fifty bursts.
class SpilledTimes : public testing::Test {
protected:
    void SetUp() override
    {
        AppendBursts(store, text);
        store.WaitForSpill();
        ASSERT_GT(store.SpilledBytes(), 10 * kBlock);
    }

    // Whether `from` has the times of all `positions` in memory; if so, that they are their bursts'.
    bool TimesResident(const ReceiveStore& from, const std::vector<std::size_t>& positions, std::size_t offset = 0)
    {
        std::vector<Arrival> arrivals(positions.size());
        const bool complete = from.ResidentArrivals(positions, arrivals);
        for (std::size_t i = 0; i < positions.size(); ++i) {
            if (complete || arrivals[i] != kOnDisk) {
                EXPECT_EQ(arrivals[i], BurstTimeOf(positions[i] + offset)) << positions[i];
            }
        }
        return complete;
    }

    TempFolder folder;
    ReceiveStore store{Spilling(folder.Path().string())};
    const std::string text = RenderedText(30 * kBlock + 77, 23);
};

TEST_F(SpilledTimes, TimesInMemoryAreThereAtOnceAndSpilledOnesAfterAFetchOnAnotherThread)
{
    EXPECT_TRUE(TimesResident(store, BurstEdges(text.size() - kBlock / 2, text.size())));
    EXPECT_EQ(store.ResidentArrival(text.size()), kUntimed);
    EXPECT_EQ(store.ResidentArrival(0), kOnDisk);

    // Rows across the border of two spilled blocks.
    const std::vector<std::size_t> rows = BurstEdges(3 * kBlock - 500, 4 * kBlock + 500);
    EXPECT_FALSE(TimesResident(store, rows));
    EXPECT_TRUE(FetchAndWait(store, rows.front(), rows.back() - rows.front(), &ReceiveStore::PrefetchArrivals));
    EXPECT_TRUE(TimesResident(store, rows));
    std::string bytes;
    EXPECT_FALSE(store.ReadResident(rows.front(), 1, bytes)) << "times came back, not bytes";
    EXPECT_EQ(store.ResidentArrival(0), kOnDisk);
}

TEST_F(SpilledTimes, TheCacheKeepsTheTimesOfTheLastFewBlocksAndLeavesTheBytesBe)
{
    ASSERT_TRUE(FetchAndWait(store, 5 * kBlock, 1));
    for (std::size_t block = 0; block < 10; ++block)
        EXPECT_TRUE(FetchAndWait(store, block * kBlock, 1, &ReceiveStore::PrefetchArrivals));
    EXPECT_TRUE(TimesResident(store, BurstEdges(9 * kBlock, 10 * kBlock - kBurst)));
    EXPECT_FALSE(TimesResident(store, {0}));
    std::string bytes;
    EXPECT_TRUE(store.ReadResident(5 * kBlock, kBlock, bytes)) << "the bytes of the last fetch of bytes stay";
    bool immediately = false;
    store.PrefetchArrivals(text.size() - 10, 10, [&] { immediately = true; });
    EXPECT_TRUE(immediately) << "nothing to load";
}

// A pane holds slices of the received text after what the user typed: the
// typed bytes have no time, and the pane's own fetch brings the rest.
TEST_F(SpilledTimes, AnotherStoreFetchesTheTimesOfTheSpilledSliceItHolds)
{
    ReceiveStore pane(InMemory(kBlock));
    pane.Replace(0, 0, "typed");
    pane.Replace(pane.Size(), 0, store.Slice(kBlock + 5, 3 * kBlock));
    EXPECT_EQ(pane.ResidentArrival(0), kUntimed);
    EXPECT_EQ(pane.ResidentArrival(5), kOnDisk);
    EXPECT_TRUE(FetchAndWait(pane, 0, kToEnd, &ReceiveStore::PrefetchArrivals));
    EXPECT_EQ(pane.ResidentArrival(4), kUntimed);
    std::vector<std::size_t> rows;
    for (std::size_t position : BurstEdges(kBlock + 5, 4 * kBlock + 5))
        if (position >= kBlock + 5 && position < 4 * kBlock + 5)
            rows.push_back(position - kBlock);  // in the pane, after the five typed bytes
    EXPECT_TRUE(TimesResident(pane, rows, kBlock));
    EXPECT_EQ(store.ResidentArrival(kBlock + 5), kOnDisk) << "each store has a cache of its own";
}

// A trickle of one-byte bursts makes sixteen times as many bytes of marks as
// of text: they count towards the memory limit, so blocks spill sooner, and
// the marks of a block fill several slots of the spill file.
TEST(ReceiveStoreSpill, MarksCountTowardsTheMemoryLimitAndSpillInSeveralSlots)
{
    TempFolder folder;
    ReceiveStore store(Spilling(folder.Path().string()));
    const std::string text = RenderedText(20 * kBlock, 24);
    AppendBursts(store, text, 1);
    store.WaitForSpill();
    EXPECT_GE(store.SpilledBytes(), 18 * kBlock);
    // What the open block may hold beside the limit: a block and its marks, grown by doubling.
    EXPECT_LE(store.MemoryBytes() + store.ArrivalMemoryBytes(), kLimit + kBlock + 2 * kBlock * 16);

    ASSERT_TRUE(FetchAndWait(store, kBlock - 3, kBlock + 6, &ReceiveStore::PrefetchArrivals));
    bool complete = false;
    const std::vector<Arrival> arrivals = AllArrivals(store, &complete);
    EXPECT_FALSE(complete);
    for (std::size_t position = kBlock - 3; position < 2 * kBlock + 3; ++position)
        ASSERT_EQ(arrivals[position], BurstTimeOf(position, 1)) << position;
    ExpectReadsMatch(store, text);
}

// Spilled marks have slots of their own: a clear hands them back with the
// blocks', and a capture as long again fits in the same file.
TEST(ReceiveStoreSpill, ClearedTimesGiveTheirMemoryAndTheirDiskBack)
{
    TempFolder folder;
    ReceiveStore store(Spilling(folder.Path().string()));
    AppendBursts(store, RenderedText(40 * kBlock, 25));
    store.WaitForSpill();
    const std::vector<OpenFile> before = OpenFilesIn(folder.Path().string());
    ASSERT_EQ(before.size(), 1u);

    store.Clear();
    EXPECT_LE(store.ArrivalMemoryBytes(), 32u * kBlock / kBurst) << "at most the open block's";
    EXPECT_EQ(store.ResidentArrival(0), kUntimed);
    const std::string again = RenderedText(40 * kBlock, 26);
    AppendBursts(store, again);
    store.WaitForSpill();
    const std::vector<OpenFile> after = OpenFilesIn(folder.Path().string());
    ASSERT_EQ(after.size(), 1u);
    // In slots: a slot of marks is written only as far as its marks go, and
    // the file may end on one this time and on a slot of bytes the next.
    auto slots = [](const OpenFile& file) {
        return (static_cast<std::size_t>(file.status.st_size) + kBlock - 1) / kBlock;
    };
    EXPECT_LE(slots(after[0]), slots(before[0]));
    ExpectReadsMatch(store, again);
}

// A read of the spill file that fails brings no times: they stay on the disk,
// the caller hears that the fetch ended, and a later fetch may bring them.
TEST(ReceiveStoreSpill, AFailedReadLeavesTheTimesOnTheDisk)
{
    TempFolder folder;
    std::atomic<bool> failing{false};
    ReceiveStore::Options options = Spilling(folder.Path().string());
    options.spillCalls.read = [&failing, read = options.spillCalls.read](int fd, char* out, std::size_t length,
                                                                         std::int64_t offset) -> long {
        if (!failing.load())
            return read(fd, out, length, offset);
        errno = EIO;
        return -1;
    };
    ReceiveStore store(options);
    AppendBursts(store, RenderedText(20 * kBlock, 27));
    store.WaitForSpill();
    failing = true;
    EXPECT_TRUE(FetchAndWait(store, 0, 10, &ReceiveStore::PrefetchArrivals));
    EXPECT_EQ(store.ResidentArrival(0), kOnDisk);
    failing = false;
    EXPECT_TRUE(FetchAndWait(store, 0, 10, &ReceiveStore::PrefetchArrivals));
    EXPECT_EQ(store.ResidentArrival(kBurst), BurstTimeOf(kBurst));
}

// Where a block cannot spill, its marks stay with it in memory: every time
// is still there, from memory.
TEST(ReceiveStoreSpill, ABlockThatCannotSpillKeepsItsTimesInMemory)
{
    TempFolder folder;
    ReceiveStore store(Spilling(folder.Path().string()));
    FileSizeLimit limit(kBlock);  // the first block's bytes fit, its marks do not
    ASSERT_TRUE(limit.Applied());
    const std::string text = RenderedText(12 * kBlock, 28);
    AppendBursts(store, text);
    store.WaitForSpill();
    limit.Lift();

    EXPECT_EQ(store.SpilledBytes(), 0u);
    EXPECT_NE(store.TakeSpillProblem().find("File too large"), std::string::npos);
    bool complete = false;
    const std::vector<Arrival> arrivals = AllArrivals(store, &complete);
    EXPECT_TRUE(complete);
    for (std::size_t position = 0; position < text.size(); position += 7)
        ASSERT_EQ(arrivals[position], BurstTimeOf(position)) << position;
    ExpectReadsMatch(store, text);
}

TEST(ReceiveStoreReadBack, AStoreThatNeverSpillsStartsNoThreadAndMakesNoFile)
{
    TempFolder folder;
    const std::size_t threads = ThreadCount();
    ReceiveStore::Options options = InMemory(kBlock);
    options.spillFolder = folder.Path().string();
    ReceiveStore store(options);
    AppendInBatches(store, RenderedText(40 * kBlock, 22));
    store.Replace(5, 10, "edit");
    std::string out;
    EXPECT_TRUE(store.ReadResident(0, kToEnd, out));
    EXPECT_EQ(out, store.Flatten());
    bool done = false;
    store.Prefetch(0, kToEnd, [&] { done = true; });
    EXPECT_TRUE(done);  // nothing to load: at once
    EXPECT_EQ(ThreadCount(), threads);
    EXPECT_TRUE(OpenFilesIn(folder.Path().string()).empty());
}

// The threads that handed disk space back, one entry per punched slot.
class PunchLog {
public:
    // The store built from these options calls back into this object, so the log must be declared
    // before the store and outlive it.
    ReceiveStore::Options Spilling(const std::string& folder)
    {
        // The qualified name calls the free function; unqualified, it would find this member.
        ReceiveStore::Options options = ::Spilling(folder);
        options.spillCalls.punchHole = [this, punch = options.spillCalls.punchHole](int fd, std::int64_t offset,
                                                                                    std::int64_t length) {
            {
                // The lock covers just the entry in the list and is released before the system
                // call.
                std::lock_guard lock(m_mutex);
                m_threads.push_back(std::this_thread::get_id());
            }
            return punch(fd, offset, length);
        };
        return options;
    }
    // Returns a copy made under the lock, because the spiller may still be adding entries.
    std::vector<std::thread::id> Threads() const
    {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::thread::id> m_threads;
};

// A clear lets go of every spilled block on the clearing thread (the window's,
// in the program); handing their disk space back is the spiller's work.
TEST(ReceiveStoreSpill, AClearLeavesHandingTheDiskBackToTheSpiller)
{
    TempFolder folder;
    PunchLog punches;
    ReceiveStore store(punches.Spilling(folder.Path().string()));
    AppendInBatches(store, RenderedText(20 * kBlock, 14));
    store.WaitForSpill();
    const std::size_t spilledBlocks = store.SpilledBytes() / kBlock;
    ASSERT_GT(spilledBlocks, 0u);
    ASSERT_TRUE(punches.Threads().empty());

    store.Clear();
    store.WaitForSpill();
    const std::vector<std::thread::id> threads = punches.Threads();
    EXPECT_EQ(threads.size(), spilledBlocks);
    for (const std::thread::id& thread : threads)
        EXPECT_NE(thread, std::this_thread::get_id());
}

// Blocks that outlive their store in a slice stay readable and go without it:
// nobody is left to punch their slots, and the file goes when they do.
TEST(ReceiveStoreSpill, SlicesThatOutliveTheStoreLetGoWithoutIt)
{
    TempFolder folder;
    PunchLog punches;
    const std::string expected = RenderedText(12 * kBlock, 15);
    TextSlice kept;
    {
        ReceiveStore store(punches.Spilling(folder.Path().string()));
        AppendInBatches(store, expected);
        store.WaitForSpill();
        ASSERT_GT(store.SpilledBytes(), 0u);
        kept = store.Snapshot();
    }
    EXPECT_EQ(kept.Read(0, kToEnd), expected);
    kept = TextSlice();
    EXPECT_TRUE(punches.Threads().empty());
    EXPECT_TRUE(OpenFilesIn(folder.Path().string()).empty()) << "the spill file closed with its last block";
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : m_name(name)
    {
        // The old value is copied at once, because the pointer from getenv may become invalid when
        // the variable is set.
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // Puts back the old value, or removes the variable if it was not set before, so that one
    // test's environment does not leak into the next.
    ~ScopedEnv()
    {
        if (m_old)
            ::setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

struct FolderCase {
    const char* name;
    const char* xdgCacheHome;  // under the test's folder unless absolute or "./"; null: unset
    const char* home;          // the same; "home" exists
    const char* expected;      // the spill folder, under the test's folder unless absolute
};

class SpillFolderTest : public testing::TestWithParam<FolderCase> {};

TEST_P(SpillFolderTest, DefaultFolderIsTheUsersCacheElseVarTmp)
{
    TempFolder root;
    std::ofstream(root.Path().string() + "/file") << "a regular file";
    std::filesystem::create_directory(root.Path().string() + "/home");
    auto underRoot = [&](const char* path) -> std::optional<std::string> {
        if (path == nullptr)
            return std::nullopt;
        const std::string_view value(path);
        return value.starts_with('/') || value.starts_with("./") ? std::string(path)
                                                                 : root.Path().string() + "/" + path;
    };
    ScopedEnv xdg("XDG_CACHE_HOME", underRoot(GetParam().xdgCacheHome));
    ScopedEnv home("HOME", underRoot(GetParam().home));
    const std::string expected = *underRoot(GetParam().expected);
    {
        ReceiveStore::Options options = Spilling("");
        ReceiveStore store(options);
        AppendInBatches(store, RenderedText(8 * kBlock, 7));
        store.WaitForSpill();
        EXPECT_EQ(store.TakeSpillProblem(), "");
        EXPECT_GT(store.SpilledBytes(), 0u);
        EXPECT_EQ(OpenFilesIn(expected).size(), 1u);
    }
    if (expected.rfind(root.Path().string(), 0) == 0) {
        // Created for this user alone, as is the cache folder above it when it was missing.
        struct stat status {};
        ASSERT_EQ(::stat(expected.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat(std::filesystem::path(expected).parent_path().c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0700u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SpillFolderTest,
                         testing::Values(FolderCase{"XdgCacheHome", "xdg", "home", "xdg/tarvik"},
                                         FolderCase{"HomeCacheWithoutXdg", nullptr, "home", "home/.cache/tarvik"},
                                         FolderCase{"RelativeXdgIsIgnored", "./xdg", "home", "home/.cache/tarvik"},
                                         FolderCase{"UnusableCacheFallsBackToVarTmp", "file/xdg", "home", "/var/tmp"},
                                         FolderCase{"NoHomeAtAll", nullptr, nullptr, "/var/tmp"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReceiveStoreSpill, AnUnusableFolderLosesNothingAndSaysWhyOnce)
{
    TempFolder root;
    std::ofstream(root.Path().string() + "/file") << "a regular file";
    const std::string folder = root.Path().string() + "/file/spill";
    ReceiveStore store(Spilling(folder));
    const std::string expected = RenderedText(30 * kBlock, 8);
    AppendInBatches(store, expected);
    store.WaitForSpill();
    store.WaitForSpillToCatchUp();  // returns: there is nothing to wait for

    EXPECT_EQ(store.SpilledBytes(), 0u);
    EXPECT_GE(store.MemoryBytes(), expected.size());
    ExpectReadsMatch(store, expected);
    const std::string problem = store.TakeSpillProblem();
    EXPECT_NE(problem.find("Not a directory"), std::string::npos) << problem;
    EXPECT_NE(problem.find(folder), std::string::npos) << problem;
    AppendInBatches(store, RenderedText(10 * kBlock, 9));
    store.WaitForSpill();
    EXPECT_EQ(store.TakeSpillProblem(), "");
}

// A file-size limit makes writes past it fail with EFBIG, as a full disk fails
// them with ENOSPC: the first blocks fit, the rest stay in memory.
TEST(ReceiveStoreSpill, AFullDiskLosesNothingAndSaysWhyOnce)
{
    TempFolder folder;
    ReceiveStore store(Spilling(folder.Path().string()));
    FileSizeLimit limit(2 * kBlock);
    ASSERT_TRUE(limit.Applied());
    const std::string expected = RenderedText(20 * kBlock, 10);
    AppendInBatches(store, expected);
    store.WaitForSpill();
    limit.Lift();

    EXPECT_EQ(store.SpilledBytes(), 2 * kBlock);
    EXPECT_GE(store.MemoryBytes() + store.SpilledBytes(), expected.size());
    ExpectReadsMatch(store, expected);
    const std::string problem = store.TakeSpillProblem();
    EXPECT_NE(problem.find("File too large"), std::string::npos) << problem;
    EXPECT_NE(problem.find(folder.Path().string()), std::string::npos) << problem;
    EXPECT_EQ(store.TakeSpillProblem(), "");
}

}  // namespace
