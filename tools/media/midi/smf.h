// A small Standard MIDI File writer and the note-table notation the example music
// is written in.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::media {

using Tick = std::int64_t;

constexpr int k_ppqn = 480;               // ticks per quarter note
constexpr Tick k_bar_ticks = 4 * k_ppqn;  // all music here is in 4/4

// Start of bar `bar` (counted from 1), plus beats and sixteenths into it.
constexpr Tick at(int bar, int beat = 0, int sixteenth = 0) {
    return Tick(bar - 1) * k_bar_ticks + Tick(beat) * k_ppqn + Tick(sixteenth) * (k_ppqn / 4);
}

// Thrown for a malformed note table or an impossible event; the generator reports it
// and fails, so a typo in the score breaks the build instead of the music.
struct ScoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One MTrk chunk under construction. Events may be added in any order: they are
// sorted by time on output, and at equal times note-offs come first, then meta
// events, program and controller changes, and note-ons last, so that a controller
// set at a note's tick already applies to it.
class Track {
  public:
    explicit Track(std::string_view name);

    void meta(Tick t, std::uint8_t type, const std::vector<std::uint8_t>& data);
    void text(Tick t, std::uint8_t type, std::string_view text);
    void tempo_bpm(Tick t, double bpm);
    void program(Tick t, int channel, int program);
    void control(Tick t, int channel, int controller, int value);
    // Linear controller change from `from` to `to`, one message every `step` ticks.
    void ramp(Tick from, Tick to, int channel, int controller, int v0, int v1, Tick step);
    void note(Tick start, Tick length, int channel, int key, int velocity);

    Tick end_tick() const;
    // The MTrk chunk, ending with end-of-track at `end` (or the last event if later).
    std::vector<std::uint8_t> chunk(Tick end) const;

  private:
    struct Event {
        Tick tick;
        int order;  // tie-break at equal ticks, see the class comment
        int seq;    // insertion order within the same tick and kind
        std::vector<std::uint8_t> bytes;
    };
    void add(Tick t, int order, std::vector<std::uint8_t> bytes);

    std::vector<Event> m_events;
};

// The whole file: format 1, every track played together, track 0 the conductor.
std::vector<std::uint8_t> smf_file(const std::vector<Track>& tracks);

// A note table: space-separated items, each `pitch/length`.
//   pitch:  a note name and octave (C4 = key 60, sharps `#`, flats `b`), `r` for a
//           rest, or several notes joined by `+` for a chord;
//   length: 1, 2, 4, 8 or 16 (whole to sixteenth), `.` after it for dotted;
//   suffix: `!` accents the item, `?` plays it softly.
// Example: "A4/8 C5/8 E5/4 D5/8! C5/8 A3+C4+E4/4."
struct TableItem {
    std::vector<int> keys;  // empty for a rest
    Tick length;
    int accent;  // +1 accent, -1 soft, 0 plain
};
std::vector<TableItem> parse_table(std::string_view table);

// A note name such as "G#3" or "Bb4" as a MIDI key.
int parse_key(std::string_view name);

}  // namespace tavrel::media
