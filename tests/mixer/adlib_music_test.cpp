// AdLib music through libadplug's players, and VGM chosen by its chips, read the
// way the mixer reads them. The fixtures write one note of known pitch and length
// through OPL registers.
#include "music/adlib_music.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "adlib_fixtures.h"
#include "fixtures.h"
#include "music/music_open.h"
#include "music_reads.h"
#include "util/error.h"

namespace {

using fixtures::frames;
using fixtures::play;
using tavrel::MusicStream;
using tavrel::MusicType;
using tavrel::Timing;
using tavrel::fm::Emulator;

constexpr int k_rate = 48000;
constexpr double k_hz = 440.0;
constexpr int k_on_ms = 400, k_off_ms = 100;

std::unique_ptr<MusicStream> open_data(const std::vector<std::uint8_t>& data,
                                       MusicType type = MusicType::none,
                                       Emulator emulator = Emulator::nuked, int track = 0) {
    tavrel::MusicOpenOptions options;
    options.type = type;
    options.track = track;
    options.fm.emulator = emulator;
    return tavrel::open_music(data.data(), data.size(), k_rate, nullptr, Timing::offline, 0,
                              options);
}

// The tone's frequency in the left channel over [from, to).
double measured_hz(const std::vector<float>& stereo, std::size_t from, std::size_t to) {
    return fixtures::measured_hz(stereo, k_rate, from, to);
}

double rms(const std::vector<float>& stereo, std::size_t from, std::size_t to) {
    double sum = 0;
    to = std::min(to, frames(stereo));
    for (std::size_t i = from; i < to; ++i) sum += double(stereo[i * 2]) * stereo[i * 2];
    return to > from ? std::sqrt(sum / double(to - from)) : 0.0;
}

std::size_t ms(double t) { return static_cast<std::size_t>(t * k_rate / 1000.0 + 0.5); }

const std::vector<fixtures::OplStep>& note() {
    static const auto steps = fixtures::opl_note(k_hz, k_on_ms, k_off_ms);
    return steps;
}

std::vector<std::uint8_t> gzip(const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> out(compressBound(static_cast<uLong>(data.size())) + 64);
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Each way of giving the note, judged alike: the note's pitch, its length, silence
// after it, and the length the stream tells.
TEST(AdlibMusic, PlaysTheNoteAtItsPitchForItsLength) {
    fixtures::TempDir dir;
    const std::string imf_path = dir.file("note.imf");
    {
        const auto imf = fixtures::make_imf(note(), 560);
        std::ofstream(imf_path, std::ios::binary)
            .write(reinterpret_cast<const char*>(imf.data()), std::streamsize(imf.size()));
    }
    std::uint32_t samples = 0;
    const auto ym3526 =
        fixtures::make_vgm(0x54, 3579545, fixtures::vgm_opl_commands(note(), samples, 0x5B), 0);
    struct Case {
        const char* name;
        std::unique_ptr<MusicStream> stream;
    };
    Case cases[] = {
        {"DRO", open_data(fixtures::make_dro(note()))},
        {"IMF by its extension",
         tavrel::open_music_file(imf_path, k_rate, nullptr, Timing::offline)},
        {"IMF from memory as a forced type",
         open_data(fixtures::make_imf(note(), 560), MusicType::adlib)},
        {"OPL2 VGM", open_data(fixtures::make_opl_vgm(note()))},
        {"OPL2 VGZ", open_data(gzip(fixtures::make_opl_vgm(note())))},
        {"YM3526 VGM", open_data(ym3526)},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.stream) << tavrel::last_error();
        EXPECT_EQ(c.stream->type(), MusicType::adlib);
        const auto out = play(*c.stream, 1, ms(5000));
        // The note, then the silence after it; the pass ends with the last wait.
        EXPECT_NEAR(double(frames(out)), double(ms(k_on_ms + k_off_ms)), double(ms(5)));
        EXPECT_EQ(c.stream->length(1), std::int64_t(frames(out)));
        EXPECT_NEAR(measured_hz(out, ms(50), ms(k_on_ms - 20)), k_hz, k_hz * 0.005);
        EXPECT_GT(rms(out, ms(50), ms(k_on_ms - 20)), 0.05);
        EXPECT_LT(rms(out, ms(k_on_ms + 40), ms(k_on_ms + k_off_ms)), 0.002);
    }
}

// A play of n passes is n notes, each at the same place in its pass, and lasts n
// passes exactly; played for ever it never ends and keeps sounding.
TEST(AdlibMusic, LoopsRepeatTheSongWithoutAGap) {
    for (const auto& data : {fixtures::make_dro(note()), fixtures::make_opl_vgm(note())}) {
        auto stream = open_data(data);
        ASSERT_TRUE(stream) << tavrel::last_error();
        const auto pass = std::size_t(stream->length(1));
        EXPECT_EQ(stream->length(3), std::int64_t(3 * pass));
        EXPECT_EQ(stream->length(-1), -1);
        const auto three = play(*stream, 3, pass * 10);
        EXPECT_EQ(frames(three), 3 * pass);
        for (std::size_t p = 0; p < 3; ++p) {
            SCOPED_TRACE(p);
            EXPECT_NEAR(measured_hz(three, p * pass + ms(50), p * pass + ms(k_on_ms - 20)), k_hz,
                        k_hz * 0.005);
            EXPECT_LT(rms(three, p * pass + ms(k_on_ms + 40), (p + 1) * pass), 0.002);
        }
        const auto endless = play(*stream, -1, pass * 7 + 100);
        EXPECT_EQ(frames(endless), pass * 7 + 100);
        EXPECT_GT(rms(endless, pass * 6 + ms(50), pass * 6 + ms(k_on_ms - 20)), 0.05);
    }
}

// A VGM with a loop offset plays its intro once, then its loop section: passes
// after the first start at the loop point, seamlessly, and the length says so.
TEST(AdlibMusic, AVgmGoesOnFromItsOwnLoopPoint) {
    constexpr double k_loop_hz = 660.0;
    constexpr int k_loop_on_ms = 300, k_loop_off_ms = 100;
    std::uint32_t intro_samples = 0, loop_samples = 0;
    auto commands = fixtures::vgm_opl_commands(note(), intro_samples);
    const auto loop_at = static_cast<std::uint32_t>(commands.size());
    const auto loop = fixtures::vgm_opl_commands(
        fixtures::opl_note(k_loop_hz, k_loop_on_ms, k_loop_off_ms), loop_samples);
    commands.insert(commands.end(), loop.begin(), loop.end());
    auto stream = open_data(fixtures::make_vgm(
        0x50, 3579545, commands, intro_samples + loop_samples, loop_at, loop_samples));
    ASSERT_TRUE(stream) << tavrel::last_error();
    const auto first = std::size_t(stream->length(1));
    const auto again = std::size_t(stream->length(2)) - first;
    EXPECT_NEAR(double(first), double(ms(k_on_ms + k_off_ms + k_loop_on_ms + k_loop_off_ms)),
                double(ms(5)));
    EXPECT_NEAR(double(again), double(ms(k_loop_on_ms + k_loop_off_ms)), double(ms(5)));
    EXPECT_EQ(stream->length(4), std::int64_t(first + 3 * again));
    double begin = 0, end = 0;
    ASSERT_TRUE(stream->loop_span(begin, end));
    EXPECT_NEAR(begin, (k_on_ms + k_off_ms) / 1000.0, 0.005);
    const auto three = play(*stream, 3, first * 10);
    ASSERT_EQ(frames(three), first + 2 * again);
    EXPECT_NEAR(measured_hz(three, ms(50), ms(k_on_ms - 20)), k_hz, k_hz * 0.005);
    for (std::size_t p = 0; p < 3; ++p) {
        SCOPED_TRACE(p);
        // Each loop section's note starts where it did in the first pass.
        const std::size_t at = first - again + p * again;
        EXPECT_NEAR(measured_hz(three, at + ms(50), at + ms(k_loop_on_ms - 20)), k_loop_hz,
                    k_loop_hz * 0.005);
        EXPECT_LT(rms(three, at + ms(k_loop_on_ms + 40), at + again), 0.002);
    }
    // Played for ever, the intro is never heard again; up to the ramp that ends a
    // play of three, the two plays are the same.
    const auto endless = play(*stream, -1, first + 5 * again);
    ASSERT_EQ(frames(endless), first + 5 * again);
    const auto before_ramp = static_cast<std::ptrdiff_t>(2 * (frames(three) - ms(5)));
    EXPECT_TRUE(std::equal(three.begin(), three.begin() + before_ramp, endless.begin()));
    const std::size_t fifth = first + 3 * again;
    EXPECT_NEAR(measured_hz(endless, fifth + ms(50), fifth + ms(k_loop_on_ms - 20)), k_loop_hz,
                k_loop_hz * 0.005);

    // A loop section that never waits (libadplug's player went round it inside one
    // update for ever: the load hung) plays every pass from the top instead.
    std::uint32_t samples = 0;
    auto spinning = fixtures::vgm_opl_commands(note(), samples);
    const auto spin_at = static_cast<std::uint32_t>(spinning.size());
    spinning.insert(spinning.end(), {0x5A, 0xB0, 0x00});
    auto top = open_data(fixtures::make_vgm(0x50, 3579545, spinning, samples, spin_at, 0));
    ASSERT_TRUE(top) << tavrel::last_error();
    const auto pass = std::size_t(top->length(1));
    EXPECT_EQ(top->length(2), std::int64_t(2 * pass));
    const auto twice = play(*top, 2, 3 * pass);
    ASSERT_EQ(frames(twice), 2 * pass);
    EXPECT_NEAR(measured_hz(twice, pass + ms(50), pass + ms(k_on_ms - 20)), k_hz, k_hz * 0.005);
}

// Through the loader, AdLib music plays on the exact core whatever emulator= asks:
// the dosbox core's process-wide state may be in use by MIDI on the audio thread.
TEST(AdlibMusic, TheLoaderPlaysEveryEmulatorChoiceOnTheExactCore) {
    const auto dro = fixtures::make_dro(note());
    auto nuked = open_data(dro, MusicType::none, Emulator::nuked);
    auto dosbox = open_data(dro, MusicType::none, Emulator::dosbox);
    ASSERT_TRUE(nuked && dosbox);
    const auto a = play(*nuked, 1, ms(1000));
    const auto b = play(*dosbox, 1, ms(1000));
    EXPECT_EQ(a, b);
    EXPECT_NEAR(measured_hz(b, ms(50), ms(k_on_ms - 20)), k_hz, k_hz * 0.005);
    EXPECT_GT(rms(b, ms(50), ms(k_on_ms - 20)), 0.05);
}

// Also on a rectified waveform, where the filter that takes the chip's DC off is
// part of what a seek must land on.
TEST(AdlibMusic, SeekLandsWhereAPlayFromTheTopWouldBe) {
    for (int waveform : {0, 1}) {
        SCOPED_TRACE(waveform);
        auto stream =
            open_data(fixtures::make_dro(fixtures::opl_note(k_hz, k_on_ms, k_off_ms, waveform)));
        ASSERT_TRUE(stream);
        const auto whole = play(*stream, 1, ms(1000));
        stream->start(1);
        ASSERT_TRUE(stream->seek(0.25));
        std::vector<float> part(2 * ms(100));
        ASSERT_EQ(stream->read(part.data(), ms(100)), ms(100));
        EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + 2 * ms(250)));
        // Past the end: the play is over.
        ASSERT_TRUE(stream->seek(10.0));
        EXPECT_EQ(stream->read(part.data(), 10), 0u);
    }
}

