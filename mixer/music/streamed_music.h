// Music decoded while it plays: libsndfile (WAV, Ogg Vorbis, FLAC, ...) on a
// decoder thread owned by the stream, converted by libsoxr to the output rate and
// handed to the audio thread through a lock-free single-producer/single-consumer
// ring.
#pragma once

#include <cstddef>
#include <memory>

#include "sources/music_stream.h"
#include "sources/sound_source.h"
#include "sources/timing.h"

namespace tavrel {

// Opens `source` as sampled music producing stereo at `rate` Hz. The first
// stretch is decoded here, on the caller's thread, so playing starts at once and a
// rewind starts from it at once; the rest is decoded on the stream's thread.
// The ring holds half a second, and at least twice `device_frames` (the most one
// read of the audio device asks for) so the decoder refills it as it drains.
// seek() is exact to the output frame and waits for the decoder to fill the ring
// from there; past the end the play is over. type() follows the container (WAV and
// the other PCM containers: wav); tags() are the file's title, artist, album and
// copyright as libsndfile reads them.
// An Ogg or FLAC file whose comments give a loop section (LOOPSTART with
// LOOPLENGTH or LOOPEND, in frames of the file; Opus's at 48 kHz) plays from the
// top to the section's end, round the section again for each further loop (for
// ever with -1), and on to the file's end after the last: sample-exact, the joint
// made before the rate converter. Tags that make no section are ignored.
// nullptr with the reason set for unknown, damaged or empty data.
std::unique_ptr<MusicStream> open_streamed_music(std::unique_ptr<ByteSource> source, int rate,
                                                 Timing timing, std::size_t device_frames = 0);

}  // namespace tavrel
