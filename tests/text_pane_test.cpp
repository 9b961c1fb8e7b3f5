// TextPane: text in and out exactly, one block per visual line, user edits
// around soft and real breaks (with undo and redo), keys the pane leaves to
// its dialog, and re-chunking after a width or font change.
#include "ui/dialog_units.h"
#include "ui/text_pane.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// "0123456789012...": every position tells its offset at a glance.
QString Digits(int count)
{
    // A count of 0 gives an empty string, and Digits(12) is "012345678901". One lost or doubled
    // character puts the digits after it out of step, so a plain comparison of strings shows where
    // an edit went wrong.
    QString text;
    for (int i = 0; i < count; ++i)
        text += QChar(u'0' + i % 10);
    return text;
}

QString Repeat(QStringView unit, int count)
{
    QString text;
    for (int i = 0; i < count; ++i)
        text += unit;
    return text;
}

// A pane in a dialog with a default button, shown on the offscreen platform.
class PaneHarness {
public:
    // The fixed size and the font together settle how many characters fit a line, so both are set
    // before the dialog is shown. Adding the widgets to the dialog's layout makes the dialog their
    // parent, and it deletes them.
    PaneHarness()
    {
        auto* layout = new QVBoxLayout(&dialog);
        pane = new TextPane;
        pane->setFont(ui::DialogFont(9));
        pane->setFixedSize(220, 160);
        button = new QPushButton(QStringLiteral("OK"));
        button->setDefault(true);
        layout->addWidget(pane);
        layout->addWidget(button);
        QObject::connect(button, &QPushButton::clicked, [this] { ++clicks; });
        dialog.show();
        // A re-chunk left over from showing the dialog would change block numbers in the middle of
        // a test, so the harness is handed out only once nothing is pending.
        WaitForRechunk();
    }

    // Characters of plain ASCII that fill one visual line.
    int LineWidth()
    {
        // Measures instead of computing: 1000 characters overflow the first block, so that block
        // holds exactly one full chunk. The pane's text is put back afterwards, but through
        // setLogicalText, which clears the mark of a user edit, so call this before the edits of a
        // test.
        const QString saved = pane->logicalText();
        pane->setLogicalText(QString(1000, u'x'));
        // QTextBlock::length counts the block's separator too, hence the 1 taken off.
        const int width = pane->document()->firstBlock().length() - 1;
        pane->setLogicalText(saved);
        return width;
    }

    void WaitForRechunk()
    {
        // With nothing pending this returns at once and handles no event. Otherwise it sleeps
        // until events arrive and ends when the pane reports that its re-chunk is done.
        while (pane->hasPendingRechunk())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }

    // Numbers count from 0 and run over chunks and real lines alike: in "ab\n" followed by two
    // full chunks, block 2 is the second chunk.
    QTextBlock Block(int number) const { return pane->document()->findBlockByNumber(number); }

    // Qt lays blocks out lazily, and one not yet laid out has no lines to count. Asking for its
    // rectangle forces the layout; the rectangle itself is not needed.
    int VisualLines(const QTextBlock& block) const
    {
        pane->document()->documentLayout()->blockBoundingRect(block);  // lays the block out
        return block.layout()->lineCount();
    }

    // A column equal to the block's text length is allowed and means its end. At a soft break
    // CaretAt(0, w) and CaretAt(1, 0) are two document positions but the same logical offset, and
    // the tests use both on purpose.
    void CaretAt(int block, int column)
    {
        QTextCursor cursor(pane->document());
        cursor.setPosition(Block(block).position() + column);
        pane->setTextCursor(cursor);
    }

    // The first position sets the anchor and the second, with KeepAnchor, moves the caret alone.
    // Swapping the two calls would select the same text with the caret at its other end.
    void Select(int fromBlock, int fromColumn, int toBlock, int toColumn)
    {
        QTextCursor cursor(pane->document());
        cursor.setPosition(Block(fromBlock).position() + fromColumn);
        cursor.setPosition(Block(toBlock).position() + toColumn, QTextCursor::KeepAnchor);
        pane->setTextCursor(cursor);
    }

