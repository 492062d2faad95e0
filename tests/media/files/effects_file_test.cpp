// The four effects: each decodes, has its intended length and level, and sounds
// like what it is named after.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio_analysis.h"
#include "media_paths.h"

namespace media_test {
namespace {

constexpr double k_rate = 44100.0;

struct Decoded {
    int rate = 0;
    int channels = 0;
    std::vector<float> mono;  // channels averaged
};

Decoded decode(const std::string& name) {
    Decoded out;
    SF_INFO info{};
    SNDFILE* sf = sf_open(media_path(name).c_str(), SFM_READ, &info);
    if (!sf) {
        ADD_FAILURE() << name << ": " << sf_strerror(nullptr);
        return out;
    }
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_OGG) << name;
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_VORBIS) << name;
    out.rate = info.samplerate;
    out.channels = info.channels;
    std::vector<float> frames(std::size_t(info.frames * info.channels));
    const sf_count_t got = sf_readf_float(sf, frames.data(), info.frames);
    sf_close(sf);
    EXPECT_EQ(got, info.frames) << name;
    out.mono.resize(std::size_t(got));
    for (std::size_t i = 0; i < out.mono.size(); ++i) {
        double sum = 0.0;
        for (int c = 0; c < info.channels; ++c)
            sum += frames[i * std::size_t(info.channels) + std::size_t(c)];
        out.mono[i] = float(sum / info.channels);
    }
    return out;
}

std::size_t at(double seconds) { return std::size_t(seconds * k_rate); }

struct EffectCase {
    const char* file;
    double min_seconds, max_seconds;  // the length each effect was made with
};
void PrintTo(const EffectCase& c, std::ostream* os) { *os << c.file; }

class Effect : public ::testing::TestWithParam<EffectCase> {};

TEST_P(Effect, DecodesWithIntendedLengthAndSafeLevel) {
    const EffectCase& c = GetParam();
    const Decoded d = decode(c.file);
    ASSERT_FALSE(d.mono.empty());
    EXPECT_EQ(d.rate, 44100);
    const double seconds = double(d.mono.size()) / d.rate;
    EXPECT_GE(seconds, 0.1);
    EXPECT_LE(seconds, 1.5);
    EXPECT_GE(seconds, c.min_seconds);
    EXPECT_LE(seconds, c.max_seconds);

    // Loud enough to hear, with headroom: peak near -3 dBFS, never at full scale.
    const double p = peak(d.mono);
    EXPECT_LT(p, 0.9) << "peak " << 20 * std::log10(p) << " dBFS";
    EXPECT_GT(p, 0.5);
    EXPECT_GT(rms(d.mono, 0, d.mono.size()), 0.03);

    // Starts and ends quietly: no click at either edge.
    EXPECT_LT(std::abs(d.mono.front()), 0.05);
    EXPECT_LT(rms(d.mono, d.mono.size() - at(0.005), d.mono.size()), 0.02);
}

INSTANTIATE_TEST_SUITE_P(AllFour, Effect,
                         ::testing::Values(EffectCase{"grab.ogg", 0.25, 0.4},
                                           EffectCase{"climbing.ogg", 0.55, 0.8},
                                           EffectCase{"smash.ogg", 1.0, 1.4},
                                           EffectCase{"coin.ogg", 0.5, 0.8}),
                         [](const auto& info) {
                             std::string name = info.param.file;
                             return name.substr(0, name.find('.'));
                         });

TEST(EffectCharacter, GrabIsAShortSoftPluck) {
    const Decoded d = decode("grab.ogg");
    ASSERT_GT(d.mono.size(), at(0.3));
    // Plucked: the loudest moment is right at the start, then it dies away.
    std::size_t loudest = 0;
    for (std::size_t i = 0; i < d.mono.size(); ++i)
        if (std::abs(d.mono[i]) > std::abs(d.mono[loudest])) loudest = i;
    EXPECT_LT(loudest, at(0.03));
    EXPECT_LT(rms(d.mono, at(0.25), at(0.3)), 0.1 * rms(d.mono, 0, at(0.05)));
    // Soft: a low, pitched tone (D4), not a bright or noisy one.
    const std::vector<double> p = power_spectrum(d.mono, 0, 8192);
    EXPECT_LT(spectral_centroid(p, k_rate / 8192), 1500.0);
    EXPECT_NEAR(dominant_hz(d.mono, 0, 8192, k_rate, 100, 2000), 293.7, 6.0);
}

TEST(EffectCharacter, ClimbingRisesInSteps) {
    const Decoded d = decode("climbing.ogg");
    ASSERT_GT(d.mono.size(), at(0.6));
    // Five steps of 110 ms; each one's pitch is higher than the one before.
    std::vector<double> pitches;
    for (int step = 0; step < 5; ++step)
        pitches.push_back(dominant_hz(d.mono, at(0.11 * step + 0.015), 4096, k_rate, 300, 1200));
    for (std::size_t i = 1; i < pitches.size(); ++i)
        EXPECT_GT(pitches[i], pitches[i - 1] * 1.04)
            << "step " << i << ": " << pitches[i - 1] << " Hz -> " << pitches[i] << " Hz";
    // Steps, not a glide: each step starts with a fresh attack after a dip.
    for (int step = 1; step < 5; ++step) {
        const double before = rms(d.mono, at(0.11 * step - 0.01), at(0.11 * step));
        const double after = rms(d.mono, at(0.11 * step + 0.002), at(0.11 * step + 0.012));
        EXPECT_GT(after, 2.0 * before) << "step " << step;
    }
}

TEST(EffectCharacter, SmashIsNoisyBroadbandAndDecays) {
    const Decoded d = decode("smash.ogg");
    ASSERT_GT(d.mono.size(), at(1.0));
    const std::vector<double> p = power_spectrum(d.mono, at(0.01), 8192);
    const double bin = k_rate / 8192;
    EXPECT_GT(spectral_flatness(p, bin, 500, 12000), 0.1) << "sounds tonal, not noisy";
    EXPECT_GT(band_share(p, bin, 20, 500), 0.02);
    EXPECT_GT(band_share(p, bin, 500, 4000), 0.1);
    EXPECT_GT(band_share(p, bin, 4000, 16000), 0.1);
    // Decays: every 200 ms quieter than the one before, the last far quieter.
    double previous = rms(d.mono, 0, at(0.2));
    for (double t = 0.2; t + 0.2 <= 1.0 + 1e-9; t += 0.2) {
        const double now = rms(d.mono, at(t), at(t + 0.2));
        EXPECT_LT(now, previous) << "at " << t << " s";
        previous = now;
    }
    EXPECT_LT(rms(d.mono, at(0.9), at(1.1)), 0.1 * rms(d.mono, 0, at(0.2)));
}

TEST(EffectCharacter, CoinIsTwoBrightTonesRisingAFourth) {
    const Decoded d = decode("coin.ogg");
    ASSERT_GT(d.mono.size(), at(0.5));
    const double first = dominant_hz(d.mono, 0, 2048, k_rate, 500, 4000);
    const double second = dominant_hz(d.mono, at(0.1), 8192, k_rate, 500, 4000);
    EXPECT_GT(first, 800.0) << "not bright";
    EXPECT_NEAR(second / first, 4.0 / 3.0, 0.03) << first << " Hz then " << second << " Hz";
    // The second tone rings on after the first has stopped.
    EXPECT_GT(rms(d.mono, at(0.3), at(0.4)), 0.05);
}

}  // namespace
}  // namespace media_test
