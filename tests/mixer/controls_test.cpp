// The mixer's finer controls rendered offline and judged from the output: channel
// and chunk volumes, pause, expiry, channel fades, groups, positional effects, and
// moving music to a position.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/mixer.h"
#include "fixtures.h"
#include "offline.h"
#include "util/error.h"

namespace {

using fixtures::rms;
using tavrel::Handle;
using tavrel::Mixer;

using offline::k_ch;
using offline::k_rate;
using offline::ms;
using offline::render;

// A stereo chunk at a constant level on each side.
Handle add_level(Mixer& m, float left, float right, std::size_t frames) {
    std::vector<float> pcm(frames * k_ch);
    for (std::size_t i = 0; i < frames; ++i) {
        pcm[i * 2] = left;
        pcm[i * 2 + 1] = right;
    }
    return m.add_chunk(std::move(pcm));
}

// Mean level of one side over [from, to).
double level(const std::vector<float>& out, std::size_t from, std::size_t to, int side = 0) {
    return rms(out, k_ch, from, to, side);
}

// ---------------------------------------------------------------------------
// Volumes
// ---------------------------------------------------------------------------

TEST(MixerControls, LoudnessIsChannelTimesChunkTimesPlayVolume) {
    struct Case {
        int channel, chunk, play;
    };
    const Case cases[] = {{128, 128, 128}, {64, 128, 128}, {128, 32, 128},
                          {64, 64, 64},    {0, 128, 128},  {128, 128, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channel << " " << c.chunk << " " << c.play);
        Mixer m(k_rate, k_ch);
        const Handle h = add_level(m, 0.5f, 0.5f, ms(200));
        EXPECT_EQ(m.channel_volume(3, c.channel), 128);
        EXPECT_EQ(m.volume_chunk(h, c.chunk), 128);
        ASSERT_EQ(m.play_channel(3, h, 0, -1, c.play), 3);
        const auto out = render(m, ms(150));
        EXPECT_NEAR(level(out, ms(20), ms(150)),
                    0.5 * c.channel * c.chunk * c.play / (128.0 * 128 * 128), 1e-4);
    }
}

TEST(MixerControls, VolumeQueriesAndEveryChannelAtOnce) {
    Mixer m(k_rate, k_ch);
    m.allocate_channels(4);
    EXPECT_EQ(m.channel_volume(1, 40), 128);
    EXPECT_EQ(m.channel_volume(1, -1), 40);  // only asks
    EXPECT_EQ(m.channel_volume(1, 500), 40);
    EXPECT_EQ(m.channel_volume(1, -1), 128);  // clamped
    m.channel_volume(2, 0);
    EXPECT_EQ(m.channel_volume(-1, -1), (128 + 128 + 0 + 128) / 4);  // the average
    EXPECT_EQ(m.channel_volume(-1, 32), 96);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(m.channel_volume(c, -1), 32);
    // A channel that does not exist: 0, and nothing changes.
    EXPECT_EQ(m.channel_volume(4, 64), 0);
    EXPECT_EQ(m.channel_volume(-7, 64), 0);
    EXPECT_EQ(m.channel_volume(-1, -1), 32);
    EXPECT_EQ(m.volume_chunk(12345, 64), -1);  // stale handle
    // Channels that come back after shrinking start at full volume.
    m.allocate_channels(2);
    m.allocate_channels(4);
    EXPECT_EQ(m.channel_volume(3, -1), 128);
    EXPECT_EQ(m.channel_volume(1, -1), 32);
}

TEST(MixerControls, AVolumeChangeWhilePlayingMovesWithoutAJump) {
    Mixer m(k_rate, k_ch);
    const Handle h = add_level(m, 0.8f, 0.8f, ms(500));
    m.play_channel(0, h, 0, -1);
    render(m, ms(50));
    m.channel_volume(0, 16);
    const auto out = render(m, ms(50));
    EXPECT_NEAR(level(out, ms(20), ms(50)), 0.1, 1e-4);
    EXPECT_LT(fixtures::max_step(out, k_ch, 0, ms(20)), 0.7 / m.ramp_frames() * 1.5);
}

// ---------------------------------------------------------------------------
// Pause, expiry, fades
// ---------------------------------------------------------------------------

TEST(MixerControls, APausedChannelHoldsItsPlaceAndCountsAsPlaying) {
    Mixer m(k_rate, k_ch);
    m.allocate_channels(4);
    // A rising line: the level says where in the sound we are.
    std::vector<float> line(ms(1000) * k_ch);
    for (std::size_t i = 0; i < line.size(); ++i) line[i] = 0.8f * (i / k_ch) / ms(1000);
    const Handle h = m.add_chunk(line);
    const Handle other = add_level(m, 0.1f, 0.1f, ms(1000));
    m.play_channel(0, h, 0, -1);
    m.play_channel(1, other, 0, -1);
    auto before = render(m, ms(300));
    m.pause_channel(0);
    EXPECT_EQ(m.paused(0), 1);
    EXPECT_EQ(m.paused(1), 0);
    EXPECT_EQ(m.paused(-1), 1);
    EXPECT_EQ(m.playing(-1), 2);
    EXPECT_TRUE(m.channel_playing(0));
    auto during = render(m, ms(300));
    EXPECT_NEAR(level(during, m.ramp_frames() + 1, ms(300)), 0.1, 1e-4);  // only the other
    m.resume_channel(-1);
    EXPECT_EQ(m.paused(-1), 0);
    auto after = render(m, ms(100));
    const float at_pause = before[(ms(300) - 1) * k_ch] - 0.1f;
    const float resumed = after[(m.ramp_frames() + 1) * k_ch] - 0.1f;
    EXPECT_NEAR(resumed, at_pause, 0.8f * 3 * m.ramp_frames() / ms(1000));
    m.pause_channel(2);  // nothing plays there: nothing to pause
    EXPECT_EQ(m.paused(2), 0);
}

TEST(MixerControls, ExpiryHaltsAfterItsTimeAndCanBeCancelled) {
    Mixer m(k_rate, k_ch);
    m.allocate_channels(4);
    const Handle h = add_level(m, 0.5f, 0.5f, ms(100));
    m.play_channel(0, h, -1, -1);
    m.play_channel(1, h, -1, -1);
    EXPECT_EQ(m.expire_channel(0, 200), 1);
    EXPECT_EQ(m.expire_channel(-1, 300), 4);  // every channel is set
    EXPECT_EQ(m.expire_channel(1, -1), 1);    // and channel 1 cancelled
    EXPECT_EQ(m.expire_channel(7, 10), 0);
    auto out = render(m, ms(600));
    EXPECT_NEAR(level(out, ms(10), ms(190)), 1.0, 1e-3);   // both
    EXPECT_NEAR(level(out, ms(310), ms(600)), 0.5, 1e-3);  // channel 1 only
    EXPECT_FALSE(m.channel_playing(0));
    EXPECT_TRUE(m.channel_playing(1));
    // No click where the limit cuts in.
    EXPECT_LT(fixtures::max_step(out, k_ch, ms(250), ms(320)), 0.5 / m.ramp_frames() * 1.5);
}

TEST(MixerControls, AnExpiryOfZeroOrLessClearsTheLimit) {
    for (int cancel : {0, -1, -1000}) {
        SCOPED_TRACE(cancel);
        Mixer m(k_rate, k_ch);
        const Handle h = add_level(m, 0.5f, 0.5f, ms(100));
        m.play_channel(0, h, -1, 100);  // a limit of its own
        EXPECT_EQ(m.expire_channel(0, cancel), 1);
        const auto out = render(m, ms(300));
        EXPECT_TRUE(m.channel_playing(0));
        EXPECT_NEAR(level(out, ms(10), ms(300)), 0.5, 1e-3);
    }
}

TEST(MixerControls, ChannelFadesRiseAndFallAndSayWhatTheyDo) {
    Mixer m(k_rate, k_ch);
    m.allocate_channels(4);
    const Handle h = add_level(m, 0.8f, 0.8f, ms(100));
    ASSERT_EQ(m.play_channel(2, h, -1, -1, 128, 400), 2);
    EXPECT_EQ(m.fading_channel(2), 2);
    auto in = render(m, ms(500));
    for (double t : {100.0, 200.0, 300.0})
        EXPECT_NEAR(level(in, ms(t - 2), ms(t + 2)), 0.8 * t / 400, 0.01) << t;
    EXPECT_EQ(m.fading_channel(2), 0);  // the fade-in is over
    m.play_channel(3, h, -1, -1);
    EXPECT_EQ(m.fade_out_channel(-1, 200), 2);  // the two playing channels
    EXPECT_EQ(m.fade_out_channel(2, 200), 0);   // already on its way out
    EXPECT_EQ(m.fading_channel(2), 1);
    auto out = render(m, ms(300));
    EXPECT_NEAR(level(out, ms(98), ms(102)), 0.8, 0.02);  // two at half level
    EXPECT_LT(level(out, ms(210), ms(300)), 1e-6);
    EXPECT_FALSE(m.channel_playing(2));
    EXPECT_FALSE(m.channel_playing(3));
    EXPECT_EQ(m.fading_channel(2), 0);
}

TEST(MixerControls, ChunkLastPlayedOnAChannel) {
    Mixer m(k_rate, k_ch);
    const Handle a = add_level(m, 0.1f, 0.1f, ms(10));
    const Handle b = add_level(m, 0.1f, 0.1f, ms(10));
    EXPECT_EQ(m.channel_chunk(0), 0u);
    m.play_channel(0, a, 0, -1);
    m.play_channel(0, b, 0, -1);
    EXPECT_EQ(m.channel_chunk(0), b);
    render(m, ms(50));  // it ends; it was still the last played there
    EXPECT_EQ(m.channel_chunk(0), b);
    m.free_chunk(b);
    EXPECT_EQ(m.channel_chunk(0), 0u);
    EXPECT_EQ(m.channel_chunk(99), 0u);
}

// ---------------------------------------------------------------------------
// Groups
// ---------------------------------------------------------------------------

TEST(MixerControls, GroupsChooseCountAndStopTheirChannels) {
    Mixer m(k_rate, k_ch);
    m.allocate_channels(8);
    m.reserve_channels(2);
    const Handle h = add_level(m, 0.1f, 0.1f, ms(1000));
    EXPECT_EQ(m.group_count(-1), 8);
    EXPECT_EQ(m.group_count(5), 0);
    EXPECT_EQ(m.group_channels(2, 4, 5), 3);
    EXPECT_TRUE(m.group_channel(6, 7));
    EXPECT_FALSE(m.group_channel(8, 7));
    EXPECT_EQ(m.group_count(5), 3);
    EXPECT_EQ(m.group_available(5), 2);
    EXPECT_EQ(m.group_available(-1), 0);  // the reserved ones too
    // -1 is no channel to tag: nothing changes.
    EXPECT_FALSE(m.group_channel(-1, 5));
    EXPECT_EQ(m.group_count(5), 3);
    EXPECT_EQ(m.group_oldest(5), -1);
    m.play_channel(3, h, 0, -1);
    m.play_channel(2, h, 0, -1);
    m.play_channel(6, h, 0, -1);
    EXPECT_EQ(m.group_available(5), 4);
    EXPECT_EQ(m.group_oldest(5), 3);
    EXPECT_EQ(m.group_newer(5), 2);
    EXPECT_EQ(m.group_newer(-1), 6);
    m.halt_group(5);
    EXPECT_FALSE(m.channel_playing(2));
    EXPECT_FALSE(m.channel_playing(3));
    EXPECT_TRUE(m.channel_playing(6));
    EXPECT_EQ(m.fade_out_group(7, 50), 1);
    render(m, ms(100));
    EXPECT_FALSE(m.channel_playing(6));
    m.play_channel(4, h, 0, -1);
    EXPECT_EQ(m.group_available(5), 2);
}

// ---------------------------------------------------------------------------
// Positional effects
// ---------------------------------------------------------------------------

TEST(MixerEffects, PanningPositionAndDistanceSetEachSidesLevel) {
    struct Case {
        const char* what;
        std::function<bool(Mixer&, int)> set;
        double left, right;  // expected gains of each side
    };
    const Case cases[] = {
        {"panning", [](Mixer& m, int c) { return m.set_panning(c, 255, 51); }, 1.0, 0.2},
        {"panning off", [](Mixer& m, int c) { return m.set_panning(c, 255, 255); }, 1.0, 1.0},
        {"in front", [](Mixer& m, int c) { return m.set_position(c, 0, 0); }, 1.0, 1.0},
        {"right", [](Mixer& m, int c) { return m.set_position(c, 90, 0); }, 0.0, 1.0},
        {"left", [](Mixer& m, int c) { return m.set_position(c, 270, 0); }, 1.0, 0.0},
        {"left, -90", [](Mixer& m, int c) { return m.set_position(c, -90, 0); }, 1.0, 0.0},
        {"far", [](Mixer& m, int c) { return m.set_distance(c, 255); }, 0.1, 0.1},
        {"half far", [](Mixer& m, int c) { return m.set_distance(c, 128); }, 0.548, 0.548},
        {"far right", [](Mixer& m, int c) { return m.set_position(c, 90, 255); }, 0.0, 0.1},
        // Position 0, 0 removes the whole effect; panning 255, 255 only the panning.
        {"panned, then position 0, 0",
         [](Mixer& m, int c) { return m.set_panning(c, 255, 0) && m.set_position(c, 0, 0); }, 1.0,
         1.0},
        {"far, then position 0, 0",
         [](Mixer& m, int c) { return m.set_distance(c, 255) && m.set_position(c, 0, 0); }, 1.0,
         1.0},
        {"half far, then panning off",
         [](Mixer& m, int c) { return m.set_distance(c, 128) && m.set_panning(c, 255, 255); },
         0.548, 0.548},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Mixer m(k_rate, k_ch);
        const Handle h = add_level(m, 0.5f, 0.5f, ms(200));
        ASSERT_TRUE(c.set(m, 1));
        m.play_channel(1, h, 0, -1);
        const auto out = render(m, ms(150));
        EXPECT_NEAR(level(out, ms(20), ms(150), 0), 0.5 * c.left, 2e-3);
        EXPECT_NEAR(level(out, ms(20), ms(150), 1), 0.5 * c.right, 2e-3);
    }
}

// Many voices at once (mixed together where their gains hold still) sum to what
// each gives alone, sample by sample: lengths that loop inside mixing blocks,
// different gains on each side, and one voice moving while the others go on.
TEST(MixerEffects, ManyVoicesSumToWhatEachGivesAlone) {
    constexpr int k_voices = 7;
    Mixer m(k_rate, k_ch);
    m.allocate_channels(k_voices);
    std::vector<std::vector<float>> pcm(k_voices);
    double gain_l[k_voices], gain_r[k_voices];
    for (int v = 0; v < k_voices; ++v) {
        const std::size_t frames = 300 + 97 * static_cast<std::size_t>(v);
        pcm[v].resize(frames * k_ch);
        for (std::size_t i = 0; i < frames; ++i) {
            pcm[v][i * 2] = static_cast<float>(0.05 * std::sin(0.01 * (v + 1) * i));
            pcm[v][i * 2 + 1] = static_cast<float>(0.05 * std::cos(0.013 * (v + 1) * i));
        }
        const Handle h = m.add_chunk(pcm[v]);
        const int left = 255 - 30 * v, right = 40 + 30 * v, volume = 128 - 9 * v;
        ASSERT_TRUE(m.set_panning(v, left, right));
        ASSERT_EQ(m.play_channel(v, h, -1, -1, volume), v);
        gain_l[v] = volume / 128.0 * left / 255.0;
        gain_r[v] = volume / 128.0 * right / 255.0;
    }
    // `out` holds frames from `start` on; checks them from frame `from` of it.
    const auto expect_sum = [&](const std::vector<float>& out, std::size_t start,
                                std::size_t from) {
        for (std::size_t i = from; i < out.size() / k_ch; ++i) {
            double l = 0, r = 0;
            for (int v = 0; v < k_voices; ++v) {
                const std::size_t at = (start + i) % (pcm[v].size() / k_ch);
                l += pcm[v][at * 2] * gain_l[v];
                r += pcm[v][at * 2 + 1] * gain_r[v];
            }
            ASSERT_NEAR(out[i * 2], l, 1e-6) << "frame " << start + i;
            ASSERT_NEAR(out[i * 2 + 1], r, 1e-6) << "frame " << start + i;
        }
    };
    const std::size_t frames = 3000;
    expect_sum(render(m, frames), 0, 0);
    ASSERT_TRUE(m.set_panning(3, 10, 250));
    gain_l[3] = (128 - 27) / 128.0 * 10 / 255.0;
    gain_r[3] = (128 - 27) / 128.0 * 250 / 255.0;
    expect_sum(render(m, frames), frames, m.ramp_frames());
}

TEST(MixerEffects, ReverseStereoSwapsTheSides) {
    Mixer m(k_rate, k_ch);
    const Handle h = add_level(m, 0.6f, 0.0f, ms(200));
    ASSERT_TRUE(m.set_reverse_stereo(0, true));
    m.play_channel(0, h, 0, -1);
    auto out = render(m, ms(100));
    EXPECT_LT(level(out, ms(20), ms(100), 0), 1e-6);
    EXPECT_NEAR(level(out, ms(20), ms(100), 1), 0.6, 1e-4);
    ASSERT_TRUE(m.set_reverse_stereo(0, false));
    out = render(m, ms(50));
    EXPECT_NEAR(level(out, ms(20), ms(50), 0), 0.6, 1e-4);
}

TEST(MixerEffects, AChannelsEffectGoesWithItsPlay) {
    Mixer m(k_rate, k_ch);
    const Handle h = add_level(m, 0.5f, 0.5f, ms(100));
    // Set on a free channel: it holds for the next play there, and goes with it.
    ASSERT_TRUE(m.set_panning(0, 0, 255));
    m.play_channel(0, h, 0, -1);
    auto out = render(m, ms(200));
    EXPECT_LT(level(out, ms(10), ms(90), 0), 1e-6);
    m.play_channel(0, h, 0, -1);
    out = render(m, ms(80));
    EXPECT_NEAR(level(out, ms(10), ms(80), 0), 0.5, 1e-4);
    // Set while playing, then cut by a new play: gone too.
    ASSERT_TRUE(m.set_panning(0, 0, 255));
    m.halt_channel(0);
    m.play_channel(0, h, 0, -1);
    out = render(m, ms(80));
    EXPECT_NEAR(level(out, ms(10), ms(80), 0), 0.5, 1e-4);
}

TEST(MixerEffects, TheFinalMixTakesTheMusicTooUntilRemoved) {
    fixtures::TempDir dir;
    const std::string path = dir.file("music.wav");
    ASSERT_TRUE(fixtures::write_sound(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, k_rate, 1,
                                      fixtures::level(0.4f, k_rate, 1)));
    Mixer m(k_rate, k_ch);
    const Handle music = m.load_music(path);
    ASSERT_NE(music, 0u) << tavrel::last_error();
    const Handle fx = add_level(m, 0.2f, 0.2f, ms(500));
    m.play_music(music, -1);
    m.play_channel(0, fx, 0, -1);
    ASSERT_TRUE(m.set_panning(Mixer::k_post, 255, 0));
    auto out = render(m, ms(100));
    EXPECT_NEAR(level(out, ms(20), ms(100), 0), 0.6, 1e-3);
    EXPECT_LT(level(out, ms(20), ms(100), 1), 1e-6);
    // Changing it is smooth.
    EXPECT_LT(fixtures::max_step(out, k_ch, 0, ms(20), 1), 0.6 / m.ramp_frames() * 1.5);
    m.halt_channel(0);  // the final mix's effect outlives the channels
    out = render(m, ms(100));
    EXPECT_LT(level(out, ms(20), ms(100), 1), 1e-6);
    ASSERT_TRUE(m.set_panning(Mixer::k_post, 255, 255));
    out = render(m, ms(100));
    EXPECT_NEAR(level(out, ms(20), ms(100), 1), 0.4, 1e-3);
}

// Asked to be cheap, effects jump to a new gain instead of moving to it.
TEST(MixerEffects, AtMaxSpeedGainsJump) {
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast);
        if (fast) setenv("MIX_EFFECTSMAXSPEED", "1", 1);
        Mixer m(k_rate, k_ch);
        unsetenv("MIX_EFFECTSMAXSPEED");
        const Handle h = add_level(m, 0.8f, 0.8f, ms(500));
        m.play_channel(0, h, 0, -1);
        render(m, ms(20));
        m.set_panning(0, 0, 255);
        const auto out = render(m, ms(20));
        EXPECT_EQ(out[0] < 0.1f, fast);  // the first frame after the change
        EXPECT_LT(level(out, ms(10), ms(20)), 1e-6);
    }
}

