// Every example file loads through the mixer library and renders audible sound
// that does not clip. Rendered offline through the mixer core, as the device would
// pull it, at 44100 Hz stereo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "decode.h"
#include "error.h"
#include "fm/fm_music.h"
#include "media_paths.h"
#include "mixer.h"

namespace media_test {
namespace {

constexpr int k_rate = 44100;
constexpr std::size_t k_block = 1024;

struct Render {
    std::vector<float> stereo;
    std::size_t frames() const { return stereo.size() / 2; }
    double seconds() const { return double(frames()) / k_rate; }

    double peak() const {
        double p = 0.0;
        for (float v : stereo) p = std::max(p, double(std::abs(v)));
        return p;
    }
    double rms(double from_s, double to_s) const {
        const std::size_t a = std::min(frames(), std::size_t(from_s * k_rate));
        const std::size_t b = std::min(frames(), std::size_t(to_s * k_rate));
        double sum = 0.0;
        for (std::size_t i = 2 * a; i < 2 * b; ++i) sum += double(stereo[i]) * stereo[i];
        return b > a ? std::sqrt(sum / double(2 * (b - a))) : 0.0;
    }
};

// Renders blocks while `playing()` holds, up to `limit_s` seconds.
template <typename Playing>
Render render_while(tavrel::Mixer& mixer, Playing playing, double limit_s) {
    Render r;
    std::vector<float> block(2 * k_block);
    while (playing() && r.seconds() < limit_s) {
        mixer.render(block.data(), k_block);
        r.stereo.insert(r.stereo.end(), block.begin(), block.end());
    }
    return r;
}

// The mixer clamps its output to full scale, so a peak this close to it means the
// sound was clipped.
constexpr double k_clip = 0.98;

class LibraryPlayback : public ::testing::Test {
  protected:
    tavrel::Mixer m_mixer{k_rate, 2};

    // Sets the example bank the way the library's bank setter does: read, parse, use.
    void use_example_bank() {
        std::vector<std::uint8_t> data;
        ASSERT_TRUE(tavrel::read_file(media_path("Wolfinstein.zbnk").string(), data))
            << tavrel::last_error();
        const auto bank = tavrel::fm::load_op2_bank(data.data(), data.size());
        ASSERT_TRUE(bank) << "the library rejects Wolfinstein.zbnk";
        m_mixer.set_fm_bank(bank);
    }

    Render play_music(const std::string& name, int loops, double limit_s) {
        const tavrel::Handle music = m_mixer.load_music(media_path(name).string());
        EXPECT_NE(music, 0u) << name << ": " << tavrel::last_error();
        if (music == 0) return {};
        EXPECT_EQ(m_mixer.play_music(music, loops), 0) << tavrel::last_error();
        Render r = render_while(
            m_mixer, [&] { return m_mixer.music_playing(); }, limit_s);
        m_mixer.free_music(music);
        return r;
    }
};

TEST_F(LibraryPlayback, EachEffectPlaysWhole) {
    for (const char* name : {"grab.ogg", "climbing.ogg", "smash.ogg", "coin.ogg"}) {
        SCOPED_TRACE(name);
        const tavrel::Handle chunk = m_mixer.load_chunk(media_path(name).string());
        ASSERT_NE(chunk, 0u) << tavrel::last_error();
        const int channel = m_mixer.play_channel(-1, chunk, 0, -1);
        ASSERT_GE(channel, 0) << tavrel::last_error();
        const Render r = render_while(
            m_mixer, [&] { return m_mixer.channel_playing(channel); }, 3.0);
        EXPECT_GE(r.seconds(), 0.1);
        EXPECT_LE(r.seconds(), 1.6);
        EXPECT_LT(r.peak(), k_clip);
        EXPECT_GT(r.peak(), 0.3);
        EXPECT_GT(r.rms(0.0, r.seconds()), 0.02);
        m_mixer.free_chunk(chunk);
    }
}

TEST_F(LibraryPlayback, MidiPlaysThroughTheExampleBankFromStartToEnd) {
    use_example_bank();
    const Render r = play_music("iceow_2.mid", 1, 70.0);
    // One pass ends where the piece does.
    EXPECT_NEAR(r.seconds(), 47.85, 1.0);
    EXPECT_LT(r.peak(), k_clip);
    EXPECT_GT(r.rms(0.0, r.seconds()), 0.01);
    // No dropouts: every two seconds of the piece sound, the intro included.
    for (double t = 0.0; t + 2.0 < r.seconds() - 1.0; t += 2.0)
        EXPECT_GT(r.rms(t, t + 2.0), 0.002) << "near silence at " << t << " s";
    // Both sides sound: the mix is spread across the stereo field.
    double left = 0.0, right = 0.0;
    for (std::size_t i = 0; i < r.frames(); ++i) {
        left += double(r.stereo[2 * i]) * r.stereo[2 * i];
        right += double(r.stereo[2 * i + 1]) * r.stereo[2 * i + 1];
    }
    EXPECT_GT(left, 0.0);
    EXPECT_GT(right, 0.0);
    EXPECT_GT(std::min(left, right) / std::max(left, right), 0.5);
}

TEST_F(LibraryPlayback, ExampleBankChangesHowTheMidiSounds) {
    // The same opening rendered with the built-in bank and with the example bank:
    // if the setter had no effect, the two would be identical.
    const Render built_in = play_music("iceow_2.mid", 1, 12.0);
    use_example_bank();
    const Render example = play_music("iceow_2.mid", 1, 12.0);
    ASSERT_EQ(built_in.frames(), example.frames());
    double diff = 0.0, level = 0.0;
    for (std::size_t i = 0; i < example.stereo.size(); ++i) {
        diff += std::pow(double(example.stereo[i]) - built_in.stereo[i], 2);
        level += std::pow(double(example.stereo[i]), 2);
    }
    EXPECT_GT(diff, 0.1 * level);
}

TEST_F(LibraryPlayback, SpcLoopsAudibly) {
    if (!std::filesystem::exists(media_path("spy_game.spc")))
        GTEST_SKIP() << "spy_game.spc has not been generated";
    const Render r = play_music("spy_game.spc", -1, 12.0);
    ASSERT_NEAR(r.seconds(), 12.0, 0.1) << "the SPC stopped although it should loop";
    EXPECT_LT(r.peak(), k_clip);
    EXPECT_GT(r.rms(0.0, r.seconds()), 0.01);
    for (double t = 0.0; t + 2.0 <= 12.0; t += 2.0)
        EXPECT_GT(r.rms(t, t + 2.0), 0.002) << "near silence at " << t << " s";
}

}  // namespace
}  // namespace media_test
