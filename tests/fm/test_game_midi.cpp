// The MIDI-like formats of games (DMX MUS, XMI) and lenient SMF reading: timing,
// channel and controller mapping, durations, loops, song choice, damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fm/fm_music.h"
#include "fm/midi_song.h"
#include "fm_fixtures.h"
#include "fm_render_util.h"

using namespace fm_fixtures;
using tavrel::fm::MidiEvent;
using tavrel::fm::MidiSong;
using tavrel::fm::parse_midi;

namespace {

constexpr int rate = 44100;

std::optional<MidiSong> parse(const Bytes& b, int track = 0, std::string* reason = nullptr) {
    return parse_midi(b.data(), b.size(), rate, track, reason);
}

// The song's events as (frame, status, data1, data2), for comparing whole lists.
struct Ev {
    std::uint64_t frame;
    int status, data1, data2;
    bool operator==(const Ev&) const = default;
};
std::vector<Ev> events_of(const MidiSong& song) {
    std::vector<Ev> out;
    for (const MidiEvent& e : song.events) out.push_back({e.frame, e.status, e.data1, e.data2});
    return out;
}
void PrintTo(const Ev& e, std::ostream* os) {
    *os << "{" << e.frame << ", 0x" << std::hex << e.status << std::dec << ", " << e.data1 << ", "
        << e.data2 << "}";
}

// MUS event heads: bit 7 = a delay follows, bits 6-4 the type, bits 3-0 the channel.
std::uint8_t head(int type, int channel, bool delay) {
    return static_cast<std::uint8_t>((delay ? 0x80 : 0) | (type << 4) | channel);
}

// A MUS score exercising every event type: 140 ticks are one second.
Bytes mus_score() {
    return {
        head(4, 0, false),
        0,
        20,  // program 20 on channel 0
        head(1, 0, false),
        60 | 0x80,
        100,  // note 60 at volume 100
        head(1, 15, true),
        35,  // drum 35 on percussion, volume not given: 127
        0x81,
        0x0C,  // 140 ticks
        head(0, 0, false),
        60,  // release note 60
        head(0, 15, true),
        35,
        70,  // release the drum; 70 ticks
        head(4, 0, false),
        3,
        90,  // volume (CC7) 90
        head(4, 0, false),
        4,
        200,  // pan (CC10), clamped to 127
        head(2, 0, false),
        192,  // bend up a semitone: 192 * 64
        head(1, 9, false),
        61,  // channel 9 moves to 15; its volume 127
        head(3, 0, true),
        11,
        35,                 // all notes off; 35 ticks
        head(6, 0, false),  // score end at tick 245
        head(1, 0, false),
        70,
        0x00  // after the end: never read
    };
}

}  // namespace

TEST(MusSong, MapsEventsChannelsAndControllersAt140TicksPerSecond) {
    const auto song = parse(mus(mus_score(), 2));
    ASSERT_TRUE(song);
    const std::vector<Ev> want = {
        {0, 0xC0, 20, 0},       {0, 0x90, 60, 100},    {0, 0x99, 35, 127},
        {44100, 0x80, 60, 0},   {44100, 0x89, 35, 0},  {66150, 0xB0, 7, 90},
        {66150, 0xB0, 10, 127}, {66150, 0xE0, 0, 96},  // 12288 = 96 << 7
        {66150, 0x9F, 61, 127}, {66150, 0xB0, 123, 0},
    };
    EXPECT_EQ(events_of(*song), want);
    EXPECT_EQ(song->end_frame, 77175u);  // 245 ticks
    EXPECT_FALSE(song->has_loop_markers);
}

TEST(MusSong, PlaysANoteAtItsPitchForItsTime) {
    // Note 69 for 70 ticks (0.5 s), then silence to the score end at 140 ticks.
    const Bytes lump =
        mus({head(1, 0, true), 69 | 0x80, 127, 70, head(0, 0, true), 69, 70, head(6, 0, false)});
    std::string reason;
    auto stream = tavrel::fm::open_midi(lump.data(), lump.size(), fm_render::sine_bank(),
                                        fm_render::rate, {}, 0, &reason);
    ASSERT_NE(stream, nullptr) << reason;
    EXPECT_EQ(stream->type(), tavrel::MusicType::midi);
    stream->start(1);
    const auto pcm = fm_render::read(*stream, fm_render::frames_at(2));
    EXPECT_NEAR(static_cast<double>(pcm.size() / 2), 44100 + 220, 10);  // 1 s and the end ramp
    const auto peak = fm_render::spectrum(pcm, 0.1, 8192).peak_near(fm_render::key_hz(69));
    EXPECT_NEAR(peak, fm_render::key_hz(69), 3);
    EXPECT_GT(fm_render::level(pcm, 0.1, 0.45), 0.01);
    EXPECT_LT(fm_render::level(pcm, 0.55, 0.95), fm_render::silent);
}

