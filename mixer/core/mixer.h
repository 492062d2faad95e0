// The mixer core: sound-effect channels and one music stream, mixed in float into
// a caller's buffer. It owns no device; the SDL back end (or a test, a benchmark or
// an offline render) calls render().
//
// Thread contract of the library (the one place it is written; other files point
// here)
// - The audio thread is whoever calls render(): SDL's callback thread, the SDL
//   back end's watcher while a lost device is closed (renders of no frames), or
//   the thread of an offline render; one at a time. It never allocates or frees
//   and never does file I/O. It owns the voices (Channels), the music player
//   (MusicPlayer), the tail of cut sounds and the scratch buffers.
// - In realtime timing (Timing::realtime, the SDL back end's) the audio thread
//   takes no lock and never waits. In offline timing (the default: tests,
//   benchmarks, offline renders) it waits for the worker threads of the streams it
//   plays, so that renders far faster than real time stay exact: a streamed file's
//   read() for its decoder, chip music for its restarted emulator, both through
//   the stream's WorkerWait (util/worker_wait.h, a lock the stream shares with its
//   worker only); and render() applies every command posted, not a bounded number
//   per call. It never waits on a lock a caller takes.
// - Callers (any other thread) own the handle tables, every loaded object and
//   their own view of what plays. The mixer's calls are serialised by m_control,
//   which the audio thread never takes. Each call updates the view at once, so
//   queries and the choice of a free channel are exact when it returns. Events
//   (plays, halts, fades) go as fixed-size Commands into a wait-free ring;
//   settings (volumes, pauses, positional effects) are published on a board of
//   atomic words, latest value only, so setting them never fills the ring. A call
//   whose event does not fit in the ring (nobody renders) fails at once and
//   changes nothing. Loading, decoding, starting a piece from its top
//   (MusicStream::start) and freeing happen on the caller's side. In
//   libTavrelVB.so the decoders live in the formats module
//   (formats/formats_table.h), which the first load opens on its caller's thread
//   and which is never closed: the audio thread runs its streams' code, never
//   opens it.
// - No lock is held across a file read, a parse or a stream's start or seek: a
//   load opens the piece or decodes the sound before it takes m_control, and a
//   play or move takes its copy of the piece, opens another if the audio thread
//   holds the last one, starts and moves it between two short holds. The C
//   interface (api/c_api.cpp) has one lock over its own state (the device, the
//   settings for the next one, the table of RW streams), held while it reads or
//   changes that state and for the quick mixer calls that keep the mixer in step
//   with it (settings, frees); loads, plays and every other call on the mixer run
//   with it released, and a close waits for the ones under way. Each RW stream has
//   a lock of its own for the calls on it, file reads included.
// - render() applies the posted commands, then the settings published since its
//   last call, at the start of each call; cuts and halts are ramped out there from
//   the live voice into the tail. Objects go over by pointer inside commands and
//   come back through a second ring (Return) once the audio thread no longer uses
//   them; the caller frees them, or keeps a piece for its next play.
// - Ends that happen on the audio thread (a sound or piece that finishes, a
//   finished fade-out) reach the caller's view through atomics holding the id of
//   the play that ended.
// - Threads owned by streams (a streamed file's decoder, a chip emulator's
//   restarter) talk to the audio thread through atomics and Wakeup only, but for
//   the offline waits above. The SDL back end's watcher takes no lock a caller
//   holds.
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
#include "chunk.h"
#include "command_queue.h"
#include "fm/fm_music.h"
#include "handle_table.h"
#include "music/music_open.h"
#include "music_player.h"
#include "return_sink.h"
#include "sources/music_stream.h"
#include "sources/timing.h"
#include "stereo_gain.h"
#include "tail.h"

namespace tavrel {

// Failures set last_error() (error.h) and return the documented value.
class Mixer {
  public:
    // Output format: `rate` Hz, `out_channels` interleaved float channels (1 to 8).
    // `timing`: realtime for an audio device (streamed music never makes render()
    // wait; a decoder that falls behind gives silence), offline for renders that
    // run faster than real time (render() waits for the decoder, so they are exact).
    // `device_frames`: the most frames one render() call asks for, if known.
    Mixer(int rate, int out_channels, Timing timing = Timing::offline,
          std::size_t device_frames = 0);
    ~Mixer();
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    int rate() const { return m_rate; }
    int out_channels() const { return m_out_channels; }
    // The most frames one render() call asks for, if known (0 otherwise).
    std::size_t device_frames() const { return m_device_frames; }
    // Length of the de-click ramp used when a sound is cut, in frames (about 5 ms).
    std::size_t ramp_frames() const { return m_tail.ramp(); }

