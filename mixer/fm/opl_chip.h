// The emulated OPL3 chips the FM player renders with.
#pragma once

#include <memory>

#include "fm_music.h"

class Copl;

namespace tavrel::fm {

// A freshly reset chip of `emulator` giving interleaved 16-bit stereo at `rate` Hz.
// Both emulators sound a note at the same level.
std::unique_ptr<Copl> make_chip(Emulator emulator, int rate);

}  // namespace tavrel::fm
