// The FM player heard through the emulated chip: pitch, level, pan, bend, pedal,
// channel-mode messages, voice allocation and the built-in banks, checked on the
// rendered audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "fm/soft_limiter.h"
#include "fm_render_util.h"

using namespace fm_fixtures;
using namespace fm_render;

namespace {

// Pitch measurements allow 0.3 % (5 cents); the emulator resamples its 49716 Hz
// output, which alone puts everything 0.036 % high.
constexpr double pitch_tolerance = 0.003;

void expect_pitch(double measured, double expected) {
    EXPECT_NEAR(measured / expected, 1.0, pitch_tolerance)
        << "measured " << measured << " Hz, expected " << expected << " Hz";
}

Op2Record with_offset(int offset) {
    Op2Record r;
    r.v1.offset = static_cast<std::int16_t>(offset);
    return r;
}
Op2Record fixed_drum(int note) {
    Op2Record r;
    r.flags = 1;
    r.fixed_note = static_cast<std::uint8_t>(note);
    return r;
}

}  // namespace

TEST(FmRender, MelodicNotesSoundAtTheirPitch) {
    struct Case {
        int program, note;
        double hz;
    };
    // Program 5 carries a -12 offset, as most voices of real banks do.
    const auto bank = sine_bank({{5, with_offset(-12)}});
    for (const Case& c : {Case{0, 57, 440.0}, Case{0, 45, 220.0}, Case{0, 76, key_hz(76)},
                          Case{0, 33, 110.0}, Case{5, 69, 440.0}, Case{5, 93, 1760.0}}) {
        SCOPED_TRACE(testing::Message() << "program " << c.program << " note " << c.note);
        Track t;
        t.program(0, 2, c.program).note_on(0, 2, c.note);
        const auto pcm = render(song(t, 96), bank, frames_at(0.5));
        expect_pitch(spectrum(pcm, 0.1).peak_near(c.hz), c.hz);
        EXPECT_NEAR(spectrum(pcm, 0.1).fundamental(), c.hz, c.hz * pitch_tolerance);
    }
}

TEST(FmRender, PercussionUsesTheDrumRecordsAndTheirFixedNotes) {
    // Record 128 + note - 35: note 40 -> record 133, note 41 -> record 134.
    const auto bank =
        sine_bank({{133, fixed_drum(60)}, {134, fixed_drum(72)}, {5, with_offset(-12)}});
    struct Case {
        int note;
        double hz;  // 0: no drum for this key
    };
    for (const Case& c : {Case{40, key_hz(60)}, Case{41, key_hz(72)}, Case{34, 0}, Case{82, 0}}) {
        SCOPED_TRACE(testing::Message() << "drum note " << c.note);
        Track t;
        // A program change on the drum channel must not pick a melodic record.
        t.program(0, 9, 5).note_on(0, 9, c.note);
        const auto pcm = render(song(t, 96), bank, frames_at(0.5));
        if (c.hz == 0) {
            EXPECT_LT(level(pcm, 0, 0.5), 1e-4);
        } else {
            expect_pitch(spectrum(pcm, 0.1).fundamental(), c.hz);
        }
    }
}

