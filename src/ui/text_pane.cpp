#include "ui/text_pane.h"

#include <QFontMetricsF>
#include <QHash>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <array>
#include <cmath>

namespace {

// The pane's own properties in character formats.
constexpr int kSoftBreak = QTextFormat::UserProperty + 0x5401;
constexpr int kStandInFor = QTextFormat::UserProperty + 0x5402;

// Window resizes come in bursts and a re-chunk rebuilds the document, so the
// pane waits for the width to settle.
constexpr int kRechunkDelayMs = 150;

// A block's character format is the format of the separator before it, so
// this reads the mark on the boundary itself.
bool isSoftBefore(const QTextBlock& block)
{
    return block.isValid() && block.previous().isValid() && block.charFormat().boolProperty(kSoftBreak);
}

QTextCharFormat separatorFormat(bool soft)
{
    QTextCharFormat format;
    if (soft)
        format.setProperty(kSoftBreak, true);
    return format;
}

// A QTextDocument turns these characters into block boundaries, so the pane
// keeps each as a glyph that stands in for it. Returns 0 for every other one.
char16_t standInFor(char16_t ch)
{
    switch (ch) {
    case u'\r': return u'\u240D';  // SYMBOL FOR CARRIAGE RETURN
    case u'\u2029':                // PARAGRAPH SEPARATOR
    case u'\uFDD0':                // QTextBeginningOfFrame
    case u'\uFDD1':                // QTextEndOfFrame
        return u'\uFFFD';
    default: return 0;
    }
}

bool mayBeStandIn(QChar ch) { return ch == u'\u240D' || ch == u'\uFFFD'; }

bool containsLineBreakOrStandIn(QStringView text)
{
    return std::any_of(text.begin(), text.end(), [](QChar ch) { return ch == u'\n' || standInFor(ch.unicode()) != 0; });
}

// A combining mark or the second half of a surrogate pair belongs to the
// character before it, so a visual line never starts with one.
bool continuesPreviousCharacter(QChar ch) { return ch.isMark() || ch.isLowSurrogate(); }

// Appends text[begin, end) of one block, giving back the characters its
// stand-in glyphs stand for. Only the character format tells a stand-in from
// the same glyph typed by the user, hence the walk over fragments.
void appendBlockSlice(QString& out, const QTextBlock& block, int begin, int end)
{
    const QString text = block.text();
    const QStringView slice = QStringView(text).sliced(begin, end - begin);
    if (std::none_of(slice.begin(), slice.end(), mayBeStandIn)) {
        out += slice;
        return;
    }
    for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        const char16_t original = char16_t(fragment.charFormat().intProperty(kStandInFor));
        const int fragmentStart = fragment.position() - block.position();
        const int from = std::max(begin, fragmentStart);
        const int to = std::min(end, fragmentStart + fragment.length());
        for (int i = from; i < to; ++i) {
            const QChar ch = text.at(i);
            const bool isStandIn = original != 0 && ch == QChar(standInFor(original));
            out += isStandIn ? QChar(original) : ch;
        }
    }
}

}  // namespace

// Advances of single characters in the pane's font, cached: measuring is the
// inner loop of cutting tens of megabytes into visual lines.
class TextPane::GlyphAdvances {
public:
    GlyphAdvances(const QFont& font, qreal tabStop) : metrics_(font), tabStop_(tabStop)
    {
        if (tabStop_ <= 0)
            tabStop_ = 8 * metrics_.horizontalAdvance(QChar(u' '));
        for (char16_t ch = 0; ch < ascii_.size(); ++ch)
            ascii_[ch] = measure(ch);
    }

