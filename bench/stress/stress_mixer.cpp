// Stress of the C interface while SDL's audio thread plays: music (chip music, then
// FM MIDI) and 32 busy channels, while this thread fires random operations as fast
// as it can. Reports calls per second and call times here; the library's own line
// (TAVREL_STATS=1, printed when the device closes) gives the callback's worst
// render time and missed deadlines.
//
//   stress_mixer [--ops N] [--media DIR] [--seed S]
//
// DIR holds spy_game.spc, iceow_2.mid, Wolfinstein.zbnk and the four .ogg effects
// (the build's example_media/); without it small generated media are used.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "tavrel_vb.h"

namespace {

// Paths to the chip music, the MIDI piece, its instrument bank and the effects; main reads
// effects[0] to effects[3], so each builder must supply four.
struct Media {
    std::string spc, midi, bank;
    std::vector<std::string> effects;
};

// Writes small fixture files into dir and returns their paths, so a run needs no media folder;
// effect i gets sine(300 + 150 * i, 0.4 + 0.2 * i, 44100), so fx3.ogg is built from sine(750, 1.0,
// 44100).
Media generated(const fixtures::TempDir& dir) {
    Media m;
    m.spc = dir.file("tune.spc");
    fixtures::write_bytes(m.spc, fixtures::make_spc());
    m.midi = dir.file("tune.mid");
    fixtures::write_bytes(m.midi, fixtures::make_smf());
    m.bank = dir.file("bank.op2");
    fixtures::write_bytes(m.bank, fixtures::make_op2_bank());
    for (int i = 0; i < 4; ++i) {
        m.effects.push_back(dir.file("fx" + std::to_string(i) + ".ogg"));
        fixtures::write_sound(m.effects.back(), SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 1,
                              fixtures::sine(300 + 150 * i, 0.4 + 0.2 * i, 44100));
    }
    return m;
}

// Only joins names onto dir and checks nothing, so a missing file shows up in main as a failed
// bank, effect or music load.
Media from_folder(const std::string& dir) {
    Media m;
    m.spc = dir + "/spy_game.spc";
    m.midi = dir + "/iceow_2.mid";
    m.bank = dir + "/Wolfinstein.zbnk";
    for (const char* name : {"grab.ogg", "climbing.ogg", "smash.ogg", "coin.ogg"})
        m.effects.push_back(dir + "/" + name);
    return m;
}

// Prints the step that failed with the library's last error text and returns 1, so main can return
// it as its exit status.
int fail(const char* what) {
    std::fprintf(stderr, "stress_mixer: %s: %s\n", what, SDL_GetErrorVB6());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    long ops = 100000;
    std::string media_dir;
    unsigned seed = 1;
    // Flags are read in pairs; a trailing flag with no value is ignored, unknown flags are skipped
    // with their values, and a non-numeric --ops gives 0 operations.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--ops") == 0) ops = std::atol(argv[i + 1]);
        if (std::strcmp(argv[i], "--media") == 0) media_dir = argv[i + 1];
        if (std::strcmp(argv[i], "--seed") == 0)
            seed = static_cast<unsigned>(std::atol(argv[i + 1]));
    }
    // Both variables are set before SDL_InitAudio; the 0 leaves a driver already chosen in the
    // environment in place, while the statistics switch is always forced on.
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    setenv("TAVREL_STATS", "1", 1);

    fixtures::TempDir dir;
    // dir is created either way, but files are written into it only when no --media folder was
    // given.
    const Media media = media_dir.empty() ? generated(dir) : from_folder(media_dir);

    if (SDL_InitAudio() < 0) return fail("SDL_InitAudio");
    if (Mix_OpenAudioVB6(44100, 0, 2, 2048) < 0) return fail("Mix_OpenAudioVB6");
    if (Mix_VORNEX_setCustomBankFile(media.bank.c_str()) != 1) return fail("bank");
    // Handles are ints, and 0 means the load failed.
    int chunks[4] = {};
    for (int i = 0; i < 4; ++i)
        if (!(chunks[i] = Mix_LoadWAV_VB6(media.effects[i].c_str()))) return fail("effect");
    Mix_AllocateChannels(32);
    Mix_ReserveChannels(4);
    int music = Mix_LoadMUS(media.spc.c_str());
    if (!music) return fail("music");
    Mix_PlayMusic(music, -1);
    // Every channel starts an endless loop before timing begins; channel c plays chunks[c % 4], so
    // channel 5 plays chunks[1].
    for (int c = 0; c < 32; ++c) Mix_PlayChannelTimed(c, chunks[c % 4], -1, -1);

