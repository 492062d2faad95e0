// The command line of tavrel-play: what it asks for, parsed and checked.
#pragma once

#include <string>
#include <vector>

#include "fm/fm_music.h"
#include "music/midi_devices.h"

namespace tavrel::cli {

enum class Mode { play, render, info, list, help, version };

// Sample type of a render; automatic: the output format's own choice (32-bit float
// in a WAV, 24-bit in FLAC; Vorbis, Opus and MP3 have no choice).
enum class SampleFormat { automatic, f32, s16, s24 };

struct Options {
    Mode mode = Mode::play;
    std::vector<std::string> files;
    std::string out;          // --render; "-" for standard output
    double seconds = -1.0;    // --seconds; < 0: the whole play
    int loops = 1;            // as MusicStream::start counts them; -1 for ever
    int track = 1;            // --track: of a chip music file or module, from 1
    int volume = 128;         // 0..128
    int fade_in_ms = 0;       // rising from silence at the start
    int fade_out_ms = 0;      // falling to silence at the end
    int rate = 44100;         // output rate
    bool rate_given = false;  // --rate was given (else a render to Opus takes 48000)
    std::string bank_file;    // --bank: an OP2 bank
    fm::MidiOptions midi;     // --bank-id (-1: none) and how MIDI is rendered
    // --midi-device, --soundfont, --timidity-cfg: the device MIDI plays through
    MidiDeviceSettings midi_device;
    bool effect = false;  // --effect: every file as a sound effect
    SampleFormat format = SampleFormat::automatic;
};

// The outcome of parsing: options, or a message for stderr and the exit status.
struct Parsed {
    Options options;
    std::string error;  // "" when the command line is good
};

// Parses argv[1..argc-1]. Options take their value as the next argument or after
// '='; "--" ends the options.
Parsed parse(int argc, char** argv);

// The usage text for --help.
std::string usage();

// The OPL3 emulators built in, by the name --emulator takes.
const std::vector<std::string>& emulator_names();

// The name --format takes for a sample type ("" for automatic).
const char* format_name(SampleFormat format);

}  // namespace tavrel::cli
