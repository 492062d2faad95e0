// The exported C interface end to end, through SDL's dummy audio driver: the calls
// the test window makes, in its order, plus misuse before, after and without set-up.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "fixtures.h"
#include "tavrel_vb.h"

namespace {

class Api : public testing::Test {
  protected:
    static void SetUpTestSuite() { setenv("SDL_AUDIODRIVER", "dummy", 1); }
    void TearDown() override {
        Mix_CloseAudio();
        Mix_Quit();
        SDL_QuitVB6();
    }

    // Writes the test window's media, small, into the temporary folder.
    void make_media() {
        for (int i = 0; i < 4; ++i) {
            m_fx[i] = m_dir.file("fx" + std::to_string(i) + ".ogg");
            ASSERT_TRUE(fixtures::write_sound(m_fx[i], SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 1,
                                              fixtures::sine(300 + 100 * i, 0.3, 44100)));
        }
        m_spc = m_dir.file("tune.spc");
        fixtures::write_bytes(m_spc, fixtures::make_spc());
    }

    // Waits (up to a generous limit) for the audio thread to finish a fade-out.
    static bool wait_until_music_stops() {
        for (int i = 0; i < 1000 && Mix_PlayingMusic() == 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return Mix_PlayingMusic() == 0;
    }

    fixtures::TempDir m_dir;
    std::string m_fx[4];
    std::string m_spc;
};

// Every call does no harm and returns its failure value when nothing is set up.
void expect_harmless_without_device(const std::string& some_file) {
    EXPECT_EQ(Mix_LoadWAV_VB6(some_file.c_str()), 0);
    EXPECT_EQ(Mix_LoadMUS(some_file.c_str()), 0);
    EXPECT_EQ(Mix_LoadWAV_VB6(nullptr), 0);
    EXPECT_STRNE(SDL_GetErrorVB6(), "");
    EXPECT_EQ(Mix_PlayChannelTimed(-1, 1, 0, -1), -1);
    EXPECT_EQ(Mix_PlayChannelTimedVolume(0, 1, 0, -1, 128), -1);
    EXPECT_EQ(Mix_PlayMusic(1, -1), -1);
    EXPECT_EQ(Mix_FadeInMusic(1, -1, 3000), -1);
    EXPECT_EQ(Mix_FadeOutMusic(3000), 0);
    EXPECT_EQ(Mix_AllocateChannels(32), 0);
    EXPECT_EQ(Mix_ReserveChannels(4), 0);
    Mix_HaltChannel(-1);
    Mix_HaltMusic();
    Mix_PauseMusic();
    Mix_ResumeMusic();
    EXPECT_EQ(Mix_PausedMusic(), 0);
    EXPECT_EQ(Mix_PlayingMusic(), 0);
    Mix_VolumeMusic(64);
    Mix_FreeChunk(0);
    Mix_FreeChunk(5);
    Mix_FreeMusic(0);
    Mix_FreeMusic(5);
    Mix_CloseAudio();
}

TEST_F(Api, EveryCallIsHarmlessBeforeSetUpAndAfterTeardown) {
    make_media();
    expect_harmless_without_device(m_fx[0]);
    EXPECT_EQ(Mix_OpenAudioVB6(44100, 0, 2, 2048), -1);  // SDL_InitAudio not called
    // The music volume is a setting of its own, kept for the device opened later.
    Mix_VolumeMusic(77);
    EXPECT_EQ(Mix_VolumeMusic(-1), 77);
    Mix_Quit();
    SDL_QuitVB6();

    ASSERT_EQ(SDL_InitAudio(), 0) << SDL_GetErrorVB6();
    Mix_InitVB6();
    ASSERT_EQ(Mix_OpenAudioVB6(44100, 0, 2, 2048), 0) << SDL_GetErrorVB6();
    EXPECT_EQ(Mix_VolumeMusic(128), 77);
    const int chunk = Mix_LoadWAV_VB6(m_fx[0].c_str());
    ASSERT_NE(chunk, 0) << SDL_GetErrorVB6();
    Mix_CloseAudio();
    expect_harmless_without_device(m_fx[0]);
    Mix_FreeChunk(chunk);  // freed by the close already
}

TEST_F(Api, FailedInitIsReportedAndEverythingStaysHarmless) {
    make_media();
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    const int result = SDL_InitAudio();
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    ASSERT_LT(result, 0);
    EXPECT_STRNE(SDL_GetErrorVB6(), "");
    Mix_InitVB6();
    EXPECT_EQ(Mix_OpenAudioVB6(44100, 0, 2, 2048), -1);
    expect_harmless_without_device(m_fx[0]);
    Mix_Quit();
    SDL_QuitVB6();
    // A later set-up works.
    EXPECT_EQ(SDL_InitAudio(), 0) << SDL_GetErrorVB6();
    EXPECT_EQ(Mix_OpenAudioVB6(22050, 0, 1, 512), 0) << SDL_GetErrorVB6();
}

TEST_F(Api, TheWindowsSessionOnTheDummyDriver) {
    make_media();
    // Start-up.
    ASSERT_EQ(SDL_InitAudio(), 0) << SDL_GetErrorVB6();
    Mix_InitVB6();
    ASSERT_EQ(Mix_OpenAudioVB6(44100, 0, 2, 2048), 0) << SDL_GetErrorVB6();
    Mix_VolumeMusic(100);
    EXPECT_EQ(Mix_VolumeMusic(-1), 100);
    EXPECT_EQ(Mix_VORNEX_setCustomBankFile(m_dir.file("missing.zbnk").c_str()), 0);
    EXPECT_EQ(Mix_VORNEX_setCustomBankFile(m_fx[0].c_str()), 0);  // not a bank

    // Effects: four chunks, 32 channels, 0-3 reserved.
    int chunk[4];
    for (int i = 0; i < 4; ++i) {
        chunk[i] = Mix_LoadWAV_VB6(m_fx[i].c_str());
        ASSERT_NE(chunk[i], 0) << SDL_GetErrorVB6();
    }
    EXPECT_EQ(Mix_AllocateChannels(32), 32);
    EXPECT_EQ(Mix_ReserveChannels(4), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Mix_PlayChannelTimed(i, chunk[i], 0, -1), i);
    EXPECT_EQ(Mix_PlayChannelTimed(2, chunk[2], 0, -1), 2);  // cut and restarted
    for (int expect = 4; expect < 32; ++expect)
        EXPECT_EQ(Mix_PlayChannelTimedVolume(-1, chunk[expect % 4], -1, -1, 128), expect);
    EXPECT_EQ(Mix_PlayChannelTimedVolume(-1, chunk[0], 0, -1, 128), -1);
    Mix_HaltChannel(-1);
    EXPECT_EQ(Mix_PlayChannelTimedVolume(-1, chunk[1], 0, -1, 12), 4);  // free at once

    // Music: the Play, Pause toggle and Fade out of the music panel.
    Mix_HaltMusic();
    Mix_FreeMusic(0);
    int music = Mix_LoadMUS(m_spc.c_str());
    ASSERT_NE(music, 0) << SDL_GetErrorVB6();
    EXPECT_EQ(Mix_PlayMusic(music, -1), 0);
    EXPECT_EQ(Mix_PlayingMusic(), 1);
    EXPECT_EQ(Mix_PausedMusic(), 0);
    Mix_PauseMusic();
    EXPECT_EQ(Mix_PausedMusic(), 1);
    EXPECT_EQ(Mix_PlayingMusic(), 1);
    Mix_ResumeMusic();
    EXPECT_EQ(Mix_PausedMusic(), 0);
    EXPECT_EQ(Mix_FadeOutMusic(300), 1);
    EXPECT_EQ(Mix_PlayingMusic(), 1);       // fading still counts as playing
    EXPECT_TRUE(wait_until_music_stops());  // the device's thread really mixes

    // Fade in a freshly loaded piece, then stop it.
    Mix_HaltMusic();
    Mix_FreeMusic(music);
    music = Mix_LoadMUS(m_spc.c_str());
    ASSERT_NE(music, 0);
    EXPECT_EQ(Mix_FadeInMusic(music, -1, 3000), 0);
    EXPECT_EQ(Mix_PlayingMusic(), 1);
    Mix_HaltMusic();
    EXPECT_EQ(Mix_PlayingMusic(), 0);
    EXPECT_EQ(Mix_PausedMusic(), 0);
    EXPECT_EQ(Mix_LoadMUS(m_dir.file("nothing.mid").c_str()), 0);
    const std::string garbage = m_dir.file("garbage.spc");
    fixtures::write_bytes(garbage, std::vector<std::uint8_t>(3000, 0xA5));
    EXPECT_EQ(Mix_LoadMUS(garbage.c_str()), 0);
    EXPECT_EQ(Mix_LoadWAV_VB6(garbage.c_str()), 0);

    // Unload and shut down; stale handles do nothing.
    for (int c : chunk) Mix_FreeChunk(c);
    for (int c : chunk) Mix_FreeChunk(c);
    EXPECT_EQ(Mix_PlayChannelTimed(-1, chunk[0], 0, -1), -1);
    Mix_FreeMusic(music);
    EXPECT_EQ(Mix_PlayMusic(music, -1), -1);
    Mix_CloseAudio();
    Mix_Quit();
    SDL_QuitVB6();
}

TEST_F(Api, CloseFreesWhatIsStillHeldAndItsHandlesGoStale) {
    make_media();
    ASSERT_EQ(SDL_InitAudio(), 0) << SDL_GetErrorVB6();
    ASSERT_EQ(Mix_OpenAudioVB6(48000, 0, 2, 1024), 0) << SDL_GetErrorVB6();
    const int chunk = Mix_LoadWAV_VB6(m_fx[1].c_str());
    const int music = Mix_LoadMUS(m_spc.c_str());
    ASSERT_NE(chunk, 0);
    ASSERT_NE(music, 0);
    EXPECT_EQ(Mix_PlayChannelTimed(-1, chunk, -1, -1), 0);
    EXPECT_EQ(Mix_PlayMusic(music, -1), 0);
    Mix_CloseAudio();  // while both play
    EXPECT_EQ(Mix_PlayingMusic(), 0);
    ASSERT_EQ(Mix_OpenAudioVB6(48000, 0, 2, 1024), 0) << SDL_GetErrorVB6();
    EXPECT_EQ(Mix_PlayChannelTimed(-1, chunk, 0, -1), -1);
    EXPECT_EQ(Mix_PlayMusic(music, -1), -1);
}

// Handles from a closed device stay stale after a new one opens and loads, and a
// chunk's handle is no music handle: frees and plays with them find nothing.
TEST_F(Api, HandlesFromAnEarlierDeviceOrOfTheOtherKindFindNothing) {
    make_media();
    ASSERT_EQ(SDL_InitAudio(), 0) << SDL_GetErrorVB6();
    ASSERT_EQ(Mix_OpenAudioVB6(44100, 0, 2, 1024), 0) << SDL_GetErrorVB6();
    const int old_chunk = Mix_LoadWAV_VB6(m_fx[0].c_str());
    const int old_music = Mix_LoadMUS(m_spc.c_str());
    ASSERT_NE(old_chunk, 0);
    ASSERT_NE(old_music, 0);
    Mix_CloseAudio();
    ASSERT_EQ(Mix_OpenAudioVB6(44100, 0, 2, 1024), 0) << SDL_GetErrorVB6();
    const int chunk = Mix_LoadWAV_VB6(m_fx[1].c_str());
    const int music = Mix_LoadMUS(m_spc.c_str());
    ASSERT_NE(chunk, 0);
    ASSERT_NE(music, 0);
    EXPECT_EQ(Mix_PlayChannelTimed(-1, old_chunk, 0, -1), -1);
    EXPECT_EQ(Mix_PlayMusic(old_music, -1), -1);
    Mix_FreeChunk(old_chunk);
    Mix_FreeMusic(old_music);
    Mix_FreeChunk(music);
    Mix_FreeMusic(chunk);
    EXPECT_EQ(Mix_PlayChannelTimed(-1, chunk, 0, -1), 0);
    EXPECT_EQ(Mix_PlayMusic(music, -1), 0);
    EXPECT_EQ(Mix_PlayingMusic(), 1);
}

// Music files stream through the device: passes end and rewind on the audio
// thread's own schedule, and the piece can be freed while its decoder runs.
TEST_F(Api, StreamedMusicLoopsAndEndsThroughTheDevice) {
    const std::string song = m_dir.file("song.ogg");
    ASSERT_TRUE(fixtures::write_sound(song, SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 2,
                                      fixtures::sine(440, 1.2, 44100, 2)));
    ASSERT_EQ(SDL_InitAudio(), 0) << SDL_GetErrorVB6();
    ASSERT_EQ(Mix_OpenAudioVB6(48000, 0, 2, 1024), 0) << SDL_GetErrorVB6();
    const int music = Mix_LoadMUS(song.c_str());
    ASSERT_NE(music, 0) << SDL_GetErrorVB6();
    EXPECT_EQ(Mix_PlayMusic(music, 2), 0);
    EXPECT_TRUE(wait_until_music_stops());  // two passes, then the end is reported
    EXPECT_EQ(Mix_PlayMusic(music, -1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Mix_PlayingMusic(), 1);
    Mix_FreeMusic(music);  // while it plays and its decoder runs
    EXPECT_EQ(Mix_PlayingMusic(), 0);
    EXPECT_EQ(Mix_PlayMusic(music, -1), -1);
}

}  // namespace

namespace {

// Opens are counted: the device stays until the last open is closed, and quitting
// closes it whatever the count.
TEST_F(Api, OpensAreCountedAndQuittingClosesRegardless) {
    make_media();
    ASSERT_EQ(SDL_InitAudio(), 0) << SDL_GetErrorVB6();
    ASSERT_EQ(Mix_OpenAudioVB6(44100, 0, 2, 1024), 0) << SDL_GetErrorVB6();
    ASSERT_EQ(Mix_OpenAudioVB6(44100, 0, 2, 1024), 0) << SDL_GetErrorVB6();
    const int music = Mix_LoadMUS(m_spc.c_str());
    ASSERT_NE(music, 0) << SDL_GetErrorVB6();
    ASSERT_EQ(Mix_PlayMusic(music, -1), 0);
    Mix_CloseAudio();  // one of two
    EXPECT_EQ(Mix_PlayingMusic(), 1);
    EXPECT_EQ(Mix_HaltMusic(), 0);
    EXPECT_EQ(Mix_PlayMusic(music, -1), 0);  // the handle is still good
    Mix_CloseAudio();                        // the last
    EXPECT_EQ(Mix_PlayingMusic(), 0);
    EXPECT_EQ(Mix_LoadMUS(m_spc.c_str()), 0);

    for (bool by_quit : {true, false}) {
        SCOPED_TRACE(by_quit ? "Mix_Quit" : "SDL_QuitVB6");
        ASSERT_EQ(SDL_InitAudio(), 0) << SDL_GetErrorVB6();
        for (int i = 0; i < 3; ++i) ASSERT_EQ(Mix_OpenAudioVB6(44100, 0, 2, 1024), 0);
        ASSERT_EQ(Mix_PlayMusic(Mix_LoadMUS(m_spc.c_str()), -1), 0);
        if (by_quit) {
            Mix_Quit();
        } else {
            SDL_QuitVB6();
        }
        EXPECT_EQ(Mix_PlayingMusic(), 0);
        EXPECT_EQ(Mix_LoadMUS(m_spc.c_str()), 0);
        // A single open is a single open again.
        ASSERT_EQ(SDL_InitAudio(), 0) << SDL_GetErrorVB6();
        ASSERT_EQ(Mix_OpenAudioVB6(44100, 0, 2, 1024), 0);
        Mix_CloseAudio();
        EXPECT_EQ(Mix_LoadMUS(m_spc.c_str()), 0);
    }
}

}  // namespace
