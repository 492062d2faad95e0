// A small Standard MIDI File reader for checking the generated music. Written
// separately from the generator's writer, so that a fault in one is not hidden by
// the same fault in the other. Throws std::runtime_error on malformed data.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace media_test {

// Parses a Standard MIDI File byte buffer into tracks of tick-stamped events and answers timing
// questions about the result. read_midi reads the header first, then each MTrk chunk in turn,
// turning delta times into absolute ticks and expanding running status into full MidiEvent
// records. Every read in a track is bounds-checked against that chunk's end, and any malformed
// input throws. MidiFile::merged interleaves the tracks by tick, and seconds_at replays the tempo
// meta events in that merged order to turn ticks into seconds.
struct MidiEvent {
    std::int64_t tick = 0;
    int track = 0;
    std::uint8_t status = 0;         // 0x80..0xEF channel message, 0xFF meta
    std::uint8_t meta_type = 0;      // for meta events
    std::vector<std::uint8_t> data;  // channel data bytes or meta payload

    int channel() const { return status & 0x0F; }
    int kind() const { return status & 0xF0; }
    bool is_meta(std::uint8_t type) const { return status == 0xFF && meta_type == type; }
    // The kind check comes before data[1], so only note messages, which always carry two data
    // bytes, are indexed; a note-on with velocity 0 is reported by is_note_off instead.
    bool is_note_on() const { return kind() == 0x90 && status < 0xF0 && data[1] > 0; }
    bool is_note_off() const {
        return status < 0xF0 && (kind() == 0x80 || (kind() == 0x90 && data[1] == 0));
    }
};

struct MidiTrack {
    std::vector<MidiEvent> events;  // in file order; the last is end-of-track
    std::string name;               // first track-name meta, if any
};

struct MidiFile {
    int format = 0;
    int division = 0;
    std::vector<MidiTrack> tracks;

    // All events of all tracks by tick; ties keep track order, then file order.
    std::vector<MidiEvent> merged() const {
        std::vector<MidiEvent> all;
        for (const MidiTrack& t : tracks) all.insert(all.end(), t.events.begin(), t.events.end());
        // stable_sort keeps the concatenation order for equal ticks, which gives the
        // track-then-file tie order promised above.
        std::stable_sort(all.begin(), all.end(),
                         [](const MidiEvent& a, const MidiEvent& b) { return a.tick < b.tick; });
        return all;
    }

    // Seconds from the start to `tick`, following the tempo map (120 bpm until the
    // first tempo event).
    double seconds_at(std::int64_t tick) const {
        double seconds = 0.0;
        std::int64_t last = 0;
        // 500000 microseconds per quarter note is the 120 bpm default.
        double us_per_quarter = 500000.0;
        for (const MidiEvent& e : merged()) {
            if (e.tick > tick) break;
            if (!e.is_meta(0x51)) continue;
            // Adds the span since the previous tempo change at the old tempo, e.g. division 480
            // and 960 ticks at 500000 us gives 960*500000/(480*1e6) = 1.0 s.
            seconds += double(e.tick - last) * us_per_quarter / (division * 1e6);
            last = e.tick;
            // Tempo payload is three big-endian bytes of microseconds per quarter note.
            us_per_quarter = double(e.data[0] << 16 | e.data[1] << 8 | e.data[2]);
        }
        return seconds + double(tick - last) * us_per_quarter / (division * 1e6);
    }

    // Latest end-of-track tick over all tracks; 0 when there are no tracks.
    std::int64_t end_tick() const {
        std::int64_t end = 0;
        for (const MidiTrack& t : tracks)
            if (!t.events.empty()) end = std::max(end, t.events.back().tick);
        return end;
    }
};

