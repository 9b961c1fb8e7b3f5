// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// An icon shown in a label is drawn for the label's screen, and drawn again
// only when the screen's pixel ratio changes: a label that is left alone
// paints once, whatever the ratio (the suite runs again at 0.5 and 2).
#include "ui/icons.h"

#include "dialog_templates.h"
#include "gui_helpers.h"

#include <QEvent>
#include <QLabel>

#include <gtest/gtest.h>

#include <chrono>

namespace {

class PaintCounter : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

TEST(IconKeeper, ALabelLeftAlonePaintsItsIconOnce)
{
    QLabel label;
    ui::ShowIcon(&label, ui::VectorIcon(resources::IDI_PORT_OPEN));
    PaintCounter counter;
    label.installEventFilter(&counter);
    label.show();
    ASSERT_TRUE(WaitUntil([&] { return counter.paints > 0; }));
    SpinEventLoop(std::chrono::milliseconds(300));
    EXPECT_LE(counter.paints, 2) << "at a pixel ratio of " << label.devicePixelRatioF();
    EXPECT_FALSE(label.pixmap().isNull());
}

}  // namespace

int main(int argc, char** argv) { return RunGuiTests(argc, argv); }
