/*
 * Finds the SoundFonts and Timidity configurations the sampled devices load, writes a song as a
 * one-tick-per-frame SMF, and plays a song through a MidiSynth. channel_setup boils the events
 * before a point down to the controller messages that rebuild a synthesizer's channels after a
 * seek or at the loop start. MidiTimeline walks the events and feeds each to the synth on its
 * frame, repeats the loop section and ends with a ramp. SampledMidiStream runs that time line and
 * a soft limiter as a DecoderRing producer, and make_sampled_midi sizes the ring and starts its
 * thread.
 */
#include "midi_devices.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <numeric>

#include "fm/soft_limiter.h"
#include "sources/decoder_ring.h"
#include "util/error.h"

namespace tavrel {

namespace {

// An empty path counts as no file; the error_code overload turns a failed status query into false
// instead of an exception.
bool is_file(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

}  // namespace

// Order matters: find_soundfonts takes the first of these that exists.
const std::vector<std::string>& system_soundfonts() {
    static const std::vector<std::string> places = {
        "/usr/share/sounds/sf2/default-GM.sf2",  // Debian's alternative
        "/usr/share/soundfonts/default.sf2",
        "/usr/share/sounds/sf2/FluidR3_GM.sf2",
        "/usr/share/sounds/sf2/TimGM6mb.sf2",
    };
    return places;
}

const std::vector<std::string>& system_timidity_configs() {
    static const std::vector<std::string> places = {
        "/etc/timidity/timidity.cfg",
        "/etc/wildmidi/wildmidi.cfg",
        "/etc/timidity.cfg",
        "/usr/share/timidity/timidity.cfg",
        "/usr/local/share/timidity/timidity.cfg",
        "/usr/local/lib/timidity/timidity.cfg",
        "/etc/timidity/freepats.cfg",  // Debian's freepats on its own
    };
    return places;
}

// Named fonts are all-or-nothing: one missing fails the whole call and the system list is never
// consulted; without names, only the first existing system font is used.
bool find_soundfonts(const MidiDeviceSettings& settings, const std::vector<std::string>& system,
                     std::vector<std::string>& out, std::string& error) {
    out.clear();
    if (!settings.soundfonts.empty()) {
        for (const std::string& path : settings.soundfonts) {
            if (!is_file(path)) {
                error = "FluidSynth: SoundFont " + tavrel::quoted(path) + " not found";
                return false;
            }
            out.push_back(path);
        }
        return true;
    }
    for (const std::string& path : system)
        if (is_file(path)) return out.push_back(path), true;
    error =
        "FluidSynth: no SoundFont given (soundfont=PATH, tavrel-play --soundfont FILE) and "
        "no default General MIDI SoundFont installed";
    if (!system.empty()) error += " (looked for " + tavrel::quoted(system.front()) + ")";
    return false;
}

// The named file wins outright and must exist; otherwise each folder's timidity.cfg is tried
// before the system places, and every miss is recorded in `looked` for the error.
bool find_timidity_config(const MidiDeviceSettings& settings,
                          const std::vector<std::string>& system, std::string& out,
                          std::string& error) {
    if (!settings.timidity_cfg.empty()) {
        if (is_file(settings.timidity_cfg)) return out = settings.timidity_cfg, true;
        error = "Timidity: configuration " + tavrel::quoted(settings.timidity_cfg) + " not found";
        return false;
    }
    std::string looked;
    auto tried = [&](const std::string& path) {
        if (is_file(path)) return out = path, true;
        looked += (looked.empty() ? "" : ", ") + tavrel::quoted(path);
        return false;
    };
    for (const std::string& dir : settings.timidity_dirs)
        if (tried((std::filesystem::path(dir) / "timidity.cfg").string())) return true;
    for (const std::string& path : system)
        if (tried(path)) return true;
    error = "Timidity: no timidity.cfg found (looked for " + (looked.empty() ? "none" : looked) +
            "); add its folder with MIX_Timidity_addToPathList or give config=PATH";
    return false;
}

// Unlike find_timidity_config, a named file is returned without checking that it exists; a
// folder's file that is also a system path appears twice.
std::vector<std::string> timidity_configs(const MidiDeviceSettings& settings,
                                          const std::vector<std::string>& system) {
    if (!settings.timidity_cfg.empty()) return {settings.timidity_cfg};
    std::vector<std::string> out;
    for (const std::string& dir : settings.timidity_dirs) {
        const std::string path = (std::filesystem::path(dir) / "timidity.cfg").string();
        if (is_file(path)) out.push_back(path);
    }
    for (const std::string& path : system)
        if (is_file(path)) out.push_back(path);
    return out;
}

std::vector<std::uint8_t> song_as_smf(const fm::MidiSong& song, int rate, std::uint64_t delay) {
    // One tick = one frame: division ticks per quarter note of `tempo` microseconds,
    // so tempo / division = 1e6 / rate exactly.
    if (rate <= 0) return {};
    // Example: rate 44100 has gcd 100 with 1000000, giving division 441 and tempo 10000 µs, so a
    // tick is 10000/441 µs, exactly 1e6/44100; at 48000 the gcd is 8000, giving division 6 and
    // tempo 125.
    const auto g = static_cast<std::uint64_t>(std::gcd(rate, 1000000));
    const std::uint64_t division = static_cast<std::uint64_t>(rate) / g;
    const std::uint64_t tempo = 1000000 / g;
    // Division must fit 15 bits, since its top bit would mean SMPTE timing; a rate such as 44101,
    // coprime to 1000000, gives division 44101 and so no file.
    if (division > 0x7FFF || tempo > 0xFFFFFF) return {};
    std::vector<std::uint8_t> track;
    track.reserve(song.events.size() * 5 + 32);
    // Big-endian variable-length quantity with 7 bits per byte and a continuation bit on all but
    // the last; four bytes hold 28 bits, hence k_max_delta.
    auto vlq = [&](std::uint32_t v) {
        std::uint8_t bytes[4];
        int n = 0;
        do {
            bytes[n++] = static_cast<std::uint8_t>(v & 0x7F);
            v >>= 7;
        } while (v != 0 && n < 4);
        for (int i = n - 1; i >= 0; --i)
            track.push_back(static_cast<std::uint8_t>(bytes[i] | (i > 0 ? 0x80 : 0)));
    };
    constexpr std::uint64_t k_max_delta = 0x0FFFFFFF;
    std::uint64_t at = 0;
    // Gaps longer than one delta holds are bridged with empty text events.
    auto advance = [&](std::uint64_t frame) {
        // Example: a gap of 0x10000000 ticks becomes a 0x0FFFFFFF delta with an empty text meta
        // event (FF 01 00), then a delta of 1 for the event itself.
        while (frame - at > k_max_delta) {
            vlq(static_cast<std::uint32_t>(k_max_delta));
            track.insert(track.end(), {0xFF, 0x01, 0x00});
            at += k_max_delta;
        }
        vlq(static_cast<std::uint32_t>(frame - at));
        at = frame;
    };
    advance(0);
    // Tempo meta event at tick 0, before any channel event.
    track.insert(track.end(),
                 {0xFF, 0x51, 0x03, static_cast<std::uint8_t>(tempo >> 16),
                  static_cast<std::uint8_t>(tempo >> 8), static_cast<std::uint8_t>(tempo)});
    for (const fm::MidiEvent& e : song.events) {
        advance(e.frame + delay);
        track.push_back(e.status);
        track.push_back(e.data1);
        // Every event is written with its full status byte, with no running status; program change
        // and channel pressure carry one data byte.
        if (e.type() != 0xC0 && e.type() != 0xD0) track.push_back(e.data2);
    }
    advance(song.end_frame + delay);
    track.insert(track.end(), {0xFF, 0x2F, 0x00});

    // Header: chunk length 6, format 0, one track, then the division.
    std::vector<std::uint8_t> smf = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1};
    smf.push_back(static_cast<std::uint8_t>(division >> 8));
    smf.push_back(static_cast<std::uint8_t>(division));
    smf.insert(smf.end(), {'M', 'T', 'r', 'k'});
    const auto len = static_cast<std::uint32_t>(track.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        smf.push_back(static_cast<std::uint8_t>(len >> shift));
    smf.insert(smf.end(), track.begin(), track.end());
    return smf;
}

namespace detail {

void channel_setup(const std::vector<fm::MidiEvent>& events, std::size_t count, bool no_sustain,
                   std::vector<fm::MidiEvent>& out) {
    out.clear();
    // `count` beyond the event list is clamped, so an oversized count means all events.
    count = std::min(count, events.size());
    // What each channel has selected: bank, and the (non-)registered parameter that
    // data entry changes (kind 0 none, 1 RPN, 2 NRPN).
    struct Channel {
        // Which data-entry parameter the channel points at; 127,127 is the null selection.
        int kind = 0;
        std::uint8_t rpn[2] = {127, 127}, nrpn[2] = {127, 127};
        int bank_msb = -1, bank_lsb = -1;
    };
    std::array<Channel, 16> channels{};
    // The last event of each key, with what it needs before it.
    struct Kept {
        std::size_t index;
        int kind;  // data entry: the parameter's kind
        std::uint8_t param[2];
        int bank_msb, bank_lsb;  // program change: the bank selected then
    };
    // Keyed so each key keeps only its latest event. The low 4 bits are the channel; controllers
    // use cc << 4 (cc below 120); program, pressure and bend use 0x100..0x102 << 4, above every
    // controller; data entry adds kind and both parameter bytes from bit 12, so each parameter
    // keeps its own value.
    std::map<std::uint64_t, Kept> last;
    for (std::size_t i = 0; i < count; ++i) {
        const fm::MidiEvent& e = events[i];
        Channel& c = channels[e.channel()];
        Kept kept{i, 0, {0, 0}, -1, -1};
        std::uint64_t key = e.channel();
        switch (e.type()) {
            case 0xC0:
                key |= 0x100u << 4;
                kept.bank_msb = c.bank_msb;
                kept.bank_lsb = c.bank_lsb;
                break;
            case 0xD0:
                key |= 0x101u << 4;
                break;
            case 0xE0:
                key |= 0x102u << 4;
                break;
            case 0xB0: {
                const int cc = e.data1;
                // Channel mode messages (120 and up) are dropped, and so is sustain when asked, so
                // a held pedal is not carried into the setup.
                if (cc >= 120 || (no_sustain && cc == 64)) continue;
                // Parameter-select controllers are not kept themselves; they are written again
                // before each data entry that needs them and at the end.
                if (cc == 101 || cc == 100) {
                    c.rpn[cc == 101 ? 0 : 1] = e.data2;
                    c.kind = 1;
                    continue;
                }
                if (cc == 99 || cc == 98) {
                    c.nrpn[cc == 99 ? 0 : 1] = e.data2;
                    c.kind = 2;
                    continue;
                }
                // Bank selects are tracked for the program changes that follow, and also kept as
                // controllers under their own keys.
                if (cc == 0) c.bank_msb = e.data2;
                if (cc == 32) c.bank_lsb = e.data2;
                key |= static_cast<std::uint64_t>(cc) << 4;
                if (cc == 6 || cc == 38 || cc == 96 || cc == 97) {
                    const std::uint8_t* p = c.kind == 2 ? c.nrpn : c.rpn;
                    // Data entry with no parameter selected, or the null one, changes nothing and
                    // is skipped.
                    if (c.kind == 0 || (p[0] == 127 && p[1] == 127)) continue;  // nothing selected
                    kept.kind = c.kind;
                    kept.param[0] = p[0];
                    kept.param[1] = p[1];
                    key |= (static_cast<std::uint64_t>(c.kind) << 12) |
                           (static_cast<std::uint64_t>(p[0]) << 14) |
                           (static_cast<std::uint64_t>(p[1]) << 21);
                }
                break;
            }
            default:
                continue;  // notes and key pressure
        }
        last[key] = kept;
    }
    std::vector<Kept> order;
    order.reserve(last.size());
    for (const auto& [key, kept] : last) order.push_back(kept);
    // The map is ordered by key; sorting by index restores the song's order, so a bank select
    // still comes before its program change.
    std::sort(order.begin(), order.end(),
              [](const Kept& a, const Kept& b) { return a.index < b.index; });
    auto cc = [&](int ch, int number, int value) {
        // Setup events carry frame 0; callers apply them at once rather than on a frame.
        out.push_back({0, static_cast<std::uint8_t>(0xB0 | ch), static_cast<std::uint8_t>(number),
                       static_cast<std::uint8_t>(value)});
    };
    for (const Kept& k : order) {
        const fm::MidiEvent& e = events[k.index];
        const int ch = e.channel();
        if (e.type() == 0xC0) {
            if (k.bank_msb >= 0) cc(ch, 0, k.bank_msb);
            if (k.bank_lsb >= 0) cc(ch, 32, k.bank_lsb);
        }
        if (k.kind != 0) {
            cc(ch, k.kind == 1 ? 101 : 99, k.param[0]);
            cc(ch, k.kind == 1 ? 100 : 98, k.param[1]);
        }
        out.push_back(e);
    }
    // The parameter each channel has selected last.
    for (int ch = 0; ch < 16; ++ch) {
        const Channel& c = channels[static_cast<std::size_t>(ch)];
        if (c.kind == 0) continue;
        const std::uint8_t* p = c.kind == 2 ? c.nrpn : c.rpn;
        cc(ch, c.kind == 1 ? 101 : 99, p[0]);
        cc(ch, c.kind == 1 ? 100 : 98, p[1]);
    }
}

namespace {

// With `least` L frames and a loop section of S < L frames, the play renders L − S more frames at
// the loop end without moving through the song; e.g. a section of 0 frames holds for the full L.
std::uint64_t loop_hold(const fm::MidiSong& song, int rate) {
    const std::uint64_t least = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(rate) * static_cast<std::uint64_t>(fm::k_min_loop_ms) / 1000);
    const std::uint64_t section = song.loop_end_frame - song.loop_frame;
    return section < least ? least - section : 0;
}

}  // namespace

MidiTimeline::MidiTimeline(const fm::MidiSong& song, int rate)
    : m_song(song),
      m_rate(rate),
      m_ramp_frames(std::max<std::size_t>(1, static_cast<std::size_t>(rate) / 200)),
      m_loop_hold(loop_hold(song, rate)) {}

bool MidiTimeline::restart(MidiSynth& synth, std::uint64_t target, int loops) {
    // Negative loops means for ever (-1); 0 or 1 give no repeats, and 3 gives 2.
    m_repeats = loops < 0 ? -1 : std::max(loops, 1) - 1;
    m_ramp = Fade();
    m_held = 0;
    // At or past the end nothing is changed on the synth and the caller gets false.
    if (target >= m_song.end_frame) return false;
    m_ending = false;
    // The first event at or after the target: seek's setup covers the events before it, and events
    // exactly at the target are fed by produce.
    m_next = static_cast<std::size_t>(
        std::lower_bound(m_song.events.begin(), m_song.events.end(), target,
                         [](const fm::MidiEvent& e, std::uint64_t f) { return e.frame < f; }) -
        m_song.events.begin());
    m_pos = target;
    // A start past the loop section has no loop passes left to play.
    if (target >= m_song.loop_end_frame) m_repeats = 0;
    synth.seek(m_song, m_next, target);
    return true;
}

std::size_t MidiTimeline::produce(MidiSynth& synth, float* out, std::size_t frames, bool& last) {
    std::size_t done = 0;
    const bool events = synth.takes_events();
    // Each pass renders up to the nearest of the next event, the loop end, the end, the ramp's end
    // or the hold's end, in chunks of at most 512 frames, so events land on their frames.
    while (done < frames) {
        bool holding = false;
        if (m_ending) {
            if (!m_ramp.running()) break;
        } else {
            // m_repeats != 0 covers both the -1 of a play for ever and repeats still to come.
            if (m_repeats != 0 && m_pos >= m_song.loop_end_frame) {
                // Holding renders without moving m_pos and feeds no events.
                if (m_held < m_loop_hold) {
                    holding = true;
                } else {
                    // -1 stays -1, so a play for ever never runs out.
                    if (m_repeats > 0) --m_repeats;
                    synth.loop_back(m_song);
                    m_pos = m_song.loop_frame;
                    m_next = m_song.loop_index;
                    m_held = 0;
                }
            }
            if (!holding) {
                while (m_next < m_song.events.size() && m_song.events[m_next].frame <= m_pos) {
                    if (events) synth.event(m_song.events[m_next]);
                    ++m_next;
                }
                // Checked after the events at this frame are fed, so events on the end frame still
                // reach the synth before the ramp.
                if (m_pos >= m_song.end_frame) {
                    m_ending = true;
                    m_ramp = Fade::out(1.0f, m_ramp_frames);
                    continue;
                }
            }
        }
        std::uint64_t left;
        if (m_ending) {
            left = m_ramp.left();
        } else if (holding) {
            left = m_loop_hold - m_held;
        } else {
            // While repeats are left, the chunk stops at the loop end, so loop_back happens
            // exactly on that frame.
            std::uint64_t until = m_repeats != 0 ? m_song.loop_end_frame : m_song.end_frame;
            // A synth that plays the song itself is not stopped at events; only the loop end and
            // the end bound its chunks.
            if (events && m_next < m_song.events.size())
                until = std::min(until, m_song.events[m_next].frame);
            left = until - m_pos;
        }
        const auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>({left, frames - done, k_chunk_frames}));
        float* dst = out + 2 * done;
        synth.render(dst, n);
        if (m_ending) {
            for (std::size_t i = 0; i < n; ++i) {
                const float gain = m_ramp.next();
                dst[2 * i] *= gain;
                dst[2 * i + 1] *= gain;
            }
        }
        done += n;
        if (holding) {
            m_held += n;
        } else if (!m_ending) {
            m_pos += n;
        }
    }
    // Set only once the ramp has fully run out within this call.
    last = m_ending && !m_ramp.running();
    return done;
}

std::int64_t MidiTimeline::length(int loops) const {
    // -1 means a play that never ends.
    if (loops < 0) return -1;
    const auto repeats = static_cast<std::int64_t>(std::max(loops, 1) - 1);
    // The hold counts as part of each repeated section, matching what produce renders.
    const auto section =
        static_cast<std::int64_t>(m_song.loop_end_frame - m_song.loop_frame + m_loop_hold);
    return repeated_length(section, repeats,
                           repeated_length(static_cast<std::int64_t>(m_song.end_frame), 1,
                                           static_cast<std::int64_t>(m_ramp_frames)));
}

void MidiTimeline::loop_span(double& begin, double& end) const {
    begin = static_cast<double>(m_song.loop_frame) / m_rate;
    // In seconds, with the hold included at the end; e.g. a loop end at frame 88200 with no hold
    // is 2.0 s at 44100 Hz.
    end = static_cast<double>(m_song.loop_end_frame + m_loop_hold) / m_rate;
}

namespace {

// The stream: the decoder thread runs the time line and the synthesizer and fills
// the ring; read() on the audio thread only takes frames from it.
class SampledMidiStream final : public MusicStream, private DecoderRing::Producer {
  public:
    // Members are initialised in declaration order: m_timeline keeps a reference to m_song, and
    // m_reader one to m_ring, so both must stay declared after what they refer to.
    SampledMidiStream(fm::MidiSong song, std::unique_ptr<MidiSynth> synth, int rate, Timing timing,
                      std::size_t depth)
        : m_song(std::move(song)),
          m_synth(std::move(synth)),
          m_rate(rate),
          m_timeline(m_song, rate),
          m_limiter(rate),
          m_ring(timing) {
        m_ring.allocate(depth);
    }
    // The decoder thread is stopped before the members it uses (synth, time line, limiter) are
    // destroyed.
    ~SampledMidiStream() override { m_ring.stop(); }

