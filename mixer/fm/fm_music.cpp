// MIDI music streams: the sequencer clock driving the voice driver and the chip.
#include "fm_music.h"

#include <adplug/opl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

#include "dc_blocker.h"
#include "midi_song.h"
#include "opl_chip.h"
#include "opl_driver.h"
#include "soft_limiter.h"
#include "util/fade.h"

namespace tavrel::fm {

namespace {

// The longest ring-out after the song's end, and the fade that closes one cut
// short there (a note that would sound on) instead of the usual short ramp.
constexpr double k_max_ring_seconds = 3.0;
constexpr double k_cut_ring_fade_seconds = 1.0;

// A chip that takes the driver's writes and does nothing: the ring-out is worked
// out from the driver's voices alone, without rendering the song.
class SilentChip final : public Copl {
  public:
    void write(int, int) override {}
    void init() override {}
};

// How a play ends once the song's last events have played: every note released,
// `frames` frames rendered while the releases ring out, the last `fade` of them
// ramping down to silence.
struct RingOut {
    std::uint64_t frames = 0;
    std::uint64_t fade = 0;
};

// Plays the song's intro, its loop section as many times as the play asks, then
// the rest of the song; at the end every note still sounding is released and
// heard out (up to k_max_ring_seconds), and a short ramp closes the play.
class MidiStream final : public MusicStream {
  public:
    MidiStream(MidiSong song, std::shared_ptr<const Bank> bank, int rate, const Settings& settings)
        : m_song(std::move(song)),
          m_bank(std::move(bank)),
          m_settings(settings),
          m_chip(make_chip(settings.emulator, rate)),
          m_driver(*m_chip, *m_bank, settings),
          m_queued_writes(settings.emulator == Emulator::nuked),
          m_mono(settings.adlib_mode),
          m_dc(rate),
          m_limiter(rate),
          m_rate(rate),
          m_end_ramp_frames(std::max<std::size_t>(1, static_cast<std::size_t>(rate) / 200)),
          m_loop_hold(loop_hold(m_song, rate)),
          m_full_budget(k_max_event_burst * static_cast<std::uint64_t>(rate)) {
        // Channel settings in force at the loop start, for clean restarts there.
        m_loop_midi_channels = midi_channels_before(m_song.loop_index);
        for (MidiChannelState& c : m_loop_midi_channels) c.sustain = false;
        m_budget = m_full_budget;
        m_ring_once = ring_out(false);
        m_ring_looped = ring_out(true);
    }

    // A new play starts at the top from a freshly reset chip, so nothing of an
    // earlier play (release tails, queued writes) carries over.
    void start(int loops) override {
        if (m_played) {
            m_driver.reset();
            m_pos = 0;
            m_next = 0;
            m_ending = false;
            m_ramp = Fade();
            m_dc.reset();
            m_limiter.reset();
        }
        m_looped = false;
        m_held = 0;
        m_budget = m_full_budget;
        m_played = false;
        m_repeats = loops < 0 ? -1 : std::max(loops, 1) - 1;
    }