// A note on a rectified waveform (a mean of two thirds of its level from the chip)
// comes out without DC on either side, through the loader and on each emulator,
// over three passes; the play starts from silence.
TEST(AdlibMusic, RectifiedWaveformsCarryNoDc) {
    const auto dro = fixtures::make_dro(fixtures::opl_note(k_hz, k_on_ms, k_off_ms, 1));
    auto mean = [](const std::vector<float>& stereo, int side, std::size_t from, std::size_t to) {
        double sum = 0;
        to = std::min(to, frames(stereo));
        for (std::size_t i = from; i < to; ++i) sum += stereo[i * 2 + side];
        return to > from ? sum / double(to - from) : 0.0;
    };
    struct Case {
        const char* name;
        std::unique_ptr<MusicStream> stream;
    };
    Case cases[] = {
        {"loader", open_data(dro)},
        {"nuked", tavrel::open_adlib_music(dro.data(), dro.size(), k_rate, Timing::offline, 0, 0,
                                           Emulator::nuked)},
        {"dosbox", tavrel::open_adlib_music(dro.data(), dro.size(), k_rate, Timing::offline, 0, 0,
                                            Emulator::dosbox)},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.stream) << tavrel::last_error();
        const auto out = play(*c.stream, 3, ms(5000));
        ASSERT_EQ(std::int64_t(frames(out)), c.stream->length(3));
        const double held = rms(out, ms(100), ms(k_on_ms - 20));
        ASSERT_GT(held, 0.02);
        for (int side = 0; side < 2; ++side) {
            EXPECT_LT(std::fabs(mean(out, side, 0, frames(out))), 0.005) << side;
            EXPECT_LT(std::fabs(mean(out, side, ms(100), ms(k_on_ms - 20))), 0.02 * held) << side;
            EXPECT_EQ(out[side], 0.0f);
        }
    }
}

