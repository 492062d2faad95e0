// The sampled MIDI devices: FluidSynth with a General MIDI SoundFont and the
// Timidity-style synthesizer with Debian's freepats, fed by our sequencer. Notes at
// their pitch, a real song at the FM player's length, seeks and loop passes, the
// choice of device per load, and the messages when the instruments are missing.
#include "music/midi_devices.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/mixer.h"
#include "fixtures.h"
#include "music/music_open.h"
#include "music_reads.h"
#include "util/error.h"

namespace {

using tavrel::MidiDevice;
using tavrel::MidiDeviceSettings;

constexpr int k_rate = 48000;

// The instruments the tests play with: the SoundFont and patch set that
// scripts/install-deps.sh installs.
const char* const k_soundfont = "/usr/share/sounds/sf2/TimGM6mb.sf2";
const char* const k_patches = "/etc/timidity/freepats.cfg";

bool have(MidiDevice device) {
    std::error_code ec;
    if (device == MidiDevice::fluidsynth) return std::filesystem::is_regular_file(k_soundfont, ec);
    if (device == MidiDevice::timidity) return std::filesystem::is_regular_file(k_patches, ec);
    return true;
}

MidiDeviceSettings settings_for(MidiDevice device) {
    MidiDeviceSettings s;
    s.device = device;
    if (device == MidiDevice::fluidsynth) s.soundfonts = {k_soundfont};
    if (device == MidiDevice::timidity) s.timidity_cfg = k_patches;
    return s;
}

std::unique_ptr<tavrel::MusicStream> open(const std::vector<std::uint8_t>& data, MidiDevice device,
                                          tavrel::Timing timing = tavrel::Timing::offline) {
    tavrel::MusicOpenOptions options;
    options.midi = settings_for(device);
    return tavrel::open_music(data.data(), data.size(), k_rate, tavrel::fm::default_bank(), timing,
                              0, options);
}

// Ticks at 480 a quarter note and 120 bpm: 960 a second.
std::uint32_t ticks(double seconds) { return static_cast<std::uint32_t>(seconds * 960 + 0.5); }

void put_vlq(std::vector<std::uint8_t>& t, std::uint32_t v) {
    std::uint8_t b[4];
    int n = 0;
    do {
        b[n++] = static_cast<std::uint8_t>(v & 0x7F);
        v >>= 7;
    } while (v != 0);
    while (n-- > 0) t.push_back(static_cast<std::uint8_t>(b[n] | (n > 0 ? 0x80 : 0)));
}

void put_marker(std::vector<std::uint8_t>& t, const std::string& text) {
    put_vlq(t, 0);
    t.insert(t.end(), {0xFF, 0x06, static_cast<std::uint8_t>(text.size())});
    t.insert(t.end(), text.begin(), text.end());
}

// Notes one after another on program `program` (a General MIDI piano by default),
// each `seconds` long; loop markers before note `loop_from` and after note `loop_to`
// (-1: none).
std::vector<std::uint8_t> melody(const std::vector<int>& notes, double seconds, int loop_from = -1,
                                 int loop_to = -1, int program = 0) {
    std::vector<std::uint8_t> t = {0x00, 0xC0, static_cast<std::uint8_t>(program)};
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (static_cast<int>(i) == loop_from) put_marker(t, "loopStart");
        const auto key = static_cast<std::uint8_t>(notes[i]);
        t.insert(t.end(), {0x00, 0x90, key, 100});
        put_vlq(t, ticks(seconds));
        t.insert(t.end(), {0x80, key, 0});
        if (static_cast<int>(i) == loop_to) put_marker(t, "loopEnd");
    }
    t.insert(t.end(), {0x00, 0xFF, 0x2F, 0x00});
    return fixtures::smf_of(t);
}

double key_hz(int key) { return 440.0 * std::pow(2.0, (key - 69) / 12.0); }

