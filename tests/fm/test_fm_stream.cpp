// The MIDI stream as the mixer uses it: passes, loop restarts, the read contract
// and the no-allocation rule of the audio thread.
#include <gtest/gtest.h>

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
    t.note_on(48, 0, 60);  // after the loop end: never plays with markers
    return song(t, 48);    // ends at tick 288
}

std::shared_ptr<const Bank> loop_bank() {
    Op2Record r;
    r.v1.offset = -12;
    return sine_bank({{5, r}});
}

}  // namespace

TEST(FmStream, LoopRestartsCleanlyAtTheLoopStart) {
    auto stream =
        tavrel::fm::open_midi(loop_song(false).data(), loop_song(false).size(), loop_bank(), rate);
    ASSERT_NE(stream, nullptr);
    // The first pass runs from the start to loopEnd (tick 192 = 1 s).
    const auto first = read(*stream, 3 * rate);
    EXPECT_EQ(first.size() / 2, 44100u);
    EXPECT_TRUE(read(*stream, 100).empty());
    // Before the loop end the held note 76 sounds, bent up to 78.
    const double held = 739.99;
    EXPECT_GT(spectrum(first, 0.85, 4096).level_near(held), 10.0);

    for (int pass = 2; pass <= 3; ++pass) {
        SCOPED_TRACE(testing::Message() << "pass " << pass);
        stream->rewind();
        const auto loop = read(*stream, 3 * rate);
        EXPECT_EQ(loop.size() / 2, 22050u);  // loopStart (tick 96) to loopEnd
        // The loop opens with note 69 on program 5, unbent; the note held over the
        // loop end and the prelude's note are gone.
        const auto s = spectrum(loop, 0.01, 4096);
        EXPECT_NEAR(s.fundamental() / 440.0, 1.0, 0.003) << s.fundamental();
        EXPECT_LT(s.level_near(held), s.level_near(440) * 0.01);
        EXPECT_LT(s.level_near(659.26), s.level_near(440) * 0.01);  // 76 unbent
        EXPECT_LT(s.level_near(880), s.level_near(440) * 0.01);
        // Later in the loop the bend applies again.
        const auto bent = spectrum(loop, 0.15, 2048);
        EXPECT_NEAR(bent.peak_near(493.88) / 493.88, 1.0, 0.01);
    }
}

TEST(FmStream, ControllerLoopStartLoopsToTheSongEnd) {
    const Bytes midi = loop_song(true);
    auto stream = tavrel::fm::open_midi(midi.data(), midi.size(), loop_bank(), rate);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(read(*stream, 4 * rate).size() / 2, 66150u);
    stream->rewind();
    const auto loop = read(*stream, 4 * rate);
    EXPECT_EQ(loop.size() / 2, 44100u);
    EXPECT_NEAR(spectrum(loop, 0.01, 4096).fundamental() / 440.0, 1.0, 0.003);
}

TEST(FmStream, SongWithoutMarkersReplaysFromTheStart) {
    Track t;
    t.note_on(0, 0, 69).note_off(96, 0, 69);
    const Bytes midi = song(t, 96);
    auto stream = tavrel::fm::open_midi(midi.data(), midi.size(), sine_bank(), rate);
    ASSERT_NE(stream, nullptr);
    for (int pass = 0; pass < 3; ++pass) {
        const auto pcm = read(*stream, 2 * rate);
        ASSERT_EQ(pcm.size() / 2, 44100u);
        EXPECT_NEAR(spectrum(pcm, 0.05, 8192).fundamental() / 880.0, 1.0, 0.003);
        EXPECT_LT(level(pcm, 0.6, 1.0), silent);
        stream->rewind();
    }
}

TEST(FmStream, ReadsInAnyChunkSizeUntilThePassEnds) {
    const Bytes midi = dense_song(2);
    const auto bank = tavrel::fm::default_bank();
    auto whole = tavrel::fm::open_midi(midi.data(), midi.size(), bank, rate);
    auto pieces = tavrel::fm::open_midi(midi.data(), midi.size(), bank, rate);
    ASSERT_TRUE(whole && pieces);
    const auto reference = read(*whole, 60 * rate);
    ASSERT_GT(reference.size(), 0u);
    // Any split of the same pass renders the same samples.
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

TEST(FmStream, ReadAndRewindNeverAllocate) {
    const Bytes midi = dense_song(4);
    auto stream = tavrel::fm::open_midi(midi.data(), midi.size(), tavrel::fm::default_bank(), rate);
    ASSERT_NE(stream, nullptr);
    std::vector<float> buf(2 * 512);
    alloc_counter::allocations = 0;
    alloc_counter::counting = true;
    for (int pass = 0; pass < 2; ++pass) {
        while (stream->read(buf.data(), 512) == 512) {
        }
        stream->rewind();
    }
    alloc_counter::counting = false;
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
