// Standard MIDI File parsing: damaged files, merging, timing and loop points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "fm/fm_music.h"
#include "fm/midi_song.h"
#include "fm_fixtures.h"

using namespace fm_fixtures;
using tavrel::fm::MidiSong;
using tavrel::fm::parse_midi;

namespace {

constexpr int rate = 44100;

// A plain one-track song: note 60 for a quarter note at 96 PPQN and 120 bpm.
Track simple_track() {
    Track t;
    t.note_on(0, 0, 60).note_off(96, 0, 60).end();
    return t;
}
Bytes simple_song() { return smf(0, 96, {simple_track()}); }

std::optional<MidiSong> parse(const Bytes& b) { return parse_midi(b.data(), b.size(), rate); }

Bytes with_header(int format, int tracks, int division, const Bytes& rest) {
    Bytes h;
    put_be(h, format, 2);
    put_be(h, tracks, 2);
    put_be(h, division, 2);
    Bytes out = chunk("MThd", h);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}
Bytes one_track(int division, std::initializer_list<std::uint8_t> body) {
    return with_header(0, 1, division, chunk("MTrk", Bytes(body)));
}
// The file without its last `bytes` bytes, chunk lengths left as they were.
Bytes cut(Bytes file, std::size_t bytes) {
    file.resize(file.size() - bytes);
    return file;
}

struct GoodCase {
    const char* name;
    Bytes data;
    std::size_t events;  // events that play (up to and including the song's end)
    std::uint64_t end_frame;
};

}  // namespace

TEST(MidiSong, ParsesWellFormedVariants) {
    Bytes long_header = with_header(0, 1, 96, {});
    long_header[7] = 8;  // header length 8: two extra bytes to skip
    long_header.insert(long_header.end(), {0xAB, 0xCD});
    const Bytes body = chunk("MTrk", simple_track().bytes());
    long_header.insert(long_header.end(), body.begin(), body.end());

    Bytes unknown_chunk = with_header(0, 1, 96, chunk("XFIH", {1, 2, 3}));
    unknown_chunk.insert(unknown_chunk.end(), body.begin(), body.end());

    Track busy;  // the same notes among events the player skips
    busy.sysex(0, {0x7E, 0x7F, 0x09, 0x01, 0xF7})
        .meta(0, 0x03, "Track name")
        .meta(0, 0x7F, "\x00\x01\x02")
        .meta(0, 0x58, "\x04\x02\x18\x08")
        .raw(0, {0xA0, 60, 10})  // poly pressure: ignored
        .note_on(0, 0, 60)
        .raw(0, {0xD0, 5})                 // channel pressure: ignored
        .raw(0, {0xF7, 0x02, 0x01, 0x02})  // escape sequence
        .note_off(96, 0, 60)
        .end();

    Track no_end;
    no_end.note_on(0, 0, 60).note_off(96, 0, 60);

    const std::vector<GoodCase> cases = {
        {"format0", simple_song(), 2, 22050},
        {"format1_two_tracks", smf(1, 96, {Track().tempo(0, 500000).end(), simple_track()}), 2,
         22050},
        {"running_status",
         one_track(96, {0x00, 0x90, 60, 100, 0x00, 62, 100, 0x60, 60, 0, 0x00, 62, 0, 0x00, 0xFF,
                        0x2F, 0x00}),
         4, 22050},
        {"running_status_kept_across_meta",
         one_track(96, {0x00, 0x90, 60, 100, 0x00, 0xFF, 0x01, 0x01, 'x', 0x60, 60, 0, 0x00, 0xFF,
                        0x2F, 0x00}),
         2, 22050},
        {"skipped_events", smf(0, 96, {busy}), 2, 22050},
        {"header_longer_than_six", long_header, 2, 22050},
        {"unknown_chunk", unknown_chunk, 2, 22050},
        {"rmid", rmid(simple_song()), 2, 22050},
        {"rmid_odd_length", rmid(smf(0, 96, {Track().note_on(0, 0, 60).note_off(96, 0, 60)})), 2,
         22050},
        {"no_end_of_track", smf(0, 96, {no_end}), 2, 22050},
        // 25 fps x 40 ticks per frame = 1000 ticks per second, whatever the tempo
        {"smpte_division",
         smf(0, 0xE728, {Track().tempo(0, 250000).note_on(0, 0, 60).note_off(1000, 0, 60).end()}),
         2, 44100},
        {"fewer_tracks_than_declared", with_header(1, 3, 96, chunk("MTrk", simple_track().bytes())),
         2, 22050},
        // format 2: independent sequences, played one after the other
        {"format2_in_turn", smf(2, 96, {simple_track(), simple_track()}), 4, 44100},
    };
    for (const GoodCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(tavrel::fm::is_midi_data(c.data.data(), c.data.size()));
        const auto song = parse(c.data);
        ASSERT_TRUE(song.has_value());
        EXPECT_EQ(song->events.size(), c.events);
        EXPECT_EQ(song->end_frame, c.end_frame);
        EXPECT_EQ(song->events[0].status, 0x90);
        EXPECT_EQ(song->events[0].data1, 60);
    }
}

