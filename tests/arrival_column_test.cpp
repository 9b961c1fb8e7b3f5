// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The column of arrival times beside the receive pane's rows: each row shows
// the time its first byte's burst arrived, typed rows none; the digits are
// the text's own glyph cells and the text is drawn as without the column,
// moved right; rows spilled to disk get their times once fetched; pointing at
// a row and the pane's description tell the full time. Through the window:
// the menu item by keyboard, both views, typed text, a pull, a push, a clear,
// and copy, save and find reading the text alone.
//
// The suite runs in the zone of UTC+8 without summer time, so that each time
// reads as written here.
#include "menus.h"
#include "datapath/escape_codec.h"
#include "datapath/receive_store.h"
#include "dialog_templates.h"
#include "system/may_block.h"
#include "ui/dialog_units.h"
#include "ui/find_dialog.h"
#include "ui/terminal_dlg.h"
#include "ui/text_view.h"
#include "ui/time_column.h"

#include "accessible_notices.h"
#include "gui_helpers.h"
#include "pane_text.h"
#include "window_test.h"
#include "working_folder.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QLabel>
#include <QToolTip>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using datapath::ArrivalTime;
using resources::IDC_AUTO_PRIORITY;
using resources::IDC_BAUD;
using resources::IDC_CLEAR_RECEIVE;
using resources::IDC_HEX_DISPLAY;
using resources::IDC_RECEIVE;
using resources::IDC_SAVE_RECEIVED;
using ui::TextView;
using ui::TimeColumn;

namespace {

// 2026-12-18 01:00 UTC: nine in the morning here.
const ArrivalTime kMorning = std::chrono::sys_days(std::chrono::year(2026) / 12 / 18) + 1h;

struct Stamp {
    ArrivalTime time;
    const char* column;  // what the column shows
    const char* full;    // what pointing at the row tells
};

const Stamp kStamps[] = {
    {kMorning + 1234ms, "09:00:01.234", "2026-12-18 09:00:01.234"},
    {kMorning + 2005ms, "09:00:02.005", "2026-12-18 09:00:02.005"},
    {kMorning + 15h + 59min + 59s + 999ms, "00:59:59.999", "2026-12-19 00:59:59.999"},  // past midnight here
};

constexpr int kMargin = 2;

// A pane of received text over a store of its own, hidden times at first,
// not following the end so that the first rows stay in view. The test's
// thread is the window's: anything that waits on the disk there ends a debug
// build at once.
class ColumnHarness {
public:
    explicit ColumnHarness(datapath::ReceiveStore::Options options = {}) : store(WithSpillFolder(std::move(options)))
    {
        window.resize(420, 220);
        focusHolder = new QPushButton(QStringLiteral("OK"), &window);  // the caret is drawn only with the focus
        focusHolder->setGeometry(0, 0, 60, 20);
        view = new TextView(&window);
        view->setFont(ui::DialogFont(9));
        view->setGeometry(0, 20, 420, 200);
        view->SetFollowsEnd(false);
        view->SetStore(&store);
        window.show();
        focusHolder->setFocus();
        QCoreApplication::processEvents();
    }
    datapath::ReceiveStore::Options WithSpillFolder(datapath::ReceiveStore::Options options)
    {
        options.spillFolder = spillDir.path().toStdString();
        return options;
    }

