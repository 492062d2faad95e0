// Stereo gains: a positional effect's pair of gains, and a pair that moves to each
// new value without zipper noise.
#pragma once

#include <algorithm>
#include <cstddef>

#include "util/fade.h"

namespace tavrel {

// Stereo gains of a positional effect (panning, position, distance), and whether
// the two sides are swapped. The identity is no effect at all.
struct StereoGain {
    float left = 1.0f;
    float right = 1.0f;
    bool reverse = false;
    bool operator==(const StereoGain&) const = default;
};

// A stereo gain that moves to each new value over one ramp instead of jumping
// (or at once, when effects are asked to be cheap).
class SmoothGain {
  public:
    // Sets the value to move to; `ramp` frames of movement, 0 to jump.
    void set(float left, float right, std::size_t ramp) {
        if (left != m_left.target()) m_left = Fade(m_left.gain(), left, ramp);
        if (right != m_right.target()) m_right = Fade(m_right.gain(), right, ramp);
    }
    void jump(float left, float right) {
        m_left = Fade(left, left, 0);
        m_right = Fade(right, right, 0);
    }
    bool moving() const { return m_left.running() || m_right.running(); }
    // Frames until both sides have arrived.
    std::size_t left_to_move() const { return std::max(m_left.left(), m_right.left()); }
    float left() const { return m_left.gain(); }
    float right() const { return m_right.gain(); }
    void next(float& left, float& right) {
        left = m_left.next();
        right = m_right.next();
    }
    // The gains of the next `frames` frames, then on past them.
    void next(float* left, float* right, std::size_t frames) {
        m_left.next(left, frames);
        m_right.next(right, frames);
    }
    // While moving: the lines both sides follow (see Fade::line) and for how many
    // frames they follow them, until the first moving side arrives; 0 when the
    // lines cannot be had.
    std::size_t lines(Fade::Line& left, Fade::Line& right) const {
        if (!m_left.line(left) || !m_right.line(right)) return 0;
        if (!m_left.running()) return m_right.left();
        if (!m_right.running()) return m_left.left();
        return std::min(m_left.left(), m_right.left());
    }
    void skip(std::size_t frames) {
        m_left.skip(frames);
        m_right.skip(frames);
    }

  private:
    Fade m_left = Fade(1.0f, 1.0f, 0);
    Fade m_right = Fade(1.0f, 1.0f, 0);
};

}  // namespace tavrel
