// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The terminal window on the offscreen platform, with COM1 on a pseudo-terminal.
// The rules behind the controls are the terminal core's and are tested there;
// these tests check that each control reaches the core and that what the core
// decides shows in the controls.
#include "datapath/receive_model.h"
#include "dialog_templates.h"
#include "fake_clock.h"
#include "fake_modem.h"
#include "fake_tree.h"
#include "gui_helpers.h"
#include "menus.h"
#include "pane_text.h"
#include "pty_pair.h"
#include "ser2net_server.h"
#include "temp_folder.h"
#include "tty_readback.h"
#include "ui/about_box.h"
#include "ui/dialog_builder.h"
#include "ui/icons.h"
#include "ui/line_menu.h"
#include "ui/modem_lights.h"
#include "ui/pane_zoom.h"
#include "ui/reasons.h"
#include "ui/terminal_dlg.h"
#include "ui/text_view.h"
#include "window_test.h"

#include <QAccessible>
#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QWheelEvent>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <thread>
#include <vector>

using namespace resources;
using datapath::Priority;
using terminal::PortState;
using testing::HasSubstr;

namespace {

// Each test builds the real dialog, works it through clicks, keys, menus and bytes sent from the
// far end of a pseudo-terminal, then compares the widgets with the core's state and with what the
// device saw. Received bytes are counted and stored away from the event loop and reach the pane at
// a later refresh, so checks on the pane wait while checks on a pull read it at once. Fixtures may
// change the port path, the message mode or the device calls only before Start(), which makes the
// window from them. The derived fixtures add replugging, zooming and control of the line on top of
// that shared start.
QString Text(const char16_t* s) { return QString::fromUtf16(s); }

// Waits for `condition` without running the event loop, so that nothing the
// receiver posts reaches the window meanwhile.
bool HoldsWithoutEvents(const std::function<bool()>& condition)
{
    // The steady clock keeps the ten seconds true even when the system time is set while a test
    // waits.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tried before the deadline is looked at, so one that holds already returns
    // true without a sleep.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        // Sleeping gives the receiver's thread its turn. A refresh it posts stays queued, because
        // nothing here runs the window's events.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Whatever became true did so with the pane untouched, which lets a caller look at bytes that
    // are counted but not shown.
    return true;
}

// Common ground for the window tests: starting, reading the controls and typing. A test calls
// Start() before it uses the helpers, since they look the controls up in the window it shows.
class TerminalDlgTest : public WindowTest {
protected:
    // Shows the window with COM1 on `com1` and waits for the answer to its first open.
    void Start() { Start(PortsWithCom1(com1)); }
    // `messageBoxes` is read here and not later: null makes the window raise its own boxes, the
    // recorder collects warnings and notices instead. A test that wants real boxes sets the flag
    // before this call.
    void Start(serial::PortMap ports) { ShowSettled(std::move(ports), messageBoxes ? nullptr : messages); }

    QString Status() { return Item<QLineEdit>(IDC_STATUS)->text(); }
    // The pane can lag behind the store that Received() reads, by bytes not yet refreshed and by
    // edits not yet pulled. Many tests compare the two for that reason.
    QString ReceivePane() { return PaneText(Item<ui::TextView>(IDC_RECEIVE)); }
    // Reads from offset 0 with the largest length there is, so the whole stored text comes back
    // whatever its size.
    std::string Received() const { return Core().Received().Read(0, SIZE_MAX); }
    bool LampIs(int iconId) { return ShowsIcon(Item<QLabel>(IDC_PORT_STATE), iconId); }
    bool LooksOpen()
    {
        // The button names what a click would do, so an open port goes with the caption for
        // closing it. Lamp and caption must agree, or a half-updated window would pass.
        return LampIs(IDI_PORT_OPEN) && Item<QPushButton>(IDC_OPEN_CLOSE)->text() == QStringLiteral("关闭串口");
    }
    bool LooksClosed()
    {
        // This look is also that of an open still under way, so it does not prove the port is
        // closed. Tests that need that ask the link as well.
        return LampIs(IDI_PORT_CLOSED) && Item<QPushButton>(IDC_OPEN_CLOSE)->text() == QStringLiteral("打开串口");
    }
    void ClickOpenClose()
    {
        // Waits for the port's answer after the click, so the caller can check the outcome on its
        // next line. A test that wants the state in between calls Click() alone.
        Click(IDC_OPEN_CLOSE);
        EXPECT_TRUE(Settled());
    }
    // A pull that leaves every option as it was: 自动优先级 clicked twice.
    void Pull()
    {
        // Each click flips the option and pulls the controls into the core, so two clicks make two
        // pulls and the option is off for a moment between them.
        Click(IDC_AUTO_PRIORITY);
        Click(IDC_AUTO_PRIORITY);
    }
    // Types a character into a settings box, which pushes the stored texts into both panes.
    void TypeIntoASettingsBox()
    {
        // The key goes to the combo box's inner line edit, as that is where a user's typing lands.
        QLineEdit* edit = Item<QComboBox>(IDC_BAUD)->lineEdit();
        edit->setFocus();
        // sendEvent() delivers before it returns and takes no ownership, so an event on the stack
        // is enough here and in the other helpers.
        QKeyEvent digit(QEvent::KeyPress, Qt::Key_1, Qt::NoModifier, QStringLiteral("1"));
        QCoreApplication::sendEvent(edit, &digit);
    }
    // Types `text` at the caret of a pane.
    void TypeInto(int paneId, const QString& text)
    {
        auto* pane = Item<ui::TextView>(paneId);
        pane->setFocus();
        // The key code says nothing and the text carries it all. That way one event can insert a
        // whole word, or a character such as 中 that no single key stands for.
        QKeyEvent key(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, text);
        QCoreApplication::sendEvent(pane, &key);
    }
    // Waits until the receive pane shows `text`.
    bool PaneShows(const QString& text)
    {
        // The whole pane must match, so a caller passes everything shown so far: after "hi" and
        // then "!", the text to wait for is "hi!".
        return WaitUntil([&] { return ReceivePane() == text; });
    }
    // The counters follow the pane at their own, slower pace.
    bool StatusShows(const QString& text)
    {
        // Spaces and tabs count in this comparison. "RX:      4" has six blanks because the number
        // is padded to a width.
        return WaitUntil([&] { return Status() == text; });
    }
    // Asks the terminal from its master end, so a test sees what really reached the device and not
    // what the link believes it has set.
    TtySettings DeviceSettings()
    {
        TtySettings settings;
        ReadTtySettings(device.Master(), settings);
        return settings;
    }

    // The base class has made `device` by the time this runs, so the path exists. A derived
    // fixture may put another path here before Start().
    std::string com1 = device.SlavePath();
    bool messageBoxes = false;  // real message boxes instead of recorded messages
};

// ---- Layout ----

TEST_F(TerminalDlgTest, EveryControlOfTheTemplateIsThereWithItsTextAndPlace)
{
    Start();
    // The units come from the font the window really has, so the expected places hold with
    // whatever font the machine offers.
    const ui::BaseUnits units = ui::BaseUnitsOf(dlg->font());
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("串口调试 Tarvik V1.0"));
    EXPECT_EQ(dlg->size(), ui::ToPixels(QSize(438, 315), units));
    for (const ControlTemplate& t : kTerminalTemplate.controls) {
        // Entries with a negative id cannot be looked up by id. The table of growing controls
        // finds such labels and group boxes by their caption.
        if (t.id < 0)
            continue;
        QWidget* control = dlg->GetDlgItem(t.id);
        // Stops the test here, because the lines below use the pointer.
        ASSERT_NE(control, nullptr) << t.id;
        // A screen reader reads this name, so a control without a caption of its own, such as a
        // combo box, still has to have one.
        EXPECT_FALSE(QAccessible::queryAccessibleInterface(control)->text(QAccessible::Name).isEmpty()) << t.id;
        const QRect expected = ui::ToPixels(QRect(t.x, t.y, t.width, t.height), units);
        EXPECT_EQ(control->pos(), expected.topLeft()) << t.id;
        // An icon is checked for its place only; the width in the template is not required of it.
        if (t.kind != ControlKind::Icon) {
            EXPECT_EQ(control->width(), expected.width()) << t.id;
        }
        // The open/close button is left out since its caption follows the port: by now COM1 is
        // open and the button no longer shows the template's text.
        if (auto* button = qobject_cast<QAbstractButton*>(control); button && t.id != IDC_OPEN_CLOSE) {
            EXPECT_EQ(button->text(), Text(t.text)) << t.id;
        }
    }
    // Enter relies on this default button, as the tests that end the window from the send pane
    // show.
    EXPECT_TRUE(Item<QPushButton>(IDOK_BUTTON)->isDefault());
    EXPECT_TRUE(Item<QLineEdit>(IDC_STATUS)->isReadOnly());
    EXPECT_FALSE(Item<ui::TextView>(IDC_RECEIVE)->IsReadOnly());
    EXPECT_FALSE(Item<ui::TextView>(IDC_SEND)->IsReadOnly());
}

TEST_F(TerminalDlgTest, WithTheSongFontTheBaseUnitsAreSixByTwelve)
{
    Start();
    // Another font has other base units, and the pixel numbers below would mean nothing with it.
    if (!dlg->fontInfo().family().contains(QStringLiteral("UMing")))
        GTEST_SKIP() << "AR PL UMing is not installed";
    const ui::BaseUnits units = ui::BaseUnitsOf(dlg->font());
    EXPECT_EQ(units.x, 6);
    EXPECT_EQ(units.y, 12);
    // A horizontal unit is a quarter of the base width and a vertical one an eighth of the base
    // height: 438 × 6 / 4 = 657, and 315 × 12 / 8 = 472.5, which is expected as 473.
    EXPECT_EQ(dlg->size(), QSize(657, 473));
}

TEST_F(TerminalDlgTest, TabOrderFollowsTheTemplate)
{
    Start();
    QList<int> expected;
    // The template's order is the wanted order. The lamp has an id but is a label, so Tab does not
    // stop there.
    for (const ControlTemplate& t : kTerminalTemplate.controls)
        if (t.id > 0 && t.id != IDC_PORT_STATE)
            expected << t.id;
    QList<int> actual;
    // The walk begins at 确定, so the comparison holds only while the template lists that button
    // before the other controls with an id.
    QWidget* w = dlg->GetDlgItem(IDOK_BUTTON);
    for (int i = 0; i < expected.size(); ++i) {
        // Object names are "id" and the number, so "id12" gives 12 once the first two characters
        // are cut.
        actual << w->objectName().mid(2).toInt();
        // Steps at least once and then passes over widgets without focus and over inner ones, such
        // as a combo box's line edit, whose names do not begin with "id".
        do
            w = w->nextInFocusChain();
        while (w->focusPolicy() == Qt::NoFocus || w->objectName().left(2) != QStringLiteral("id"));
    }
    EXPECT_EQ(actual, expected);
}

// ---- Growing and maximizing ----

// Edges of a control that keep their distance from the window's right or
// bottom edge as it grows; the others keep theirs from the left or top.
enum EdgesThatFollow : unsigned { kNone = 0, kLeft = 1, kRight = 2, kTop = 4, kBottom = 8 };

// One control and the edges that move with the window. `name` becomes part of the test's name, so
// it must be unique and made of letters, digits or underscores.
struct FollowCase {
    const char* name;
    int id;                // 0: the control without an id that shows `text`
    const char16_t* text;  // of a group box or label
    unsigned edges;
};

// A control found by its id, or by the caption it shows; the modem lines' lights by `id` -1.
QWidget* ControlOf(ui::CTerminalDlg& dlg, const FollowCase& c)
{
    // The lights have no id in the template, so the window is asked for them directly.
    if (c.id == -1)
        return dlg.ModemLineLights();
    if (c.id != 0)
        return dlg.GetDlgItem(c.id);
    // Only the window's own children are searched. A label buried inside another widget could
    // carry the same caption and be taken for the wanted one.
    for (QWidget* child : dlg.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        auto* group = qobject_cast<QGroupBox*>(child);
        auto* label = qobject_cast<QLabel*>(child);
        if ((group && group->title() == Text(c.text)) || (label && label->text() == Text(c.text)))
            return child;
    }
    // Null means that no child shows the caption; the growing test stops on it with an assertion.
    return nullptr;
}

// Works out where a control should be after the window has grown by `dx` and `dy`, independently
// of the window's own layout code.
QRect Followed(QRect rect, unsigned edges, int dx, int dy)
{
    // setLeft() and setRight() move one edge and leave the other. With edges 10 and 109 and `dx`
    // 100, kRight alone gives 10 to 209, twice as wide, while kLeft and kRight give 110 to 209,
    // moved at the same width.
    rect.setLeft(rect.left() + ((edges & kLeft) ? dx : 0));
    rect.setRight(rect.right() + ((edges & kRight) ? dx : 0));
    rect.setTop(rect.top() + ((edges & kTop) ? dy : 0));
    rect.setBottom(rect.bottom() + ((edges & kBottom) ? dy : 0));
    return rect;
}

// Top and bottom together shift a control down at its old height. Either one alone would stretch
// or shrink it.
constexpr unsigned kMovesDown = kTop | kBottom;
// With all four edges set the control keeps its size and its distance from the bottom right
// corner.
constexpr unsigned kMovesRightAndDown = kLeft | kRight | kTop | kBottom;