TEST(MidiSong, RefusesDamagedFiles) {
    const Bytes good = simple_song();
    auto patched = [&](std::size_t at, std::uint8_t v) {
        Bytes b = good;
        b[at] = v;
        return b;
    };
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"empty", {}},
        {"magic_only", Bytes(good.begin(), good.begin() + 4)},
        {"wrong_magic", patched(0, 'X')},
        {"header_length_5", patched(7, 5)},
        {"header_length_past_end", patched(4, 0x7F)},
        {"format_3", patched(9, 3)},
        {"no_tracks_declared", patched(11, 0)},
        {"division_0", patched(13, 0)},
        {"smpte_bad_fps", with_header(0, 1, 0xE928, chunk("MTrk", simple_track().bytes()))},
        {"smpte_zero_ticks", with_header(0, 1, 0xE700, chunk("MTrk", simple_track().bytes()))},
        {"no_track_chunk", with_header(0, 1, 96, chunk("XTRK", simple_track().bytes()))},
        {"vlq_five_bytes", one_track(96, {0x81, 0x81, 0x81, 0x81, 0x01, 0x90, 60, 100})},
        {"vlq_cut_off", one_track(96, {0x00, 0x90, 60, 100, 0x81})},
        {"running_status_without_status", one_track(96, {0x00, 60, 100, 0x60, 0xFF, 0x2F, 0x00})},
        {"event_cut_off", one_track(96, {0x00, 0x90, 60, 100, 0x60, 0x80, 60})},
        {"meta_length_past_end", one_track(96, {0x00, 0x90, 60, 100, 0x60, 0xFF, 0x01, 0x20, 'a'})},
        {"sysex_length_past_end", one_track(96, {0x00, 0x90, 60, 100, 0x00, 0xF0, 0x7F, 1, 2})},
        {"system_common_byte", one_track(96, {0x00, 0x90, 60, 100, 0x60, 0xF3, 0x01})},
        {"plays_for_no_time", smf(0, 96, {Track().note_on(0, 0, 60).note_off(0, 0, 60).end()})},
        {"absurd_length",
         smf(0, 1, {Track().tempo(0, 0xFFFFFF).note_on(0x0FFFFFFF, 0, 60).note_off(0x0FFFFFFF, 0, 60)
                        .end()})},
        {"rmid_without_data", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'R', 'M', 'I', 'D'}},
        {"rmid_data_past_end", [&] {
             Bytes b = rmid(good);
             b[16] = 0xFF;
             return b;
         }()},
    };
    for (const auto& [name, data] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(parse(data).has_value());
        EXPECT_EQ(tavrel::fm::open_midi(data.data(), data.size(), tavrel::fm::default_bank(), rate),
                  nullptr);
    }
    EXPECT_FALSE(tavrel::fm::is_midi_data(nullptr, 0));
    EXPECT_FALSE(tavrel::fm::is_midi_data(good.data(), 3));
    const Bytes ogg = {'O', 'g', 'g', 'S', 0, 2, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(tavrel::fm::is_midi_data(ogg.data(), ogg.size()));
}

