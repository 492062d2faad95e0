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

void mix_with_gain(float* dst, const float* src, std::size_t frames, int channels, SmoothGain& gain,
                   bool reverse, Fade* fade, float scale) {
    const auto nch = static_cast<std::size_t>(channels);
    const bool swap = reverse && nch >= 2;
    if (!gain.moving() && !(fade && fade->running())) {
        // Steady gains: the common case, in loops the compiler vectorises.
        const float f = (fade ? fade->gain() : 1.0f) * scale;
        const float gl = gain.left() * f, gr = gain.right() * f;
        if (nch == 1) {
            const float g = 0.5f * (gl + gr);
            for (std::size_t i = 0; i < frames; ++i) dst[i] += src[i] * g;
        } else if (nch == 2 && gl == gr && !swap) {
            for (std::size_t i = 0; i < frames * 2; ++i) dst[i] += src[i] * gl;
        } else if (nch == 2) {
            const std::size_t l = swap ? 1 : 0, r = swap ? 0 : 1;
            for (std::size_t i = 0; i < frames; ++i) {
                dst[i * 2] += src[i * 2 + l] * gl;
                dst[i * 2 + 1] += src[i * 2 + r] * gr;
            }
        } else {
            const float gm = 0.5f * (gl + gr);
            for (std::size_t i = 0; i < frames; ++i) {
                float* d = dst + i * nch;
                const float* s = src + i * nch;
                d[0] += s[swap ? 1 : 0] * gl;
                d[1] += s[swap ? 0 : 1] * gr;
                for (std::size_t c = 2; c < nch; ++c) d[c] += s[c] * gm;
            }
        }
        if (fade) fade->skip(frames);
        return;
    }
    for (std::size_t i = 0; i < frames; ++i) {
        float gl = 0, gr = 0;
        gain.next(gl, gr);
        const float f = (fade ? fade->next() : 1.0f) * scale;
        gl *= f;
        gr *= f;
        float* d = dst + i * nch;
        const float* s = src + i * nch;
        if (nch == 1) {
            d[0] += s[0] * 0.5f * (gl + gr);
            continue;
        }
        d[0] += s[swap ? 1 : 0] * gl;
        d[1] += s[swap ? 0 : 1] * gr;
        for (std::size_t c = 2; c < nch; ++c) d[c] += s[c] * 0.5f * (gl + gr);
    }
}

Channels::Channels(int channels, Tail& tail, bool fast_effects)
    : m_channels(channels),
      m_tail(tail),
      m_fast_effects(fast_effects),
      m_voices(std::make_unique<Voice[]>(k_max)),
      m_state(std::make_unique<ChannelState[]>(k_max)),
      m_scratch(tail.ramp() * static_cast<std::size_t>(channels), 0.0f),
      m_ended(std::make_unique<std::atomic<std::uint64_t>[]>(k_max)),
      m_faded_in(std::make_unique<std::atomic<std::uint64_t>[]>(k_max)) {}

void Channels::set_count(int count) {
    count = std::clamp(count, 0, k_max);
    for (int c = count; c < m_count; ++c) {
        cut(c);
        m_state[c] = ChannelState{};
    }
    m_count = count;
}

void Channels::play(int channel, const Chunk* chunk, int loops, std::int64_t limit, float gain,
                    std::size_t fade_in, std::uint64_t id) {
    if (channel < 0 || channel >= m_count || !chunk) return;
    cut(channel);
    Voice& v = m_voices[channel];
    v.chunk = chunk;
    v.loops_left = loops < 0 ? -1 : loops;
    v.frames_left = limit;
    v.play_gain = gain;
    v.fade = fade_in > 0 ? Fade::in(fade_in) : Fade();
    v.fading_in = fade_in > 0;
    v.id = id;
    aim(v, m_state[channel], true);
}

void Channels::halt(int channel) {
    if (channel == -1) {
        for (int c = 0; c < m_count; ++c) cut(c);
    } else if (channel >= 0 && channel < m_count) {
        cut(channel);
    }
}

void Channels::cut_chunk(const Chunk* chunk) {
    for (int c = 0; c < m_count; ++c)
        if (m_voices[c].chunk == chunk) cut(c);
}

