// Started where no mixer library can be found, the window ends at start-up with an error
// naming the library file, on stderr and in a message box, and a failure exit status.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QTest>

#include "ATest.h"
#include "MixerBinding.h"
#include "TestSupport.h"

namespace {

TEST(MissingLibrary, StartUpEndsTheProgramNamingTheFile) {
    if (void* found = dlopen("libTavrelVB.so", RTLD_LAZY | RTLD_LOCAL)) {
        dlclose(found);
        GTEST_SKIP() << "a libTavrelVB.so is installed where the system finds it";
    }
    EXPECT_EQ(MixerBinding::libraryFileName(), QStringLiteral("libTavrelVB.so"));
    EXPECT_EXIT(
        {
            BoxWatcher boxes;
            boxes.print = true;
            ATest window;
            window.show();
            std::fprintf(stderr, "the window opened\n");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(1),
        // The report on stderr, then the box: title, critical icon (3), one button, shown
        // before the window, with the same report.
        "Run-time error: cannot load the mixer library file libTavrelVB\\.so.*"
        "\\[box\\] title=Tavrel_test icon=3 buttons=1 visible-window=0 "
        "text=Run-time error: cannot load the mixer library file libTavrelVB\\.so");
}

}  // namespace
