// The FM output as a sound card would give it: no DC from the rectified
// waveforms, on every emulator, and nothing else of the sound changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "fm/dc_blocker.h"
#include "fm_render_util.h"

using namespace fm_fixtures;
using namespace fm_render;
using tavrel::fm::Emulator;

namespace {

constexpr Emulator k_emulators[] = {Emulator::nuked, Emulator::dosbox};

double mean(const std::vector<float>& pcm, int side, std::size_t from = 0,
            std::size_t to = static_cast<std::size_t>(-1)) {
    const auto x = fm_analysis::channel(pcm, side, from, to);
    double sum = 0;
    for (float v : x) sum += v;
    return x.empty() ? 0.0 : sum / static_cast<double>(x.size());
}

// Reads a whole play of one pass (at most `most` frames).
std::vector<float> play_once(const Bytes& midi, std::shared_ptr<const tavrel::fm::Bank> bank,
                             Emulator emulator, std::size_t most) {
    tavrel::fm::Settings settings;
    settings.emulator = emulator;
    auto stream = tavrel::fm::open_midi(midi.data(), midi.size(), std::move(bank), rate, settings);
    EXPECT_NE(stream, nullptr);
    if (!stream) return {};
    stream->start(1);
    return read(*stream, most);
}

}  // namespace

// Waveforms 1 to 3 are rectified: a note on one has a mean of about two thirds of
// its RMS level. The output has none, over the whole play and while the note holds,
// and the play starts from silence without a step.
TEST(FmOutput, RectifiedWaveformsCarryNoDc) {
    for (const Emulator emulator : k_emulators) {
        for (int waveform : {1, 2, 3}) {
            SCOPED_TRACE(testing::Message()
                         << tavrel::fm::emulator_name(emulator) << ", waveform " << waveform);
            Op2Record r;
            r.v1.car[3] = static_cast<std::uint8_t>(waveform);
            Track t;
            t.note_on(0, 0, 57).note_off(384, 0, 57);  // 2 s
            const auto pcm = play_once(song(t, 96), sine_bank({{0, r}}), emulator, 4 * rate);
            ASSERT_GT(pcm.size(), 2 * frames_at(2.0));
            const double held = level(pcm, 0.5, 2.0);
            ASSERT_GT(held, 0.02);
            for (int side = 0; side < 2; ++side) {
                EXPECT_LT(std::fabs(mean(pcm, side)), 0.005) << side;
                EXPECT_LT(std::fabs(mean(pcm, side, frames_at(0.5), frames_at(2.0))), 0.01 * held)
                    << side;
                // From silence: the first frame is zero, and the note's onset moves no
                // further in a frame than the held note does.
                EXPECT_EQ(pcm[side], 0.0f);
                auto largest_step = [&](std::size_t from, std::size_t to) {
                    float jump = 0;
                    for (std::size_t i = from; i < to; ++i)
                        jump = std::max(jump, std::fabs(pcm[2 * i + side] - pcm[2 * i - 2 + side]));
                    return jump;
                };
                EXPECT_LE(largest_step(1, frames_at(0.05)),
                          1.05f * largest_step(frames_at(1.0), frames_at(1.5)));
            }
        }
    }
}

#ifdef FREEDOOM_WAD
// freedoom's first level music with freedoom's bank, the first 20 s: with the
// chip's DC its channels' means were about 0.2 of full scale.
TEST(FmOutput, AGameSongOnFreedoomsBankHasNoDc) {
    std::string wad = FREEDOOM_WAD;
    wad.replace(wad.rfind("freedoom2.wad"), 13, "freedoom1.wad");
    const Bytes midi = wad_lump(read_file(wad), "D_E1M1");
    ASSERT_FALSE(midi.empty()) << wad;
    for (const Emulator emulator : k_emulators) {
        SCOPED_TRACE(tavrel::fm::emulator_name(emulator));
        const auto pcm = play_once(midi, tavrel::fm::builtin_bank(1), emulator, frames_at(20.0));
        ASSERT_EQ(pcm.size(), 2 * frames_at(20.0));
        ASSERT_GT(level(pcm, 0.0, 20.0), 0.05);
        for (int side = 0; side < 2; ++side) EXPECT_LT(std::fabs(mean(pcm, side)), 0.005) << side;
    }
}
#endif

// The coupling filter itself: a constant is gone within a fraction of a second,
// 20 Hz passes within 0.5 dB and the audible band untouched, at any output rate.
TEST(FmOutput, TheDcFilterKeepsTheAudibleBand) {
    for (int r : {22050, 44100, 48000, 96000}) {
        SCOPED_TRACE(testing::Message() << r << " Hz");
        auto through = [&](double hz, double offset, double seconds) {
            tavrel::fm::DcBlocker dc(r);
            const auto n = static_cast<std::size_t>(seconds * r);
            std::vector<float> pcm(2 * n);
            for (std::size_t i = 0; i < n; ++i)
                pcm[2 * i] = pcm[2 * i + 1] =
                    static_cast<float>(offset + 0.5 * std::sin(2 * fm_analysis::pi * hz * i / r));
            // In uneven pieces: the state carries across reads.
            for (std::size_t at = 0; at < n; at += 777)
                dc.process(pcm.data() + 2 * at, std::min<std::size_t>(777, n - at));
            return pcm;
        };
        const auto constant = through(0.0, 0.3, 1.0);
        for (std::size_t i = r / 2; i < constant.size() / 2; ++i)
            ASSERT_LT(std::fabs(constant[2 * i]), 1e-4) << i;
        for (double hz : {20.0, 50.0, 1000.0}) {
            SCOPED_TRACE(testing::Message() << hz << " Hz");
            // Over whole periods from 1 s on, the offset long gone.
            const auto pcm = through(hz, 0.2, 3.0);
            const std::size_t period = static_cast<std::size_t>(std::llround(r / hz));
            const std::size_t from = static_cast<std::size_t>(r), to = from + 20 * period;
            const double gain_db = fm_analysis::db(
                fm_analysis::rms(fm_analysis::channel(pcm, 0, from, to)) / (0.5 / std::sqrt(2.0)));
            EXPECT_GT(gain_db, hz == 20.0 ? -0.5 : -0.1);
            EXPECT_LT(gain_db, 0.05);
            EXPECT_LT(std::fabs(mean(pcm, 1, from, to)), 1e-3);
        }
    }
}