#ifdef FREEDOOM_WAD
TEST(FmRender, FreedoomBankSoundsAtConcertPitch) {
    const Bytes lump = wad_lump(read_file(FREEDOOM_WAD), "GENMIDI");
    const auto bank = bank_from(lump);
    ASSERT_NE(bank, nullptr);
    struct Case {
        int channel, program, note;
        double hz;
    };
    // Acoustic grand (x0.5 operators), lead square (x1 modulator, x3 carrier, offset
    // -12: its fundamental is weak), a C major chord's root, and Low Tom on the drum
    // channel (fixed note 36, x0.5 carrier).
    for (const Case& c : {Case{0, 0, 69, 440.0}, Case{0, 80, 69, 440.0}, Case{0, 0, 60, 261.63},
                          Case{9, 0, 45, 65.41}}) {
        SCOPED_TRACE(testing::Message() << "program " << c.program << " note " << c.note);
        Track t;
        t.program(0, c.channel, c.program).cc(0, c.channel, 7, 127).note_on(0, c.channel, c.note);
        const auto pcm = render(song(t, 192), bank, frames_at(1.0));
        const auto s = spectrum(pcm, 0.02, c.hz < 100 ? 32768 : 16384);
        // Every partial sits on a multiple of the expected pitch: the strongest one
        // does, and nothing sounds at half or one and a half times it (where an
        // octave error would put partials).
        std::size_t strongest = 0;
        for (std::size_t i = 1; i < s.mag.size(); ++i) {
            if (s.mag[i] > s.mag[strongest]) strongest = i;
        }
        const double f = s.refine(strongest), k = std::round(f / c.hz);
        EXPECT_GE(k, 1);
        EXPECT_NEAR(f / (k * c.hz), 1.0, c.hz < 100 ? 0.01 : pitch_tolerance) << f;
        EXPECT_LT(s.level_near(c.hz / 2), s.max() * 0.05);
        EXPECT_LT(s.level_near(c.hz * 1.5), s.max() * 0.05);
    }
}
#endif

TEST(FmRender, VelocityVolumeAndExpressionLowerTheLevelOnTheLogCurve) {
    struct Case {
        int velocity, volume, expression;
    };
    const auto bank = sine_bank();
    auto measure = [&](const Case& c) {
        Track t;
        t.cc(0, 0, 7, c.volume).cc(0, 0, 11, c.expression).note_on(0, 0, 57, c.velocity);
        return level(render(song(t, 96), bank, frames_at(0.4)), 0.1, 0.4);
    };
    const double reference = measure({127, 127, 127});
    ASSERT_GT(reference, 0.05);
    for (const Case& c :
         {Case{100, 127, 127}, Case{64, 127, 127}, Case{32, 127, 127}, Case{127, 100, 127},
          Case{127, 50, 127}, Case{127, 127, 64}, Case{90, 80, 100}, Case{8, 127, 127}}) {
        SCOPED_TRACE(testing::Message() << "velocity " << c.velocity << " volume " << c.volume
                                        << " expression " << c.expression);
        const double expected_db = 40 * std::log10(c.velocity / 127.0) +
                                   40 * std::log10(c.volume / 127.0) +
                                   40 * std::log10(c.expression / 127.0);
        // TL steps are 0.75 dB: allow half a step of rounding plus measurement.
        EXPECT_NEAR(fm_analysis::db(measure(c) / reference), expected_db, 0.6);
    }
    // Volume 0 is silence, near enough (TL 63).
    EXPECT_LT(fm_analysis::db(measure({127, 0, 127}) / reference), -45);
}

TEST(FmRender, VolumeChangesReachSoundingNotes) {
    Track t;
    t.note_on(0, 0, 57).cc(96, 0, 7, 50).cc(96, 0, 11, 40);  // at 0.5 s and 1.0 s
    const auto pcm = render(song(t, 96), sine_bank(), frames_at(1.5));
    const double full = level(pcm, 0.1, 0.45), volume = level(pcm, 0.6, 0.95),
                 both = level(pcm, 1.1, 1.45);
    EXPECT_NEAR(fm_analysis::db(volume / full), 40 * std::log10(50.0 / 100), 0.6);
    EXPECT_NEAR(fm_analysis::db(both / full), 40 * std::log10(50.0 / 100 * 40 / 127), 0.6);
}