TEST(MusSong, RefusesDamagedLumpsAndPlaysACutOneUpToItsLastEvent) {
    const Bytes good = mus(mus_score());
    auto patched = [&](std::size_t at, std::uint8_t v) {
        Bytes b = good;
        b[at] = v;
        return b;
    };
    const std::vector<std::pair<const char*, Bytes>> refused = {
        {"header_cut", Bytes(good.begin(), good.begin() + 10)},
        {"score_start_past_end", patched(7, 0x40)},
        {"score_start_inside_instrument_list", mus(mus_score(), 4) /* patched below */},
        {"undefined_event",
         mus({head(1, 0, true), 60, 10, head(5, 0, false), 1, head(6, 0, false)})},
        {"no_note", mus({head(4, 0, true), 3, 90, 10, head(6, 0, false)})},
        {"cut_before_first_note", mus({head(4, 0, false), 0, 20, head(1, 0, false), 60 | 0x80})},
        {"delay_five_bytes",
         mus({head(1, 0, true), 60, 0x81, 0x81, 0x81, 0x81, 0x01, head(6, 0, false)})},
    };
    for (auto [name, data] : refused) {
        SCOPED_TRACE(name);
        if (std::string(name) == "score_start_inside_instrument_list") data[6] = 16;
        std::string reason;
        EXPECT_FALSE(parse(data, 0, &reason));
        EXPECT_EQ(reason.rfind("Malformed MUS file: ", 0), 0u) << reason;
    }
    // The score's length runs past the file: the events read in full play.
    Bytes cut = good;
    cut.resize(good.size() - 18);  // inside the delay after the release of the drum
    const auto song = parse(cut);
    ASSERT_TRUE(song);
    EXPECT_EQ(song->events.size(), 5u);
    EXPECT_EQ(song->end_frame, 44100u);
    // A lump has one song.
    std::string reason;
    EXPECT_FALSE(parse(good, 1, &reason));
    EXPECT_EQ(reason, "MUS: no track 1");
}

namespace {

// XMI events: note-on with its duration (a VLQ), controllers, delays.
Bytes xnote(int channel, int key, int velocity, std::uint32_t duration) {
    Bytes out = {static_cast<std::uint8_t>(0x90 | channel), static_cast<std::uint8_t>(key),
                 static_cast<std::uint8_t>(velocity)};
    put_vlq(out, duration);
    return out;
}
Bytes xcc(int channel, int number, int value) {
    return {static_cast<std::uint8_t>(0xB0 | channel), static_cast<std::uint8_t>(number),
            static_cast<std::uint8_t>(value)};
}
// A delay: bytes below 0x80 that add up.
Bytes xwait(int ticks) {
    Bytes out;
    for (; ticks > 127; ticks -= 127) out.push_back(127);
    if (ticks > 0) out.push_back(static_cast<std::uint8_t>(ticks));
    return out;
}
Bytes xend() { return {0xFF, 0x2F, 0x00}; }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Two songs: the first a note 60 of 120 ticks (1 s) over a 90-tick note 64; the
// second note 72 after half a second, for 30 ticks, ending at 1.5 s.
Bytes two_songs(bool pad = true) {
    return xmi({cat({xnote(0, 60, 100, 120), xnote(1, 64, 90, 90), xwait(200), xend()}),
                cat({xwait(60), xnote(2, 72, 80, 30), xwait(120), xend()})},
               pad);
}

}  // namespace

TEST(XmiSong, NotesEndAfterTheirDurationsAt120TicksPerSecond) {
    for (bool pad : {true, false}) {
        SCOPED_TRACE(pad ? "padded chunks" : "unpadded chunks");
        const auto first = parse(two_songs(pad), 0);
        ASSERT_TRUE(first);
        const std::vector<Ev> want_first = {
            {0, 0x90, 60, 100},
            {0, 0x91, 64, 90},
            {33075, 0x81, 64, 0},
            {44100, 0x80, 60, 0},
        };
        EXPECT_EQ(events_of(*first), want_first);
        EXPECT_EQ(first->end_frame, 73500u);  // 200 ticks
        const auto second = parse(two_songs(pad), 1);
        ASSERT_TRUE(second);
        const std::vector<Ev> want_second = {{22050, 0x92, 72, 80}, {33075, 0x82, 72, 0}};
        EXPECT_EQ(events_of(*second), want_second);
        EXPECT_EQ(second->end_frame, 66150u);
    }
    // A note ending as another starts at the same tick is released first.
    const auto song = parse(
        xmi({cat({xnote(0, 60, 100, 10), xwait(10), xnote(0, 60, 100, 10), xwait(10), xend()})}));
    ASSERT_TRUE(song);
    ASSERT_EQ(song->events.size(), 4u);
    EXPECT_EQ(song->events[1].status, 0x80);
    EXPECT_EQ(song->events[2].status, 0x90);
    EXPECT_EQ(song->events[1].frame, song->events[2].frame);
}

