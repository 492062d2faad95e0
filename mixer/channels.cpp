/*
 * Mixes the sound-effect channels into an interleaved float accumulator and hands sounds that are
 * cut to a ring that plays out their last ramp. Channels::mix walks the channels in order. For
 * each voice it first calls aim to refresh where the gain is heading. Voices that stay stereo and
 * steady for the whole block are gathered by take_steady and summed in batches. Every other voice
 * goes through mix_voice, which splits the block into stretches for mix_with_gain. When a play
 * ends or its fade-in finishes, its id is stored with release ordering so other threads can read
 * it.
 */
#include "channels.h"

#include <algorithm>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace tavrel {

// The ring holds one ramp of frames and starts silent. m_ramp must be nonzero, because mix wraps
// m_pos modulo it.
Tail::Tail(int channels, std::size_t ramp)
    : m_channels(static_cast<std::size_t>(channels)),
      m_ramp(ramp),
      m_ring(ramp * static_cast<std::size_t>(channels), 0.0f) {}

void Tail::add(const float* src, std::size_t frames) {
    // Capping at one ramp keeps the write from lapping the ring onto its own start. Sound is
    // summed into the ring rather than copied, so cuts made in the same block overlap.
    frames = std::min(frames, m_ramp);
    for (std::size_t i = 0, slot = m_pos; i < frames; ++i) {
        float* dst = m_ring.data() + slot * m_channels;
        for (std::size_t c = 0; c < m_channels; ++c) dst[c] += src[i * m_channels + c];
        if (++slot == m_ramp) slot = 0;
    }
    // The pending span only grows to cover the longest add. For example, 10 pending and an add of
    // 48 leaves 48.
    m_pending = std::max(m_pending, frames);
}

void Tail::mix(float* acc, std::size_t frames) {
    // Only the frames that still hold sound are read. Each slot is zeroed after reading so a later
    // add starts from silence.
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
    // The read position moves by every output frame asked for, not just by n, so the ring stays in
    // step with output time. Slots past the pending span are already zero. For example, with ramp
    // 48, pos 40 and 256 frames, pos becomes 296 % 48 = 8.
    m_pos = (m_pos + frames) % m_ramp;
}

