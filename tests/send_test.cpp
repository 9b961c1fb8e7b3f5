// Sending, auto-send and the two text files, through the window on the
// offscreen platform with COM1 on a pseudo-terminal.
#include "dialog_templates.h"
#include "fake_clock.h"
#include "gui_helpers.h"
#include "pty_pair.h"
#include "ui/terminal_dlg.h"
#include "ui/text_view.h"

#include <QAbstractButton>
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
#include <sys/stat.h>
#include <thread>
#include <memory>
#include <sys/resource.h>
#include <vector>

using namespace resources;
using datapath::Priority;

namespace {

void WriteFile(const QString& path, const std::string& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes.data(), static_cast<qint64>(bytes.size()));
}

class SendTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(workDir.isValid());
        previousDir = QDir::currentPath();
        // "Rcv.txt" lands in the current directory: keep it out of the source tree.
        QDir::setCurrent(workDir.path());
        // A clock that never moves: on a loaded machine real quiet seconds
        // would drop the receiver to the lowest level under a test's feet.
        dlg = std::make_unique<CTerminalDlg>(nullptr, clock);
        dlg->show();
        ASSERT_TRUE(dlg->Link().IsOpen()) << dlg->Link().LastError();
    }
    void TearDown() override
    {
        dlg.reset();
        QDir::setCurrent(previousDir);
    }

    template <typename T = QWidget>
    T* Item(int id)
    {
        return qobject_cast<T*>(dlg->GetDlgItem(id));
    }
    void Click(int id) { Item<QAbstractButton>(id)->click(); }
    QString Status() { return Item<QLineEdit>(IDC_STATUS)->text(); }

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
    // Chooses the send file as 选择文件 does and waits until it has loaded (or was refused).
    void ChooseFile(const QString& path)
    {
        dlg->SetChosenFileForTest(path);
        Click(IDC_CHOOSE_FILE);
        EXPECT_TRUE(WaitUntil([&] { return !dlg->LoadingSendFile(); }));
    }

    QTemporaryDir workDir;
    QString previousDir;
    PtyPair device;
    ScopedPortMapping com1{1, device.slavePath()};
    ScopedMissingPorts otherPorts{2};
    FakeClock clock;
    std::unique_ptr<CTerminalDlg> dlg;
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
    EXPECT_EQ(device.deviceReceive(GetParam().bytes.size()), GetParam().bytes);
    EXPECT_EQ(device.deviceDrain(std::chrono::milliseconds(50)), "");
    EXPECT_EQ(dlg->Model().TxCount(), static_cast<std::int64_t>(GetParam().bytes.size()));
    EXPECT_EQ(Status().toStdString(), datapath::FormatCounters(0, static_cast<std::int64_t>(GetParam().bytes.size())));
    EXPECT_EQ(dlg->Receiver().CurrentPriority(), Priority::AboveNormal);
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
    ASSERT_FALSE(dlg->Link().IsOpen());
    Type(QStringLiteral("AT(0D)"));
    Click(IDC_SEND_BUTTON);
    Click(IDC_SEND_BUTTON);
    EXPECT_EQ(dlg->Model().TxCount(), 6);
    EXPECT_EQ(Status(), QStringLiteral("RX:      0\tTX:      6"));
    EXPECT_EQ(device.deviceDrain(std::chrono::milliseconds(50)), "");
}

TEST_F(SendTest, AnswersToASendAreCountedAlongside)
{
    Type(QStringLiteral("ping"));
    Click(IDC_SEND_BUTTON);
    ASSERT_EQ(device.deviceReceive(4), "ping");
    device.deviceSend("pong");
    EXPECT_TRUE(WaitUntil([&] { return Status() == QStringLiteral("RX:      4\tTX:      4"); }));
}

// ---- Auto-send ----

TEST_F(SendTest, AutoSendRepeatsTheTextOfTheLastPull)
{
    Type(QStringLiteral("A"));
    SetPeriod(QStringLiteral("20"));
    Click(IDC_AUTO_SEND);
    EXPECT_EQ(dlg->AutoSendInterval(), 20);
    std::string ticks;
    ASSERT_TRUE(WaitUntil([&] {
        ticks += device.deviceDrain(std::chrono::milliseconds(1));
        return ticks.size() >= 3;
    }));
    EXPECT_EQ(ticks.find_first_not_of('A'), std::string::npos);
    // Typing alone pulls nothing: the ticks keep sending the old text.
    Type(QStringLiteral("B"));
    SpinEventLoop(std::chrono::milliseconds(100));
    std::string sent = device.deviceDrain(std::chrono::milliseconds(10));
    EXPECT_EQ(sent.find('B'), std::string::npos);
    Click(IDC_HEX_DISPLAY);  // any pull takes the new text
    ASSERT_TRUE(WaitUntil([&] {
        sent += device.deviceDrain(std::chrono::milliseconds(10));
        return sent.find("AB") != std::string::npos;
    }));
    Click(IDC_AUTO_SEND);
    EXPECT_EQ(dlg->AutoSendInterval(), -1);
    // Ticks leave the receiver's level alone; only a click on Send raises it.
    EXPECT_NE(dlg->Receiver().CurrentPriority(), Priority::AboveNormal);
}

