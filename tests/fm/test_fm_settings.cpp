// The FM player's settings heard in the output: modulation depths, modulator
// scaling, the original card's mono nine voices, and the volume curves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "fm_render_util.h"

using namespace fm_fixtures;
using namespace fm_render;
using tavrel::fm::Settings;

namespace {

// RMS of the left channel in consecutive 20 ms windows (several periods of the
// tone, so the wave itself does not ripple the result) over [from, to) seconds.
std::vector<double> envelope(const std::vector<float>& pcm, double from, double to) {
    std::vector<double> out;
    const std::size_t step = rate / 50;
    for (std::size_t i = frames_at(from); i + step <= frames_at(to); i += step) {
        out.push_back(fm_analysis::rms(fm_analysis::channel(pcm, 0, i, i + step)));
    }
    return out;
}

// Peak-to-peak swing of the level, in dB.
double tremolo_db(const std::vector<float>& pcm) {
    const auto env = envelope(pcm, 0.3, 1.8);
    const auto [lo, hi] = std::minmax_element(env.begin(), env.end());
    return fm_analysis::db(*hi / *lo);
}

// Peak-to-peak swing of the pitch, in cents: the frequency of every span of eight
// periods, timed by interpolated upward zero crossings on the left channel.
double vibrato_cents(const std::vector<float>& pcm) {
    const auto x = fm_analysis::channel(pcm, 0, frames_at(0.3), frames_at(1.8));
    std::vector<double> crossings;
    for (std::size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) crossings.push_back(i - 1 + x[i - 1] / (x[i - 1] - x[i]));
    }
    double lo = 1e9, hi = 0;
    for (std::size_t i = 8; i < crossings.size(); ++i) {
        const double hz = 8 * rate / (crossings[i] - crossings[i - 8]);
        lo = std::min(lo, hz);
        hi = std::max(hi, hz);
    }
    return 1200 * std::log2(hi / lo);
}

Op2Record with_carrier_character(std::uint8_t character) {
    Op2Record r;
    r.v1.car[0] = character;
    return r;
}

}  // namespace

