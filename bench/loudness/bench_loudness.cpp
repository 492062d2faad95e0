// Loudness of the library's renders, source by source: EBU R128 integrated
// loudness, sample peak and how often the FM player's limiter engaged. MIDI songs
// (files, and the MIDI lumps of WADs) through the FM player; chip music, Ogg music,
// tracker modules and AdLib formats beside them, among them a tone module and
// AdLib captures of the MIDI songs written here.
//
// Usage: bench_loudness [--seconds S] [--bank N] [--wad FILE]... [FILE]...
//   --seconds S  render at most S seconds of each (default 180)
//   --bank N     built-in bank for MIDI (default 1, freedoom's)
//   --wad FILE   every MIDI or MUS lump of the WAD (D_*), as MIDI and as AdLib
//   --midi-only  MIDI alone: no AdLib captures, no fixtures
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fm/fm_music.h"
#include "loudness.h"
#include "module_fixtures.h"
#include "music/music_open.h"
#include "util/error.h"
#include "wad.h"

namespace {

constexpr int k_rate = 44100;

struct Row {
    std::string name;
    std::string kind;
    loudness::Level level;
};

// The MIDI lumps (MThd or MUS) of a WAD, by name.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> midi_lumps(const std::string& path) {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
    const auto wad = wad::read_file(path);
    if (!wad || wad->size() < 12) return out;
    const std::uint32_t count = wad::read_u32le(wad->data() + 4);
    const std::uint32_t dir = wad::read_u32le(wad->data() + 8);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = dir + std::size_t{16} * i;
        if (at + 16 > wad->size()) break;
        const std::uint32_t offset = wad::read_u32le(wad->data() + at);
        const std::uint32_t size = wad::read_u32le(wad->data() + at + 4);
        const std::string name(reinterpret_cast<const char*>(wad->data() + at + 8),
                               strnlen(reinterpret_cast<const char*>(wad->data() + at + 8), 8));
        if (name.rfind("D_", 0) != 0 || size < 4 || offset > wad->size() ||
            size > wad->size() - offset)
            continue;
        const unsigned char* p = wad->data() + offset;
        if (std::string(reinterpret_cast<const char*>(p), 4) != "MThd" &&
            std::string(reinterpret_cast<const char*>(p), 4) != "MUS\x1a")
            continue;
        out.emplace_back(name, std::vector<std::uint8_t>(p, p + size));
    }
    return out;
}

// Only the FM player's streams count what their limiter does; AdLib music's
// limiter runs on its decoder thread, uncounted.
bool counts_limiting(const Row& r) { return r.kind == "MIDI"; }

void print(const Row& r) {
    char limited[32] = "n/a";
    if (counts_limiting(r)) std::snprintf(limited, sizeof limited, "%.3f", 100 * r.level.limited);
    std::printf("| %-28s | %-12s | %7.1f | %6.1f | %7s | %6.1f |\n", r.name.c_str(), r.kind.c_str(),
                r.level.lufs, 20 * std::log10(std::max(r.level.peak, 1e-9)), limited,
                double(r.level.frames) / k_rate);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 180;
    int bank_id = 1;
    bool midi_only = false;
    std::vector<std::string> wads, files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (a == "--bank" && i + 1 < argc) {
            bank_id = std::atoi(argv[++i]);
        } else if (a == "--midi-only") {
            midi_only = true;
        } else if (a == "--wad" && i + 1 < argc) {
            wads.emplace_back(argv[++i]);
        } else if (a == "--help" || a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "usage: %s [--seconds S] [--bank N] [--wad FILE]... [FILE]...\n",
                         argv[0]);
            return a == "--help" ? 0 : 2;
        } else {
            files.push_back(a);
        }
    }
    const auto bank = tavrel::fm::builtin_bank(bank_id);
    if (!bank) return std::fprintf(stderr, "no built-in bank %d\n", bank_id), 2;
    const auto most = static_cast<std::size_t>(seconds * k_rate);
    std::vector<Row> rows;
    auto add = [&](const std::string& name, std::unique_ptr<tavrel::MusicStream> stream) {
        if (!stream) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), tavrel::last_error().c_str());
            return;
        }
        Row r{name, tavrel::music_type_name(stream->type()), {}};
        r.level = loudness::measure(*stream, k_rate, most);
        print(r);
        rows.push_back(r);
    };
    auto open = [&](const std::vector<std::uint8_t>& data) {
        return tavrel::open_music(data.data(), data.size(), k_rate, bank, tavrel::Timing::offline);
    };
    std::printf("| source | kind | LUFS | peak dBFS | limited %% | seconds |\n");
    std::printf("|---|---|---|---|---|---|\n");
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> midis;
    for (const std::string& f : files) {
        add(f.substr(f.find_last_of('/') + 1),
            tavrel::open_music_file(f, k_rate, bank, tavrel::Timing::offline));
        if (const auto bytes = wad::read_file(f);
            bytes && bytes->size() > 4 && std::string(bytes->begin(), bytes->begin() + 4) == "MThd")
            midis.emplace_back(f.substr(f.find_last_of('/') + 1),
                               std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
    }
    for (const std::string& w : wads) {
        for (auto& [name, data] : midi_lumps(w)) {
            add(name, open(data));
            midis.emplace_back(name, std::move(data));
        }
    }
    // The same songs as AdLib captures, played by libadplug's DRO player.
    for (const auto& [name, data] : midi_only ? decltype(midis){} : midis) {
        const auto dro = loudness::dro_of_midi(data, *bank);
        if (!dro.empty()) add(name + " (DRO)", open(dro));
    }
    // The tests' fixtures: a held tone module, and one AdLib note at full level.
    if (!midi_only) add("tone MOD (fixture)", open(fixtures::make_tone_mod(64)));
    if (!midi_only)
        add("AdLib note DRO (fixture)",
            open(fixtures::make_dro(fixtures::opl_note(440.0, 2000, 100))));

    // The medians of each kind.
    std::printf("\nmedian LUFS by kind:\n");
    std::vector<std::string> kinds;
    for (const Row& r : rows)
        if (std::find(kinds.begin(), kinds.end(), r.kind) == kinds.end()) kinds.push_back(r.kind);
    for (const std::string& k : kinds) {
        std::vector<double> v;
        double limited = 0;
        std::size_t frames = 0;
        for (const Row& r : rows)
            if (r.kind == k && std::isfinite(r.level.lufs)) {
                v.push_back(r.level.lufs);
                limited += r.level.limited * double(r.level.frames);
                frames += r.level.frames;
            }
        if (v.empty()) continue;
        std::sort(v.begin(), v.end());
        const double median =
            v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
        std::printf("  %-14s %7.1f LUFS over %zu (%.1f to %.1f)", k.c_str(), median, v.size(),
                    v.front(), v.back());
        if (k == "MIDI" && frames > 0)
            std::printf(", limited %.3f %% of frames", 100 * limited / double(frames));
        std::printf("\n");
    }
    return 0;
}
