// The MIDI stream as the mixer uses it: plays and their loops, the end of a play,
// the read contract and the no-allocation rule of the audio thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "alloc_counter.h"
#include "fm_render_util.h"

using namespace fm_fixtures;
using namespace fm_render;

namespace {

// Program 5 has a -12 offset: note 69 sounds 440 Hz, 76 ~659 Hz, 81 880 Hz.
Bytes loop_song(bool cc111) {
    Track t;
    t.program(0, 0, 5).note_on(0, 0, 81).note_off(48, 0, 81);
    if (cc111) {
        t.cc(48, 4, 111, 0);
    } else {
        t.marker(48, "loopStart");
    }
    // 69 and 76 sound bent up by two semitones once the bend has come.
    t.note_on(0, 0, 69)
        .bend(24, 0, 16383)  // tick 120: bend the looped note up
        .note_off(24, 0, 69)
        .note_on(0, 0, 76);  // tick 144: held across the loop end
    if (cc111) {
        t.cc(48, 5, 7, 100);  // same timing, no loop end
    } else {
        t.marker(48, "loopEnd");  // tick 192
    }
    t.note_on(48, 0, 60);  // tick 240: after the loop end, heard on the way out
    return song(t, 48);    // ends at tick 288
}

std::shared_ptr<const Bank> loop_bank() {
    Op2Record r;
    r.v1.offset = -12;
    return sine_bank({{5, r}});
}

}  // namespace

TEST(FmStream, PlaysTheLoopSectionAsOftenAsAsked) {
    struct Case {
        const char* name;
        bool cc111;
        int loops;
        double length;                   // seconds; 0 = never ends
        std::vector<double> loop_opens;  // where a pass through the loop section begins
        double outro;                    // where note 60 (bent: 293.66 Hz) sounds; 0 = none
    };
    // Markers: intro 0-0.5 s, loop 0.5-1.0 s, outro 1.0-1.5 s with note 60 at 1.25 s.
    // CC111 alone: the loop runs from 0.5 s to the song's end.
    const std::vector<Case> cases = {
        {"markers_once", false, 1, 1.5, {0.5}, 1.25},
        {"markers_loops_0_once", false, 0, 1.5, {0.5}, 1.25},
        {"markers_three_times", false, 3, 2.5, {0.5, 1.0, 1.5}, 2.25},
        {"markers_forever", false, -1, 0, {0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5}, 0},
        {"cc111_twice", true, 2, 2.5, {0.5, 1.5}, 0},
    };
    const double held = 739.99;  // note 76 bent up to 78, held over the loop end
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes midi = loop_song(c.cc111);
        auto stream = tavrel::fm::open_midi(midi.data(), midi.size(), loop_bank(), rate);
        ASSERT_NE(stream, nullptr);
        stream->start(c.loops);
        const auto pcm = read(*stream, 4 * rate);
        if (c.length > 0) {
            // The play ends at the song's end, plus a few milliseconds of ramp.
            EXPECT_GE(pcm.size() / 2, frames_at(c.length));
            EXPECT_LE(pcm.size() / 2, frames_at(c.length) + rate / 100);
            EXPECT_TRUE(read(*stream, 100).empty());
        } else {
            EXPECT_EQ(pcm.size() / 2, 4u * rate);
        }
        for (double at : c.loop_opens) {
            SCOPED_TRACE(testing::Message() << "pass at " << at << " s");
            // Each pass opens with note 69 on program 5, unbent; the note held over
            // the loop end and the intro's note are gone.
            const auto s = spectrum(pcm, at + 0.01, 4096);
            EXPECT_NEAR(s.fundamental() / 440.0, 1.0, 0.003) << s.fundamental();
            EXPECT_LT(s.level_near(held), s.level_near(440) * 0.01);
            EXPECT_LT(s.level_near(659.26), s.level_near(440) * 0.01);  // 76 unbent
            EXPECT_LT(s.level_near(880), s.level_near(440) * 0.01);
            // Later in the pass the bend applies again.
            const auto bent = spectrum(pcm, at + 0.15, 2048);
            EXPECT_NEAR(bent.peak_near(493.88) / 493.88, 1.0, 0.01);
            // Before the pass ends the held note sounds, bent.
            EXPECT_GT(spectrum(pcm, at + 0.35, 4096).level_near(held), 10.0);
        }
        if (c.outro > 0) {
            const auto s = spectrum(pcm, c.outro + 0.02, 4096);
            EXPECT_GT(s.level_near(293.66), 10.0);
            EXPECT_GT(s.level_near(held), 10.0);  // still held past the loop end
        }
    }
}

