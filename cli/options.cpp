/*
 * Turns the command line into an Options record, or into a single error message. parse reads argv
 * once. Each argument is a file, the "--" marker, or an option: options are looked up first in the
 * static Spec table and then among the MIDI options that fm provides. Each option handler writes
 * into Options through a shared State and returns an error string, and the first non-empty error
 * ends the loop. After the loop, the command flags are checked for conflicts and then turned into
 * the mode.
 */
#include "options.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <string_view>
#include <system_error>

namespace tavrel::cli {

namespace {

// Accepts only text that is wholly an int with an optional leading '-'. from_chars takes no '+' or
// spaces, and ptr must reach end, so "12x" fails. Text too large for an int fails with
// result_out_of_range.
bool parse_int(std::string_view text, int& out) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end && !text.empty();
}

// from_chars also parses "inf" and "nan", so isfinite is needed to refuse them. Exponents such as
// "1e3" are accepted.
bool parse_double(std::string_view text, double& out) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end && !text.empty() && std::isfinite(out);
}

// An option that takes an integer in [lo, hi].
std::string int_option(const std::string& name, const std::string& value, int lo, int hi,
                       int& out) {
    // On a range failure, out still holds the refused number. For example, "--volume 200" leaves
    // 200 in volume, but the returned message "…from 0 to 128" stops the parse.
    if (!parse_int(value, out) || out < lo || out > hi)
        return name + ": '" + value + "' is not a whole number from " + std::to_string(lo) +
               " to " + std::to_string(hi);
    return {};
}

}  // namespace

// The list is built once, on the first call, with one name for each emulator index from 0 to
// k_emulator_count-1. Later calls return the same vector.
const std::vector<std::string>& emulator_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (int i = 0; i < fm::k_emulator_count; ++i)
            all.emplace_back(fm::emulator_name(static_cast<fm::Emulator>(i)));
        return all;
    }();
    return names;
}

namespace {

// Why `value` is not one MIDI option `option` (given as `arg`) takes.
std::string midi_value_error(const fm::MidiOption& option, const std::string& arg,
                             const std::string& value) {
    // For a number option the top value is count()-1, so an option with a count() of 3 reports "0
    // to 2". Every other kind gets the emulator-name message.
    if (option.kind == fm::MidiOption::Kind::number)
        return arg + ": '" + value + "' is not a whole number from 0 to " +
               std::to_string(option.count() - 1);
    std::string list;
    for (const std::string& name : emulator_names()) list += (list.empty() ? "" : ", ") + name;
    return arg + ": no OPL3 emulator '" + value + "' (available: " + list + ")";
}

}  // namespace

// automatic and any unlisted value fall through to "", which no --format argument can match.
const char* format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::f32:
            return "f32";
        case SampleFormat::s16:
            return "s16";
        case SampleFormat::s24:
            return "s24";
        case SampleFormat::automatic:
            break;
    }
    return "";
}

std::string usage() {
    return R"(Usage: tavrel-play [OPTION]... FILE...
       tavrel-play --render OUT [OPTION]... FILE
       tavrel-play --info [OPTION]... FILE...
       tavrel-play --list [OPTION]... FILE...

Plays music (chip music, tracker modules, MIDI, WAV, Ogg Vorbis, Opus, FLAC, ...) and
sound effects through the audio device, renders a file offline, or tells what a
file is.

Commands:
  (none)              play each FILE in turn; Ctrl+C fades out and goes on to the
                      next file, twice within a second ends the player
  --render OUT        render FILE offline, as fast as possible, into OUT: its
                      extension picks the format (.wav, .flac, .ogg, .opus, .mp3;
                      others: WAV); '-' writes a WAV to standard output
  --info              type, tags, tracks, length and output format of each FILE
  --list              the tracks of each FILE, one a line: number, length, title
  --help              this text
  --version           the program's version

Options:
  --loops N           times music plays (-1: for ever; 0 and 1: once)
  --track N           track N (from 1) of a chip music file, or subsong N of a
                      module (default: the first)
  --seconds S         stop after S seconds (needed to render a piece played for ever
                      or one longer than 24 hours)
  --volume V          volume 0-128 (default 128)
  --fade-in MS        rise from silence over MS milliseconds
  --fade-out MS       fall to silence over the last MS milliseconds (where the
                      length is known or --seconds gives it); Ctrl+C fades as long
  --rate HZ           output rate (default 44100; 48000 for a render to .opus)
  --format F          rendered samples where the format has a choice: f32 (32-bit
                      float, WAV's default), s24 (24-bit, FLAC's default) or s16
  --effect            play every file as a sound effect on a channel
MIDI:
  --bank FILE         an OP2 instrument bank
  --bank-id N         a built-in bank (0: the default set, 1: GENMIDI)
  --tremolo           the chip's deeper tremolo
  --vibrato           the chip's deeper vibrato
  --scale-mod         volume scales the modulators of FM voices too
  --adlib             the original card: 9 two-operator voices, mono
  --log-volumes       logarithmic channel volume and expression
  --volume-model N    0 standard, 1 linear, 2 flat
  --emulator NAME     the OPL3 emulator: nuked (default, exact) or dosbox (about
                      twice as fast, less exact)
  --midi-device NAME  fm (default: the FM player), fluidsynth (SoundFonts) or
                      timidity (GUS patches from a timidity.cfg)
  --soundfont FILE    fluidsynth: a SoundFont; again for more, the first wins
                      (default: /usr/share/sounds/sf2/default-GM.sf2)
  --timidity-cfg FILE timidity: the configuration (default: the system's
                      timidity.cfg, else Debian's /etc/timidity/freepats.cfg)
)";
}

