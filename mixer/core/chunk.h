// A loaded sound effect (see the thread contract in mixer.h for who owns it).
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

namespace tavrel {

// A loaded sound effect, already in the output's rate and channel layout. Made
// and freed on the caller's side; the audio thread only reads it while it plays.
struct Chunk {
    std::vector<float> samples;  // frames * output channels, interleaved
    std::size_t frames = 0;
    std::atomic<float> volume{1.0f};  // its own volume, 0 to 1; set by callers
};

}  // namespace tavrel
