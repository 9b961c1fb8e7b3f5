// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "datapath/code_page.h"
#include "datapath/receive_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

using datapath::Arrival;
using datapath::ReceiveModel;
using namespace std::chrono_literals;

namespace {

// Bytes go in with an explicit length, so a zero byte inside the string counts like the others.
// Without an arrival the rendered text carries no time.
void Show(ReceiveModel& model, const std::string& bytes, std::optional<datapath::ArrivalTime> arrival = std::nullopt)
{
    model.ShowReceived(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), arrival);
}

// Only the text that is new since the last taken update; a length of SIZE_MAX is cut to what is
// there.
std::string Text(const ReceiveModel::Update& update) { return update.appended.Read(0, SIZE_MAX); }

// A pull of a pane that holds `text`.
void PullPane(ReceiveModel& model, const std::string& text)
{
    // This store is gone when the function returns. A snapshot keeps its bytes readable by itself,
    // so the model may go on holding the pane's text.
    datapath::ReceiveStore pane;
    pane.Append(text);
    model.ReplaceHanded(pane.Snapshot());
}

TEST(FormatCounters, RightAlignsInSixPlacesAndKeepsSixtyFourBits)
{
    // One space follows the colon, then six places: 0 gets five spaces of padding, 123456 none.
    EXPECT_EQ(datapath::FormatCounters(0, 0), "RX:      0\tTX:      0");
    EXPECT_EQ(datapath::FormatCounters(20, 123456), "RX:     20\tTX: 123456");
    // 3,000,000,000 does not fit a signed 32-bit integer, and its ten digits widen the field
    // instead of being cut to six.
    EXPECT_EQ(datapath::FormatCounters(3'000'000'000LL, 1), "RX: 3000000000\tTX:      1");
}

TEST(ReceiveModel, RendersEachBatchInTheModeOfTheMoment)
{
    ReceiveModel model;
    Show(model, "OK\r\n");
    // The flags are show, autoClear and hex, in this order. The switch leaves text already
    // rendered as it is.
    model.SetOptions({true, false, true});
    Show(model, "OK\r\n");
    EXPECT_EQ(model.Snapshot().Read(0, SIZE_MAX), "OK(0D)(0A)4F 4B 0D 0A ");
    // Counts received bytes, 4 + 4, and not the 10 + 12 characters they were rendered to.
    EXPECT_EQ(model.RxCount(), 8);
}

// Every pass of a burst renders into the text with the burst's time.
TEST(ReceiveModel, EveryRenderedByteOfABurstHasItsBurstsTime)
{
    ReceiveModel model;
    const datapath::ArrivalTime first(std::chrono::sys_days(std::chrono::year(2026) / 12 / 18) + 12h);
    Show(model, std::string(45, 'x') + "\r\n", first);  // three passes
    model.SetOptions({true, false, true});
    Show(model, "OK", first + 1500ms);
    Show(model, "no");  // no time
    const std::string text = model.Snapshot().Read(0, SIZE_MAX);
    // Fatal on a mismatch, since the borders used below hold for this layout alone.
    ASSERT_EQ(text, std::string(45, 'x') + "(0D)(0A)4F 4B 6E 6F ");
    for (std::size_t position = 0; position <= text.size(); ++position) {
        // The first burst ends at 45 + 2 * 4 = 53, as CR and LF take four characters each. "OK" in
        // hex adds 2 * 3 and ends at 59. The untimed "no" fills the rest, and the position one
        // past the end has no time either.
        const Arrival expected = position < 53   ? Arrival{Arrival::Kind::Received, first}
                                 : position < 59 ? Arrival{Arrival::Kind::Received, first + 1500ms}
                                                 : Arrival{};
        ASSERT_EQ(model.Store().ResidentArrival(position), expected) << position;
    }
}

TEST(ReceiveModel, StoppedDisplayCountsButShowsNothing)
{
    ReceiveModel model;
    model.SetOptions({false, false, false});
    Show(model, "0123456789");
    EXPECT_EQ(model.Snapshot().Read(0, SIZE_MAX), "");
    EXPECT_EQ(model.RxCount(), 10);
    const auto update = model.TakeUpdate();
    // Fatal when absent, because the next check dereferences the optional.
    ASSERT_TRUE(update.status);
    EXPECT_EQ(*update.status, "RX:     10\tTX:      0");
    EXPECT_EQ(Text(update), "");
}

// `before` is the length of the text already there when "OK" arrives.
struct AutoClearCase {
    const char* name;
    std::size_t before;
    bool cleared;
};

class AutoClearTest : public testing::TestWithParam<AutoClearCase> {};

TEST_P(AutoClearTest, EmptiesOnlyPastTheThresholdAndBeforeAppending)
{
    ReceiveModel model;
    model.SetOptions({true, true, false});
    // Each 'a' renders as one character, so the text is `before` long. This call does not clear by
    // itself even with 1801: the check comes before each pass of 20, and the last pass, of one
    // byte, finds 1800, which is not past the threshold.
    Show(model, std::string(GetParam().before, 'a'));
    // Marks the filler as handed over, so that the next update tells only what "OK" caused.
    model.TakeUpdate();
    Show(model, "OK");
    const auto update = model.TakeUpdate();
    if (GetParam().cleared) {
        EXPECT_EQ(model.Snapshot().Read(0, SIZE_MAX), "OK");
        // Tells the window to drop the text it shows before it adds the new one.
        EXPECT_TRUE(update.replaced);
        EXPECT_EQ(Text(update), "OK");
    } else {
        EXPECT_EQ(model.Snapshot().Read(0, SIZE_MAX).size(), GetParam().before + 2);
        EXPECT_FALSE(update.replaced);
        EXPECT_EQ(Text(update), "OK");
    }
}

// The cases sit on the threshold and one to either side of it. The last argument makes each name
// part of the test's name, so names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Table, AutoClearTest,
                         testing::Values(AutoClearCase{"Exactly1800Appends", 1800, false},
                                         AutoClearCase{"Over1800ClearsFirst", 1801, true},
                                         AutoClearCase{"Under1800Appends", 1799, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The text that the display pass makes of `bytes` taken 20 at a time, one
// pass after another: the reference a burst must match.
std::string RenderedPassByPass(const std::string& bytes, const ReceiveModel::DisplayOptions& options)
{
    std::string text;
    // With `show` off the loop is never entered and the result is empty.
    for (std::size_t done = 0; options.show && done < bytes.size(); done += ReceiveModel::kPassSize) {
        const std::size_t pass = std::min(ReceiveModel::kPassSize, bytes.size() - done);
        // Looks at the size before the pass is added, so the text may end up past the threshold by
        // one pass: up to 1800 + 20 * 4 = 1880 characters escaped, or 1860 in hex.
        if (options.autoClear && text.size() > ReceiveModel::kAutoClearThreshold)
            text.clear();
        datapath::AppendRendering(text, reinterpret_cast<const std::uint8_t*>(bytes.data()) + done, pass,
                                  options.hex ? datapath::Rendering::Hex : datapath::Rendering::EscapedText);
    }
    return text;
}

struct BurstCase {
    const char* name;
    ReceiveModel::DisplayOptions options;
};

class BurstTest : public testing::TestWithParam<BurstCase> {};

// One call with 5000 bytes shows what 250 passes of 20 would: auto-clear
// included, which empties the text between passes, never inside one.
TEST_P(BurstTest, ShowsWhatItsPassesWouldOneAfterAnother)
{
    // 37 is odd, so every 256 bytes in a row run through all byte values; i / 256 shifts each such
    // round by one, so the rounds differ.
    std::string bytes;
    for (std::size_t i = 0; i < 5000; ++i)
        bytes.push_back(static_cast<char>((i * 37 + i / 256) & 0xFF));
    ReceiveModel model;
    model.SetOptions(GetParam().options);
    Show(model, bytes);
    EXPECT_EQ(model.Snapshot().Read(0, SIZE_MAX), RenderedPassByPass(bytes, GetParam().options));
    EXPECT_EQ(model.RxCount(), 5000);
    // 5000 bytes make at least 5000 characters in either rendering, well past the threshold, so
    // auto-clear must have struck whenever it is on.
    EXPECT_EQ(model.TakeUpdate().replaced, GetParam().options.autoClear);
}

INSTANTIATE_TEST_SUITE_P(Table, BurstTest,
                         testing::Values(BurstCase{"Escaped", {true, false, false}},
                                         BurstCase{"Hex", {true, false, true}},
                                         BurstCase{"EscapedAutoClear", {true, true, false}},
                                         BurstCase{"HexAutoClear", {true, true, true}},
                                         BurstCase{"Stopped", {false, false, false}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReceiveModel, AutoClearOffKeepsEverything)
{
    // Relies on the default options: shown, escaped, no auto-clear. The 4000 characters are more
    // than twice the threshold.
    ReceiveModel model;
    for (int i = 0; i < 200; ++i)
        Show(model, std::string(20, 'x'));
    EXPECT_EQ(model.Snapshot().Read(0, SIZE_MAX).size(), 4000u);
}

TEST(ReceiveModel, UpdatesCarryOnlyWhatTheWindowHasNotSeen)
{
    ReceiveModel model;
    Show(model, "ab");
    Show(model, "cd");
    auto first = model.TakeUpdate();
    EXPECT_EQ(Text(first), "abcd");
    EXPECT_FALSE(first.replaced);
    Show(model, "e");
    EXPECT_EQ(Text(model.TakeUpdate()), "e");
    // Taking an update uses it up: with nothing received since, there is neither a status line nor
    // text.
    auto idle = model.TakeUpdate();
    EXPECT_FALSE(idle.status);
    EXPECT_EQ(Text(idle), "");
}

TEST(ReceiveModel, ClearWhileStreamingShowsOnlyNewBytes)
{
    ReceiveModel model;
    Show(model, "old");
    model.TakeUpdate();
    Show(model, "pending");
    // Drops "pending", which no update has carried yet, along with "old", which the window still
    // shows; hence `replaced` below.
    model.Clear();
    Show(model, "new");
    auto update = model.TakeUpdate();
    EXPECT_TRUE(update.replaced);
    EXPECT_EQ(Text(update), "new");
}

TEST(ReceiveModel, CountersResetDropsTheStaleStatusLine)
{
    ReceiveModel model;
    Show(model, "abc");
    // The line comes back from the call itself, with no need to take an update.
    EXPECT_EQ(model.AddSent(4), "RX:      3\tTX:      4");
    Show(model, "d");
    // "d" has left a status line waiting. If it survived the reset, the next update would put the
    // old counts back on show.
    model.ResetCounters();
    EXPECT_FALSE(model.TakeUpdate().status);
    Show(model, "e");
    EXPECT_EQ(*model.TakeUpdate().status, "RX:      1\tTX:      0");
}

TEST(ReceiveModel, PaneTextReplacesTheReceivedText)
{
    ReceiveModel model;
    Show(model, "abc");
    model.TakeUpdate();  // the pane shows "abc"
    // All of "abc" was handed over, so the pane's text takes the place of all of it.
    PullPane(model, "edited");
    Show(model, "!");
    auto update = model.TakeUpdate();
    // The window already shows "edited" and lacks just the "!".
    EXPECT_FALSE(update.replaced);
    EXPECT_EQ(Text(update), "!");
    EXPECT_EQ(model.Snapshot().Read(0, SIZE_MAX), "edited!");
}

TEST(ReceiveModel, TextReadsBackAsOneStringAcrossTheStoresBlocks)
{
    datapath::ReceiveStore::Options options;
    options.blockSize = 1000;
    ReceiveModel model(options);
    std::string flat;
    std::string batch;
    // An int counter, since a byte could never reach 256 and the loop would not end.
    for (int b = 0; b < 256; ++b)
        batch.push_back(static_cast<char>(b));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(batch.data());
    std::string shown;
    while (flat.size() < 3 * options.blockSize) {
        // 256 bytes make twelve passes of 20 and a last one of 16.
        for (std::size_t i = 0; i < batch.size(); i += 20)
            model.ShowReceived(bytes + i, std::min<std::size_t>(20, batch.size() - i));
        // Rendering the batch in one go gives the same text as its passes, because each byte is
        // rendered without regard to its neighbours.
        datapath::AppendRendering(flat, bytes, batch.size(), datapath::Rendering::EscapedText);
        // The window takes what is new at whatever point the receiver has come to.
        shown += Text(model.TakeUpdate());
    }
    ASSERT_EQ(model.Snapshot().Size(), flat.size());
    EXPECT_EQ(model.Snapshot().Read(0, SIZE_MAX), flat);
    EXPECT_EQ(shown, flat);
    // From the start, from three characters before the first block border, and from five before
    // the end. The length runs past the end, where both sides stop.
    for (std::size_t position : {std::size_t{0}, options.blockSize - 3, flat.size() - 5})
        EXPECT_EQ(model.Snapshot().Read(position, 100000), flat.substr(position, 100000)) << position;
    model.Clear();
    EXPECT_EQ(model.Snapshot().Size(), 0u);
    model.SetOptions({true, false, true});
    model.ShowReceived(bytes, 1);
    EXPECT_EQ(model.Snapshot().Read(0, SIZE_MAX), "00 ");
}

// ---- Pulls ----

TEST(ReceiveModelPull, KeepsWhatArrivedAfterThePaneWasFilled)
{
    ReceiveModel model;
    Show(model, "abc");
    EXPECT_EQ(Text(model.TakeUpdate()), "abc");  // the pane shows "abc"
    Show(model, "def");                         // not shown yet when the pane is read
    PullPane(model, "EDITED");
    // Only the part already handed over, "abc", is replaced; "def" stays behind the pane's text
    // and is still due to the window.
    EXPECT_EQ(model.Snapshot().Read(0, SIZE_MAX), "EDITEDdef");
    const auto update = model.TakeUpdate();
    EXPECT_FALSE(update.replaced);
    EXPECT_EQ(Text(update), "def");
}

TEST(ReceiveModelPull, AfterAnAutoClearThePaneTextComesFirst)
{
    ReceiveModel model;
    model.SetOptions({true, true, false});
    Show(model, std::string(1801, 'a'));
    model.TakeUpdate();
    Show(model, "new");  // auto-clear, then "new", while the user edits the old text
    PullPane(model, "kept");
    // The clear removed all the text that was handed over, so there is nothing to replace and
    // "kept" goes in front of "new".
    EXPECT_EQ(model.Snapshot().Read(0, SIZE_MAX), "keptnew");
    const auto update = model.TakeUpdate();
    // The pull also cancels the replacement that the auto-clear had left waiting; otherwise the
    // window would throw "kept" away.
    EXPECT_FALSE(update.replaced);
    EXPECT_EQ(Text(update), "new");
}

// The receiver thread keeps appending while the window pulls: every byte
// received after the pane was filled must follow the pane's text, once, in order.
TEST(ReceiveModelPull, BytesArrivingDuringThePullAreNotLost)
{
    ReceiveModel model;
    Show(model, "shown");
    // The last update taken here: nothing of the stream is ever handed over, so the pull must keep
    // all of it.
    model.TakeUpdate();
    // Numbered items make a lost, repeated or swapped piece visible. They are printable, so the
    // text equals the bytes sent.
    std::string sent;
    for (int i = 0; i < 20000; ++i)
        sent += "<" + std::to_string(i) + ">";
    std::thread receiver([&] {
        for (std::size_t i = 0; i < sent.size(); i += 20)
            Show(model, sent.substr(i, 20));
    });
    // Pull while the stream runs, as soon as part of it is in.
    while (model.RxCount() < static_cast<std::int64_t>(sent.size() / 4))
        std::this_thread::yield();
    PullPane(model, "pane text");
    // The checks need the whole stream, and a std::thread destroyed while joinable would end the
    // program.
    receiver.join();
    EXPECT_EQ(model.Snapshot().Read(0, SIZE_MAX), "pane text" + sent);
    // The 5 is "shown": a pull replaces text but leaves the count alone.
    EXPECT_EQ(model.RxCount(), static_cast<std::int64_t>(5 + sent.size()));
}

struct CodePageCase {
    const char* name;
    QString text;
    std::string bytes;
};

class CodePageTest : public testing::TestWithParam<CodePageCase> {};

TEST_P(CodePageTest, EncodesAndDecodes)
{
    EXPECT_EQ(datapath::ToCodePage(GetParam().text), GetParam().bytes);
    EXPECT_EQ(datapath::FromCodePage(GetParam().bytes), GetParam().text);
}

// The zero byte is built with a count, because a plain literal would end at it and give an empty
// string.
INSTANTIATE_TEST_SUITE_P(Table, CodePageTest,
                         testing::Values(CodePageCase{"Ascii", QStringLiteral("AT(0D)"), "AT(0D)"},
                                         CodePageCase{"Chinese", QStringLiteral("中文"), "\xD6\xD0\xCE\xC4"},
                                         CodePageCase{"EuroIs80", QStringLiteral("\u20AC"), "\x80"},
                                         CodePageCase{"FFIsPrivateUse", QStringLiteral("\uF8F5"), "\xFF"},
                                         CodePageCase{"Nul", QString(QChar(0)), std::string(1, '\0')}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CodePage, CharactersTheCodePageCannotHoldBecomeQuestionMarks)
{
    // The emoji takes two UTF-16 units in the QString, yet becomes one question mark.
    EXPECT_EQ(datapath::ToCodePage(QStringLiteral("a\U0001F600b")), "a?b");
}

TEST(CodePage, LineBreaksBecomeCrLf)
{
    // Each \n gets a \r in front even where one is already there, so \r\n turns into \r\r\n.
    EXPECT_EQ(datapath::LineBreaksToCrLf(QStringLiteral("a\nb\r\nc")), QStringLiteral("a\r\nb\r\r\nc"));
}

}  // namespace
