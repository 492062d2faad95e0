// The mixer core rendered offline, judged the way a listener hears it: levels in
// windows of the output, where sounds start and stop, and whether they click.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/rw_stream.h"
#include "core/mixer.h"
#include "fixtures.h"
#include "fm/midi_song.h"
#include "music/music_open.h"
#include "offline.h"
#include "stream_fixtures.h"
#include "util/error.h"

namespace {

using fixtures::rms;
using tavrel::Handle;
using tavrel::Mixer;

using offline::k_ch;
using offline::k_rate;
using offline::ms;
using offline::render;

// A chunk of `frames` frames at a constant level (in the output format).
Handle add_level(Mixer& m, float value, std::size_t frames) {
    return m.add_chunk(fixtures::level(value, frames, m.out_channels()));
}

// Music from a WAV held in memory, decoded through the library's own path.
Handle music_from(Mixer& m, const fixtures::TempDir& dir, const std::vector<float>& mono,
                  int rate = k_rate) {
    std::string path = dir.file("music.wav");
    EXPECT_TRUE(fixtures::write_sound(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate, 1, mono));
    return m.load_music(path);
}

// ---------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------

TEST(MixerLoad, WavIsResampledAndSpreadToTheDeviceLayout) {
    fixtures::TempDir dir;
    // 0.5 s of 1 kHz at 22050 Hz mono becomes 0.5 s at 48 kHz stereo, same tone.
    std::string path = dir.file("tone.wav");
    ASSERT_TRUE(fixtures::write_sound(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1,
                                      fixtures::sine(1000, 0.5, 22050)));
    Mixer m(k_rate, k_ch);
    Handle h = m.load_chunk(path);
    ASSERT_NE(h, 0u) << tavrel::last_error();
    ASSERT_EQ(m.play_channel(0, h, 0, -1), 0);
    auto out = render(m, ms(600));
    // Length: sound up to 0.5 s, silence after.
    EXPECT_NEAR(rms(out, k_ch, ms(10), ms(490)), 0.5 / std::sqrt(2.0), 0.01);
    EXPECT_LT(rms(out, k_ch, ms(510), ms(600)), 1e-4);
    // Both output channels carry the mono source.
    EXPECT_NEAR(rms(out, k_ch, ms(10), ms(490), 1), rms(out, k_ch, ms(10), ms(490), 0), 1e-6);
    // Pitch kept: 1000 Hz has 2 zero crossings per ms.
    int crossings = 0;
    for (std::size_t i = ms(100); i < ms(400); ++i)
        if ((out[(i - 1) * k_ch] < 0) != (out[i * k_ch] < 0)) ++crossings;
    EXPECT_NEAR(crossings, 600, 2);
}

TEST(MixerLoad, OggVorbisEffectsDecode) {
    fixtures::TempDir dir;
    std::string path = dir.file("fx.ogg");
    ASSERT_TRUE(fixtures::write_sound(path, SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 2,
                                      fixtures::sine(440, 0.4, 44100, 2)));
    Mixer m(k_rate, k_ch);
    Handle h = m.load_chunk(path);
    ASSERT_NE(h, 0u) << tavrel::last_error();
    m.play_channel(-1, h, 0, -1);
    auto out = render(m, ms(500));
    EXPECT_NEAR(rms(out, k_ch, ms(50), ms(350)), 0.5 / std::sqrt(2.0), 0.03);
    EXPECT_LT(rms(out, k_ch, ms(450), ms(500)), 1e-3);
}

TEST(MixerLoad, BadFilesGiveZero) {
    fixtures::TempDir dir;
    std::string wav = dir.file("good.wav");
    ASSERT_TRUE(fixtures::write_sound(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, k_rate, 1,
                                      fixtures::sine(440, 0.2, k_rate)));
    std::vector<std::uint8_t> good = fixtures::read_bytes(wav);
    std::vector<std::uint8_t> spc = fixtures::make_spc();

    std::vector<std::uint8_t> garbage(5000);
    std::uint32_t x = 12345;
    for (auto& b : garbage) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"garbage", garbage},
        {"wav cut inside its header", {good.begin(), good.begin() + 30}},
        {"wav header without data", {good.begin(), good.begin() + 44}},
        {"spc cut after its signature", {spc.begin(), spc.begin() + 0x40}},
        {"text", {'h', 'e', 'l', 'l', 'o', '\n'}},
    };
    Mixer m(k_rate, k_ch);
    for (const Case& c : cases) {
        std::string path = dir.file(std::string(c.name) + ".bin");
        fixtures::write_bytes(path, c.bytes);
        EXPECT_EQ(m.load_chunk(path), 0u) << c.name;
        EXPECT_EQ(m.load_music(path), 0u) << c.name;
        EXPECT_FALSE(tavrel::last_error().empty()) << c.name;
    }
    EXPECT_EQ(m.load_chunk(dir.file("missing.ogg")), 0u);
    EXPECT_EQ(m.load_music(dir.file("missing.spc")), 0u);
    EXPECT_NE(m.load_chunk(wav), 0u);  // the uncut file is fine
}

