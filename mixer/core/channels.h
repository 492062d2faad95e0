// The audio thread's side of the sound-effect channels: one voice per channel,
// mixed into the output; a cut voice ramps out into the tail (tail.h). Everything here
// belongs to the audio thread (see the thread contract in mixer.h) except the
// atomics read through ended() and fade_in_done(), which any thread may read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "chunk.h"
#include "mix_kernels.h"
#include "stereo_gain.h"
#include "tail.h"
#include "util/fade.h"

namespace tavrel {

// Channels by number, first to last (not included). A plain range rather than
// std::views::iota, which clang 14 cannot compile against libstdc++ 12 (the fuzz
// preset builds with clang).
struct ChannelRange {
    struct Iter {
        int c;
        int operator*() const { return c; }
        Iter& operator++() {
            ++c;
            return *this;
        }
        bool operator!=(const Iter& o) const { return c != o.c; }
    };
    int first, last;
    Iter begin() const { return {first}; }
    Iter end() const { return {last}; }
    int size() const { return last - first; }
};

// The channel number that stands for every channel.
constexpr int k_every_channel = -1;

// The channels a call on `channel` acts on, of `count`: all of them for
// k_every_channel, that one if it exists, else none.
inline ChannelRange channel_targets(int channel, int count) {
    if (channel == k_every_channel) return {0, count};
    return channel >= 0 && channel < count ? ChannelRange{channel, channel + 1}
                                           : ChannelRange{0, 0};
}

// A channel's settings: its volume (0 to 1), the pause of what plays on it, and its
// positional effect.
struct ChannelLevels {
    float volume = 1.0f;
    bool paused = false;
    StereoGain effect;
    // The play the pause and effect belong to: the low bits of its id.
    std::uint32_t play = 0;
    static constexpr std::uint64_t k_play_mask = 0xffff;
};

class Channels {
  public:
    static constexpr int k_max = 4096;

    // All k_max voices are made here, so nothing is allocated on the audio thread.
    // `fast_effects`: gains jump instead of moving smoothly.
    Channels(int out_channels, Tail& tail, bool fast_effects);

    // --- Audio thread ---
    // Channels from `count` on are cut and set back to their defaults.
    void set_count(int count);
    // Cuts whatever plays on `channel`, then plays `chunk` there with the channel's
    // `levels`. loops: 0 once, n n+1 times, -1 forever; limit: frames, -1 none; gain:
    // this play's volume; fade_in: frames rising from silence, 0 none.
    void play(int channel, const Chunk* chunk, int loops, std::int64_t limit, float gain,
              std::size_t fade_in, std::uint64_t id, const ChannelLevels& levels);
    // Cuts `channel`, or every channel for -1.
    void halt(int channel);
    // Cuts every channel that plays `chunk`.
    void cut_chunk(const Chunk* chunk);
    // Halts `channel` (-1: every channel) after `frames` more frames; -1 cancels a limit.
    void expire(int channel, std::int64_t frames);
    // Falls to silence over `frames`, then halts (-1: every channel).
    void fade_out(int channel, std::size_t frames);
    // The channel's volume; the effect and pause too if what plays there is the play
    // they belong to. How long an effect lasts is the caller's side's rule
    // (Mixer::effect_now): a play takes the effect its settings carry as it starts.
    void set_levels(int channel, const ChannelLevels& levels);
    // Mixes every playing channel into `acc` (frames * output channels floats).
    void mix(float* acc, std::size_t frames);

    // --- Any thread ---
    // The id of the last play on `channel` that came to its end by itself.
    std::uint64_t ended(int channel) const {
        return m_ended[channel].load(std::memory_order_acquire);
    }
    // The id of the last play on `channel` whose fade-in has finished.
    std::uint64_t fade_in_done(int channel) const {
        return m_faded_in[channel].load(std::memory_order_acquire);
    }

  private:
    struct Voice {
        const Chunk* chunk = nullptr;   // null: free
        std::size_t pos = 0;            // next frame
        int loops_left = 0;             // plays after this one, -1 forever
        std::int64_t frames_left = -1;  // time limit left, -1 none
        float play_gain = 1.0f;         // this play's own volume
        Fade fade;                      // fade-in, fade-out or the closing ramp of a limit
        SmoothGain gain;                // volumes, pause and effect together
        std::uint64_t id = 0;
        bool paused = false;
        bool fading_in = false;  // `fade` is a fade-in not yet reported finished
        bool heard = false;      // mixed into the output at least once
    };
    struct ChannelState {
        float volume = 1.0f;
        StereoGain effect;
    };
    static constexpr std::size_t k_batch = k_steady_batch;

    // When `v` goes on at steady gains through all `frames`: moves it on past them,
    // sets `out` to what it mixes and returns true. Otherwise leaves it as it is.
    bool take_steady(Voice& v, const StereoGain& effect, std::size_t frames,
                     SteadyVoice& out) const;

    // Mixes up to `frames` frames of `v`; false once it has come to its end.
    bool mix_voice(Voice& v, float* acc, std::size_t frames, const StereoGain& effect);
    // Ends `v` at once, its next ramp going to the tail.
    void cut(int channel);
    // Where the gain of `v` on `channel` is heading now.
    void aim(Voice& v, const ChannelState& state, bool jump);
    void finish(int channel);
    void expire_one(int channel, std::int64_t frames);
    void fade_out_one(int channel, std::size_t frames);

    const int m_out_channels;
    Tail& m_tail;
    const bool m_fast_effects;
    std::unique_ptr<Voice[]> m_voices;
    std::unique_ptr<ChannelState[]> m_state;
    int m_count = 8;
    std::vector<float> m_scratch;  // one ramp of output
    std::unique_ptr<std::atomic<std::uint64_t>[]> m_ended;
    std::unique_ptr<std::atomic<std::uint64_t>[]> m_faded_in;
};

}  // namespace tavrel
