// ReceiveView: edits by key into the store, selection by mouse and keys, copy
// and its limit, undo, the input method, the focus keys, what assistive tools
// read, and painting only the rows in view.
#include "datapath/receive_store.h"
#include "ui/dialog_units.h"
#include "ui/receive_view.h"

#include <QAccessible>
#include <QAccessibleEditableTextInterface>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The view in a dialog between two buttons, the first the default one.
class ViewHarness {
public:
    ViewHarness() : store(Options())
    {
        auto* layout = new QVBoxLayout(&dialog);
        before = new QPushButton(QStringLiteral("OK"));
        before->setDefault(true);
        view = new ReceiveView;
        view->setFont(ui::DialogFont(9));
        view->setFixedSize(300, 160);
        after = new QPushButton(QStringLiteral("Next"));
        layout->addWidget(before);
        layout->addWidget(view);
        layout->addWidget(after);
        QObject::connect(before, &QPushButton::clicked, [this] { ++defaultClicks; });
        view->setStore(&store);
        dialog.show();
        view->setFocus();
        QCoreApplication::processEvents();
    }

    datapath::ReceiveStore::Options Options()
    {
        datapath::ReceiveStore::Options options;
        options.spillFolder = spillDir.path().toStdString();
        return options;
    }

    // Text the receiver would add.
    void Receive(const std::string& bytes)
    {
        const std::size_t from = store.Size();
        store.Append(bytes);
        view->textChanged(from);
    }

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

    // The point in the viewport at the left edge of a cell.
    QPoint CellPoint(std::size_t row, std::size_t column) const
    {
        return {2 + static_cast<int>(static_cast<qreal>(column) * view->cellWidth()) + 1,
                2 + static_cast<int>(row - view->firstVisibleRow()) * view->rowHeight() + view->rowHeight() / 2};
    }

    void Mouse(QEvent::Type type, QPoint point, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, point, view->viewport()->mapToGlobal(point), Qt::LeftButton, buttons, modifiers);
        QCoreApplication::sendEvent(view->viewport(), &event);
    }

    QTemporaryDir spillDir;
    datapath::ReceiveStore store;
    QDialog dialog;
    QPushButton* before = nullptr;
    QPushButton* after = nullptr;
    ReceiveView* view = nullptr;
    int defaultClicks = 0;
};

// ---- Edits by key ----

struct Keystroke {
    int key;
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    QString text = {};
};

Keystroke Typed(const char16_t* text) { return {Qt::Key_unknown, Qt::NoModifier, QString::fromUtf16(text)}; }

struct EditCase {
    const char* name;
    std::string received;  // what the store holds first; the caret stands at its end
    std::vector<Keystroke> keys;
    std::string result;
    std::size_t caret;
};

class EditTable : public testing::TestWithParam<EditCase> {};

TEST_P(EditTable, KeysChangeTheStore)
{
    ViewHarness h;
    h.Receive(GetParam().received);
    for (const Keystroke& k : GetParam().keys) {
        if (k.key == Qt::Key_unknown)
            h.Type(k.text);
        else
            h.Key(k.key, k.modifiers, k.text);
    }
    EXPECT_EQ(h.store.Flatten(), GetParam().result);
    EXPECT_EQ(h.view->caretPosition(), GetParam().caret);
    EXPECT_EQ(h.view->rowLayout().Size(), h.store.Size());
}

const Qt::KeyboardModifiers kShift = Qt::ShiftModifier;
const Qt::KeyboardModifiers kCtrl = Qt::ControlModifier;

