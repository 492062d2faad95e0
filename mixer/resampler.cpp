#include "resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>

namespace tavrel {

namespace {

// Zeroth-order modified Bessel function, for the Kaiser window.
double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 30; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

}  // namespace

ResampledStream::ResampledStream(std::unique_ptr<MusicStream> source, int in_rate, int out_rate)
    : m_source(std::move(source)),
      m_step((static_cast<std::uint64_t>(in_rate) << 32) / static_cast<std::uint64_t>(out_rate)),
      m_table(static_cast<std::size_t>(k_phases + 1) * k_taps),
      m_in((k_block + k_taps) * 2, 0.0f) {
    // Low-pass just below the lower of the two Nyquist frequencies; Kaiser window
    // (beta 8: some 80 dB stop band). Each row is normalised to unity gain.
    const double cutoff = 0.94 * std::min(1.0, static_cast<double>(out_rate) / in_rate);
    const double beta = 8.0;
    const double half = k_taps / 2.0;
    for (int p = 0; p <= k_phases; ++p) {
        const double frac = static_cast<double>(p) / k_phases;
        float* row = m_table.data() + static_cast<std::size_t>(p) * k_taps;
        double sum = 0.0;
        for (int k = 0; k < k_taps; ++k) {
            // Distance of tap k from the output instant, in input frames.
            const double x = k - (half - 1.0) - frac;
            const double sinc = x == 0.0 ? 1.0
                                         : std::sin(std::numbers::pi * cutoff * x) /
                                               (std::numbers::pi * cutoff * x);
            const double w = x / half;
            const double window = std::abs(w) >= 1.0
                                      ? 0.0
                                      : bessel_i0(beta * std::sqrt(1.0 - w * w)) / bessel_i0(beta);
            row[k] = static_cast<float>(sinc * window);
            sum += row[k];
        }
        for (int k = 0; k < k_taps; ++k) row[k] = static_cast<float>(row[k] / sum);
    }
    // Start with a history of silence, so the first output frame is the source's first.
    m_in_len = k_taps / 2 - 1;
}

bool ResampledStream::fill() {
    std::size_t first = static_cast<std::size_t>(m_pos >> 32);
    if (first + k_taps <= m_in_len) return true;
    // Move what is still needed to the front, then top up from the source.
    std::size_t keep = m_in_len - std::min(first, m_in_len);
    std::memmove(m_in.data(), m_in.data() + (m_in_len - keep) * 2, keep * 2 * sizeof(float));
    m_pos -= static_cast<std::uint64_t>(m_in_len - keep) << 32;
    m_in_len = keep;
    while (!m_source_ended && m_in_len < k_block + k_taps) {
        std::size_t want = k_block + k_taps - m_in_len;
        std::size_t got = m_source->read(m_in.data() + m_in_len * 2, want);
        m_in_len += got;
        if (got < want) m_source_ended = true;
    }
    return (m_pos >> 32) + k_taps <= m_in_len;
}

std::size_t ResampledStream::read(float* out, std::size_t frames) {
    for (std::size_t i = 0; i < frames; ++i) {
        if (!fill()) return i;
        const float* in = m_in.data() + (m_pos >> 32) * 2;
        const std::uint32_t frac = static_cast<std::uint32_t>(m_pos);
        const std::uint32_t scaled = static_cast<std::uint32_t>(
            (static_cast<std::uint64_t>(frac) * k_phases) >> 16);  // phase in 16.16
        const int phase = static_cast<int>(scaled >> 16);
        const float t = static_cast<float>(scaled & 0xFFFF) * (1.0f / 65536.0f);
        const float* a = m_table.data() + static_cast<std::size_t>(phase) * k_taps;
        const float* b = a + k_taps;
        float left = 0.0f, right = 0.0f;
        for (int k = 0; k < k_taps; ++k) {
            const float c = a[k] + t * (b[k] - a[k]);
            left += c * in[k * 2];
            right += c * in[k * 2 + 1];
        }
        out[i * 2] = left;
        out[i * 2 + 1] = right;
        m_pos += m_step;
    }
    return frames;
}

void ResampledStream::rewind() {
    m_source->rewind();
    m_source_ended = false;
}

}  // namespace tavrel
