// Standard MIDI File parsing and timing.
#include "midi_song.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string_view>

namespace tavrel::fm {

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

enum class Kind : std::uint8_t { channel, tempo, loop_start, loop_end };

struct RawEvent {
    std::uint64_t tick;
    std::uint32_t value;  // tempo in microseconds per quarter note
    Kind kind;
    std::uint8_t status, data1, data2;
};

class TrackReader {
  public:
    TrackReader(const std::uint8_t* p, std::size_t n) : m_p(p), m_n(n) {}

    bool at_end() const { return m_pos >= m_n; }
    // True once a read failed for want of data (rather than for a bad value).
    bool ran_out() const { return m_ran_out; }

    bool byte(std::uint8_t& out) {
        if (m_pos >= m_n) return m_ran_out = true, false;
        out = m_p[m_pos++];
        return true;
    }
    bool peek(std::uint8_t& out) {
        if (m_pos >= m_n) return m_ran_out = true, false;
        out = m_p[m_pos];
        return true;
    }
    // Variable-length quantity: at most four bytes, seven bits each.
    bool vlq(std::uint32_t& out) {
        out = 0;
        for (int i = 0; i < 4; ++i) {
            std::uint8_t b;
            if (!byte(b)) return false;
            out = (out << 7) | (b & 0x7F);
            if ((b & 0x80) == 0) return true;
        }
        return false;
    }
    bool skip(std::size_t len, const std::uint8_t** start = nullptr) {
        if (len > m_n - m_pos) return m_ran_out = true, false;
        if (start != nullptr) *start = m_p + m_pos;
        m_pos += len;
        return true;
    }

  private:
    const std::uint8_t* m_p;
    std::size_t m_n;
    std::size_t m_pos = 0;
    bool m_ran_out = false;
};

bool text_is(const std::uint8_t* p, std::size_t n, std::string_view word) {
    // Marker texts sometimes carry trailing NULs or spaces.
    while (n > 0 && (p[n - 1] == 0 || p[n - 1] == ' ')) --n;
    if (n != word.size()) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(p[i]) != word[i]) return false;
    }
    return true;
}

// Keeps the text of a meta event in `out` unless it already holds one.
void take_text(const std::uint8_t* p, std::size_t n, bool& taken, std::string& out) {
    if (taken) return;
    taken = true;
    n = std::min(n, MidiSong::k_max_text_size);
    while (n > 0 && (p[n - 1] == 0 || p[n - 1] == ' ')) --n;
    out.assign(reinterpret_cast<const char*>(p), n);
}

// The texts a song is tagged with, and whether each was seen yet.
struct SongTexts {
    std::string title, copyright;
    bool title_taken = false, copyright_taken = false;
};

