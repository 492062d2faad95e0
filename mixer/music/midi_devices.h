// The MIDI devices beside the FM player: sampled General MIDI through FluidSynth
// (SoundFonts) and through WildMidi (a timidity.cfg and its GUS patches). Both play
// the events of our own sequencer (fm/midi_song.h), so timing, loop markers, seeks
// and the length of a play are the same on every device; the synthesizer renders on
// the stream's decoder thread into a DecoderRing, never on the audio thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fm/fm_music.h"
#include "fm/midi_song.h"
#include "sources/music_stream.h"
#include "sources/timing.h"
#include "util/fade.h"

namespace tavrel {

// The device numbers of the C interface (tavrel_vb.h).
enum class MidiDevice : int { fm = 0, native = 1, timidity = 2, fm_opn = 3, fluidsynth = 4 };

// "fm", "native", "timidity", "opn", "fluidsynth"; null for a number no device has.
const char* midi_device_name(MidiDevice device);
// The device called `name` (one of the names above); false for none.
bool midi_device_from_name(std::string_view name, MidiDevice& out);
// Whether the device is built in; false with the reason in `why`.
bool midi_device_available(MidiDevice device, std::string& why);

// Which device renders MIDI and what it renders with; fixed when a piece is opened.
struct MidiDeviceSettings {
    MidiDevice device = MidiDevice::fm;
    // FluidSynth: SoundFont files, the first one's presets before the later ones';
    // empty: the system's default General MIDI SoundFont.
    std::vector<std::string> soundfonts;
    bool reverb = true;  // FluidSynth's reverb, WildMidi's room reverb
    bool chorus = true;  // FluidSynth's chorus
    // Timidity-style: this configuration file, else timidity.cfg in these folders
    // (in order), else the system's usual places.
    std::string timidity_cfg;
    std::vector<std::string> timidity_dirs;
    bool operator==(const MidiDeviceSettings&) const = default;
};

// Where the system's default General MIDI SoundFont is looked for, in order.
const std::vector<std::string>& system_soundfonts();
// Where the system's timidity.cfg is looked for after the folders added, in order.
const std::vector<std::string>& system_timidity_configs();

// The SoundFonts FluidSynth loads for `settings`: the ones named (each must be a
// file), else the first of `system` that exists. False with the reason in `error`.
bool find_soundfonts(const MidiDeviceSettings& settings, const std::vector<std::string>& system,
                     std::vector<std::string>& out, std::string& error);
// The configuration file the Timidity-style device reads for `settings`: the one
// named (it must be a file), else timidity.cfg in the folders added, else the first
// of `system` that exists. False with what was looked for in `error`.
bool find_timidity_config(const MidiDeviceSettings& settings,
                          const std::vector<std::string>& system, std::string& out,
                          std::string& error);
// Every configuration file there is for `settings`, in the order above (the one
// named alone, when one is): a synthesizer that cannot use the first tries the next.
std::vector<std::string> timidity_configs(const MidiDeviceSettings& settings,
                                          const std::vector<std::string>& system);

// Parses MIDI (as fm::parse_midi: SMF, RMI, MUS, XMI song `track`) and opens a
// stream that renders it through FluidSynth or WildMidi at `rate`; nullptr with the
// reason set (util/error.h) when the file, the rate, or the SoundFont or the
// configuration is not usable. Loading the instruments happens here, on the caller's
// thread.
std::unique_ptr<MusicStream> open_fluidsynth_midi(const std::uint8_t* data, std::size_t size,
                                                  int rate, Timing timing,
                                                  std::size_t device_frames, int track,
                                                  const MidiDeviceSettings& settings);
std::unique_ptr<MusicStream> open_timidity_midi(const std::uint8_t* data, std::size_t size,
                                                int rate, Timing timing, std::size_t device_frames,
                                                int track, const MidiDeviceSettings& settings);

// Writes `song` as a format 0 SMF timed so that one tick is one frame at `rate`
// (the events exactly where our sequencer puts them, `delay` frames later); empty
// when the rate allows no such timing. For synthesizers that only take files.
std::vector<std::uint8_t> song_as_smf(const fm::MidiSong& song, int rate, std::uint64_t delay = 0);

namespace detail {

// A synthesizer as a sampled MIDI stream drives it.
class MidiSynth {
  public:
    virtual ~MidiSynth() = default;
    // Silence, then the channel state of a play that has handled the song's first
    // `next` events and stands at `frame`.
    virtual void seek(const fm::MidiSong& song, std::size_t next, std::uint64_t frame) = 0;
    // Back to the loop start: sounding notes released, the channel state as there.
    virtual void loop_back(const fm::MidiSong& song) = 0;
    // Whether the synthesizer takes events one by one (else it plays the song itself
    // and its render keeps to our frames).
    virtual bool takes_events() const { return true; }
    virtual void event(const fm::MidiEvent& e) { (void)e; }
    // `frames` stereo frames into `out`.
    virtual void render(float* out, std::size_t frames) = 0;
};

// The time line of a play of a song, as the FM player keeps it: the intro, the loop
// section once per pass (a section shorter than fm::k_min_loop_ms held until then),
// the rest of the song, then a 5 ms ramp to silence.
class MidiTimeline {
  public:
    MidiTimeline(const fm::MidiSong& song, int rate);

    // A play of `loops` from `target` (song frames within the first pass). False when
    // the target lies at or past the end.
    bool restart(MidiSynth& synth, std::uint64_t target, int loops);
    // Up to `frames` frames; `last` set with the play's final frames.
    std::size_t produce(MidiSynth& synth, float* out, std::size_t frames, bool& last);

    std::int64_t length(int loops) const;
    void loop_span(double& begin, double& end) const;
    std::uint64_t end_frame() const { return m_song.end_frame; }

  private:
    static constexpr std::size_t k_chunk_frames = 512;

    const fm::MidiSong& m_song;
    const int m_rate;
    const std::size_t m_ramp_frames;
    const std::uint64_t m_loop_hold;

    std::uint64_t m_pos = 0;
    std::size_t m_next = 0;
    int m_repeats = 0;
    bool m_ending = false;
    std::uint64_t m_held = 0;
    Fade m_ramp;
};

// A stream that plays `song` through `synth`, which renders on the stream's decoder
// thread. `prepare` has been called on the synth. nullptr with the reason set when no
// thread can be had.
std::unique_ptr<MusicStream> make_sampled_midi(fm::MidiSong song, std::unique_ptr<MidiSynth> synth,
                                               int rate, Timing timing, std::size_t device_frames);

// The channel messages (controllers, programs, pressure, bend; no notes) that put a
// synthesizer in the state the song's first `count` events leave it in, shortest
// first: only the last value of each controller, bank-and-program and data-entry
// parameter, in their order. Sustain is left out with `no_sustain`.
void channel_setup(const std::vector<fm::MidiEvent>& events, std::size_t count, bool no_sustain,
                   std::vector<fm::MidiEvent>& out);

}  // namespace detail

}  // namespace tavrel