namespace {

// Bounds the stack arrays of per-frame gains in mix_with_gain, so each pass there covers at most
// this many frames.
constexpr std::size_t k_run = 64;  // frames of moving gains worked out at a time

// `frames` frames of `src` into `dst` with gains that hold still.
void mix_steady(float* dst, const float* src, std::size_t frames, std::size_t nch, bool swap,
                float gl, float gr) {
    // Mono has one sample per frame, so it takes the mean of the two gains.
    if (nch == 1) {
        const float g = 0.5f * (gl + gr);
        for (std::size_t i = 0; i < frames; ++i) dst[i] += src[i] * g;
    } else if (nch == 2 && gl == gr && !swap) {
        for (std::size_t i = 0; i < frames * 2; ++i) dst[i] += src[i] * gl;
    } else if (nch == 2 && !swap) {
        for (std::size_t i = 0; i < frames; ++i) {
            dst[i * 2] += src[i * 2] * gl;
            dst[i * 2 + 1] += src[i * 2 + 1] * gr;
        }
    } else if (nch == 2) {
        // Swapped: the left output takes the source's right sample and the right output takes its
        // left.
        for (std::size_t i = 0; i < frames; ++i) {
            dst[i * 2] += src[i * 2 + 1] * gl;
            dst[i * 2 + 1] += src[i * 2] * gr;
        }
    } else {
        // With more than two channels, the first two get the side gains (swapped if asked) and
        // every further channel gets their mean.
        const float gm = 0.5f * (gl + gr);
        for (std::size_t i = 0; i < frames; ++i) {
            float* d = dst + i * nch;
            const float* s = src + i * nch;
            d[0] += s[swap ? 1 : 0] * gl;
            d[1] += s[swap ? 0 : 1] * gr;
            for (std::size_t c = 2; c < nch; ++c) d[c] += s[c] * gm;
        }
    }
}

// `frames` (at most k_run) frames of `src` into `dst`, frame i with gains gl[i], gr[i].
void mix_moving(float* dst, const float* src, std::size_t frames, std::size_t nch, bool swap,
                const float* gl, const float* gr) {
    // Same layouts as mix_steady, but the gain is read per frame. gl and gr must hold at least
    // `frames` entries.
    if (nch == 1) {
        for (std::size_t i = 0; i < frames; ++i) dst[i] += src[i] * 0.5f * (gl[i] + gr[i]);
    } else if (nch == 2 && !swap) {
        for (std::size_t i = 0; i < frames; ++i) {
            dst[i * 2] += src[i * 2] * gl[i];
            dst[i * 2 + 1] += src[i * 2 + 1] * gr[i];
        }
    } else if (nch == 2) {
        for (std::size_t i = 0; i < frames; ++i) {
            dst[i * 2] += src[i * 2 + 1] * gl[i];
            dst[i * 2 + 1] += src[i * 2] * gr[i];
        }
    } else {
        for (std::size_t i = 0; i < frames; ++i) {
            float* d = dst + i * nch;
            const float* s = src + i * nch;
            d[0] += s[swap ? 1 : 0] * gl[i];
            d[1] += s[swap ? 0 : 1] * gr[i];
            for (std::size_t c = 2; c < nch; ++c) d[c] += s[c] * 0.5f * (gl[i] + gr[i]);
        }
    }
}

// Each frame's gain is worked out from its index along the line rather than by adding the step
// again and again, so rounding does not build up over the stretch. Swap and Scaled are fixed at
// compile time, which keeps branches out of the loop.
template <bool Swap, bool Scaled>
void mix_ramp_stereo(float* dst, const float* src, std::int32_t frames, const Fade::Line& l,
                     const Fade::Line& r, float g) {
    // a and b are the source sides read for the left and right outputs.
    constexpr int a = Swap ? 1 : 0, b = Swap ? 0 : 1;
#pragma GCC unroll 2
    for (std::int32_t i = 0; i < frames; ++i) {
        float gl = l.base + l.step * static_cast<float>(l.first + i);
        float gr = r.base + r.step * static_cast<float>(r.first + i);
        if constexpr (Scaled) {
            gl *= g;
            gr *= g;
        }
        dst[i * 2] += src[i * 2 + a] * gl;
        dst[i * 2 + 1] += src[i * 2 + b] * gr;
    }
}

// `frames` stereo frames of `src` into `dst` while the gains follow the lines `l`
// and `r`, times `g`.
void mix_ramp_stereo(float* dst, const float* src, std::size_t frames, bool swap,
                     const Fade::Line& l, const Fade::Line& r, float g) {
    const auto n = static_cast<std::int32_t>(frames);
    // A factor of exactly 1 picks the variant without the extra multiply. The result is the same.
    if (g == 1.0f) {
        swap ? mix_ramp_stereo<true, false>(dst, src, n, l, r, g)
             : mix_ramp_stereo<false, false>(dst, src, n, l, r, g);
    } else {
        swap ? mix_ramp_stereo<true, true>(dst, src, n, l, r, g)
             : mix_ramp_stereo<false, true>(dst, src, n, l, r, g);
    }
}

}  // namespace

// Loads each output frame once, adds all N voices to it in batch order, and stores it once. The
// sum per sample is acc + v0 + v1 + …, the same order as mixing the voices one at a time. The
// __restrict qualifiers promise that no source overlaps acc.
template <std::size_t N>
void Channels::mix_steady_batch(float* __restrict acc, std::size_t frames,
                                const SteadyVoice* batch) {
    const float* __restrict src[N];
    float gl[N], gr[N];
    for (std::size_t k = 0; k < N; ++k) {
        src[k] = batch[k].src;
        gl[k] = batch[k].left;
        gr[k] = batch[k].right;
    }
#pragma GCC unroll 2
    for (std::size_t i = 0; i < frames; ++i) {
        float l = acc[i * 2], r = acc[i * 2 + 1];
#pragma GCC unroll 8
        for (std::size_t k = 0; k < N; ++k) {
            l += src[k][i * 2] * gl[k];
            r += src[k][i * 2 + 1] * gr[k];
        }
        acc[i * 2] = l;
        acc[i * 2 + 1] = r;
    }
}

