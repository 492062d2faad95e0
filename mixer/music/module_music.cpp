#include "module_music.h"

#include <libopenmpt/libopenmpt.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "sources/decoder_ring.h"
#include "util/error.h"

namespace tavrel {

namespace {

// The output rates libopenmpt renders at.
constexpr int k_min_rate = 8000;
constexpr int k_max_rate = 192000;
// Seeks render from the top; this bounds their work.
constexpr std::size_t k_max_seek_seconds = 30 * 60;

// Sampled sound files whose first bytes a weak module probe (a 15-sample
// Soundtracker file has no signature) might take for a module.
bool sampled_signature(const std::uint8_t* start, std::size_t size) {
    auto is = [&](std::size_t at, const char* tag) {
        const std::size_t n = std::strlen(tag);
        return size >= at + n && std::memcmp(start + at, tag, n) == 0;
    };
    return (is(0, "RIFF") && is(8, "WAVE")) || (is(0, "RIFX") && is(8, "WAVE")) || is(0, "OggS") ||
           is(0, "fLaC") || (is(0, "FORM") && (is(8, "AIFF") || is(8, "AIFC"))) || is(0, "ID3") ||
           is(0, ".snd") || is(0, "caff") || is(0, "wvpk");
}

// A ProTracker-style MOD (31 sample headers, a four-letter tag at 1080) whose
// samples are all empty. libopenmpt counts the 31 sample slots whatever they
// hold, so the header itself is read.
bool mod_without_samples(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t k_tag = 1080, k_headers = 20, k_header_bytes = 30;
    if (size < k_tag + 4) return false;
    for (std::size_t i = 0; i < 4; ++i)
        if (data[k_tag + i] < 0x20 || data[k_tag + i] > 0x7E) return false;
    for (std::size_t s = 0; s < 31; ++s) {
        const std::uint8_t* length = data + k_headers + s * k_header_bytes + 22;
        if (length[0] != 0 || length[1] > 1) return false;  // a word or less is no sound
    }
    return true;
}

std::string metadata(openmpt_module* mod, const char* key) {
    const char* text = openmpt_module_get_metadata(mod, key);
    std::string out = text ? text : "";
    openmpt_free_string(text);
    return out;
}

// Whether subsong `track` makes any sound in its first pass: rendered cheaply (at
// the lowest rate, in mono) up to its first sound, or for at most two minutes,
// which are taken as sound. Sample slots that hold nothing but silence, or notes
// that are never heard, make a module that can only be silent. Leaves the module
// anywhere.
bool makes_sound(openmpt_module* mod, int track) {
    openmpt_module_select_subsong(mod, track);
    openmpt_module_set_repeat_count(mod, 0);
    constexpr std::size_t k_step = 1024;
    constexpr std::size_t k_most = std::size_t{k_min_rate} * 120;
    std::vector<float> mono(k_step);
    for (std::size_t done = 0; done < k_most; done += k_step) {
        const std::size_t n = openmpt_module_read_float_mono(mod, k_min_rate, k_step, mono.data());
        if (n == 0) return false;
        if (std::any_of(mono.begin(), mono.begin() + static_cast<std::ptrdiff_t>(n),
                        [](float v) { return v != 0.0f; }))
            return true;
    }
    return true;
}

// A module's message without the padding of its lines (fixed-width lines in many
// formats) and without empty lines at its end.
std::string tidy_message(const std::string& text) {
    std::string out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::size_t last = end;
        while (last > pos && (text[last - 1] == ' ' || text[last - 1] == '\r')) --last;
        out.append(text, pos, last - pos);
        out += '\n';
        pos = end + 1;
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The time in seconds the module's end jumps back to when it repeats; 0 when it
// cannot be found. Plays the end of the subsong with one repeat, up to just
// before the end (in its last row), and takes the next row that comes as the one
// the jump leads to; leaves the module anywhere.
double loop_begin(openmpt_module* mod, int rate, double duration) {
    openmpt_module_set_repeat_count(mod, 1);
    const double from = openmpt_module_set_position_seconds(mod, std::max(0.0, duration - 1.0));
    if (!(from >= 0.0) || from > duration) return 0.0;
    constexpr std::size_t k_step = 16;  // small reads: the row after the jump is short
    std::vector<float> scratch(k_step * 2);
    auto read = [&](std::size_t frames) {
        return openmpt_module_read_interleaved_float_stereo(mod, rate, frames, scratch.data()) ==
               frames;
    };
    constexpr double k_before_end = 0.005;
    auto skip = static_cast<std::size_t>(std::clamp(duration - from - k_before_end, 0.0, 2.0) *
                                         static_cast<double>(rate));
    for (; skip > 0; skip -= std::min(skip, k_step))
        if (!read(std::min(skip, k_step))) return 0.0;
    const std::int32_t last_order = openmpt_module_get_current_order(mod);
    const std::int32_t last_row = openmpt_module_get_current_row(mod);
    for (std::size_t done = 0; done < static_cast<std::size_t>(rate); done += k_step) {
        if (!read(k_step)) return 0.0;
        const std::int32_t order = openmpt_module_get_current_order(mod);
        const std::int32_t row = openmpt_module_get_current_row(mod);
        if (order == last_order && row == last_row) continue;
        const double at = openmpt_module_set_position_order_row(mod, order, row);
        return at >= 0.0 && at < duration ? at : 0.0;
    }
    return 0.0;
}

// The stream. The decoder thread owns the module and fills the ring (sources/
// decoder_ring.h); the reader is read() on the audio thread, start() and seek() on
// the caller's thread.
//
// A play, or a seek, is a request with the frame to start from and the loops: the
// decoder goes back to the top of the subsong and renders up to the frame.
// libopenmpt plays the passes itself (its repeat count), so the ring carries the
// whole play.
class ModuleStream final : public MusicStream, private DecoderRing::Producer {
  public:
    ModuleStream(openmpt_module* mod, int track, int rate, Timing timing, std::size_t pass,
                 double loop_begin, MusicTags tags, std::size_t depth)
        : m_mod(mod),
          m_track(track),
          m_rate(rate),
          m_pass(pass),
          m_loop_begin(loop_begin),
          m_tags(std::move(tags)),
          m_ramp(std::min<std::size_t>(pass, static_cast<std::size_t>(rate) / 200)),
          m_scratch(k_block * 2),
          m_ring(timing) {
        m_ring.allocate(depth);
    }

    ~ModuleStream() override {
        m_ring.stop();
        openmpt_module_destroy(m_mod);
    }

    bool start_decoder() { return m_ring.start(*this, "tavrel-module", false); }

    void start(int loops) override { m_reader.start(loops); }

    bool seek(double seconds) override {
        return m_reader.seek(
            seconds, m_rate,
            std::min(m_pass, k_max_seek_seconds * static_cast<std::size_t>(m_rate)));
    }

    std::int64_t length(int loops) const override {
        return loops < 0 || loops > 1 ? -1 : static_cast<std::int64_t>(m_pass);
    }

    bool loop_span(double& begin, double& end) const override {
        begin = m_loop_begin;
        end = static_cast<double>(m_pass) / m_rate;
        return true;
    }

    MusicType type() const override { return MusicType::mod; }
    MusicTags tags() const override { return m_tags; }
    int track_count() const override { return m_tracks; }
    void set_track_count(int tracks) { m_tracks = tracks; }

    std::size_t read(float* out, std::size_t frames) override { return m_reader.read(out, frames); }

  private:
    static constexpr std::size_t k_block = 1024;  // frames per libopenmpt read

    // --- Decoder thread ---

    // Up to `frames` frames of the module into `out`; fewer when libopenmpt ends.
    std::size_t render(float* out, std::size_t frames) {
        std::size_t done = 0;
        while (done < frames) {
            const std::size_t n = openmpt_module_read_interleaved_float_stereo(
                m_mod, m_rate, std::min(frames - done, k_block), out + done * 2);
            if (n == 0) break;
            done += n;
        }
        return done;
    }

    // Back to the top with the repeats of a play of `loops`, then on to frame
    // `target`. False when the play ends before it, or a newer request or the
    // destructor calls the decoder away.
    bool restart(std::size_t target, int loops) override {
        m_pos = target;
        m_play_loops = loops;
        openmpt_module_select_subsong(m_mod, m_track);
        openmpt_module_set_repeat_count(m_mod, loops < 0 ? -1 : std::max(loops, 1) - 1);
        while (target > 0) {
            if (m_ring.superseded()) return false;
            const std::size_t n = std::min(target, k_block);
            if (render(m_scratch.data(), n) != n) return false;
            target -= n;
        }
        return true;
    }

    std::size_t produce(float* dst, std::size_t frames, bool& last) override {
        const bool one_pass = m_play_loops == 0 || m_play_loops == 1;
        std::size_t want = std::min(frames, k_block);
        if (one_pass) want = std::min(want, m_pass - m_pos);
        std::size_t got = render(dst, want);
        if (one_pass) {
            // One pass is cut at libopenmpt's duration, with a ramp down to it.
            got = cut_at_end(dst, got, want, m_pos, m_pass, m_ramp, last);
        } else {
            last = got < want;
        }
        m_pos += got;
        return got;
    }

    // Fixed at open.
    openmpt_module* const m_mod;  // the decoder thread's once it runs
    const int m_track;
    const int m_rate;
    const std::size_t m_pass;   // frames of the first pass: libopenmpt's duration
    const double m_loop_begin;  // seconds: where the module's end jumps back to
    const MusicTags m_tags;
    int m_tracks = 0;          // subsongs in the module
    const std::size_t m_ramp;  // frames of the ramp that ends a play of one pass

    // Decoder thread.
    std::vector<float> m_scratch;  // for frames skipped
    std::size_t m_pos = 0;         // frames into the play
    int m_play_loops = 1;          // the loops of the play being rendered

    DecoderRing m_ring;
    TopReader m_reader{m_ring};
};

}  // namespace

std::size_t module_probe_bytes() { return openmpt_probe_file_header_get_recommended_size(); }

bool looks_like_module(const std::uint8_t* start, std::size_t size, std::uint64_t file_size) {
    if (!start || size == 0 || sampled_signature(start, size)) return false;
    return openmpt_probe_file_header(OPENMPT_PROBE_FILE_HEADER_FLAGS_DEFAULT, start, size,
                                     file_size, openmpt_log_func_silent, nullptr,
                                     openmpt_error_func_ignore, nullptr, nullptr,
                                     nullptr) == OPENMPT_PROBE_FILE_HEADER_RESULT_SUCCESS;
}

std::unique_ptr<MusicStream> open_module_music(const std::uint8_t* data, std::size_t size, int rate,
                                               Timing timing, std::size_t device_frames,
                                               int track) {
    if (!data || size == 0) return set_error("Empty module data"), nullptr;
    if (rate < k_min_rate || rate > k_max_rate)
        return set_error("Module: output rate " + std::to_string(rate) + " Hz not supported"),
               nullptr;
    if (!looks_like_module(data, size, size)) return set_error("Not a module"), nullptr;
    int error = 0;
    const char* message = nullptr;
    openmpt_module* mod = openmpt_module_create_from_memory2(data, size, openmpt_log_func_silent,
                                                             nullptr, openmpt_error_func_ignore,
                                                             nullptr, &error, &message, nullptr);
    if (!mod) {
        std::string reason = message && *message ? message : "the module could not be loaded";
        openmpt_free_string(message);
        return set_error("Module: " + reason), nullptr;
    }
    openmpt_free_string(message);
    struct Owner {
        openmpt_module* mod;
        ~Owner() {
            if (mod) openmpt_module_destroy(mod);
        }
    } owner{mod};
    // Instruments play samples (libopenmpt plays no plug-ins here; OPL voices are
    // samples too), so without any there is nothing to hear.
    const bool no_samples = openmpt_module_get_num_samples(mod) == 0 ||
                            (metadata(mod, "type") == "mod" && mod_without_samples(data, size));
    if (no_samples) return set_error("Module: it has no samples, so it makes no sound"), nullptr;
    const std::int32_t subsongs = openmpt_module_get_num_subsongs(mod);
    if (track < 0 || track >= subsongs)
        return set_error("Module: no subsong " + std::to_string(track) + " (the file has " +
                         std::to_string(subsongs) + ")"),
               nullptr;
    if (!openmpt_module_select_subsong(mod, track))
        return set_error("Module: subsong " + std::to_string(track) + " cannot be played"), nullptr;
    if (!makes_sound(mod, track))
        return set_error("Module: it makes no sound (its samples are silent or never played)"),
               nullptr;
    openmpt_module_select_subsong(mod, track);
    const double duration = openmpt_module_get_duration_seconds(mod);
    if (!(duration > 0.0) || !std::isfinite(duration))
        return set_error("Module: it plays for no time"), nullptr;
    const double frames = std::round(duration * rate);
    // A module that claims to last for ever is taken as lasting a very long time.
    constexpr double k_most_frames = 1e15;
    const auto pass = static_cast<std::size_t>(std::clamp(frames, 1.0, k_most_frames));
    const double begin = loop_begin(mod, rate, duration);
    MusicTags tags{metadata(mod, "title"), metadata(mod, "artist"), "",
                   tidy_message(metadata(mod, "message_raw"))};
    const std::size_t depth = std::max({std::size_t{4096}, static_cast<std::size_t>(rate) / 2,
                                        2 * std::min<std::size_t>(device_frames, 1 << 20)});
    auto stream = std::make_unique<ModuleStream>(mod, track, rate, timing, pass, begin,
                                                 std::move(tags), depth);
    stream->set_track_count(subsongs);
    owner.mod = nullptr;
    if (!stream->start_decoder()) return nullptr;
    return stream;
}

}  // namespace tavrel