TEST(FmRender, LevelGoesToTheCarrierInFmAndToBothOperatorsWhenAdditive) {
    // FM: a x1 modulator at TL 16 gives the carrier harmonics. Lowering the velocity
    // must keep the harmonic balance (modulator untouched).
    Op2Record fm;
    fm.v1.mod = {0x21, 0xF0, 0x0F, 0, 0, 16};
    // Additive: a x2 modulator heard at full level beside the x1 carrier.
    Op2Record additive;
    additive.v1.mod = {0x22, 0xF0, 0x0F, 0, 0, 0};
    additive.v1.feedback = 0x01;
    const auto bank = sine_bank({{1, fm}, {2, additive}});
    auto play = [&](int program, int velocity) {
        Track t;
        t.program(0, 0, program).note_on(0, 0, 57, velocity);
        return spectrum(render(song(t, 96), bank, frames_at(0.5)), 0.1);
    };
    const auto fm_loud = play(1, 127), fm_soft = play(1, 40);
    const double fm_balance_loud = fm_loud.level_near(880) / fm_loud.level_near(440);
    const double fm_balance_soft = fm_soft.level_near(880) / fm_soft.level_near(440);
    ASSERT_GT(fm_balance_loud, 0.05);  // the modulator really makes a second harmonic
    EXPECT_NEAR(fm_analysis::db(fm_balance_soft / fm_balance_loud), 0.0, 1.0);
    EXPECT_NEAR(fm_analysis::db(fm_soft.level_near(440) / fm_loud.level_near(440)),
                40 * std::log10(40.0 / 127), 1.0);

    const auto add_loud = play(2, 127), add_soft = play(2, 40);
    for (double hz : {440.0, 880.0}) {
        SCOPED_TRACE(hz);
        EXPECT_NEAR(fm_analysis::db(add_soft.level_near(hz) / add_loud.level_near(hz)),
                    40 * std::log10(40.0 / 127), 1.0);
    }
}

TEST(FmRender, PanMovesTheSoundBetweenOutputs) {
    // The record's feedback byte carries stray output bits (right only), as real
    // banks do; the player must mask them.
    Op2Record stray;
    stray.v1.feedback = 0x20;
    const auto bank = sine_bank({{0, stray}});
    struct Case {
        int pan;
        bool left, right;
    };
    for (const Case& c : {Case{0, true, false}, Case{40, true, false}, Case{64, true, true},
                          Case{90, false, true}, Case{127, false, true}}) {
        SCOPED_TRACE(testing::Message() << "pan " << c.pan);
        Track t;
        t.cc(0, 0, 10, c.pan).note_on(0, 0, 57);
        const auto pcm = render(song(t, 96), bank, frames_at(0.4));
        const double l = level(pcm, 0.1, 0.4, 0), r = level(pcm, 0.1, 0.4, 1);
        EXPECT_EQ(l > 0.01, c.left) << l;
        EXPECT_EQ(r > 0.01, c.right) << r;
        EXPECT_TRUE(l > 0.01 || l < 1e-4);
        EXPECT_TRUE(r > 0.01 || r < 1e-4);
    }
    // Moving the pan of a sounding note moves its energy.
    Track t;
    t.cc(0, 0, 10, 0).note_on(0, 0, 57).cc(96, 0, 10, 127);
    const auto pcm = render(song(t, 96), bank, frames_at(1.0));
    EXPECT_GT(level(pcm, 0.1, 0.45, 0), 0.01);
    EXPECT_LT(level(pcm, 0.1, 0.45, 1), 1e-4);
    EXPECT_LT(level(pcm, 0.6, 0.95, 0), 1e-4);
    EXPECT_GT(level(pcm, 0.6, 0.95, 1), 0.01);
}

