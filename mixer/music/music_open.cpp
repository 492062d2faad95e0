#include "music_open.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fm/midi_song.h"
#include "sources/decode.h"
#include "sources/sound_source.h"
#include "util/error.h"
#include "util/text.h"
#include "vgm_check.h"

namespace tavrel {

namespace {

// Music files above this are refused instead of read whole (chip music and MIDI).
constexpr std::int64_t k_max_whole_bytes = 64 << 20;

// What the content of a piece is, judged by its first bytes (of `file_size`).
enum class Kind { chip, midi, module, adlib, sampled };

Kind kind_of(const std::uint8_t* start, std::size_t size, std::uint64_t file_size,
             const MusicOpenOptions& options) {
    if (looks_like_chip_music(start, size)) return Kind::chip;
    if (fm::is_midi_data(start, size)) return Kind::midi;
    if (looks_like_module(start, size, file_size)) return Kind::module;
    if (looks_like_adlib(start, size)) return Kind::adlib;
    // AdLib formats without a signature, by the file's extension or the forced type.
    if (options.type == MusicType::adlib || has_adlib_extension(options.path)) return Kind::adlib;
    return Kind::sampled;
}

// The kind a forced type needs; false (with the reason set) for a type no decoder
// here takes.
bool kind_for(MusicType type, Kind& kind) {
    switch (type) {
        case MusicType::gme:
            kind = Kind::chip;
            return true;
        case MusicType::midi:
            kind = Kind::midi;
            return true;
        case MusicType::mod:
            kind = Kind::module;
            return true;
        case MusicType::adlib:
            kind = Kind::adlib;
            return true;
        case MusicType::wav:
        case MusicType::ogg:
        case MusicType::mp3:
        case MusicType::flac:
        case MusicType::opus:
            kind = Kind::sampled;
            return true;
        default:
            return set_error("Unsupported music type " + std::to_string(static_cast<int>(type)));
    }
}

// Checks the forced type of `options` against content of kind `kind`.
bool type_allows(const MusicOpenOptions& options, Kind kind) {
    if (options.type == MusicType::none) return true;
    Kind wanted = Kind::sampled;
    if (!kind_for(options.type, wanted)) return false;
    // A VGM is chip music, played by libgme or libadplug by its chips.
    if (wanted != kind && !(wanted == Kind::adlib && kind == Kind::chip))
        return set_error(std::string("The data is not ") + music_type_name(options.type));
    return true;
}

// A MIDI stream with its tags in UTF-8: meta events carry 8-bit text, and a
// karaoke file's title starts with "@T", which is not part of it.
class MidiTags final : public MusicStream {
  public:
    explicit MidiTags(std::unique_ptr<MusicStream> midi) : m_midi(std::move(midi)) {
        m_tags = m_midi->tags();
        for (std::string* t : {&m_tags.title, &m_tags.artist, &m_tags.album, &m_tags.copyright})
            *t = tag_text(*t);
        if (m_tags.title.starts_with("@T")) m_tags.title.erase(0, 2);
    }
    void start(int loops) override { m_midi->start(loops); }
    std::size_t read(float* out, std::size_t frames) override { return m_midi->read(out, frames); }
    bool seek(double seconds) override { return m_midi->seek(seconds); }
    std::int64_t length(int loops) const override { return m_midi->length(loops); }
    bool loop_span(double& begin, double& end) const override {
        return m_midi->loop_span(begin, end);
    }
    MusicType type() const override { return m_midi->type(); }
    MusicTags tags() const override { return m_tags; }
    int track_count() const override { return m_midi->track_count(); }
    bool length_is_default() const override { return m_midi->length_is_default(); }
    std::size_t skipped_events() const override { return m_midi->skipped_events(); }
    ReadWork work() const override { return m_midi->work(); }

