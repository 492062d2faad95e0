// tavrel-play: plays files through the audio device, renders one offline into a
// WAV, or tells what a file is. Everything goes through the mixer library: the
// device's Mixer for playing, a Mixer of its own in offline timing for renders.
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/mixer.h"
#include "device/sdl_device.h"
#include "music/music_open.h"
#include "options.h"
#include "sources/decode.h"
#include "util/error.h"

namespace {

using namespace tavrel;
using cli::Options;
using Clock = std::chrono::steady_clock;

// Signals, as the handlers leave them for the main loop, which polls them: the
// handlers only store to lock-free atomics (and read the clock, which is
// async-signal-safe), so they may interrupt anything.
// Ctrl+C presses so far; each one fades out the file playing.
std::atomic<int> g_interrupts{0};
// When the last Ctrl+C came, in nanoseconds of CLOCK_MONOTONIC; 0 for none yet.
std::atomic<std::int64_t> g_last_interrupt_ns{0};
// The signal that ends the player (a second Ctrl+C within a second, or SIGTERM);
// 0 while none has.
std::atomic<int> g_quit{0};
static_assert(std::atomic<int>::is_always_lock_free &&
              std::atomic<std::int64_t>::is_always_lock_free);

// Two Ctrl+C within this end the player.
constexpr std::int64_t k_double_interrupt_ns = 1'000'000'000;

extern "C" void on_interrupt(int) {
    const int saved = errno;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::int64_t ns = std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
    const std::int64_t last = g_last_interrupt_ns.exchange(ns);
    if (last != 0 && ns - last < k_double_interrupt_ns) g_quit.store(SIGINT);
    g_interrupts.fetch_add(1);
    errno = saved;
}

extern "C" void on_terminate(int signal) { g_quit.store(signal); }

void catch_signals() {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    // Writes to a pipe and the waits go on after a signal; the loops poll the flags.
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = on_interrupt;
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = on_terminate;
    sigaction(SIGTERM, &sa, nullptr);
}

// The exit status of a player a signal ended, as shells give it.
int quit_status() { return 128 + g_quit.load(); }

// The fade of an interrupted play when --fade-out gives none.
constexpr int k_stop_fade_ms = 300;
// Frames per device buffer when playing.
constexpr int k_device_frames = 1024;
// A render without --seconds stops short of this: a file of a few bytes can declare
// months of sound, and a render of it would fill the disk.
constexpr int k_max_render_hours = 24;

void fail(const std::string& message) {
    std::fprintf(stderr, "tavrel-play: %s\n", message.c_str());
}

// A file ready to play: a music stream, or a sound effect's samples.
struct Source {
    std::unique_ptr<MusicStream> music;
    std::vector<float> effect;  // stereo at the output rate, when not music
    std::int64_t length = -1;   // frames of the whole play; -1 unknown or for ever
    std::string type;
    MusicTags tags;
    int tracks = 0;               // of the file, where it has tracks
    bool default_length = false;  // the length is the decoder's default
    std::size_t skipped = 0;      // events the reader could not play
    std::string name;             // the file's name without its folder
};

// False with a message naming `path` when it is not a file that can be opened.
bool is_file(const std::string& path, std::string& error) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        error = path + ": no such file";
        return false;
    }
    if (!std::filesystem::is_regular_file(path, ec)) {
        error = path + ": not a regular file";
        return false;
    }
    return true;
}

// The instrument bank for MIDI as the options choose it; null with a message.
std::shared_ptr<const fm::Bank> choose_bank(const Options& o, std::string& error) {
    std::shared_ptr<const fm::Bank> file;
    if (!o.bank_file.empty()) {
        if (!is_file(o.bank_file, error)) return nullptr;
        std::vector<std::uint8_t> bytes;
        if (!read_file(o.bank_file, bytes)) {
            error = o.bank_file + ": " + last_error();
            return nullptr;
        }
        file = fm::load_op2_bank(bytes.data(), bytes.size());
        if (!file) return error = o.bank_file + ": not a valid OP2 instrument bank", nullptr;
    }
    return fm::choose_bank(o.midi.bank_id, file);
}