    std::mt19937 rng(seed);
    // Returns 0 to n - 1, so pick(3) - 1 yields -1, 0 or 1.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::vector<float> call_us;     // every call
    std::vector<float> control_us;  // calls that neither load nor start a piece
    // Reserving ops entries up front keeps vector reallocation out of the loop.
    call_us.reserve(static_cast<std::size_t>(ops));
    control_us.reserve(static_cast<std::size_t>(ops));
    using clock = std::chrono::steady_clock;
    const auto begin = clock::now();
    for (long op = 0; op < ops; ++op) {
        // Halfway through, the music changes to FM MIDI.
        const std::string& piece = op < ops / 2 ? media.spc : media.midi;
        // kind runs from 0 to 99 and each branch owns a range, so a range's width is that
        // operation's share: 30 percent are plays, 10 percent halt one channel, and the rarest
        // cases get one percent each.
        const int kind = pick(100);
        const auto t0 = clock::now();
        if (kind < 30) {
            // Channel -1 half the time, otherwise 0 to 31; loops -1 to 1; ms either -1 or 50 to
            // 549; volume 0 to 128.
            Mix_PlayChannelTimedVolume(pick(2) ? -1 : pick(32), chunks[pick(4)], pick(3) - 1,
                                       pick(2) ? -1 : 50 + pick(500), pick(129));
        } else if (kind < 40) {
            Mix_HaltChannel(pick(32));
        } else if (kind < 43) {
            Mix_HaltChannel(-1);
        } else if (kind < 48) {
            Mix_FadeInMusic(music, -1, pick(3000));
        } else if (kind < 53) {
            Mix_FadeOutMusic(pick(3000));
        } else if (kind < 58) {
            Mix_PauseMusic();
        } else if (kind < 63) {
            Mix_ResumeMusic();
        } else if (kind < 73) {
            Mix_VolumeMusic(pick(129));
        } else if (kind < 76) {
            Mix_PlayMusic(music, pick(3) - 1);
        } else if (kind < 77) {
            // What the window's Play does: halt, free, load, play.
            Mix_HaltMusic();
            Mix_FreeMusic(music);
            // The new handle replaces music for every later operation; piece switches at ops / 2,
            // so with 100000 operations op 49999 reloads the chip-music file and op 50000 loads
            // the MIDI file.
            music = Mix_LoadMUS(piece.c_str());
            Mix_PlayMusic(music, -1);
        } else if (kind < 78) {
            const int i = pick(4);
            // Frees a chunk that channels may still be playing, then reloads the same effect into
            // its slot.
            Mix_FreeChunk(chunks[i]);
            chunks[i] = Mix_LoadWAV_VB6(media.effects[static_cast<std::size_t>(i)].c_str());
        } else if (kind < 79) {
            // Resizes to anywhere from 16 to 64 channels.
            Mix_AllocateChannels(16 + pick(49));
        } else if (kind < 80) {
            // Restores the starting layout of 32 channels with 4 reserved.
            Mix_AllocateChannels(32);
            Mix_ReserveChannels(4);
        } else if (kind < 90) {
            (void)Mix_PlayingMusic();
            (void)Mix_PausedMusic();
        } else if (kind < 94) {
            // Keep the 32 channels busy.
            Mix_PlayChannelTimed(pick(32), chunks[pick(4)], -1, -1);
        } else if (kind < 95) {
            if (pick(2)) {
                Mix_SetPanning(pick(32), pick(256), pick(256));
            } else {
                Mix_SetPosition(pick(32), pick(360), pick(256));
            }
        } else if (kind < 96) {
            // pick(33) - 1 spans -1 to 31, so -1 is tried alongside each of the 32 channels.
            Mix_Volume(pick(33) - 1, pick(129));
        } else if (kind < 97) {
            if (pick(2)) {
                Mix_Pause(pick(33) - 1);
            } else {
                Mix_Resume(pick(33) - 1);
            }
        } else if (kind < 98) {
            if (pick(2)) {
                Mix_FadeOutChannel(pick(33) - 1, pick(500));
            } else {
                Mix_ExpireChannel(pick(32), pick(500));
            }
        } else if (kind < 99) {
            // Seeks to 0, 0.5, 1.0 or 1.5.
            Mix_SetMusicPosition(pick(4) * 0.5);
        } else {
            Mix_SetDistance(-2, pick(2) ? 0 : pick(256));
        }
        // The timed span covers the call together with the picks made in its argument list.
        const float us = std::chrono::duration<float, std::micro>(clock::now() - t0).count();
        call_us.push_back(us);
        // The control set leaves out kinds 73 to 77 (playing music, reloading music, reloading an
        // effect) and kind 98 (seeking).
        if ((kind < 73 || kind >= 78) && kind != 98) control_us.push_back(us);
    }
    const double seconds = std::chrono::duration<double>(clock::now() - begin).count();

    std::printf("stress_mixer: %ld operations in %.2f s: %.0f calls/s\n", ops, seconds,
                static_cast<double>(ops) / seconds);
    for (auto* times : {&call_us, &control_us}) {
        std::sort(times->begin(), times->end());
        if (times->empty()) continue;
        // at(q) takes element floor(q * size), clamped to the last; with 1000 samples, at(0.5) is
        // element 500 and at(0.999) is element 999, the worst.
        const auto at = [&](double q) {
            return (
                *times)[std::min(times->size() - 1, static_cast<std::size_t>(q * times->size()))];
        };
        std::printf(
            "  %s: median %.1f us, 99.9th percentile %.1f us, worst %.1f us\n",
            times == &call_us ? "every call                    " : "no load, no start of a piece",
            at(0.5), at(0.999), times->back());
    }
    std::fflush(stdout);

    // Frees the handles left after the last reload.
    for (int chunk : chunks) Mix_FreeChunk(chunk);
    Mix_FreeMusic(music);
    Mix_CloseAudio();  // prints the audio thread's figures
    Mix_Quit();
    SDL_QuitVB6();
    return 0;
}