TEST(MixerEffects, ChannelsThatDoNotExistAreRefused) {
    Mixer m(k_rate, k_ch);
    m.allocate_channels(4);
    EXPECT_FALSE(m.set_panning(4, 10, 10));
    EXPECT_FALSE(m.set_position(-1, 10, 10));
    EXPECT_FALSE(m.set_distance(-3, 10));
    EXPECT_FALSE(m.set_reverse_stereo(100, true));
    EXPECT_TRUE(m.set_distance(Mixer::k_post, 10));
}

// ---------------------------------------------------------------------------
// Music positions
// ---------------------------------------------------------------------------

// A piece whose sample value is its own position in seconds / 100, that can seek.
class Clock final : public tavrel::MusicStream {
  public:
    explicit Clock(bool seekable) : m_seekable(seekable) {}
    void start(int) override { m_pos = 0; }
    std::size_t read(float* out, std::size_t frames) override {
        for (std::size_t i = 0; i < frames; ++i, ++m_pos)
            out[i * 2] = out[i * 2 + 1] = static_cast<float>(m_pos) / k_rate / 100.0f;
        return frames;
    }
    bool seek(double seconds) override {
        if (!m_seekable) return false;
        m_pos = static_cast<std::size_t>(seconds * k_rate);
        return true;
    }
    tavrel::MusicType type() const override { return tavrel::MusicType::ogg; }
    tavrel::MusicTags tags() const override { return {"Title", "Artist", "Album", "(c)"}; }