    // Bytes the receiver hands over at `at`; without a time, bytes the user typed.
    void Receive(const std::string& bytes, std::optional<ArrivalTime> at)
    {
        const std::size_t from = store.Size();
        store.Append(bytes, at);
        view->StoreChanged(from);
        QCoreApplication::processEvents();
    }
    void ShowTimes(bool shown)
    {
        view->SetArrivalTimesShown(shown);
        QCoreApplication::processEvents();
    }
    std::size_t Columns() const { return view->Layout().Columns(); }
    int RowTop(std::size_t row) const
    {
        return kMargin + static_cast<int>(row - view->FirstVisibleRow()) * view->RowHeight();
    }
    // Just inside the left edge of cell `column` of the text of `row`, in the viewport.
    QPoint TextPoint(std::size_t row, std::size_t column) const
    {
        return {static_cast<int>(view->TextLeft() + static_cast<qreal>(column) * view->CellWidth()) + 1,
                RowTop(row) + view->RowHeight() / 2};
    }
    // The middle of the column's third cell, in `row`.
    QPoint ColumnPoint(std::size_t row) const
    {
        return {kMargin + static_cast<int>(2.5 * view->CellWidth()), RowTop(row) + view->RowHeight() / 2};
    }
    QImage Grab() const { return view->viewport()->grab().toImage(); }
    // `cells` cells of a row's image from `left` on.
    QImage CellsAt(const QImage& image, qreal left, std::size_t row, std::size_t cells) const
    {
        return image.copy(static_cast<int>(left), RowTop(row), static_cast<int>(cells * view->CellWidth()),
                          view->RowHeight());
    }
    // Pixels of the column's digits in `row` of `image` that are not the background.
    int ColumnInk(const QImage& image, std::size_t row) const
    {
        const QImage digits = CellsAt(image, kMargin, row, TimeColumn::kTimeCells);
        const QRgb background = view->palette().color(QPalette::Base).rgb();
        int ink = 0;
        for (int y = 0; y < digits.height(); ++y)
            for (int x = 0; x < digits.width(); ++x)
                ink += digits.pixel(x, y) != background ? 1 : 0;
        return ink;
    }