// The fundamental of the left channel over [from, from + n): the shortest lag
// between 1/2000 s and 1/60 s whose normalised autocorrelation comes within 10 % of
// the best one, refined by a parabola through its neighbours.
double pitch_hz(const std::vector<float>& stereo, std::size_t from, std::size_t n) {
    if ((from + n) * 2 > stereo.size()) return 0.0;
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = stereo[(from + i) * 2];
    const std::size_t lo = k_rate / 2000, hi = k_rate / 60;
    std::vector<double> r(hi + 2, 0.0);
    double best = 0.0;
    for (std::size_t lag = lo - 1; lag <= hi + 1; ++lag) {
        double s = 0, e1 = 0, e2 = 0;
        for (std::size_t i = 0; i + lag < n; ++i) {
            s += x[i] * x[i + lag];
            e1 += x[i] * x[i];
            e2 += x[i + lag] * x[i + lag];
        }
        r[lag] = e1 > 0 && e2 > 0 ? s / std::sqrt(e1 * e2) : 0.0;
        if (lag >= lo && lag <= hi) best = std::max(best, r[lag]);
    }
    if (best < 0.5) return 0.0;
    for (std::size_t lag = lo; lag <= hi; ++lag) {
        if (r[lag] < 0.9 * best || r[lag] < r[lag - 1] || r[lag] < r[lag + 1]) continue;
        const double a = r[lag - 1], b = r[lag], c = r[lag + 1];
        const double den = a - 2 * b + c;
        const double shift = den != 0 ? 0.5 * (a - c) / den : 0.0;
        return k_rate / (static_cast<double>(lag) + shift);
    }
    return 0.0;
}

double rms(const std::vector<float>& stereo, std::size_t from, std::size_t n) {
    double sum = 0;
    std::size_t count = 0;
    for (std::size_t i = from * 2; i < (from + n) * 2 && i < stereo.size(); ++i, ++count)
        sum += double(stereo[i]) * stereo[i];
    return count ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
}

std::size_t secs(double s) { return static_cast<std::size_t>(s * k_rate + 0.5); }

class SampledDevice : public ::testing::TestWithParam<MidiDevice> {
  protected:
    void SetUp() override {
        if (!have(GetParam()))
            GTEST_SKIP() << "the instruments for " << tavrel::midi_device_name(GetParam())
                         << " are not installed (scripts/install-deps.sh)";
    }
};

std::string device_name(const ::testing::TestParamInfo<MidiDevice>& info) {
    return tavrel::midi_device_name(info.param);
}

// A note sounds at its key's pitch, from the first frame, for as long as the song.
TEST_P(SampledDevice, NotesSoundAtTheirPitch) {
    for (int key : {57, 69, 76}) {
        auto stream = open(melody({key}, 1.0), GetParam());
        ASSERT_TRUE(stream) << tavrel::last_error();
        EXPECT_EQ(stream->type(), tavrel::MusicType::midi);
        const auto out = fixtures::play(*stream, 1, secs(5));
        EXPECT_EQ(static_cast<std::int64_t>(fixtures::frames(out)), stream->length(1));
        EXPECT_NEAR(pitch_hz(out, secs(0.2), secs(0.3)), key_hz(key), key_hz(key) * 0.01)
            << "key " << key;
        EXPECT_GT(rms(out, 0, secs(0.05)), 0.003) << "key " << key << " starts late";
    }
}

