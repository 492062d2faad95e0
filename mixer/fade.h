// A linear change of gain over a number of frames: music and channel fades, the
// de-click ramps of cuts and ends, and the closing fade of chip music. The gain
// formula lives here and nowhere else.
#pragma once

#include <algorithm>
#include <cstddef>

namespace tavrel {

class Fade {
  public:
    // No fade: the gain stays at 1.
    Fade() = default;
    // From `from` at the first frame towards `to`, reached after `frames` frames
    // (0 frames: `to` at once).
    Fade(float from, float to, std::size_t frames) : m_from(from), m_to(to), m_len(frames) {}

    static Fade in(std::size_t frames) { return Fade(0.0f, 1.0f, frames); }
    static Fade out(float from, std::size_t frames) { return Fade(from, 0.0f, frames); }

    // The gain at the current frame.
    float gain() const {
        if (m_pos >= m_len) return m_to;
        return m_from + (m_to - m_from) * (static_cast<float>(m_pos) / static_cast<float>(m_len));
    }
    // The gain at the current frame, then on to the next one.
    float next() {
        const float g = gain();
        if (m_pos < m_len) ++m_pos;
        return g;
    }
    void skip(std::size_t frames) { m_pos = std::min(m_len, m_pos + frames); }

    // True while the gain is still changing.
    bool running() const { return m_pos < m_len; }
    // Frames until the gain has reached its target.
    std::size_t left() const { return m_len - m_pos; }
    float target() const { return m_to; }
    // True for a fade on its way to silence (finished or not).
    bool to_silence() const { return m_to == 0.0f && m_from > 0.0f; }

  private:
    float m_from = 1.0f;
    float m_to = 1.0f;
    std::size_t m_pos = 0;
    std::size_t m_len = 0;
};

}  // namespace tavrel
