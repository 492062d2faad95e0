// The mixer core: sound-effect channels and one music stream, mixed in float into
// a caller's buffer. It owns no device; the SDL back end (or a test, a benchmark or
// an offline render) calls render().
//
// Thread contract (the one place it is written; other files point here)
// - The audio thread is whoever calls render(): SDL's callback thread, or the
//   rendering thread of an offline render. It never allocates or frees, never does
//   file I/O and never waits on a lock or on anything a caller holds. It owns the
//   voices (Channels), the music player (MusicPlayer), the tail of cut sounds and
//   the scratch buffers.
// - Callers (any other thread; calls are serialised by m_control, which the audio
//   thread never takes) own the handle tables, every loaded object and their own
//   view of what plays. Each call updates that view at once, so queries and the
//   choice of a free channel are exact when the call returns, then posts a
//   fixed-size Command into a wait-free ring. Loading, decoding, starting a piece
//   from its top (MusicStream::start) and freeing happen on the caller's side.
// - render() applies the posted commands at the start of each call; cuts and halts
//   are ramped out there from the live voice into the tail. Objects go over by
//   pointer inside commands and come back through a second ring (Return) once the
//   audio thread no longer uses them; the caller frees them, or keeps a piece for
//   its next play.
// - Ends that happen on the audio thread (a sound or piece that finishes, a
//   finished fade-out) reach the caller's view through atomics holding the id of
//   the play that ended.
// - Threads owned by streams (a streamed file's decoder, a chip emulator's
//   restarter) talk to the audio thread through atomics and Wakeup only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "channels.h"
#include "command_queue.h"
#include "fm/fm_music.h"
#include "handle_table.h"
#include "music_player.h"
#include "music_stream.h"
#include "streamed_music.h"

namespace tavrel {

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
    // The most frames one render() call asks for, if known (0 otherwise).
    std::size_t device_frames() const { return m_device_frames; }
    // Length of the de-click ramp used when a sound is cut, in frames (about 5 ms).
    std::size_t ramp_frames() const { return m_tail.ramp(); }

    // Audio thread: applies the calls made since the last render, then mixes
    // `frames` frames into `out` (frames * channels() floats), clamped to +-1.0.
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
    static constexpr int k_max_channels = Channels::k_max;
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
    bool channel_playing(int channel);

    // --- Music ---
    // Opens a piece by its content; 0 on failure.
    Handle load_music(const std::string& path);
    Handle load_music(const std::uint8_t* data, std::size_t size);
    // Takes a stream producing stereo at rate(); 0 if null. `reopen`, if given, opens
    // another copy of the piece, for a new play while the last one is still on its
    // way back from the audio thread.
    Handle add_music(std::unique_ptr<MusicStream> stream,
                     std::function<std::unique_ptr<MusicStream>()> reopen = {});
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
    bool music_paused();
    bool music_playing();
    // Sets the music volume (clamped to 0..128) and returns the previous one;
    // volume < 0 only asks.
    int volume_music(int volume);

  private:
    // A loaded piece. The audio thread borrows one copy (an instance of the stream)
    // per play; the copy comes back when it is cut or ends and waits in `idle` for
    // the next play.
    struct Music {
        std::unique_ptr<MusicStream> idle;
        std::function<std::unique_ptr<MusicStream>()> reopen;  // may be empty
    };
    // A stream the audio thread holds, and the piece it belongs to (null once freed).
    struct Lent {
        std::unique_ptr<MusicStream> stream;
        Music* owner = nullptr;
    };
    // The caller's view of one channel.
    struct ChannelView {
        std::uint64_t id = 0;  // the play on it, 0 none
        const Chunk* chunk = nullptr;
    };

    // --- Caller's side, under m_control ---
    // Posts one command; waits (never the audio thread) while the ring is full.
    bool post(const Command& cmd);
    // Takes back what the audio thread no longer uses: frees it or keeps it.
    void collect();
    bool busy(int channel) const;
    bool playing_music() const;
    std::shared_ptr<const fm::Bank> bank();
    std::int64_t ms_to_frames(int ms) const;

    const int m_rate;
    const int m_channels;
    const Timing m_timing;
    const std::size_t m_device_frames;

    std::mutex m_control;
    HandleTable<Chunk> m_chunks;
    HandleTable<Music> m_musics;
    std::unordered_map<const Chunk*, std::unique_ptr<Chunk>> m_retiring;  // freed, still lent
    std::unordered_map<const MusicStream*, Lent> m_lent;
    std::shared_ptr<const fm::Bank> m_bank;
    std::vector<ChannelView> m_views;  // k_max_channels
    int m_count = 8;
    int m_reserved = 0;  // as set; may exceed the channel count after shrinking
    std::uint64_t m_next_id = 0;
    std::uint64_t m_music_id = 0;          // the play of music under way, 0 none
    const Music* m_music_owner = nullptr;  // the piece of the last play
    bool m_music_paused = false;
    int m_music_volume = 128;

    // --- The hand-over ---
    SpscRing<Command> m_commands;
    SpscRing<Return> m_returns;

    // --- Audio thread ---
    Tail m_tail;
    ReturnSink m_sink;
    Channels m_voices;
    MusicPlayer m_player;
    std::vector<float> m_acc;  // one block of output
};

}  // namespace tavrel
