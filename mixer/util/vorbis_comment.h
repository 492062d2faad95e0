// The Vorbis comments ("KEY=value" strings) at the start of an Ogg Vorbis, Ogg Opus
// or FLAC file, and the loop section games declare in them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrel {

// The comments of the file whose first `size` bytes are `data`: those of the first
// logical stream of an Ogg file (its second packet, Vorbis or Opus) or of a FLAC
// file's VORBIS_COMMENT block. Empty when there are none, or when they do not lie
// whole within the bytes. `opus` tells whether the Ogg stream is Opus. Every length
// and offset is checked; the work is linear in `size`.
std::vector<std::string> read_vorbis_comments(const std::uint8_t* data, std::size_t size,
                                              bool* opus = nullptr);

// A loop section: frames [start, end) of the file.
struct LoopSection {
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// The loop the comments declare with LOOPSTART and LOOPLENGTH or LOOPEND (names in
// any case; values in frames, decimal digits only; LOOPLENGTH wins over LOOPEND,
// whose frame is the first after the loop), for a file of `frames` frames: an end
// past the file is clamped to it. False when there is no loop, or the values make
// none (not numbers, a length of 0, an end not after the start, a start at or past
// the file's end).
bool find_loop(const std::vector<std::string>& comments, std::int64_t frames, LoopSection& loop);

}  // namespace tavrel
