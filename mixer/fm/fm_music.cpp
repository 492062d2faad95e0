// MIDI music streams: the sequencer clock driving the voice driver and the chip.
#include "fm_music.h"

#include <adplug/nemuopl.h>

#include <algorithm>
#include <array>

#include "midi_song.h"
#include "opl_driver.h"

namespace tavrel::fm {

namespace {

class MidiStream final : public PassStream {
  public:
    MidiStream(MidiSong song, std::shared_ptr<const Bank> bank, int rate)
        : m_song(std::move(song)),
          m_bank(std::move(bank)),
          m_chip(rate),
          m_driver(m_chip, *m_bank) {
        // Channel settings in force at the loop start, for clean restarts there.
        for (std::size_t i = 0; i < m_song.loop_index; ++i) {
            const MidiEvent& e = m_song.events[i];
            if (e.type() == 0xC0 && e.channel() == OplDriver::percussion_channel) continue;
            m_loop_channels[e.channel()].apply(e);
        }
        for (ChannelState& c : m_loop_channels) c.sustain = false;
    }

    std::size_t read_pass(float* out, std::size_t frames) override {
        std::size_t done = 0;
        while (done < frames && m_pos < m_song.end_frame) {
            while (m_next < m_song.events.size() && m_song.events[m_next].frame <= m_pos) {
                m_driver.handle(m_song.events[m_next++]);
            }
            std::uint64_t until = m_song.end_frame;
            if (m_next < m_song.events.size()) until = std::min(until, m_song.events[m_next].frame);
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>({until - m_pos, frames - done, chunk_frames}));
            m_chip.update(m_pcm.data(), static_cast<int>(n));
            float* dst = out + 2 * done;
            for (std::size_t i = 0; i < 2 * n; ++i) {
                dst[i] = std::clamp(m_pcm[i] * output_gain, -1.0f, 1.0f);
            }
            done += n;
            m_pos += n;
        }
        return done;
    }

    void next_pass() override {
        m_driver.restart(m_loop_channels);
        m_pos = m_song.loop_frame;
        m_next = m_song.loop_index;
    }

    // A new play starts at the top, with every channel at its defaults.
    void to_top() override {
        m_driver.restart(ChannelStates{});
        m_pos = 0;
        m_next = 0;
    }

  private:
    static constexpr std::size_t chunk_frames = 512;
    // One voice at full level peaks at -18 dBFS and MIDI velocities and volumes take
    // another 10-20 dB off, so the chip's output is raised by 12 dB to sit near other
    // music; the rare peaks beyond full scale are clipped.
    static constexpr float output_gain = 4.0f / 32768.0f;

    MidiSong m_song;
    std::shared_ptr<const Bank> m_bank;
    CNemuopl m_chip;
    OplDriver m_driver;
    ChannelStates m_loop_channels{};
    std::array<short, 2 * chunk_frames> m_pcm{};
    std::uint64_t m_pos = 0;  // frames rendered in the song's time line
    std::size_t m_next = 0;   // next event to apply
};

}  // namespace

bool looks_like_midi(const std::uint8_t* data, std::size_t size) {
    return is_midi_data(data, size);
}

std::unique_ptr<MusicStream> open_midi(const std::uint8_t* data, std::size_t size,
                                       std::shared_ptr<const Bank> bank, int rate) {
    if (!bank || rate <= 0 || rate > 384000) return nullptr;
    std::optional<MidiSong> song = parse_midi(data, size, rate);
    if (!song) return nullptr;
    return std::make_unique<MidiStream>(std::move(*song), std::move(bank), rate);
}

}  // namespace tavrel::fm