    // sendEvent delivers at once, so the effect is there when this returns. A key press the pane
    // ignores is passed on to its parent widget, which is how a plain Enter gets to the dialog and
    // its default button.
    void Key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, const QString& text = {})
    {
        QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
        QCoreApplication::sendEvent(pane, &press);
        QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
        QCoreApplication::sendEvent(pane, &release);
    }

    // The key code says nothing here, so the pane has to take the text of the event. One press is
    // sent for each UTF-16 unit.
    void Type(const QString& text)
    {
        for (QChar ch : text)
            Key(Qt::Key_unknown, Qt::NoModifier, QString(ch));
    }

    // Goes through the clipboard and Ctrl+V so that the pane's own key handling is part of what is
    // tested. Whatever the clipboard held before is lost.
    void Paste(const QString& text)
    {
        QGuiApplication::clipboard()->setText(text);
        Key(Qt::Key_V, Qt::ControlModifier);
    }

    // An input method hands its text over without any key press, so a line break in it reaches the
    // pane by another path than Ctrl+Enter does.
    void CommitFromInputMethod(const QString& text)
    {
        QInputMethodEvent event;
        event.setCommitString(text);
        QCoreApplication::sendEvent(pane, &event);
    }

    // One step may hold several edits, so this counts no steps: it goes back until the document
    // has none left, which is the text as it stood when the history was last empty.
    void UndoAll()
    {
        while (pane->document()->isUndoAvailable())
            pane->undo();
    }

    void RedoAll()
    {
        while (pane->document()->isRedoAvailable())
            pane->redo();
    }

    // The dialog owns the pane and the button. The two pointers below are plain references into it
    // and are valid as long as the harness lives.
    QDialog dialog;
    TextPane* pane = nullptr;
    QPushButton* button = nullptr;
    // Clicks of the default button, so a key that slipped through the pane to the dialog shows up
    // as a count above 0.
    int clicks = 0;
};

class TextPaneTest : public ::testing::Test {
protected:
    // Measured anew for each test, as the cases are written in terms of it. It stays the width of
    // the original size and font: after a test resizes the pane or changes the font, it still
    // tells the old line length, which those tests compare against.
    void SetUp() override { width = ui.LineWidth(); }

    PaneHarness ui;
    int width = 0;
};

TEST_F(TextPaneTest, LineHoldsAPlausibleNumberOfCharacters)
{
    // The harness's pane is about 200 pixels wide and ASCII is 6 pixels.
    EXPECT_GT(width, 20);
    // 200 / 6 is 33, well inside the bounds. The other cases build their texts from this number,
    // so a width of 0 or 1000 would leave them testing something else than chunks; this test tells
    // such a failure apart from a fault in the chunking.
    EXPECT_LT(width, 40);
}

// ---- Text in and out ----

struct RoundTripCase {
    const char* name;
    // A function and not a string, because the width is known only once a pane has been shown and
    // measured.
    std::function<QString(int width)> text;
    std::function<int(int width)> blocks;  // empty: not checked
    // False for text that itself breaks lines within a block, where more than one visual line is
    // right.
    bool oneVisualLinePerBlock = true;
};

class RoundTripTest : public TextPaneTest, public ::testing::WithParamInterface<RoundTripCase> {
protected:
    // Every block must be one visual line: a block that wraps means the pane
    // measured its text too narrow. No line may begin with the second half of
    // a character.
    void ExpectOneVisualLinePerBlock()
    {
        // The walk takes in blocks after soft and real breaks alike. For U+1F600, stored as D83D
        // DE00, a chunk cut between the halves would leave the next block starting with DE00,
        // which the low surrogate check catches; the mark check does the same for an accent parted
        // from its letter.
        for (QTextBlock block = ui.pane->document()->firstBlock(); block.isValid(); block = block.next()) {
            EXPECT_EQ(ui.VisualLines(block), 1) << "block " << block.blockNumber();
            const QString text = block.text();
            if (!text.isEmpty()) {
                EXPECT_FALSE(text.front().isLowSurrogate()) << "block " << block.blockNumber();
                EXPECT_FALSE(text.front().isMark()) << "block " << block.blockNumber();
            }
        }
    }
};

