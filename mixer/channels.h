// The audio thread's side of the sound-effect channels: one voice per channel,
// mixed into the output, and the tail where cut sounds ramp out. Everything here
// belongs to the audio thread (see the thread contract in mixer.h) except the
// atomics read through ended() and fade_in_done(), which any thread may read.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fade.h"

namespace tavrel {

// Frames the audio thread mixes at a time: render() works through its buffer in
// blocks of this size, so no mix() here or in MusicPlayer is asked for more.
constexpr std::size_t k_mix_block = 256;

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
};

// The channels a call on `channel` acts on, of `count`: all of them for -1, that
// one if it exists, else none.
inline ChannelRange channel_targets(int channel, int count) {
    if (channel == -1) return {0, count};
    return channel >= 0 && channel < count ? ChannelRange{channel, channel + 1}
                                           : ChannelRange{0, 0};
}

// A loaded sound effect, already in the output's rate and channel layout. Made
// and freed on the caller's side; the audio thread only reads it while it plays.
struct Chunk {
    std::vector<float> samples;  // frames * output channels, interleaved
    std::size_t frames = 0;
    std::atomic<float> volume{1.0f};  // its own volume, 0 to 1; set by callers
};

// Stereo gains of a positional effect (panning, position, distance), and whether
// the two sides are swapped. The identity is no effect at all.
struct StereoGain {
    float left = 1.0f;
    float right = 1.0f;
    bool reverse = false;
    bool operator==(const StereoGain&) const = default;
};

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

// Cut sounds play out here: a ring one ramp long into which a cut voice (or piece
// of music) mixes its next few milliseconds, already ramped down, so the cut
// frees its source at once and still ends without a click.
class Tail {
  public:
    Tail(int channels, std::size_t ramp);

    std::size_t ramp() const { return m_ramp; }
    // Adds `frames` (at most one ramp) frames of `src` from the next output frame on.
    void add(const float* src, std::size_t frames);
    // Mixes the next `frames` output frames into `acc` and clears them in the ring.
    void mix(float* acc, std::size_t frames);

  private:
    const std::size_t m_channels;
    const std::size_t m_ramp;
    std::vector<float> m_ring;
    std::size_t m_pos = 0;      // slot of the next output frame
    std::size_t m_pending = 0;  // frames from there on that hold sound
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

// Mixes `frames` frames of `src` into `dst` (both `channels` wide) with `gain`,
// moving as it goes; `reverse` swaps the first two channels. Mono takes the mean
// of the two gains; channels past the second take it too.
void mix_with_gain(float* dst, const float* src, std::size_t frames, int channels, SmoothGain& gain,
                   bool reverse, Fade* fade = nullptr, float scale = 1.0f);

// Copies `count` samples from `src` to `dst`, clamped to -1..1.
void clamp_samples(float* dst, const float* src, std::size_t count);

class Channels {
  public:
    static constexpr int k_max = 4096;

    // All k_max voices are made here, so nothing is allocated on the audio thread.
    // `fast_effects`: gains jump instead of moving smoothly.
    Channels(int channels, Tail& tail, bool fast_effects);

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
    // they belong to. The effect lasts until the channel halts or finishes.
    void set_levels(int channel, const ChannelLevels& levels);
    // Mixes every playing channel into `acc` (frames * channels floats).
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
    // A stereo voice's next frames at steady gains, mixed with others at once.
    struct SteadyVoice {
        const float* src;
        float left, right;
    };
    static constexpr std::size_t k_batch = 8;

    // When `v` goes on at steady gains through all `frames`: moves it on past them,
    // sets `out` to what it mixes and returns true. Otherwise leaves it as it is.
    bool take_steady(Voice& v, const StereoGain& effect, std::size_t frames,
                     SteadyVoice& out) const;
    // Mixes `count` (1 to k_batch) steady voices into `acc` in their order.
    static void mix_steady_voices(float* acc, std::size_t frames, const SteadyVoice* batch,
                                  std::size_t count);
    template <std::size_t N>
    static void mix_steady_batch(float* acc, std::size_t frames, const SteadyVoice* batch);

    // Mixes up to `frames` frames of `v`; false once it has come to its end.
    bool mix_voice(Voice& v, float* acc, std::size_t frames, const StereoGain& effect);
    // Ends `v` at once, its next ramp going to the tail.
    void cut(int channel);
    // Where the gain of `v` on `channel` is heading now.
    void aim(Voice& v, const ChannelState& state, bool jump);
    void finish(int channel);
    void expire_one(int channel, std::int64_t frames);
    void fade_out_one(int channel, std::size_t frames);

    const int m_channels;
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
