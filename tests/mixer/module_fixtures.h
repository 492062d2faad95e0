// Tracker modules written here for the tests: small ProTracker MODs whose notes
// and samples the test chooses, so what they should sound like is known.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

namespace fixtures {

// One cell of a MOD pattern: a note as an Amiga period (0: none), the sample
// (1-31, 0: none) and an effect with its parameter.
struct ModCell {
    int period = 0;
    int sample = 0;
    int effect = 0;
    int param = 0;
};

// A MOD's pattern: 64 rows of 4 channels.
struct ModPattern {
    ModCell cells[64][4];
};

// A sample of a MOD: signed 8-bit data, looped from `loop_start` over `loop_len`
// bytes (0: not looped). Lengths are even.
struct ModSample {
    std::string name;
    std::vector<std::int8_t> data;
    std::size_t loop_start = 0;
    std::size_t loop_len = 0;
    int volume = 64;
};

// The period of ProTracker's C-2, the note whose sample plays at 8287 Hz (PAL).
constexpr int k_period_c2 = 428;
// The rate a MOD sample plays at for `period` (the PAL Amiga's clock).
inline double mod_sample_rate(int period) { return 3546895.0 / period; }

// A looped sample of `cycles_len` bytes holding one cycle of a sine at `amplitude`
// (of 127).
inline ModSample sine_sample(std::size_t cycle_len, int amplitude = 100) {
    ModSample s;
    s.name = "sine";
    for (std::size_t i = 0; i < cycle_len; ++i)
        s.data.push_back(static_cast<std::int8_t>(
            std::lround(amplitude * std::sin(2.0 * std::numbers::pi * static_cast<double>(i) /
                                             static_cast<double>(cycle_len)))));
    s.loop_start = 0;
    s.loop_len = cycle_len;
    return s;
}

// A 4-channel ("M.K.") MOD of `patterns` played in `orders`, with `samples`
// (up to 31; the rest empty).
inline std::vector<std::uint8_t> make_mod(const std::string& title,
                                          const std::vector<ModSample>& samples,
                                          const std::vector<ModPattern>& patterns,
                                          const std::vector<int>& orders) {
    std::vector<std::uint8_t> out(1084, 0);
    auto put16 = [&](std::size_t at, std::size_t v) {
        out[at] = static_cast<std::uint8_t>(v >> 8);
        out[at + 1] = static_cast<std::uint8_t>(v);
    };
    for (std::size_t i = 0; i < title.size() && i < 20; ++i)
        out[i] = static_cast<std::uint8_t>(title[i]);
    for (std::size_t s = 0; s < samples.size() && s < 31; ++s) {
        const std::size_t at = 20 + s * 30;
        const ModSample& sample = samples[s];
        for (std::size_t i = 0; i < sample.name.size() && i < 22; ++i)
            out[at + i] = static_cast<std::uint8_t>(sample.name[i]);
        put16(at + 22, sample.data.size() / 2);
        out[at + 25] = static_cast<std::uint8_t>(sample.volume);
        put16(at + 26, sample.loop_start / 2);
        put16(at + 28, sample.loop_len > 0 ? sample.loop_len / 2 : 1);
    }
    out[950] = static_cast<std::uint8_t>(orders.size());
    out[951] = 127;
    for (std::size_t i = 0; i < orders.size() && i < 128; ++i)
        out[952 + i] = static_cast<std::uint8_t>(orders[i]);
    out[1080] = 'M';
    out[1081] = '.';
    out[1082] = 'K';
    out[1083] = '.';
    for (const ModPattern& p : patterns) {
        for (const auto& row : p.cells) {
            for (const ModCell& c : row) {
                out.push_back(
                    static_cast<std::uint8_t>((c.sample & 0xF0) | ((c.period >> 8) & 0x0F)));
                out.push_back(static_cast<std::uint8_t>(c.period & 0xFF));
                out.push_back(
                    static_cast<std::uint8_t>(((c.sample & 0x0F) << 4) | (c.effect & 0x0F)));
                out.push_back(static_cast<std::uint8_t>(c.param));
            }
        }
    }
    for (const ModSample& s : samples)
        for (std::int8_t v : s.data) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// A MOD of one pattern: a sine of `cycle_len` bytes a cycle held at C-2 from the
// first row; the pattern is `rows` rows long (a pattern break ends it early). At
// the default speed (6 ticks of 125 BPM: 0.02 s a row) it lasts rows * 0.12 s.
inline std::vector<std::uint8_t> make_tone_mod(int rows = 16, std::size_t cycle_len = 32,
                                               const std::string& title = "tone") {
    ModPattern p{};
    p.cells[0][0] = {k_period_c2, 1, 0, 0};
    if (rows < 64) p.cells[rows - 1][1] = {0, 0, 0xD, 0};
    return make_mod(title, {sine_sample(cycle_len)}, {p}, {0});
}

// A Composer 669 module: one pattern of `rows` rows with a looped sine of
// `cycle_len` bytes held from the first row. Its 108-byte message is three lines
// of 36 characters (padded with spaces), the first of which is its title.
inline std::vector<std::uint8_t> make_669(const std::string& message, int rows = 16,
                                          std::size_t cycle_len = 32) {
    std::vector<std::uint8_t> out(0x1F1, 0);
    out[0] = 'i';
    out[1] = 'f';
    for (std::size_t i = 0; i < 108; ++i)
        out[2 + i] = static_cast<std::uint8_t>(i < message.size() ? message[i] : ' ');
    out[110] = 1;  // samples
    out[111] = 1;  // patterns
    out[112] = 0;  // the order the song loops to
    for (std::size_t i = 0; i < 128; ++i) {
        out[0x71 + i] = 0xFF;  // orders: the end
        out[0xF1 + i] = 4;     // tempo
        out[0x171 + i] = 63;   // the last row of each pattern
    }
    out[0x71] = 0;
    out[0x171] = static_cast<std::uint8_t>(rows - 1);
    // The sample: a 13-byte name, then length, loop start and loop end (32 bits).
    std::vector<std::uint8_t> header(25, 0);
    const char name[] = "sine.smp";
    std::copy(name, name + 8, header.begin());
    auto put32 = [&](std::size_t at, std::size_t v) {
        for (int b = 0; b < 4; ++b) header[at + b] = static_cast<std::uint8_t>(v >> (8 * b));
    };
    put32(13, cycle_len);
    put32(17, 0);
    put32(21, cycle_len);
    out.insert(out.end(), header.begin(), header.end());
    // 64 rows of 8 channels, 3 bytes a cell: empty but for the note on row 0.
    std::vector<std::uint8_t> pattern(64 * 8 * 3);
    for (std::size_t cell = 0; cell < 64 * 8; ++cell) {
        pattern[cell * 3] = 0xFF;
        pattern[cell * 3 + 2] = 0xFF;
    }
    constexpr int k_note = 36, k_volume = 15;
    pattern[0] = k_note * 4;
    pattern[1] = k_volume;
    out.insert(out.end(), pattern.begin(), pattern.end());
    for (std::int8_t v : sine_sample(cycle_len).data)
        out.push_back(static_cast<std::uint8_t>(v + 128));  // unsigned samples
    return out;
}

}  // namespace fixtures
