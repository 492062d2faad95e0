// The window with the real mixer library whose formats module is missing (a copy of
// libTavrelVB.so alone in its folder, found through LD_LIBRARY_PATH): no box, the
// window opens and its controls work; loads fail, naming the module.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QDir>
#include <QPushButton>
#include <QTest>
#include <memory>

#include "ATest.h"
#include "MixerBinding.h"
#include "TestSupport.h"

namespace {

using namespace MixerBinding;

TEST(MissingFormats, WindowOpensAndEveryLoadFailsNamingTheModule) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    // The window's media paths are relative to the folder it starts in.
    ASSERT_TRUE(QDir::setCurrent(QStringLiteral(TAVREL_MEDIA_PARENT)));
    ASSERT_TRUE(QDir(QStringLiteral("example_media")).exists());

    BoxWatcher boxes;
    auto window = std::make_unique<ATest>();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->startUpPending(); }));
    EXPECT_TRUE(boxes.boxes.empty());

    // The buttons that load call into the library, which refuses without harm.
    for (const char* name : {"InitChunks", "sfx1n", "PlayMus1", "FadeIn2", "Pause", "Stop"}) {
        auto* button = window->findChild<QPushButton*>(QString::fromLatin1(name));
        ASSERT_NE(button, nullptr) << name;
        QTest::mouseClick(button, Qt::LeftButton);
    }
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(boxes.boxes.empty());

    const QString reason = QStringLiteral("Sound and music formats are not available");
    const QString module = QStringLiteral("libTavrelVB-formats.so");
    for (const char* path : {"example_media/spy_game.spc", "example_media/iceow_2.mid"}) {
        EXPECT_EQ(Mix_LoadMUS(QString::fromLatin1(path)), 0) << path;
        const QString error = SDL_GetErrorVB6();
        EXPECT_TRUE(error.contains(reason) && error.contains(module)) << error.toStdString();
    }
    EXPECT_EQ(Mix_LoadWAV_VB6(QStringLiteral("example_media/coin.ogg")), 0);
    const QString error = SDL_GetErrorVB6();
    EXPECT_TRUE(error.contains(reason) && error.contains(module)) << error.toStdString();
    EXPECT_EQ(Mix_PlayingMusic(), 0);

    window->close();
}

}  // namespace