TEST(FmStream, SongWithoutMarkersReplaysFromTheStart) {
    Track t;
    t.note_on(0, 0, 69).note_off(96, 0, 69);
    const Bytes midi = song(t, 96);
    auto stream = tavrel::fm::open_midi(midi.data(), midi.size(), sine_bank(), rate);
    ASSERT_NE(stream, nullptr);
    stream->start(3);
    const auto pcm = read(*stream, 4 * rate);
    EXPECT_GE(pcm.size() / 2, 3u * rate);
    EXPECT_LE(pcm.size() / 2, 3u * rate + rate / 100);
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(testing::Message() << "pass " << pass);
        EXPECT_NEAR(spectrum(pcm, pass + 0.05, 8192).fundamental() / 880.0, 1.0, 0.003);
        EXPECT_LT(level(pcm, pass + 0.6, pass + 1.0), silent);
    }
}

TEST(FmStream, ANewPlayStartsFromASilentChip) {
    // A second of silence, then a note with a slow release held to the end (2 s):
    // the release tail of an earlier play must not leak into the new one.
    Op2Record slow;
    slow.v1.car[2] = 0x01;  // SL 0, RR 1
    const auto bank = sine_bank({{0, slow}});
    Track t;
    t.note_on(192, 0, 57);
    const Bytes midi = song(t, 192);
    struct Case {
        const char* name;
        double first_play;  // seconds read before the new play
    };
    for (const Case& c : {Case{"stopped_while_the_note_sounds", 1.5}, Case{"after_the_end", 3.0}}) {
        SCOPED_TRACE(c.name);
        auto stream = tavrel::fm::open_midi(midi.data(), midi.size(), bank, rate);
        ASSERT_NE(stream, nullptr);
        stream->start(1);
        const auto first = read(*stream, frames_at(c.first_play));
        ASSERT_GT(level(first, 1.1, 1.5), 0.05);
        stream->start(1);
        const auto again = read(*stream, frames_at(1.5));
        ASSERT_EQ(again.size(), 2 * frames_at(1.5));
        EXPECT_LT(level(again, 0.0, 0.1), silent);
        // The new play sounds exactly as the first one did.
        EXPECT_TRUE(std::equal(again.begin(), again.end(), first.begin()));
    }
}

TEST(FmStream, ThePlayEndsWithoutAClick) {
    // Note 57 from the start to the song's end at 0.5 s, its note-off (if any) on
    // the very end tick.
    auto play = [](bool note_off_at_end, int loops) {
        Track t;
        t.note_on(0, 0, 57);
        if (note_off_at_end) t.note_off(96, 0, 57);
        const Bytes midi = song(t, note_off_at_end ? 0 : 96);
        auto stream = tavrel::fm::open_midi(midi.data(), midi.size(), sine_bank(), rate);
        EXPECT_NE(stream, nullptr);
        if (!stream) return std::vector<float>{};
        stream->start(loops);
        return read(*stream, 10 * rate);
    };
    for (int loops : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "loops " << loops);
        const std::size_t end = loops * frames_at(0.5);
        auto ramp_level = [&](const std::vector<float>& pcm) {
            return fm_analysis::rms(fm_analysis::channel(pcm, 0, end, pcm.size() / 2));
        };
        for (bool note_off : {false, true}) {
            SCOPED_TRACE(note_off ? "note-off on the end tick" : "note held to the end");
            const auto pcm = play(note_off, loops);
            const std::size_t n = pcm.size() / 2;
            // A ramp of a few milliseconds follows the song's end.
            ASSERT_GT(n, end);
            ASSERT_LE(n, end + rate / 100);
            // It goes smoothly to silence: no step larger than the tone's own (a
            // 440 Hz sine at 0.5 moves 0.031 a frame at most), down to the implied
            // zero after the last frame.
            for (int side = 0; side < 2; ++side) {
                EXPECT_LT(std::fabs(pcm[2 * (n - 1) + side]), 0.005f);
                float step = 0;
                for (std::size_t i = n - 1000; i < n; ++i) {
                    step = std::max(step, std::fabs(pcm[2 * i + side] - pcm[2 * (i - 1) + side]));
                }
                EXPECT_LT(step, 0.04f);
            }
        }
        // The note-off on the end tick releases the note within the ramp.
        const double held = ramp_level(play(false, loops)),
                     released = ramp_level(play(true, loops));
        EXPECT_GT(held, 0.05);
        EXPECT_LT(released, held * 0.5);
    }
}