TEST_P(RoundTripTest, SetGivesTheTextBack)
{
    const QString text = GetParam().text(width);
    ui.pane->setLogicalText(text);
    EXPECT_EQ(ui.pane->logicalText(), text);
    // The logical length is in UTF-16 units, as QString counts them, and leaves out the soft
    // breaks that the document itself does hold.
    EXPECT_EQ(ui.pane->logicalLength(), text.size());
    // An empty std::function tests as false, so cases whose block count depends on glyph widths
    // leave it out. For RealBreaksAroundSoftOnes the count is 1 + 2 + 1 + 2 + 1 = 7, the empty
    // line and the end after the last break being blocks too.
    if (GetParam().blocks) {
        EXPECT_EQ(ui.pane->document()->blockCount(), GetParam().blocks(width));
    }
    if (GetParam().oneVisualLinePerBlock)
        ExpectOneVisualLinePerBlock();
}

TEST_P(RoundTripTest, AppendingInPiecesGivesTheSameText)
{
    const QString text = GetParam().text(width);
    ui.pane->setLogicalText(QString());
    // Seven is odd, so pieces end in the middle of two-unit characters: with U+1F600 repeated,
    // unit 6 is a first half and its second half comes with the next call. Likewise a letter and
    // its accent arrive apart. The last piece may be shorter, and an empty text appends nothing.
    for (qsizetype i = 0; i < text.size(); i += 7)
        ui.pane->appendLogicalText(QStringView(text).mid(i, 7));
    EXPECT_EQ(ui.pane->logicalText(), text);
    EXPECT_EQ(ui.pane->logicalLength(), text.size());
    if (GetParam().blocks) {
        EXPECT_EQ(ui.pane->document()->blockCount(), GetParam().blocks(width));
    }
}

TEST_P(RoundTripTest, RechunkingAtAnotherWidthKeepsTheText)
{
    const QString text = GetParam().text(width);
    ui.pane->setLogicalText(text);
    ui.pane->setFixedWidth(ui.pane->width() + 100);
    // The resize must only schedule the work. Were nothing pending here, the wait below would
    // return at once and the checks would look at the old chunks.
    ASSERT_TRUE(ui.pane->hasPendingRechunk());
    ui.WaitForRechunk();
    EXPECT_EQ(ui.pane->logicalText(), text);
    if (GetParam().oneVisualLinePerBlock)
        ExpectOneVisualLinePerBlock();
}

// Plain ASCII lines of n characters take ceil(n / width) blocks, at least one.
int AsciiBlocks(int characters, int width) { return characters == 0 ? 1 : (characters + width - 1) / width; }

// With w = 33, OneOverALine has 34 characters and (34 + 32) / 33 = 2 blocks. Chinese has 66
// characters at w / 2 = 16 to a line, as an odd column left over holds no half glyph, so (66 + 15)
// / 16 = 5 blocks. CombiningMarks has 4w units but only 2w columns, since the accents take no
// width, hence 2 blocks.
const RoundTripCase kRoundTripCases[] = {
    {"Empty", [](int) { return QString(); }, [](int) { return 1; }},
    {"OneShortOfALine", [](int w) { return Digits(w - 1); }, [](int) { return 1; }},
    {"ExactlyALine", [](int w) { return Digits(w); }, [](int) { return 1; }},
    {"OneOverALine", [](int w) { return Digits(w + 1); }, [](int) { return 2; }},
    {"ManyLines", [](int w) { return Digits(10 * w + 3); }, [](int w) { return AsciiBlocks(10 * w + 3, w); }},
    {"RealBreaksAroundSoftOnes",
     [](int w) { return QStringLiteral("ab\n") + Digits(2 * w) + QStringLiteral("\n\n") + Digits(w + 1) + u'\n'; },
     [](int) { return 1 + 2 + 1 + 2 + 1; }},
    {"OnlyLineBreaks", [](int) { return QStringLiteral("\n\n\n"); }, [](int) { return 4; }},
    {"LineBreakAtAChunkEnd", [](int w) { return Digits(w) + u'\n' + Digits(w); }, [](int) { return 2; }},
    // CJK glyphs are two ASCII columns wide.
    {"Chinese", [](int w) { return Repeat(u"\u4e2d\u6587", w); }, [](int w) { return AsciiBlocks(2 * w, w / 2); }},
    {"ChineseAmongAscii", [](int w) { return Repeat(u"ab\u4e2d", 2 * w); }, {}},
    {"NoBreakSpacesAndControls", [](int w) { return Repeat(u"a\u00a0b\x01\x1b\f", w); }, {}},
    // Lines the text itself breaks inside a block, so not one visual line each.
    {"LineSeparators", [](int w) { return Repeat(u"ab\u2028c\v", w); }, {}, false},
    {"Tabs", [](int w) { return Repeat(u"ab\tc", w); }, {}},
    {"CarriageReturns", [](int w) { return Repeat(u"AT\r\nOK\r", w); }, {}},
    {"CharactersADocumentTurnsIntoBreaks", [](int) { return QString::fromUtf16(u"x\u2029y\uFDD0z\uFDD1"); }, {}},
    {"GlyphsThatStandInForThem", [](int) { return QString::fromUtf16(u"\u240D\uFFFD\r\u240D"); }, {}},
    {"SurrogatePairs", [](int w) { return Repeat(u"\U0001F600", w); }, {}},
    {"CombiningMarks", [](int w) { return Repeat(u"e\u0301", 2 * w); }, [](int) { return 2; }},
    // A vowel sign takes width of its own, yet belongs with its consonant.
    {"SpacingCombiningMarks", [](int w) { return Repeat(u"\u0915\u093E", w); }, {}},
};

