// Standard MIDI File parsing, and the timing in frames every MIDI-like format
// (SMF, MUS, XMI) goes through.
#include "midi_song.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "midi_raw.h"

namespace tavrel::fm {

using namespace detail;

namespace {

// Songs are refused when they would last longer than this many frames; such
// lengths only come from damaged delta times and would overflow frame counters.
constexpr double k_max_song_frames = 1e12;

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}
std::uint32_t le32(const std::uint8_t* p) {
    return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) |
           p[0];
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

bool has_id(const std::uint8_t* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

// Finds the SMF inside a RIFF RMID wrapper; returns the data unchanged otherwise.
// False when the wrapper is there but damaged.
bool unwrap_rmid(const std::uint8_t*& data, std::size_t& size) {
    if (size < 12 || !has_id(data, "RIFF") || !has_id(data + 8, "RMID")) return true;
    std::size_t off = 12;
    while (off + 8 <= size) {
        const std::size_t len = le32(data + off + 4);
        if (len > size - off - 8) return false;
        if (has_id(data + off, "data")) {
            data += off + 8;
            size = len;
            return true;
        }
        off += 8 + len + (len & 1);  // chunks are padded to even length
    }
    return false;
}

bool text_is(const std::uint8_t* p, std::size_t n, std::string_view word) {
    // Marker texts sometimes carry trailing NULs or spaces.
    while (n > 0 && (p[n - 1] == 0 || p[n - 1] == ' ')) --n;
    if (n != word.size()) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(p[i]) != word[i]) return false;
    }
    return true;
}

// Where a track reader stopped on something it cannot read past.
std::string place(int track, std::uint64_t tick) {
    return "track " + std::to_string(track + 1) + ", tick " + std::to_string(tick) + ": ";
}

// Reads one MTrk body (track `index` of the file), appending its events with ticks
// offset by `base`. Sets `end_tick` to the end-of-track time (or the last event's
// when that is missing). A body that was `cut` short at the end of the file ends
// after its last complete event instead of failing. A channel event with a data
// byte out of range is read whole, by its status's length, and skipped (counted in
// `skipped`). The track's name is the song's title in the first track only.
bool read_track(const std::uint8_t* p, std::size_t n, std::uint64_t base, bool cut, int index,
                RawSong& song, std::uint64_t& end_tick, std::string& reason) {
    ByteReader r(p, n);
    std::uint64_t tick = base;
    std::uint64_t complete_tick = base;  // time of the last event read in full
    std::uint8_t running = 0;
    auto fail = [&](const char* what) {
        if (cut && r.ran_out()) {
            end_tick = complete_tick;
            return true;
        }
        reason =
            place(index, tick - base) + (r.ran_out() ? "the track ends inside an event" : what);
        return false;
    };
    while (!r.at_end()) {
        std::uint32_t delta;
        if (!r.vlq(delta)) return fail("a delta time longer than four bytes");
        tick += delta;
        std::uint8_t status;
        if (!r.peek(status)) return fail("");
        if (status < 0x80) {
            // Running status: reuse the last channel status. Kept across meta and
            // SysEx events because some files rely on that.
            if (running == 0) return fail("a data byte where an event belongs");
            status = running;
        } else {
            r.byte(status);
        }
        if (status < 0xF0) {
            running = status;
            const int type = status & 0xF0;
            std::uint8_t d1 = 0, d2 = 0;
            if (!r.byte(d1)) return fail("");
            if (type != 0xC0 && type != 0xD0 && !r.byte(d2)) return fail("");
            if (d1 >= 0x80 || d2 >= 0x80) {
                ++song.skipped_events;
            } else if (type != 0xA0 && type != 0xD0) {
                song.events.push_back({tick, 0, Kind::channel, status, d1, d2});
            }
        } else if (status == 0xF0 || status == 0xF7 || status == 0xFF) {
            MetaEvent e;
            const char* why = "";
            if (!read_meta_or_sysex(r, status, e, why)) return fail(why);
            if (e.is_meta && e.type == 0x2F) {
                end_tick = tick;
                return true;
            }
            take_texts(e, song.texts, index == 0);
            if (e.is_meta && e.type == 0x51 && e.len >= 3) {
                // A tempo of 0 would stop time; such an event is ignored.
                const std::uint32_t tempo = (e.body[0] << 16) | (e.body[1] << 8) | e.body[2];
                if (tempo > 0) song.events.push_back({tick, tempo, Kind::tempo, 0, 0, 0});
            } else if (e.is_meta && e.type == 0x06) {
                if (text_is(e.body, e.len, "loopstart")) {
                    song.events.push_back({tick, 0, Kind::loop_start, 0, 0, 0});
                } else if (text_is(e.body, e.len, "loopend")) {
                    song.events.push_back({tick, 0, Kind::loop_end, 0, 0, 0});
                }
            }
        } else {
            // System common and real-time bytes do not belong in a file, and their
            // lengths are not known to skip them.
            return fail("a system message, which has no place in a file");
        }
        complete_tick = tick;
    }
    end_tick = tick;
    return true;
}