void mix_with_gain(float* dst, const float* src, std::size_t frames, int channels, SmoothGain& gain,
                   bool reverse, Fade* fade, float scale) {
    const auto nch = static_cast<std::size_t>(channels);
    const bool swap = reverse && nch >= 2;
    // Each pass takes one stretch: steady to the end, a closed-form stereo ramp, or a run of up to
    // k_run per-frame gains.
    while (frames > 0) {
        std::size_t moving = gain.left_to_move();
        // A running fade also counts as movement, for as many frames as it has left.
        if (fade && fade->running()) moving = std::max(moving, fade->left());
        if (moving == 0) {
            // Steady gains for the rest: the common case.
            const float f = (fade ? fade->gain() : 1.0f) * scale;
            mix_steady(dst, src, frames, nch, swap, gain.left() * f, gain.right() * f);
            return;
        }
        // Stereo with only the gains moving: worked out as it goes.
        if (Fade::Line l, r; nch == 2 && !(fade && fade->running())) {
            // A result of 0 means the lines cannot be had, and the code falls through to the
            // per-frame path.
            if (const std::size_t along = gain.lines(l, r); along > 0) {
                const std::size_t n = std::min(frames, along);
                const float g = (fade ? fade->gain() : 1.0f) * scale;
                mix_ramp_stereo(dst, src, n, swap, l, r, g);
                // The ramp computed its gains without consuming them, so the smooth gain is moved
                // on by the same n frames.
                gain.skip(n);
                dst += n * 2;
                src += n * 2;
                frames -= n;
                continue;
            }
        }
        // Otherwise the gains of every frame first, a run at a time.
        const std::size_t n = std::min({frames, moving, k_run});
        float gl[k_run], gr[k_run];
        gain.next(gl, gr, n);
        // A running fade gives a factor per frame, which is folded into both side gains.
        if (fade && fade->running()) {
            float f[k_run];
            fade->next(f, n);
            for (std::size_t i = 0; i < n; ++i) {
                const float g = f[i] * scale;
                gl[i] *= g;
                gr[i] *= g;
            }
        } else if (const float g = (fade ? fade->gain() : 1.0f) * scale; g != 1.0f) {
            for (std::size_t i = 0; i < n; ++i) {
                gl[i] *= g;
                gr[i] *= g;
            }
        }
        mix_moving(dst, src, n, nch, swap, gl, gr);
        dst += n * nch;
        src += n * nch;
        frames -= n;
    }
}

void clamp_samples(float* dst, const float* src, std::size_t count) {
    std::size_t i = 0;
#if defined(__SSE__)
    // minps and maxps, four at a time (the compiler makes compares and blends of the
    // plain loop); NaN comes out as -1.
    const __m128 lo = _mm_set1_ps(-1.0f), hi = _mm_set1_ps(1.0f);
    // Four samples per step with unaligned loads and stores, so neither pointer needs 16-byte
    // alignment.
    for (; i + 4 <= count; i += 4)
        _mm_storeu_ps(dst + i, _mm_min_ps(_mm_max_ps(_mm_loadu_ps(src + i), lo), hi));
#endif
    // Takes the 0 to 3 samples left over after the SSE loop, or every sample in builds without
    // SSE. For example, a count of 10 leaves 2 here.
    for (; i < count; ++i) dst[i] = std::min(std::max(src[i], -1.0f), 1.0f);
}

// m_scratch is one ramp of output, the buffer in which cut renders a voice's closing ramp.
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
    // Channels from m_count up are kept at their defaults, so growing the count needs no work;
    // shrinking cuts each dropped channel so it ramps out through the tail.
    count = std::clamp(count, 0, k_max);
    for (int c = count; c < m_count; ++c) {
        cut(c);
        m_state[c] = ChannelState{};
    }
    m_count = count;
}

