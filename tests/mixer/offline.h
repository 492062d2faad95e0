// Rendering the mixer core offline in the tests: the output format and how much.
#pragma once

#include <cstddef>
#include <vector>

#include "core/mixer.h"

namespace offline {

constexpr int k_rate = 48000;
constexpr int k_ch = 2;

// Milliseconds as frames at k_rate.
inline std::size_t ms(double t) { return static_cast<std::size_t>(t * k_rate / 1000.0 + 0.5); }

// Renders `frames` frames and returns them.
inline std::vector<float> render(tavrel::Mixer& m, std::size_t frames) {
    std::vector<float> out(frames * static_cast<std::size_t>(m.out_channels()));
    m.render(out.data(), frames);
    return out;
}

}  // namespace offline
