// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// TextView as the receive pane (following the end of a growing store) and as
// the send pane (a text its owner resets, sometimes read-only): edits by key
// into the store, undo and redo, what counts as the user's edit, the keys left
// to the dialog, selection by mouse and keys, copy and its limit, the context
// menu, the input method, what assistive tools read, painting only the rows
// in view, and rows whose bytes wait on the disk.
#include "datapath/receive_store.h"
#include "system/may_block.h"
#include "ui/dialog_units.h"
#include "ui/glyph_cells.h"
#include "ui/text_view.h"
#include "ui/text_decoding.h"
#include "ui/text_view_accessible.h"
#include "ui/text_view_scroll_bar.h"

#include "accessible_notices.h"
#include "fake_clock.h"
#include "gui_helpers.h"
#include "gate.h"
#include "pane_text.h"
#include "text_runs.h"
#include "window_fixture.h"

#include <QAccessible>
#include <QAccessibleEditableTextInterface>
#include <QApplication>
#include <QClipboard>
#include <QDeadlineTimer>
#include <QDialog>
#include <QFontMetricsF>
#include <QImage>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QRegion>
#include <QScreen>
#include <QProxyStyle>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using ui::TextView;

namespace {

// Chooses how the harness sets the view up: Receive follows the end of its store, Send leaves the
// caret and the scroll position where they are when the store grows.
enum class Pane { Receive, Send };

std::string PaneName(Pane pane) { return pane == Pane::Receive ? "Receive" : "Send"; }

// The view in a dialog between two buttons, the first the default one, over
// a store as the window sets it up for the pane. The test's thread is the
// window's thread, as in the program: a call that may wait for the disk there
// ends a debug build at once.
class ViewHarness {
public:
    explicit ViewHarness(Pane pane = Pane::Receive, datapath::ReceiveStore::Options options = {},
                         const datapath::Clock& clock = datapath::SystemClock::Instance())
        : pane(pane), store(WithSpillFolder(std::move(options)))
    {
        auto* layout = new QVBoxLayout(&dialog);
        before = new QPushButton(QStringLiteral("OK"));
        before->setDefault(true);
        view = new TextView(nullptr, clock);
        view->setFont(ui::DialogFont(9));
        view->setFixedSize(300, 160);
        view->SetFollowsEnd(pane == Pane::Receive);
        after = new QPushButton(QStringLiteral("Next"));
        layout->addWidget(before);
        layout->addWidget(view);
        layout->addWidget(after);
        QObject::connect(before, &QPushButton::clicked, [this] { ++defaultClicks; });
        QObject::connect(view, &TextView::userEdited, [this] { ++userEdits; });
        view->SetStore(&store);
        dialog.show();
        view->setFocus();
        QCoreApplication::processEvents();
    }

    // Any folder a test put into its options is replaced, so whatever spills goes to a directory
    // that is removed with the harness.
    datapath::ReceiveStore::Options WithSpillFolder(datapath::ReceiveStore::Options options)
    {
        options.spillFolder = spillDir.path().toStdString();
        return options;
    }

    // Text the receiver would add.
    void Receive(const std::string& bytes)
    {
        // The size before the append is the offset of the first new byte, which is what the view
        // is told; taken afterwards it would say that nothing had changed.
        const std::size_t from = store.Size();
        store.Append(bytes);
        view->StoreChanged(from);
    }

    // A new send text, as the window pushes it.
    void Load(const std::string& bytes)
    {
        // The view hears of the two steps as one reset. A test that wants the change treated as
        // growth calls StoreChanged instead, as that keeps the undo history of text still there.
        store.Clear();
        store.Append(bytes);
        view->StoreReset();
    }

    // The pane's text as its owner sets it, the caret at its end.
    void Start(const std::string& bytes)
    {
        // A receive pane moves its caret to the end by itself when text comes in. A reset leaves a
        // send pane at the start, so there the caret has to be moved.
        if (pane == Pane::Receive) {
            Receive(bytes);
        } else {
            Load(bytes);
            view->MoveCaretToEnd();
        }
    }

    // Delivered at once to the view; a press it ignores goes on to its parent, so the dialog gets
    // the keys that the view leaves to it.
    void Key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, const QString& text = {})
    {
        QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
        QCoreApplication::sendEvent(view, &press);
        QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
        QCoreApplication::sendEvent(view, &release);
    }

    void Type(const QString& text)
    {
        for (QChar ch : text)
            Key(Qt::Key_unknown, Qt::NoModifier, QString(ch));
    }

    // The event carries no composing text, only the commit, so it also ends a composition begun
    // before.
    void Commit(const QString& text)
    {
        QInputMethodEvent commit;
        commit.setCommitString(text);
        QCoreApplication::sendEvent(view, &commit);
    }

    // The point in the viewport at the left edge of a cell.
    QPoint CellPoint(std::size_t row, std::size_t column) const
    {
        // The 2 is the margin around the text, and 1 more pixel puts the point inside the cell and
        // not on its edge; vertically it is the middle of the row. The row may not lie above the
        // view, as the subtraction is unsigned. Columns are counted in cells, so a two-byte
        // Chinese character takes two.
        return {2 + static_cast<int>(static_cast<qreal>(column) * view->CellWidth()) + 1,
                2 + static_cast<int>(row - view->FirstVisibleRow()) * view->RowHeight() + view->RowHeight() / 2};
    }

    void Mouse(QEvent::Type type, QPoint point, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // On a release the button is already up and so is missing from the held buttons, while a
        // move is sent with the left one held, which makes it a drag. The events go to the
        // viewport, since that is the widget under the pointer in a scroll area.
        const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, point, view->viewport()->mapToGlobal(point), Qt::LeftButton, buttons, modifiers);
        QCoreApplication::sendEvent(view->viewport(), &event);
    }

    // The items of the context menu, "(off)" after those that are disabled.
    QStringList ContextMenu()
    {
        // The menu runs its own event loop and holds up the call that opens it, so the timer that
        // reads and closes it has to be started first. The text is cut at the tab, behind which
        // the shortcut stands, and separators are passed over.
        QStringList texts;
        QTimer::singleShot(50, [&] {
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                for (QAction* action : menu->actions())
                    if (!action->isSeparator())
                        texts << action->text().section(u'\t', 0, 0) +
                                     (action->isEnabled() ? QString() : QStringLiteral("(off)"));
                menu->close();
            }
        });
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), view->viewport()->mapToGlobal(QPoint(5, 5)));
        QCoreApplication::sendEvent(view->viewport(), &event);
        return texts;
    }

    sys::WindowThreadScope windowThread;
    Pane pane;
    // Has to stay above the store: the store is built with its path and must be destroyed before
    // the folder is removed.
    QTemporaryDir spillDir;
    datapath::ReceiveStore store;
    QDialog dialog;
    QPushButton* before = nullptr;
    QPushButton* after = nullptr;
    TextView* view = nullptr;
    int defaultClicks = 0;
    // Counts the userEdited signal. Tests set it back to 0 where an earlier step was an edit as
    // well.
    int userEdits = 0;
};

const Qt::KeyboardModifiers kShift = Qt::ShiftModifier;
const Qt::KeyboardModifiers kCtrl = Qt::ControlModifier;

QAccessibleTextInterface* ToolText(TextView* view)
{
    return QAccessible::queryAccessibleInterface(view)->textInterface();
}

// The selected text, as assistive tools read it.
QString SelectedText(TextView* view)
{
    int start = 0;
    int end = 0;
    ToolText(view)->selection(0, &start, &end);
    return ToolText(view)->text(start, end);
}

// Runs the event loop until `condition` holds; false if it never does.
bool Eventually(const std::function<bool()>& condition)
{
    const QDeadlineTimer safety(60000);  // not a measure: only ends a wait that would never end
    while (!condition() && !safety.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    return condition();
}

// ---- Edits by key, in both panes ----

struct Keystroke {
    // Doubles as the kind of step: Key_unknown types the text, Key_Paste pastes it, and any other
    // key is pressed as it is.
    int key;
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    QString text = {};
};

Keystroke Typed(const char16_t* text) { return {Qt::Key_unknown, Qt::NoModifier, QString::fromUtf16(text)}; }
Keystroke Pasted(const char16_t* text) { return {Qt::Key_Paste, Qt::NoModifier, QString::fromUtf16(text)}; }

struct EditCase {
    const char* name;
    std::string start;  // what the store holds first; the caret stands at its end
    std::vector<Keystroke> keys;
    std::string result;
    // A byte offset into the store, not a count of characters: after "a" and one Chinese character
    // of two bytes it is 3.
    std::size_t caret;
};

void Press(ViewHarness& h, const Keystroke& k)
{
    if (k.key == Qt::Key_unknown) {
        h.Type(k.text);
    } else if (k.key == Qt::Key_Paste) {
        // The clipboard is filled just before the key, so one case can paste different texts, and
        // a Ctrl+V given as a plain key pastes what an earlier cut left there.
        QApplication::clipboard()->setText(k.text);
        h.Key(Qt::Key_V, kCtrl);
    } else {
        h.Key(k.key, k.modifiers, k.text);
    }
}

class EditTable : public testing::TestWithParam<std::tuple<EditCase, Pane>> {};

// Besides text and caret, two rules must hold after any keys: the layout covers exactly the bytes
// of the store, and the pane is marked as modified just when at least one edit was signalled. The
// second also checks the keys that change nothing.
TEST_P(EditTable, KeysChangeTheStore)
{
    const auto& [edit, pane] = GetParam();
    ViewHarness h(pane);
    h.Start(edit.start);
    for (const Keystroke& k : edit.keys)
        Press(h, k);
    EXPECT_EQ(h.store.Flatten(), edit.result);
    EXPECT_EQ(h.view->CaretPosition(), edit.caret);
    EXPECT_EQ(h.view->Layout().Size(), h.store.Size());
    EXPECT_EQ(h.view->IsUserModified(), h.userEdits > 0);
}

// Carets are bytes. In DownKeepsTheColumn the second row starts at 8, column 1 is 9, and the typed
// X moves the caret to 10. In PastedLineBreaksBecomeCrLf the paste is P, CR, LF, Q and two bytes
// of Chinese, so the caret goes from 1 to 7. In UpKeepsTheColumnOrTheRowEnd column 5 does not
// exist in "abc", so the caret stops at 3. Some literals are split before a letter a or b because
// a hex escape would take that letter as another digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, EditTable,
    testing::Combine(
        testing::Values(
            EditCase{"TypingAppends", "ab", {Typed(u"cd")}, "abcd", 4},
            EditCase{"ChineseGoesInAsCodePage936", "a", {Typed(u"中")}, "a\xD6\xD0", 3},
            EditCase{"WhatTheCodePageLacksBecomesAQuestionMark", "", {Typed(u"\u0E01")}, "?", 1},
            EditCase{"BackspaceTakesAWholeTwoByteCharacter", "a\xD6\xD0", {{Qt::Key_Backspace}}, "a", 1},
            EditCase{"BackspaceTakesCrLfAsOne", "a\r\n", {{Qt::Key_Backspace}}, "a", 1},
            EditCase{"BackspaceAfterALoneCrTakesOnlyIt", "a\rb", {{Qt::Key_Left}, {Qt::Key_Backspace}}, "ab", 1},
            EditCase{"BackspaceAtTheStartDoesNothing", "ab", {{Qt::Key_Home, kCtrl}, {Qt::Key_Backspace}}, "ab", 0},
            EditCase{"DeleteAtTheStart", "abc", {{Qt::Key_Home, kCtrl}, {Qt::Key_Delete}}, "bc", 0},
            EditCase{"DeleteAtTheEndDoesNothing", "abc", {{Qt::Key_Delete}}, "abc", 3},
            EditCase{"CtrlEnterMakesCrLf", "ab", {{Qt::Key_Left}, {Qt::Key_Return, kCtrl}}, "a\r\nb", 3},
            EditCase{"CtrlKeypadEnterMakesCrLf",
                     "ab",
                     {{Qt::Key_Left}, {Qt::Key_Enter, kCtrl | Qt::KeypadModifier}},
                     "a\r\nb",
                     3},
            EditCase{"CtrlEnterThenBackspaceTakesTheBreakBack",
                     "ab",
                     {{Qt::Key_Left}, {Qt::Key_Return, kCtrl}, {Qt::Key_Backspace}},
                     "ab",
                     1},
            EditCase{"EnterAloneEditsNothing", "ab", {{Qt::Key_Return}}, "ab", 2},
            EditCase{"ALoneLfStaysALoneLf", "a\nb", {Typed(u"c")}, "a\nbc", 4},
            EditCase{"LeftStepsOverATwoByteCharacter",
                     "\xD6\xD0"
                     "a",
                     {{Qt::Key_Left}, {Qt::Key_Left}, Typed(u"X")},
                     "X\xD6\xD0"
                     "a",
                     1},
            EditCase{"RightStepsOverCrLf",
                     "a\r\nb",
                     {{Qt::Key_Home, kCtrl}, {Qt::Key_Right}, {Qt::Key_Right}, Typed(u"X")},
                     "a\r\nXb",
                     4},
            EditCase{"ShiftLeftSelectsAndTypingReplaces",
                     "abc",
                     {{Qt::Key_Left, kShift}, {Qt::Key_Left, kShift}, Typed(u"X")},
                     "aX",
                     2},
            EditCase{"LeftCollapsesASelectionToItsStart",
                     "abc",
                     {{Qt::Key_Left, kShift}, {Qt::Key_Left, kShift}, {Qt::Key_Left}, Typed(u"X")},
                     "aXbc",
                     2},
            EditCase{"HomeGoesToTheStartOfTheRow", "ab\r\ncd", {{Qt::Key_Home}, Typed(u"X")}, "ab\r\nXcd", 5},
            EditCase{"EndStopsBeforeTheLineBreak",
                     "ab\r\ncd",
                     {{Qt::Key_Home, kCtrl}, {Qt::Key_End}, Typed(u"X")},
                     "abX\r\ncd",
                     3},
            EditCase{"UpKeepsTheColumnOrTheRowEnd", "abc\r\ndefgh", {{Qt::Key_Up}, Typed(u"X")}, "abcX\r\ndefgh", 4},
            EditCase{"DownKeepsTheColumn",
                     "abcdef\r\nxyz",
                     {{Qt::Key_Home, kCtrl}, {Qt::Key_Right}, {Qt::Key_Down}, Typed(u"X")},
                     "abcdef\r\nxXyz",
                     10},
            EditCase{"ShiftCtrlHomeSelectsToTheStart",
                     "ab\r\ncd",
                     {{Qt::Key_Home, kCtrl | kShift}, {Qt::Key_Delete}},
                     "",
                     0},
            EditCase{"SelectAllThenBackspaceEmpties", "abc", {{Qt::Key_A, kCtrl}, {Qt::Key_Backspace}}, "", 0},
            EditCase{
                "PageUpGoesToTheFirstRowOfAShortText", "ab\r\ncd", {{Qt::Key_PageUp}, Typed(u"X")}, "abX\r\ncd", 3},
            EditCase{"PastedLineBreaksBecomeCrLf",
                     "ab",
                     {{Qt::Key_Left}, Pasted(u"P\nQ中")},
                     "aP\r\nQ\xD6\xD0"
                     "b",
                     7},
            EditCase{"UndoTakesBackTheTypedWord", "ab", {Typed(u"cd"), {Qt::Key_Z, kCtrl}}, "ab", 2},
            EditCase{"UndoBringsBackWhatWasDeleted",
                     "abcdef",
                     {{Qt::Key_A, kCtrl}, {Qt::Key_Delete}, {Qt::Key_Z, kCtrl}},
                     "abcdef",
                     6},
            EditCase{"UndoTwiceTakesBackTwoEdits",
                     "ab",
                     {Typed(u"c"), {Qt::Key_Left}, {Qt::Key_Backspace}, {Qt::Key_Z, kCtrl}, {Qt::Key_Z, kCtrl}},
                     "ab",
                     2},
            EditCase{
                "CtrlYRedoesWhatUndoTookBack", "ab", {Typed(u"cd"), {Qt::Key_Z, kCtrl}, {Qt::Key_Y, kCtrl}}, "abcd", 4},
            EditCase{"CtrlShiftZRedoesToo",
                     "ab",
                     {{Qt::Key_Backspace}, {Qt::Key_Z, kCtrl}, {Qt::Key_Z, kCtrl | kShift}},
                     "a",
                     1},
            EditCase{"UndoAndRedoOfAPasteOverASelection",
                     "abc",
                     {{Qt::Key_Left, kShift}, Pasted(u"XY"), {Qt::Key_Z, kCtrl}, {Qt::Key_Z, kCtrl | kShift}},
                     "abXY",
                     4},
            EditCase{"ANewEditLeavesNothingToRedo",
                     "ab",
                     {Typed(u"c"), {Qt::Key_Z, kCtrl}, Typed(u"x"), {Qt::Key_Y, kCtrl}},
                     "abx",
                     3},
            EditCase{"CutThenPasteTwice",
                     "abc",
                     {{Qt::Key_Home, kShift}, {Qt::Key_X, kCtrl}, {Qt::Key_V, kCtrl}, {Qt::Key_V, kCtrl}},
                     "abcabc",
                     6}),
        testing::Values(Pane::Receive, Pane::Send)),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + PaneName(std::get<1>(info.param)); });

