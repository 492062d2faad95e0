// Standard MIDI File reader: every track merged into one time-ordered list of
// channel events, timed in output frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::fm {

struct MidiEvent {
    std::uint64_t frame = 0;  // output frame at which the event takes effect
    std::uint8_t status = 0;  // channel message status, 0x80-0xEF
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;

    int type() const { return status & 0xF0; }
    int channel() const { return status & 0x0F; }
};

struct MidiSong {
    // Channel events the player acts on (note off/on, controllers, programs, pitch
    // bend), in play order: by time, then track, then position in the track. Every
    // event up to and including the song's end is here, past the loop end too.
    std::vector<MidiEvent> events;
    // The song ends at end_frame, the last end of track. Its loop section runs from
    // loop_frame, starting at events[loop_index], up to loop_end_frame (events there
    // come after the loop). Without loop markers the section is the whole song.
    // 0 <= loop_frame < loop_end_frame <= end_frame.
    std::uint64_t end_frame = 0;
    std::uint64_t loop_frame = 0;
    std::uint64_t loop_end_frame = 0;
    std::size_t loop_index = 0;
    bool has_loop_markers = false;
    // The first track's name and the first copyright notice, bytes as in the file
    // without trailing NULs and spaces, at most k_max_text_size bytes; "" where absent.
    std::string title;
    std::string copyright;
    static constexpr std::size_t k_max_text_size = 256;
    // Channel events left out for a data byte out of range (0x80 and above).
    std::size_t skipped_events = 0;
    // Songs in an XMI file, which may hold several (this is one of them); 0 for the
    // formats of one song.
    int songs_in_file = 0;
};

// Content test: an SMF header, a RIFF RMID file, DMX MUS or XMI.
bool is_midi_data(const std::uint8_t* data, std::size_t size);

// Parses MIDI music and times it at `rate` frames per second: a format 0, 1 or 2
// SMF (optionally inside RIFF RMID), DMX MUS (140 ticks per second) or song `track`
// (from 0) of an XMI file (120 ticks per second). SMF and MUS hold one song, track 0.
// Empty, with the reason in `reason` when given, when the file is malformed, plays
// for no time or has no such track. An SMF cut short inside its last track chunk
// keeps the events read in full, as long as they hold a note; a channel event with
// a data byte out of range is skipped and counted (MidiSong::skipped_events).
std::optional<MidiSong> parse_midi(const std::uint8_t* data, std::size_t size, int rate,
                                   int track = 0, std::string* reason = nullptr);

}  // namespace tavrel::fm