TEST_F(SendTest, ANewPeriodTakesEffectOnlyWhenAutoSendIsClickedAgain)
{
    SetPeriod(QStringLiteral("1000"));
    Click(IDC_AUTO_SEND);
    EXPECT_EQ(dlg->AutoSendInterval(), 1000);
    SetPeriod(QStringLiteral("200"));
    Click(IDC_SEND_BUTTON);
    EXPECT_EQ(dlg->SendPeriod(), 200);
    EXPECT_EQ(dlg->AutoSendInterval(), 1000);
    Click(IDC_AUTO_SEND);
    Click(IDC_AUTO_SEND);
    EXPECT_EQ(dlg->AutoSendInterval(), 200);
}

struct OddPeriod {
    const char* name;
    QString text;
    int interval;
};

class OddPeriodTest : public SendTest, public testing::WithParamInterface<OddPeriod> {};

TEST_P(OddPeriodTest, NeitherSpinsNorStopsTheWindow)
{
    Type(QStringLiteral("x"));
    SetPeriod(GetParam().text);
    {
        ModalCloser closer;  // the range message of the pull
        Click(IDC_AUTO_SEND);
        EXPECT_TRUE(closer.closed());
    }
    EXPECT_EQ(dlg->AutoSendInterval(), GetParam().interval);
    SpinEventLoop(std::chrono::milliseconds(200));
    const std::size_t ticks = device.deviceDrain(std::chrono::milliseconds(20)).size();
    if (GetParam().interval < 0)
        EXPECT_EQ(ticks, 0u);
    else
        EXPECT_LE(ticks, 25u);  // at most one tick per 10 ms
    EXPECT_TRUE(dlg->isVisible());
}