namespace {

// What the options set while the command line is read.
struct State {
    // Refers to the Options inside the Parsed being built, so a State must not outlive that
    // Parsed.
    Options& o;
    // Command flags are gathered here, not written to mode at once, so that conflicts can be
    // reported after every argument is read.
    bool render = false, info = false, list = false;
    bool done = false;  // --help or --version: the rest is not read
};

// One option of the command line: its name with the dashes, whether it takes a
// value, and what it does with it (the value is "" for a switch). `apply` returns
// why the value is refused, "" when it is taken.
struct Spec {
    std::string_view name;
    bool takes_value;
    std::function<std::string(State&, const std::string&)> apply;
};

// The options but the MIDI ones (fm::midi_options() lists those).
const std::vector<Spec>& specs() {
    // The table is built on the first call. Lookup is linear and the first matching name wins.
    static const std::vector<Spec> table = {
        {"--help", false,
         [](State& s, const std::string&) {
             s.o.mode = Mode::help;
             s.done = true;
             return std::string();
         }},
        {"--version", false,
         [](State& s, const std::string&) {
             s.o.mode = Mode::version;
             s.done = true;
             return std::string();
         }},
        {"--info", false,
         [](State& s, const std::string&) {
             s.info = true;
             return std::string();
         }},
        {"--list", false,
         [](State& s, const std::string&) {
             s.list = true;
             return std::string();
         }},
        {"--render", true,
         [](State& s, const std::string& v) {
             // out is stored even when empty. "--render=" gives an empty value and so the error
             // below.
             s.o.out = v;
             s.render = true;
             return v.empty() ? std::string("--render: an output file is needed") : "";
         }},
        {"--seconds", true,
         [](State& s, const std::string& v) {
             // Allowed range is above 0 and up to 1e6. NaN and infinity are already refused by
             // parse_double.
             if (!parse_double(v, s.o.seconds) || s.o.seconds <= 0 || s.o.seconds > 1e6)
                 return "--seconds: '" + v + "' is not a number of seconds above 0, up to 1000000";
             return std::string();
         }},
        {"--loops", true,
         [](State& s, const std::string& v) {
             return int_option("--loops", v, -1, 1000000, s.o.loops);
         }},
        {"--track", true,
         [](State& s, const std::string& v) {
             return int_option("--track", v, 1, 1000000, s.o.track);
         }},
        {"--volume", true,
         [](State& s, const std::string& v) {
             return int_option("--volume", v, 0, 128, s.o.volume);
         }},
        {"--fade-in", true,
         [](State& s, const std::string& v) {
             return int_option("--fade-in", v, 0, 3600000, s.o.fade_in_ms);
         }},
        {"--fade-out", true,
         [](State& s, const std::string& v) {
             return int_option("--fade-out", v, 0, 3600000, s.o.fade_out_ms);
         }},
        {"--rate", true,
         [](State& s, const std::string& v) {
             // Marked before the check, which is harmless because a refused value ends the parse.
             s.o.rate_given = true;
             return int_option("--rate", v, 8000, 192000, s.o.rate);
         }},
        {"--format", true,
         [](State& s, const std::string& v) {
             // Only the three explicit formats are tried, so automatic can never be chosen by
             // name.
             for (SampleFormat f : {SampleFormat::f32, SampleFormat::s16, SampleFormat::s24})
                 if (v == format_name(f)) {
                     s.o.format = f;
                     return std::string();
                 }
             return "--format: '" + v + "' is none of f32, s24, s16";
         }},
        {"--effect", false,
         [](State& s, const std::string&) {
             s.o.effect = true;
             return std::string();
         }},
        {"--bank", true,
         [](State& s, const std::string& v) {
             s.o.bank_file = v;
             return v.empty() ? std::string("--bank: a file is needed") : "";
         }},
        {"--midi-device", true,
         [](State& s, const std::string& v) {
             MidiDevice device = MidiDevice::fm;
             std::string why;
             // An unknown name and a known but unavailable device both get this one message. The
             // reason in why is not shown.
             if (!midi_device_from_name(v, device) || !midi_device_available(device, why))
                 return "--midi-device: '" + v + "' is none of fm, fluidsynth, timidity";
             s.o.midi_device.device = device;
             return std::string();
         }},
        {"--soundfont", true,
         [](State& s, const std::string& v) {
             // Each --soundfont appends, so repeated ones keep their command-line order. An empty
             // value is appended before the error stops the parse.
             s.o.midi_device.soundfonts.push_back(v);
             return v.empty() ? std::string("--soundfont: a file is needed") : "";
         }},
        {"--timidity-cfg", true,
         [](State& s, const std::string& v) {
             s.o.midi_device.timidity_cfg = v;
             return v.empty() ? std::string("--timidity-cfg: a file is needed") : "";
         }},
    };
    return table;
}

const Spec* find_spec(std::string_view name) {
    // "-h" is the only short alias. Any other two-character option such as "-x" is unknown.
    if (name == "-h") name = "--help";
    for (const Spec& spec : specs())
        if (spec.name == name) return &spec;
    return nullptr;
}

}  // namespace

