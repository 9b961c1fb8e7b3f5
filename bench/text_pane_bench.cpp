// TextPane figures at the sizes the receive and send panes reach: appending
// 100 KB of received text to 1, 10 and 60 MB, replacing and reading 10 MB,
// painting and re-chunking at 60 MB, and the peak memory of it all.
#include "ui/dialog_units.h"
#include "ui/text_pane.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// Sizes here are lengths in QChar, which is two bytes wide, so the text of a "1 MB" QString takes
// 2 MiB of memory.
constexpr qsizetype kMB = 1024 * 1024;
constexpr qsizetype kChunk = 100 * 1024;
constexpr int kSamples = 9;

// Received bytes as the receive pane shows them.
QString ReceivedText(qsizetype length)
{
    // The parentheses and hex digits are literal characters with no line break among them, so
    // whatever the length, the result is a single logical line.
    static const QString pattern = QStringLiteral("OK(0D)(0A)48 65 6C 6C 6F 2C 20 77 6F 72 6C 64 21 ");
    QString text;
    text.reserve(length);
    while (text.size() < length)
        text += pattern;
    text.truncate(length);
    return text;
}

// The send pane's kind of text: lines of varied length.
QString FileText(qsizetype length)
{
    QString text;
    text.reserve(length);
    for (int line = 0; text.size() < length; ++line)
        text += QString(20 + line % 150, QChar(u'a' + line % 26)) + u'\n';
    text.truncate(length);
    return text;
}

// Runs `work` once on the calling thread. Events it posts count only if `work` itself runs the
// event loop.
double Milliseconds(const std::function<void()>& work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e6;
}

// Needs at least one value. With nine samples, index 9 / 2 = 4 is the fifth smallest, so a single
// slow run does not move the figure.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void SettleEvents() { QCoreApplication::processEvents(); }

// The pane is shown and its pending events handled before it is returned, so first-show work stays
// out of the caller's timings.
std::unique_ptr<TextPane> ShownPane(bool undo)
{
    auto pane = std::make_unique<TextPane>();
    pane->setUndoRedoEnabled(undo);
    pane->setFont(ui::DialogFont(9));
    pane->resize(900, 500);
    pane->show();
    SettleEvents();
    return pane;
}

void Row(const char* what, double ms) { std::printf("%-58s %10.2f ms\n", what, ms); }

// The pane is only ever added to, so calls on one pane must go up in `targetSize`. The samples
// grow it too: 1 MB is passed after 11 chunks, and the two loops append 18 more.
void AppendFigures(TextPane& pane, const QString& chunk, qsizetype targetSize, const char* label)
{
    while (pane.logicalLength() < targetSize)
        pane.appendLogicalText(chunk);
    SettleEvents();
    std::vector<double> append, appendAndShow, paint;
    // No events are processed between these appends, so paints they leave queued are not in the
    // figure.
    for (int i = 0; i < kSamples; ++i)
        append.push_back(Milliseconds([&] { pane.appendLogicalText(chunk); }));
    for (int i = 0; i < kSamples; ++i) {
        appendAndShow.push_back(Milliseconds([&] {
            pane.appendLogicalText(chunk);
            pane.moveCaretToEnd();
        }));
        // repaint() paints before it returns, unlike update(), so the clock covers the painting
        // itself.
        paint.push_back(Milliseconds([&] { pane.viewport()->repaint(); }));
    }
    char text[128];
    std::snprintf(text, sizeof text, "append 100 KB at %s", label);
    Row(text, Median(append));
    std::snprintf(text, sizeof text, "append 100 KB + moveCaretToEnd at %s", label);
    Row(text, Median(appendAndShow));
    std::snprintf(text, sizeof text, "repaint after that append at %s", label);
    Row(text, Median(paint));
}

// Both texts are built before any clock starts. The second set replaces the first, so its time
// includes disposing of the one-line text.
void SetFigures(qsizetype size, const char* label)
{
    auto pane = ShownPane(true);
    const QString received = ReceivedText(size);
    const QString file = FileText(size);
    char text[128];
    std::snprintf(text, sizeof text, "setLogicalText %s, one line (+ first paint)", label);
    Row(text, Milliseconds([&] {
            pane->setLogicalText(received);
            SettleEvents();
        }));
    std::snprintf(text, sizeof text, "setLogicalText %s, lines of 20-170 (+ first paint)", label);
    Row(text, Milliseconds([&] {
            pane->setLogicalText(file);
            SettleEvents();
        }));
    QString readBack;
    std::snprintf(text, sizeof text, "logicalText() of %s", label);
    Row(text, Milliseconds([&] { readBack = pane->logicalText(); }));
    if (readBack != file)
        std::printf("  !! read back differs from the text set\n");
}

// The resize happens before the clock starts and must leave a re-chunk pending, because the 150 ms
// is taken off whatever was measured. That constant has to follow the pane's own delay.
void RechunkFigure(TextPane& pane, const char* label)
{
    pane.resize(pane.width() - 90, pane.height());
    char text[128];
    std::snprintf(text, sizeof text, "re-chunk after a resize at %s (+ paint)", label);
    Row(text, Milliseconds([&] {
                  while (pane.hasPendingRechunk())
                      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
                  SettleEvents();
              }) - 150.0);  // less the wait for the width to settle
}

// On Linux ru_maxrss is in kilobytes and is a high-water mark of the whole process, so it also
// covers panes already destroyed.
long PeakRssMegabytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    std::printf("TextPane, 900x500 pane, font pixel size 12 (median of %d where repeated)\n", kSamples);

    SetFigures(1 * kMB, "1 MB");
    SetFigures(10 * kMB, "10 MB");

    auto receive = ShownPane(false);
    const QString chunk = ReceivedText(kChunk);
    AppendFigures(*receive, chunk, 1 * kMB, "1 MB");
    AppendFigures(*receive, chunk, 10 * kMB, "10 MB");
    AppendFigures(*receive, chunk, 60 * kMB, "60 MB");

    std::vector<double> frames;
    for (int i = 0; i < kSamples; ++i)
        frames.push_back(Milliseconds([&] { receive->grab(); }));
    Row("paint one frame (grab) at 60 MB", Median(frames));
    Row("logicalText() of 60 MB", Milliseconds([&] { receive->logicalText(); }));
    // Comes after the other 60 MB figures because it leaves the pane 90 pixels narrower.
    RechunkFigure(*receive, "60 MB");

    std::printf("%-58s %10ld MB\n", "peak RSS", PeakRssMegabytes());
    return 0;
}