  private:
    std::unique_ptr<MusicStream> m_midi;
    MusicTags m_tags;
};

// The .m3u beside chip music file `path` (its name with .m3u or .M3U for its
// extension), up to 1 MiB; empty when there is none or `source` is not chip music.
std::vector<std::uint8_t> playlist_beside(const std::string& path, ByteSource& source) {
    std::uint8_t start[16];
    const std::int64_t got = source.read_at(start, sizeof start, 0);
    if (got < 4 || !looks_like_chip_music(start, static_cast<std::size_t>(got))) return {};
    constexpr std::int64_t k_most_bytes = 1 << 20;
    for (const char* ext : {".m3u", ".M3U"}) {
        const std::filesystem::path beside = std::filesystem::path(path).replace_extension(ext);
        std::error_code ec;
        if (!std::filesystem::is_regular_file(beside, ec)) continue;
        std::unique_ptr<ByteSource> m3u = open_file_source(beside.string());
        if (!m3u || m3u->size() <= 0 || m3u->size() > k_most_bytes) continue;
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(m3u->size()));
        if (m3u->read_at(bytes.data(), m3u->size(), 0) == m3u->size()) return bytes;
    }
    return {};
}

// AdLib music renders on a decoder thread of its own, always through the exact
// core: the dosbox core keeps state process-wide, and MIDI may be rendering with it
// on the audio thread at the same time, where nothing may wait for a turn.
constexpr fm::Emulator k_adlib_emulator = fm::Emulator::nuked;

// Chip music: a VGM by its chips (libadplug plays OPL captures, libgme the chips it
// emulates; one for chips no library here emulates is refused), the rest by libgme.
std::unique_ptr<MusicStream> open_chip_or_vgm(const std::uint8_t* data, std::size_t size, int rate,
                                              Timing timing, std::size_t device_frames,
                                              const MusicOpenOptions& options) {
    const bool vgm = size >= 4 && std::memcmp(data, "Vgm ", 4) == 0;
    const bool vgz = size >= 2 && data[0] == 0x1F && data[1] == 0x8B;
    if (vgm || vgz) {
        std::vector<std::uint8_t> bytes;
        if (vgz) {
            if (!gunzip(data, size, k_max_whole_bytes, bytes)) return nullptr;
        } else {
            bytes.assign(data, data + size);
        }
        VgmChips chips = VgmChips::gme;
        std::string names;
        if (!vgm_chips(bytes, chips, names)) return nullptr;
        if (chips == VgmChips::none)
            return set_error("VGM for " + (names.empty() ? std::string("no chip at all") : names) +
                             ": no emulator here plays " + (names.empty() ? "it" : "these chips")),
                   nullptr;
        if (chips == VgmChips::opl) {
            if (options.type != MusicType::none && options.type != MusicType::adlib)
                return set_error("The data is AdLib music (a VGM of OPL chips), not " +
                                 std::string(music_type_name(options.type))),
                       nullptr;
            return open_adlib_vgm(std::move(bytes), rate, timing, device_frames, k_adlib_emulator);
        }
    }
    if (options.type == MusicType::adlib) return set_error("The data is not AdLib music"), nullptr;
    return open_chip_music(data, size, rate, timing, options.track, options.playlist);
}

// Chip music, a module, AdLib music or MIDI, held whole in memory.
std::unique_ptr<MusicStream> open_whole(Kind kind, const std::uint8_t* data, std::size_t size,
                                        int rate, const std::shared_ptr<const fm::Bank>& bank,
                                        Timing timing, std::size_t device_frames,
                                        const MusicOpenOptions& options) {
    if (kind == Kind::chip)
        return open_chip_or_vgm(data, size, rate, timing, device_frames, options);
    if (kind == Kind::adlib)
        return open_adlib_music(data, size, rate, timing, device_frames, options.track,
                                k_adlib_emulator, options.path, options.type == MusicType::adlib);
    if (kind == Kind::module)
        return open_module_music(data, size, rate, timing, device_frames, options.track);
    std::unique_ptr<MusicStream> stream;
    std::string reason;
    switch (options.midi.device) {
        case MidiDevice::fm:
            stream = fm::open_midi(data, size, bank, rate, options.fm, options.track, &reason);
            if (!stream) return set_error(reason), nullptr;
            break;
        case MidiDevice::fluidsynth:
            stream = open_fluidsynth_midi(data, size, rate, timing, device_frames, options.track,
                                          options.midi);
            break;
        case MidiDevice::timidity:
            stream = open_timidity_midi(data, size, rate, timing, device_frames, options.track,
                                        options.midi);
            break;
        default:
            if (midi_device_available(options.midi.device, reason)) reason = "No such MIDI device";
            return set_error(reason), nullptr;
    }
    if (!stream) return nullptr;
    return std::make_unique<MidiTags>(std::move(stream));
}

// Sampled music streamed from `source`, of the forced type if one is given.
std::unique_ptr<MusicStream> open_sampled(std::unique_ptr<ByteSource> source, int rate,
                                          Timing timing, std::size_t device_frames,
                                          const MusicOpenOptions& options) {
    auto stream = open_streamed_music(std::move(source), rate, timing, device_frames);
    if (!stream) {
        set_error("Unrecognised music format (" + last_error() + ")");
        return nullptr;
    }
    if (options.type != MusicType::none && stream->type() != options.type) {
        set_error(std::string("The data is ") + music_type_name(stream->type()) + ", not " +
                  music_type_name(options.type));
        return nullptr;
    }
    return stream;
}

}  // namespace

