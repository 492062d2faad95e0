// OP2 ("#OPL_II#") instrument banks: 128 General MIDI programs and 47 percussion
// instruments, each one or two two-operator OPL voices.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tavrel::fm {

// One two-operator voice as the bank stores it. Operator 0 is the modulator,
// operator 1 the carrier.
struct OplVoice {
    struct Operator {
        std::uint8_t character = 0;        // 0x20: AM VIB EGT KSR MULT
        std::uint8_t attack_decay = 0;     // 0x60
        std::uint8_t sustain_release = 0;  // 0x80
        std::uint8_t waveform = 0;         // 0xE0
        std::uint8_t ksl = 0;              // 0x40 bits 7-6
        std::uint8_t level = 0;            // 0x40 bits 5-0 (TL, 0.75 dB steps)
    };
    std::array<Operator, 2> op{};
    std::uint8_t feedback = 0;     // 0xC0 bits 3-0: feedback and connection
    std::int16_t note_offset = 0;  // semitones added to the key

    bool additive() const { return (feedback & 1) != 0; }
};

struct Instrument {
    static constexpr std::uint16_t k_fixed_pitch_flag = 0x0001;
    static constexpr std::uint16_t k_double_voice_flag = 0x0004;

    std::uint16_t flags = 0;
    std::uint8_t fine_tune = 128;  // detune of the second voice, 128 = none
    std::uint8_t fixed_note = 0;   // key played when k_fixed_pitch_flag is set
    std::array<OplVoice, 2> voice{};

    bool fixed_pitch() const { return (flags & k_fixed_pitch_flag) != 0; }
    bool double_voice() const { return (flags & k_double_voice_flag) != 0; }
};

class Bank {
  public:
    static constexpr int k_instrument_count = 175;
    static constexpr int k_first_drum_record = 128;
    static constexpr int k_first_drum_note = 35;
    static constexpr int k_last_drum_note = 81;

    // Record for a General MIDI program, 0-127.
    const Instrument& program(int program) const { return m_instruments[program & 0x7F]; }
    // Record for a percussion key on channel 10; nullptr outside notes 35-81.
    const Instrument* drum(int note) const {
        if (note < k_first_drum_note || note > k_last_drum_note) return nullptr;
        return &m_instruments[k_first_drum_record + note - k_first_drum_note];
    }
    const Instrument& record(int index) const { return m_instruments[index]; }

    std::array<Instrument, k_instrument_count> m_instruments{};
};

// Sizes of the on-disk layout.
inline constexpr std::size_t k_op2_magic_size = 8;
inline constexpr std::size_t k_op2_record_size = 36;
inline constexpr std::size_t k_op2_name_size = 32;
inline constexpr std::size_t k_op2_file_size =
    k_op2_magic_size + Bank::k_instrument_count * (k_op2_record_size + k_op2_name_size);

}  // namespace tavrel::fm