// Each text runs through all three tests above. The name becomes part of the test's name, so it
// must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Texts, RoundTripTest, ::testing::ValuesIn(kRoundTripCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The text is w + 2 characters long: "ab" and the first w - 2 digits fill block 0, and the last
// two digits go to block 1. Had the append started a new block, block 0 would still read "ab".
TEST_F(TextPaneTest, AppendContinuesTheLastVisualLine)
{
    ui.pane->setLogicalText(QStringLiteral("ab"));
    ui.pane->appendLogicalText(Digits(width));
    EXPECT_EQ(ui.pane->document()->blockCount(), 2);
    EXPECT_EQ(ui.Block(0).text(), QStringLiteral("ab") + Digits(width - 2));

    // The break opens a new real line with "z", and the next append has to join that line, not
    // open another.
    ui.pane->appendLogicalText(QStringLiteral("\nz"));
    ui.pane->appendLogicalText(QStringLiteral("y"));
    EXPECT_EQ(ui.pane->logicalText(), QStringLiteral("ab") + Digits(width) + QStringLiteral("\nzy"));
}

TEST_F(TextPaneTest, ViewAtTheBottomFollowsAppendedText)
{
    ui.pane->setLogicalText(Digits(50 * width));
    ui.pane->moveCaretToEnd();
    QScrollBar* bar = ui.pane->verticalScrollBar();
    // The view follows only if it was at the bottom before, so that is made sure of first. The
    // range is then checked to have grown; without that, the last comparison would hold even if
    // nothing had been added.
    ASSERT_EQ(bar->value(), bar->maximum());
    const int before = bar->maximum();
    ui.pane->appendLogicalText(Digits(10 * width));
    EXPECT_GT(bar->maximum(), before);
    EXPECT_EQ(bar->value(), bar->maximum());
}

// ---- User edits ----

struct EditCase {
    // The texts before and after are logical ones, without soft breaks; the edit in between works
    // on blocks and columns of the document.
    const char* name;
    std::function<QString(int width)> initial;
    std::function<void(PaneHarness&, int width)> edit;
    std::function<QString(int width)> expected;
};

class EditTest : public TextPaneTest, public ::testing::WithParamInterface<EditCase> {};