INSTANTIATE_TEST_SUITE_P(Table, OddPeriodTest,
                         testing::Values(OddPeriod{"Zero", QStringLiteral("0"), 10},
                                         OddPeriod{"Negative", QStringLiteral("-5"), -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SendTest, ClosedPortTicksStillCount)
{
    Click(IDC_OPEN_CLOSE);
    Type(QStringLiteral("abc"));
    SetPeriod(QStringLiteral("10"));
    Click(IDC_AUTO_SEND);
    EXPECT_TRUE(WaitUntil([&] { return dlg->Model().TxCount() >= 9; }));
    EXPECT_EQ(dlg->Model().TxCount() % 3, 0);
}

// ---- Clear send ----

TEST_F(SendTest, ClearSendResetsEveryPaneToItsField)
{
    device.deviceSend("rx");
    ASSERT_TRUE(WaitUntil([&] { return Item<ui::TextView>(IDC_RECEIVE)->Text() == QStringLiteral("rx"); }));
    Type(QStringLiteral("to send"));
    Type(QStringLiteral("typed"), IDC_RECEIVE);
    SetPeriod(QStringLiteral("333"));
    Click(IDC_CLEAR_SEND);
    EXPECT_EQ(Item<ui::TextView>(IDC_SEND)->Text(), QString());
    EXPECT_EQ(dlg->SendTextField(), "");
    // The receive pane edits its field in place: what was typed there is the received text now.
    EXPECT_EQ(Item<ui::TextView>(IDC_RECEIVE)->Text(), QStringLiteral("rxtyped"));
    EXPECT_EQ(dlg->ReceivedText(), "rxtyped");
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
    EXPECT_EQ(dlg->SendTextField(), GetParam().sendText);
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
    EXPECT_EQ(device.deviceReceive(bytes.size()), bytes);
}

TEST_F(SendTest, AFileThatCannotBeReadLeavesTheSendTextAndSaysWhy)
{
    Type(QStringLiteral("keep"));
    const QString path = workDir.filePath(QStringLiteral("missing.txt"));
    ModalCloser closer;
    ChooseFile(path);
    EXPECT_TRUE(closer.closed());
    EXPECT_TRUE(closer.text().contains(QStringLiteral("missing.txt")));
    EXPECT_EQ(dlg->SendTextField(), "keep");
    EXPECT_EQ(Item<ui::TextView>(IDC_SEND)->Text(), QStringLiteral("keep"));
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
    ModalCloser closer;
    ChooseFile(path);
    EXPECT_TRUE(closer.closed());
    EXPECT_TRUE(closer.text().contains(path)) << closer.text().toStdString();
    EXPECT_TRUE(closer.text().contains(GetParam().reason)) << closer.text().toStdString();
    EXPECT_EQ(dlg->SendTextField(), "keep");
    EXPECT_EQ(Item<ui::TextView>(IDC_SEND)->Text(), QStringLiteral("keep"));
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
    const std::string field = dlg->SendTextField();
    EXPECT_EQ(field.size(), file.size() - std::count(file.begin(), file.end(), '\r'));
    auto* pane = Item<ui::TextView>(IDC_SEND);
    EXPECT_TRUE(pane->IsReadOnly());
    EXPECT_TRUE(pane->Text().contains(QStringLiteral("\nAT+LINE=0\nAT+LINE=1\n")));
    EXPECT_TRUE(pane->Text().contains(QString::number(field.size())));
    EXPECT_LT(pane->Layout().Size(), 100 * 1024u);

    Type(QStringLiteral("x\n"));  // refused: the preview is read-only
    Click(IDC_HEX_DISPLAY);       // a pull leaves the field as it was
    EXPECT_EQ(dlg->SendTextField(), field);
    std::string sent;
    std::thread reader([&] { sent = device.deviceReceive(field.size(), std::chrono::seconds(60)); });
    Click(IDC_SEND_BUTTON);
    reader.join();
    EXPECT_EQ(sent.size(), field.size());
    EXPECT_TRUE(sent == field);
    EXPECT_EQ(device.deviceDrain(std::chrono::milliseconds(50)), "");

    Click(IDC_CLEAR_SEND);
    EXPECT_FALSE(pane->IsReadOnly());
    EXPECT_EQ(pane->Text(), QString());
}

// "\r\r\n" shows as a lone CR and a line break; an edit elsewhere must not lose the CR.
TEST_F(SendTest, AnEditedPaneGivesBackEveryCrOfItsField)
{
    dlg->SetSendTextField("A\r\r\nB");
    dlg->UpdateData(false);
    auto* pane = Item<ui::TextView>(IDC_SEND);
    pane->MoveCaretToEnd();
    Type(QStringLiteral("C"));
    Click(IDC_HEX_DISPLAY);
    EXPECT_EQ(dlg->SendTextField(), "A\r\r\nBC");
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
    EXPECT_EQ(dlg->SendTextField(), "a\nb\r\nc");
}

// A push of the field the pane shows already leaves the pane as it is.
TEST_F(SendTest, APushOfAnUnchangedFieldLeavesThePaneAlone)
{
    dlg->SetSendTextField("stay");
    dlg->UpdateData(false);
    auto* pane = Item<ui::TextView>(IDC_SEND);
    pane->SetSelection(1, 3);
    dlg->UpdateData(false);
    EXPECT_EQ(pane->AnchorPosition(), 1u);
    EXPECT_EQ(pane->CaretPosition(), 3u);
}

// ---- Saving the received text ----

TEST_F(SendTest, SavingWritesTheEscapedTextAndReplacesThePreviousFile)
{
    device.deviceSend("OK\r\n");
    ASSERT_TRUE(WaitUntil([&] { return dlg->ReceivedText() == "OK(0D)(0A)"; }));
    Click(IDC_SAVE_RECEIVED);
    // The file is written on another thread: the click returns at once.
    EXPECT_TRUE(dlg->SavingReceived());
    ASSERT_TRUE(WaitUntil([&] { return !dlg->SavingReceived(); }));
    EXPECT_EQ(ReadFile(QStringLiteral("Rcv.txt")), "OK(0D)(0A)");
    Click(IDC_CLEAR_RECEIVE);
    device.deviceSend("!");
    ASSERT_TRUE(WaitUntil([&] { return dlg->ReceivedText() == "!"; }));
    Click(IDC_SAVE_RECEIVED);
    ASSERT_TRUE(WaitUntil([&] { return !dlg->SavingReceived(); }));
    EXPECT_EQ(ReadFile(QStringLiteral("Rcv.txt")), "!");
    EXPECT_EQ(QDir::current().entryList(QDir::Files), QStringList{QStringLiteral("Rcv.txt")});
}

// A file-size limit makes the write fail part-way, as a full disk would.
TEST_F(SendTest, AFailedSaveKeepsThePreviousFileWhole)
{
    WriteFile(QStringLiteral("Rcv.txt"), "previous");
    device.deviceSend(std::string(20000, 'x'));
    ASSERT_TRUE(WaitUntil([&] { return dlg->ReceivedText().size() == 20000; }));
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    ModalCloser closer;
    Click(IDC_SAVE_RECEIVED);
    // The message comes once the writing thread has failed.
    const bool reported = WaitUntil([&] { return closer.closed(); });
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_TRUE(reported);
    EXPECT_FALSE(dlg->SavingReceived());
    EXPECT_TRUE(closer.text().contains(QStringLiteral("Rcv.txt")));
    EXPECT_EQ(ReadFile(QStringLiteral("Rcv.txt")), "previous");
    EXPECT_EQ(QDir::current().entryList(QDir::Files), QStringList{QStringLiteral("Rcv.txt")});
}

}  // namespace

int main(int argc, char** argv) { return RunGuiTests(argc, argv); }
