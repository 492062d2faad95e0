#include "chip_music.h"

#include <gme/gme.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "sources/resampler.h"
#include "util/error.h"
#include "util/fade.h"
#include "util/text.h"
#include "util/wakeup.h"
#include "util/worker_wait.h"
#include "vgm_check.h"

namespace tavrel {

namespace {

// The closing fade of a piece that does not give its own, as libgme's players use.
constexpr int k_default_fade_ms = 8000;
// Shortest closing fade: a tagged fade of 0 would end the piece with a click.
constexpr int k_min_fade_ms = 10;

// The fade length in ms of an SPC's ID666 tag, -1 when it gives none (libgme 0.6.3
// reads the tag's play length but not its fade). The field at 0xAC is text (up to
// five ASCII digits) or binary (32 bits, little-endian); nothing marks which, so
// digits followed only by zero bytes are taken as text.
int spc_fade_ms(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t k_tag_present = 0x23, k_fade = 0xAC;
    if (size < k_fade + 5 || data[k_tag_present] != 26) return -1;
    const std::uint8_t* field = data + k_fade;
    int digits = 0, text_ms = 0;
    bool text = true;
    for (int i = 0; i < 5 && text; ++i) {
        if (field[i] >= '0' && field[i] <= '9' && digits == i) {
            text_ms = text_ms * 10 + (field[i] - '0');
            ++digits;
        } else if (field[i] != 0) {
            text = false;
        }
    }
    if (text) return digits > 0 ? text_ms : -1;
    const std::uint32_t ms =
        field[0] | field[1] << 8 | field[2] << 16 | static_cast<std::uint32_t>(field[3]) << 24;
    constexpr std::uint32_t k_max_fade_ms = 10 * 60 * 1000;
    return ms > 0 && ms <= k_max_fade_ms ? static_cast<int>(ms) : -1;
}

// A compressed VGM inflating beyond this is refused.
constexpr std::size_t k_max_vgm_bytes = 64 << 20;

// libgme 0.6.3's HES (PC Engine) emulator reads outside its memory on some files
// (a segfault while starting the track, whatever the header says), so HES data is
// refused before it reaches the emulator.
bool playable(gme_type_t type) { return type != gme_hes_type; }

// A libgme emulator with the music loaded; nullptr with the reason set. libgme's
// own track-length limit is switched off before anything starts: we end passes
// ourselves, and libgme 0.6.3 divides by zero in the fade it starts at a tagged
// length when the output rate is below 40960 Hz.
// A playlist that does not read, or lists no track, is left aside: the file plays
// without it. A file of no tracks is given none (libgme 0.6.3 asserts on it).
Music_Emu* load_emu(gme_type_t type, int rate, const std::uint8_t* data, std::size_t size,
                    const std::vector<std::uint8_t>& playlist) {
    Music_Emu* emu = gme_new_emu(type, rate);
    if (!emu) return set_error("Out of memory"), nullptr;
    gme_set_autoload_playback_limit(emu, 0);
    if (gme_err_t err = gme_load_data(emu, data, static_cast<long>(size))) {
        gme_delete(emu);
        return set_error(std::string("Chip music: ") + err), nullptr;
    }
    if (!playlist.empty() && gme_track_count(emu) > 0 &&
        (gme_load_m3u_data(emu, playlist.data(), static_cast<long>(playlist.size())) ||
         gme_track_count(emu) <= 0))
        gme_clear_playlist(emu);
    return emu;
}

// Back to the top of the track. libgme skips a silent opening here by emulating
// through it, which can take a while: never on the audio thread.
bool restart(Music_Emu* emu, int track) { return gme_start_track(emu, track) == nullptr; }

// Chip music through libgme.
//
// A pass lasts the piece's play length (libgme's rule: the tagged length, else the
// intro and two loops, else 150 s), or less when libgme ends it (its silence
// detection, an emulation error). The last pass then fades out over the piece's
// fade length (an SPC's tag, else 8 s) and the play ends. Played for ever, the
// piece runs on without pass boundaries; only libgme's own end starts a new pass.
//
// Every pass starts from the top with an emulator restarted off the audio thread:
// for a play of more than one pass a spare emulator is restarted in start(), and
// swapped in by pointer at the end of the pass; the used one goes to a worker thread
// of the stream that restarts it and hands it back as the next spare. A spare that
// is not back in time is waited for with silence (in offline timing, read() waits
// for it instead, so renders stay exact).
class ChipStream final : public MusicStream {
  public:
    ChipStream(Music_Emu* emu, std::vector<std::uint8_t> data, std::vector<std::uint8_t> playlist,
               gme_type_t type, int track, int emu_rate, Timing timing, std::size_t length,
               std::size_t fade, MusicTags tags)
        : m_data(std::move(data)),
          m_playlist(std::move(playlist)),
          m_type(type),
          m_track(track),
          m_emu_rate(emu_rate),
          m_timing(timing),
          m_length(std::max<std::size_t>(length, 1)),
          m_fade_len(fade),
          m_min_pass(std::max<std::size_t>(
              1, static_cast<std::size_t>(emu_rate) * k_min_chip_pass_ms / 1000)),
          m_tags(std::move(tags)),
          m_emu(emu) {
        m_emus[0] = emu;
    }