// The undo and redo at the end show that the records of soft breaks come
// through both, not only through the edit.
TEST_P(EditTest, GivesTheRightTextThroughUndoAndRedo)
{
    const QString initial = GetParam().initial(width);
    const QString expected = GetParam().expected(width);
    ui.pane->setLogicalText(initial);
    // The mark has to be clear here, or finding it set after the edit would prove nothing.
    ASSERT_FALSE(ui.pane->isUserModified());

    GetParam().edit(ui, width);
    EXPECT_EQ(ui.pane->logicalText(), expected);
    EXPECT_EQ(ui.pane->logicalLength(), expected.size());
    EXPECT_TRUE(ui.pane->isUserModified());
    // Some cases press Enter with Ctrl; the pane has to use that key up and not let it press the
    // default button.
    EXPECT_EQ(ui.clicks, 0);

    // Undoing all there is must stop at the initial text, so setting that text may not itself be a
    // step that can be undone.
    ui.UndoAll();
    EXPECT_EQ(ui.pane->logicalText(), initial) << "after undo";
    ui.RedoAll();
    EXPECT_EQ(ui.pane->logicalText(), expected) << "after redo";
}

// Works on a plain string at a logical offset, so the expected text does not depend on the pane.
// The argument is a copy and the caller's text stays as it was.
QString With(QString text, qsizetype at, QStringView inserted)
{
    text.insert(at, inserted);
    return text;
}

QString Without(QString text, qsizetype at, qsizetype count)
{
    text.remove(at, count);
    return text;
}

