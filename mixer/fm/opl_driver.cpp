// FM voice driver for an OPL3 in OPL3 mode with OP2 instruments.
#include "opl_driver.h"

#include <adplug/opl.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavrel::fm {

namespace {

constexpr double k_chip_rate = 49716.0;  // 14.31818 MHz / 288

constexpr double k_tl_step_db = 0.75;

// Attenuation, in TL steps, of a MIDI level 1-127 at `db_per_decade` dB per decade
// of level (40 is the General MIDI curve, 20 loudness proportional to the level);
// level 0 is silence.
std::array<float, 128> level_curve(double db_per_decade) {
    std::array<float, 128> steps{};
    steps[0] = 64.0f;
    for (int v = 1; v < 128; ++v)
        steps[v] = static_cast<float>(-db_per_decade * std::log10(v / 127.0) / k_tl_step_db);
    return steps;
}

// Every level below 127 one half TL step (0.375 dB) quieter than the next.
std::array<float, 128> half_step_curve() {
    std::array<float, 128> steps{};
    for (int v = 0; v < 128; ++v) steps[v] = static_cast<float>(127 - v) / 2.0f;
    return steps;
}

// Register offsets of voice v: 0-8 in the first register set, 9-17 in the second.
int opl_channel_reg(int v) { return (v / 9) * 0x100 + v % 9; }
int modulator_reg(int v) {
    const int c = v % 9;
    return (v / 9) * 0x100 + c % 3 + 8 * (c / 3);
}
int carrier_reg(int v) { return modulator_reg(v) + 3; }

int pan_bits(int pan) {
    if (pan < 48) return 0x10;   // left output only
    if (pan >= 80) return 0x20;  // right output only
    return 0x30;
}

}  // namespace

void MidiChannelState::apply(const MidiEvent& e) {
    switch (e.type()) {
        case 0xC0:
            program = e.data1;
            break;
        case 0xE0:
            bend = static_cast<std::uint16_t>(e.data1 | (e.data2 << 7));
            break;
        case 0xB0:
            switch (e.data1) {
                case 6:  // data entry: only RPN 0, the bend range, is supported
                    if (rpn_msb == 0 && rpn_lsb == 0)
                        bend_range = std::min<std::uint8_t>(e.data2, 48);
                    break;
                case 38:
                    if (rpn_msb == 0 && rpn_lsb == 0) bend_range_cents = e.data2;
                    break;
                case 7:
                    volume = e.data2;
                    break;
                case 10:
                    pan = e.data2;
                    break;
                case 11:
                    expression = e.data2;
                    break;
                case 64:
                    sustain = e.data2 >= 64;
                    break;
                case 100:
                    rpn_lsb = e.data2;
                    break;
                case 101:
                    rpn_msb = e.data2;
                    break;
                case 121:  // reset all controllers; program, volume and pan stay
                    bend = 8192;
                    expression = 127;
                    sustain = false;
                    rpn_msb = rpn_lsb = 127;
                    break;
                default:
                    break;
            }
            break;
        default:
            break;
    }
}

double MidiChannelState::bend_semitones() const {
    const double range = bend_range + std::min<int>(bend_range_cents, 99) / 100.0;
    return (static_cast<int>(bend) - 8192) / 8192.0 * range;
}

OplDriver::OplDriver(Copl& chip, const Bank& bank, const Settings& settings)
    : m_chip(chip),
      m_bank(bank),
      m_settings(settings),
      m_voice_count(settings.adlib_mode ? k_voice_count / 2 : k_voice_count) {
    // Unknown models play as the standard one.
    const int model = settings.volume_model;
    m_velocity_steps = level_curve(model == 1 ? 20.0 : 40.0);
    if (model == 2) m_velocity_steps.fill(0.0f);  // flat: every note at full level
    m_volume_steps =
        settings.logarithmic_volumes ? half_step_curve() : level_curve(model == 1 ? 20.0 : 40.0);
    reset();
}

void OplDriver::write(int reg, int value) {
    // The emulator queues every write and spaces them two chip samples apart, so
    // redundant writes would delay the ones that matter.
    if (m_shadow[reg] == value) return;
    m_shadow[reg] = static_cast<std::int16_t>(value);
    m_chip.write(reg, value);
}

