// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The terminal window as a screen reader and a keyboard-only user meet it:
// what Qt's accessibility interface reports for each control, before and after
// the controls change, and where Tab and Shift+Tab take the focus. Runs on the
// offscreen platform with COM1 on a pseudo-terminal.
#include "dialog_templates.h"
#include "fake_clock.h"
#include "fake_modem.h"
#include "gui_helpers.h"
#include "pty_pair.h"
#include "ui/icons.h"
#include "ui/modem_lights.h"
#include "ui/terminal_dlg.h"
#include "window_test.h"

#include "accessible_notices.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>
#include <sys/ioctl.h>

using namespace resources;
using terminal::PortState;

namespace {

const QString kLampOpen = QStringLiteral("串口状态：已打开");
const QString kLampClosed = QStringLiteral("串口状态：已关闭");

class AccessibilityTest : public WindowTest {
protected:
    void SetUp() override { ShowSettled(PortsWithCom1(device.SlavePath()), messages); }

    QAccessibleInterface* Accessible(int id)
    {
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(dlg->GetDlgItem(id));
        EXPECT_NE(iface, nullptr) << id;
        return iface;
    }
    QString Name(int id) { return Accessible(id)->text(QAccessible::Name); }
    QString Description(int id) { return Accessible(id)->text(QAccessible::Description); }
    // Names of the labels that label this control, joined.
    QString LabelledBy(int id)
    {
        QStringList labels;
        for (const auto& [label, relation] : Accessible(id)->relations(QAccessible::Label))
            labels << label->text(QAccessible::Name);
        return labels.join(u'|');
    }
    // Clicks a button and waits for the port to follow.
    void Click(int id)
    {
        WindowTest::Click(id);
        EXPECT_TRUE(Settled());
    }
    bool LampShows(int iconId) { return ShowsIcon(qobject_cast<QLabel*>(dlg->GetDlgItem(IDC_PORT_STATE)), iconId); }
};

// ---- Names ----

struct ReadCase {
    int id;
    const char16_t* name;
    const char16_t* labelledBy;  // the label a screen reader reads with it, if any
    const char16_t* description;
};

// What a screen reader reads for every control with an id, with the port open.
// On Linux Qt names a settings box by its current item and gives its label as
// a relation, which screen readers read with it.
const ReadCase kReadCases[] = {
    {IDOK_BUTTON, u"确定", u"", u""},
    {IDC_PORT, u"COM1", u"串  口：", nullptr},  // described by the device behind COM1
    {IDC_BAUD, u"9600", u"波特率：", u""},
    {IDC_PARITY, u"无 NONE", u"校验位：", u""},
    {IDC_DATABITS, u"8", u"数据位：", u""},
    {IDC_STOPBITS, u"1", u"停止位：", u""},
    {IDC_PORT_STATE, u"串口状态：已打开", u"", u""},
    {IDC_OPEN_CLOSE, u"关闭串口", u"", u""},
    {IDC_CLEAR_RECEIVE, u"清空接收区", u"", u""},
    {IDC_SHOW_TOGGLE, u"停止显示", u"", u""},
    {IDC_AUTO_CLEAR, u"自动清空", u"", u""},
    {IDC_HEX_DISPLAY, u"十六进制显示", u"", u""},
    {IDC_SAVE_RECEIVED, u"保存到文件", u"", u""},
    {IDC_RECEIVE, u"接收区", u"", u""},
    {IDC_SEND, u"发送区", u"", u""},
    {IDC_CLEAR_SEND, u"清空发送区", u"", u""},
    {IDC_CHOOSE_FILE, u"选择文件", u"", u""},
    {IDC_AUTO_SEND, u"自动发送", u"", u""},
    {IDC_SEND_PERIOD, u"发送周期", u"发送周期：", u"毫秒"},
    {IDC_SEND_BUTTON, u"发送", u"", u""},
    {IDC_STATUS, u"状态栏", u"", u""},
    {IDC_CLEAR_COUNTERS, u"清计数器", u"", u""},
    {IDC_AUTO_PRIORITY, u"自动优先级", u"", u""},
};

TEST_F(AccessibilityTest, EveryControlReadsItsCaptionOrItsLabel)
{
    ASSERT_TRUE(dlg->Core().Link().IsOpen()) << dlg->Core().PortReason();
    for (const ReadCase& c : kReadCases) {
        EXPECT_EQ(Name(c.id), QString::fromUtf16(c.name)) << c.id;
        EXPECT_EQ(LabelledBy(c.id), QString::fromUtf16(c.labelledBy)) << c.id;
        const QString description =
            c.description ? QString::fromUtf16(c.description)
                          : QStringLiteral("COM1: %1 (TARVIK_COM1)").arg(QString::fromStdString(device.SlavePath()));
        EXPECT_EQ(Description(c.id), description) << c.id;
    }
    // The table covers every control of the window that has an id.
    int withId = 0;
    for (const ControlTemplate& t : kTerminalTemplate.controls)
        withId += t.id > 0 ? 1 : 0;
    EXPECT_EQ(withId, static_cast<int>(std::size(kReadCases)));
}

// Off Linux Qt reads a settings box by its own name: the label's words.
TEST_F(AccessibilityTest, SettingsBoxesAndThePeriodCarryTheirLabelsWords)
{
    const std::pair<int, QString> named[] = {
        {IDC_PORT, QStringLiteral("串口")},       {IDC_BAUD, QStringLiteral("波特率")},
        {IDC_PARITY, QStringLiteral("校验位")},   {IDC_DATABITS, QStringLiteral("数据位")},
        {IDC_STOPBITS, QStringLiteral("停止位")}, {IDC_SEND_PERIOD, QStringLiteral("发送周期")},
    };
    for (const auto& [id, name] : named)
        EXPECT_EQ(dlg->GetDlgItem(id)->accessibleName(), name) << id;
}

// Group boxes and labels are read by their captions too.
TEST_F(AccessibilityTest, GroupBoxesAndLabelsReadTheirCaptions)
{
    QStringList names;
    for (QObject* child : dlg->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (widget && widget->objectName().startsWith(QStringLiteral("static")))
            names << QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Name);
    }
    for (const ControlTemplate& t : kTerminalTemplate.controls) {
        if (t.id < 0) {
            EXPECT_TRUE(names.contains(QString::fromUtf16(t.text))) << QString::fromUtf16(t.text).toStdString();
        }
    }
}