// Every visible child of the window needs a row, and a test further down fails for one that has
// none. All the extra height goes to the receive pane: the send pane has both kTop and kBottom, so
// it only moves down and widens.
const FollowCase kFollowCases[] = {
    {"PortSettingsGroup", 0, u"串口设置", kNone},
    {"PortLabel", 0, u"串  口：", kNone},
    {"Port", IDC_PORT, nullptr, kNone},
    {"BaudLabel", 0, u"波特率：", kNone},
    {"Baud", IDC_BAUD, nullptr, kNone},
    {"ParityLabel", 0, u"校验位：", kNone},
    {"Parity", IDC_PARITY, nullptr, kNone},
    {"DataBitsLabel", 0, u"数据位：", kNone},
    {"DataBits", IDC_DATABITS, nullptr, kNone},
    {"StopBitsLabel", 0, u"停止位：", kNone},
    {"StopBits", IDC_STOPBITS, nullptr, kNone},
    {"Lamp", IDC_PORT_STATE, nullptr, kNone},
    {"OpenClose", IDC_OPEN_CLOSE, nullptr, kNone},
    {"DisplaySettingsGroup", 0, u"显示设置", kNone},
    {"ClearReceive", IDC_CLEAR_RECEIVE, nullptr, kNone},
    {"ShowToggle", IDC_SHOW_TOGGLE, nullptr, kNone},
    {"AutoClear", IDC_AUTO_CLEAR, nullptr, kNone},
    {"HexDisplay", IDC_HEX_DISPLAY, nullptr, kNone},
    {"SaveReceived", IDC_SAVE_RECEIVED, nullptr, kNone},
    {"ReceivePaneGrowsRightAndDown", IDC_RECEIVE, nullptr, kRight | kBottom},
    {"SendPaneGrowsRightBelowIt", IDC_SEND, nullptr, kRight | kTop | kBottom},
    {"SendSettingsGroupStaysBesideIt", 0, u"发送设置", kMovesDown},
    {"ClearSend", IDC_CLEAR_SEND, nullptr, kMovesDown},
    {"ChooseFile", IDC_CHOOSE_FILE, nullptr, kMovesDown},
    {"AutoSend", IDC_AUTO_SEND, nullptr, kMovesDown},
    {"PeriodLabel", 0, u"发送周期：", kMovesDown},
    {"Period", IDC_SEND_PERIOD, nullptr, kMovesDown},
    {"MillisecondsLabel", 0, u"毫秒", kMovesDown},
    {"Send", IDC_SEND_BUTTON, nullptr, kMovesDown},
    {"AutoPriorityFollowsTheBottom", IDC_AUTO_PRIORITY, nullptr, kMovesDown},
    {"StatusTakesTheExtraWidth", IDC_STATUS, nullptr, kRight | kTop | kBottom},
    {"ClearCounters", IDC_CLEAR_COUNTERS, nullptr, kMovesRightAndDown},
    {"ModemLightsBetweenClearCountersAndOk", -1, nullptr, kMovesRightAndDown},
    {"OkAtTheRightEdge", IDOK_BUTTON, nullptr, kMovesRightAndDown},
};

// The base fixture is already a gtest fixture, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class GrowingWindowTest : public TerminalDlgTest, public testing::WithParamInterface<FollowCase> {};

TEST_P(GrowingWindowTest, At1200By900TheControlFollowsItsEdges)
{
    const FollowCase& c = GetParam();
    Start();
    QWidget* control = ControlOf(*dlg, c);
    ASSERT_NE(control, nullptr);
    // Growth is measured from the size the window really has, since that depends on the font.
    const QSize smallest = dlg->size();
    const QRect atSmallest = control->geometry();
    dlg->resize(1200, 900);
    // Runs the events the resize leaves behind, so the layout is done before a geometry is read.
    QCoreApplication::processEvents();
    // The expected place is worked out from exactly this size, so a window that came out otherwise
    // must end the test.
    ASSERT_EQ(dlg->size(), QSize(1200, 900));
    // With 6 by 12 base units the window starts at 657 by 473, so `dx` is 543 and `dy` is 427.
    EXPECT_EQ(control->geometry(), Followed(atSmallest, c.edges, 1200 - smallest.width(), 900 - smallest.height()));
    // And back where the template puts it at the smallest size.
    dlg->resize(smallest);
    QCoreApplication::processEvents();
    // Growing and shrinking must cancel out. A layout that added up differences with rounding
    // would drift here.
    EXPECT_EQ(control->geometry(), atSmallest);
}