TEST(FmRender, PitchBendShiftsByTheRpnRange) {
    struct Case {
        const char* name;
        Track setup;  // before the note
        int bend;
        double semitones;
    };
    auto rpn0 = [](Track t, int semis, int cents) {
        return t.cc(0, 0, 101, 0).cc(0, 0, 100, 0).cc(0, 0, 6, semis).cc(0, 0, 38, cents);
    };
    const double top = 8191.0 / 8192;
    const std::vector<Case> cases = {
        {"default_range_up", Track(), 16383, 2 * top},
        {"default_range_down", Track(), 0, -2},
        {"half_up", Track(), 8192 + 4096, 1},
        {"range_12", rpn0(Track(), 12, 0), 16383, 12 * top},
        {"range_with_cents", rpn0(Track(), 1, 50), 0, -1.5},
        {"null_rpn_ignores_data_entry",
         rpn0(Track(), 12, 0).cc(0, 0, 101, 127).cc(0, 0, 100, 127).cc(0, 0, 6, 2), 0, -12},
        {"other_rpn_ignored", Track().cc(0, 0, 101, 0).cc(0, 0, 100, 1).cc(0, 0, 6, 12), 0, -2},
    };
    const auto bank = sine_bank();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The bend arrives while the note sounds (at 0.25 s).
        Track t = c.setup;
        t.note_on(0, 0, 57).bend(48, 0, c.bend);
        const auto pcm = render(song(t, 96), bank, frames_at(0.75));
        const double expected = 440.0 * std::exp2(c.semitones / 12);
        expect_pitch(spectrum(pcm, 0.3).peak_near(expected), expected);
        expect_pitch(spectrum(pcm, 0.3).fundamental(), expected);
    }
    // Reset all controllers puts the bend back to centre.
    Track t;
    t.note_on(0, 0, 57).bend(0, 0, 0).cc(48, 0, 121, 0);
    const auto pcm = render(song(t, 96), bank, frames_at(0.75));
    expect_pitch(spectrum(pcm, 0.3).fundamental(), 440.0);
}

TEST(FmRender, TempoChangeMovesNoteOnsets) {
    // Second note at tick 192: 1.0 s at 120 bpm, but the tempo doubles at tick 96,
    // so it starts at 0.75 s. A note ending at 0.2 s marks the start.
    auto second_onset = [](bool change) {
        Track t;
        t.note_on(0, 0, 57).note_off(40, 0, 57);
        if (change) {
            t.tempo(56, 250000);
        } else {
            t.cc(56, 0, 7, 100);
        }
        t.note_on(96, 0, 64).note_off(48, 0, 64);
        const auto pcm = render(song(t, 0), sine_bank(), frames_at(1.5));
        return fm_analysis::onset(pcm, 0.01, frames_at(0.3));
    };
    // Writes queued in the emulator delay the sound by a few frames.
    const auto changed = second_onset(true), steady = second_onset(false);
    EXPECT_GE(changed, 33075u);
    EXPECT_LT(changed, 33075u + 64);
    EXPECT_GE(steady, 44100u);
    EXPECT_LT(steady, 44100u + 64);
}

TEST(FmRender, RepeatedControllerValuesDoNotDelayLaterNotes) {
    // The emulator spaces register writes 1.77 frames apart, so 500 repeats of a
    // controller on a sounding note (1000 writes if sent every time) would hold
    // back the next key-on by 40 ms. Note A plays left, note B right at 0.5 s.
    Track t;
    t.cc(0, 0, 10, 0).cc(0, 1, 10, 127).note_on(0, 0, 57).cc(96, 0, 7, 100);
    for (int i = 0; i < 500; ++i) t.cc(0, 0, 7, 100).cc(0, 0, 10, 0);
    t.note_on(0, 1, 64);
    const auto pcm = render(song(t, 96), sine_bank(), frames_at(1.0));
    const auto right = fm_analysis::channel(pcm, 1, 0, pcm.size() / 2);
    std::size_t onset = right.size();
    for (std::size_t i = 0; i < right.size(); ++i) {
        if (std::fabs(right[i]) > 0.01f) {
            onset = i;
            break;
        }
    }
    EXPECT_GE(onset, 22050u);
    EXPECT_LT(onset, 22050u + 64);
}

TEST(FmRender, SustainPedalHoldsNotesUntilReleased) {
    Track t;
    t.cc(0, 0, 64, 127).note_on(0, 0, 57).note_off(48, 0, 57).cc(96, 0, 64, 0);
    // note-off at 0.25 s, pedal up at 0.75 s
    const auto pcm = render(song(t, 96), sine_bank(), frames_at(1.2));
    EXPECT_GT(level(pcm, 0.3, 0.7), 0.05);
    EXPECT_LT(level(pcm, 0.85, 1.2), silent);
}

