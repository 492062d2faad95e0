// The exported C interface: thin wrappers over the mixer core and the SDL 2 audio
// back end. State lives in one object guarded by one lock; the audio callback never
// takes that lock, it only calls Mixer::render().
#include <SDL.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "decode.h"
#include "error.h"
#include "fm/fm_music.h"
#include "mixer.h"
#include "tavrel_vb.h"

namespace {

using tavrel::Mixer;

struct State {
    std::mutex lock;
    bool sdl_audio = false;                        // we hold SDL's audio subsystem
    SDL_AudioDeviceID device = 0;                  // 0: closed
    std::unique_ptr<Mixer> mixer;                  // exists exactly while the device is open
    std::shared_ptr<const tavrel::fm::Bank> bank;  // null: the built-in bank
    int music_volume = 128;                        // kept while no device is open, like the bank

    // Device first: closing it waits for the callback, after which the mixer and
    // everything it holds can go.
    void close_locked() {
        if (device) SDL_CloseAudioDevice(device);
        device = 0;
        mixer.reset();
    }

    ~State() { close_locked(); }
};

State& state() {
    static State s;
    return s;
}

// Audio thread: fills SDL's buffer from the mixer. No locks of ours but the
// mixer's short one, no allocation, no I/O.
void SDLCALL audio_callback(void* user, Uint8* stream, int len) {
    auto* mixer = static_cast<Mixer*>(user);
    const std::size_t frames = static_cast<std::size_t>(len) /
                               (sizeof(float) * static_cast<std::size_t>(mixer->channels()));
    mixer->render(reinterpret_cast<float*>(stream), frames);
}

// Runs `f` with the state locked; no exception leaves the library.
template <class R, class F>
R guarded(R on_failure, F&& f) {
    try {
        State& s = state();
        std::lock_guard lock(s.lock);
        return f(s);
    } catch (...) {
        tavrel::set_error("Out of memory");
        return on_failure;
    }
}

bool no_device() { return tavrel::set_error("Audio device is not open"); }

}  // namespace

extern "C" {

// --- Set-up and teardown ---------------------------------------------------------

int32_t SDL_InitAudio(void) {
    return guarded<int32_t>(-1, [](State& s) -> int32_t {
        if (s.sdl_audio) return 0;
        // The host program owns the process's signals: SDL would otherwise turn
        // SIGINT and SIGTERM into quit events that nobody reads.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) < 0) {
            tavrel::set_error(SDL_GetError());
            return -1;
        }
        s.sdl_audio = true;
        return 0;
    });
}

const char* SDL_GetErrorVB6(void) { return tavrel::last_error().c_str(); }

void SDL_QuitVB6(void) {
    guarded<int>(0, [](State& s) {
        s.close_locked();
        if (s.sdl_audio) {
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            SDL_Quit();
        }
        s.sdl_audio = false;
        return 0;
    });
}

int32_t Mix_InitVB6(void) {
    // The decoders are linked libraries, ready without set-up: FLAC, Ogg, MIDI.
    return 0x01 | 0x10 | 0x20;
}

void Mix_Quit(void) {
    guarded<int>(0, [](State& s) {
        s.close_locked();
        s.bank.reset();
        return 0;
    });
}

int32_t Mix_OpenAudioVB6(int32_t frequency, int32_t format, int32_t channels, int32_t frames) {
    (void)format;  // we always mix float; SDL converts for the hardware
    return guarded<int32_t>(-1, [&](State& s) -> int32_t {
        if (s.mixer) return 0;
        if (!s.sdl_audio) return tavrel::set_error("Audio is not initialised"), -1;
        if (frequency <= 0) frequency = 44100;
        if (channels <= 0) channels = 2;
        if (channels > 8) return tavrel::set_error("Too many output channels"), -1;
        if (frames <= 0) frames = 2048;
        if (frequency < 1000 || frequency > 384000)
            return tavrel::set_error("Unsupported frequency"), -1;
        frames = std::min(frames, 32768);

        auto mixer = std::make_unique<Mixer>(frequency, channels, tavrel::Timing::realtime,
                                             static_cast<std::size_t>(frames));
        mixer->set_fm_bank(s.bank);
        mixer->volume_music(s.music_volume);
        SDL_AudioSpec want{};
        want.freq = frequency;
        want.format = AUDIO_F32SYS;
        want.channels = static_cast<Uint8>(channels);
        want.samples = static_cast<Uint16>(frames);
        want.callback = audio_callback;
        want.userdata = mixer.get();
        SDL_AudioSpec have{};
        // No allowed changes: SDL converts our format to the hardware's.
        SDL_AudioDeviceID dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        if (dev == 0) return tavrel::set_error(SDL_GetError()), -1;
        s.mixer = std::move(mixer);
        s.device = dev;
        SDL_PauseAudioDevice(dev, 0);
        return 0;
    });
}

void Mix_CloseAudio(void) {
    guarded<int>(0, [](State& s) {
        s.close_locked();
        return 0;
    });
}

// --- Music ---------------------------------------------------------------------

int32_t Mix_LoadMUS(const char* path) {
    return guarded<int32_t>(0, [&](State& s) -> int32_t {
        if (!s.mixer) return no_device();
        if (!path) return tavrel::set_error("No path");
        return static_cast<int32_t>(s.mixer->load_music(path));
    });
}

