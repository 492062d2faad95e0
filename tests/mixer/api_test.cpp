// The exported C interface end to end, through SDL's dummy audio driver: the calls
// the test window makes, in its order, plus misuse before, after and without set-up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "module_fixtures.h"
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
    // The rest of the interface: failure values, no harm.
    EXPECT_EQ(Mix_FadeInMusicPos(1, -1, 100, 2.0), -1);
    EXPECT_EQ(Mix_SetMusicPosition(1.0), -1);
    Mix_RewindMusic();
    EXPECT_EQ(Mix_FadingMusic(), 0);
    EXPECT_EQ(Mix_GetMusicType(0), 0);
    EXPECT_STREQ(Mix_GetMusicTitle(1), "");
    EXPECT_STREQ(Mix_GetMusicArtistTag(0), "");
    EXPECT_EQ(Mix_FadeInChannelTimed(-1, 1, 0, 100, -1), -1);
    EXPECT_EQ(Mix_ExpireChannel(-1, 10), 0);
    EXPECT_EQ(Mix_FadeOutChannel(-1, 10), 0);
    EXPECT_EQ(Mix_FadingChannel(0), 0);
    EXPECT_EQ(Mix_Volume(-1, 64), 0);
    EXPECT_EQ(Mix_VolumeChunk(1, 64), -1);
    Mix_Pause(-1);
    Mix_Resume(-1);
    EXPECT_EQ(Mix_Paused(-1), 0);
    EXPECT_EQ(Mix_Playing(-1), 0);
    EXPECT_EQ(Mix_GetChunk(0), 0);
    EXPECT_EQ(Mix_GroupChannel(0, 1), 0);
    EXPECT_EQ(Mix_GroupAvailable(-1), -1);
    EXPECT_EQ(Mix_GroupNewer(-1), -1);
    EXPECT_EQ(Mix_SetPanning(0, 1, 2), 0);
    EXPECT_EQ(Mix_SetPosition(-2, 90, 0), 0);
    EXPECT_EQ(Mix_LoadWAV_RW(0, 1), 0);
    EXPECT_EQ(Mix_LoadMUS_RW(12345, 1), 0);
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

// Stops the process with every thread's stack on standard error when a test has
// not finished in time: a hang then shows where each thread waits, where a
// timeout alone would show nothing.
class Watchdog {
  public:
    explicit Watchdog(std::chrono::seconds limit)
        : m_thread([this, limit] {
              std::unique_lock lock(m_lock);
              if (m_done.wait_for(lock, limit, [this] { return m_finished; })) return;
              const std::string gdb = "gdb -p " + std::to_string(getpid()) +
                                      " -batch -ex 'thread apply all bt' 1>&2 2>/dev/null";
              std::fprintf(stderr, "Still running after %llds; every thread's stack:\n",
                           static_cast<long long>(limit.count()));
              if (std::system(gdb.c_str()) != 0) std::fprintf(stderr, "(no gdb)\n");
              std::abort();
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(m_lock);
            m_finished = true;
        }
        m_done.notify_one();
        m_thread.join();
    }

  private:
    std::mutex m_lock;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_thread;
};