    // Replays the channel events before the target on a silent chip, so the play
    // goes on from there exactly as it would have from the top.
    bool seek(double seconds) override {
        const double at = std::isfinite(seconds) ? std::max(seconds, 0.0) * m_rate : 0.0;
        const std::uint64_t target =
            at >= static_cast<double>(m_song.end_frame) ? m_song.end_frame : std::llround(at);
        m_driver.reset();
        m_ramp = Fade();
        m_dc.reset();
        m_limiter.reset();
        m_held = 0;
        m_looped = false;
        m_budget = m_full_budget;
        m_played = true;  // the next start() resets again
        if (target >= m_song.end_frame) {
            // At the end: the play is over, its ring-out already done.
            m_pos = m_song.end_frame;
            m_next = m_song.events.size();
            m_ending = true;
            m_ring_left = 0;
            return true;
        }
        m_ending = false;
        m_next = static_cast<std::size_t>(
            std::lower_bound(m_song.events.begin(), m_song.events.end(), target,
                             [](const MidiEvent& e, std::uint64_t f) { return e.frame < f; }) -
            m_song.events.begin());
        m_driver.restart(midi_channels_before(m_next));
        m_pos = target;
        // The outro follows the last pass of the loop.
        if (target >= m_song.loop_end_frame) m_repeats = 0;
        // Nuked queues register writes and resamples its 49716 Hz output; dosbox
        // takes writes at once and runs at the output rate, so it is ready now.
        if (!m_queued_writes) return true;
        // Let the chip take the reset's register writes now, so events from the
        // target on reach it as promptly as in a play from the top. The resampler's
        // 10-bit fraction starts at zero on reset; running the chip for a number of
        // frames congruent to the target's keeps that phase as it was in a play from
        // the top, so every later sound starts on the same frame.
        const std::uint64_t step = (static_cast<std::uint64_t>(m_rate) << 10) / 49716;
        const std::uint64_t period = step == 0 ? 1 : step / std::gcd(step, std::uint64_t{1024});
        std::uint64_t flush = target % period;
        while (flush < 64) flush += period;
        while (flush > 0) {
            const auto n = static_cast<int>(std::min<std::uint64_t>(flush, k_chunk_frames));
            m_chip->update(m_pcm.data(), n);
            flush -= n;
        }
        return true;
    }

    // The intro, the loop section (and its hold) once per pass, the rest of the song,
    // then the ring-out.
    std::int64_t length(int loops) const override {
        if (loops < 0) return -1;
        const auto repeats = static_cast<std::int64_t>(std::max(loops, 1) - 1);
        const auto section =
            static_cast<std::int64_t>(m_song.loop_end_frame - m_song.loop_frame + m_loop_hold);
        const RingOut& ring = repeats > 0 ? m_ring_looped : m_ring_once;
        return repeated_length(section, repeats,
                               repeated_length(static_cast<std::int64_t>(m_song.end_frame), 1,
                                               static_cast<std::int64_t>(ring.frames)));
    }

    // A play that repeats goes round the loop section (the whole song without
    // markers) and the hold after a short one.
    bool loop_span(double& begin, double& end) const override {
        begin = static_cast<double>(m_song.loop_frame) / m_rate;
        end = static_cast<double>(m_song.loop_end_frame + m_loop_hold) / m_rate;
        return true;
    }

    MusicType type() const override { return MusicType::midi; }
    std::size_t skipped_events() const override { return m_song.skipped_events; }
    MusicTags tags() const override { return {m_song.title, {}, {}, m_song.copyright}; }
    int track_count() const override { return m_song.songs_in_file; }
    ReadWork work() const override { return m_work; }

