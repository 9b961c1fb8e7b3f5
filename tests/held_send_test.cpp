// Sends through the window while the device holds the line: the test plays
// the device on a pseudo-terminal and holds the line with XOFF (0x13), lets it
// go with XON (0x11), and checks that the window keeps answering, shows the
// send, keeps order, skips auto-send ticks and ends the send on every path
// that closes the port or the window.
#include "dialog_templates.h"
#include "gui_helpers.h"
#include "pty_pair.h"
#include "ui/terminal_dlg.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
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

namespace {

// At 9600 baud the write time-out is 19.2 s per byte: a held send of a few
// bytes would keep a waiting thread for over a minute.
constexpr auto kWellBeforeTheTimeOut = 1s;

class HeldSendTest : public testing::Test {
protected:
    void SetUp() override
    {
        dlg = std::make_unique<CTerminalDlg>();
        dlg->show();
        ASSERT_TRUE(dlg->Link().IsOpen()) << dlg->Link().LastError();
    }
    void TearDown() override { dlg.reset(); }

    template <typename T = QWidget>
    T* Item(int id)
    {
        return qobject_cast<T*>(dlg->GetDlgItem(id));
    }
    void Click(int id) { Item<QAbstractButton>(id)->click(); }

    // The device holds the line; returns once the tty has seen the XOFF,
    // which it has when the byte sent behind it has been received.
    void HoldLine()
    {
        const std::int64_t before = dlg->Model().RxCount();
        device.deviceSend("\x13"
                          "!");
        ASSERT_TRUE(WaitUntil([&] { return dlg->Model().RxCount() > before; }));
    }
    void ReleaseLine() { device.deviceSend("\x11"); }

    // Sends `text` with the Send button; returns how long the click kept the window's thread.
    std::chrono::milliseconds Send(const std::string& text)
    {
        dlg->SetSendTextField(text);
        QElapsedTimer clock;
        clock.start();
        Click(IDC_SEND_BUTTON);
        return std::chrono::milliseconds(clock.elapsed());
    }

    // How long an event posted now waits until the window's thread handles it.
    std::chrono::milliseconds AnswerTime()
    {
        bool handled = false;
        QElapsedTimer clock;
        clock.start();
        QTimer::singleShot(0, dlg.get(), [&] { handled = true; });
        EXPECT_TRUE(WaitUntil([&] { return handled; }));
        return std::chrono::milliseconds(clock.elapsed());
    }

    QProgressDialog* ProgressShown() { return dlg->SendProgress().Dialog(); }

    // The text of the message box about a send, when one is shown.
    QString NoticeShown()
    {
        for (QMessageBox* box : dlg->findChildren<QMessageBox*>())
            if (box->isVisible())
                return box->text();
        return {};
    }

