// The mixer core: sound-effect channels and one music stream, mixed in float into
// a caller's buffer. It owns no thread and no device; the SDL back end (or a test,
// or a benchmark) calls render() and the operations below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "decode.h"
#include "fm/fm_music.h"
#include "music_stream.h"
#include "streamed_music.h"

namespace tavrel {

// Opaque handle of a loaded chunk or piece of music; 0 is never valid. Handles are
// unique in the process (chunks and music, every Mixer), so a stale handle, or one
// from a mixer that has gone, finds nothing.
using Handle = std::uint32_t;

// Thread use: render() runs on the audio thread; everything else may run on any
// other thread (the program's GUI thread). Loading and decoding happen on the
// caller's thread outside every lock; what render() reads changes only under
// m_audio_lock, for a few assignments, and objects are freed after unlocking.
// Failures set last_error() (error.h) and return the documented value.
class Mixer {
  public:
    // Output format: `rate` Hz, `channels` interleaved float channels (1 to 8).
    // `timing`: realtime for an audio device (streamed music never makes render()
    // wait; a decoder that falls behind gives silence), offline for renders that
    // run faster than real time (render() waits for the decoder, so they are exact).
    // `device_frames`: the most frames one render() call asks for, if known.
    Mixer(int rate, int channels, Timing timing = Timing::offline, std::size_t device_frames = 0);
    ~Mixer();
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    int rate() const { return m_rate; }
    int channels() const { return m_channels; }
    // Length of the de-click ramp used when a sound is cut, in frames (about 5 ms).
    std::size_t ramp_frames() const { return m_ramp; }

    // Mixes `frames` frames into `out` (frames * channels() floats), clamped to
    // +-1.0. Never allocates, touches files or waits for anything but the short lock.
    void render(float* out, std::size_t frames);

    // --- Chunks (sound effects) ---
    // Decodes a whole sound file and converts it to the output format; 0 on failure.
    Handle load_chunk(const std::string& path);
    Handle load_chunk(const std::uint8_t* data, std::size_t size);
    // Takes PCM already in the output format (frames * channels() floats); 0 if empty.
    Handle add_chunk(std::vector<float> samples);
    // Stops every channel playing the chunk, then frees it. 0 or stale: nothing.
    void free_chunk(Handle chunk);

    // --- Channels ---
    // Sets the channel count (n >= 0, at most k_max_channels) and returns it; n < 0
    // only asks. Growing keeps what plays; shrinking stops the channels that go.
    static constexpr int k_max_channels = 4096;
    int allocate_channels(int n);
    // Keeps channels 0..n-1 out of automatic choice; returns the number reserved
    // (clamped to the channel count). n < 0 only asks. The reservation outlives a
    // later shrinking of the channels: growing again brings it back.
    int reserve_channels(int n);
    // Plays `chunk` on `channel` (-1: lowest free unreserved channel; a busy named
    // channel is cut and restarted). loops: 0 once, n n+1 times, -1 forever.
    // ms: time limit, -1 none. volume 0..128 applies to this play only.
    // Returns the channel used or -1.
    int play_channel(int channel, Handle chunk, int loops, int ms, int volume = 128);
    // Stops `channel`, or every channel for -1; the music is untouched. The channel
    // is free when this returns; a few ms of de-click ramp follow in the tail.
    int halt_channel(int channel);
    // True while `channel` plays (false for channels that do not exist).
    bool channel_playing(int channel) const;

    // --- Music ---
    // Opens a piece by its content; 0 on failure.
    Handle load_music(const std::string& path);
    Handle load_music(const std::uint8_t* data, std::size_t size);
    // Takes a stream producing stereo at rate(); 0 if null.
    Handle add_music(std::unique_ptr<MusicStream> stream);
    // Stops the piece first if it plays, then frees it. 0 or stale: nothing.
    void free_music(Handle music);
    // The FM instrument bank used for MIDI loaded from now on (null: built-in bank).
    void set_fm_bank(std::shared_ptr<const fm::Bank> bank);

    // loops: -1 forever, 0 or 1 once, n times. Whatever played is cut. 0 or -1.
    int play_music(Handle music, int loops);
    // As play_music, rising from silence over `ms`.
    int fade_in_music(Handle music, int loops, int ms);
    // Falls to silence over `ms`, then stops; 1 if a fade started, 0 if nothing plays.
    int fade_out_music(int ms);
    int halt_music();
    void pause_music();
    void resume_music();
    // Both reflect every call the moment it returns; a fade-out counts as playing
    // until it ends, a paused piece as playing and paused.
    bool music_paused() const;
    bool music_playing() const;
    // Sets the music volume (clamped to 0..128) and returns the previous one;
    // volume < 0 only asks.
    int volume_music(int volume);

  private:
    struct Chunk {
        std::vector<float> samples;
        std::size_t frames = 0;
    };
    struct Channel {
        const Chunk* chunk = nullptr;   // null: free
        std::size_t pos = 0;            // next frame
        int loops_left = 0;             // extra plays after this one, -1 forever
        std::int64_t frames_left = -1;  // time limit left, -1 none
        float gain = 1.0f;
    };
    struct Music {
        std::unique_ptr<MusicStream> stream;
    };
    enum class Fade { none, in, out };

    // Called with m_audio_lock held.
    void mix_channel_locked(Channel& ch, float* acc, std::size_t frames);
    void mix_music_locked(float* acc, std::size_t frames);
    void cut_channel_locked(Channel& ch);
    void cut_music_locked();
    void add_tail_locked(const float* src, std::size_t frames);
    void start_music_locked(Music* music, int loops, int fade_ms);

    const int m_rate;
    const int m_channels;
    const Timing m_timing;
    const std::size_t m_device_frames;
    const std::size_t m_ramp;  // de-click ramp, frames
    static constexpr std::size_t k_block = 256;

    // Handle tables: caller threads only, under m_table_lock (taken before
    // m_audio_lock when both are needed). The audio thread sees raw pointers only.
    mutable std::mutex m_table_lock;
    std::unordered_map<Handle, std::unique_ptr<Chunk>> m_chunks;
    std::unordered_map<Handle, std::unique_ptr<Music>> m_musics;
    std::shared_ptr<const fm::Bank> m_bank;

    // Everything below is shared with the audio thread, under m_audio_lock.
    mutable std::mutex m_audio_lock;
    std::vector<Channel> m_chan;
    int m_reserved = 0;  // as set; may exceed the channel count after shrinking

    Music* m_music = nullptr;  // the piece playing (or paused), null when stopped
    bool m_paused = false;
    int m_volume = 128;
    float m_volume_gain = 1.0f;  // smoothed towards m_volume / 128
    float m_pause_gain = 1.0f;   // smoothed towards 0 while paused
    Fade m_fade = Fade::none;
    std::size_t m_fade_pos = 0, m_fade_len = 0;
    float m_fade_from = 1.0f;  // fade-out start level

    // Tails of cut sounds: a ring the length of one ramp, summed into the output
    // and cleared as it plays.
    std::vector<float> m_tail;
    std::size_t m_tail_pos = 0;      // slot of the next output frame
    std::size_t m_tail_pending = 0;  // frames from there on that hold sound

    // Scratch buffers, sized once here so render() never allocates.
    std::vector<float> m_acc;        // k_block * channels
    std::vector<float> m_music_buf;  // k_block stereo
    std::vector<float> m_scratch;    // one ramp * channels
};

}  // namespace tavrel