// Loads, plays and stream reads run without the interface's lock; a close on
// another thread waits for the ones under way on its mixer, and a stream freed on
// another thread stays whole for the call reading it. The other threads pause
// briefly between calls, as callers do, so that no thread is starved of the
// interface's lock by another taking it back at once.
TEST_F(Api, CallsOnOtherThreadsRaceClosesAndFreesSafely) {
    const Watchdog watchdog(std::chrono::seconds(240));
    make_media();
    ASSERT_EQ(SDL_InitAudio(), 0) << SDL_GetErrorVB6();
    ASSERT_EQ(Mix_OpenAudioVB6(48000, 0, 2, 256), 0) << SDL_GetErrorVB6();
    std::atomic<bool> stop{false};
    std::thread closer([&] {
        while (!stop) {
            Mix_CloseAudio();
            Mix_OpenAudioVB6(48000, 0, 2, 256);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::thread freer([&] {
        // Frees whatever stream handles come next, while the loader reads them.
        for (int h = 0; !stop; ++h) {
            SDL_FreeRWVB6(h % 64);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    for (int i = 0; i < 40; ++i) {
        const int chunk = Mix_LoadWAV_VB6(m_fx[i % 4].c_str());
        const int music = Mix_LoadMUS(m_spc.c_str());
        EXPECT_GE(Mix_PlayMusic(music, -1), -1);
        EXPECT_GE(Mix_SetMusicPosition(0.5), -1);
        EXPECT_GE(Mix_PlayChannelTimed(-1, chunk, 0, -1), -1);
        const int rw = SDL_RWFromFileVB6(m_fx[i % 4].c_str(), "rb");
        char bytes[16];
        EXPECT_GE(SDL_RWreadVB6(rw, bytes, 1, sizeof bytes), 0);
        Mix_FreeChunk(Mix_LoadWAV_RW(rw, i % 2));
        SDL_FreeRWVB6(rw);
        Mix_FreeChunk(chunk);
        Mix_FreeMusic(music);
    }
    stop = true;
    closer.join();
    freer.join();
    // However the race went, the interface is whole: one device, loads and plays.
    Mix_CloseAudio();
    ASSERT_EQ(Mix_OpenAudioVB6(48000, 0, 2, 256), 0) << SDL_GetErrorVB6();
    const int chunk = Mix_LoadWAV_VB6(m_fx[0].c_str());
    ASSERT_NE(chunk, 0) << SDL_GetErrorVB6();
    EXPECT_EQ(Mix_PlayChannelTimed(0, chunk, 0, -1), 0);
    EXPECT_EQ(Mix_Playing(0), 1);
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

// A tracker module is found by its content, tells its type and title, takes the
// track option as its subsong and plays through the device to its end.
TEST_F(Api, ModulesLoadByContentAndPlayThroughTheDevice) {
    ASSERT_EQ(SDL_InitAudio(), 0) << SDL_GetErrorVB6();
    ASSERT_EQ(Mix_OpenAudioVB6(48000, 0, 2, 1024), 0) << SDL_GetErrorVB6();
    std::vector<std::uint8_t> mod = fixtures::make_tone_mod(4, 32, "Short Tune");
    auto load = [&](const char* args, int type = 0) {
        const int rw = SDL_RWFromMemVB6(mod.data(), static_cast<int32_t>(mod.size()));
        return type ? Mix_LoadMUSType_RW_ARG(rw, type, 1, args) : Mix_LoadMUS_RW_ARG(rw, 1, args);
    };
    const int music = load("track=0");
    ASSERT_NE(music, 0) << SDL_GetErrorVB6();
    EXPECT_EQ(Mix_GetMusicType(music), TAVREL_MUS_MOD);
    EXPECT_STREQ(Mix_GetMusicTitleTag(music), "Short Tune");
    EXPECT_EQ(Mix_PlayMusic(music, 2), 0);
    EXPECT_EQ(Mix_GetMusicType(0), TAVREL_MUS_MOD);
    EXPECT_TRUE(wait_until_music_stops());  // two passes of 0.48 s
    Mix_FreeMusic(music);
    EXPECT_EQ(load("track=1"), 0);
    EXPECT_NE(std::string(SDL_GetErrorVB6()).find("no subsong 1"), std::string::npos)
        << SDL_GetErrorVB6();
    const int typed = load("", TAVREL_MUS_MOD);
    EXPECT_NE(typed, 0) << SDL_GetErrorVB6();
    Mix_FreeMusic(typed);
    EXPECT_EQ(load("", TAVREL_MUS_OGG), 0);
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

namespace {

// Streams of bytes: files, the caller's memory and growing areas, read, written,
// moved in and closed, and every loader taking its data from them.
TEST_F(Api, StreamsReadWriteSeekAndFeedTheLoaders) {
    make_media();
    ASSERT_EQ(SDL_InitAudio(), 0) << SDL_GetErrorVB6();
    ASSERT_EQ(Mix_OpenAudioVB6(44100, 0, 2, 1024), 0) << SDL_GetErrorVB6();
    const std::vector<std::uint8_t> ogg = fixtures::read_bytes(m_fx[0]);
    const std::vector<std::uint8_t> spc = fixtures::read_bytes(m_spc);

    // A growing area: written, moved back, read and loaded from.
    const int area = SDL_AllocRWVB6();
    ASSERT_NE(area, 0);
    EXPECT_EQ(SDL_RWwriteVB6(area, ogg.data(), 1, static_cast<int32_t>(ogg.size())),
              static_cast<int32_t>(ogg.size()));
    EXPECT_EQ(SDL_RWtellVB6(area), static_cast<int32_t>(ogg.size()));
    EXPECT_EQ(SDL_RWseekVB6(area, -4, 2), static_cast<int32_t>(ogg.size()) - 4);
    EXPECT_EQ(SDL_RWseekVB6(area, 0, 0), 0);
    char magic[4] = {};
    EXPECT_EQ(SDL_RWreadVB6(area, magic, 4, 1), 1);
    EXPECT_EQ(std::string(magic, 4), "OggS");
    EXPECT_EQ(SDL_RWseekVB6(area, -4, 1), 0);
    EXPECT_EQ(SDL_RWseekVB6(area, 0, 7), -1);  // no such origin
    EXPECT_EQ(SDL_RWtellVB6(area), 0);
    const int chunk = Mix_LoadWAV_RW(area, 1);
    ASSERT_NE(chunk, 0) << SDL_GetErrorVB6();
    EXPECT_EQ(SDL_RWtellVB6(area), -1);  // closed by the load
    EXPECT_GE(Mix_PlayChannelTimed(-1, chunk, 0, -1), 0);

    // The caller's memory, read where it lies; objects read whole.
    std::vector<std::uint8_t> mem = spc;
    const int view = SDL_RWFromMemVB6(mem.data(), static_cast<int32_t>(mem.size()));
    ASSERT_NE(view, 0);
    std::uint8_t objects[3][10];
    EXPECT_EQ(SDL_RWreadVB6(view, objects, 10, 3), 3);
    EXPECT_EQ(SDL_RWseekVB6(view, -5, 2), static_cast<int32_t>(mem.size()) - 5);
    EXPECT_EQ(SDL_RWreadVB6(view, objects, 10, 3), 0);  // only 5 bytes left: no whole object
    EXPECT_EQ(SDL_RWtellVB6(view), static_cast<int32_t>(mem.size()));
    EXPECT_EQ(SDL_RWseekVB6(view, 0, 0), 0);
    const std::uint8_t mark[2] = {'x', 'y'};
    EXPECT_EQ(SDL_RWwriteVB6(view, mark, 2, 1), 1);
    EXPECT_EQ(mem[0], 'x');  // written where it lies
    mem[0] = spc[0];
    mem[1] = spc[1];
    EXPECT_EQ(SDL_RWseekVB6(view, 0, 0), 0);
    const int music = Mix_LoadMUS_RW(view, 0);
    ASSERT_NE(music, 0) << SDL_GetErrorVB6();
    EXPECT_EQ(SDL_RWtellVB6(view), static_cast<int32_t>(mem.size()));  // left open, at the end
    EXPECT_EQ(SDL_RWcloseVB6(view), 0);
    EXPECT_EQ(SDL_RWcloseVB6(view), -1);  // stale
    EXPECT_EQ(Mix_PlayMusic(music, -1), 0);
    EXPECT_EQ(Mix_GetMusicType(0), TAVREL_MUS_GME);

    // A file, written and read back through a stream.
    const std::string copy = m_dir.file("copy.spc");
    int file = SDL_RWFromFileVB6(copy.c_str(), "wb");
    ASSERT_NE(file, 0) << SDL_GetErrorVB6();
    EXPECT_EQ(SDL_RWwriteVB6(file, spc.data(), static_cast<int32_t>(spc.size()), 1), 1);
    EXPECT_EQ(SDL_RWcloseVB6(file), 0);
    EXPECT_EQ(fixtures::read_bytes(copy), spc);
    file = SDL_RWFromFileVB6(copy.c_str(), "rb");
    EXPECT_NE(Mix_LoadMUSType_RW(file, TAVREL_MUS_GME, 1), 0) << SDL_GetErrorVB6();
    EXPECT_EQ(SDL_RWFromFileVB6(m_dir.file("missing").c_str(), "rb"), 0);
    EXPECT_EQ(SDL_RWFromFileVB6(copy.c_str(), "q"), 0);  // no such mode

    // A failed load closes the stream all the same when asked to.
    const int junk = SDL_AllocRWVB6();
    SDL_RWwriteVB6(junk, "not a sound", 11, 1);
    SDL_RWseekVB6(junk, 0, 0);
    EXPECT_EQ(Mix_LoadWAV_RW(junk, 1), 0);
    EXPECT_STRNE(SDL_GetErrorVB6(), "");
    EXPECT_EQ(SDL_RWtellVB6(junk), -1);
    const int kept = SDL_AllocRWVB6();
    EXPECT_EQ(Mix_LoadMUS_RW(kept, 0), 0);  // empty
    EXPECT_EQ(SDL_RWtellVB6(kept), 0);
    SDL_FreeRWVB6(kept);
    EXPECT_EQ(SDL_RWtellVB6(kept), -1);
    EXPECT_EQ(SDL_RWFromMemVB6(nullptr, 10), 0);
}

// Every call that takes a channel refuses one that does not exist, whatever its
// value, and changes nothing on those that do.
TEST_F(Api, ChannelsThatDoNotExistAreRefusedByEveryChannelCall) {
    make_media();
    ASSERT_EQ(SDL_InitAudio(), 0) << SDL_GetErrorVB6();
    ASSERT_EQ(Mix_OpenAudioVB6(44100, 0, 2, 1024), 0) << SDL_GetErrorVB6();
    ASSERT_EQ(Mix_AllocateChannels(8), 8);
    const int32_t fx = Mix_LoadWAV_VB6(m_fx[0].c_str());
    ASSERT_NE(fx, 0) << SDL_GetErrorVB6();
    ASSERT_EQ(Mix_PlayChannelTimed(0, fx, -1, -1), 0);
    for (const int32_t c : {8, 4096, INT32_MAX, INT32_MAX - 1, -3, INT32_MIN, INT32_MIN + 1}) {
        SCOPED_TRACE(c);
        EXPECT_EQ(Mix_PlayChannelTimed(c, fx, 0, -1), -1);
        EXPECT_EQ(Mix_FadeInChannelTimed(c, fx, 0, 10, -1), -1);
        EXPECT_EQ(Mix_HaltChannel(c), 0);
        EXPECT_EQ(Mix_ExpireChannel(c, 10), 0);
        EXPECT_EQ(Mix_FadeOutChannel(c, 10), 0);
        EXPECT_EQ(Mix_FadingChannel(c), 0);
        EXPECT_EQ(Mix_Volume(c, 5), 0);
        Mix_Pause(c);
        Mix_Resume(c);
        EXPECT_EQ(Mix_Paused(c), 0);
        EXPECT_EQ(Mix_Playing(c), 0);
        EXPECT_EQ(Mix_GetChunk(c), 0);
        EXPECT_EQ(Mix_GroupChannel(c, 1), 0);
        EXPECT_EQ(Mix_GroupChannels(c, c, 1), 0);
        EXPECT_EQ(Mix_SetPanning(c, 255, 0), 0);
        EXPECT_EQ(Mix_SetPosition(c, 90, 0), 0);
        EXPECT_EQ(Mix_SetDistance(c, 100), 0);
        EXPECT_EQ(Mix_SetReverseStereo(c, 1), 0);
    }
    EXPECT_EQ(Mix_Playing(-1), 1);
    EXPECT_EQ(Mix_Paused(-1), 0);
    EXPECT_EQ(Mix_FadingChannel(0), 0);
    EXPECT_EQ(Mix_Volume(-1, -1), 128);
    EXPECT_EQ(Mix_GroupCount(1), 0);
}

// The options text of the _ARG loaders: known options load, anything else fails
// with a message that names it.
TEST_F(Api, LoaderOptionsAreCheckedByName) {
    ASSERT_EQ(SDL_InitAudio(), 0) << SDL_GetErrorVB6();
    ASSERT_EQ(Mix_OpenAudioVB6(44100, 0, 2, 1024), 0) << SDL_GetErrorVB6();
    const std::vector<std::uint8_t> smf = fixtures::make_smf();
    auto load = [&](const char* args, int type = 0) {
        std::vector<std::uint8_t> mem = smf;
        const int rw = SDL_RWFromMemVB6(mem.data(), static_cast<int32_t>(mem.size()));
        return type ? Mix_LoadMUSType_RW_ARG(rw, type, 1, args) : Mix_LoadMUS_RW_ARG(rw, 1, args);
    };
    struct Case {
        const char* args;
        bool loads;
        const char* message;  // part of the reason, when it fails
    };
    const Case cases[] = {
        {"", true, ""},
        {"tremolo=1 vibrato=1;adlib=1", true, ""},
        {"scalemod=0; logvol=1 volmodel=2 bank=0", true, ""},
        {"track=0", true, ""},
        {"emulator=dosbox volmodel=1", true, ""},
        {"emulator=nuked", true, ""},
        {"loud=1", false, "loud"},
        {"emulator=opal", false, "emulator"},
        {"emulator=", false, "emulator"},
        {"tremolo=2", false, "tremolo"},
        {"volmodel=99", false, "volmodel"},
        {"bank=-1", false, "bank"},
        {"adlib", false, "adlib"},
        // The sampled devices' options, ignored by the FM player.
        {"soundfont=/a.sf2;/b.sf2 reverb=0;chorus=1 config=/x/timidity.cfg", true, ""},
        {"soundfont=/a.sf2;/b.sf2;track=0", true, ""},
        {"reverb=2", false, "reverb"},
        {"config=", false, "config"},
        {"soundfont=", false, "soundfont"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const int music = load(c.args);
        EXPECT_EQ(music != 0, c.loads) << SDL_GetErrorVB6();
        if (!c.loads) {
            EXPECT_NE(std::string(SDL_GetErrorVB6()).find(c.message), std::string::npos);
        }
        Mix_FreeMusic(music);
    }
    EXPECT_NE(load("adlib=1", TAVREL_MUS_MID), 0) << SDL_GetErrorVB6();
    EXPECT_EQ(load("", 77), 0);  // no such type
    // Locked, the MIDI options are ignored, bad values too; the others are still
    // checked.
    MIX_SetLockMIDIArgs(1);
    for (const char* args :
         {"volmodel=1", "bank=99", "tremolo=2", "emulator=opal", "adlib", "reverb=2", "config="})
        EXPECT_NE(load(args), 0) << args << ": " << SDL_GetErrorVB6();
    EXPECT_EQ(load("bogus=1"), 0);
    EXPECT_EQ(load("bank=99 track=x"), 0);
    MIX_SetLockMIDIArgs(0);
}

// The FM player's settings are kept and handed out as set; bad values change
// nothing; only the FM player is there as a MIDI device.
TEST_F(Api, FmSettingsAndMidiDevices) {
    EXPECT_GE(MIX_VORNEX_getTotalBanks(), 1);
    for (int i = 0; i < MIX_VORNEX_getTotalBanks(); ++i) {
        ASSERT_NE(MIX_VORNEX_getBankName(i), nullptr);
        EXPECT_STRNE(MIX_VORNEX_getBankName(i), "");
    }
    EXPECT_EQ(MIX_VORNEX_getBankName(MIX_VORNEX_getTotalBanks()), nullptr);
    EXPECT_EQ(MIX_VORNEX_getBankName(-1), nullptr);
    MIX_VORNEX_setBankID(MIX_VORNEX_getTotalBanks() - 1);
    EXPECT_EQ(MIX_VORNEX_getBankID(), MIX_VORNEX_getTotalBanks() - 1);
    MIX_VORNEX_setBankID(1000);  // no such bank: kept
    EXPECT_EQ(MIX_VORNEX_getBankID(), MIX_VORNEX_getTotalBanks() - 1);
    MIX_VORNEX_setBankID(0);

    struct Flag {
        const char* name;
        int32_t (*get)();
        void (*set)(int32_t);
    };
    const Flag flags[] = {
        {"tremolo", MIX_VORNEX_getTremolo, MIX_VORNEX_setTremolo},
        {"vibrato", MIX_VORNEX_getVibrato, MIX_VORNEX_setVibrato},
        {"scale mod", MIX_VORNEX_getScaleMod, MIX_VORNEX_setScaleMod},
        {"AdLib mode", Mix_VORNEX_getAdLibMode, Mix_VORNEX_setAdLibMode},
        {"log volumes", Mix_VORNEX_getLogarithmicVolumes, Mix_VORNEX_setLogarithmicVolumes},
    };
    for (const Flag& f : flags) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.get(), 0);
        f.set(5);
        EXPECT_EQ(f.get(), 1);
    }
    EXPECT_EQ(Mix_VORNEX_getVolumeModel(), 0);
    Mix_VORNEX_setVolumeModel(2);
    EXPECT_EQ(Mix_VORNEX_getVolumeModel(), 2);
    Mix_VORNEX_setVolumeModel(42);
    EXPECT_EQ(Mix_VORNEX_getVolumeModel(), 2);
    MIX_VORNEX_setSetDefaults();
    for (const Flag& f : flags) EXPECT_EQ(f.get(), 0) << f.name;
    EXPECT_EQ(Mix_VORNEX_getVolumeModel(), 0);

    EXPECT_EQ(Mix_ZUNDRA_setCustomBankFile("bank.wopn"), 0);
    EXPECT_STRNE(SDL_GetErrorVB6(), "");
}

// The MIDI devices: 0, 2 and 4 are there, the others say why not; the device chosen
// applies to the pieces loaded after it, whose load fails naming the SoundFont or
// configuration that is missing.
TEST_F(Api, MidiDevicesApplyToLaterLoads) {
    const struct {
        int device;
        int result;
        const char* message;
    } devices[] = {{0, 0, ""}, {1, -1, "MIDI output"},     {2, 0, ""}, {3, -1, "second FM chip"},
                   {4, 0, ""}, {9, -1, "No MIDI device 9"}};
    for (const auto& d : devices) {
        EXPECT_EQ(MIX_SetMidiDevice(d.device), d.result) << d.device;
        if (d.result != 0) {
            EXPECT_NE(std::string(SDL_GetErrorVB6()).find(d.message), std::string::npos)
                << SDL_GetErrorVB6();
        }
    }
    EXPECT_EQ(MIX_Timidity_addToPathList("/nonexistent/timidity"), -1);
    EXPECT_NE(std::string(SDL_GetErrorVB6()).find("/nonexistent/timidity"), std::string::npos);
    EXPECT_EQ(MIX_Timidity_addToPathList(nullptr), -1);

    ASSERT_EQ(SDL_InitAudio(), 0) << SDL_GetErrorVB6();
    ASSERT_EQ(Mix_OpenAudioVB6(44100, 0, 2, 1024), 0) << SDL_GetErrorVB6();
    const std::vector<std::uint8_t> smf = fixtures::make_smf();
    auto load = [&](const char* args) {
        std::vector<std::uint8_t> mem = smf;
        const int rw = SDL_RWFromMemVB6(mem.data(), static_cast<int32_t>(mem.size()));
        return Mix_LoadMUS_RW_ARG(rw, 1, args);
    };
    const struct {
        int device;
        const char* args;
        const char* missing;
    } loads[] = {{4, "soundfont=/nonexistent/a.sf2", "/nonexistent/a.sf2"},
                 {4, "soundfont=/usr;/nonexistent/b.sf2", "/usr"},
                 {2, "config=/nonexistent/timidity.cfg", "/nonexistent/timidity.cfg"}};
    for (const auto& l : loads) {
        SCOPED_TRACE(l.args);
        ASSERT_EQ(MIX_SetMidiDevice(l.device), 0);
        EXPECT_EQ(load(l.args), 0);
        EXPECT_NE(std::string(SDL_GetErrorVB6()).find(l.missing), std::string::npos)
            << SDL_GetErrorVB6();
        // The FM player takes the same load.
        ASSERT_EQ(MIX_SetMidiDevice(0), 0);
        const int music = load(l.args);
        EXPECT_NE(music, 0) << SDL_GetErrorVB6();
        Mix_FreeMusic(music);
    }
}

// The decoders listed are there, and the lists end.
TEST_F(Api, DecoderListsNameWhatIsThere) {
    auto names = [](int32_t (*count)(), const char* (*name)(int32_t)) {
        std::vector<std::string> out;
        for (int i = 0; i < count(); ++i) {
            EXPECT_NE(name(i), nullptr);
            if (name(i)) out.push_back(name(i));
        }
        EXPECT_EQ(name(count()), nullptr);
        EXPECT_EQ(name(-1), nullptr);
        return out;
    };
    const auto chunks = names(Mix_GetNumChunkDecoders, Mix_GetChunkDecoder);
    const auto music = names(Mix_GetNumMusicDecoders, Mix_GetMusicDecoder);
    for (const char* want : {"WAVE", "OGG", "FLAC"}) {
        EXPECT_NE(std::find(chunks.begin(), chunks.end(), want), chunks.end()) << want;
        EXPECT_NE(std::find(music.begin(), music.end(), want), music.end()) << want;
    }
    EXPECT_NE(std::find(music.begin(), music.end(), "MIDI"), music.end());
    EXPECT_NE(std::find(music.begin(), music.end(), "MOD"), music.end());
    EXPECT_GT(music.size(), 5u);  // the chip formats too
}

// Writes a tagged Ogg Vorbis file for the tag getters.
void write_tagged_ogg(const std::string& path, const char* title, const char* artist,
                      const char* album) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    sf_set_string(f, SF_STR_TITLE, title);
    sf_set_string(f, SF_STR_ARTIST, artist);
    sf_set_string(f, SF_STR_ALBUM, album);
    const std::vector<float> tone = fixtures::sine(440, 0.2, 44100);
    sf_writef_float(f, tone.data(), static_cast<sf_count_t>(tone.size()));
    sf_close(f);
}

// Texts handed out are not taken back under the caller: tags live with their piece,
// and the error text stays at one address however long a later one is.
TEST_F(Api, TextsStayWhereTheyWereHandedOut) {
    ASSERT_EQ(SDL_InitAudio(), 0) << SDL_GetErrorVB6();
    ASSERT_EQ(Mix_OpenAudioVB6(44100, 0, 2, 1024), 0) << SDL_GetErrorVB6();
    const std::string a_path = m_dir.file("a.ogg"), b_path = m_dir.file("b.ogg");
    write_tagged_ogg(a_path, "Song A", "Artist A", "Album A");
    write_tagged_ogg(b_path, "Song B", "Artist B", "Album B");
    const int a = Mix_LoadMUS(a_path.c_str());
    ASSERT_NE(a, 0) << SDL_GetErrorVB6();
    const char* title = Mix_GetMusicTitle(a);
    const char* artist = Mix_GetMusicArtistTag(a);
    const char* album = Mix_GetMusicAlbumTag(a);
    const int b = Mix_LoadMUS(b_path.c_str());
    ASSERT_NE(b, 0) << SDL_GetErrorVB6();
    const char* b_artist = Mix_GetMusicArtistTag(b);
    ASSERT_EQ(Mix_PlayMusic(b, -1), 0);
    EXPECT_STREQ(Mix_GetMusicTitleTag(0), "Song B");
    EXPECT_STREQ(title, "Song A");
    EXPECT_STREQ(artist, "Artist A");
    EXPECT_STREQ(album, "Album A");
    EXPECT_STREQ(b_artist, "Artist B");
    Mix_FreeMusic(a);
    EXPECT_STREQ(Mix_GetMusicArtistTag(a), "");  // gone with its piece
    EXPECT_STREQ(b_artist, "Artist B");

    EXPECT_EQ(Mix_LoadWAV_VB6(m_dir.file("missing.ogg").c_str()), 0);
    const char* error = SDL_GetErrorVB6();
    const std::string first = error;
    EXPECT_EQ(Mix_LoadWAV_VB6((m_dir.file("missing") + std::string(300, 'x')).c_str()), 0);
    EXPECT_EQ(SDL_GetErrorVB6(), error);  // the same place, the latest reason
    EXPECT_NE(std::string(error), first);
    EXPECT_NE(std::string(error).find("xxx"), std::string::npos);
}

// Caller's text quoted in a message is cut short: a huge option value or path
// does not become a huge error text.
TEST_F(Api, MessagesQuoteCallersTextCutShort) {
    ASSERT_EQ(SDL_InitAudio(), 0) << SDL_GetErrorVB6();
    ASSERT_EQ(Mix_OpenAudioVB6(44100, 0, 2, 1024), 0) << SDL_GetErrorVB6();
    std::vector<std::uint8_t> smf = fixtures::make_smf();
    const std::string huge(64 << 20, '7');
    auto load_with = [&](const std::string& args) {
        const int rw = SDL_RWFromMemVB6(smf.data(), static_cast<int32_t>(smf.size()));
        return Mix_LoadMUS_RW_ARG(rw, 1, args.c_str());
    };
    struct Case {
        const char* what;
        std::function<int()> call;
        const char* named;  // what the message still names
    };
    const Case cases[] = {
        {"option value", [&] { return load_with("tremolo=" + huge); }, "tremolo"},
        {"option name", [&] { return load_with("x" + huge + "=1"); }, "'x777"},
        {"path", [&] { return Mix_LoadWAV_VB6(("/no/such/" + huge).c_str()); }, "/no/such/777"},
        {"bank path", [&] { return Mix_VORNEX_setCustomBankFile(("/no/such/" + huge).c_str()); },
         "/no/such/777"},
        {"file mode", [&] { return SDL_RWFromFileVB6("/dev/null", huge.c_str()); }, "mode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), 0);
        const std::string message = SDL_GetErrorVB6();
        EXPECT_LT(message.size(), 1024u);
        EXPECT_NE(message.find(c.named), std::string::npos) << message.substr(0, 100);
    }
}

// Paths that name a pipe, a device or a folder are refused at once by every
// loader: none waits for a writer while it holds the library. A loader that does
// wait is woken from here (the pipe opened from the other end) so that the test
// ends and reports it.
TEST_F(Api, PipesAndDevicesAreRefusedWithoutWaiting) {
    make_media();
    std::signal(SIGPIPE, SIG_IGN);  // for a stream that did open the pipe to write
    const std::string fifo = m_dir.file("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(SDL_InitAudio(), 0) << SDL_GetErrorVB6();
    ASSERT_EQ(Mix_OpenAudioVB6(44100, 0, 2, 1024), 0) << SDL_GetErrorVB6();
    auto rw_from = [](const std::string& path, const char* mode) {
        const int rw = SDL_RWFromFileVB6(path.c_str(), mode);
        if (rw != 0) SDL_RWcloseVB6(rw);
        return rw;
    };
    struct Case {
        const char* what;
        std::function<int(const std::string&)> call;
    };
    const Case cases[] = {
        {"Mix_LoadWAV_VB6", [](const std::string& p) { return Mix_LoadWAV_VB6(p.c_str()); }},
        {"Mix_LoadMUS", [](const std::string& p) { return Mix_LoadMUS(p.c_str()); }},
        {"Mix_VORNEX_setCustomBankFile",
         [](const std::string& p) { return Mix_VORNEX_setCustomBankFile(p.c_str()); }},
        {"SDL_RWFromFileVB6 rb", [&](const std::string& p) { return rw_from(p, "rb"); }},
        {"SDL_RWFromFileVB6 r+b", [&](const std::string& p) { return rw_from(p, "r+b"); }},
        {"SDL_RWFromFileVB6 wb", [&](const std::string& p) { return rw_from(p, "wb"); }},
        {"SDL_RWFromFileVB6 ab", [&](const std::string& p) { return rw_from(p, "ab"); }},
    };
    for (const Case& c : cases) {
        for (const std::string& path : {fifo, std::string("/dev/zero"), m_dir.file("")}) {
            SCOPED_TRACE(std::string(c.what) + " on " + path);
            std::promise<std::pair<int, std::string>> result;
            std::future<std::pair<int, std::string>> done = result.get_future();
            std::thread caller([&] {
                const int r = c.call(path);
                result.set_value({r, SDL_GetErrorVB6()});
            });
            const bool returned =
                done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
            EXPECT_TRUE(returned) << "still waiting on the pipe";
            if (!returned) {
                // Both ends at once: whichever end the call waits for, it is there.
                const int wake = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
                ::close(wake);
            }
            caller.join();
            const auto [r, message] = done.get();
            EXPECT_EQ(r, 0);
            EXPECT_NE(message.find("regular file"), std::string::npos) << message;
        }
    }
    // The library is free for the next call.
    EXPECT_NE(Mix_LoadWAV_VB6(m_fx[0].c_str()), 0) << SDL_GetErrorVB6();
}

// Memory streams move as SDL 2's do: a seek outside the area stops at its edge and
// gives the position it stopped at; a read takes every byte there is, the part of a
// last object included, like a read from a file.
TEST_F(Api, MemoryStreamsClampSeeksAndReadToTheLastByte) {
    std::vector<std::uint8_t> data(100);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    const std::string path = m_dir.file("bytes.bin");
    fixtures::write_bytes(path, data);
    std::vector<std::uint8_t> mem = data;
    struct Kind {
        const char* name;
        std::function<int()> open;
        bool clamps;  // files move past their end and fail before their start
    };
    const Kind kinds[] = {
        {"memory", [&] { return SDL_RWFromMemVB6(mem.data(), 100); }, true},
        {"growable",
         [&] {
             const int rw = SDL_AllocRWVB6();
             SDL_RWwriteVB6(rw, data.data(), 1, 100);
             return rw;
         },
         true},
        {"file", [&] { return SDL_RWFromFileVB6(path.c_str(), "rb"); }, false},
    };
    struct Seek {
        int32_t offset, whence, memory, file;  // the result on each kind, from 40
    };
    const Seek seeks[] = {
        {20, 1, 60, 60},  {-1, 0, 0, -1},        {150, 0, 100, 150},
        {-50, 1, 0, -1},  {70, 1, 100, 110},     {10, 2, 100, 110},
        {-150, 2, 0, -1}, {INT32_MIN, 1, 0, -1}, {INT32_MAX, 0, 100, INT32_MAX},
        {0, 3, -1, -1},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        const int rw = k.open();
        ASSERT_NE(rw, 0) << SDL_GetErrorVB6();
        for (const Seek& c : seeks) {
            SCOPED_TRACE(testing::Message() << c.offset << " from " << c.whence);
            ASSERT_EQ(SDL_RWseekVB6(rw, 40, 0), 40);
            const int32_t want = k.clamps ? c.memory : c.file;
            EXPECT_EQ(SDL_RWseekVB6(rw, c.offset, c.whence), want);
            EXPECT_EQ(SDL_RWtellVB6(rw), want < 0 ? 40 : want);
        }
        // 5 bytes left: no whole object of 10, but the 5 are read and passed.
        std::uint8_t got[30] = {};
        ASSERT_EQ(SDL_RWseekVB6(rw, 95, 0), 95);
        EXPECT_EQ(SDL_RWreadVB6(rw, got, 10, 3), 0);
        EXPECT_EQ(SDL_RWtellVB6(rw), 100);
        EXPECT_EQ(got[0], 95);
        EXPECT_EQ(got[4], 99);
        ASSERT_EQ(SDL_RWseekVB6(rw, 95, 0), 95);
        EXPECT_EQ(SDL_RWreadVB6(rw, got, 2, 3), 2);
        EXPECT_EQ(SDL_RWtellVB6(rw), 100);
        EXPECT_EQ(SDL_RWreadVB6(rw, got, 1, 1), 0);  // at the end
        EXPECT_EQ(SDL_RWcloseVB6(rw), 0);
    }
    // Failures of read and write give 0, as SDL 2's do.
    std::uint8_t byte = 0;
    EXPECT_EQ(SDL_RWreadVB6(12345, &byte, 1, 1), 0);
    EXPECT_EQ(SDL_RWwriteVB6(12345, &byte, 1, 1), 0);
}

// Positions past 2^31 - 1 cannot be handed out: such a seek fails and leaves the
// stream where it was. A sparse file of 3 GiB takes no room on disk.
TEST_F(Api, ASeekPastTheLargestPositionFailsAndStaysPut) {
    const std::string path = m_dir.file("large.bin");
    {
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        const bool grown = ::ftruncate(fd, off_t{3} << 30) == 0;
        ::close(fd);
        if (!grown) GTEST_SKIP() << "no sparse file of 3 GiB here";
    }
    const int rw = SDL_RWFromFileVB6(path.c_str(), "rb");
    ASSERT_NE(rw, 0) << SDL_GetErrorVB6();
    EXPECT_EQ(SDL_RWseekVB6(rw, 1000, 0), 1000);
    EXPECT_EQ(SDL_RWseekVB6(rw, 0, 2), -1);
    EXPECT_EQ(SDL_RWtellVB6(rw), 1000);
    EXPECT_EQ(SDL_RWseekVB6(rw, INT32_MAX - 10, 0), INT32_MAX - 10);
    EXPECT_EQ(SDL_RWseekVB6(rw, 11, 1), -1);
    EXPECT_EQ(SDL_RWtellVB6(rw), INT32_MAX - 10);
    EXPECT_EQ(SDL_RWseekVB6(rw, 10, 1), INT32_MAX);
    EXPECT_EQ(SDL_RWcloseVB6(rw), 0);
}

// Mix_Quit frees what is loaded, the bank file included, and keeps the settings.
TEST_F(Api, QuitFreesTheBankFileAndKeepsTheSettings) {
    const std::string bank = m_dir.file("bank.op2");
    fixtures::write_bytes(bank, fixtures::make_op2_bank());
    MIX_VORNEX_setBankID(MIX_VORNEX_getTotalBanks() - 1);
    EXPECT_EQ(Mix_VORNEX_setCustomBankFile(bank.c_str()), 1) << SDL_GetErrorVB6();
    Mix_VORNEX_setVolumeModel(2);
    MIX_VORNEX_setTremolo(1);
    Mix_VolumeMusic(40);
    Mix_Quit();
    EXPECT_EQ(MIX_VORNEX_getBankID(), MIX_VORNEX_getTotalBanks() - 1);
    EXPECT_EQ(Mix_VORNEX_getVolumeModel(), 2);
    EXPECT_EQ(MIX_VORNEX_getTremolo(), 1);
    EXPECT_EQ(Mix_VolumeMusic(-1), 40);
    MIX_VORNEX_setSetDefaults();
    MIX_VORNEX_setBankID(0);
    Mix_VolumeMusic(128);
}

}  // namespace