// A real General MIDI song (several instruments, drums, tempo) renders with sound all
// through, as long as the FM player's song (the FM player's ring-out after the last
// pass aside); it seeks and loops.
TEST_P(SampledDevice, RealSongPlaysSeeksAndLoopsAtTheFmPlayersLength) {
#ifndef TAVREL_TEST_MEDIA_DIR
    GTEST_SKIP() << "the example media are not built here";
#else
    const std::string path = std::string(TAVREL_TEST_MEDIA_DIR) + "/iceow_2.mid";
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    const std::vector<std::uint8_t> song((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
    auto fm = open(song, MidiDevice::fm);
    auto stream = open(song, GetParam());
    ASSERT_TRUE(fm && stream) << tavrel::last_error();
    // The song has no loop markers: the FM player's loop section is the whole song.
    double fm_begin = 0, fm_end = 0;
    ASSERT_TRUE(fm->loop_span(fm_begin, fm_end));
    const auto song_end = static_cast<std::int64_t>(std::llround(fm_end * k_rate));
    const std::int64_t length = stream->length(1);
    ASSERT_GT(length, secs(10));
    EXPECT_GE(length, song_end);
    EXPECT_LE(length, song_end + static_cast<std::int64_t>(secs(0.006)));  // the closing ramp
    EXPECT_LE(length, fm->length(1));
    const auto out = fixtures::play(*stream, 1, static_cast<std::size_t>(length) + secs(1), 4096);
    EXPECT_EQ(static_cast<std::int64_t>(fixtures::frames(out)), length);
    std::size_t quiet = 0, seconds = 0;
    for (std::size_t at = 0; at + secs(1) <= fixtures::frames(out); at += secs(1), ++seconds)
        if (rms(out, at, secs(1)) < 0.005) ++quiet;
    EXPECT_EQ(quiet, 0u) << "of " << seconds << " seconds";
    float peak = 0;
    for (float v : out) peak = std::max(peak, std::fabs(v));
    EXPECT_LE(peak, 1.0f);

    // A seek to the middle plays the rest, with sound; two loops go round the whole
    // song (it has no markers) twice, the second pass as loud as the first.
    stream->start(1);
    ASSERT_TRUE(stream->seek(10.0));
    const auto rest = fixtures::read_all(*stream, static_cast<std::size_t>(length), 4096);
    EXPECT_EQ(static_cast<std::int64_t>(fixtures::frames(rest)), length - secs(10.0));
    EXPECT_GT(rms(rest, secs(1), secs(5)), 0.005);
    double begin = 0, end = 0;
    ASSERT_TRUE(stream->loop_span(begin, end));
    const auto section = static_cast<std::int64_t>(std::llround((end - begin) * k_rate));
    EXPECT_EQ(stream->length(2), length + section);
    const auto twice = fixtures::play(*stream, 2, static_cast<std::size_t>(2 * length), 4096);
    EXPECT_EQ(static_cast<std::int64_t>(fixtures::frames(twice)), stream->length(2));
    const double first = rms(twice, secs(begin + 1), secs(5));
    const double second = rms(twice, static_cast<std::size_t>(section) + secs(begin + 1), secs(5));
    EXPECT_NEAR(second, first, first * 0.25);
#endif
}

// A seek lands where it asks: the note that starts just after sounds (one that
// started before is not replayed, as on the FM player), and the play goes on to the
// song's end.
TEST_P(SampledDevice, SeekLandsOnTheNoteThere) {
    auto stream = open(melody({57, 69, 76}, 1.0), GetParam());
    ASSERT_TRUE(stream) << tavrel::last_error();
    const std::int64_t length = stream->length(1);
    for (int i : {2, 1, 0}) {
        const double at = i == 0 ? 0.0 : i - 0.02;
        stream->start(1);
        ASSERT_TRUE(stream->seek(at));
        const auto out = fixtures::read_all(*stream, secs(10));
        EXPECT_EQ(static_cast<std::int64_t>(fixtures::frames(out)), length - secs(at));
        const int key = i == 0 ? 57 : i == 1 ? 69 : 76;
        EXPECT_NEAR(pitch_hz(out, secs(0.1), secs(0.3)), key_hz(key), key_hz(key) * 0.01)
            << "seek to note " << i;
        if (i > 0) {
            EXPECT_LT(rms(out, 0, secs(0.015)), 1e-4) << "before note " << i;
        }
    }
    // Past the end, the play is over.
    stream->start(1);
    EXPECT_TRUE(stream->seek(10.0));
    EXPECT_EQ(fixtures::read_all(*stream, secs(1)).size(), 0u);
}

// The loop section between the markers plays once per pass, then the outro.
TEST_P(SampledDevice, LoopSectionRepeatsThenTheOutro) {
    // Intro A3, loop A4 E5, outro A5.
    auto stream = open(melody({57, 69, 76, 81}, 0.5, 1, 2), GetParam());
    ASSERT_TRUE(stream) << tavrel::last_error();
    double begin = 0, end = 0;
    ASSERT_TRUE(stream->loop_span(begin, end));
    EXPECT_NEAR(begin, 0.5, 1e-3);
    EXPECT_NEAR(end, 1.5, 1e-3);
    const auto out = fixtures::play(*stream, 3, secs(20));
    EXPECT_EQ(static_cast<std::int64_t>(fixtures::frames(out)), stream->length(3));
    EXPECT_EQ(stream->length(3), stream->length(1) + 2 * secs(1.0));
    // Seconds: intro 0-0.5, passes 0.5-1.5, 1.5-2.5, 2.5-3.5, outro 3.5-4.
    const std::pair<double, int> expected[] = {{0.1, 57}, {0.6, 69}, {1.1, 76}, {1.6, 69},
                                               {2.1, 76}, {2.6, 69}, {3.1, 76}, {3.6, 81}};
    for (const auto& [at, key] : expected)
        EXPECT_NEAR(pitch_hz(out, secs(at + 0.05), secs(0.25)), key_hz(key), key_hz(key) * 0.01)
            << "at " << at << " s";
}

// What a General MIDI synthesizer keeps of the channel messages it was sent, per
// channel: controllers, the bank each program was chosen from, bend, pressure and the
// value data entry gave each (non-)registered parameter.
struct SynthModel {
    struct Channel {
        std::map<int, int> cc;
        int program = -1, bank_msb = 0, bank_lsb = 0, bend = 8192, pressure = 0;
        int kind = 0, rpn[2] = {127, 127}, nrpn[2] = {127, 127};
        std::map<std::tuple<int, int, int, int>, int> data;  // kind, msb, lsb, cc
        bool operator==(const Channel&) const = default;
    };
    std::array<Channel, 16> channels{};

    void apply(const tavrel::fm::MidiEvent& e) {
        Channel& c = channels[static_cast<std::size_t>(e.channel())];
        switch (e.type()) {
            case 0xC0:
                c.program = e.data1;
                c.bank_msb = c.cc.count(0) ? c.cc[0] : 0;
                c.bank_lsb = c.cc.count(32) ? c.cc[32] : 0;
                break;
            case 0xD0:
                c.pressure = e.data1;
                break;
            case 0xE0:
                c.bend = e.data1 | (e.data2 << 7);
                break;
            case 0xB0:
                if (e.data1 == 101 || e.data1 == 100) {
                    c.rpn[e.data1 == 101 ? 0 : 1] = e.data2;
                    c.kind = 1;
                } else if (e.data1 == 99 || e.data1 == 98) {
                    c.nrpn[e.data1 == 99 ? 0 : 1] = e.data2;
                    c.kind = 2;
                } else if (e.data1 == 6 || e.data1 == 38 || e.data1 == 96 || e.data1 == 97) {
                    const int* p = c.kind == 2 ? c.nrpn : c.rpn;
                    if (c.kind != 0 && !(p[0] == 127 && p[1] == 127))
                        c.data[{c.kind, p[0], p[1], e.data1}] = e.data2;
                } else {
                    c.cc[e.data1] = e.data2;
                }
                break;
            default:
                break;
        }
    }
};

// Seeks and loop passes set the channels up with the shortest list of messages that
// leaves a synthesizer as the song's events before that point do: banks chosen
// before and after a program, parameters selected and given values in turn.
TEST(MidiDeviceSetup, ChannelSetupLeavesTheSynthAsTheEventsDo) {
    using tavrel::fm::MidiEvent;
    auto cc = [](int ch, int n, int v) {
        return MidiEvent{0, static_cast<std::uint8_t>(0xB0 | ch), static_cast<std::uint8_t>(n),
                         static_cast<std::uint8_t>(v)};
    };
    auto ev = [](int status, int a, int b = 0) {
        return MidiEvent{0, static_cast<std::uint8_t>(status), static_cast<std::uint8_t>(a),
                         static_cast<std::uint8_t>(b)};
    };
    const std::vector<MidiEvent> events = {
        cc(0, 0, 8),     cc(0, 32, 1),  ev(0xC0, 19),  ev(0x90, 60, 100),  // organ, bank 8/1
        cc(0, 0, 0),     cc(0, 7, 90),  cc(0, 7, 70),  cc(0, 101, 0),
        cc(0, 100, 0),   cc(0, 6, 12),  cc(0, 38, 50), cc(0, 101, 0),
        cc(0, 100, 1),   cc(0, 6, 66),  cc(0, 99, 1),  cc(0, 98, 8),
        cc(0, 6, 20),    cc(0, 101, 0), cc(0, 100, 0), cc(0, 6, 7),  // bend range 7 now
        ev(0xE0, 0, 80), ev(0xD0, 33),  ev(0x80, 60),  cc(0, 64, 127),
        cc(9, 0, 0),     ev(0xC9, 25),  cc(9, 10, 20), ev(0xC9, 26),
        cc(3, 91, 10),   cc(3, 91, 60), cc(3, 121, 0), ev(0xE3, 127, 127),
    };
    SynthModel all;
    for (const MidiEvent& e : events) all.apply(e);
    for (bool no_sustain : {false, true}) {
        std::vector<MidiEvent> setup;
        tavrel::detail::channel_setup(events, events.size(), no_sustain, setup);
        SynthModel replayed;
        for (const MidiEvent& e : setup) {
            EXPECT_TRUE(e.type() != 0x80 && e.type() != 0x90) << "a note in the setup";
            replayed.apply(e);
        }
        SynthModel want = all;
        if (no_sustain) want.channels[0].cc.erase(64);
        want.channels[3].cc.erase(121);  // channel mode messages are not replayed
        for (int ch : {0, 3, 9})
            EXPECT_TRUE(replayed.channels[ch] == want.channels[ch]) << "channel " << ch;
        EXPECT_LT(setup.size(), events.size());
    }
}

INSTANTIATE_TEST_SUITE_P(MidiDevices, SampledDevice,
                         ::testing::Values(MidiDevice::fluidsynth, MidiDevice::timidity),
                         device_name);

// Missing instruments fail the load with a message that names what is missing.
TEST(MidiDeviceSetup, MissingInstrumentsFailWithAMessage) {
    const auto song = melody({69}, 0.5);
    struct Case {
        const char* what;
        MidiDeviceSettings settings;
        const char* message;  // part of the error
    };
    MidiDeviceSettings no_font;
    no_font.device = MidiDevice::fluidsynth;
    no_font.soundfonts = {"/nonexistent/none.sf2"};
    MidiDeviceSettings no_cfg;
    no_cfg.device = MidiDevice::timidity;
    no_cfg.timidity_cfg = "/nonexistent/timidity.cfg";
    MidiDeviceSettings not_a_font;
    not_a_font.device = MidiDevice::fluidsynth;
    not_a_font.soundfonts = {k_patches};
    for (const Case& c : {Case{"missing SoundFont", no_font, "/nonexistent/none.sf2"},
                          Case{"missing configuration", no_cfg, "/nonexistent/timidity.cfg"},
                          Case{"not a SoundFont", not_a_font, "not a SoundFont"}}) {
        if (c.settings.device == MidiDevice::fluidsynth && !have(MidiDevice::timidity)) continue;
        tavrel::MusicOpenOptions options;
        options.midi = c.settings;
        auto stream =
            tavrel::open_music(song.data(), song.size(), k_rate, tavrel::fm::default_bank(),
                               tavrel::Timing::offline, 0, options);
        EXPECT_FALSE(stream) << c.what;
        EXPECT_NE(tavrel::last_error().find(c.message), std::string::npos)
            << c.what << ": " << tavrel::last_error();
    }
}

// Without a SoundFont named, the first default there is; without a timidity.cfg in
// the folders added, the system's places; with none, a message naming the places.
TEST(MidiDeviceSetup, DefaultsAreLookedForInOrder) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tavrel-midi-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "a");
    std::filesystem::create_directories(dir / "b");
    std::ofstream(dir / "b" / "timidity.cfg") << "dir /nowhere\n";
    std::ofstream(dir / "second.sf2") << "x";

    MidiDeviceSettings s;
    std::string error, cfg;
    std::vector<std::string> fonts;
    const std::vector<std::string> places = {(dir / "first.sf2").string(),
                                             (dir / "second.sf2").string()};
    ASSERT_TRUE(tavrel::find_soundfonts(s, places, fonts, error)) << error;
    EXPECT_EQ(fonts, std::vector<std::string>{places[1]});
    EXPECT_FALSE(tavrel::find_soundfonts(s, {places[0]}, fonts, error));
    EXPECT_NE(error.find("no SoundFont"), std::string::npos) << error;
    EXPECT_NE(error.find(places[0]), std::string::npos) << error;

    s.timidity_dirs = {(dir / "a").string(), (dir / "b").string()};
    ASSERT_TRUE(tavrel::find_timidity_config(s, {places[1]}, cfg, error)) << error;
    EXPECT_EQ(cfg, (dir / "b" / "timidity.cfg").string());
    s.timidity_dirs = {(dir / "a").string()};
    ASSERT_TRUE(tavrel::find_timidity_config(s, {places[0], places[1]}, cfg, error)) << error;
    EXPECT_EQ(cfg, places[1]);
    EXPECT_FALSE(tavrel::find_timidity_config(s, {places[0]}, cfg, error));
    EXPECT_NE(error.find((dir / "a" / "timidity.cfg").string()), std::string::npos) << error;
    EXPECT_NE(error.find(places[0]), std::string::npos) << error;
    std::filesystem::remove_all(dir);
}

