/*
 * Mixes source frames into an output accumulator with per-side gains, and clamps a finished mix to
 * -1..1. mix_with_gain splits a block into stretches: when neither the SmoothGain nor the Fade is
 * moving it uses mix_steady; for stereo where only the gain moves it follows the gain's lines in
 * mix_ramp_stereo; otherwise it works out each frame's gains, a run at a time, for mix_moving.
 * mix_steady_voices sums several steady stereo voices in one pass over the output. Reverse swaps
 * the first two channels, and any channel past the second takes the mean of both gains.
 */
#include "mix_kernels.h"

#include <algorithm>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace tavrel {

namespace {

// Sets the size of the stack arrays in mix_with_gain, so mix_moving must never be asked for more
// frames than this.
constexpr std::size_t k_run = 64;  // frames of moving gains worked out at a time

// `frames` frames of `src` into `dst` with gains that hold still.
void mix_steady(float* dst, const float* src, std::size_t frames, std::size_t nch, bool swap,
                float gl, float gr) {
    if (nch == 1) {
        // Mono takes the mean of the two gains: gl 0.8 and gr 0.4 give 0.6.
        const float g = 0.5f * (gl + gr);
        for (std::size_t i = 0; i < frames; ++i) dst[i] += src[i] * g;
    } else if (nch == 2 && gl == gr && !swap) {
        // With equal gains and no swap, the interleaved stereo buffer is one flat run of frames *
        // 2 samples under a single gain.
        for (std::size_t i = 0; i < frames * 2; ++i) dst[i] += src[i] * gl;
    } else if (nch == 2 && !swap) {
        for (std::size_t i = 0; i < frames; ++i) {
            dst[i * 2] += src[i * 2] * gl;
            dst[i * 2 + 1] += src[i * 2 + 1] * gr;
        }
    } else if (nch == 2) {
        // Swapped: the left output takes the source's right sample, and the right output takes the
        // source's left.
        for (std::size_t i = 0; i < frames; ++i) {
            dst[i * 2] += src[i * 2 + 1] * gl;
            dst[i * 2 + 1] += src[i * 2] * gr;
        }
    } else {
        // More than two channels: the first two behave as stereo, and every further channel takes
        // the mean gain.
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

// Swap and Scaled are fixed at compile time, so the inner loop carries no branch; the unscaled
// form skips multiplying by g when g is exactly 1.
template <bool Swap, bool Scaled>
void mix_ramp_stereo(float* dst, const float* src, std::int32_t frames, const Fade::Line& l,
                     const Fade::Line& r, float g) {
    // The source sample each side takes.
    constexpr int k_to_left = Swap ? 1 : 0, k_to_right = Swap ? 0 : 1;
#pragma GCC unroll 2
    for (std::int32_t i = 0; i < frames; ++i) {
        // Each frame's gain is worked out from the line's index, base + step * (first + i), rather
        // than added up step by step, so no rounding builds up along the run.
        float gl = l.base + l.step * static_cast<float>(l.first + i);
        float gr = r.base + r.step * static_cast<float>(r.first + i);
        if constexpr (Scaled) {
            gl *= g;
            gr *= g;
        }
        dst[i * 2] += src[i * 2 + k_to_left] * gl;
        dst[i * 2 + 1] += src[i * 2 + k_to_right] * gr;
    }
}

// `frames` stereo frames of `src` into `dst` while the gains follow the lines `l`
// and `r`, times `g`.
void mix_ramp_stereo(float* dst, const float* src, std::size_t frames, bool swap,
                     const Fade::Line& l, const Fade::Line& r, float g) {
    const auto n = static_cast<std::int32_t>(frames);
    if (g == 1.0f) {
        swap ? mix_ramp_stereo<true, false>(dst, src, n, l, r, g)
             : mix_ramp_stereo<false, false>(dst, src, n, l, r, g);
    } else {
        swap ? mix_ramp_stereo<true, true>(dst, src, n, l, r, g)
             : mix_ramp_stereo<false, true>(dst, src, n, l, r, g);
    }
}

template <std::size_t N>
void mix_steady_batch(float* __restrict acc, std::size_t frames, const SteadyVoice* batch) {
    // __restrict says the sources never overlap acc, which lets each frame's running sums stay in
    // registers.
    const float* __restrict src[N];
    float gl[N], gr[N];
    for (std::size_t k = 0; k < N; ++k) {
        src[k] = batch[k].src;
        gl[k] = batch[k].left;
        gr[k] = batch[k].right;
    }
#pragma GCC unroll 2
    // Each output frame is loaded once and stored once, and voices are added in batch order k =
    // 0..N-1.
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

}  // namespace

void mix_with_gain(float* dst, const float* src, std::size_t frames, int out_channels,
                   SmoothGain& gain, bool reverse, Fade* fade, float scale) {
    const auto nch = static_cast<std::size_t>(out_channels);
    const bool swap = reverse && nch >= 2;
    while (frames > 0) {
        // Takes the longer of the gain's and the fade's remaining movement, so the steady path is
        // taken only when both are still.
        std::size_t moving = gain.left_to_move();
        if (fade && fade->running()) moving = std::max(moving, fade->left());
        if (moving == 0) {
            // Steady gains for the rest: the common case.
            const float f = (fade ? fade->gain() : 1.0f) * scale;
            mix_steady(dst, src, frames, nch, swap, gain.left() * f, gain.right() * f);
            return;
        }
        // Stereo with only the gains moving: worked out as it goes.
        if (Fade::Line l, r; nch == 2 && !(fade && fade->running())) {
            if (const std::size_t along = gain.lines(l, r); along > 0) {
                const std::size_t n = std::min(frames, along);
                const float g = (fade ? fade->gain() : 1.0f) * scale;
                mix_ramp_stereo(dst, src, n, swap, l, r, g);
                // Moves the smooth gain on by the frames just mixed along its lines.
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
        if (fade && fade->running()) {
            float f[k_run];
            // A running fade gives a gain for each frame, which multiplies both sides together
            // with scale.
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
    // SSE takes whole groups of four samples and the scalar loop takes the rest: for a count of
    // 10, 8 go through SSE and 2 through the loop.
    for (; i + 4 <= count; i += 4)
        _mm_storeu_ps(dst + i, _mm_min_ps(_mm_max_ps(_mm_loadu_ps(src + i), lo), hi));
#endif
    for (; i < count; ++i) dst[i] = std::min(std::max(src[i], -1.0f), 1.0f);
}

void mix_steady_voices(float* acc, std::size_t frames, const SteadyVoice* batch,
                       std::size_t count) {
    using Batch = void (*)(float*, std::size_t, const SteadyVoice*);
    // Ties the table below to a batch size of 8, because it is indexed directly by count.
    static_assert(k_steady_batch == 8);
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
    // Counts 2 to 8 use the kernel of exactly that size; a single voice goes through mix_steady as
    // plain stereo with no swap.
    if (count >= 2 && count <= k_steady_batch) {
        k_by_count[count](acc, frames, batch);
    } else {
        mix_steady(acc, batch[0].src, frames, 2, false, batch[0].left, batch[0].right);
    }
}

}  // namespace tavrel
