// Tracker modules (MOD, XM, S3M, IT, MPTM, 669, MTM, STM, ULT and the other formats
// libopenmpt reads), rendered by libopenmpt at the output rate on a decoder thread
// owned by the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "sources/music_stream.h"
#include "sources/timing.h"

namespace tavrel {

// Subsong `track` (from 0) of a module, stereo at `rate` Hz. Passes are the
// module's own: a play of n passes goes round the module's loop n - 1 times (from
// where the module's end jumps back to, the top for most) and played for ever it
// goes round without end; libopenmpt carries the notes across, so there is no gap.
// A play of one pass lasts exactly libopenmpt's duration of the subsong and ends
// with a short ramp; a longer one ends with libopenmpt's own short fade, and its
// length is not known in advance. seek() renders from the top to the output frame
// (up to 30 minutes in), so it lands exactly where a play from the top would be;
// past the first pass the play is over. start() and seek() wait until the decoder
// has filled the ring from there. tags() are the title, the artist and, as the
// copyright, the module's message. nullptr with the reason set for data libopenmpt
// does not take, a subsong that is not there, or a module that can make no sound:
// one without samples, or whose subsong plays none but silent ones (looked for up
// to its first sound, at most two minutes in, when it opens).
std::unique_ptr<MusicStream> open_module_music(const std::uint8_t* data, std::size_t size, int rate,
                                               Timing timing, std::size_t device_frames = 0,
                                               int track = 0);

// The bytes of a file's start that looks_like_module() wants to see (fewer are
// fine for a file that is shorter).
std::size_t module_probe_bytes();

// True when the `size` bytes at `start` (the start of data of `file_size` bytes)
// are, by their content, a module libopenmpt reads.
bool looks_like_module(const std::uint8_t* start, std::size_t size, std::uint64_t file_size);

}  // namespace tavrel
