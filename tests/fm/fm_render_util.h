// Rendering helpers for the FM player tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "fm/fm_music.h"
#include "fm_fixtures.h"
#include "signal_analysis.h"

namespace fm_render {

using fm_fixtures::Bytes;
using tavrel::fm::Bank;

constexpr int rate = 44100;

// RMS below which a stretch counts as silent: -60 dBFS. A released voice leaves the
// chip's output a bit or two away from zero.
constexpr double silent = 1e-3;

// Pitch of key k in a bank voice with offset 0 and a x1 carrier: OP2 banks sound
// an octave above standard MIDI pitch.
inline double key_hz(double key) { return 440.0 * std::exp2((key + 12 - 69) / 12.0); }

inline std::shared_ptr<const Bank> bank_from(const Bytes& b) {
    auto bank = tavrel::fm::load_op2_bank(b.data(), b.size());
    EXPECT_NE(bank, nullptr);
    return bank;
}

// Every record a held sine; records may be replaced.
inline std::shared_ptr<const Bank> sine_bank(
    const std::vector<std::pair<int, fm_fixtures::Op2Record>>& overrides = {}) {
    return bank_from(fm_fixtures::op2_bank(fm_fixtures::Op2Record{}, overrides));
}

// Reads up to `frames` frames of one pass.
inline std::vector<float> read(tavrel::MusicStream& s, std::size_t frames) {
    std::vector<float> out(2 * frames);
    const std::size_t n = s.read(out.data(), frames);
    out.resize(2 * n);
    return out;
}

// The whole play read in pieces of uneven sizes (1 frame to more than a block), to
// the end: a stream's output must not depend on how its reads are split.
inline std::vector<float> read_in_uneven_pieces(tavrel::MusicStream& s) {
    std::vector<float> joined;
    const std::size_t sizes[] = {1, 7, 333, 4096, 100, 2};
    for (std::size_t i = 0;; ++i) {
        const std::size_t want = sizes[i % 6];
        std::vector<float> buf(2 * want);
        const std::size_t got = s.read(buf.data(), want);
        joined.insert(joined.end(), buf.begin(), buf.begin() + 2 * got);
        if (got < want) return joined;
    }
}

inline std::vector<float> render(const Bytes& midi, std::shared_ptr<const Bank> bank,
                                 std::size_t frames, const tavrel::fm::Settings& settings = {}) {
    auto stream = tavrel::fm::open_midi(midi.data(), midi.size(), std::move(bank), rate, settings);
    EXPECT_NE(stream, nullptr);
    if (!stream) return {};
    return read(*stream, frames);
}

// A one-track song at 96 PPQN, 120 bpm (one tick = 229.6875 frames), ending at
// `end_tick` after the events in `t`.
inline Bytes song(fm_fixtures::Track t, std::uint32_t end_delta) {
    t.end(end_delta);
    return fm_fixtures::smf(0, 96, {t});
}

inline std::size_t frames_at(double seconds) { return static_cast<std::size_t>(seconds * rate); }

// Spectrum of the left channel over [from, from + 16384) frames.
inline fm_analysis::Spectrum spectrum(const std::vector<float>& pcm, double from_seconds,
                                      std::size_t n = 16384, int side = 0) {
    const std::size_t from = frames_at(from_seconds);
    return fm_analysis::Spectrum(fm_analysis::channel(pcm, side, from, from + n), rate);
}

inline double level(const std::vector<float>& pcm, double from, double to, int side = 0) {
    return fm_analysis::rms(fm_analysis::channel(pcm, side, frames_at(from), frames_at(to)));
}

}  // namespace fm_render
