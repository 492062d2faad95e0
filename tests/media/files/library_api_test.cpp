// The example files through the library's C interface, by the relative paths the
// test window uses from its working directory (the build folder, which holds
// example_media/). Runs on SDL's dummy audio driver.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tavrel_vb.h"

namespace {

class WindowPaths : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists("example_media"))
            << "run from the build folder, which holds example_media/";
        ASSERT_EQ(SDL_InitAudio(), 0) << SDL_GetErrorVB6();
        Mix_InitVB6();
        ASSERT_EQ(Mix_OpenAudioVB6(44100, 0, 2, 1024), 0) << SDL_GetErrorVB6();
    }
    void TearDown() override {
        Mix_CloseAudio();
        Mix_Quit();
        SDL_QuitVB6();
    }
};

TEST_F(WindowPaths, BankEffectsAndMusicAllLoadAndStart) {
    EXPECT_EQ(Mix_VORNEX_setCustomBankFile("./example_media/Wolfinstein.zbnk"), 1)
        << SDL_GetErrorVB6();
    // The licence notice beside it is not a bank: refused, the bank stays.
    EXPECT_EQ(Mix_VORNEX_setCustomBankFile("./example_media/Wolfinstein.zbnk.LICENSE.txt"), 0);

    for (const char* path : {"example_media/grab.ogg", "example_media/climbing.ogg",
                             "example_media/smash.ogg", "example_media/coin.ogg"}) {
        const int32_t chunk = Mix_LoadWAV_VB6(path);
        ASSERT_NE(chunk, 0) << path << ": " << SDL_GetErrorVB6();
        EXPECT_GE(Mix_PlayChannelTimed(-1, chunk, 0, -1), 0) << path;
    }

    std::vector<std::string> pieces{"example_media/iceow_2.mid"};
    if (std::filesystem::exists("example_media/spy_game.spc"))
        pieces.push_back("example_media/spy_game.spc");
    for (const std::string& path : pieces) {
        const int32_t music = Mix_LoadMUS(path.c_str());
        ASSERT_NE(music, 0) << path << ": " << SDL_GetErrorVB6();
        EXPECT_EQ(Mix_PlayMusic(music, -1), 0) << path << ": " << SDL_GetErrorVB6();
        EXPECT_EQ(Mix_PlayingMusic(), 1) << path;
        Mix_HaltMusic();
        Mix_FreeMusic(music);
    }
}

}  // namespace
