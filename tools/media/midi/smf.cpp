/*
 * Builds Standard MIDI File bytes and parses the note-table notation into keys and tick lengths.
 * Each Track method turns its arguments into raw event bytes and passes them to add, which records
 * the tick, a tie-break class and the insertion index. chunk sorts these and writes them as delta
 * times followed by bytes. smf_file first finds the latest tick over all tracks, so every track's
 * end-of-track falls at the same point, and then writes the header and each chunk. Any malformed
 * input throws ScoreError rather than producing a partial file.
 */
#include "smf.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace tavrel::media {
namespace {

// At equal ticks a lower value sorts first, so a note-off comes before a note-on. A key struck
// again on the tick its previous note ends is therefore not cut off at once.
enum Order { k_note_off = 0, k_meta = 1, k_setup = 2, k_note_on = 3 };

// Writes seven bits per byte, most significant group first, with the high bit set on every byte
// but the last. For example, 480 gives groups 0x60 and 0x03 and is written as 0x83 0x60. The limit
// is the largest value four groups can hold.
void put_vlq(std::vector<std::uint8_t>& out, std::uint32_t value) {
    if (value > 0x0FFFFFFF) throw ScoreError("delta time too large for a MIDI file");
    std::uint8_t groups[4];
    int n = 0;
    do {
        groups[n++] = value & 0x7F;
        value >>= 7;
    } while (value);
    while (n > 1) out.push_back(groups[--n] | 0x80);
    out.push_back(groups[0]);
}

// Chunk lengths in a MIDI file are big-endian.
void put_u32be(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
}

void check_channel(int channel) {
    if (channel < 0 || channel > 15) throw ScoreError("MIDI channel out of range");
}

void check_data(int value, const char* what) {
    if (value < 0 || value > 127) throw ScoreError(std::string(what) + " out of range 0..127");
}

}  // namespace

// The name is added as the track's first meta event at tick 0. No note-off can precede it, because
// note lengths must be positive.
Track::Track(std::string_view name) { text(0, 0x03, name); }

void Track::add(Tick t, int order, std::vector<std::uint8_t> bytes) {
    if (t < 0) throw ScoreError("event before the start of the piece");
    // seq is the event count so far, so it is unique and keeps call order among events that have
    // the same tick and order. A negative tick is rejected here, before it could become a negative
    // delta time.
    m_events.push_back({t, order, int(m_events.size()), std::move(bytes)});
}

void Track::meta(Tick t, std::uint8_t type, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> bytes{0xFF, type};
    put_vlq(bytes, std::uint32_t(data.size()));
    bytes.insert(bytes.end(), data.begin(), data.end());
    add(t, k_meta, std::move(bytes));
}

