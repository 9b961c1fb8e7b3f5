// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Finding from the window, with the keyboard alone: Ctrl+F and the pane's
// menu open the find window, Enter finds, F3 and Shift+F3 go on from the
// pane, Esc closes; a match is selected, told to assistive tools and held in
// view while bytes arrive, until Ctrl+End or closing the window. The rules of
// the search itself are the terminal core's and are tested there.
#include "accessible_notices.h"
#include "datapath/escape_codec.h"
#include "dialog_templates.h"
#include "gui_helpers.h"
#include "pane_text.h"
#include "pty_pair.h"
#include "system/may_block.h"
#include "ui/find_dialog.h"
#include "ui/terminal_dlg.h"
#include "ui/text_view.h"
#include "window_test.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

using namespace resources;
using terminal::FindDirection;
using terminal::FindOutcome;

namespace {

class FindWindowTest : public WindowTest {
protected:
    void SetUp() override
    {
        ui::CTerminalDlg::Collaborators collaborators = OnDevice();
        collaborators.messages = messages;
        collaborators.receivedStore = receivedStore;
        Show(std::move(collaborators));
        dlg->activateWindow();
        ASSERT_TRUE(WaitUntil([&] { return Core().Port() == terminal::PortState::Open; }));
        pane = Item<ui::TextView>(IDC_RECEIVE);
    }

    // The device sends `bytes`; true once the pane shows all of them.
    bool Receive(const std::string& bytes)
    {
        std::string shown;
        datapath::AppendRendering(shown, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                  datapath::Rendering::EscapedText);
        // Taken before the send, so that arriving bytes are not counted twice. The comparison is
        // exact: the pane must be showing escaped text and no earlier bytes may still be on their
        // way. "OK\r\n" is 4 bytes but adds 10 characters, "OK(0D)(0A)".
        const std::size_t after = pane->Layout().Size() + shown.size();
        device.DeviceSend(bytes);
        return WaitUntil([&] { return pane->Layout().Size() == after; });
    }
    // Ctrl+F in the receive pane; the find window once it has the focus.
    ui::FindDialog* OpenWithKeys()
    {
        pane->setFocus();
        QTest::keyClick(pane, Qt::Key_F, Qt::ControlModifier);
        ui::FindDialog* window = dlg->FindWindow();
        // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
        // Callers therefore check the returned pointer themselves before using it.
        EXPECT_TRUE(window && WaitUntil([&] { return QApplication::focusWidget() == window->TextField(); }));
        return window;
    }
    // The range is half open, with the anchor at its start and the caret at its end; the same
    // range selected backwards does not count.
    bool Selected(std::size_t from, std::size_t to)
    {
        return WaitUntil([&] { return pane->AnchorPosition() == from && pane->CaretPosition() == to; });
    }

    datapath::ReceiveStore::Options receivedStore;
    // Points into the dialog, so it is valid only until TearDown resets dlg.
    ui::TextView* pane = nullptr;
};

// "OK(0D)(0A)ERROR=1(0D)(0A)OK(0D)(0A)ERROR=2(0D)(0A)": "ERROR" at 10 and at 35.
const std::string kTwoErrors = "OK\r\nERROR=1\r\nOK\r\nERROR=2\r\n";
// Offsets in the shown text, not in the received bytes, where they would be 4 and 17. "OK(0D)(0A)"
// takes 10 characters and "ERROR=1(0D)(0A)" takes 15, so the second match is at 10 + 15 + 10 = 35.
constexpr std::size_t kFirstError = 10;
constexpr std::size_t kSecondError = 35;

TEST_F(FindWindowTest, FromTheKeyboardAlone)
{
    ASSERT_TRUE(Receive(kTwoErrors));
    ASSERT_EQ(PaneText(pane).indexOf(QStringLiteral("ERROR")), kFirstError);
    ASSERT_EQ(PaneText(pane).lastIndexOf(QStringLiteral("ERROR")), kSecondError);
    ui::FindDialog* window = OpenWithKeys();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("查找"));
    EXPECT_FALSE(window->isModal());

    QTest::keyClicks(window->TextField(), QStringLiteral("error"));
    QTest::keyClick(window->TextField(), Qt::Key_Return);
    ASSERT_TRUE(Selected(kFirstError, kFirstError + 5)) << "Enter finds the next, from the caret at the end around";
    EXPECT_EQ(window->OutcomeLine()->text(), QStringLiteral("第 1 个，共 2 个匹配（已到末尾，从开头找到）"));
    QTest::keyClick(window->TextField(), Qt::Key_Return);
    ASSERT_TRUE(Selected(kSecondError, kSecondError + 5));
    EXPECT_EQ(window->OutcomeLine()->text(), QStringLiteral("第 2 个，共 2 个匹配"));