// What the header chunk says.
struct Header {
    int format = 0;
    int track_count = 0;
    std::size_t tracks_at = 0;  // offset of the chunk after the header
    Clock clock;
};

// Reads the MThd chunk of an SMF (already out of any RMID wrapper); false when it
// is missing or describes no playable song.
bool read_header(const std::uint8_t* data, std::size_t size, int rate, Header& h,
                 std::string& reason) {
    if (size < 14 || !has_id(data, "MThd")) return reason = "no MIDI header", false;
    const std::uint32_t header_len = be32(data + 4);
    if (header_len < 6 || header_len > size - 8) return reason = "a damaged MIDI header", false;
    h.format = be16(data + 8);
    h.track_count = be16(data + 10);
    const std::uint16_t division = be16(data + 12);
    h.tracks_at = 8 + header_len;
    if (h.format > 2) return reason = "unknown format " + std::to_string(h.format), false;
    if (h.track_count == 0) return reason = "no tracks", false;
    if (division & 0x8000) {
        const int fps = -static_cast<std::int8_t>(division >> 8);
        const int ticks_per_frame = division & 0xFF;
        if ((fps != 24 && fps != 25 && fps != 29 && fps != 30) || ticks_per_frame == 0)
            return reason = "an unknown SMPTE time division", false;
        const double real_fps = fps == 29 ? 30000.0 / 1001.0 : fps;
        h.clock.fixed_frames_per_tick = rate / (real_fps * ticks_per_frame);
    } else if (division == 0) {
        return reason = "a time division of 0", false;
    }
    h.clock.division = division;
    return true;
}

// Reads the MTrk chunks after the header; false when one is malformed, there is
// none, or the file is cut short and what remains holds no note.
bool read_tracks(const std::uint8_t* data, std::size_t size, const Header& h, RawSong& song,
                 std::string& reason) {
    int tracks_read = 0;
    bool cut = false;
    std::size_t off = h.tracks_at;
    while (tracks_read < h.track_count && size - off >= 8) {
        std::size_t len = be32(data + off + 4);
        if (len > size - off - 8) {
            // A file cut short inside its last track: what was read in full plays.
            if (!has_id(data + off, "MTrk"))
                return reason = "a chunk runs past the end of the file", false;
            len = size - off - 8;
            cut = true;
        }
        if (has_id(data + off, "MTrk")) {
            // Format 2 tracks are independent sequences: play them one after another.
            const std::uint64_t base = h.format == 2 ? song.end_tick : 0;
            std::uint64_t end_tick = base;
            if (!read_track(data + off + 8, len, base, cut, tracks_read, song, end_tick, reason))
                return false;
            song.end_tick = std::max(song.end_tick, end_tick);
            ++tracks_read;
        }
        off += 8 + len;
    }
    if (tracks_read == 0) return reason = "no tracks", false;
    // Of a cut file, only something that still holds a note is worth playing.
    if (cut && std::none_of(song.events.begin(), song.events.end(), [](const RawEvent& e) {
            return e.kind == Kind::channel && (e.status & 0xF0) == 0x90 && e.data2 > 0;
        }))
        return reason = "the file is cut short before its first note", false;
    // Tracks were appended in order, so a stable sort keeps track order, then file
    // order, among events at the same tick (tempo in track 0 comes first).
    std::stable_sort(song.events.begin(), song.events.end(),
                     [](const RawEvent& a, const RawEvent& b) { return a.tick < b.tick; });
    return true;
}

