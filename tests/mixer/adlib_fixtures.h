// AdLib music written here: a DRO, an IMF and VGM captures that sound one note of
// known pitch through OPL register writes, and a VGM for a chip no emulator here
// plays.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fixtures {

// One step of a register dump: a write, or a wait of `ms` milliseconds.
struct OplStep {
    std::uint8_t reg = 0, val = 0;
    int ms = 0;  // > 0: a wait
};

// The F-number and block of `hz` (f = fnum * 49716 / 2^(20 - block)), the lowest
// block that keeps fnum within 10 bits.
inline void opl_frequency(double hz, int& fnum, int& block) {
    for (block = 0; block < 8; ++block) {
        fnum = static_cast<int>(hz * (1 << (20 - block)) / 49716.0 + 0.5);
        if (fnum <= 1023) return;
    }
}

// Channel 0 sounds a sine at `hz` for `on_ms`, then is silent for `off_ms`: the
// carrier at full level, the modulator muted, no feedback. `waveform` 1 to 3 makes
// it a rectified sine.
inline std::vector<OplStep> opl_note(double hz, int on_ms, int off_ms, int waveform = 0) {
    int fnum = 0, block = 0;
    opl_frequency(hz, fnum, block);
    const auto b0 = static_cast<std::uint8_t>(block << 2 | fnum >> 8);
    return {
        {0x01, 0x20},                                 // waveform select on
        {0x20, 0x01},                                 // modulator: MULT 1
        {0x40, 0x3F},                                 // modulator muted
        {0x60, 0xF0},                                 // fast attack
        {0x80, 0x0F},                                 //
        {0x23, 0x21},                                 // carrier: sustained, MULT 1
        {0x43, 0x00},                                 // full level
        {0x63, 0xF0},                                 // fast attack, no decay
        {0x83, 0x0F},                                 // sustain at the top, fast release
        {0xE3, static_cast<std::uint8_t>(waveform)},  // sine
        {0xC0, 0x31},                                 // both sides, additive
        {0xA0, static_cast<std::uint8_t>(fnum & 0xFF)},
        {0xB0, static_cast<std::uint8_t>(0x20 | b0)},  // key on
        {0, 0, on_ms},
        {0xB0, b0},  // key off
        {0, 0, off_ms},
    };
}

inline void put16(std::vector<std::uint8_t>& v, unsigned x) {
    v.push_back(static_cast<std::uint8_t>(x));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}
inline void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    put16(v, x & 0xFFFF);
    put16(v, x >> 16);
}
inline void set32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<std::uint8_t>(x >> (8 * i));
}

// A DOSBox raw OPL capture, version 2 (one OPL2).
inline std::vector<std::uint8_t> make_dro(const std::vector<OplStep>& steps) {
    std::vector<std::uint8_t> codemap;
    std::vector<std::uint8_t> pairs;
    std::uint32_t ms_total = 0;
    constexpr std::uint8_t k_short = 0xFE, k_long = 0xFF;
    for (const OplStep& s : steps) {
        if (s.ms > 0) {
            int left = s.ms;
            ms_total += static_cast<std::uint32_t>(s.ms);
            while (left >= 256) {
                const int n = std::min(left / 256, 256);
                pairs.push_back(k_long);
                pairs.push_back(static_cast<std::uint8_t>(n - 1));
                left -= n * 256;
            }
            if (left > 0) {
                pairs.push_back(k_short);
                pairs.push_back(static_cast<std::uint8_t>(left - 1));
            }
            continue;
        }
        std::size_t index = 0;
        while (index < codemap.size() && codemap[index] != s.reg) ++index;
        if (index == codemap.size()) codemap.push_back(s.reg);
        pairs.push_back(static_cast<std::uint8_t>(index));
        pairs.push_back(s.val);
    }
    std::vector<std::uint8_t> out{'D', 'B', 'R', 'A', 'W', 'O', 'P', 'L'};
    put16(out, 2);
    put16(out, 0);
    put32(out, static_cast<std::uint32_t>(pairs.size() / 2));
    put32(out, ms_total);
    out.push_back(0);  // OPL2
    out.push_back(0);  // interleaved
    out.push_back(0);  // not compressed
    out.push_back(k_short);
    out.push_back(k_long);
    out.push_back(static_cast<std::uint8_t>(codemap.size()));
    out.insert(out.end(), codemap.begin(), codemap.end());
    out.insert(out.end(), pairs.begin(), pairs.end());
    return out;
}