    ~ChipStream() override {
        if (m_worker.joinable()) {
            m_quit.store(true);
            m_wake.post();
            m_worker.join();
        }
        for (Music_Emu* emu : m_emus)
            if (emu) gme_delete(emu);
    }

    void start(int loops) override {
        m_loops = loops;
        m_at_top = true;
        m_passes = loops < 0 ? -1 : std::max(loops, 1);
        std::lock_guard lock(m_worker_lock);
        // The worker is idle while the lock is held; nothing is in its hands.
        m_used.store(nullptr, std::memory_order_relaxed);
        m_ready.store(nullptr, std::memory_order_relaxed);
        m_spare_bad.store(false, std::memory_order_relaxed);
        m_emu = m_emus[0];
        // A fresh stream is at its top already.
        m_failed = !m_fresh && !restart(m_emu, m_track);
        m_fresh = false;
        if (m_passes != 1 && !m_failed && !make_spare()) m_passes = 1;
        m_ended = m_failed;
        m_between = false;
        m_gap = 0;
        m_pass_pos = 0;
        m_fade = Fade::out(1.0f, m_fade_len);
    }

    // Within the first pass, which a play of one pass ends with its fade; a play of
    // several passes or for ever has no fade there. Past it the play is over.
    //
    // The emulator is played through to the point: gme_seek would be quicker, but it
    // runs an SPC 32 frames further than asked for every block it skips. libgme
    // emulates SPC some 300 times faster than real time; the pass (150 s unless
    // tagged) bounds the work, and since a tag may claim weeks, so does a cap.
    bool seek(double seconds) override {
        if (!(seconds >= 0.0)) return false;
        if (!m_at_top) start(m_loops);
        m_at_top = false;
        if (m_ended) return true;
        constexpr std::size_t k_max_seek_seconds = 30 * 60;
        const std::size_t limit =
            std::min(m_passes == 1 ? pass_end() : m_length,
                     k_max_seek_seconds * static_cast<std::size_t>(m_emu_rate));
        const double frame = std::floor(seconds * m_emu_rate + 0.5);
        if (frame >= static_cast<double>(limit)) {
            m_ended = true;
            return true;
        }
        const auto target = static_cast<std::size_t>(frame);
        while (m_pass_pos < target && !m_failed && !gme_track_ended(m_emu)) {
            const std::size_t n = std::min(target - m_pass_pos, k_block);
            if (gme_play(m_emu, static_cast<int>(n * 2), m_buf.data()) != nullptr) m_failed = true;
            m_pass_pos += n;
        }
        // libgme ended the track before the point: nothing is left to play.
        if (m_pass_pos < target || m_failed) m_ended = true;
        if (m_passes == 1 && m_pass_pos > m_length) m_fade.skip(m_pass_pos - m_length);
        return true;
    }

