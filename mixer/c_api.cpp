// The exported C interface: thin wrappers over the mixer core (mixer.h) and the
// SDL back end (sdl_device.h). Calls are serialised by one lock of this file's,
// which the audio thread never takes.
#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "decode.h"
#include "error.h"
#include "fm/fm_music.h"
#include "sdl_device.h"
#include "tavrel_vb.h"

namespace {

using tavrel::Handle;
using tavrel::Mixer;

// What outlives one opening of the device: the subsystem, the open count and the
// settings a new device starts with.
struct State {
    std::mutex lock;
    bool sdl_audio = false;  // we hold SDL's audio subsystem
    int opens = 0;           // Mix_OpenAudioVB6 calls not yet closed
    std::unique_ptr<tavrel::SdlDevice> device;
    std::shared_ptr<const tavrel::fm::Bank> bank;  // null: the built-in bank
    int music_volume = 128;

    Mixer* mixer() { return device ? &device->mixer() : nullptr; }
    void close() {
        device.reset();
        opens = 0;
    }
    ~State() { close(); }
};

State& state() {
    static State s;
    return s;
}

// Runs `f`; no exception leaves the library: it becomes `on_failure` with its reason
// set. The one failure path of every exported function.
template <class R, class F>
R safely(R on_failure, F&& f) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        tavrel::set_error("Out of memory");
    } catch (const std::exception& e) {
        tavrel::set_error(e.what());
    } catch (...) {
        tavrel::set_error("Unknown failure");
    }
    return on_failure;
}

// Runs `f` safely with the state locked.
template <class R, class F>
R call(R on_failure, F&& f) {
    return safely<R>(on_failure, [&] {
        State& s = state();
        std::lock_guard lock(s.lock);
        return f(s);
    });
}

// The same for functions without a result.
template <class F>
void call(F&& f) {
    call<int>(0, [&](State& s) {
        f(s);
        return 0;
    });
}

// Runs `f` on the open mixer, or fails with `on_failure` when none is open.
template <class R, class F>
R with_mixer(R on_failure, F&& f) {
    return call<R>(on_failure, [&](State& s) -> R {
        Mixer* m = s.mixer();
        if (!m) return tavrel::set_error("Audio device is not open"), on_failure;
        return f(*m);
    });
}

}  // namespace

