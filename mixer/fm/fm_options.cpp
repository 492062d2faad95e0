// The FM player's settings by name: the emulators' names and the MIDI options of
// the loaders and the command line. Needs no outside library, so the C interface
// parses options without loading the formats module.
#include <charconv>
#include <system_error>

#include "fm_music.h"

namespace tavrel::fm {

namespace {

// Indexed by Emulator value, so the order here must match the enum: emulator_name and
// emulator_from_name both convert through the index.
constexpr const char* k_names[k_emulator_count] = {"nuked", "dosbox"};

}  // namespace

const char* emulator_name(Emulator emulator) {
    const auto i = static_cast<int>(emulator);
    return i >= 0 && i < k_emulator_count ? k_names[i] : nullptr;
}

// Exact, case-sensitive match against each name; `out` is left untouched when nothing matches.
bool emulator_from_name(std::string_view name, Emulator& out) {
    for (int i = 0; i < k_emulator_count; ++i) {
        if (name == k_names[i]) {
            out = static_cast<Emulator>(i);
            return true;
        }
    }
    return false;
}

bool MidiOption::apply(std::string_view text, MidiOptions& options) const {
    int value = 0;
    switch (kind) {
        case Kind::on_off:
            // Only the exact texts "0" and "1" are taken, so "true" or " 1" is refused.
            if (text != "0" && text != "1") return false;
            value = text == "1";
            break;
        case Kind::number: {
            const char* end = text.data() + text.size();
            // from_chars takes no leading '+' or spaces and reports overflow as an error.
            const auto [ptr, err] = std::from_chars(text.data(), end, value);
            // The whole text must be the number, and it must lie below count(). For volmodel,
            // where count() is 3, "2" is taken while "3" and "2x" are refused. Number options
            // therefore need a non-null count.
            if (err != std::errc() || ptr != end || value < 0 || value >= count()) return false;
            break;
        }
        case Kind::emulator: {
            Emulator emulator = Emulator::nuked;
            if (!emulator_from_name(text, emulator)) return false;
            value = static_cast<int>(emulator);
            break;
        }
    }
    set(options, value);
    return true;
}

const std::vector<MidiOption>& midi_options() {
    using K = MidiOption::Kind;
    // A function-local static is built once, on the first call, and lives for the program. Its
    // names are literals, so the string_views stay valid.
    static const std::vector<MidiOption> options = {
        {"bank", "bank-id", K::number, builtin_bank_count,
         [](MidiOptions& o, int v) { o.bank_id = v; }},
        {"tremolo", "tremolo", K::on_off, nullptr,
         [](MidiOptions& o, int v) { o.settings.deep_tremolo = v != 0; }},
        {"vibrato", "vibrato", K::on_off, nullptr,
         [](MidiOptions& o, int v) { o.settings.deep_vibrato = v != 0; }},
        {"scalemod", "scale-mod", K::on_off, nullptr,
         [](MidiOptions& o, int v) { o.settings.scale_modulators = v != 0; }},
        {"adlib", "adlib", K::on_off, nullptr,
         [](MidiOptions& o, int v) { o.settings.adlib_mode = v != 0; }},
        {"logvol", "log-volumes", K::on_off, nullptr,
         [](MidiOptions& o, int v) { o.settings.logarithmic_volumes = v != 0; }},
        {"volmodel", "volume-model", K::number, [] { return k_volume_model_count; },
         [](MidiOptions& o, int v) { o.settings.volume_model = v; }},
        {"emulator", "emulator", K::emulator, nullptr,
         [](MidiOptions& o, int v) { o.settings.emulator = static_cast<Emulator>(v); }},
    };
    return options;
}

// Entries are searched in table order and the first exact match wins; `cli` picks which of the two
// names is compared.
const MidiOption* find_midi_option(std::string_view name, bool cli) {
    for (const MidiOption& option : midi_options())
        if ((cli ? option.cli_name : option.name) == name) return &option;
    return nullptr;
}

}  // namespace tavrel::fm
