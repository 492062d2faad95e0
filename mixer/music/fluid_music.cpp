// MIDI through FluidSynth: our sequencer's events fed to a synthesizer that renders
// SoundFonts, one per stream, with no audio driver and no threads of its own.
#include <fluidsynth.h>

#include <algorithm>
#include <mutex>

#include "midi_devices.h"
#include "util/error.h"

namespace tavrel {

namespace {

// The rates FluidSynth renders at.
constexpr int k_min_rate = 8000;
constexpr int k_max_rate = 96000;
// FluidSynth's default gain (0.2) leaves General MIDI songs some 9 dB below the FM
// player's level (RMS); this brings them to it (within 1 dB on two songs).
constexpr double k_gain = 0.6;

// FluidSynth prints its messages itself; ours say what failed.
void quiet_fluidsynth() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int level = FLUID_PANIC; level <= FLUID_DBG; ++level)
            fluid_set_log_function(level, nullptr, nullptr);
    });
}

class FluidSynth final : public detail::MidiSynth {
  public:
    FluidSynth(fluid_settings_t* settings, fluid_synth_t* synth)
        : m_settings(settings), m_synth(synth) {}
    ~FluidSynth() override {
        delete_fluid_synth(m_synth);
        delete_fluid_settings(m_settings);
    }
    FluidSynth(const FluidSynth&) = delete;
    FluidSynth& operator=(const FluidSynth&) = delete;

    // The channel state at the loop start, worked out once.
    void prepare(const fm::MidiSong& song, int rate) {
        detail::channel_setup(song.events, song.loop_index, true, m_loop_setup);
        m_setup.reserve(m_loop_setup.size());
        m_scratch.resize(2 * 1024);
        m_flush_frames = static_cast<std::size_t>(rate) / 20;
    }

    void seek(const fm::MidiSong& song, std::size_t next, std::uint64_t frame) override {
        (void)frame;
        // A reset alone lets the notes ring out (and cuts after it are undone): cut
        // what sounds after the reset.
        fluid_synth_system_reset(m_synth);
        fluid_synth_all_sounds_off(m_synth, -1);
        // The chorus's delay lines still hold what played before: let them run
        // empty before the play goes on. FluidSynth renders in blocks and applies
        // events at their starts; the flush also brings the block boundaries back
        // to where a play from the top has them, so events land on the same frames.
        const std::size_t phase = (m_rendered + m_flush_frames) % k_block;
        const std::size_t want = static_cast<std::size_t>(frame % k_block);
        for (std::size_t left = m_flush_frames + (want + k_block - phase) % k_block; left > 0;) {
            const std::size_t n = std::min(left, m_scratch.size() / 2);
            render(m_scratch.data(), n);
            left -= n;
        }
        detail::channel_setup(song.events, next, false, m_setup);
        for (const fm::MidiEvent& e : m_setup) event(e);
    }

    void loop_back(const fm::MidiSong& song) override {
        (void)song;
        fluid_synth_all_notes_off(m_synth, -1);
        for (int ch = 0; ch < 16; ++ch) fluid_synth_cc(m_synth, ch, 121, 0);
        for (const fm::MidiEvent& e : m_loop_setup) event(e);
    }

    void event(const fm::MidiEvent& e) override {
        const int ch = e.channel();
        switch (e.type()) {
            case 0x80:
                fluid_synth_noteoff(m_synth, ch, e.data1);
                break;
            case 0x90:
                if (e.data2 == 0)
                    fluid_synth_noteoff(m_synth, ch, e.data1);
                else
                    fluid_synth_noteon(m_synth, ch, e.data1, e.data2);
                break;
            case 0xA0:
                fluid_synth_key_pressure(m_synth, ch, e.data1, e.data2);
                break;
            case 0xB0:
                fluid_synth_cc(m_synth, ch, e.data1, e.data2);
                break;
            case 0xC0:
                fluid_synth_program_change(m_synth, ch, e.data1);
                break;
            case 0xD0:
                fluid_synth_channel_pressure(m_synth, ch, e.data1);
                break;
            case 0xE0:
                fluid_synth_pitch_bend(m_synth, ch, e.data1 | (e.data2 << 7));
                break;
            default:
                break;
        }
    }

    void render(float* out, std::size_t frames) override {
        fluid_synth_write_float(m_synth, static_cast<int>(frames), out, 0, 2, out, 1, 2);
        m_rendered = (m_rendered + frames) % k_block;
    }

  private:
    static constexpr std::size_t k_block = 64;  // FluidSynth's block, in frames

    fluid_settings_t* const m_settings;
    fluid_synth_t* const m_synth;
    std::vector<fm::MidiEvent> m_loop_setup;
    std::vector<fm::MidiEvent> m_setup;
    std::vector<float> m_scratch;
    std::size_t m_flush_frames = 0;  // 50 ms
    std::size_t m_rendered = 0;      // frames rendered, modulo k_block
};

}  // namespace

std::unique_ptr<MusicStream> open_fluidsynth_midi(const std::uint8_t* data, std::size_t size,
                                                  int rate, Timing timing,
                                                  std::size_t device_frames, int track,
                                                  const MidiDeviceSettings& settings) {
    if (rate < k_min_rate || rate > k_max_rate)
        return set_error("FluidSynth: output rate " + std::to_string(rate) +
                         " Hz not supported (8000 to 96000)"),
               nullptr;
    std::vector<std::string> fonts;
    std::string error;
    if (!find_soundfonts(settings, system_soundfonts(), fonts, error))
        return set_error(error), nullptr;
    std::optional<fm::MidiSong> song = fm::parse_midi(data, size, rate, track, &error);
    if (!song) return set_error(error), nullptr;

    quiet_fluidsynth();
    fluid_settings_t* fs = new_fluid_settings();
    if (!fs) return set_error("FluidSynth: out of memory"), nullptr;
    fluid_settings_setnum(fs, "synth.sample-rate", rate);
    fluid_settings_setnum(fs, "synth.gain", k_gain);
    // One thread renders and no other calls in: no lock, no worker threads, every
    // sample loaded here rather than on a program change.
    fluid_settings_setint(fs, "synth.threadsafe-api", 0);
    fluid_settings_setint(fs, "synth.cpu-cores", 1);
    fluid_settings_setint(fs, "synth.dynamic-sample-loading", 0);
    fluid_settings_setint(fs, "synth.reverb.active", settings.reverb ? 1 : 0);
    fluid_settings_setint(fs, "synth.chorus.active", settings.chorus ? 1 : 0);
    fluid_synth_t* syn = new_fluid_synth(fs);
    if (!syn) {
        delete_fluid_settings(fs);
        return set_error("FluidSynth: the synthesizer could not be made"), nullptr;
    }
    auto synth = std::make_unique<FluidSynth>(fs, syn);
    // The font loaded last is searched first: the first one named wins.
    for (auto it = fonts.rbegin(); it != fonts.rend(); ++it)
        if (fluid_synth_sfload(syn, it->c_str(), 1) == FLUID_FAILED)
            return set_error("FluidSynth: " + tavrel::quoted(*it) +
                             " is not a SoundFont it can load"),
                   nullptr;
    synth->prepare(*song, rate);
    return detail::make_sampled_midi(std::move(*song), std::move(synth), rate, timing,
                                     device_frames);
}

}  // namespace tavrel