    // F3 and Shift+F3 from the pane go either way with the same text.
    pane->setFocus();
    QTest::keyClick(pane, Qt::Key_F3, Qt::ShiftModifier);
    ASSERT_TRUE(Selected(kFirstError, kFirstError + 5));
    QTest::keyClick(pane, Qt::Key_F3);
    ASSERT_TRUE(Selected(kSecondError, kSecondError + 5));

    // Esc closes the window; the pane follows the end again.
    window->activateWindow();
    window->TextField()->setFocus();
    QTest::keyClick(window->TextField(), Qt::Key_Escape);
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(dlg->Core().Finder().HoldingMatch());
    ASSERT_TRUE(Receive("OK\r\n"));
    EXPECT_EQ(pane->CaretPosition(), pane->Layout().Size());
    EXPECT_FALSE(pane->HasSelection());
}

TEST_F(FindWindowTest, TabGoesThroughEveryFieldInReadingOrder)
{
    ui::FindDialog* window = OpenWithKeys();
    ASSERT_TRUE(window);
    QTest::keyClicks(window->TextField(), QStringLiteral("OK"));
    std::vector<QString> stops;
    // Five stops are expected. The limit ends the loop even if Tab never returns to the text
    // field.
    for (int i = 0; i < 8; ++i) {
        QWidget* focus = QApplication::focusWidget();
        // Tab enters the direction group once; the arrows move in it.
        if (qobject_cast<QRadioButton*>(focus))
            stops.push_back(QStringLiteral("direction"));
        else
            stops.push_back(focus == window->TextField() ? QStringLiteral("field")
                                                         : focus->property("text").toString());
        // Sent to whichever widget has the focus, so each step starts from where the last Tab
        // really led.
        QTest::keyClick(focus, Qt::Key_Tab);
        if (QApplication::focusWidget() == window->TextField())
            break;
    }
    EXPECT_EQ(stops, (std::vector<QString>{QStringLiteral("field"), QStringLiteral("区分大小写(&C)"),
                                           QStringLiteral("direction"), QStringLiteral("查找下一个(&F)"),
                                           QStringLiteral("取消")}));
    // A screen reader reads the field by its label.
    QAccessibleInterface* field = QAccessible::queryAccessibleInterface(window->TextField());
    ASSERT_TRUE(field);
    // The accessible name carries no "&", unlike the button texts compared above.
    EXPECT_EQ(field->text(QAccessible::Name), QStringLiteral("查找内容(N):"));
}

TEST_F(FindWindowTest, TheReceivePaneMenuOpensIt)
{
    QStringList items;
    // Still read after the menu has closed, so the action has to outlive the menu that showed it.
    QAction* find = nullptr;
    QTimer inspect;  // owned by the test, so it can never fire after it
    inspect.setSingleShot(true);
    QObject::connect(&inspect, &QTimer::timeout, [&] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            for (QAction* action : menu->actions()) {
                items << action->text();
                if (action->text() == QStringLiteral("查找(&F)..."))
                    find = action;
            }
            // Triggering an action from code does not close the menu, so the close below is needed
            // whether or not the entry was found.
            if (find)
                find->trigger();
            menu->close();
        }
    });
    // Started before the event is sent, because a menu may run its own event loop and hold up
    // sendEvent; the timer then fires inside that loop. If no menu is up by then, the list stays
    // empty and the check on find fails.
    inspect.start(50);
    const QPoint center = pane->rect().center();
    QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, center, pane->mapToGlobal(center));
    QCoreApplication::sendEvent(pane, &menuKey);
    ASSERT_TRUE(find) << items.join(u'|').toStdString();
    EXPECT_EQ(find->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_F));
    ASSERT_TRUE(dlg->FindWindow());
    EXPECT_TRUE(WaitUntil([&] { return dlg->FindWindow()->isVisible(); }));
}