void Channels::play(int channel, const Chunk* chunk, int loops, std::int64_t limit, float gain,
                    std::size_t fade_in, std::uint64_t id, const ChannelLevels& levels) {
    // An out-of-range channel or a null chunk is ignored. Otherwise the old play is cut first, so
    // its sound ramps out in the tail.
    if (channel < 0 || channel >= m_count || !chunk) return;
    cut(channel);
    m_state[channel].volume = levels.volume;
    m_state[channel].effect = levels.effect;
    Voice& v = m_voices[channel];
    v.paused = levels.paused;
    v.chunk = chunk;
    // Any negative loop count means forever.
    v.loops_left = loops < 0 ? -1 : loops;
    v.frames_left = limit;
    v.play_gain = gain;
    v.fade = fade_in > 0 ? Fade::in(fade_in) : Fade();
    v.fading_in = fade_in > 0;
    v.id = id;
    // jump is true so the new play starts at its own gain instead of ramping from the previous
    // play's.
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
    // A limit of 0 becomes 1, so the voice still goes through mix_voice's closing ramp, over one
    // frame, instead of ending at 0 at once. Any negative value cancels the limit.
    m_voices[channel].frames_left = frames < 0 ? -1 : std::max<std::int64_t>(frames, 1);
}

void Channels::fade_out(int channel, std::size_t frames) {
    for (int c : channel_targets(channel, m_count)) fade_out_one(c, frames);
}

void Channels::fade_out_one(int channel, std::size_t frames) {
    Voice& v = m_voices[channel];
    // A free channel, or one already fading to silence, is left alone, so repeated calls never
    // restart a fade.
    if (!v.chunk || v.fade.to_silence()) return;
    // The fade starts from the current fade gain, so cutting a fade-in short does not jump. A
    // length of 0 becomes 1.
    v.fade = Fade::out(v.fade.gain(), std::max<std::size_t>(frames, 1));
    // Clearing the flag means a fade-in that was cut short is never reported as finished.
    v.fading_in = false;
}

void Channels::set_levels(int channel, const ChannelLevels& levels) {
    if (channel < 0 || channel >= m_count) return;
    m_state[channel].volume = levels.volume;
    const Voice& v = m_voices[channel];
    // The volume always applies. The effect and pause apply only if the low 16 bits of the playing
    // id match `play`; for example, id 0x10002 matches play 2. On a free channel the effect is
    // stored for the next play.
    if (v.chunk && (v.id & ChannelLevels::k_play_mask) != levels.play) return;
    m_state[channel].effect = levels.effect;
    if (v.chunk) m_voices[channel].paused = levels.paused;
}