    // Advance of the character at text[i] when it starts `x` pixels into the
    // line; `length` receives its UTF-16 length (2 for a surrogate pair).
    qreal advance(QStringView text, qsizetype i, qreal x, qsizetype& length)
    {
        const char16_t ch = text[i].unicode();
        length = 1;
        if (ch == u'\t')
            return tabStop_ * (std::floor(x / tabStop_) + 1) - x;
        if (ch < ascii_.size())
            return ascii_[ch];
        char32_t codePoint = ch;
        if (QChar::isHighSurrogate(ch) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            codePoint = QChar::surrogateToUcs4(ch, text[i + 1].unicode());
            length = 2;
        }
        auto cached = others_.constFind(codePoint);
        if (cached == others_.cend())
            cached = others_.insert(codePoint, measure(codePoint));
        return *cached;
    }

    qreal width(QStringView text)
    {
        qreal x = 0;
        for (qsizetype i = 0, length = 1; i < text.size(); i += length)
            x += advance(text, i, x, length);
        return x;
    }

private:
    qreal measure(char32_t codePoint) const
    {
        const char16_t standIn = codePoint <= 0xFFFF ? standInFor(char16_t(codePoint)) : 0;
        if (standIn != 0)
            codePoint = standIn;
        return metrics_.horizontalAdvance(QString::fromUcs4(&codePoint, 1));
    }

    QFontMetricsF metrics_;
    qreal tabStop_;
    std::array<qreal, 128> ascii_{};
    QHash<char32_t, qreal> others_;
};

// Cuts logical text into pieces that each fill at most one visual line. It
// cuts by measured width, not by a count of characters: the text is mostly
// ASCII, 6 pixels wide in the window's font, but CJK glyphs are twice that, so
// a count safe for CJK would leave ASCII lines half empty and a count made for
// ASCII would wrap every line that holds CJK.
class TextPane::LineCutter {
public:
    enum class End { SoftBreak, RealBreak, TextEnd };
    struct Piece {
        QStringView text;
        End end = End::TextEnd;
    };

    // `usedWidth`: how much of the first visual line text before the insertion
    // point already takes.
    LineCutter(QStringView text, GlyphAdvances& advances, qreal lineWidth, qreal usedWidth)
        : text_(text), advances_(advances), lineWidth_(lineWidth), used_(usedWidth)
    {
    }

    bool next(Piece& piece)
    {
        if (done_)
            return false;
        const qsizetype start = pos_;
        while (pos_ < text_.size() && text_[pos_] != u'\n') {
            qsizetype length = 1;
            const qreal advance = advances_.advance(text_, pos_, used_, length);
            const bool lineHasText = used_ > 0 || pos_ > start;
            if (lineHasText && used_ + advance > lineWidth_ && !continuesPreviousCharacter(text_[pos_])) {
                piece = {text_.sliced(start, pos_ - start), End::SoftBreak};
                used_ = 0;
                return true;
            }
            used_ += advance;
            pos_ += length;
        }
        if (pos_ == text_.size()) {
            piece = {text_.sliced(start), End::TextEnd};
            done_ = true;
            return true;
        }
        piece = {text_.sliced(start, pos_ - start), End::RealBreak};
        ++pos_;
        used_ = 0;
        return true;
    }

private:
    QStringView text_;
    GlyphAdvances& advances_;
    qreal lineWidth_;
    qreal used_;
    qsizetype pos_ = 0;
    bool done_ = false;
};

TextPane::TextPane(QWidget* parent) : QPlainTextEdit(parent)
{
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAnywhere);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Centring adds a viewport of slack below the text and moves the view on
    // every caret move; the pane keeps the plain behaviour.
    setCenterOnScroll(false);
    // In a dialog Tab and Shift+Tab move the focus on, from a pane as from
    // every other control; a tab character can still be pasted.
    setTabChangesFocus(true);
    rechunkTimer_.setSingleShot(true);
    rechunkTimer_.setInterval(kRechunkDelayMs);
    connect(&rechunkTimer_, &QTimer::timeout, this, &TextPane::rechunk);
    connect(document(), &QTextDocument::contentsChange, this, &TextPane::onContentsChange);
}

TextPane::~TextPane() = default;

void TextPane::setLogicalText(QStringView text)
{
    rebuild(text);
    userModified_ = false;
    setTextCursor(QTextCursor(document()));
}