// ---- Keys the dialog owns ----

struct EnterCase {
    // With the pane's name behind it this names the test, so it may hold only letters, digits and
    // underscores.
    const char* name;
    int key;
    Qt::KeyboardModifiers modifiers;
    int clicks;
    bool breaksTheLine;
};

class EnterTable : public testing::TestWithParam<std::tuple<EnterCase, Pane>> {};

// The caret is at the end of "ab", so a break shows as "ab\r\n". Enter either presses the button
// or edits the text, and Shift+Return does neither.
TEST_P(EnterTable, ReachesTheDefaultButtonOnlyWithoutModifiers)
{
    const auto& [enter, pane] = GetParam();
    ViewHarness h(pane);
    h.Start("ab");
    h.Key(enter.key, enter.modifiers);
    EXPECT_EQ(h.defaultClicks, enter.clicks);
    EXPECT_EQ(h.store.Flatten(), enter.breaksTheLine ? "ab\r\n" : "ab");
    EXPECT_EQ(h.userEdits, enter.breaksTheLine ? 1 : 0);
}

// Both panes get the same keys, since following the end of the store may not change who owns
// Enter. QDialog takes the keypad's Enter as a plain one in spite of its modifier, which is why
// that row expects a click.
INSTANTIATE_TEST_SUITE_P(
    Keys, EnterTable,
    testing::Combine(testing::Values(EnterCase{"Return", Qt::Key_Return, Qt::NoModifier, 1, false},
                                     EnterCase{"KeypadEnter", Qt::Key_Enter, Qt::KeypadModifier, 1, false},
                                     EnterCase{"ShiftReturn", Qt::Key_Return, kShift, 0, false},
                                     EnterCase{"CtrlReturn", Qt::Key_Return, kCtrl, 0, true}),
                     testing::Values(Pane::Receive, Pane::Send)),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + PaneName(std::get<1>(info.param)); });

