// Loudness of music as the library renders it (EBU R128 integrated loudness,
// through libebur128), and an AdLib capture made from a MIDI song, so that the FM
// player and libadplug's players can be heard on the same music. Shared by the
// levels test and bench/loudness.
#pragma once

#include <adplug/opl.h>
#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "adlib_fixtures.h"
#include "fm/midi_song.h"
#include "fm/op2_bank.h"
#include "fm/opl_driver.h"
#include "sources/music_stream.h"

namespace loudness {

struct Level {
    double lufs = -HUGE_VAL;  // integrated loudness, LUFS
    double peak = 0.0;        // sample peak, full scale 1
    double limited = 0.0;     // fraction of frames an output limiter engaged on
    std::size_t frames = 0;   // frames measured
};

// Plays `stream` once from the top (at most `most` frames) and measures it.
inline Level measure(tavrel::MusicStream& stream, int rate, std::size_t most) {
    Level level;
    ebur128_state* state = ebur128_init(2, static_cast<unsigned long>(rate),
                                        EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK);
    if (!state) return level;
    const std::uint64_t limited_before = stream.work().limited;
    stream.start(1);
    std::vector<float> buf(2 * 4096);
    while (level.frames < most) {
        const std::size_t want = std::min<std::size_t>(4096, most - level.frames);
        const std::size_t got = stream.read(buf.data(), want);
        ebur128_add_frames_float(state, buf.data(), got);
        level.frames += got;
        if (got < want) break;
    }
    double lufs = -HUGE_VAL;
    if (ebur128_loudness_global(state, &lufs) == EBUR128_SUCCESS) level.lufs = lufs;
    for (unsigned side = 0; side < 2; ++side) {
        double peak = 0;
        if (ebur128_sample_peak(state, side, &peak) == EBUR128_SUCCESS)
            level.peak = std::max(level.peak, peak);
    }
    ebur128_destroy(&state);
    if (level.frames > 0)
        level.limited =
            static_cast<double>(stream.work().limited - limited_before) / double(level.frames);
    return level;
}

// The register writes the FM player's driver makes for a MIDI song in AdLib mode
// (nine voices of an OPL2), with the waits between them, as a DOSBox capture: the
// song's events to its end, then every note released and a second to ring out.
// Empty for data that is not MIDI.
inline std::vector<std::uint8_t> dro_of_midi(const std::vector<std::uint8_t>& midi,
                                             const tavrel::fm::Bank& bank) {
    auto song = tavrel::fm::parse_midi(midi.data(), midi.size(), 1000);  // timed in ms
    if (!song) return {};
    struct Recorder final : Copl {
        std::vector<fixtures::OplStep>* steps = nullptr;
        void write(int reg, int val) override {
            // The OPL3's own registers stay at their OPL2 defaults in AdLib mode.
            if (reg < 0x100)
                steps->push_back({static_cast<std::uint8_t>(reg), static_cast<std::uint8_t>(val)});
        }
        void init() override {}
    };
    std::vector<fixtures::OplStep> steps;
    Recorder chip;
    chip.steps = &steps;
    tavrel::fm::Settings settings;
    settings.adlib_mode = true;
    tavrel::fm::OplDriver driver(chip, bank, settings);
    std::uint64_t at = 0;
    auto wait_until = [&](std::uint64_t ms) {
        if (ms > at) steps.push_back({0, 0, static_cast<int>(ms - at)});
        at = std::max(at, ms);
    };
    for (const tavrel::fm::MidiEvent& e : song->events) {
        wait_until(e.frame);
        driver.handle(e);
    }
    wait_until(song->end_frame);
    driver.release_all();
    wait_until(song->end_frame + 1000);
    return fixtures::make_dro(steps);
}

}  // namespace loudness