struct ToggleCase {
    const char* name;
    int id;
    const char16_t* before;
    const char16_t* after;
};

class ToggledButtonTest : public AccessibilityTest, public testing::WithParamInterface<ToggleCase> {};

// The name follows the caption through every change, and no description keeps an old one.
TEST_P(ToggledButtonTest, ReadsTheCaptionItShowsNow)
{
    const QString before = QString::fromUtf16(GetParam().before);
    const QString after = QString::fromUtf16(GetParam().after);
    EXPECT_EQ(Name(GetParam().id), before);
    EXPECT_EQ(Description(GetParam().id), QString());
    Click(GetParam().id);
    EXPECT_EQ(qobject_cast<QAbstractButton*>(dlg->GetDlgItem(GetParam().id))->text(), after);
    EXPECT_EQ(Name(GetParam().id), after);
    EXPECT_EQ(Description(GetParam().id), QString());
    Click(GetParam().id);
    EXPECT_EQ(Name(GetParam().id), before);
    EXPECT_EQ(Description(GetParam().id), QString());
}

INSTANTIATE_TEST_SUITE_P(Table, ToggledButtonTest,
                         testing::Values(ToggleCase{"OpenClose", IDC_OPEN_CLOSE, u"关闭串口", u"打开串口"},
                                         ToggleCase{"ShowToggle", IDC_SHOW_TOGGLE, u"停止显示", u"继续显示"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The lamp ----

TEST_F(AccessibilityTest, TheLampSaysOpenAndClosedWithItsIcon)
{
    EXPECT_TRUE(LampShows(IDI_PORT_OPEN));
    EXPECT_EQ(Name(IDC_PORT_STATE), kLampOpen);
    EXPECT_EQ(Description(IDC_PORT_STATE), QString());

    Click(IDC_OPEN_CLOSE);  // closed by the user: there is no why
    EXPECT_TRUE(LampShows(IDI_PORT_CLOSED));
    EXPECT_EQ(Name(IDC_PORT_STATE), kLampClosed);
    EXPECT_EQ(Description(IDC_PORT_STATE), QString());

    Click(IDC_OPEN_CLOSE);
    EXPECT_TRUE(LampShows(IDI_PORT_OPEN));
    EXPECT_EQ(Name(IDC_PORT_STATE), kLampOpen);
    EXPECT_EQ(Description(IDC_PORT_STATE), QString());
}

TEST_F(AccessibilityTest, TheLampSaysWhyAnOpenFailedUntilThePortOpensAgain)
{
    Choose(IDC_DATABITS, 1);  // 9 data bits: the driver refuses them
    EXPECT_TRUE(LampShows(IDI_PORT_CLOSED));
    EXPECT_EQ(Name(IDC_PORT_STATE), kLampClosed);
    const QString why = Description(IDC_PORT_STATE);
    EXPECT_FALSE(why.isEmpty());
    EXPECT_EQ(why, QString::fromStdString(dlg->Core().Link().LastError()));

    Choose(IDC_PORT, 1);  // COM2 does not exist: another why
    EXPECT_EQ(Name(IDC_PORT_STATE), kLampClosed);
    EXPECT_NE(Description(IDC_PORT_STATE), why);
    EXPECT_TRUE(Description(IDC_PORT_STATE).contains(QStringLiteral("COM2")));

    Choose(IDC_PORT, 0);
    Choose(IDC_DATABITS, 0);
    EXPECT_TRUE(LampShows(IDI_PORT_OPEN));
    EXPECT_EQ(Name(IDC_PORT_STATE), kLampOpen);
    EXPECT_EQ(Description(IDC_PORT_STATE), QString());
}

TEST_F(AccessibilityTest, TheLampSaysTheDeviceWentAway)
{
    device.CloseMaster();
    ASSERT_TRUE(WaitUntil([&] { return LampShows(IDI_PORT_CLOSED); }));
    EXPECT_EQ(Name(IDC_PORT_STATE), kLampClosed);
    EXPECT_TRUE(Description(IDC_PORT_STATE).contains(QStringLiteral("设备已断开")));
}

TEST(AccessibilityStartUp, AMissingCom1IsReadAsClosedWithItsReason)
{
    ScopedMissingPorts allPorts(1);
    ui::CTerminalDlg dlg;
    ASSERT_TRUE(WaitUntil([&] { return dlg.Core().Port() != PortState::Opening; }));
    QAccessibleInterface* lamp = QAccessible::queryAccessibleInterface(dlg.GetDlgItem(IDC_PORT_STATE));
    EXPECT_EQ(lamp->text(QAccessible::Name), kLampClosed);
    EXPECT_TRUE(lamp->text(QAccessible::Description).contains(QStringLiteral("COM1")));
}

// ---- The modem lines' lights ----

// What a screen reader reads for each light, CTS, DSR, DCD and RI in order.
QStringList LightNames(const ui::CTerminalDlg& dlg)
{
    QStringList names;
    for (int i = 0; i < 4; ++i)
        names << QAccessible::queryAccessibleInterface(dlg.ModemLineLights()->Light(i))->text(QAccessible::Name);
    return names;
}
QStringList LightDescriptions(const ui::CTerminalDlg& dlg)
{
    QStringList descriptions;
    for (int i = 0; i < 4; ++i)
        descriptions
            << QAccessible::queryAccessibleInterface(dlg.ModemLineLights()->Light(i))->text(QAccessible::Description);
    return descriptions;
}

const QStringList kLightsUnknown = {QStringLiteral("CTS：未知"), QStringLiteral("DSR：未知"),
                                    QStringLiteral("DCD：未知"), QStringLiteral("RI：未知")};

// A pseudo-terminal has no modem lines: each light reads unknown, and why;
// while the port is closed, that it is closed.
TEST_F(AccessibilityTest, ThePseudoTerminalsLightsReadUnknownWithTheReason)
{
    const QStringList noLines(
        4, QStringLiteral(
               "状态未知：the device has no modem status lines (a pseudo-terminal or an adapter without them)"));
    ASSERT_TRUE(WaitUntil([&] { return LightDescriptions(*dlg) == noLines; }))
        << LightDescriptions(*dlg).join(u'|').toStdString();
    EXPECT_EQ(LightNames(*dlg), kLightsUnknown);

    Click(IDC_OPEN_CLOSE);
    EXPECT_EQ(LightNames(*dlg), kLightsUnknown);
    EXPECT_EQ(LightDescriptions(*dlg), QStringList(4, QStringLiteral("状态未知：the port is not open")));

    Click(IDC_OPEN_CLOSE);
    EXPECT_TRUE(WaitUntil([&] { return LightDescriptions(*dlg) == noLines; }));
}

// A device with the lines stands in for the pseudo-terminal.
class ModemLightsTest : public AccessibilityTest {
protected:
    ModemLightsTest()
    {
        modem.SetStatusLines(TIOCM_CTS | TIOCM_CD);
        deviceCalls.modem = modem.Calls();
    }

    FakeModem modem;  // outlives the window: TearDown ends it first
};

// Each light reads its line on or off, with no reason to explain, and follows each change.
TEST_F(ModemLightsTest, EachLightReadsItsLineAndFollowsItsChanges)
{
    struct Step {
        int bits;
        QStringList names;
    };
    const Step steps[] = {
        {TIOCM_CTS | TIOCM_CD,
         {QStringLiteral("CTS：开"), QStringLiteral("DSR：关"), QStringLiteral("DCD：开"), QStringLiteral("RI：关")}},
        {TIOCM_DSR | TIOCM_RI,
         {QStringLiteral("CTS：关"), QStringLiteral("DSR：开"), QStringLiteral("DCD：关"), QStringLiteral("RI：开")}},
        {0,
         {QStringLiteral("CTS：关"), QStringLiteral("DSR：关"), QStringLiteral("DCD：关"), QStringLiteral("RI：关")}},
        {TIOCM_CTS | TIOCM_DSR | TIOCM_CD | TIOCM_RI,
         {QStringLiteral("CTS：开"), QStringLiteral("DSR：开"), QStringLiteral("DCD：开"), QStringLiteral("RI：开")}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.bits);
        if (&step != &steps[0]) {
            ASSERT_TRUE(modem.WaitForWaiter());
            modem.SetStatusLines(step.bits);
        }
        ASSERT_TRUE(WaitUntil([&] { return LightNames(*dlg) == step.names; }))
            << LightNames(*dlg).join(u'|').toStdString();
        // No reason of an unknown state is left over (Qt reads the tooltip, the name, when there is none).
        for (const QString& description : LightDescriptions(*dlg))
            EXPECT_FALSE(description.contains(QStringLiteral("未知"))) << description.toStdString();
    }
    Click(IDC_OPEN_CLOSE);
    EXPECT_EQ(LightNames(*dlg), kLightsUnknown) << "nothing is known of a closed port";
}

// ---- What the panes tell a screen reader ----

// Received text reaches a screen reader with its text and the caret after it;
// what the user types in the send pane, key by key.
TEST_F(AccessibilityTest, ThePanesTellReceivedTextAndTypedText)
{
    {
        AccessibleNotices notices(dlg->GetDlgItem(IDC_RECEIVE));
        device.DeviceSend("hello");
        ASSERT_TRUE(WaitUntil([&] { return Accessible(IDC_RECEIVE)->text(QAccessible::Value) == QStringLiteral("hello"); }));
        EXPECT_EQ(notices.Take(), (std::vector<std::string>{"insert 0 hello", "caret 5"}));
    }
    auto* send = qobject_cast<ui::TextView*>(dlg->GetDlgItem(IDC_SEND));
    TypeOver(send, QString());
    AccessibleNotices notices(send);
    notices.Take();
    const auto type = [&](const QString& key) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, key);
        QCoreApplication::sendEvent(send, &press);
        return notices.Take();
    };
    EXPECT_EQ(type(QStringLiteral("t")), (std::vector<std::string>{"insert 0 t", "caret 1"}));
    EXPECT_EQ(type(QStringLiteral("x")), (std::vector<std::string>{"insert 1 x", "caret 2"}));
    TypeOver(send, QStringLiteral("!"));
    EXPECT_EQ(notices.Take(), (std::vector<std::string>{"remove 0 tx", "insert 0 !", "caret 1"}));
}

// ---- Tab order ----

class TabCycleTest : public AccessibilityTest {
protected:
    void SetUp() override
    {
        AccessibilityTest::SetUp();
        dlg->activateWindow();
        ASSERT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == dlg.get(); }));
        for (const ControlTemplate& t : kTerminalTemplate.controls)
            if (t.id > 0 && t.id != IDC_PORT_STATE)
                stops << t.id;
    }

    // The id of the control that holds the focus: the focus may sit on a part
    // of it (the edit field of a box, the viewport of a pane), so this walks up.
    int FocusedId()
    {
        for (QWidget* w = QApplication::focusWidget(); w; w = w->parentWidget())
            for (int id : stops)
                if (dlg->GetDlgItem(id) == w)
                    return id;
        return -1;
    }

    QList<int> PressRepeatedly(int key, Qt::KeyboardModifiers modifiers, qsizetype times)
    {
        QList<int> visited;
        for (qsizetype i = 0; i < times; ++i) {
            QWidget* target = QApplication::focusWidget();
            if (!target)
                break;
            // A keyboard sends the tab character with both keys; a pane that
            // does not move the focus on types it.
            QKeyEvent press(QEvent::KeyPress, key, modifiers, QStringLiteral("\t"));
            QCoreApplication::sendEvent(target, &press);
            QKeyEvent release(QEvent::KeyRelease, key, modifiers, QStringLiteral("\t"));
            QCoreApplication::sendEvent(target, &release);
            visited << FocusedId();
        }
        return visited;
    }

    QList<int> stops;  // the window's tab stops in order, by control id
};

