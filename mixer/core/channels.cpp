#include "channels.h"

#include <algorithm>

namespace tavrel {

Channels::Channels(int out_channels, Tail& tail, bool fast_effects)
    : m_out_channels(out_channels),
      m_tail(tail),
      m_fast_effects(fast_effects),
      m_voices(std::make_unique<Voice[]>(k_max)),
      m_state(std::make_unique<ChannelState[]>(k_max)),
      m_scratch(tail.ramp() * static_cast<std::size_t>(out_channels), 0.0f),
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
                    std::size_t fade_in, std::uint64_t id, const ChannelLevels& levels) {
    if (channel < 0 || channel >= m_count || !chunk) return;
    cut(channel);
    m_state[channel].volume = levels.volume;
    m_state[channel].effect = levels.effect;
    Voice& v = m_voices[channel];
    v.paused = levels.paused;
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
    for (int c : channel_targets(channel, m_count)) cut(c);
}

void Channels::cut_chunk(const Chunk* chunk) {
    for (int c = 0; c < m_count; ++c)
        if (m_voices[c].chunk == chunk) cut(c);
}

void Channels::expire(int channel, std::int64_t frames) {
    for (int c : channel_targets(channel, m_count)) expire_one(c, frames);
}

void Channels::expire_one(int channel, std::int64_t frames) {
    if (!m_voices[channel].chunk) return;
    m_voices[channel].frames_left = frames < 0 ? -1 : std::max<std::int64_t>(frames, 1);
}

void Channels::fade_out(int channel, std::size_t frames) {
    for (int c : channel_targets(channel, m_count)) fade_out_one(c, frames);
}

void Channels::fade_out_one(int channel, std::size_t frames) {
    Voice& v = m_voices[channel];
    // Which plays begin to fade is the caller's side's to say (Mixer::fade_out_one);
    // a command on every channel reaches those already falling too, and a fall under
    // way (an earlier fade-out, or the closing ramp of a time limit, which the
    // caller's side cannot see) is never restarted.
    if (!v.chunk || v.fade.to_silence()) return;
    v.fade = Fade::out(v.fade.gain(), std::max<std::size_t>(frames, 1));
    v.fading_in = false;
}

void Channels::set_levels(int channel, const ChannelLevels& levels) {
    if (channel < 0 || channel >= m_count) return;
    m_state[channel].volume = levels.volume;
    const Voice& v = m_voices[channel];
    if (v.chunk && (v.id & ChannelLevels::k_play_mask) != levels.play) return;
    m_state[channel].effect = levels.effect;
    if (v.chunk) m_voices[channel].paused = levels.paused;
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
    // Voices that simply go on at steady gains are mixed a few at a time, each
    // output frame loaded and stored once for all of them. A batch is mixed before
    // any other voice, so every sample is summed in channel order as ever.
    SteadyVoice batch[k_batch];
    std::size_t batched = 0;
    for (int c = 0; c < m_count; ++c) {
        Voice& v = m_voices[c];
        if (!v.chunk) continue;
        aim(v, m_state[c], false);
        v.heard = true;
        if (take_steady(v, m_state[c].effect, frames, batch[batched])) {
            if (++batched == k_batch) {
                mix_steady_voices(acc, frames, batch, batched);
                batched = 0;
            }
            continue;
        }
        if (batched > 0) {
            mix_steady_voices(acc, frames, batch, batched);
            batched = 0;
        }
        if (!mix_voice(v, acc, frames, m_state[c].effect)) {
            finish(c);
            continue;
        }
        if (v.fading_in && !v.fade.running()) {
            m_faded_in[c].store(v.id, std::memory_order_release);
            v.fading_in = false;
        }
    }
    if (batched > 0) mix_steady_voices(acc, frames, batch, batched);
}

bool Channels::take_steady(Voice& v, const StereoGain& effect, std::size_t frames,
                           SteadyVoice& out) const {
    // What mix_voice would mix in one stretch with steady gains, without coming to
    // the end of the chunk, a limit's closing ramp or a fade: nothing to report.
    if (m_out_channels != 2 || effect.reverse || v.paused || v.gain.moving() || v.fade.running() ||
        v.fade.to_silence() || v.fading_in || v.pos + frames >= v.chunk->frames)
        return false;
    if (v.frames_left >= 0 && static_cast<std::size_t>(v.frames_left) < frames + m_tail.ramp())
        return false;
    const float f = v.fade.gain();
    out.src = v.chunk->samples.data() + v.pos * 2;
    out.left = v.gain.left() * f;
    out.right = v.gain.right() * f;
    v.pos += frames;
    if (v.frames_left > 0) v.frames_left -= static_cast<std::int64_t>(frames);
    return true;
}

void Channels::finish(int channel) {
    m_ended[channel].store(m_voices[channel].id, std::memory_order_release);
    m_voices[channel] = Voice{};
}

bool Channels::mix_voice(Voice& v, float* acc, std::size_t frames, const StereoGain& effect) {
    const std::size_t nch = static_cast<std::size_t>(m_out_channels);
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
        mix_with_gain(acc + done * nch, chunk.samples.data() + v.pos * nch, todo, m_out_channels,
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