// Reads one MTrk body, appending its events with ticks offset by `base`. Sets
// `end_tick` to the end-of-track time (or the last event's when that is missing).
// A body that was `cut` short at the end of the file ends after its last complete
// event instead of failing.
// The track's name is the song's title in the `first` track only.
bool read_track(const std::uint8_t* p, std::size_t n, std::uint64_t base, bool cut, bool first,
                std::vector<RawEvent>& out, std::uint64_t& end_tick, SongTexts& texts) {
    TrackReader r(p, n);
    std::uint64_t tick = base;
    std::uint64_t complete_tick = base;  // time of the last event read in full
    std::uint8_t running = 0;
    auto fail = [&] {
        if (!cut || !r.ran_out()) return false;
        end_tick = complete_tick;
        return true;
    };
    while (!r.at_end()) {
        std::uint32_t delta;
        if (!r.vlq(delta)) return fail();
        tick += delta;
        std::uint8_t status;
        if (!r.peek(status)) return fail();
        if (status < 0x80) {
            // Running status: reuse the last channel status. Kept across meta and
            // SysEx events because some files rely on that.
            if (running == 0) return false;
            status = running;
        } else {
            r.byte(status);
        }
        if (status < 0xF0) {
            running = status;
            std::uint8_t d1 = 0, d2 = 0;
            if (!r.byte(d1)) return fail();
            if (d1 >= 0x80) return false;
            const int type = status & 0xF0;
            if (type != 0xC0 && type != 0xD0) {
                if (!r.byte(d2)) return fail();
                if (d2 >= 0x80) return false;
            }
            if (type != 0xA0 && type != 0xD0) {
                out.push_back({tick, 0, Kind::channel, status, d1, d2});
            }
        } else if (status == 0xF0 || status == 0xF7) {
            std::uint32_t len;
            if (!r.vlq(len) || !r.skip(len)) return fail();
        } else if (status == 0xFF) {
            std::uint8_t type;
            std::uint32_t len;
            const std::uint8_t* body = nullptr;
            if (!r.byte(type) || !r.vlq(len) || !r.skip(len, &body)) return fail();
            if (type == 0x2F) {
                end_tick = tick;
                return true;
            }
            if (type == 0x51 && len >= 3) {
                // A tempo of 0 would stop time; such an event is ignored.
                const std::uint32_t tempo = (body[0] << 16) | (body[1] << 8) | body[2];
                if (tempo > 0) out.push_back({tick, tempo, Kind::tempo, 0, 0, 0});
            } else if (type == 0x03 && first) {
                take_text(body, len, texts.title_taken, texts.title);
            } else if (type == 0x02) {
                take_text(body, len, texts.copyright_taken, texts.copyright);
            } else if (type == 0x06) {
                if (text_is(body, len, "loopstart")) {
                    out.push_back({tick, 0, Kind::loop_start, 0, 0, 0});
                } else if (text_is(body, len, "loopend")) {
                    out.push_back({tick, 0, Kind::loop_end, 0, 0, 0});
                }
            }
        } else {
            return false;  // system common/real-time bytes do not belong in a file
        }
        complete_tick = tick;
    }
    end_tick = tick;
    return true;
}

}  // namespace

bool is_midi_data(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr) return false;
    if (size >= 4 && has_id(data, "MThd")) return true;
    return size >= 12 && has_id(data, "RIFF") && has_id(data + 8, "RMID");
}