INSTANTIATE_TEST_SUITE_P(EveryControl, GrowingWindowTest, testing::ValuesIn(kFollowCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TerminalDlgTest, EveryControlIsInTheTable)
{
    Start();
    // Rows are turned into widgets through the same lookup the growing test uses, so a row whose
    // caption no longer matches leaves its control unlisted and the test fails.
    std::set<QWidget*> listed;
    for (const FollowCase& c : kFollowCases)
        listed.insert(ControlOf(*dlg, c));
    for (QWidget* child : dlg->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // Hidden helper widgets take no room and need no row.
        if (child->isVisible()) {
            EXPECT_TRUE(listed.contains(child)) << child->objectName().toStdString();
        }
    }
}

// No two controls overlap, but for a group box and the controls it frames, at
// the smallest size, larger, and wider than high or higher than wide.
class NoOverlapTest : public TerminalDlgTest, public testing::WithParamInterface<QSize> {};

TEST_P(NoOverlapTest, NoControlOverlapsAnotherOrLeavesTheWindow)
{
    Start();
    const QSize smallest = dlg->size();
    // Each dimension is raised to the smallest one separately, so QSize(0, 0) stands for the
    // smallest size and a wide but low request only gains height.
    dlg->resize(GetParam().expandedTo(smallest));
    QCoreApplication::processEvents();
    std::vector<QWidget*> controls;
    for (QWidget* child : dlg->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (child->isVisible())
            controls.push_back(child);
    // Without a floor on the count, a lookup that found nothing would let the loops below pass
    // with nothing checked.
    ASSERT_GT(controls.size(), 30u);
    for (QWidget* a : controls) {
        EXPECT_TRUE(dlg->rect().contains(a->geometry())) << a->objectName().toStdString();
        for (QWidget* b : controls) {
            // intersects() is true for a single shared pixel, so controls may touch but not share
            // a row or column.
            if (a == b || !a->geometry().intersects(b->geometry()))
                continue;
            // A group box may cover a control only if it holds it whole, and two group boxes may
            // never overlap. Each pair comes up in both orders, which is why the mirrored
            // condition follows.
            const bool framed =
                qobject_cast<QGroupBox*>(a) && !qobject_cast<QGroupBox*>(b) && a->geometry().contains(b->geometry());
            const bool frames =
                qobject_cast<QGroupBox*>(b) && !qobject_cast<QGroupBox*>(a) && b->geometry().contains(a->geometry());
            EXPECT_TRUE(framed || frames)
                << a->objectName().toStdString() << " overlaps " << b->objectName().toStdString();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, NoOverlapTest,
                         testing::Values(QSize(0, 0), QSize(1200, 900), QSize(1920, 500), QSize(700, 1080)),
                         [](const auto& info) {
                             const QSize size = info.param;
                             // isNull() is true only when both dimensions are zero, so the first
                             // size is named "Smallest" and the second "1200x900".
                             return size.isNull() ? std::string("Smallest")
                                                  : std::to_string(size.width()) + "x" + std::to_string(size.height());
                         });

TEST_F(TerminalDlgTest, TheTemplateIsTheSmallestSizeAndThePanesTakeTheRoomPastIt)
{
    Start();
    const QSize smallest = dlg->size();
    // The size the window opens with is also the least it accepts, which is what the request for
    // 300 by 200 further down runs into.
    EXPECT_EQ(dlg->minimumSize(), smallest);
    // The window must be able to fill a screen of 3840 by 2160, so no smaller upper limit may be
    // set on it.
    EXPECT_GE(dlg->maximumWidth(), 3840);
    EXPECT_GE(dlg->maximumHeight(), 2160);
    const QSize receiveBefore = Item(IDC_RECEIVE)->size();
    const QSize sendBefore = Item(IDC_SEND)->size();
    dlg->resize(1200, 900);
    QCoreApplication::processEvents();
    // The receive pane gains the full difference in both directions, the send pane only the width.
    // If the two shared the height, both of these checks would fail.
    EXPECT_EQ(Item(IDC_RECEIVE)->size(), receiveBefore + (QSize(1200, 900) - smallest));
    EXPECT_EQ(Item(IDC_SEND)->size(), sendBefore + QSize(1200 - smallest.width(), 0));
    // Asked for less than the template, it stays at the template's size.
    dlg->resize(300, 200);
    QCoreApplication::processEvents();
    // The resize to 300 by 200 is not refused but raised to the minimum, so the panes are back at
    // their first sizes too.
    EXPECT_EQ(dlg->size(), smallest);
    EXPECT_EQ(Item(IDC_RECEIVE)->size(), receiveBefore);
}

// The status line draws its frame from a picture made once per size: it
// looks as a line edit that draws it every time does, at any width.
TEST_F(TerminalDlgTest, TheStatusLineLooksAsAPlainLineEditAtEveryWidth)
{
    Start();
    auto* status = Item<QLineEdit>(IDC_STATUS);
    // The first size is the one the window already has, and the later ones change the width, so
    // the picture of the frame has to be made anew.
    for (const QSize size : {dlg->size(), QSize(1200, 900), QSize(900, 600)}) {
        dlg->resize(size);
        QCoreApplication::processEvents();
        // The second text comes at an unchanged size, so it is drawn over the picture made for the
        // first. Remains of the old text would show as a difference.
        for (const QString& text : {QStringLiteral("RX: 1\tTX: 2"), QStringLiteral("RX: 123456\tTX: 7")}) {
            status->setText(text);
            // As a child of the window it inherits the same font and style. It goes away at the
            // end of each round and does not pile up on the status line.
            QLineEdit plain(dlg.get());
            plain.setReadOnly(true);
            plain.setGeometry(status->geometry());
            plain.setText(text);
            plain.show();
            // Each grab renders its own widget alone, so it does not matter that the two lie on
            // top of each other.
            EXPECT_EQ(status->grab().toImage(), plain.grab().toImage()) << size.width() << " " << text.toStdString();
        }
    }
}

TEST_F(TerminalDlgTest, TheTitleBarOffersMaximizeAndTheWindowMaximizes)
{
    Start();
    // Setting one window hint by hand can drop others, so each button of the title bar is checked,
    // and further down that the window is still a dialog.
    const Qt::WindowFlags flags = dlg->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowSystemMenuHint));
    EXPECT_EQ(dlg->windowType(), Qt::Dialog);
    const QSize smallest = dlg->size();
    const QSize receiveBefore = Item(IDC_RECEIVE)->size();
    dlg->showMaximized();
    // The maximized state and the new size can arrive at different moments, so both are awaited.
    // For the size check that follows, a screen 400 pixels wide under a window of 657 would give
    // -257, which is raised to 0.
    ASSERT_TRUE(WaitUntil([&] { return dlg->isMaximized() && dlg->size() != smallest; }));
    // A screen smaller than the template (the offscreen one at ratio 2) leaves every control in its place.
    EXPECT_EQ(Item(IDC_RECEIVE)->size(), receiveBefore + (dlg->size() - smallest).expandedTo(QSize(0, 0)));
    dlg->showNormal();
    // Waits again for state and size together, as the old geometry may come back after the flag
    // has changed.
    ASSERT_TRUE(WaitUntil([&] { return !dlg->isMaximized() && dlg->size() == smallest; }));
    EXPECT_EQ(Item(IDC_RECEIVE)->size(), receiveBefore);
}

// Maximized, the window ends as it does at its template's size.
struct EndingCase {
    // One way to end the window. `end` acts on the dialog as a user would, and `result` is the
    // code the dialog must report afterwards.
    const char* name;
    std::function<void(ui::CTerminalDlg&)> end;
    QDialog::DialogCode result;
};

class MaximizedEndingTest : public TerminalDlgTest, public testing::WithParamInterface<EndingCase> {};

TEST_P(MaximizedEndingTest, EndsAsAtTheSmallestSize)
{
    Start();
    dlg->showMaximized();
    // The ending must meet a window that is really maximized, not one whose change of state is
    // still to come.
    ASSERT_TRUE(WaitUntil([&] { return dlg->isMaximized(); }));
    GetParam().end(*dlg);
    EXPECT_EQ(dlg->result(), GetParam().result);
    EXPECT_FALSE(dlg->isVisible());
    // The link may close a little after the window has gone, so this is awaited while the dialog's
    // result is read at once.
    EXPECT_TRUE(WaitUntil([&] { return !Core().Link().IsOpen(); }));
}

INSTANTIATE_TEST_SUITE_P(Ends, MaximizedEndingTest,
                         testing::Values(EndingCase{"Esc",
                                                    [](ui::CTerminalDlg& dlg) {
                                                        // Sent to the dialog itself, whose own handling of
                                                        // Escape turns it into a rejection.
                                                        QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                                                        QCoreApplication::sendEvent(&dlg, &esc);
                                                    },
                                                    QDialog::Rejected},
                                         EndingCase{"CloseBox", [](ui::CTerminalDlg& dlg) { dlg.close(); },
                                                    QDialog::Rejected},
                                         EndingCase{"EnterInTheSendPane",
                                                    [](ui::CTerminalDlg& dlg) {
                                                        // The pane has the focus, yet Enter must not put a
                                                        // line break into it: it goes on to the default
                                                        // button and the window is accepted.
                                                        QWidget* pane = dlg.GetDlgItem(IDC_SEND);
                                                        pane->setFocus();
                                                        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return,
                                                                        Qt::NoModifier);
                                                        QCoreApplication::sendEvent(pane, &enter);
                                                    },
                                                    QDialog::Accepted}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TerminalDlgTest, SettingsListsHoldTheirItemsInOrder)
{
    Start();
    // Collects the shown texts in list order. Other tests choose items by index, so a changed
    // order would make them pick other settings.
    auto items = [&](int id) {
        QStringList list;
        auto* combo = Item<QComboBox>(id);
        for (int i = 0; i < combo->count(); ++i)
            list << combo->itemText(i);
        return list;
    };
    // The list holds COM1 to COM8 whether or not a device stands behind each.
    EXPECT_EQ(items(IDC_PORT).size(), 8);
    // Joined into one string, so a failure shows the whole list at once. Counting from 0, index 12
    // is 115200, which several tests use.
    EXPECT_EQ(items(IDC_BAUD).join(QLatin1Char(' ')),
              QStringLiteral("110 300 600 1200 2400 4800 9600 14400 19200 38400 56000 57600 115200 128000 256000"));
    EXPECT_EQ(items(IDC_PARITY),
              (QStringList{QStringLiteral("无 NONE"), QStringLiteral("奇 ODD"), QStringLiteral("偶 EVEN")}));
    // 9 is offered although choosing it is refused; the table of refused selections covers that.
    EXPECT_EQ(items(IDC_DATABITS), (QStringList{QStringLiteral("8"), QStringLiteral("9")}));
    EXPECT_EQ(items(IDC_STOPBITS), (QStringList{QStringLiteral("1"), QStringLiteral("1.5"), QStringLiteral("2")}));
}

// ---- Start-up and port control ----

TEST_F(TerminalDlgTest, StartUpOpensCom1WithTheDefaults)
{
    Start();
    EXPECT_TRUE(LooksOpen());
    EXPECT_TRUE(Core().Receiver().IsRunning());
    // The start-up text puts TX first, clearing the counters writes RX first with two tabs, and a
    // refresh pads the numbers. The three layouts differ, and tests compare them character by
    // character.
    EXPECT_EQ(Status(), QStringLiteral("TX: 0\t\tRX:  0"));
    const TtySettings settings = DeviceSettings();
    // The device is asked and not the combo boxes, so the defaults are shown to have been applied
    // and not merely displayed.
    EXPECT_EQ(settings.outputBaud, 9600u);
    EXPECT_EQ(settings.dataBits, 8);
    EXPECT_EQ(settings.parity, 'N');
    EXPECT_EQ(settings.stopBits, 1);
    EXPECT_EQ(Item<QComboBox>(IDC_BAUD)->currentText(), QStringLiteral("9600"));
    EXPECT_EQ(Item<QLineEdit>(IDC_SEND_PERIOD)->text(), QStringLiteral("1000"));
    EXPECT_TRUE(Item<QCheckBox>(IDC_AUTO_PRIORITY)->isChecked());
    EXPECT_EQ(Item<QPushButton>(IDC_SHOW_TOGGLE)->text(), QStringLiteral("停止显示"));
    // A clean start tells the user nothing: no warning from the check of the controls, no notice
    // from the port.
    EXPECT_TRUE(messages->warnings.empty());
    EXPECT_TRUE(messages->notices.empty());
}

// The window made with nothing handed in: the machine's ports and the
// environment, message boxes, the system clock.
TEST(TerminalDlgStartUp, AMissingCom1LeavesThePortClosed)
{
    // Comes before the window, so the missing ports are in place when the window looks for them
    // and are taken back only after it has gone.
    ScopedMissingPorts allPorts(1);
    ui::CTerminalDlg dlg;
    // This test has no fixture to settle the window, so it waits itself until the first open is
    // answered.
    ASSERT_TRUE(WaitUntil([&] { return dlg.Core().Port() != PortState::Opening; }));
    auto* lamp = qobject_cast<QLabel*>(dlg.GetDlgItem(IDC_PORT_STATE));
    EXPECT_TRUE(ShowsIcon(lamp, IDI_PORT_CLOSED));
    EXPECT_EQ(qobject_cast<QPushButton*>(dlg.GetDlgItem(IDC_OPEN_CLOSE))->text(), QStringLiteral("打开串口"));
    EXPECT_FALSE(dlg.Core().Receiver().IsRunning());
    EXPECT_FALSE(dlg.Core().Link().IsOpen());
    // The path that failed is in the lamp's tooltip, so the user learns which device was looked
    // for.
    EXPECT_THAT(lamp->toolTip().toStdString(), HasSubstr("/nonexistent/tarvik-com1"));
}

TEST_F(TerminalDlgTest, ChoosingAnotherRateReopensAndKeepsCountersAndText)
{
    Start();
    device.DeviceSend("hi");
    ASSERT_TRUE(PaneShows(QStringLiteral("hi")));
    // Index 12 is 115200. The choice closes and opens the port again, which must touch neither the
    // counter nor the pane.
    Choose(IDC_BAUD, 12);
    EXPECT_TRUE(LooksOpen());
    EXPECT_EQ(DeviceSettings().outputBaud, 115200u);
    EXPECT_EQ(Core().Model().RxCount(), 2);
    EXPECT_EQ(ReceivePane(), QStringLiteral("hi"));
    // One more byte proves that a receiver runs on the reopened port. The old text alone would
    // look the same if none did.
    device.DeviceSend("!");
    EXPECT_TRUE(PaneShows(QStringLiteral("hi!")));
}

TEST_F(TerminalDlgTest, EveryRateItemSetsTheRateItShows)
{
    Start();
    auto* combo = Item<QComboBox>(IDC_BAUD);
    for (int i = 0; i < combo->count(); ++i) {
        Choose(IDC_BAUD, i);
        // The link's number is compared with the item's text, so an item whose rate was mapped to
        // a neighbour would show up.
        EXPECT_EQ(QString::number(Core().Link().m_dwBaudRate), combo->itemText(i));
    }
}

// A pseudo-terminal keeps no parity of its own (its driver forces 8 bits, no
// parity), so parity is checked on the link; stop bits reach the device.
TEST_F(TerminalDlgTest, ParityAndStopBitsReachTheLink)
{
    Start();
    // Index 2 is 偶 EVEN in this list and two stop bits in the next.
    Choose(IDC_PARITY, 2);
    Choose(IDC_STOPBITS, 2);
    EXPECT_EQ(DeviceSettings().stopBits, 2);
    EXPECT_EQ(Core().Link().m_nParity, 2);
    EXPECT_EQ(Core().Link().m_nStopBits, 2);
    EXPECT_TRUE(LooksOpen());
}

TEST_F(TerminalDlgTest, ToggleClosesAndReopens)
{
    Start();
    ClickOpenClose();
    EXPECT_TRUE(LooksClosed());
    // The closed look alone could also mean an open under way, so the link and the receiver are
    // asked too.
    EXPECT_FALSE(Core().Link().IsOpen());
    EXPECT_FALSE(Core().Receiver().IsRunning());
    ClickOpenClose();
    EXPECT_TRUE(LooksOpen());
    EXPECT_TRUE(Core().Receiver().IsRunning());
    // The priority starts anew with each open: the reopened port has seen no traffic yet.
    EXPECT_EQ(Core().Receiver().CurrentPriority(), Priority::BelowNormal);
}

// While the open is under way the window looks closed, and the lamp says why
// in words; the answer turns it green.
TEST_F(TerminalDlgTest, AnOpenUnderWayLooksClosedUntilItsAnswer)
{
    Start();
    // Closes the port first, so that the next click is one that opens.
    ClickOpenClose();
    Click(IDC_OPEN_CLOSE);  // no event has run since: the answer cannot be in yet
    EXPECT_EQ(Core().Port(), PortState::Opening);
    EXPECT_TRUE(LooksClosed());
    // The colour is the same as for a closed port, so only the words tell the two states apart.
    EXPECT_EQ(Item<QLabel>(IDC_PORT_STATE)->accessibleName(), QStringLiteral("串口状态：正在打开"));
    ASSERT_TRUE(Settled());
    EXPECT_TRUE(LooksOpen());
}

TEST_F(TerminalDlgTest, ChoosingAnySettingReopensAPortClosedByTheButton)
{
    Start();
    ClickOpenClose();
    // COM1 is already selected. Picking the same item again still counts as a choice and opens the
    // port, so nothing may filter out unchanged indexes.
    Choose(IDC_PORT, 0);
    EXPECT_TRUE(LooksOpen());
}

// A choice the port cannot be opened with. An index of -1 means that no item is selected in the
// box.
struct RefusedSelection {
    const char* name;
    int comboId;
    int index;
};

class RefusedSelectionTest : public TerminalDlgTest, public testing::WithParamInterface<RefusedSelection> {};

TEST_P(RefusedSelectionTest, LeavesThePortClosedWithTheRedLamp)
{
    Start();
    // The port was open before this choice. A refused setting must not leave it running on the old
    // ones.
    Choose(GetParam().comboId, GetParam().index);
    EXPECT_TRUE(LooksClosed());
    EXPECT_FALSE(Core().Link().IsOpen());
    EXPECT_FALSE(Core().Receiver().IsRunning());
    // A red lamp has to come with words, so the reason may not be empty.
    EXPECT_FALSE(Core().PortReason().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedSelectionTest,
                         testing::Values(RefusedSelection{"NineDataBits", IDC_DATABITS, 1},
                                         RefusedSelection{"OneAndAHalfStopBits", IDC_STOPBITS, 1},
                                         RefusedSelection{"NoBaudSelected", IDC_BAUD, -1},
                                         RefusedSelection{"NoDataBitsSelected", IDC_DATABITS, -1},
                                         RefusedSelection{"NoPortSelected", IDC_PORT, -1},
                                         RefusedSelection{"PortThatIsMissing", IDC_PORT, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TerminalDlgTest, OkClosesThePortAndEndsWithTheReceiverJoined)
{
    Start();
    // The receiver must have stopped by the time the click returns, since nothing waits for it
    // below. Only the closing of the link is given time.
    Click(IDOK_BUTTON);
    EXPECT_EQ(dlg->result(), QDialog::Accepted);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_FALSE(Core().Receiver().IsRunning());
    EXPECT_TRUE(WaitUntil([&] { return !Core().Link().IsOpen(); }));
}

TEST_F(TerminalDlgTest, EnterInTheSendPaneEndsThroughOk)
{
    Start();
    auto* pane = Item<ui::TextView>(IDC_SEND);
    pane->setFocus();
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(pane, &enter);
    // Accepted and not Rejected: the key went through 确定 with its checks, not past them.
    EXPECT_EQ(dlg->result(), QDialog::Accepted);
    EXPECT_TRUE(WaitUntil([&] { return !Core().Link().IsOpen(); }));
}

TEST_F(TerminalDlgTest, EscEndsWithoutValidatingAndStopsTheReceiver)
{
    Start();
    // A period that would fail the check. The absence of a warning at the end shows that Esc did
    // not run it.
    Item<QLineEdit>(IDC_SEND_PERIOD)->setText(QStringLiteral("abc"));
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(dlg.get(), &esc);
    EXPECT_EQ(dlg->result(), QDialog::Rejected);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_FALSE(Core().Receiver().IsRunning());
    EXPECT_TRUE(messages->warnings.empty());
}

TEST_F(TerminalDlgTest, TheCloseBoxEndsLikeEsc)
{
    Start();
    // The same bad period as in the Esc test: the close box must also leave without a check.
    Item<QLineEdit>(IDC_SEND_PERIOD)->setText(QStringLiteral("abc"));
    dlg->close();
    EXPECT_EQ(dlg->result(), QDialog::Rejected);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_FALSE(Core().Receiver().IsRunning());
    EXPECT_TRUE(messages->warnings.empty());
}

// With the window's own message boxes: the warning is a modal box.
TEST_F(TerminalDlgTest, OkThatFailsValidationStaysOpenWithTheClosedLook)
{
    // Has to come before Start(), which decides once between real boxes and the recorder.
    messageBoxes = true;
    Start();
    Item<QLineEdit>(IDC_SEND_PERIOD)->setText(QStringLiteral("0"));
    // Made before the click, so it is ready to close the box as soon as that comes up.
    ModalCloser closer;
    Click(IDOK_BUTTON);
    ASSERT_TRUE(WaitUntil([&] { return closer.Closed(); }));
    EXPECT_EQ(closer.Text(), QStringLiteral("“请填入一个在1和90000之间的整数。”"));
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_TRUE(Settled());
    // A failed check keeps the window but not the port: it is closed by now, and the lamp and the
    // button have to say so.
    EXPECT_FALSE(Core().Link().IsOpen());
    EXPECT_TRUE(LooksClosed());
}

// The warning of a failed check is up while auto-send ticks on: the check
// that raised it has ended before any tick runs, so no tick (and no answer of
// the port) ever runs inside it.
TEST_F(TerminalDlgTest, AWarningIsUpOnlyAfterTheCheckThatRaisedItHasEnded)
{
    messageBoxes = true;
    Start();
    TypeOver(Item<ui::TextView>(IDC_SEND), QStringLiteral("t"));
    auto* period = Item<QLineEdit>(IDC_SEND_PERIOD);
    // One millisecond makes ticks so frequent that a nested event loop inside the check would
    // almost surely let one through.
    period->setText(QStringLiteral("1"));
    Click(IDC_AUTO_SEND);
    // Ticks must be seen before the period is spoiled, or the comparison of the counts below would
    // prove nothing.
    ASSERT_TRUE(WaitUntil([&] { return Core().Model().TxCount() > 0; })) << "auto-send ticks";
    period->setText(QStringLiteral("abc"));
    ModalCloser closer;  // ends a loop of the warning's own, should there be one
    // No event runs between this reading and the click, so a higher count afterwards can only come
    // from a tick inside the click.
    const std::int64_t sentBefore = Core().Model().TxCount();
    // Any option click pulls the controls, and this pull fails at the period "abc".
    Click(IDC_HEX_DISPLAY);
    EXPECT_EQ(Core().Model().TxCount(), sentBefore) << "a tick ran inside the check";
    EXPECT_FALSE(closer.Closed()) << "the warning waited for its answer inside the check";
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // The box has to exist as soon as the click returns, though nobody has answered it yet.
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QStringLiteral("请键入一个整数。"));
    // A window-modal box shuts out only its own window, while timers and the port's answers go on
    // behind it.
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    ASSERT_TRUE(WaitUntil([&] { return closer.Closed(); }));
    EXPECT_EQ(dlg->focusWidget(), period) << "the answered warning leaves the focus on the field";
}

TEST_F(TerminalDlgTest, TypingIntoASettingsBoxPushesTheStoredTexts)
{
    Start();
    auto* send = Item<ui::TextView>(IDC_SEND);
    TypeOver(send, QStringLiteral("stored"));
    // The pull makes "stored" the core's copy. What is typed after it is only in the pane.
    Pull();
    ASSERT_EQ(Core().SendTextField(), "stored");
    send->MoveCaretToEnd();
    TypeInto(IDC_SEND, QStringLiteral("x"));
    ASSERT_EQ(PaneText(send), QStringLiteral("storedx"));
    // A second edit that no pull has seen. The push has to overwrite it as well, back to the
    // stored 1000.
    Item<QLineEdit>(IDC_SEND_PERIOD)->setText(QStringLiteral("250"));
    TypeIntoASettingsBox();
    EXPECT_EQ(PaneText(send), QStringLiteral("stored"));
    EXPECT_EQ(Core().SendTextField(), "stored");
    EXPECT_EQ(Item<QLineEdit>(IDC_SEND_PERIOD)->text(), QStringLiteral("1000"));
    // Typing a character is not a choice from the list, so the port is neither closed nor reopened
    // by it.
    EXPECT_TRUE(LooksOpen());
}

// ---- An edit of the receive pane stays the pane's until the next pull ----

enum class PushBy { ClearSend, TypingIntoASettingsBox };

// Both ways of pushing the stored texts into the controls have to treat an edited receive pane
// alike.
class PushAfterEditTest : public TerminalDlgTest, public testing::WithParamInterface<PushBy> {};

TEST_P(PushAfterEditTest, PutsTheReceivedTextBackIntoThePane)
{
    Start();
    device.DeviceSend("rx");
    ASSERT_TRUE(PaneShows(QStringLiteral("rx")));
    Item<ui::TextView>(IDC_RECEIVE)->MoveCaretToEnd();
    TypeInto(IDC_RECEIVE, QStringLiteral("typed"));
    // So far the edit is in the pane only. No pull has run, so the core still holds "rx".
    ASSERT_EQ(ReceivePane(), QStringLiteral("rxtyped"));
    if (GetParam() == PushBy::ClearSend)
        Click(IDC_CLEAR_SEND);
    else
        TypeIntoASettingsBox();
    EXPECT_EQ(ReceivePane(), QStringLiteral("rx"));
    // The push goes one way, from the core to the pane, so the typed text is dropped and never
    // enters the store.
    EXPECT_EQ(Received(), "rx");
    // New bytes must land right after "rx". A pane that still counted the dropped text would put
    // them in the wrong place.
    device.DeviceSend("!");
    EXPECT_TRUE(PaneShows(QStringLiteral("rx!")));
    EXPECT_EQ(Received(), "rx!");
}

INSTANTIATE_TEST_SUITE_P(Table, PushAfterEditTest, testing::Values(PushBy::ClearSend, PushBy::TypingIntoASettingsBox),
                         [](const auto& info) {
                             return std::string(info.param == PushBy::ClearSend ? "ClearSend"
                                                                                : "TypingIntoASettingsBox");
                         });

// ---- Validation of the send period ----

struct PeriodCase {
    // One text for the period field and what a pull makes of it. `stored` matters for refused
    // texts as well, since some of them reach the core.
    const char* name;
    QString text;
    bool valid;
    int stored;               // the send period afterwards
    const char16_t* message;  // null when no message
};

class PeriodValidationTest : public TerminalDlgTest, public testing::WithParamInterface<PeriodCase> {};

TEST_P(PeriodValidationTest, PullsStoresAndComplains)
{
    Start();
    auto* period = Item<QLineEdit>(IDC_SEND_PERIOD);
    period->setText(GetParam().text);
    // The click turns the option off on screen before it pulls, so whether the core learned of it
    // tells how far the exchange got.
    Click(IDC_AUTO_PRIORITY);  // a pull, with 自动优先级 now off
    // A number out of range is stored before it is refused, so "0" leaves 0 behind. A text that is
    // no number leaves the 1000 from before.
    EXPECT_EQ(Core().SendPeriod(), GetParam().stored);
    if (GetParam().message) {
        EXPECT_EQ(messages->warnings, std::vector<QString>{QString::fromUtf16(GetParam().message)});
        // The exchange stopped at the period: the last check box was not read.
        EXPECT_TRUE(Core().Receiver().AutoPriority());
        TypeIntoASettingsBox();  // a push
        // The push replaces the typed text by the stored number: "99999999999" comes back as
        // 2147483647, the largest 32-bit integer, and "12a" as 1000.
        EXPECT_EQ(period->text(), QString::number(GetParam().stored));
    } else {
        EXPECT_TRUE(messages->warnings.empty());
        // With a valid period the exchange runs to its end, and the option reaches the receiver.
        EXPECT_FALSE(Core().Receiver().AutoPriority());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PeriodValidationTest,
    testing::Values(PeriodCase{"BlanksAround", QStringLiteral(" \t250 \t"), true, 250, nullptr},
                    PeriodCase{"Lowest", QStringLiteral("1"), true, 1, nullptr},
                    PeriodCase{"Highest", QStringLiteral("90000"), true, 90000, nullptr},
                    PeriodCase{"PlusSign", QStringLiteral("+20"), true, 20, nullptr},
                    PeriodCase{"Zero", QStringLiteral("0"), false, 0, u"“请填入一个在1和90000之间的整数。”"},
                    PeriodCase{"Negative", QStringLiteral("-5"), false, -5, u"“请填入一个在1和90000之间的整数。”"},
                    PeriodCase{"TooHigh", QStringLiteral("90001"), false, 90001, u"“请填入一个在1和90000之间的整数。”"},
                    PeriodCase{"Huge", QStringLiteral("99999999999"), false, 2147483647,
                               u"“请填入一个在1和90000之间的整数。”"},
                    PeriodCase{"Letters", QStringLiteral("abc"), false, 1000, u"请键入一个整数。"},
                    PeriodCase{"Empty", QString(), false, 1000, u"请键入一个整数。"},
                    PeriodCase{"TrailingLetter", QStringLiteral("12a"), false, 1000, u"请键入一个整数。"},
                    PeriodCase{"MinusZero", QStringLiteral("-0"), false, 1000, u"请键入一个整数。"},
                    PeriodCase{"Hex", QStringLiteral("0x10"), false, 1000, u"请键入一个整数。"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TerminalDlgTest, AFailedPullSelectsTheFailingField)
{
    Start();
    auto* period = Item<QLineEdit>(IDC_SEND_PERIOD);
    period->setText(QStringLiteral("abc"));
    // Any pull will do; this one starts from a control other than the field, so the focus has to
    // be moved there.
    Click(IDC_HEX_DISPLAY);
    EXPECT_EQ(messages->warnings.size(), 1u);
    // The bad text is selected whole, so the next keystroke replaces it.
    EXPECT_EQ(period->selectedText(), QStringLiteral("abc"));
    EXPECT_EQ(dlg->focusWidget(), period);
}

// ---- Receiving and display ----

TEST_F(TerminalDlgTest, BytesFromTheDeviceInBothRenderings)
{
    Start();
    device.DeviceSend("OK\r\n");
    // Control bytes appear as their hex code in brackets, so 4 bytes take 10 characters in the
    // pane while the counter says 4.
    ASSERT_TRUE(PaneShows(QStringLiteral("OK(0D)(0A)")));
    EXPECT_TRUE(StatusShows(QStringLiteral("RX:      4\tTX:      0")));
    // The switch applies to bytes that come later. The first line stays as it was drawn, and the
    // second follows it in hex.
    Click(IDC_HEX_DISPLAY);
    device.DeviceSend("OK\r\n");
    ASSERT_TRUE(PaneShows(QStringLiteral("OK(0D)(0A)4F 4B 0D 0A ")));
    EXPECT_TRUE(StatusShows(QStringLiteral("RX:      8\tTX:      0")));
    // After 10 characters of the first form and 12 of the second the caret stands at 22, the end
    // of the text.
    EXPECT_EQ(Item<ui::TextView>(IDC_RECEIVE)->CaretPosition(), Received().size());
}

// `before` is how many characters the pane holds when one more byte arrives, and `cleared` tells
// whether they are gone after it.
struct AutoClearCase {
    const char* name;
    int before;
    bool cleared;
};

class AutoClearThroughTheWindow : public TerminalDlgTest, public testing::WithParamInterface<AutoClearCase> {};

TEST_P(AutoClearThroughTheWindow, ClearsOnlyPastEighteenHundred)
{
    Start();
    Click(IDC_AUTO_CLEAR);
    const QString before(GetParam().before, QLatin1Char('a'));
    device.DeviceSend(before.toStdString());
    // The first part must be in before the next byte is sent. Otherwise both could be taken in one
    // go and the limit be tested at another length.
    ASSERT_TRUE(PaneShows(before));
    device.DeviceSend("Z");
    // The length before the new byte decides: 1800 is not past the limit and grows to 1801, while
    // 1801 is, so only "Z" is left.
    EXPECT_TRUE(PaneShows(GetParam().cleared ? QStringLiteral("Z") : before + QStringLiteral("Z")));
}

INSTANTIATE_TEST_SUITE_P(Table, AutoClearThroughTheWindow,
                         testing::Values(AutoClearCase{"At1800", 1800, false}, AutoClearCase{"At1801", 1801, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TerminalDlgTest, StoppedDisplayCountsButShowsNothing)
{
    Start();
    device.DeviceSend("ab");
    ASSERT_TRUE(PaneShows(QStringLiteral("ab")));
    Click(IDC_SHOW_TOGGLE);
    EXPECT_EQ(Item<QPushButton>(IDC_SHOW_TOGGLE)->text(), QStringLiteral("继续显示"));
    device.DeviceSend("0123456789");
    // The counter goes on while the display is stopped: 2 bytes from before and 10 now make 12.
    ASSERT_TRUE(WaitUntil([&] { return Status() == QStringLiteral("RX:     12\tTX:      0"); }));
    EXPECT_EQ(ReceivePane(), QStringLiteral("ab"));
    Click(IDC_SHOW_TOGGLE);
    EXPECT_EQ(Item<QPushButton>(IDC_SHOW_TOGGLE)->text(), QStringLiteral("停止显示"));
    // Bytes that arrived while stopped are not shown afterwards, so "c" follows "ab" directly.
    device.DeviceSend("c");
    EXPECT_TRUE(PaneShows(QStringLiteral("abc")));
}

// The device streams before and after the click; the part after it is held
// back until the pane was cleared, so the clear always lands mid-stream.
TEST_F(TerminalDlgTest, ClearingTheReceivePaneWhileDataStreamsKeepsOnlyNewData)
{
    Start();
    // 3000 numbers of five digits with a comma each make 18000 bytes. No number repeats, so a lost
    // or doubled piece cannot go unnoticed.
    std::string stream;
    for (int i = 0; i < 3000; ++i)
        stream += std::to_string(10000 + i) + ",";
    // 9000 bytes stay behind until the pane was cleared, which is the amount the pane must show at
    // the least in the end.
    const std::size_t heldBack = stream.size() / 2;
    std::atomic<bool> cleared{false};
    // Stopped and joined however the test ends.
    std::jthread feeder([&](std::stop_token stop) {
        for (std::size_t i = 0; i < stream.size() && !stop.stop_requested(); i += 60) {
            // The feeder stops at byte 9000 until it is let go. It also watches for the stop
            // request, so that a failed assertion does not leave the join waiting for ever.
            while (i >= stream.size() - heldBack && !cleared.load() && !stop.stop_requested())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            device.DeviceSend(stream.substr(i, 60));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // More than 3000 characters are on show before the click, so the clear has something to
    // remove.
    ASSERT_TRUE(WaitUntil([&] { return ReceivePane().size() > 3000; }));
    Click(IDC_CLEAR_RECEIVE);
    // Read before the feeder is released. The pane need not be empty, but it must have lost what
    // it showed.
    const QString atClear = ReceivePane();
    cleared = true;
    EXPECT_LT(atClear.size(), 3000);
    // Counting goes on across the clear, so the full length of the stream is the sign that every
    // byte has arrived.
    ASSERT_TRUE(WaitUntil([&] { return Core().Model().RxCount() == static_cast<std::int64_t>(stream.size()); },
                          std::chrono::seconds(60)));
    // Every byte is stored now: the pane catches up at its next refresh.
    ASSERT_TRUE(WaitUntil([&] { return ReceivePane().toStdString() == Received(); }));
    const QString shown = ReceivePane();
    // At least the 9000 bytes sent after the clear are there, and not all 18000, since the shown
    // part was removed.
    EXPECT_GE(shown.size(), static_cast<qsizetype>(heldBack));
    EXPECT_LT(shown.size(), static_cast<qsizetype>(stream.size()));
    // What is shown must be an unbroken tail of the stream: nothing missing, doubled or out of
    // order after the clear.
    EXPECT_TRUE(QString::fromStdString(stream).endsWith(shown));
}

TEST_F(TerminalDlgTest, ClearCountersThenTheNextReceiveRewritesTheStatus)
{
    Start();
    device.DeviceSend("abc");
    ASSERT_TRUE(PaneShows(QStringLiteral("abc")));
    Click(IDC_CLEAR_COUNTERS);
    // The clear writes its own text at once, RX first and with two tabs. The next receive puts the
    // padded layout back and counts from zero.
    EXPECT_EQ(Status(), QStringLiteral("RX:  0\t\tTX:  0"));
    device.DeviceSend("de");
    EXPECT_TRUE(WaitUntil([&] { return Status() == QStringLiteral("RX:      2\tTX:      0"); }));
}

TEST_F(TerminalDlgTest, APullNeverLosesBytesThePaneHasNotShown)
{
    Start();
    device.DeviceSend("12345");
    // Waits without events, so the bytes are in the core while the refresh of the pane is still
    // queued.
    ASSERT_TRUE(HoldsWithoutEvents([&] { return Core().Model().RxCount() == 5; }));
    // Makes sure the test is about what it claims: the pane is empty while five bytes wait.
    ASSERT_EQ(ReceivePane(), QString()) << "the pane was refreshed before the pull";
    // A plain copy of the empty pane into the core would wipe out the five bytes. The pull has to
    // bring them into the pane instead.
    Click(IDC_AUTO_PRIORITY);  // a pull
    EXPECT_EQ(Received(), "12345");
    EXPECT_EQ(ReceivePane(), QStringLiteral("12345"));
}

// Bytes received after the user's edit but not shown yet go after the edit,
// and RX counts them and nothing the user typed.
TEST_F(TerminalDlgTest, APullKeepsBytesNotShownYetAfterAnEdit)
{
    Start();
    device.DeviceSend("AB");
    ASSERT_TRUE(PaneShows(QStringLiteral("AB")));
    Item<ui::TextView>(IDC_RECEIVE)->MoveCaretToEnd();
    TypeInto(IDC_RECEIVE, QStringLiteral("typed"));
    device.DeviceSend("CD");
    ASSERT_TRUE(HoldsWithoutEvents([&] { return Core().Model().RxCount() == 4; }));
    // The state under test: the pane holds an edit the core does not know, and the core holds "CD"
    // which the pane does not know.
    ASSERT_EQ(ReceivePane(), QStringLiteral("ABtyped"));
    Click(IDC_AUTO_PRIORITY);  // a pull
    EXPECT_EQ(Received(), "ABtypedCD");
    EXPECT_EQ(ReceivePane(), QStringLiteral("ABtypedCD"));
    EXPECT_TRUE(StatusShows(QStringLiteral("RX:      4\tTX:      0")));
    // After the merge, pane and core agree again, and the next byte has to be appended to both at
    // the same place.
    device.DeviceSend("E");
    EXPECT_TRUE(PaneShows(QStringLiteral("ABtypedCDE")));
    EXPECT_EQ(Received(), "ABtypedCDE");
    EXPECT_TRUE(StatusShows(QStringLiteral("RX:      5\tTX:      0")));
}

TEST_F(TerminalDlgTest, AnEditedReceivePaneIsPulledAsCodePageBytes)
{
    Start();
    Item<ui::TextView>(IDC_RECEIVE)->MoveCaretToEnd();
    TypeInto(IDC_RECEIVE, QStringLiteral("中"));
    EXPECT_EQ(Received(), "") << "not pulled yet";
    Pull();
    // The pull encodes 中 in the Chinese code page as the two bytes D6 D0, not as the three it
    // takes in UTF-8.
    EXPECT_EQ(Received(), "\xD6\xD0");
}

// The pane edits the received text in place: pulls while bytes stream in keep
// both the user's edit and every byte received, in order, and RX counts the
// bytes received only.
TEST_F(TerminalDlgTest, PullsAfterAnEditWhileBytesArriveLoseNothing)
{
    Start();
    device.DeviceSend("first");
    ASSERT_TRUE(PaneShows(QStringLiteral("first")));
    auto* pane = Item<ui::TextView>(IDC_RECEIVE);
    pane->setFocus();
    // Ctrl+Home puts the caret before "first", so the edit sits at the start while new bytes go to
    // the end.
    QKeyEvent home(QEvent::KeyPress, Qt::Key_Home, Qt::ControlModifier);
    QCoreApplication::sendEvent(pane, &home);
    TypeInto(IDC_RECEIVE, QStringLiteral("中"));
    std::string stream;
    for (int i = 0; i < 2000; ++i)
        stream += std::to_string(i) + ",";
    // Set by the feeder when all is sent and read by the loop below, so it has to be atomic.
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        for (std::size_t i = 0; i < stream.size(); i += 50) {
            device.DeviceSend(stream.substr(i, 50));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        done = true;
    });
    int pulls = 0;
    // Pulls and deliveries now overlap freely, and each pull may find bytes the pane has not shown
    // yet.
    while (!done) {
        Pull();
        ++pulls;
        // Up to 5 milliseconds of events between pulls let the pane refresh, so pulls also meet a
        // half-updated pane.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // Joined before the first assertion after it, because leaving the test with a joinable
    // std::thread would end the program.
    feeder.join();
    // "first" has 5 bytes and the stream 8890, so 8895 in all. The two bytes typed by the user are
    // not received and do not count.
    const auto total = static_cast<std::int64_t>(5 + stream.size());
    ASSERT_TRUE(WaitUntil([&] { return Core().Model().RxCount() == total; }));
    Pull();
    EXPECT_GT(pulls, 1);
    // The literal is split because a hex escape takes every hex digit that follows, and the "f" of
    // "first" would become part of \xD0.
    EXPECT_EQ(Received(), "\xD6\xD0"
                          "first" +
                              stream);
    EXPECT_EQ(ReceivePane(), QStringLiteral("中first") + QString::fromStdString(stream));
    EXPECT_TRUE(WaitUntil([&] { return Status().toStdString() == datapath::FormatCounters(total, 0); }))
        << Status().toStdString();
}

TEST_F(TerminalDlgTest, TabLeavesTheReceivePaneBothWays)
{
    Start();
    dlg->activateWindow();
    // QApplication reports a focus widget only for an active window, so the test waits for that
    // before it moves the focus.
    ASSERT_TRUE(WaitUntil([&] { return dlg->isActiveWindow(); }));
    auto* pane = Item<ui::TextView>(IDC_RECEIVE);
    pane->setFocus();
    QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    QCoreApplication::sendEvent(pane, &tab);
    EXPECT_EQ(QApplication::focusWidget(), Item(IDC_SEND));
    pane->setFocus();
    // Shift+Tab arrives as a key of its own, Key_Backtab, so it needs its own handling in the
    // pane.
    QKeyEvent backtab(QEvent::KeyPress, Qt::Key_Backtab, Qt::ShiftModifier);
    QCoreApplication::sendEvent(pane, &backtab);
    EXPECT_EQ(QApplication::focusWidget(), Item(IDC_SAVE_RECEIVED));
    // The pull shows that neither key left a tab character in the pane: the stored text is still
    // empty.
    Pull();
    EXPECT_EQ(Received(), "");
}

// ---- Priority ----

TEST_F(TerminalDlgTest, PriorityFollowsTrafficSendsAndTheOption)
{
    Start();
    // The port has just been opened and nothing has arrived, which is a step below normal.
    EXPECT_EQ(Core().Receiver().CurrentPriority(), Priority::BelowNormal);
    device.DeviceSend("x");
    ASSERT_TRUE(WaitUntil([&] { return Core().Receiver().CurrentPriority() == Priority::Normal; }));
    // Quiet time passes a second at a time until the receiver has seen enough of it.
    ASSERT_TRUE(WaitUntil([&] {
        // The clock is moved on every turn, because the receiver may take notice of the quiet only
        // after some of the advances.
        clock.Advance(std::chrono::seconds(1));
        return Core().Receiver().CurrentPriority() == Priority::Lowest;
    }));
    Click(IDC_SEND_BUTTON);
    // Checked right after the click without waiting, so the send itself must raise the priority.
    EXPECT_EQ(Core().Receiver().CurrentPriority(), Priority::AboveNormal);
    Click(IDC_AUTO_PRIORITY);  // off: the shared option handler sets normal
    EXPECT_EQ(Core().Receiver().CurrentPriority(), Priority::Normal);
    // With the option off, neither a send nor another pull may change the priority, which stays at
    // normal.
    Click(IDC_SEND_BUTTON);
    Click(IDC_HEX_DISPLAY);
    EXPECT_EQ(Core().Receiver().CurrentPriority(), Priority::Normal);
}

// ---- A device that goes away ----

TEST_F(TerminalDlgTest, ADeviceThatHangsUpShowsThePortClosed)
{
    Start();
    device.DeviceSend("last");
    // The text has to be on show before the hang-up, so that the check at the end is about keeping
    // it and not about a race.
    ASSERT_TRUE(PaneShows(QStringLiteral("last")));
    // Closing the master is a hang-up for the other end, which is how a pulled-out adapter looks
    // to the port.
    device.CloseMaster();
    ASSERT_TRUE(WaitUntil([&] { return LooksClosed(); }));
    EXPECT_TRUE(Settled());
    EXPECT_FALSE(Core().Receiver().IsRunning());
    EXPECT_FALSE(Core().Link().IsOpen());
    EXPECT_EQ(ReceivePane(), QStringLiteral("last"));
    // The reason goes to the lamp's description, so a screen reader tells more than that the port
    // is closed.
    EXPECT_THAT(Item<QLabel>(IDC_PORT_STATE)->accessibleDescription().toStdString(), HasSubstr("设备已断开"));
}

// ---- Coming back after an unplug ----

// COM1 reached through a link in a folder, as through /dev/serial/by-id: the
// test pulls the device out by hanging up its pseudo-terminal and removing the
// link, and plugs one back in by making the link again. Whether a device that
// comes back is reopened is the port's state machine's rule (tested with it);
// here only a running watch can reopen it, so each case checks the watch.
class ReplugTest : public TerminalDlgTest {
protected:
    ReplugTest()
    {
        // The members below are already built when this body runs, so the link's path is known.
        // Start() comes later and takes the changed COM1.
        com1 = linkPath;
        PlugIn(device);
    }
    // create_symlink() throws when the link exists, so a device has to be unplugged before the
    // next one is plugged in.
    void PlugIn(const PtyPair& pty) { std::filesystem::create_symlink(pty.SlavePath(), linkPath); }
    void Unplug(PtyPair& pty)
    {
        // The hang-up comes first, so the port loses a device it has open, and then the name
        // disappears from the folder.
        pty.CloseMaster();
        std::filesystem::remove(linkPath);
    }
    // Pulls the device out and waits until the window shows it and waits for it.
    void UnplugAndWait()
    {
        Unplug(device);
        // The look changes and the wait for the device begins. Both must hold, or a device plugged
        // in too early would not test the watch.
        ASSERT_TRUE(WaitUntil([&] { return LooksClosed() && Core().WaitingForDevice(); }));
    }

    FakeTree tree;
    // Must stay below `tree`, since members are built in the order they are declared and the path
    // lies inside that tree.
    std::string linkPath = tree.Dev("ttyUSB0");
};

TEST_F(ReplugTest, TheDeviceIsReopenedWithItsSettingsAndTextAndCountersStay)
{
    Start();
    Choose(IDC_BAUD, 12);  // 115200
    ASSERT_TRUE(LooksOpen());
    device.DeviceSend("before");
    ASSERT_TRUE(PaneShows(QStringLiteral("before")));

    UnplugAndWait();
    EXPECT_THAT(Core().PortReason(), HasSubstr("设备已断开"));
    EXPECT_FALSE(Core().Receiver().IsRunning());
    // A new pseudo-terminal has another slave path, and only the link's name is the same. The port
    // must come back by the name it was given.
    PtyPair replugged;
    PlugIn(replugged);

    // No click here: the watch alone has to notice the link and open the port.
    ASSERT_TRUE(WaitUntil([&] { return LooksOpen(); }));
    EXPECT_FALSE(Core().WaitingForDevice());
    EXPECT_TRUE(Core().Receiver().IsRunning());
    EXPECT_EQ(Core().PortReason(), "");
    TtySettings settings;
    // Read from the new device, which has never been set before, so 115200 can only come from the
    // reopening.
    ASSERT_TRUE(ReadTtySettings(replugged.Master(), settings));
    EXPECT_EQ(settings.outputBaud, 115200u);
    replugged.DeviceSend("after");
    EXPECT_TRUE(PaneShows(QStringLiteral("beforeafter")));
    // "before" has 6 bytes and "after" 5. The counter carries over to the new device and shows 11.
    EXPECT_TRUE(StatusShows(QStringLiteral("RX:     11\tTX:      0")));
}

TEST_F(ReplugTest, ADeviceThatComesBackAfterTheUsersCloseStaysClosed)
{
    Start();
    // Closed by the user while the device is still there, so its later going and coming is no
    // concern of the port.
    ClickOpenClose();
    ASSERT_TRUE(LooksClosed());
    Unplug(device);
    PtyPair replugged;
    PlugIn(replugged);
    // Lets through anything a watch might have posted before the window is checked.
    QCoreApplication::processEvents();
    EXPECT_FALSE(Core().WaitingForDevice());
    EXPECT_TRUE(LooksClosed());
    EXPECT_FALSE(Core().Link().IsOpen());
}

TEST_F(ReplugTest, AFailedOpenOfTheSameDeviceKeepsWaitingForIt)
{
    Start();
    UnplugAndWait();
    // This open has to fail, but it asks for the same port as before, so the wait for the device
    // goes on.
    ClickOpenClose();  // the device is not back yet
    ASSERT_TRUE(LooksClosed());
    EXPECT_TRUE(Core().WaitingForDevice());

    PtyPair replugged;
    PlugIn(replugged);
    EXPECT_TRUE(WaitUntil([&] { return LooksOpen(); }));
}

TEST_F(ReplugTest, PickingAnotherPortEndsTheWait)
{
    Start();
    UnplugAndWait();
    // The choice of another port replaces the one waited for. That COM2 cannot be opened does not
    // bring the old wait back.
    Choose(IDC_PORT, 1);  // COM2: nothing there
    ASSERT_TRUE(LooksClosed());
    EXPECT_FALSE(Core().WaitingForDevice());
    EXPECT_THAT(Core().PortReason(), HasSubstr("COM2"));

    PtyPair replugged;
    // The first device returns here, and the window must take no notice.
    PlugIn(replugged);
    QCoreApplication::processEvents();
    EXPECT_TRUE(LooksClosed());
    EXPECT_FALSE(Core().WaitingForDevice());
}

TEST_F(ReplugTest, EndingTheWindowEndsTheWait)
{
    Start();
    UnplugAndWait();
    // A wait left running could open a port for a window that has ended.
    dlg->reject();
    EXPECT_FALSE(Core().WaitingForDevice());
}

// ---- Which device each port is ----

std::optional<std::string> NoVariables(const std::string&) { return std::nullopt; }

// The list keeps a tooltip for each port, apart from the one on the box itself, which is that of
// the selected port.
QString PortTip(QComboBox* ports, int index) { return ports->itemData(index, Qt::ToolTipRole).toString(); }

TEST_F(TerminalDlgTest, AnAdapterIsCom1OnAMachineWithoutUartsAndTheTooltipsSaySo)
{
    FakeTree tree;
    // The serial nodes exist by name, but without hardware they must not take up a COM number, so
    // COM1 stays free for the adapter.
    for (int n = 0; n < 4; ++n)
        tree.AddUart("ttyS" + std::to_string(n), 0);  // nodes without hardware behind them
    Start(serial::PortMap(tree.Root(), NoVariables));
    auto* ports = Item<QComboBox>(IDC_PORT);
    // Checked before the adapter is added, to show that the tooltip later on is a new answer.
    EXPECT_EQ(PortTip(ports, 0), QStringLiteral("COM1: no serial device"));
    ASSERT_TRUE(LooksClosed());
    EXPECT_THAT(Core().PortReason(), HasSubstr("COM1 has no device behind it"));

    // Plugged in after start-up: pointing at the box shows it, and it opens.
    tree.AddAdapter(
        {"ttyUSB0", "usb-FTDI_FT232R_USB_UART_A1-if00-port0", "FTDI", "FT232R USB UART", device.SlavePath()});
    const QString adapter = QString::fromStdString("COM1: " + tree.Dev("ttyUSB0") + ", FTDI FT232R USB UART");
    // The tooltip event is what Qt sends when the pointer rests on the box. Here it starts the new
    // lookup.
    QHelpEvent hover(QEvent::ToolTip, QPoint(2, 2), ports->mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(ports, &hover);
    // The devices are looked up off the window's thread; the tooltips follow the answer.
    EXPECT_TRUE(WaitUntil([&] { return ports->toolTip() == adapter; })) << ports->toolTip().toStdString();
    EXPECT_EQ(PortTip(ports, 0), adapter);
    EXPECT_EQ(PortTip(ports, 1), QStringLiteral("COM2: no serial device"));

    // The tooltip only tells of the device. The port was closed after start-up and opens on the
    // user's click.
    ClickOpenClose();
    ASSERT_TRUE(LooksOpen());
    device.DeviceSend("OK");
    EXPECT_TRUE(PaneShows(QStringLiteral("OK")));
}

// What a user does: COM3 named in the ports file as a port on ser2net,
// picked in the window; bytes go both ways and a rate chosen in the window
// reaches the server's device.
TEST_F(TerminalDlgTest, APortOnASerialServerNamedInThePortsFile)
{
    // A missing server fails the test and does not skip it, so the coverage cannot vanish without
    // notice.
    ASSERT_TRUE(Ser2netServer::Installed()) << "ser2net is missing: scripts/deps.sh installs it";
    PtyPair serverDevice;
    Ser2netServer server(serverDevice.SlavePath(), Ser2netServer::Accepter::Rfc2217);
    ASSERT_TRUE(server.Running());
    // A folder of its own: the suite runs at two pixel ratios at once.
    const TempFolder temp("tarvik-dlg-ports");
    const std::filesystem::path& folder = temp.Path();
    // The unnamed stream is destroyed at the end of this statement, so the file is written and
    // closed before Start() reads it.
    std::ofstream(folder / "ports.conf") << "# the rack\nCOM3 = " << server.Url() << "\n";
    Start(serial::PortMap(
        "/nonexistent/tarvik-test-root", [](const std::string&) { return std::optional<std::string>(); },
        folder / "ports.conf"));
    // Index 2 is COM3, the only port the file names.
    Choose(IDC_PORT, 2);
    ASSERT_TRUE(LooksOpen()) << Core().PortReason();

    serverDevice.DeviceSend("hello");
    EXPECT_TRUE(PaneShows(QStringLiteral("hello")));
    // Looked up by its text, so this test does not depend on the order of the rates.
    const int rate = Item<QComboBox>(IDC_BAUD)->findText(QStringLiteral("115200"));
    ASSERT_GE(rate, 0);
    Choose(IDC_BAUD, rate);
    ASSERT_TRUE(LooksOpen()) << Core().PortReason();
    TtySettings tty;
    // Read at the server's own device: the rate has gone from the window through the network to
    // the far end.
    ASSERT_TRUE(ReadTtySettings(serverDevice.Master(), tty));
    EXPECT_EQ(tty.outputBaud, 115200u);
    // The bracket form stands for one byte when sending too, so the six characters become the
    // three bytes A, T and carriage return.
    TypeOver(Item<ui::TextView>(IDC_SEND), QStringLiteral("AT(0D)"));
    Click(IDC_SEND_BUTTON);
    EXPECT_EQ(serverDevice.DeviceReceive(3), "AT\r");
}

TEST_F(TerminalDlgTest, ThePortBoxTooltipFollowsTheSelectedPort)
{
    Start();
    auto* ports = Item<QComboBox>(IDC_PORT);
    // The tooltip names the variable the path came from, so a user can see why COM1 is this
    // device.
    EXPECT_EQ(ports->toolTip(), QString::fromStdString("COM1: " + device.SlavePath() + " (TARVIK_COM1)"));
    // COM3 has no device and the open fails. The tooltip must still move on to the port that is
    // selected.
    Choose(IDC_PORT, 2);
    EXPECT_EQ(ports->toolTip(), QStringLiteral("COM3: /nonexistent/tarvik-com3 (TARVIK_COM3)"));
}

TEST_F(TerminalDlgTest, PortsFromThePortsFileAreToldAndALineLeftOutIsOnTheGreenLamp)
{
    FakeTree tree;  // no devices: every port but COM1 comes from the file or from nothing
    const std::filesystem::path file = tree.Root() / "ports.conf";
    // The third line names a port past COM8. It has to be reported with its line number while the
    // two lines before it stay in force.
    std::ofstream(file) << "COM3 = rfc2217://127.0.0.1:2000\nCOM4 = tcp://rack-7.lab:4001\nCOM9 = /dev/ttyUSB0\n";
    // A local copy for the lookup to capture by value, so the lookup keeps no pointer to the
    // fixture.
    const std::string com1Path = com1;
    Start(serial::PortMap(
        tree.Root(),
        [com1Path](const std::string& variable) -> std::optional<std::string> {
            // Answers for COM1 only; the other ports have to come from the file or stay without a
            // device.
            return variable == "TARVIK_COM1" ? std::optional(com1Path) : std::nullopt;
        },
        file));
    auto* ports = Item<QComboBox>(IDC_PORT);
    EXPECT_EQ(PortTip(ports, 2), QStringLiteral("COM3: rfc2217://127.0.0.1:2000 (ports.conf)"));
    EXPECT_EQ(PortTip(ports, 3), QStringLiteral("COM4: tcp://rack-7.lab:4001 (ports.conf)"));
    EXPECT_EQ(PortTip(ports, 4), QStringLiteral("COM5: no serial device"));

    // The lamp and the button are those of an open port; the lamp also tells of the line left out.
    ASSERT_TRUE(LooksOpen());
    const QString problem =
        QString::fromStdString(file.string() + ":3: \"COM9\" is not a port: the ports are COM1 to COM8 (line ignored)");
    auto* lamp = Item<QLabel>(IDC_PORT_STATE);
    // The description holds the whole text, the tooltip below the shortened form of the same text.
    EXPECT_EQ(lamp->accessibleDescription(), problem);
    EXPECT_EQ(lamp->toolTip(), ui::ElidedToolTip(problem));
}

TEST_F(TerminalDlgTest, ALongReasonIsCutInTheTooltipsAndKeptInFull)
{
    // Far longer than any screen is wide, so the cut cannot be missed.
    const std::string longPath = "/nonexistent/" + std::string(5000, 'x');
    // The capture must begin before Start(), because the reason is written to standard error while
    // the first open fails.
    testing::internal::CaptureStderr();
    Start(PortsWithCom1(longPath));
    const std::string standardError = testing::internal::GetCapturedStderr();

    const std::string reason = Core().Link().LastError();
    ASSERT_THAT(reason, HasSubstr(longPath));
    EXPECT_EQ(Core().PortReason(), reason);
    EXPECT_THAT(standardError, HasSubstr("tarvik: " + reason + "\n"));

    const QFontMetrics metrics(QToolTip::font());
    // The limit is a width and not a number of characters: 100 average characters in the font
    // tooltips are drawn with.
    const int widest = 100 * metrics.averageCharWidth();
    auto* lamp = Item<QLabel>(IDC_PORT_STATE);
    EXPECT_LE(metrics.horizontalAdvance(lamp->toolTip()), widest);
    EXPECT_TRUE(lamp->toolTip().startsWith(QStringLiteral("COM1 (/nonexistent/xxx")));
    // The last 12 characters survive along with the beginning, so the cut is in the middle and the
    // system's reason at the end stays readable.
    EXPECT_TRUE(lamp->toolTip().endsWith(QString::fromStdString(reason.substr(reason.size() - 12))));
    EXPECT_EQ(lamp->accessibleDescription().toStdString(), reason);

    auto* ports = Item<QComboBox>(IDC_PORT);
    EXPECT_LE(metrics.horizontalAdvance(PortTip(ports, 0)), widest);
    EXPECT_LE(metrics.horizontalAdvance(ports->toolTip()), widest);
    // The list item keeps its full text for a screen reader, to which the width does not matter.
    EXPECT_EQ(ports->itemData(0, Qt::AccessibleDescriptionRole).toString().toStdString(),
              "COM1: " + longPath + " (TARVIK_COM1)");
}

// ---- About ----

TEST_F(TerminalDlgTest, ReceptionGoesOnBehindTheAboutBox)
{
    Start();
    ModalCloser closer;
    bool shownWhileOpen = false;
    // Runs while the box is up, so the wait in it shows that bytes still reach the pane behind a
    // modal box.
    closer.WhileOpen([&] {
        device.DeviceSend("ping");
        shownWhileOpen = WaitUntil([&] { return ReceivePane() == QStringLiteral("ping"); });
    });
    OpenBackgroundMenu(dlg.get(), [](QMenu* menu) {
        // About is the last item of the menu. Enter on it opens the box, and `closer` shuts it, so
        // the call below returns.
        menu->setActiveAction(menu->actions().last());
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QCoreApplication::sendEvent(menu, &enter);
    });
    EXPECT_TRUE(closer.Closed());
    EXPECT_EQ(closer.ClassName(), QStringLiteral("ui::CAboutBox"));
    EXPECT_TRUE(shownWhileOpen);
}

TEST_F(TerminalDlgTest, TheBackgroundMenuOffersAboutBelowASeparator)
{
    Start();
    // The checks sit in the callback and would pass unseen if no menu came up. This flag turns
    // that into a failure.
    bool shown = false;
    OpenBackgroundMenu(dlg.get(), [&](QMenu* menu) {
        shown = true;
        const auto actions = menu->actions();
        EXPECT_EQ(actions.size(), 2);
        EXPECT_TRUE(actions.at(0)->isSeparator());
        EXPECT_EQ(actions.at(1)->text(), QStringLiteral("关于 Tarvik(&A)..."));
        // The menu has to be closed here, or its own loop would keep the test waiting.
        menu->close();
    });
    EXPECT_TRUE(shown);
}

// The licence goes in a tooltip: the box's own texts stay those of its template.
// ---- Zooming the panes ----

struct ZoomStepCase {
    // One step of the zoom from `pixels`. `usual` is the size a reset goes back to and plays no
    // part in a step in or out.
    const char* name;
    int pixels;
    ui::TextView::Zoom zoom;
    int usual;
    int next;
};

class ZoomStepTable : public testing::TestWithParam<ZoomStepCase> {};

TEST_P(ZoomStepTable, GoesToTheNextStepAndStaysWithin8And48)
{
    const auto [name, pixels, zoom, usual, next] = GetParam();
    // The rule is tested as a plain function, without a window. The fixture below checks that the
    // panes follow it.
    EXPECT_EQ(ui::PaneZoom::Next(pixels, zoom, usual), next);
}

using Zoom = ui::TextView::Zoom;

// Sizes off the ladder go to the nearest step in the direction asked, so 15 becomes 16 or 14.
// Below the ladder, zooming out leaves 6 as it is and does not raise it to 8.
INSTANTIATE_TEST_SUITE_P(Table, ZoomStepTable,
                         testing::Values(ZoomStepCase{"InByAPixelAtSmallSizes", 12, Zoom::In, 12, 13},
                                         ZoomStepCase{"OutByAPixelAtSmallSizes", 12, Zoom::Out, 12, 11},
                                         ZoomStepCase{"InByMoreAtLargeSizes", 28, Zoom::In, 12, 32},
                                         ZoomStepCase{"InStopsAt48", 48, Zoom::In, 12, 48},
                                         ZoomStepCase{"OutStopsAt8", 8, Zoom::Out, 12, 8},
                                         ZoomStepCase{"InFromBetweenStepsToTheNextAbove", 15, Zoom::In, 15, 16},
                                         ZoomStepCase{"OutFromBetweenStepsToTheNextBelow", 15, Zoom::Out, 15, 14},
                                         ZoomStepCase{"InFromBelowTheLadderTo8", 6, Zoom::In, 6, 8},
                                         ZoomStepCase{"OutFromBelowTheLadderStays", 6, Zoom::Out, 6, 6},
                                         ZoomStepCase{"OutFromAboveTheLadderTo48", 60, Zoom::Out, 60, 48},
                                         ZoomStepCase{"ResetGoesToTheUsualSize", 40, Zoom::Reset, 12, 12}),
                         [](const auto& info) { return std::string(info.param.name); });

class ZoomDlgTest : public TerminalDlgTest {
protected:
    ui::TextView* Receive() { return Item<ui::TextView>(IDC_RECEIVE); }
    ui::TextView* Send() { return Item<ui::TextView>(IDC_SEND); }
    // Both panes' text size, when they agree; 0 when they do not.
    int PanesPixels()
    {
        const int receive = Receive()->TextPixelSize();
        // 0 is no size a pane can have, so one comparison checks both the size and that the panes
        // agree.
        return receive == Send()->TextPixelSize() ? receive : 0;
    }
    void CtrlWheel(ui::TextView* pane, int angle)
    {
        const QPointF at(10, 10);
        // An angle of 120 is one notch of a usual wheel, so 240 asks for two steps in one event.
        QWheelEvent wheel(at, pane->viewport()->mapToGlobal(at), QPoint(), QPoint(0, angle), Qt::NoButton,
                          Qt::ControlModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(pane->viewport(), &wheel);
    }
    // Every control's font and place, of all that are shown: what a zoom must
    // leave as it is.
    std::vector<std::string> Controls()
    {
        // Takes in children at every depth, the two panes among them, so a zoom that changed a
        // pane's own font() or size would also show up.
        std::vector<std::string> controls;
        for (const QWidget* control : dlg->findChildren<QWidget*>())
            if (control->isVisible())
                controls.push_back(QStringLiteral("%1 %2 %3,%4 %5x%6")
                                       .arg(control->objectName(), control->font().toString())
                                       .arg(control->x())
                                       .arg(control->y())
                                       .arg(control->width())
                                       .arg(control->height())
                                       .toStdString());
        return controls;
    }
    // Both panes as they are painted, without a caret.
    std::pair<QImage, QImage> Painted()
    {
        // The focus goes to 确定, since a caret in a pane might be in its visible phase in one
        // picture and not in the other.
        Item(IDOK_BUTTON)->setFocus();
        return {Receive()->viewport()->grab().toImage(), Send()->viewport()->grab().toImage()};
    }
};

// A key or the wheel in either pane zooms both, by the ladder's steps and
// within 8 to 48 pixels; nothing else in the window changes, and Ctrl+0 gives
// back the panes exactly as they were painted at the usual size.
TEST_F(ZoomDlgTest, BothPanesZoomTogetherFromEitherAndNothingElseChanges)
{
    Start();
    device.DeviceSend("Zoom-me-and-wrap-me-again-at-another-size-of-text.");
    ASSERT_TRUE(PaneShows(QStringLiteral("Zoom-me-and-wrap-me-again-at-another-size-of-text.")));
    TypeInto(IDC_SEND, QStringLiteral("send this"));
    // The real pixel size of the font in use, which need not be what the font was asked for.
    const int usual = QFontInfo(dlg->font()).pixelSize();
    ASSERT_EQ(PanesPixels(), usual) << "the panes start in the dialog's font";
    // The snapshots are taken after the text is in and before the first zoom, to be compared with
    // the end state.
    const std::vector<std::string> controls = Controls();
    const auto painted = Painted();
    const std::string received = Received();

    QTest::keyClick(Receive(), Qt::Key_Equal, Qt::ControlModifier);
    const int larger = ui::PaneZoom::Next(usual, Zoom::In, usual);
    EXPECT_EQ(PanesPixels(), larger);
    // Two steps out from one step above the usual size end one step below it, from the other pane
    // than the step in.
    QTest::keyClick(Send(), Qt::Key_Minus, Qt::ControlModifier);
    QTest::keyClick(Send(), Qt::Key_Minus, Qt::ControlModifier);
    EXPECT_EQ(PanesPixels(), ui::PaneZoom::Next(usual, Zoom::Out, usual));
    CtrlWheel(Send(), 120);
    EXPECT_EQ(PanesPixels(), usual);
    // Two notches at once must count as two steps: usual to `larger`, and on to the next one.
    CtrlWheel(Receive(), 240);
    EXPECT_EQ(PanesPixels(), ui::PaneZoom::Next(larger, Zoom::In, usual));
    // From 48 down to 8 are 40 pixels and a step is at least one, so 40 presses reach the end from
    // anywhere. The surplus ones check that it holds.
    for (int i = 0; i < 40; ++i)
        QTest::keyClick(Receive(), Qt::Key_Minus, Qt::ControlModifier);
    EXPECT_EQ(PanesPixels(), ui::PaneZoom::kSmallestPixels);
    // Plus with Shift held, as it is typed on keyboards where plus shares a key with the equals
    // sign.
    for (int i = 0; i < 40; ++i)
        QTest::keyClick(Send(), Qt::Key_Plus, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(PanesPixels(), ui::PaneZoom::kLargestPixels);
    EXPECT_THAT(Controls(), testing::ElementsAreArray(controls));
    EXPECT_EQ(Received(), received);
    EXPECT_EQ(PaneText(Send()), QStringLiteral("send this"));

    QTest::keyClick(Receive(), Qt::Key_0, Qt::ControlModifier);
    EXPECT_EQ(PanesPixels(), usual);
    // Compares the pixels, so a different wrapping or scroll position left over from the zoom
    // would be found.
    EXPECT_EQ(Painted(), painted);
}

// The zoom holds while the program runs; a new window starts at the usual size.
TEST_F(ZoomDlgTest, ANewWindowStartsAtTheUsualSize)
{
    Start();
    const int usual = PanesPixels();
    QTest::keyClick(Receive(), Qt::Key_Equal, Qt::ControlModifier);
    ASSERT_NE(PanesPixels(), usual);
    // The first window has to be gone before another is started, so nothing of its zoom can be
    // passed on directly.
    dlg.reset();
    Start();
    EXPECT_EQ(PanesPixels(), usual);
}

// ---- Icons at any pixel density ----

struct IconDensityCase {
    // An icon and a screen's pixel ratio. Fractions are allowed, as 1.5 is a common setting.
    const char* name;
    int id;
    qreal ratio;
};

class IconDensityTable : public testing::TestWithParam<IconDensityCase> {};

// On a screen of ratio 2 an icon of 32 pixels is 64 device pixels drawn from
// its vector image, exactly as the image drawn at 64 pixels: not the 32-pixel
// drawing scaled up and blurred.
TEST_P(IconDensityTable, IsDrawnWithTheScreensDevicePixels)
{
    const auto [name, id, ratio] = GetParam();
    // 32 × 2 = 64, 32 × 1.5 = 48 and 32 × 3 = 96, all whole, so the conversion to int cuts nothing
    // off.
    const int devicePixels = static_cast<int>(32 * ratio);
    const QPixmap sharp = ui::IconPixmap(id, 32, ratio);
    EXPECT_EQ(sharp.devicePixelRatio(), ratio);
    EXPECT_EQ(sharp.size(), QSize(devicePixels, devicePixels));
    QImage shown = sharp.toImage();
    // Set to ratio 1 to match the plain drawing it is compared with, which was asked for in device
    // pixels directly.
    shown.setDevicePixelRatio(1);
    EXPECT_EQ(shown, ui::IconPixmap(id, devicePixels).toImage());
    const QImage scaledUp = ui::IconPixmap(id, 32).toImage().scaled(devicePixels, devicePixels, Qt::IgnoreAspectRatio,
                                                                    Qt::SmoothTransformation);
    // Brought to the same format first. Otherwise the images could differ by format alone and the
    // check would pass for a blurred icon.
    EXPECT_NE(shown, scaledUp.convertToFormat(shown.format()));
}

INSTANTIATE_TEST_SUITE_P(Table, IconDensityTable,
                         testing::Values(IconDensityCase{"OpenLampAt2", IDI_PORT_OPEN, 2.0},
                                         IconDensityCase{"ClosedLampAt2", IDI_PORT_CLOSED, 2.0},
                                         IconDensityCase{"ClosedLampAt1_5", IDI_PORT_CLOSED, 1.5},
                                         IconDensityCase{"ConnectorAt3", IDR_MAINFRAME, 3.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AboutBox, KeepsItsTextsAndTellsTheLicenceOnTheNoticeLine)
{
    ui::CAboutBox about;
    QStringList shown;
    QString licence;
    for (const QLabel* label : about.findChildren<QLabel*>()) {
        if (!label->text().isEmpty())
            shown << label->text();
        if (!label->toolTip().isEmpty()) {
            // Only one label may carry a tooltip, and a second one would silently replace the text
            // kept here.
            EXPECT_TRUE(licence.isEmpty()) << "a second tooltip: " << label->toolTip().toStdString();
            licence = label->toolTip();
            // The notice is found by its place in the template, so an entry inserted before it
            // would need this index changed.
            EXPECT_EQ(label->text(), Text(kAboutControls[2].text)) << "the tooltip is not on the notice line";
        }
    }
    QStringList templateTexts;
    for (const ControlTemplate& control : kAboutControls) {
        if (control.kind == ControlKind::Label || control.kind == ControlKind::LabelNoPrefix)
            templateTexts << Text(control.text);
    }
    // The labels must come in the template's order with nothing added, so the licence cannot slip
    // in as visible text.
    EXPECT_EQ(shown, templateTexts);
    EXPECT_THAT(licence.toStdString(), HasSubstr("GPL-3.0-or-later"));
    EXPECT_TRUE(ShowsIcon(about.findChild<QLabel*>(QStringLiteral("static1")), IDI_PORT_OPEN));
}

// ---- Control of the line ----

// An item of the 串口控制 menu or of its flow submenu: its caption, its key
// (portable text), and whether it is checkable and checked on a port just opened.
struct LineItemCase {
    // The caption includes the mnemonic mark, and an empty `key` means that the item must have no
    // shortcut.
    const char16_t* text;
    const char* key;
    bool checkable;
    bool checked;
};

// The first row is the flow submenu's own entry. Both signals are expected on, since opening the
// port raises them.
const LineItemCase kLineItems[] = {
    {u"流控制(&F)", "", false, false},
    {u"DTR(&D)", "F7", true, true},
    {u"RTS(&T)", "F8", true, true},
    {u"DTR 复位脉冲(&P)", "", false, false},
    {u"发送中断(&B)", "Ctrl+B", false, false},
};
const LineItemCase kFlowItems[] = {
    {u"XON/XOFF(&X)", "", true, true},
    {u"无(&N)", "", true, false},
    {u"RTS/CTS(&R)", "", true, false},
};

void ExpectItems(const QMenu* menu, std::span<const LineItemCase> expected)
{
    const QList<QAction*> items = ItemsOf(menu);
    // The size is settled first, because the loop uses the same index for both lists.
    ASSERT_EQ(items.size(), static_cast<qsizetype>(expected.size())) << menu->title().toStdString();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const QAction* item = items.at(static_cast<qsizetype>(i));
        const LineItemCase& c = expected[i];
        // Puts the caption into every failure message of this round, which otherwise would not
        // tell which row it is.
        SCOPED_TRACE(Text(c.text).toStdString());
        EXPECT_EQ(item->text(), Text(c.text));
        EXPECT_EQ(item->shortcut().toString(QKeySequence::PortableText), QString::fromLatin1(c.key));
        EXPECT_EQ(item->isCheckable(), c.checkable);
        EXPECT_EQ(item->isChecked(), c.checked);
    }
    // Two items of one menu with the same mnemonic would make the key only move between them and
    // choose neither.
    ExpectOwnMnemonics(items);
}

class LineControlDlgTest : public TerminalDlgTest {
protected:
    // The items that give a command, in this order.
    enum CommandItem { kXonXoff, kNoFlow, kRtsCts, kDtr, kRts, kPulse, kBreak, kCommandItems };

    QMenu* LineMenu() const { return dlg->LineControlMenu()->Menu(); }
    // The flow submenu has to stay the first entry of the menu, as it is found by position here
    // and skipped by position in Command().
    QMenu* FlowMenu() const { return LineMenu()->actions().at(0)->menu(); }
    QAction* Command(CommandItem item) const
    {
        QList<QAction*> items = ItemsOf(FlowMenu());
        // The flow items come first, and mid(1) drops the entry that opens their submenu. So index
        // 3, kDtr, is the second entry of the main menu.
        items << ItemsOf(LineMenu()).mid(1);
        return items.at(item);
    }
    std::vector<bool> Enabled() const
    {
        std::vector<bool> enabled;
        // kCommandItems is the number of commands, as it comes last in the enumeration. A new
        // command belongs before it.
        for (int item = 0; item < kCommandItems; ++item)
            enabled.push_back(Command(static_cast<CommandItem>(item))->isEnabled());
        return enabled;
    }
    bool Activate()
    {
        dlg->activateWindow();
        // Shortcuts work only in an active window, so a test that presses keys calls this first.
        return QTest::qWaitForWindowActive(dlg.get());
    }
    // Puts the focus into control `id` and presses `key` where the focus lands.
    void PressIn(int id, QKeyCombination key)
    {
        QWidget* control = Item(id);
        control->setFocus();
        // Focus given to a combo box can land in its inner line edit, so the key goes to the
        // widget that really has it.
        QWidget* focus = QApplication::focusWidget();
        ASSERT_TRUE(focus && (focus == control || control->isAncestorOf(focus))) << id;
        QTest::keyClick(focus, key.key(), key.keyboardModifiers());
    }
};

TEST_F(LineControlDlgTest, TheMenuHoldsItsItemsWithTheirKeysAndAMnemonicOfTheirOwn)
{
    Start();
    EXPECT_EQ(LineMenu()->title(), QStringLiteral("串口控制(&L)"));
    EXPECT_EQ(QKeySequence::mnemonic(LineMenu()->title()), QKeySequence(Qt::ALT | Qt::Key_L))
        << "its mnemonic is the key that opens it";
    ExpectItems(LineMenu(), kLineItems);
    ExpectItems(FlowMenu(), kFlowItems);
    const QActionGroup* group = Command(kXonXoff)->actionGroup();
    ASSERT_NE(group, nullptr);
    // Exclusive, so picking one kind of flow control takes the mark off the other two.
    EXPECT_TRUE(group->isExclusive());
    EXPECT_EQ(group->actions(), ItemsOf(FlowMenu()));
}

// The keyboard alone: Alt+L opens the menu, F its flow submenu, N picks 无, and
// the port's device has the stop and start characters off at once.
TEST_F(LineControlDlgTest, AltLThenFThenNTurnsFlowControlOff)
{
    Start();
    ASSERT_TRUE(Activate());
    // Flow control must be on at the start, or finding it off at the end would show nothing.
    ASSERT_TRUE(DeviceSettings().ixon);
    PressIn(IDC_SEND, Qt::ALT | Qt::Key_L);
    // The next key goes to the popup, so the menu must really be open. The same holds for the
    // submenu.
    ASSERT_TRUE(WaitUntil([&] { return QApplication::activePopupWidget() == LineMenu(); }));
    QTest::keyClick(LineMenu(), Qt::Key_F);
    ASSERT_TRUE(WaitUntil([&] { return QApplication::activePopupWidget() == FlowMenu(); }));
    QTest::keyClick(FlowMenu(), Qt::Key_N);
    // The core reports the new setting when the port has carried it out, so the device can be read
    // after this.
    ASSERT_TRUE(WaitUntil([&] { return Core().Line().flow == serial::FlowControl::None; }));
    const TtySettings settings = DeviceSettings();
    EXPECT_FALSE(settings.ixon);
    EXPECT_FALSE(settings.ixoff);
    EXPECT_FALSE(settings.crtscts);
    EXPECT_TRUE(Command(kNoFlow)->isChecked());
    // The choice in the submenu has to close both menus.
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    EXPECT_TRUE(messages->notices.empty());
    EXPECT_TRUE(LooksOpen());
}

TEST_F(LineControlDlgTest, TheReceivePaneAndTheLampOfferItInTheirContextMenus)
{
    Start();
    const std::pair<const char*, QWidget*> clicked[] = {
        // A click of the right button lands on the pane's viewport.
        {"the receive pane", Item<ui::TextView>(IDC_RECEIVE)->viewport()},
        {"the lamp", Item(IDC_PORT_STATE)},
    };
    for (const auto& [name, widget] : clicked) {
        SCOPED_TRACE(name);
        // An action without a submenu gives null, which does no harm: the list is only searched
        // for the one menu.
        QList<QMenu*> submenus;
        OpenBackgroundMenu(widget, [&](QMenu* menu) {
            for (QAction* action : menu->actions())
                submenus << action->menu();
            ExpectOwnMnemonics(ItemsOf(menu));  // Alt+L's L among them
            menu->close();
        });
        EXPECT_TRUE(submenus.contains(LineMenu()));
    }
}

TEST_F(LineControlDlgTest, ItsItemsWorkOnlyWhileThePortIsOpen)
{
    Start();
    const std::vector<bool> all(kCommandItems, true);
    const std::vector<bool> none(kCommandItems, false);
    EXPECT_EQ(Enabled(), all);
    ClickOpenClose();
    ASSERT_TRUE(LooksClosed());
    // The button's caption alone would not stop a command, so the items themselves must be
    // disabled while there is no port.
    EXPECT_EQ(Enabled(), none);
    ClickOpenClose();
    ASSERT_TRUE(LooksOpen());
    EXPECT_EQ(Enabled(), all);
}

TEST_F(LineControlDlgTest, ItsItemsAreDisabledWhenCom1CannotOpen)
{
    // The port has never been open in this window, so the items must start out disabled and not
    // only become so on a close.
    Start(PortsWithCom1("/nonexistent/tarvik-dlg-line-com1"));
    ASSERT_TRUE(LooksClosed());
    EXPECT_EQ(Enabled(), std::vector<bool>(kCommandItems, false));
}

// F7 and F8 wherever the focus is: a pseudo-terminal has no DTR nor RTS, so
// each reaches the port, comes back refused, and the refusal is told.
struct RefusedKeyCase {
    // `refused` is the middle of the expected message. Both signals are on after opening, so each
    // key asks to drop one.
    const char* name;
    int focusId;
    Qt::Key key;
    const char* refused;  // what the port cannot do
};

class RefusedLineKeyTest : public LineControlDlgTest, public testing::WithParamInterface<RefusedKeyCase> {};

TEST_P(RefusedLineKeyTest, ReachesThePortAndTheRefusalIsToldWithThePortLeftOpen)
{
    const RefusedKeyCase& c = GetParam();
    Start();
    ASSERT_TRUE(Activate());
    PressIn(c.focusId, c.key);
    // The refusal comes back from the port later, so the key press itself cannot be checked for
    // it.
    ASSERT_TRUE(WaitUntil([&] { return !messages->notices.empty(); }));
    ASSERT_EQ(messages->notices.size(), 1u);
    EXPECT_THAT(messages->notices[0].toStdString(),
                HasSubstr("COM1 (" + com1 + ") " + c.refused + ": the device has no modem control lines"));
    // The key flips a checkable item, so after a refusal the mark has to be put back to the state
    // of the line.
    EXPECT_TRUE(Command(kDtr)->isChecked()) << "shown as it is, not as asked";
    EXPECT_TRUE(Command(kRts)->isChecked());
    EXPECT_TRUE(LooksOpen());
    // A refused command must not disturb reception, which this byte shows.
    device.DeviceSend("still");
    EXPECT_TRUE(PaneShows(QStringLiteral("still")));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedLineKeyTest,
    testing::Values(RefusedKeyCase{"F7InTheSendPane", IDC_SEND, Qt::Key_F7, "cannot drop DTR"},
                    RefusedKeyCase{"F7OnAButton", IDC_CLEAR_COUNTERS, Qt::Key_F7, "cannot drop DTR"},
                    RefusedKeyCase{"F8InTheReceivePane", IDC_RECEIVE, Qt::Key_F8, "cannot drop RTS"},
                    RefusedKeyCase{"F8InARateBox", IDC_BAUD, Qt::Key_F8, "cannot drop RTS"}),
    [](const auto& info) { return std::string(info.param.name); });

// COM1 on ser2net (RFC 2217), a pseudo-terminal its device: the flow control
// picked in the menu reaches the server's device, the lights read the lines
// the server tells (all low on a pseudo-terminal), and F7 comes back refused
// (a pseudo-terminal has no DTR), told with the port's name, the port left open.
TEST_F(LineControlDlgTest, OnASerialServerTheMenuTheKeysAndTheLightsWorkThroughTheServer)
{
    ASSERT_TRUE(Ser2netServer::Installed()) << "ser2net is missing: scripts/deps.sh installs it";
    PtyPair serverDevice;
    Ser2netServer server(serverDevice.SlavePath(), Ser2netServer::Accepter::Rfc2217);
    ASSERT_TRUE(server.Running());
    Start(PortsWithCom1(server.Url()));
    ASSERT_TRUE(LooksOpen()) << Core().PortReason();
    ASSERT_TRUE(Activate());

    // Triggers the item directly, since the way through the menus by keyboard has its own test.
    Command(kNoFlow)->trigger();
    ASSERT_TRUE(WaitUntil([&] { return Core().Line().flow == serial::FlowControl::None; }));
    TtySettings tty;
    ASSERT_TRUE(ReadTtySettings(serverDevice.Master(), tty));
    EXPECT_FALSE(tty.ixon);
    EXPECT_FALSE(tty.ixoff);

    const auto lightNames = [&] {
        QStringList names;
        // The four lights in their order from left to right: CTS, DSR, DCD and RI.
        for (int i = 0; i < 4; ++i)
            names << dlg->ModemLineLights()->Light(i)->accessibleName();
        return names;
    };
    // The state of the lines arrives from the server some time after the port has opened.
    EXPECT_TRUE(WaitUntil([&] {
        return lightNames() == QStringList{QStringLiteral("CTS：关"), QStringLiteral("DSR：关"),
                                           QStringLiteral("DCD：关"), QStringLiteral("RI：关")};
    })) << lightNames().join(u'|').toStdString();

    ASSERT_TRUE(messages->notices.empty());
    PressIn(IDC_SEND, Qt::Key_F7);
    ASSERT_TRUE(WaitUntil([&] { return !messages->notices.empty(); }));
    // ser2net leaves a command its device cannot carry out unanswered, and the wait for it runs out.
    EXPECT_THAT(messages->notices[0].toStdString(), HasSubstr("COM1 (" + server.Url() + "): the server "));
    EXPECT_TRUE(Command(kDtr)->isChecked());
    EXPECT_TRUE(LooksOpen());
    // 0x13 is the stop character. With flow control off at the server's device it is passed on as
    // data, so the pane shows it as (13) and "still" follows.
    serverDevice.DeviceSend("\x13still");
    EXPECT_TRUE(PaneShows(QStringLiteral("(13)still"))) << ReceivePane().toStdString();
}

// A plain TCP port has no control lines: the items are disabled while it is
// open, each says why to the pointer and to a screen reader, and the keys do
// nothing; the port carries bytes as ever.
TEST_F(LineControlDlgTest, OnAPlainTcpPortTheItemsAreDisabledAndSayWhy)
{
    ASSERT_TRUE(Ser2netServer::Installed()) << "ser2net is missing: scripts/deps.sh installs it";
    PtyPair serverDevice;
    Ser2netServer server(serverDevice.SlavePath(), Ser2netServer::Accepter::RawTcp);
    ASSERT_TRUE(server.Running());
    Start(PortsWithCom1(server.Url()));
    ASSERT_TRUE(LooksOpen()) << Core().PortReason();
    // The port is open and still the items are disabled, so here it is the kind of port that
    // decides.
    EXPECT_EQ(Enabled(), std::vector<bool>(kCommandItems, false));
    const QString why = QString::fromUtf16(ui::LineMenu::kNoControlLines);
    for (int item = 0; item < kCommandItems; ++item) {
        QAction* action = Command(static_cast<CommandItem>(item));
        SCOPED_TRACE(action->text().toStdString());
        // The same sentence is given twice, as the tooltip for the pointer and as the status tip.
        EXPECT_EQ(action->toolTip(), why);
        EXPECT_EQ(action->statusTip(), why);
    }
    for (QMenu* menu : {LineMenu(), FlowMenu()}) {
        // A disabled item cannot take the focus everywhere, so the menu itself carries the
        // explanation for a screen reader.
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(menu);
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->text(QAccessible::Description), why) << menu->title().toStdString();
    }

    ASSERT_TRUE(Activate());
    PressIn(IDC_SEND, Qt::Key_F7);
    // Nothing is expected to happen, and that cannot be waited for. The loop runs for a tenth of a
    // second to give a wrong notice time to appear.
    SpinEventLoop(std::chrono::milliseconds(100));
    EXPECT_TRUE(messages->notices.empty());
    EXPECT_TRUE(Core().Line().dtr);
    serverDevice.DeviceSend("plain");
    EXPECT_TRUE(PaneShows(QStringLiteral("plain")));

    // Closed, the items are disabled for the closed port, with nothing to explain.
    ClickOpenClose();
    ASSERT_TRUE(LooksClosed());
    // The explanation belongs to the kind of port. Left standing on a closed port it would give
    // the wrong reason.
    EXPECT_TRUE(Command(kDtr)->statusTip().isEmpty());
    EXPECT_TRUE(LineMenu()->accessibleDescription().isEmpty());
}

// A device with modem lines stands in for the pseudo-terminal.
class ModemDeviceDlgTest : public LineControlDlgTest {
protected:
    // The calls are replaced in the constructor, because Start() already opens the port and raises
    // the lines.
    ModemDeviceDlgTest() { deviceCalls.modem = modem.Calls(); }

    FakeModem modem;  // outlives the window: TearDown ends it first
};

TEST_F(ModemDeviceDlgTest, TheKeysAndThePulseReachTheDevicesLines)
{
    Start();
    ASSERT_TRUE(Activate());
    // Opening raises DTR and RTS. Both entries have to be in the log before the keys add theirs.
    ASSERT_THAT(modem.WaitForLog(2), testing::ElementsAre("DTR on", "RTS on"));
    PressIn(IDC_SEND, Qt::Key_F7);
    PressIn(IDC_SEND, Qt::Key_F8);
    PressIn(IDC_SEND, Qt::CTRL | Qt::Key_B);
    // The commands are carried out in the order given, and the break has begun but not ended,
    // since the fake clock stands still.
    ASSERT_THAT(modem.WaitForLog(5), testing::ElementsAre("DTR on", "RTS on", "DTR off", "RTS off", "break on"));
    EXPECT_FALSE(Command(kBreak)->isEnabled()) << "while the break lasts";
    ASSERT_TRUE(WaitUntil([&] {
        // Advanced on every turn, because the worker may begin to time the break only after an
        // earlier advance.
        clock.Advance(terminal::PortWorker::kBreakTime);
        return Command(kBreak)->isEnabled();
    }));
    Command(kPulse)->trigger();
    ASSERT_TRUE(WaitUntil([&] {
        clock.Advance(terminal::PortWorker::kPulseTime);
        return Command(kPulse)->isEnabled();
    }));
    // F7 left DTR off, so the pulse drops it once more and then raises it. The log holds eight
    // entries in all.
    EXPECT_THAT(modem.Log(), testing::ElementsAre("DTR on", "RTS on", "DTR off", "RTS off", "break on", "break off",
                                                  "DTR off", "DTR on"));
    EXPECT_TRUE(Command(kDtr)->isChecked()) << "the pulse ends with DTR on";
    // RTS was dropped by F8, and the pulse works on DTR alone.
    EXPECT_FALSE(Command(kRts)->isChecked());
    EXPECT_TRUE(messages->notices.empty());
}

// A choice the terminal could not give (too many commands wait already) is
// not left checked: the menu shows the flow control in effect.
TEST_F(ModemDeviceDlgTest, AFlowChoiceNotGivenLeavesTheFlowInEffectChecked)
{
    Start();
    ASSERT_TRUE(Activate());
    // The break occupies the worker for as long as the clock does not move, so every later command
    // has to wait in line.
    PressIn(IDC_SEND, Qt::CTRL | Qt::Key_B);
    ASSERT_EQ(modem.WaitForLog(3).size(), 3u) << "the break is under way, held by a clock that does not move";
    // Fills the line exactly to its limit. None of these may be turned away yet, which the next
    // check confirms.
    for (std::size_t i = 0; i < terminal::PortWorker::kMaxWaitingCommands; ++i)
        PressIn(IDC_SEND, Qt::Key_F7);
    ASSERT_TRUE(messages->notices.empty());
    Command(kNoFlow)->trigger();
    // The refusal is told within the call, without events, since the command never reached the
    // worker.
    ASSERT_EQ(messages->notices.size(), 1u);
    EXPECT_THAT(messages->notices[0].toStdString(), HasSubstr("Too many commands"));
    // Triggering the item had already marked 无, so the mark has to go back to the setting in
    // force.
    EXPECT_TRUE(Command(kXonXoff)->isChecked());
    EXPECT_FALSE(Command(kNoFlow)->isChecked());
    ASSERT_TRUE(WaitUntil([&] {
        clock.Advance(terminal::PortWorker::kBreakTime);
        // DTR on, RTS on, break on and break off are the 4; each waiting F7 adds one entry. No
        // more may come, as the refused choice was never queued.
        return modem.Log().size() == 4 + terminal::PortWorker::kMaxWaitingCommands;
    }));
    // The device has kept its flow control, so menu and device agree after the line has emptied.
    EXPECT_TRUE(DeviceSettings().ixon);
}

// The lights take the room between 清计数器 and 确定 and show each name whole.
TEST_F(TerminalDlgTest, TheLightsFitBetweenClearCountersAndOkAndOverlapNoControl)
{
    Start();
    ui::ModemLights* lights = dlg->ModemLineLights();
    const QRect area = lights->geometry();
    EXPECT_TRUE(dlg->rect().contains(area));
    // Strictly greater, so at least the pixel after the button's right edge is where the lights
    // begin.
    EXPECT_GT(area.left(), Item(IDC_CLEAR_COUNTERS)->geometry().right());
    EXPECT_LT(area.right(), Item(IDOK_BUTTON)->geometry().left());
    for (QWidget* control : dlg->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (control != lights && control->isVisible()) {
            EXPECT_FALSE(control->geometry().intersects(area)) << control->objectName().toStdString();
        }
    }
    // Starts as an empty rectangle, which intersects nothing, so the first light passes and each
    // later one is held against its neighbour.
    QRect before;
    for (int i = 0; i < 4; ++i) {
        const QLabel* light = lights->Light(i);
        SCOPED_TRACE(light->text().toStdString());
        EXPECT_TRUE(lights->rect().contains(light->geometry()));
        EXPECT_FALSE(light->geometry().intersects(before));
        // Measured without the label's frame and margins, as a name that only fits the outer width
        // would be cut.
        EXPECT_GE(light->contentsRect().width(), light->fontMetrics().horizontalAdvance(light->text()));
        EXPECT_GE(light->contentsRect().height(), light->fontMetrics().height());
        before = light->geometry();
    }
}

}  // namespace

// The tests need a Qt application object before any widget is made, so the shared GUI runner is
// used in place of gtest's own main.
int main(int argc, char** argv) { return RunGuiTests(argc, argv); }