// A ROL finds its instruments by name in the bank beside it (`standard.bnk`, in
// whatever case): the note sounds at its pitch for its ticks at the song's tempo;
// without the bank the song is refused with the bank's name.
TEST(AdlibMusic, ARolPlaysWithTheBankBesideIt) {
    fixtures::TempDir dir;
    auto write = [&](const std::string& name, const std::vector<std::uint8_t>& data) {
        std::ofstream(dir.file(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        return dir.file(name);
    };
    // 120 beats a minute at 4 ticks a beat: 4 ticks are half a second.
    const std::string rol = write("song.rol", fixtures::make_rol({69, 0}, 4, 120.0f, "piano1"));
    std::filesystem::create_directory(dir.file("alone"));
    const std::string lone =
        write("alone/song.rol", fixtures::make_rol({69, 0}, 4, 120.0f, "piano1"));
    write("STANDARD.BNK", fixtures::make_bnk("piano1"));
    auto stream = tavrel::open_music_file(rol, k_rate, nullptr, Timing::offline);
    ASSERT_TRUE(stream) << tavrel::last_error();
    EXPECT_EQ(stream->type(), MusicType::adlib);
    const auto out = play(*stream, 1, ms(5000));
    EXPECT_EQ(stream->length(1), std::int64_t(frames(out)));
    EXPECT_NEAR(double(frames(out)), double(ms(1000)), double(ms(5)));
    EXPECT_NEAR(measured_hz(out, ms(50), ms(450)), k_hz, k_hz * 0.005);
    EXPECT_GT(rms(out, ms(50), ms(450)), 0.05);
    EXPECT_LT(rms(out, ms(560), ms(1000)), 0.002);
    EXPECT_FALSE(tavrel::open_music_file(lone, k_rate, nullptr, Timing::offline));
    EXPECT_NE(tavrel::last_error().find("standard.bnk"), std::string::npos) << tavrel::last_error();
}

// Data without a signature is AdLib music only by its extension or a forced type;
// a forced type must match what the data is; a track the song lacks is refused.
TEST(AdlibMusic, TypesAndTracksAreChecked) {
    const auto imf = fixtures::make_imf(note());
    EXPECT_FALSE(open_data(imf)) << "headerless data is not taken for IMF unasked";
    EXPECT_FALSE(open_data(fixtures::make_dro(note()), MusicType::midi));
    EXPECT_FALSE(open_data(fixtures::make_opl_vgm(note()), MusicType::gme));
    auto dro = open_data(fixtures::make_dro(note()), MusicType::adlib);
    EXPECT_TRUE(dro) << tavrel::last_error();
    EXPECT_FALSE(open_data(fixtures::make_dro(note()), MusicType::none, Emulator::nuked, 1));
    EXPECT_NE(tavrel::last_error().find("subsong"), std::string::npos) << tavrel::last_error();
    const auto names = tavrel::music_decoder_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "ADLIB"), names.end());
}