    // Audio thread: applies the calls made since the last render, then mixes
    // `frames` frames into `out` (frames * out_channels() floats), clamped to +-1.0.
    // With no frames it only applies the calls (`out` may be null).
    void render(float* out, std::size_t frames);

    // --- Chunks (sound effects) ---
    // Decodes a whole sound file and converts it to the output format; 0 on failure.
    Handle load_chunk(const std::string& path);
    Handle load_chunk(const std::uint8_t* data, std::size_t size);
    // Takes PCM already in the output format (frames * out_channels() floats); 0 if empty.
    Handle add_chunk(std::vector<float> samples);
    // Stops every channel playing the chunk, then frees it. 0 or stale: nothing.
    void free_chunk(Handle chunk);
    // The chunk's own volume (clamped to 0..128); the previous one, -1 for a bad
    // handle. volume < 0 only asks.
    int volume_chunk(Handle chunk, int volume);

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
    // ms: time limit, -1 none. volume 0..128 applies to this play only; fade_ms:
    // rising from silence over that time. Returns the channel used or -1.
    int play_channel(int channel, Handle chunk, int loops, int ms, int volume = 128,
                     int fade_ms = 0);
    // Stops `channel`, or every channel for -1; the music is untouched. The channel
    // is free when this returns; a few ms of de-click ramp follow in the tail. 0, or
    // -1 when the halt cannot be passed on (nobody renders and the ring is full).
    int halt_channel(int channel);
    // True while `channel` plays, paused or not (false for channels that do not exist).
    bool channel_playing(int channel);
    // 1/0 for one channel; for -1 the number of channels playing.
    int playing(int channel);
    // Pauses and resumes `channel` (-1: every channel); a paused channel holds its
    // place and still counts as playing.
    void pause_channel(int channel);
    void resume_channel(int channel);
    // 1/0 for one channel; for -1 the number of paused channels.
    int paused(int channel);
    // The chunk last played on `channel`, 0 if none (or freed since).
    Handle channel_chunk(int channel);
    // The channel's volume (clamped to 0..128; -1: every channel); the previous one,
    // for -1 their average; 0 for a channel that does not exist. volume < 0 only asks.
    int channel_volume(int channel, int volume);
    // Halts `channel` (-1: every channel) after `ms`; ms <= 0 cancels. The number of
    // channels set.
    int expire_channel(int channel, int ms);
    // Falls to silence over `ms`, then halts (-1: every channel). The number of
    // channels that began to fade.
    int fade_out_channel(int channel, int ms);
    // 0 not fading, 1 fading out, 2 fading in.
    int fading_channel(int channel);

    // --- Groups (every channel starts in group -1) ---
    bool group_channel(int channel, int tag);
    int group_channels(int from, int to, int tag);
    // The first free channel of the group (-1: of all, reserved ones included), or -1.
    int group_available(int tag);
    // The channels in the group (-1: every channel).
    int group_count(int tag);
    // The playing channel of the group that started earliest / latest, or -1.
    int group_oldest(int tag);
    int group_newer(int tag);
    // 0, or -1 as halt_channel.
    int halt_group(int tag);
    int fade_out_group(int tag, int ms);

    // --- Positional effects, on a channel or on the final mix (k_post) ---
    // Effects on a channel last until its play halts or finishes (or, set while it
    // is free, until the next play there does); on the final mix until removed.
    // False for a channel that does not exist.
    static constexpr int k_post = -2;
    // Gains 0..255 each; 255, 255 removes the panning.
    bool set_panning(int channel, int left, int right);
    // Degrees clockwise from the front; distance 0 (near) to 255 (far, quietest but
    // audible). 0, 0 removes the positional effect, panning and distance included.
    bool set_position(int channel, int angle, int distance);
    bool set_distance(int channel, int distance);
    bool set_reverse_stereo(int channel, bool flip);

