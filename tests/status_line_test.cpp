// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The status line's counters for assistive tools: always current when read,
// told of at most once per interval while a stream changes them at every
// refresh, the last change told when the stream stops.
#include "ui/status_line.h"

#include "accessible_notices.h"
#include "fake_clock.h"
#include "gui_helpers.h"

#include <QAccessible>
#include <QLineEdit>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

QString Counters(int rx) { return QStringLiteral("RX: %1\tTX: %2").arg(rx, 6).arg(0, 6); }

std::string Update(const QString& from, const QString& to)
{
    return QStringLiteral("update 0 %1>%2").arg(from, to).toStdString();
}

struct StatusLineTest : ::testing::Test {
    QLineEdit field;
    FakeClock clock;
    ui::StatusLine status{field, clock};

    StatusLineTest() { field.setReadOnly(true); }

    // What tools read of the field.
    QString ToolText()
    {
        QAccessibleTextInterface* text = QAccessible::queryAccessibleInterface(&field)->textInterface();
        return text->text(0, text->characterCount());
    }
};

TEST_F(StatusLineTest, ARefreshingStreamIsToldAtMostOncePerIntervalAndReadCurrentAlways)
{
    status.Show(Counters(0));
    AccessibleNotices notices(&field);
    std::vector<FakeClock::TimePoint> told;
    QString lastTold = Counters(0);
    for (int refresh = 1; refresh <= 30; ++refresh) {
        clock.Advance(50ms);
        status.Show(Counters(refresh * 64));
        EXPECT_EQ(field.text(), Counters(refresh * 64));
        EXPECT_EQ(ToolText(), Counters(refresh * 64));
        for (const std::string& notice : notices.Take()) {
            if (notice.rfind("caret ", 0) == 0)
                continue;
            // One change from the text told before to the text shown now.
            EXPECT_EQ(notice, Update(lastTold, Counters(refresh * 64))) << "refresh " << refresh;
            lastTold = Counters(refresh * 64);
            told.push_back(clock.Time());
        }
    }
    EXPECT_GE(told.size(), 6u) << "the counters are told as they go";
    EXPECT_LE(told.size(), 8u);
    for (std::size_t i = 1; i < told.size(); ++i)
        EXPECT_GE(told[i] - told[i - 1], ui::StatusLine::kNoticeInterval) << "notice " << i;

    // The stream stopped with a change untold: it is told once the interval is over.
    if (lastTold != Counters(30 * 64)) {
        clock.Advance(ui::StatusLine::kNoticeInterval);
        std::vector<std::string> last;
        ASSERT_TRUE(WaitUntil([&] {
            for (const std::string& notice : notices.Take())
                if (notice.rfind("update ", 0) == 0)
                    last.push_back(notice);
            return !last.empty();
        }));
        EXPECT_EQ(last, (std::vector<std::string>{Update(lastTold, Counters(30 * 64))}));
    }
}

TEST_F(StatusLineTest, AChangeAfterAQuietSpellIsToldAtOnceAndTheSameTextNotAtAll)
{
    status.Show(Counters(1));
    AccessibleNotices notices(&field);
    clock.Advance(ui::StatusLine::kNoticeInterval);
    status.Show(Counters(2));
    const std::vector<std::string> told = notices.Take();
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.front(), Update(Counters(1), Counters(2)));

    clock.Advance(ui::StatusLine::kNoticeInterval);
    status.Show(Counters(2));
    EXPECT_TRUE(notices.Take().empty());
}

// With no tool listening the field is set as any line edit, and a tool that
// comes later hears of changes from the text it can read then.
TEST_F(StatusLineTest, WithoutToolsTheTextIsSetPlainly)
{
    status.Show(Counters(5));
    EXPECT_EQ(field.text(), Counters(5));
    AccessibleNotices notices(&field);
    clock.Advance(ui::StatusLine::kNoticeInterval);
    status.Show(Counters(6));
    const std::vector<std::string> told = notices.Take();
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.front(), Update(Counters(5), Counters(6)));
}

}  // namespace

int main(int argc, char** argv) { return RunGuiTests(argc, argv); }
