// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// RowLayout: rows of cells over code-page-936 bytes, checked case by case and
// against a plain unit-by-unit layout, also after appends and edits, and the
// bytes it reads to get there.
#include "datapath/row_layout.h"
#include "text_runs.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using datapath::RowLayout;
using datapath::TextRun;

namespace {

// A text the layout reads through its runs, counting the bytes it asks for.
struct Source {
    std::string text;
    // Adds up over successive calls of LayOut; a test that measures one update sets it back to
    // zero first.
    std::size_t bytesRead = 0;

    // Hands over the runs of the whole text each time. changedFrom is the first byte that may
    // differ from the text of the previous call, or 0 for a first layout.
    void LayOut(RowLayout& layout, std::size_t changedFrom)
    {
        layout.Update(
            RunsOf(text),
            [this](std::size_t position, std::size_t length) {
                // substr throws when its start lies past the end, so the position is clamped; a
                // length that runs over the end is cut short. Only the bytes really returned are
                // counted.
                const std::string bytes = text.substr(std::min(position, text.size()), length);
                bytesRead += bytes.size();
                return bytes;
            },
            changedFrom);
    }
};

// The source dies on return, and the reader it passed to Update refers to it, so the returned
// layout can be queried only because it needs no more bytes from the text.
RowLayout LaidOut(const std::string& text, std::size_t columns)
{
    RowLayout layout;
    layout.SetColumns(columns);
    Source source{text};
    source.LayOut(layout, 0);
    return layout;
}

// Each row keeps its line break bytes, so joining the rows gives the text back. The last row ends
// at RowStart(RowCount()), one index past the last row, which the layout must therefore accept.
std::vector<std::string> Rows(const RowLayout& layout, const std::string& text)
{
    std::vector<std::string> rows;
    for (std::size_t r = 0; r < layout.RowCount(); ++r)
        rows.push_back(text.substr(layout.RowStart(r), layout.RowStart(r + 1) - layout.RowStart(r)));
    return rows;
}

// ---- The rows, case by case ----

struct RowCase {
    const char* name;
    std::string text;
    std::size_t columns;
    std::vector<std::string> rows;
    // The column may equal the width: after "abcd" in 4 columns the caret stays at {0, 4} and
    // opens no new row.
    RowLayout::Cell end;  // where the caret after the text stands
};

class RowTable : public testing::TestWithParam<RowCase> {};

TEST_P(RowTable, CutsTheTextIntoRows)
{
    const RowCase& c = GetParam();
    const RowLayout layout = LaidOut(c.text, c.columns);
    EXPECT_EQ(Rows(layout, c.text), c.rows);
    EXPECT_EQ(layout.CellOf(c.text.size()), c.end);
    EXPECT_EQ(layout.Size(), c.text.size());
}

// A literal is split after a hex escape when the next letter is a hex digit, as "\x40ab" would be
// read as one escape. The control byte case gives its length because it begins with a NUL. In five
// cells two wide characters take four, and a third would need six, so it wraps.
INSTANTIATE_TEST_SUITE_P(
    Cases, RowTable,
    testing::Values(
        RowCase{"Empty", "", 4, {""}, {0, 0}}, RowCase{"WrapsAnywhere", "abcdef", 4, {"abcd", "ef"}, {1, 2}},
        RowCase{"ExactlyFullRowHasNoEmptyRowAfter", "abcd", 4, {"abcd"}, {0, 4}},
        RowCase{"LineFeedEndsARow", "ab\ncd", 4, {"ab\n", "cd"}, {1, 2}},
        RowCase{"CrLfIsOneBreak", "ab\r\ncd", 4, {"ab\r\n", "cd"}, {1, 2}},
        RowCase{"LoneCrTakesACell", "ab\rcd", 4, {"ab\rc", "d"}, {1, 1}},
        RowCase{"ControlBytesTakeACell",
                std::string("\x00\x01\x7F\x1B", 4),
                3,
                {std::string("\x00\x01\x7F", 3), "\x1B"},
                {1, 1}},
        RowCase{"BreakOnAFullRowMakesNoBlankRow", "abcd\nef", 4, {"abcd\n", "ef"}, {1, 2}},
        RowCase{"FinalBreakLeavesAnEmptyRow", "ab\n", 4, {"ab\n", ""}, {1, 0}},
        RowCase{"BreaksOnly", "\n\r\n", 4, {"\n", "\r\n", ""}, {2, 0}},
        RowCase{"WideCharacterIsNeverSplit", "abc\xD6\xD0", 4, {"abc", "\xD6\xD0"}, {1, 2}},
        RowCase{
            "WideCharactersTwoPerFiveCells", "\xD6\xD0\xD6\xD0\xD6\xD0", 5, {"\xD6\xD0\xD6\xD0", "\xD6\xD0"}, {1, 2}},
        RowCase{"TrailInThePrintableRange",
                "\x81\x40"
                "ab",
                3,
                {"\x81\x40"
                 "a",
                 "b"},
                {1, 1}},
        RowCase{"LeadWithoutTrailIsOneCell",
                "\x81\x7F"
                "ab",
                3,
                {"\x81\x7F"
                 "a",
                 "b"},
                {1, 1}},
        RowCase{"CutCharacterAtTheEnd", "ab\xD6", 3, {"ab\xD6"}, {0, 3}},
        RowCase{"EuroAndFFAreOneCell", "\x80\xFF\x80", 2, {"\x80\xFF", "\x80"}, {1, 1}},
        RowCase{"LeadThenFFIsTwoCells", "\xFE\xFF", 2, {"\xFE\xFF"}, {0, 2}},
        RowCase{"WideInAOneCellRow",
                "\xD6\xD0"
                "a",
                1,
                {"\xD6\xD0", "a"},
                {1, 1}},
        RowCase{"MixedWidths", "a\xD6\xD0\x01", 3, {"a\xD6\xD0", "\x01"}, {1, 1}},
        RowCase{"WideAfterABreak", "a\n\xD6\xD0\xD6\xD0", 2, {"a\n", "\xD6\xD0", "\xD6\xD0"}, {2, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Against a plain layout, unit by unit ----

// The layout written the obvious way: every unit placed in turn.
struct PlainLayout {
    // Starts with one row, so that an empty text still has a row for the caret.
    std::vector<std::size_t> rowStarts{0};
    std::vector<RowLayout::Cell> cellOfPosition;  // for every position; filled at unit starts
    // True at the start of each unit and at the end of the text; false inside a pair or between CR
    // and LF, where the comparison has nothing to check.
    std::vector<bool> boundary;

    PlainLayout(const std::string& text, std::size_t columns)
        : cellOfPosition(text.size() + 1), boundary(text.size() + 1, false)
    {
        RowLayout::Cell at;
        std::size_t i = 0;
        while (i < text.size()) {
            const datapath::TextUnit unit = datapath::UnitAt(text, i);
            // A break is placed without a check of the width, so on a full row it stays there: in
            // "abcd\nef" at 4 columns it stands at {0, 4} and the next row starts at byte 5.
            if (unit.IsLineBreak()) {
                Mark(i, at);
                at = {at.row + 1, 0};
                rowStarts.push_back(i + unit.bytes);
            } else {
                // The test for column 0 lets a unit wider than the row stand alone in it. Without
                // it, a wide character at the start of a one-column layout would wrap first and
                // leave an empty row before it.
                if (at.column > 0 && at.column + unit.cells > columns) {
                    at = {at.row + 1, 0};
                    rowStarts.push_back(i);
                }
                // Marked after the wrap, so the unit gets its cell on the new row rather than the
                // one past the old row's end.
                Mark(i, at);
                at.column += unit.cells;
            }
            i += unit.bytes;
        }
        Mark(text.size(), at);
    }
    void Mark(std::size_t position, RowLayout::Cell cell)
    {
        cellOfPosition[position] = cell;
        boundary[position] = true;
    }
};

// The length is a minimum: the last piece may overshoot it by up to 38 bytes. Pieces can also
// join, a "\r" with a following "\n" or a lone "\x81" with a following letter, which gives units
// that the alphabet does not list.
std::string RandomText(std::mt19937& rng, std::size_t length)
{
    static const std::string alphabet[] = {"a",        "b",        " ",    "\n",   "\r",   "\r\n", "\x01",
                                           "\xD6\xD0", "\x81\x40", "\x81", "\x80", "\xFF", "~"};
    std::string text;
    while (text.size() < length) {
        // Long printable stretches, as received text has, between the odd other byte.
        if (rng() % 3 == 0)
            text += std::string(rng() % 40, 'x');
        else
            text += alphabet[rng() % std::size(alphabet)];
    }
    return text;
}

// An ASSERT here returns from this helper only, so the calling test goes on with its next round;
// the context tells which round failed.
void ExpectSameAsPlain(const RowLayout& layout, const std::string& text, const std::string& context)
{
    const PlainLayout plain(text, layout.Columns());
    // Compared first, so that the loop below asks only for rows that both layouts have.
    ASSERT_EQ(layout.RowCount(), plain.rowStarts.size()) << context;
    for (std::size_t r = 0; r < plain.rowStarts.size(); ++r)
        ASSERT_EQ(layout.RowStart(r), plain.rowStarts[r]) << context << " row " << r;
    std::size_t unitIndex = 0;
    for (std::size_t p = 0; p <= text.size(); ++p) {
        if (!plain.boundary[p])
            continue;
        const RowLayout::Cell cell = layout.CellOf(p);
        ASSERT_EQ(cell, plain.cellOfPosition[p]) << context << " position " << p;
        ASSERT_EQ(layout.UnitIndexOf(p), unitIndex) << context << " position " << p;
        ASSERT_EQ(layout.PositionOfUnit(unitIndex), p) << context << " unit " << unitIndex;
        // A click on the cell's left edge lands before the unit, except past the end of a full row.
        if (cell.column < layout.Columns()) {
            // Past a full row the caret's column equals the width: for "abcd" in 4 columns the end
            // is {0, 4}, which is no cell that a click could hit.
            ASSERT_EQ(layout.PositionAt(cell.row, static_cast<double>(cell.column)), p) << context << " at " << p;
        }
        ++unitIndex;
    }
    // The loop also counted the end of the text, which is a caret position but not a unit.
    EXPECT_EQ(layout.UnitCount() + 1, unitIndex) << context;
}

TEST(RowLayoutTest, AgreesWithAPlainLayoutOnRandomTexts)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        const std::string text = RandomText(rng, rng() % 300);
        const std::size_t columns = 1 + rng() % 12;
        const RowLayout layout = LaidOut(text, columns);
        ExpectSameAsPlain(layout, text, "round " + std::to_string(round));
    }
}

// Only the width changes here, with no Update in between, so SetColumns must wrap again from what
// the layout already holds. The widths go both below and above the first one, down to a single
// column that a wide character does not fit.
TEST(RowLayoutTest, ReWrapsAtANewWidth)
{
    std::mt19937 rng(11);
    const std::string text = RandomText(rng, 2000);
    RowLayout layout = LaidOut(text, 7);
    for (std::size_t columns : {1, 2, 3, 80, 13}) {
        layout.SetColumns(columns);
        ExpectSameAsPlain(layout, text, "columns " + std::to_string(columns));
    }
}

// Appends and edits anywhere, each followed by an update from the first
// changed byte, leave the layout as a fresh one would be.
TEST(RowLayoutTest, UpdatesFromTheChangeAgreeWithAFreshLayout)
{
    // One layout lives through all the steps, so an error left by one update can still show in a
    // later one.
    std::mt19937 rng(5);
    Source source{RandomText(rng, 500)};
    RowLayout layout;
    layout.SetColumns(9);
    source.LayOut(layout, 0);
    for (int step = 0; step < 300; ++step) {
        const std::string piece = RandomText(rng, rng() % 20);
        std::size_t changedFrom = source.text.size();
        switch (rng() % 3) {
        case 0: source.text += piece; break;
        case 1: {
            // May fall inside a pair or between CR and LF, so the unit to lay out again can begin
            // before the changed byte. It may also be the end of the text, where the replacement
            // becomes an append.
            changedFrom = rng() % (source.text.size() + 1);
            source.text.replace(changedFrom, rng() % 10, piece);
            break;
        }
        case 2: {
            // At the end of the text, or with a count of 0, nothing is erased, and the update must
            // leave the layout as it was.
            changedFrom = rng() % (source.text.size() + 1);
            source.text.erase(changedFrom, rng() % 30);
            break;
        }
        }
        source.LayOut(layout, changedFrom);
        ExpectSameAsPlain(layout, source.text, "step " + std::to_string(step));
    }
}

// ---- A new width, wrapped a part at a time ----

// A text of many short lines, with the odd long one and the odd two-byte character.
std::string Lines(std::mt19937& rng, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += std::string(rng() % 5 == 0 ? 30 + rng() % 90 : rng() % 12, 'a' + static_cast<char>(i % 26));
        if (rng() % 7 == 0)
            text += "\xD6\xD0";
        text += rng() % 2 == 0 ? "\r\n" : "\n";
    }
    return text;
}

// Rows start in order, end at the end, and every position's cell is in order too.
void ExpectInOrder(const RowLayout& layout, const std::string& text, const std::string& context)
{
    for (std::size_t r = 0; r + 1 < layout.RowCount(); ++r)
        ASSERT_LE(layout.RowStart(r), layout.RowStart(r + 1)) << context << " row " << r;
    ASSERT_EQ(layout.RowStart(layout.RowCount()), text.size()) << context;
    RowLayout::Cell before;
    for (std::size_t p = 0; p <= text.size(); p = layout.PositionOfUnit(layout.UnitIndexOf(p) + 1)) {
        const RowLayout::Cell cell = layout.CellOf(p);
        ASSERT_TRUE(cell.row > before.row || (cell.row == before.row && cell.column >= before.column))
            << context << " position " << p;
        ASSERT_LT(cell.row, layout.RowCount()) << context << " position " << p;
        before = cell;
        if (p == text.size())
            break;
    }
}

// The row that holds `keep` and the `rows` rows below it are those of a plain layout.
void ExpectRowsInViewExact(const RowLayout& layout, const std::string& text, std::size_t keep, std::size_t rows,
                           const std::string& context)
{
    const PlainLayout plain(text, layout.Columns());
    const std::size_t plainRow = plain.cellOfPosition[std::min(keep, text.size())].row;
    const std::size_t row = layout.CellOf(keep).row;
    EXPECT_EQ(layout.CellOf(keep).column, plain.cellOfPosition[std::min(keep, text.size())].column) << context;
    for (std::size_t i = 0; i <= rows && plainRow + i < plain.rowStarts.size(); ++i)
        ASSERT_EQ(layout.RowStart(row + i), plain.rowStarts[plainRow + i]) << context << " row " << i;
}

struct LazyCase {
    const char* name;
    std::size_t keep;  // SIZE_MAX: the end
    std::size_t rows;
};

class LazyReWrap : public testing::TestWithParam<LazyCase> {};

TEST_P(LazyReWrap, ShowsTheKeptRowsAtOnceAndEndsAsAFreshLayout)
{
    std::mt19937 rng(21);
    for (int round = 0; round < 20; ++round) {
        const std::string text = round % 4 == 0 ? RandomText(rng, 3000) : Lines(rng, 400);
        RowLayout layout = LaidOut(text, 1 + rng() % 40);
        const std::size_t keep =
            layout.UnitStart(GetParam().keep == SIZE_MAX ? text.size() : GetParam().keep % (text.size() + 1));
        const std::size_t columns = 1 + rng() % 60;
        const std::string context = "round " + std::to_string(round) + ", columns " + std::to_string(columns);
        layout.SetColumns(columns, keep, GetParam().rows);
        ASSERT_EQ(layout.Columns(), columns);
        ExpectRowsInViewExact(layout, text, keep, GetParam().rows, context);
        ExpectInOrder(layout, text, context);
        while (layout.PlaceMore(1 + rng() % 50)) {
            ExpectRowsInViewExact(layout, text, keep, GetParam().rows, context + ", wrapping");
            ExpectInOrder(layout, text, context + ", wrapping");
        }
        EXPECT_TRUE(layout.Placed());
        ExpectSameAsPlain(layout, text, context + ", wrapped");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LazyReWrap,
                         testing::Values(LazyCase{"AtTheStart", 0, 20}, LazyCase{"InTheMiddle", 1500, 20},
                                         LazyCase{"NearTheEnd", 2900, 5}, LazyCase{"AtTheEnd", SIZE_MAX, 30},
                                         LazyCase{"NoRowsBelow", 777, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Long paragraphs just above the view and short lines above them: wrapping
// upwards slice by slice uses up the units faster than the rows estimated
// from the short lines, and the rows left above are counted again before
// they outnumber the units left there (no row without a unit of its own).
TEST(RowLayoutTest, WrappingUpwardsNeverLeavesMoreRowsAboveThanUnits)
{
    std::string text;
    for (int i = 0; i < 100; ++i)
        text += "a\n";
    for (int i = 0; i < 4; ++i)
        text += std::string(2500, 'b') + "\n";
    for (int i = 0; i < 20; ++i)
        text += "c\n";
    RowLayout layout = LaidOut(text, 80);
    layout.SetColumns(40, text.size(), 10);
    do {
        ASSERT_LE(layout.RowCount(), text.size() + 1);
        for (std::size_t r = 0; r < layout.RowCount(); ++r)
            ASSERT_LE(layout.RowStart(r), layout.RowTextEnd(r)) << "row " << r << " of " << layout.RowCount();
    } while (layout.PlaceMore(8));
    ExpectSameAsPlain(layout, text, "wrapped");
}

// What a window does at once is the rows it shows, whatever the text holds
// above and below them.
struct ViewCase {
    const char* name;
    double where;  // of the text, 0 to 1
};

class WrapsTheViewFirst : public testing::TestWithParam<ViewCase> {};

TEST_P(WrapsTheViewFirst, AndTheRestInSlicesOfTheSizeAskedFor)
{
    std::mt19937 rng(3);
    std::string text;
    for (int i = 0; i < 200'000; ++i)
        text += "line " + std::to_string(i) + "\r\n";
    RowLayout layout = LaidOut(text, 80);
    const std::size_t segments = layout.SegmentCount();
    ASSERT_GE(segments, 400'000u);
    const std::size_t keep =
        layout.UnitStart(static_cast<std::size_t>(GetParam().where * static_cast<double>(text.size())));
    layout.SetColumns(7, keep, 40);
    // Forty rows of short lines wrapped at 7: a segment of text and one of a break each, some rows wrapped.
    EXPECT_LE(segments - layout.PendingSegments(), 82u);
    ExpectRowsInViewExact(layout, text, keep, 40, "at once");
    std::size_t slices = 0;
    for (std::size_t pending = layout.PendingSegments(); layout.PlaceMore(50'000); pending = layout.PendingSegments()) {
        EXPECT_LE(pending - layout.PendingSegments(), 50'002u);
        ++slices;
    }
    EXPECT_GE(slices, segments / 50'002 - 1);
    ExpectRowsInViewExact(layout, text, keep, 40, "wrapped");
    EXPECT_EQ(layout.RowCount(), PlainLayout(text, 7).rowStarts.size());
}

INSTANTIATE_TEST_SUITE_P(Places, WrapsTheViewFirst,
                         testing::Values(ViewCase{"Start", 0}, ViewCase{"Middle", 0.5}, ViewCase{"End", 1.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The text changes while a new width is being wrapped: appends at the end,
// edits in the wrapped part, above it and below it.
TEST(RowLayoutTest, ChangesWhileWrappingAgreeWithAFreshLayout)
{
    std::mt19937 rng(8);
    Source source{Lines(rng, 300)};
    RowLayout layout;
    layout.SetColumns(9);
    source.LayOut(layout, 0);
    for (int step = 0; step < 300; ++step) {
        if (layout.Placed())
            layout.SetColumns(1 + rng() % 50, rng() % (source.text.size() + 1), rng() % 10);
        const std::string piece = rng() % 2 == 0 ? Lines(rng, rng() % 4) : RandomText(rng, rng() % 20);
        std::size_t changedFrom = source.text.size();
        switch (rng() % 4) {
        case 0: source.text += piece; break;
        case 1:
            changedFrom = rng() % (source.text.size() + 1);
            source.text.replace(changedFrom, rng() % 10, piece);
            break;
        case 2:
            changedFrom = rng() % (source.text.size() + 1);
            source.text.erase(changedFrom, rng() % 30);
            break;
        case 3: layout.PlaceMore(rng() % 40); break;
        }
        source.LayOut(layout, changedFrom);
        const std::string context = "step " + std::to_string(step);
        ExpectInOrder(layout, source.text, context);
        if (rng() % 3 == 0) {
            layout.PlaceAll();
            ExpectSameAsPlain(layout, source.text, context);
        }
    }
    layout.PlaceAll();
    ExpectSameAsPlain(layout, source.text, "at the end");
}

TEST(RowLayoutTest, AnEmptyTextTakesAnyWidthAtOnce)
{
    RowLayout layout;
    layout.SetColumns(10, 0, 30);
    EXPECT_TRUE(layout.Placed());
    EXPECT_EQ(layout.RowCount(), 1u);
    EXPECT_EQ(layout.CellOf(0), (RowLayout::Cell{0, 0}));
}

// Over a store of many pieces, as a pane's edits leave it, an update reads
// the store's runs from the change on and agrees with a fresh layout.
TEST(RowLayoutTest, UpdatesFromAStoreOfManyPiecesAgreeWithAFreshLayout)
{
    std::mt19937 rng(13);
    datapath::ReceiveStore::Options inMemory;
    inMemory.memoryLimit = SIZE_MAX;
    inMemory.blockSize = 256;
    datapath::ReceiveStore store(inMemory);
    std::string text;
    RowLayout layout;
    layout.SetColumns(11);
    for (int step = 0; step < 200; ++step) {
        const std::string piece = rng() % 2 == 0 ? Lines(rng, 1 + rng() % 3) : RandomText(rng, rng() % 20);
        std::size_t changedFrom = text.size();
        if (rng() % 3 == 0) {
            changedFrom = rng() % (text.size() + 1);
            const std::size_t removed = std::min<std::size_t>(rng() % 10, text.size() - changedFrom);
            store.Replace(changedFrom, removed, piece);
            text.replace(changedFrom, removed, piece);
        } else {
            store.Append(piece);
            text += piece;
        }
        layout.Update(store, changedFrom);
        ExpectSameAsPlain(layout, text, "step " + std::to_string(step));
    }
    EXPECT_GT(store.PieceCount(), 300u);
}

// The halves of a pair that arrive in two appends join up.
struct SplitCase {
    const char* name;
    std::string first;
    std::string second;
    std::vector<std::string> rows;
};

class SplitAppend : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitAppend, JoinsThePairAcrossTheAppend)
{
    Source source{GetParam().first};
    RowLayout layout;
    layout.SetColumns(3);
    source.LayOut(layout, 0);
    // The unit to redo starts one byte earlier. With "ab\xD6" the lone lead byte fills the third
    // cell; once "\xD0" arrives at byte 3, the pair from byte 2 needs two cells, 2 + 2 exceeds 3,
    // and it moves to the next row.
    const std::size_t changedFrom = source.text.size();
    source.text += GetParam().second;
    source.LayOut(layout, changedFrom);
    EXPECT_EQ(Rows(layout, source.text), GetParam().rows);
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitAppend,
                         testing::Values(SplitCase{"CrThenLf", "ab\r", "\ncd", {"ab\r\n", "cd"}},
                                         SplitCase{"LeadThenTrail", "ab\xD6", "\xD0", {"ab", "\xD6\xD0"}},
                                         SplitCase{"LeadThenPrintableTrail", "ab\x81", "\x40", {"ab", "\x81\x40"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- What it reads ----

TEST(RowLayoutTest, ReadsNoByteOfPrintableText)
{
    Source source{std::string(50'000'000, 'x')};
    RowLayout layout;
    layout.SetColumns(90);
    source.LayOut(layout, 0);
    EXPECT_EQ(source.bytesRead, 0u);
    // The division gives 555,555 full rows, and the 50 bytes left over make one more.
    EXPECT_EQ(layout.RowCount(), 50'000'000u / 90 + 1);
    EXPECT_EQ(layout.RowStart(300'000), 300'000u * 90);
    EXPECT_EQ(layout.CellOf(27'000'005), (RowLayout::Cell{300'000, 5}));
    EXPECT_EQ(layout.PositionAt(300'000, 5.0), 27'000'005u);
}

TEST(RowLayoutTest, AnAppendReadsOnlyFromTheUnitBeforeIt)
{
    Source source{std::string(100'000, '\x01')};  // one-cell control bytes: read to lay out
    RowLayout layout;
    source.LayOut(layout, 0);
    // Shows that such bytes really are read, which gives the small limit after the append its
    // meaning.
    EXPECT_GE(source.bytesRead, 100'000u);
    source.bytesRead = 0;
    source.text += "\x01\x01";
    source.LayOut(layout, 100'000);
    EXPECT_LE(source.bytesRead, 8u);
    EXPECT_EQ(layout.Size(), 100'002u);
}

// The wide character covers columns 1 to 3, so its middle is at 2.0: 1.9 lands before it at byte
// 1, and 2.1 after it at byte 3.
TEST(RowLayoutTest, AClickPastTheMiddleOfAUnitLandsAfterIt)
{
    const std::string text = "a\xD6\xD0"
                             "b\nc";
    const RowLayout layout = LaidOut(text, 10);
    EXPECT_EQ(layout.PositionAt(0, 0.4), 0u);
    EXPECT_EQ(layout.PositionAt(0, 0.6), 1u);
    EXPECT_EQ(layout.PositionAt(0, 1.9), 1u);
    EXPECT_EQ(layout.PositionAt(0, 2.1), 3u);
    EXPECT_EQ(layout.PositionAt(0, 9.0), 4u);  // past the text of the row: before its break
    EXPECT_EQ(layout.PositionAt(1, 9.0), 6u);  // the last row: the end
    EXPECT_EQ(layout.PositionAt(5, 0.0), 6u);  // below the last row
    // The row's text ends before its line break at byte 4, while the next row starts at byte 5.
    EXPECT_EQ(layout.RowTextEnd(0), 4u);
}

// What a pointer is on: the unit under the column, both halves of a wide one.
TEST(RowLayoutTest, ThePointedUnitIsTheOneUnderTheColumn)
{
    const std::string text = "a\xD6\xD0"
                             "b\nc";
    const RowLayout layout = LaidOut(text, 10);
    EXPECT_EQ(layout.UnitUnder(0, 0.9), 0u);
    EXPECT_EQ(layout.UnitUnder(0, 1.1), 1u);
    EXPECT_EQ(layout.UnitUnder(0, 2.6), 1u) << "the right half of the wide character";
    EXPECT_EQ(layout.UnitUnder(0, 3.2), 3u);
    EXPECT_EQ(layout.UnitUnder(0, -1.0), 0u);
    EXPECT_EQ(layout.UnitUnder(1, 0.5), 5u);
}

}  // namespace