TEST_F(FindWindowTest, AMatchStaysInViewWhileBytesArriveUntilCtrlEnd)
{
    ASSERT_TRUE(Receive(kTwoErrors));
    ui::FindDialog* window = OpenWithKeys();
    ASSERT_TRUE(window);
    QTest::keyClicks(window->TextField(), QStringLiteral("ERROR=1"));
    QTest::keyClick(window->TextField(), Qt::Key_Return);
    ASSERT_TRUE(Selected(kFirstError, kFirstError + 7));
    // Each line shows as "more(0D)(0A)", 12 characters, so 2400 characters arrive below the match.
    std::string lines;
    for (int i = 0; i < 200; ++i)
        lines += "more\r\n";
    ASSERT_TRUE(Receive(lines));
    // Receive has returned only once the pane held all the new text, so this looks at the
    // selection after the arrival and not before it.
    EXPECT_TRUE(Selected(kFirstError, kFirstError + 7)) << "new bytes do not take the match away";
    EXPECT_EQ(pane->FirstVisibleRow(), 0u);

    pane->setFocus();
    // Lets go of the match from the pane; the find window stays open, as the last check shows.
    QTest::keyClick(pane, Qt::Key_End, Qt::ControlModifier);
    EXPECT_FALSE(dlg->Core().Finder().HoldingMatch());
    ASSERT_TRUE(Receive("tail\r\n"));
    EXPECT_EQ(pane->CaretPosition(), pane->Layout().Size()) << "the pane follows the end again";
    EXPECT_TRUE(window->isVisible());
}

TEST_F(FindWindowTest, TheMatchIsToldToAssistiveTools)
{
    ASSERT_TRUE(Receive(kTwoErrors));
    ui::FindDialog* window = OpenWithKeys();
    ASSERT_TRUE(window);
    // Set up once the bytes are in and the find window is open, so that the notices looked at
    // belong to the typing and the search.
    AccessibleNotices notices(pane);
    QTest::keyClicks(window->TextField(), QStringLiteral("ERROR=2"));
    QTest::keyClick(window->TextField(), Qt::Key_Return);
    ASSERT_TRUE(Selected(kSecondError, kSecondError + 7));
    const std::vector<std::string> told = notices.Take();
    // Looked for among all the notices, since others may come with it. The numbers are the match's
    // start and end: 35 and 35 + 7.
    EXPECT_NE(std::find(told.begin(), told.end(), "select 35-42"), told.end()) << told.size();
}

TEST_F(FindWindowTest, NothingFoundIsSaidOnTheWindowsLine)
{
    ASSERT_TRUE(Receive(kTwoErrors));
    ui::FindDialog* window = OpenWithKeys();
    ASSERT_TRUE(window);
    QTest::keyClicks(window->TextField(), QStringLiteral("TIMEOUT"));
    QTest::keyClick(window->TextField(), Qt::Key_Return);
    // Works only because the line is empty until a search has ended; a text left there earlier
    // would end the wait at once.
    ASSERT_TRUE(WaitUntil([&] { return !window->OutcomeLine()->text().isEmpty(); }));
    EXPECT_EQ(window->OutcomeLine()->text(), QStringLiteral("找不到“TIMEOUT”"));
    EXPECT_FALSE(pane->HasSelection());
}

// The received text kept in blocks of 4 KiB, of which only the last four stay
// in memory: the rest goes to the disk. Counts the writes of the spill file,
// and its reads on the window's thread.
class FindInSpilledText : public FindWindowTest {
protected:
    static constexpr std::size_t kBlock = 4096;

    FindInSpilledText()
    {
        receivedStore.blockSize = kBlock;
        receivedStore.memoryLimit = 4 * kBlock;
        receivedStore.spillFolder = spillDir.path().toStdString();
        receivedStore.spillCalls.write = [writes = spillWrites, write = receivedStore.spillCalls.write](
                                             int fd, const char* data, std::size_t length, std::int64_t offset) {
            ++*writes;
            return write(fd, data, length, offset);
        };
        receivedStore.spillCalls.read = [reads = windowReads, read = receivedStore.spillCalls.read](
                                            int fd, char* out, std::size_t length, std::int64_t offset) {
            if (sys::OnWindowThread())
                ++*reads;
            return read(fd, out, length, offset);
        };
    }

    QTemporaryDir spillDir;
    std::shared_ptr<std::atomic<int>> spillWrites = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> windowReads = std::make_shared<std::atomic<int>>(0);
};

