// The audio thread's rule, checked directly: Mixer::render() never allocates or
// frees memory, whatever plays (effects, chip music, streamed music, FM MIDI) and
// whatever the controlling thread does between buffers. malloc and friends are
// wrapped here to count calls made while a render runs on this thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures.h"
#include "mixer.h"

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

namespace {

using tavrel::Handle;
using tavrel::Mixer;

constexpr int k_rate = 44100;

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

    // FM MIDI with a bank.
    const std::vector<std::uint8_t> smf = fixtures::make_smf();
    const std::vector<std::uint8_t> bank = fixtures::make_op2_bank();
    m.set_fm_bank(tavrel::fm::load_op2_bank(bank.data(), bank.size()));
    music = m.load_music(smf.data(), smf.size());
    ASSERT_NE(music, 0u);
    m.play_music(music, -1);
    EXPECT_EQ(watched_render(m, 60, out), 0) << "FM MIDI stream";
    m.free_music(music);
}

}  // namespace
