// A linear change of gain over a number of frames: music and channel fades, the
// de-click ramps of cuts and ends, and the closing fade of chip music. The gain
// formula lives here and nowhere else.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tavrel {

class Fade {
  public:
    // No fade: the gain stays at 1.
    Fade() = default;
    // From `from` at the first frame towards `to`, reached after `frames` frames
    // (0 frames: `to` at once).
    Fade(float from, float to, std::size_t frames)
        : m_from(from),
          m_to(to),
          m_step(frames ? (to - from) / static_cast<float>(frames) : 0.0f),
          m_len(frames) {}

    static Fade in(std::size_t frames) { return Fade(0.0f, 1.0f, frames); }
    static Fade out(float from, std::size_t frames) { return Fade(from, 0.0f, frames); }

    // The gain at the current frame.
    float gain() const {
        if (m_pos >= m_len) return m_to;
        return m_from + m_step * static_cast<float>(m_pos);
    }
    // The gain at the current frame, then on to the next one.
    float next() {
        const float g = gain();
        if (m_pos < m_len) ++m_pos;
        return g;
    }
    // The straight line the gain follows from the current frame on, for loops that
    // work out the gains themselves: `i` frames on (while i < left(), or for any i
    // once finished) the gain is base + step * float(first + i), as gain() gives.
    struct Line {
        float base;
        float step;
        std::int32_t first;
    };
    // False when frame numbers may be too large to count exactly in 32 bits and floats.
    bool line(Line& out) const {
        if (m_len >= k_exact) return false;
        out = running() ? Line{m_from, m_step, static_cast<std::int32_t>(m_pos)}
                        : Line{m_to, 0.0f, 0};
        return true;
    }
    // The gains of the next `frames` frames into `out`, then on past them: what
    // `frames` calls of next() give, in a loop the compiler vectorises.
    void next(float* out, std::size_t frames) {
        const std::size_t ramp = std::min(frames, left());
        if (Line l; line(l)) {
            // 32-bit frame numbers convert to floats in vector registers.
            const auto n = static_cast<std::int32_t>(ramp);
            for (std::int32_t i = 0; i < n; ++i)
                out[i] = l.base + l.step * static_cast<float>(l.first + i);
        } else {
            for (std::size_t i = 0; i < ramp; ++i)
                out[i] = m_from + m_step * static_cast<float>(m_pos + i);
        }
        std::fill(out + ramp, out + frames, m_to);
        m_pos += ramp;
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
    static constexpr std::size_t k_exact = std::size_t{1}
                                           << 24;  // floats count frames exactly below

    float m_from = 1.0f;
    float m_to = 1.0f;
    float m_step = 0.0f;  // change per frame
    std::size_t m_pos = 0;
    std::size_t m_len = 0;
};

}  // namespace tavrel