void Track::text(Tick t, std::uint8_t type, std::string_view text) {
    meta(t, type, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// The tempo meta holds microseconds per quarter note in three bytes. For example, 100 bpm gives
// 600000, written as 09 27 C0, and 116 bpm rounds to 517241.
void Track::tempo_bpm(Tick t, double bpm) {
    const auto us = std::uint32_t(std::lround(60'000'000.0 / bpm));
    meta(t, 0x51, {std::uint8_t(us >> 16), std::uint8_t(us >> 8), std::uint8_t(us)});
}

void Track::program(Tick t, int channel, int program) {
    check_channel(channel);
    check_data(program, "program");
    add(t, k_setup, {std::uint8_t(0xC0 | channel), std::uint8_t(program)});
}

void Track::control(Tick t, int channel, int controller, int value) {
    check_channel(channel);
    check_data(controller, "controller");
    check_data(value, "controller value");
    add(t, k_setup, {std::uint8_t(0xB0 | channel), std::uint8_t(controller), std::uint8_t(value)});
}

// Sends values at from, from+step and so on, strictly before to, then the exact v1 at to. For
// example, 0 to 960 in steps of 240 from 70 to 120 gives 70, 83, 95, 108 and 120. Values outside
// 0..127 are rejected by control.
void Track::ramp(Tick from, Tick to, int channel, int controller, int v0, int v1, Tick step) {
    if (to <= from || step <= 0) throw ScoreError("empty controller ramp");
    for (Tick t = from; t < to; t += step) {
        const double f = double(t - from) / double(to - from);
        control(t, channel, controller, int(std::lround(v0 + (v1 - v0) * f)));
    }
    control(to, channel, controller, v1);
}

void Track::note(Tick start, Tick length, int channel, int key, int velocity) {
    check_channel(channel);
    check_data(key, "key");
    // Velocity 0 is refused because a note-on with velocity 0 means note-off in MIDI.
    if (velocity < 1 || velocity > 127) throw ScoreError("note velocity out of range 1..127");
    if (length <= 0) throw ScoreError("note without length");
    add(start, k_note_on,
        {std::uint8_t(0x90 | channel), std::uint8_t(key), std::uint8_t(velocity)});
    // The release velocity is fixed at 64.
    add(start + length, k_note_off, {std::uint8_t(0x80 | channel), std::uint8_t(key), 64});
}

Tick Track::end_tick() const {
    Tick end = 0;
    for (const Event& e : m_events) end = std::max(end, e.tick);
    return end;
}

std::vector<std::uint8_t> Track::chunk(Tick end) const {
    std::vector<const Event*> sorted;
    for (const Event& e : m_events) sorted.push_back(&e);
    // Pointers are sorted instead of the events, so the event bytes are not copied. seq makes the
    // order fully determined.
    std::sort(sorted.begin(), sorted.end(), [](const Event* a, const Event* b) {
        if (a->tick != b->tick) return a->tick < b->tick;
        if (a->order != b->order) return a->order < b->order;
        return a->seq < b->seq;
    });

    std::vector<std::uint8_t> body;
    Tick now = 0;
    for (const Event* e : sorted) {
        // The events are sorted, so each delta is the non-negative gap to the previous event.
        put_vlq(body, std::uint32_t(e->tick - now));
        body.insert(body.end(), e->bytes.begin(), e->bytes.end());
        now = e->tick;
    }
    // End-of-track goes at end, or directly after the last event if that is later.
    put_vlq(body, std::uint32_t(std::max(end, now) - now));
    body.insert(body.end(), {0xFF, 0x2F, 0x00});

    std::vector<std::uint8_t> out{'M', 'T', 'r', 'k'};
    put_u32be(out, std::uint32_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<std::uint8_t> smf_file(const std::vector<Track>& tracks) {
    Tick end = 0;
    for (const Track& t : tracks) end = std::max(end, t.end_tick());
    // Header: chunk length 6, format 1, then the 16-bit track count and the ticks per quarter
    // note.
    std::vector<std::uint8_t> out{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1};
    out.push_back(std::uint8_t(tracks.size() >> 8));
    out.push_back(std::uint8_t(tracks.size()));
    out.push_back(std::uint8_t(k_ppqn >> 8));
    out.push_back(std::uint8_t(k_ppqn));
    for (const Track& t : tracks) {
        const std::vector<std::uint8_t> chunk = t.chunk(end);
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return out;
}

int parse_key(std::string_view name) {
    // Semitones above C for each letter. For example, G#3 gives 7 + 1 + (3 + 1) * 12 = 56, and C4
    // gives 60.
    static constexpr int k_steps[] = {9, 11, 0, 2, 4, 5, 7};  // A B C D E F G
    if (name.size() < 2 || name[0] < 'A' || name[0] > 'G')
        throw ScoreError("bad note name '" + std::string(name) + "'");
    int key = k_steps[name[0] - 'A'];
    std::size_t i = 1;
    if (name[i] == '#') {
        ++key;
        ++i;
    } else if (name[i] == 'b') {
        --key;
        ++i;
    }
    if (i >= name.size()) throw ScoreError("note '" + std::string(name) + "' has no octave");
    int octave = 0;
    bool negative = false;
    if (name[i] == '-') {
        negative = true;
        ++i;
    }
    // The octave must be exactly one digit, optionally negative, and nothing may follow it. The
    // range check below rejects results such as Cb-1, which would be -1.
    if (i + 1 != name.size() || name[i] < '0' || name[i] > '9')
        throw ScoreError("bad octave in '" + std::string(name) + "'");
    octave = name[i] - '0';
    if (negative) octave = -octave;
    key += (octave + 1) * 12;
    check_data(key, "key");
    return key;
}

std::vector<TableItem> parse_table(std::string_view table) {
    std::vector<TableItem> items;
    std::size_t pos = 0;
    while (pos < table.size()) {
        if (table[pos] == ' ') {
            ++pos;
            continue;
        }
        const std::size_t end = std::min(table.find(' ', pos), table.size());
        std::string_view item = table.substr(pos, end - pos);
        pos = end;

        TableItem out{{}, 0, 0};
        if (item.ends_with('!')) {
            out.accent = 1;
            item.remove_suffix(1);
        } else if (item.ends_with('?')) {
            out.accent = -1;
            item.remove_suffix(1);
        }
        const std::size_t slash = item.find('/');
        if (slash == std::string_view::npos)
            throw ScoreError("item '" + std::string(item) + "' has no /length");
        std::string_view length = item.substr(slash + 1);
        bool dotted = false;
        if (length.ends_with('.')) {
            dotted = true;
            length.remove_suffix(1);
        }
        // Lengths in ticks: whole 1920, half 960, quarter 480, eighth 240, sixteenth 120. A dot
        // adds half, so "4." is 720.
        const Tick whole = 4 * k_ppqn;
        if (length == "1")
            out.length = whole;
        else if (length == "2")
            out.length = whole / 2;
        else if (length == "4")
            out.length = whole / 4;
        else if (length == "8")
            out.length = whole / 8;
        else if (length == "16")
            out.length = whole / 16;
        else
            throw ScoreError("bad length in '" + std::string(item) + "'");
        if (dotted) out.length += out.length / 2;

        const std::string_view pitches = item.substr(0, slash);
        if (pitches != "r") {
            std::size_t p = 0;
            // This uses <= so that an empty part, as in "A3+", still reaches parse_key and throws.
            // For "A3+C4" it reads A3, then C4, and stops when p reaches 6.
            while (p <= pitches.size()) {
                const std::size_t plus = std::min(pitches.find('+', p), pitches.size());
                out.keys.push_back(parse_key(pitches.substr(p, plus - p)));
                p = plus + 1;
            }
        }
        items.push_back(std::move(out));
    }
    return items;
}

}  // namespace tavrel::media
