// tavrel-play: plays files through the audio device, renders one offline into a
// WAV, or tells what a file is. Everything goes through the mixer library: the
// device's Mixer for playing, a Mixer of its own in offline timing for renders.
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// Set by SIGINT and SIGTERM; the main loop fades out and ends.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_signal(int) { g_stop.store(true); }

void catch_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    // A second Ctrl+C ends the program at once, fade or not.
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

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

// --- --info ---

int info(const Options& o) {
    std::string error;
    auto bank = choose_bank(o, error);
    if (!bank) return fail(error), 1;
    int status = 0;
    bool first = true;
    for (const std::string& path : o.files) {
        Source s;
        if (!open_source(o, path, bank, Timing::offline, 0, s, error)) {
            fail(error);
            status = 1;
            continue;
        }
        if (!first) std::printf("\n");
        first = false;
        std::printf("file: %s\n", path.c_str());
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
        if (s.length >= 0) {
            std::printf("length: %s (%s%lld frames)\n",
                        clock_text(static_cast<double>(s.length) / o.rate, true).c_str(),
                        s.default_length ? "default, " : "", static_cast<long long>(s.length));
        } else {
            std::printf("length: %s\n", o.loops < 0 ? "for ever" : "unknown");
        }
        std::printf("output: %d Hz, 2 channels\n", o.rate);
    }
    return status;
}

// --- --render ---