    // Its passes (each but the last at least the shortest pass) and the closing
    // fade, as planned: libgme may end a pass sooner on silence or an emulation
    // error, which only plays tell.
    std::int64_t length(int loops) const override {
        if (loops < 0) return -1;
        const auto repeats = static_cast<std::int64_t>(std::max(loops, 1) - 1);
        return repeated_length(static_cast<std::int64_t>(std::max(m_length, m_min_pass)), repeats,
                               static_cast<std::int64_t>(m_length + m_fade_len));
    }

    // A play of several passes goes round one pass (with the silence after a short
    // one), without the closing fade.
    bool loop_span(double& begin, double& end) const override {
        begin = 0.0;
        end = static_cast<double>(std::max(m_length, m_min_pass)) / m_emu_rate;
        return true;
    }

    MusicType type() const override { return MusicType::gme; }
    MusicTags tags() const override { return m_tags; }
    int track_count() const override { return m_tracks; }
    bool length_is_default() const override { return m_default_length; }
    void set_tracks(int tracks, bool default_length) {
        m_tracks = tracks;
        m_default_length = default_length;
    }
    ReadWork work() const override { return m_work; }

    std::size_t read(float* out, std::size_t frames) override {
        m_at_top = false;
        std::size_t done = 0;
        while (done < frames && !m_ended) {
            if (m_gap > 0) {
                // The silence that makes a short pass last the shortest pass.
                const std::size_t n = std::min(m_gap, frames - done);
                std::fill(out + done * 2, out + (done + n) * 2, 0.0f);
                done += n;
                m_gap -= n;
                continue;
            }
            if (m_between && !take_spare()) {
                // The spare is late: silence until it comes, never a wait.
                std::fill(out + done * 2, out + frames * 2, 0.0f);
                return frames;
            }
            if (m_ended) break;
            std::size_t want = frames - done;
            if (m_passes != -1) want = std::min(want, pass_end() - m_pass_pos);
            const std::size_t got = play(out + done * 2, want);
            done += got;
            m_pass_pos += got;
            if (got < want || (m_passes != -1 && m_pass_pos == pass_end())) end_pass();
        }
        return done;
    }

  private:
    static constexpr std::size_t k_block = 512;

    // The frame at which the current pass ends (the last pass fades out first).
    std::size_t pass_end() const { return m_length + (m_passes == 1 ? m_fade_len : 0); }

    // Up to `frames` frames of the current emulator; fewer when libgme ends.
    std::size_t play(float* out, std::size_t frames) {
        const bool last = m_passes == 1;
        std::size_t done = 0;
        while (done < frames && !m_failed && !gme_track_ended(m_emu)) {
            const std::size_t n = std::min(frames - done, k_block);
            if (gme_play(m_emu, static_cast<int>(n * 2), m_buf.data()) != nullptr) {
                m_failed = true;
                break;
            }
            for (std::size_t i = 0; i < n; ++i) {
                const float gain =
                    (last && m_pass_pos + done + i >= m_length ? m_fade.next() : 1.0f) *
                    (1.0f / 32768.0f);
                out[(done + i) * 2] = static_cast<float>(m_buf[i * 2]) * gain;
                out[(done + i) * 2 + 1] = static_cast<float>(m_buf[i * 2 + 1]) * gain;
            }
            done += n;
        }
        return done;
    }

    void end_pass() {
        // A pass that gave nothing would be followed by more of the same.
        if (m_passes == 1 || m_pass_pos == 0) {
            m_ended = true;
            return;
        }
        if (m_passes > 1) --m_passes;
        m_between = true;
        m_gap = m_pass_pos < m_min_pass ? m_min_pass - m_pass_pos : 0;
    }

