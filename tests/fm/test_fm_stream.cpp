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

TEST(FmStream, ThePlayRingsOutAfterTheSongsEnd) {
    // Note 57 from the start to the song's end at 0.5 s (its note-off, if any, on
    // the very end tick) on a voice whose release rate is `rr`.
    auto play = [](int rr, bool note_off_at_end, int loops, std::int64_t& length) {
        Op2Record r;
        r.v1.car[2] = static_cast<std::uint8_t>(rr);  // SL 0, RR rr
        Track t;
        t.note_on(0, 0, 57);
        if (note_off_at_end) t.note_off(96, 0, 57);
        const Bytes midi = song(t, note_off_at_end ? 0 : 96);
        auto stream = tavrel::fm::open_midi(midi.data(), midi.size(), sine_bank({{0, r}}), rate);
        EXPECT_NE(stream, nullptr);
        if (!stream) return std::vector<float>{};
        length = stream->length(loops);
        stream->start(loops);
        return read(*stream, 10 * rate);
    };
    struct Case {
        const char* name;
        int rr;
        bool note_off;
        double ring_min, ring_max;  // seconds past the song's end
    };
    const Case cases[] = {
        // A release of about a second is heard whole, whether the song's own
        // note-off or the end released the note.
        {"held_to_the_end", 6, false, 0.4, 1.2},
        {"note_off_on_the_end_tick", 6, true, 0.4, 1.2},
        // A release at once leaves a few milliseconds.
        {"fast_release", 15, false, 0.0, 0.02},
        // A note that never fades is cut at 3 s, fading over its last second.
        {"endless_release", 0, false, 3.0, 3.0},
    };
    for (const Case& c : cases) {
        for (int loops : {1, 2}) {
            SCOPED_TRACE(testing::Message() << c.name << ", loops " << loops);
            std::int64_t length = 0;
            const auto pcm = play(c.rr, c.note_off, loops, length);
            const std::size_t n = pcm.size() / 2, end = loops * frames_at(0.5);
            // The play lasts what length() said, the ring-out included.
            EXPECT_EQ(static_cast<std::int64_t>(n), length);
            ASSERT_GE(n, end + frames_at(c.ring_min));
            ASSERT_LE(n, end + frames_at(c.ring_max) + 1);
            // The note sounds to the song's end.
            EXPECT_GT(level(pcm, loops * 0.5 - 0.1, loops * 0.5), 0.05);
            if (c.ring_min > 0) {
                // It is not cut there: the energy falls off window after window.
                double before = level(pcm, loops * 0.5 - 0.05, loops * 0.5);
                const double step = (n - end) / 5.0 / rate;
                for (int w = 0; w < 5; ++w) {
                    const double from = loops * 0.5 + w * step;
                    const double now = level(pcm, from, from + step);
                    EXPECT_LT(now, before * 1.02) << "window " << w;
                    if (w == 0) {
                        EXPECT_GT(now, before * 0.25);
                    }
                    before = now;
                }
            }
            // It ends in silence, smoothly: the last 10 ms (or the last half of a
            // shorter ring-out) near zero, no step larger than the tone's own.
            const std::size_t last = std::min(frames_at(0.01), (n - end) / 2);
            for (int side = 0; side < 2; ++side) {
                const auto tail = fm_analysis::channel(pcm, side, n - last, n);
                EXPECT_LT(fm_analysis::rms(tail), 5e-3);
                EXPECT_LT(std::fabs(pcm[2 * (n - 1) + side]), 0.005f);
                auto largest_step = [&](std::size_t from, std::size_t to) {
                    float jump = 0;
                    for (std::size_t i = from; i < to; ++i)
                        jump =
                            std::max(jump, std::fabs(pcm[2 * i + side] - pcm[2 * (i - 1) + side]));
                    return jump;
                };
                // (A release at once is the chip's own quick drop: the old bound.)
                const float tone = largest_step(end - frames_at(0.1), end);
                EXPECT_LT(largest_step(end, n), c.ring_min > 0 ? 1.05f * tone : 0.04f);
            }
        }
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
    const std::vector<float> joined = read_in_uneven_pieces(*pieces);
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

namespace {

// Hostile songs at 32767 ticks a quarter note (about 0.67 frames a tick at 120 bpm).
constexpr int fine_division = 32767;

// `notes` note-ons at `tick`, spread over the channels and keys.
void pile_of_notes(Track& t, std::uint32_t delta, int notes) {
    for (int i = 0; i < notes; ++i) t.note_on(i == 0 ? delta : 0, i % 16, 24 + i % 96, 1 + i % 127);
}

}  // namespace

TEST(FmStream, WorkPerOutputFrameIsBoundedWhateverTheSong) {
    struct Case {
        const char* name;
        Bytes midi;
        int loops;
        std::size_t total_events;  // events handled once the render is over; 0 = not checked
    };
    std::vector<Case> cases;
    {
        // A song that lasts one frame, its notes all at the top, played for ever.
        Track t;
        pile_of_notes(t, 0, 2000);
        t.end(1);
        cases.push_back({"one-frame song", smf(0, fine_division, {t}), -1, 0});
    }
    {
        // Loop markers one tick apart around a pile of notes, in a longer song.
        Track t;
        t.note_on(0, 0, 60).marker(1000, "loopStart");
        pile_of_notes(t, 0, 2000);
        t.marker(1, "loopEnd").end(50000);
        cases.push_back({"one-tick loop section", smf(0, fine_division, {t}), -1, 0});
    }
    {
        // More notes at once than the budget holds, played once: they wait, none is lost.
        Track t;
        pile_of_notes(t, 0, 20000);
        t.end(3 * 65534);
        cases.push_back({"20000 notes at once", smf(0, fine_division, {t}), 1, 20000});
    }
    {
        // A pitch bend on every tick for a second, about 1.5 events a frame, then
        // two seconds for those that had to wait.
        Track t;
        for (int i = 0; i < 2 * fine_division; ++i)
            t.bend(i == 0 ? 0 : 1, i % 16, (i * 37) % 16384);
        t.end(4 * fine_division);
        cases.push_back({"a bend every tick", smf(0, fine_division, {t}), 1, 2 * fine_division});
    }

    constexpr std::size_t block = 2048;  // a callback of 46 ms
    const std::uint64_t events_per_block =
        tavrel::fm::k_max_event_burst +
        (block * tavrel::fm::k_max_events_per_second + rate - 1) / rate;
    const std::size_t min_loop = static_cast<std::size_t>(rate) * tavrel::fm::k_min_loop_ms / 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = tavrel::fm::open_midi(c.midi.data(), c.midi.size(), sine_bank(), rate);
        ASSERT_NE(stream, nullptr);
        stream->start(c.loops);
        std::vector<float> buf(2 * block);
        tavrel::ReadWork before = stream->work();
        std::size_t frames = 0;
        for (int i = 0; i < 60; ++i) {
            const std::size_t got = stream->read(buf.data(), block);
            frames += got;
            const tavrel::ReadWork now = stream->work();
            // The worst callback: a burst of events and the steady budget, and one
            // pass per shortest loop section.
            ASSERT_LE(now.events - before.events, events_per_block) << "block " << i;
            ASSERT_LE(now.passes - before.passes, 1 + block / min_loop) << "block " << i;
            before = now;
            for (std::size_t k = 0; k < 2 * got; ++k) ASSERT_LE(std::fabs(buf[k]), 1.0f);
            if (got < block) break;
        }
        // Over the whole render, the steady budget after one burst.
        const tavrel::ReadWork work = stream->work();
        EXPECT_LE(work.events, tavrel::fm::k_max_event_burst +
                                   frames * tavrel::fm::k_max_events_per_second / rate + 1);
        EXPECT_LE(work.passes, 1 + frames / min_loop);
        if (c.loops < 0) {
            EXPECT_EQ(frames, 60 * block);  // a play for ever goes on
            EXPECT_GT(work.passes, 60 * block / (2 * min_loop));
        }
        if (c.total_events > 0) {
            EXPECT_EQ(work.events, c.total_events);
        }
    }
}

TEST(FmStream, AShortLoopSectionIsHeldBeforeItPlaysAgain) {
    // A one-frame song played three times lasts as its length says, each pass held
    // to the shortest loop; the events that wait for the budget wait the same
    // whatever the read sizes.
    Track t;
    pile_of_notes(t, 0, 6000);
    t.end(1);
    const Bytes midi = smf(0, fine_division, {t});
    auto whole = tavrel::fm::open_midi(midi.data(), midi.size(), sine_bank(), rate);
    auto pieces = tavrel::fm::open_midi(midi.data(), midi.size(), sine_bank(), rate);
    ASSERT_TRUE(whole && pieces);
    whole->start(3);
    pieces->start(3);
    const auto reference = read(*whole, 10 * rate);
    const std::size_t min_loop = static_cast<std::size_t>(rate) * tavrel::fm::k_min_loop_ms / 1000;
    EXPECT_EQ(static_cast<std::int64_t>(reference.size() / 2), whole->length(3));
    EXPECT_GE(reference.size() / 2, 2 * min_loop);
    EXPECT_EQ(whole->work().passes, 2u);
    const std::vector<float> joined = read_in_uneven_pieces(*pieces);
    EXPECT_EQ(joined, reference);
    EXPECT_EQ(pieces->work().events, whole->work().events);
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

TEST(FmStream, TellsItsTypeAndTheSongsTitleAndCopyright) {
    struct Case {
        const char* name;
        std::vector<Track> tracks;  // each ends after a note on channel 0
        std::string title, copyright;
    };
    auto track = [](std::initializer_list<std::pair<int, std::string>> metas) {
        Track t;
        for (const auto& [type, text] : metas) t.meta(0, type, text);
        return t;
    };
    const std::string long_text(1000, 'x');
    const std::vector<Case> cases = {
        {"none", {Track()}, "", ""},
        {"title_from_the_first_track_copyright_from_any",
         {track({{0x03, "Song Title"}}), track({{0x03, "Piano"}, {0x02, "(c) 2026 Someone"}})},
         "Song Title",
         "(c) 2026 Someone"},
        {"first_of_each",
         {track({{0x02, "First"}, {0x03, "One"}, {0x03, "Two"}, {0x02, "Second"}})},
         "One",
         "First"},
        {"later_track_names_are_no_title", {Track(), track({{0x03, "Piano"}})}, "", ""},
        {"trailing_nuls_and_spaces_trimmed",
         {track({{0x03, std::string("Title  \0\0", 9)}, {0x02, "Notice "}})},
         "Title",
         "Notice"},
        {"bytes_kept_as_they_are", {track({{0x03, "Caf\xE9 \x01"}})}, "Caf\xE9 \x01", ""},
        {"bounded",
         {track({{0x03, long_text}, {0x02, long_text}})},
         long_text.substr(0, 256),
         long_text.substr(0, 256)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Track> tracks = c.tracks;
        for (Track& t : tracks) t.note_on(0, 0, 60).note_off(96, 0, 60).end();
        const Bytes midi = smf(1, 96, tracks);
        auto stream = tavrel::fm::open_midi(midi.data(), midi.size(), sine_bank(), rate);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->type(), tavrel::MusicType::midi);
        const tavrel::MusicTags tags = stream->tags();
        EXPECT_EQ(tags.title, c.title);
        EXPECT_EQ(tags.copyright, c.copyright);
        EXPECT_EQ(tags.artist, "");
        EXPECT_EQ(tags.album, "");
    }
}

namespace {

// Channel 0 is set up at the top (left only, volume 64, program 5 with its -12
// offset, bent up a semitone) and plays key 69 at 1.0 s, sounding 466.16 Hz;
// channel 1 holds a note on the right from the top. The song ends at 1.5 s.
Bytes seek_song() {
    Track t;
    t.cc(0, 0, 10, 0).cc(0, 0, 7, 64).program(0, 0, 5).bend(0, 0, 8192 + 4096);
    t.cc(0, 1, 10, 127).note_on(0, 1, 50);
    t.note_on(192, 0, 69).note_off(96, 0, 69);
    return song(t, 0);
}

}  // namespace

TEST(FmStream, SeekPlaysOnFromThePointWithTheChannelSettingsInForceThere) {
    const Bytes midi = seek_song();
    // First frame at which the left output moves.
    auto left_onset = [](const std::vector<float>& pcm) {
        const auto left = fm_analysis::channel(pcm, 0, 0, pcm.size() / 2);
        const auto it =
            std::find_if(left.begin(), left.end(), [](float v) { return std::fabs(v) > 0.01f; });
        return static_cast<std::size_t>(it - left.begin());
    };
    const auto whole = render(midi, loop_bank(), frames_at(1.5));
    const std::size_t note_at = left_onset(whole);
    ASSERT_GE(note_at, frames_at(1.0));
    ASSERT_LT(note_at, frames_at(1.0) + 64);

    for (double seconds : {0.1234, 0.3, 0.6, 0.777, 0.99, 1.0}) {
        SCOPED_TRACE(testing::Message() << "seek to " << seconds << " s");
        auto stream = tavrel::fm::open_midi(midi.data(), midi.size(), loop_bank(), rate);
        ASSERT_NE(stream, nullptr);
        stream->start(1);
        ASSERT_TRUE(stream->seek(seconds));
        const auto pcm = read(*stream, 2 * rate);
        // The play runs from there to the song's end (and its short closing ramp).
        EXPECT_GE(pcm.size() / 2, frames_at(1.5 - seconds));
        EXPECT_LE(pcm.size() / 2, frames_at(1.5 - seconds) + rate / 100);
        // The note held since the top does not sound on the right.
        EXPECT_LT(level(pcm, 0, 1.5 - seconds, 1), 1e-4);
        // The note starts on the same frame as in the whole play, left only, at the
        // bent pitch on program 5.
        const std::size_t seek_frame = static_cast<std::size_t>(std::llround(seconds * rate));
        EXPECT_EQ(left_onset(pcm), note_at - seek_frame);
        EXPECT_NEAR(spectrum(pcm, 1.1 - seconds, 8192).fundamental() / 466.16, 1.0, 0.003);
        // Sample for sample, the left output is the same stretch of the whole play.
        const auto left = fm_analysis::channel(pcm, 0, 0, frames_at(1.5) - seek_frame);
        const auto expected = fm_analysis::channel(whole, 0, seek_frame, frames_at(1.5));
        ASSERT_EQ(left.size(), expected.size());
        EXPECT_TRUE(left == expected);
    }

    // The same at other output rates.
    for (int r : {22050, 32000, 48000}) {
        SCOPED_TRACE(testing::Message() << r << " Hz");
        const std::size_t end = 3 * r / 2, at = static_cast<std::size_t>(std::llround(0.777 * r));
        auto play = [&](double seconds, std::size_t frames) {
            auto stream = tavrel::fm::open_midi(midi.data(), midi.size(), loop_bank(), r);
            stream->start(1);
            if (seconds > 0) stream->seek(seconds);
            std::vector<float> out(2 * frames);
            out.resize(2 * stream->read(out.data(), frames));
            return fm_analysis::channel(out, 0, 0, frames);
        };
        const auto left = play(0.777, end - at);
        EXPECT_GT(fm_analysis::rms(left), 0.01);
        const auto from_top = play(0, end);
        EXPECT_TRUE(left == std::vector<float>(from_top.begin() + at, from_top.end()));
    }

    // At or past the end the play is over at once.
    for (double seconds : {1.5, 2.0, 1e9}) {
        SCOPED_TRACE(testing::Message() << "seek to " << seconds << " s");
        auto stream = tavrel::fm::open_midi(midi.data(), midi.size(), loop_bank(), rate);
        stream->start(-1);
        ASSERT_TRUE(stream->seek(seconds));
        EXPECT_TRUE(read(*stream, 100).empty());
    }

    // A new play after a seek starts from the top again.
    auto stream = tavrel::fm::open_midi(midi.data(), midi.size(), loop_bank(), rate);
    stream->start(1);
    stream->seek(0.9);
    read(*stream, frames_at(0.3));
    stream->start(1);
    EXPECT_EQ(read(*stream, frames_at(1.5)), whole);
}

TEST(FmStream, SeekKeepsTheLoopsStillToPlay) {
    // Markers: intro 0-0.5 s, loop 0.5-1.0 s, outro 1.0-1.5 s.
    const Bytes midi = loop_song(false);
    struct Case {
        double seconds;
        int loops;
        double length;  // seconds of play left
    };
    for (const Case& c :
         {Case{0.2, 2, 1.8}, Case{0.7, 3, 1.8}, Case{0.7, 1, 0.8}, Case{1.2, 3, 0.3}}) {
        SCOPED_TRACE(testing::Message() << "seek to " << c.seconds << " s, loops " << c.loops);
        auto stream = tavrel::fm::open_midi(midi.data(), midi.size(), loop_bank(), rate);
        ASSERT_NE(stream, nullptr);
        stream->start(c.loops);
        ASSERT_TRUE(stream->seek(c.seconds));
        const auto pcm = read(*stream, 4 * rate);
        EXPECT_GE(pcm.size() / 2, frames_at(c.length));
        EXPECT_LE(pcm.size() / 2, frames_at(c.length) + rate / 100);
    }
}