void TextPane::appendLogicalText(QStringView text)
{
    QScrollBar* bar = verticalScrollBar();
    const bool followTail = bar->value() == bar->maximum();
    {
        QScopedValueRollback ownEdit(applyingOwnEdit_, true);
        QTextCursor cursor(document());
        cursor.movePosition(QTextCursor::End);
        const qsizetype softBreaks = insertLogical(cursor, text);
        if (softBreakCount_ >= 0)
            softBreakCount_ += softBreaks;
    }
    userModified_ = false;
    if (followTail)
        bar->setValue(bar->maximum());
}

void TextPane::clear() { setLogicalText({}); }

QString TextPane::logicalText() const { return logicalTextBetween(0, document()->characterCount() - 1); }

qsizetype TextPane::logicalLength() const
{
    if (softBreakCount_ < 0) {
        softBreakCount_ = 0;
        for (QTextBlock block = document()->firstBlock().next(); block.isValid(); block = block.next())
            softBreakCount_ += isSoftBefore(block) ? 1 : 0;
    }
    return document()->characterCount() - 1 - softBreakCount_;
}

void TextPane::moveCaretToEnd()
{
    QTextCursor cursor = textCursor();
    cursor.movePosition(QTextCursor::End);
    setTextCursor(cursor);
    // The bottom rather than merely a visible caret: appends follow a view
    // that is at the bottom.
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

qsizetype TextPane::insertLogical(QTextCursor& cursor, QStringView text)
{
    cursor.beginEditBlock();
    if (cursor.hasSelection())
        cursor.removeSelectedText();
    const QTextBlock block = cursor.block();
    const qreal usedWidth = glyphAdvances().width(QStringView(block.text()).first(cursor.positionInBlock()));
    LineCutter cutter(text, glyphAdvances(), availableLineWidth(), usedWidth);
    qsizetype softBreaks = 0;
    LineCutter::Piece piece;
    while (cutter.next(piece)) {
        insertVisualLineText(cursor, piece.text);
        if (piece.end == LineCutter::End::TextEnd)
            break;
        const bool soft = piece.end == LineCutter::End::SoftBreak;
        cursor.insertBlock(QTextBlockFormat(), separatorFormat(soft));
        softBreaks += soft ? 1 : 0;
    }
    cursor.endEditBlock();
    return softBreaks;
}

void TextPane::insertVisualLineText(QTextCursor& cursor, QStringView text)
{
    qsizetype runStart = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t standIn = standInFor(text[i].unicode());
        if (standIn == 0)
            continue;
        if (i > runStart)
            cursor.insertText(text.sliced(runStart, i - runStart).toString(), QTextCharFormat());
        QTextCharFormat marked;
        marked.setProperty(kStandInFor, int(text[i].unicode()));
        cursor.insertText(QString(QChar(standIn)), marked);
        runStart = i + 1;
    }
    if (text.size() > runStart)
        cursor.insertText(text.sliced(runStart).toString(), QTextCharFormat());
}

void TextPane::rebuild(QStringView text)
{
    QScopedValueRollback ownEdit(applyingOwnEdit_, true);
    QTextDocument* doc = document();
    const bool undo = doc->isUndoRedoEnabled();
    // A rebuild is not a step the user could undo, and recording it would
    // keep a second copy of the text.
    doc->setUndoRedoEnabled(false);
    doc->clear();
    QTextCursor cursor(doc);
    softBreakCount_ = insertLogical(cursor, text);
    doc->setUndoRedoEnabled(undo);
    chunkedWidth_ = availableLineWidth();
    rechunkTimer_.stop();
}

void TextPane::onContentsChange(int /*position*/, int charsRemoved, int charsAdded)
{
    if (applyingOwnEdit_ || (charsRemoved == 0 && charsAdded == 0))
        return;
    userModified_ = true;
    softBreakCount_ = -1;
}