// Where the loop markers fall. The loop starts at the first loopstart marker (or
// controller 111, where that counts); it ends at the first loopend after the start
// (without a start, at the first loopend).
struct LoopMarks {
    std::optional<std::uint64_t> start_tick;
    std::optional<double> start_pos, end_pos, end_after_start_pos;
    std::size_t index = 0;  // the first event of the loop section
};

// Times the merged events in output frames into `song.events`, one tempo segment
// at a time: each event's time comes from its segment's start, so rounding never
// accumulates. Gives the song's end in `end_pos`; false when the song runs past
// k_max_song_frames.
bool time_events(const RawSong& raw, const Clock& clock, int rate, MidiSong& song, LoopMarks& loop,
                 double& end_pos) {
    double seg_frame = 0;
    std::uint64_t seg_tick = 0;
    double frames_per_tick = clock.fixed_frames_per_tick > 0
                                 ? clock.fixed_frames_per_tick
                                 : rate * 500000.0 / (clock.division * 1e6);
    auto frame_at = [&](std::uint64_t tick) {
        return seg_frame + static_cast<double>(tick - seg_tick) * frames_per_tick;
    };
    song.events.reserve(raw.events.size());
    for (const RawEvent& e : raw.events) {
        const double pos = frame_at(e.tick);
        if (pos > k_max_song_frames) return false;
        switch (e.kind) {
            case Kind::tempo:
                if (clock.fixed_frames_per_tick == 0) {
                    seg_frame = pos;
                    seg_tick = e.tick;
                    frames_per_tick = rate * static_cast<double>(e.value) / (clock.division * 1e6);
                }
                break;
            case Kind::loop_start:
                if (!loop.start_tick) loop.start_tick = e.tick;
                break;
            case Kind::loop_end:
                if (loop.start_tick) {
                    if (e.tick > *loop.start_tick && !loop.end_after_start_pos)
                        loop.end_after_start_pos = pos;
                } else if (!loop.end_pos) {
                    loop.end_pos = pos;
                }
                break;
            case Kind::channel:
                if (clock.cc111_loop && (e.status & 0xF0) == 0xB0 && e.data1 == 111 &&
                    !loop.start_tick) {
                    loop.start_tick = e.tick;
                }
                song.events.push_back(
                    {static_cast<std::uint64_t>(std::llround(pos)), e.status, e.data1, e.data2});
                break;
        }
        if (loop.start_tick && !loop.start_pos) {
            // The loop starts at the first event at or after the loop tick, including
            // events of earlier tracks at that same tick.
            loop.start_pos = pos;
            loop.index = song.events.size();
            const auto frame = static_cast<std::uint64_t>(std::llround(pos));
            while (loop.index > 0 && song.events[loop.index - 1].frame == frame) {
                --loop.index;
            }
        }
    }
    end_pos = frame_at(raw.end_tick);
    return end_pos <= k_max_song_frames;
}

