#include "datapath/code_page.h"
#include "datapath/receive_model.h"

#include <gtest/gtest.h>

#include <string>

using datapath::ReceiveModel;

namespace {

void Show(ReceiveModel& model, const std::string& bytes)
{
    model.ShowBatch(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

TEST(FormatCounters, RightAlignsInSixPlacesAndKeepsSixtyFourBits)
{
    EXPECT_EQ(datapath::FormatCounters(0, 0), "RX:      0\tTX:      0");
    EXPECT_EQ(datapath::FormatCounters(20, 123456), "RX:     20\tTX: 123456");
    EXPECT_EQ(datapath::FormatCounters(3'000'000'000LL, 1), "RX: 3000000000\tTX:      1");
}

TEST(ReceiveModel, RendersEachBatchInTheModeOfTheMoment)
{
    ReceiveModel model;
    Show(model, "OK\r\n");
    model.SetOptions({true, false, true});
    Show(model, "OK\r\n");
    EXPECT_EQ(model.Text(), "OK(0D)(0A)4F 4B 0D 0A ");
    EXPECT_EQ(model.RxCount(), 8);
}

TEST(ReceiveModel, StoppedDisplayCountsButShowsNothing)
{
    ReceiveModel model;
    model.SetOptions({false, false, false});
    Show(model, "0123456789");
    EXPECT_EQ(model.Text(), "");
    EXPECT_EQ(model.RxCount(), 10);
    const auto update = model.TakeUpdate();
    ASSERT_TRUE(update.status);
    EXPECT_EQ(*update.status, "RX:     10\tTX:      0");
    EXPECT_EQ(update.text, "");
}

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
    Show(model, std::string(GetParam().before, 'a'));
    model.TakeUpdate();
    Show(model, "OK");
    const auto update = model.TakeUpdate();
    if (GetParam().cleared) {
        EXPECT_EQ(model.Text(), "OK");
        EXPECT_TRUE(update.replace);
        EXPECT_EQ(update.text, "OK");
    } else {
        EXPECT_EQ(model.Text().size(), GetParam().before + 2);
        EXPECT_FALSE(update.replace);
        EXPECT_EQ(update.text, "OK");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AutoClearTest,
                         testing::Values(AutoClearCase{"Exactly1800Appends", 1800, false},
                                         AutoClearCase{"Over1800ClearsFirst", 1801, true},
                                         AutoClearCase{"Under1800Appends", 1799, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReceiveModel, AutoClearOffKeepsEverything)
{
    ReceiveModel model;
    for (int i = 0; i < 200; ++i)
        Show(model, std::string(20, 'x'));
    EXPECT_EQ(model.Text().size(), 4000u);
}

TEST(ReceiveModel, UpdatesCarryOnlyWhatTheWindowHasNotSeen)
{
    ReceiveModel model;
    Show(model, "ab");
    Show(model, "cd");
    auto first = model.TakeUpdate();
    EXPECT_EQ(first.text, "abcd");
    EXPECT_FALSE(first.replace);
    Show(model, "e");
    EXPECT_EQ(model.TakeUpdate().text, "e");
    auto idle = model.TakeUpdate();
    EXPECT_FALSE(idle.status);
    EXPECT_EQ(idle.text, "");
}

TEST(ReceiveModel, ClearWhileStreamingShowsOnlyNewBytes)
{
    ReceiveModel model;
    Show(model, "old");
    model.TakeUpdate();
    Show(model, "pending");
    model.Clear();
    Show(model, "new");
    auto update = model.TakeUpdate();
    EXPECT_TRUE(update.replace);
    EXPECT_EQ(update.text, "new");
}

TEST(ReceiveModel, CountersResetDropsTheStaleStatusLine)
{
    ReceiveModel model;
    Show(model, "abc");
    EXPECT_EQ(model.AddSent(4), "RX:      3\tTX:      4");
    Show(model, "d");
    model.ResetCounters();
    EXPECT_FALSE(model.TakeUpdate().status);
    Show(model, "e");
    EXPECT_EQ(*model.TakeUpdate().status, "RX:      1\tTX:      0");
}

TEST(ReceiveModel, PaneTextReplacesTheReceivedText)
{
    ReceiveModel model;
    Show(model, "abc");
    model.SetTextFromPane("edited");
    Show(model, "!");
    auto update = model.TakeUpdate();
    EXPECT_FALSE(update.replace);
    EXPECT_EQ(update.text, "!");
    EXPECT_EQ(model.Text(), "edited!");
}

TEST(ChunkedText, PiecesReadBackAsOneStringAcrossTheirBoundaries)
{
    datapath::ChunkedText text;
    std::string flat;
    std::string batch;
    for (int b = 0; b < 256; ++b)
        batch.push_back(static_cast<char>(b));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(batch.data());
    while (flat.size() < 3 * datapath::ChunkedText::kChunkSize) {
        text.AppendRendering(bytes, batch.size(), datapath::Rendering::EscapedText);
        datapath::AppendRendering(flat, bytes, batch.size(), datapath::Rendering::EscapedText);
    }
    ASSERT_EQ(text.Size(), flat.size());
    EXPECT_EQ(text.Flatten(), flat);
    for (std::size_t position : {std::size_t{0}, datapath::ChunkedText::kChunkSize - 3, flat.size() - 5})
        EXPECT_EQ(text.Substr(position, 100000), flat.substr(position, 100000)) << position;
    EXPECT_EQ(text.Substr(flat.size(), 10), "");
    text.Clear();
    EXPECT_EQ(text.Size(), 0u);
    text.AppendRendering(bytes, 1, datapath::Rendering::Hex);
    EXPECT_EQ(text.Flatten(), "00 ");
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

INSTANTIATE_TEST_SUITE_P(Table, CodePageTest,
                         testing::Values(CodePageCase{"Ascii", QStringLiteral("AT(0D)"), "AT(0D)"},
                                         CodePageCase{"Chinese", QStringLiteral("中文"), "\xD6\xD0\xCE\xC4"},
                                         CodePageCase{"EuroIs80", QStringLiteral("\u20AC"), "\x80"},
                                         CodePageCase{"FFIsPrivateUse", QStringLiteral("\uF8F5"), "\xFF"},
                                         CodePageCase{"Nul", QString(QChar(0)), std::string(1, '\0')}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CodePage, CharactersTheCodePageCannotHoldBecomeQuestionMarks)
{
    EXPECT_EQ(datapath::ToCodePage(QStringLiteral("a\U0001F600b")), "a?b");
}

TEST(CodePage, LineBreaksBecomeCrLfAndBack)
{
    EXPECT_EQ(datapath::LineBreaksToCrLf(QStringLiteral("a\nb\r\nc")), QStringLiteral("a\r\nb\r\r\nc"));
    EXPECT_EQ(datapath::CrLfToLineBreaks(QStringLiteral("a\r\nb\nc\r")), QStringLiteral("a\nb\nc\r"));
}

}  // namespace