TEST(TextViewTest, TabMovesTheFocusBothWaysAndTypesNothing)
{
    ViewHarness h(Pane::Send);
    h.Key(Qt::Key_Tab);
    EXPECT_TRUE(h.after->hasFocus());
    // The first Tab has moved the focus to the button behind the view, so it is brought back
    // before the other direction is tried.
    h.view->setFocus();
    h.Key(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_TRUE(h.before->hasFocus());
    EXPECT_EQ(h.store.Flatten(), "");
    EXPECT_FALSE(h.view->IsUserModified());
}

// The end of a wrapped row and the start of the next are the same position:
// End puts the caret there, shown at the end of the row it was on.
TEST(TextViewTest, EndOfAWrappedRowShowsTheCaretOnThatRow)
{
    ViewHarness h;
    const std::size_t columns = h.view->Layout().Columns();
    // Two full rows and five more bytes make three rows: [0, columns), [columns, 2 * columns) and
    // the rest.
    h.Receive(std::string(2 * columns + 5, 'a'));
    h.Key(Qt::Key_Home, kCtrl);
    h.Key(Qt::Key_End);
    EXPECT_EQ(h.view->CaretPosition(), columns);
    // The offset alone cannot tell the two places apart, so the cursor rectangle the view reports
    // to the input method is kept and compared with that of the row's start.
    const QRect onFirstRow = h.view->inputMethodQuery(Qt::ImCursorRectangle).toRect();
    // Home goes back to 0 and not to the offset the caret is at, which shows that the view
    // remembers the row the caret is shown on.
    h.Key(Qt::Key_Home);
    EXPECT_EQ(h.view->CaretPosition(), 0u);
    EXPECT_EQ(h.view->inputMethodQuery(Qt::ImCursorRectangle).toRect().y(), onFirstRow.y());
    h.Key(Qt::Key_End);
    h.Key(Qt::Key_Down);  // keeps the column past the last cell: the end of the next row
    EXPECT_EQ(h.view->CaretPosition(), 2 * columns);
    // The insertion at 2 * columns leaves an "a" on either side, which the three bytes read from
    // one before it confirm.
    h.Type(QStringLiteral("X"));
    EXPECT_EQ(h.store.Read(2 * columns - 1, 3), "aXa");
}

// The row counts are read straight after each change, without a pass of the event loop, so the
// view has to wrap again at once. The caret is a byte offset and stays 100 whatever row that falls
// on.
TEST(TextViewTest, AWidthOrFontChangeWrapsAgainAndKeepsTheCaret)
{
    ViewHarness h(Pane::Send);
    h.Load(std::string(400, 'a'));
    h.view->SetSelection(100, 100);
    const std::size_t rows = h.view->Layout().RowCount();
    h.view->setFixedWidth(h.view->width() + 120);
    EXPECT_LT(h.view->Layout().RowCount(), rows);
    QFont larger = ui::DialogFont(9);
    larger.setPixelSize(24);
    h.view->setFont(larger);
    // Compared with the count at the original width: the larger font has to outweigh the extra 120
    // pixels.
    EXPECT_GT(h.view->Layout().RowCount(), rows);
    EXPECT_EQ(h.view->CaretPosition(), 100u);
    EXPECT_EQ(h.store.Size(), 400u);
    EXPECT_FALSE(h.view->IsUserModified());
}

// ---- Zoom ----

// The steps of zoom the view asks its owner for.
struct ZoomRecorder {
    explicit ZoomRecorder(TextView* view)
    {
        QObject::connect(view, &TextView::zoomRequested, [this](TextView::Zoom zoom) { asked.push_back(zoom); });
    }
    std::vector<TextView::Zoom> asked;
};

const Qt::KeyboardModifiers kKeypad = Qt::KeypadModifier;

struct ZoomKeyCase {
    const char* name;
    Keystroke key;
    std::vector<TextView::Zoom> asked;
    std::string typed;  // what reaches the text
};

class ZoomKeyTable : public testing::TestWithParam<ZoomKeyCase> {};

TEST_P(ZoomKeyTable, AsksForAStepAndTypesNothing)
{
    ViewHarness h(Pane::Send);
    ZoomRecorder zooms(h.view);
    Press(h, GetParam().key);
    EXPECT_EQ(zooms.asked, GetParam().asked);
    EXPECT_EQ(h.store.Read(0, SIZE_MAX), GetParam().typed);
}

using Zoom = TextView::Zoom;

INSTANTIATE_TEST_SUITE_P(
    Table, ZoomKeyTable,
    testing::Values(ZoomKeyCase{"CtrlEquals", {Qt::Key_Equal, kCtrl, QStringLiteral("=")}, {Zoom::In}, ""},
                    ZoomKeyCase{"CtrlShiftPlus", {Qt::Key_Plus, kCtrl | kShift, QStringLiteral("+")}, {Zoom::In}, ""},
                    ZoomKeyCase{"CtrlKeypadPlus", {Qt::Key_Plus, kCtrl | kKeypad, QStringLiteral("+")}, {Zoom::In}, ""},
                    ZoomKeyCase{"CtrlMinus", {Qt::Key_Minus, kCtrl, QStringLiteral("-")}, {Zoom::Out}, ""},
                    ZoomKeyCase{
                        "CtrlKeypadMinus", {Qt::Key_Minus, kCtrl | kKeypad, QStringLiteral("-")}, {Zoom::Out}, ""},
                    ZoomKeyCase{"CtrlZero", {Qt::Key_0, kCtrl, QStringLiteral("0")}, {Zoom::Reset}, ""},
                    ZoomKeyCase{"EqualsAloneIsTyped", {Qt::Key_Equal, Qt::NoModifier, QStringLiteral("=")}, {}, "="},
                    ZoomKeyCase{"ZeroAloneIsTyped", {Qt::Key_0, Qt::NoModifier, QStringLiteral("0")}, {}, "0"},
                    ZoomKeyCase{"AltMinusIsNoZoom", {Qt::Key_Minus, Qt::AltModifier, QStringLiteral("-")}, {}, ""},
                    ZoomKeyCase{"CtrlAltZeroIsNoZoom", {Qt::Key_0, kCtrl | Qt::AltModifier}, {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct ZoomWheelCase {
    const char* name;
    Qt::KeyboardModifiers modifiers;
    std::vector<int> turns;  // the angle of each wheel event, in eighths of a degree
    std::vector<TextView::Zoom> asked;
    bool scrolls;
};

class ZoomWheelTable : public testing::TestWithParam<ZoomWheelCase> {};

// Ctrl with the wheel zooms, a step a notch, and does not scroll; the wheel
// alone scrolls and does not zoom.
TEST_P(ZoomWheelTable, ZoomsANotchAStepOnlyWithCtrl)
{
    ViewHarness h(Pane::Send);
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += "line " + std::to_string(i) + "\r\n";
    h.Load(text);
    h.view->verticalScrollBar()->setValue(100);
    ZoomRecorder zooms(h.view);
    const QPointF at(20, 20);
    for (int turn : GetParam().turns) {
        QWheelEvent wheel(at, h.view->viewport()->mapToGlobal(at), QPoint(), QPoint(0, turn), Qt::NoButton,
                          GetParam().modifiers, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(h.view->viewport(), &wheel);
    }
    EXPECT_EQ(zooms.asked, GetParam().asked);
    EXPECT_EQ(h.view->verticalScrollBar()->value() != 100, GetParam().scrolls);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ZoomWheelTable,
    testing::Values(ZoomWheelCase{"NotchAwayIsIn", kCtrl, {120}, {Zoom::In}, false},
                    ZoomWheelCase{"NotchTowardsIsOut", kCtrl, {-120}, {Zoom::Out}, false},
                    ZoomWheelCase{"TwoNotchesAtOnceAreTwoSteps", kCtrl, {240}, {Zoom::In, Zoom::In}, false},
                    ZoomWheelCase{"ATouchpadsSmallTurnsAddUp", kCtrl, {40, 40, 30}, {}, false},
                    ZoomWheelCase{"ATouchpadsTurnsMakeAStepOnceANotch", kCtrl, {40, 40, 40, 40}, {Zoom::In}, false},
                    ZoomWheelCase{"BackAndForthIsNoStep", kCtrl, {100, -100, 100}, {}, false},
                    ZoomWheelCase{"TheWheelAloneScrolls", Qt::NoModifier, {120, 120}, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Text whose rows the tests can tell apart: numbered lines of varied length.
std::string NumberedLines(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 7) * 9, '.') + "\r\n";
    return text;
}

// A zoom draws the same text in other rows: the store, the text tools read,
// the caret and the selection stay; a larger size has fewer columns and more
// rows; the usual size gives back the same pixels as before.
TEST(TextViewTest, AZoomWrapsTheRowsAgainAndChangesNothingElse)
{
    ViewHarness h(Pane::Send);
    const std::string text = NumberedLines(30) + std::string(300, 'w');
    h.Load(text);
    h.view->SetSelection(12, 40);
    const int usual = h.view->TextPixelSize();
    const std::size_t columns = h.view->Layout().Columns();
    const std::size_t rows = h.view->Layout().RowCount();
    const QString toolText = ToolText(h.view)->text(0, ToolText(h.view)->characterCount());
    const QImage before = h.view->viewport()->grab().toImage();

    h.view->SetTextPixelSize(2 * usual);
    EXPECT_EQ(h.view->TextPixelSize(), 2 * usual);
    EXPECT_LT(h.view->Layout().Columns(), columns);
    EXPECT_GT(h.view->Layout().RowCount(), rows);
    EXPECT_GT(h.view->RowHeight(), QFontMetrics(ui::DialogFont(9)).height());
    EXPECT_EQ(h.store.Read(0, SIZE_MAX), text);
    EXPECT_EQ(ToolText(h.view)->text(0, ToolText(h.view)->characterCount()), toolText);
    EXPECT_EQ(h.view->AnchorPosition(), 12u);
    EXPECT_EQ(h.view->CaretPosition(), 40u);
    EXPECT_FALSE(h.view->IsUserModified());
    EXPECT_NE(h.view->viewport()->grab().toImage(), before);

    h.view->SetTextPixelSize(0);
    EXPECT_EQ(h.view->TextPixelSize(), usual);
    EXPECT_EQ(h.view->Layout().Columns(), columns);
    EXPECT_EQ(h.view->viewport()->grab().toImage(), before);
}

struct ZoomPlaceCase {
    const char* name;
    int pixels;
};

class ZoomPlaceTable : public testing::TestWithParam<ZoomPlaceCase> {};

// The place in the text survives a zoom either way: the byte that began the
// first row in view is in the first row in view again; a match that was shown stays selected
// and in view, and a pane that stopped following the end to show it does not
// start again.
TEST_P(ZoomPlaceTable, KeepsTheFirstRowInViewAndAShownMatch)
{
    ViewHarness h;
    h.Receive(NumberedLines(400));
    h.view->verticalScrollBar()->setValue(150);
    const std::size_t firstShown = h.view->Layout().RowStart(h.view->FirstVisibleRow());
    h.view->SetTextPixelSize(GetParam().pixels);
    EXPECT_EQ(h.view->Layout().CellOf(firstShown).row, h.view->FirstVisibleRow());

    // A match as the window shows it: the pane stops following and selects it.
    const std::string needle = "line 300";
    const std::size_t match = h.store.Read(0, SIZE_MAX).find(needle);
    h.view->SetFollowsEnd(false);
    h.view->ShowRange(match, match + needle.size());
    h.view->SetTextPixelSize(0);
    h.view->SetTextPixelSize(GetParam().pixels);
    EXPECT_EQ(h.view->AnchorPosition(), match);
    EXPECT_EQ(h.view->CaretPosition(), match + needle.size());
    const std::size_t row = h.view->Layout().CellOf(match).row;
    EXPECT_GE(row, h.view->FirstVisibleRow());
    EXPECT_LT(row, h.view->FirstVisibleRow() + h.view->VisibleRowCount());
    h.Receive("more\r\n");
    EXPECT_EQ(h.view->AnchorPosition(), match);
    EXPECT_LT(h.view->FirstVisibleRow(), h.view->Layout().RowCount() - h.view->VisibleRowCount());
}

INSTANTIATE_TEST_SUITE_P(Table, ZoomPlaceTable,
                         testing::Values(ZoomPlaceCase{"Larger", 30}, ZoomPlaceCase{"Smaller", 8},
                                         ZoomPlaceCase{"Largest", 48}),
                         [](const auto& info) { return std::string(info.param.name); });

// A receive pane at the end stays at the end through zooms, and goes on
// following it as text arrives.
TEST(TextViewTest, AZoomKeepsAPaneThatFollowsTheEndAtTheEnd)
{
    ViewHarness h;
    h.Receive(NumberedLines(300));
    for (int pixels : {30, 8, 48, 0}) {
        h.view->SetTextPixelSize(pixels);
        EXPECT_EQ(h.view->verticalScrollBar()->value(), h.view->verticalScrollBar()->maximum()) << pixels;
        EXPECT_EQ(h.view->CaretPosition(), h.store.Size()) << pixels;
        h.Receive(NumberedLines(3));
        EXPECT_EQ(h.view->verticalScrollBar()->value(), h.view->verticalScrollBar()->maximum()) << pixels;
        EXPECT_EQ(h.view->CaretPosition(), h.store.Size()) << pixels;
    }
}

// A view made taller than the text below its first byte stops short of it;
// made as short as before it shows that byte first again, also when it was
// zoomed in and out meanwhile.
TEST(TextViewTest, AViewThatStoppedShortOfItsFirstByteFindsItAgainThroughZooms)
{
    ViewHarness h;
    h.Receive(NumberedLines(400));
    QScrollBar* bar = h.view->verticalScrollBar();
    bar->setValue(bar->maximum() - 2);
    const datapath::RowLayout& layout = h.view->Layout();
    const std::size_t firstByte = layout.RowStart(h.view->FirstVisibleRow());
    const QSize size = h.view->size();
    h.view->setFixedSize(size + QSize(0, 200));
    ASSERT_LT(layout.RowStart(h.view->FirstVisibleRow()), firstByte) << "the view has stopped short";
    for (int pixels : {8, 0}) {
        h.view->SetTextPixelSize(pixels);
        ASSERT_TRUE(Eventually([&] { return layout.Placed(); }));
    }
    h.view->setFixedSize(size);
    ASSERT_TRUE(Eventually([&] { return layout.Placed(); }));
    EXPECT_EQ(layout.RowStart(h.view->FirstVisibleRow()), firstByte);
}

// The part of the viewport, in its pixels, where anything but the background
// is painted.
QRectF InkedArea(TextView* view)
{
    const QImage image = view->viewport()->grab().toImage();
    const QRgb background = view->palette().color(QPalette::Base).rgb();
    QRect inked;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != background)
                inked |= QRect(x, y, 1, 1);
    const qreal ratio = image.devicePixelRatio();
    return {inked.x() / ratio, inked.y() / ratio, inked.width() / ratio, inked.height() / ratio};
}

class ToolExtentTable : public testing::TestWithParam<ZoomPlaceCase> {};

// Assistive tools are told a character is where it is painted, and find it
// there, at any size of text and on a screen of any pixel density: an X
// within a row, and one in the last cell of a row that wraps.
TEST_P(ToolExtentTable, PutACharacterWhereItIsPainted)
{
    ViewHarness h(Pane::Send);
    h.before->setFocus();  // no caret
    h.view->SetTextPixelSize(GetParam().pixels);
    const std::size_t columns = h.view->Layout().Columns();
    const std::string withinARow = "\r\n\r\n     X";
    const std::string atAWrap = std::string(columns - 1, ' ') + "X" + "   ";
    for (const std::string& text : {withinARow, atAWrap}) {
        h.Load(text);
        QCoreApplication::processEvents();
        const int offset = static_cast<int>(ToolText(h.view)->text(0, 99).indexOf(u'X'));
        const QRectF ink = InkedArea(h.view);
        ASSERT_FALSE(ink.isEmpty());
        const QRect told = ToolText(h.view)->characterRect(offset);
        const QRectF toldInView(QPointF(h.view->viewport()->mapFromGlobal(told.topLeft())), QSizeF(told.size()));
        EXPECT_TRUE(toldInView.adjusted(-1, -1, 1, 1).contains(ink))
            << "ink " << ink.x() << "," << ink.y() << " " << ink.width() << "x" << ink.height() << ", told "
            << toldInView.x() << "," << toldInView.y() << " " << toldInView.width() << "x" << toldInView.height();
        EXPECT_GE(toldInView.width(), h.view->CellWidth() - 1);
        EXPECT_EQ(toldInView.height(), h.view->RowHeight());
        // Points of the character's left and right half.
        for (qreal across : {0.25, 0.75}) {
            const QPoint inside(static_cast<int>(std::floor(ink.left() + across * ink.width())),
                                static_cast<int>(std::floor(ink.center().y())));
            EXPECT_EQ(ToolText(h.view)->offsetAtPoint(h.view->viewport()->mapToGlobal(inside)), offset)
                << inside.x() << "," << inside.y();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ToolExtentTable,
                         testing::Values(ZoomPlaceCase{"UsualSize", 0}, ZoomPlaceCase{"Larger", 30},
                                         ZoomPlaceCase{"Smallest", 8}, ZoomPlaceCase{"Largest", 48}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The user's edits and the owner's changes ----

struct UserEditCase {
    const char* name;
    // Gets a pane that holds "abc\r\ndef" with the "b" selected, and must end with exactly one
    // signalled edit.
    std::function<void(ViewHarness&)> edit;
};

class UserEditTable : public testing::TestWithParam<UserEditCase> {};

// Each edit of the user's marks the pane and is said once.
TEST_P(UserEditTable, IsSaidOnceAndMarksThePane)
{
    ViewHarness h(Pane::Send);
    h.Load("abc\r\ndef");
    // The selection gives Cut, DeleteSelection and Backspace something to take. Typing and pasting
    // over it both remove and insert, which still has to be signalled as one edit.
    h.view->SetSelection(1, 2);
    GetParam().edit(h);
    EXPECT_EQ(h.userEdits, 1);
    EXPECT_TRUE(h.view->IsUserModified());
    // Clearing the mark is left to the owner; the view must not set it again by itself.
    h.view->ClearUserModified();
    EXPECT_FALSE(h.view->IsUserModified());
}

INSTANTIATE_TEST_SUITE_P(
    Edits, UserEditTable,
    testing::Values(UserEditCase{"Typing", [](ViewHarness& h) { h.Type(QStringLiteral("x")); }},
                    UserEditCase{"LineBreak", [](ViewHarness& h) { h.Key(Qt::Key_Return, kCtrl); }},
                    UserEditCase{"Paste",
                                 [](ViewHarness& h) {
                                     QApplication::clipboard()->setText(QStringLiteral("p"));
                                     h.view->Paste();
                                 }},
                    UserEditCase{"Cut", [](ViewHarness& h) { h.view->Cut(); }},
                    UserEditCase{"Delete", [](ViewHarness& h) { h.view->DeleteSelection(); }},
                    UserEditCase{"Backspace", [](ViewHarness& h) { h.Key(Qt::Key_Backspace); }},
                    UserEditCase{"Undo",
                                 [](ViewHarness& h) {
                                     h.Type(QStringLiteral("x"));
                                     // Typing was an edit of its own, so the count and the mark
                                     // are put back and what is seen afterwards comes from the
                                     // undo alone.
                                     h.userEdits = 0;
                                     h.view->ClearUserModified();
                                     h.view->Undo();
                                 }},
                    UserEditCase{"Redo",
                                 [](ViewHarness& h) {
                                     h.Type(QStringLiteral("x"));
                                     h.view->Undo();
                                     // Both the typing and the undo have been counted by now; only
                                     // the redo is to be measured.
                                     h.userEdits = 0;
                                     h.view->ClearUserModified();
                                     h.view->Redo();
                                 }},
                    UserEditCase{"InputMethodCommit", [](ViewHarness& h) { h.Commit(QStringLiteral("中")); }},
                    UserEditCase{"AssistiveTool",
                                 [](ViewHarness& h) {
                                     // Inserts through the accessibility interface, as a screen
                                     // reader or dictation tool would, so neither a key nor an
                                     // input method event is involved.
                                     QAccessible::queryAccessibleInterface(h.view)->editableTextInterface()->insertText(
                                         0, QStringLiteral("!"));
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextViewTest, WhatTheOwnerOrAMoveDoesIsNoUserEdit)
{
    ViewHarness h(Pane::Send);
    h.Load("abc\r\ndef");
    h.store.Append("more");
    // "abc\r\ndef" is 8 bytes long, so 8 is the offset of the first byte the owner added.
    h.view->StoreChanged(8);
    h.view->MoveCaretToEnd();
    h.Key(Qt::Key_Left, kShift);
    // Moving, selecting and copying run through the same key handling as edits do. The Ctrl+Z
    // after them finds an empty history, because the owner's append is not recorded there.
    h.Key(Qt::Key_C, kCtrl);
    h.Key(Qt::Key_Z, kCtrl);  // nothing to undo
    h.view->setFixedWidth(h.view->width() + 60);
    EXPECT_EQ(h.userEdits, 0);
    EXPECT_FALSE(h.view->IsUserModified());
    EXPECT_EQ(h.store.Flatten(), "abc\r\ndefmore");
}

// A reset drops the history and the mark; the caret goes where the pane wants it.
class ResetTable : public testing::TestWithParam<Pane> {};

// The typed "d" leaves one step of undo that speaks of the old text. If it outlived the reset,
// Ctrl+Z would apply its offsets to the new lines, so the store is compared once more after that
// key.
TEST_P(ResetTable, DropsTheHistoryAndPutsTheCaretAtTheEndOnlyWhenFollowing)
{
    ViewHarness h(GetParam());
    std::string lines;
    for (int i = 0; i < 200; ++i)
        lines += "line " + std::to_string(i) + "\r\n";
    h.Start("abc");
    h.Type(QStringLiteral("d"));
    ASSERT_TRUE(h.view->IsUndoAvailable());
    h.Load(lines);
    EXPECT_FALSE(h.view->IsUndoAvailable());
    EXPECT_FALSE(h.view->IsUserModified());
    h.Key(Qt::Key_Z, kCtrl);
    EXPECT_EQ(h.store.Flatten(), lines);
    // 200 lines are far more than the pane shows, so the top and the end are different scroll
    // positions and the two panes can be told apart.
    QScrollBar* bar = h.view->verticalScrollBar();
    if (GetParam() == Pane::Receive) {
        EXPECT_EQ(h.view->CaretPosition(), lines.size());
        EXPECT_EQ(bar->value(), bar->maximum());
    } else {
        EXPECT_EQ(h.view->CaretPosition(), 0u);
        EXPECT_EQ(bar->value(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Panes, ResetTable, testing::Values(Pane::Receive, Pane::Send),
                         [](const auto& info) { return PaneName(info.param); });

TEST(TextViewTest, TheReceivePaneFollowsTheEndAsTheStoreGrows)
{
    ViewHarness h;
    std::string lines;
    for (int i = 0; i < 200; ++i)
        lines += "line " + std::to_string(i) + "\r\n";
    h.Receive(lines);
    h.Key(Qt::Key_Home, kCtrl);
    ASSERT_EQ(h.view->verticalScrollBar()->value(), 0);
    h.Receive("tail");
    EXPECT_EQ(h.view->CaretPosition(), h.store.Size());
    EXPECT_EQ(h.view->verticalScrollBar()->value(), h.view->verticalScrollBar()->maximum());
    EXPECT_GT(h.view->verticalScrollBar()->maximum(), 150);
    EXPECT_TRUE(PaneText(h.view).endsWith(QStringLiteral("line 199\ntail")));
}

TEST(TextViewTest, APaneThatDoesNotFollowKeepsItsCaretAndItsPlaceAsTheStoreGrows)
{
    ViewHarness h(Pane::Send);
    std::string lines;
    for (int i = 0; i < 200; ++i)
        lines += "line " + std::to_string(i) + "\r\n";
    h.Load(lines);
    h.view->SetSelection(3, 5);
    // Here this only appends to the store and reports the change; the pane is a send pane and must
    // keep anchor, caret and scroll position.
    h.Receive("tail");
    EXPECT_EQ(h.view->AnchorPosition(), 3u);
    EXPECT_EQ(h.view->CaretPosition(), 5u);
    EXPECT_EQ(h.view->verticalScrollBar()->value(), 0);
}

TEST(TextViewTest, AClearedStoreShowsNothingAndDropsTheUndoHistory)
{
    ViewHarness h;
    h.Receive("abc");
    h.Type(QStringLiteral("d"));
    ASSERT_TRUE(h.view->IsUndoAvailable());
    h.store.Clear();
    h.view->StoreChanged(0);
    EXPECT_EQ(PaneText(h.view), QString());
    EXPECT_FALSE(h.view->IsUndoAvailable());
    h.Key(Qt::Key_Z, kCtrl);
    EXPECT_EQ(h.store.Flatten(), "");
}

// Received bytes after the user's edit leave it undoable; undo takes back only the edit.
TEST(TextViewTest, AnEditBeforeReceivedBytesCanStillBeUndone)
{
    ViewHarness h;
    h.Receive("abc");
    // The edit is made at offset 0, in front of everything received later, so its offsets still
    // hold when "def" has been added: "Xabcdef" goes back to "abcdef".
    h.Key(Qt::Key_Home, kCtrl);
    h.Type(QStringLiteral("X"));
    h.Receive("def");
    h.Key(Qt::Key_Z, kCtrl);
    EXPECT_EQ(h.store.Flatten(), "abcdef");
}

// ---- The read-only preview ----

struct ReadOnlyCase {
    const char* name;
    // Tries to change a read-only pane that holds "note\r\nbeginning" with the bytes 2 to 7
    // selected.
    std::function<void(ViewHarness&)> attempt;
};

class ReadOnlyTable : public testing::TestWithParam<ReadOnlyCase> {};

TEST_P(ReadOnlyTable, ChangesNothing)
{
    ViewHarness h(Pane::Send);
    h.Load("note\r\nbeginning");
    h.view->SetReadOnly(true);
    // Selected text and a filled clipboard make sure that each attempt would have an effect in an
    // editable pane; otherwise deleting, cutting or pasting might leave the text alone for another
    // reason.
    h.view->SetSelection(2, 7);
    QApplication::clipboard()->setText(QStringLiteral("clip"));
    GetParam().attempt(h);
    EXPECT_EQ(h.store.Flatten(), "note\r\nbeginning");
    EXPECT_EQ(h.userEdits, 0);
    EXPECT_FALSE(h.view->IsUserModified());
}

INSTANTIATE_TEST_SUITE_P(
    Attempts, ReadOnlyTable,
    testing::Values(ReadOnlyCase{"Typing", [](ViewHarness& h) { h.Type(QStringLiteral("x")); }},
                    ReadOnlyCase{"Backspace", [](ViewHarness& h) { h.Key(Qt::Key_Backspace); }},
                    ReadOnlyCase{"Delete", [](ViewHarness& h) { h.Key(Qt::Key_Delete); }},
                    ReadOnlyCase{"CtrlEnter", [](ViewHarness& h) { h.Key(Qt::Key_Return, kCtrl); }},
                    ReadOnlyCase{"Paste", [](ViewHarness& h) { h.Key(Qt::Key_V, kCtrl); }},
                    ReadOnlyCase{"Cut", [](ViewHarness& h) { h.Key(Qt::Key_X, kCtrl); }},
                    ReadOnlyCase{"UndoOfAnEditBeforeIt",
                                 [](ViewHarness& h) {
                                     // Opens the pane for a moment so that there is a step to
                                     // redo, then locks it again. The typed "x" replaces the
                                     // selection and the undo restores it, so the text is the
                                     // original one when the two keys are tried.
                                     h.view->SetReadOnly(false);
                                     h.Type(QStringLiteral("x"));
                                     h.Key(Qt::Key_Z, kCtrl);
                                     h.view->ClearUserModified();
                                     h.userEdits = 0;
                                     h.view->SetReadOnly(true);
                                     h.Key(Qt::Key_Y, kCtrl);  // would make "x" again
                                     h.Key(Qt::Key_Z, kCtrl);
                                 }},
                    ReadOnlyCase{"InputMethod", [](ViewHarness& h) { h.Commit(QStringLiteral("中")); }},
                    ReadOnlyCase{"AssistiveTool",
                                 [](ViewHarness& h) {
                                     // The accessibility interface does not pass through the key
                                     // handling, so refusing keys alone would not be enough to
                                     // keep the text unchanged.
                                     QAccessible::queryAccessibleInterface(h.view)->editableTextInterface()->insertText(
                                         0, QStringLiteral("!"));
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextViewTest, AReadOnlyPaneStillSelectsCopiesAndSaysItIsReadOnly)
{
    ViewHarness h(Pane::Send);
    h.Load("note\r\nbeginning");
    h.view->SetReadOnly(true);
    // From the end, two steps to the left with Shift select the last two letters, "ng". Moving,
    // selecting and copying stay available as they change nothing.
    h.Key(Qt::Key_End, kCtrl);
    h.Key(Qt::Key_Left, kShift);
    h.Key(Qt::Key_Left, kShift);
    h.Key(Qt::Key_C, kCtrl);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("ng"));
    // Tells the input method not to start composing here, and the state tells assistive tools the
    // same about editing.
    EXPECT_FALSE(h.view->inputMethodQuery(Qt::ImEnabled).toBool());
    const QAccessible::State state = QAccessible::queryAccessibleInterface(h.view)->state();
    EXPECT_TRUE(state.readOnly);
    EXPECT_FALSE(state.editable);
    // There is a selection and the clipboard is not empty, so cutting, pasting and deleting are
    // disabled because the pane is read-only and for no other reason.
    EXPECT_EQ(h.ContextMenu(),
              (QStringList{QStringLiteral("撤销(&U)(off)"), QStringLiteral("重做(&R)(off)"),
                           QStringLiteral("剪切(&T)(off)"), QStringLiteral("复制(&C)"), QStringLiteral("粘贴(&P)(off)"),
                           QStringLiteral("删除(&D)(off)"), QStringLiteral("全选(&A)")}));
}

// ---- Selection by mouse, copy, the menu ----

TEST(TextViewTest, ClickDragShiftClickAndDoubleClickSelect)
{
    ViewHarness h;
    h.Receive("hello world\r\nsecond line");
    h.Mouse(QEvent::MouseButtonPress, h.CellPoint(0, 2));
    h.Mouse(QEvent::MouseMove, h.CellPoint(1, 3));
    h.Mouse(QEvent::MouseButtonRelease, h.CellPoint(1, 3));
    EXPECT_EQ(h.view->AnchorPosition(), 2u);
    EXPECT_EQ(h.view->CaretPosition(), 16u);
    h.Key(Qt::Key_C, kCtrl);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("llo world\nsec"));

    h.Mouse(QEvent::MouseButtonPress, h.CellPoint(0, 0));
    h.Mouse(QEvent::MouseButtonRelease, h.CellPoint(0, 0));
    h.Mouse(QEvent::MouseButtonPress, h.CellPoint(0, 5), Qt::ShiftModifier);
    h.Mouse(QEvent::MouseButtonRelease, h.CellPoint(0, 5), Qt::ShiftModifier);
    EXPECT_EQ(SelectedText(h.view), QStringLiteral("hello"));

    h.Mouse(QEvent::MouseButtonDblClick, h.CellPoint(1, 8));
    EXPECT_EQ(SelectedText(h.view), QStringLiteral("line"));
}

// A line break copies as "\n", whether CR LF or a lone LF; a lone CR stays a CR.
TEST(TextViewTest, CopyGivesLineBreaksAsLfAndKeepsALoneCr)
{
    ViewHarness h(Pane::Send);
    // Holds one of each: CR LF, a lone LF, a lone CR and a two-byte character, which has to be
    // decoded to one character on the clipboard.
    h.Load("ab\r\ncd\ne\rf\xD6\xD0");
    h.view->SelectAll();
    h.view->Copy();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("ab\ncd\ne\rf中"));
}

TEST(TextViewTest, ACopyPastTheLimitIsRefusedWithAMessage)
{
    ViewHarness h;
    QApplication::clipboard()->setText(QStringLiteral("before"));
    // One byte over the limit, the smallest selection that has to be refused.
    h.Receive(std::string(TextView::kMaxCopyBytes + 1, 'x'));
    h.view->SelectAll();
    QString message;
    // The message box runs its own event loop inside Copy, so the timer that reads and accepts it
    // must be set before. If no box came up, the message would stay empty and the check below
    // would fail.
    QTimer::singleShot(0, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            message = box->text();
            box->accept();
        }
    });
    h.view->Copy();
    EXPECT_TRUE(message.contains(QStringLiteral("64 MB")));
    // A refused copy must leave the clipboard as it was and not empty it or put a part of the text
    // there.
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("before"));
    EXPECT_EQ(h.store.Size(), TextView::kMaxCopyBytes + 1);
}

TEST(TextViewTest, TheContextMenuOffersTheEditsThatApplyAndTheyWork)
{
    ViewHarness h(Pane::Send);
    h.Load("abc");
    h.view->MoveCaretToEnd();
    QApplication::clipboard()->setText(QStringLiteral("clip"));
    // With the caret at the end, no selection and no history yet, only pasting and selecting all
    // apply.
    EXPECT_EQ(h.ContextMenu(),
              (QStringList{QStringLiteral("撤销(&U)(off)"), QStringLiteral("重做(&R)(off)"),
                           QStringLiteral("剪切(&T)(off)"), QStringLiteral("复制(&C)(off)"), QStringLiteral("粘贴(&P)"),
                           QStringLiteral("删除(&D)(off)"), QStringLiteral("全选(&A)")}));
    // Typing and Backspace are two steps. Undoing the second leaves one to undo and one to redo,
    // and with all selected and the clipboard filled every item applies.
    h.Type(QStringLiteral("d"));
    h.Key(Qt::Key_Backspace);
    h.view->Undo();
    h.view->SelectAll();
    EXPECT_EQ(h.ContextMenu(),
              (QStringList{QStringLiteral("撤销(&U)"), QStringLiteral("重做(&R)"), QStringLiteral("剪切(&T)"),
                           QStringLiteral("复制(&C)"), QStringLiteral("粘贴(&P)"), QStringLiteral("删除(&D)"),
                           QStringLiteral("全选(&A)")}));
}

// ---- Input method ----

TEST(TextViewTest, TheInputMethodComposesAtTheCaretAndCommitsCodePageBytes)
{
    ViewHarness h(Pane::Send);
    h.Start("ab");
    // The five letters are composing text: the view shows them at the caret, while the store, the
    // edit count and the surrounding text reported to the input method must still be those of
    // "ab".
    QInputMethodEvent compose(QStringLiteral("zhong"), {});
    QCoreApplication::sendEvent(h.view, &compose);
    EXPECT_EQ(h.store.Flatten(), "ab");  // composing text is not in the text yet
    EXPECT_EQ(h.userEdits, 0);
    const QRect caret = h.view->inputMethodQuery(Qt::ImCursorRectangle).toRect();
    EXPECT_GT(caret.x(), 2 * static_cast<int>(h.view->CellWidth()));
    EXPECT_EQ(h.view->inputMethodQuery(Qt::ImSurroundingText).toString(), QStringLiteral("ab"));
    EXPECT_EQ(h.view->inputMethodQuery(Qt::ImCursorPosition).toInt(), 2);

    h.Commit(QStringLiteral("中文\n"));
    EXPECT_EQ(h.store.Flatten(), "ab\xD6\xD0\xCE\xC4\r\n");
    // "ab" is 2 bytes, the two Chinese characters 4, and the line break goes in as CR LF for 2
    // more, which makes 8.
    EXPECT_EQ(h.view->CaretPosition(), 8u);
}

// ---- What assistive tools read ----

TEST(TextViewTest, AssistiveToolsReadAnEditableMultiLineTextWithCaretAndSelection)
{
    ViewHarness h;
    h.Receive("OK\r\n\xD6\xD0 word1 word2");
    // The queried interface belongs to Qt's accessibility cache, so the test uses it without
    // deleting it.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(h.view);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::EditableText);
    const QAccessible::State state = accessible->state();
    EXPECT_TRUE(state.multiLine);
    EXPECT_TRUE(state.editable);
    EXPECT_FALSE(state.readOnly);
    EXPECT_TRUE(state.focusable);
    EXPECT_TRUE(state.focused);

    QAccessibleTextInterface* text = accessible->textInterface();
    ASSERT_NE(text, nullptr);
    // The tools see UTF-16 text in which CR LF is one "\n", so their offsets differ from the
    // store's bytes from the first line break on.
    const QString expected = QStringLiteral("OK\n中 word1 word2");
    EXPECT_EQ(text->characterCount(), expected.size());
    EXPECT_EQ(text->text(0, text->characterCount()), expected);
    EXPECT_EQ(accessible->text(QAccessible::Value), expected);
    EXPECT_EQ(text->cursorPosition(), expected.size());

    // In bytes, O, K, CR and LF come first, so the character lies at 4 to 6. For the tools the
    // break is one character and so is the Chinese one, so the same selection reads as 3 to 4.
    h.view->SetSelection(4, 6);  // the bytes of 中
    int start = -1;
    int end = -1;
    ASSERT_EQ(text->selectionCount(), 1);
    text->selection(0, &start, &end);
    EXPECT_EQ(start, 3);
    EXPECT_EQ(end, 4);

    // Offsets for the tools: 0 to 2 are "OK\n", 3 is the Chinese character, 4 a space and "word1"
    // runs from 5 to 10. So offset 7 lies inside that word, what follows the word is the space,
    // and the line before offset 4 is the first one.
    EXPECT_EQ(text->textAtOffset(1, QAccessible::LineBoundary, &start, &end), QStringLiteral("OK\n"));
    EXPECT_EQ(text->textAtOffset(7, QAccessible::WordBoundary, &start, &end), QStringLiteral("word1"));
    EXPECT_EQ(start, 5);
    EXPECT_EQ(text->textAtOffset(3, QAccessible::CharBoundary, &start, &end), QStringLiteral("中"));
    EXPECT_EQ(text->textAfterOffset(7, QAccessible::WordBoundary, &start, &end), QStringLiteral(" "));
    EXPECT_EQ(text->textBeforeOffset(4, QAccessible::LineBoundary, &start, &end), QStringLiteral("OK\n"));

    // Before the first line break both ways of counting agree, so character 2 is byte 2 as well.
    text->setCursorPosition(2);
    EXPECT_EQ(h.view->CaretPosition(), 2u);
    QAccessibleEditableTextInterface* editable = accessible->editableTextInterface();
    ASSERT_NE(editable, nullptr);
    editable->insertText(2, QStringLiteral("!"));
    // The insertion went in before the CR LF and left the pair whole.
    EXPECT_EQ(h.store.Read(0, 5), "OK!\r\n");
}

// ---- Painting ----

// Records the area of each paint of the view's viewport.
class PaintWatch : public QObject {
public:
    // Filters the viewport, as that is the widget that receives the paint events. The watch has to
    // be created after the harness, so that it is destroyed first and does not outlive the view it
    // points to.
    explicit PaintWatch(TextView* view) : m_view(view) { view->viewport()->installEventFilter(this); }
    int Paints() const { return m_paints; }
    // The rows the last paint covered, [first, end).
    std::size_t FirstRow() const { return m_first; }
    std::size_t EndRow() const { return m_end; }

protected:
    // Turns the area to be painted into rows, taking the margin of 2 pixels off first. With rows
    // 16 pixels high, an area from y 34 to 49 gives (34 - 2) / 16 = 2 and (49 - 2) / 16 + 1 = 3,
    // so row 2 alone. The end is capped at the row count, since the area may reach below the text.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            const QRect area = static_cast<QPaintEvent*>(event)->rect();
            const std::size_t top = m_view->FirstVisibleRow();
            ++m_paints;
            m_first = top + static_cast<std::size_t>(std::max(0, area.top() - 2) / m_view->RowHeight());
            m_end = std::min(m_view->Layout().RowCount(),
                             top + static_cast<std::size_t>(std::max(0, area.bottom() - 2) / m_view->RowHeight()) + 1);
        }
        // Lets the event go on to the view, which still has to paint.
        return false;
    }

private:
    TextView* m_view;
    int m_paints = 0;
    std::size_t m_first = 0;
    std::size_t m_end = 0;
};

TEST(TextViewTest, PaintsOnlyTheRowsInView)
{
    ViewHarness h;
    PaintWatch watch(h.view);
    std::string text;
    for (int i = 0; i < 100000; ++i)
        text += "row " + std::to_string(i) + "\r\n";
    // The text ends with a line break, so the last row is empty and the byte received further down
    // lands on it.
    h.Receive(text);
    // Paints at once instead of waiting for the event loop, so the watch has seen a paint of the
    // whole viewport when its rows are read.
    h.view->viewport()->repaint();
    EXPECT_GE(watch.EndRow(), h.view->Layout().RowCount() - 1);
    // One more than the rows that fit, for a row that is cut off at the edge.
    EXPECT_LE(watch.EndRow() - watch.FirstRow(), h.view->VisibleRowCount() + 1);

    // A byte on the last row repaints that row and the one before (whose
    // line break could have changed), not the view.
    h.Receive("x");
    // The paint that follows a change comes with the next pass of the event loop. The count is
    // taken before it, so the assertion makes sure that the rows checked are those of a new paint.
    const int paints = watch.Paints();
    QCoreApplication::processEvents();
    ASSERT_GT(watch.Paints(), paints);
    EXPECT_GE(watch.FirstRow(), h.view->Layout().RowCount() - 2);
    EXPECT_EQ(watch.EndRow(), h.view->Layout().RowCount());
}

// Records the region that the paints of a widget covered.
class PaintRegions : public QObject {
public:
    explicit PaintRegions(QWidget* widget) { widget->installEventFilter(this); }
    QRegion Take() { return std::exchange(m_region, QRegion()); }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            m_region += static_cast<QPaintEvent*>(event)->region();
        return false;
    }

private:
    QRegion m_region;
};

// What the window shows of `widget`: the pixels the last paints and blits
// left in its backing store, where a grab of the widget paints it anew.
// A caret that does not blink, so that two pictures of the view show it alike.
class SteadyCaret {
public:
    SteadyCaret() : m_flashTime(QApplication::cursorFlashTime()) { QApplication::setCursorFlashTime(0); }
    ~SteadyCaret() { QApplication::setCursorFlashTime(m_flashTime); }

private:
    int m_flashTime;
};

std::string NumberedLines(int from, int count)
{
    std::string text;
    for (int i = from; i < from + count; ++i)
        text += "line " + std::to_string(i) + "\r\n";
    return text;
}

struct ScrollCase {
    const char* name;
    int rows;            // new rows, each a line
    bool endsSelection;  // rows in view were selected; following the end drops the selection
};

class ScrollTable : public testing::TestWithParam<ScrollCase> {};

// While the view follows the end, the rows that stay in view move as pixels
// and only the rows that come into view are painted, with the row the caret
// was on, which the first new line fills (and the rows a dropped selection
// showed on). What the window shows then is what a paint of the whole view
// shows: no caret, highlight or row left behind by the move.
TEST_P(ScrollTable, MovesTheRowsInViewAndPaintsOnlyTheNewOnes)
{
    const ScrollCase c = GetParam();
    SteadyCaret steady;
    ViewHarness h;
    h.Receive(NumberedLines(0, 100));
    const std::size_t visible = h.view->VisibleRowCount();
    ASSERT_GT(visible, 6u);
    ASSERT_LT(visible, 40u);
    const int rowHeight = h.view->RowHeight();
    const std::size_t lastRow = h.view->Layout().RowCount() - 1;  // empty, the caret on it
    if (c.endsSelection)
        h.view->SetSelection(h.view->Layout().RowStart(lastRow - 4), h.view->Layout().RowStart(lastRow - 2));
    QCoreApplication::processEvents();
    ASSERT_TRUE(h.view->hasFocus());  // the caret is drawn
    QWidget* viewport = h.view->viewport();
    PaintRegions paints(viewport);

    h.Receive(NumberedLines(100, c.rows));
    QCoreApplication::processEvents();
    const QRegion painted = paints.Take();

    EXPECT_EQ(OnScreen(viewport), viewport->grab().toImage().convertToFormat(QImage::Format_RGB32));
    const std::size_t fresh = std::min<std::size_t>(static_cast<std::size_t>(c.rows) + 1, visible);
    const int freshTop = fresh == visible ? 0 : 2 + static_cast<int>(visible - fresh) * rowHeight;
    const QRect freshRows(0, freshTop, viewport->width(), viewport->height() - freshTop);
    QRegion allowed(freshRows);
    if (c.endsSelection) {
        const int selectionTop = 2 + static_cast<int>(lastRow - 4 - h.view->FirstVisibleRow()) * rowHeight;
        allowed += QRect(0, selectionTop, viewport->width(), 3 * rowHeight);
    }
    EXPECT_EQ(painted.intersected(freshRows), QRegion(freshRows)) << "the new rows were painted";
    EXPECT_TRUE(painted.subtracted(allowed).isEmpty())
        << "painted beyond the new rows: " << painted.boundingRect().y() << " to " << painted.boundingRect().bottom()
        << ", new rows from " << freshTop;
}

INSTANTIATE_TEST_SUITE_P(Table, ScrollTable,
                         testing::Values(ScrollCase{"OneRow", 1, false}, ScrollCase{"FiveRows", 5, false},
                                         ScrollCase{"FortyRows", 40, false},
                                         ScrollCase{"FiveRowsEndingASelection", 5, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Rows of printable ASCII copied from drawn cells ----

// The suite runs again on a screen of a higher pixel density; that run must
// really have one.
TEST(TextViewTest, TheScreenHasThePixelDensityTheRunAsksFor)
{
    const QByteArray asked = qgetenv("QT_SCALE_FACTOR");
    ViewHarness h;
    EXPECT_EQ(h.view->viewport()->devicePixelRatioF(), asked.isEmpty() ? 1.0 : asked.toDouble());
    EXPECT_EQ(h.view->viewport()->grab().devicePixelRatio(), h.view->viewport()->devicePixelRatioF());
}

// The pixels of `cells` cells of a row of the viewport.
QImage CellsOfRow(TextView* view, std::size_t row, int cells)
{
    const QImage image = view->viewport()->grab().toImage();
    const qreal ratio = image.devicePixelRatio();  // device pixels per pixel of the view
    const int y = 2 + static_cast<int>(row - view->FirstVisibleRow()) * view->RowHeight();
    const QRectF cellsRect(2, y, cells * view->CellWidth(), view->RowHeight());
    return image.copy(QRectF(cellsRect.topLeft() * ratio, cellsRect.size() * ratio).toRect());
}

struct CellRowCase {
    const char* name;
    // Selected rows are drawn in other colours, so both ways of drawing have to agree there too.
    bool selected;
};

class CellRowTable : public testing::TestWithParam<CellRowCase> {};

// Row 1 holds printable ASCII alone and is copied from the drawn cells; row 0
// also holds a control byte, whose picture sends it down the glyph by glyph
// path. Their first cells must look the same, selected or not; on a screen of
// a higher pixel density too, where the cells must be drawn at its resolution
// to look as glyphs drawn straight onto it.
TEST_P(CellRowTable, LooksAsTheGlyphByGlyphPathDrawsIt)
{
    ViewHarness h(Pane::Send);
    ui::GlyphCells cells;
    const QFont font = ui::DialogFont(9);
    const QFontMetricsF metrics(font);
    quint32 glyphs[128] = {};
    const QRawFont rawFont = QRawFont::fromFont(font);
    const QString ascii = QStringLiteral("Aa(0D)~_gW");
    const QList<quint32> indexes = rawFont.glyphIndexesForString(ascii);
    for (int i = 0; i < ascii.size(); ++i)
        glyphs[ascii.at(i).unicode()] = indexes.value(i);
    cells.Build({rawFont, glyphs, metrics.horizontalAdvance(QLatin1Char('x')), 12, 10}, QPalette(),
                h.view->viewport()->devicePixelRatioF());
    if (!cells.Usable())
        GTEST_SKIP() << "this platform's font has no whole-pixel cells: every row takes the glyph by glyph path";

    h.Load("Aa(0D)~_gW\x01\r\nAa(0D)~_gW");
    h.before->setFocus();  // no caret among the rows
    if (GetParam().selected)
        h.view->SetSelection(0, h.store.Size());
    QCoreApplication::processEvents();
    const QImage glyphByGlyph = CellsOfRow(h.view, 0, 10);
    const QImage copied = CellsOfRow(h.view, 1, 10);
    EXPECT_EQ(copied, glyphByGlyph);
    const QColor background = h.view->palette().color(GetParam().selected ? QPalette::Highlight : QPalette::Base);
    EXPECT_EQ(copied.pixelColor(0, 0), background);
}

struct CellDensityCase {
    const char* name;
    qreal ratio;
};

class CellDensityTable : public testing::TestWithParam<CellDensityCase> {};

// The printable ASCII of the dialog's font, ready for glyph cells.
struct CellFont {
    CellFont()
    {
        const QList<quint32> indexes = raw.glyphIndexesForString(text);
        for (int i = 0; i < text.size(); ++i)
            glyphs[text.at(i).unicode()] = indexes.value(i);
    }
    ui::GlyphCells::Font Cells() const { return {raw, glyphs, cellWidth, rowHeight, ascent}; }
    // An empty row of the text's cells, for a screen of `ratio`.
    QImage Blank(qreal ratio) const
    {
        QImage image(QSize(static_cast<int>(text.size() * cellWidth), rowHeight) * ratio, QImage::Format_RGB32);
        image.setDevicePixelRatio(ratio);
        image.fill(QPalette().color(QPalette::Base));
        return image;
    }
    // The text copied from cells drawn for a screen of `ratio`; null when they are not usable.
    QImage Copied(qreal ratio) const
    {
        ui::GlyphCells cells;
        cells.Build(Cells(), QPalette(), ratio);
        if (!cells.Usable())
            return {};
        QImage image = Blank(ratio);
        QPainter painter(&image);
        std::vector<ui::GlyphCells::Cell> row;
        for (QChar c : text)
            row.push_back({static_cast<std::uint8_t>(c.unicode())});
        cells.PaintRow(painter, QPoint(0, 0), row);
        return image;
    }

    QFont font = ui::DialogFont(9);
    QFontMetricsF metrics{font};
    qreal cellWidth = metrics.horizontalAdvance(QLatin1Char('x'));
    int rowHeight = static_cast<int>(std::ceil(metrics.lineSpacing()));
    int ascent = static_cast<int>(std::ceil(metrics.ascent()));
    QRawFont raw = QRawFont::fromFont(font);
    QString text = QStringLiteral("Ag#");
    quint32 glyphs[128] = {};
};

// The glyph cells of a screen of ratio 2 hold twice the pixels each way, and
// they are the glyphs drawn straight onto such a screen: not the cells of one
// pixel per pixel scaled up.
TEST_P(CellDensityTable, HoldTheGlyphsDrawnAtTheScreensResolution)
{
    const qreal ratio = GetParam().ratio;
    const CellFont font;
    QImage copied = font.Copied(ratio);
    if (copied.isNull())
        GTEST_SKIP() << "this platform's font has no whole-pixel cells at this ratio";
    QImage drawn = font.Blank(ratio);
    {
        QPainter painter(&drawn);
        painter.setFont(font.font);
        painter.setPen(QPalette().color(QPalette::Text));
        for (int i = 0; i < font.text.size(); ++i) {
            painter.setClipRect(QRectF(i * font.cellWidth, 0, font.cellWidth, font.rowHeight));
            painter.drawText(QPointF(i * font.cellWidth, font.ascent), font.text.mid(i, 1));
        }
    }
    EXPECT_EQ(copied.size(),
              QSize(static_cast<int>(3 * font.cellWidth * ratio), static_cast<int>(font.rowHeight * ratio)));
    EXPECT_EQ(copied, drawn);
    if (ratio == 1)
        return;
    const QImage scaledUp = font.Copied(1)
                                .scaled(copied.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                .convertToFormat(copied.format());
    copied.setDevicePixelRatio(1);
    EXPECT_NE(copied, scaledUp);
}

INSTANTIATE_TEST_SUITE_P(Table, CellDensityTable,
                         testing::Values(CellDensityCase{"OnePixelPerPixel", 1.0}, CellDensityCase{"Twice", 2.0},
                                         CellDensityCase{"ThreeTimes", 3.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The view paints its own background: around rows copied from cells, under
// rows drawn glyph by glyph, in the margins and below the last row, every
// pixel outside the text must be the background, after a scroll too.
TEST(TextViewTest, EveryPixelOutsideTheTextIsTheBackground)
{
    ViewHarness h(Pane::Send);
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += i % 2 ? "ab\r\n" : "c\x01\r\n";  // copied rows and glyph by glyph rows
    h.Load(text);
    h.before->setFocus();  // no caret
    for (int scrolledTo : {0, 30}) {
        h.view->verticalScrollBar()->setValue(scrolledTo);
        QCoreApplication::processEvents();
        const QImage image = h.view->viewport()->grab().toImage();
        const qreal ratio = image.devicePixelRatio();  // device pixels per pixel of the view
        const QRgb background = h.view->palette().color(QPalette::Base).rgb();
        const qreal textRight = 2 + std::ceil(2 * h.view->CellWidth());
        const int rows = static_cast<int>(h.view->Layout().RowCount() - h.view->FirstVisibleRow());
        const qreal textBottom = 2 + rows * h.view->RowHeight();
        int wrong = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const bool outside =
                    x < 2 * ratio || y < 2 * ratio || x >= textRight * ratio || y >= textBottom * ratio;
                wrong += outside && image.pixel(x, y) != background ? 1 : 0;
            }
        EXPECT_EQ(wrong, 0) << "scrolled to row " << scrolledTo;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CellRowTable,
                         testing::Values(CellRowCase{"Plain", false}, CellRowCase{"Selected", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Counts how often the style draws a scroll bar.
class CountingStyle : public QProxyStyle {
public:
    // Counts and then draws as usual. The style is applied to the bar alone, so other widgets do
    // not add to the count.
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override
    {
        if (control == CC_ScrollBar)
            ++m_scrollBarDraws;
        QProxyStyle::drawComplexControl(control, option, painter, widget);
    }
    int ScrollBarDraws() const { return m_scrollBarDraws; }

private:
    // Mutable because the drawing function it is changed in is const.
    mutable int m_scrollBarDraws = 0;
};

TEST(TextViewTest, ScrollBarIsDrawnAgainOnlyWhenItsHandleMoves)
{
    ViewHarness h;
    auto* style = new CountingStyle;  // the bar takes no ownership; the view's parent does
    style->setParent(h.view);
    std::string text;
    for (int i = 0; i < 100000; ++i)
        text += "row " + std::to_string(i) + "\r\n";
    h.Receive(text);
    QCoreApplication::processEvents();
    // The behaviour tested belongs to the view's own class of scroll bar, so the test makes sure
    // that this is the one in place.
    auto* bar = qobject_cast<ui::TextViewScrollBar*>(h.view->verticalScrollBar());
    ASSERT_NE(bar, nullptr);
    bar->setStyle(style);
    // Forces one draw, so that the count to start from is that of a bar already painted with this
    // style.
    bar->repaint();
    const int draws = style->ScrollBarDraws();
    ASSERT_GT(draws, 0);

    // Following the end of a long text: the range grows, the handle stays put.
    for (int i = 0; i < 10; ++i) {
        // One more row on top of 100000 moves the ends of the handle by far less than a pixel, so
        // the bar follows to the new maximum and has no reason to be drawn.
        h.Receive("more\r\n");
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_EQ(style->ScrollBarDraws(), draws);

    // Scrolling to the top moves the handle: that draws it again.
    bar->setValue(0);
    QCoreApplication::processEvents();
    // Exactly one more: the handle has moved, and the move may not cause a second draw.
    EXPECT_EQ(style->ScrollBarDraws(), draws + 1);
}

// ---- The scroll bar of a view that follows the end ----

using namespace std::chrono_literals;

// A slider tells assistive tools of every new value; following the end of a
// stream, twenty refreshes a second, the bar moves (and so tells) at most once
// per interval of the clock, while the view itself shows the end at every
// refresh. When the stream stops, the bar comes to the end it held back.
TEST(TextViewTest, FollowingTheEndMovesTheScrollBarAtMostOncePerInterval)
{
    FakeClock clock;
    ViewHarness h(Pane::Receive, {}, clock);
    h.Receive(NumberedLines(0, 100));  // a first page that overflows moves the bar at once
    QScrollBar* bar = h.view->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    ASSERT_EQ(bar->value(), bar->maximum());
    const auto lastTop = [&] { return static_cast<int>(h.view->Layout().RowCount() - h.view->VisibleRowCount()); };
    AccessibleNotices notices(bar);

    std::vector<FakeClock::TimePoint> told;
    for (int i = 0; i < 42; ++i) {  // the last two held back
        clock.Advance(50ms);
        h.Receive(NumberedLines(100 + i, 1));
        EXPECT_EQ(static_cast<int>(h.view->FirstVisibleRow()), lastTop()) << "refresh " << i;
        for (const std::string& notice : notices.Take()) {
            EXPECT_EQ(notice.rfind("value ", 0), 0u) << notice;
            told.push_back(clock.Time());
        }
    }
    EXPECT_GE(told.size(), 9u) << "the bar moves on with the stream";
    for (std::size_t i = 1; i < told.size(); ++i)
        EXPECT_GE(told[i] - told[i - 1], ui::TextViewScrollBar::kFollowInterval) << "notice " << i;

    clock.Advance(ui::TextViewScrollBar::kFollowInterval);
    EXPECT_TRUE(Eventually([&] { return bar->maximum() == lastTop() && bar->value() == lastTop(); }));
    EXPECT_LE(notices.Take().size(), 1u);
}

// The bar's handle stays put to the pixel for thousands of rows of a long
// log: moving its range and value then paints nothing, not even the bar.
TEST(TextViewTest, FollowingALongLogPaintsNoScrollBar)
{
    FakeClock clock;
    ViewHarness h(Pane::Receive, {}, clock);
    h.Receive(NumberedLines(0, 100000));
    QCoreApplication::processEvents();
    QScrollBar* bar = h.view->verticalScrollBar();
    bar->repaint();
    PaintRegions barPaints(bar);
    for (int i = 0; i < 10; ++i) {
        clock.Advance(ui::TextViewScrollBar::kFollowInterval);
        h.Receive("more\r\n");
        QCoreApplication::processEvents();
        ASSERT_EQ(bar->maximum(), static_cast<int>(h.view->Layout().RowCount() - h.view->VisibleRowCount()));
    }
    EXPECT_TRUE(barPaints.Take().isEmpty());
}

// Emptied by auto-clear and filled with a little text, the pane shows its
// new range at once, though the bar held an end back a moment before.
TEST(TextViewTest, APaneEmptiedWhileFollowingShowsItsShortTextAtOnce)
{
    FakeClock clock;
    ViewHarness h(Pane::Receive, {}, clock);
    h.Receive(NumberedLines(0, 100));
    h.Receive(NumberedLines(100, 5));  // held back
    h.store.Clear();
    h.store.Append("short");
    h.view->StoreReset();
    EXPECT_EQ(h.view->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(h.view->verticalScrollBar()->value(), 0);
}

// The user turns the wheel over a bar that held the end back: it scrolls
// from where the view stands, not from where the bar stood.
TEST(TextViewTest, InputToTheBarStartsFromWhereTheViewStands)
{
    FakeClock clock;
    ViewHarness h(Pane::Receive, {}, clock);
    h.Receive(NumberedLines(0, 100));
    h.Receive(NumberedLines(100, 5));  // held back: within the interval of the first
    QScrollBar* bar = h.view->verticalScrollBar();
    const int lastTop = static_cast<int>(h.view->Layout().RowCount() - h.view->VisibleRowCount());
    ASSERT_LT(bar->maximum(), lastTop);

    QWheelEvent wheel(QPointF(2, 2), bar->mapToGlobal(QPointF(2, 2)), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(bar, &wheel);
    EXPECT_EQ(bar->maximum(), lastTop);
    EXPECT_EQ(bar->value(), lastTop - QApplication::wheelScrollLines());  // a notch up, one row a line
    EXPECT_EQ(static_cast<int>(h.view->FirstVisibleRow()), bar->value());
}

// ---- Rows whose bytes wait on the disk ----

constexpr std::size_t kBlock = 4096;

// The store may keep four blocks, 16384 bytes, in memory. The tests put in 30 blocks or more, so
// the start of the text has to go to the disk.
datapath::ReceiveStore::Options Spilling()
{
    datapath::ReceiveStore::Options options;
    options.blockSize = kBlock;
    options.memoryLimit = 4 * kBlock;
    return options;
}

// Received text as the receive pane shows it: the display pass writes every
// byte that is not printable as an escape, so a CR LF reads "(0D)(0A)".
std::string Lines(std::size_t size, const std::string& row = "spilled row ")
{
    std::string text;
    text.reserve(size + 64);
    for (int i = 0; text.size() < size; ++i)
        text += row + std::to_string(i) + "(0D)(0A)";
    return text;
}

// Pixels in the first rows of the viewport that are not the background.
int InkInTopRows(TextView* view)
{
    // Grabbing the viewport paints it there and then, so each call is also a request for rows that
    // are not in memory yet. A caret would count as ink, which is why the callers move the focus
    // away first.
    const QImage image = view->viewport()->grab().toImage();
    const QRgb background = view->palette().color(QPalette::Base).rgb();
    int ink = 0;
    for (int y = 0; y < 3 * view->RowHeight(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ink += image.pixel(x, y) != background ? 1 : 0;
    return ink;
}

// Paints until the top rows show text; the view repaints when the store has fetched them.
bool TopRowsAppear(TextView* view)
{
    const QDeadlineTimer safety(60000);  // not a measure: only ends a view that never repaints
    // Events have to be handled between two looks, because the fetched rows are announced through
    // the event loop; a loop that only painted would not see them.
    while (InkInTopRows(view) == 0 && !safety.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    return InkInTopRows(view) > 0;
}

// A style that covers the bar's every pixel leaves the pane's frame beneath it
// unpainted when the range changes: a frame as large as a maximized pane
// costs much to draw.
TEST(TextViewTest, AChangeOfTheScrollRangeLeavesThePanesFrameUnpainted)
{
    ViewHarness h;
    h.before->setFocus();  // no caret blinking among the rows
    h.Receive(Lines(64 * 1024));
    QCoreApplication::processEvents();
    h.view->verticalScrollBar()->repaint();  // the bar learns that its look is opaque
    const EventCounter framePaints(h.view, QEvent::Paint);
    const EventCounter barPaints(h.view->verticalScrollBar(), QEvent::Paint);
    for (int i = 0; i < 5; ++i) {
        h.Receive("more(0D)(0A)");
        // The bar paints only a new look; its paint is what must leave the frame alone.
        h.view->verticalScrollBar()->update();
        QCoreApplication::processEvents();
    }
    EXPECT_GT(barPaints.Count(), 0);
    EXPECT_EQ(framePaints.Count(), 0);
}

TEST(TextViewTest, SpilledRowsAreDrawnEmptyThenFetchedAndPainted)
{
    ViewHarness h(Pane::Receive, Spilling());
    h.Receive(Lines(30 * kBlock));
    // Spilling goes on beside this thread. Without the wait the first rows might still be in
    // memory, and the test would not see a row that has to be fetched.
    h.store.WaitForSpill();
    ASSERT_GT(h.store.SpilledBytes(), 0u);
    h.before->setFocus();  // no caret among the rows
    h.view->verticalScrollBar()->setValue(0);
    std::string out;
    // ReadResident answers from memory alone and says no where a part is on the disk, which makes
    // sure that the start of the text has really left memory.
    ASSERT_FALSE(h.store.ReadResident(0, 100, out));

    EXPECT_EQ(InkInTopRows(h.view), 0);  // the paint did not wait for the disk
    EXPECT_TRUE(TopRowsAppear(h.view));
    // The paint that found the rows missing must also have had them fetched into memory, not
    // merely drawn.
    EXPECT_TRUE(h.store.ReadResident(0, 100, out));
}

// The send pane's store may hold a slice of the received text, whose blocks
// spill with the store they came from.
TEST(TextViewTest, AViewOverAStoreHoldingASliceOfASpilledOneFetchesItsRows)
{
    ViewHarness received(Pane::Receive, Spilling());
    const std::string text = Lines(30 * kBlock);
    received.Receive(text);
    received.store.WaitForSpill();

    datapath::ReceiveStore::Options inMemory;
    inMemory.memoryLimit = SIZE_MAX;
    ViewHarness h(Pane::Send, inMemory);
    h.store.Replace(0, 0, received.store.Slice(0, 5 * kBlock));
    h.view->StoreReset();
    h.before->setFocus();
    EXPECT_EQ(InkInTopRows(h.view), 0);
    EXPECT_TRUE(TopRowsAppear(h.view));
    EXPECT_EQ(ToolText(h.view)->text(0, 13), QStringLiteral("spilled row 0"));
}

// A copy of spilled text is read off the window's thread and reaches the
// clipboard when it has been read.
TEST(TextViewTest, ACopyOfSpilledTextReachesTheClipboardOnceRead)
{
    ViewHarness h(Pane::Receive, Spilling());
    const std::string text = Lines(30 * kBlock);
    h.Receive(text);
    h.store.WaitForSpill();
    QApplication::clipboard()->setText(QStringLiteral("before"));
    h.view->SetSelection(0, 2 * kBlock);
    h.view->Copy();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("before"));  // not read on this thread
    const QString expected = QString::fromLatin1(text.substr(0, 2 * kBlock));
    EXPECT_TRUE(Eventually([&] { return QApplication::clipboard()->text() == expected; }));
}

// ---- What assistive tools are told, and how much they read at once ----

std::string Repeated(const std::string& piece, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

struct NoticeCase {
    const char* name;
    Pane pane;
    std::string start;  // the text the tools already know, the caret at its end
    std::function<void(ViewHarness&)> change;  // in one pass of the event loop
    // Notices in the order expected, as text: "insert" or "remove" with offset and characters,
    // "update" with offset and the old and new text around a ">", and "caret" with its offset.
    // Offsets count characters, not bytes.
    std::vector<std::string> told;
};

// GoogleTest finds this function by the type of its argument and uses it to name the case in its
// messages instead of dumping the bytes of the struct.
void PrintTo(const NoticeCase& c, std::ostream* out) { *out << c.name; }

class ToolNoticeTest : public testing::TestWithParam<NoticeCase> {};

// However many batches or keys come between two passes of the event loop, the
// tools hear one notice with all their text and one of the caret, at offsets
// that follow what they were told before.
TEST_P(ToolNoticeTest, TellsEachChangeOnceAtTheRightOffset)
{
    ViewHarness h(GetParam().pane);
    AccessibleNotices notices(h.view);
    h.Start(GetParam().start);
    // Throws away what the starting text caused, so only the notices of the change are compared.
    notices.Take();
    GetParam().change(h);
    EXPECT_EQ(notices.Take(), GetParam().told);
}

// "OK\r\n" is three characters to the tools, so the batches go in at 3 and the caret ends at 3 +
// 100 = 103. A CR already told becomes part of a line break when the LF arrives, so it is replaced
// and not added to. A lone first byte was told as the replacement character and is replaced by the
// Chinese one in the same way. Text above the limit of a notice is not told at all, only the
// caret.
INSTANTIATE_TEST_SUITE_P(
    Table, ToolNoticeTest,
    testing::Values(
        NoticeCase{"FiftyBatchesBeforeARefresh", Pane::Receive, "OK\r\n",
                   [](ViewHarness& h) {
                       // The loop lets no event through, so all fifty batches have to be gathered
                       // into a single insertion.
                       for (int i = 0; i < 50; ++i)
                           h.Receive("ab");
                   },
                   {"insert 3 " + Repeated("ab", 50), "caret 103"}},
        NoticeCase{"MoreThanANoticeHolds", Pane::Receive, "",
                   [](ViewHarness& h) { h.Receive(std::string(TextView::kMaxNoticeBytes + 1, 'x')); },
                   {"caret " + std::to_string(TextView::kMaxNoticeBytes + 1)}},
        NoticeCase{"ALineBreakCompletedByTheNextRefresh", Pane::Receive, "OK\r",
                   [](ViewHarness& h) { h.Receive("\nnext"); }, {"update 2 \r>\nnext", "caret 7"}},
        NoticeCase{"ACharacterCompletedByTheNextRefresh", Pane::Receive, "\xD6",
                   [](ViewHarness& h) { h.Receive("\xD0!"); }, {"update 0 \xEF\xBF\xBD>\xE4\xB8\xAD!", "caret 2"}},
        NoticeCase{"ABatchAfterAReset", Pane::Receive, "old",
                   [](ViewHarness& h) {
                       // The batch arrives before the reset has been told. The tools hear of one
                       // update with the text as it stands then, "newer", and no separate
                       // insertion.
                       h.store.Clear();
                       h.store.Append("new");
                       h.view->StoreReset();
                       h.Receive("er");
                   },
                   {"update 0 >newer", "caret 5"}},
        NoticeCase{"ARewriteAfterAReset", Pane::Send, "old",
                   [](ViewHarness& h) {
                       // Bytes 1 and 2 of "abc" are replaced after the reset, so the update has to
                       // carry "aXYZ" and not the text that was loaded. The caret is at 0, where a
                       // reset puts it in a send pane.
                       h.Load("abc");
                       h.store.Replace(1, 2, "XYZ");
                       h.view->StoreChanged(1);
                   },
                   {"update 0 >aXYZ", "caret 0"}},
        NoticeCase{"AnOwnersRewriteIsNoInsertion", Pane::Send, "abc",
                   [](ViewHarness& h) {
                       // Without a reset before it, a rewrite by the owner may not be announced as
                       // text added at the end, so nothing is expected.
                       h.store.Replace(1, 2, "XYZ");
                       h.view->StoreChanged(1);
                   },
                   {}},
        NoticeCase{"TypingInTheSendPane", Pane::Send, "ab", [](ViewHarness& h) { h.Type(QStringLiteral("xy")); },
                   {"insert 2 xy", "caret 4"}},
        NoticeCase{"BackspaceAfterTyping", Pane::Send, "ab",
                   [](ViewHarness& h) {
                       // The two typed letters are one insertion. Backspace then closes it and is
                       // told as a removal of its own, so the order of the edits is kept.
                       h.Type(QStringLiteral("xy"));
                       h.Key(Qt::Key_Backspace);
                   },
                   {"insert 2 xy", "remove 3 y", "caret 3"}},
        NoticeCase{"TypingThenUndo", Pane::Send, "ab",
                   [](ViewHarness& h) {
                       // Undo brings the caret back to 2, where the tools last knew it, so the
                       // list ends without a caret notice.
                       h.Type(QStringLiteral("x"));
                       h.view->Undo();
                   },
                   {"insert 2 x", "remove 2 x"}},
        NoticeCase{"PasteOverASelection", Pane::Send, "abcd",
                   [](ViewHarness& h) {
                       // Replacing a selection is told as two steps, the removal of "b" and then
                       // the insertion at the same offset, with the caret behind the new text.
                       h.view->SetSelection(1, 2);
                       QApplication::clipboard()->setText(QStringLiteral("XY"));
                       h.Key(Qt::Key_V, kCtrl);
                   },
                   {"remove 1 b", "insert 1 XY", "caret 3"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Keys pressed one pass of the event loop apart are told one by one.
TEST(TextViewTest, KeysTypedApartAreToldApart)
{
    ViewHarness h(Pane::Send);
    AccessibleNotices notices(h.view);
    h.Start("ab");
    notices.Take();
    h.Type(QStringLiteral("x"));
    // Taking the notices between the two keys ends the gathering, so the second letter is a notice
    // of its own, at the offset after the first.
    EXPECT_EQ(notices.Take(), (std::vector<std::string>{"insert 2 x", "caret 3"}));
    h.Type(QStringLiteral("y"));
    EXPECT_EQ(notices.Take(), (std::vector<std::string>{"insert 3 y", "caret 4"}));
}

// ---- How much assistive tools read at once ----

struct WholeTextCase {
    const char* name;
    Pane pane;
    std::size_t characters;
};

void PrintTo(const WholeTextCase& c, std::ostream* out) { *out << c.name; }

class WholeTextTable : public testing::TestWithParam<WholeTextCase> {};

// A tool that asks for the whole text, by its count or as AT-SPI does (to
// offset -1), gets all of it: every send text the pane shows whole, and a
// receive pane of a million characters.
TEST_P(WholeTextTable, ComesWholeAndAsLongAsTheCountSays)
{
    ViewHarness h(GetParam().pane);
    std::string text = Lines(GetParam().characters, "row ");
    text.resize(GetParam().characters);
    h.Start(text);
    const QString expected = QString::fromLatin1(text);
    QAccessibleTextInterface* tool = ToolText(h.view);

    const int count = tool->characterCount();
    ASSERT_EQ(count, expected.size());
    const QString byCount = tool->text(0, count);
    EXPECT_EQ(byCount.size(), count);
    EXPECT_TRUE(byCount == expected);
    const QString toTheEnd = tool->text(0, -1);
    EXPECT_EQ(toTheEnd.size(), count);
    EXPECT_TRUE(toTheEnd == expected);
    int start = -1;
    int end = -1;
    EXPECT_EQ(tool->textAtOffset(count / 2, QAccessible::NoBoundary, &start, &end).size(), count);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, count);
}

INSTANTIATE_TEST_SUITE_P(Table, WholeTextTable,
                         testing::Values(WholeTextCase{"SendPaneOf20000Characters", Pane::Send, 20000},
                                         WholeTextCase{"SendPaneAtTheMostItShowsWhole", Pane::Send, 1024 * 1024},
                                         WholeTextCase{"ReceivePaneOfAMillionCharacters", Pane::Receive, 1000000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Past what one answer holds, a receive pane answers the first part of the
// range asked for, and says where that part ends: the bounds it gives are
// those of the text it gives, and ranges read one after another add up to the
// text its count says it has.
struct AskedAgainCase {
    const char* name;
    Pane pane;
    std::function<void(ViewHarness&)> change;
};

void PrintTo(const AskedAgainCase& c, std::ostream* out) { *out << c.name; }

class AskedAgainTable : public testing::TestWithParam<AskedAgainCase> {};

// A screen reader asks for the whole text at every round; what it reads
// after a change is the text as it is now, however the text changed since it
// last asked: grown, its last character completed, edited before the end,
// emptied or replaced.
TEST_P(AskedAgainTable, ReadsTheTextAsItIsNow)
{
    ViewHarness h(GetParam().pane);
    h.Start(NumberedLines(0, 1000) + "last\r");  // ends in a CR that may yet gain its LF
    QAccessibleTextInterface* tool = ToolText(h.view);
    ASSERT_EQ(tool->text(0, -1), ui::DecodeText(h.store.Flatten()));
    GetParam().change(h);
    EXPECT_TRUE(tool->text(0, -1) == ui::DecodeText(h.store.Flatten()));
    EXPECT_EQ(tool->text(0, -1).size(), tool->characterCount());
}

INSTANTIATE_TEST_SUITE_P(
    Table, AskedAgainTable,
    testing::Values(AskedAgainCase{"Grown", Pane::Receive, [](ViewHarness& h) { h.Receive(NumberedLines(1000, 3)); }},
                    AskedAgainCase{"ItsCrGainedItsLf", Pane::Receive, [](ViewHarness& h) { h.Receive("\nmore"); }},
                    AskedAgainCase{"TypedIntoBeforeTheEnd", Pane::Send,
                                   [](ViewHarness& h) {
                                       h.view->SetSelection(100, 100);
                                       h.Type(QStringLiteral("typed"));
                                   }},
                    AskedAgainCase{"RowsDeletedBeforeTheEnd", Pane::Send,
                                   [](ViewHarness& h) {
                                       h.view->SetSelection(50, 5000);
                                       h.Key(Qt::Key_Delete);
                                   }},
                    AskedAgainCase{"ClearedAndFilledAgain", Pane::Receive,
                                   [](ViewHarness& h) {
                                       h.store.Clear();
                                       h.view->StoreChanged(0);
                                       h.Receive(NumberedLines(5000, 900));
                                   }},
                    AskedAgainCase{"Replaced", Pane::Send, [](ViewHarness& h) { h.Load(NumberedLines(7000, 800)); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextViewTest, ALargerReceivePaneAnswersInPartsThatAddUpToItsCount)
{
    ViewHarness h;
    const std::string text = Lines(3 * 1024 * 1024 + 5);
    h.Receive(text);
    const QString expected = QString::fromLatin1(text);
    QAccessibleTextInterface* tool = ToolText(h.view);
    const int count = tool->characterCount();
    ASSERT_EQ(count, expected.size());

    const QString first = tool->text(0, -1);
    EXPECT_GE(first.size(), 1000000);
    EXPECT_LT(first.size(), count);
    int start = -1;
    int end = -1;
    const QString whole = tool->textAtOffset(7, QAccessible::NoBoundary, &start, &end);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, whole.size());

    QString read;
    while (read.size() < count) {
        const QString part = tool->text(static_cast<int>(read.size()), count);
        ASSERT_FALSE(part.isEmpty()) << "at " << read.size();
        read += part;
    }
    EXPECT_EQ(read.size(), count);
    EXPECT_TRUE(read == expected);
}

// The pane's value is the page in view: at the end of a pane that follows
// it, and the first rows, fetched from the disk, once scrolled to the top.
TEST(TextViewTest, ThePageInViewIsTheValue)
{
    ViewHarness h(Pane::Receive, Spilling());
    const std::string text = Lines(1024 * 1024);
    h.Receive(text);
    h.store.WaitForSpill();
    ASSERT_GT(h.store.SpilledBytes(), 0u);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(h.view);

    const QString page = accessible->text(QAccessible::Value);
    EXPECT_FALSE(page.isEmpty());
    EXPECT_LE(page.size(), static_cast<qsizetype>(h.view->VisibleRowCount() * h.view->Layout().Columns()));
    EXPECT_TRUE(QString::fromLatin1(text).endsWith(page));
    h.view->verticalScrollBar()->setValue(0);
    const QString top = QStringLiteral("spilled row 0(0D)(0A)spilled row 1(0D)(0A)");
    EXPECT_TRUE(Eventually([&] { return accessible->text(QAccessible::Value).startsWith(top); }));
}

// ---- Spilled text, read without waiting on the window's thread ----

// The disk under a store: counts its reads on the window's thread, and holds
// the others at a gate while the test says so.
struct CountingDisk {
    std::atomic<int> windowReads{0};
    std::atomic<bool> holding{false};
    Gate gate;
};

// A capture of 20 MiB as the receive pane shows it, in a store that keeps
// only its last 256 KiB in memory: the rest is on the disk. The word
// "reading_5000", in the first megabyte, is on the disk, and its row at the
// top of the view, not painted yet.
class SpilledCapture : public testing::Test {
public:
    static constexpr std::size_t kCaptureBlock = 64 * 1024;
    static constexpr std::size_t kWordLength = 12;

    static const std::string& Capture()
    {
        static const std::string text = Lines(20 * 1024 * 1024, "reading_");
        return text;
    }

    static datapath::ReceiveStore::Options On(std::shared_ptr<CountingDisk> disk)
    {
        datapath::ReceiveStore::Options options;
        options.blockSize = kCaptureBlock;
        options.memoryLimit = 4 * kCaptureBlock;
        options.spillCalls.read = [disk, read = options.spillCalls.read](int fd, char* out, std::size_t length,
                                                                         std::int64_t offset) {
            if (sys::OnWindowThread())
                ++disk->windowReads;
            else if (disk->holding)
                disk->gate.Pass();
            return read(fd, out, length, offset);
        };
        return options;
    }

    void SetUp() override
    {
        h.Receive(Capture());
        h.store.WaitForSpill();
        ASSERT_GT(h.store.SpilledBytes(), Capture().size() - 8 * kCaptureBlock);
        ASSERT_LT(word, std::size_t{1024 * 1024});
        std::string out;
        ASSERT_FALSE(h.store.ReadResident(word, kWordLength, out));
        h.view->verticalScrollBar()->setValue(static_cast<int>(h.view->Layout().CellOf(word).row));
    }

    // The notices told to tools since the last call, and before.
    const std::vector<std::string>& Told()
    {
        const std::vector<std::string> now = notices->Take();
        told.insert(told.end(), now.begin(), now.end());
        return told;
    }

    std::shared_ptr<CountingDisk> disk = std::make_shared<CountingDisk>();
    ViewHarness h{Pane::Receive, On(disk)};
    const Gate::OpenAtExit release{disk->gate};  // before the store goes, which waits for its fetcher
    const std::size_t word = Capture().find("reading_5000(");  // one character per byte: an offset too
    const int offset = static_cast<int>(word);
    std::optional<AccessibleNotices> notices;
    std::vector<std::string> told;
};

struct SpilledPathCase {
    const char* name;
    std::function<void(SpilledCapture&)> act;
    // Whether what the action asked for has arrived.
    std::function<bool(SpilledCapture&)> arrived;
};

void PrintTo(const SpilledPathCase& c, std::ostream* out) { *out << c.name; }

class SpilledPath : public SpilledCapture, public testing::WithParamInterface<SpilledPathCase> {};

// Each way the window reads text: what it needs of the disk is fetched on
// the store's thread, and the answer comes when it is there.
TEST_P(SpilledPath, ReadsNothingOfTheDiskOnTheWindowsThread)
{
    GetParam().act(*this);
    EXPECT_TRUE(Eventually([&] { return GetParam().arrived(*this); }));
    EXPECT_EQ(disk->windowReads.load(), 0);
}

bool Selected(const SpilledCapture& c, std::size_t anchor, std::size_t caret)
{
    return c.h.view->AnchorPosition() == anchor && c.h.view->CaretPosition() == caret;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpilledPath,
    testing::Values(
        SpilledPathCase{"DoubleClickSelectsTheWord",
                        [](SpilledCapture& c) {
                            const auto cell = c.h.view->Layout().CellOf(c.word + 3);
                            c.h.Mouse(QEvent::MouseButtonDblClick, c.h.CellPoint(cell.row, cell.column));
                        },
                        [](SpilledCapture& c) { return Selected(c, c.word, c.word + 12); }},
        SpilledPathCase{"CtrlRightGoesToTheWordsEnd",
                        [](SpilledCapture& c) {
                            c.h.view->SetSelection(c.word + 3, c.word + 3);
                            c.h.Key(Qt::Key_Right, kCtrl);
                        },
                        [](SpilledCapture& c) { return Selected(c, c.word + 12, c.word + 12); }},
        SpilledPathCase{"CtrlShiftLeftSelectsToTheWordsStart",
                        [](SpilledCapture& c) {
                            c.h.view->SetSelection(c.word + 7, c.word + 7);
                            c.h.Key(Qt::Key_Left, kCtrl | kShift);
                        },
                        [](SpilledCapture& c) { return Selected(c, c.word + 7, c.word); }},
        SpilledPathCase{"ToolsReadTheWord", [](SpilledCapture&) {},
                        [](SpilledCapture& c) {
                            return ToolText(c.h.view)->text(c.offset, c.offset + 12) == QStringLiteral("reading_5000");
                        }},
        SpilledPathCase{"ToolsReadTheWordsRow", [](SpilledCapture&) {},
                        [](SpilledCapture& c) {
                            int start = 0;
                            int end = 0;
                            const QString row =
                                ToolText(c.h.view)->textAtOffset(c.offset, QAccessible::LineBoundary, &start, &end);
                            const auto from = static_cast<std::size_t>(start);
                            return row == QString::fromLatin1(SpilledCapture::Capture().substr(from, end - from));
                        }},
        SpilledPathCase{"ToolsReadThePageInView", [](SpilledCapture&) {},
                        [](SpilledCapture& c) {
                            return QAccessible::queryAccessibleInterface(c.h.view)
                                ->text(QAccessible::Value)
                                .contains(QStringLiteral("reading_5000(0D)(0A)reading_5001"));
                        }},
        SpilledPathCase{"DeletingTheWordTellsToolsHowMuchWent",
                        [](SpilledCapture& c) {
                            c.notices.emplace(c.h.view);
                            c.h.view->SetSelection(c.word, c.word + 12);
                            c.h.Key(Qt::Key_Delete);
                        },
                        [](SpilledCapture& c) {
                            const std::string removed = "remove " + std::to_string(c.word) + " ";
                            for (const std::string& notice : c.Told())
                                if (notice.rfind(removed, 0) == 0)
                                    return notice.size() == removed.size() + 12;
                            return false;
                        }}),
    [](const auto& info) { return std::string(info.param.name); });

// What a tool reads of text on the disk are blanks, as many as the text has
// characters; the text is fetched, and the tool is told that it came.
TEST_F(SpilledCapture, ToolsReadTextOnTheDiskAsBlanksAndHearWhenItCame)
{
    notices.emplace(h.view);
    QAccessibleTextInterface* tool = ToolText(h.view);
    EXPECT_EQ(tool->text(offset, offset + 12), QString(12, u' '));
    const std::string update = "update " + std::to_string(word) + " " + std::string(12, ' ') + ">reading_5000";
    EXPECT_TRUE(Eventually([&] {
        const std::vector<std::string>& all = Told();
        return std::count(all.begin(), all.end(), update) == 1;
    }));
    EXPECT_EQ(tool->text(offset, offset + 12), QStringLiteral("reading_5000"));
    EXPECT_EQ(disk->windowReads.load(), 0);
}

// A text asked for while on the disk comes once fetched, unless the text
// there changed meanwhile: then it comes empty.
TEST_F(SpilledCapture, ATextAskedForComesOnceFetchedOrEmptyWhenItChanged)
{
    disk->holding = true;
    std::vector<std::string> answers;
    h.view->RequestText(word, word + 12, [&](const QString& text) { answers.push_back("A:" + text.toStdString()); });
    h.view->RequestText(word + 100, word + 112,
                        [&](const QString& text) { answers.push_back("B:" + text.toStdString()); });
    ASSERT_TRUE(disk->gate.WaitForArrivals());
    h.view->SetSelection(word + 50, word + 51);
    h.Key(Qt::Key_Delete);  // between the two
    disk->gate.Open();
    EXPECT_TRUE(Eventually([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers, (std::vector<std::string>{"A:reading_5000", "B:"}));
    EXPECT_EQ(disk->windowReads.load(), 0);
}

// A double-click on a word on the disk selects it once fetched, unless the
// user put the caret elsewhere meanwhile.
TEST_F(SpilledCapture, AWordSelectionWaitingForTheDiskGivesWayToAClickMeanwhile)
{
    disk->holding = true;
    const auto cell = h.view->Layout().CellOf(word + 3);
    h.Mouse(QEvent::MouseButtonDblClick, h.CellPoint(cell.row, cell.column));
    h.Mouse(QEvent::MouseButtonRelease, h.CellPoint(cell.row, cell.column));
    ASSERT_TRUE(disk->gate.WaitForArrivals());
    h.view->SetSelection(word + 20, word + 20);
    // Fetches end in order: once this one is answered, the word's has been too.
    bool answered = false;
    h.view->RequestText(word, word + 12, [&](const QString&) { answered = true; });
    disk->gate.Open();
    EXPECT_TRUE(Eventually([&] { return answered; }));
    EXPECT_EQ(h.view->AnchorPosition(), word + 20);
    EXPECT_EQ(h.view->CaretPosition(), word + 20);
    EXPECT_EQ(disk->windowReads.load(), 0);
}

// ---- A new width over a long text on the disk ----

// Text whose line breaks are real, as pasted text or a loaded file has them:
// short lines, and a long one now and then that wraps; two segments of the
// layout a line.
std::string ManyLines(std::size_t size)
{
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i)
        text += (i % 17 == 0 ? std::string(150, 'w') : "ln" + std::to_string(i)) + "\r\n";
    return text;
}

// The layout a view of `columns` cells a row would have of `text`, made at once from a copy of it.
datapath::RowLayout FreshLayout(const std::string& text, std::size_t columns)
{
    datapath::RowLayout layout;
    layout.SetColumns(columns);
    layout.Update(
        RunsOf(text), [&](std::size_t position, std::size_t length) { return text.substr(position, length); }, 0);
    return layout;
}

struct WideningCase {
    const char* name;
    Pane pane;     // the receive pane follows the end
    double where;  // the first row in view, as a share of the rows; 1: the end
    QSize change;  // of the view's size
};

void PrintTo(const WideningCase& c, std::ostream* out) { *out << c.name; }

// Four MiB of such lines, all but the last 256 KiB on the disk: the view
// takes them in pieces as they would arrive, each laid out while in memory.
class WideningView : public testing::TestWithParam<WideningCase> {
public:
    static const std::string& Text()
    {
        static const std::string text = ManyLines(4 * 1024 * 1024);
        return text;
    }

    static datapath::ReceiveStore::Options OnTheDisk()
    {
        datapath::ReceiveStore::Options options;
        options.blockSize = 64 * 1024;
        options.memoryLimit = 4 * options.blockSize;
        return options;
    }

    void SetUp() override
    {
        for (std::size_t at = 0; at < Text().size(); at += 64 * 1024)
            h.Receive(Text().substr(at, 64 * 1024));
        h.store.WaitForSpill();
        ASSERT_GT(h.store.SpilledBytes(), Text().size() * 9 / 10);
        ASSERT_GT(h.view->Layout().SegmentCount(), 400'000u);
        if (GetParam().where < 1.0) {
            const auto rows = static_cast<double>(h.view->Layout().RowCount());
            h.view->verticalScrollBar()->setValue(static_cast<int>(GetParam().where * rows));
        } else {
            h.view->verticalScrollBar()->setValue(h.view->verticalScrollBar()->maximum());
        }
    }

    // The first byte in view is in the first row in view; or in view, when
    // the text below it no longer fills the view.
    testing::AssertionResult FirstInView(std::size_t byte) const
    {
        const datapath::RowLayout& layout = h.view->Layout();
        const std::size_t row = h.view->FirstVisibleRow();
        const std::size_t rows = AtLastTopRow() ? h.view->VisibleRowCount() : 1;
        if (layout.RowStart(row) <= byte && (byte < layout.RowStart(row + rows) || byte == layout.Size()))
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "byte " << byte << " is not in row " << row << " ["
                                           << layout.RowStart(row) << ", " << layout.RowStart(row + 1) << ")";
    }

    // The view's own place: its scroll bar may show a growing end a moment late.
    bool AtLastTopRow() const
    {
        return h.view->FirstVisibleRow() + h.view->VisibleRowCount() >= h.view->Layout().RowCount();
    }

    testing::AssertionResult AtTheEnd() const
    {
        if (AtLastTopRow() &&
            h.view->Layout().CellOf(h.store.Size()).row < h.view->FirstVisibleRow() + h.view->VisibleRowCount())
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "at row " << h.view->FirstVisibleRow() << " of "
                                           << h.view->Layout().RowCount();
    }

    ViewHarness h{GetParam().pane, OnTheDisk()};
};

// The window's thread wraps at once the rows in view, a few segments of the
// hundreds of thousands, and the rest between events; the view keeps its
// first byte, or the end while it follows the end, all along.
TEST_P(WideningView, WrapsTheRowsInViewAtOnceAndKeepsItsPlace)
{
    const WideningCase& c = GetParam();
    const bool followsEnd = c.where >= 1.0 && c.pane == Pane::Receive;
    const std::size_t firstByte = h.view->Layout().RowStart(h.view->FirstVisibleRow());
    const std::size_t columnsBefore = h.view->Layout().Columns();
    h.view->setFixedSize(h.view->size() + c.change);
    const datapath::RowLayout& layout = h.view->Layout();
    const bool newWidth = layout.Columns() != columnsBefore;
    EXPECT_EQ(newWidth, c.change.width() != 0);
    if (newWidth) {
        // The rows in view and a slice beside them: a small part of the text.
        const std::size_t wrappedAtOnce = layout.SegmentCount() - layout.PendingSegments();
        EXPECT_LE(wrappedAtOnce, layout.SegmentCount() / 4);
        EXPECT_GT(layout.PendingSegments(), 0u);
    } else {
        EXPECT_TRUE(layout.Placed());  // the rows are as they were
    }
    EXPECT_TRUE(followsEnd ? AtTheEnd() : FirstInView(firstByte));

    EXPECT_TRUE(Eventually([&] { return layout.Placed(); }));
    EXPECT_TRUE(followsEnd ? AtTheEnd() : FirstInView(firstByte));
    const datapath::RowLayout fresh = FreshLayout(Text(), layout.Columns());
    EXPECT_EQ(layout.RowCount(), fresh.RowCount());
    EXPECT_EQ(layout.RowStart(h.view->FirstVisibleRow()), fresh.RowStart(h.view->FirstVisibleRow()));
    const int lastTop = static_cast<int>(fresh.RowCount() - h.view->VisibleRowCount());
    EXPECT_TRUE(Eventually([&] { return h.view->verticalScrollBar()->maximum() == lastTop; }))
        << h.view->verticalScrollBar()->maximum() << " for " << lastTop;
}

INSTANTIATE_TEST_SUITE_P(Cases, WideningView,
                         testing::Values(WideningCase{"ReceivePaneAtTheEndGrows", Pane::Receive, 1.0, QSize(250, 120)},
                                         WideningCase{"ReceivePaneAtTheEndShrinks", Pane::Receive, 1.0, QSize(-120, 0)},
                                         WideningCase{"ReceivePaneAtTheEndLowerOnly", Pane::Receive, 1.0,
                                                      QSize(0, -60)},
                                         WideningCase{"ReceivePaneScrolledUpGrows", Pane::Receive, 0.5, QSize(250, 0)},
                                         WideningCase{"SendPaneInTheMiddleShrinks", Pane::Send, 0.3, QSize(-150, 0)},
                                         WideningCase{"SendPaneAtTheStartGrows", Pane::Send, 0.0, QSize(400, 300)},
                                         WideningCase{"SendPaneAtTheEndGrows", Pane::Send, 1.0, QSize(250, 0)}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv) { return RunGuiTests(argc, argv); }