  private:
    const bool m_seekable;
    std::size_t m_pos = 0;
};

Handle add_clock(Mixer& m, bool seekable = true) {
    auto open = [seekable] { return std::make_unique<Clock>(seekable); };
    return m.add_music(open(), open, "clock.ogg");
}

TEST(MixerMusicPosition, PlaysMovesAndRewindsToWhereAsked) {
    Mixer m(k_rate, k_ch);
    const Handle h = add_clock(m);
    EXPECT_EQ(m.set_music_position(3.0), -1);  // nothing plays
    ASSERT_EQ(m.fade_in_music(h, -1, 0, 20.0), 0);
    auto out = render(m, ms(100));
    EXPECT_NEAR(out[ms(50) * k_ch], 0.2005, 1e-4);
    ASSERT_EQ(m.set_music_position(7.5), 0);
    out = render(m, ms(100));
    EXPECT_NEAR(out[ms(50) * k_ch], 0.0755, 1e-4);  // after the ramp of the move
    ASSERT_EQ(m.rewind_music(), 0);
    out = render(m, ms(100));
    EXPECT_NEAR(out[ms(50) * k_ch], 0.0005, 1e-4);
    EXPECT_LT(fixtures::max_step(out, k_ch, 0, ms(20)), 0.08 / m.ramp_frames() * 1.5);
}

