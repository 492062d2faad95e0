// The tune "Spy Game": instruments, note tables and the row grid the SPC program plays.
// Tests read the same tables to know which notes the generated file must play.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace spcgen {

// A waveform made by the generator and stored as a BRR sample.
struct SampleDef {
    std::string name;
    std::vector<int> pcm;  // 15-bit domain, a whole number of 16-sample blocks
    bool loop = false;     // looping from its start, or a one-shot that ends the voice
    int cycle_len = 0;     // samples per waveform cycle of a looping tone; 0 = played at 32 kHz
};

struct InstrumentDef {
    std::string name;
    int sample = 0;  // index into the sample list
    uint8_t adsr1 = 0;
    uint8_t adsr2 = 0;
};

struct Step {
    enum Kind : uint8_t { hold, release, note };
    Kind kind = hold;
    int midi = 0;        // note number (tonal instruments)
    int instrument = 0;  // index into the instrument list
    int vol_l = 0;       // signed DSP voice volume
    int vol_r = 0;
};

struct Track {
    std::string name;
    int voice = 0;            // DSP voice 0-7
    bool noise = false;       // voice plays the DSP noise generator
    std::vector<Step> steps;  // one per row
};

struct Song {
    std::string title;
    std::string author;
    int timer_div = 0;      // timer 0 divider of the 8 kHz clock
    int ticks_per_row = 0;  // one row is a 16th note
    int rows = 0;
    int noise_clock = 0;  // FLG bits 0-4
    int master_volume = 0;
    std::vector<SampleDef> samples;
    std::vector<InstrumentDef> instruments;
    std::vector<Track> tracks;

    // Output samples (32 kHz) per row and per pass of the loop.
    int row_frames() const { return ticks_per_row * timer_div * 4; }
    int loop_frames() const { return rows * row_frames(); }
};

double note_frequency(int midi);  // equal temperament, A4 (69) = 440 Hz
// Parses "C#4", "Bb2" etc.; throws std::invalid_argument on anything else.
int parse_note(const std::string& name);

const Song& spy_game();

}  // namespace spcgen
