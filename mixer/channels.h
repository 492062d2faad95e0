// The audio thread's side of the sound-effect channels: one voice per channel,
// mixed into the output, and the tail where cut sounds ramp out. Everything here
// belongs to the audio thread (see the thread contract in mixer.h) except
// ended(), which any thread may read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fade.h"

namespace tavrel {

// A loaded sound effect, already in the output's rate and channel layout. Made
// and freed on the caller's side; the audio thread only reads it while it plays.
struct Chunk {
    std::vector<float> samples;  // frames * output channels, interleaved
    std::size_t frames = 0;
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

class Channels {
  public:
    static constexpr int k_max = 4096;

    // All k_max voices are made here, so nothing is allocated on the audio thread.
    Channels(int channels, Tail& tail);

    // --- Audio thread ---
    // Channels from `count` on are cut; the rest keep playing.
    void set_count(int count);
    // Cuts whatever plays on `channel`, then plays `chunk` there. loops: 0 once, n
    // n+1 times, -1 forever; limit: frames, -1 none; gain: this play's volume.
    void play(int channel, const Chunk* chunk, int loops, std::int64_t limit, float gain,
              std::uint64_t id);
    // Cuts `channel`, or every channel for -1.
    void halt(int channel);
    // Cuts every channel that plays `chunk`.
    void cut_chunk(const Chunk* chunk);
    // Mixes every playing channel into `acc` (frames * channels floats).
    void mix(float* acc, std::size_t frames);

    // --- Any thread ---
    // The id of the last play on `channel` that came to its end by itself.
    std::uint64_t ended(int channel) const {
        return m_ended[channel].load(std::memory_order_acquire);
    }

  private:
    struct Voice {
        const Chunk* chunk = nullptr;   // null: free
        std::size_t pos = 0;            // next frame
        int loops_left = 0;             // plays after this one, -1 forever
        std::int64_t frames_left = -1;  // time limit left, -1 none
        float gain = 1.0f;
        Fade fade;  // the closing ramp of a time limit
        std::uint64_t id = 0;
        bool heard = false;  // mixed into the output at least once
    };

    // Mixes up to `frames` frames of `v`; false once it has come to its end.
    bool mix_voice(Voice& v, float* acc, std::size_t frames);
    // Ends `v` at once, its next ramp going to the tail.
    void cut(Voice& v);

    const int m_channels;
    Tail& m_tail;
    std::unique_ptr<Voice[]> m_voices;
    int m_count = 8;
    std::vector<float> m_scratch;  // one ramp of output
    std::unique_ptr<std::atomic<std::uint64_t>[]> m_ended;
};

}  // namespace tavrel
