// DMX MUS: the score's events turned into MIDI channel events on a 140 Hz clock.
#include <cstring>
#include <string>

#include "midi_raw.h"

namespace tavrel::fm::detail {

namespace {

constexpr double k_ticks_per_second = 140;
constexpr std::size_t k_header_size = 16;
// MUS percussion plays on channel 15, MIDI's on channel 9.
constexpr int k_mus_percussion = 15;
constexpr int k_midi_percussion = 9;

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// MUS channels are logical: percussion moves to MIDI's channel and channel 9 takes
// its place.
int midi_channel(int mus_channel) {
    if (mus_channel == k_mus_percussion) return k_midi_percussion;
    if (mus_channel == k_midi_percussion) return k_mus_percussion;
    return mus_channel;
}

// The MIDI controllers of MUS controllers 1-9 (0 is a program change).
constexpr std::uint8_t k_controllers[10] = {0, 0, 1, 7, 10, 11, 91, 93, 64, 67};

// The MIDI controllers of MUS system events 10-14.
int system_controller(int event) {
    switch (event) {
        case 10:
            return 120;  // all sounds off
        case 11:
            return 123;  // all notes off
        case 12:
            return 126;  // mono
        case 13:
            return 127;  // poly
        case 14:
            return 121;  // reset controllers
        default:
            return -1;
    }
}

bool has_note(const RawSong& song) {
    for (const RawEvent& e : song.events) {
        if (e.kind == Kind::channel && (e.status & 0xF0) == 0x90 && e.data2 > 0) return true;
    }
    return false;
}

}  // namespace

bool is_mus_data(const std::uint8_t* data, std::size_t size) {
    return data != nullptr && size >= 4 && std::memcmp(data, "MUS\x1A", 4) == 0;
}

std::optional<MidiSong> parse_mus(const std::uint8_t* data, std::size_t size, int rate,
                                  std::string& reason) {
    if (size < k_header_size) return reason = "the header is cut short", std::nullopt;
    const std::size_t score_size = le16(data + 4);
    const std::size_t score_start = le16(data + 6);
    const std::size_t instruments = le16(data + 12);
    if (score_start < k_header_size + 2 * instruments || score_start >= size)
        return reason = "the score starts outside the file", std::nullopt;
    // A score cut short by the end of the file plays what was read in full, as
    // long as that holds a note.
    const bool cut = score_size > size - score_start;
    ByteReader r(data + score_start, cut ? size - score_start : score_size);

    RawSong song;
    std::uint8_t volume[16];
    std::memset(volume, 127, sizeof volume);  // before a channel's first volume
    std::uint64_t tick = 0;
    std::uint64_t complete_tick = 0;  // time after the last event read in full
    auto fail = [&](const std::string& what) {
        if (r.ran_out() && has_note(song)) {
            song.end_tick = complete_tick;
            return true;
        }
        reason = "tick " + std::to_string(tick) + ": " +
                 (r.ran_out() ? std::string("the score ends inside an event") : what);
        return false;
    };
    bool ended = false;
    while (!ended) {
        std::uint8_t head;
        if (!r.byte(head)) break;  // no score end: the score ends with its last event
        const int type = (head >> 4) & 7;
        const auto channel = static_cast<std::uint8_t>(midi_channel(head & 0x0F));
        auto add = [&](int status, int d1, int d2) {
            song.events.push_back({tick, 0, Kind::channel,
                                   static_cast<std::uint8_t>(status | channel),
                                   static_cast<std::uint8_t>(d1), static_cast<std::uint8_t>(d2)});
        };
        std::uint8_t a = 0, b = 0;
        bool ok = true;
        switch (type) {
            case 0:  // release note
                ok = r.byte(a);
                if (ok) add(0x80, a & 0x7F, 0);
                break;
            case 1:  // play note, with a new volume when the note byte's top bit says so
                ok = r.byte(a) && (!(a & 0x80) || r.byte(b));
                if (ok) {
                    if (a & 0x80) volume[head & 0x0F] = b & 0x7F;
                    add(0x90, a & 0x7F, volume[head & 0x0F]);
                }
                break;
            case 2: {  // pitch wheel, 128 centred, 64 steps per semitone
                ok = r.byte(a);
                const int bend = a * 64;
                if (ok) add(0xE0, bend & 0x7F, bend >> 7);
                break;
            }
            case 3:  // system event
                ok = r.byte(a);
                if (ok && system_controller(a & 0x7F) >= 0)
                    add(0xB0, system_controller(a & 0x7F), 0);
                break;
            case 4:  // controller change
                ok = r.byte(a) && r.byte(b);
                if (!ok) break;
                a &= 0x7F;
                b = b > 127 ? 127 : b;
                if (a == 0) {
                    add(0xC0, b, 0);
                } else if (a < sizeof k_controllers) {
                    add(0xB0, k_controllers[a], b);
                }
                break;
            case 6:  // score end
                ended = true;
                break;
            default:  // undefined: its length is unknown, so nothing after it can be read
                fail("an undefined event (type " + std::to_string(type) + ")");
                return std::nullopt;
        }
        if (!ok) {
            if (!fail("")) return std::nullopt;
            break;
        }
        if (!ended && (head & 0x80)) {
            std::uint32_t delay;
            if (!r.vlq(delay)) {
                if (!fail("a delay longer than four bytes")) return std::nullopt;
                break;
            }
            tick += delay;
        }
        complete_tick = tick;
        song.end_tick = tick;
    }
    if (!has_note(song)) return reason = "the score plays no note", std::nullopt;

    Clock clock;
    clock.fixed_frames_per_tick = rate / k_ticks_per_second;
    clock.cc111_loop = false;
    return time_song(song, clock, rate, reason);
}

}  // namespace tavrel::fm::detail
