// The emulated OPL3 chips the FM player renders with.
#pragma once

#include <memory>

#include "fm_music.h"

class Copl;

namespace tavrel::fm {

// What the chips' 16-bit samples are multiplied by for output (full scale 1): 6 dB
// above the chip's own scale. One voice at full level then peaks at -12 dBFS, and
// General MIDI songs sit at about -20 LUFS, beside the other music the library
// plays, with the limiter after it engaged on under 0.1 % of their frames
// (bench/loudness). Both the FM player and AdLib music use it.
constexpr float k_output_gain = 2.0f / 32768.0f;

// A freshly reset chip of `emulator` giving interleaved 16-bit stereo at `rate` Hz.
// Both emulators sound a note at the same level.
std::unique_ptr<Copl> make_chip(Emulator emulator, int rate);

}  // namespace tavrel::fm