// Opens `path` as music (unless --effect), else as a sound effect. False with a
// message naming the file.
bool open_source(const Options& o, const std::string& path,
                 const std::shared_ptr<const fm::Bank>& bank, Timing timing,
                 std::size_t device_frames, Source& out, std::string& error) {
    if (!is_file(path, error)) return false;
    out.name = std::filesystem::path(path).filename().string();
    std::string music_error;
    if (!o.effect) {
        MusicOpenOptions options;
        options.fm = o.midi.settings;
        options.midi = o.midi_device;
        options.track = o.track - 1;
        out.music = open_music_file(path, o.rate, bank, timing, device_frames, options);
        if (out.music) {
            out.length = out.music->length(o.loops);
            out.type = music_type_name(out.music->type());
            out.tags = out.music->tags();
            out.tracks = out.music->track_count();
            out.default_length = out.music->length_is_default();
            out.skipped = out.music->skipped_events();
            return true;
        }
        music_error = last_error();
        // A track past the file's: told in the numbers --track uses.
        options.track = 0;
        if (o.track > 1)
            if (auto first = open_music_file(path, o.rate, bank, timing, device_frames, options);
                first && first->track_count() > 0 && o.track > first->track_count()) {
                error = path + ": no track " + std::to_string(o.track) + " (the file has " +
                        std::to_string(first->track_count()) + ")";
                return false;
            }
    }
    std::vector<std::uint8_t> bytes;
    Pcm pcm;
    if (read_file(path, bytes) && decode_sound(bytes.data(), bytes.size(), o.rate, 2, pcm) &&
        pcm.frames > 0) {
        out.effect = std::move(pcm.samples);
        const std::int64_t passes = o.loops < 0 ? -1 : std::max(o.loops, 1);
        out.length = passes < 0 ? -1 : passes * static_cast<std::int64_t>(pcm.frames);
        out.type = "sound effect";
        return true;
    }
    error = path + ": " + (music_error.empty() ? last_error() : music_error);
    return false;
}

// A Source handed to a mixer, playing.
class Playing {
  public:
    Playing(Mixer& mixer, Source& source, const Options& o) : m_mixer(mixer) {
        if (source.music) {
            m_music = mixer.add_music(std::move(source.music), {}, source.name);
            mixer.volume_music(o.volume);
            m_ok = m_music != 0 &&
                   (o.fade_in_ms > 0 ? mixer.fade_in_music(m_music, o.loops, o.fade_in_ms)
                                     : mixer.play_music(m_music, o.loops)) == 0;
        } else {
            m_chunk = mixer.add_chunk(std::move(source.effect));
            // A channel's loops count the repeats after the first play.
            const int repeats = o.loops < 0 ? -1 : std::max(o.loops, 1) - 1;
            m_ok = m_chunk != 0 &&
                   mixer.play_channel(-1, m_chunk, repeats, -1, o.volume, o.fade_in_ms) >= 0;
        }
    }
    ~Playing() {
        if (m_music) m_mixer.free_music(m_music);
        if (m_chunk) m_mixer.free_chunk(m_chunk);
    }
    Playing(const Playing&) = delete;
    Playing& operator=(const Playing&) = delete;

    bool ok() const { return m_ok; }
    bool playing() { return m_music ? m_mixer.music_playing() : m_mixer.playing(-1) > 0; }
    void fade_out(int ms) {
        if (m_music) {
            m_mixer.fade_out_music(ms);
        } else {
            m_mixer.fade_out_channel(-1, ms);
        }
    }
    void halt() {
        if (m_music) {
            m_mixer.halt_music();
        } else {
            m_mixer.halt_channel(-1);
        }
    }

  private:
    Mixer& m_mixer;
    Handle m_music = 0;
    Handle m_chunk = 0;
    bool m_ok = false;
};

// How a play closes, one rule for rendering and playing: the fade of --fade-out
// leading up to the planned end, and Ctrl+C, which fades out over --fade-out (or
// k_stop_fade_ms) from where the play is. Positions are frames of the play.
class Closing {
  public:
    // `end`: where the play is planned to end (-1 unknown), its fade leading up to
    // it; `stop`: where it is halted if still going (-1 never).
    Closing(const Options& o, std::int64_t end, std::int64_t stop)
        : m_rate(o.rate), m_fade_ms(o.fade_out_ms), m_stop(stop) {
        const auto fade_frames = static_cast<std::int64_t>(o.fade_out_ms) * o.rate / 1000;
        if (end >= 0 && fade_frames > 0) m_fade_at = std::max<std::int64_t>(0, end - fade_frames);
    }

    // At frame `at`, starts on `play` what is due: the fade Ctrl+C (`interrupted`)
    // asks for, the closing fade, or the halt at the stop.
    void step(Playing& play, std::int64_t at, bool interrupted) {
        if (interrupted && !m_interrupted) {
            m_interrupted = true;
            const int ms = m_fade_ms > 0 ? m_fade_ms : k_stop_fade_ms;
            play.fade_out(ms);
            m_fade_end = at + static_cast<std::int64_t>(ms) * m_rate / 1000;
            m_fade_at = -1;
        } else if (m_fade_at >= 0 && at >= m_fade_at) {
            play.fade_out(m_fade_ms);
            m_fade_at = -1;
        } else if (!m_interrupted && m_stop >= 0 && at >= m_stop) {
            play.halt();
        }
    }

