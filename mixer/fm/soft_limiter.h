// Keeps FM music below full scale without clipping it: a stereo-linked gain that
// drops quickly when the output rises above -1 dBFS and recovers slowly, followed
// by a soft knee for what gets past the gain before it has fallen. Allocation-free
// and cheap enough to run on every sample of the audio thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace tavrel::fm {

class SoftLimiter {
  public:
    static constexpr float k_threshold = 0.891f;  // -1 dBFS

    explicit SoftLimiter(int rate)
        : m_attack(coefficient(rate, 0.001)), m_release(coefficient(rate, 0.15)) {}

    void reset() { m_gain = 1.0f; }

    // Limits `frames` interleaved stereo frames in place; every sample ends up in
    // [-1, 1], and only samples beyond the threshold change shape. Returns the
    // frames it engaged on: turned down by more than 0.1 dB, or rounded off.
    std::size_t process(float* pcm, std::size_t frames) {
        constexpr float k_engaged = 0.9886f;  // -0.1 dB
        float gain = m_gain;
        std::size_t engaged = 0;
        for (std::size_t i = 0; i < frames; ++i) {
            float& l = pcm[2 * i];
            float& r = pcm[2 * i + 1];
            const float peak = std::max(std::fabs(l), std::fabs(r));
            const float target = peak > k_threshold ? k_threshold / peak : 1.0f;
            gain += (target - gain) * (target < gain ? m_attack : m_release);
            engaged += gain < k_engaged || peak * gain > k_threshold;
            l = knee(l * gain);
            r = knee(r * gain);
        }
        m_gain = gain;
        return engaged;
    }

    // The curve above the threshold: slope 1 at the threshold, tending to full
    // scale, and never beyond it.
    static float knee(float x) {
        const float a = std::fabs(x);
        if (a <= k_threshold) return x;
        constexpr float room = 1.0f - k_threshold;
        const float over = (a - k_threshold) / room;
        return std::copysign(k_threshold + room * over / (1.0f + over), x);
    }

  private:
    // One-pole smoothing factor per sample for time constant `seconds`.
    static float coefficient(int rate, double seconds) {
        return static_cast<float>(1.0 - std::exp(-1.0 / (seconds * std::max(rate, 1))));
    }

    float m_attack;
    float m_release;
    float m_gain = 1.0f;
};

}  // namespace tavrel::fm