inline MidiFile read_midi(const std::vector<std::uint8_t>& d) {
    const auto fail = [](const std::string& why) -> void { throw std::runtime_error(why); };
    std::size_t pos = 0;
    // Tests n against limit - pos only after pos <= limit is known, so a huge n cannot wrap pos +
    // n around.
    const auto need = [&](std::size_t n, std::size_t limit) {
        if (pos > limit || n > limit - pos) fail("unexpected end of data");
    };
    // u16 and u32 read big-endian without bounds checks; each use is preceded by a need call
    // covering those bytes.
    const auto u16 = [&](std::size_t at) { return int(d[at] << 8 | d[at + 1]); };
    const auto u32 = [&](std::size_t at) {
        return std::uint32_t(d[at]) << 24 | std::uint32_t(d[at + 1]) << 16 |
               std::uint32_t(d[at + 2]) << 8 | std::uint32_t(d[at + 3]);
    };

    MidiFile file;
    // 14 bytes: the 8-byte chunk header plus the 6-byte header body.
    need(14, d.size());
    if (std::string(d.begin(), d.begin() + 4) != "MThd" || u32(4) != 6) fail("no MThd");
    file.format = u16(8);
    const int track_count = u16(10);
    file.division = u16(12);
    // A set top bit means SMPTE frames instead of ticks per quarter note, which seconds_at cannot
    // convert.
    if (file.division & 0x8000) fail("SMPTE division not expected here");
    pos = 14;

    for (int ti = 0; ti < track_count; ++ti) {
        need(8, d.size());
        if (std::string(d.begin() + long(pos), d.begin() + long(pos) + 4) != "MTrk")
            fail("expected MTrk");
        const std::size_t length = u32(pos + 4);
        pos += 8;
        need(length, d.size());
        // All event reads below are limited to end, so a bad event throws instead of reading into
        // the next chunk.
        const std::size_t end = pos + length;
        MidiTrack track;
        std::int64_t tick = 0;
        std::uint8_t running = 0;
        bool ended = false;
        // Seven bits per byte, high bit meaning more follow: 0x81 0x00 decodes to 128. More than
        // four bytes is rejected.
        const auto vlq = [&] {
            std::uint32_t v = 0;
            for (int i = 0; i < 4; ++i) {
                need(1, end);
                const std::uint8_t b = d[pos++];
                v = v << 7 | (b & 0x7F);
                if (!(b & 0x80)) return v;
            }
            fail("variable-length number longer than 4 bytes");
            // Unreachable because fail throws; present only to give the lambda a return on every
            // path.
            return v;
        };
        while (pos < end) {
            if (ended) fail("events after end-of-track");
            tick += vlq();
            MidiEvent e;
            e.tick = tick;
            e.track = ti;
            need(1, end);
            std::uint8_t status = d[pos];
            // A byte below 0x80 is a data byte, so the previous channel status is reused and the
            // byte is left unconsumed.
            if (status < 0x80) {
                if (!running) fail("running status without a previous status");
                status = running;
            } else {
                ++pos;
            }
            e.status = status;
            if (status == 0xFF) {
                need(1, end);
                e.meta_type = d[pos++];
                const std::uint32_t n = vlq();
                need(n, end);
                e.data.assign(d.begin() + long(pos), d.begin() + long(pos + n));
                pos += n;
                if (e.meta_type == 0x2F) ended = true;
                if (e.meta_type == 0x03 && track.name.empty())
                    track.name.assign(e.data.begin(), e.data.end());
            } else if (status == 0xF0 || status == 0xF7) {
                const std::uint32_t n = vlq();
                need(n, end);
                pos += n;
            } else {
                // Only channel messages update running status.
                running = status;
                // Program change (0xC0) and channel pressure (0xD0) have one data byte; the other
                // channel messages have two.
                const std::size_t n = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
                need(n, end);
                e.data.assign(d.begin() + long(pos), d.begin() + long(pos + n));
                for (std::uint8_t b : e.data)
                    if (b & 0x80) fail("data byte with bit 7 set");
                pos += n;
            }
            track.events.push_back(std::move(e));
        }
        if (!ended) fail("track without end-of-track");
        file.tracks.push_back(std::move(track));
    }
    // Trailing bytes after the declared track count are rejected.
    if (pos != d.size()) fail("data after the last track");
    return file;
}

}  // namespace media_test