INSTANTIATE_TEST_SUITE_P(
    Cases, EditTable,
    testing::Values(
        EditCase{"TypingAppends", "ab", {Typed(u"cd")}, "abcd", 4},
        EditCase{"ChineseGoesInAsCodePage936", "a", {Typed(u"中")}, "a\xD6\xD0", 3},
        EditCase{"WhatTheCodePageLacksBecomesAQuestionMark", "", {Typed(u"\u0E01")}, "?", 1},
        EditCase{"BackspaceTakesAWholeTwoByteCharacter", "a\xD6\xD0", {{Qt::Key_Backspace}}, "a", 1},
        EditCase{"BackspaceTakesCrLfAsOne", "a\r\n", {{Qt::Key_Backspace}}, "a", 1},
        EditCase{"BackspaceAtTheStartDoesNothing", "ab", {{Qt::Key_Home, kCtrl}, {Qt::Key_Backspace}}, "ab", 0},
        EditCase{"DeleteAtTheStart", "abc", {{Qt::Key_Home, kCtrl}, {Qt::Key_Delete}}, "bc", 0},
        EditCase{"DeleteAtTheEndDoesNothing", "abc", {{Qt::Key_Delete}}, "abc", 3},
        EditCase{"CtrlEnterMakesCrLf", "ab", {{Qt::Key_Left}, {Qt::Key_Return, kCtrl}}, "a\r\nb", 3},
        EditCase{"EnterAloneEditsNothing", "ab", {{Qt::Key_Return}}, "ab", 2},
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
        EditCase{
            "ShiftCtrlHomeSelectsToTheStart", "ab\r\ncd", {{Qt::Key_Home, kCtrl | kShift}, {Qt::Key_Delete}}, "", 0},
        EditCase{"SelectAllThenBackspaceEmpties", "abc", {{Qt::Key_A, kCtrl}, {Qt::Key_Backspace}}, "", 0},
        EditCase{"PageUpGoesToTheFirstRowOfAShortText", "ab\r\ncd", {{Qt::Key_PageUp}, Typed(u"X")}, "abX\r\ncd", 3},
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
        EditCase{"CutThenPasteTwice",
                 "abc",
                 {{Qt::Key_Home, kShift}, {Qt::Key_X, kCtrl}, {Qt::Key_V, kCtrl}, {Qt::Key_V, kCtrl}},
                 "abcabc",
                 6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReceiveViewTest, EnterReachesTheDefaultButtonAndTabMovesTheFocusBothWays)
{
    ViewHarness h;
    h.Key(Qt::Key_Return);
    EXPECT_EQ(h.defaultClicks, 1);
    h.Key(Qt::Key_Tab);
    EXPECT_TRUE(h.after->hasFocus());
    h.view->setFocus();
    h.Key(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_TRUE(h.before->hasFocus());
    EXPECT_EQ(h.store.Flatten(), "");
}

// The end of a wrapped row and the start of the next are the same position:
// End puts the caret there, shown at the end of the row it was on.
TEST(ReceiveViewTest, EndOfAWrappedRowShowsTheCaretOnThatRow)
{
    ViewHarness h;
    const std::size_t columns = h.view->rowLayout().Columns();
    h.Receive(std::string(2 * columns + 5, 'a'));
    h.Key(Qt::Key_Home, kCtrl);
    h.Key(Qt::Key_End);
    EXPECT_EQ(h.view->caretPosition(), columns);
    const QRect onFirstRow = h.view->inputMethodQuery(Qt::ImCursorRectangle).toRect();
    h.Key(Qt::Key_Home);
    EXPECT_EQ(h.view->caretPosition(), 0u);
    EXPECT_EQ(h.view->inputMethodQuery(Qt::ImCursorRectangle).toRect().y(), onFirstRow.y());
    h.Key(Qt::Key_End);
    h.Key(Qt::Key_Down);  // keeps the column past the last cell: the end of the next row
    EXPECT_EQ(h.view->caretPosition(), 2 * columns);
    h.Type(QStringLiteral("X"));
    EXPECT_EQ(h.store.Read(2 * columns - 1, 3), "aXa");
}

// ---- Following the received text ----

TEST(ReceiveViewTest, ReceivedTextPutsTheCaretAtTheEndAndScrollsToIt)
{
    ViewHarness h;
    std::string lines;
    for (int i = 0; i < 200; ++i)
        lines += "line " + std::to_string(i) + "\r\n";
    h.Receive(lines);
    h.Key(Qt::Key_Home, kCtrl);
    ASSERT_EQ(h.view->verticalScrollBar()->value(), 0);
    h.Receive("tail");
    EXPECT_EQ(h.view->caretPosition(), h.store.Size());
    EXPECT_EQ(h.view->verticalScrollBar()->value(), h.view->verticalScrollBar()->maximum());
    EXPECT_GT(h.view->verticalScrollBar()->maximum(), 150);
    EXPECT_TRUE(h.view->text().endsWith(QStringLiteral("line 199\ntail")));
}

TEST(ReceiveViewTest, AClearedStoreShowsNothingAndDropsTheUndoHistory)
{
    ViewHarness h;
    h.Receive("abc");
    h.Type(QStringLiteral("d"));
    ASSERT_TRUE(h.view->isUndoAvailable());
    h.store.Clear();
    h.view->textChanged(0);
    EXPECT_EQ(h.view->text(), QString());
    EXPECT_FALSE(h.view->isUndoAvailable());
    h.Key(Qt::Key_Z, kCtrl);
    EXPECT_EQ(h.store.Flatten(), "");
}

// ---- Selection by mouse, copy ----

TEST(ReceiveViewTest, ClickDragShiftClickAndDoubleClickSelect)
{
    ViewHarness h;
    h.Receive("hello world\r\nsecond line");
    h.Mouse(QEvent::MouseButtonPress, h.CellPoint(0, 2));
    h.Mouse(QEvent::MouseMove, h.CellPoint(1, 3));
    h.Mouse(QEvent::MouseButtonRelease, h.CellPoint(1, 3));
    EXPECT_EQ(h.view->anchorPosition(), 2u);
    EXPECT_EQ(h.view->caretPosition(), 16u);
    h.Key(Qt::Key_C, kCtrl);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("llo world\nsec"));

    h.Mouse(QEvent::MouseButtonPress, h.CellPoint(0, 0));
    h.Mouse(QEvent::MouseButtonRelease, h.CellPoint(0, 0));
    h.Mouse(QEvent::MouseButtonPress, h.CellPoint(0, 5), Qt::ShiftModifier);
    h.Mouse(QEvent::MouseButtonRelease, h.CellPoint(0, 5), Qt::ShiftModifier);
    EXPECT_EQ(h.view->textBetween(h.view->anchorPosition(), h.view->caretPosition()), QStringLiteral("hello"));

    h.Mouse(QEvent::MouseButtonDblClick, h.CellPoint(1, 8));
    EXPECT_EQ(h.view->textBetween(std::min(h.view->anchorPosition(), h.view->caretPosition()),
                                  std::max(h.view->anchorPosition(), h.view->caretPosition())),
              QStringLiteral("line"));
}

TEST(ReceiveViewTest, ACopyPastTheLimitIsRefusedWithAMessage)
{
    ViewHarness h;
    QApplication::clipboard()->setText(QStringLiteral("before"));
    h.Receive(std::string(ReceiveView::kMaxCopyBytes + 1, 'x'));
    h.view->selectAll();
    QString message;
    QTimer::singleShot(0, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            message = box->text();
            box->accept();
        }
    });
    h.view->copy();
    EXPECT_TRUE(message.contains(QStringLiteral("64 MB")));
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("before"));
    EXPECT_EQ(h.store.Size(), ReceiveView::kMaxCopyBytes + 1);
}

