// XMI: the songs of an IFF container, each an EVNT stream of notes with durations
// on a 120 Hz clock, with its For/Next loops played out.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "midi_raw.h"

namespace tavrel::fm::detail {

namespace {

constexpr double k_ticks_per_second = 120;
// XMI's own controllers (channel locks, patch banks, loops, callbacks): never sent
// to the voice driver, where 111 and 120 mean other things.
constexpr int k_first_xmi_controller = 110;
constexpr int k_last_xmi_controller = 120;
constexpr int k_for = 116;
constexpr int k_next = 117;
// For loops nest this deep at most; a deeper For is ignored.
constexpr std::size_t k_max_loop_depth = 4;
// Playing out finite For/Next loops stops repeating once the song holds this many
// events or jumps back have read this many bytes again (or 64 times the stream's
// size, when more); the rest plays once.
constexpr std::size_t k_max_unrolled_events = 1 << 18;
constexpr std::size_t k_max_reread_bytes = 1 << 22;
constexpr std::size_t k_max_reread_factor = 64;
// At most this many songs are looked for in a file.
constexpr int k_max_songs = 65535;

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

bool has_id(const std::uint8_t* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

// One IFF chunk: its id, its body, and where the next one starts.
struct Chunk {
    const std::uint8_t* id;
    const std::uint8_t* body;
    std::size_t size;
};

// Walks the chunks of [data, data + size). Odd-sized chunks may or may not be
// followed by a pad byte: a zero byte where the next id would start is taken as one.
class ChunkWalker {
  public:
    ChunkWalker(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    // False at the end, or when a chunk runs past it (`damaged` then set).
    bool next(Chunk& out) {
        if (m_pos < m_size && m_data[m_pos] == 0 && m_odd) ++m_pos;
        if (m_size - m_pos < 8) return false;
        const std::size_t len = be32(m_data + m_pos + 4);
        if (len > m_size - m_pos - 8) return m_damaged = true, false;
        out = {m_data + m_pos, m_data + m_pos + 8, len};
        m_pos += 8 + len;
        m_odd = len & 1;
        return true;
    }
    bool damaged() const { return m_damaged; }

  private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
    bool m_odd = false;
    bool m_damaged = false;
};

// The FORM XMID bodies of the file, in order; false when the container is damaged.
bool find_songs(const std::uint8_t* data, std::size_t size, std::vector<Chunk>& songs) {
    ChunkWalker top(data, size);
    Chunk c;
    while (top.next(c)) {
        if (c.size < 4) continue;
        if (has_id(c.id, "FORM") && has_id(c.body, "XMID")) {
            songs.push_back({c.id, c.body + 4, c.size - 4});
        } else if (has_id(c.id, "CAT ") && has_id(c.body, "XMID")) {
            ChunkWalker inner(c.body + 4, c.size - 4);
            Chunk s;
            while (inner.next(s) && songs.size() < k_max_songs) {
                if (has_id(s.id, "FORM") && s.size >= 4 && has_id(s.body, "XMID"))
                    songs.push_back({s.id, s.body + 4, s.size - 4});
            }
            if (inner.damaged()) return false;
        }
        if (songs.size() >= k_max_songs) break;
    }
    return !top.damaged() || !songs.empty();
}

// An open For loop: where its block starts and how many more passes it plays.
struct OpenLoop {
    std::size_t pos;     // the stream position after the For event
    std::uint64_t tick;  // the time of the For event in this pass
    int left;            // passes still to play after this one; -1: forever
};

// Reads an EVNT stream into `song`, each note-on followed by its note-off, finite
// For/Next loops played out and the first endless one made the loop section.
bool read_events(const std::uint8_t* p, std::size_t n, RawSong& song, std::string& reason) {
    ByteReader r(p, n);
    std::uint64_t tick = 0;
    std::uint64_t last_off = 0;  // the latest scheduled note-off
    std::vector<OpenLoop> loops;
    bool endless_marked = false;
    // Bytes read again by jumps back to a For, and how many may be.
    std::size_t reread = 0;
    const std::size_t max_reread = std::max(k_max_reread_bytes, n * k_max_reread_factor);
    auto fail = [&](const char* what) {
        reason = "tick " + std::to_string(tick) + ": " +
                 (r.ran_out() ? "the stream ends inside an event" : what);
        return false;
    };
    bool ended = false;
    while (!ended && !r.at_end()) {
        std::uint8_t status;
        r.byte(status);
        if (status < 0x80) {
            tick += status;  // delays add up
            continue;
        }
        const int type = status & 0xF0;
        if (status < 0xF0) {
            std::uint8_t d1 = 0, d2 = 0;
            if (!r.byte(d1)) return fail("");
            if (type != 0xC0 && type != 0xD0 && !r.byte(d2)) return fail("");
            std::uint32_t duration = 0;
            if (type == 0x90 && !r.vlq(duration)) return fail("a duration longer than four bytes");
            if (d1 >= 0x80 || d2 >= 0x80) {
                ++song.skipped_events;
            } else if (type == 0xB0 && d1 >= k_first_xmi_controller &&
                       d1 <= k_last_xmi_controller) {
                const bool unrolling =
                    song.events.size() < k_max_unrolled_events &&
                    (loops.empty() || reread + (r.pos() - loops.back().pos) <= max_reread);
                if (d1 == k_for && loops.size() < k_max_loop_depth) {
                    const int left = d2 == 0 ? -1 : d2 - 1;
                    if (left < 0 && !endless_marked) {
                        song.events.push_back({tick, 0, Kind::loop_start, 0, 0, 0});
                    }
                    loops.push_back({r.pos(), tick, left});
                } else if (d1 == k_next && !loops.empty()) {
                    OpenLoop& loop = loops.back();
                    if (loop.left < 0) {
                        // The endless loop is the song's loop section, repeated as
                        // the play asks; the first one only.
                        if (d2 >= 64 && !endless_marked && tick > loop.tick) {
                            song.events.push_back({tick, 0, Kind::loop_end, 0, 0, 0});
                        }
                        endless_marked = true;
                        loops.pop_back();
                    } else if (d2 >= 64 && loop.left > 0 && tick > loop.tick && unrolling) {
                        // Next: once more round the block (a block that takes no
                        // time is not repeated).
                        --loop.left;
                        loop.tick = tick;
                        reread += r.pos() - loop.pos;
                        r.set_pos(loop.pos);
                    } else {
                        loops.pop_back();  // the last pass, or a Break
                    }
                }
            } else if (type == 0x90) {
                song.events.push_back({tick, 0, Kind::channel, status, d1, d2});
                if (d2 > 0) {
                    // The note's end, in order of its start: offs due at one tick
                    // come before notes started then, as they were read earlier.
                    const std::uint64_t off = tick + duration;
                    song.events.push_back({off, 0, Kind::channel,
                                           static_cast<std::uint8_t>(0x80 | (status & 0x0F)), d1,
                                           0});
                    last_off = std::max(last_off, off);
                }
            } else if (type != 0xA0 && type != 0xD0) {
                song.events.push_back({tick, 0, Kind::channel, status, d1, d2});
            }
        } else if (status == 0xF0 || status == 0xF7 || status == 0xFF) {
            MetaEvent e;
            const char* why = "";
            if (!read_meta_or_sysex(r, status, e, why)) return fail(why);
            if (e.is_meta && e.type == 0x2F) ended = true;
            take_texts(e, song.texts);
            // Tempo events are left alone: XMI time runs at a fixed rate.
        } else {
            return fail("a system message, which has no place in a song");
        }
    }
    song.end_tick = std::max(tick, last_off);
    // Note-offs were added at note starts: put every event in time order, keeping
    // the order they were read in at equal ticks.
    std::stable_sort(song.events.begin(), song.events.end(),
                     [](const RawEvent& a, const RawEvent& b) { return a.tick < b.tick; });
    return true;
}

}  // namespace

bool is_xmi_data(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size < 12) return false;
    return (has_id(data, "FORM") && (has_id(data + 8, "XDIR") || has_id(data + 8, "XMID"))) ||
           (has_id(data, "CAT ") && has_id(data + 8, "XMID"));
}

std::optional<MidiSong> parse_xmi(const std::uint8_t* data, std::size_t size, int rate, int track,
                                  std::string& reason) {
    std::vector<Chunk> songs;
    if (!find_songs(data, size, songs)) return reason = "a chunk runs past the end", std::nullopt;
    if (songs.empty()) return reason = "no songs", std::nullopt;
    if (track < 0 || static_cast<std::size_t>(track) >= songs.size()) {
        return reason = "no track " + std::to_string(track) + " (the file has " +
                        std::to_string(songs.size()) + ")",
               std::nullopt;
    }
    const Chunk& form = songs[static_cast<std::size_t>(track)];
    ChunkWalker walker(form.body, form.size);
    Chunk c;
    RawSong song;
    bool found = false;
    while (!found && walker.next(c)) found = has_id(c.id, "EVNT");
    if (!found) {
        return reason = "song " + std::to_string(track) +
                        (walker.damaged() ? ": a chunk runs past the end" : ": no EVNT chunk"),
               std::nullopt;
    }
    if (!read_events(c.body, c.size, song, reason)) {
        reason = "song " + std::to_string(track) + ", " + reason;
        return std::nullopt;
    }
    Clock clock;
    clock.fixed_frames_per_tick = rate / k_ticks_per_second;
    clock.cc111_loop = false;
    std::optional<MidiSong> timed = time_song(song, clock, rate, reason);
    if (timed) timed->songs_in_file = static_cast<int>(songs.size());
    return timed;
}

}  // namespace tavrel::fm::detail
