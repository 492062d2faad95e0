// The tail of cut sounds, the audio thread's (see the thread contract in mixer.h).
#pragma once

#include <cstddef>
#include <vector>

namespace tavrel {

// Cut sounds play out here: a ring one ramp long into which a cut voice (or piece
// of music) mixes its next few milliseconds, already ramped down, so the cut
// frees its source at once and still ends without a click.
class Tail {
  public:
    Tail(int out_channels, std::size_t ramp);

    std::size_t ramp() const { return m_ramp; }
    // Adds `frames` (at most one ramp) frames of `src` from the next output frame on.
    void add(const float* src, std::size_t frames);
    // Mixes the next `frames` output frames into `acc` and clears them in the ring.
    void mix(float* acc, std::size_t frames);

  private:
    const std::size_t m_out_channels;
    const std::size_t m_ramp;
    std::vector<float> m_ring;
    std::size_t m_pos = 0;      // slot of the next output frame
    std::size_t m_pending = 0;  // frames from there on that hold sound
};

}  // namespace tavrel
