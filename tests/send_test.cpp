// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Sending, auto-send and the two text files, through the window on the
// offscreen platform with COM1 on a pseudo-terminal.
#include "file_size_limit.h"
#include "dialog_templates.h"
#include "fake_clock.h"
#include "gui_helpers.h"
#include "pane_text.h"
#include "pty_pair.h"
#include "ui/terminal_dlg.h"
#include "ui/text_view.h"
#include "window_test.h"
#include "working_folder.h"

#include <QAbstractButton>
#include <QAbstractEventDispatcher>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace resources;
using datapath::Priority;
using terminal::PortState;

namespace {

void WriteFile(const QString& path, const std::string& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes.data(), static_cast<qint64>(bytes.size()));
}

class SendTest : public WindowTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(workDir.isValid());
        ui::CTerminalDlg::Collaborators collaborators = OnDevice();
        collaborators.chooseSendFile = [this](QWidget*) { return chosenFile; };
        collaborators.clock = &clock;
        collaborators.messages = messages;
        Show(std::move(collaborators));
        ASSERT_TRUE(Opened());
    }

    QString Status() { return Item<QLineEdit>(IDC_STATUS)->text(); }
    std::string Received() const { return Core().Received().Read(0, SIZE_MAX); }

    // Types into the send pane as a user would; "\n" is Ctrl+Enter.
    void Type(const QString& text, int id = IDC_SEND)
    {
        QWidget* target = Item(id);
        target->setFocus();
        for (QChar c : text) {
            const bool lineBreak = c == QLatin1Char('\n');
            QKeyEvent key(QEvent::KeyPress, lineBreak ? Qt::Key_Return : Qt::Key_unknown,
                          lineBreak ? Qt::ControlModifier : Qt::NoModifier, lineBreak ? QString() : QString(c));
            QCoreApplication::sendEvent(target, &key);
        }
    }
    void SetPeriod(const QString& text) { Item<QLineEdit>(IDC_SEND_PERIOD)->setText(text); }
    // A pull that leaves every option as it was: 自动优先级 clicked twice.
    void Pull()
    {
        Click(IDC_AUTO_PRIORITY);
        Click(IDC_AUTO_PRIORITY);
    }
    // Types a character into a settings box, which pushes the stored texts into both panes.
    void TypeIntoASettingsBox()
    {
        QLineEdit* edit = Item<QComboBox>(IDC_BAUD)->lineEdit();
        QKeyEvent digit(QEvent::KeyPress, Qt::Key_1, Qt::NoModifier, QStringLiteral("1"));
        QCoreApplication::sendEvent(edit, &digit);
    }
    // Chooses the send file as 选择文件 does and waits until the window has
    // taken the load's result: the send text changed, or a notice says why
    // not. (Every file loaded here differs from the send text before it.)
    void ChooseFile(const QString& path)
    {
        chosenFile = path;
        const std::size_t notices = messages->notices.size();
        Click(IDC_CHOOSE_FILE);
        // The click pulled; the load's result comes with a later event.
        const std::string pulled = Core().SendTextField();
        EXPECT_TRUE(WaitUntil([&] { return Core().SendTextField() != pulled || messages->notices.size() > notices; }));
    }
    // The interval of the auto-send timer, the one timer the window runs on
    // itself; nothing while auto-send is off.
    std::optional<int> AutoSendInterval()
    {
        const QList<QAbstractEventDispatcher::TimerInfo> timers =
            QAbstractEventDispatcher::instance()->registeredTimers(dlg.get());
        if (timers.isEmpty())
            return std::nullopt;
        EXPECT_EQ(timers.size(), 1);
        return timers.first().interval;
    }

    // "Rcv.txt" lands in the current folder: keep it out of the source tree.
    WorkingFolder workDir;
    QString chosenFile;  // what the file chooser answers
};

// ---- Send ----

struct SendCase {
    const char* name;
    QString typed;
    std::string bytes;
};

class SendCaseTest : public SendTest, public testing::WithParamInterface<SendCase> {};