// XAD songs other than BMF are refused whatever follows their header: libadplug's
// players for them follow pointers out of uninitialised memory on damaged files (a
// fuzzed Hybrid song crashed the loader).
TEST(AdlibMusic, XadSongsOtherThanBmfAreRefused) {
    std::mt19937 rng(7);
    for (std::uint8_t format : {1, 2, 3, 5, 6}) {
        for (int n = 0; n < 6; ++n) {
            SCOPED_TRACE(testing::Message() << "format " << int(format) << ", body " << n);
            std::vector<std::uint8_t> xad(80, 0);
            std::memcpy(xad.data(), "XAD!", 4);
            xad[0x4C] = format;
            xad[0x4E] = std::uint8_t(1 + n % 5);  // speed
            for (std::size_t i = 0, len = std::size_t(64) << n; i < len; ++i)
                xad.push_back(std::uint8_t(n % 2 ? rng() >> 24 : rng() >> 29));
            EXPECT_FALSE(open_data(xad));
            EXPECT_NE(tavrel::last_error().find("XAD"), std::string::npos) << tavrel::last_error();
        }
    }
}

// Surprise! Adlib Tracker songs are refused: a fuzzed one crashed the loader inside
// libadplug's player (kept in the loader's fuzz corpus).
TEST(AdlibMusic, SurpriseAdlibTrackerSongsAreRefused) {
    std::vector<std::uint8_t> sa2 = {'S', 'A', 'd', 'T', 9};
    sa2.resize(2048, 0);
    EXPECT_FALSE(open_data(sa2));
    EXPECT_NE(tavrel::last_error().find("sa2 files are not played"), std::string::npos)
        << tavrel::last_error();
}