TEST(FmRender, EachNoteOffReleasesOneNoteOfItsKeyOldestFirst) {
    // Key 57 loud (velocity 127), then again soft (velocity 40) at 0.25 s; note-offs
    // at 0.5 s and 1.0 s; with the pedal, it goes up at 1.25 s; the song ends at 1.5 s.
    Op2Record dual;
    dual.flags = 4;
    dual.v2.offset = 12;
    const auto bank = sine_bank({{1, dual}});
    struct Case {
        const char* name;
        int program;
        bool pedal;
        double min_db, max_db;  // level over 0.6-0.95 s against the soft note alone
    };
    const std::vector<Case> cases = {
        // The first note-off ends the loud note; the soft one sounds on, alone.
        {"single_voice", 0, false, -1.0, 1.0},
        {"double_voice", 1, false, -1.0, 1.0},
        // The pedal holds the loud note beside the soft one until it goes up.
        {"pedal_holds_both", 0, true, 15.0, 30.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Track soft;
        soft.program(0, 0, c.program).note_on(0, 0, 57, 40);
        const double reference = level(render(song(soft, 192), bank, frames_at(1.0)), 0.6, 0.95);
        ASSERT_GT(reference, 0.005);

        Track t;
        t.program(0, 0, c.program).cc(0, 0, 64, c.pedal ? 127 : 0);
        t.note_on(0, 0, 57, 127).note_on(48, 0, 57, 40).note_off(48, 0, 57).note_off(96, 0, 57);
        t.cc(48, 0, 64, 0);
        const auto pcm = render(song(t, 48), bank, frames_at(1.5));
        const double between = fm_analysis::db(level(pcm, 0.6, 0.95) / reference);
        EXPECT_GE(between, c.min_db);
        EXPECT_LE(between, c.max_db);
        EXPECT_LT(level(pcm, 1.3, 1.45), silent);  // all released
    }
}

TEST(FmRender, AllNotesOffAndAllSoundOff) {
    // A voice with a very slow release, so a plain key-off keeps ringing.
    Op2Record slow;
    slow.v1.car[2] = 0x01;  // SL 0, RR 1
    const auto bank = sine_bank({{0, slow}});
    auto tail = [&](Track t) {
        const auto pcm = render(song(t, 96), bank, frames_at(1.0));
        return level(pcm, 0.6, 1.0);
    };
    const double ringing = tail(Track().note_on(0, 0, 57).note_on(0, 0, 64).cc(96, 0, 123, 0));
    EXPECT_GT(ringing, 0.02);  // 123 keys off: the release rings on
    // 120 cuts the sound at once, and only on its own channel.
    EXPECT_LT(tail(Track().note_on(0, 0, 57).note_on(0, 0, 64).cc(96, 0, 120, 0)), silent);
    EXPECT_GT(tail(Track().note_on(0, 1, 57).cc(96, 0, 120, 0)), 0.02);

    // With the fast-release sine: 123 ends notes, but notes held by the pedal stay.
    const auto sine = sine_bank();
    auto after = [&](Track t) {
        return level(render(song(t, 96), sine, frames_at(1.0)), 0.6, 1.0);
    };
    EXPECT_LT(after(Track().note_on(0, 0, 57).cc(96, 0, 123, 0)), silent);
    EXPECT_GT(after(Track().cc(0, 0, 64, 127).note_on(0, 0, 57).cc(96, 0, 123, 0)), 0.05);
}

TEST(FmRender, NineteenthNoteStealsTheOldest) {
    // Notes 40..58 at low velocity (no clipping when all sound). Each note starts
    // 5 ticks after the previous one, so note 40 is the oldest.
    Track t;
    for (int n = 40; n <= 58; ++n) t.note_on(n == 40 ? 0 : 5, 0, n, 40);
    const auto pcm = render(song(t, 384), sine_bank(), frames_at(2.0));
    const auto s = spectrum(pcm, 0.8, 32768);
    // Neighbouring notes are 6 % apart: look within 1 %.
    auto at = [&](int note) { return s.level_near(key_hz(note), 0.01); };
    const double reference = at(50);
    EXPECT_LT(at(40), reference * 0.01);
    for (int n = 41; n <= 58; ++n) EXPECT_GT(at(n), reference * 0.5) << n;
}

TEST(FmRender, ReleasedVoicesAreReusedBeforeAnyNoteIsStolen) {
    // 18 notes fill every voice; releasing note 45 frees its voice, so the next
    // note takes it and the oldest (note 40) sounds on.
    Track t;
    for (int n = 40; n <= 57; ++n) t.note_on(n == 40 ? 0 : 5, 0, n, 40);
    t.note_off(5, 0, 45).note_on(5, 0, 60, 40);
    const auto pcm = render(song(t, 384), sine_bank(), frames_at(2.0));
    const auto s = spectrum(pcm, 0.8, 32768);
    // Neighbouring notes are 6 % apart: look within 1 %.
    auto at = [&](int note) { return s.level_near(key_hz(note), 0.01); };
    const double reference = at(50);
    EXPECT_GT(at(40), reference * 0.5);
    EXPECT_GT(at(60), reference * 0.5);
    EXPECT_LT(at(45), reference * 0.01);
}

TEST(FmRender, DoubleVoiceInstrumentsSoundBothVoicesWithTheFineTune) {
    // Fine tune 160 = +32 units = +1 semitone on the second voice, which also has
    // its own offset (+12).
    Op2Record dual;
    dual.flags = 4;
    dual.fine_tune = 160;
    dual.v2.offset = 12;
    const auto bank = sine_bank({{0, dual}});
    Track t;
    t.note_on(0, 0, 57, 80);
    const auto pcm = render(song(t, 96), bank, frames_at(0.5));
    const auto s = spectrum(pcm, 0.1);
    const double second = 880.0 * std::exp2(1.0 / 12);
    expect_pitch(s.peak_near(440), 440);
    expect_pitch(s.peak_near(second), second);
    EXPECT_NEAR(fm_analysis::db(s.level_near(second) / s.level_near(440)), 0, 1.5);

    // Nine double notes fill all 18 voices; a tenth steals both voices of the first.
    Track full;
    for (int i = 0; i < 10; ++i) full.note_on(i == 0 ? 0 : 10, 0, 36 + 2 * i, 40);
    const auto pcm2 = render(song(full, 384), bank, frames_at(1.5));
    const auto s2 = spectrum(pcm2, 1.0);
    const double reference = s2.level_near(key_hz(44));
    EXPECT_LT(s2.level_near(key_hz(36)), reference * 0.01);
    EXPECT_GT(s2.level_near(key_hz(38)), reference * 0.5);
    EXPECT_GT(s2.level_near(key_hz(54)), reference * 0.5);
}

TEST(FmRender, DefaultBankPlaysEveryProgramAndDrum) {
    const auto bank = tavrel::fm::default_bank();
    for (int p = 0; p < 128; ++p) {
        Track t;
        t.program(0, 0, p).note_on(0, 0, 60);
        const auto pcm = render(song(t, 96), bank, frames_at(0.4));
        EXPECT_GT(level(pcm, 0.0, 0.4), 0.005) << "program " << p;
    }
    for (int n = 35; n <= 81; ++n) {
        Track t;
        t.note_on(0, 9, n);
        const auto pcm = render(song(t, 96), bank, frames_at(0.2));
        EXPECT_GT(level(pcm, 0.0, 0.2), 0.002) << "drum " << n;
    }
    // Pitched families sound at concert pitch.
    for (int family : {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}) {
        Track t;
        t.program(0, 0, family * 8).note_on(0, 0, 69);
        const auto pcm = render(song(t, 192), bank, frames_at(0.8));
        EXPECT_NEAR(spectrum(pcm, 0.3).fundamental(0.3) / 440.0, 1.0, 0.01) << "family " << family;
    }
}

TEST(FmRender, BuiltInBanksAreNamedAndEachSoundsItsOwnWay) {
    using namespace tavrel::fm;
    const int count = builtin_bank_count();
    ASSERT_GE(count, 2);
    EXPECT_EQ(builtin_bank(0), default_bank());
    std::set<std::string> names;
    for (int i = 0; i < count; ++i) {
        ASSERT_NE(builtin_bank_name(i), nullptr) << i;
        const std::string name = builtin_bank_name(i);
        EXPECT_GT(name.size(), 0u);
        EXPECT_LE(name.size(), 32u) << name;
        names.insert(name);
        EXPECT_NE(builtin_bank(i), nullptr) << name;
        EXPECT_EQ(builtin_bank(i), builtin_bank(i)) << name;  // one shared instance
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(count));
    for (int past : {-1, count, 1000}) {
        EXPECT_EQ(builtin_bank_name(past), nullptr) << past;
        EXPECT_EQ(builtin_bank(past), nullptr) << past;
    }

    // Key 60 on program p, and its partial levels (dB against the strongest, floored
    // at -50): the timbre by which a listener tells instruments apart.
    auto play = [](const std::shared_ptr<const Bank>& bank, int program) {
        Track t;
        t.program(0, 0, program).note_on(0, 0, 60);
        return render(song(t, 96), bank, frames_at(0.4));
    };
    auto timbre = [](const std::vector<float>& pcm) {
        const auto s = spectrum(pcm, 0.05, 8192);
        std::vector<double> partials;
        for (int k = 1; k <= 8; ++k) partials.push_back(s.level_near(k * 261.63, 0.02));
        const double top = *std::max_element(partials.begin(), partials.end());
        for (double& p : partials) p = std::max(-50.0, fm_analysis::db(p / top + 1e-12));
        return partials;
    };
    // Every later bank plays every program, and most of them unlike bank 0.
    for (int b = 1; b < count; ++b) {
        SCOPED_TRACE(builtin_bank_name(b));
        int different = 0;
        for (int p = 0; p < 128; ++p) {
            const auto pcm = play(builtin_bank(b), p);
            EXPECT_GT(level(pcm, 0.0, 0.4), 0.0025) << "program " << p;
            const auto ours = timbre(play(builtin_bank(0), p)), theirs = timbre(pcm);
            double distance = 0;
            for (std::size_t k = 0; k < ours.size(); ++k)
                distance += std::fabs(ours[k] - theirs[k]);
            different += distance / ours.size() > 6.0;
        }
        EXPECT_GT(different, 96);
        // The drum kit's core sounds.
        for (int n : {35, 36, 38, 40, 42, 46, 49, 51}) {
            Track t;
            t.note_on(0, 9, n);
            EXPECT_GT(level(render(song(t, 96), builtin_bank(b), frames_at(0.2)), 0.0, 0.2), 0.002)
                << "drum " << n;
        }
    }
}

#ifdef FREEDOOM_WAD
TEST(FmRender, BuiltInBankOneIsFreedoomsGenmidi) {
    const auto from_wad = bank_from(wad_lump(read_file(FREEDOOM_WAD), "GENMIDI"));
    ASSERT_NE(from_wad, nullptr);
    ASSERT_STREQ(tavrel::fm::builtin_bank_name(1), "Freedoom GENMIDI");
    // A few melodic programs (a double-voice one among them) and drums.
    Track t;
    const int programs[] = {0, 4, 30, 48, 73, 80};
    for (int ch = 0; ch < 6; ++ch) t.program(0, ch, programs[ch]);
    for (int i = 0; i < 6; ++i) {
        t.note_on(0, i, 60 + 2 * i, 100).note_on(0, 9, i % 2 ? 38 : 36).note_on(0, 9, 42);
        t.note_off(48, i, 60 + 2 * i);
    }
    const Bytes midi = song(t, 96);
    const auto built_in = render(midi, tavrel::fm::builtin_bank(1), 3 * rate);
    ASSERT_GT(level(built_in, 0.2, 1.0), 0.01);
    EXPECT_EQ(built_in, render(midi, from_wad, 3 * rate));
}
#endif

// Above -1 dBFS the limiter takes the level down smoothly, leaves quieter music
// untouched and gives the level back once the loud part is over.
TEST(FmLimiter, RoundsOffLoudPassagesAndLeavesQuietOnesAlone) {
    auto sine = [](float amplitude, std::size_t frames) {
        std::vector<float> pcm(2 * frames);
        for (std::size_t i = 0; i < frames; ++i)
            pcm[2 * i] = pcm[2 * i + 1] =
                amplitude * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / rate));
        return pcm;
    };
    auto rms = [](const std::vector<float>& pcm, std::size_t from, std::size_t to) {
        double sum = 0;
        for (std::size_t i = 2 * from; i < 2 * to; ++i) sum += pcm[i] * pcm[i];
        return std::sqrt(sum / static_cast<double>(2 * (to - from)));
    };
    tavrel::fm::SoftLimiter limiter(rate);
    const auto quiet = sine(0.7f, frames_at(0.5));
    auto pcm = quiet;
    limiter.process(pcm.data(), frames_at(0.5));
    EXPECT_EQ(pcm, quiet);

    // A burst 12 dB over full scale, then the quiet sine again.
    const std::size_t loud_frames = frames_at(1.0), after = frames_at(1.5);
    pcm = sine(4.0f, loud_frames);
    const auto tail = sine(0.7f, after);
    pcm.insert(pcm.end(), tail.begin(), tail.end());
    limiter.process(pcm.data(), loud_frames + after);
    EXPECT_LE(*std::max_element(pcm.begin(), pcm.end()), 1.0f);
    EXPECT_GE(*std::min_element(pcm.begin(), pcm.end()), -1.0f);
    // Held near the threshold, not squashed far below it.
    const double held = rms(pcm, frames_at(0.1), loud_frames);
    EXPECT_GT(held, 0.8 * tavrel::fm::SoftLimiter::k_threshold / std::sqrt(2.0));
    // No sample-to-sample jump beyond what the sine itself makes: no hard edges.
    float step = 0;
    for (std::size_t i = 2; i < pcm.size(); i += 2)
        step = std::max(step, std::fabs(pcm[i] - pcm[i - 2]));
    EXPECT_LT(step, 4.0f * 2 * M_PI * 440.0 / rate * 1.01);
    // Back to the quiet level within a second of the burst.
    EXPECT_NEAR(rms(pcm, loud_frames + frames_at(1.0), loud_frames + after), 0.7 / std::sqrt(2.0),
                0.01);
}