void Channels::aim(Voice& v, const ChannelState& state, bool jump) {
    // The paused target is 0, so pausing ramps down rather than clicking. The chunk's volume is
    // read again on every mix.
    const float level =
        v.paused ? 0.0f
                 : state.volume * v.chunk->volume.load(std::memory_order_relaxed) * v.play_gain;
    const float left = level * state.effect.left, right = level * state.effect.right;
    if (jump || m_fast_effects) {
        v.gain.jump(left, right);
    } else {
        // When not jumping, the gain moves to the new target over one tail ramp.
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
        // Aiming on every mix picks up changes to the channel volume, the chunk volume and the
        // pause.
        aim(v, m_state[c], false);
        // Marked as heard before mixing, so a later cut knows it must ramp the voice out.
        v.heard = true;
        if (take_steady(v, m_state[c].effect, frames, batch[batched])) {
            if (++batched == k_batch) {
                mix_steady_voices(acc, frames, batch, batched);
                batched = 0;
            }
            continue;
        }
        // A pending batch is flushed before this voice, so every sample keeps its channel-order
        // sum.
        if (batched > 0) {
            mix_steady_voices(acc, frames, batch, batched);
            batched = 0;
        }
        // The play has ended by itself; finish records its id and frees the channel.
        if (!mix_voice(v, acc, frames, m_state[c].effect)) {
            finish(c);
            continue;
        }
        // The fade-in is reported once, on the first mix after its fade stops running.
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
    if (m_channels != 2 || effect.reverse || v.paused || v.gain.moving() || v.fade.running() ||
        v.fade.to_silence() || v.fading_in || v.pos + frames >= v.chunk->frames)
        return false;
    // The limit must outlast the block plus one ramp, so the closing ramp never starts inside it.
    // Example: 256 frames and a ramp of 48 need frames_left of at least 304; 300 falls back to
    // mix_voice.
    if (v.frames_left >= 0 && static_cast<std::size_t>(v.frames_left) < frames + m_tail.ramp())
        return false;
    const float f = v.fade.gain();
    out.src = v.chunk->samples.data() + v.pos * 2;
    out.left = v.gain.left() * f;
    out.right = v.gain.right() * f;
    v.pos += frames;
    // Only a positive limit counts down; -1 stays -1.
    if (v.frames_left > 0) v.frames_left -= static_cast<std::int64_t>(frames);
    return true;
}

void Channels::mix_steady_voices(float* acc, std::size_t frames, const SteadyVoice* batch,
                                 std::size_t count) {
    using Batch = void (*)(float*, std::size_t, const SteadyVoice*);
    static_assert(k_batch == 8);
    // The table is indexed by batch size. Entries 0 and 1 are never called, and the static_assert
    // ties its length to k_batch.
    static constexpr Batch k_by_count[] = {
        nullptr,
        nullptr,
        &mix_steady_batch<2>,
        &mix_steady_batch<3>,
        &mix_steady_batch<4>,
        &mix_steady_batch<5>,
        &mix_steady_batch<6>,
        &mix_steady_batch<7>,
        &mix_steady_batch<8>,
    };
    if (count >= 2 && count <= k_batch) {
        k_by_count[count](acc, frames, batch);
    } else {
        // A single voice gains nothing from batching, so it goes through the plain stereo path.
        mix_steady(acc, batch[0].src, frames, 2, false, batch[0].left, batch[0].right);
    }
}

void Channels::finish(int channel) {
    // The release store pairs with the acquire load in ended().
    m_ended[channel].store(m_voices[channel].id, std::memory_order_release);
    m_voices[channel] = Voice{};
    // The effect lasts only until the play finishes, but the channel volume is kept.
    m_state[channel].effect = StereoGain{};
}

bool Channels::mix_voice(Voice& v, float* acc, std::size_t frames, const StereoGain& effect) {
    const std::size_t nch = static_cast<std::size_t>(m_channels);
    const std::size_t ramp = m_tail.ramp();
    std::size_t done = 0;
    // Each stretch stops at the chunk's end, the end of pause movement, the start or end of a
    // limit's ramp, or the end of a fade. This way every call to mix_with_gain sees one fade
    // phase.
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
            // Within one ramp of the limit, a fade-out over the frames left starts from the
            // current fade gain. Example: ramp 48 and 300 left mixes 252 frames, then fades over
            // the last 48.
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
        // At the chunk's end, the play ends if no loops remain; otherwise it counts a loop (unless
        // looping forever) and starts again from frame 0.
        if (v.pos >= chunk.frames) {
            if (v.loops_left == 0) return false;
            if (v.loops_left > 0) --v.loops_left;
            v.pos = 0;
        }
    }
    // A limit or a fade to silence that runs out exactly at the block's end is reported now, so
    // finish happens in this mix rather than the next.
    return !(v.frames_left == 0 || (v.fade.to_silence() && !v.fade.running()));
}

void Channels::cut(int channel) {
    Voice& v = m_voices[channel];
    if (!v.chunk) return;
    // The copy keeps playing into the tail while the channel is freed at once.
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
    // The scratch buffer is cleared because mix_voice adds into it. Frames the voice never reaches
    // (chunk end, limit) stay silent.
    std::fill(m_scratch.begin(), m_scratch.end(), 0.0f);
    // The saved effect is passed in because the channel's own effect has already been reset.
    mix_voice(rest, m_scratch.data(), ramp, effect);
    m_tail.add(m_scratch.data(), ramp);
}

}  // namespace tavrel