    sys::WindowThreadScope windowThread;
    QTemporaryDir spillDir;
    datapath::ReceiveStore store;
    QWidget window;
    QPushButton* focusHolder = nullptr;
    TextView* view = nullptr;
};

// Runs the event loop until `condition` holds; false if it never does.
bool Eventually(const std::function<bool()>& condition) { return WaitUntil(condition, 60s); }

// ---- Which time each row shows ----

// A burst of `rows` rows' worth of bytes at stamp `stamp`, or typed (-1).
struct Burst {
    double rows;
    int stamp;
};

struct RowTimeCase {
    const char* name;
    std::vector<Burst> bursts;
    std::vector<int> rowStamps;  // the stamp each row shows, -1 for none
};

class RowTimeTable : public testing::TestWithParam<RowTimeCase> {};

TEST_P(RowTimeTable, ARowShowsTheTimeOfItsFirstBytesBurst)
{
    ColumnHarness h;
    h.ShowTimes(true);
    const std::size_t columns = h.Columns();
    char fill = 'a';
    double rows = 0;
    std::size_t end = 0;
    for (const Burst& burst : GetParam().bursts) {
        // Rounded where the bursts end, so that whole rows end on a row's end.
        rows += burst.rows;
        const auto to = static_cast<std::size_t>(std::lround(rows * static_cast<double>(columns)));
        const std::optional<ArrivalTime> at = burst.stamp < 0 ? std::nullopt : std::optional(kStamps[burst.stamp].time);
        h.Receive(std::string(to - end, fill++), at);
        end = to;
    }
    const std::vector<int>& expected = GetParam().rowStamps;
    ASSERT_GE(h.view->Layout().RowCount(), expected.size());
    for (std::size_t row = 0; row < expected.size(); ++row)
        EXPECT_EQ(h.view->TimeShownAt(row).toStdString(), expected[row] < 0 ? "" : kStamps[expected[row]].column)
            << "row " << row;
    EXPECT_EQ(h.view->TimeShownAt(h.view->Layout().RowCount()), QString()) << "past the last row";

    h.ShowTimes(false);
    EXPECT_EQ(h.view->TimeShownAt(0), QString()) << "a hidden column shows nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Table, RowTimeTable,
    testing::Values(RowTimeCase{"ABurstARow", {{1, 0}, {1, 1}, {1, 2}}, {0, 1, 2}},
                    RowTimeCase{"ARowStartingInsideABurstHasThatBurstsTime", {{1.5, 0}, {1, 1}}, {0, 0, 1}},
                    RowTimeCase{"ABurstStartingInsideARowShowsFromTheNextRowOn", {{0.5, 0}, {2, 1}}, {0, 1, 1}},
                    RowTimeCase{"TypedBytesHaveNone", {{0.5, -1}, {1, 0}, {1, -1}, {1, 1}}, {-1, 0, -1, 1}},
                    RowTimeCase{"AnEmptyPaneHasNone", {}, {-1}},
                    RowTimeCase{"BurstsInOneRowShowTheFirst", {{0.25, 2}, {0.25, 0}, {0.5, 1}, {0.1, 0}}, {2, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Pixels ----

// The digits are the text's own glyph cells: row 1's column shows stamp 0,
// which row 0 holds as text. The text is the same as without the column,
// moved right by it; the selection never reaches the column; a typed row's
// column is blank; a line parts column and text.
TEST(ArrivalColumnTest, DrawsTheTimeInTheTextsCellsAndTheTextAsWithoutIt)
{
    ColumnHarness h;
    if (std::abs(h.view->CellWidth() - std::round(h.view->CellWidth())) > 0.01)
        GTEST_SKIP() << "this platform's font has no whole-pixel cells: the column and the text may sit on "
                        "different fractions of a pixel";
    h.Receive(std::string(kStamps[0].column) + "\r\n", std::nullopt);
    h.Receive("ab(0D)cd\r\n", kStamps[0].time);
    h.Receive("xyz\r\n", kStamps[1].time);
    const std::size_t textCells = TimeColumn::kTimeCells;
    const QImage off = h.Grab();
    h.ShowTimes(true);
    const QImage on = h.Grab();
    ASSERT_EQ(h.view->TextLeft(), kMargin + static_cast<qreal>(TimeColumn::kCells) * h.view->CellWidth());

    for (std::size_t row = 0; row < 3; ++row)
        EXPECT_EQ(h.CellsAt(on, h.view->TextLeft(), row, textCells), h.CellsAt(off, kMargin, row, textCells))
            << "row " << row << "'s text";
    EXPECT_EQ(h.CellsAt(on, kMargin, 1, textCells), h.CellsAt(on, h.view->TextLeft(), 0, textCells))
        << "row 1's time, drawn as row 0's text that reads the same";
    EXPECT_NE(h.CellsAt(on, kMargin, 2, textCells), h.CellsAt(on, kMargin, 1, textCells)) << "another time";

    const QRgb background = h.view->palette().color(QPalette::Base).rgb();
    const int line =
        kMargin + static_cast<int>((static_cast<qreal>(TimeColumn::kTimeCells) + 0.5) * h.view->CellWidth());
    int wrong = 0;
    for (int y = h.RowTop(0); y < h.RowTop(1); ++y)
        for (int x = 0; x < line; ++x)
            wrong += on.pixel(x, y) != background ? 1 : 0;
    EXPECT_EQ(wrong, 0) << "the typed row's column is blank";
    for (int y : {0, h.RowTop(1), on.height() - 1})
        EXPECT_EQ(on.pixel(line, y), h.view->palette().color(QPalette::Mid).rgb()) << "the line at y " << y;

    h.view->SetSelection(0, h.store.Size());
    QCoreApplication::processEvents();
    const QImage selected = h.Grab();
    EXPECT_EQ(h.CellsAt(selected, 0, 1, TimeColumn::kCells), h.CellsAt(on, 0, 1, TimeColumn::kCells))
        << "the column is not selected";
    EXPECT_NE(h.CellsAt(selected, h.view->TextLeft(), 1, 4), h.CellsAt(on, h.view->TextLeft(), 1, 4));
}

// ---- Geometry and the text ----

TEST(ArrivalColumnTest, TheTextMovesRightAndWrapsNarrowerAndStaysTheWholeText)
{
    ColumnHarness h;
    const std::size_t columns = h.Columns();
    h.ShowTimes(true);
    ASSERT_EQ(h.Columns(), columns - TimeColumn::kCells) << "the rows wrap to the room left to them";
    const std::size_t row = h.Columns();  // where row 1 starts
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += static_cast<char>('A' + i % 26);
    h.Receive(text, kStamps[0].time);

    // A click on a cell of the text puts the caret before its byte; one in
    // the column before the row's first.
    const auto click = [&](QPoint at) {
        QTest::mouseClick(h.view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        return h.view->CaretPosition();
    };
    EXPECT_EQ(click(h.TextPoint(1, 5)), row + 5);
    EXPECT_EQ(click(h.ColumnPoint(1)), row);
    // Assistive tools find each character where it is drawn.
    QAccessibleTextInterface* tool = QAccessible::queryAccessibleInterface(h.view)->textInterface();
    const QRect character = tool->characterRect(static_cast<int>(row + 5));
    EXPECT_EQ(h.view->viewport()->mapFromGlobal(character.topLeft()).x(),
              static_cast<int>(h.view->TextLeft() + 5 * h.view->CellWidth()));
    EXPECT_EQ(tool->offsetAtPoint(h.view->viewport()->mapToGlobal(h.TextPoint(1, 5))), static_cast<int>(row + 5));

    // The column is no part of the text that is read or copied.
    EXPECT_EQ(PaneText(h.view).toStdString(), text);
    h.view->SelectAll();
    h.view->Copy();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), text);

    h.ShowTimes(false);
    EXPECT_EQ(h.Columns(), columns);
}

// ---- Spilled rows ----

constexpr std::size_t kBlock = 4096;
constexpr std::size_t kBurst = 3000;  // bursts that straddle the blocks
constexpr int kBursts = 40;

datapath::ReceiveStore::Options Spilling()
{
    datapath::ReceiveStore::Options options;
    options.blockSize = kBlock;
    options.memoryLimit = 4 * kBlock;
    return options;
}

// Burst i arrives at 09:i:00 here.
std::string MinuteOf(std::size_t position)
{
    const std::size_t burst = position / kBurst;
    char text[32];
    std::snprintf(text, sizeof text, "09:%02zu:00.000", burst);
    return text;
}

struct SpilledCase {
    const char* name;
    bool slice;  // the pane's store holds a slice of the store that spilled, as the receive pane does
};

class SpilledTimes : public testing::TestWithParam<SpilledCase> {};

// Rows all over a capture that spilled but for its last blocks show blanks
// at first, never waiting for the disk, then their times once fetched.
TEST_P(SpilledTimes, AreBlankThenFetchedAndPaintedAllOverTheCapture)
{
    datapath::ReceiveStore::Options inMemory;
    inMemory.memoryLimit = SIZE_MAX;
    ColumnHarness spilled(Spilling());
    ColumnHarness sliced(inMemory);
    ColumnHarness& h = GetParam().slice ? sliced : spilled;
    for (int i = 0; i < kBursts; ++i)
        spilled.Receive(std::string(kBurst, static_cast<char>('a' + i % 26)), kMorning + i * 1min);
    spilled.store.WaitForSpill();
    ASSERT_GT(spilled.store.SpilledBytes(), kBurst * kBursts / 2);
    if (GetParam().slice) {
        sliced.store.Replace(0, 0, spilled.store.Slice(0, SIZE_MAX));
        sliced.view->StoreReset();
    }
    ASSERT_EQ(h.store.ResidentArrival(0).kind, datapath::Arrival::Kind::OnDisk);

    h.view->SetArrivalTimesShown(true);
    const QImage first = h.Grab();  // a paint: the first with the column
    EXPECT_EQ(h.ColumnInk(first, 0), 0) << "the paint did not wait for the disk";

    const std::size_t rows = h.view->Layout().RowCount();
    for (const std::size_t row : {std::size_t{0}, rows / 7, rows / 3, rows / 2, rows - 40, rows - 2}) {
        h.view->verticalScrollBar()->setValue(static_cast<int>(row));
        const std::string expected = MinuteOf(h.view->Layout().RowStart(row));
        EXPECT_TRUE(Eventually([&] { return h.view->TimeShownAt(row).toStdString() == expected; }))
            << "row " << row << " shows " << h.view->TimeShownAt(row).toStdString() << ", not " << expected;
        EXPECT_TRUE(Eventually([&] { return h.ColumnInk(h.Grab(), row) > 0; })) << "row " << row << " painted";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SpilledTimes,
                         testing::Values(SpilledCase{"TheStoreItself", false},
                                         SpilledCase{"ASliceOfAStoreThatSpilled", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Pointing at a row ----

// What a tooltip event at `point` of the viewport shows; empty for none.
QString TipAt(TextView* view, QPoint point)
{
    QHelpEvent help(QEvent::ToolTip, point, view->viewport()->mapToGlobal(point));
    QCoreApplication::sendEvent(view->viewport(), &help);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
}

void HideTip()
{
    QToolTip::hideText();
    EXPECT_TRUE(Eventually([] { return !QToolTip::isVisible(); }));
}

TEST(ArrivalColumnTest, PointingAtARowTellsTheFullTimeAndTheOffset)
{
    ColumnHarness h;
    h.ShowTimes(true);
    const std::size_t columns = h.Columns();
    h.Receive(std::string(columns, 't'), std::nullopt);
    h.Receive(std::string(columns / 2, 'a'), kStamps[0].time);
    h.Receive(std::string(columns / 2, 'b'), kStamps[2].time);
    const auto tip = [](const Stamp& stamp, std::size_t offset) {
        return QStringLiteral("接收时间 %1\n偏移 %2").arg(QString::fromLatin1(stamp.full)).arg(offset);
    };

    EXPECT_EQ(TipAt(h.view, h.ColumnPoint(1)), tip(kStamps[0], columns)) << "the column: the row's first byte";
    EXPECT_EQ(TipAt(h.view, h.TextPoint(1, columns / 2 + 1)), tip(kStamps[2], columns + columns / 2 + 1))
        << "the text: the byte pointed at";
    EXPECT_EQ(TipAt(h.view, h.TextPoint(1, 3)), tip(kStamps[0], columns + 3));
    EXPECT_EQ(TipAt(h.view, h.ColumnPoint(0)), QStringLiteral("无接收时间\n偏移 0")) << "typed";

    HideTip();
    EXPECT_EQ(TipAt(h.view, h.ColumnPoint(5)), QString()) << "below the last row";
    h.ShowTimes(false);
    EXPECT_EQ(TipAt(h.view, h.ColumnPoint(1)), QString()) << "with the column hidden";
}

// A row whose time is on the disk: its tip says the time is awaited, then
// shows it once it came; a tip of another control shown meanwhile stays.
TEST(ArrivalColumnTest, ASpilledRowsTipShowsItsTimeOnceItCameAndLeavesOtherTipsAlone)
{
    for (const bool otherTipMeanwhile : {false, true}) {
        SCOPED_TRACE(otherTipMeanwhile ? "another tip meanwhile" : "the pane's tip alone");
        ColumnHarness h(Spilling());
        for (int i = 0; i < kBursts; ++i)
            h.Receive(std::string(kBurst, 'a'), kMorning + i * 1min);
        h.store.WaitForSpill();
        ASSERT_EQ(h.store.ResidentArrival(0).kind, datapath::Arrival::Kind::OnDisk);
        h.view->verticalScrollBar()->setValue(0);
        h.ShowTimes(true);
        HideTip();
        const QString awaited = TipAt(h.view, h.ColumnPoint(0));
        if (!awaited.startsWith(QStringLiteral("接收时间 读取中")))
            continue;  // fetched for the paint already: nothing awaited to show
        QLabel other(QStringLiteral("other"));
        if (otherTipMeanwhile)
            QToolTip::showText(QPoint(5, 5), QStringLiteral("另一个提示"), &other);
        EXPECT_TRUE(Eventually([&] { return h.store.ResidentArrival(0).kind != datapath::Arrival::Kind::OnDisk; }));
        SpinEventLoop(std::chrono::milliseconds(50));
        if (otherTipMeanwhile)
            EXPECT_EQ(QToolTip::text(), QStringLiteral("另一个提示"));
        else
            EXPECT_EQ(QToolTip::text(), QStringLiteral("接收时间 2026-12-18 09:00:00.000\n偏移 0"));
        HideTip();
    }
}

// ---- Assistive tools ----

int Descriptions(const std::vector<std::string>& notices)
{
    return static_cast<int>(std::count(notices.begin(), notices.end(), "description"));
}

// The description carries the caret row's time while the column is shown,
// and tools hear of it once per refresh, when it changed.
TEST(ArrivalColumnTest, TheDescriptionReadsTheCaretRowsTimeAndIsToldWhenItChanges)
{
    ColumnHarness h;
    h.ShowTimes(true);
    const std::size_t columns = h.Columns();
    h.ShowTimes(false);
    h.Receive(std::string(2 * columns, 'a'), kStamps[0].time);  // rows 0 and 1
    h.Receive(std::string(columns, 'b'), kStamps[1].time);      // row 2
    h.Receive(std::string(columns, 't'), std::nullopt);         // row 3
    const auto description = [&] {
        return QAccessible::queryAccessibleInterface(h.view)->text(QAccessible::Description).toStdString();
    };
    AccessibleNotices notices(h.view);
    EXPECT_EQ(description(), "");

    h.ShowTimes(true);
    EXPECT_EQ(Descriptions(notices.Take()), 1);
    EXPECT_EQ(description(), std::string("接收时间 ") + kStamps[0].full);

    h.view->SetSelection(columns + 1, columns + 1);  // a row of the same burst
    EXPECT_EQ(Descriptions(notices.Take()), 0);
    h.view->SetSelection(2 * columns + 1, 2 * columns + 1);
    EXPECT_EQ(Descriptions(notices.Take()), 1);
    EXPECT_EQ(description(), std::string("接收时间 ") + kStamps[1].full);

    // Moves within one refresh are told once, for where the caret ends.
    h.view->SetSelection(0, 0);
    h.view->SetSelection(3 * columns + 1, 3 * columns + 1);
    EXPECT_EQ(Descriptions(notices.Take()), 1);
    EXPECT_EQ(description(), "无接收时间");

    h.ShowTimes(false);
    EXPECT_EQ(Descriptions(notices.Take()), 1);
    EXPECT_EQ(description(), "");
}

// A time on the disk reads as awaited until it came, and tools hear when it did.
TEST(ArrivalColumnTest, TheDescriptionOfASpilledRowIsToldOnceItsTimeCame)
{
    ColumnHarness h(Spilling());
    for (int i = 0; i < kBursts; ++i)
        h.Receive(std::string(kBurst, 'a'), kMorning + i * 1min);
    h.store.WaitForSpill();
    ASSERT_EQ(h.store.ResidentArrival(0).kind, datapath::Arrival::Kind::OnDisk);
    h.view->verticalScrollBar()->setValue(static_cast<int>(h.view->Layout().RowCount() - 1));  // row 0 out of view
    AccessibleNotices notices(h.view);
    h.ShowTimes(true);
    const auto description = [&] {
        return QAccessible::queryAccessibleInterface(h.view)->text(QAccessible::Description).toStdString();
    };
    std::vector<std::string> told = notices.Take();
    EXPECT_TRUE(Eventually([&] {
        const std::vector<std::string> more = notices.Take();
        told.insert(told.end(), more.begin(), more.end());
        return Descriptions(told) >= 2;
    })) << "awaited, then the time";
    EXPECT_EQ(Descriptions(told), 2);
    EXPECT_EQ(description(), "接收时间 2026-12-18 09:00:00.000");
}

// ---- Through the window ----

class ArrivalColumnWindowTest : public WindowTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(workDir.isValid());
        ui::CTerminalDlg::Collaborators collaborators = OnDevice();
        collaborators.clock = &clock;
        collaborators.messages = messages;
        Show(std::move(collaborators));
        dlg->activateWindow();
        ASSERT_TRUE(Opened());
        pane = Item<TextView>(IDC_RECEIVE);
    }

    bool Hex() const { return qobject_cast<QAbstractButton*>(dlg->GetDlgItem(IDC_HEX_DISPLAY))->isChecked(); }
    // The device sends `bytes` at `at`; true once the pane shows all of them.
    bool ReceiveAt(ArrivalTime at, const std::string& bytes)
    {
        clock.SetWallTime(at);
        std::string shown;
        datapath::AppendRendering(shown, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                  Hex() ? datapath::Rendering::Hex : datapath::Rendering::EscapedText);
        const std::size_t after = pane->Layout().Size() + shown.size();
        device.DeviceSend(bytes);
        return WaitUntil([&] { return pane->Layout().Size() == after; });
    }
    // Opens the receive pane's menu as the Menu key does and runs `inMenu`
    // while it is open; the items it held (the edits' go with the menu).
    QStringList InReceivePaneMenu(const std::function<void(QMenu*)>& inMenu) { return InKeyboardMenu(pane, inMenu); }
    // The user types `text` at the start of the receive pane.
    void TypeAtStart(const QString& text)
    {
        pane->setFocus();
        pane->SetSelection(0, 0);
        QTest::keyClicks(pane, text);
    }
    // A pull that leaves every option as it was: 自动优先级 clicked twice.
    void Pull()
    {
        Click(IDC_AUTO_PRIORITY);
        Click(IDC_AUTO_PRIORITY);
    }
    // Typing into a settings box pushes the stored texts back into both panes.
    void Push()
    {
        QLineEdit* edit = Item<QComboBox>(IDC_BAUD)->lineEdit();
        QKeyEvent digit(QEvent::KeyPress, Qt::Key_1, Qt::NoModifier, QStringLiteral("1"));
        QCoreApplication::sendEvent(edit, &digit);
    }
    // What the column shows for each row.
    std::vector<std::string> ShownTimes() const
    {
        std::vector<std::string> times;
        for (std::size_t row = 0; row < pane->Layout().RowCount(); ++row)
            times.push_back(pane->TimeShownAt(row).toStdString());
        return times;
    }

    WorkingFolder workDir;  // for "Rcv.txt"
    TextView* pane = nullptr;
};

const QString kItem = QStringLiteral("显示接收时间(&S)");

TEST_F(ArrivalColumnWindowTest, TheMenuItemTurnsTheColumnOnAndOffByKeyboard)
{
    QAction* item = nullptr;
    const QStringList items = InReceivePaneMenu([&](QMenu* menu) {
        for (QAction* action : menu->actions())
            item = action->text() == kItem ? action : item;
    });
    ASSERT_TRUE(item) << items.join(u'|').toStdString();
    EXPECT_TRUE(item->isCheckable());
    EXPECT_FALSE(item->isChecked()) << "off at first";
    EXPECT_FALSE(pane->ArrivalTimesShown());
    QStringList mnemonics;
    for (const QString& text : items)
        mnemonics << QKeySequence::mnemonic(text).toString(QKeySequence::PortableText);
    EXPECT_EQ(mnemonics.count(QStringLiteral("Alt+S")), 1) << mnemonics.join(u' ').toStdString();
    EXPECT_EQ(mnemonics.removeDuplicates(), 0) << "no two items share a mnemonic";

    InReceivePaneMenu([](QMenu* menu) { QTest::keyClick(menu, Qt::Key_S); });
    EXPECT_TRUE(pane->ArrivalTimesShown());
    // A screen reader reads the item as checked.
    bool checked = false;
    InReceivePaneMenu([&](QMenu* menu) {
        QAccessibleInterface* menuTool = QAccessible::queryAccessibleInterface(menu);
        for (int i = 0; i < menuTool->childCount(); ++i) {
            QAccessibleInterface* child = menuTool->child(i);
            if (child->text(QAccessible::Name) == QStringLiteral("显示接收时间(S)"))
                checked = child->state().checkable && child->state().checked;
        }
    });
    EXPECT_TRUE(checked);
    InReceivePaneMenu([](QMenu* menu) { QTest::keyClick(menu, Qt::Key_S); });
    EXPECT_FALSE(pane->ArrivalTimesShown());
}

// The rows' times through what the terminal does to the pane's text, in the
// text view and in the hex view.
class ThroughTheTerminal : public ArrivalColumnWindowTest, public testing::WithParamInterface<bool> {};

TEST_P(ThroughTheTerminal, TimesFollowTheirBytesThroughTypingPullsPushesAndAClear)
{
    if (GetParam()) {
        Click(IDC_HEX_DISPLAY);
        ASSERT_TRUE(Hex());
    }
    pane->SetArrivalTimesShown(true);
    const std::size_t columns = pane->Layout().Columns();
    const std::size_t perByte = GetParam() ? 3 : 1;  // "41 " in the hex view
    // Bursts of 1.5, 1 and 0.5 rows of the pane, in bytes as shown.
    const std::size_t sizes[] = {columns * 3 / 2 / perByte, columns / perByte, columns / 2 / perByte};
    for (std::size_t i = 0; i < 3; ++i)
        ASSERT_TRUE(ReceiveAt(kStamps[i].time, std::string(sizes[i], static_cast<char>('A' + i))));
    // The stamp whose burst holds each row's first byte; typed bytes first, when there are.
    const auto expected = [&](std::size_t typed) {
        std::vector<std::string> times;
        for (std::size_t row = 0; row < pane->Layout().RowCount(); ++row) {
            std::size_t position = row * columns;
            std::string time;
            if (position >= typed) {
                position -= typed;
                for (std::size_t i = 0, end = 0; i < 3 && time.empty(); ++i) {
                    end += sizes[i] * perByte;
                    if (position < end)
                        time = kStamps[i].column;
                }
            }
            times.push_back(time);
        }
        return times;
    };
    ASSERT_EQ(ShownTimes(), expected(0));
    EXPECT_EQ(ShownTimes().front(), kStamps[0].column);

    TypeAtStart(QStringLiteral("typed"));
    EXPECT_EQ(ShownTimes(), expected(5)) << "typed text has no time";
    Push();
    EXPECT_EQ(ShownTimes(), expected(0)) << "a push puts the stored text back, with its times";

    TypeAtStart(QStringLiteral("typed"));
    Pull();
    EXPECT_EQ(ShownTimes(), expected(5));
    Push();
    EXPECT_EQ(ShownTimes(), expected(5)) << "the pull kept the received bytes' times and the typed bytes' none";

    Click(IDC_CLEAR_RECEIVE);
    EXPECT_EQ(ShownTimes(), std::vector<std::string>{""});
    ASSERT_TRUE(ReceiveAt(kStamps[1].time, "Z"));
    EXPECT_EQ(ShownTimes(), std::vector<std::string>{kStamps[1].column});
}

INSTANTIATE_TEST_SUITE_P(Views, ThroughTheTerminal, testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Hex" : "Text"); });

// Copy, 保存到文件 and find read the text alone: the same with the column shown.
TEST_F(ArrivalColumnWindowTest, CopySaveAndFindGiveTheSameWithTheColumnShown)
{
    ASSERT_TRUE(ReceiveAt(kStamps[0].time, "first_line\r\n"));
    ASSERT_TRUE(ReceiveAt(kStamps[1].time, "needle_in_the_second\r\n"));
    struct Outcome {
        std::string copied;
        std::string saved;
        std::size_t matchFrom = 0;
        std::size_t matchTo = 0;
        bool operator==(const Outcome&) const = default;
    };
    const auto outcome = [&] {
        Outcome o;
        pane->SelectAll();
        pane->Copy();
        o.copied = QApplication::clipboard()->text().toStdString();
        Click(IDC_SAVE_RECEIVED);
        EXPECT_TRUE(WaitUntil([&] { return !dlg->SavingReceived(); }));
        o.saved = ReadFile(QStringLiteral("Rcv.txt"));
        // F3 finds the text the find window was last given again, from the end around.
        pane->MoveCaretToEnd();
        dlg->activateWindow();
        EXPECT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == dlg.get(); }));
        pane->setFocus();
        QTest::keyClick(pane, Qt::Key_F3);
        EXPECT_TRUE(WaitUntil([&] { return pane->HasSelection(); }));
        o.matchFrom = pane->AnchorPosition();
        o.matchTo = pane->CaretPosition();
        return o;
    };
    pane->setFocus();
    QTest::keyClick(pane, Qt::Key_F, Qt::ControlModifier);
    ui::FindDialog* window = dlg->FindWindow();
    ASSERT_TRUE(window && WaitUntil([&] { return QApplication::focusWidget() == window->TextField(); }));
    QTest::keyClicks(window->TextField(), QStringLiteral("needle"));
    QTest::keyClick(window->TextField(), Qt::Key_Return);
    ASSERT_TRUE(WaitUntil([&] { return pane->HasSelection(); }));
    QTest::keyClick(window->TextField(), Qt::Key_Escape);

    const Outcome hidden = outcome();
    EXPECT_EQ(hidden.copied, "first_line(0D)(0A)needle_in_the_second(0D)(0A)");
    EXPECT_EQ(hidden.saved, hidden.copied);
    EXPECT_EQ(hidden.matchFrom, 18u);
    pane->SetArrivalTimesShown(true);
    ASSERT_EQ(pane->TimeShownAt(0).toStdString(), kStamps[0].column);
    EXPECT_EQ(outcome(), hidden);
}

}  // namespace

int main(int argc, char** argv)
{
    // Before Qt or any test reads the zone.
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
    return RunGuiTests(argc, argv);
}
