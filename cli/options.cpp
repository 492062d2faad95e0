#include "options.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <string_view>
#include <system_error>

namespace tavrel::cli {

namespace {

bool parse_int(std::string_view text, int& out) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end && !text.empty();
}

bool parse_double(std::string_view text, double& out) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end && !text.empty() && std::isfinite(out);
}

// An option that takes an integer in [lo, hi].
std::string int_option(const std::string& name, const std::string& value, int lo, int hi,
                       int& out) {
    if (!parse_int(value, out) || out < lo || out > hi)
        return name + ": '" + value + "' is not a whole number from " + std::to_string(lo) +
               " to " + std::to_string(hi);
    return {};
}

}  // namespace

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
    if (option.kind == fm::MidiOption::Kind::number)
        return arg + ": '" + value + "' is not a whole number from 0 to " +
               std::to_string(option.count() - 1);
    std::string list;
    for (const std::string& name : emulator_names()) list += (list.empty() ? "" : ", ") + name;
    return arg + ": no OPL3 emulator '" + value + "' (available: " + list + ")";
}

}  // namespace

std::string usage() {
    return R"(Usage: tavrel-play [OPTION]... FILE...
       tavrel-play --render OUT.wav [OPTION]... FILE
       tavrel-play --info [OPTION]... FILE...

Plays music (chip music, tracker modules, MIDI, WAV, Ogg Vorbis, Opus, FLAC, ...) and
sound effects through the audio device, renders a file offline into a WAV, or tells
what a file is.

Commands:
  (none)              play each FILE in turn; Ctrl+C fades out and stops
  --render OUT.wav    render FILE offline, as fast as possible, into OUT.wav
  --info              type, tags, tracks, length and output format of each FILE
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
  --rate HZ           output rate (default 44100)
  --format F          rendered samples: f32 (32-bit float, default) or s16 (16-bit PCM)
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

Parsed parse(int argc, char** argv) {
    Parsed parsed;
    Options& o = parsed.options;
    bool render = false, info = false;
    bool only_files = false;
    std::string& error = parsed.error;

    for (int i = 1; i < argc && error.empty(); ++i) {
        std::string arg = argv[i];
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
        if (const auto eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            inline_value = true;
        }
        // The option's value: after '=' or the next argument.
        auto take = [&]() -> bool {
            if (inline_value) return true;
            if (i + 1 >= argc) {
                error = arg + ": missing value";
                return false;
            }
            value = argv[++i];
            return true;
        };
        auto flag = [&](bool& target) {
            if (inline_value) {
                error = arg + ": takes no value";
                return;
            }
            target = true;
        };

        if (arg == "--help" || arg == "-h") {
            o.mode = Mode::help;
            return parsed;
        } else if (arg == "--version") {
            o.mode = Mode::version;
            return parsed;
        } else if (arg == "--info") {
            flag(info);
        } else if (arg == "--render") {
            if (take()) {
                o.out = value;
                render = true;
                if (value.empty()) error = "--render: an output file is needed";
            }
        } else if (arg == "--seconds") {
            if (take() && (!parse_double(value, o.seconds) || o.seconds <= 0 || o.seconds > 1e6))
                error =
                    "--seconds: '" + value + "' is not a number of seconds above 0, up to 1000000";
        } else if (arg == "--loops") {
            if (take()) error = int_option(arg, value, -1, 1000000, o.loops);
        } else if (arg == "--track") {
            if (take()) error = int_option(arg, value, 1, 1000000, o.track);
        } else if (arg == "--volume") {
            if (take()) error = int_option(arg, value, 0, 128, o.volume);
        } else if (arg == "--fade-in") {
            if (take()) error = int_option(arg, value, 0, 3600000, o.fade_in_ms);
        } else if (arg == "--fade-out") {
            if (take()) error = int_option(arg, value, 0, 3600000, o.fade_out_ms);
        } else if (arg == "--rate") {
            if (take()) error = int_option(arg, value, 8000, 192000, o.rate);
        } else if (arg == "--format") {
            if (take()) {
                if (value == "f32") {
                    o.format = SampleFormat::f32;
                } else if (value == "s16") {
                    o.format = SampleFormat::s16;
                } else {
                    error = "--format: '" + value + "' is neither f32 nor s16";
                }
            }
        } else if (arg == "--effect") {
            flag(o.effect);
        } else if (arg == "--bank") {
            if (take()) {
                o.bank_file = value;
                if (value.empty()) error = "--bank: a file is needed";
            }
        } else if (arg == "--midi-device") {
            MidiDevice device = MidiDevice::fm;
            std::string why;
            if (take() &&
                (!midi_device_from_name(value, device) || !midi_device_available(device, why)))
                error = "--midi-device: '" + value + "' is none of fm, fluidsynth, timidity";
            o.midi_device.device = device;
        } else if (arg == "--soundfont") {
            if (take()) {
                o.midi_device.soundfonts.push_back(value);
                if (value.empty()) error = "--soundfont: a file is needed";
            }
        } else if (arg == "--timidity-cfg") {
            if (take()) {
                o.midi_device.timidity_cfg = value;
                if (value.empty()) error = "--timidity-cfg: a file is needed";
            }
        } else if (const fm::MidiOption* midi = arg.rfind("--", 0) == 0
                                                    ? fm::find_midi_option(arg.substr(2), true)
                                                    : nullptr) {
            if (midi->kind == fm::MidiOption::Kind::on_off) {
                bool on = false;
                flag(on);
                if (on) midi->apply("1", o.midi);
            } else if (take() && !midi->apply(value, o.midi)) {
                error = midi_value_error(*midi, arg, value);
            }
        } else {
            error = arg + ": unknown option (see --help)";
        }
    }
    if (!error.empty()) return parsed;

    if (render && info) {
        error = "--render and --info exclude each other";
    } else if (!o.bank_file.empty() && o.midi.bank_id >= 0) {
        error = "--bank and --bank-id exclude each other";
    } else if (o.files.empty()) {
        error = "no file given (see --help)";
    } else if (render && o.files.size() != 1) {
        error = "--render takes one file";
    }
    if (render) o.mode = Mode::render;
    if (info) o.mode = Mode::info;
    return parsed;
}

}  // namespace tavrel::cli