TEST(XmiSong, ChoosesSongsByTrackAndNamesAMissingOne) {
    const Bytes file = two_songs();
    std::string reason;
    EXPECT_FALSE(parse(file, 2, &reason));
    EXPECT_EQ(reason, "XMI: no track 2 (the file has 2)");
    auto stream = tavrel::fm::open_midi(file.data(), file.size(), fm_render::sine_bank(),
                                        fm_render::rate, {}, 1, &reason);
    ASSERT_NE(stream, nullptr);
    stream->start(1);
    const auto pcm = fm_render::read(*stream, fm_render::frames_at(2));
    EXPECT_LT(fm_render::level(pcm, 0, 0.45), fm_render::silent);
    EXPECT_NEAR(fm_render::spectrum(pcm, 0.5, 8192).peak_near(fm_render::key_hz(72)),
                fm_render::key_hz(72), 4);
    // A lone FORM XMID, without the directory, is one song.
    const Bytes lone =
        typed_chunk("FORM", "XMID", chunk("EVNT", cat({xnote(0, 60, 1, 1), xend()})));
    EXPECT_TRUE(tavrel::fm::is_midi_data(lone.data(), lone.size()));
    EXPECT_TRUE(parse(lone));
}

TEST(XmiSong, PlaysOutForNextLoopsAndMakesAnEndlessOneTheLoopSection) {
    auto note_starts = [](const MidiSong& song) {
        std::vector<std::uint64_t> out;
        for (const MidiEvent& e : song.events)
            if (e.type() == 0x90) out.push_back(e.frame);
        return out;
    };
    // Three passes of a 30-tick note, then one more note.
    const auto three =
        parse(xmi({cat({xcc(0, 116, 3), xnote(0, 60, 100, 20), xwait(30), xcc(0, 117, 127),
                        xnote(0, 62, 100, 20), xwait(30), xend()})}));
    ASSERT_TRUE(three);
    EXPECT_EQ(note_starts(*three), (std::vector<std::uint64_t>{0, 11025, 22050, 33075}));
    EXPECT_FALSE(three->has_loop_markers);
    // XMI's controllers are not passed on.
    for (const MidiEvent& e : three->events) EXPECT_NE(e.type(), 0xB0);

    // Nested: twice round (a note, then twice round another note).
    const auto nested = parse(
        xmi({cat({xcc(0, 116, 2), xnote(0, 60, 100, 5), xwait(10), xcc(0, 116, 2),
                  xnote(0, 64, 100, 5), xwait(10), xcc(0, 117, 64), xcc(0, 117, 64), xend()})}));
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->events.size(), 12u);  // 6 notes, each with its release

    // A Break (Next below 64) leaves the loop at once.
    const auto broken = parse(
        xmi({cat({xcc(0, 116, 5), xnote(0, 60, 100, 5), xwait(10), xcc(0, 117, 10), xend()})}));
    ASSERT_TRUE(broken);
    EXPECT_EQ(note_starts(*broken).size(), 1u);

    // An endless loop (count 0) is the song's loop section, played as the play asks;
    // controller 111 (a lock here) does not start a loop.
    const Bytes endless_file = xmi(
        {cat({xcc(0, 111, 0), xnote(0, 50, 100, 5), xwait(60), xcc(0, 116, 0), xnote(0, 60, 100, 5),
              xwait(60), xcc(0, 117, 127), xnote(0, 62, 100, 5), xwait(60), xend()})});
    const auto endless = parse(endless_file);
    ASSERT_TRUE(endless);
    EXPECT_EQ(note_starts(*endless), (std::vector<std::uint64_t>{0, 22050, 44100}));
    EXPECT_TRUE(endless->has_loop_markers);
    EXPECT_EQ(endless->loop_frame, 22050u);
    EXPECT_EQ(endless->loop_end_frame, 44100u);
    EXPECT_EQ(endless->events[endless->loop_index].data1, 60);
    // A play of three passes goes round the section twice more.
    auto stream = tavrel::fm::open_midi(endless_file.data(), endless_file.size(),
                                        fm_render::sine_bank(), rate);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->length(3) - stream->length(1), 2 * 22050);
}

