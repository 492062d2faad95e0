// One load-play-free-close cycle through the exported interface, run under
// valgrind: a leak anywhere in it fails the test.
#include <sndfile.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "fixtures.h"
#include "module_fixtures.h"
#include "tavrel_vb.h"

int main() {
    // The dummy driver lets audio open with no sound device present, so the cycle can run on a
    // machine without one.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    fixtures::TempDir dir;
    const std::string fx = dir.file("fx.ogg");
    const std::string wav = dir.file("music.wav");
    const std::string spc = dir.file("tune.spc");
    // A failure to write any fixture ends the run with exit code 2 before any audio call is made.
    if (!fixtures::write_sound(fx, SF_FORMAT_OGG | SF_FORMAT_VORBIS, 22050, 1,
                               fixtures::sine(440, 0.2, 22050)) ||
        !fixtures::write_sound(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2,
                               fixtures::sine(220, 2.0, 44100, 2)))
        return 2;
    fixtures::write_bytes(spc, fixtures::make_spc("002", "01000"));
    const std::string mod = dir.file("tune.mod");
    fixtures::write_bytes(mod, fixtures::make_tone_mod(8));

    // The comma expression prints the error text first and then returns 2.
    if (SDL_InitAudio() < 0) return std::printf("%s\n", SDL_GetErrorVB6()), 2;
    Mix_InitVB6();
    if (Mix_OpenAudioVB6(44100, 0, 2, 1024) != 0) return 2;
    Mix_AllocateChannels(32);
    Mix_ReserveChannels(4);
    const int chunk = Mix_LoadWAV_VB6(fx.c_str());
    const int kept = Mix_LoadWAV_VB6(fx.c_str());  // left for Mix_CloseAudio to free
    int music = Mix_LoadMUS(spc.c_str());
    if (!chunk || !kept || !music) return 2;
    Mix_PlayChannelTimed(0, chunk, 2, -1);
    Mix_PlayChannelTimedVolume(-1, kept, -1, -1, 64);
    Mix_FadeInMusic(music, -1, 100);
    // Each sleep lets the mixer actually decode and mix the current music before it is halted or
    // freed, so what playback allocates is covered by the leak check.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // This music is halted before it is freed, while the WAV and MOD below are freed still
    // playing; both paths are exercised.
    Mix_HaltMusic();
    Mix_FreeMusic(music);
    music = Mix_LoadMUS(wav.c_str());
    Mix_PlayMusic(music, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Mix_FreeChunk(chunk);  // while playing
    Mix_FreeMusic(music);  // while playing
    music = Mix_LoadMUS(mod.c_str());
    if (!music) return 2;
    Mix_PlayMusic(music, -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Seeking inside the playing MOD makes its decoder do more work before the free.
    Mix_SetMusicPosition(0.5);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Mix_FreeMusic(music);  // while playing, its decoder running
    // The load of a file that does not exist is expected to fail; its result is dropped, so any
    // allocation left by the failure path shows up as a leak.
    Mix_LoadWAV_VB6(dir.file("missing.ogg").c_str());
    // Shutdown runs in reverse order of setup: the audio device, then the mixer, then SDL.
    Mix_CloseAudio();
    Mix_Quit();
    SDL_QuitVB6();
    return 0;
}