// Sets the song's end at `end_pos` (false when it plays for no time) and its loop
// section from `loop`.
bool place_end_and_loop(double end_pos, LoopMarks loop, MidiSong& song) {
    song.end_frame = static_cast<std::uint64_t>(std::llround(end_pos));
    if (song.end_frame == 0) return false;
    // Events at the end still play (note-offs there end the last notes); none lie
    // past it, as every track ends by then, but rounding must not let one through.
    while (!song.events.empty() && song.events.back().frame > song.end_frame) {
        song.events.pop_back();
    }

    // Without usable markers the loop section is the whole song.
    song.loop_end_frame = song.end_frame;
    if (loop.start_tick) loop.end_pos = loop.end_after_start_pos;
    if (loop.start_tick || loop.end_pos) {
        const auto start = static_cast<std::uint64_t>(std::llround(loop.start_pos.value_or(0)));
        const std::uint64_t end =
            loop.end_pos
                ? std::min(song.end_frame, static_cast<std::uint64_t>(std::llround(*loop.end_pos)))
                : song.end_frame;
        if (start < end) {
            song.has_loop_markers = true;
            song.loop_frame = start;
            song.loop_end_frame = end;
            song.loop_index = loop.start_tick ? loop.index : 0;
        }
    }
    song.loop_index = std::min(song.loop_index, song.events.size());
    return true;
}

std::optional<MidiSong> parse_smf(const std::uint8_t* data, std::size_t size, int rate, int track,
                                  std::string& reason) {
    if (!unwrap_rmid(data, size)) return reason = "a damaged RIFF RMID wrapper", std::nullopt;
    Header header;
    RawSong raw;
    if (!read_header(data, size, rate, header, reason) ||
        !read_tracks(data, size, header, raw, reason))
        return std::nullopt;
    if (track != 0) return reason = "no track " + std::to_string(track), std::nullopt;
    return time_song(raw, header.clock, rate, reason);
}

}  // namespace

namespace detail {

void take_text(const std::uint8_t* p, std::size_t n, bool& taken, std::string& out) {
    if (taken) return;
    taken = true;
    n = std::min(n, MidiSong::k_max_text_size);
    while (n > 0 && (p[n - 1] == 0 || p[n - 1] == ' ')) --n;
    out.assign(reinterpret_cast<const char*>(p), n);
}

std::optional<MidiSong> time_song(RawSong& raw, const Clock& clock, int rate, std::string& reason) {
    MidiSong song;
    LoopMarks loop;
    double end_pos = 0;
    if (!time_events(raw, clock, rate, song, loop, end_pos))
        return reason = "the song is too long", std::nullopt;
    if (!place_end_and_loop(end_pos, loop, song))
        return reason = "the song plays for no time", std::nullopt;
    song.title = std::move(raw.texts.title);
    song.copyright = std::move(raw.texts.copyright);
    song.skipped_events = raw.skipped_events;
    return song;
}

}  // namespace detail

bool is_midi_data(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr) return false;
    if (size >= 4 && has_id(data, "MThd")) return true;
    if (size >= 12 && has_id(data, "RIFF") && has_id(data + 8, "RMID")) return true;
    return is_mus_data(data, size) || is_xmi_data(data, size);
}

std::optional<MidiSong> parse_midi(const std::uint8_t* data, std::size_t size, int rate, int track,
                                   std::string* reason) {
    std::string why;
    std::optional<MidiSong> song;
    const char* kind = "MIDI";
    if (data == nullptr || rate <= 0 || track < 0) {
        why = "nothing to read";
    } else if (is_mus_data(data, size)) {
        kind = "MUS";
        song = parse_mus(data, size, rate, why);
        if (song && track != 0) song.reset(), why = "no track " + std::to_string(track);
    } else if (is_xmi_data(data, size)) {
        kind = "XMI";
        song = parse_xmi(data, size, rate, track, why);
    } else {
        song = parse_smf(data, size, rate, track, why);
    }
    if (!song && reason != nullptr) {
        // A track that is not there is the caller's choice, not damage.
        const bool missing_track = why.rfind("no track ", 0) == 0;
        *reason = (missing_track ? std::string(kind) + ": "
                                 : "Malformed " + std::string(kind) + " file: ") +
                  why;
    }
    return song;
}

}  // namespace tavrel::fm