void Mix_FreeMusic(int32_t music) {
    guarded<int>(0, [&](State& s) {
        if (s.mixer) s.mixer->free_music(static_cast<tavrel::Handle>(music));
        return 0;
    });
}

int32_t Mix_VORNEX_setCustomBankFile(const char* path) {
    // Read and parse before taking the lock: the current bank stays in force on failure.
    std::vector<std::uint8_t> data;
    std::shared_ptr<const tavrel::fm::Bank> bank;
    try {
        if (!path) return tavrel::set_error("No path");
        if (!tavrel::read_file(path, data)) return 0;
        bank = tavrel::fm::load_op2_bank(data.data(), data.size());
        if (!bank) return tavrel::set_error(std::string("Not a valid bank file: ") + path);
    } catch (...) {
        return tavrel::set_error("Out of memory");
    }
    return guarded<int32_t>(0, [&](State& s) -> int32_t {
        s.bank = bank;
        if (s.mixer) s.mixer->set_fm_bank(bank);
        return 1;
    });
}

int32_t Mix_PlayMusic(int32_t music, int32_t loops) {
    return guarded<int32_t>(-1, [&](State& s) -> int32_t {
        if (!s.mixer) return no_device(), -1;
        return s.mixer->play_music(static_cast<tavrel::Handle>(music), loops);
    });
}

int32_t Mix_FadeInMusic(int32_t music, int32_t loops, int32_t ms) {
    return guarded<int32_t>(-1, [&](State& s) -> int32_t {
        if (!s.mixer) return no_device(), -1;
        return s.mixer->fade_in_music(static_cast<tavrel::Handle>(music), loops, ms);
    });
}

int32_t Mix_FadeOutMusic(int32_t ms) {
    return guarded<int32_t>(
        0, [&](State& s) -> int32_t { return s.mixer ? s.mixer->fade_out_music(ms) : 0; });
}

int32_t Mix_HaltMusic(void) {
    return guarded<int32_t>(
        0, [](State& s) -> int32_t { return s.mixer ? s.mixer->halt_music() : 0; });
}

void Mix_PauseMusic(void) {
    guarded<int>(0, [](State& s) {
        if (s.mixer) s.mixer->pause_music();
        return 0;
    });
}

void Mix_ResumeMusic(void) {
    guarded<int>(0, [](State& s) {
        if (s.mixer) s.mixer->resume_music();
        return 0;
    });
}

int32_t Mix_PausedMusic(void) {
    return guarded<int32_t>(
        0, [](State& s) -> int32_t { return s.mixer && s.mixer->music_paused() ? 1 : 0; });
}

int32_t Mix_PlayingMusic(void) {
    return guarded<int32_t>(
        0, [](State& s) -> int32_t { return s.mixer && s.mixer->music_playing() ? 1 : 0; });
}

int32_t Mix_VolumeMusic(int32_t volume) {
    return guarded<int32_t>(0, [&](State& s) -> int32_t {
        const int previous = s.music_volume;
        if (volume >= 0) s.music_volume = std::min(volume, 128);
        if (s.mixer) s.mixer->volume_music(s.music_volume);
        return previous;
    });
}

// --- Chunks and channels ----------------------------------------------------------

int32_t Mix_LoadWAV_VB6(const char* path) {
    return guarded<int32_t>(0, [&](State& s) -> int32_t {
        if (!s.mixer) return no_device();
        if (!path) return tavrel::set_error("No path");
        return static_cast<int32_t>(s.mixer->load_chunk(path));
    });
}

void Mix_FreeChunk(int32_t chunk) {
    guarded<int>(0, [&](State& s) {
        if (s.mixer) s.mixer->free_chunk(static_cast<tavrel::Handle>(chunk));
        return 0;
    });
}

int32_t Mix_AllocateChannels(int32_t count) {
    return guarded<int32_t>(
        0, [&](State& s) -> int32_t { return s.mixer ? s.mixer->allocate_channels(count) : 0; });
}

int32_t Mix_ReserveChannels(int32_t count) {
    return guarded<int32_t>(
        0, [&](State& s) -> int32_t { return s.mixer ? s.mixer->reserve_channels(count) : 0; });
}

int32_t Mix_PlayChannelTimedVolume(int32_t channel, int32_t chunk, int32_t loops, int32_t ms,
                                   int32_t volume) {
    return guarded<int32_t>(-1, [&](State& s) -> int32_t {
        if (!s.mixer) return no_device(), -1;
        return s.mixer->play_channel(channel, static_cast<tavrel::Handle>(chunk), loops, ms,
                                     volume);
    });
}

int32_t Mix_PlayChannelTimed(int32_t channel, int32_t chunk, int32_t loops, int32_t ms) {
    return Mix_PlayChannelTimedVolume(channel, chunk, loops, ms, 128);
}

int32_t Mix_HaltChannel(int32_t channel) {
    return guarded<int32_t>(
        0, [&](State& s) -> int32_t { return s.mixer ? s.mixer->halt_channel(channel) : 0; });
}

}  // extern "C"