TEST_F(TabCycleTest, TabVisitsEveryStopInOrderAndWrapsToOk)
{
    ASSERT_EQ(FocusedId(), IDOK_BUTTON);
    QList<int> expected = stops.mid(1);
    expected << IDOK_BUTTON;
    EXPECT_EQ(PressRepeatedly(Qt::Key_Tab, Qt::NoModifier, stops.size()), expected);
}

TEST_F(TabCycleTest, ShiftTabVisitsEveryStopBackwardsAndWrapsToOk)
{
    ASSERT_EQ(FocusedId(), IDOK_BUTTON);
    const QList<int> expected(stops.rbegin(), stops.rend());
    EXPECT_EQ(PressRepeatedly(Qt::Key_Backtab, Qt::ShiftModifier, stops.size()), expected);
}

// With the keyboard alone a rate is chosen by arrows in its box, and the port reopens at it.
TEST_F(TabCycleTest, AnArrowInARateBoxChoosesTheNextRate)
{
    PressRepeatedly(Qt::Key_Tab, Qt::NoModifier, stops.indexOf(IDC_BAUD));
    ASSERT_EQ(FocusedId(), IDC_BAUD);
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
    QCoreApplication::sendEvent(QApplication::focusWidget(), &down);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(dlg->Core().Link().m_dwBaudRate, 14400u);
    EXPECT_EQ(Name(IDC_BAUD), QStringLiteral("14400"));
}