// An id Software music file (type 0: no length word; a zero entry first, as in the
// games' files), at `hz` ticks a second (560 for .imf files, 700 for .wlf).
inline std::vector<std::uint8_t> make_imf(const std::vector<OplStep>& steps, int hz = 560) {
    std::vector<std::uint8_t> body{0, 0, 0, 0};
    for (const OplStep& s : steps) {
        if (s.ms > 0) {
            // The wait belongs to the write before it.
            const unsigned ticks = static_cast<unsigned>(s.ms * hz / 1000);
            body[body.size() - 2] = static_cast<std::uint8_t>(ticks);
            body[body.size() - 1] = static_cast<std::uint8_t>(ticks >> 8);
            continue;
        }
        body.insert(body.end(), {s.reg, s.val, 0, 0});
    }
    // The player ends the song on the last entry, before its wait: a last empty
    // entry keeps the wait before it.
    body.insert(body.end(), {0, 0, 0, 0});
    return body;
}

// A VGM 1.51 whose header gives `clock` Hz to the chip whose clock lies at
// `clock_at`, with `commands` (the end command added).
inline std::vector<std::uint8_t> make_vgm(std::size_t clock_at, std::uint32_t clock,
                                          const std::vector<std::uint8_t>& commands,
                                          std::uint32_t samples, std::uint32_t loop_at = 0,
                                          std::uint32_t loop_samples = 0) {
    std::vector<std::uint8_t> out(0x100, 0);
    out[0] = 'V';
    out[1] = 'g';
    out[2] = 'm';
    out[3] = ' ';
    set32(out, 0x08, 0x151);
    set32(out, 0x18, samples);
    if (loop_at) {
        set32(out, 0x1C, 0x100 + loop_at - 0x1C);
        set32(out, 0x20, loop_samples);
    }
    set32(out, 0x34, 0x100 - 0x34);
    set32(out, clock_at, clock);
    out.insert(out.end(), commands.begin(), commands.end());
    out.push_back(0x66);
    set32(out, 0x04, static_cast<std::uint32_t>(out.size() - 4));
    return out;
}

// The steps of `steps` as VGM commands for an OPL2 (command 0x5A; 0x5B for a
// YM3526), waits in samples at 44100 Hz; `samples` gets their sum.
inline std::vector<std::uint8_t> vgm_opl_commands(const std::vector<OplStep>& steps,
                                                  std::uint32_t& samples,
                                                  std::uint8_t command = 0x5A) {
    std::vector<std::uint8_t> out;
    samples = 0;
    for (const OplStep& s : steps) {
        if (s.ms > 0) {
            std::uint32_t left = static_cast<std::uint32_t>(s.ms) * 441 / 10;
            samples += left;
            while (left > 0) {
                const std::uint32_t n = std::min<std::uint32_t>(left, 65535);
                out.push_back(0x61);
                put16(out, n);
                left -= n;
            }
            continue;
        }
        out.insert(out.end(), {command, s.reg, s.val});
    }
    return out;
}

// An OPL2 capture of `steps`.
inline std::vector<std::uint8_t> make_opl_vgm(const std::vector<OplStep>& steps) {
    std::uint32_t samples = 0;
    const auto commands = vgm_opl_commands(steps, samples);
    return make_vgm(0x50, 3579545, commands, samples);
}