// The cap on decoded effects (64 Mi samples) holds for what the device's layout and
// rate make of a file, not for the file as decoded: a small mono FLAC must not become
// a 256 MiB chunk on an eight-channel device. (Not a MixerLoad test: too slow for the
// valgrind run of those.)
TEST(EffectSizeCap, HoldsAtTheDeviceChannelsAndRate) {
    fixtures::TempDir dir;
    // 9 Mi mono frames: 9 Mi samples as decoded, 72 Mi on eight channels.
    const std::string mono = dir.file("mono.flac");
    ASSERT_TRUE(fixtures::write_sound(mono, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 1,
                                      fixtures::level(0.25f, std::size_t{9} << 20, 1)));
    // 2.5 Mi mono frames at 12 kHz: 80 Mi samples as 48 kHz on eight channels.
    const std::string slow = dir.file("slow.flac");
    ASSERT_TRUE(fixtures::write_sound(slow, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 12000, 1,
                                      fixtures::level(0.25f, std::size_t{5} << 19, 1)));
    struct Case {
        const char* name;
        const std::string& path;
        int channels;
        bool loads;
    };
    const Case cases[] = {
        {"mono on eight channels", mono, 8, false},
        {"mono on stereo", mono, 2, true},
        {"a quarter of the rate on eight channels", slow, 8, false},
        {"a quarter of the rate on stereo", slow, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mixer m(48000, c.channels);
        const Handle h = m.load_chunk(c.path);
        EXPECT_EQ(h != 0, c.loads) << tavrel::last_error();
        if (!c.loads) {
            EXPECT_NE(tavrel::last_error().find("too long"), std::string::npos);
        }
    }
}

TEST(MixerLoad, DamagedFilesNeverCrashOrHang) {
    // Valid files of every kind the loaders take, then cut and overwritten at
    // positions from a fixed seed; whatever loads must also play.
    fixtures::TempDir dir;
    std::vector<std::vector<std::uint8_t>> originals;
    const std::pair<const char*, int> kinds[] = {
        {"w.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"f.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {"o.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    };
    for (auto [name, format] : kinds) {
        std::string path = dir.file(name);
        ASSERT_TRUE(
            fixtures::write_sound(path, format, 22050, 2, fixtures::sine(500, 0.3, 22050, 2)));
        originals.push_back(fixtures::read_bytes(path));
    }
    originals.push_back(fixtures::make_spc("010", "00500"));
    originals.push_back(fixtures::make_smf());

    std::uint32_t seed = 20261213;
    auto next = [&](std::uint32_t below) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % below;
    };
    Mixer m(k_rate, k_ch);
    std::vector<float> out(ms(50) * k_ch);
    for (const auto& original : originals) {
        for (int round = 0; round < 60; ++round) {
            std::vector<std::uint8_t> data = original;
            if (round % 3 == 0) data.resize(next(static_cast<std::uint32_t>(data.size())));
            const int hits = 1 + static_cast<int>(next(8));
            for (int i = 0; i < hits && !data.empty(); ++i) {
                // Mostly in the headers, where lengths and offsets live.
                std::uint32_t span =
                    next(2) ? std::min<std::uint32_t>(64, data.size()) : data.size();
                data[next(span)] = static_cast<std::uint8_t>(next(256));
            }
            Handle chunk = m.load_chunk(data.data(), data.size());
            Handle music = m.load_music(data.data(), data.size());
            m.play_channel(-1, chunk, 0, -1);
            m.play_music(music, 0);
            m.render(out.data(), ms(50));
            for (float v : out) ASSERT_TRUE(v >= -1.0f && v <= 1.0f);
            m.free_chunk(chunk);
            m.free_music(music);
        }
    }
}

// ---------------------------------------------------------------------------
// Channels
// ---------------------------------------------------------------------------

TEST(MixerChannels, PerPlayVolumeScalesTheLevelAndDoesNotStick) {
    Mixer m(k_rate, k_ch);
    Handle tone = m.add_chunk(fixtures::sine(440, 1.0, k_rate, k_ch));
    auto level_of = [&](int volume) {
        m.play_channel(3, tone, 0, -1, volume);
        auto out = render(m, ms(200));
        m.halt_channel(3);
        render(m, ms(20));  // let the tail go
        return rms(out, k_ch, ms(10), ms(200));
    };
    const double full = level_of(128);
    const double quiet = level_of(12);
    EXPECT_NEAR(quiet / full, 12.0 / 128.0, 0.002);
    EXPECT_NEAR(level_of(128), full, 1e-4);  // the 12 was for that play only
    EXPECT_NEAR(level_of(0), 0.0, 1e-6);
    EXPECT_NEAR(level_of(1000), full, 1e-4);  // clamped to 128
}

TEST(MixerChannels, AutomaticChoiceSkipsReservedAndStacksToTheLastFreeChannel) {
    Mixer m(k_rate, k_ch);
    ASSERT_EQ(m.allocate_channels(32), 32);
    ASSERT_EQ(m.reserve_channels(4), 4);
    const float unit = 0.01f;
    Handle h = add_level(m, unit, k_rate);  // 1 s each, quiet enough to stack unclipped
    for (int expect = 4; expect < 32; ++expect) ASSERT_EQ(m.play_channel(-1, h, 0, -1), expect);
    EXPECT_EQ(m.play_channel(-1, h, 0, -1), -1);  // every unreserved channel busy
    EXPECT_EQ(m.play_channel(0, h, 0, -1), 0);    // a reserved channel by name is fine
    auto out = render(m, ms(50));
    EXPECT_NEAR(out[ms(10) * k_ch], 29 * unit, 1e-5);  // 28 automatic + channel 0, all heard

    // A halted channel is the lowest free one again at once.
    m.halt_channel(9);
    EXPECT_FALSE(m.channel_playing(9));
    EXPECT_EQ(m.play_channel(-1, h, 0, -1), 9);
    // Out of range channel numbers fail.
    EXPECT_EQ(m.play_channel(32, h, 0, -1), -1);
    EXPECT_EQ(m.play_channel(-2, h, 0, -1), -1);
    // A reservation larger than the channel count is clamped.
    EXPECT_EQ(m.reserve_channels(40), 32);
    EXPECT_EQ(m.play_channel(-1, h, 0, -1), -1);
}

TEST(MixerChannels, BusyNamedChannelIsCutAndRestarted) {
    Mixer m(k_rate, k_ch);
    // A rising line: its level tells where in the sound the channel is.
    std::vector<float> line(k_rate * k_ch);
    for (int i = 0; i < k_rate; ++i) line[i * k_ch] = line[i * k_ch + 1] = 0.5f * i / k_rate;
    Handle h = m.add_chunk(line);
    ASSERT_EQ(m.play_channel(2, h, 0, -1), 2);
    render(m, ms(500));
    ASSERT_EQ(m.play_channel(2, h, 0, -1), 2);
    auto out = render(m, ms(100));
    // Once the cut sound's ramp is over, only the restarted sound is heard.
    const std::size_t after = m.ramp_frames() + 1;
    EXPECT_NEAR(out[after * k_ch], 0.5f * after / k_rate, 1e-5);
    EXPECT_NEAR(out[ms(100) * k_ch - k_ch], 0.5 * (ms(100) - 1) / k_rate, 1e-5);
    // The cut fades instead of jumping from 0.25 to 0.
    EXPECT_LT(fixtures::max_step(out, k_ch, 0, after), 0.25 / m.ramp_frames() * 1.5);
    for (int c = 0; c < 8; ++c) EXPECT_EQ(m.channel_playing(c), c == 2) << c;
}

TEST(MixerChannels, LoopsAndTimeLimit) {
    struct Case {
        int loops;
        int limit_ms;
        double audible_ms;  // the 100 ms sound is heard this long
    };
    const Case cases[] = {
        {0, -1, 100}, {2, -1, 300}, {-1, -1, 1e9}, {-1, 250, 250}, {5, 150, 150}, {1, 1000, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "loops " << c.loops << " limit " << c.limit_ms);
        Mixer m(k_rate, k_ch);
        Handle h = m.add_chunk(fixtures::sine(1000, 0.1, k_rate, k_ch));
        ASSERT_EQ(m.play_channel(1, h, c.loops, c.limit_ms), 1);
        auto out = render(m, ms(700));
        const double end = std::min(c.audible_ms, 700.0);
        EXPECT_NEAR(rms(out, k_ch, 0, ms(end - 10)), 0.5 / std::sqrt(2.0), 0.01);
        if (end < 690) {
            EXPECT_LT(rms(out, k_ch, ms(end + 1), ms(700)), 1e-6);
            EXPECT_FALSE(m.channel_playing(1));
            // A time limit ends with a ramp, not a click.
            EXPECT_LT(fixtures::max_step(out, k_ch, ms(end - 6), ms(end + 1)), 0.08);
        } else {
            EXPECT_TRUE(m.channel_playing(1));
        }
    }
}

TEST(MixerChannels, GrowingKeepsWhatPlaysShrinkingStopsTheRest) {
    Mixer m(k_rate, k_ch);
    Handle h = add_level(m, 0.1f, k_rate);
    m.play_channel(1, h, -1, -1);
    m.play_channel(6, h, -1, -1);
    EXPECT_EQ(m.allocate_channels(16), 16);
    EXPECT_TRUE(m.channel_playing(1));
    EXPECT_TRUE(m.channel_playing(6));
    EXPECT_EQ(m.allocate_channels(4), 4);
    EXPECT_TRUE(m.channel_playing(1));
    EXPECT_FALSE(m.channel_playing(6));
    auto out = render(m, ms(30));
    EXPECT_NEAR(out[ms(20) * k_ch], 0.1f, 1e-6);  // channel 6 is gone after its ramp
    EXPECT_EQ(m.allocate_channels(0), 0);
    EXPECT_EQ(m.play_channel(-1, h, 0, -1), -1);
    EXPECT_EQ(m.allocate_channels(-1), 0);
    EXPECT_EQ(m.allocate_channels(1 << 30), Mixer::k_max_channels);
}

TEST(MixerChannels, ReservationOutlivesShrinkingTheChannels) {
    Mixer m(k_rate, k_ch);
    Handle h = add_level(m, 0.1f, k_rate);
    m.allocate_channels(32);
    ASSERT_EQ(m.reserve_channels(4), 4);
    // Fewer channels than reserved: none is left for automatic choice.
    EXPECT_EQ(m.allocate_channels(2), 2);
    EXPECT_EQ(m.reserve_channels(-1), 2);
    EXPECT_EQ(m.play_channel(-1, h, 0, -1), -1);
    EXPECT_EQ(m.play_channel(1, h, 0, -1), 1);  // by name it plays
    // Grown again, channels 0 to 3 are still kept for the application.
    EXPECT_EQ(m.allocate_channels(32), 32);
    EXPECT_EQ(m.reserve_channels(-1), 4);
    EXPECT_EQ(m.play_channel(-1, h, 0, -1), 4);
    // A reservation asked while fewer channels exist is what was granted then.
    EXPECT_EQ(m.allocate_channels(2), 2);
    EXPECT_EQ(m.reserve_channels(3), 2);
    EXPECT_EQ(m.allocate_channels(32), 32);
    EXPECT_EQ(m.play_channel(-1, h, 0, -1), 2);
}

TEST(MixerChannels, FreeingAPlayingChunkStopsItsChannelsAndStaleHandlesFail) {
    Mixer m(k_rate, k_ch);
    Handle a = add_level(m, 0.2f, k_rate);
    Handle b = add_level(m, 0.05f, k_rate);
    m.play_channel(0, a, -1, -1);
    m.play_channel(1, a, -1, -1);
    m.play_channel(2, b, -1, -1);
    render(m, ms(10));
    m.free_chunk(a);
    EXPECT_FALSE(m.channel_playing(0));
    EXPECT_FALSE(m.channel_playing(1));
    EXPECT_TRUE(m.channel_playing(2));
    auto out = render(m, ms(30));
    EXPECT_NEAR(out[ms(20) * k_ch], 0.05f, 1e-6);
    EXPECT_LT(fixtures::max_step(out, k_ch, 0, ms(20)), 0.4 / m.ramp_frames() * 1.5);
    // The handle is gone for good; 0 and unknown handles do nothing.
    EXPECT_EQ(m.play_channel(-1, a, 0, -1), -1);
    m.free_chunk(a);
    m.free_chunk(0);
    m.free_chunk(987654);
    EXPECT_EQ(m.play_channel(-1, 0, 0, -1), -1);
    Handle c = add_level(m, 0.1f, 100);
    EXPECT_NE(c, a);  // handles are not reused
}

TEST(MixerChannels, HaltAllStopsEveryChannelButNotTheMusic) {
    fixtures::TempDir dir;
    Mixer m(k_rate, k_ch);
    Handle music = music_from(m, dir, fixtures::sine(300, 2.0, k_rate));
    ASSERT_NE(music, 0u) << tavrel::last_error();
    Handle fx = m.add_chunk(fixtures::sine(1000, 1.0, k_rate, k_ch));
    m.play_music(music, -1);
    for (int c = 0; c < 3; ++c) m.play_channel(c, fx, -1, -1);
    render(m, ms(50));
    m.halt_channel(-1);
    for (int c = 0; c < 3; ++c) EXPECT_FALSE(m.channel_playing(c));
    EXPECT_TRUE(m.music_playing());
    auto out = render(m, ms(200));
    EXPECT_NEAR(rms(out, k_ch, ms(20), ms(200)), 0.5 / std::sqrt(2.0), 0.01);
}

TEST(MixerChannels, OutputIsClampedNotWrapped) {
    Mixer m(k_rate, k_ch);
    m.allocate_channels(32);
    Handle up = add_level(m, 0.5f, 1000);
    Handle down = add_level(m, -0.5f, 1000);
    for (int c = 0; c < 16; ++c) m.play_channel(c, up, 0, -1);
    auto out = render(m, 500);
    EXPECT_EQ(*std::min_element(out.begin(), out.end()), 1.0f);
    for (int c = 0; c < 16; ++c) m.play_channel(c, down, 0, -1);
    out = render(m, 500);
    EXPECT_EQ(out[400 * k_ch], -1.0f);
}

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------

// The handle counter goes round after 2^31 - 1 handles. Once round, it passes over
// every handle still in use, of any kind and in any mixer, so a live object never
// shares its handle; only handles given back are given again.
TEST(MixerHandles, TheCounterGoesRoundPastEveryLiveHandle) {
    namespace handles = tavrel::handles;
    const std::vector<std::uint8_t> smf = fixtures::make_smf();
    auto a = std::make_unique<Mixer>(k_rate, k_ch);
    auto b = std::make_unique<Mixer>(k_rate, k_ch);
    tavrel::HandleTable<tavrel::RwStream> streams;
    // Five objects of three kinds in three tables take the handles from 1 on.
    handles::set_counter(1);
    const Handle chunk_a = add_level(*a, 0.1f, 100);
    const Handle music_a = a->load_music(smf.data(), smf.size());
    const Handle freed = add_level(*b, 0.2f, 100);
    const Handle stream = streams.add(tavrel::RwStream::growable());
    const Handle chunk_b = add_level(*b, 0.3f, 100);
    ASSERT_EQ(std::vector<Handle>({chunk_a, music_a, freed, stream, chunk_b}),
              std::vector<Handle>({1, 2, 3, 4, 5}))
        << "handles from 1 on were already taken";
    b->free_chunk(freed);
    EXPECT_EQ(b->volume_chunk(freed, -1), -1);  // stale

    // The last handle there is, then round: 3 is the first one free.
    handles::set_counter(handles::k_last);
    const Handle last = add_level(*a, 0.4f, 100);
    EXPECT_EQ(last, handles::k_last);
    EXPECT_EQ(b->volume_chunk(freed, -1), -1);  // still stale
    const Handle reused = add_level(*a, 0.5f, 100);
    EXPECT_EQ(reused, freed);
    const Handle next = streams.add(tavrel::RwStream::growable());
    EXPECT_EQ(next, 6u);

    // Every handle finds its own object and nothing else.
    EXPECT_EQ(a->volume_chunk(chunk_a, -1), 128);
    EXPECT_EQ(a->music_type(music_a), tavrel::MusicType::midi);
    EXPECT_EQ(a->volume_chunk(music_a, -1), -1);
    EXPECT_NE(streams.find(stream), nullptr);
    EXPECT_EQ(b->volume_chunk(chunk_b, -1), 128);
    EXPECT_EQ(b->volume_chunk(reused, -1), -1);  // now a's
    ASSERT_EQ(a->play_channel(0, reused, 0, -1), 0);
    EXPECT_NEAR(render(*a, 10)[0], 0.5f, 1e-6);

    // A mixer that goes gives its handles back.
    b.reset();
    handles::set_counter(chunk_b);
    EXPECT_EQ(add_level(*a, 0.6f, 100), chunk_b);
}

// A seek whose position would pass the limit the caller can be told fails and
// leaves the position where it was, on every kind of stream.
TEST(RwStreams, ASeekPastTheLimitFailsAndStaysPut) {
    fixtures::TempDir dir;
    const std::vector<std::uint8_t> bytes(200, 7);
    fixtures::write_bytes(dir.file("bytes.bin"), bytes);
    std::vector<std::uint8_t> mem = bytes;
    std::unique_ptr<tavrel::RwStream> streams[] = {
        tavrel::RwStream::growable(),
        tavrel::RwStream::from_memory(mem.data(), 200),
        tavrel::RwStream::from_file(dir.file("bytes.bin"), "rb"),
    };
    streams[0]->write(bytes.data(), 1, 200);
    for (auto& rw : streams) {
        ASSERT_TRUE(rw);
        ASSERT_EQ(rw->seek(50, 0, 150), 50);
        EXPECT_EQ(rw->seek(0, 2, 150), -1);
        EXPECT_EQ(rw->tell(), 50);
        EXPECT_EQ(rw->seek(101, 1, 150), -1);
        EXPECT_EQ(rw->tell(), 50);
        EXPECT_EQ(rw->seek(100, 1, 150), 150);
    }
}

// ---------------------------------------------------------------------------
// Music
// ---------------------------------------------------------------------------

TEST(MixerMusic, LoopCountsMeanPasses) {
    fixtures::TempDir dir;
    struct Case {
        int loops;
        int passes;       // 0 = for ever
        double piece_ms;  // short pieces are held whole, long ones stream
    };
    const Case cases[] = {{0, 1, 200},  {1, 1, 200},  {3, 3, 200},  {-1, 0, 200},
                          {0, 1, 1300}, {3, 3, 1300}, {-1, 0, 1300}};
    for (Case c : cases) {
        SCOPED_TRACE(testing::Message() << "loops " << c.loops << ", " << c.piece_ms << " ms");
        const double total = std::max(1000.0, c.piece_ms * 4);
        Mixer m(k_rate, k_ch);
        // Whole cycles of 500 Hz: the passes join without a seam.
        Handle h = music_from(m, dir, fixtures::sine(500, c.piece_ms / 1000, k_rate));
        ASSERT_EQ(m.play_music(h, c.loops), 0);
        auto out = render(m, ms(total));
        const double end = c.passes ? c.piece_ms * c.passes : total;
        EXPECT_NEAR(rms(out, k_ch, 0, ms(end)), 0.5 / std::sqrt(2.0), 0.01);
        // Frame for frame the tone itself: a frame lost or repeated where a pass
        // starts over (or where the part decoded at load hands over to the
        // decoder) would shift everything after it.
        double worst = 0.0;
        for (std::size_t i = 0; i < ms(end); ++i)
            worst = std::max(worst, std::abs(out[i * k_ch] - 0.5 * std::sin(2 * std::numbers::pi *
                                                                            500.0 * i / k_rate)));
        EXPECT_LT(worst, 1e-5);
        EXPECT_EQ(m.music_playing(), c.passes == 0);
        if (c.passes) {
            EXPECT_LT(rms(out, k_ch, ms(end), ms(total)), 1e-6);
        }
    }
}

TEST(MixerMusic, SampledFormatsPlayAtTheirOwnPitchAndLength) {
    fixtures::TempDir dir;
    struct Case {
        const char* name;
        int format;
        int rate;
        int channels;
        double tolerance;  // Vorbis is lossy
    };
    const Case cases[] = {
        {"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 0.005},
        {"b.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 22050, 1, 0.005},
        {"c.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 32000, 2, 0.03},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(c.name);
        // Longer than what is decoded at load: most of it streams.
        ASSERT_TRUE(fixtures::write_sound(path, c.format, c.rate, c.channels,
                                          fixtures::sine(1000, 1.5, c.rate, c.channels)));
        Mixer m(k_rate, k_ch);
        Handle h = m.load_music(path);
        ASSERT_NE(h, 0u) << tavrel::last_error();
        m.play_music(h, 0);
        auto out = render(m, ms(1600));
        EXPECT_NEAR(rms(out, k_ch, ms(20), ms(1480)), 0.5 / std::sqrt(2.0), c.tolerance);
        EXPECT_NEAR(rms(out, k_ch, ms(20), ms(1480), 1), 0.5 / std::sqrt(2.0), c.tolerance);
        EXPECT_LT(rms(out, k_ch, ms(1520), ms(1600)), 1e-3);
        EXPECT_FALSE(m.music_playing());
        int crossings = 0;
        for (std::size_t i = ms(100); i < ms(1400); ++i)
            if ((out[(i - 1) * k_ch] < 0) != (out[i * k_ch] < 0)) ++crossings;
        EXPECT_NEAR(crossings, 2600, 2);
    }
}

TEST(MixerMusic, FadeInRisesAndFadeOutFallsThenStops) {
    fixtures::TempDir dir;
    Mixer m(k_rate, k_ch);
    Handle h = music_from(m, dir, fixtures::sine(1000, 3.0, k_rate));
    const double full = 0.5 / std::sqrt(2.0);
    ASSERT_EQ(m.fade_in_music(h, -1, 1000), 0);
    auto in = render(m, ms(1200));
    for (double t : {100.0, 300.0, 500.0, 700.0, 900.0})
        EXPECT_NEAR(rms(in, k_ch, ms(t - 10), ms(t + 10)), full * t / 1000, 0.01) << t;
    EXPECT_NEAR(rms(in, k_ch, ms(1050), ms(1200)), full, 0.005);

    ASSERT_EQ(m.fade_out_music(500), 1);
    auto out = render(m, ms(400));
    EXPECT_TRUE(m.music_playing());  // still fading
    for (double t : {100.0, 250.0, 350.0})
        EXPECT_NEAR(rms(out, k_ch, ms(t - 10), ms(t + 10)), full * (1 - t / 500), 0.01) << t;
    out = render(m, ms(200));
    EXPECT_FALSE(m.music_playing());
    EXPECT_LT(rms(out, k_ch, ms(101), ms(200)), 1e-6);
    EXPECT_EQ(m.fade_out_music(500), 0);  // nothing left to fade
}

TEST(MixerMusic, FadeOutDuringFadeInStartsFromTheCurrentLevel) {
    fixtures::TempDir dir;
    Mixer m(k_rate, k_ch);
    Handle h = music_from(m, dir, fixtures::sine(1000, 3.0, k_rate));
    m.fade_in_music(h, -1, 1000);
    auto a = render(m, ms(500));
    m.fade_out_music(1000);
    auto b = render(m, ms(100));
    // No jump up to full level: the fade-out starts at the fade-in's half level.
    EXPECT_NEAR(rms(b, k_ch, 0, ms(20)), rms(a, k_ch, ms(480), ms(500)), 0.01);
}

TEST(MixerMusic, PauseHoldsThePositionAndResumeGoesOnFromIt) {
    fixtures::TempDir dir;
    Mixer m(k_rate, k_ch);
    // A slow rising line: the level says where in the piece we are.
    std::vector<float> line(4 * k_rate);
    for (std::size_t i = 0; i < line.size(); ++i) line[i] = 0.8f * i / line.size();
    Handle h = music_from(m, dir, line);
    m.play_music(h, 0);
    auto before = render(m, ms(1000));
    m.pause_music();
    EXPECT_TRUE(m.music_paused());
    EXPECT_TRUE(m.music_playing());
    auto paused = render(m, ms(500));
    EXPECT_LT(rms(paused, k_ch, m.ramp_frames() + 1, ms(500)), 1e-6);  // silent while paused
    m.resume_music();
    EXPECT_FALSE(m.music_paused());
    auto after = render(m, ms(100));
    // After the resume ramp the piece is where it was paused (give or take the two
    // ramps of a few ms), not 0.5 s further on.
    const float at_pause = before[(ms(1000) - 1) * k_ch];
    const float resumed = after[(m.ramp_frames() + 1) * k_ch];
    const float ramp_worth = 0.8f * 2 * m.ramp_frames() / line.size() + 1e-4f;
    EXPECT_NEAR(resumed, at_pause + ramp_worth / 2, ramp_worth);
    // Pausing is smooth too.
    EXPECT_LT(fixtures::max_step(paused, k_ch, 0, ms(20)), 0.2 / m.ramp_frames() * 1.5);
}

TEST(MixerMusic, QueriesReflectEachCallAtOnce) {
    fixtures::TempDir dir;
    Mixer m(k_rate, k_ch);
    Handle h = music_from(m, dir, fixtures::sine(500, 1.0, k_rate));
    EXPECT_FALSE(m.music_playing());
    m.pause_music();  // nothing plays: nothing to pause
    EXPECT_FALSE(m.music_paused());
    m.play_music(h, -1);
    EXPECT_TRUE(m.music_playing());
    m.pause_music();
    EXPECT_TRUE(m.music_paused());
    m.play_music(h, -1);  // starting a piece clears the pause
    EXPECT_FALSE(m.music_paused());
    m.pause_music();
    m.halt_music();
    EXPECT_FALSE(m.music_playing());
    EXPECT_FALSE(m.music_paused());
    m.play_music(h, -1);
    m.free_music(h);  // freeing stops it first
    EXPECT_FALSE(m.music_playing());
    EXPECT_EQ(m.play_music(h, -1), -1);
    EXPECT_EQ(m.play_music(0, -1), -1);
    m.free_music(0);
    auto out = render(m, ms(50));
    EXPECT_LT(rms(out, k_ch, m.ramp_frames() + 1, ms(50)), 1e-6);
}

TEST(MixerMusic, ANewPlayStartsAtTheTopEvenIfHaltedBeforeItWasHeard) {
    fixtures::TempDir dir;
    Mixer m(k_rate, k_ch);
    // A rising line: the level says where in the piece we are.
    std::vector<float> line(4 * k_rate);
    for (std::size_t i = 0; i < line.size(); ++i) line[i] = 0.8f * i / line.size();
    Handle h = music_from(m, dir, line);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        m.play_music(h, 0);
        m.halt_music();  // before the audio thread read anything; its ramp went to the tail
        m.play_music(h, 0);
        auto out = render(m, ms(20));
        const std::size_t at = m.ramp_frames() + 10;  // past the tail of the halt
        EXPECT_NEAR(out[at * k_ch], line[at], 1e-6);
        m.halt_music();
        render(m, ms(20));
    }
}

// A piece whose start() checks that the audio thread can render meanwhile: a new
// play must not hold anything the renderer needs while the piece goes back to its
// top.
class StartProbe final : public tavrel::MusicStream {
  public:
    StartProbe(Mixer& m, int& starts, bool& blocked)
        : m_mixer(m), m_starts(starts), m_blocked(blocked) {}
    std::size_t read(float* out, std::size_t frames) override {
        std::fill(out, out + frames * 2, 0.1f);
        return frames;
    }
    void start(int) override {
        ++m_starts;
        m_render = std::async(std::launch::async, [this] {
            std::vector<float> out(64 * k_ch);
            m_mixer.render(out.data(), 64);
        });
        // A generous limit: the render takes microseconds unless it is blocked.
        if (m_render.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            m_blocked = true;
    }
    ~StartProbe() override {
        if (m_render.valid()) m_render.wait();
    }

  private:
    Mixer& m_mixer;
    int& m_starts;
    bool& m_blocked;
    std::future<void> m_render;
};

TEST(MixerMusic, StartingAPieceLeavesTheAudioThreadFree) {
    Mixer m(k_rate, k_ch);
    int starts = 0;
    bool blocked = false;
    auto open = [&] { return std::make_unique<StartProbe>(m, starts, blocked); };
    Handle h = m.add_music(open(), open);
    ASSERT_EQ(m.play_music(h, -1), 0);
    render(m, 256);
    // The audio thread still holds the first copy: another is opened and started.
    ASSERT_EQ(m.fade_in_music(h, -1, 100), 0);
    EXPECT_EQ(starts, 2);
    EXPECT_FALSE(blocked);
    EXPECT_TRUE(m.music_playing());
    m.free_music(h);
}

// Whether another caller can get through a call on the mixer while this thread is
// inside it: false when the call holds the mixer's lock. A call that did not get
// through is kept in `pending`, to end once the lock is let go.
bool others_get_through(Mixer& m, std::vector<std::future<void>>& pending) {
    pending.push_back(std::async(std::launch::async, [&m] { m.music_playing(); }));
    // A generous limit: the call takes microseconds unless it is blocked.
    return pending.back().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

// A piece that checks, while it is opened, started and moved, that other callers
// are not held up: opening another copy reads and parses the file.
class OpenProbe final : public tavrel::MusicStream {
  public:
    OpenProbe(Mixer& m, int& blocked, std::vector<std::future<void>>& pending)
        : m_mixer(m), m_blocked(blocked), m_pending(pending) {}
    std::size_t read(float* out, std::size_t frames) override {
        std::fill(out, out + frames * 2, 0.1f);
        return frames;
    }
    void start(int) override { check(); }
    bool seek(double) override { return check(), true; }
    // Once blocked, not again: each wait takes the whole limit.
    void check() { m_blocked += m_blocked > 0 || others_get_through(m_mixer, m_pending) ? 0 : 1; }

  private:
    Mixer& m_mixer;
    int& m_blocked;
    std::vector<std::future<void>>& m_pending;
};

TEST(MixerMusic, OpeningStartingAndMovingACopyHoldNoLock) {
    Mixer m(k_rate, k_ch);
    std::vector<std::future<void>> pending;  // ended before the mixer goes
    int blocked = 0, opened = 0;
    auto open = [&] {
        ++opened;
        if (opened > 1 && blocked == 0 && !others_get_through(m, pending)) ++blocked;
        return std::make_unique<OpenProbe>(m, blocked, pending);
    };
    Handle h = m.add_music(open(), open);
    // Nothing renders, so no copy comes back: each call opens another.
    ASSERT_EQ(m.play_music(h, -1), 0);
    ASSERT_EQ(m.fade_in_music(h, -1, 100, 1.0), 0);
    ASSERT_EQ(m.set_music_position(2.0), 0);
    ASSERT_EQ(m.rewind_music(), 0);
    EXPECT_EQ(opened, 4);
    EXPECT_EQ(blocked, 0);
    EXPECT_TRUE(m.music_playing());
    m.halt_music();
    render(m, 256);
    m.free_music(h);
    for (auto& call : pending) call.wait();
}

// A piece that notes which threads read it.
class ReaderProbe final : public tavrel::MusicStream {
  public:
    explicit ReaderProbe(std::atomic<bool>& off_thread) : m_off_thread(off_thread) {}
    void start(int) override {}
    std::size_t read(float* out, std::size_t frames) override {
        if (std::this_thread::get_id() != s_audio_thread) m_off_thread = true;
        std::fill(out, out + frames * 2, 0.25f);
        return frames;
    }
    static inline std::thread::id s_audio_thread;

  private:
    std::atomic<bool>& m_off_thread;
};

// Cuts are ramped out by the audio thread from the live voice: no call on the
// caller's side reads music or mixes a channel, whatever it stops.
TEST(MixerThreads, OnlyTheAudioThreadRendersCutsIncluded) {
    Mixer m(k_rate, k_ch);
    std::atomic<bool> off_thread{false};
    auto open = [&] { return std::make_unique<ReaderProbe>(off_thread); };
    Handle music = m.add_music(open(), open);
    m.allocate_channels(64);
    std::atomic<bool> stop{false};
    std::atomic<int> renders{0};
    std::thread audio([&] {
        ReaderProbe::s_audio_thread = std::this_thread::get_id();
        std::vector<float> out(256 * k_ch);
        while (!stop) {
            m.render(out.data(), 256);
            ++renders;
        }
    });
    auto settle = [&] {
        for (int seen = renders.load(); renders.load() < seen + 2;) std::this_thread::yield();
    };
    for (int round = 0; round < 20; ++round) {
        Handle chunk = add_level(m, 0.01f, 48000);
        for (int c = 0; c < 64; ++c) m.play_channel(c, chunk, -1, -1);
        ASSERT_EQ(m.play_music(music, -1), 0);
        settle();
        m.fade_out_music(round % 2 ? 0 : 5);
        m.halt_channel(round % 3 ? -1 : 5);
        m.play_music(music, -1);
        m.halt_music();
        m.free_chunk(chunk);
        settle();
    }
    m.free_music(music);
    stop = true;
    audio.join();
    EXPECT_FALSE(off_thread.load());
}

TEST(MixerMusic, VolumeIsClampedAndChangesSmoothly) {
    fixtures::TempDir dir;
    Mixer m(k_rate, k_ch);
    Handle h = music_from(m, dir, fixtures::sine(200, 2.0, k_rate));
    EXPECT_EQ(m.volume_music(128), 128);
    m.play_music(h, -1);
    auto loud = render(m, ms(200));
    EXPECT_EQ(m.volume_music(32), 128);
    auto quiet = render(m, ms(200));
    EXPECT_NEAR(rms(quiet, k_ch, ms(20), ms(200)) / rms(loud, k_ch, ms(20), ms(200)), 0.25, 0.005);
    // The tone itself moves by up to 0.013 per frame; a jump to the new level would
    // be up to 0.375.
    EXPECT_LT(fixtures::max_step(quiet, k_ch, 0, ms(20)), 0.02);
    EXPECT_EQ(m.volume_music(500), 32);
    EXPECT_EQ(m.volume_music(-1), 128);
    EXPECT_EQ(m.volume_music(-1), 128);
}

TEST(MixerMusic, HaltingEndsWithARampNotAClick) {
    fixtures::TempDir dir;
    Mixer m(k_rate, k_ch);
    Handle h = music_from(m, dir, fixtures::level(0.8f, k_rate, 1));
    m.play_music(h, -1);
    render(m, ms(10));
    m.halt_music();
    auto out = render(m, ms(20));
    EXPECT_GT(out[0], 0.7f);  // the tail starts where the music was
    EXPECT_LT(fixtures::max_step(out, k_ch, 0, ms(20)), 0.8 / m.ramp_frames() * 1.5);
    EXPECT_EQ(out[ms(19) * k_ch], 0.0f);
}

TEST(MixerMusic, SpcWithATaggedLengthPlaysOnAt32kHz) {
    // A tagged length makes libgme fade at that time, and its fade divides by zero
    // below 40960 Hz; the mixer must neither crash nor stop there.
    Mixer m(32000, k_ch);
    std::vector<std::uint8_t> spc = fixtures::make_spc("002", "01000");
    Handle h = m.load_music(spc.data(), spc.size());
    ASSERT_NE(h, 0u) << tavrel::last_error();
    ASSERT_EQ(m.play_music(h, -1), 0);
    std::vector<float> out(5 * 32000 * k_ch);
    m.render(out.data(), out.size() / k_ch);
    const double early = rms(out, k_ch, 16000, 32000);
    const double late = rms(out, k_ch, 4 * 32000, 5 * 32000);
    EXPECT_GT(early, 0.05);
    EXPECT_NEAR(late, early, early * 0.05);
    EXPECT_TRUE(m.music_playing());
    // 1000 Hz square: 2 zero crossings per ms.
    int crossings = 0;
    for (std::size_t i = 4 * 32000 + 1; i < 5 * 32000; ++i)
        if ((out[(i - 1) * k_ch] < 0) != (out[i * k_ch] < 0)) ++crossings;
    EXPECT_NEAR(crossings, 2000, 20);
}

TEST(MixerMusic, SpcKeepsItsPitchAtEveryRate) {
    // The test tune is a 1000 Hz square; libgme alone plays it at 1002.25 Hz at
    // 44100 Hz output.
    const std::vector<std::uint8_t> spc = fixtures::make_spc();
    for (int rate : {22050, 32000, 44100, 48000}) {
        SCOPED_TRACE(rate);
        Mixer m(rate, k_ch);
        m.play_music(m.load_music(spc.data(), spc.size()), -1);
        std::vector<float> out(static_cast<std::size_t>(5 * rate * k_ch));
        m.render(out.data(), out.size() / k_ch);
        int crossings = 0;
        for (std::size_t i = rate + 1; i < out.size() / k_ch; ++i)
            if ((out[(i - 1) * k_ch] < 0) != (out[i * k_ch] < 0)) ++crossings;
        EXPECT_NEAR(crossings, 8000, 2);
    }
}

TEST(MixerMusic, SpcIsRecognisedByContentAtTheUsualRate) {
    fixtures::TempDir dir;
    std::string path = dir.file("tune.ogg");  // the name is misleading on purpose
    fixtures::write_bytes(path, fixtures::make_spc());
    Mixer m(44100, k_ch);
    Handle h = m.load_music(path);
    ASSERT_NE(h, 0u) << tavrel::last_error();
    m.play_music(h, -1);
    std::vector<float> out(44100 * k_ch);
    m.render(out.data(), 44100);
    EXPECT_GT(rms(out, k_ch, 22050, 44100), 0.05);
}

// ---------------------------------------------------------------------------
// Streaming: sound files are decoded while they play, not at load
// ---------------------------------------------------------------------------

TEST(MixerStreaming, LongFilePlaysWithoutBeingDecodedWhole) {
    // 15 minutes: decoded whole at 48 kHz stereo float it would take 345 MB.
    fixtures::TempDir dir;
    const std::string path = dir.file("long.flac");
    ASSERT_TRUE(fixtures::write_sound(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 8000, 1,
                                      fixtures::sine(250, 15 * 60, 8000)));
    Mixer m(k_rate, k_ch);
    const std::size_t before = fixtures::heap_in_use();
    Handle h = m.load_music(path);
    ASSERT_NE(h, 0u) << tavrel::last_error();
    ASSERT_EQ(m.play_music(h, 0), 0);
    auto out = render(m, ms(3000));
    EXPECT_LT(fixtures::heap_in_use() - std::min(before, fixtures::heap_in_use()), 16u << 20);
    // It plays on past what was decoded at load, at its own pitch and level.
    EXPECT_NEAR(rms(out, k_ch, ms(100), ms(3000)), 0.5 / std::sqrt(2.0), 0.005);
    int crossings = 0;
    for (std::size_t i = ms(1000) + 1; i < ms(3000); ++i)
        if ((out[(i - 1) * k_ch] < 0) != (out[i * k_ch] < 0)) ++crossings;
    EXPECT_NEAR(crossings, 1000, 2);
    EXPECT_TRUE(m.music_playing());
    m.free_music(h);  // while the decoder runs
}

TEST(MixerStreaming, UnderrunPlaysSilenceAndLosesNothing) {
    // 3 s at a constant level, at the output rate: every frame of sound is a frame
    // of the file. The decoder may read the first 0.8 s only, until the gate opens.
    fixtures::TempDir dir;
    const std::string path = dir.file("song.wav");
    const std::size_t frames = 3 * k_rate;
    ASSERT_TRUE(fixtures::write_sound(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, k_rate, 1,
                                      fixtures::level(0.5f, frames, 1)));
    std::vector<std::uint8_t> bytes = fixtures::read_bytes(path);
    const std::int64_t header = static_cast<std::int64_t>(bytes.size() - frames * 2);
    auto gated = std::make_unique<fixtures::GatedSource>(std::move(bytes), header + 2 * ms(800));
    fixtures::GatedSource& gate = *gated;
    auto stream = tavrel::open_streamed_music(std::move(gated), k_rate, tavrel::Timing::realtime);
    ASSERT_TRUE(stream) << tavrel::last_error();
    ASSERT_TRUE(gate.wait_until_stalled());

    Mixer m(k_rate, k_ch);
    Handle h = m.add_music(std::move(stream));
    ASSERT_EQ(m.play_music(h, 0), 0);
    std::size_t sound = 0;
    auto count_sound = [&](const std::vector<float>& out) {
        for (std::size_t i = 0; i < out.size(); i += k_ch) sound += out[i] > 0.25f;
    };
    auto first = render(m, ms(1500));
    count_sound(first);
    EXPECT_NEAR(rms(first, k_ch, 0, ms(790)), 0.5, 1e-3);
    EXPECT_LT(rms(first, k_ch, ms(800), ms(1500)), 1e-6);  // silence, not the end
    EXPECT_TRUE(m.music_playing());

    // Once the data comes the piece goes on where it stopped and ends in full.
    gate.open_all();
    for (int i = 0; i < 6000 && m.music_playing(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count_sound(render(m, ms(10)));
    }
    EXPECT_FALSE(m.music_playing());
    EXPECT_EQ(sound, frames);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Threads: one thread renders as the audio thread would while another loads,
// plays, cuts and frees. Under ThreadSanitizer this finds unguarded sharing; in
// any build a chunk or piece freed under the renderer's feet shows up as garbage
// or a crash.
// ---------------------------------------------------------------------------
TEST(MixerThreads, CallsWhileTheAudioThreadRenders) {
    fixtures::TempDir dir;
    Mixer m(k_rate, k_ch);
    std::string wav = dir.file("fx.wav");
    ASSERT_TRUE(fixtures::write_sound(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1,
                                      fixtures::sine(600, 0.05, 22050)));
    const std::vector<std::uint8_t> spc = fixtures::make_spc();
    std::string song = dir.file("song.flac");
    ASSERT_TRUE(fixtures::write_sound(song, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 2,
                                      fixtures::sine(300, 1.5, 44100, 2)));
    std::atomic<bool> stop{false};
    std::atomic<bool> bad_sample{false};
    std::thread audio([&] {
        std::vector<float> out(512 * k_ch);
        while (!stop.load()) {
            m.render(out.data(), 512);
            for (float s : out)
                if (!(s >= -1.0f && s <= 1.0f)) bad_sample = true;
        }
    });
    m.allocate_channels(32);
    m.reserve_channels(4);
    Handle music = 0;
    for (int round = 0; round < 60; ++round) {
        Handle a = m.load_chunk(wav);
        Handle b = add_level(m, 0.01f, 4000);
        ASSERT_NE(a, 0u);
        for (int i = 0; i < 8; ++i) m.play_channel(-1, i % 2 ? a : b, i % 3 - 1, i * 7, 40 + i);
        m.play_channel(round % 4, a, -1, -1);
        if (round % 5 == 0) {
            m.halt_music();
            m.free_music(music);
            // Chip music and streamed music by turns.
            music = round % 10 ? m.load_music(spc.data(), spc.size()) : m.load_music(song);
            ASSERT_NE(music, 0u);
            m.fade_in_music(music, -1, 30);
        }
        if (round % 5 == 3) m.play_music(music, 2);  // rewinds a piece that played
        m.volume_music(round * 2);
        m.channel_volume(-1, round * 2);
        m.pause_channel(round % 8);
        if (round % 4 == 0) m.resume_channel(-1);
        m.set_panning(round % 8, round * 4, 255);
        m.set_position(Mixer::k_post, round * 6, round);
        if (round % 3 == 0) m.pause_music();
        if (round % 3 == 1) m.resume_music();
        if (round % 7 == 0) m.fade_out_music(20);
        m.free_chunk(a);
        if (round % 2) m.halt_channel(-1);
        m.allocate_channels(round % 2 ? 16 : 32);
        m.free_chunk(b);
        (void)m.music_playing();
        (void)m.music_paused();
    }
    m.free_music(music);
    stop = true;
    audio.join();
    EXPECT_FALSE(bad_sample.load());
    for (int c = 0; c < 32; ++c) EXPECT_FALSE(m.channel_playing(c)) << c;  // all chunks freed
}

// ---------------------------------------------------------------------------
// Calls while nobody renders (a device that stopped calling back): settings are
// kept however often they are set; events that no longer fit fail at once and
// change nothing, and every call reported done is done once rendering resumes.
// ---------------------------------------------------------------------------

// Music that plays silence for ever and goes wherever it is asked.
class Silence final : public tavrel::MusicStream {
  public:
    void start(int) override {}
    std::size_t read(float* out, std::size_t frames) override {
        std::fill(out, out + frames * 2, 0.0f);
        return frames;
    }
    bool seek(double) override { return true; }
};

Handle add_silence(Mixer& m) {
    auto open = [] { return std::make_unique<Silence>(); };
    return m.add_music(open(), open);
}

TEST(MixerCommands, SettingsNeverFillTheRing) {
    Mixer m(k_rate, k_ch);
    m.allocate_channels(Mixer::k_max_channels);
    const Handle h = add_level(m, 0.5f, ms(100));
    ASSERT_EQ(m.play_channel(0, h, -1, -1), 0);
    ASSERT_EQ(m.play_channel(2, h, -1, -1), 2);
    ASSERT_EQ(m.play_music(add_silence(m), -1), 0);
    // Settings of every channel at once: one command each would be 4096.
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(m.channel_volume(-1, i), i == 0 ? 128 : i - 1);
        m.pause_channel(-1);
        ASSERT_EQ(m.paused(-1), 2);
        m.resume_channel(-1);
    }
    // Far more settings than the ring has slots, even at one command each.
    for (int i = 0; i < 20000; ++i) {
        ASSERT_EQ(m.channel_volume(0, i % 128), i == 0 ? 15 : (i - 1) % 128);
        m.pause_channel(0);
        ASSERT_EQ(m.paused(0), 1);
        m.resume_channel(0);
        ASSERT_TRUE(m.set_panning(0, 255, i % 256));
        ASSERT_TRUE(m.set_position(2 + i % 4094, i % 360, i % 256));
        ASSERT_TRUE(m.set_distance(Mixer::k_post, i % 256));
        m.volume_music(i % 128);
        m.pause_music();
        m.resume_music();
    }
    m.channel_volume(-1, 64);
    m.set_panning(0, 255, 0);
    m.set_distance(Mixer::k_post, 0);
    m.halt_channel(2);
    // Events still fit, and the last of every setting is what plays.
    ASSERT_EQ(m.play_channel(1, h, -1, -1), 1);
    const auto out = render(m, ms(100));
    EXPECT_NEAR(rms(out, k_ch, ms(10), ms(100), 0), 0.5, 1e-3);   // both at half volume
    EXPECT_NEAR(rms(out, k_ch, ms(10), ms(100), 1), 0.25, 1e-3);  // channel 0 panned left
    EXPECT_FALSE(m.music_paused());
    EXPECT_EQ(m.volume_music(-1), 19999 % 128);
}

// A callback applies a bounded number of commands; settings published after a play
// still waiting belong to that play, not to the one it will replace.
TEST(MixerCommands, SettingsOfAPlayStillWaitingLeaveTheOneBeforeIt) {
    Mixer m(k_rate, k_ch, tavrel::Timing::realtime);
    const Handle loud = add_level(m, 0.5f, ms(100)), quiet = add_level(m, 0.01f, ms(100));
    ASSERT_EQ(m.play_channel(0, loud, -1, -1), 0);
    render(m, ms(10));
    m.pause_channel(0);
    render(m, ms(10));  // paused: silent from here
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(m.play_channel(1, quiet, -1, -1), 1);
    ASSERT_EQ(m.play_channel(0, loud, -1, -1), 0);  // not paused, but not reached yet
    auto out = render(m, ms(20));
    EXPECT_LT(rms(out, k_ch, ms(5), ms(20)), 0.02);
    out = render(m, ms(20));  // now it is
    EXPECT_NEAR(rms(out, k_ch, ms(10), ms(20)), 0.51, 1e-3);
}

TEST(MixerCommands, EventsThatDoNotFitFailAtOnceAndChangeNothing) {
    Mixer m(k_rate, k_ch);
    m.allocate_channels(4);
    const Handle quiet = add_level(m, 0.25f, ms(100)), loud = add_level(m, 0.5f, ms(100));
    const Handle music = add_silence(m);
    ASSERT_EQ(m.play_music(music, -1), 0);
    ASSERT_TRUE(m.group_channel(0, 3));
    // Plays until one does not fit: it fails at once, and the last that did stays.
    int sent = 0;
    Handle last = 0;
    for (;;) {
        const Handle h = sent % 2 ? loud : quiet;
        if (m.play_channel(0, h, -1, -1) != 0) break;
        last = h;
        ASSERT_LT(++sent, 1 << 20) << "the ring never fills";
    }
    EXPECT_GT(sent, 1000);
    EXPECT_NE(tavrel::last_error(), "");
    EXPECT_EQ(m.channel_chunk(0), last);
    // Every event now fails with its failure value, and the view does not claim it.
    EXPECT_EQ(m.play_channel(-1, quiet, -1, -1), -1);
    EXPECT_EQ(m.playing(-1), 1);
    EXPECT_EQ(m.halt_channel(0), -1);
    EXPECT_EQ(m.halt_channel(-1), -1);
    EXPECT_TRUE(m.channel_playing(0));
    EXPECT_EQ(m.halt_group(3), -1);
    EXPECT_EQ(m.fade_out_group(3, 100), 0);
    EXPECT_EQ(m.fade_out_channel(0, 100), 0);
    EXPECT_EQ(m.fading_channel(0), 0);
    EXPECT_EQ(m.expire_channel(0, 10), 0);
    EXPECT_EQ(m.allocate_channels(2), 4);
    m.free_chunk(last);
    EXPECT_EQ(m.volume_chunk(last, -1), 128);  // still there
    EXPECT_EQ(m.halt_music(), -1);
    EXPECT_EQ(m.fade_out_music(100), 0);
    EXPECT_EQ(m.fading_music(), 0);
    EXPECT_EQ(m.set_music_position(1.0), -1);
    EXPECT_EQ(m.play_music(music, 1), -1);
    m.free_music(music);
    EXPECT_TRUE(m.music_playing());
    // Settings still go through.
    EXPECT_EQ(m.channel_volume(0, 64), 128);
    // Rendering takes them all: the last play reported sounds, at the volume set,
    // and calls go through again.
    auto out = render(m, ms(50));
    EXPECT_NEAR(rms(out, k_ch, ms(10), ms(50)), (last == loud ? 0.5 : 0.25) / 2, 1e-3);
    EXPECT_EQ(m.halt_channel(0), 0);
    m.free_music(music);  // kept when it could not be freed; it goes now
    out = render(m, ms(50));
    EXPECT_LT(rms(out, k_ch, ms(10), ms(50)), 1e-6);
    EXPECT_FALSE(m.music_playing());
}

}  // namespace

namespace {

// MIDI goes to the FM player, recognised by content and rendered with the bank in
// force.
TEST(MixerMusic, MidiIsRecognisedByContentAndPlayedWithTheBank) {
    const std::vector<std::uint8_t> smf = fixtures::make_smf();
    ASSERT_TRUE(tavrel::fm::is_midi_data(smf.data(), smf.size()));
    const std::vector<std::uint8_t> bank_bytes = fixtures::make_op2_bank();
    auto bank = tavrel::fm::load_op2_bank(bank_bytes.data(), bank_bytes.size());
    ASSERT_TRUE(bank);
    fixtures::TempDir dir;
    std::string path = dir.file("piece.ogg");  // the name is misleading on purpose
    fixtures::write_bytes(path, smf);
    Mixer m(k_rate, k_ch);
    m.set_fm_bank(bank);
    Handle h = m.load_music(path);
    ASSERT_NE(h, 0u) << tavrel::last_error();
    ASSERT_EQ(m.play_music(h, 0), 0);
    auto out = render(m, ms(800));
    EXPECT_GT(rms(out, k_ch, ms(100), ms(800)), 0.001);
}

// A piece with a loop marker loops from the marker, but a new play of it starts
// at the top. Here the sound lies before the marker and the loop region is silent,
// so a replay that went to the marker would be silent.
TEST(MixerMusic, ReplayingAMidiWithALoopMarkerStartsAtTheTop) {
    const std::vector<std::uint8_t> track = {0x00, 0xC0, 0x00,           // program 0
                                             0x00, 0x90, 69,   100,      // A4 on
                                             0x83, 0x60, 0x80, 69,   0,  // 480 ticks: off
                                             0x00, 0xFF, 0x06, 9,    'l', 'o', 'o',
                                             'p',  'S',  't',  'a',  'r', 't',  // loop start
                                             0x83, 0x60, 0xFF, 0x2F, 0x00};     // 480 ticks: end
    std::vector<std::uint8_t> smf = {
        'M', 'T',  'h',  'd', 0,   0,   0,   6, 0, 0, 0,
        1,   0x01, 0xE0, 'M', 'T', 'r', 'k', 0, 0, 0, static_cast<std::uint8_t>(track.size())};
    smf.insert(smf.end(), track.begin(), track.end());
    fixtures::TempDir dir;
    const std::string path = dir.file("looped.mid");
    fixtures::write_bytes(path, smf);

    Mixer m(k_rate, k_ch);
    Handle h = m.load_music(path);
    ASSERT_NE(h, 0u) << tavrel::last_error();
    ASSERT_EQ(m.play_music(h, 0), 0);
    auto first = render(m, ms(1300));
    ASSERT_FALSE(m.music_playing()) << "one pass lasts one second";
    const double first_level = rms(first, k_ch, ms(50), ms(400));
    ASSERT_GT(first_level, 0.001);

    ASSERT_EQ(m.play_music(h, 0), 0);
    auto again = render(m, ms(400));
    EXPECT_NEAR(rms(again, k_ch, ms(50), ms(400)), first_level, first_level * 0.1);
}

}  // namespace

namespace {

// A new play of a piece heard before starts from a silent chip: nothing of the last
// play's notes rings on into the opening second of silence.
TEST(MixerMusic, ReplayingAMidiBringsNothingOfTheLastPlayBack) {
    // One second of silence, then A4 held for nine seconds (120 bpm, 480 ticks).
    const std::vector<std::uint8_t> track = {0x00, 0xC0, 0x00,            // program 0
                                             0x87, 0x40, 0x90, 69,  100,  // 1 s: A4 on
                                             0xC3, 0x40, 0x80, 69,  0,    // 9 s: off
                                             0x00, 0xFF, 0x2F, 0x00};
    const std::vector<std::uint8_t> smf = fixtures::smf_of(track);
    const std::vector<std::uint8_t> bank_bytes = fixtures::make_op2_bank();
    Mixer m(k_rate, k_ch);
    m.set_fm_bank(tavrel::fm::load_op2_bank(bank_bytes.data(), bank_bytes.size()));
    Handle h = m.load_music(smf.data(), smf.size());
    ASSERT_NE(h, 0u) << tavrel::last_error();
    ASSERT_EQ(m.play_music(h, -1), 0);
    auto first = render(m, ms(2000));
    ASSERT_LT(rms(first, k_ch, 0, ms(900)), 1e-4);
    ASSERT_GT(rms(first, k_ch, ms(1500), ms(2000)), 0.01);  // the note sounds
    ASSERT_EQ(m.fade_out_music(100), 1);
    render(m, ms(300));
    ASSERT_FALSE(m.music_playing());

    ASSERT_EQ(m.play_music(h, -1), 0);
    auto again = render(m, ms(100));
    EXPECT_LT(rms(again, k_ch, 0, ms(100)), 1e-4);
}

}  // namespace