// A capture for chips no library here emulates is refused with the chip's name,
// not played as silence.
TEST(AdlibMusic, AVgmNoEmulatorPlaysIsRefusedWithItsChip) {
    for (const auto& data : {fixtures::make_dmg_vgm(), gzip(fixtures::make_dmg_vgm())}) {
        EXPECT_FALSE(open_data(data));
        EXPECT_NE(tavrel::last_error().find("Game Boy"), std::string::npos) << tavrel::last_error();
    }
    // An SN76489 capture stays with libgme.
    const std::vector<std::uint8_t> psg = {0x50, 0x90, 0x50, 0x8F, 0x50, 0x00, 0x61, 0x22, 0x56};
    auto stream = open_data(fixtures::make_vgm(0x0C, 3579545, psg, 22050));
    ASSERT_TRUE(stream) << tavrel::last_error();
    EXPECT_EQ(stream->type(), MusicType::gme);
}

// Garbage after a signature, every cut of a good file, and random bytes flipped in
// one: refused with a reason, or played to a bounded end, never a crash.
TEST(AdlibMusic, DamagedFilesAreRefusedOrPlayBounded) {
    std::vector<std::vector<std::uint8_t>> bad;
    const auto dro = fixtures::make_dro(note());
    const auto vgm = fixtures::make_opl_vgm(note());
    for (const auto* good : {&dro, &vgm})
        for (std::size_t cut = 1; cut < good->size(); cut += 3)
            bad.emplace_back(good->begin(), good->begin() + static_cast<std::ptrdiff_t>(cut));
    std::mt19937 rng(18);
    for (const char* sig :
         {"DBRAWOPL", "RAD by REALiTY!!", "_A2module_", "CTMF", "RAWADATA", "SAdT", "XAD!",
          "DeFy DTM ", "<CUD-FM-File>", "MAD+", "CBMF", "ofTAZ!", "DFM\x1a", "JCH\x26\x02\x66"}) {
        for (int n = 0; n < 8; ++n) {
            std::vector<std::uint8_t> v(sig, sig + std::string(sig).size());
            const std::size_t len = std::size_t(16) << (n % 6);
            while (v.size() < len) v.push_back(std::uint8_t(rng() >> (n < 4 ? 24 : 30)));
            bad.push_back(v);
        }
    }
    for (int n = 0; n < 60; ++n) {
        auto v = n % 2 ? dro : vgm;
        for (int k = 0; k < 4; ++k) v[rng() % v.size()] = std::uint8_t(rng());
        bad.push_back(v);
    }
    for (const auto& v : bad) {
        auto stream = open_data(v, MusicType::adlib);
        if (!stream) {
            EXPECT_FALSE(tavrel::last_error().empty());
            continue;
        }
        const std::int64_t length = stream->length(1);
        ASSERT_GE(length, 0);
        // Long plays are cut: the damage is in how they start.
        const auto most = std::min<std::size_t>(std::size_t(length) + 10, ms(2000));
        const auto out = play(*stream, 1, most);
        if (std::size_t(length) < most) {
            EXPECT_EQ(std::int64_t(frames(out)), length);
        }
    }
}

}  // namespace