    // Frames from `at` until the next step is due or the play is over, at most `most`.
    std::int64_t frames_to_next(std::int64_t at, std::int64_t most) const {
        std::int64_t n = most;
        if (m_stop >= 0) n = std::min(n, m_stop - at);
        if (m_fade_end >= 0) n = std::min(n, m_fade_end - at);
        if (m_fade_at >= 0) n = std::min(n, m_fade_at - at);
        return n;
    }

    bool interrupted() const { return m_interrupted; }

  private:
    const int m_rate;
    const int m_fade_ms;
    const std::int64_t m_stop;
    std::int64_t m_fade_at = -1;   // where the closing fade starts, -1 none (or begun)
    std::int64_t m_fade_end = -1;  // where the fade Ctrl+C started is over
    bool m_interrupted = false;
};

std::string clock_text(double seconds, bool millis = false) {
    const auto total_ms = static_cast<long long>(seconds * 1000.0 + 0.5);
    char text[32];
    if (millis) {
        std::snprintf(text, sizeof text, "%lld:%02lld.%03lld", total_ms / 60000,
                      total_ms / 1000 % 60, total_ms % 1000);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", total_ms / 60000, total_ms / 1000 % 60);
    }
    return text;
}

// The frame at which the play is to end: the shorter of its length and --seconds;
// -1 when neither is known.
std::int64_t planned_end(const Options& o, const Source& s) {
    std::int64_t end = s.length;
    if (o.seconds > 0) {
        const auto cut = static_cast<std::int64_t>(o.seconds * o.rate + 0.5);
        end = end < 0 ? cut : std::min(end, cut);
    }
    return end;
}

// --- --info and --list ---

// Opens each file of the command line, with `o`'s options but track `track`, and
// hands it to `show` after its "file:" line, a blank line between files. A file that
// cannot be opened is told on stderr; the status is then 1, as when `show` fails.
template <class Show>
int each_file(const Options& o, int track, Show show) {
    std::string error;
    auto bank = choose_bank(o, error);
    if (!bank) return fail(error), 1;
    int status = 0;
    bool first = true;
    for (const std::string& path : o.files) {
        Options each = o;
        each.track = track;
        Source s;
        if (!open_source(each, path, bank, Timing::offline, 0, s, error)) {
            fail(error);
            status = 1;
            continue;
        }
        if (!first) std::printf("\n");
        first = false;
        std::printf("file: %s\n", path.c_str());
        if (!show(each, path, bank, s)) status = 1;
    }
    return status;
}

// The length of a play as --info and --list tell it.
std::string length_text(const Options& o, const Source& s) {
    if (s.length >= 0) return clock_text(static_cast<double>(s.length) / o.rate, true);
    return o.loops < 0 ? "for ever" : "unknown";
}

int info(const Options& o) {
    return each_file(o, o.track, [&](const Options&, const std::string&, const auto&, Source& s) {
        std::printf("type: %s\n", s.type.c_str());
        // Only the tags the piece has.
        const std::pair<const char*, const std::string*> tags[] = {
            {"title", &s.tags.title},
            {"artist", &s.tags.artist},
            {"album", &s.tags.album},
            {"copyright", &s.tags.copyright}};
        for (const auto& [name, text] : tags)
            if (!text->empty()) std::printf("%s: %s\n", name, text->c_str());
        if (s.tracks > 0) std::printf("tracks: %d\n", s.tracks);
        if (s.skipped > 0) std::printf("skipped events: %zu\n", s.skipped);
        if (s.length >= 0) {
            std::printf("length: %s (%s%lld frames)\n", length_text(o, s).c_str(),
                        s.default_length ? "default, " : "", static_cast<long long>(s.length));
        } else {
            std::printf("length: %s\n", length_text(o, s).c_str());
        }
        std::printf("output: %d Hz, 2 channels\n", o.rate);
        return true;
    });
}

// One line a track: its number (from 1), length and title (where it has one),
// separated by tabs. A file without tracks is one.
int list(const Options& o) {
    return each_file(o, 1, [&](Options each, const std::string& path, const auto& bank, Source& s) {
        bool ok = true;
        const int tracks = std::max(s.tracks, 1);
        for (int track = 1; track <= tracks; ++track) {
            if (track > 1) {
                each.track = track;
                s = Source{};
                std::string error;
                if (!open_source(each, path, bank, Timing::offline, 0, s, error)) {
                    fail(error);
                    ok = false;
                    continue;
                }
            }
            std::printf("%d\t%s%s%s\n", track, length_text(o, s).c_str(),
                        s.tags.title.empty() ? "" : "\t", s.tags.title.c_str());
        }
        return ok;
    });
}