TEST(MixerMusicPosition, AMoveKeepsTheFadeAndFailsWhereThePieceCannotSeek) {
    Mixer m(k_rate, k_ch);
    const Handle h = add_clock(m, false);
    EXPECT_EQ(m.fade_in_music(h, -1, 100, 5.0), -1);
    ASSERT_EQ(m.fade_in_music(h, -1, 1000), 0);
    EXPECT_EQ(m.fading_music(), 2);
    render(m, ms(200));
    EXPECT_EQ(m.set_music_position(1.0), -1);
    EXPECT_EQ(m.rewind_music(), 0);  // back to the top needs no seeking
    auto out = render(m, ms(100));
    // Still rising: the fade goes on across the rewind (200 ms in, at 0.2 to 0.3).
    EXPECT_NEAR(out[ms(50) * k_ch] / (ms(50) / double(k_rate) / 100.0), 0.25, 0.02);
    render(m, ms(800));
    EXPECT_EQ(m.fading_music(), 0);
    m.fade_out_music(500);
    EXPECT_EQ(m.fading_music(), 1);
    render(m, ms(600));
    EXPECT_EQ(m.fading_music(), 0);
    EXPECT_FALSE(m.music_playing());
}

// A play that repeats keeps repeating wherever it is moved, in every format: a
// position past the end of its loop wraps round the loop, one that cannot be
// wrapped fails and the play goes on. A play that does not repeat ends there.
TEST(MixerMusicPosition, PastTheEndAPlayThatRepeatsWrapsRoundItsLoop) {
    fixtures::TempDir dir;
    // One second rising from 0 to 0.5: the level says where the play is.
    const std::string ramp = dir.file("ramp.wav");
    std::vector<float> line(k_rate);
    for (std::size_t i = 0; i < line.size(); ++i) line[i] = 0.5f * i / k_rate;
    ASSERT_TRUE(fixtures::write_sound(ramp, SF_FORMAT_WAV | SF_FORMAT_FLOAT, k_rate, 1, line));
    const std::vector<std::uint8_t> spc = fixtures::make_spc("001");
    const std::vector<std::uint8_t> midi = fixtures::make_smf();
    struct Case {
        const char* name;
        std::function<Handle(Mixer&)> load;
        double at;  // where 1000.25 s lands, as a level of the ramp; < 0 not checked
    };
    const Case cases[] = {
        {"streamed file", [&](Mixer& m) { return m.load_music(ramp); }, 0.125},
        {"chip music", [&](Mixer& m) { return m.load_music(spc.data(), spc.size()); }, -1},
        {"MIDI", [&](Mixer& m) { return m.load_music(midi.data(), midi.size()); }, -1},
    };
    for (const Case& c : cases) {
        for (int loops : {-1, 3}) {
            SCOPED_TRACE(testing::Message() << c.name << ", loops " << loops);
            Mixer m(k_rate, k_ch);
            const Handle h = c.load(m);
            ASSERT_NE(h, 0u) << tavrel::last_error();
            ASSERT_EQ(m.play_music(h, loops), 0);
            render(m, ms(100));
            ASSERT_EQ(m.set_music_position(1000.25), 0);
            // On past the loop's end, round to its top (a MIDI note held across the
            // point is not struck again, so there may be silence until then).
            auto out = render(m, ms(1200));
            EXPECT_TRUE(m.music_playing());
            EXPECT_GT(level(out, ms(800), ms(1200)), 0.01);
            if (c.at >= 0) {
                EXPECT_NEAR(out[ms(20) * k_ch], c.at + 0.5 * 0.02, 1e-3);
            }
            // Nowhere to wrap to: refused, and the play goes on where it was.
            EXPECT_EQ(m.set_music_position(INFINITY), -1);
            EXPECT_EQ(m.set_music_position(NAN), -1);
            EXPECT_EQ(m.fade_in_music(h, loops, 0, INFINITY), -1);
            out = render(m, ms(100));
            EXPECT_TRUE(m.music_playing());
            if (c.at >= 0) {
                EXPECT_NEAR(out[ms(20) * k_ch], 0.5 * (0.25 + 1.2 + 0.02 - 1.0), 1e-3);
            }
            // Starting past the end wraps too.
            ASSERT_EQ(m.fade_in_music(h, loops, 0, 1000.25), 0);
            out = render(m, ms(1200));
            EXPECT_TRUE(m.music_playing());
            EXPECT_GT(level(out, ms(800), ms(1200)), 0.01);
            if (c.at >= 0) {
                EXPECT_NEAR(out[ms(20) * k_ch], c.at + 0.5 * 0.02, 1e-3);
            }
        }
        SCOPED_TRACE(c.name);
        Mixer m(k_rate, k_ch);
        const Handle h = c.load(m);
        ASSERT_EQ(m.play_music(h, 1), 0);
        render(m, ms(100));
        EXPECT_EQ(m.set_music_position(INFINITY), 0);  // past the end: over
        render(m, ms(100));
        EXPECT_FALSE(m.music_playing());
    }
}