// A Game Boy capture: a square wave on its first channel for half a second.
inline std::vector<std::uint8_t> make_dmg_vgm() {
    const std::vector<std::uint8_t> commands = {
        0xB3, 0x16, 0x80,  // NR52: sound on
        0xB3, 0x14, 0x77,  // NR50: full volume
        0xB3, 0x15, 0x11,  // NR51: channel 1 to both sides
        0xB3, 0x01, 0x80,  // NR11: duty 50 %
        0xB3, 0x02, 0xF0,  // NR12: full volume
        0xB3, 0x03, 0x00,  // NR13
        0xB3, 0x04, 0x87,  // NR14: trigger
        0x61, 0x22, 0x56,  // half a second
    };
    auto vgm = make_vgm(0x80, 4194304, commands, 22050);
    set32(vgm, 0x08, 0x161);
    return vgm;
}

inline void put_name(std::vector<std::uint8_t>& v, const std::string& name, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        v.push_back(i < name.size() ? static_cast<std::uint8_t>(name[i]) : 0);
}
inline void put_float(std::vector<std::uint8_t>& v, float x) {
    std::uint32_t bits = 0;
    static_assert(sizeof bits == sizeof x);
    std::memcpy(&bits, &x, sizeof bits);
    put32(v, bits);
}

// An AdLib Visual Composer song in melodic mode: voice 0 plays `notes` (ROL note
// numbers, 0 a rest, each `ticks` long) at `bpm` with 4 ticks a beat on the
// instrument `timbre`; the other ten voices are empty.
inline std::vector<std::uint8_t> make_rol(const std::vector<int>& notes, int ticks, float bpm,
                                          const std::string& timbre) {
    std::vector<std::uint8_t> out;
    put16(out, 0);
    put16(out, 4);
    put_name(out, "\\roll\\default", 40);
    put16(out, 4);  // ticks per beat
    put16(out, 4);  // beats per measure
    put16(out, 1);
    put16(out, 1);
    out.push_back(0);
    out.push_back(1);  // melodic: nine voices
    out.resize(out.size() + 90 + 38, 0);
    put_name(out, "Tempo", 15);
    put_float(out, bpm);
    put16(out, 0);
    for (int voice = 0; voice < 11; ++voice) {
        const bool used = voice == 0;
        put_name(out, "Voix " + std::to_string(voice), 15);
        put16(out, used ? static_cast<unsigned>(ticks * notes.size()) : 0);
        if (used)
            for (int n : notes) {
                put16(out, static_cast<unsigned>(n));
                put16(out, static_cast<unsigned>(ticks));
            }
        put_name(out, "Timbre " + std::to_string(voice), 15);
        put16(out, used ? 1 : 0);
        if (used) {
            put16(out, 0);
            put_name(out, timbre, 9);
            out.push_back(0);
            put16(out, 0);
        }
        put_name(out, "Volume " + std::to_string(voice), 15);
        put16(out, 1);
        put16(out, 0);
        put_float(out, 1.0f);
        put_name(out, "Pitch " + std::to_string(voice), 15);
        put16(out, 1);
        put16(out, 0);
        put_float(out, 1.0f);
    }
    return out;
}

// An AdLib instrument bank of one melodic instrument named `name`: a sine on the
// carrier at full level, sustained, the modulator muted.
inline std::vector<std::uint8_t> make_bnk(const std::string& name) {
    std::vector<std::uint8_t> out{1, 0, 'A', 'D', 'L', 'I', 'B', '-'};
    put16(out, 1);  // used
    put16(out, 1);  // total
    put32(out, 28);
    put32(out, 28 + 12);
    out.resize(28, 0);
    put16(out, 0);
    out.push_back(1);
    put_name(out, name, 9);
    out.push_back(0);  // melodic
    out.push_back(0);  // voice
    // Operator parameters: KSL, multiple, feedback, attack, sustain level, sustaining,
    // decay, release, total level, AM, vibrato, KSR, connection.
    const std::uint8_t modulator[13] = {0, 1, 0, 15, 0, 1, 0, 15, 63, 0, 0, 0, 1};
    const std::uint8_t carrier[13] = {0, 1, 0, 15, 0, 1, 0, 15, 0, 0, 0, 0, 1};
    out.insert(out.end(), modulator, modulator + 13);
    out.insert(out.end(), carrier, carrier + 13);
    out.push_back(0);  // sine waves
    out.push_back(0);
    return out;
}

}  // namespace fixtures
