// The window's layout checked control by control against its design table, in twips.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ATest.h"
#include "TestSupport.h"

namespace {

// Selects the widget class a table row is cast to, and the extra checks that row gets.
enum class Kind { Label, Button, ScrollBar };

// One row of the design table. `tab` is the control's place in the Tab order and is only read for
// non-label rows.
struct Control {
    const char* name;
    Kind kind;
    const char* caption;
    int left, top, width, height;  // twips
    int tab;
    bool heading;  // Arial 11.25 pt bold instead of the window's 8.25 pt
    bool enabled;
    bool rightAligned;
    bool wraps;
};

// clang-format off
const Control kControls[] = {
    {"Label5",      Kind::Label,     "MUSIC",                    240,    0, 1575, 255, 24, true,  true,  false, false},
    {"Pause",       Kind::Button,    "Pause",                   1800,  360, 1335, 375,  4, false, true,  false, false},
    {"Stop",        Kind::Button,    "Stop",                    3240,  360, 1335, 375,  1, false, true,  false, false},
    {"Label1",      Kind::Label,     "Music volume",             240,  840, 3135, 375,  3, false, true,  false, false},
    {"Volume",      Kind::ScrollBar, "",                         240, 1200, 4095, 255,  2, false, true,  false, false},
    {"PlayMus1",    Kind::Button,    "Play spy_game.spc music",  240, 1560, 2655, 375,  0, false, true,  false, false},
    {"FadeIn1",     Kind::Button,    "Fade IN",                 3000, 1560,  735, 375,  6, false, true,  false, false},
    {"FadeOut1",    Kind::Button,    "Fade Out",                3840, 1560,  735, 375,  8, false, true,  false, false},
    {"PlayMus2",    Kind::Button,    "Play iceow_2.mid music",   240, 2040, 2655, 375,  5, false, true,  false, false},
    {"FadeIn2",     Kind::Button,    "Fade IN",                 3000, 2040,  735, 375,  7, false, true,  false, false},
    {"FadeOut2",    Kind::Button,    "Fade Out",                3840, 2040,  735, 375,  9, false, true,  false, false},
    {"LAbel2",      Kind::Label,     "SFX Chunks",               240, 2640, 3375, 255, 10, true,  true,  false, false},
    {"InitChunks",  Kind::Button,    "Load SFX-es",              240, 3000, 1455, 375, 11, false, true,  false, false},
    {"UnloadSFXes", Kind::Button,    "Unload SFX-es",           2040, 3000, 1695, 375, 23, false, false, false, false},
    {"Label3",      Kind::Label,     "Single channel",           360, 3600, 1095, 375, 12, false, true,  true,  false},
    {"sfx1n",       Kind::Button,    "1",                       1560, 3600,  375, 375, 14, false, false, false, false},
    {"sfx2n",       Kind::Button,    "2",                       2040, 3600,  375, 375, 15, false, false, false, false},
    {"sfx3n",       Kind::Button,    "3",                       2520, 3600,  375, 375, 16, false, false, false, false},
    {"sfx4n",       Kind::Button,    "4",                       3000, 3600,  375, 375, 17, false, false, false, false},
    {"Label6",      Kind::Label,     "(Try to spam those buttons with lots of clicks and you will feel difference!)",
                                                                3480, 3600, 1575, 855, 25, false, true,  false, true},
    {"Label4",      Kind::Label,     "Any Free",                 120, 4080, 1335, 375, 13, false, true,  true,  false},
    {"sfx1a",       Kind::Button,    "1",                       1560, 4080,  375, 375, 18, false, false, false, false},
    {"sfx2a",       Kind::Button,    "2",                       2040, 4080,  375, 375, 19, false, false, false, false},
    {"sfx3a",       Kind::Button,    "3",                       2520, 4080,  375, 375, 20, false, false, false, false},
    {"sfx4a",       Kind::Button,    "4",                       3000, 4080,  375, 375, 21, false, false, false, false},
    {"ShutUpSFX",   Kind::Button,    "Shut UP!",                1560, 4560, 1815, 375, 22, false, false, false, false},
};
// clang-format on

constexpr int kTwipsPerPixel = 15;

// Converts twips to pixels at 15 per pixel, truncating: Label6's 3480, 3600, 1575, 855 becomes
// 232, 240, 105, 57.
QRect pixels(const Control& c) {
    return QRect(c.left / kTwipsPerPixel, c.top / kTwipsPerPixel, c.width / kTwipsPerPixel,
                 c.height / kTwipsPerPixel);
}

class LayoutTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Failing here stops the test before any window is made.
        ASSERT_TRUE(standin.loaded());
        standin.reset();
        window = std::make_unique<ATest>();
        window->show();
        // Waits until the window is exposed, so the tests read a shown window.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    // Searches only the window's direct children by object name and returns null when none
    // matches.
    QWidget* control(const Control& c) {
        return window->findChild<QWidget*>(QString::fromLatin1(c.name), Qt::FindDirectChildrenOnly);
    }

