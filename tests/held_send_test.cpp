// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Sends through the window while the device holds the line: the test plays
// the device on a pseudo-terminal and holds the line with XOFF (0x13), lets it
// go with XON (0x11), and checks that the window keeps answering, shows the
// send, keeps order, skips auto-send ticks and ends the send on every path
// that closes the port or the window.
//
// The window's thread never waits for the device: each check that it answered
// is made while the send is still held, so a window that waited would hang
// here until the write time-out (19.2 s a byte at 9600 baud), past the test's
// own time limit.
#include "dialog_templates.h"
#include "gui_helpers.h"
#include "pty_pair.h"
#include "ui/background_progress.h"
#include "ui/terminal_dlg.h"
#include "ui/text_view.h"
#include "window_test.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/file.h>
#include <unistd.h>

using namespace resources;
using namespace std::chrono_literals;
using terminal::PortState;

namespace {

// Message boxes, not recorded messages: a test reads the one about a send.
class HeldSendTest : public WindowTest {
protected:
    void SetUp() override
    {
        Show(OnDevice());
        ASSERT_TRUE(Opened());
    }

    // The device holds the line; returns once the tty has seen the XOFF,
    // which it has when the byte sent behind it has been received.
    void HoldLine()
    {
        const std::int64_t before = dlg->Core().Model().RxCount();
        device.DeviceSend("\x13"
                          "!");
        ASSERT_TRUE(WaitUntil([&] { return dlg->Core().Model().RxCount() > before; }));
    }
    void ReleaseLine() { device.DeviceSend("\x11"); }

    // Puts `text` (printable) into the send pane as the user types it.
    void TypeSendText(const std::string& text) { TypeOver(Item<ui::TextView>(IDC_SEND), QString::fromStdString(text)); }
    // Sends `text` with the Send button, which pulls it from the pane first.
    void Send(const std::string& text)
    {
        TypeSendText(text);
        Click(IDC_SEND_BUTTON);
    }

    // True when the window's thread handles an event posted now.
    bool Answers()
    {
        bool handled = false;
        QTimer::singleShot(0, dlg.get(), [&] { handled = true; });
        return WaitUntil([&] { return handled; });
    }

    QProgressDialog* ProgressShown() { return qobject_cast<QProgressDialog*>(dlg->SendProgressDialog()); }

    // The text of the message box about a send, when one is shown.
    QString NoticeShown()
    {
        for (QMessageBox* box : dlg->findChildren<QMessageBox*>())
            if (box->isVisible())
                return box->text();
        return {};
    }