// The device applies to pieces loaded after it is chosen: each piece keeps the device
// it was loaded with, on every play.
TEST(MidiDeviceSetup, EachLoadKeepsTheDeviceChosenThen) {
    if (!have(MidiDevice::fluidsynth) || !have(MidiDevice::timidity))
        GTEST_SKIP() << "instruments not installed";
    const auto song = melody({69, 76}, 0.5);
    tavrel::Mixer m(k_rate, 2);
    std::vector<tavrel::Handle> handles;
    const MidiDevice order[] = {MidiDevice::fluidsynth, MidiDevice::fm, MidiDevice::timidity};
    for (MidiDevice d : order) {
        m.set_midi_device(settings_for(d));
        handles.push_back(m.load_music(song.data(), song.size()));
        ASSERT_NE(handles.back(), 0u) << tavrel::last_error();
    }
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < handles.size(); ++i) {
            auto direct = open(song, order[i]);
            ASSERT_TRUE(direct);
            const auto want = fixtures::play(*direct, 1, secs(0.8));
            ASSERT_EQ(m.play_music(handles[i], 1), 0);
            std::vector<float> got(want.size());
            m.render(got.data(), fixtures::frames(got));
            m.halt_music();
            double diff = 0;
            for (std::size_t k = 0; k < got.size(); ++k) diff += std::fabs(got[k] - want[k]);
            // WildMidi's output differs by a few ten-thousandths between two
            // handles of one song; different devices differ by hundredths.
            EXPECT_LT(diff / static_cast<double>(got.size()), 1e-3)
                << tavrel::midi_device_name(order[i]) << " round " << round;
            EXPECT_GT(rms(got, 0, secs(0.8)), 0.003);
        }
    }
}

}  // namespace
