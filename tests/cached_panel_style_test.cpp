// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The status line's style: the line edit's panel drawn once and put back,
// pixel for pixel what the style it stands in for draws, drawn again when
// the size or the state changes.
#include "ui/cached_panel_style.h"

#include "gui_helpers.h"

#include <QImage>
#include <QLineEdit>
#include <QProxyStyle>
#include <QStyleFactory>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

namespace {

// Fusion, counting the line edit panels it draws.
class CountingFusion : public QProxyStyle {
public:
    CountingFusion() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override
    {
        if (element == PE_PanelLineEdit)
            ++panels;
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
    mutable int panels = 0;
};

struct EditPair {
    EditPair()
    {
        plain.setStyle(plainStyle.get());
        cached.setStyle(cachedStyle.get());
        for (QLineEdit* edit : {&plain, &cached}) {
            edit->setReadOnly(true);
            edit->resize(240, 24);
        }
    }
    void SetText(const QString& text)
    {
        plain.setText(text);
        cached.setText(text);
    }

    std::unique_ptr<QStyle> plainStyle{QStyleFactory::create(QStringLiteral("Fusion"))};
    CountingFusion* counting = new CountingFusion;  // owned by the cached style
    std::unique_ptr<ui::CachedPanelStyle> cachedStyle = std::make_unique<ui::CachedPanelStyle>(counting);
    QLineEdit plain;
    QLineEdit cached;
};

struct LookCase {
    const char* name;
    bool enabled;
    QSize size;
};

void PrintTo(const LookCase& c, std::ostream* out) { *out << c.name; }

class CachedPanelLook : public testing::TestWithParam<LookCase> {};

// Drawn from the cache after the text changed, and after a change of its
// state or size since the panel was last drawn, the edit looks as the style
// itself draws it.
TEST_P(CachedPanelLook, IsWhatTheStyleDraws)
{
    EditPair edits;
    edits.SetText(QStringLiteral("RX:1 TX:0"));
    (void)edits.cached.grab();  // draws the panel, enabled and 240 by 24, into the cache
    for (QLineEdit* edit : {&edits.plain, &edits.cached}) {
        edit->setEnabled(GetParam().enabled);
        edit->resize(GetParam().size);
    }
    edits.SetText(QStringLiteral("RX:123456 TX:7"));
    EXPECT_EQ(edits.cached.grab().toImage(), edits.plain.grab().toImage());
}

INSTANTIATE_TEST_SUITE_P(Table, CachedPanelLook,
                         testing::Values(LookCase{"AsItWas", true, QSize(240, 24)},
                                         LookCase{"Disabled", false, QSize(240, 24)},
                                         LookCase{"Tall", true, QSize(120, 40)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CachedPanelStyle, DrawsThePanelOnceForEverySizeAndState)
{
    EditPair edits;
    for (int i = 0; i < 20; ++i) {
        edits.cached.setText(QStringLiteral("RX:%1").arg(i));
        (void)edits.cached.grab();
    }
    EXPECT_EQ(edits.counting->panels, 1);
    edits.cached.resize(300, 24);
    (void)edits.cached.grab();
    EXPECT_EQ(edits.counting->panels, 2);
    edits.cached.setEnabled(false);
    (void)edits.cached.grab();
    EXPECT_EQ(edits.counting->panels, 3);
}

}  // namespace

int main(int argc, char** argv) { return RunGuiTests(argc, argv); }