TEST(MidiSong, PlaysTheCompleteEventsOfACutLastTrack) {
    // Two notes; the file is cut inside the second one's note-off (tick 192).
    Track two_notes;
    two_notes.note_on(0, 0, 60).note_off(96, 0, 60).note_on(0, 0, 62).note_off(96, 0, 62).end();
    Bytes length_past_end = simple_song();
    length_past_end[21] += 1;  // the track chunk claims a byte more than the file has
    Bytes damaged = one_track(96, {0x00, 0x90, 60, 100, 0x60, 0xF3, 0x01, 0x00, 0xFF});
    damaged[21] += 4;

    struct CutCase {
        const char* name;
        Bytes data;
        std::size_t events;  // 0: refused
        std::uint64_t end_frame;
    };
    const std::vector<CutCase> cases = {
        // The events read in full play; the song ends at the last of them.
        {"cut_before_end_of_track", cut(simple_song(), 3), 2, 22050},
        {"chunk_length_past_end", length_past_end, 2, 22050},
        {"cut_inside_an_event", cut(smf(0, 96, {two_notes}), 5), 3, 22050},
        {"cut_in_the_last_of_two_tracks",
         cut(smf(1, 96, {Track().tempo(0, 250000).end(), two_notes}), 5), 3, 11025},
        // Refused: no note left to play, an unreadable event before the cut, a cut chunk
        // that is not a track.
        {"cut_before_any_note",
         cut(smf(0, 96, {Track().cc(0, 0, 7, 100).note_on(96, 0, 60, 0).note_on(0, 0, 62).end()}),
             6),
         0, 0},
        {"damaged_event_before_the_cut", damaged, 0, 0},
        {"cut_in_a_chunk_that_is_no_track", cut(with_header(0, 1, 96, chunk("XFIH", {1, 2, 3})), 1),
         0, 0},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto song = parse(c.data);
        const auto stream =
            tavrel::fm::open_midi(c.data.data(), c.data.size(), tavrel::fm::default_bank(), rate);
        if (c.events == 0) {
            EXPECT_FALSE(song.has_value());
            EXPECT_EQ(stream, nullptr);
            continue;
        }
        ASSERT_TRUE(song.has_value());
        EXPECT_NE(stream, nullptr);
        EXPECT_EQ(song->events.size(), c.events);
        EXPECT_EQ(song->end_frame, c.end_frame);
        EXPECT_EQ(song->events[0].status, 0x90);
        EXPECT_EQ(song->events[0].data1, 60);
    }
}

TEST(MidiSong, MergesTracksInTimeOrderKeepingTrackOrderAtEqualTicks) {
    Track t0, t1, t2;
    t0.cc(10, 0, 7, 1).cc(10, 0, 7, 2).end();                 // ticks 10, 20
    t1.cc(0, 1, 7, 3).cc(10, 1, 7, 4).cc(20, 1, 7, 5).end();  // ticks 0, 10, 30
    t2.cc(10, 2, 7, 6).cc(10, 2, 7, 7).end(30);               // ticks 10, 20; ends at 50
    const auto song = parse(smf(1, 96, {t0, t1, t2}));
    ASSERT_TRUE(song);
    std::vector<int> order;
    for (const auto& e : song->events) order.push_back(e.data2);
    EXPECT_EQ(order, (std::vector<int>{3, 1, 4, 6, 2, 7, 5}));
    for (std::size_t i = 1; i < song->events.size(); ++i) {
        EXPECT_LE(song->events[i - 1].frame, song->events[i].frame);
    }
    // The song lasts until the last end-of-track: 50 ticks.
    EXPECT_EQ(song->end_frame, static_cast<std::uint64_t>(std::llround(50 * 229.6875)));
}

TEST(MidiSong, TempoChangesMoveLaterEvents) {
    // 96 PPQN. Tick 96 at 120 bpm = 0.5 s; then tempo 250000 (240 bpm) from tick 192
    // (1.0 s), so tick 288 falls at 1.25 s, in every track.
    Track conductor, notes;
    conductor.tempo(192, 250000).end();
    notes.note_on(96, 0, 60).note_off(96, 0, 60).note_on(96, 0, 62).note_off(96, 0, 62).end();
    const auto song = parse(smf(1, 96, {conductor, notes}));
    ASSERT_TRUE(song);
    ASSERT_EQ(song->events.size(), 4u);
    EXPECT_EQ(song->events[0].frame, 22050u);
    EXPECT_EQ(song->events[1].frame, 44100u);
    EXPECT_EQ(song->events[2].frame, 55125u);
    EXPECT_EQ(song->events[3].frame, 66150u);  // the note-off on the end tick
    EXPECT_EQ(song->end_frame, 66150u);
}

TEST(MidiSong, ZeroTempoIsIgnored) {
    // 96 PPQN at 120 bpm: tick 192 at 1.0 s, the end (tick 288) at 1.5 s. A tempo of
    // 0 at the start or in the middle leaves the tempo in force.
    for (std::uint32_t at : {0u, 96u}) {
        SCOPED_TRACE(testing::Message() << "tempo 0 at tick " << at);
        Track t;
        t.tempo(at, 0).note_on(192 - at, 0, 60).note_off(96, 0, 60).end();
        const auto song = parse(smf(0, 96, {t}));
        ASSERT_TRUE(song);
        ASSERT_EQ(song->events.size(), 2u);
        EXPECT_EQ(song->events[0].frame, 44100u);
        EXPECT_EQ(song->end_frame, 66150u);
    }
}