    // True when nothing waits on the line ahead of a byte written now: another
    // program writes one byte into the device, and it is the first the device reads.
    bool NothingQueuedAhead()
    {
        const int fd = ::open(device.SlavePath().c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        // Refused while the tty still holds its output for the XOFF, until it has seen the XON.
        const bool written = WaitUntil([&] { return ::write(fd, "#", 1) == 1; });
        ::close(fd);
        return written && device.DeviceReceive(1) == "#";
    }

    // Whether another program can take the device now.
    bool DeviceIsFree()
    {
        const int fd = ::open(device.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return free;
    }
};

TEST_F(HeldSendTest, TheWindowAnswersWhileASendIsHeldAndShowsWhy)
{
    HoldLine();
    Send("AT(0D)(0A)");
    // The click is back, and the send is still held: the click did not wait for the device.
    EXPECT_TRUE(dlg->Core().Writer().Busy());
    EXPECT_EQ(dlg->Core().Model().TxCount(), 4);
    EXPECT_TRUE(Answers());
    // After about half a second a progress dialog, then the reason.
    ASSERT_TRUE(WaitUntil([&] { return ProgressShown() != nullptr; }));
    EXPECT_FALSE(ProgressShown()->isModal()) << "the window's controls stay usable";
    ASSERT_TRUE(WaitUntil([&] { return ProgressShown()->labelText().contains(QStringLiteral("XOFF")); }));
    EXPECT_TRUE(ProgressShown()->labelText().contains(QStringLiteral("0 / 4")));
    EXPECT_TRUE(dlg->Core().Writer().Busy());
    EXPECT_TRUE(Answers());

    ReleaseLine();
    EXPECT_EQ(device.DeviceReceive(4), "AT\r\n");
    // The dialog goes when the window has taken the send's end, problem or not.
    EXPECT_TRUE(WaitUntil([&] { return ProgressShown() == nullptr; }));
    EXPECT_EQ(NoticeShown(), QString()) << "a hold shorter than the time-out is no problem";
}

TEST_F(HeldSendTest, SendsMadeWhileHeldGoOutInOrderAfterXon)
{
    HoldLine();
    Send("first;");
    Send("second;");
    Send("(41)(42)");
    EXPECT_TRUE(dlg->Core().Writer().Busy());
    ReleaseLine();
    EXPECT_EQ(device.DeviceReceive(15), "first;second;AB");
    EXPECT_TRUE(NothingQueuedAhead());
    EXPECT_EQ(dlg->Core().Model().TxCount(), 15);
}

TEST_F(HeldSendTest, TwoLargeSendsNeverInterleave)
{
    const std::string a(300 * 1024, 'a');
    const std::string b(300 * 1024, 'b');
    Send(a);
    Send(b);
    const std::string got = device.DeviceReceive(a.size() + b.size(), 60s);
    ASSERT_EQ(got.size(), a.size() + b.size());
    EXPECT_EQ(got.find('b'), a.size()) << "the second send began before the first had ended";
    EXPECT_EQ(got.find_last_of('a'), a.size() - 1);
}

TEST_F(HeldSendTest, AutoSendUnderAHeldLineSkipsTicksInsteadOfQueuingThem)
{
    HoldLine();
    TypeSendText("T");
    Item<QLineEdit>(IDC_SEND_PERIOD)->setText(QStringLiteral("10"));
    // Each timer event of the window is a tick of its auto-send timer.
    const EventCounter ticks(dlg.get(), QEvent::Timer);
    Click(IDC_AUTO_SEND);
    ASSERT_TRUE(WaitUntil([&] { return ticks.Count() >= 20; }));
    Click(IDC_AUTO_SEND);
    EXPECT_EQ(dlg->Core().Model().TxCount(), 1) << "only the tick that found the writer idle was sent";
    ReleaseLine();
    EXPECT_EQ(device.DeviceReceive(1), "T");
    EXPECT_TRUE(NothingQueuedAhead());
}

TEST_F(HeldSendTest, CancelInTheProgressDialogEndsTheSendAndKeepsThePort)
{
    HoldLine();
    Send("never sent");
    ASSERT_TRUE(WaitUntil([&] { return ProgressShown() != nullptr; }));
    QPushButton* cancel = ProgressShown()->findChild<QPushButton*>();
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->text(), QStringLiteral("取消"));
    cancel->click();
    EXPECT_TRUE(WaitUntil([&] { return !dlg->Core().Writer().Busy() && ProgressShown() == nullptr; }));
    EXPECT_TRUE(dlg->Core().Link().IsOpen());
    ReleaseLine();
    Send("next");
    EXPECT_EQ(device.DeviceReceive(4), "next") << "the cancelled text went out after all";
    // The progress reports the end of a send at its next poll.
    SpinEventLoop(std::chrono::milliseconds(2 * ui::BackgroundProgress::kPollMs));
    EXPECT_EQ(NoticeShown(), QString()) << "a cancel is the user's own doing";
}

TEST_F(HeldSendTest, AWriteTheTimeOutCutShortIsShownWithoutStoppingTheWindow)
{
    // At 110 baud each byte is a write of its own that may take 220 ms.
    auto* baud = Item<QComboBox>(IDC_BAUD);
    baud->setCurrentIndex(0);
    emit baud->activated(0);
    ASSERT_TRUE(WaitUntil([&] { return dlg->Core().Port() == PortState::Open; }));
    ASSERT_EQ(dlg->Core().Link().m_dwBaudRate, 110u);
    HoldLine();
    Send("ab");
    ASSERT_TRUE(WaitUntil([&] { return !NoticeShown().isEmpty(); }));
    EXPECT_TRUE(NoticeShown().contains(QStringLiteral("0 of 2 bytes sent"))) << NoticeShown().toStdString();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(Answers());
}

// ---- Every path that closes the port or the window ends a held send ----

struct ClosingPath {
    const char* name;
    std::function<void(HeldSendTest&, ui::CTerminalDlg&)> close;
    bool endsTheWindow;
};

void PrintTo(const ClosingPath& c, std::ostream* os) { *os << c.name; }

class ClosingPathTest : public HeldSendTest, public testing::WithParamInterface<ClosingPath> {};

TEST_P(ClosingPathTest, EndsTheSendAtOnceAndReleasesThePort)
{
    HoldLine();
    Send(std::string(200, 'z'));
    ASSERT_TRUE(WaitUntil([&] { return ProgressShown() != nullptr; }));

    GetParam().close(*this, *dlg);
    if (GetParam().endsTheWindow) {
        EXPECT_FALSE(dlg->isVisible());
        dlg.reset();  // the program ends
    } else {
        EXPECT_FALSE(dlg->Core().Writer().Busy());
        EXPECT_TRUE(WaitUntil([&] { return dlg->Core().Port() != PortState::Opening; }));
        // The progress sees the send's end at its next poll, and the window takes it.
        EXPECT_TRUE(WaitUntil([&] { return ProgressShown() == nullptr; }));
        EXPECT_EQ(NoticeShown(), QString()) << "a send ended by the user is no problem";
    }
    if (!dlg || !dlg->Core().Link().IsOpen()) {
        EXPECT_TRUE(WaitUntil([&] { return DeviceIsFree(); }));
    }
    ReleaseLine();
    EXPECT_TRUE(NothingQueuedAhead()) << "an ended send must not go out later";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClosingPathTest,
    testing::Values(ClosingPath{"ClosePortButton",
                                [](HeldSendTest&, ui::CTerminalDlg& d) {
                                    qobject_cast<QAbstractButton*>(d.GetDlgItem(IDC_OPEN_CLOSE))->click();
                                    EXPECT_EQ(d.Core().Port(), PortState::ClosedByUser);
                                },
                                false},
                    ClosingPath{"SettingsChange",
                                [](HeldSendTest&, ui::CTerminalDlg& d) {
                                    auto* baud = qobject_cast<QComboBox*>(d.GetDlgItem(IDC_BAUD));
                                    baud->setCurrentIndex(12);
                                    emit baud->activated(12);
                                    EXPECT_TRUE(WaitUntil([&] { return d.Core().Port() == PortState::Open; }));
                                    EXPECT_EQ(d.Core().Link().m_dwBaudRate, 115200u);
                                },
                                false},
                    ClosingPath{"Ok", [](HeldSendTest&, ui::CTerminalDlg& d) { d.accept(); }, true},
                    ClosingPath{"Esc",
                                [](HeldSendTest&, ui::CTerminalDlg& d) {
                                    // A key goes to the active window, which the window is once
                                    // the user types into it again.
                                    d.activateWindow();
                                    EXPECT_TRUE(WaitUntil([&] { return d.isActiveWindow(); }));
                                    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                                    QCoreApplication::sendEvent(&d, &esc);
                                },
                                true},
                    ClosingPath{"CloseBox", [](HeldSendTest&, ui::CTerminalDlg& d) { d.close(); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv) { return RunGuiTests(argc, argv); }
