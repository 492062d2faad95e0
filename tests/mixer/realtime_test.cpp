// The audio thread's rule, checked directly: Mixer::render() never allocates or
// frees memory, and (for an audio device) never takes a lock or sleeps on anything,
// whatever plays (effects, chip music, streamed music, FM MIDI) and whatever the
// controlling thread does between buffers. malloc and friends, and the blocking
// primitives of the thread library, are wrapped here to count calls made while a
// render runs on this thread.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/mixer.h"
#include "fixtures.h"
#include "module_fixtures.h"
#include "util/error.h"

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
}

namespace {
thread_local bool t_watching = false;
std::atomic<int> g_calls{0};
inline void note() {
    if (t_watching) g_calls.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(std::size_t n) {
    note();
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
    note();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
    note();
    return __libc_realloc(p, n);
}
void free(void* p) {
    if (p) note();
    __libc_free(p);
}
}

// Locks and waits: counted while watching, then passed on to the thread library.
namespace {
std::atomic<int> g_blocking{0};
inline void note_blocking() {
    if (t_watching) g_blocking.fetch_add(1, std::memory_order_relaxed);
}
template <class F>
F next_symbol(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
using MutexFn = int (*)(pthread_mutex_t*);
using CondWaitFn = int (*)(pthread_cond_t*, pthread_mutex_t*);
using SemFn = int (*)(sem_t*);
// Looked up before any test runs, so no lookup happens inside a watched render; the
// constructors of shared libraries (the synthesizers' GLib) may lock before that, and
// look up themselves.
MutexFn real_mutex_lock = next_symbol<MutexFn>("pthread_mutex_lock");
MutexFn real_mutex_trylock = next_symbol<MutexFn>("pthread_mutex_trylock");
CondWaitFn real_cond_wait = next_symbol<CondWaitFn>("pthread_cond_wait");
SemFn real_sem_wait = next_symbol<SemFn>("sem_wait");
template <class F>
F real(F& slot, const char* name) {
    if (!slot) slot = next_symbol<F>(name);
    return slot;
}
}  // namespace

extern "C" {
int pthread_mutex_lock(pthread_mutex_t* m) {
    note_blocking();
    return real(real_mutex_lock, "pthread_mutex_lock")(m);
}
int pthread_mutex_trylock(pthread_mutex_t* m) {
    note_blocking();
    return real(real_mutex_trylock, "pthread_mutex_trylock")(m);
}
int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
    note_blocking();
    return real(real_cond_wait, "pthread_cond_wait")(c, m);
}
int sem_wait(sem_t* s) {
    note_blocking();
    return real(real_sem_wait, "sem_wait")(s);
}
}

namespace {

using tavrel::Handle;
using tavrel::Mixer;

constexpr int k_rate = 44100;

// The settings of a sampled MIDI device with the instruments scripts/install-deps.sh
// installs; false where they are missing.
bool sampled_midi(tavrel::MidiDevice device, tavrel::MidiDeviceSettings& out) {
    const char* file = device == tavrel::MidiDevice::fluidsynth
                           ? "/usr/share/sounds/sf2/TimGM6mb.sf2"
                           : "/etc/timidity/freepats.cfg";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return false;
    out.device = device;
    if (device == tavrel::MidiDevice::fluidsynth)
        out.soundfonts = {file};
    else
        out.timidity_cfg = file;
    return true;
}

// Renders `buffers` device buffers and returns the number of allocator calls made.
int watched_render(Mixer& m, int buffers, std::vector<float>& out) {
    g_calls = 0;
    for (int i = 0; i < buffers; ++i) {
        t_watching = true;
        m.render(out.data(), out.size() / 2);
        t_watching = false;
    }
    return g_calls.load();
}

TEST(MixerRealtime, RenderNeverTouchesTheAllocator) {
    fixtures::TempDir dir;
    const std::string wav = dir.file("fx.wav");
    const std::string ogg = dir.file("music.ogg");
    ASSERT_TRUE(fixtures::write_sound(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1,
                                      fixtures::sine(500, 0.1, 22050)));
    // Long enough to outlast the part decoded at load: the rest streams in.
    ASSERT_TRUE(fixtures::write_sound(ogg, SF_FORMAT_OGG | SF_FORMAT_VORBIS, 48000, 2,
                                      fixtures::sine(300, 1.5, 48000, 2)));
    // The wrappers see allocations made through new as well.
    g_calls = 0;
    t_watching = true;
    auto* probe = new std::vector<int>(100);
    delete probe;
    t_watching = false;
    ASSERT_EQ(g_calls.load(), 4);

    Mixer m(k_rate, 2);
    m.allocate_channels(32);
    const Handle fx = m.load_chunk(wav);
    ASSERT_NE(fx, 0u);
    std::vector<float> out(2048 * 2);

    // Effects: many channels, loops, time limits, ends, cuts.
    for (int c = 0; c < 32; ++c) m.play_channel(c, fx, c % 4 - 1, c % 3 ? 150 : -1, 100);
    EXPECT_EQ(watched_render(m, 20, out), 0);
    m.halt_channel(-1);
    EXPECT_EQ(watched_render(m, 2, out), 0);

    // Chip music, with its tagged length passing and passes ending.
    const std::vector<std::uint8_t> spc = fixtures::make_spc("001", "00100");
    Handle music = m.load_music(spc.data(), spc.size());
    ASSERT_NE(music, 0u);
    m.fade_in_music(music, -1, 200);
    EXPECT_EQ(watched_render(m, 40, out), 0);
    m.pause_music();
    EXPECT_EQ(watched_render(m, 2, out), 0);
    m.resume_music();
    m.volume_music(30);
    m.fade_out_music(100);
    EXPECT_EQ(watched_render(m, 10, out), 0);
    m.free_music(music);

    // Sampled music streaming and looping through its passes, read as the audio
    // device reads it (never waiting for the decoder) and as offline renders do.
    for (tavrel::Timing timing : {tavrel::Timing::realtime, tavrel::Timing::offline}) {
        Mixer s(k_rate, 2, timing);
        music = s.load_music(ogg);
        ASSERT_NE(music, 0u);
        s.play_music(music, 3);
        EXPECT_EQ(watched_render(s, 80, out), 0) << "streamed music";
        s.play_music(music, -1);  // rewinds
        EXPECT_EQ(watched_render(s, 10, out), 0) << "streamed music";
        s.free_music(music);
    }

    // A tracker module going round its loop, rendered on its decoder thread, read
    // both ways too.
    const std::vector<std::uint8_t> mod = fixtures::make_tone_mod(16);
    for (tavrel::Timing timing : {tavrel::Timing::realtime, tavrel::Timing::offline}) {
        Mixer s(k_rate, 2, timing);
        music = s.load_music(mod.data(), mod.size());
        ASSERT_NE(music, 0u);
        s.play_music(music, 3);
        EXPECT_EQ(watched_render(s, 80, out), 0) << "module";
        s.play_music(music, -1);
        EXPECT_EQ(watched_render(s, 10, out), 0) << "module";
        s.free_music(music);
    }

    // FM MIDI with a bank.
    const std::vector<std::uint8_t> smf = fixtures::make_smf();
    const std::vector<std::uint8_t> bank = fixtures::make_op2_bank();
    m.set_fm_bank(tavrel::fm::load_op2_bank(bank.data(), bank.size()));
    music = m.load_music(smf.data(), smf.size());
    ASSERT_NE(music, 0u);
    m.play_music(music, -1);
    EXPECT_EQ(watched_render(m, 60, out), 0) << "FM MIDI stream";
    m.free_music(music);

    // MIDI through the sampled devices: the synthesizer runs on the stream's decoder
    // thread, both ways of reading, a seek and a loop between buffers.
    for (tavrel::MidiDevice device :
         {tavrel::MidiDevice::fluidsynth, tavrel::MidiDevice::timidity}) {
        tavrel::MidiDeviceSettings midi;
        if (!sampled_midi(device, midi)) continue;
        for (tavrel::Timing timing : {tavrel::Timing::realtime, tavrel::Timing::offline}) {
            Mixer s(k_rate, 2, timing);
            s.set_midi_device(midi);
            music = s.load_music(smf.data(), smf.size());
            ASSERT_NE(music, 0u) << tavrel::last_error();
            s.play_music(music, -1);
            EXPECT_EQ(watched_render(s, 60, out), 0) << tavrel::midi_device_name(device);
            s.set_music_position(0.5);
            EXPECT_EQ(watched_render(s, 60, out), 0) << tavrel::midi_device_name(device);
            s.free_music(music);
        }
    }
}

// An audio device's mixer: its render takes no lock and waits for nothing, while
// effects start, loop and are cut, chip music passes from one emulator to the next,
// streamed music loops through its decoder and FM MIDI plays.
TEST(MixerRealtime, RenderTakesNoLockAndWaitsForNothing) {
    fixtures::TempDir dir;
    const std::string wav = dir.file("fx.wav");
    const std::string ogg = dir.file("music.ogg");
    ASSERT_TRUE(fixtures::write_sound(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1,
                                      fixtures::sine(500, 0.1, 22050)));
    ASSERT_TRUE(fixtures::write_sound(ogg, SF_FORMAT_OGG | SF_FORMAT_VORBIS, 48000, 2,
                                      fixtures::sine(300, 1.5, 48000, 2)));
    // The wrappers see the locks std::mutex takes.
    {
        std::mutex probe;
        g_blocking = 0;
        t_watching = true;
        probe.lock();
        probe.unlock();
        t_watching = false;
        ASSERT_EQ(g_blocking.load(), 1);
    }
    auto watched = [](Mixer& m, int buffers) {
        std::vector<float> out(2048 * 2);
        g_blocking = 0;
        for (int i = 0; i < buffers; ++i) {
            t_watching = true;
            m.render(out.data(), 2048);
            t_watching = false;
            // The decoder and the chip restarter get a moment, as between callbacks.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return g_blocking.load();
    };

    Mixer m(k_rate, 2, tavrel::Timing::realtime, 2048);
    m.allocate_channels(32);
    const Handle fx = m.load_chunk(wav);
    ASSERT_NE(fx, 0u);
    for (int c = 0; c < 32; ++c) m.play_channel(c, fx, c % 4 - 1, c % 3 ? 150 : -1, 100);
    EXPECT_EQ(watched(m, 10), 0) << "effects";
    m.halt_channel(-1);
    m.free_chunk(fx);
    EXPECT_EQ(watched(m, 2), 0) << "cuts";

    const std::vector<std::uint8_t> spc = fixtures::make_spc("001", "00100");
    Handle music = m.load_music(spc.data(), spc.size());
    ASSERT_NE(music, 0u);
    m.play_music(music, 3);  // three passes of one second, on two emulators
    EXPECT_EQ(watched(m, 100), 0) << "chip music";
    EXPECT_FALSE(m.music_playing());
    m.free_music(music);

    music = m.load_music(ogg);
    ASSERT_NE(music, 0u);
    m.play_music(music, 3);
    EXPECT_EQ(watched(m, 80), 0) << "streamed music";
    m.free_music(music);

    const std::vector<std::uint8_t> mod = fixtures::make_tone_mod(16);
    music = m.load_music(mod.data(), mod.size());
    ASSERT_NE(music, 0u);
    m.play_music(music, 3);
    EXPECT_EQ(watched(m, 60), 0) << "module";
    m.free_music(music);

    const std::vector<std::uint8_t> smf = fixtures::make_smf();
    const std::vector<std::uint8_t> bank = fixtures::make_op2_bank();
    m.set_fm_bank(tavrel::fm::load_op2_bank(bank.data(), bank.size()));
    music = m.load_music(smf.data(), smf.size());
    ASSERT_NE(music, 0u);
    m.fade_in_music(music, -1, 100);
    EXPECT_EQ(watched(m, 30), 0) << "FM MIDI";
    m.halt_music();
    EXPECT_EQ(watched(m, 1), 0) << "halt";
    m.free_music(music);

    for (tavrel::MidiDevice device :
         {tavrel::MidiDevice::fluidsynth, tavrel::MidiDevice::timidity}) {
        tavrel::MidiDeviceSettings midi;
        if (!sampled_midi(device, midi)) continue;
        m.set_midi_device(midi);
        music = m.load_music(smf.data(), smf.size());
        ASSERT_NE(music, 0u) << tavrel::last_error();
        m.play_music(music, -1);
        EXPECT_EQ(watched(m, 60), 0) << tavrel::midi_device_name(device);
        m.halt_music();
        m.free_music(music);
    }
}

}  // namespace
