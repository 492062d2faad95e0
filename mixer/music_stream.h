// A decoded piece of music as the mixer pulls it, one buffer at a time.
#pragma once

#include <cstddef>

namespace tavrel {

// One music source: chip music, a streamed file or the FM MIDI player.
//
// Every stream produces interleaved stereo float frames (left, right; full scale
// is +-1.0) at the sample rate it was opened with. read() and rewind() run on the
// audio thread under the mixer's lock: they must not allocate, touch files, log or
// wait (a mixer rendering offline lets streamed music wait for its decoder).
// Anything slow belongs in the function that opens the stream, which runs on the
// caller's thread, or on a thread the stream owns.
//
// The mixer, not the stream, decides how often a piece plays: a stream reports the
// end of one pass by returning fewer frames than asked, and the mixer either stops
// or calls rewind() and reads on.
class MusicStream {
  public:
    virtual ~MusicStream() = default;

    // Writes up to `frames` stereo frames to `out` (2 * frames floats) and returns
    // how many it wrote. Fewer than `frames` means this pass has ended.
    virtual std::size_t read(float* out, std::size_t frames) = 0;

    // Starts the next pass. A stream with a loop region of its own (MIDI loop
    // markers) starts later passes at the loop start.
    virtual void rewind() = 0;

    // Back to the very beginning, for a new play of a piece played before. Only
    // streams whose rewind() goes elsewhere (a loop start) need to override it.
    virtual void replay() { rewind(); }
};

}  // namespace tavrel