TEST_P(SendCaseTest, TheDeviceReceivesTheBytesAndTxCountsThem)
{
    Type(GetParam().typed);
    Click(IDC_SEND_BUTTON);
    EXPECT_EQ(device.DeviceReceive(GetParam().bytes.size()), GetParam().bytes);
    EXPECT_EQ(device.DeviceDrain(std::chrono::milliseconds(50)), "");
    EXPECT_EQ(Core().Model().TxCount(), static_cast<std::int64_t>(GetParam().bytes.size()));
    EXPECT_EQ(Status().toStdString(), datapath::FormatCounters(0, static_cast<std::int64_t>(GetParam().bytes.size())));
    EXPECT_EQ(Core().Receiver().CurrentPriority(), Priority::AboveNormal);
}

INSTANTIATE_TEST_SUITE_P(Table, SendCaseTest,
                         testing::Values(SendCase{"AtCommand", QStringLiteral("AT(0D)(0A)"), "AT\r\n"},
                                         SendCase{"DoubleParen", QStringLiteral("((0D)"), "(0D)"},
                                         SendCase{"EscapeWithoutItsClose", QStringLiteral("(41"), "(41"},
                                         SendCase{"ShortEscape", QStringLiteral("(4)"), "(4)"},
                                         SendCase{"LowerCaseNul", QStringLiteral("a(00)b(ff)"),
                                                  std::string("a\0b\xFF", 4)},
                                         SendCase{"LineBreaksAreCrLf", QStringLiteral("a\nb\n"), "a\r\nb\r\n"},
                                         SendCase{"ChineseIsCodePage936", QStringLiteral("中文"), "\xD6\xD0\xCE\xC4"},
                                         SendCase{"UnencodableBecomesQuestionMark", QStringLiteral("\u0E01"), "?"},
                                         SendCase{"EmptyPane", QString(), ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SendTest, SendingWithThePortClosedStillCountsTheBytes)
{
    Click(IDC_OPEN_CLOSE);
    ASSERT_TRUE(WaitUntil([&] { return !Core().Link().IsOpen(); }));
    Type(QStringLiteral("AT(0D)"));
    Click(IDC_SEND_BUTTON);
    Click(IDC_SEND_BUTTON);
    EXPECT_EQ(Core().Model().TxCount(), 6);
    EXPECT_EQ(Status(), QStringLiteral("RX:      0\tTX:      6"));
    EXPECT_EQ(device.DeviceDrain(std::chrono::milliseconds(50)), "");
}

TEST_F(SendTest, AnswersToASendAreCountedAlongside)
{
    Type(QStringLiteral("ping"));
    Click(IDC_SEND_BUTTON);
    ASSERT_EQ(device.DeviceReceive(4), "ping");
    device.DeviceSend("pong");
    EXPECT_TRUE(WaitUntil([&] { return Status() == QStringLiteral("RX:      4\tTX:      4"); }));
}

// ---- Auto-send ----

TEST_F(SendTest, AutoSendRepeatsTheTextOfTheLastPull)
{
    Type(QStringLiteral("A"));
    SetPeriod(QStringLiteral("20"));
    Click(IDC_AUTO_SEND);
    EXPECT_EQ(AutoSendInterval(), 20);
    std::string ticks;
    ASSERT_TRUE(WaitUntil([&] {
        ticks += device.DeviceDrain(std::chrono::milliseconds(1));
        return ticks.size() >= 3;
    }));
    EXPECT_EQ(ticks.find_first_not_of('A'), std::string::npos);
    // Typing alone pulls nothing: the ticks after it keep sending the old text.
    Type(QStringLiteral("B"));
    std::string sent;
    ASSERT_TRUE(WaitUntil([&] {
        sent += device.DeviceDrain(std::chrono::milliseconds(1));
        return sent.size() >= 3;
    }));
    EXPECT_EQ(sent.find('B'), std::string::npos);
    Click(IDC_HEX_DISPLAY);  // any pull takes the new text
    ASSERT_TRUE(WaitUntil([&] {
        sent += device.DeviceDrain(std::chrono::milliseconds(1));
        return sent.find("AB") != std::string::npos;
    }));
    Click(IDC_AUTO_SEND);
    EXPECT_EQ(AutoSendInterval(), std::nullopt);
    // Ticks leave the receiver's level alone; only a click on Send raises it.
    EXPECT_NE(Core().Receiver().CurrentPriority(), Priority::AboveNormal);
}

TEST_F(SendTest, ANewPeriodTakesEffectOnlyWhenAutoSendIsClickedAgain)
{
    SetPeriod(QStringLiteral("1000"));
    Click(IDC_AUTO_SEND);
    EXPECT_EQ(AutoSendInterval(), 1000);
    SetPeriod(QStringLiteral("200"));
    Click(IDC_SEND_BUTTON);
    EXPECT_EQ(Core().SendPeriod(), 200);
    EXPECT_EQ(AutoSendInterval(), 1000);
    Click(IDC_AUTO_SEND);
    EXPECT_EQ(AutoSendInterval(), std::nullopt);
    Click(IDC_AUTO_SEND);
    EXPECT_EQ(AutoSendInterval(), 200);
}

struct OddPeriod {
    const char* name;
    QString text;
    std::optional<int> interval;
};

class OddPeriodTest : public SendTest, public testing::WithParamInterface<OddPeriod> {};

// The period fails its check, and auto-send still runs at the system's
// fastest or not at all.
TEST_P(OddPeriodTest, NeitherSpinsNorStopsTheWindow)
{
    Type(QStringLiteral("x"));
    SetPeriod(GetParam().text);
    Click(IDC_AUTO_SEND);
    EXPECT_EQ(messages->warnings, std::vector<QString>{QString::fromUtf16(u"“请填入一个在1和90000之间的整数。”")});
    EXPECT_EQ(AutoSendInterval(), GetParam().interval);
    if (GetParam().interval) {
        std::string ticks;
        EXPECT_TRUE(WaitUntil([&] {
            ticks += device.DeviceDrain(std::chrono::milliseconds(1));
            return ticks.size() >= 3;
        }));
    }
    EXPECT_TRUE(dlg->isVisible());
}

INSTANTIATE_TEST_SUITE_P(Table, OddPeriodTest,
                         testing::Values(OddPeriod{"Zero", QStringLiteral("0"), 10},
                                         OddPeriod{"Negative", QStringLiteral("-5"), std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SendTest, ClosedPortTicksStillCount)
{
    Click(IDC_OPEN_CLOSE);
    Type(QStringLiteral("abc"));
    SetPeriod(QStringLiteral("10"));
    Click(IDC_AUTO_SEND);
    EXPECT_TRUE(WaitUntil([&] { return Core().Model().TxCount() >= 9; }));
    EXPECT_EQ(Core().Model().TxCount() % 3, 0);
}

// ---- Clear send ----

TEST_F(SendTest, ClearSendResetsEveryPaneToItsField)
{
    device.DeviceSend("rx");
    ASSERT_TRUE(WaitUntil([&] { return PaneText(Item<ui::TextView>(IDC_RECEIVE)) == QStringLiteral("rx"); }));
    Type(QStringLiteral("to send"));
    Type(QStringLiteral("typed"), IDC_RECEIVE);
    SetPeriod(QStringLiteral("333"));
    Click(IDC_CLEAR_SEND);
    EXPECT_EQ(PaneText(Item<ui::TextView>(IDC_SEND)), QString());
    EXPECT_EQ(Core().SendTextField(), "");
    // What was typed into the receive pane was never pulled: the pane shows the received text again.
    EXPECT_EQ(PaneText(Item<ui::TextView>(IDC_RECEIVE)), QStringLiteral("rx"));
    EXPECT_EQ(Received(), "rx");
    EXPECT_EQ(Item<QLineEdit>(IDC_SEND_PERIOD)->text(), QStringLiteral("1000"));
}

// ---- Loading the send text ----

struct LoadCase {
    const char* name;
    std::string file;
    std::string sendText;
};

class LoadFileTest : public SendTest, public testing::WithParamInterface<LoadCase> {};

TEST_P(LoadFileTest, EveryByteOnceWithCrLfReadAsLf)
{
    const QString path = workDir.filePath(QStringLiteral("in.txt"));
    WriteFile(path, GetParam().file);
    Type(QStringLiteral("replaced"));
    ChooseFile(path);
    EXPECT_EQ(Core().SendTextField(), GetParam().sendText);
}

INSTANTIATE_TEST_SUITE_P(Table, LoadFileTest,
                         testing::Values(LoadCase{"CrLfLines", "AT\r\n(0D)", "AT\n(0D)"}, LoadCase{"Empty", "", ""},
                                         LoadCase{"BareLfAndLoneCr", "a\nb\rc\r\n", "a\nb\rc\n"},
                                         LoadCase{"NulAndInvalidCodePageBytes", std::string("\x00\xFF\x81\x30\xD6", 5),
                                                  std::string("\x00\xFF\x81\x30\xD6", 5)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SendTest, ALoadedFileIsSentExactlyAsLoaded)
{
    const std::string bytes("A\x00\xFF\x81\x30\xD6\nZ", 8);
    const QString path = workDir.filePath(QStringLiteral("raw.txt"));
    WriteFile(path, bytes);
    ChooseFile(path);
    Click(IDC_HEX_DISPLAY);  // pulls: the untouched pane must not re-encode the text
    Click(IDC_SEND_BUTTON);
    EXPECT_EQ(device.DeviceReceive(bytes.size()), bytes);
}

TEST_F(SendTest, AFileThatCannotBeReadLeavesTheSendTextAndSaysWhy)
{
    Type(QStringLiteral("keep"));
    const QString path = workDir.filePath(QStringLiteral("missing.txt"));
    ChooseFile(path);
    ASSERT_EQ(messages->notices.size(), 1u);
    EXPECT_TRUE(messages->notices.front().contains(QStringLiteral("missing.txt")));
    EXPECT_EQ(Core().SendTextField(), "keep");
    EXPECT_EQ(PaneText(Item<ui::TextView>(IDC_SEND)), QStringLiteral("keep"));
}

// Neither is read: a FIFO without a writer would wait for ever, /dev/zero never ends.
struct RefusedFile {
    const char* name;
    std::function<QString(const QTemporaryDir&)> make;
    QString reason;  // in the message, beside the file's name
};

void PrintTo(const RefusedFile& c, std::ostream* os) { *os << c.name; }

class RefusedFileTest : public SendTest, public testing::WithParamInterface<RefusedFile> {};

TEST_P(RefusedFileTest, GetsItsMessageAndChangesNothing)
{
    const QString path = GetParam().make(workDir);
    Type(QStringLiteral("keep"));
    ChooseFile(path);
    ASSERT_EQ(messages->notices.size(), 1u);
    const QString notice = messages->notices.front();
    EXPECT_TRUE(notice.contains(path)) << notice.toStdString();
    EXPECT_TRUE(notice.contains(GetParam().reason)) << notice.toStdString();
    EXPECT_EQ(Core().SendTextField(), "keep");
    EXPECT_EQ(PaneText(Item<ui::TextView>(IDC_SEND)), QStringLiteral("keep"));
    EXPECT_FALSE(Item<ui::TextView>(IDC_SEND)->IsReadOnly());
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedFileTest,
                         testing::Values(RefusedFile{"Fifo",
                                                     [](const QTemporaryDir& dir) {
                                                         const QString path = dir.filePath(QStringLiteral("fifo.txt"));
                                                         EXPECT_EQ(mkfifo(QFile::encodeName(path).constData(), 0600),
                                                                   0);
                                                         return path;
                                                     },
                                                     QStringLiteral("FIFO")},
                                         RefusedFile{"EndlessDevice",
                                                     [](const QTemporaryDir&) { return QStringLiteral("/dev/zero"); },
                                                     QStringLiteral("character device")},
                                         RefusedFile{"AboveTheLimit",
                                                     [](const QTemporaryDir& dir) {
                                                         const QString path = dir.filePath(QStringLiteral("huge.txt"));
                                                         QFile file(path);
                                                         EXPECT_TRUE(file.open(QIODevice::WriteOnly));
                                                         // Sparse: it takes no room on the disk.
                                                         EXPECT_TRUE(file.resize(qint64{257} * 1024 * 1024));
                                                         return path;
                                                     },
                                                     QStringLiteral("256 MB")}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file too long to edit in the pane is shown in part, and sent whole.
TEST_F(SendTest, ALongFileShowsItsBeginningReadOnlyAndIsSentWhole)
{
    std::string file;
    for (int line = 0; file.size() < 2 * 1024 * 1024; ++line)
        file += "AT+LINE=" + std::to_string(line) + "\r\n";
    const QString path = workDir.filePath(QStringLiteral("long.txt"));
    WriteFile(path, file);
    ChooseFile(path);
    const std::string field = Core().SendTextField();
    EXPECT_EQ(field.size(), file.size() - std::count(file.begin(), file.end(), '\r'));
    auto* pane = Item<ui::TextView>(IDC_SEND);
    EXPECT_TRUE(pane->IsReadOnly());
    EXPECT_TRUE(PaneText(pane).contains(QStringLiteral("\nAT+LINE=0\nAT+LINE=1\n")));
    EXPECT_TRUE(PaneText(pane).contains(QString::number(field.size())));
    EXPECT_LT(pane->Layout().Size(), 100 * 1024u);

    Type(QStringLiteral("x\n"));  // refused: the preview is read-only
    Click(IDC_HEX_DISPLAY);       // a pull leaves the field as it was
    EXPECT_EQ(Core().SendTextField(), field);
    std::string sent;
    std::thread reader([&] { sent = device.DeviceReceive(field.size(), std::chrono::seconds(60)); });
    Click(IDC_SEND_BUTTON);
    reader.join();
    EXPECT_EQ(sent.size(), field.size());
    EXPECT_TRUE(sent == field);
    EXPECT_EQ(device.DeviceDrain(std::chrono::milliseconds(50)), "");

    Click(IDC_CLEAR_SEND);
    EXPECT_FALSE(pane->IsReadOnly());
    EXPECT_EQ(PaneText(pane), QString());
}

// "\r\r\n" shows as a lone CR and a line break; an edit elsewhere must not lose the CR.
TEST_F(SendTest, AnEditedPaneGivesBackEveryCrOfItsField)
{
    const QString path = workDir.filePath(QStringLiteral("cr.txt"));
    WriteFile(path, "A\r\r\r\nB");  // loads as "A\r\r\nB": the last CR LF is read as LF
    ChooseFile(path);
    ASSERT_EQ(Core().SendTextField(), "A\r\r\nB");
    auto* pane = Item<ui::TextView>(IDC_SEND);
    pane->MoveCaretToEnd();
    Type(QStringLiteral("C"));
    Click(IDC_HEX_DISPLAY);
    EXPECT_EQ(Core().SendTextField(), "A\r\r\nBC");
}

// The pane edits the field's bytes: a lone LF of a loaded file stays a lone
// LF, and a line break typed there is CR LF.
TEST_F(SendTest, AnEditedPaneGivesBackItsBytesWithoutConvertingLineBreaks)
{
    const QString path = workDir.filePath(QStringLiteral("lf.txt"));
    WriteFile(path, "a\nb");
    ChooseFile(path);
    Item<ui::TextView>(IDC_SEND)->MoveCaretToEnd();
    Type(QStringLiteral("\nc"));
    Click(IDC_HEX_DISPLAY);
    EXPECT_EQ(Core().SendTextField(), "a\nb\r\nc");
}

// A push of the field the pane shows already leaves the pane as it is.
TEST_F(SendTest, APushOfAnUnchangedFieldLeavesThePaneAlone)
{
    Type(QStringLiteral("stay"));
    Pull();
    ASSERT_EQ(Core().SendTextField(), "stay");
    auto* pane = Item<ui::TextView>(IDC_SEND);
    pane->SetSelection(1, 3);
    TypeIntoASettingsBox();
    EXPECT_EQ(pane->AnchorPosition(), 1u);
    EXPECT_EQ(pane->CaretPosition(), 3u);
}

// ---- Saving the received text ----

TEST_F(SendTest, SavingWritesTheEscapedTextAndReplacesThePreviousFile)
{
    device.DeviceSend("OK\r\n");
    ASSERT_TRUE(WaitUntil([&] { return Received() == "OK(0D)(0A)"; }));
    Click(IDC_SAVE_RECEIVED);
    // The file is written on another thread: the click returns at once.
    EXPECT_TRUE(dlg->SavingReceived());
    ASSERT_TRUE(WaitUntil([&] { return !dlg->SavingReceived(); }));
    EXPECT_EQ(ReadFile(QStringLiteral("Rcv.txt")), "OK(0D)(0A)");
    Click(IDC_CLEAR_RECEIVE);
    device.DeviceSend("!");
    ASSERT_TRUE(WaitUntil([&] { return Received() == "!"; }));
    Click(IDC_SAVE_RECEIVED);
    ASSERT_TRUE(WaitUntil([&] { return !dlg->SavingReceived(); }));
    EXPECT_EQ(ReadFile(QStringLiteral("Rcv.txt")), "!");
    EXPECT_EQ(QDir::current().entryList(QDir::Files), QStringList{QStringLiteral("Rcv.txt")});
}

// 保存到文件 writes the received text as stored: an edit of the pane counts
// once a pull has taken it.
TEST_F(SendTest, SavingWritesTheStoredTextNotAnUnpulledEdit)
{
    device.DeviceSend("rx");
    ASSERT_TRUE(WaitUntil([&] { return PaneText(Item<ui::TextView>(IDC_RECEIVE)) == QStringLiteral("rx"); }));
    Item<ui::TextView>(IDC_RECEIVE)->MoveCaretToEnd();
    Type(QStringLiteral("typed"), IDC_RECEIVE);
    Click(IDC_SAVE_RECEIVED);
    ASSERT_TRUE(WaitUntil([&] { return !dlg->SavingReceived(); }));
    EXPECT_EQ(ReadFile(QStringLiteral("Rcv.txt")), "rx");
    EXPECT_EQ(PaneText(Item<ui::TextView>(IDC_RECEIVE)), QStringLiteral("rxtyped")) << "saving is no push";
    Pull();
    Click(IDC_SAVE_RECEIVED);
    ASSERT_TRUE(WaitUntil([&] { return !dlg->SavingReceived(); }));
    EXPECT_EQ(ReadFile(QStringLiteral("Rcv.txt")), "rxtyped");
}

// A file-size limit makes the write fail part-way, as a full disk would.
TEST_F(SendTest, AFailedSaveKeepsThePreviousFileWhole)
{
    WriteFile(QStringLiteral("Rcv.txt"), "previous");
    device.DeviceSend(std::string(20000, 'x'));
    ASSERT_TRUE(WaitUntil([&] { return Received().size() == 20000; }));
    FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.Applied());
    Click(IDC_SAVE_RECEIVED);
    // The message comes once the writing thread has failed.
    const bool reported = WaitUntil([&] { return !messages->notices.empty(); });
    limit.Lift();
    ASSERT_TRUE(reported);
    EXPECT_FALSE(dlg->SavingReceived());
    EXPECT_TRUE(messages->notices.front().contains(QStringLiteral("Rcv.txt")));
    EXPECT_EQ(ReadFile(QStringLiteral("Rcv.txt")), "previous");
    EXPECT_EQ(QDir::current().entryList(QDir::Files), QStringList{QStringLiteral("Rcv.txt")});
}

}  // namespace

int main(int argc, char** argv) { return RunGuiTests(argc, argv); }
