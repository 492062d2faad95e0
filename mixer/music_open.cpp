#include "music_open.h"

#include <gme/gme.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "decode.h"
#include "error.h"
#include "resampler.h"

namespace tavrel {

namespace {

// Chip music through libgme. The emulator's own track length is switched off: a
// tagged play length would end the piece early (we decide when a pass ends), and
// libgme 0.6.3 divides by zero in the fade it starts there when the output rate
// is below 40960 Hz. A pass ends only when libgme itself gives up (its silence
// detection or an emulation error).
class ChipStream final : public PassStream {
  public:
    explicit ChipStream(Music_Emu* emu) : m_emu(emu) {}
    ~ChipStream() override { gme_delete(m_emu); }

    std::size_t read_pass(float* out, std::size_t frames) override {
        std::size_t done = 0;
        while (done < frames && !m_failed && !gme_track_ended(m_emu)) {
            std::size_t n = std::min(frames - done, k_block);
            if (gme_play(m_emu, static_cast<int>(n * 2), m_buf.data()) != nullptr) {
                m_failed = true;
                break;
            }
            for (std::size_t i = 0; i < n * 2; ++i)
                out[done * 2 + i] = static_cast<float>(m_buf[i]) * (1.0f / 32768.0f);
            done += n;
        }
        return done;
    }

    // The next pass, on the audio thread. libgme would skip a silent opening by
    // emulating through it here and now (up to seconds of it), so later passes play
    // their opening as it is.
    void next_pass() override {
        if (m_failed) return;
        gme_ignore_silence(m_emu, 1);
        m_failed = gme_start_track(m_emu, 0) != nullptr;
        gme_ignore_silence(m_emu, 0);
    }

    // A new play, on the caller's thread: it starts like the first, a silent
    // opening skipped.
    void to_top() override {
        if (!m_failed) m_failed = gme_start_track(m_emu, 0) != nullptr;
    }

  private:
    static constexpr std::size_t k_block = 512;
    Music_Emu* m_emu;
    std::array<short, k_block * 2> m_buf{};
    bool m_failed = false;
};

}  // namespace

std::unique_ptr<MusicStream> open_chip_music(const std::uint8_t* data, std::size_t size, int rate) {
    if (!data || size < 4) return set_error("Not chip music"), nullptr;
    gme_type_t type = gme_identify_extension(gme_identify_header(data));
    if (!type) return set_error("Not chip music"), nullptr;
    // libgme's own SPC resampler runs 0.23% fast at 44100 Hz (about 4 cents sharp);
    // SPC is emulated at the chip's own 32000 Hz and converted here instead.
    constexpr int k_spc_rate = 32000;
    const int emu_rate = type == gme_spc_type ? k_spc_rate : rate;
    Music_Emu* emu = gme_new_emu(type, emu_rate);
    if (!emu) return set_error("Out of memory"), nullptr;
    // Before loading and starting: the limit is applied when the track starts.
    gme_set_autoload_playback_limit(emu, 0);
    gme_err_t err = gme_load_data(emu, data, static_cast<long>(size));
    if (!err) err = gme_start_track(emu, 0);
    if (err) {
        gme_delete(emu);
        return set_error(std::string("Chip music: ") + err), nullptr;
    }
    auto stream = std::make_unique<ChipStream>(emu);
    if (emu_rate == rate) return stream;
    return std::make_unique<ResampledStream>(std::move(stream), emu_rate, rate);
}

std::unique_ptr<MusicStream> open_music(const std::uint8_t* data, std::size_t size, int rate,
                                        const std::shared_ptr<const fm::Bank>& bank, Timing timing,
                                        std::size_t device_frames) {
    if (!data || size == 0) return set_error("Empty music data"), nullptr;
    if (size >= 4 && gme_identify_header(data)[0] != '\0') return open_chip_music(data, size, rate);
    if (fm::looks_like_midi(data, size)) {
        auto stream = fm::open_midi(data, size, bank, rate);
        if (!stream) set_error("Malformed MIDI file");
        return stream;
    }
    auto stream = open_streamed_music(make_memory_source(data, size), rate, timing, device_frames);
    if (!stream) set_error("Unrecognised music format");
    return stream;
}

std::unique_ptr<MusicStream> open_music_file(const std::string& path, int rate,
                                             const std::shared_ptr<const fm::Bank>& bank,
                                             Timing timing, std::size_t device_frames) {
    std::unique_ptr<ByteSource> source = open_file_source(path);
    if (!source) return nullptr;
    // Chip music and MIDI are small and parsed whole; anything else is streamed.
    std::uint8_t start[16] = {};
    const auto got = static_cast<std::size_t>(source->read_at(start, sizeof start, 0));
    if ((got >= 4 && gme_identify_header(start)[0] != '\0') || fm::looks_like_midi(start, got)) {
        source.reset();
        std::vector<std::uint8_t> data;
        if (!read_file(path, data)) return nullptr;
        return open_music(data.data(), data.size(), rate, bank, timing, device_frames);
    }
    auto stream = open_streamed_music(std::move(source), rate, timing, device_frames);
    if (!stream) set_error("Unrecognised music format");
    return stream;
}

}  // namespace tavrel
