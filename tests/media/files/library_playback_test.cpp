// Every example file loads through the mixer library and renders audible sound
// that does not clip. Rendered offline through the mixer core, as the device would
// pull it, at 44100 Hz stereo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "core/mixer.h"
#include "fft.h"
#include "fm/fm_music.h"
#include "media_paths.h"
#include "smf_reader.h"
#include "sources/decode.h"
#include "sources/music_stream.h"
#include "util/error.h"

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
    // Both sides, or one (0 left, 1 right).
    double rms(double from_s, double to_s, int side = -1) const {
        const std::size_t a = std::min(frames(), std::size_t(from_s * k_rate));
        const std::size_t b = std::min(frames(), std::size_t(to_s * k_rate));
        double sum = 0.0;
        for (std::size_t i = 2 * a; i < 2 * b; ++i)
            if (side < 0 || int(i % 2) == side) sum += double(stereo[i]) * stereo[i];
        const double n = double(b - a) * (side < 0 ? 2 : 1);
        return b > a ? std::sqrt(sum / n) : 0.0;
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
    // Headroom for the effects the window plays over the music.
    EXPECT_LT(r.peak(), 0.8);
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
    // The intro (bars 1-4, 9.6 s) uses both sides too, not one instrument per side
    // with the other barely there: within 4 dB over each two-bar phrase (the FM
    // output carries no DC, which made the quieter side look 0.5 dB louder).
    for (double t : {0.0, 4.8}) {
        const double l = r.rms(t, t + 4.8, 0), rr = r.rms(t, t + 4.8, 1);
        EXPECT_GT(std::min(l, rr) / std::max(l, rr), 0.63) << "intro from " << t << " s";
    }
}

// Each of the piece's tracks alone, with the conductor track, as a format 1 file.
std::vector<std::uint8_t> conductor_and_track(const std::vector<std::uint8_t>& smf, int track) {
    const auto u32 = [&](std::size_t at) {
        return std::size_t(smf[at]) << 24 | std::size_t(smf[at + 1]) << 16 |
               std::size_t(smf[at + 2]) << 8 | std::size_t(smf[at + 3]);
    };
    std::vector<std::uint8_t> out(smf.begin(), smf.begin() + 14);
    out[10] = 0;
    out[11] = 2;
    std::size_t pos = 14;
    for (int t = 0; pos + 8 <= smf.size(); ++t) {
        const std::size_t end = pos + 8 + u32(pos + 4);
        if (end > smf.size()) break;
        if (t == 0 || t == track)
            out.insert(out.end(), smf.begin() + long(pos), smf.begin() + long(end));
        pos = end;
    }
    return out;
}

TEST_F(LibraryPlayback, MelodyAndBassSoundAtTheWrittenPitch) {
    // An instrument whose bank voice puts its strongest partial on another
    // harmonic plays the tune in the wrong register (some OP2 leads are heard an
    // octave and a fifth up), and a bass without its fundamental sounds thin. Each
    // single-line part alone, every note held long enough to measure: from an
    // octave below the written pitch to four octaves above it, no partial may be
    // more than 6 dB stronger than the written pitch itself.
    std::vector<std::uint8_t> bank_bytes;
    ASSERT_TRUE(tavrel::read_file(media_path("Wolfinstein.zbnk").string(), bank_bytes));
    const auto bank = tavrel::fm::load_op2_bank(bank_bytes.data(), bank_bytes.size());
    ASSERT_TRUE(bank);
    const std::vector<std::uint8_t> smf = read_bytes(media_path("iceow_2.mid"));
    const MidiFile file = read_midi(smf);

    struct Part {
        int track, channel;
        const char* name;
    };
    for (const Part& part : {Part{1, 0, "lead"}, Part{5, 4, "bass"}}) {
        SCOPED_TRACE(part.name);
        ASSERT_LT(std::size_t(part.track), file.tracks.size());
        for (const MidiEvent& e : file.tracks[std::size_t(part.track)].events) {
            if (e.status < 0xF0) {
                ASSERT_EQ(e.channel(), part.channel) << "track " << part.track;
            }
        }
        const std::vector<std::uint8_t> solo = conductor_and_track(smf, part.track);
        auto stream = tavrel::fm::open_midi(solo.data(), solo.size(), bank, k_rate);
        ASSERT_TRUE(stream);
        std::vector<float> pcm(2 * std::size_t(70 * k_rate));
        pcm.resize(2 * stream->read(pcm.data(), pcm.size() / 2));

        int measured = 0;
        std::vector<std::int64_t> on(128, -1);
        for (const MidiEvent& e : file.merged()) {
            if (e.status >= 0xF0 || e.channel() != part.channel) continue;
            if (e.is_note_on()) on[e.data[0]] = e.tick;
            if (!e.is_note_off() || on[e.data[0]] < 0) continue;
            const int key = e.data[0];
            const double t0 = file.seconds_at(on[key]), t1 = file.seconds_at(e.tick);
            on[key] = -1;
            // Skip the attack and the previous note's release.
            const std::size_t a = std::size_t((t0 + 0.3 * (t1 - t0)) * k_rate);
            const std::size_t b = std::min(pcm.size() / 2, std::size_t(t1 * k_rate));
            if (b < a + std::size_t(0.08 * k_rate)) continue;

            std::size_t n = 1;
            while (n < 4 * (b - a)) n <<= 1;
            std::vector<std::complex<double>> x(n);
            for (std::size_t i = a; i < b; ++i) {
                const double w =
                    0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i - a) / double(b - a - 1));
                x[i - a] = w * (double(pcm[2 * i]) + pcm[2 * i + 1]);
            }
            test_common::fft(x);
            const double bin = double(k_rate) / double(n);
            const double written = 440.0 * std::exp2((key - 69) / 12.0);
            const auto peak_in = [&](double lo_hz, double hi_hz) {
                double m = 0.0;
                for (auto i = std::size_t(lo_hz / bin); i <= std::size_t(hi_hz / bin) + 1; ++i)
                    m = std::max(m, std::abs(x[i]));
                return m;
            };
            const double fundamental = peak_in(written * 0.97, written * 1.03);
            const double strongest = peak_in(written * 0.45, written * 16);
            const double db = 20 * std::log10(fundamental / strongest);
            EXPECT_GT(db, -6.0) << "key " << key << " at " << t0
                                << " s: the written pitch is weaker than another partial";
            ++measured;
        }
        EXPECT_GE(measured, 50) << "too few notes measured";
    }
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

TEST_F(LibraryPlayback, BothPiecesPlayAtAboutTheSameLoudness) {
    // The window plays either piece at the same music volume; neither should make
    // the user reach for the slider. MIDI after its quieter intro, against the SPC.
    // The FM level is set by General MIDI songs (freedoom's) and the limiter's bound
    // (bench/README.md, Loudness), where this piece sits 4 LU under their median:
    // within 7 dB of the SPC, and never louder than it by 3 dB.
    if (!std::filesystem::exists(media_path("spy_game.spc")))
        GTEST_SKIP() << "spy_game.spc has not been generated";
    const Render spc = play_music("spy_game.spc", -1, 30.0);
    use_example_bank();
    const Render midi = play_music("iceow_2.mid", 1, 70.0);
    const double ratio = midi.rms(10.0, midi.seconds() - 3.0) / spc.rms(0.0, spc.seconds());
    EXPECT_GT(ratio, 0.45) << "the MIDI piece is more than 7 dB quieter than the SPC";
    EXPECT_LT(ratio, 1.4) << "the MIDI piece is more than 3 dB louder than the SPC";
}

}  // namespace
}  // namespace media_test
