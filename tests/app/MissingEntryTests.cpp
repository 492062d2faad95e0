// Against a library that lacks Mix_HaltMusic, the window starts normally (nothing looks the
// entry up before it is needed) and the first click that calls it ends the program with an
// error naming the entry.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>

#include "ATest.h"
#include "TestSupport.h"

namespace {

TEST(MissingEntry, FirstCallEndsTheProgramNamingTheEntry) {
    EXPECT_EXIT(
        {
            BoxWatcher boxes;
            boxes.print = true;
            StandIn standin;
            if (!standin.loaded() || standin.exports("Mix_HaltMusic")) std::_Exit(2);
            ATest window;
            window.show();
            if (!boxes.boxes.empty()) std::_Exit(3);
            std::fprintf(stderr, "started\n");
            QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("PlayMus1")),
                              Qt::LeftButton);
            std::fprintf(stderr, "the click went through\n");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(1),
        "started.*"
        "Run-time error: entry point Mix_HaltMusic not found in the mixer library "
        "libTavrelVB\\.so.*"
        "\\[box\\] title=Tavrel_test icon=3 buttons=1 visible-window=1 "
        "text=Run-time error: entry point Mix_HaltMusic not found");
}

}  // namespace