    // Audio thread: swaps the spare in and hands the used emulator to the worker.
    // False when the spare is not back yet (realtime timing only).
    bool take_spare() {
        Music_Emu* next = m_ready.exchange(nullptr, std::memory_order_acquire);
        if (!next && m_timing == Timing::offline) {
            m_spare_back.wait_until(
                [&] { return m_ready.load(std::memory_order_acquire) != nullptr; });
            next = m_ready.exchange(nullptr, std::memory_order_acquire);
        }
        if (!next) return false;
        if (m_spare_bad.load(std::memory_order_relaxed)) {
            m_ended = true;
            return true;
        }
        m_used.store(m_emu, std::memory_order_release);
        m_wake.post();
        ++m_work.passes;
        m_emu = next;
        m_failed = false;
        m_between = false;
        m_pass_pos = 0;
        m_fade = Fade::out(1.0f, m_fade_len);
        return true;
    }

    // start(), with the worker lock held: the first spare, at its top, and the
    // worker that restarts the later ones. False if either cannot be had.
    bool make_spare() {
        if (!m_emus[1])
            m_emus[1] = load_emu(m_type, m_emu_rate, m_data.data(), m_data.size(), m_playlist);
        if (!m_emus[1] || !restart(m_emus[1], m_track)) return false;
        if (!m_worker.joinable()) {
            try {
                m_worker = std::thread([this] { run_worker(); });
                pthread_setname_np(m_worker.native_handle(), "tavrel-chip");
            } catch (const std::system_error&) {
                return set_error("Couldn't start a thread");
            }
        }
        m_ready.store(m_emus[1], std::memory_order_release);
        return true;
    }

    void run_worker() {
        for (;;) {
            m_wake.wait();
            if (m_quit.load()) return;
            std::lock_guard lock(m_worker_lock);
            Music_Emu* emu = m_used.exchange(nullptr, std::memory_order_acquire);
            if (!emu) continue;
            m_spare_bad.store(!restart(emu, m_track), std::memory_order_relaxed);
            m_ready.store(emu, std::memory_order_release);
            m_spare_back.notify();
        }
    }

    // Fixed at open.
    const std::vector<std::uint8_t> m_data;      // the music, for loading the spare
    const std::vector<std::uint8_t> m_playlist;  // its .m3u, or empty
    int m_tracks = 0;
    bool m_default_length = false;
    const gme_type_t m_type;
    const int m_track;
    const int m_emu_rate;
    const Timing m_timing;
    const std::size_t m_length;    // frames in a pass
    const std::size_t m_fade_len;  // frames of the closing fade
    const std::size_t m_min_pass;  // frames of the shortest pass another follows
    const MusicTags m_tags;

    // The two emulators, owned here; each is the playing one, the spare or in the
    // worker's hands.
    std::array<Music_Emu*, 2> m_emus{};
    bool m_fresh = true;  // m_emus[0] is at its top, unread

    // Reader state (the audio thread; start() on the caller's thread).
    Music_Emu* m_emu;
    std::array<short, k_block * 2> m_buf{};
    int m_loops = 1;             // as the play was started
    bool m_at_top = false;       // started and neither read nor moved since
    int m_passes = 1;            // passes left including the current one, -1 for ever
    std::size_t m_pass_pos = 0;  // frames into the current pass
    Fade m_fade;                 // the closing fade, in the last pass
    bool m_failed = false;       // the current emulator reported an error
    bool m_between = false;      // the pass is over, the spare not yet swapped in
    std::size_t m_gap = 0;       // frames of silence left after a short pass
    bool m_ended = false;
    ReadWork m_work;