void OplDriver::reset() {
    m_chip.init();
    m_shadow.fill(-1);
    // OPL3 mode: output select bits and all waveforms. The original card is an OPL2:
    // every channel on both outputs, four waveforms.
    write(0x105, m_settings.adlib_mode ? 0x00 : 0x01);
    write(0x104, 0x00);  // two-operator channels only
    write(0x001, 0x20);  // waveform select enable (OPL2 habit, harmless)
    write(0x008, 0x00);
    // Tremolo and vibrato depths; no rhythm mode: all channels melodic.
    write(0x0BD, (m_settings.deep_tremolo ? 0x80 : 0) | (m_settings.deep_vibrato ? 0x40 : 0));
    m_voices = {};
    m_midi_channels = {};
    m_serial = 0;
    m_instances = 0;
}

void OplDriver::restart(const MidiChannels& midi_channels) {
    for (int v = 0; v < m_voice_count; ++v) {
        if (m_voices[v].keyed) key_off(v);
        m_voices[v].sustained = false;
    }
    m_midi_channels = midi_channels;
    // Sounding release tails take on the restored channel settings.
    for (int v = 0; v < m_voice_count; ++v) {
        if (m_voices[v].patch == nullptr) continue;
        update_level(v);
        update_pan(v);
        update_pitch(v);
    }
}

void OplDriver::release_all() {
    for (int v = 0; v < m_voice_count; ++v)
        if (m_voices[v].keyed) key_off(v);
}

double OplDriver::release_seconds(int v) const {
    const Voice& vo = m_voices[v];
    if (vo.patch == nullptr) return 0.0;
    // The envelope counts attenuation in 0.1875 dB steps; 78 dB (416 steps) below
    // full level a voice is under one step of the chip's output.
    constexpr int k_audible_steps = 416;
    const int block = (vo.block_fnum_hi >> 2) & 7;
    const int key_scale = (block << 1) | ((vo.block_fnum_hi >> 1) & 1);
    double longest = 0.0;
    for (int i = 0; i < 2; ++i) {
        if (i == 0 && !vo.patch->additive()) continue;  // the modulator is not heard
        const OplVoice::Operator& o = vo.patch->op[i];
        const int steps = k_audible_steps - 4 * total_level(v, i);
        if (steps <= 0) continue;
        const int rate = o.sustain_release & 0x0F;
        if (rate == 0) return std::numeric_limits<double>::infinity();
        // The effective rate: four per release step, plus the key scaling (all of
        // it with KSR set, a quarter without).
        const int effective =
            std::min(63, 4 * rate + ((o.character & 0x10) ? key_scale : key_scale >> 2));
        const int high = effective >> 2, low = effective & 3;
        // One step every 2^(13 - high) chip samples at the low bits' rate of 4,
        // faster by (4 + low) / 4.
        const double samples_per_step = std::ldexp(4.0 / (4 + low), 13 - high);
        longest = std::max(longest, steps * samples_per_step / k_chip_rate);
    }
    return longest;
}

void OplDriver::handle(const MidiEvent& e) {
    const int ch = e.channel();
    switch (e.type()) {
        case 0x80:
            note_off(ch, e.data1);
            break;
        case 0x90:
            if (e.data2 == 0) {
                note_off(ch, e.data1);
            } else {
                note_on(ch, e.data1, e.data2);
            }
            break;
        case 0xB0: {
            const MidiChannelState before = m_midi_channels[ch];
            m_midi_channels[ch].apply(e);
            control_change(ch, e.data1, e.data2, before);
            break;
        }
        case 0xC0:
            // One drum kit: program changes on the percussion channel do nothing.
            if (ch != k_percussion_channel) m_midi_channels[ch].apply(e);
            break;
        case 0xE0:
            m_midi_channels[ch].apply(e);
            for (int v = 0; v < m_voice_count; ++v) {
                if (m_voices[v].midi_channel == ch && m_voices[v].patch != nullptr) update_pitch(v);
            }
            break;
        default:
            break;
    }
}

