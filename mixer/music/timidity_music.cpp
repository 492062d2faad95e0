// MIDI through WildMidi: a timidity.cfg and its GUS patches. WildMidi takes no
// events one by one, only files: the song our sequencer read is written out as a
// file timed one tick per output frame, so WildMidi plays our events at our frames,
// and loop passes and seeks move it with its own seek (which replays the events
// before the target and starts with no note sounding, as our FM player does).
#include <wildmidi_lib.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "midi_devices.h"
#include "util/error.h"

namespace tavrel {

namespace {

// The rates WildMidi renders at (its rate is 16 bits; it takes no less than this).
constexpr int k_min_rate = 11025;
constexpr int k_max_rate = 65535;
// WildMidi's output, scaled to near the FM player's level (RMS, within 1.5 dB on two
// songs).
constexpr float k_gain = 1.25f / 32768.0f;

// WildMidi keeps its state process-wide (one configuration and rate at a time,
// patches shared by every song) and is not safe to call from two threads at once:
// every call goes through this lock. It is taken on the decoder threads and the
// callers' threads, never on the audio thread.
struct Library {
    std::mutex lock;
    bool ready = false;
    std::string config;
    int rate = 0;
    int songs = 0;  // open handles
};

Library& library() {
    static Library l;
    return l;
}

// WildMidi's last error, taken off it.
std::string take_error() {
    const char* text = WildMidi_GetError();
    std::string out = text && *text ? text : "unknown error";
    WildMidi_ClearError();
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Frames the song is written late by (see WildMidiSynth::to()).
constexpr std::uint64_t k_delay = 1;

class WildMidiSynth final : public detail::MidiSynth {
  public:
    explicit WildMidiSynth(midi* handle) : m_handle(handle) {}
    ~WildMidiSynth() override {
        Library& lib = library();
        std::lock_guard hold(lib.lock);
        WildMidi_Close(m_handle);
        // The last song gone, the patches go too.
        if (--lib.songs == 0) {
            WildMidi_Shutdown();
            lib.ready = false;
        }
    }
    WildMidiSynth(const WildMidiSynth&) = delete;
    WildMidiSynth& operator=(const WildMidiSynth&) = delete;

    void seek(const fm::MidiSong& song, std::size_t next, std::uint64_t frame) override {
        (void)song, (void)next;
        to(frame);
    }
    void loop_back(const fm::MidiSong& song) override { to(song.loop_frame); }
    bool takes_events() const override { return false; }

    void render(float* out, std::size_t frames) override {
        std::lock_guard hold(library().lock);
        while (frames > 0) {
            if (m_used == m_have) {
                // Always a whole block: WildMidi grows its buffer for larger requests.
                const int got =
                    WildMidi_GetOutput(m_handle, reinterpret_cast<std::int8_t*>(m_pcm.data()),
                                       static_cast<std::uint32_t>(m_pcm.size() * 2));
                m_have = got > 0 ? static_cast<std::size_t>(got) / 4 : 0;
                m_used = 0;
                if (m_have == 0) {
                    // Past WildMidi's end: silence (our time line ends the play).
                    std::fill(out, out + frames * 2, 0.0f);
                    return;
                }
            }
            const std::size_t n = take(out, frames);
            out += n * 2;
            frames -= n;
        }
    }

  private:
    static constexpr std::size_t k_block = 256;  // frames per WildMidi call

    // Frames left from WildMidi's last block first.
    std::size_t take(float* out, std::size_t frames) {
        const std::size_t n = std::min(frames, m_have - m_used);
        for (std::size_t i = 0; i < 2 * n; ++i) out[i] = m_pcm[2 * m_used + i] * k_gain;
        m_used += n;
        return n;
    }

    // WildMidi's seek handles the events at its target too, and drops the notes
    // among them. The song is written one frame late (k_delay), so a seek there
    // handles ours before `frame` only; the frame of silence after it is skipped.
    void to(std::uint64_t frame) {
        std::lock_guard hold(library().lock);
        unsigned long pos = static_cast<unsigned long>(frame);
        WildMidi_FastSeek(m_handle, &pos);
        std::int16_t skip[2];
        WildMidi_GetOutput(m_handle, reinterpret_cast<std::int8_t*>(skip), sizeof skip);
        m_have = m_used = 0;
    }

    midi* const m_handle;
    std::array<std::int16_t, 2 * k_block> m_pcm{};
    std::size_t m_have = 0;  // frames in m_pcm
    std::size_t m_used = 0;  // of which already taken
};

}  // namespace

std::unique_ptr<MusicStream> open_timidity_midi(const std::uint8_t* data, std::size_t size,
                                                int rate, Timing timing, std::size_t device_frames,
                                                int track, const MidiDeviceSettings& settings) {
    if (rate < k_min_rate || rate > k_max_rate)
        return set_error("Timidity: output rate " + std::to_string(rate) +
                         " Hz not supported (11025 to 65535)"),
               nullptr;
    std::string config, error;
    if (!find_timidity_config(settings, system_timidity_configs(), config, error))
        return set_error(error), nullptr;
    std::optional<fm::MidiSong> song = fm::parse_midi(data, size, rate, track, &error);
    if (!song) return set_error(error), nullptr;
    std::vector<std::uint8_t> smf = song_as_smf(*song, rate, k_delay);
    if (smf.empty() || smf.size() > 0xFFFFFFFFu)
        return set_error("Timidity: the song cannot be timed at " + std::to_string(rate) + " Hz"),
               nullptr;

    Library& lib = library();
    std::unique_lock hold(lib.lock);
    // A configuration WildMidi cannot read (one naming files that are not there, one
    // of SoundFonts only) gives way to the next one found.
    std::vector<std::string> configs = timidity_configs(settings, system_timidity_configs());
    if (lib.ready && lib.rate == rate &&
        std::find(configs.begin(), configs.end(), lib.config) != configs.end())
        config = lib.config;
    if (lib.ready && (lib.config != config || lib.rate != rate)) {
        if (lib.songs > 0)
            return set_error("Timidity: music loaded with " + tavrel::quoted(lib.config) + " at " +
                             std::to_string(lib.rate) + " Hz is still open; free it before using " +
                             tavrel::quoted(config) + " at " + std::to_string(rate) + " Hz"),
                   nullptr;
        WildMidi_Shutdown();
        lib.ready = false;
    }
    if (!lib.ready) {
        std::string failures;
        for (const std::string& candidate : configs) {
            // WildMidi's default resampling: its enhanced one doubles the work.
            if (WildMidi_Init(candidate.c_str(), static_cast<std::uint16_t>(rate), 0) == 0) {
                lib.ready = true;
                lib.config = config = candidate;
                lib.rate = rate;
                break;
            }
            failures +=
                (failures.empty() ? "" : "; ") + tavrel::quoted(candidate) + ": " + take_error();
        }
        if (!lib.ready) return set_error("Timidity: " + failures), nullptr;
    }
    midi* handle = WildMidi_OpenBuffer(smf.data(), static_cast<std::uint32_t>(smf.size()));
    if (!handle) {
        const std::string reason = take_error();
        if (lib.songs == 0) {
            WildMidi_Shutdown();
            lib.ready = false;
        }
        return set_error("Timidity: the patches of " + tavrel::quoted(config) +
                         " cannot play the song: " + reason),
               nullptr;
    }
    ++lib.songs;
    WildMidi_SetOption(handle, WM_MO_REVERB, settings.reverb ? WM_MO_REVERB : 0);
    hold.unlock();
    auto synth = std::make_unique<WildMidiSynth>(handle);
    return detail::make_sampled_midi(std::move(*song), std::move(synth), rate, timing,
                                     device_frames);
}

}  // namespace tavrel
