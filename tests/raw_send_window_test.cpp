// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Sending a file as it is from the window, with the keyboard alone: the send
// pane's menu item (by the Menu key and its mnemonic) or Ctrl+Shift+O asks
// for the file, the pauses window for the pauses, and Enter sends. The test
// plays the device on a pseudo-terminal and answers the file chooser itself.
#include "menus.h"
#include "dialog_templates.h"
#include "gui_helpers.h"
#include "pty_pair.h"
#include "temp_folder.h"
#include "ui/raw_send_dialog.h"
#include "ui/terminal_dlg.h"
#include "ui/text_view.h"
#include "window_test.h"

#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMenu>
#include <QProgressDialog>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

using namespace resources;
using namespace std::chrono_literals;

namespace {

const QString kItem = QStringLiteral("原样发送文件(&B)...");

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// CR LF, the send text's escapes, and every byte value.
std::string EveryKindOfByte()
{
    std::string bytes = "AT\r\n(0D)((\r\n";
    for (int b = 0; b < 256; ++b)
        bytes += static_cast<char>(b);
    return bytes + "(";
}

class RawSendWindowTest : public WindowTest {
protected:
    void SetUp() override
    {
        ui::CTerminalDlg::Collaborators collaborators = OnDevice();
        collaborators.clock = &clock;
        collaborators.messages = messages;
        collaborators.chooseFileAsIs = [this](QWidget*) {
            ++choices;
            return QString::fromStdString(chosen);
        };
        Show(std::move(collaborators));
        ASSERT_TRUE(Opened());
        pane = Item<ui::TextView>(IDC_SEND);
    }

    // Opens the send pane's menu as the Menu key does and runs `inMenu` while
    // it is open; the items it held.
    QStringList InSendPaneMenu(const std::function<void(QMenu*)>& inMenu) { return InKeyboardMenu(pane, inMenu); }
    ui::RawSendDialog* PausesWindow() const
    {
        for (ui::RawSendDialog* window : dlg->findChildren<ui::RawSendDialog*>())
            if (window->isVisible())
                return window;
        return nullptr;
    }
    // Picks the item by its mnemonic, with `path` as the file chosen; the pauses window.
    ui::RawSendDialog* AskToSend(const std::string& path)
    {
        chosen = path;
        InSendPaneMenu([](QMenu* menu) { QTest::keyClick(menu, Qt::Key_B); });
        EXPECT_TRUE(WaitUntil([&] { return PausesWindow() != nullptr; }));
        return PausesWindow();
    }
    void TypeInto(QSpinBox* field, const QString& text)
    {
        field->selectAll();
        QTest::keyClicks(field, text);
    }
    void PressEnter(QWidget* in) { QTest::keyClick(in, Qt::Key_Return); }
    bool TxIs(std::int64_t count)
    {
        return WaitUntil([&] { return Core().Model().TxCount() == count; });
    }
    // The device holds the line; the tty has seen the XOFF once the byte sent behind it arrived.
    void HoldLine()
    {
        const std::int64_t before = Core().Model().RxCount();
        device.DeviceSend("\x13!");
        ASSERT_TRUE(WaitUntil([&] { return Core().Model().RxCount() > before; }));
    }
    QProgressDialog* ProgressShown() { return qobject_cast<QProgressDialog*>(dlg->SendProgressDialog()); }

