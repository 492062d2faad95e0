// The FM-synthesis MIDI player as the mixer sees it: instrument banks and MIDI
// music streams rendered through an emulated OPL3.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sources/music_stream.h"

namespace tavrel::fm {

// A parsed, validated instrument bank. Immutable once made, so several streams
// (and the audio thread) may share one.
class Bank;

// Parses an OP2 ("#OPL_II#") bank from memory; nullptr when the data is not a
// complete, valid bank.
std::shared_ptr<const Bank> load_op2_bank(const std::uint8_t* data, std::size_t size);

// The built-in banks; bank 0 is the default, used until another is chosen. 0 is our
// own General MIDI set, 1 freedoom's GENMIDI bank, compiled in at build time.
int builtin_bank_count();
// The name of built-in bank `index`, null past the end.
const char* builtin_bank_name(int index);
// Built-in bank `index`, null past the end.
std::shared_ptr<const Bank> builtin_bank(int index);
// Built-in bank 0.
std::shared_ptr<const Bank> default_bank();

// The emulated OPL3 a piece is rendered by. nuked follows the chip sample by
// sample; dosbox is a faster approximation (about twice as fast) that keeps some of
// its working state process-wide, so pieces using it must all be rendered on one
// thread at one output rate, as the mixer's audio thread does.
enum class Emulator { nuked, dosbox };
constexpr int k_emulator_count = 2;
// "nuked", "dosbox"; null for a value out of range.
const char* emulator_name(Emulator emulator);
// The emulator called `name`; false when there is none.
bool emulator_from_name(std::string_view name, Emulator& out);

// How the FM player renders a piece; fixed when the piece is opened.
struct Settings {
    bool deep_tremolo = false;         // the chip's deeper AM depth
    bool deep_vibrato = false;         // the chip's deeper FM depth
    bool scale_modulators = false;     // volume scales both operators of FM voices
    bool adlib_mode = false;           // the original card: 9 two-operator voices, mono
    bool logarithmic_volumes = false;  // CC7 and CC11 in 0.375 dB steps below 127
    int volume_model = 0;              // 0 standard, 1 linear, 2 flat (see tavrel_vb.h)
    Emulator emulator = Emulator::nuked;
    bool operator==(const Settings&) const = default;
};
constexpr int k_volume_model_count = 3;

// The bank MIDI is rendered with: built-in bank `chosen` where one is named (>= 0),
// else `file` (a bank file's) where there is one, else built-in bank `fallback`.
std::shared_ptr<const Bank> choose_bank(int chosen, std::shared_ptr<const Bank> file,
                                        int fallback = 0);

// What the MIDI options choose: how pieces are rendered, and a built-in bank
// (-1: none named).
struct MidiOptions {
    Settings settings;
    int bank_id = -1;
};

// One MIDI option, as the loaders' option text gives it (`name=value`) and
// tavrel-play's command line (`--cli_name`, a value after it unless a switch).
// A switch is 0 or 1 (on the command line it takes no value and means 1); a number
// is whole, from 0 to count() - 1; an emulator is one of emulator_name()'s names.
struct MidiOption {
    enum class Kind { on_off, number, emulator };
    std::string_view name;
    std::string_view cli_name;
    Kind kind;
    int (*count)();  // the values of a number
    void (*set)(MidiOptions& options, int value);

    // Applies `text` as this option's value; false, nothing changed, for a value it
    // does not take.
    bool apply(std::string_view text, MidiOptions& options) const;
};

// Every MIDI option, one entry each.
const std::vector<MidiOption>& midi_options();
// The option of that name (`name` or, with `cli`, `cli_name`); null for none.
const MidiOption* find_midi_option(std::string_view name, bool cli = false);

// What bounds a MIDI stream's work per output frame, whatever the file. Events are
// handled as they fall due up to k_max_event_burst at once, then at most
// k_max_events_per_second on average; events over that wait, in order, for the
// frames that bring the budget back (played music never comes near it). A pass
// through a loop section lasts at least k_min_loop_ms: a shorter section is held,
// what sounds ringing on, until then before it plays again.
constexpr std::size_t k_max_event_burst = 4096;
constexpr std::size_t k_max_events_per_second = 48000;
constexpr int k_min_loop_ms = 20;

// Parses MIDI music (SMF, RMI, DMX MUS or XMI, song `track` from 0) and returns a
// stream that renders it at `rate` Hz with `bank`; nullptr, with the reason in
// `reason` when given, when the file is malformed or has no such track. Runs on the
// caller's thread: all parsing and allocation happen here, none later in start() or
// read().
std::unique_ptr<MusicStream> open_midi(const std::uint8_t* data, std::size_t size,
                                       std::shared_ptr<const Bank> bank, int rate,
                                       const Settings& settings = {}, int track = 0,
                                       std::string* reason = nullptr);

}  // namespace tavrel::fm