    // --- Music ---
    // Opens a piece by its content; 0 on failure. `options` may force the type, pick
    // a chip music track and set how MIDI is rendered (else the mixer's settings).
    Handle load_music(const std::string& path);
    Handle load_music(const std::uint8_t* data, std::size_t size);
    Handle load_music(const std::uint8_t* data, std::size_t size, const MusicOpenOptions& options,
                      std::shared_ptr<const fm::Bank> bank = nullptr);
    // Takes a stream producing stereo at rate(); 0 if null. `reopen`, if given, opens
    // another copy of the piece, for a new play (or a move) while the audio thread
    // still holds the last copy.
    Handle add_music(std::unique_ptr<MusicStream> stream,
                     std::function<std::unique_ptr<MusicStream>()> reopen = {},
                     std::string name = {});
    // Stops the piece first if it plays, then frees it. 0 or stale: nothing.
    void free_music(Handle music);
    // The FM instrument bank and settings used for MIDI loaded from now on (null
    // bank: the built-in default).
    void set_fm_bank(std::shared_ptr<const fm::Bank> bank);
    void set_fm_settings(const fm::Settings& settings);
    // The MIDI device (and its SoundFonts or configuration) for MIDI loaded from now
    // on by the loaders that take no options.
    void set_midi_device(const MidiDeviceSettings& settings);

    // loops: -1 forever, 0 or 1 once, n times. Whatever played is cut. 0 or -1.
    int play_music(Handle music, int loops);
    // As play_music, rising from silence over `ms`, and starting `position` seconds
    // in (-1 where the piece cannot start there).
    int fade_in_music(Handle music, int loops, int ms, double position = 0.0);
    // Falls to silence over `ms`, then stops; 1 if a fade started, 0 if nothing plays.
    int fade_out_music(int ms);
    int halt_music();
    void pause_music();
    void resume_music();
    // The piece playing goes on from `position` seconds from its top (its fades,
    // volume and pause going on); -1 when nothing plays or its format cannot seek.
    // A play that repeats wraps a position past the piece's loop round it (see
    // music_position()); past the end of a play that does not repeat, it ends.
    int set_music_position(double position);
    // The piece playing goes on from its top; -1 when nothing plays.
    int rewind_music();
    // Both reflect every call the moment it returns; a fade-out counts as playing
    // until it ends, a paused piece as playing and paused.
    bool music_paused();
    bool music_playing();
    // 0 not fading, 1 fading out, 2 fading in.
    int fading_music();
    // Sets the music volume (clamped to 0..128) and returns the previous one;
    // volume < 0 only asks.
    int volume_music(int volume);
    // The type and tags of `music`, or of the piece playing for 0; none for a bad
    // handle. The title falls back to the file's name. The texts live with the
    // piece: they stay as they are until it is freed.
    MusicType music_type(Handle music);
    const MusicTags& music_tags(Handle music);
    const std::string& music_title(Handle music);

  private:
    // A loaded piece. The audio thread borrows one copy (an instance of the stream)
    // per play; the copy comes back when it is cut or ends and waits in `idle` for
    // the next play.
    struct Music {
        std::unique_ptr<MusicStream> idle;
        std::function<std::unique_ptr<MusicStream>()> reopen;  // may be empty
        MusicType type = MusicType::none;
        MusicTags tags;
        std::string name;   // the file's name without its folder, "" if none
        std::string title;  // the title tag, else the name
    };
    // A stream the audio thread holds, and the piece it belongs to (null once freed).
    struct Lent {
        std::unique_ptr<MusicStream> stream;
        Music* owner = nullptr;
    };
    // A channel's positional effect as set, before it becomes gains.
    struct Effect {
        int left = 255, right = 255;  // panning
        bool positioned = false;      // angle instead of panning
        int angle = 0;
        int distance = 0;
        bool reverse = false;
        bool operator==(const Effect&) const = default;
        StereoGain gains() const;
    };
    // The caller's view of one channel.
    struct ChannelView {
        std::uint64_t id = 0;  // the play on it, 0 none
        const Chunk* chunk = nullptr;
        Handle handle = 0;  // the chunk last played there
        int volume = 128;
        int group = -1;
        bool paused = false;
        bool fade_in = false;
        bool fade_out = false;
        Effect effect;
        std::uint64_t effect_play = 0;  // the play the effect belongs to, 0 the next one
    };

    // --- Audio thread, the steps of render() ---
    // Applies the commands posted since the last render, no more than the work one
    // device callback may do (all of them in offline timing).
    void apply_commands();
    void apply(const Command& cmd);
    // Applies the settings published since the last render.
    void apply_settings();
    // The settings of the music and the final mix.
    void apply_music_settings(const Settings& s);
    // Mixes the next `frames` frames (at most k_mix_block) into `out`, through the
    // final mix's effect when `post`, clamped.
    void mix_block(float* out, std::size_t frames, bool post);