    StandIn standin;
    BoxWatcher boxes;
    std::unique_ptr<ATest> window;
};

TEST_F(LayoutTest, WindowTitleSizeAndIcon) {
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Tavrel test"));
    // The window's size in twips converts the same way, to 342 by 337 pixels.
    EXPECT_EQ(window->size(), QSize(5130 / kTwipsPerPixel, 5055 / kTwipsPerPixel));
    EXPECT_EQ(window->font().family(), QStringLiteral("Arial"));
    EXPECT_DOUBLE_EQ(window->font().pointSizeF(), 8.25);
    // The largest image joins once the window has been painted.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return window->windowIcon().availableSizes().contains(QSize(256, 256)); }));
    // Each of the four generated sizes must be available, and a 32-pixel pixmap must render.
    const QList<QSize> sizes = window->windowIcon().availableSizes();
    for (int size : {16, 32, 48, 256}) EXPECT_TRUE(sizes.contains(QSize(size, size))) << size;
    EXPECT_FALSE(window->windowIcon().pixmap(32).isNull());
}

// An ASSERT inside the loop ends the whole test at the first missing or wrongly typed control.
TEST_F(LayoutTest, EveryControlMatchesTheTable) {
    for (const Control& c : kControls) {
        SCOPED_TRACE(c.name);
        QWidget* widget = control(c);
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->geometry(), pixels(c));
        EXPECT_EQ(widget->isEnabled(), c.enabled);

        const QFont font = widget->font();
        EXPECT_EQ(font.family(), QStringLiteral("Arial"));
        // Heading rows use 11.25 pt bold and all others 8.25 pt regular.
        EXPECT_DOUBLE_EQ(font.pointSizeF(), c.heading ? 11.25 : 8.25);
        EXPECT_EQ(font.bold(), c.heading);
        // Arial itself, or the metric-compatible face fontconfig puts in its place.
        const QString face = QFontInfo(font).family();
        EXPECT_TRUE(face == QLatin1String("Arial") || face == QLatin1String("Liberation Sans"))
            << face.toStdString();

        switch (c.kind) {
            case Kind::Label: {
                auto* label = qobject_cast<QLabel*>(widget);
                ASSERT_NE(label, nullptr);
                EXPECT_EQ(label->text(), QString::fromLatin1(c.caption));
                // Plain text format, so a caption is never read as rich text.
                EXPECT_EQ(label->textFormat(), Qt::PlainText);
                EXPECT_EQ(label->alignment() & Qt::AlignHorizontal_Mask,
                          c.rightAligned ? Qt::AlignRight : Qt::AlignLeft);
                EXPECT_EQ(label->wordWrap(), c.wraps);
                EXPECT_EQ(label->frameShape(), QFrame::NoFrame);
                // Labels let clicks pass through and never take focus, which is why the tab-order
                // test leaves them out.
                EXPECT_TRUE(label->testAttribute(Qt::WA_TransparentForMouseEvents));
                EXPECT_EQ(label->focusPolicy(), Qt::NoFocus);
                break;
            }
            case Kind::Button: {
                auto* button = qobject_cast<QPushButton*>(widget);
                ASSERT_NE(button, nullptr);
                EXPECT_EQ(button->text(), QString::fromLatin1(c.caption));
                break;
            }
            case Kind::ScrollBar: {
                auto* bar = qobject_cast<QScrollBar*>(widget);
                ASSERT_NE(bar, nullptr);
                EXPECT_EQ(bar->orientation(), Qt::Horizontal);
                EXPECT_EQ(bar->minimum(), 0);
                // Range 0..128 starting at 64, with single and page steps of 1.
                EXPECT_EQ(bar->maximum(), 128);
                EXPECT_EQ(bar->value(), 64);
                EXPECT_EQ(bar->singleStep(), 1);
                EXPECT_EQ(bar->pageStep(), 1);
                // With tracking off, QScrollBar emits valueChanged only when the slider is
                // released, not while it is dragged.
                EXPECT_FALSE(bar->hasTracking());
                break;
            }
        }
    }
}