// Block 0 of Digits(3w) holds offsets [0, w), block 1 [w, 2w), block 2 [2w, 3w).
const EditCase kEditCases[] = {
    {"TypeInsideAChunk", [](int w) { return Digits(3 * w); },
     [](PaneHarness& ui, int) {
         // The chunk is already full, so two more characters push it past the line width; whatever
         // the pane does about that, no break may show up in the logical text.
         ui.CaretAt(1, 3);
         ui.Type(QStringLiteral("XY"));
     },
     [](int w) { return With(Digits(3 * w), w + 3, u"XY"); }},
    {"CtrlEnterSplitsAChunk", [](int w) { return Digits(3 * w); },
     [](PaneHarness& ui, int) {
         ui.CaretAt(1, 3);
         ui.Key(Qt::Key_Return, Qt::ControlModifier);
     },
     [](int w) { return With(Digits(3 * w), w + 3, u"\n"); }},
    {"CtrlKeypadEnterAtTheStartOfAChunk", [](int w) { return Digits(3 * w); },
     [](PaneHarness& ui, int) {
         // The document already has a block boundary here, but a soft one. The key has to add
         // exactly one "\n" at offset w, not nothing and not two.
         ui.CaretAt(1, 0);
         ui.Key(Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
     },
     [](int w) { return With(Digits(3 * w), w, u"\n"); }},
    {"CtrlEnterThenBackspaceAtTheStartOfAChunk", [](int w) { return Digits(3 * w); },
     [](PaneHarness& ui, int) {
         // Now the boundary is a real break, so Backspace takes the break and leaves the digit at
         // w - 1, unlike the next case, where the same caret follows a soft break.
         ui.CaretAt(1, 0);
         ui.Key(Qt::Key_Return, Qt::ControlModifier);
         ui.Key(Qt::Key_Backspace);
     },
     [](int w) { return Digits(3 * w); }},
    {"BackspaceAtASoftBreakDeletesTheCharacterBefore", [](int w) { return Digits(3 * w); },
     [](PaneHarness& ui, int) {
         ui.CaretAt(1, 0);
         ui.Key(Qt::Key_Backspace);
     },
     [](int w) { return Without(Digits(3 * w), w - 1, 1); }},
    {"DeleteAtASoftBreakDeletesTheCharacterAfter", [](int w) { return Digits(3 * w); },
     [](PaneHarness& ui, int w) {
         // The end of block 0 and the start of block 1 are both offset w, so Delete takes the
         // digit at w and not the break, which is no character of the text.
         ui.CaretAt(0, w);
         ui.Key(Qt::Key_Delete);
     },
     [](int w) { return Without(Digits(3 * w), w, 1); }},
    {"BackspaceJoinsRealLines", [](int w) { return Digits(w) + u'\n' + Digits(2 * w); },
     [](PaneHarness& ui, int) {
         ui.CaretAt(1, 0);
         ui.Key(Qt::Key_Backspace);
     },
     [](int w) { return Digits(w) + Digits(2 * w); }},
    {"DeleteJoinsRealLines", [](int w) { return Digits(w) + u'\n' + Digits(2 * w); },
     [](PaneHarness& ui, int w) {
         ui.CaretAt(0, w);
         ui.Key(Qt::Key_Delete);
     },
     [](int w) { return Digits(w) + Digits(2 * w); }},
    {"BackspaceRemovesAnEmptyLineBeforeAChunkedOne", [](int w) { return QStringLiteral("ab\n\n") + Digits(2 * w); },
     [](PaneHarness& ui, int) {
         ui.CaretAt(2, 0);
         ui.Key(Qt::Key_Backspace);
     },
     [](int w) { return QStringLiteral("ab\n") + Digits(2 * w); }},
    {"ShiftLeftSelectsAcrossASoftBreak", [](int w) { return Digits(3 * w); },
     [](PaneHarness& ui, int) {
         // From offset w + 1, four steps left pass w, w - 1, w - 2 and reach w - 3. If the soft
         // break cost a step of its own, only three characters would be selected.
         ui.CaretAt(1, 1);
         for (int i = 0; i < 4; ++i)
             ui.Key(Qt::Key_Left, Qt::ShiftModifier);
         ui.Key(Qt::Key_Delete);
     },
     [](int w) { return Without(Digits(3 * w), w - 3, 4); }},
    {"RightStepsOverASoftBreak", [](int w) { return Digits(3 * w); },
     [](PaneHarness& ui, int w) {
         ui.CaretAt(0, w - 1);
         ui.Key(Qt::Key_Right);
         ui.Key(Qt::Key_Right);
         ui.Type(QStringLiteral("#"));
     },
     [](int w) { return With(Digits(3 * w), w + 1, u"#"); }},
    // Deleting from the start of a block empties it, and the document keeps
    // the format of the block where the deletion ends.
    {"DeleteFromALineStartIntoAChunk", [](int w) { return QStringLiteral("ab\n") + Digits(3 * w); },
     [](PaneHarness& ui, int) {
         ui.Select(1, 0, 2, 2);
         ui.Key(Qt::Key_Delete);
     },
     [](int w) { return QStringLiteral("ab\n") + Digits(3 * w).mid(w + 2); }},
    {"DeleteFromInsideAChunkAcrossARealBreak", [](int w) { return Digits(2 * w) + u'\n' + Digits(2 * w); },
     [](PaneHarness& ui, int) {
         // The selection runs from offset w + 2 of the first line, over the real break, to offset
         // w + 1 of the second. What is left joins two part chunks into one real line.
         ui.Select(1, 2, 3, 1);
         ui.Key(Qt::Key_Backspace);
     },
     [](int w) { return Digits(w + 2) + Digits(2 * w).mid(w + 1); }},
    {"TypeOverASelectionAcrossBreaks", [](int w) { return Digits(2 * w) + u'\n' + Digits(2 * w); },
     [](PaneHarness& ui, int) {
         ui.Select(0, 0, 3, 0);
         ui.Type(QStringLiteral("Z"));
     },
     [](int w) { return QStringLiteral("Z") + Digits(2 * w).mid(w); }},
    {"SelectAllAndDelete", [](int w) { return Digits(2 * w) + u'\n' + Digits(2 * w); },
     [](PaneHarness& ui, int) {
         ui.Key(Qt::Key_A, Qt::ControlModifier);
         ui.Key(Qt::Key_Delete);
     },
     [](int) { return QString(); }},
    {"CutAcrossBreaks", [](int w) { return Digits(2 * w) + u'\n' + Digits(2 * w); },
     [](PaneHarness& ui, int) {
         ui.Select(1, 1, 2, 1);
         ui.Key(Qt::Key_X, Qt::ControlModifier);
     },
     [](int w) { return Digits(w + 1) + Digits(2 * w).mid(1); }},
    {"PasteLinesInsideAChunk", [](int w) { return Digits(3 * w); },
     [](PaneHarness& ui, int) {
         // The paste mixes "\n" and "\r\n" and both must come back as they were: the CR is a
         // character of the text and may not be dropped.
         ui.CaretAt(1, 2);
         ui.Paste(QStringLiteral("P\nQ\r\n\u4e2dR"));
     },
     [](int w) { return With(Digits(3 * w), w + 2, u"P\nQ\r\n\u4e2dR"); }},
    {"PasteALongLineOverASelection", [](int w) { return Digits(3 * w); },
     [](PaneHarness& ui, int) {
         // The selection covers w characters over a soft break. In their place come 120
         // characters, several lines' worth without a break, so the pane must not add any of its
         // own to the text.
         ui.Select(0, 2, 1, 2);
         ui.Paste(Repeat(u"abc", 4 * 10));
     },
     [](int w) { return QStringLiteral("01") + Repeat(u"abc", 4 * 10) + Digits(3 * w).mid(w + 2); }},
    {"InputMethodCommitsALineBreak", [](int w) { return Digits(3 * w); },
     [](PaneHarness& ui, int) {
         ui.CaretAt(1, 4);
         ui.CommitFromInputMethod(QStringLiteral("\u4e2d\n"));
     },
     [](int w) { return With(Digits(3 * w), w + 4, u"\u4e2d\n"); }},
};

INSTANTIATE_TEST_SUITE_P(Edits, EditTest, ::testing::ValuesIn(kEditCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TextPaneTest, ProgrammaticChangesAreNotUserEdits)
{
    ui.pane->setLogicalText(Digits(3 * width));
    ui.pane->appendLogicalText(QStringLiteral("\nmore"));
    ui.pane->moveCaretToEnd();
    // Selecting, copying and the resize below reach the pane by the same events as a user's edit
    // would, yet change no text, so they may not set the mark.
    ui.Select(0, 1, 2, 1);
    ui.Key(Qt::Key_C, Qt::ControlModifier);
    ui.pane->setFixedWidth(ui.pane->width() + 60);
    ui.WaitForRechunk();
    EXPECT_FALSE(ui.pane->isUserModified());
}

TEST_F(TextPaneTest, ProgrammaticChangesClearTheUserEditMark)
{
    const std::function<void(TextPane&)> changes[] = {
        [](TextPane& pane) { pane.setLogicalText(QStringLiteral("new")); },
        [](TextPane& pane) { pane.appendLogicalText(QStringLiteral("more")); },
        [](TextPane& pane) { pane.clear(); },
        [](TextPane& pane) { pane.clearUserModified(); },
    };
    // The typed character sets the mark afresh in each round, so every change in the list is seen
    // to clear it by itself.
    for (const auto& change : changes) {
        ui.Type(QStringLiteral("x"));
        ASSERT_TRUE(ui.pane->isUserModified());
        change(*ui.pane);
        EXPECT_FALSE(ui.pane->isUserModified());
    }
}

TEST_F(TextPaneTest, UserEditSurvivesARechunk)
{
    ui.pane->setLogicalText(Digits(3 * width));
    // Backspace at the soft break removes offset w - 1. The re-chunk then rebuilds the blocks from
    // the text, which has to keep both that gap and the mark of the edit.
    ui.CaretAt(1, 0);
    ui.Key(Qt::Key_Backspace);
    ui.pane->setFixedWidth(ui.pane->width() + 60);
    ui.WaitForRechunk();
    EXPECT_TRUE(ui.pane->isUserModified());
    EXPECT_EQ(ui.pane->logicalText(), Without(Digits(3 * width), width - 1, 1));
}

TEST_F(TextPaneTest, CopyGivesTheLogicalText)
{
    ui.pane->setLogicalText(Digits(2 * width) + QStringLiteral("\r\n") + Digits(width));
    // Blocks 0 and 1 are full, so the CR lands in a block of its own, number 2, and the last line
    // is block 3. The selection ends after its first three digits, and the soft breaks on the way
    // must not be copied.
    ui.Select(0, 2, 3, 3);
    ui.Key(Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), Digits(2 * width).mid(2) + QStringLiteral("\r\n012"));
}

// ---- Keys the dialog owns ----

struct EnterCase {
    const char* name;
    int key;
    Qt::KeyboardModifiers modifiers;
    int clicks;
    bool breaksTheLine;
};

class EnterTest : public TextPaneTest, public ::testing::WithParamInterface<EnterCase> {};

// The caret stands between "ab" and "cd", so a break made by the key shows as "ab\ncd". The mark
// must agree with the text: a key left to the dialog is no edit.
TEST_P(EnterTest, ReachesTheDefaultButtonOnlyWithoutCtrl)
{
    ui.pane->setLogicalText(QStringLiteral("abcd"));
    ui.CaretAt(0, 2);
    ui.Key(GetParam().key, GetParam().modifiers);
    EXPECT_EQ(ui.clicks, GetParam().clicks);
    EXPECT_EQ(ui.pane->logicalText(), GetParam().breaksTheLine ? QStringLiteral("ab\ncd") : QStringLiteral("abcd"));
    EXPECT_EQ(ui.pane->isUserModified(), GetParam().breaksTheLine);
}

// QDialog presses its default button for Enter without modifiers and for the keypad's Enter.
// Shift+Return is neither, and the pane makes no break of it either, so it does nothing at all.
const EnterCase kEnterCases[] = {
    {"Return", Qt::Key_Return, Qt::NoModifier, 1, false},
    {"KeypadEnter", Qt::Key_Enter, Qt::KeypadModifier, 1, false},
    {"ShiftReturn", Qt::Key_Return, Qt::ShiftModifier, 0, false},
    {"CtrlReturn", Qt::Key_Return, Qt::ControlModifier, 0, true},
    {"CtrlEnter", Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Keys, EnterTest, ::testing::ValuesIn(kEnterCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Width and view ----

TEST_F(TextPaneTest, WiderPaneRechunksIntoLongerLinesAndKeepsTheCaret)
{
    const QString text = Digits(6 * width) + QStringLiteral("\nend");
    ui.pane->setLogicalText(text);
    ui.CaretAt(3, 5);  // logical offset 3w + 5
    ui.pane->setFixedWidth(ui.pane->width() + 120);
    ui.WaitForRechunk();

    EXPECT_EQ(ui.pane->logicalText(), text);
    // 120 pixels more at 6 pixels a character are 20 columns; asking for more than 15 leaves room
    // for rounding.
    EXPECT_GT(ui.Block(0).length() - 1, width + 15);
    // Typing shows where the caret went without having to know the new blocks: the character must
    // land at logical offset 3w + 5, where the caret stood before.
    ui.Type(QStringLiteral("#"));
    EXPECT_EQ(ui.pane->logicalText(), With(text, 3 * width + 5, u"#"));
}

TEST_F(TextPaneTest, LargerFontRechunksIntoShorterLines)
{
    const QString text = Digits(6 * width);
    ui.pane->setLogicalText(text);
    QFont larger = ui::DialogFont(9);
    larger.setPixelSize(24);
    ui.pane->setFont(larger);
    ASSERT_TRUE(ui.pane->hasPendingRechunk());
    ui.WaitForRechunk();
    EXPECT_EQ(ui.pane->logicalText(), text);
    // The width here is the one measured with the old font, so the first chunk must have shrunk to
    // half of it or less and still fit one line in the larger glyphs.
    EXPECT_LE(ui.Block(0).length() - 1, width / 2);
    EXPECT_EQ(ui.VisualLines(ui.Block(0)), 1);
}

TEST_F(TextPaneTest, MoveCaretToEndShowsAnEmptySelectionAtTheEnd)
{
    ui.pane->setLogicalText(Digits(40 * width) + QStringLiteral("\nlast"));
    ui.Select(0, 1, 2, 1);
    ui.pane->moveCaretToEnd();
    const QTextCursor cursor = ui.pane->textCursor();
    EXPECT_FALSE(cursor.hasSelection());
    // characterCount includes the separator that ends the last block, so the last place a caret
    // can stand is one before it. The rectangle check then shows that the pane scrolled there too.
    EXPECT_EQ(cursor.position(), ui.pane->document()->characterCount() - 1);
    EXPECT_TRUE(ui.pane->viewport()->rect().contains(ui.pane->cursorRect()));
}

}  // namespace

int main(int argc, char** argv)
{
    // Widgets and fonts need the application object, so it is made before any test can run and
    // lives until all are done.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
