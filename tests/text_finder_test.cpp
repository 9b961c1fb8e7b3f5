// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Finding a text in the received text: a table of what is found and where,
// the same answers as a plain reference over texts split into blocks of every
// size and partly on disk, and stopping part-way.
#include "datapath/code_page.h"
#include "datapath/text_finder.h"
#include "gate.h"

#include <gtest/gtest.h>

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <string>
#include <vector>

using datapath::FindInText;
using datapath::FindQuery;
using datapath::FindResult;
using datapath::ReceiveStore;

namespace {

std::string Gbk(const char16_t* text) { return datapath::ToCodePage(QString::fromUtf16(text)); }

FindResult Find(const std::string& text, const FindQuery& query, std::size_t from = 0,
                ReceiveStore::Options options = {})
{
    ReceiveStore store(std::move(options));
    store.Append(text);
    return FindInText(store.Snapshot(), query, from);
}

struct FindCase {
    const char* name;
    std::string text;
    FindQuery query;
    std::size_t from;
    std::size_t count;
    std::optional<std::size_t> firstFrom;
    std::optional<std::size_t> lastBefore;
};

const std::vector<FindCase> kCases = {
    {"EscapesAsTyped", "OK(0D)(0A)ERROR(0D)(0A)", {"(0D)(0A)ERROR", false}, 0, 1, 2, std::nullopt},
    {"HexPairsAsTyped", "4F 4B 0D 0A 45 0D 0A ", {"0D 0A", false}, 0, 2, 6, std::nullopt},
    {"Chinese", "AT" + Gbk(u"中文") + "OK" + Gbk(u"中文"), {Gbk(u"中文"), true}, 3, 2, 8, 2},
    {"AnyCaseWithoutMatchCase", "Error ERROR error", {"error", false}, 0, 3, 0, std::nullopt},
    {"OneCaseWithMatchCase", "Error ERROR error", {"ERROR", true}, 0, 1, 6, std::nullopt},
    {"NoMatch", "OK(0D)(0A)", {"ERROR", false}, 0, 0, std::nullopt, std::nullopt},
    {"NeedleLongerThanTheText", "OK", {"OK(0D)", false}, 0, 0, std::nullopt, std::nullopt},
    {"NextAtTheStartPositionItself", "ab ab ab", {"ab", false}, 3, 3, 3, 0},
    {"NextAndPreviousAroundAPosition", "ab ab ab", {"ab", false}, 4, 3, 6, 3},
    {"AfterTheLastWrapsToTheFirst", "ab ab ab", {"ab", false}, 7, 3, std::nullopt, 6},
    // "丂" is 81 40: its second byte is "@".
    {"NeverOnTheSecondByteOfACharacter", "\x81@", {"@", false}, 0, 0, std::nullopt, std::nullopt},
    {"AroundATwoByteCharacter", "@\x81@@", {"@", false}, 0, 2, 0, std::nullopt},
    // 81 41 and 81 61 are two characters: folding never reaches a second byte.
    {"CaseNeverFoldsASecondByte", "\x81\x61", {"\x81\x41", false}, 0, 0, std::nullopt, std::nullopt},
    {"ATrailByteLetterMatchesOnlyItself", "\x81\x41x", {"\x81\x41X", false}, 0, 1, 0, std::nullopt},
    {"OverlappingPlacesAllCount", "aaaa", {"aa", false}, 1, 3, 1, 0},
};

class FindTable : public testing::TestWithParam<FindCase> {};

TEST_P(FindTable, CountsAndFindsAroundTheStart)
{
    const FindCase& c = GetParam();
    const FindResult result = Find(c.text, c.query, c.from);
    EXPECT_TRUE(result.complete);
    EXPECT_EQ(result.count, c.count);
    EXPECT_EQ(result.firstFrom, c.firstFrom);
    EXPECT_EQ(result.lastBefore, c.lastBefore);
    EXPECT_EQ(result.first.has_value(), c.count > 0);
}

INSTANTIATE_TEST_SUITE_P(Table, FindTable, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Against a plain reference ----

bool IsLead(char c) { return datapath::IsLeadByte(static_cast<std::uint8_t>(c)); }
bool IsTrail(char c) { return datapath::IsTrailByte(static_cast<std::uint8_t>(c)); }
char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Every character start, parsed from the beginning, where the needle stands:
// ASCII bytes folded without match case, two-byte characters exactly.
std::vector<std::size_t> ReferenceMatches(const std::string& text, const FindQuery& query)
{
    std::vector<std::size_t> found;
    const std::string& needle = query.needle;
    for (std::size_t at = 0; at < text.size();
         at += IsLead(text[at]) && at + 1 < text.size() && IsTrail(text[at + 1]) ? 2 : 1) {
        if (at + needle.size() > text.size())
            continue;
        bool same = true;
        for (std::size_t k = 0; same && k < needle.size(); ++k) {
            const bool twoByte = IsLead(needle[k]) && k + 1 < needle.size() && IsTrail(needle[k + 1]);
            if (twoByte) {
                same = text.compare(at + k, 2, needle, k, 2) == 0;
                ++k;
            } else {
                same = query.matchCase ? text[at + k] == needle[k] : Fold(text[at + k]) == Fold(needle[k]);
            }
        }
        if (same)
            found.push_back(at);
    }
    return found;
}

// Text of a few symbols, so that needles occur often, with two-byte
// characters whose second bytes are letters and lead bytes of their own;
// or ASCII only, which the store keeps in runs as long as its blocks.
std::string RandomText(std::mt19937& rng, std::size_t size, bool asciiOnly = false)
{
    static const std::vector<std::string> all = {"a", "A", "b",        "(",        "0D",       ")",
                                                 "@", " ", "\x81\x41", "\x81\x61", "\x81\x81", "\xD6\xD0"};
    static const std::vector<std::string> ascii(all.begin(), all.begin() + 8);
    const std::vector<std::string>& pieces = asciiOnly ? ascii : all;
    std::string text;
    while (text.size() < size)
        text += pieces[rng() % pieces.size()];
    return text;
}

TEST(FindInText, AnswersAsAPlainReferenceWhateverTheBlocksAndTheDisk)
{
    std::mt19937 rng(11);
    const std::vector<std::string> needles = {"a",
                                              "ab",
                                              "A(0D)",
                                              "\x81\x41",
                                              "\x81\x41"
                                              "a",
                                              "@a",
                                              "\xD0@",
                                              "a\x81"};
    // A long run of a block of 100 KiB is searched a part at a time: the text crosses those parts.
    for (std::size_t blockSize : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{64},
                                  std::size_t{100 * 1024 + 7}}) {
        ReceiveStore::Options options;
        options.blockSize = blockSize;
        options.memoryLimit = 4 * blockSize;  // most of the text goes to disk
        options.spillFolder = testing::TempDir();
        ReceiveStore store(options);
        const bool large = blockSize > 1024;
        const std::string text = large ? RandomText(rng, 3 * blockSize, true) : RandomText(rng, 600);
        const std::size_t piece = large ? text.size() : 5;
        for (std::size_t i = 0; i < text.size(); i += piece)
            store.Append(text.substr(i, piece));
        store.WaitForSpill();
        for (const std::string& needle : needles) {
            for (bool matchCase : {false, true}) {
                const FindQuery query{needle, matchCase};
                const std::vector<std::size_t> expected = ReferenceMatches(text, query);
                const std::size_t from = text.size() / 2;
                const FindResult result = FindInText(store.Snapshot(), query, from);
                SCOPED_TRACE("block " + std::to_string(blockSize) + ", needle \"" + needle + "\", match case " +
                             std::to_string(matchCase));
                ASSERT_TRUE(result.complete);
                EXPECT_EQ(result.count, expected.size());
                if (expected.empty())
                    continue;
                EXPECT_EQ(result.first, expected.front());
                EXPECT_EQ(result.last, expected.back());
                const auto next = std::lower_bound(expected.begin(), expected.end(), from);
                EXPECT_EQ(result.firstFrom, next == expected.end() ? std::nullopt : std::optional(*next));
                EXPECT_EQ(result.lastBefore, next == expected.begin() ? std::nullopt : std::optional(*(next - 1)));
                EXPECT_EQ(result.before, static_cast<std::size_t>(next - expected.begin()));
            }
        }
    }
}

// Folding goes eight bytes at a time: every byte value, in runs long enough
// for that, next to the value with bit 5 flipped (the other case of a letter).
TEST(FindInText, EveryByteValueFoldsAsTheReferenceDoes)
{
    for (int value = 0; value < 256; ++value) {
        const char b = static_cast<char>(value);
        const std::string text = std::string(16, b) + std::string(16, static_cast<char>(value ^ 0x20)) + "xyz";
        for (bool matchCase : {false, true}) {
            const FindQuery query{std::string(1, b), matchCase};
            EXPECT_EQ(Find(text, query).count, ReferenceMatches(text, query).size())
                << "byte " << value << ", match case " << matchCase;
        }
    }
}

TEST(FindInText, StopsWhenTheProgressSaysSoAndSaysItIsIncomplete)
{
    ReceiveStore::Options options;
    options.blockSize = 100;
    ReceiveStore store(options);
    store.Append(std::string(1000, 'a'));
    std::size_t calls = 0;
    const FindResult result = FindInText(store.Snapshot(), {"a", false}, 0, [&](std::size_t done, std::size_t total) {
        EXPECT_EQ(total, 1000u);
        EXPECT_EQ(done, 100 * (calls + 1));
        return ++calls < 3;
    });
    EXPECT_FALSE(result.complete);
    EXPECT_EQ(calls, 3u);
    EXPECT_EQ(result.count, 300u);
}

// ---- On a thread of its own ----

// A text of `blocks` blocks of 100 bytes, "x" at the very end.
std::unique_ptr<ReceiveStore> LongText(std::size_t blocks)
{
    ReceiveStore::Options options;
    options.blockSize = 100;
    options.memoryLimit = SIZE_MAX;
    auto store = std::make_unique<ReceiveStore>(options);
    store->Append(std::string(blocks * 100 - 1, 'a') + "x");
    return store;
}

// The worker's answers, kept for the test's thread.
struct Answers {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<std::uint64_t, FindResult>> got;