std::unique_ptr<MusicStream> open_music(const std::uint8_t* data, std::size_t size, int rate,
                                        const std::shared_ptr<const fm::Bank>& bank, Timing timing,
                                        std::size_t device_frames,
                                        const MusicOpenOptions& options) {
    if (!data || size == 0) return set_error("Empty music data"), nullptr;
    const Kind kind = kind_of(data, size, size, options);
    if (!type_allows(options, kind)) return nullptr;
    if (kind != Kind::sampled)
        return open_whole(kind, data, size, rate, bank, timing, device_frames, options);
    return open_sampled(make_memory_source(data, size), rate, timing, device_frames, options);
}

std::unique_ptr<MusicStream> open_music_source(std::unique_ptr<ByteSource> source, int rate,
                                               const std::shared_ptr<const fm::Bank>& bank,
                                               Timing timing, std::size_t device_frames,
                                               const MusicOpenOptions& options) {
    if (!source || source->size() <= 0) return set_error("Empty music data"), nullptr;
    // Enough of the start for every probe (a MOD's signature lies at 1080).
    std::vector<std::uint8_t> start(std::max<std::size_t>(16, module_probe_bytes()));
    const auto got = static_cast<std::size_t>(std::max<std::int64_t>(
        source->read_at(start.data(), static_cast<std::int64_t>(start.size()), 0), 0));
    if (got == 0) return set_error("Couldn't read the music data"), nullptr;
    const Kind kind =
        kind_of(start.data(), got, static_cast<std::uint64_t>(source->size()), options);
    if (!type_allows(options, kind)) return nullptr;
    if (kind == Kind::sampled)
        return open_sampled(std::move(source), rate, timing, device_frames, options);
    // Chip music, modules, AdLib music and MIDI are small and parsed whole.
    const std::int64_t size = source->size();
    if (size > k_max_whole_bytes) return set_error("Music data too large"), nullptr;
    std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
    if (source->read_at(data.data(), size, 0) != size)
        return set_error("Couldn't read the music data"), nullptr;
    source.reset();
    return open_whole(kind, data.data(), data.size(), rate, bank, timing, device_frames, options);
}

std::unique_ptr<MusicStream> open_music_file(const std::string& path, int rate,
                                             const std::shared_ptr<const fm::Bank>& bank,
                                             Timing timing, std::size_t device_frames,
                                             const MusicOpenOptions& options) {
    std::unique_ptr<ByteSource> source = open_file_source(path);
    if (!source) return nullptr;
    MusicOpenOptions with_file = options;
    with_file.path = path;
    if (with_file.playlist.empty()) with_file.playlist = playlist_beside(path, *source);
    return open_music_source(std::move(source), rate, bank, timing, device_frames, with_file);
}

std::vector<std::string> music_decoder_names() {
    std::vector<std::string> names = sound_decoder_names();
    auto add = [&](const std::string& name) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    };
    add("MIDI");
    add("MOD");
    add("ADLIB");
    for (const std::string& system : chip_music_systems()) add(system);
    return names;
}

}  // namespace tavrel