TEST(FmStream, ReadsInAnyChunkSizeUntilThePlayEnds) {
    const Bytes midi = dense_song(2);
    const auto bank = tavrel::fm::default_bank();
    auto whole = tavrel::fm::open_midi(midi.data(), midi.size(), bank, rate);
    auto pieces = tavrel::fm::open_midi(midi.data(), midi.size(), bank, rate);
    ASSERT_TRUE(whole && pieces);
    // Two passes: the split also falls across the restart and the closing ramp.
    whole->start(2);
    pieces->start(2);
    const auto reference = read(*whole, 60 * rate);
    ASSERT_GT(reference.size(), 0u);
    // Any split of the same play renders the same samples.
    std::vector<float> joined;
    const std::size_t sizes[] = {1, 7, 333, 4096, 100, 2};
    for (std::size_t i = 0;; ++i) {
        const std::size_t want = sizes[i % 6];
        std::vector<float> buf(2 * want);
        const std::size_t got = pieces->read(buf.data(), want);
        joined.insert(joined.end(), buf.begin(), buf.begin() + 2 * got);
        if (got < want) break;
    }
    ASSERT_EQ(joined.size(), reference.size());
    EXPECT_EQ(joined, reference);
    float peak = 0;
    for (float v : reference) {
        ASSERT_TRUE(std::isfinite(v));
        peak = std::max(peak, std::fabs(v));
    }
    EXPECT_GT(peak, 0.05f);
    EXPECT_LE(peak, 1.0f);
}

TEST(FmStream, ReadNeverAllocates) {
    const Bytes midi = dense_song(4);
    auto stream = tavrel::fm::open_midi(midi.data(), midi.size(), tavrel::fm::default_bank(), rate);
    ASSERT_NE(stream, nullptr);
    std::vector<float> buf(2 * 512);
    alloc_counter::allocations = 0;
    // A play of two passes to its end, then a new play looping forever for longer
    // than the song: loop restarts, the closing ramp and the chip all run.
    for (int loops : {2, -1}) {
        stream->start(loops);
        alloc_counter::counting = true;
        for (int block = 0; block < 2000 && stream->read(buf.data(), 512) == 512; ++block) {
        }
        alloc_counter::counting = false;
    }
    EXPECT_EQ(alloc_counter::allocations.load(), 0);
}

TEST(FmStream, RefusesUnusableArguments) {
    const Bytes midi = dense_song(1);
    const auto bank = tavrel::fm::default_bank();
    EXPECT_EQ(tavrel::fm::open_midi(midi.data(), midi.size(), nullptr, rate), nullptr);
    EXPECT_EQ(tavrel::fm::open_midi(midi.data(), midi.size(), bank, 0), nullptr);
    EXPECT_EQ(tavrel::fm::open_midi(midi.data(), midi.size(), bank, -44100), nullptr);
    EXPECT_EQ(tavrel::fm::open_midi(nullptr, 0, bank, rate), nullptr);
    EXPECT_NE(tavrel::fm::open_midi(midi.data(), midi.size(), bank, 22050), nullptr);
}

#ifdef FREEDOOM_WAD
TEST(FmStream, FreedoomBankRendersABusySong) {
    const auto bank = bank_from(wad_lump(read_file(FREEDOOM_WAD), "GENMIDI"));
    ASSERT_NE(bank, nullptr);
    const Bytes midi = dense_song(2);
    const auto pcm = render(midi, bank, 60 * rate);
    ASSERT_GT(pcm.size(), 2u * rate);
    for (float v : pcm) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= 1.0f);
    EXPECT_GT(level(pcm, 0.5, 2.0, 0), 0.01);
    EXPECT_GT(level(pcm, 0.5, 2.0, 1), 0.01);
}
#endif
