// Against a library that lacks Mix_HaltMusic: every other declaration binds its own entry, and
// the window starts normally (nothing looks the entry up before it is needed) until the first
// click that calls it ends the program with an error naming the entry.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <stdexcept>
#include <string>
#include <vector>

#include "ATest.h"
#include "BindingCalls.h"
#include "MixerBinding.h"
#include "TestSupport.h"

namespace {

struct BindingFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Turns the fatal report into an exception for the length of a test.
class ThrowingFatalHandler {
  public:
    ThrowingFatalHandler() {
        m_previous = MixerBinding::setFatalHandler(
            [](const QString& message) { throw BindingFailure(message.toStdString()); });
    }
    ~ThrowingFatalHandler() { MixerBinding::setFatalHandler(m_previous); }

  private:
    MixerBinding::FatalHandler m_previous;
};

// Every declaration looks up its own name: the 99 entries the library has are reached under
// that name with their arguments, the one it lacks fails with a report naming exactly it.
TEST(MissingEntry, EachDeclarationBindsItsOwnEntryName) {
    StandIn standin;
    ASSERT_TRUE(standin.loaded());
    standin.reset();
    ThrowingFatalHandler throwing;
    char buffer[16] = {};
    int exported = 0;
    std::vector<std::string> missing;
    for (const BindingCall& call : bindingCalls(QStringLiteral("x"), "x", buffer)) {
        SCOPED_TRACE(call.entry);
        if (standin.exports(call.entry)) {
            ++exported;
            EXPECT_NO_THROW(call.invoke());
            EXPECT_EQ(standin.takeCalls(), std::vector<std::string>{call.logged});
        } else {
            missing.push_back(call.entry);
            try {
                call.invoke();
                ADD_FAILURE() << "bound an entry the library does not export";
            } catch (const BindingFailure& failure) {
                const std::string message = failure.what();
                EXPECT_NE(message.find(std::string(" ") + call.entry + " "), std::string::npos)
                    << message;
            }
            EXPECT_TRUE(standin.takeCalls().empty());
        }
    }
    EXPECT_EQ(exported, 99);
    EXPECT_EQ(missing, std::vector<std::string>{"Mix_HaltMusic"});
}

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