TEST(XmiSong, BoundsTheWorkOfDeepAndEmptyLoops) {
    // Six nested loops of 127 passes around one note: 127^4 passes if played out
    // (deeper Fors are ignored), far past what a song may hold.
    Bytes deep;
    for (int i = 0; i < 6; ++i) deep = cat({deep, xcc(0, 116, 127)});
    deep = cat({deep, xnote(0, 60, 100, 1), xwait(1)});
    for (int i = 0; i < 6; ++i) deep = cat({deep, xcc(0, 117, 127)});
    const auto song = parse(xmi({cat({deep, xend()})}));
    ASSERT_TRUE(song);
    EXPECT_LE(song->events.size(), std::size_t{1} << 20);
    EXPECT_GT(song->events.size(), 1000u);
    // A loop taking no time is not repeated.
    const auto empty = parse(xmi({cat({xnote(0, 60, 100, 1), xcc(0, 116, 100), xnote(0, 61, 100, 1),
                                       xcc(0, 117, 127), xwait(5), xend()})}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->events.size(), 4u);
}

TEST(XmiSong, RefusesDamagedFiles) {
    const Bytes good = two_songs();
    const std::vector<std::pair<const char*, Bytes>> refused = {
        {"cut_header", Bytes(good.begin(), good.begin() + 14)},
        {"cut_inside_a_song", Bytes(good.begin(), good.end() - 9)},
        {"no_songs", xmi({})},
        {"no_evnt",
         typed_chunk("CAT ", "XMID", typed_chunk("FORM", "XMID", chunk("TIMB", {0, 0})))},
        {"event_cut", xmi({cat({xnote(0, 60, 100, 10), xwait(10), {0x90, 60}})})},
        {"duration_five_bytes", xmi({{0x90, 60, 100, 0x81, 0x81, 0x81, 0x81, 0x01}})},
        {"system_message", xmi({cat({xnote(0, 60, 100, 10), {0xF3, 1}, xwait(10), xend()})})},
        {"plays_for_no_time", xmi({cat({{0xC0, 1}, xend()})})},
    };
    for (const auto& [name, data] : refused) {
        SCOPED_TRACE(name);
        std::string reason;
        EXPECT_FALSE(parse(data, 0, &reason));
        EXPECT_EQ(reason.rfind("Malformed XMI file: ", 0), 0u) << reason;
    }
}

TEST(LenientSmf, SkipsAndCountsEventsWithDataBytesOutOfRange) {
    // Track 1 holds a note 188 and a controller value 200 among good notes.
    Track notes;
    notes.note_on(0, 0, 60)
        .raw(0, {0x90, 0xBC, 100})
        .raw(48, {0xB0, 7, 0xC8})
        .raw(0, {60, 0})  // running status, set by the skipped event, still applies
        .note_on(48, 0, 62)
        .note_off(96, 0, 62)
        .end();
    const auto song = parse(smf(0, 96, {notes}));
    ASSERT_TRUE(song);
    EXPECT_EQ(song->skipped_events, 2u);
    const std::vector<Ev> want = {
        {0, 0x90, 60, 127}, {11025, 0xB0, 60, 0}, {22050, 0x90, 62, 127}, {44100, 0x80, 62, 64}};
    EXPECT_EQ(events_of(*song), want);
}

TEST(LenientSmf, NamesTheTrackAndTickOfWhatCannotBeRead) {
    Track good;
    good.note_on(0, 0, 60).note_off(96, 0, 60).end();
    Track bad;
    bad.note_on(0, 1, 60).raw(96, {0xF3, 1}).end();
    std::string reason;
    EXPECT_FALSE(parse(smf(1, 96, {good, bad}), 0, &reason));
    EXPECT_EQ(reason.rfind("Malformed MIDI file: track 2, tick 96: ", 0), 0u) << reason;
    Track running;
    running.raw(48, {60, 100}).end();
    EXPECT_FALSE(parse(smf(0, 96, {running}), 0, &reason));
    EXPECT_EQ(reason.rfind("Malformed MIDI file: track 1, tick 48: ", 0), 0u) << reason;
    EXPECT_FALSE(parse(smf(0, 96, {good}), 1, &reason));
    EXPECT_EQ(reason, "MIDI: no track 1");
}
