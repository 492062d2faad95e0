// The audio thread's mixing loops: every loop over samples that mixes a source into
// the output, and the final clamp.
#pragma once

#include <cstddef>

#include "stereo_gain.h"
#include "util/fade.h"

namespace tavrel {

// Frames the audio thread mixes at a time: render() works through its buffer in
// blocks of this size, so no mix() of the channels or the music player is asked
// for more.
constexpr std::size_t k_mix_block = 256;

// A stereo voice's next frames at steady gains, mixed with others at once.
struct SteadyVoice {
    const float* src;
    float left, right;
};
// The most steady voices mixed at once.
constexpr std::size_t k_steady_batch = 8;

// Mixes `count` (1 to k_steady_batch) steady stereo voices into `acc` (stereo) in
// their order, each output frame loaded and stored once for all of them.
void mix_steady_voices(float* acc, std::size_t frames, const SteadyVoice* batch, std::size_t count);

// Mixes `frames` frames of `src` into `dst` (both `out_channels` wide) with `gain`,
// moving as it goes; `reverse` swaps the first two channels. Mono takes the mean
// of the two gains; channels past the second take it too.
void mix_with_gain(float* dst, const float* src, std::size_t frames, int out_channels,
                   SmoothGain& gain, bool reverse, Fade* fade = nullptr, float scale = 1.0f);

// Copies `count` samples from `src` to `dst`, clamped to -1..1.
void clamp_samples(float* dst, const float* src, std::size_t count);

}  // namespace tavrel