Parsed parse(int argc, char** argv) {
    Parsed parsed;
    // state is a local that dies before parsed is returned, so its reference never dangles.
    State state{parsed.options};
    Options& o = parsed.options;
    bool only_files = false;
    std::string& error = parsed.error;

    // The loop stops at the first error, or after --help or --version, leaving the remaining
    // arguments unread.
    for (int i = 1; i < argc && error.empty() && !state.done; ++i) {
        std::string arg = argv[i];
        // A lone "-", any single-character argument, anything not starting with '-', and
        // everything after "--" are taken as files.
        if (only_files || arg.size() < 2 || arg[0] != '-' || arg == "-") {
            o.files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            only_files = true;
            continue;
        }
        std::string value;
        bool inline_value = false;
        // '=' splits only long options, at the first '='. "--bank=a=b" gives arg "--bank" and
        // value "a=b", while "-h=1" stays whole and is unknown.
        if (const auto eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            inline_value = true;
        }
        // The option's value: after '=' or the next argument; "" for a switch.
        auto take = [&](bool takes_value) -> bool {
            if (!takes_value) {
                if (inline_value) error = arg + ": takes no value";
                return !inline_value;
            }
            if (inline_value) return true;
            if (i + 1 >= argc) {
                error = arg + ": missing value";
                return false;
            }
            value = argv[++i];
            return true;
        };

        if (const Spec* spec = find_spec(arg)) {
            // When take fails it has already set error, and apply is skipped.
            if (take(spec->takes_value)) error = spec->apply(state, value);
        } else if (const fm::MidiOption* midi = arg.rfind("--", 0) == 0
                                                    ? fm::find_midi_option(arg.substr(2), true)
                                                    : nullptr) {
            // On/off MIDI options take no value, and "1" is passed to apply to switch them on.
            const bool on_off = midi->kind == fm::MidiOption::Kind::on_off;
            // apply returning false means the value was refused, and the message is built from the
            // option's kind.
            if (take(!on_off) && !midi->apply(on_off ? "1" : value, o.midi))
                error = midi_value_error(*midi, arg, value);
        } else {
            error = arg + ": unknown option (see --help)";
        }
    }
    // An error or --help/--version skips the checks below. In that case mode is play, help or
    // version.
    if (!error.empty() || state.done) return parsed;

    // The bools add as 0 or 1. --info with --list gives "--info and --list exclude each other".
    // --render with --info gives "--render and --info". All three give "--render and --list".
    if (state.render + state.info + state.list > 1) {
        error = std::string(state.render ? "--render" : "--info") + " and " +
                (state.list ? "--list" : "--info") + " exclude each other";
    } else if (!o.bank_file.empty() && o.midi.bank_id >= 0) {
        error = "--bank and --bank-id exclude each other";
    } else if (o.files.empty()) {
        error = "no file given (see --help)";
    } else if (state.render && o.files.size() != 1) {
        error = "--render takes one file";
    }
    // These run even when a check above set error, so error, not mode, tells whether the command
    // line is good.
    if (state.render) o.mode = Mode::render;
    if (state.info) o.mode = Mode::info;
    if (state.list) o.mode = Mode::list;
    return parsed;
}

}  // namespace tavrel::cli