    TempFolder dir;
    std::string chosen;  // what the file chooser answers
    int choices = 0;     // how often it was asked
    ui::TextView* pane = nullptr;
};

TEST_F(RawSendWindowTest, TheSendPaneMenuOffersItUnderAMnemonicOfItsOwn)
{
    const QStringList items = InSendPaneMenu([](QMenu*) {});
    ASSERT_TRUE(items.contains(kItem)) << items.join(u'|').toStdString();
    QStringList mnemonics;
    for (const QString& item : items) {
        const QString mnemonic = QKeySequence::mnemonic(item).toString(QKeySequence::PortableText);
        EXPECT_FALSE(mnemonic.isEmpty()) << item.toStdString();
        EXPECT_FALSE(mnemonics.contains(mnemonic)) << item.toStdString() << " shares " << mnemonic.toStdString();
        mnemonics << mnemonic;
    }
}

TEST_F(RawSendWindowTest, ThePausesWindowAsksForBothAtZeroAndReadsThemOut)
{
    WriteFile(dir.File("a.bin"), "a");
    ui::RawSendDialog* window = AskToSend(dir.File("a.bin"));
    ASSERT_TRUE(window);
    EXPECT_EQ(choices, 1);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("原样发送文件"));
    EXPECT_EQ(window->Pauses(), datapath::SendPauses{}) << "both 0 ms unless changed";
    EXPECT_EQ(window->focusWidget(), window->BytePauseField()) << "the first field takes the keys";
    for (QSpinBox* field : {window->BytePauseField(), window->LinePauseField()}) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(field);
        ASSERT_TRUE(accessible);
        EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty());
        // Each field has a label that takes the focus to it by its mnemonic.
        bool labelled = false;
        for (const QLabel* label : window->findChildren<QLabel*>())
            labelled = labelled || (label->buddy() == field && !QKeySequence::mnemonic(label->text()).isEmpty());
        EXPECT_TRUE(labelled);
    }
    const QList<QPushButton*> buttons = window->findChild<QDialogButtonBox*>()->findChildren<QPushButton*>();
    QStringList captions;
    for (const QPushButton* button : buttons) {
        captions << button->text();
        EXPECT_EQ(button->isDefault(), button->text() == QStringLiteral("发送"));
    }
    EXPECT_EQ(captions, (QStringList{QStringLiteral("发送"), QStringLiteral("取消")}));

    // The labels' mnemonics reach the fields.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, Qt::Key_L, Qt::AltModifier);
    EXPECT_EQ(window->focusWidget(), window->LinePauseField());
    QTest::keyClick(window, Qt::Key_Y, Qt::AltModifier);
    EXPECT_EQ(window->focusWidget(), window->BytePauseField());

    QTest::keyClick(window->BytePauseField(), Qt::Key_Escape);
    EXPECT_TRUE(WaitUntil([&] { return PausesWindow() == nullptr; }));
    EXPECT_EQ(device.DeviceDrain(100ms), "") << "取消 sends nothing";
    EXPECT_EQ(Core().Model().TxCount(), 0);
}

TEST_F(RawSendWindowTest, EveryByteArrivesAsItIsAndTxCountsIt)
{
    const std::string file = EveryKindOfByte();
    WriteFile(dir.File("image.bin"), file);
    ui::RawSendDialog* window = AskToSend(dir.File("image.bin"));
    ASSERT_TRUE(window);
    // Under the port's own flow control, XON/XOFF: it holds what the device
    // sends, and leaves what is written alone.
    EXPECT_EQ(Core().Line().flow, serial::FlowControl::XonXoff);
    PressEnter(window->BytePauseField());
    EXPECT_TRUE(WaitUntil([&] { return PausesWindow() == nullptr; }));
    const std::string got = device.DeviceReceive(file.size());
    EXPECT_EQ(got.size(), file.size());
    EXPECT_TRUE(got == file) << "changed on the way";
    EXPECT_TRUE(TxIs(static_cast<std::int64_t>(file.size())));
    EXPECT_EQ(device.DeviceDrain(100ms), "");
    EXPECT_EQ(Core().SendTextField(), "") << "the send text is not the file";
    EXPECT_TRUE(messages->notices.empty());
}

TEST_F(RawSendWindowTest, CtrlShiftOAsksForTheFileFromAnywhereInTheWindow)
{
    dlg->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    for (int id : {IDC_RECEIVE, IDC_SEND, IDC_SEND_BUTTON}) {
        Item(id)->setFocus();
        const int before = choices;
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_O, Qt::ControlModifier | Qt::ShiftModifier);
        EXPECT_EQ(choices, before + 1) << id;
    }
    EXPECT_EQ(PausesWindow(), nullptr) << "the chooser was cancelled";
}

TEST_F(RawSendWindowTest, ALinePauseHoldsTheNextLineOnTheClockAndIsKeptForTheNextFile)
{
    WriteFile(dir.File("lines.txt"), "ab\ncd");
    ui::RawSendDialog* window = AskToSend(dir.File("lines.txt"));
    ASSERT_TRUE(window);
    TypeInto(window->LinePauseField(), QStringLiteral("50"));
    PressEnter(window->LinePauseField());
    EXPECT_EQ(device.DeviceReceive(3), "ab\n");
    ASSERT_TRUE(WaitUntil([&] { return clock.LastSleep().deadline == clock.Time() + 50ms; }));
    EXPECT_EQ(device.DeviceDrain(50ms), "");
    clock.Advance(50ms);
    EXPECT_EQ(device.DeviceReceive(2), "cd");
    EXPECT_TRUE(TxIs(5));

    ASSERT_TRUE(WaitUntil([&] { return !Core().SendingFileAsIs(); }));
    window = AskToSend(dir.File("lines.txt"));
    ASSERT_TRUE(window);
    EXPECT_EQ(window->Pauses(), (datapath::SendPauses{0ms, 50ms}));
}