TEST(MixerMusicPosition, TypeAndTagsOfAPieceOrOfThePiecePlaying) {
    Mixer m(k_rate, k_ch);
    const Handle h = add_clock(m);
    EXPECT_EQ(m.music_type(0), tavrel::MusicType::none);
    EXPECT_EQ(m.music_type(h), tavrel::MusicType::ogg);
    EXPECT_EQ(m.music_tags(h).artist, "Artist");
    EXPECT_EQ(m.music_title(h), "Title");
    m.play_music(h, -1);
    EXPECT_EQ(m.music_type(0), tavrel::MusicType::ogg);
    EXPECT_EQ(m.music_tags(0).copyright, "(c)");
    EXPECT_EQ(m.music_type(h + 1000), tavrel::MusicType::none);

    fixtures::TempDir dir;
    const std::string path = dir.file("untitled.wav");
    ASSERT_TRUE(fixtures::write_sound(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, k_rate, 1,
                                      fixtures::level(0.1f, 1000, 1)));
    const Handle wav = m.load_music(path);
    ASSERT_NE(wav, 0u);
    EXPECT_EQ(m.music_title(wav), "untitled.wav");  // no title tag: the file's name
    EXPECT_EQ(m.music_tags(wav).title, "");
}

// ---------------------------------------------------------------------------
// The FM player's settings reach the MIDI loaded after them
// ---------------------------------------------------------------------------