// Both lists are sorted because findChildren's order need not match the table; any extra, missing
// or duplicated name fails.
TEST_F(LayoutTest, NoOtherControls) {
    std::vector<std::string> expected;
    for (const Control& c : kControls) expected.push_back(c.name);
    std::vector<std::string> actual;
    for (QWidget* child : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        actual.push_back(child->objectName().toStdString());
    }
    std::sort(expected.begin(), expected.end());
    std::sort(actual.begin(), actual.end());
    EXPECT_EQ(actual, expected);
}

// Non-labels sorted by `tab`. Every tab value differs, so the order is fixed: PlayMus1 (0), Stop
// (1), Volume (2), Pause (4), and so on up to UnloadSFXes (23).
TEST_F(LayoutTest, TabOrderFollowsTheTabColumnOverFocusableControls) {
    std::vector<const Control*> focusable;
    for (const Control& c : kControls) {
        if (c.kind != Kind::Label) focusable.push_back(&c);
    }
    std::sort(focusable.begin(), focusable.end(),
              [](const Control* a, const Control* b) { return a->tab < b->tab; });
    std::vector<std::string> expected;
    for (const Control* c : focusable) expected.push_back(c->name);

    // Walk the focus chain once round, from the first control, keeping what takes Tab focus.
    std::vector<std::string> chain;
    QWidget* first = window->findChild<QWidget*>(QString::fromLatin1(expected.front()));
    ASSERT_NE(first, nullptr);
    QWidget* widget = first;
    do {
        // Disabled buttons keep their TabFocus policy, so the chain check includes them.
        if (widget->focusPolicy() & Qt::TabFocus)
            chain.push_back(widget->objectName().toStdString());
        widget = widget->nextInFocusChain();
    } while (widget != first && chain.size() <= expected.size());
    EXPECT_EQ(chain, expected);

    // The first control in the order has the focus when the window opens.
    EXPECT_EQ(window->focusWidget(), first);
}

// Checks a larger size and then a smaller one, each followed by processEvents so resize handling
// runs first; every control must keep its table geometry.
TEST_F(LayoutTest, ResizingMovesNothing) {
    window->resize(800, 600);
    QApplication::processEvents();
    for (const Control& c : kControls) EXPECT_EQ(control(c)->geometry(), pixels(c)) << c.name;
    // 120 by 90 cuts off most controls, yet none may move.
    window->resize(120, 90);
    QApplication::processEvents();
    for (const Control& c : kControls) EXPECT_EQ(control(c)->geometry(), pixels(c)) << c.name;
}

}  // namespace