    // Whether another program can take the device now.
    bool DeviceIsFree()
    {
        const int fd = ::open(device.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return free;
    }

    PtyPair device;
    ScopedPortMapping com1{1, device.slavePath()};
    ScopedMissingPorts otherPorts{2};
    std::unique_ptr<CTerminalDlg> dlg;
};

TEST_F(HeldSendTest, TheWindowAnswersWhileASendIsHeldAndShowsWhy)
{
    HoldLine();
    EXPECT_LT(Send("AT(0D)(0A)"), kWellBeforeTheTimeOut) << "the click must not wait for the device";
    EXPECT_EQ(dlg->Model().TxCount(), 4);
    EXPECT_TRUE(dlg->Writer().Busy());
    for (int i = 0; i < 10; ++i) {
        EXPECT_LT(AnswerTime(), kWellBeforeTheTimeOut);
        SpinEventLoop(50ms);
    }
    // After about half a second a progress dialog, then the reason.
    ASSERT_TRUE(WaitUntil([&] { return ProgressShown() != nullptr; }));
    EXPECT_FALSE(ProgressShown()->isModal()) << "the window's controls stay usable";
    ASSERT_TRUE(WaitUntil([&] { return ProgressShown()->labelText().contains(QStringLiteral("XOFF")); }));
    EXPECT_TRUE(ProgressShown()->labelText().contains(QStringLiteral("0 / 4")));
    EXPECT_EQ(device.deviceDrain(50ms), "");

    ReleaseLine();
    EXPECT_EQ(device.deviceReceive(4), "AT\r\n");
    EXPECT_TRUE(WaitUntil([&] { return ProgressShown() == nullptr; }));
    EXPECT_EQ(NoticeShown(), QString()) << "a hold shorter than the time-out is no problem";
}

TEST_F(HeldSendTest, SendsMadeWhileHeldGoOutInOrderAfterXon)
{
    HoldLine();
    Send("first;");
    Send("second;");
    Send("(41)(42)");
    EXPECT_EQ(device.deviceDrain(100ms), "");
    ReleaseLine();
    EXPECT_EQ(device.deviceReceive(15), "first;second;AB");
    EXPECT_EQ(device.deviceDrain(100ms), "");
    EXPECT_EQ(dlg->Model().TxCount(), 15);
}

TEST_F(HeldSendTest, TwoLargeSendsNeverInterleave)
{
    const std::string a(300 * 1024, 'a');
    const std::string b(300 * 1024, 'b');
    Send(a);
    Send(b);
    const std::string got = device.deviceReceive(a.size() + b.size(), 60s);
    ASSERT_EQ(got.size(), a.size() + b.size());
    EXPECT_EQ(got.find('b'), a.size()) << "the second send began before the first had ended";
    EXPECT_EQ(got.find_last_of('a'), a.size() - 1);
}

TEST_F(HeldSendTest, AutoSendUnderAHeldLineSkipsTicksInsteadOfQueuingThem)
{
    HoldLine();
    dlg->SetSendTextField("T");
    Item<QLineEdit>(IDC_SEND_PERIOD)->setText(QStringLiteral("20"));
    Click(IDC_AUTO_SEND);
    ASSERT_EQ(dlg->AutoSendInterval(), 20);
    SpinEventLoop(600ms);  // some 30 ticks
    Click(IDC_AUTO_SEND);
    EXPECT_EQ(dlg->Model().TxCount(), 1) << "only the tick that found the writer idle was sent";
    ReleaseLine();
    EXPECT_EQ(device.deviceReceive(1), "T");
    EXPECT_EQ(device.deviceDrain(200ms), "");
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
    EXPECT_TRUE(WaitUntil([&] { return !dlg->Writer().Busy() && ProgressShown() == nullptr; }));
    SpinEventLoop(200ms);
    EXPECT_EQ(NoticeShown(), QString()) << "a cancel is the user's own doing";
    EXPECT_TRUE(dlg->Link().IsOpen());
    ReleaseLine();
    EXPECT_EQ(device.deviceDrain(200ms), "");
    Send("next");
    EXPECT_EQ(device.deviceReceive(4), "next");
}

TEST_F(HeldSendTest, AWriteTheTimeOutCutShortIsShownWithoutStoppingTheWindow)
{
    // At 110 baud each byte is a write of its own that may take 220 ms.
    auto* baud = Item<QComboBox>(IDC_BAUD);
    baud->setCurrentIndex(0);
    emit baud->activated(0);
    ASSERT_EQ(dlg->Link().m_dwBaudRate, 110u);
    HoldLine();
    Send("ab");
    ASSERT_TRUE(WaitUntil([&] { return !NoticeShown().isEmpty(); }));
    EXPECT_TRUE(NoticeShown().contains(QStringLiteral("0 of 2 bytes sent"))) << NoticeShown().toStdString();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_LT(AnswerTime(), kWellBeforeTheTimeOut);
}

// ---- Every path that closes the port or the window ends a held send ----

struct ClosingPath {
    const char* name;
    std::function<void(HeldSendTest&, CTerminalDlg&)> close;
    bool endsTheWindow;
};

void PrintTo(const ClosingPath& c, std::ostream* os) { *os << c.name; }

class ClosingPathTest : public HeldSendTest, public testing::WithParamInterface<ClosingPath> {};

TEST_P(ClosingPathTest, EndsTheSendAtOnceAndReleasesThePort)
{
    HoldLine();
    Send(std::string(200, 'z'));
    ASSERT_TRUE(WaitUntil([&] { return ProgressShown() != nullptr; }));

    QElapsedTimer clock;
    clock.start();
    GetParam().close(*this, *dlg);
    if (GetParam().endsTheWindow) {
        EXPECT_FALSE(dlg->isVisible());
        dlg.reset();  // the program ends
    } else {
        EXPECT_FALSE(dlg->Writer().Busy());
        EXPECT_EQ(ProgressShown(), nullptr);
    }
    EXPECT_LT(std::chrono::milliseconds(clock.elapsed()), kWellBeforeTheTimeOut);
    if (!dlg || !dlg->Link().IsOpen()) {
        EXPECT_TRUE(DeviceIsFree());
    }
    ReleaseLine();
    EXPECT_EQ(device.deviceDrain(200ms), "") << "an ended send must not go out later";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClosingPathTest,
    testing::Values(ClosingPath{"ClosePortButton",
                                [](HeldSendTest&, CTerminalDlg& d) {
                                    qobject_cast<QAbstractButton*>(d.GetDlgItem(IDC_OPEN_CLOSE))->click();
                                    EXPECT_FALSE(d.Link().IsOpen());
                                },
                                false},
                    ClosingPath{"SettingsChange",
                                [](HeldSendTest&, CTerminalDlg& d) {
                                    auto* baud = qobject_cast<QComboBox*>(d.GetDlgItem(IDC_BAUD));
                                    baud->setCurrentIndex(12);
                                    emit baud->activated(12);
                                    EXPECT_TRUE(d.Link().IsOpen());
                                    EXPECT_EQ(d.Link().m_dwBaudRate, 115200u);
                                },
                                false},
                    ClosingPath{"Ok", [](HeldSendTest&, CTerminalDlg& d) { d.accept(); }, true},
                    ClosingPath{"Esc",
                                [](HeldSendTest&, CTerminalDlg& d) {
                                    // A key goes to the active window, which the window is once
                                    // the user types into it again.
                                    d.activateWindow();
                                    EXPECT_TRUE(WaitUntil([&] { return d.isActiveWindow(); }));
                                    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                                    QCoreApplication::sendEvent(&d, &esc);
                                },
                                true},
                    ClosingPath{"CloseBox", [](HeldSendTest&, CTerminalDlg& d) { d.close(); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv) { return RunGuiTests(argc, argv); }