    // Kept out of the constructor, so the thread starts only once the stream is fully built.
    bool start_decoder() { return m_ring.start(*this, "tavrel-midi", false); }

    void start(int loops) override { m_reader.start(loops); }
    bool seek(double seconds) override {
        return m_reader.seek(seconds, m_rate, static_cast<std::size_t>(m_timeline.end_frame()));
    }
    std::size_t read(float* out, std::size_t frames) override { return m_reader.read(out, frames); }
    std::int64_t length(int loops) const override { return m_timeline.length(loops); }
    bool loop_span(double& begin, double& end) const override {
        m_timeline.loop_span(begin, end);
        return true;
    }
    MusicType type() const override { return MusicType::midi; }
    std::size_t skipped_events() const override { return m_song.skipped_events; }
    MusicTags tags() const override { return {m_song.title, {}, {}, m_song.copyright}; }
    int track_count() const override { return m_song.songs_in_file; }

  private:
    bool restart(std::size_t target, int loops) override {
        // Gain reduction left from the earlier play would otherwise carry into the new one.
        m_limiter.reset();
        return m_timeline.restart(*m_synth, target, loops);
    }
    std::size_t produce(float* out, std::size_t frames, bool& last) override {
        const std::size_t n = m_timeline.produce(*m_synth, out, frames, last);
        m_limiter.process(out, n);
        return n;
    }

    const fm::MidiSong m_song;
    const std::unique_ptr<MidiSynth> m_synth;  // the decoder thread's once it runs
    const int m_rate;
    MidiTimeline m_timeline;
    fm::SoftLimiter m_limiter;
    DecoderRing m_ring;
    TopReader m_reader{m_ring};
};

}  // namespace

std::unique_ptr<MusicStream> make_sampled_midi(fm::MidiSong song, std::unique_ptr<MidiSynth> synth,
                                               int rate, Timing timing, std::size_t device_frames) {
    // Example: at 44100 Hz with 1024 device frames the depth is max(4096, 22050, 2048) = 22050
    // frames, half a second; device frames are capped at 2^20, so doubling them stays bounded.
    const std::size_t depth = std::max({std::size_t{4096}, static_cast<std::size_t>(rate) / 2,
                                        2 * std::min<std::size_t>(device_frames, 1 << 20)});
    auto stream =
        std::make_unique<SampledMidiStream>(std::move(song), std::move(synth), rate, timing, depth);
    // On failure the stream is destroyed here, and its destructor stops the ring.
    if (!stream->start_decoder()) return nullptr;
    return stream;
}

}  // namespace detail

}  // namespace tavrel