// Writes the render: a plain WAV, or RF64 where the result may pass the 4 GiB a
// WAV header can count (libsndfile writes it as plain WAV, with a ds64 placeholder,
// when it stays below; such a file is not the same bytes as a plain WAV's).
class WavWriter {
  public:
    ~WavWriter() {
        if (m_file) sf_close(m_file);
    }
    // `frames`: the render's length, -1 when unknown.
    bool open(const std::string& path, int rate, cli::SampleFormat format, std::int64_t frames) {
        // Room left in the 32-bit sizes for the header's chunks.
        constexpr std::int64_t k_max_wav_data = 0xFFFFFFFF - 4096;
        const bool s16 = format == cli::SampleFormat::s16;
        const std::int64_t frame_bytes = s16 ? 4 : 8;
        const bool large = frames < 0 || frames > k_max_wav_data / frame_bytes;
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = 2;
        info.format =
            (large ? SF_FORMAT_RF64 : SF_FORMAT_WAV) | (s16 ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT);
        errno = 0;
        m_file = sf_open(path.c_str(), SFM_WRITE, &info);
        if (!m_file) {
            m_error = reason(nullptr);
            return false;
        }
        if (large) sf_command(m_file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
        // The PEAK chunk holds the time of writing: renders would differ by it.
        // (libsndfile keeps it in RF64 all the same.)
        sf_command(m_file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
        sf_command(m_file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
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
    // libsndfile's reason for `file` (for opening: its global one), or errno's
    // where it has none.
    static std::string reason(SNDFILE* file) {
        const int saved = errno;
        if (sf_error(file) != SF_ERR_NO_ERROR) return sf_strerror(file);
        return saved != 0 ? std::strerror(saved) : "unknown error";
    }

    SNDFILE* m_file = nullptr;
    std::string m_error;
};

// False with a message when the render's output is a file it reads (by path or
// through a link: the same device and inode), or a pipe or socket, which a WAV
// cannot be written to. An output that does not exist yet is fine.
bool output_usable(const Options& o, std::string& error) {
    struct stat out {};
    if (stat(o.out.c_str(), &out) != 0) return true;
    if (S_ISFIFO(out.st_mode) || S_ISSOCK(out.st_mode)) {
        error = o.out + ": a pipe or socket; a WAV needs a file";
        return false;
    }
    std::vector<std::string> inputs = o.files;
    if (!o.bank_file.empty()) inputs.push_back(o.bank_file);
    for (const std::string& input : inputs) {
        struct stat in {};
        if (stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
            error = o.out + ": is the input " + input + "; it would be written over";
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
        std::printf("\r[%s] %3d%% %s / %s\033[K", bar.c_str(), static_cast<int>(part * 100),
                    clock_text(at).c_str(), clock_text(static_cast<double>(end) / rate).c_str());
    } else {
        std::printf("\r%s rendered\033[K", clock_text(at).c_str());
    }
    std::fflush(stdout);
}

int render(const Options& o) {
    std::string error;
    // Before anything is opened, so that nothing read is ever truncated.
    if (!output_usable(o, error)) return fail(error), 1;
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

    WavWriter wav;
    if (!wav.open(o.out, o.rate, o.format, end))
        return fail(o.out + ": cannot write (" + wav.error() + ")"), 1;

    Mixer mixer(o.rate, 2, Timing::offline);
    Playing play(mixer, s, o);
    // A render that fails leaves no file behind.
    auto abandon = [&](const std::string& message, int status = 1) {
        fail(message);
        wav.close();
        std::error_code ec;
        if (std::filesystem::is_regular_file(o.out, ec)) std::filesystem::remove(o.out, ec);
        return status;
    };
    if (!play.ok()) return abandon(o.files[0] + ": " + last_error());

    const bool tty = isatty(STDOUT_FILENO) != 0;
    // Interrupted, it fades out and keeps what was rendered.
    Closing closing(o, end, end < 0 ? limit : end);
    constexpr std::int64_t k_block = 4096;
    std::vector<float> buf(k_block * 2);
    std::int64_t done = 0;
    const auto t0 = Clock::now();
    auto shown = t0;
    for (;;) {
        closing.step(play, done, g_stop.load());
        const std::int64_t n = closing.frames_to_next(done, k_block);
        if (n <= 0) break;
        mixer.render(buf.data(), static_cast<std::size_t>(n));
        if (!wav.write(buf.data(), static_cast<std::size_t>(n)))
            return abandon(o.out + ": write failed (" + wav.error() + ")");
        done += n;
        if (!play.playing()) break;
        if (end < 0 && !closing.interrupted() && done >= limit) return abandon(too_long, 2);
        if (tty && Clock::now() - shown > std::chrono::milliseconds(100)) {
            shown = Clock::now();
            render_progress(done, end, o.rate);
        }
    }
    if (!wav.close()) return abandon(o.out + ": could not be finished (" + wav.error() + ")");
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double audio = static_cast<double>(done) / o.rate;
    if (tty) std::printf("\r\033[K");
    std::printf("%s: %.3f s of audio in %.3f s, %.1fx real time\n", o.out.c_str(), audio, wall,
                wall > 0 ? audio / wall : 0.0);
    return 0;
}

// --- playing through the device ---

void play_progress(double at, std::int64_t length, int rate, const std::string& title) {
    std::string text = clock_text(at);
    if (length >= 0) text += " / " + clock_text(static_cast<double>(length) / rate);
    std::printf("\r%s  %s\033[K", text.c_str(), title.c_str());
    std::fflush(stdout);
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
        const bool tty = isatty(STDOUT_FILENO) != 0;
        for (const std::string& path : o.files) {
            if (g_stop.load()) break;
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
            while (play.playing()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                const double at = std::chrono::duration<double>(Clock::now() - t0).count();
                closing.step(play, static_cast<std::int64_t>(at * o.rate), g_stop.load());
                if (tty)
                    play_progress(end_s >= 0 ? std::min(at, end_s) : at, length, o.rate, title);
            }
            if (tty) std::printf("\n");
        }
        // Let the device play out what it holds before it closes.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(2 * 1000 * k_device_frames / o.rate + 20));
    }
    sdl_audio_quit();
    return status;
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
        case cli::Mode::render:
            catch_signals();
            return render(o);
        case cli::Mode::play:
            catch_signals();
            return play(o);
    }
    return 1;
}
