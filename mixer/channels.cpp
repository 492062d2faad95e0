#include "channels.h"

#include <algorithm>

namespace tavrel {

Tail::Tail(int channels, std::size_t ramp)
    : m_channels(static_cast<std::size_t>(channels)),
      m_ramp(ramp),
      m_ring(ramp * static_cast<std::size_t>(channels), 0.0f) {}

void Tail::add(const float* src, std::size_t frames) {
    frames = std::min(frames, m_ramp);
    for (std::size_t i = 0, slot = m_pos; i < frames; ++i) {
        float* dst = m_ring.data() + slot * m_channels;
        for (std::size_t c = 0; c < m_channels; ++c) dst[c] += src[i * m_channels + c];
        if (++slot == m_ramp) slot = 0;
    }
    m_pending = std::max(m_pending, frames);
}

void Tail::mix(float* acc, std::size_t frames) {
    const std::size_t n = std::min(frames, m_pending);
    for (std::size_t i = 0, slot = m_pos; i < n; ++i) {
        float* src = m_ring.data() + slot * m_channels;
        for (std::size_t c = 0; c < m_channels; ++c) {
            acc[i * m_channels + c] += src[c];
            src[c] = 0.0f;
        }
        if (++slot == m_ramp) slot = 0;
    }
    m_pending -= n;
    m_pos = (m_pos + frames) % m_ramp;
}

Channels::Channels(int channels, Tail& tail)
    : m_channels(channels),
      m_tail(tail),
      m_voices(std::make_unique<Voice[]>(k_max)),
      m_scratch(tail.ramp() * static_cast<std::size_t>(channels), 0.0f),
      m_ended(std::make_unique<std::atomic<std::uint64_t>[]>(k_max)) {}

void Channels::set_count(int count) {
    count = std::clamp(count, 0, k_max);
    for (int c = count; c < m_count; ++c) cut(m_voices[c]);
    m_count = count;
}

void Channels::play(int channel, const Chunk* chunk, int loops, std::int64_t limit, float gain,
                    std::uint64_t id) {
    if (channel < 0 || channel >= m_count || !chunk) return;
    Voice& v = m_voices[channel];
    cut(v);
    v.chunk = chunk;
    v.pos = 0;
    v.loops_left = loops < 0 ? -1 : loops;
    v.frames_left = limit;
    v.gain = gain;
    v.fade = Fade();
    v.id = id;
}

void Channels::halt(int channel) {
    if (channel == -1) {
        for (int c = 0; c < m_count; ++c) cut(m_voices[c]);
    } else if (channel >= 0 && channel < m_count) {
        cut(m_voices[channel]);
    }
}

void Channels::cut_chunk(const Chunk* chunk) {
    for (int c = 0; c < m_count; ++c)
        if (m_voices[c].chunk == chunk) cut(m_voices[c]);
}

void Channels::mix(float* acc, std::size_t frames) {
    for (int c = 0; c < m_count; ++c) {
        Voice& v = m_voices[c];
        if (!v.chunk) continue;
        v.heard = true;
        if (!mix_voice(v, acc, frames)) {
            m_ended[c].store(v.id, std::memory_order_release);
            v = Voice{};
        }
    }
}

bool Channels::mix_voice(Voice& v, float* acc, std::size_t frames) {
    const std::size_t nch = static_cast<std::size_t>(m_channels);
    const std::size_t ramp = m_tail.ramp();
    std::size_t done = 0;
    while (done < frames) {
        if (v.fade.to_silence() && !v.fade.running()) return false;
        if (v.frames_left == 0) return false;
        const Chunk& chunk = *v.chunk;
        std::size_t todo = std::min(frames - done, chunk.frames - v.pos);
        if (v.frames_left > 0) {
            // A time limit closes with a ramp over its last few ms.
            const auto left = static_cast<std::size_t>(v.frames_left);
            if (left <= ramp && !v.fade.to_silence()) v.fade = Fade::out(v.fade.gain(), left);
            if (left > ramp) todo = std::min(todo, left - ramp);
            todo = std::min(todo, left);
        }
        const float* src = chunk.samples.data() + v.pos * nch;
        float* dst = acc + done * nch;
        if (v.fade.running()) {
            todo = std::min(todo, v.fade.left());
            for (std::size_t i = 0; i < todo; ++i) {
                const float g = v.gain * v.fade.next();
                for (std::size_t c = 0; c < nch; ++c) dst[i * nch + c] += src[i * nch + c] * g;
            }
        } else {
            const float g = v.gain * v.fade.gain();
            for (std::size_t i = 0; i < todo * nch; ++i) dst[i] += src[i] * g;
        }
        v.pos += todo;
        done += todo;
        if (v.frames_left > 0) v.frames_left -= static_cast<std::int64_t>(todo);
        if (v.pos >= chunk.frames) {
            if (v.loops_left == 0) return false;
            if (v.loops_left > 0) --v.loops_left;
            v.pos = 0;
        }
    }
    return !(v.frames_left == 0 || (v.fade.to_silence() && !v.fade.running()));
}

void Channels::cut(Voice& v) {
    if (!v.chunk) return;
    Voice rest = v;
    v = Voice{};
    // A play cut before it was ever mixed was never heard: nothing to ramp out.
    if (!rest.heard) return;
    const std::size_t ramp = m_tail.ramp();
    // The voice's next ramp, falling from where it stands to silence.
    if (!(rest.fade.to_silence() && rest.fade.left() < ramp))
        rest.fade = Fade::out(rest.fade.gain(), ramp);
    std::fill(m_scratch.begin(), m_scratch.end(), 0.0f);
    mix_voice(rest, m_scratch.data(), ramp);
    m_tail.add(m_scratch.data(), ramp);
}

}  // namespace tavrel