TEST(FmSettings, DeepTremoloAndVibratoDeepenTheModulationOfPatchesThatUseIt) {
    // Program 1: carrier with AM (tremolo), program 2: carrier with VIB (vibrato).
    const auto bank =
        sine_bank({{1, with_carrier_character(0xA1)}, {2, with_carrier_character(0x61)}});
    auto play = [&](int program, const Settings& s) {
        Track t;
        t.program(0, 0, program).note_on(0, 0, 57);
        return render(song(t, 384), bank, frames_at(2.0), s);
    };
    struct Case {
        const char* name;
        Settings settings;
        double tremolo_min, tremolo_max;  // dB, program 1
        double vibrato_min, vibrato_max;  // cents, program 2
    };
    // The chip's depths: tremolo 1 dB or 4.8 dB, vibrato 7 or 14 cents each way.
    const std::vector<Case> cases = {
        {"shallow", {}, 0.6, 1.8, 8, 17},
        {"deep_tremolo", {.deep_tremolo = true}, 3.8, 6.0, 8, 17},
        {"deep_vibrato", {.deep_vibrato = true}, 0.6, 1.8, 20, 32},
        {"both", {.deep_tremolo = true, .deep_vibrato = true}, 3.8, 6.0, 20, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double tremolo = tremolo_db(play(1, c.settings));
        EXPECT_GE(tremolo, c.tremolo_min);
        EXPECT_LE(tremolo, c.tremolo_max);
        const double vibrato = vibrato_cents(play(2, c.settings));
        EXPECT_GE(vibrato, c.vibrato_min);
        EXPECT_LE(vibrato, c.vibrato_max);
        // A patch without either stays steady in level and pitch.
        const auto plain = play(0, c.settings);
        EXPECT_LT(tremolo_db(plain), 0.3);
        EXPECT_LT(vibrato_cents(plain), 3);
    }
}

TEST(FmSettings, ScaledModulatorsMakeSoftFmNotesDuller) {
    // FM: a x1 modulator at TL 16 gives the carrier a rich set of harmonics.
    // Additive: a x2 modulator heard beside the x1 carrier.
    Op2Record fm;
    fm.v1.mod = {0x21, 0xF0, 0x0F, 0, 0, 16};
    Op2Record additive;
    additive.v1.mod = {0x22, 0xF0, 0x0F, 0, 0, 0};
    additive.v1.feedback = 0x01;
    const auto bank = sine_bank({{1, fm}, {2, additive}});
    auto play = [&](int program, int volume, const Settings& s) {
        Track t;
        t.program(0, 0, program).cc(0, 0, 7, volume).note_on(0, 0, 57);
        return render(song(t, 96), bank, frames_at(0.5), s);
    };
    // Power-weighted mean frequency: how bright the note sounds.
    auto centroid = [](const std::vector<float>& pcm) {
        const auto s = spectrum(pcm, 0.1);
        double sum = 0, weighted = 0;
        for (std::size_t i = 1; i < s.mag.size(); ++i) {
            sum += s.mag[i] * s.mag[i];
            weighted += s.mag[i] * s.mag[i] * i * s.bin_hz;
        }
        return weighted / sum;
    };
    const double soft_db = 40 * std::log10(40.0 / 127);
    for (bool scaled : {false, true}) {
        SCOPED_TRACE(scaled ? "modulators scaled" : "carrier only");
        const Settings s{.scale_modulators = scaled};
        const auto loud = play(1, 127, s), soft = play(1, 40, s);
        ASSERT_GT(centroid(loud), 1000);  // the modulator really makes harmonics
        if (scaled) {
            EXPECT_LT(centroid(soft), centroid(loud) * 0.6);
        } else {
            EXPECT_NEAR(centroid(soft) / centroid(loud), 1, 0.03);
        }
        // The loudness follows the volume either way: phase modulation moves energy
        // between partials without changing the total, save for the x1:x1 pair's
        // lower sideband at 0 Hz, which makes the loud note's level read high.
        EXPECT_NEAR(fm_analysis::db(level(soft, 0.1, 0.5) / level(loud, 0.1, 0.5)), soft_db,
                    scaled ? 2.5 : 1.0);
        // Additive voices scaled both operators already: the setting changes nothing.
        const auto add_loud = spectrum(play(2, 127, s), 0.1);
        const auto add_soft = spectrum(play(2, 40, s), 0.1);
        for (double hz : {440.0, 880.0}) {
            EXPECT_NEAR(fm_analysis::db(add_soft.level_near(hz) / add_loud.level_near(hz)), soft_db,
                        1.0)
                << hz;
        }
    }
}

TEST(FmSettings, AdLibModeIsMonoWithNineVoicesAndTheFirstFourWaveforms) {
    // Program 3 is a carrier on waveform 4 (OPL3 only: the sine at double rate on
    // alternate half-periods); the original card plays it as waveform 0, a sine.
    Op2Record ws4;
    ws4.v1.car[3] = 4;
    const auto bank = sine_bank({{3, ws4}});
    for (bool adlib : {false, true}) {
        SCOPED_TRACE(adlib ? "AdLib" : "OPL3");
        const Settings s{.adlib_mode = adlib};
        // Hard left, then hard right at 0.5 s; in AdLib mode, on every emulator, the
        // two sides are the same sample for sample (waveform 1 and feedback too).
        Track panned;
        panned.cc(0, 0, 10, 0).note_on(0, 0, 57).cc(96, 0, 10, 127);
        panned.program(0, 0, 4).note_on(0, 0, 64);
        Op2Record rich;
        rich.v1.car[3] = 1;
        rich.v1.mod[5] = 0x10;  // the modulator heard through FM
        rich.v1.mod[1] = 0xF0;
        rich.v1.feedback = 0x0E;
        const auto panned_bank = sine_bank({{3, ws4}, {4, rich}});
        for (const auto emulator : {tavrel::fm::Emulator::nuked, tavrel::fm::Emulator::dosbox}) {
            SCOPED_TRACE(tavrel::fm::emulator_name(emulator));
            Settings with = s;
            with.emulator = emulator;
            const auto pcm = render(song(panned, 96), panned_bank, frames_at(1.0), with);
            for (double from : {0.1, 0.6}) {
                const double l = level(pcm, from, from + 0.35, 0),
                             r = level(pcm, from, from + 0.35, 1);
                ASSERT_GT(std::max(l, r), 0.05);
                if (!adlib) {
                    EXPECT_LT(std::min(l, r), 1e-4) << from;
                }
            }
            if (adlib) {
                std::size_t differ = 0;
                for (std::size_t i = 0; i < pcm.size(); i += 2) differ += pcm[i] != pcm[i + 1];
                EXPECT_EQ(differ, 0u);
            }
        }

        // Ten notes, each 5 ticks after the previous: the tenth steals the first
        // voice only where there are nine.
        Track chord;
        for (int n = 40; n <= 49; ++n) chord.note_on(n == 40 ? 0 : 5, 0, n, 40);
        const auto s10 = spectrum(render(song(chord, 384), bank, frames_at(2.0), s), 0.8, 32768);
        auto at = [&](int note) { return s10.level_near(key_hz(note), 0.01); };
        const double reference = at(45);
        if (adlib) {
            EXPECT_LT(at(40), reference * 0.01);
        } else {
            EXPECT_GT(at(40), reference * 0.5);
        }
        for (int n = 41; n <= 49; ++n) EXPECT_GT(at(n), reference * 0.5) << n;

        Track wave;
        wave.program(0, 0, 3).note_on(0, 0, 57);
        const auto w = spectrum(render(song(wave, 96), bank, frames_at(0.5), s), 0.1);
        const double second = w.level_near(880) / w.level_near(440);
        if (adlib) {
            EXPECT_LT(second, 0.02);
        } else {
            EXPECT_GT(second, 0.2);
        }
    }
}

TEST(FmSettings, VolumeModelsAndLogarithmicVolumesSetTheLevel) {
    struct Case {
        Settings settings;
        int velocity, volume, expression;
        double expected_db;  // against the same settings at 127/127/127
    };
    auto gm = [](int v) { return 40 * std::log10(v / 127.0); };
    auto linear = [](int v) { return 20 * std::log10(v / 127.0); };
    auto half_steps = [](int v) { return -0.375 * (127 - v); };
    const Settings log_volumes{.logarithmic_volumes = true};
    const std::vector<Case> cases = {
        {{}, 64, 127, 127, gm(64)},
        {{}, 127, 80, 100, gm(80) + gm(100)},
        {{.volume_model = 1}, 64, 127, 127, linear(64)},
        {{.volume_model = 1}, 127, 50, 127, linear(50)},
        {{.volume_model = 1}, 90, 80, 100, linear(90) + linear(80) + linear(100)},
        // Flat: every velocity at full level; volume and expression as standard.
        {{.volume_model = 2}, 20, 127, 127, 0},
        {{.volume_model = 2}, 64, 80, 100, gm(80) + gm(100)},
        // Logarithmic volumes change CC7 and CC11, not the velocity.
        {log_volumes, 127, 100, 127, half_steps(100)},
        {log_volumes, 127, 127, 64, half_steps(64)},
        {log_volumes, 64, 90, 110, gm(64) + half_steps(90) + half_steps(110)},
        {{.logarithmic_volumes = true, .volume_model = 1},
         64,
         80,
         127,
         linear(64) + half_steps(80)},
        {{.logarithmic_volumes = true, .volume_model = 2}, 30, 100, 127, half_steps(100)},
        // Unknown models play as the standard one.
        {{.volume_model = 7}, 64, 100, 127, gm(64) + gm(100)},
        {{.volume_model = -1}, 64, 100, 127, gm(64) + gm(100)},
    };
    const auto bank = sine_bank();
    auto measure = [&](const Settings& s, int velocity, int volume, int expression) {
        Track t;
        t.cc(0, 0, 7, volume).cc(0, 0, 11, expression).note_on(0, 0, 57, velocity);
        return level(render(song(t, 96), bank, frames_at(0.4), s), 0.1, 0.4);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "model " << c.settings.volume_model
                     << (c.settings.logarithmic_volumes ? " log" : "") << " velocity " << c.velocity
                     << " volume " << c.volume << " expression " << c.expression);
        const double reference = measure(c.settings, 127, 127, 127);
        ASSERT_GT(reference, 0.05);
        // TL steps are 0.75 dB: allow half a step of rounding plus measurement.
        EXPECT_NEAR(
            fm_analysis::db(measure(c.settings, c.velocity, c.volume, c.expression) / reference),
            c.expected_db, 0.6);
    }
}