QString TextPane::logicalTextBetween(int from, int to) const
{
    QString out;
    out.reserve(std::max(0, to - from));
    for (QTextBlock block = document()->findBlock(from); block.isValid(); block = block.next()) {
        const int start = block.position();
        const int separator = start + block.length() - 1;
        appendBlockSlice(out, block, std::max(from, start) - start, std::min(to, separator) - start);
        const QTextBlock next = block.next();
        if (to <= separator || !next.isValid())
            break;
        if (!isSoftBefore(next))
            out += u'\n';
    }
    return out;
}

qsizetype TextPane::logicalOffsetOf(int position) const
{
    qsizetype offset = 0;
    for (QTextBlock block = document()->firstBlock(); block.isValid(); block = block.next()) {
        const int start = block.position();
        if (position < start + block.length())
            return offset + (position - start);
        offset += block.length() - 1;
        if (!isSoftBefore(block.next()))
            offset += 1;
    }
    return offset;
}

int TextPane::positionOfLogicalOffset(qsizetype offset) const
{
    qsizetype blockOffset = 0;
    for (QTextBlock block = document()->firstBlock(); block.isValid(); block = block.next()) {
        const qsizetype textLength = block.length() - 1;
        const QTextBlock next = block.next();
        const bool softAfter = isSoftBefore(next);
        // An offset right at a soft break shows at the start of the next line.
        const bool inBlock = offset < blockOffset + textLength || (offset == blockOffset + textLength && !softAfter);
        if (inBlock || !next.isValid())
            return block.position() + int(std::min(offset - blockOffset, textLength));
        blockOffset += textLength + (softAfter ? 0 : 1);
    }
    return 0;
}

void TextPane::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    const bool plain = modifiers == Qt::NoModifier;
    const bool shiftOnly = modifiers == Qt::ShiftModifier;
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        // Enter belongs to the dialog (its default button); Ctrl+Enter breaks the line.
        if (modifiers.testFlag(Qt::ControlModifier) && insertLineBreak())
            event->accept();
        else
            event->ignore();
        return;
    }
    bool handled = false;
    if (key == Qt::Key_Backspace && (plain || shiftOnly))
        handled = deleteAcrossSoftBreak(true);
    else if (key == Qt::Key_Delete && plain)
        handled = deleteAcrossSoftBreak(false);
    else if ((key == Qt::Key_Left || key == Qt::Key_Right) && (plain || shiftOnly))
        handled = moveAcrossSoftBreak(key == Qt::Key_Left, shiftOnly);
    if (handled)
        event->accept();
    else
        QPlainTextEdit::keyPressEvent(event);
}

bool TextPane::insertLineBreak()
{
    if (isReadOnly())
        return false;
    QTextCursor cursor = textCursor();
    insertLogical(cursor, u"\n");
    setTextCursor(cursor);
    return true;
}

// A soft break is invisible in the text, so the caret sitting at one stands
// between the characters on either side of it: Backspace and Delete remove
// those characters rather than the break.
bool TextPane::deleteAcrossSoftBreak(bool backward)
{
    if (isReadOnly())
        return false;
    QTextCursor cursor = textCursor();
    if (cursor.hasSelection())
        return false;
    const auto atSoftBreak = [backward](const QTextCursor& c) {
        return backward ? c.atBlockStart() && c.block().previous().isValid() && isSoftBefore(c.block())
                        : c.atBlockEnd() && isSoftBefore(c.block().next());
    };
    if (!atSoftBreak(cursor))
        return false;
    while (atSoftBreak(cursor))
        cursor.movePosition(backward ? QTextCursor::PreviousCharacter : QTextCursor::NextCharacter);
    if (backward && !cursor.atStart())
        cursor.deletePreviousChar();
    if (!backward && !cursor.atEnd())
        cursor.deleteChar();
    return true;
}