    // Hand-overs between the reader and the worker.
    std::atomic<Music_Emu*> m_ready{nullptr};  // a spare at its top, for the reader
    std::atomic<Music_Emu*> m_used{nullptr};   // a used emulator, for the worker
    std::atomic<bool> m_spare_bad{false};      // the spare in m_ready failed to restart
    Wakeup m_wake;
    WorkerWait m_spare_back;  // offline timing: the reader waits here for the spare
    std::atomic<bool> m_quit{false};
    std::mutex m_worker_lock;  // held by the worker while it restarts; start() waits on it
    std::thread m_worker;
};

}  // namespace

std::unique_ptr<MusicStream> open_chip_music(const std::uint8_t* data, std::size_t size, int rate,
                                             Timing timing, int track,
                                             const std::vector<std::uint8_t>& playlist) {
    if (!data || size < 4) return set_error("Not chip music"), nullptr;
    gme_type_t type = gme_identify_extension(gme_identify_header(data));
    if (!type) return set_error("Not chip music"), nullptr;
    if (!playable(type)) return set_error("Chip music: HES is not supported"), nullptr;
    // libgme keeps its own copy of the data; ours is what it gets, vetted first for
    // VGM (inflated here when compressed, so that the checks see what is played).
    std::vector<std::uint8_t> bytes;
    if (type == gme_vgz_type) {
        if (!gunzip(data, size, k_max_vgm_bytes, bytes)) return nullptr;
    } else {
        bytes.assign(data, data + size);
    }
    if (type == gme_vgm_type || type == gme_vgz_type) {
        if (!vet_vgm(bytes)) return nullptr;
        type = gme_vgm_type;
    }
    // libgme's own SPC resampler runs 0.23% fast at 44100 Hz (about 4 cents sharp);
    // SPC is emulated at the chip's own 32000 Hz and converted here instead.
    constexpr int k_spc_rate = 32000;
    const int emu_rate = type == gme_spc_type ? k_spc_rate : rate;
    Music_Emu* emu = load_emu(type, emu_rate, bytes.data(), bytes.size(), playlist);
    if (!emu) return nullptr;
    const int tracks = gme_track_count(emu);
    if (track < 0 || track >= tracks) {
        gme_delete(emu);
        return set_error("Chip music: no track " + std::to_string(track) + " (the file has " +
                         std::to_string(tracks) + ")"),
               nullptr;
    }
    if (gme_err_t err = gme_start_track(emu, track)) {
        gme_delete(emu);
        return set_error(std::string("Chip music: ") + err), nullptr;
    }
    int length_ms = 150000;
    bool default_length = true;
    MusicTags tags;
    gme_info_t* info = nullptr;
    if (!gme_track_info(emu, &info, track) && info) {
        length_ms = info->play_length;
        // libgme's play length is the track's, else its intro and two loops, else 150 s.
        default_length = info->length <= 0 && info->loop_length <= 0;
        auto text = [](const char* s) { return s ? tag_text(s) : std::string(); };
        tags = {text(info->song), text(info->author), text(info->game), text(info->copyright)};
    }
    gme_free_info(info);
    int fade_ms = type == gme_spc_type ? spc_fade_ms(bytes.data(), bytes.size()) : -1;
    if (fade_ms < 0) fade_ms = k_default_fade_ms;
    fade_ms = std::max(fade_ms, k_min_fade_ms);
    auto frames = [&](int ms) {
        return static_cast<std::size_t>(static_cast<std::int64_t>(std::max(ms, 0)) * emu_rate /
                                        1000);
    };
    auto chip =
        std::make_unique<ChipStream>(emu, std::move(bytes), playlist, type, track, emu_rate, timing,
                                     frames(length_ms), frames(fade_ms), std::move(tags));
    chip->set_tracks(tracks, default_length);
    std::unique_ptr<MusicStream> stream = std::move(chip);
    if (emu_rate == rate) return stream;
    return std::make_unique<ResampledStream>(std::move(stream), emu_rate, rate);
}

bool looks_like_chip_music(const std::uint8_t* start, std::size_t size) {
    return size >= 4 && gme_identify_header(start)[0] != '\0';
}

std::vector<std::string> chip_music_systems() {
    std::vector<std::string> names;
    for (const gme_type_t* type = gme_type_list(); type && *type; ++type) {
        if (!playable(*type)) continue;
        const char* system = gme_type_system(*type);
        if (system && *system && std::find(names.begin(), names.end(), system) == names.end())
            names.emplace_back(system);
    }
    return names;
}

}  // namespace tavrel
