// Small sound files and measurements for the mixer tests. Every file is made here,
// in a temporary folder, so no binary lives in the repository.
#pragma once

#include <sndfile.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace fixtures {

// A folder that exists for the life of the object.
class TempDir {
  public:
    TempDir() {
        std::string templ =
            (std::filesystem::temp_directory_path() / "tavrel-mixer-XXXXXX").string();
        if (!mkdtemp(templ.data())) std::abort();
        m_path = templ;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    std::string file(const std::string& name) const { return (m_path / name).string(); }

  private:
    std::filesystem::path m_path;
};

// `seconds` of a sine at `hz`, peak `amp`, as interleaved frames with every channel
// equal.
inline std::vector<float> sine(double hz, double seconds, int rate, int channels = 1,
                               double amp = 0.5) {
    std::size_t frames = static_cast<std::size_t>(seconds * rate + 0.5);
    std::vector<float> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        float v = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * hz * i / rate));
        for (int c = 0; c < channels; ++c) out[i * channels + c] = v;
    }
    return out;
}

// A constant level, `frames` long.
inline std::vector<float> level(float value, std::size_t frames, int channels) {
    return std::vector<float>(frames * channels, value);
}

// Writes `samples` (interleaved) with libsndfile; format e.g. SF_FORMAT_WAV |
// SF_FORMAT_FLOAT or SF_FORMAT_OGG | SF_FORMAT_VORBIS.
inline bool write_sound(const std::string& path, int format, int rate, int channels,
                        const std::vector<float>& samples) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    sf_count_t frames = static_cast<sf_count_t>(samples.size() / channels);
    bool ok = sf_writef_float(f, samples.data(), frames) == frames;
    return sf_close(f) == 0 && ok;
}

inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::string& path, const std::vector<std::uint8_t>& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

// Root mean square of channel `channel` of interleaved frames [from, to).
inline double rms(const std::vector<float>& buf, int channels, std::size_t from, std::size_t to,
                  int channel = 0) {
    double sum = 0.0;
    to = std::min(to, buf.size() / channels);
    if (to <= from) return 0.0;
    for (std::size_t i = from; i < to; ++i) {
        double v = buf[i * channels + channel];
        sum += v * v;
    }
    return std::sqrt(sum / static_cast<double>(to - from));
}

// Largest jump between neighbouring frames of one channel in [from, to): a click
// shows up as a jump far above what the signal's own slope allows.
inline double max_step(const std::vector<float>& buf, int channels, std::size_t from,
                       std::size_t to, int channel = 0) {
    double worst = 0.0;
    to = std::min(to, buf.size() / channels);
    for (std::size_t i = from + 1; i < to; ++i)
        worst = std::max(worst, std::abs(static_cast<double>(buf[i * channels + channel]) -
                                         buf[(i - 1) * channels + channel]));
    return worst;
}

