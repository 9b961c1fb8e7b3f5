// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The receive pane's log item in the window: found and used by keyboard, the
// question about a file that exists, what a running log shows to the eye and
// to a screen reader, and the notice of a log that ends by itself. The file
// dialog and the question are answered by the test; their own dialogs are
// tested apart.
#include "dialog_templates.h"
#include "gui_helpers.h"
#include "log_lines.h"
#include "menus.h"
#include "pane_text.h"
#include "temp_folder.h"
#include "ui/log_commands.h"
#include "ui/text_view.h"
#include "window_test.h"

#include <QAccessible>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

using namespace std::chrono_literals;
using namespace resources;
using testing::HasSubstr;
using ui::ExistingLogAnswer;
using Form = datapath::ReceiveLog::Form;

namespace {

// Drives the receive pane's log item as a user would: the fixture opens the window on a simulated
// device, its clock and dialog answers supplied by the test, and the tests press menu keys, feed
// bytes and compare the pane, the lamp, the notices and the file on disk. Waiting is done by
// polling, and the polls for logged bytes also push the clock forward so that buffered bytes get
// written. The last two tests leave the window out and operate the real file dialog and question
// while they are open, checking afterwards what they returned.
const QString kStart = QStringLiteral("记录到文件(&G)...");
const QString kStop = QStringLiteral("停止记录(&G)");

// Permission bits without the file type: a regular file with st_mode 0100644 gives 0644. A failed
// stat gives 0, so a missing file can match neither 0600 nor 0644.
mode_t ModeOf(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The two dialog answers are read when the item is pressed, but logOptions is handed over in
// Start(), so a test that changes it must do so before Start().
class LogWindowTest : public WindowTest {
protected:
    void Start()
    {
        // ASSERT_TRUE needs a function returning void, and its failure leaves only Start(), not
        // the test that called it.
        ui::CTerminalDlg::Collaborators collaborators = OnDevice();
        collaborators.clock = &clock;
        collaborators.messages = messages;
        collaborators.receiveLog = logOptions;
        // Captures the fixture, not the answer, so the value of `choice` at the moment of the call
        // counts. `chosen` tells how often the user would have seen the dialog.
        collaborators.logDialogs.chooseFile = [this](QWidget*) {
            ++chosen;
            return choice;
        };
        collaborators.logDialogs.askAboutExisting = [this](QWidget*, const QString& path) {
            askedAbout.push_back(path);
            return answer;
        };
        Show(std::move(collaborators));
        ASSERT_TRUE(Opened());
    }
    ui::TextView* Pane() { return Item<ui::TextView>(IDC_RECEIVE); }
    QString ReceivePane() { return PaneText(Pane()); }
    // Opens the receive pane's context menu with the menu key and presses
    // `key` in it; the items it held, each checked for a mnemonic of its own.
    QStringList PressInPaneMenu(Qt::Key key)
    {
        QStringList items = InKeyboardMenu(Pane(), [key](QMenu* menu) {
            ExpectOwnMnemonics(ItemsOf(menu));
            QTest::keyClick(menu, key);
        });
        // Cuts each text at the first tab, where Qt puts a shortcut, so that items compare equal
        // to kStart and kStop whether or not they have one.
        for (QString& item : items)
            item = item.section(u'\t', 0, 0);
        return items;
    }
    // The device sends `bytes` and the window counts them.
    bool Receive(const std::string& bytes)
    {
        // The target is fixed before sending, since the count may move as soon as the bytes are
        // out. With 6 bytes counted, sending "after" waits for 11.
        const std::int64_t until = Core().Model().RxCount() + static_cast<std::int64_t>(bytes.size());
        device.DeviceSend(bytes);
        return WaitUntil([&] { return Core().Model().RxCount() == until; });
    }
    // Until the log holds `bytes`: the clock moves on by the flush interval.
    bool Logged(const std::string& bytes)
    {
        // Every poll advances the clock, so a flush falls due however late the bytes reach the
        // log. The whole file is compared: what it held before the log must be part of `bytes`.
        return WaitUntil([&] {
            clock.Advance(500ms);
            return FileContents(path) == bytes;
        });
    }
    QString LampDescription()
    {
        return QAccessible::queryAccessibleInterface(Item(IDC_PORT_STATE))->text(QAccessible::Description);
    }

    // Declaration order matters here: `path` is built from `folder`, and `choice` from `path`.
    TempFolder folder;
    const std::string path = folder.File("received.log");
    // An empty optional stands for a cancelled file dialog.
    std::optional<ui::LogFileChoice> choice = ui::LogFileChoice{QString::fromStdString(path), Form::Raw};
    int chosen = 0;
    // With Cancel as the default, a test that meets the question without expecting it starts no
    // log.
    ExistingLogAnswer answer = ExistingLogAnswer::Cancel;
    std::vector<QString> askedAbout;
    datapath::ReceiveLog::Options logOptions;
};

TEST_F(LogWindowTest, ByKeyboardTheItemStartsALogAndThenStopsIt)
{
    Start();
    ::umask(022);
    EXPECT_THAT(PressInPaneMenu(Qt::Key_G), testing::Contains(kStart));
    EXPECT_EQ(chosen, 1);
    ASSERT_NE(Core().Log(), nullptr);
    EXPECT_TRUE(askedAbout.empty()) << "a new file needs no question";
    ASSERT_TRUE(Receive("ping\r\n"));
    EXPECT_TRUE(Logged("ping\r\n"));
    // Under the umask 022 set above, a file created with 0666 would end up as 0644, so 0600 shows
    // that the log itself keeps others out.
    EXPECT_EQ(ModeOf(path), 0600u);

    EXPECT_THAT(PressInPaneMenu(Qt::Key_G), testing::Contains(kStop));
    EXPECT_EQ(Core().Log(), nullptr);
    EXPECT_EQ(chosen, 1) << "stopping asks for nothing";
    ASSERT_TRUE(Receive("after"));
    // The pane has to show the bytes first. Otherwise the file could look unchanged merely because
    // they had not arrived yet.
    EXPECT_TRUE(WaitUntil([&] { return ReceivePane() == QStringLiteral("ping(0D)(0A)after"); }));
    // That nothing is written cannot be waited for, so a late write gets 50 ms to show itself.
    SpinEventLoop(50ms);
    EXPECT_EQ(FileContents(path), "ping\r\n") << "nothing after the stop";
    // Escape leaves the menu without triggering an item, so this only reads what is offered.
    EXPECT_THAT(PressInPaneMenu(Qt::Key_Escape), testing::Contains(kStart));
    EXPECT_TRUE(messages->notices.empty());
}

TEST_F(LogWindowTest, ACancelledChoiceStartsNothing)
{
    choice.reset();
    Start();
    PressInPaneMenu(Qt::Key_G);
    EXPECT_EQ(chosen, 1);
    EXPECT_EQ(Core().Log(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(path));
}

// While the log runs, the lamp says where it goes and how large the file is,
// to the pointer and to a screen reader, and so does the item itself.
TEST_F(LogWindowTest, ARunningLogShowsItsFileAndSizeOnTheLampAndTheItem)
{
    choice->form = Form::Text;
    Start();
    const QString before = LampDescription();
    EXPECT_THAT(before.toStdString(), testing::Not(HasSubstr(path)));
    PressInPaneMenu(Qt::Key_G);
    ASSERT_TRUE(Receive("ping"));
    // The exact text line is not predicted here. More than the 4 bytes of "ping" means that the
    // line, with what the text form adds, has reached the file.
    ASSERT_TRUE(WaitUntil([&] {
        clock.Advance(500ms);
        return FileContents(path).value_or("").size() > 4;
    }));
    // Taken from the disk, so the lamp is held to the file's real size and not to the 4 bytes
    // received.
    const std::size_t size = FileContents(path)->size();
    const std::string shown = "正在记录到 " + path + "（文本，" + std::to_string(size) + " 字节）";
    EXPECT_TRUE(WaitUntil([&] { return LampDescription().toStdString().find(shown) != std::string::npos; }))
        << LampDescription().toStdString();
    auto* lamp = Item<QLabel>(IDC_PORT_STATE);
    EXPECT_THAT(lamp->toolTip().toStdString(), HasSubstr(shown));
    // Found while the menu is open but read after it has closed, so the action has to outlive the
    // menu.
    QAction* item = nullptr;
    OpenBackgroundMenu(Pane()->viewport(), [&](QMenu* menu) {
        for (QAction* action : ItemsOf(menu))
            if (action->text() == kStop)
                item = action;
        menu->close();
    });
    ASSERT_TRUE(item);
    EXPECT_EQ(item->statusTip().toStdString(), shown);
    EXPECT_EQ(item->whatsThis().toStdString(), shown);

    PressInPaneMenu(Qt::Key_G);
    EXPECT_EQ(LampDescription(), before) << "the lamp tells of the port alone again";
    EXPECT_TRUE(ParseLogLines(FileContents(path).value_or(""))) << "the text form was asked for";
}

// A file that exists: appended to or replaced as the user answers, its
// permissions kept; nothing happens when the user cancels.
struct ExistingCase {
    const char* name;
    ExistingLogAnswer answer;
    bool logs;
    // The whole file at the end, starting from "old\n": appending "ping" gives 8 bytes, replacing
    // gives 4.
    const char* contents;
};

const ExistingCase kExisting[] = {
    {"AppendKeepsWhatItHolds", ExistingLogAnswer::Append, true, "old\nping"},
    {"ReplaceStartsItAnew", ExistingLogAnswer::Replace, true, "ping"},
    {"CancelLeavesItAlone", ExistingLogAnswer::Cancel, false, "old\n"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ExistingCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const ExistingCase& c, std::ostream* out) { *out << c.name; }

class ExistingLogTest : public LogWindowTest, public testing::WithParamInterface<ExistingCase> {};

TEST_P(ExistingLogTest, IsChangedOnlyAsTheUserAnswers)
{
    const ExistingCase& c = GetParam();
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // log opens it. The 0644 set next differs from the 0600 of a new log, which would reveal a
    // file that was created afresh.
    std::ofstream(path) << "old\n";
    ::chmod(path.c_str(), 0644);
    answer = c.answer;
    Start();
    PressInPaneMenu(Qt::Key_G);
    ASSERT_EQ(askedAbout.size(), 1u);
    EXPECT_EQ(askedAbout[0].toStdString(), path);
    EXPECT_EQ(Core().Log() != nullptr, c.logs);
    ASSERT_TRUE(Receive("ping"));
    if (c.logs) {
        EXPECT_TRUE(Logged(c.contents));
    }
    PressInPaneMenu(Qt::Key_Escape);
    SpinEventLoop(50ms);
    // After a cancel the file holds the expected text from the start, so waiting for it would
    // prove nothing; it is compared once the events have run.
    EXPECT_EQ(FileContents(path), c.contents);
    EXPECT_EQ(ModeOf(path), 0644u);
}

INSTANTIATE_TEST_SUITE_P(Answers, ExistingLogTest, testing::ValuesIn(kExisting),
                         [](const testing::TestParamInfo<ExistingCase>& info) { return info.param.name; });

TEST_F(LogWindowTest, AFileThatCannotBeOpenedIsSaidAtOnce)
{
    // The folder "missing" is never created, so opening the file fails.
    choice->path = QString::fromStdString(folder.File("missing/received.log"));
    Start();
    PressInPaneMenu(Qt::Key_G);
    ASSERT_TRUE(WaitUntil([&] { return !messages->notices.empty(); }));
    EXPECT_THAT(messages->notices[0].toStdString(),
                HasSubstr("无法打开记录文件 " + folder.File("missing/received.log")));
    EXPECT_EQ(Core().Log(), nullptr);
    EXPECT_THAT(PressInPaneMenu(Qt::Key_Escape), testing::Contains(kStart)) << "a new log is offered";
}

// The disk fills: the notice says so, and the pane goes on taking every byte.
TEST_F(LogWindowTest, ADiskThatFillsEndsTheLogWithANoticeAndThePaneGoesOn)
{
    // Only writing is replaced: the file still opens and the log starts, then the first flush
    // fails with ENOSPC. That is why the wait below advances the clock.
    logOptions.write = [](int, const void*, std::size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    Start();
    PressInPaneMenu(Qt::Key_G);
    ASSERT_TRUE(Receive("ping"));
    ASSERT_TRUE(WaitUntil([&] {
        clock.Advance(500ms);
        return !messages->notices.empty();
    }));
    EXPECT_THAT(messages->notices[0].toStdString(), HasSubstr("磁盘已满"));
    EXPECT_THAT(messages->notices[0].toStdString(), HasSubstr(path));
    EXPECT_EQ(Core().Log(), nullptr);
    ASSERT_TRUE(Receive("pong"));
    EXPECT_TRUE(WaitUntil([&] { return ReceivePane() == QStringLiteral("pingpong"); })) << ReceivePane().toStdString();
}

// ---- The dialogs themselves ----

TEST(LogFileDialog, OffersRawBytesFirstAndTextSecond)
{
    TempFolder folder;
    const QString path = QString::fromStdString(folder.File("received.log"));
    ModalCloser closer;
    QStringList filters;
    QString preselected;
    // AskForLogFile blocks until the dialog closes, so the work inside it is set up beforehand and
    // its findings are kept in locals for checking afterwards.
    closer.WhileOpen([&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_TRUE(dialog);
        filters = dialog->nameFilters();
        preselected = dialog->selectedNameFilter();
        dialog->selectFile(path);
        // value(1) yields an empty string if there is no second filter, where an index would be
        // out of range; the number of filters is checked only after the dialog has closed.
        dialog->selectNameFilter(filters.value(1));
    });
    const std::optional<ui::LogFileChoice> chosen = ui::AskForLogFile(nullptr);
    ASSERT_EQ(filters.size(), 2);
    EXPECT_TRUE(filters[0].startsWith(QStringLiteral("原始字节"))) << filters[0].toStdString();
    EXPECT_TRUE(filters[1].startsWith(QStringLiteral("文本"))) << filters[1].toStdString();
    EXPECT_EQ(preselected, filters[0]) << "raw bytes unless the user picks text";
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->path, path);
    EXPECT_EQ(chosen->form, Form::Text);
}

struct QuestionCase {
    const char* name;
    const char16_t* button;  // pressed; nullptr: Esc
    ExistingLogAnswer answer;
};

const QuestionCase kQuestions[] = {
    {"Append", u"追加(&A)", ExistingLogAnswer::Append},
    {"Replace", u"替换(&R)", ExistingLogAnswer::Replace},
    {"Cancel", u"取消", ExistingLogAnswer::Cancel},
    {"Escape", nullptr, ExistingLogAnswer::Cancel},
};

void PrintTo(const QuestionCase& c, std::ostream* out) { *out << c.name; }

class ExistingLogQuestion : public testing::TestWithParam<QuestionCase> {};

TEST_P(ExistingLogQuestion, AnswersAsTheButtonPressed)
{
    const QuestionCase& c = GetParam();
    ModalCloser closer;
    QString text;
    QString defaultButton;
    closer.WhileOpen([&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_TRUE(box);
        text = box->text();
        // Read before any button is pressed, because the box is closed by the time the checks run.
        defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
        if (!c.button) {
            QTest::keyClick(box, Qt::Key_Escape);
            return;
        }
        // Matched by the full text, "&" included, so a changed mnemonic fails the case as well.
        for (QAbstractButton* button : box->buttons())
            if (button->text() == QString::fromUtf16(c.button))
                button->click();
    });
    EXPECT_EQ(ui::AskAboutExistingLog(nullptr, QStringLiteral("/tmp/received.log")), c.answer);
    EXPECT_THAT(text.toStdString(), HasSubstr("/tmp/received.log"));
    EXPECT_EQ(defaultButton, QStringLiteral("追加(&A)")) << "Enter keeps what the file holds";
}

// The case name ends the test name, as in
// Buttons/ExistingLogQuestion.AnswersAsTheButtonPressed/Escape, so names must be unique and free
// of spaces.
INSTANTIATE_TEST_SUITE_P(Buttons, ExistingLogQuestion, testing::ValuesIn(kQuestions),
                         [](const testing::TestParamInfo<QuestionCase>& info) { return info.param.name; });

}  // namespace

int main(int argc, char** argv) { return RunGuiTests(argc, argv); }
