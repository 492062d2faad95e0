// Takes the DC off an emulated OPL's output, as a sound card's output coupling
// does: waveforms 1 to 3 are rectified sines, so every note on them carries a mean
// that would eat headroom, drive the limiter and step where notes start and stop.
// A first-order high-pass at 5 Hz: 0.26 dB down at 20 Hz, flat above. Its state
// is a running mean per side; a chip that is silent (exactly zero) from the start
// leaves it at zero, so a play starts settled and renders the same samples
// whether it starts at the top or is restarted on a silent chip.
// Allocation-free, for the audio thread and the decoder threads alike.
#pragma once

#include <cmath>
#include <cstddef>

namespace tavrel::fm {

class DcBlocker {
  public:
    static constexpr double k_corner_hz = 5.0;

    explicit DcBlocker(int rate)
        : m_coefficient(
              1.0 - std::exp(-2.0 * 3.14159265358979323846 * k_corner_hz / (rate > 0 ? rate : 1))) {
    }

    void reset() { m_mean[0] = m_mean[1] = 0.0; }

    // Filters `frames` interleaved stereo frames in place.
    void process(float* pcm, std::size_t frames) {
        double left = m_mean[0], right = m_mean[1];
        const double c = m_coefficient;
        for (std::size_t i = 0; i < frames; ++i) {
            left = settle(left + c * (pcm[2 * i] - left));
            right = settle(right + c * (pcm[2 * i + 1] - right));
            pcm[2 * i] = static_cast<float>(pcm[2 * i] - left);
            pcm[2 * i + 1] = static_cast<float>(pcm[2 * i + 1] - right);
        }
        m_mean[0] = left;
        m_mean[1] = right;
    }

  private:
    // A mean decayed below anything audible is zero: after silence the state is
    // exactly the settled one again instead of lingering in slow denormals. Done
    // sample by sample, so the output does not depend on how reads are split.
    static double settle(double mean) { return std::fabs(mean) < 1e-12 ? 0.0 : mean; }

    const double m_coefficient;
    double m_mean[2] = {0.0, 0.0};
};

}  // namespace tavrel::fm
