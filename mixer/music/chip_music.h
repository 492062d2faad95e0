// Chip music (SPC, NSF, VGM, GBS, ...) through libgme, each stream with a worker
// thread that restarts its spare emulator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sources/music_stream.h"
#include "sources/timing.h"

namespace tavrel {

// Chip music (SPC, NSF, VGM, GBS, ...) rendered by libgme at `rate` Hz; nullptr
// with the reason set when libgme does not know or cannot load the data, or it has
// no track `track` (from 0). `playlist`, when not empty, is the file's .m3u: its
// tracks, in its order, with its names and lengths (one that does not read is left
// aside). A play of n passes lasts n times the piece's play
// length and its closing fade; played for ever it never ends. `timing` as for
// streamed music: in realtime timing a pass whose restart is late begins with
// silence, in offline timing read() waits for it. seek() is exact to the emulator's
// frame (up to 30 minutes in); past the first pass the play is over. A pass that
// another follows lasts at least k_min_chip_pass_ms: a shorter one (a tiny tagged
// length, or libgme ending the track at once) is followed by silence up to it, so
// the emulators are never restarted at the pace of the output.
constexpr int k_min_chip_pass_ms = 500;
std::unique_ptr<MusicStream> open_chip_music(const std::uint8_t* data, std::size_t size, int rate,
                                             Timing timing = Timing::offline, int track = 0,
                                             const std::vector<std::uint8_t>& playlist = {});

// True when `size` bytes from `start` (at least 4 needed) begin like a chip music
// file libgme knows.
bool looks_like_chip_music(const std::uint8_t* start, std::size_t size);

// The chip music systems that play ("Super Nintendo", "Nintendo NES", ...), in
// libgme's order, without duplicates.
std::vector<std::string> chip_music_systems();

}  // namespace tavrel