TEST(ReceiveViewTest, TheContextMenuOffersTheStandardEdits)
{
    ViewHarness h;
    h.Receive("abc");
    QStringList texts;
    QTimer::singleShot(50, [&] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            for (QAction* action : menu->actions())
                if (!action->isSeparator())
                    texts << action->text().section(u'\t', 0, 0).remove(u'&') +
                                 (action->isEnabled() ? QString() : QStringLiteral("(off)"));
            menu->close();
        }
    });
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), h.view->viewport()->mapToGlobal(QPoint(5, 5)));
    QCoreApplication::sendEvent(h.view->viewport(), &event);
    EXPECT_EQ(texts,
              (QStringList{QStringLiteral("Undo(off)"), QStringLiteral("Cut(off)"), QStringLiteral("Copy(off)"),
                           QStringLiteral("Paste"), QStringLiteral("Delete(off)"), QStringLiteral("Select All")}));
}

// ---- Input method ----

TEST(ReceiveViewTest, TheInputMethodComposesAtTheCaretAndCommitsCodePageBytes)
{
    ViewHarness h;
    h.Receive("ab");
    QInputMethodEvent compose(QStringLiteral("zhong"), {});
    QCoreApplication::sendEvent(h.view, &compose);
    EXPECT_EQ(h.store.Flatten(), "ab");  // composing text is not in the text yet
    const QRect caret = h.view->inputMethodQuery(Qt::ImCursorRectangle).toRect();
    EXPECT_GT(caret.x(), 2 * static_cast<int>(h.view->cellWidth()));
    EXPECT_EQ(h.view->inputMethodQuery(Qt::ImSurroundingText).toString(), QStringLiteral("ab"));
    EXPECT_EQ(h.view->inputMethodQuery(Qt::ImCursorPosition).toInt(), 2);

    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("中文"));
    QCoreApplication::sendEvent(h.view, &commit);
    EXPECT_EQ(h.store.Flatten(), "ab\xD6\xD0\xCE\xC4");
    EXPECT_EQ(h.view->caretPosition(), 6u);
}