    std::size_t read(float* out, std::size_t frames) override {
        m_played = true;
        std::size_t done = 0;
        const auto rate = static_cast<std::uint64_t>(m_rate);
        while (done < frames) {
            bool holding = false;  // at the end of a short loop section, held
            if (m_ending) {
                if (m_ring_left == 0) break;
                if (!m_ramp.running() && m_ring_left <= m_ring_fade)
                    m_ramp = Fade::out(1.0f, static_cast<std::size_t>(m_ring_left));
            } else {
                if (m_repeats != 0 && m_pos >= m_song.loop_end_frame) {
                    if (m_held < m_loop_hold) {
                        holding = true;
                    } else {
                        // Back to the loop start; events at the loop end belong to
                        // what follows the loop and play only on the way out. Events
                        // of the section still waiting for the budget are dropped.
                        if (m_repeats > 0) --m_repeats;
                        m_driver.restart(m_loop_midi_channels);
                        m_looped = true;
                        ++m_work.passes;
                        m_pos = m_song.loop_frame;
                        m_next = m_song.loop_index;
                        m_held = 0;
                    }
                }
                if (!holding) {
                    while (m_next < m_song.events.size() && m_song.events[m_next].frame <= m_pos &&
                           m_budget >= rate) {
                        m_driver.handle(m_song.events[m_next++]);
                        m_budget -= rate;
                        ++m_work.events;
                    }
                    if (m_pos >= m_song.end_frame) {
                        // The song's last events have played (or, past the budget,
                        // never will): release what still sounds and let it ring
                        // out for the frames worked out at open.
                        m_driver.release_all();
                        const RingOut& ring = m_looped ? m_ring_looped : m_ring_once;
                        m_ending = true;
                        m_ring_left = ring.frames;
                        m_ring_fade = ring.fade;
                        continue;
                    }
                }
            }
            // Frames until the next thing to do.
            std::uint64_t left;
            if (m_ending) {
                left = m_ramp.running() ? m_ring_left : m_ring_left - m_ring_fade;
            } else if (holding) {
                left = m_loop_hold - m_held;
            } else {
                std::uint64_t until = m_repeats != 0 ? m_song.loop_end_frame : m_song.end_frame;
                if (m_next < m_song.events.size()) {
                    const std::uint64_t due = m_song.events[m_next].frame;
                    // An event already due waits for the budget to cover it.
                    const std::uint64_t wait =
                        due > m_pos ? due - m_pos
                                    : (rate - m_budget + k_max_events_per_second - 1) /
                                          k_max_events_per_second;
                    until = std::min(until, m_pos + wait);
                }
                left = until - m_pos;
            }
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>({left, frames - done, k_chunk_frames}));
            m_chip->update(m_pcm.data(), static_cast<int>(n));
            float* dst = out + 2 * done;
            if (m_mono) {
                // The original card has one output: the chip's left one, on both
                // sides (Nuked's right output runs a chip sample ahead of its left).
                for (std::size_t i = 0; i < n; ++i)
                    dst[2 * i] = dst[2 * i + 1] = m_pcm[2 * i] * k_output_gain;
            } else {
                for (std::size_t i = 0; i < 2 * n; ++i) dst[i] = m_pcm[i] * k_output_gain;
            }
            m_dc.process(dst, n);
            if (m_ending) {
                for (std::size_t i = 0; i < n; ++i) {
                    const float gain = m_ramp.next();
                    dst[2 * i] *= gain;
                    dst[2 * i + 1] *= gain;
                }
                m_ring_left -= n;
            }
            m_work.limited += m_limiter.process(dst, n);
            done += n;
            if (holding) {
                m_held += n;
            } else {
                m_pos += n;
            }
            m_budget = std::min(m_full_budget, m_budget + n * k_max_events_per_second);
        }
        return done;
    }

  private:
    // The ring-out of a play that reaches the song's end from its first pass
    // (`looped` false) or after going round the loop section: the driver is run
    // through the song's events on a silent chip, as read() would handle them,
    // every note still keyed at the end released, and the ring-out lasts until the
    // last release has fallen silent (OplDriver::release_seconds, an upper bound),
    // then the closing ramp; at most k_max_ring_seconds, closed by a longer fade
    // when that cuts a note short. Worked out once at open so that length() and
    // every play agree to the frame.
    RingOut ring_out(bool looped) const {
        SilentChip chip;
        OplDriver driver(chip, *m_bank, m_settings);
        // Song frame at which each released voice is silent, and the voice's order
        // when last seen (a change is a key-on or a key-off).
        std::array<double, OplDriver::k_voice_count> silent_at{};
        std::array<std::uint64_t, OplDriver::k_voice_count> seen{};
        auto follow = [&](double frame) {
            for (int v = 0; v < OplDriver::k_voice_count; ++v) {
                if (driver.serial(v) == seen[v]) continue;
                seen[v] = driver.serial(v);
                if (!driver.keyed(v)) silent_at[v] = frame + driver.release_seconds(v) * m_rate;
            }
        };
        const std::vector<MidiEvent>& events = m_song.events;
        std::size_t i = 0;
        if (looped) {
            for (; i < events.size() && events[i].frame < m_song.loop_end_frame; ++i) {
                driver.handle(events[i]);
                follow(static_cast<double>(events[i].frame));
            }
            // The restart comes after the loop end and its hold, at the loop start of
            // the last pass's time line.
            const double shift = static_cast<double>(m_song.loop_end_frame + m_loop_hold) -
                                 static_cast<double>(m_song.loop_frame);
            for (double& t : silent_at) t -= shift;
            driver.restart(m_loop_midi_channels);
            follow(static_cast<double>(m_song.loop_frame));
            i = m_song.loop_index;
        }
        for (; i < events.size(); ++i) {
            driver.handle(events[i]);
            follow(static_cast<double>(events[i].frame));
        }
        const auto end = static_cast<double>(m_song.end_frame);
        driver.release_all();
        follow(end);
        double last = end;
        for (double t : silent_at) last = std::max(last, t);
        const double most = k_max_ring_seconds * m_rate;
        const double ring = last - end + static_cast<double>(m_end_ramp_frames);
        if (ring <= most) return {static_cast<std::uint64_t>(std::ceil(ring)), m_end_ramp_frames};
        return {static_cast<std::uint64_t>(most),
                static_cast<std::uint64_t>(k_cut_ring_fade_seconds * m_rate)};
    }