// The selection Ctrl+F offers to look for may be text on the disk: it is
// fetched for the window, which opens with it, and not read on the window's thread.
TEST_F(FindInSpilledText, CtrlFOffersASelectionOnTheDiskOnceFetched)
{
    std::string bytes = "ERROR";
    while (bytes.size() < 32 * kBlock)
        bytes += " reading ok\r\n";
    ASSERT_TRUE(Receive(bytes));
    // Blocks spill oldest first, one after another: the second written, the first is on the disk.
    ASSERT_TRUE(WaitUntil([&] { return spillWrites->load() >= 2; }));
    pane->SetSelection(0, 5);

    ui::FindDialog* window = OpenWithKeys();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->TextField()->text(), QStringLiteral("ERROR"));
    EXPECT_EQ(windowReads->load(), 0);
}

// ---- The find window alone, with a search that the test runs ----

struct FakeSearch {
    // The window reads this through the callback it is given, so a test moves the search along by
    // assigning to it.
    terminal::ReceiveFinder::Progress progress;
};

TEST(FindDialog, ShowsProgressAfterHalfASecondAndCancelStopsTheSearchBeforeItCloses)
{
    // Declared before the window, whose callback refers to it, so that it outlives the window.
    FakeSearch search;
    ui::FindDialog window(nullptr, [&] { return search.progress; });
    int cancels = 0;
    int closes = 0;
    QObject::connect(&window, &ui::FindDialog::cancelRequested, [&] { ++cancels; });
    QObject::connect(&window, &ui::FindDialog::closed, [&] { ++closes; });
    window.Open(QStringLiteral("ERROR"));
    search.progress = {true, 250, 1000};
    window.Searching();
    // Two poll intervals give the window the chance to show the bar too early, which the next
    // check would catch.
    SpinEventLoop(std::chrono::milliseconds(ui::FindDialog::kPollMs * 2));
    EXPECT_FALSE(window.ProgressBar()->isVisible()) << "a short search shows no progress";
    ASSERT_TRUE(WaitUntil([&] { return window.ProgressBar()->isVisible(); }));
    // 250 of 1000 is a quarter, compared as a share of the maximum because the bar may use a scale
    // of its own.
    EXPECT_EQ(window.ProgressBar()->value(), window.ProgressBar()->maximum() / 4);

    QPushButton* cancelButton = nullptr;
    for (QPushButton* button : window.findChildren<QPushButton*>())
        if (button->text() == QStringLiteral("取消"))
            cancelButton = button;
    ASSERT_TRUE(cancelButton);
    cancelButton->click();
    EXPECT_EQ(cancels, 1);
    EXPECT_TRUE(window.isVisible()) << "the first 取消 stops the search only";

    // The search is made idle before its outcome is handed over, as at the real end of a search.
    // Only then does the same button close the window.
    search.progress = {};
    window.ShowOutcome({FindOutcome::Kind::Cancelled, QStringLiteral("ERROR")});
    EXPECT_FALSE(window.ProgressBar()->isVisible());
    EXPECT_EQ(window.OutcomeLine()->text(), QStringLiteral("已取消查找"));
    cancelButton->click();
    EXPECT_FALSE(window.isVisible());
    // The second click adds no cancel request, so the count stays at 1 while closed is emitted
    // once.
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(closes, 1);
}

TEST(FindDialog, FindNextNeedsAText)
{
    ui::FindDialog window(nullptr, [] { return terminal::ReceiveFinder::Progress(); });
    std::vector<terminal::FindRequest> requests;
    QObject::connect(&window, &ui::FindDialog::findRequested,
                     [&](const terminal::FindRequest& request) { requests.push_back(request); });
    window.Open(QString());
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // With the field empty, neither Enter nor F3 may send a request.
    QTest::keyClick(window.TextField(), Qt::Key_Return);
    QTest::keyClick(window.TextField(), Qt::Key_F3);
    EXPECT_TRUE(requests.empty());
    QTest::keyClicks(window.TextField(), QStringLiteral("Ab"));
    for (QCheckBox* box : window.findChildren<QCheckBox*>())
        box->setChecked(true);
    // Shift+F3 asks for the upward direction by itself; the test never touches the direction
    // buttons.
    QTest::keyClick(window.TextField(), Qt::Key_F3, Qt::ShiftModifier);
    // Exactly one request also shows that typing and ticking boxes do not start a search. It is an
    // ASSERT because the lines below index the vector.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].text, QStringLiteral("Ab"));
    EXPECT_TRUE(requests[0].matchCase);
    EXPECT_EQ(requests[0].direction, FindDirection::Up);
}

}  // namespace

int main(int argc, char** argv) { return RunGuiTests(argc, argv); }