TEST(MixerFmSettings, EachSettingChangesWhatTheMidiSoundsLike) {
    // Program 0 at velocity 64, channel volume 64, panned hard left: every setting
    // has something to act on.
    const std::vector<std::uint8_t> track = {0x00, 0xC0, 0x00, 0x00, 0xB0, 7,    64,   0x00,
                                             0xB0, 10,   0,    0x00, 0x90, 60,   64,   0x83,
                                             0x60, 0x80, 60,   0x00, 0x00, 0xFF, 0x2F, 0x00};
    const std::vector<std::uint8_t> smf = fixtures::smf_of(track);
    auto play = [&](const tavrel::fm::Settings& settings, int bank) {
        Mixer m(k_rate, k_ch);
        m.set_fm_bank(tavrel::fm::builtin_bank(bank));
        m.set_fm_settings(settings);
        const Handle h = m.load_music(smf.data(), smf.size());
        EXPECT_NE(h, 0u) << tavrel::last_error();
        m.play_music(h, 0);
        return render(m, ms(400));
    };
    auto differs = [](const std::vector<float>& a, const std::vector<float>& b) {
        double worst = 0;
        for (std::size_t i = 0; i < a.size(); ++i)
            worst = std::max(worst, std::abs(static_cast<double>(a[i]) - b[i]));
        return worst;
    };
    for (int bank = 0; bank < tavrel::fm::builtin_bank_count(); ++bank) {
        SCOPED_TRACE(bank);
        const auto plain = play({}, bank);
        EXPECT_GT(level(plain, ms(50), ms(300), 0), 10 * level(plain, ms(50), ms(300), 1));
        struct Case {
            const char* what;
            tavrel::fm::Settings settings;
        };
        const Case cases[] = {
            {"AdLib mode", {.adlib_mode = true}},
            {"logarithmic volumes", {.logarithmic_volumes = true}},
            {"scale modulators", {.scale_modulators = true}},
            {"linear volumes", {.volume_model = 1}},
            {"flat volumes", {.volume_model = 2}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_GT(differs(play(c.settings, bank), plain), 0.005);
        }
        // AdLib mode is mono: the hard-left note comes out of both sides.
        const auto adlib = play({.adlib_mode = true}, bank);
        EXPECT_NEAR(level(adlib, ms(50), ms(300), 1), level(adlib, ms(50), ms(300), 0), 1e-4);
    }
    EXPECT_GT(differs(play({}, 0), play({}, tavrel::fm::builtin_bank_count() - 1)), 0.005);
}

}  // namespace