void OplDriver::control_change(int ch, int cc, int /*value*/, const MidiChannelState& before) {
    const MidiChannelState& now = m_midi_channels[ch];
    auto each_voice = [&](auto&& fn) {
        for (int v = 0; v < m_voice_count; ++v) {
            if (m_voices[v].midi_channel == ch && m_voices[v].patch != nullptr) fn(v);
        }
    };
    switch (cc) {
        case 7:
        case 11:
            each_voice([&](int v) { update_level(v); });
            break;
        case 10:
            each_voice([&](int v) { update_pan(v); });
            break;
        case 6:
        case 38:
            each_voice([&](int v) { update_pitch(v); });
            break;
        case 120:  // all sound off
            each_voice([&](int v) { silence(v); });
            break;
        case 121:
            each_voice([&](int v) {
                update_level(v);
                update_pitch(v);
            });
            break;
        case 123:  // all notes off, and the channel-mode messages that imply it
        case 124:
        case 125:
        case 126:
        case 127:
            each_voice([&](int v) {
                if (m_voices[v].keyed && !m_voices[v].sustained) release(v);
            });
            break;
        default:
            break;
    }
    if (before.sustain && !now.sustain) {
        each_voice([&](int v) {
            if (m_voices[v].sustained) key_off(v);
        });
    }
}

void OplDriver::note_on(int ch, int note, int velocity) {
    const Instrument* ins = ch == k_percussion_channel
                                ? m_bank.drum(note)
                                : &m_bank.program(m_midi_channels[ch].program);
    if (ins == nullptr) return;
    // A repeated key sounds again beside the earlier note; each note-off ends one.
    const std::uint64_t instance = ++m_instances;
    const int subs = ins->double_voice() ? 2 : 1;
    int first = -1;
    for (int sub = 0; sub < subs; ++sub) {
        const int v = allocate(first);
        start_voice(v, ch, note, velocity, *ins, sub);
        m_voices[v].instance = instance;
        first = v;
    }
}

void OplDriver::note_off(int ch, int note) {
    // The oldest sounding note of this key, with all its voices.
    std::uint64_t oldest = 0;
    for (const Voice& vo : m_voices) {
        if (!vo.keyed || vo.midi_channel != ch || vo.note != note || vo.sustained) continue;
        if (oldest == 0 || vo.instance < oldest) oldest = vo.instance;
    }
    if (oldest == 0) return;
    for (int v = 0; v < m_voice_count; ++v) {
        const Voice& vo = m_voices[v];
        if (vo.keyed && !vo.sustained && vo.instance == oldest) release(v);
    }
}

// Keys a voice off, or leaves it to the pedal while that is down.
void OplDriver::release(int v) {
    if (m_midi_channels[m_voices[v].midi_channel].sustain) {
        m_voices[v].sustained = true;
    } else {
        key_off(v);
    }
}

int OplDriver::allocate(int exclude) {
    // A free voice first, the one released longest ago so recent tails ring on;
    // when all are keyed, the oldest note is cut.
    int best_free = -1, oldest = -1;
    for (int v = 0; v < m_voice_count; ++v) {
        if (v == exclude) continue;
        const Voice& vo = m_voices[v];
        if (!vo.keyed) {
            if (best_free < 0 || vo.serial < m_voices[best_free].serial) best_free = v;
        } else if (oldest < 0 || vo.serial < m_voices[oldest].serial) {
            oldest = v;
        }
    }
    return best_free >= 0 ? best_free : oldest;
}

void OplDriver::start_voice(int v, int ch, int note, int velocity, const Instrument& ins, int sub) {
    Voice& vo = m_voices[v];
    if (vo.keyed) key_off(v);  // stolen: the key must go 0 -> 1 to restart the envelope
    const OplVoice& patch = ins.voice[sub];
    const int key = ins.fixed_pitch() ? ins.fixed_note : note;
    vo.keyed = true;
    vo.sustained = false;
    vo.midi_channel = ch;
    vo.note = note;
    vo.velocity = velocity;
    vo.key = std::clamp(key + patch.note_offset, 0, 127);
    // Fine tune 128 is none; one unit is 1/32 semitone.
    vo.detune = sub == 1 ? (ins.fine_tune - 128) / 32.0 : 0.0;
    vo.patch = &patch;
    vo.serial = ++m_serial;
    load_patch(v);
    update_level(v);
    update_pan(v);
    update_pitch(v);
}