// The end of one visual line and the start of the next are the same place in
// the text when a soft break lies between them, so the caret steps over both.
bool TextPane::moveAcrossSoftBreak(bool backward, bool extendSelection)
{
    QTextCursor cursor = textCursor();
    if (cursor.hasSelection() && !extendSelection)
        return false;
    const bool atSoftBreak =
        backward ? cursor.atBlockStart() && cursor.block().previous().isValid() && isSoftBefore(cursor.block())
                 : cursor.atBlockEnd() && isSoftBefore(cursor.block().next());
    if (!atSoftBreak)
        return false;
    cursor.movePosition(backward ? QTextCursor::PreviousCharacter : QTextCursor::NextCharacter,
                        extendSelection ? QTextCursor::KeepAnchor : QTextCursor::MoveAnchor, 2);
    setTextCursor(cursor);
    return true;
}

void TextPane::inputMethodEvent(QInputMethodEvent* event)
{
    const QString commit = event->commitString();
    if (isReadOnly() || !containsLineBreakOrStandIn(commit)) {
        QPlainTextEdit::inputMethodEvent(event);
        return;
    }
    // Let the base class settle the preedit text, then insert the committed
    // text the way the pane inserts every line break.
    QInputMethodEvent withoutCommit(event->preeditString(), event->attributes());
    withoutCommit.setCommitString(QString(), event->replacementStart(), event->replacementLength());
    QPlainTextEdit::inputMethodEvent(&withoutCommit);
    QTextCursor cursor = textCursor();
    insertLogical(cursor, commit);
    setTextCursor(cursor);
    event->accept();
}

bool TextPane::canInsertFromMimeData(const QMimeData* source) const { return source && source->hasText(); }

void TextPane::insertFromMimeData(const QMimeData* source)
{
    if (isReadOnly() || !canInsertFromMimeData(source))
        return;
    QTextCursor cursor = textCursor();
    insertLogical(cursor, source->text());
    setTextCursor(cursor);
    ensureCursorVisible();
}

QMimeData* TextPane::createMimeDataFromSelection() const
{
    const QTextCursor cursor = textCursor();
    auto* data = new QMimeData;
    data->setText(logicalTextBetween(cursor.selectionStart(), cursor.selectionEnd()));
    return data;
}

void TextPane::resizeEvent(QResizeEvent* event)
{
    QPlainTextEdit::resizeEvent(event);
    scheduleRechunkIfWidthChanged();
}

void TextPane::changeEvent(QEvent* event)
{
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        advances_.reset();
        chunkedWidth_ = -1;  // same width in pixels, other glyph widths
        scheduleRechunkIfWidthChanged();
    }
}

// The width at which QPlainTextDocumentLayout wraps, less room for the caret
// after a full line and a pixel against rounding in the layout.
qreal TextPane::availableLineWidth() const
{
    const qreal width = viewport()->width() - 2 * document()->documentMargin() - cursorWidth() - 1;
    return std::max<qreal>(width, 1);
}

TextPane::GlyphAdvances& TextPane::glyphAdvances()
{
    if (!advances_)
        advances_ = std::make_unique<GlyphAdvances>(document()->defaultFont(), tabStopDistance());
    return *advances_;
}

void TextPane::scheduleRechunkIfWidthChanged()
{
    if (availableLineWidth() != chunkedWidth_)
        rechunkTimer_.start();
}

void TextPane::rechunk()
{
    if (availableLineWidth() == chunkedWidth_)
        return;
    const QTextCursor cursor = textCursor();
    const qsizetype anchor = logicalOffsetOf(cursor.anchor());
    const qsizetype position = logicalOffsetOf(cursor.position());
    const qsizetype top = logicalOffsetOf(firstVisibleBlock().position());
    QScrollBar* bar = verticalScrollBar();
    const bool atBottom = bar->value() == bar->maximum();
    const bool modified = userModified_;

    rebuild(logicalText());

    userModified_ = modified;
    QTextCursor restored(document());
    restored.setPosition(positionOfLogicalOffset(anchor));
    restored.setPosition(positionOfLogicalOffset(position), QTextCursor::KeepAnchor);
    setTextCursor(restored);
    if (atBottom)
        bar->setValue(bar->maximum());
    else
        bar->setValue(document()->findBlock(positionOfLogicalOffset(top)).firstLineNumber());
}