TEST(MidiSong, EventTimesDoNotDrift) {
    // Tempos whose frames per tick are far from whole numbers, switching every beat
    // for 2000 beats: each event must land on the frame exact arithmetic gives.
    constexpr int division = 7;
    const std::uint32_t tempos[3] = {333333, 517111, 461539};
    Track t;
    for (int beat = 0; beat < 2000; ++beat) {
        t.tempo(beat == 0 ? 0 : division, tempos[beat % 3]);
        t.cc(0, 0, 7, beat % 128);
    }
    t.end(division);
    const auto song = parse(smf(0, division, {t}));
    ASSERT_TRUE(song);
    ASSERT_EQ(song->events.size(), 2000u);
    std::uint64_t total_us = 0;  // exact elapsed microseconds at each beat
    for (int beat = 0; beat < 2000; ++beat) {
        // frame = total_us * 44100 / 1e6, rounded: exact in integers
        const std::uint64_t exact = (total_us * 441 + 5000) / 10000;
        ASSERT_EQ(song->events[beat].frame, exact) << "beat " << beat;
        total_us += tempos[beat % 3];
    }
    EXPECT_EQ(song->end_frame, (total_us * 441 + 5000) / 10000);
}

TEST(MidiSong, FindsLoopPoints) {
    struct LoopCase {
        const char* name;
        Bytes data;
        bool looped;
        std::uint64_t loop_frame, loop_end_frame;
        int first_loop_event;        // data1 of events[loop_index]
        int first_event_after_loop;  // data1 of the first event at the loop end, -1 = none
    };
    auto song_with = [](const Track& extra) {
        Track notes;
        notes.note_on(0, 0, 50)
            .note_off(96, 0, 50)
            .note_on(0, 0, 51)
            .note_off(96, 0, 51)
            .note_on(0, 0, 52)
            .note_off(96, 0, 52)
            .end();
        return smf(1, 96, {extra, notes});
    };
    Track markers;
    markers.marker(96, "loopStart").marker(96, "loopEnd").end();
    Track upper_case;
    upper_case.marker(96, "LOOPSTART").end();
    Track cc111;
    cc111.cc(96, 3, 111, 0).end();
    Track end_only;
    end_only.marker(192, "LoopEnd\0").end();
    Track end_before_start;
    end_before_start.marker(96, "loopEnd").marker(96, "loopStart").end();
    Track other_text;
    other_text.marker(96, "loop start here").end();
    // Notes 50, 51 and 52 start at 0, 0.5 and 1.0 s; the song ends at 1.5 s.
    const std::vector<LoopCase> cases = {
        {"markers", song_with(markers), true, 22050, 44100, 50, 51},
        {"case_insensitive_start_only", song_with(upper_case), true, 22050, 66150, 50, -1},
        {"cc111", song_with(cc111), true, 22050, 66150, 111, -1},
        {"end_marker_only", song_with(end_only), true, 0, 44100, 50, 51},
        {"end_before_start_ignored", song_with(end_before_start), true, 44100, 66150, 51, -1},
        {"unrelated_marker", song_with(other_text), false, 0, 66150, 50, -1},
    };
    for (const LoopCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto song = parse(c.data);
        ASSERT_TRUE(song);
        EXPECT_EQ(song->has_loop_markers, c.looped);
        EXPECT_EQ(song->loop_frame, c.loop_frame);
        EXPECT_EQ(song->loop_end_frame, c.loop_end_frame);
        ASSERT_LT(song->loop_index, song->events.size());
        const auto& first = song->events[song->loop_index];
        EXPECT_EQ(first.frame, c.loop_frame);
        EXPECT_EQ(first.data1, c.first_loop_event);
        // The events after the loop end are kept, up to the song's end.
        EXPECT_EQ(song->end_frame, 66150u);
        EXPECT_EQ(song->events.back().frame, 66150u);
        const auto after = std::find_if(song->events.begin(), song->events.end(),
                                        [&](const auto& e) { return e.frame >= c.loop_end_frame; });
        ASSERT_NE(after, song->events.end());
        if (c.first_event_after_loop < 0) {
            EXPECT_EQ(after, song->events.end() - 1);  // just the end's note-off
        } else {
            EXPECT_EQ(after->frame, c.loop_end_frame);
            EXPECT_EQ(after->data1, c.first_event_after_loop);
        }
    }
}