void OplDriver::key_off(int v) {
    Voice& vo = m_voices[v];
    vo.keyed = false;
    vo.sustained = false;
    vo.serial = ++m_serial;
    // Keep block and F-number so the release keeps its pitch.
    write(0xB0 + opl_channel_reg(v), vo.block_fnum_hi);
}

void OplDriver::silence(int v) {
    key_off(v);
    // Fastest release at full attenuation; the patch is reloaded on the next note.
    write(0x40 + modulator_reg(v), 0x3F);
    write(0x40 + carrier_reg(v), 0x3F);
    write(0x80 + modulator_reg(v), 0x0F);
    write(0x80 + carrier_reg(v), 0x0F);
    m_voices[v].loaded = nullptr;
}

void OplDriver::load_patch(int v) {
    Voice& vo = m_voices[v];
    if (vo.loaded == vo.patch) return;
    const int regs[2] = {modulator_reg(v), carrier_reg(v)};
    for (int i = 0; i < 2; ++i) {
        const OplVoice::Operator& o = vo.patch->op[i];
        write(0x20 + regs[i], o.character);
        write(0x60 + regs[i], o.attack_decay);
        write(0x80 + regs[i], o.sustain_release);
        write(0xE0 + regs[i], o.waveform & (m_settings.adlib_mode ? 0x03 : 0x07));
    }
    vo.loaded = vo.patch;
}

// The total level (attenuation in 0.75 dB steps) of operator `op` (0 modulator,
// 1 carrier) of voice `v` for its note and its channel's volumes.
int OplDriver::total_level(int v, int op) const {
    const Voice& vo = m_voices[v];
    const MidiChannelState& c = m_midi_channels[vo.midi_channel];
    const OplVoice::Operator& o = vo.patch->op[op];
    // Loudness changes go to the operators that are heard: the carrier alone in FM
    // connection (the modulator's level sets the brightness), both when additive.
    // Scaling the modulator too makes soft FM notes duller, as some players do.
    const bool heard = op == 1 || vo.patch->additive() || m_settings.scale_modulators;
    if (!heard) return o.level;
    const float steps = m_velocity_steps[vo.velocity & 0x7F] + m_volume_steps[c.volume & 0x7F] +
                        m_volume_steps[c.expression & 0x7F];
    const int extra = std::min(63, static_cast<int>(std::lround(steps)));
    return std::min(63, o.level + extra);
}

void OplDriver::update_level(int v) {
    const Voice& vo = m_voices[v];
    for (int i = 0; i < 2; ++i)
        write(0x40 + (i == 0 ? modulator_reg(v) : carrier_reg(v)),
              vo.patch->op[i].ksl | total_level(v, i));
}

void OplDriver::update_pan(int v) {
    const Voice& vo = m_voices[v];
    // The original card has no pan: both outputs always.
    const int pan = m_settings.adlib_mode ? 0x30 : pan_bits(m_midi_channels[vo.midi_channel].pan);
    write(0xC0 + opl_channel_reg(v), (vo.patch->feedback & 0x0F) | pan);
}

void OplDriver::update_pitch(int v) {
    Voice& vo = m_voices[v];
    // OP2 banks are voiced an octave above standard MIDI pitch, hence the +12.
    const double semitones =
        vo.key + 12 - 69 + vo.detune + m_midi_channels[vo.midi_channel].bend_semitones();
    const double freq = 440.0 * std::exp2(semitones / 12.0);
    int block = 0;
    long fnum = 0;
    for (; block < 8; ++block) {
        fnum = std::lround(freq * static_cast<double>(1 << (20 - block)) / k_chip_rate);
        if (fnum <= 1023) break;
    }
    if (block > 7) {
        block = 7;
        fnum = 1023;
    }
    vo.block_fnum_hi = static_cast<std::uint8_t>((block << 2) | (fnum >> 8));
    write(0xA0 + opl_channel_reg(v), static_cast<int>(fnum & 0xFF));
    write(0xB0 + opl_channel_reg(v), vo.block_fnum_hi | (vo.keyed ? 0x20 : 0));
}

}  // namespace tavrel::fm