// The Menu key reaches the control with the focus as a context-menu event; a
// button passes it on to the window, whose menu holds the About item.
TEST_F(TabCycleTest, TheMenuKeyOnAButtonOpensTheWindowMenu)
{
    QWidget* send = dlg->GetDlgItem(IDC_SEND_BUTTON);
    send->setFocus();
    QStringList items;
    QTimer inspect;  // owned by the test, so it can never fire after it
    inspect.setSingleShot(true);
    QObject::connect(&inspect, &QTimer::timeout, [&] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            for (QAction* action : menu->actions())
                items << action->text();
            menu->close();
        }
    });
    inspect.start(50);
    const QPoint center = send->rect().center();
    QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, center, send->mapToGlobal(center));
    QCoreApplication::sendEvent(send, &menuKey);
    EXPECT_TRUE(items.contains(QStringLiteral("关于 Tarvik(&A)...")));
}

// Tab leaves a pane without typing into it.
TEST_F(TabCycleTest, TabLeavesBothPanesUntouched)
{
    device.DeviceSend("rx");
    ASSERT_TRUE(WaitUntil([&] { return Accessible(IDC_RECEIVE)->text(QAccessible::Value) == QStringLiteral("rx"); }));
    TypeOver(qobject_cast<ui::TextView*>(dlg->GetDlgItem(IDC_SEND)), QStringLiteral("tx"));
    for (int pane : {IDC_RECEIVE, IDC_SEND}) {
        dlg->GetDlgItem(pane)->setFocus();
        ASSERT_EQ(FocusedId(), pane);
        const QString before = Accessible(pane)->text(QAccessible::Value);
        const int next = stops.at(stops.indexOf(pane) + 1);
        EXPECT_EQ(PressRepeatedly(Qt::Key_Tab, Qt::NoModifier, 1), QList<int>{next});
        EXPECT_EQ(PressRepeatedly(Qt::Key_Backtab, Qt::ShiftModifier, 1), QList<int>{pane});
        EXPECT_EQ(Accessible(pane)->text(QAccessible::Value), before);
    }
    EXPECT_EQ(Accessible(IDC_SEND)->text(QAccessible::Value), QStringLiteral("tx"));
}

}  // namespace

int main(int argc, char** argv) { return RunGuiTests(argc, argv); }