extern "C" {

// --- Set-up and teardown ---------------------------------------------------------

int32_t SDL_InitAudio(void) {
    return call<int32_t>(-1, [](State& s) -> int32_t {
        if (!s.sdl_audio && !tavrel::sdl_audio_init()) return -1;
        s.sdl_audio = true;
        return 0;
    });
}

const char* SDL_GetErrorVB6(void) { return tavrel::last_error().c_str(); }

void SDL_QuitVB6(void) {
    call([](State& s) {
        s.close();
        if (s.sdl_audio) tavrel::sdl_audio_quit();
        s.sdl_audio = false;
    });
}

int32_t Mix_InitVB6(void) {
    // The decoders are linked libraries, ready without set-up: FLAC, Ogg, MIDI.
    return 0x01 | 0x10 | 0x20;
}

void Mix_Quit(void) {
    call([](State& s) {
        s.close();
        s.bank.reset();
    });
}

int32_t Mix_OpenAudioVB6(int32_t frequency, int32_t format, int32_t channels, int32_t frames) {
    (void)format;  // we always mix float; SDL converts for the hardware
    return call<int32_t>(-1, [&](State& s) -> int32_t {
        if (s.device) {
            // Already open: one more open to close, the device as it is.
            ++s.opens;
            return 0;
        }
        if (!s.sdl_audio) return tavrel::set_error("Audio is not initialised"), -1;
        if (frequency <= 0) frequency = 44100;
        if (channels <= 0) channels = 2;
        if (channels > 8) return tavrel::set_error("Too many output channels"), -1;
        if (frames <= 0) frames = 2048;
        if (frequency < 1000 || frequency > 384000)
            return tavrel::set_error("Unsupported frequency"), -1;
        frames = std::min(frames, 32768);
        s.device = tavrel::SdlDevice::open(frequency, channels, frames);
        if (!s.device) return -1;
        s.device->mixer().set_fm_bank(s.bank);
        s.device->mixer().volume_music(s.music_volume);
        s.opens = 1;
        return 0;
    });
}

void Mix_CloseAudio(void) {
    call([](State& s) {
        if (s.opens > 1) {
            --s.opens;
            return;
        }
        s.close();
    });
}

// --- Music ---------------------------------------------------------------------

int32_t Mix_LoadMUS(const char* path) {
    return with_mixer<int32_t>(0, [&](Mixer& m) -> int32_t {
        if (!path) return tavrel::set_error("No path");
        return static_cast<int32_t>(m.load_music(path));
    });
}

void Mix_FreeMusic(int32_t music) {
    call([&](State& s) {
        if (Mixer* m = s.mixer()) m->free_music(static_cast<Handle>(music));
    });
}

int32_t Mix_VORNEX_setCustomBankFile(const char* path) {
    // Read and parse before taking the lock: the current bank stays in force on failure.
    std::shared_ptr<const tavrel::fm::Bank> bank;
    const bool ok = safely<bool>(false, [&] {
        std::vector<std::uint8_t> data;
        if (!path) return tavrel::set_error("No path");
        if (!tavrel::read_file(path, data)) return false;
        bank = tavrel::fm::load_op2_bank(data.data(), data.size());
        if (!bank) return tavrel::set_error(std::string("Not a valid bank file: ") + path);
        return true;
    });
    if (!ok) return 0;
    return call<int32_t>(0, [&](State& s) -> int32_t {
        s.bank = bank;
        if (Mixer* m = s.mixer()) m->set_fm_bank(bank);
        return 1;
    });
}

int32_t Mix_PlayMusic(int32_t music, int32_t loops) {
    return with_mixer<int32_t>(
        -1, [&](Mixer& m) { return m.play_music(static_cast<Handle>(music), loops); });
}

int32_t Mix_FadeInMusic(int32_t music, int32_t loops, int32_t ms) {
    return with_mixer<int32_t>(
        -1, [&](Mixer& m) { return m.fade_in_music(static_cast<Handle>(music), loops, ms); });
}

int32_t Mix_FadeOutMusic(int32_t ms) {
    return with_mixer<int32_t>(0, [&](Mixer& m) { return m.fade_out_music(ms); });
}

int32_t Mix_HaltMusic(void) {
    return with_mixer<int32_t>(0, [](Mixer& m) { return m.halt_music(); });
}

void Mix_PauseMusic(void) {
    with_mixer<int>(0, [](Mixer& m) {
        m.pause_music();
        return 0;
    });
}

void Mix_ResumeMusic(void) {
    with_mixer<int>(0, [](Mixer& m) {
        m.resume_music();
        return 0;
    });
}

int32_t Mix_PausedMusic(void) {
    return with_mixer<int32_t>(0, [](Mixer& m) { return m.music_paused() ? 1 : 0; });
}

int32_t Mix_PlayingMusic(void) {
    return with_mixer<int32_t>(0, [](Mixer& m) { return m.music_playing() ? 1 : 0; });
}

int32_t Mix_VolumeMusic(int32_t volume) {
    // Kept while no device is open, like the bank; the next device starts with it.
    return call<int32_t>(0, [&](State& s) -> int32_t {
        const int previous = s.music_volume;
        if (volume >= 0) s.music_volume = std::min(volume, 128);
        if (Mixer* m = s.mixer()) m->volume_music(s.music_volume);
        return previous;
    });
}

// --- Chunks and channels ----------------------------------------------------------

int32_t Mix_LoadWAV_VB6(const char* path) {
    return with_mixer<int32_t>(0, [&](Mixer& m) -> int32_t {
        if (!path) return tavrel::set_error("No path");
        return static_cast<int32_t>(m.load_chunk(path));
    });
}

void Mix_FreeChunk(int32_t chunk) {
    call([&](State& s) {
        if (Mixer* m = s.mixer()) m->free_chunk(static_cast<Handle>(chunk));
    });
}

int32_t Mix_AllocateChannels(int32_t count) {
    return with_mixer<int32_t>(0, [&](Mixer& m) { return m.allocate_channels(count); });
}

int32_t Mix_ReserveChannels(int32_t count) {
    return with_mixer<int32_t>(0, [&](Mixer& m) { return m.reserve_channels(count); });
}

int32_t Mix_PlayChannelTimedVolume(int32_t channel, int32_t chunk, int32_t loops, int32_t ms,
                                   int32_t volume) {
    return with_mixer<int32_t>(-1, [&](Mixer& m) {
        return m.play_channel(channel, static_cast<Handle>(chunk), loops, ms, volume);
    });
}

int32_t Mix_PlayChannelTimed(int32_t channel, int32_t chunk, int32_t loops, int32_t ms) {
    return Mix_PlayChannelTimedVolume(channel, chunk, loops, ms, 128);
}

int32_t Mix_HaltChannel(int32_t channel) {
    return with_mixer<int32_t>(0, [&](Mixer& m) { return m.halt_channel(channel); });
}

}  // extern "C"