namespace {

// Every MIDI option, set to a value other than the default, changes a setting no
// other option changes; a value it does not take changes nothing. Both the loaders'
// option text and tavrel-play's command line read options through this table.
TEST(FmSettings, EachMidiOptionSetsASettingOfItsOwn) {
    using tavrel::fm::MidiOption;
    using tavrel::fm::MidiOptions;
    auto same = [](const MidiOptions& a, const MidiOptions& b) {
        return a.settings == b.settings && a.bank_id == b.bank_id;
    };
    std::vector<MidiOptions> results;
    for (const MidiOption& option : tavrel::fm::midi_options()) {
        SCOPED_TRACE(std::string(option.name));
        EXPECT_EQ(tavrel::fm::find_midi_option(option.name), &option);
        EXPECT_EQ(tavrel::fm::find_midi_option(option.cli_name, true), &option);
        const std::string value = option.kind == MidiOption::Kind::on_off ? "1"
                                  : option.kind == MidiOption::Kind::emulator
                                      ? "dosbox"
                                      : std::to_string(option.count() - 1);
        MidiOptions set;
        ASSERT_TRUE(option.apply(value, set));
        EXPECT_FALSE(same(set, MidiOptions{}));
        for (const MidiOptions& other : results) EXPECT_FALSE(same(set, other));
        results.push_back(set);
        for (const char* bad : {"", "2x", "-1", "99", "on"}) {
            MidiOptions untouched;
            EXPECT_FALSE(option.apply(bad, untouched)) << bad;
            EXPECT_TRUE(same(untouched, MidiOptions{})) << bad;
        }
    }
    EXPECT_EQ(tavrel::fm::find_midi_option("track"), nullptr);
}

}  // namespace
