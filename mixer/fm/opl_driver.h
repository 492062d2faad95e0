// The FM voice driver: turns MIDI channel events into OPL3 register writes, using
// the 18 two-operator channels of the chip as a pool of voices (9 in AdLib mode).
#pragma once

#include <array>
#include <cstdint>

#include "fm_music.h"
#include "midi_song.h"
#include "op2_bank.h"

class Copl;

namespace tavrel::fm {

// What one MIDI channel remembers between events.
struct MidiChannelState {
    std::uint8_t program = 0;
    std::uint8_t volume = 100;      // CC7
    std::uint8_t pan = 64;          // CC10
    std::uint8_t expression = 127;  // CC11
    bool sustain = false;           // CC64
    std::uint16_t bend = 8192;
    std::uint8_t rpn_msb = 127, rpn_lsb = 127;  // 127/127 = no parameter selected
    std::uint8_t bend_range = 2;                // RPN 0, semitones
    std::uint8_t bend_range_cents = 0;

    // Updates the state for a program change, controller or pitch bend; other
    // events leave it alone.
    void apply(const MidiEvent& e);
    double bend_semitones() const;
};

using MidiChannels = std::array<MidiChannelState, 16>;

class OplDriver {
  public:
    static constexpr int k_voice_count = 18;
    static constexpr int k_percussion_channel = 9;

    // The chip must outlive the driver. No allocation happens after construction.
    OplDriver(Copl& chip, const Bank& bank, const Settings& settings = {});

    // Resets the chip, selects OPL3 mode (OPL2 in AdLib mode) and puts every channel
    // in its default state.
    void reset();
    // Keys off every voice and replaces all channel states (a loop restart).
    void restart(const MidiChannels& midi_channels);
    void handle(const MidiEvent& e);
    // Keys off every voice, notes held by the pedal too: the song has ended for
    // good and what still sounds rings out.
    void release_all();

    const MidiChannels& midi_channels() const { return m_midi_channels; }

    // Voice `v` (0 to k_voice_count - 1): whether it is keyed, and the order of its
    // last key-on or key-off (it changes with each).
    bool keyed(int v) const { return m_voices[v].keyed; }
    std::uint64_t serial(int v) const { return m_voices[v].serial; }
    // Seconds voice `v` takes, once keyed off, to fall from full level to where the
    // chip's output of it is below one step: the release of its heard operators at
    // their release rates (key scaling included), less what their total levels take
    // off already. An upper bound, since a release starts at or below full level;
    // infinite for a release rate of 0 (the note never ends); 0 for a voice that has
    // not sounded.
    double release_seconds(int v) const;

  private:
    struct Voice {
        bool keyed = false;      // key-on bit set (including notes held by the pedal)
        bool sustained = false;  // note-off seen while the pedal was down
        int midi_channel = -1;   // the MIDI channel it sounds for
        int note = -1;           // the key as played, for matching note-offs
        // The note-on this voice sounds for: both voices of a double-voice
        // instrument share it, and a note-off releases the oldest one of its key.
        std::uint64_t instance = 0;
        int velocity = 0;
        int key = 0;                       // key sounded (fixed note and offset applied)
        double detune = 0;                 // semitones, second voice of a double-voice instrument
        const OplVoice* patch = nullptr;   // instrument voice playing
        const OplVoice* loaded = nullptr;  // instrument voice in the registers
        std::uint8_t block_fnum_hi = 0;    // 0xB0 value without the key-on bit
        std::uint64_t serial = 0;          // order of the last key-on or key-off
    };

    void write(int reg, int value);
    void note_on(int ch, int note, int velocity);
    void note_off(int ch, int note);
    void release(int v);
    void control_change(int ch, int cc, int value, const MidiChannelState& before);
    int allocate(int exclude);
    void start_voice(int v, int ch, int note, int velocity, const Instrument& ins, int sub);
    void key_off(int v);
    void silence(int v);
    void load_patch(int v);
    int total_level(int v, int op) const;
    void update_level(int v);
    void update_pan(int v);
    void update_pitch(int v);

    Copl& m_chip;
    const Bank& m_bank;
    const Settings m_settings;
    const int m_voice_count;  // voices in use: 18, or 9 on the original card
    // Attenuation in TL steps for each MIDI level: of the velocity, and of channel
    // volume and expression, after the volume model.
    std::array<float, 128> m_velocity_steps{};
    std::array<float, 128> m_volume_steps{};
    std::array<std::int16_t, 0x200> m_shadow{};  // last value written, -1 = unknown
    std::array<Voice, k_voice_count> m_voices{};
    MidiChannels m_midi_channels{};
    std::uint64_t m_serial = 0;
    std::uint64_t m_instances = 0;
};

}  // namespace tavrel::fm
