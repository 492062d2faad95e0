// The audio thread's side of the music: the piece playing, its volume, pause and
// fades, mixed into the output. Everything here belongs to the audio thread (see
// the thread contract in mixer.h) except ended(), which any thread may read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "return_sink.h"
#include "sources/music_stream.h"
#include "tail.h"
#include "util/fade.h"

namespace tavrel {

class MusicPlayer {
  public:
    MusicPlayer(int out_channels, Tail& tail, ReturnSink& returns);

    // Cuts what plays, then plays `stream` (started on the caller's side) rising
    // from silence over `fade_in` frames (0: at once).
    void play(MusicStream* stream, std::uint64_t id, std::size_t fade_in);
    // Cuts the piece playing with a short ramp and returns it.
    void halt();
    // Goes on with `stream` (another copy of the piece, started and moved to where
    // it should play from) in place of the one playing, which is cut and returned;
    // the play, its fades, volume and pause go on.
    void swap(MusicStream* stream);
    // Falls to silence over `frames` from where the gain stands, then ends. The
    // caller's side sends one per play (Mixer::fade_out_music decides).
    void fade_out(std::size_t frames);
    void pause();
    void resume();
    void set_volume(float gain);
    // Mixes the piece's next `frames` frames (at most k_mix_block) into `acc`.
    void mix(float* acc, std::size_t frames);

    // The id of the play under way, 0 none.
    std::uint64_t playing() const { return m_stream ? m_id : 0; }
    // Any thread: the id of the last play that came to its end by itself (the
    // piece's end or a finished fade-out).
    std::uint64_t ended() const { return m_ended.load(std::memory_order_acquire); }
    // Any thread: the id of the last play whose fade-in has finished.
    std::uint64_t fade_in_done() const { return m_faded_in.load(std::memory_order_acquire); }

  private:
    // Gain of the current frame without moving on.
    float gain() const { return m_volume.gain() * m_pause.gain() * m_fade.gain(); }
    void finish();
    // Mixes the next ramp of the piece, falling to silence, into the tail.
    void ramp_out();

    const int m_out_channels;
    Tail& m_tail;
    ReturnSink& m_returns;
    MusicStream* m_stream = nullptr;  // null: nothing plays
    std::uint64_t m_id = 0;
    bool m_paused = false;
    bool m_heard = false;      // the piece playing has been mixed into the output
    bool m_fading_in = false;  // m_fade is a fade-in not yet reported finished
    float m_volume_target = 1.0f;
    Fade m_volume;                 // towards m_volume_target, without zipper noise
    Fade m_pause;                  // to silence on pause, back on resume
    Fade m_fade;                   // fade-in or fade-out
    std::vector<float> m_buf;      // stereo from the stream
    std::vector<float> m_scratch;  // one ramp of output
    std::atomic<std::uint64_t> m_ended{0};
    std::atomic<std::uint64_t> m_faded_in{0};
};

}  // namespace tavrel
