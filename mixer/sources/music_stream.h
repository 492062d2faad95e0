// A decoded piece of music as the mixer pulls it, one buffer at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace tavrel {

// What a stream's read() has done beyond making frames, counted since it was opened:
// the steps whose number the content of a file decides. Tests and fuzz targets
// bound the audio thread's work per output frame with it, without timing anything.
struct ReadWork {
    std::uint64_t events = 0;  // MIDI events handled
    std::uint64_t passes = 0;  // passes (or loop sections) begun again
    // Frames an output limiter turned down (the FM player's): how often a level
    // setting lets the music reach the limiter, measured rather than bounded.
    std::uint64_t limited = 0;
};

// The kind of a piece, as the C interface numbers it.
enum class MusicType : int {
    none = 0,
    wav = 2,
    mod = 3,
    midi = 4,
    ogg = 5,
    mp3 = 6,
    flac = 8,
    opus = 10,
    gme = 12,
    adlib = 13
};

// Every kind, by the name messages and programs show.
struct MusicTypeName {
    MusicType type;
    const char* name;
};
inline constexpr MusicTypeName k_music_types[] = {
    {MusicType::none, "music of another type"},
    {MusicType::wav, "WAV"},
    {MusicType::mod, "tracker module"},
    {MusicType::midi, "MIDI"},
    {MusicType::ogg, "Ogg Vorbis"},
    {MusicType::mp3, "MP3"},
    {MusicType::flac, "FLAC"},
    {MusicType::opus, "Opus"},
    {MusicType::gme, "chip music"},
    {MusicType::adlib, "AdLib music"},
};

// Whether `value` is the number of a kind (none included).
constexpr bool is_music_type(int value) {
    for (const MusicTypeName& t : k_music_types)
        if (static_cast<int>(t.type) == value) return true;
    return false;
}

// The name of `type`; none's for a number no kind has.
constexpr const char* music_type_name(MusicType type) {
    for (const MusicTypeName& t : k_music_types)
        if (t.type == type) return t.name;
    return k_music_types[0].name;
}

// A piece's tags, in UTF-8; "" where it has none.
struct MusicTags {
    std::string title;
    std::string artist;
    std::string album;
    std::string copyright;
};

// `count` times `frames`, plus `extra`, saturating at the largest length: counts
// from a file's header and loops from a caller may multiply past 64 bits. All
// arguments >= 0.
inline std::int64_t repeated_length(std::int64_t frames, std::int64_t count,
                                    std::int64_t extra = 0) {
    std::int64_t product = 0, sum = 0;
    if (__builtin_mul_overflow(frames, count, &product) ||
        __builtin_add_overflow(product, extra, &sum))
        return std::numeric_limits<std::int64_t>::max();
    return sum;
}

// One music source: chip music, a tracker module, a streamed file or the FM MIDI
// player.
//
// Every stream produces interleaved stereo float frames (left, right; full scale
// is +-1.0) at the sample rate it was opened with.
//
// Threads (see the contract at the top of core/mixer.h): start() runs on a caller's
// thread while the audio thread does not hold the stream; read() runs on the
// audio thread while it does. The two never overlap: the mixer hands the stream
// over by pointer through its command queue and gets it back through its return
// queue. read() must not allocate, free, touch files, log or wait for another
// thread (a stream opened with Timing::offline may wait for its own decoder).
// Anything slow belongs in start(), in the function that opens the stream, or on
// a thread the stream owns.
//
// The stream, not the mixer, plays its passes: read() returns fewer frames than
// asked only when the whole play is over, and the stream ends it without a click
// (a ramp or the piece's own fade).
class MusicStream {
  public:
    virtual ~MusicStream() = default;

    // Readies a play from the very top. loops: -1 repeats forever; 0 and 1 play
    // once; n plays n times (how a "time" is counted, and how a piece with a loop
    // section of its own repeats, is the format's business). A stream is started
    // before each play, also the first; starting a fresh stream is cheap.
    virtual void start(int loops) = 0;