// The device reads the beginning, then holds the line with XOFF; 取消 in the
// progress window ends the send. What arrived is a beginning of the file,
// and TX is exactly as long.
TEST_F(RawSendWindowTest, HeldByXoffLikeAnySendAndCancelledFromItsProgress)
{
    std::string file;
    for (int i = 0; file.size() < 1024 * 1024; ++i)
        file += "line " + std::to_string(i) + "\r\n";
    WriteFile(dir.File("long.txt"), file);
    ui::RawSendDialog* window = AskToSend(dir.File("long.txt"));
    ASSERT_TRUE(window);
    PressEnter(window->BytePauseField());
    std::string got = device.DeviceReceive(5000);
    ASSERT_EQ(got.size(), 5000u);
    device.DeviceSend("\x13");
    ASSERT_TRUE(
        WaitUntil([&] { return ProgressShown() && ProgressShown()->labelText().contains(QStringLiteral("XOFF")); }));

    // One file at a time: a second one is refused before a file is chosen.
    const int before = choices;
    InSendPaneMenu([](QMenu* menu) { QTest::keyClick(menu, Qt::Key_B); });
    EXPECT_EQ(choices, before);
    ASSERT_EQ(messages->notices.size(), 1u);
    EXPECT_TRUE(messages->notices.back().contains(QStringLiteral("另一个文件正在原样发送")));

    QPushButton* cancel = ProgressShown()->findChild<QPushButton*>();
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->text(), QStringLiteral("取消"));
    cancel->click();
    EXPECT_TRUE(WaitUntil([&] { return !Core().SendingFileAsIs() && ProgressShown() == nullptr; }));
    device.DeviceSend("\x11");
    got += device.DeviceDrain(200ms);
    EXPECT_LT(got.size(), file.size());
    EXPECT_TRUE(got == file.substr(0, got.size())) << "what arrived is not the file's beginning";
    EXPECT_TRUE(TxIs(static_cast<std::int64_t>(got.size())));
    EXPECT_EQ(messages->notices.size(), 1u) << "a cancel is the user's own doing";
}

// 关闭串口 ends a file held by XOFF at once, as it ends any send, and lets the
// device go; nothing of the file goes out later.
TEST_F(RawSendWindowTest, ClosingThePortEndsItAtOnce)
{
    WriteFile(dir.File("held.bin"), std::string(64 * 1024, 'h'));
    HoldLine();
    ui::RawSendDialog* window = AskToSend(dir.File("held.bin"));
    ASSERT_TRUE(window);
    PressEnter(window->BytePauseField());
    ASSERT_TRUE(WaitUntil([&] { return ProgressShown() != nullptr; }));
    Click(IDC_OPEN_CLOSE);
    EXPECT_FALSE(Core().SendingFileAsIs());
    ASSERT_TRUE(Settled());
    EXPECT_TRUE(WaitUntil([&] { return ProgressShown() == nullptr; }));
    device.DeviceSend("\x11");
    EXPECT_EQ(device.DeviceDrain(200ms), "");
    EXPECT_EQ(Core().Model().TxCount(), 0);
    EXPECT_TRUE(messages->notices.empty()) << messages->notices.front().toStdString();
}

TEST_F(RawSendWindowTest, ADirectoryIsRefusedInTheWordsOfTheSendFile)
{
    ui::RawSendDialog* window = AskToSend(dir.Path().string());
    ASSERT_TRUE(window);
    PressEnter(window->BytePauseField());
    ASSERT_TRUE(WaitUntil([&] { return !messages->notices.empty(); }));
    EXPECT_TRUE(messages->notices.back().contains(QStringLiteral("是一个目录")))
        << messages->notices.back().toStdString();
    EXPECT_EQ(Core().Model().TxCount(), 0);
    EXPECT_EQ(device.DeviceDrain(100ms), "");
}

TEST_F(RawSendWindowTest, WithThePortClosedItSaysSoBeforeAFileIsChosen)
{
    Click(IDC_OPEN_CLOSE);
    ASSERT_TRUE(Settled());
    ASSERT_NE(Core().Port(), terminal::PortState::Open);
    InSendPaneMenu([](QMenu* menu) { QTest::keyClick(menu, Qt::Key_B); });
    EXPECT_EQ(choices, 0);
    ASSERT_EQ(messages->notices.size(), 1u);
    EXPECT_TRUE(messages->notices.back().contains(QStringLiteral("串口没有打开")));
}

}  // namespace

int main(int argc, char** argv) { return RunGuiTests(argc, argv); }