// ---- What assistive tools read ----

TEST(ReceiveViewTest, AssistiveToolsReadAnEditableMultiLineTextWithCaretAndSelection)
{
    ViewHarness h;
    h.Receive("OK\r\n\xD6\xD0 word1 word2");
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(h.view);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::EditableText);
    const QAccessible::State state = accessible->state();
    EXPECT_TRUE(state.multiLine);
    EXPECT_TRUE(state.editable);
    EXPECT_TRUE(state.focusable);
    EXPECT_TRUE(state.focused);

    QAccessibleTextInterface* text = accessible->textInterface();
    ASSERT_NE(text, nullptr);
    const QString expected = QStringLiteral("OK\n中 word1 word2");
    EXPECT_EQ(text->characterCount(), expected.size());
    EXPECT_EQ(text->text(0, text->characterCount()), expected);
    EXPECT_EQ(accessible->text(QAccessible::Value), expected);
    EXPECT_EQ(text->cursorPosition(), expected.size());

    h.view->setSelection(4, 6);  // the bytes of 中
    int start = -1;
    int end = -1;
    ASSERT_EQ(text->selectionCount(), 1);
    text->selection(0, &start, &end);
    EXPECT_EQ(start, 3);
    EXPECT_EQ(end, 4);

    EXPECT_EQ(text->textAtOffset(1, QAccessible::LineBoundary, &start, &end), QStringLiteral("OK\n"));
    EXPECT_EQ(text->textAtOffset(7, QAccessible::WordBoundary, &start, &end), QStringLiteral("word1"));
    EXPECT_EQ(start, 5);
    EXPECT_EQ(text->textAtOffset(3, QAccessible::CharBoundary, &start, &end), QStringLiteral("中"));
    EXPECT_EQ(text->textAfterOffset(7, QAccessible::WordBoundary, &start, &end), QStringLiteral(" "));
    EXPECT_EQ(text->textBeforeOffset(4, QAccessible::LineBoundary, &start, &end), QStringLiteral("OK\n"));

    text->setCursorPosition(2);
    EXPECT_EQ(h.view->caretPosition(), 2u);
    QAccessibleEditableTextInterface* editable = accessible->editableTextInterface();
    ASSERT_NE(editable, nullptr);
    editable->insertText(2, QStringLiteral("!"));
    EXPECT_EQ(h.store.Read(0, 5), "OK!\r\n");
}

// ---- Painting ----

TEST(ReceiveViewTest, PaintsOnlyTheRowsInView)
{
    ViewHarness h;
    std::string text;
    for (int i = 0; i < 100000; ++i)
        text += "row " + std::to_string(i) + "\r\n";
    h.Receive(text);
    h.view->viewport()->repaint();
    EXPECT_GE(h.view->endPaintedRow(), h.view->rowLayout().RowCount() - 1);
    EXPECT_LE(h.view->endPaintedRow() - h.view->firstPaintedRow(), h.view->visibleRowCount() + 1);

    // A byte on the last row repaints that row and the one before (whose
    // line break could have changed), not the view.
    h.Receive("x");
    const int paints = h.view->paintCount();
    QCoreApplication::processEvents();
    ASSERT_GT(h.view->paintCount(), paints);
    EXPECT_GE(h.view->firstPaintedRow(), h.view->rowLayout().RowCount() - 2);
    EXPECT_EQ(h.view->endPaintedRow(), h.view->rowLayout().RowCount());
}

TEST(ReceiveViewTest, ScrollBarIsDrawnAgainOnlyWhenItsHandleMoves)
{
    ViewHarness h;
    std::string text;
    for (int i = 0; i < 100000; ++i)
        text += "row " + std::to_string(i) + "\r\n";
    h.Receive(text);
    QCoreApplication::processEvents();
    auto* bar = qobject_cast<ReceiveViewScrollBar*>(h.view->verticalScrollBar());
    ASSERT_NE(bar, nullptr);
    const int draws = bar->styleDraws();
    ASSERT_GT(draws, 0);

    // Following the end of a long text: the range grows, the handle stays put.
    for (int i = 0; i < 10; ++i) {
        h.Receive("more\r\n");
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_EQ(bar->styleDraws(), draws);

    // Scrolling to the top moves the handle: that draws it again.
    bar->setValue(0);
    QCoreApplication::processEvents();
    EXPECT_EQ(bar->styleDraws(), draws + 1);
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