// --- --render ---

// What a render is written as, chosen by the output's extension.
struct OutputFormat {
    const char* name;                        // as messages name it
    int major;                               // libsndfile's container
    int fixed;                               // its codec when it has no choice, else 0
    std::vector<cli::SampleFormat> choices;  // --format's choices, the default first
};

const OutputFormat k_wav{"WAV",
                         SF_FORMAT_WAV,
                         0,
                         {cli::SampleFormat::f32, cli::SampleFormat::s16, cli::SampleFormat::s24}};

// The format for the output `out` ("-": standard output, a WAV).
const OutputFormat& output_format(const std::string& out) {
    static const std::vector<std::pair<std::string, OutputFormat>> by_extension = {
        {".wav", k_wav},
        {".flac", {"FLAC", SF_FORMAT_FLAC, 0, {cli::SampleFormat::s24, cli::SampleFormat::s16}}},
        {".ogg", {"Ogg Vorbis", SF_FORMAT_OGG, SF_FORMAT_VORBIS, {}}},
        {".oga", {"Ogg Vorbis", SF_FORMAT_OGG, SF_FORMAT_VORBIS, {}}},
        {".opus", {"Opus", SF_FORMAT_OGG, SF_FORMAT_OPUS, {}}},
        {".mp3", {"MP3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III, {}}},
    };
    if (out == "-") return k_wav;
    std::string extension = std::filesystem::path(out).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [ext, format] : by_extension)
        if (ext == extension) return format;
    return k_wav;
}

int sndfile_codec(cli::SampleFormat format) {
    switch (format) {
        case cli::SampleFormat::s16:
            return SF_FORMAT_PCM_16;
        case cli::SampleFormat::s24:
            return SF_FORMAT_PCM_24;
        default:
            return SF_FORMAT_FLOAT;
    }
}

// True when this libsndfile writes `major` with `codec` (MP3 and Opus are optional
// in its builds).
bool sndfile_writes(int major, int codec) {
    auto listed = [](int count_command, int item_command, int format) {
        int count = 0;
        sf_command(nullptr, count_command, &count, sizeof count);
        for (int i = 0; i < count; ++i) {
            SF_FORMAT_INFO info{};
            info.format = i;
            if (sf_command(nullptr, item_command, &info, sizeof info) == 0 && info.format == format)
                return true;
        }
        return false;
    };
    return listed(SFC_GET_FORMAT_MAJOR_COUNT, SFC_GET_FORMAT_MAJOR, major) &&
           listed(SFC_GET_FORMAT_SUBTYPE_COUNT, SFC_GET_FORMAT_SUBTYPE, codec);
}

// The libsndfile format (container | codec) of the render `o` asks for, with the
// rate settled (Opus takes 48000 Hz unless --rate says otherwise); 0 with a
// message and the exit status when it cannot be written.
int choose_output(Options& o, std::string& error, int& status) {
    const OutputFormat& f = output_format(o.out);
    int codec = f.fixed;
    status = 2;
    if (f.fixed != 0) {
        if (o.format != cli::SampleFormat::automatic)
            return error = "--format: " + std::string(f.name) +
                           " has no choice of sample type; leave --format out",
                   0;
    } else {
        cli::SampleFormat chosen = f.choices.front();
        if (o.format != cli::SampleFormat::automatic) {
            if (std::find(f.choices.begin(), f.choices.end(), o.format) == f.choices.end()) {
                std::string list;
                for (cli::SampleFormat c : f.choices)
                    list += (list.empty() ? "" : ", ") + std::string(cli::format_name(c));
                return error = "--format: " + std::string(f.name) + " holds no " +
                               cli::format_name(o.format) + " samples (it takes " + list + ")",
                       0;
            }
            chosen = o.format;
        }
        codec = sndfile_codec(chosen);
    }
    status = 1;
    if (!sndfile_writes(f.major, codec))
        return error = o.out + ": this build of libsndfile cannot write " + f.name, 0;
    if (f.fixed == SF_FORMAT_OPUS && !o.rate_given) o.rate = 48000;
    return f.major | codec;
}

// Writes the render through libsndfile, into a file or a pipe. A WAV file is plain
// WAV (WAVE_FORMAT_EXTENSIBLE for float and 24-bit samples, as the format asks of
// samples that are not 8- or 16-bit PCM), or RF64 where it may pass the 4 GiB a WAV header can
// count (libsndfile writes it as WAV, with a ds64 placeholder, when it stays below;
// such a file is not the same bytes as a plain WAV's). A WAV into a pipe, which
// libsndfile cannot go back in to fill in the sizes, has a header of our own (see
// write_stream_header), its samples written by libsndfile as raw data.
class Writer {
  public:
    ~Writer() {
        if (m_file) sf_close(m_file);
        if (m_fd >= 0) ::close(m_fd);
    }
    // `format`: as choose_output gives it; `frames`: the render's length, -1 when
    // unknown. `out` is a path, or "-" for standard output.
    bool open(const std::string& out, int rate, int format, std::int64_t frames) {
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = 2;
        info.format = format;
        int fd = -1;
        if (out == "-") {
            fd = STDOUT_FILENO;
        } else if (struct stat st{}; stat(out.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
            // Not blocking on a pipe no program reads.
            fd = ::open(out.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                m_error = errno == ENXIO ? "a pipe no program reads" : std::strerror(errno);
                return false;
            }
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            m_fd = fd;
        }
        const bool seekable = fd < 0 || lseek(fd, 0, SEEK_CUR) >= 0;
        const bool wav = (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV;
        bool large = false;
        if (wav && seekable) {
            // Room left in the 32-bit sizes for the header's chunks.
            constexpr std::int64_t k_max_wav_data = 0xFFFFFFFF - 4096;
            const std::int64_t frame_bytes = 2 * sample_bytes(format);
            large = frames < 0 || frames > k_max_wav_data / frame_bytes;
            const int codec = format & SF_FORMAT_SUBMASK;
            info.format = (large                       ? SF_FORMAT_RF64
                           : codec == SF_FORMAT_PCM_16 ? SF_FORMAT_WAV
                                                       : SF_FORMAT_WAVEX) |
                          codec;
        } else if (wav) {
            if (!write_stream_header(fd, rate, format, frames)) return false;
            info.format = SF_FORMAT_RAW | SF_ENDIAN_LITTLE | (format & SF_FORMAT_SUBMASK);
        }
        errno = 0;
        if (fd < 0) {
            m_file = sf_open(out.c_str(), SFM_WRITE, &info);
        } else if (seekable || (format & SF_FORMAT_TYPEMASK) != SF_FORMAT_FLAC) {
            m_file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
        } else {
            m_sink.fd = fd;
            m_file = sf_open_virtual(&PipeSink::io, SFM_WRITE, &info, &m_sink);
        }
        if (!m_file) {
            m_error = reason(nullptr);
            return false;
        }
        if (large) sf_command(m_file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
        // The PEAK chunk holds the time of writing: renders would differ by it.
        // (libsndfile keeps it in RF64 all the same.)
        sf_command(m_file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
        sf_command(m_file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
        if (!seekable && (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) {
            // Into a pipe an MP3 goes without the header that tells the length of a
            // variable bit rate: at a constant one, readers reckon it right.
            int mode = SF_BITRATE_MODE_CONSTANT;
            sf_command(m_file, SFC_SET_BITRATE_MODE, &mode, sizeof mode);
        }
        return true;
    }
    bool write(const float* frames, std::size_t n) {
        errno = 0;
        if (sf_writef_float(m_file, frames, static_cast<sf_count_t>(n)) ==
            static_cast<sf_count_t>(n))
            return true;
        m_error = reason(m_file);
        return false;
    }
    bool close() {
        if (!m_file) return false;
        errno = 0;
        const int err = sf_close(m_file);
        m_file = nullptr;
        if (err == 0) return true;
        m_error = sf_error_number(err);
        if (errno != 0) m_error += std::string(" (") + std::strerror(errno) + ")";
        return false;
    }
    // Why the last call failed.
    const std::string& error() const { return m_error; }

  private:
    // A pipe as libsndfile's FLAC writer sees it: a file it may go back in to fill
    // in what it learns at the end (the stream's length and checksum), which a pipe
    // cannot, so what it writes over bytes already gone is dropped and the stream
    // ends as a FLAC stream of unknown length. (Given the pipe itself, libsndfile
    // appends those bytes, which readers take for a damaged frame. Its other
    // writers know a pipe when they see one: MP3 leaves out the header it would
    // fill in, Ogg never goes back.)
    struct PipeSink {
        int fd = -1;
        sf_count_t end = 0;  // bytes written into the pipe
        sf_count_t at = 0;   // where the writer is

        static PipeSink& of(void* data) { return *static_cast<PipeSink*>(data); }
        static sf_count_t length(void* data) { return of(data).end; }
        static sf_count_t seek(sf_count_t offset, int whence, void* data) {
            PipeSink& p = of(data);
            const sf_count_t to = offset + (whence == SEEK_CUR   ? p.at
                                            : whence == SEEK_END ? p.end
                                                                 : 0);
            if (to < 0 || to > p.end) return -1;
            return p.at = to;
        }
        static sf_count_t read(void*, sf_count_t, void*) { return 0; }
        static sf_count_t write(const void* bytes, sf_count_t count, void* data) {
            PipeSink& p = of(data);
            const auto* from = static_cast<const char*>(bytes);
            // Over what is gone: dropped.
            const sf_count_t skip = std::min(count, p.end - p.at);
            sf_count_t done = skip;
            while (done < count) {
                const ssize_t n =
                    ::write(p.fd, from + done, static_cast<std::size_t>(count - done));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += n;
            }
            p.at += done;
            p.end = std::max(p.end, p.at);
            return done;
        }
        static sf_count_t tell(void* data) { return of(data).at; }
        static inline SF_VIRTUAL_IO io{length, seek, read, write, tell};
    };

    static int sample_bytes(int format) {
        switch (format & SF_FORMAT_SUBMASK) {
            case SF_FORMAT_PCM_16:
                return 2;
            case SF_FORMAT_PCM_24:
                return 3;
            default:
                return 4;
        }
    }

    // The header of a stereo WAV into a pipe: WAVE_FORMAT_PCM for 16-bit samples,
    // WAVE_FORMAT_EXTENSIBLE for float and 24-bit ones, as in a file. With `frames`
    // known it holds the true sizes, as a file's does (a render cut short by Ctrl+C
    // ends the stream early); unknown, or past what 32 bits count, the sizes are
    // 0xFFFFFFFF, which readers take as "to the end of the stream".
    bool write_stream_header(int fd, int rate, int format, std::int64_t frames) {
        const int bytes = sample_bytes(format);
        const bool extensible = bytes != 2;
        const bool is_float = (format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT;
        const std::uint32_t header = 12 + 8 + (extensible ? 40 : 16) + (is_float ? 12 : 0) + 8;
        constexpr std::uint32_t k_unknown = 0xFFFFFFFF;
        const bool known =
            frames >= 0 && frames <= (std::int64_t{k_unknown} - header) / (2 * bytes);
        const auto data = known ? static_cast<std::uint32_t>(frames * 2 * bytes) : k_unknown;
        std::vector<std::uint8_t> h;
        auto put = [&](std::uint32_t v, int n) {
            for (int i = 0; i < n; ++i) h.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        };
        auto tag = [&](const char* id) { h.insert(h.end(), id, id + 4); };
        tag("RIFF");
        put(known ? header - 8 + data : k_unknown, 4);
        tag("WAVE");
        tag("fmt ");
        put(extensible ? 40 : 16, 4);
        put(extensible ? 0xFFFE : 1, 2);
        put(2, 2);
        put(static_cast<std::uint32_t>(rate), 4);
        put(static_cast<std::uint32_t>(rate * 2 * bytes), 4);
        put(static_cast<std::uint32_t>(2 * bytes), 2);
        put(static_cast<std::uint32_t>(8 * bytes), 2);
        if (extensible) {
            put(22, 2);
            put(static_cast<std::uint32_t>(8 * bytes), 2);  // valid bits
            put(3, 4);                                      // front left and right
            // KSDATAFORMAT_SUBTYPE_IEEE_FLOAT or _PCM.
            put(is_float ? 3 : 1, 4);
            for (std::uint8_t b :
                 {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71})
                h.push_back(b);
        }
        if (is_float) {
            // Frames per channel, which samples not in PCM are to have told.
            tag("fact");
            put(4, 4);
            put(known ? static_cast<std::uint32_t>(frames) : k_unknown, 4);
        }
        tag("data");
        put(data, 4);
        std::size_t done = 0;
        while (done < h.size()) {
            const ssize_t n = ::write(fd, h.data() + done, h.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                m_error = std::strerror(errno);
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // libsndfile's reason for `file` (for opening: its global one), or errno's
    // where it has none.
    static std::string reason(SNDFILE* file) {
        const int saved = errno;
        if (sf_error(file) != SF_ERR_NO_ERROR) return sf_strerror(file);
        return saved != 0 ? std::strerror(saved) : "unknown error";
    }

    SNDFILE* m_file = nullptr;
    int m_fd = -1;  // a pipe the output path named, opened here
    PipeSink m_sink;
    std::string m_error;
};

// How the output is named in messages.
std::string output_name(const Options& o) { return o.out == "-" ? "standard output" : o.out; }

// False with a message when the render's output is a file it reads (by path or
// through a link: the same device and inode; for "-", what standard output is), or
// a terminal. An output that does not exist yet is fine.
bool output_usable(const Options& o, std::string& error) {
    struct stat out {};
    if (o.out == "-") {
        if (isatty(STDOUT_FILENO)) {
            error = "--render -: standard output is a terminal; redirect it to a file or a pipe";
            return false;
        }
        if (fstat(STDOUT_FILENO, &out) != 0) {
            error = std::string("--render -: standard output is closed");
            return false;
        }
    } else if (stat(o.out.c_str(), &out) != 0) {
        return true;
    }
    std::vector<std::string> inputs = o.files;
    if (!o.bank_file.empty()) inputs.push_back(o.bank_file);
    for (const std::string& input : inputs) {
        struct stat in {};
        if (stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
            error = output_name(o) + ": is the input " + input + "; it would be written over";
            return false;
        }
    }
    return true;
}

void render_progress(std::int64_t done, std::int64_t end, int rate) {
    const double at = static_cast<double>(done) / rate;
    if (end > 0) {
        constexpr int k_width = 30;
        const double part = std::min(1.0, static_cast<double>(done) / static_cast<double>(end));
        const int full = static_cast<int>(part * k_width);
        std::string bar(static_cast<std::size_t>(full), '#');
        bar.append(static_cast<std::size_t>(k_width - full), '.');
        std::fprintf(stderr, "\r[%s] %3d%% %s / %s\033[K", bar.c_str(),
                     static_cast<int>(part * 100), clock_text(at).c_str(),
                     clock_text(static_cast<double>(end) / rate).c_str());
    } else {
        std::fprintf(stderr, "\r%s rendered\033[K", clock_text(at).c_str());
    }
}

int render(Options o) {
    std::string error;
    // Before anything is opened, so that nothing read is ever truncated.
    if (!output_usable(o, error)) return fail(error), 1;
    int status = 0;
    const int format = choose_output(o, error, status);
    if (format == 0) return fail(error), status;
    auto bank = choose_bank(o, error);
    if (!bank) return fail(error), 1;
    Source s;
    if (!open_source(o, o.files[0], bank, Timing::offline, 0, s, error)) return fail(error), 1;
    const std::int64_t end = planned_end(o, s);
    if (end < 0 && o.loops < 0)
        return fail(o.files[0] + ": plays for ever with --loops -1; give --seconds"), 2;
    // Without --seconds a render is held to the limit: refused at once when the
    // length is known to pass it, stopped there when the length is unknown.
    const std::int64_t limit = std::int64_t{k_max_render_hours} * 3600 * o.rate;
    const std::string too_long = o.files[0] + ": plays longer than " +
                                 std::to_string(k_max_render_hours) + " h; give --seconds";
    if (o.seconds <= 0 && end > limit) return fail(too_long), 2;

    // A render that fails leaves no file behind (what went into a pipe is gone).
    auto remove_output = [&] {
        std::error_code ec;
        if (o.out != "-" && std::filesystem::is_regular_file(o.out, ec))
            std::filesystem::remove(o.out, ec);
    };
    Writer writer;
    if (!writer.open(o.out, o.rate, format, end)) {
        remove_output();
        return fail(output_name(o) + ": cannot write (" + writer.error() + ")"), 1;
    }

    Mixer mixer(o.rate, 2, Timing::offline);
    Playing play(mixer, s, o);
    auto abandon = [&](const std::string& message, int code = 1) {
        if (!message.empty()) fail(message);
        writer.close();
        remove_output();
        return code;
    };
    if (!play.ok()) return abandon(o.files[0] + ": " + last_error());

    const bool tty = isatty(STDERR_FILENO) != 0;
    // Interrupted, it fades out and keeps what was rendered; interrupted twice, it
    // ends at once.
    Closing closing(o, end, end < 0 ? limit : end);
    constexpr std::int64_t k_block = 4096;
    std::vector<float> buf(k_block * 2);
    std::int64_t done = 0;
    const auto t0 = Clock::now();
    auto shown = t0;
    for (;;) {
        if (g_quit.load() != 0) {
            if (tty) std::fputs("\r\033[K", stderr);
            return abandon("", quit_status());
        }
        closing.step(play, done, g_interrupts.load() > 0);
        const std::int64_t n = closing.frames_to_next(done, k_block);
        if (n <= 0) break;
        mixer.render(buf.data(), static_cast<std::size_t>(n));
        if (!writer.write(buf.data(), static_cast<std::size_t>(n)))
            return abandon(output_name(o) + ": write failed (" + writer.error() + ")");
        done += n;
        if (!play.playing()) break;
        if (end < 0 && !closing.interrupted() && done >= limit) return abandon(too_long, 2);
        if (tty && Clock::now() - shown > std::chrono::milliseconds(100)) {
            shown = Clock::now();
            render_progress(done, end, o.rate);
        }
    }
    if (!writer.close())
        return abandon(output_name(o) + ": could not be finished (" + writer.error() + ")");
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double audio = static_cast<double>(done) / o.rate;
    if (tty) std::fputs("\r\033[K", stderr);
    std::fprintf(stderr, "%s: %.3f s of audio in %.3f s, %.1fx real time\n", output_name(o).c_str(),
                 audio, wall, wall > 0 ? audio / wall : 0.0);
    return 0;
}

// --- playing through the device ---

void play_progress(double at, std::int64_t length, int rate, const std::string& title) {
    std::string text = clock_text(at);
    if (length >= 0) text += " / " + clock_text(static_cast<double>(length) / rate);
    std::fprintf(stderr, "\r%s  %s\033[K", text.c_str(), title.c_str());
}

int play(const Options& o) {
    std::string error;
    auto bank = choose_bank(o, error);
    if (!bank) return fail(error), 1;
    if (!sdl_audio_init()) return fail("no audio: " + last_error()), 1;
    int status = 0;
    {
        auto device = SdlDevice::open(o.rate, 2, k_device_frames);
        if (!device) {
            fail("cannot open the audio device: " + last_error());
            sdl_audio_quit();
            return 1;
        }
        Mixer& mixer = device->mixer();
        const bool tty = isatty(STDERR_FILENO) != 0;
        for (const std::string& path : o.files) {
            if (g_quit.load() != 0) break;
            // A Ctrl+C from here on fades this file out (one while it opens skips it).
            const int interrupts = g_interrupts.load();
            Source s;
            if (!open_source(o, path, bank, Timing::realtime, mixer.device_frames(), s, error)) {
                fail(error);
                status = 1;
                continue;
            }
            const std::string title = s.tags.title.empty() ? s.name : s.tags.title;
            const std::int64_t length = s.length;
            const std::int64_t end = planned_end(o, s);
            Playing play(mixer, s, o);
            if (!play.ok()) {
                fail(path + ": " + last_error());
                status = 1;
                continue;
            }
            const double end_s = end >= 0 ? static_cast<double>(end) / o.rate : -1.0;
            // Halted only at --seconds: a piece that ends by itself is not cut by the
            // clock, which runs ahead of what the device has played.
            const std::int64_t cut =
                o.seconds > 0 ? static_cast<std::int64_t>(o.seconds * o.rate + 0.5) : -1;
            Closing closing(o, end, cut);
            const auto t0 = Clock::now();
            while (play.playing() && g_quit.load() == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                const double at = std::chrono::duration<double>(Clock::now() - t0).count();
                closing.step(play, static_cast<std::int64_t>(at * o.rate),
                             g_interrupts.load() != interrupts);
                if (tty)
                    play_progress(end_s >= 0 ? std::min(at, end_s) : at, length, o.rate, title);
            }
            if (g_quit.load() != 0) play.halt();
            if (tty) std::fputs("\n", stderr);
        }
        // Let the device play out what it holds before it closes (not when told to
        // end: what it holds is then cut).
        if (g_quit.load() == 0)
            std::this_thread::sleep_for(
                std::chrono::milliseconds(2 * 1000 * k_device_frames / o.rate + 20));
    }
    sdl_audio_quit();
    return g_quit.load() != 0 ? quit_status() : status;
}

}  // namespace

int main(int argc, char** argv) {
    const cli::Parsed parsed = cli::parse(argc, argv);
    if (!parsed.error.empty()) return fail(parsed.error), 2;
    const Options& o = parsed.options;
    switch (o.mode) {
        case cli::Mode::help:
            std::fputs(cli::usage().c_str(), stdout);
            return 0;
        case cli::Mode::version:
            std::printf("tavrel-play %s\n", TAVREL_VERSION);
            return 0;
        case cli::Mode::info:
            return info(o);
        case cli::Mode::list:
            return list(o);
        case cli::Mode::render:
            catch_signals();
            return render(o);
        case cli::Mode::play:
            catch_signals();
            return play(o);
    }
    return 1;
}