void Channels::expire(int channel, std::int64_t frames) {
    if (channel < 0 || channel >= m_count || !m_voices[channel].chunk) return;
    m_voices[channel].frames_left = frames < 0 ? -1 : std::max<std::int64_t>(frames, 1);
}

void Channels::fade_out(int channel, std::size_t frames) {
    if (channel < 0 || channel >= m_count) return;
    Voice& v = m_voices[channel];
    if (!v.chunk || v.fade.to_silence()) return;
    v.fade = Fade::out(v.fade.gain(), std::max<std::size_t>(frames, 1));
    v.fading_in = false;
}

void Channels::pause(int channel, bool paused) {
    if (channel < 0 || channel >= m_count || !m_voices[channel].chunk) return;
    m_voices[channel].paused = paused;
}

void Channels::set_volume(int channel, float volume) {
    if (channel >= 0 && channel < m_count) m_state[channel].volume = volume;
}

void Channels::set_effect(int channel, const StereoGain& effect) {
    if (channel >= 0 && channel < m_count) m_state[channel].effect = effect;
}

void Channels::aim(Voice& v, const ChannelState& state, bool jump) {
    const float level =
        v.paused ? 0.0f
                 : state.volume * v.chunk->volume.load(std::memory_order_relaxed) * v.play_gain;
    const float left = level * state.effect.left, right = level * state.effect.right;
    if (jump || m_fast_effects) {
        v.gain.jump(left, right);
    } else {
        v.gain.set(left, right, m_tail.ramp());
    }
}

void Channels::mix(float* acc, std::size_t frames) {
    for (int c = 0; c < m_count; ++c) {
        Voice& v = m_voices[c];
        if (!v.chunk) continue;
        aim(v, m_state[c], false);
        v.heard = true;
        if (!mix_voice(v, acc, frames, m_state[c].effect)) {
            finish(c);
            continue;
        }
        if (v.fading_in && !v.fade.running()) {
            m_faded_in[c].store(v.id, std::memory_order_release);
            v.fading_in = false;
        }
    }
}

void Channels::finish(int channel) {
    m_ended[channel].store(m_voices[channel].id, std::memory_order_release);
    m_voices[channel] = Voice{};
    m_state[channel].effect = StereoGain{};
}

bool Channels::mix_voice(Voice& v, float* acc, std::size_t frames, const StereoGain& effect) {
    const std::size_t nch = static_cast<std::size_t>(m_channels);
    const std::size_t ramp = m_tail.ramp();
    std::size_t done = 0;
    while (done < frames) {
        if (v.fade.to_silence() && !v.fade.running()) return false;
        if (v.frames_left == 0) return false;
        // Paused: the gain falls to silence, then the voice holds its place.
        if (v.paused && !v.gain.moving()) return true;
        const Chunk& chunk = *v.chunk;
        std::size_t todo = std::min(frames - done, chunk.frames - v.pos);
        if (v.paused) todo = std::min(todo, v.gain.left_to_move());
        if (v.frames_left > 0) {
            // A time limit closes with a ramp over its last few ms.
            const auto left = static_cast<std::size_t>(v.frames_left);
            if (left <= ramp && !v.fade.to_silence()) v.fade = Fade::out(v.fade.gain(), left);
            if (left > ramp) todo = std::min(todo, left - ramp);
            todo = std::min(todo, left);
        }
        if (v.fade.running()) todo = std::min(todo, v.fade.left());
        mix_with_gain(acc + done * nch, chunk.samples.data() + v.pos * nch, todo, m_channels,
                      v.gain, effect.reverse, &v.fade);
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

void Channels::cut(int channel) {
    Voice& v = m_voices[channel];
    if (!v.chunk) return;
    Voice rest = v;
    const StereoGain effect = m_state[channel].effect;
    v = Voice{};
    m_state[channel].effect = StereoGain{};
    // A play cut before it was ever mixed was never heard: nothing to ramp out.
    if (!rest.heard) return;
    const std::size_t ramp = m_tail.ramp();
    // The voice's next ramp, falling from where it stands to silence.
    if (!(rest.fade.to_silence() && rest.fade.left() < ramp))
        rest.fade = Fade::out(rest.fade.gain(), ramp);
    std::fill(m_scratch.begin(), m_scratch.end(), 0.0f);
    mix_voice(rest, m_scratch.data(), ramp, effect);
    m_tail.add(m_scratch.data(), ramp);
}

}  // namespace tavrel