// A minimal SPC file: voice 0 keyed on from the file's DSP registers plays a looping
// 32-sample BRR square (1000 Hz at pitch $1000) for ever; the CPU spins on BRA.
// `seconds` and `fade_ms` fill the ID666 text tag's play length and fade fields
// (empty: zero, no length).
inline std::vector<std::uint8_t> make_spc(const std::string& seconds = "",
                                          const std::string& fade_ms = "") {
    std::vector<std::uint8_t> f(0x10200, 0);
    const std::string sig = "SNES-SPC700 Sound File Data v0.30";
    std::copy(sig.begin(), sig.end(), f.begin());
    f[0x21] = 26;
    f[0x22] = 26;
    f[0x23] = 26;  // tag present
    f[0x24] = 30;
    f[0x25] = 0x00;  // PC = $0200
    f[0x26] = 0x02;
    f[0x2B] = 0xEF;  // SP
    const std::string title = "mixer test tone";
    std::copy(title.begin(), title.end(), f.begin() + 0x2E);
    std::copy(seconds.begin(), seconds.end(), f.begin() + 0xA9);
    std::copy(fade_ms.begin(), fade_ms.end(), f.begin() + 0xAC);

    auto ram = [&](int addr) -> std::uint8_t& { return f[0x100 + addr]; };
    ram(0xF0) = 0x0A;    // TEST
    ram(0xF1) = 0x00;    // no timers, no IPL ROM
    ram(0x0200) = 0x2F;  // BRA -2: spin for ever
    ram(0x0201) = 0xFE;
    // Sample directory at $0300: entry 0 starts and loops at $0400.
    ram(0x0300) = 0x00;
    ram(0x0301) = 0x04;
    ram(0x0302) = 0x00;
    ram(0x0303) = 0x04;
    // Two BRR blocks, range 12, filter 0: 16 x +7, then 16 x -7 with END+LOOP.
    ram(0x0400) = 0xC0;
    for (int i = 1; i <= 8; ++i) ram(0x0400 + i) = 0x77;
    ram(0x0409) = 0xC3;
    for (int i = 1; i <= 8; ++i) ram(0x0409 + i) = 0x99;
    for (int i = 0; i < 64; ++i) f[0x101C0 + i] = ram(0xFFC0 + i);

    auto dsp = [&](int reg) -> std::uint8_t& { return f[0x10100 + reg]; };
    dsp(0x00) = 0x40;  // VOLL
    dsp(0x01) = 0x40;  // VOLR
    dsp(0x02) = 0x00;  // PITCH $1000
    dsp(0x03) = 0x10;
    dsp(0x04) = 0x00;  // SRCN
    dsp(0x05) = 0x00;  // GAIN mode
    dsp(0x07) = 0x7F;  // direct gain, full
    dsp(0x0C) = 0x40;  // MVOLL
    dsp(0x1C) = 0x40;  // MVOLR
    dsp(0x4C) = 0x01;  // KON voice 0
    dsp(0x5D) = 0x03;  // DIR
    dsp(0x6C) = 0x20;  // FLG: echo writes off, no reset, no mute
    dsp(0x6D) = 0xFF;  // ESA
    dsp(0x7D) = 0x00;  // EDL
    return f;
}