    // Frames a loop section too short to be played again at once is held for.
    static std::uint64_t loop_hold(const MidiSong& song, int rate) {
        const std::uint64_t least = std::max<std::uint64_t>(
            1, static_cast<std::uint64_t>(rate) * static_cast<std::uint64_t>(k_min_loop_ms) / 1000);
        const std::uint64_t section = song.loop_end_frame - song.loop_frame;
        return section < least ? least - section : 0;
    }

    // The MIDI channels' states after the song's first `count` events.
    MidiChannels midi_channels_before(std::size_t count) const {
        MidiChannels midi_channels{};
        for (std::size_t i = 0; i < count; ++i) {
            const MidiEvent& e = m_song.events[i];
            // One drum kit: program changes on the percussion channel do nothing.
            if (e.type() == 0xC0 && e.channel() == OplDriver::k_percussion_channel) continue;
            midi_channels[e.channel()].apply(e);
        }
        return midi_channels;
    }

    static constexpr std::size_t k_chunk_frames = 512;

    MidiSong m_song;
    std::shared_ptr<const Bank> m_bank;
    const Settings m_settings;
    std::unique_ptr<Copl> m_chip;
    OplDriver m_driver;
    const bool m_queued_writes;  // nuked: writes queued, output resampled
    const bool m_mono;           // AdLib mode: one output on both sides
    DcBlocker m_dc;
    SoftLimiter m_limiter;
    MidiChannels m_loop_midi_channels{};
    std::array<short, 2 * k_chunk_frames> m_pcm{};
    const int m_rate;
    const std::size_t m_end_ramp_frames;  // the closing ramp: 5 ms
    RingOut m_ring_once;                  // the ring-out after a play of one pass
    RingOut m_ring_looped;                // ... and after going round the loop
    const std::uint64_t m_loop_hold;      // frames a short loop section is held for
    // The event budget, in events times the rate: each frame adds
    // k_max_events_per_second, each event handled takes the rate.
    const std::uint64_t m_full_budget;

    std::uint64_t m_pos = 0;        // frames rendered in the song's time line
    std::size_t m_next = 0;         // next event to apply
    int m_repeats = 0;              // jumps back to the loop start still to make, -1 forever
    bool m_ending = false;          // past the song's end, ringing out
    bool m_played = false;          // read since the last start()
    bool m_looped = false;          // gone round the loop section in this play
    std::uint64_t m_ring_left = 0;  // frames of the ring-out still to render
    std::uint64_t m_ring_fade = 0;  // frames of the ramp that closes it
    Fade m_ramp;
    std::uint64_t m_held = 0;    // frames held at the end of the current loop pass
    std::uint64_t m_budget = 0;  // full at the top and after a seek
    ReadWork m_work;
};

}  // namespace

std::unique_ptr<MusicStream> open_midi(const std::uint8_t* data, std::size_t size,
                                       std::shared_ptr<const Bank> bank, int rate,
                                       const Settings& settings, int track, std::string* reason) {
    if (!bank || rate <= 0 || rate > 384000) {
        if (reason != nullptr) *reason = "No bank or a bad output rate for MIDI";
        return nullptr;
    }
    std::optional<MidiSong> song = parse_midi(data, size, rate, track, reason);
    if (!song) return nullptr;
    return std::make_unique<MidiStream>(std::move(*song), std::move(bank), rate, settings);
}

}  // namespace tavrel::fm