    void Add(std::uint64_t id, const FindResult& result)
    {
        std::lock_guard lock(mutex);
        got.emplace_back(id, result);
        arrived.notify_all();
    }
    bool WaitFor(std::size_t count)
    {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= count; });
    }
};

TEST(FindWorker, AnswersEachSearchOnceWithItsId)
{
    Answers answers;
    datapath::FindWorker worker([&](std::uint64_t id, const FindResult& result) { answers.Add(id, result); });
    const auto store = LongText(10);
    const std::uint64_t id = worker.Start(store->Snapshot(), {"x", false}, 0);
    ASSERT_TRUE(answers.WaitFor(1));
    std::lock_guard lock(answers.mutex);
    ASSERT_EQ(answers.got.size(), 1u);
    EXPECT_EQ(answers.got[0].first, id);
    EXPECT_EQ(answers.got[0].second.count, 1u);
    EXPECT_EQ(answers.got[0].second.first, 999u);
}

// A search held between two blocks is stopped by a cancel, or by a newer
// search: it reads no further block and never answers; the newer one does.
TEST(FindWorker, ACancelOrANewerSearchStopsTheOneUnderWay)
{
    for (bool cancelFirst : {false, true}) {
        SCOPED_TRACE(cancelFirst ? "cancelled" : "superseded");
        Gate held;
        const Gate::OpenAtExit release(held);
        std::atomic<int> progressCalls{0};
        Answers answers;
        datapath::FindWorker worker([&](std::uint64_t id, const FindResult& result) { answers.Add(id, result); },
                                    [&](std::uint64_t, std::size_t, std::size_t) {
                                        if (++progressCalls == 1)
                                            held.Pass();
                                    });
        const auto store = LongText(1000);
        worker.Start(store->Snapshot(), {"x", false}, 0);
        ASSERT_TRUE(held.WaitForArrivals());
        if (cancelFirst)
            worker.Cancel();
        const std::uint64_t newer = worker.Start(store->Snapshot(), {"a", false}, 0);
        held.Open();
        ASSERT_TRUE(answers.WaitFor(1));
        std::lock_guard lock(answers.mutex);
        ASSERT_EQ(answers.got.size(), 1u);
        EXPECT_EQ(answers.got[0].first, newer);
        EXPECT_EQ(answers.got[0].second.count, 99999u);
        EXPECT_EQ(progressCalls.load(), 1 + 1000);  // the held block of the first, every block of the newer
    }
}

TEST(FindWorker, GoesWithoutWaitingForTheWholeText)
{
    Gate held;
    const Gate::OpenAtExit release(held);
    const auto store = LongText(1000);
    {
        datapath::FindWorker worker([](std::uint64_t, const FindResult&) {},
                                    [&](std::uint64_t, std::size_t done, std::size_t) {
                                        if (done == 100)
                                            held.Pass();
                                    });
        worker.Start(store->Snapshot(), {"x", false}, 0);
        ASSERT_TRUE(held.WaitForArrivals());
        held.Open();
    }  // the worker stops its search at the next block and ends
    SUCCEED();
}

TEST(FindInText, AnEmptyNeedleOrTextFindsNothing)
{
    EXPECT_EQ(Find("abc", {"", false}).count, 0u);
    EXPECT_EQ(Find("", {"a", false}).count, 0u);
    EXPECT_TRUE(Find("", {"a", false}).complete);
}

}  // namespace