std::optional<MidiSong> parse_midi(const std::uint8_t* data, std::size_t size, int rate) {
    if (data == nullptr || rate <= 0 || !unwrap_rmid(data, size)) return std::nullopt;
    if (size < 14 || !has_id(data, "MThd")) return std::nullopt;
    const std::uint32_t header_len = be32(data + 4);
    if (header_len < 6 || header_len > size - 8) return std::nullopt;
    const int format = be16(data + 8);
    const int track_count = be16(data + 10);
    const std::uint16_t division = be16(data + 12);
    if (format > 2 || track_count == 0) return std::nullopt;

    // Frames per tick is fixed for SMPTE time; for PPQN it follows the tempo.
    double smpte_frames_per_tick = 0;
    if (division & 0x8000) {
        const int fps = -static_cast<std::int8_t>(division >> 8);
        const int ticks_per_frame = division & 0xFF;
        if ((fps != 24 && fps != 25 && fps != 29 && fps != 30) || ticks_per_frame == 0) {
            return std::nullopt;
        }
        const double real_fps = fps == 29 ? 30000.0 / 1001.0 : fps;
        smpte_frames_per_tick = rate / (real_fps * ticks_per_frame);
    } else if (division == 0) {
        return std::nullopt;
    }

    std::vector<RawEvent> raw;
    SongTexts texts;
    std::uint64_t song_end_tick = 0;
    int tracks_read = 0;
    bool cut = false;
    std::size_t off = 8 + header_len;
    while (tracks_read < track_count && size - off >= 8) {
        std::size_t len = be32(data + off + 4);
        if (len > size - off - 8) {
            // A file cut short inside its last track: what was read in full plays.
            if (!has_id(data + off, "MTrk")) return std::nullopt;
            len = size - off - 8;
            cut = true;
        }
        if (has_id(data + off, "MTrk")) {
            // Format 2 tracks are independent sequences: play them one after another.
            const std::uint64_t base = format == 2 ? song_end_tick : 0;
            std::uint64_t end_tick = base;
            if (!read_track(data + off + 8, len, base, cut, tracks_read == 0, raw, end_tick,
                            texts)) {
                return std::nullopt;
            }
            song_end_tick = std::max(song_end_tick, end_tick);
            ++tracks_read;
        }
        off += 8 + len;
    }
    if (tracks_read == 0) return std::nullopt;
    // Of a cut file, only something that still holds a note is worth playing.
    if (cut && std::none_of(raw.begin(), raw.end(), [](const RawEvent& e) {
            return e.kind == Kind::channel && (e.status & 0xF0) == 0x90 && e.data2 > 0;
        })) {
        return std::nullopt;
    }

    // Tracks were appended in order, so a stable sort keeps track order, then file
    // order, among events at the same tick (tempo in track 0 comes first).
    std::stable_sort(raw.begin(), raw.end(),
                     [](const RawEvent& a, const RawEvent& b) { return a.tick < b.tick; });

    // Walk the merged list, one tempo segment at a time. Each event's time comes from
    // the segment start, so rounding never accumulates.
    double seg_frame = 0;
    std::uint64_t seg_tick = 0;
    double frames_per_tick =
        smpte_frames_per_tick > 0 ? smpte_frames_per_tick : rate * 500000.0 / (division * 1e6);
    auto frame_at = [&](std::uint64_t tick) {
        return seg_frame + static_cast<double>(tick - seg_tick) * frames_per_tick;
    };

    MidiSong song;
    song.events.reserve(raw.size());
    std::optional<std::uint64_t> loop_start_tick;
    std::optional<double> loop_start_pos, loop_end_pos, end_after_start_pos;
    std::size_t loop_index = 0;
    for (const RawEvent& e : raw) {
        const double pos = frame_at(e.tick);
        if (pos > k_max_song_frames) return std::nullopt;
        switch (e.kind) {
            case Kind::tempo:
                if (smpte_frames_per_tick == 0) {
                    seg_frame = pos;
                    seg_tick = e.tick;
                    frames_per_tick = rate * static_cast<double>(e.value) / (division * 1e6);
                }
                break;
            case Kind::loop_start:
                if (!loop_start_tick) loop_start_tick = e.tick;
                break;
            case Kind::loop_end:
                // The first end after the start; without a start, the first end.
                if (loop_start_tick) {
                    if (e.tick > *loop_start_tick && !end_after_start_pos)
                        end_after_start_pos = pos;
                } else if (!loop_end_pos) {
                    loop_end_pos = pos;
                }
                break;
            case Kind::channel:
                if ((e.status & 0xF0) == 0xB0 && e.data1 == 111 && !loop_start_tick) {
                    loop_start_tick = e.tick;
                }
                song.events.push_back(
                    {static_cast<std::uint64_t>(std::llround(pos)), e.status, e.data1, e.data2});
                break;
        }
        if (loop_start_tick && !loop_start_pos) {
            // The loop starts at the first event at or after the loop tick, including
            // events of earlier tracks at that same tick.
            loop_start_pos = pos;
            loop_index = song.events.size();
            const auto frame = static_cast<std::uint64_t>(std::llround(pos));
            while (loop_index > 0 && song.events[loop_index - 1].frame == frame) {
                --loop_index;
            }
        }
    }
    const double end_pos = frame_at(song_end_tick);
    if (end_pos > k_max_song_frames) return std::nullopt;
    song.end_frame = static_cast<std::uint64_t>(std::llround(end_pos));
    if (song.end_frame == 0) return std::nullopt;
    // Events at the end still play (note-offs there end the last notes); none lie
    // past it, as every track ends by then, but rounding must not let one through.
    while (!song.events.empty() && song.events.back().frame > song.end_frame) {
        song.events.pop_back();
    }

    // Without usable markers the loop section is the whole song.
    song.loop_end_frame = song.end_frame;
    if (loop_start_tick) loop_end_pos = end_after_start_pos;
    if (loop_start_tick || loop_end_pos) {
        const auto start = static_cast<std::uint64_t>(std::llround(loop_start_pos.value_or(0)));
        const std::uint64_t end =
            loop_end_pos
                ? std::min(song.end_frame, static_cast<std::uint64_t>(std::llround(*loop_end_pos)))
                : song.end_frame;
        if (start < end) {
            song.has_loop_markers = true;
            song.loop_frame = start;
            song.loop_end_frame = end;
            song.loop_index = loop_start_tick ? loop_index : 0;
        }
    }
    song.loop_index = std::min(song.loop_index, song.events.size());
    song.title = std::move(texts.title);
    song.copyright = std::move(texts.copyright);
    return song;
}

}  // namespace tavrel::fm