    // Writes up to `frames` stereo frames to `out` (2 * frames floats) and returns
    // how many it wrote. Fewer than `frames` means the play has ended.
    virtual std::size_t read(float* out, std::size_t frames) = 0;

    // Caller's thread, after start() and before the stream is read: moves the play
    // to `seconds` from the top of the piece (within its first pass). False where the
    // format cannot seek; the position is then unchanged. Seeking may take a while.
    virtual bool seek(double seconds) {
        (void)seconds;
        return false;
    }

    // The frames (at the stream's rate) a play started with `loops` (as in start())
    // lasts, where the format knows it cheaply and exactly; -1 when it does not, or
    // when the play never ends. Lengths past 64 bits saturate. Any thread; it reads
    // only what is fixed at open.
    virtual std::int64_t length(int loops) const {
        (void)loops;
        return -1;
    }

    // The stretch a play that repeats goes round, in seconds from the top: having
    // reached `end`, it goes on from `begin`. False where it is not known exactly.
    // Any thread; fixed at open.
    virtual bool loop_span(double& begin, double& end) const {
        (void)begin;
        (void)end;
        return false;
    }

    // What the piece is and the tags it carries. Any thread; fixed at open.
    virtual MusicType type() const { return MusicType::none; }
    virtual MusicTags tags() const { return {}; }

    // The tracks of the file the piece is one of (a chip music file's tracks, a
    // module's subsongs); 0 for formats without tracks. Any thread; fixed at open.
    virtual int track_count() const { return 0; }
    // Whether the length of a pass is a default of the decoder's rather than the
    // file's own. Any thread; fixed at open.
    virtual bool length_is_default() const { return false; }
    // Events the reader skipped because they could not be played (a MIDI event
    // whose data bytes are out of range); 0 for formats that skip none. Any thread;
    // fixed at open.
    virtual std::size_t skipped_events() const { return 0; }

    // What read() has done so far. Whoever reads the stream (or holds it while the
    // audio thread does not).
    virtual ReadWork work() const { return {}; }
};

// A stream whose play is a number of passes through the same material: the pass
// counting lives here, the format supplies one pass.
class PassStream : public MusicStream {
  public:
    void start(int loops) override {
        if (m_read) to_top();
        m_read = false;
        m_passes = loops < 0 ? -1 : (loops < 1 ? 1 : loops);
    }

    std::size_t read(float* out, std::size_t frames) override {
        std::size_t got = 0;
        bool rewound = false;
        m_read = true;
        while (got < frames) {
            const std::size_t n = read_pass(out + got * 2, frames - got);
            got += n;
            if (n > 0) rewound = false;
            if (got == frames) break;
            // A pass that yields nothing right after a rewind would loop for ever.
            // So a read of n frames begins at most n + 1 passes, each as cheap as
            // a frame for a piece held whole (the short ones).
            if (m_passes == 1 || rewound) break;
            if (m_passes > 1) --m_passes;
            next_pass();
            ++m_work.passes;
            rewound = true;
        }
        return got;
    }

    // Passes of pass_length() frames each; -1 when that is unknown or for ever.
    std::int64_t length(int loops) const override {
        const std::int64_t pass = pass_length();
        if (pass < 0 || loops < 0) return -1;
        return repeated_length(pass, loops < 1 ? 1 : loops);
    }

    ReadWork work() const override { return m_work; }

  protected:
    // The frames of one pass; -1 when unknown. Fixed at open.
    virtual std::int64_t pass_length() const { return -1; }
    // Audio thread: up to `frames` frames of the current pass; fewer at its end.
    virtual std::size_t read_pass(float* out, std::size_t frames) = 0;
    // Audio thread: on to the next pass (it must be cheap and must not allocate).
    virtual void next_pass() = 0;
    // Caller's thread: back to the very top for a new play.
    virtual void to_top() = 0;

  private:
    int m_passes = 1;     // passes left including the current one, -1 forever
    bool m_read = false;  // read since the last start()
    ReadWork m_work;      // the reader's
};

}  // namespace tavrel
