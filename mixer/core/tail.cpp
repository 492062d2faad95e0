/*
 * Sums cut sounds' ramped-down last frames into a ring one ramp long, where overlapping cuts add
 * together, and plays them out as blocks are mixed.
 */
#include "tail.h"

#include <algorithm>

namespace tavrel {

Tail::Tail(int out_channels, std::size_t ramp)
    : m_out_channels(static_cast<std::size_t>(out_channels)),
      m_ramp(ramp),
      m_ring(ramp * static_cast<std::size_t>(out_channels), 0.0f) {}

void Tail::add(const float* src, std::size_t frames) {
    // Capped at one ramp so a write never wraps onto itself; with a ramp of 240 starting at slot
    // 230, it fills 230..239, then 0..9.
    frames = std::min(frames, m_ramp);
    for (std::size_t i = 0, slot = m_pos; i < frames; ++i) {
        float* dst = m_ring.data() + slot * m_out_channels;
        for (std::size_t c = 0; c < m_out_channels; ++c) dst[c] += src[i * m_out_channels + c];
        if (++slot == m_ramp) slot = 0;
    }
    m_pending = std::max(m_pending, frames);
}

void Tail::mix(float* acc, std::size_t frames) {
    const std::size_t n = std::min(frames, m_pending);
    for (std::size_t i = 0, slot = m_pos; i < n; ++i) {
        float* src = m_ring.data() + slot * m_out_channels;
        for (std::size_t c = 0; c < m_out_channels; ++c) {
            acc[i * m_out_channels + c] += src[c];
            src[c] = 0.0f;
        }
        if (++slot == m_ramp) slot = 0;
    }
    m_pending -= n;
    // Advances by every frame mixed, including those past m_pending, whose slots are already zero.
    m_pos = (m_pos + frames) % m_ramp;
}

}  // namespace tavrel