// An OP2 ("#OPL_II#") instrument bank: every instrument the same plain two-operator
// organ-like voice (additive, loud carrier and modulator, sustained).
inline std::vector<std::uint8_t> make_op2_bank() {
    std::vector<std::uint8_t> f(8 + 175 * 36 + 175 * 32, 0);
    const std::string sig = "#OPL_II#";
    std::copy(sig.begin(), sig.end(), f.begin());
    for (int i = 0; i < 175; ++i) {
        std::uint8_t* r = f.data() + 8 + 36 * i;
        r[2] = 128;  // no fine tune
        const std::uint8_t voice[16] = {0x21, 0xF2, 0x04, 0x00, 0x00, 0x10, 0x01, 0x21,
                                        0xF2, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
        std::copy(voice, voice + 16, r + 4);
        const std::string name = "test voice";
        std::copy(name.begin(), name.end(), f.begin() + 6308 + 32 * i);
    }
    return f;
}

// An NSF of `songs` songs: song n (from 0) holds a square wave on the first pulse
// channel of period 0xFE >> n (about 438 Hz, 874 Hz, 1.75 kHz...) for ever. The
// file's name field holds `title`.
inline std::vector<std::uint8_t> make_nsf(int songs, const std::string& title = "") {
    std::vector<std::uint8_t> f(128, 0);
    const char magic[] = {'N', 'E', 'S', 'M', 0x1A, 1};
    std::copy(magic, magic + 6, f.begin());
    f[6] = static_cast<std::uint8_t>(songs);
    f[7] = 1;                    // the first song first
    f[8] = 0x00, f[9] = 0x80;    // load at $8000
    f[10] = 0x00, f[11] = 0x80;  // init at $8000
    f[12] = 0x1F, f[13] = 0x80;  // play at $801F: RTS
    std::copy(title.begin(), title.begin() + std::min<std::size_t>(title.size(), 31),
              f.begin() + 0x0E);
    f[0x6E] = 0x1A, f[0x6F] = 0x41;  // 16666 us a frame (NTSC)
    const std::uint8_t code[] = {
        0xAA,              // TAX            the song
        0xA9, 0xFE,        // LDA #$FE
        0xE0, 0x00,        // CPX #0
        0xF0, 0x05,        // BEQ +5
        0x4A,              // LSR A
        0xCA,              // DEX
        0x4C, 0x03, 0x80,  // JMP $8003
        0x8D, 0x02, 0x40,  // STA $4002      period, low byte
        0xA9, 0x01,        // LDA #1
        0x8D, 0x15, 0x40,  // STA $4015      pulse 1 on
        0xA9, 0xBF,        // LDA #$BF
        0x8D, 0x00, 0x40,  // STA $4000      duty 50%, held, volume 15
        0xA9, 0x08,        // LDA #8
        0x8D, 0x03, 0x40,  // STA $4003      period, high bits; start
        0x60,              // RTS
        0x60,              // RTS (play)
    };
    f.resize(128 + sizeof code);
    for (std::size_t i = 0; i < sizeof code; ++i) f[128 + i] = code[i];
    return f;
}

// A format 0 Standard MIDI File: program 0, A4 held for one second at 120 bpm
// (480 ticks per quarter), then the end of the track.
inline std::vector<std::uint8_t> make_smf() {
    const std::vector<std::uint8_t> track = {0x00, 0xC0, 0x00,          // program 0
                                             0x00, 0x90, 69,   100,     // note on
                                             0x87, 0x40, 0x80, 69,  0,  // 960 ticks later: note off
                                             0x00, 0xFF, 0x2F, 0x00};   // end of track
    const std::uint8_t header[22] = {
        'M', 'T',  'h',  'd', 0,   0,   0,   6, 0, 0, 0,
        1,   0x01, 0xE0, 'M', 'T', 'r', 'k', 0, 0, 0, static_cast<std::uint8_t>(track.size())};
    std::vector<std::uint8_t> f(sizeof header + track.size());
    std::copy(header, header + sizeof header, f.begin());
    std::copy(track.begin(), track.end(), f.begin() + sizeof header);
    return f;
}

// A format 0 Standard MIDI File of one track, `track` (events and end of track),
// at 480 ticks per quarter note.
inline std::vector<std::uint8_t> smf_of(const std::vector<std::uint8_t>& track) {
    std::vector<std::uint8_t> f(22 + track.size());
    const std::uint8_t header[22] = {'M', 'T',  'h',  'd', 0,   0,   0,   6, 0, 0, 0,
                                     1,   0x01, 0xE0, 'M', 'T', 'r', 'k', 0, 0, 0, 0};
    std::copy(header, header + 22, f.begin());
    f[20] = static_cast<std::uint8_t>(track.size() >> 8);
    f[21] = static_cast<std::uint8_t>(track.size());
    std::copy(track.begin(), track.end(), f.begin() + 22);
    return f;
}

// Sets the total of frames in a FLAC file's STREAMINFO, as written by libsndfile.
// After "fLaC" and the block's header come 10 bytes of block and frame sizes, then
// 20 bits of rate, 3 of channels, 5 of sample size and 36 of total frames.
inline void set_flac_total(std::vector<std::uint8_t>& flac, std::uint64_t total) {
    flac[21] = static_cast<std::uint8_t>((flac[21] & 0xF0) | ((total >> 32) & 0x0F));
    for (int i = 0; i < 4; ++i) flac[22 + i] = static_cast<std::uint8_t>(total >> (24 - 8 * i));
}

// 43 bytes that declare some 108 days: the slowest tempo, and a note held for the
// longest delta time a MIDI file can give.
inline std::vector<std::uint8_t> make_months_long_smf() {
    return smf_of({0x00, 0xFF, 0x51, 0x03, 0xFF, 0xFF, 0xFF,  // 16.8 s a quarter
                   0x00, 0x90, 69,   100,                     // note on
                   0xFF, 0xFF, 0xFF, 0x7F, 69,   0,  // 2^28 - 1 ticks later: off (running status)
                   0x00, 0xFF, 0x2F, 0x00});
}

}  // namespace fixtures