// Every voice at velocity 127 and full channel volume: the output stays within
// full scale on both emulators, and the level holds instead of collapsing.
TEST(FmRender, LoudDenseMusicStaysWithinFullScale) {
    Track t;
    for (int ch = 0; ch < 9; ++ch) {
        t.program(0, ch, ch * 9 + 1).cc(0, ch, 7, 127).cc(0, ch, 11, 127);
        t.note_on(0, ch, 48 + ch * 2, 127).note_on(0, ch, 55 + ch * 2, 127);
    }
    for (int i = 0; i < 8; ++i) t.note_on(i == 0 ? 0 : 24, 9, 36 + i % 3, 127);
    for (const auto emulator : {tavrel::fm::Emulator::nuked, tavrel::fm::Emulator::dosbox}) {
        SCOPED_TRACE(tavrel::fm::emulator_name(emulator));
        tavrel::fm::Settings settings;
        settings.emulator = emulator;
        const auto pcm = render(song(t, 400), tavrel::fm::default_bank(), frames_at(2.0), settings);
        ASSERT_EQ(pcm.size(), 2 * frames_at(2.0));
        float peak = 0;
        for (float x : pcm) peak = std::max(peak, std::fabs(x));
        EXPECT_LE(peak, 1.0f);
        EXPECT_GT(peak, tavrel::fm::SoftLimiter::k_threshold);  // loud enough to need limiting
        // Every 100 ms while the chord holds stays loud.
        for (double at = 0.1; at < 1.9; at += 0.1) {
            SCOPED_TRACE(at);
            EXPECT_GT(level(pcm, at, at + 0.1), 0.15);
        }
    }
}