    // --- Caller's side, under m_control ---
    // Whether `n` commands fit in the ring now (they keep fitting until this side
    // sends); false with the reason set. Never waits.
    bool room(std::size_t n);
    // Sends a command room() made room for.
    void send(const Command& cmd);
    // Publishes the settings of `channel` as its view holds them, or those of the
    // music and the final mix.
    void publish(int channel);
    void publish_music();
    // Takes back what the audio thread no longer uses: frees it or keeps it.
    void collect();
    bool busy(int channel) const;
    // The one check of a channel argument.
    bool valid(int channel) const { return channel >= 0 && channel < m_channel_count; }
    // The channels a call on `channel` acts on (see channel_targets).
    ChannelRange targets(int channel) const { return channel_targets(channel, m_channel_count); }
    // Whether `channel` counts for a query on group `tag`: -1 takes every channel.
    bool in_group(int channel, int tag) const { return tag == -1 || m_views[channel].group == tag; }
    bool playing_music() const;
    void halt_one(int channel);
    // Marks a busy channel as fading out in the view; false if it is not busy or
    // fades out already.
    bool fade_out_one(int channel);
    // A playing channel's effect as it stands: the effect of a play that has ended
    // went with it.
    Effect effect_now(int channel) const;
    // The playing channel of group `tag` that started earliest, or latest.
    int group_pick(int tag, bool newest);
    // Applies `change` to the effect of `channel` (or the final mix) and posts it.
    template <class F>
    bool change_effect(int channel, F&& change);
    // Under m_control: the copy of `music` that nobody plays into `stream`, or, while
    // the audio thread holds it, the way to open another into `reopen`; false with
    // the reason set if neither can be had.
    bool copy_of(Music& music, std::unique_ptr<MusicStream>& stream,
                 std::function<std::unique_ptr<MusicStream>()>& reopen);
    // Without m_control: opens the copy if need be, starts it for `loops` and moves
    // it to `position` (as music_position() gives it); false with the reason set.
    bool ready_copy(std::unique_ptr<MusicStream>& stream,
                    const std::function<std::unique_ptr<MusicStream>()>& reopen, int loops,
                    double& position) const;
    // The one rule for where a play of `loops` goes on when moved to `position`
    // seconds, for every format: a position within the piece as it is; one past the
    // end of the piece's loop, in a play that repeats, wrapped round the loop (a
    // piece whose loop is of unknown length, such as MP3 with its estimated length,
    // as asked). False (reason set) for a position that is not a number, or infinite
    // in a play that repeats.
    bool music_position(const MusicStream& stream, int loops, double& position) const;
    Music* music_of(Handle music);
    std::shared_ptr<const fm::Bank> bank();
    std::int64_t ms_to_frames(int ms) const;

    const int m_rate;
    const int m_out_channels;
    const Timing m_timing;
    const std::size_t m_device_frames;

    std::mutex m_control;
    HandleTable<Chunk> m_chunks;
    HandleTable<Music> m_musics;
    std::unordered_map<const Chunk*, std::unique_ptr<Chunk>> m_retiring;  // freed, still lent
    std::unordered_map<const MusicStream*, Lent> m_lent;
    std::shared_ptr<const fm::Bank> m_bank;
    fm::Settings m_fm_settings;
    MidiDeviceSettings m_midi_device;
    std::vector<ChannelView> m_views;  // k_max_channels
    int m_channel_count = 8;           // mixing channels
    int m_reserved = 0;                // as set; may exceed the channel count after shrinking
    Effect m_post_effect;
    std::uint64_t m_next_id = 0;
    std::uint64_t m_music_id = 0;    // the play of music under way, 0 none
    Music* m_music_owner = nullptr;  // the piece of the last play
    int m_music_loops = 0;           // its loops
    bool m_music_paused = false;
    bool m_music_fade_in = false;
    bool m_music_fade_out = false;
    int m_music_volume = 128;

    // --- The hand-over ---
    SpscRing<Command> m_commands;
    // Slots 0..k_max_channels-1 the channels, k_music_slot the music and final mix.
    static constexpr int k_music_slot = k_max_channels;
    SettingsBoard m_settings;
    SpscRing<Return> m_returns;

    // --- Audio thread ---
    Tail m_tail;
    ReturnSink m_sink;
    SmoothGain m_post_gain;  // the final mix's effect
    bool m_post_reverse = false;
    const bool m_fast_effects;
    Channels m_voices;
    MusicPlayer m_player;
    std::vector<float> m_acc;  // one block of output
};

}  // namespace tavrel
