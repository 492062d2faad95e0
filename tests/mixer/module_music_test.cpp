// Tracker modules through libopenmpt, read the way the mixer reads them. The
// modules are written by the fixtures, so their notes, lengths and loops are known;
// libopenmpt itself is asked for the durations the stream must keep to.
#include "music/module_music.h"

#include <gtest/gtest.h>
#include <libopenmpt/libopenmpt.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "module_fixtures.h"
#include "music/music_open.h"
#include "music_reads.h"
#include "util/error.h"

namespace {

using fixtures::frames;
using fixtures::k_period_c2;
using fixtures::measured_hz;
using fixtures::ModCell;
using fixtures::ModPattern;
using fixtures::play;
using fixtures::read_all;
using tavrel::MusicStream;
using tavrel::Timing;

constexpr int k_rate = 48000;

std::unique_ptr<MusicStream> open_mod(const std::vector<std::uint8_t>& data, int rate = k_rate,
                                      int track = 0, Timing timing = Timing::offline) {
    tavrel::MusicOpenOptions options;
    options.track = track;
    return tavrel::open_music(data.data(), data.size(), rate, nullptr, timing, 0, options);
}

// libopenmpt's own duration of subsong `track`, in seconds.
double openmpt_duration(const std::vector<std::uint8_t>& data, int track = 0) {
    openmpt_module* mod = openmpt_module_create_from_memory2(
        data.data(), data.size(), openmpt_log_func_silent, nullptr, openmpt_error_func_ignore,
        nullptr, nullptr, nullptr, nullptr);
    if (!mod) return -1.0;
    openmpt_module_select_subsong(mod, track);
    const double seconds = openmpt_module_get_duration_seconds(mod);
    openmpt_module_destroy(mod);
    return seconds;
}

// The pitch a looped sample of `cycle_len` bytes gives a note of `period`.
double note_hz(int period, std::size_t cycle_len) {
    return fixtures::mod_sample_rate(period) / static_cast<double>(cycle_len);
}

// A held sine that never stops: a note on the first row of pattern 0 (16 rows,
// then on), and pattern 1 (16 rows) ending with a jump back to its own top. The
// module's loop is pattern 1, 1.92 s in; it plays for 3.84 s.
std::vector<std::uint8_t> make_held_loop_mod() {
    ModPattern intro{}, loop{};
    intro.cells[0][0] = {k_period_c2, 1, 0, 0};
    intro.cells[15][1] = {0, 0, 0xD, 0};
    loop.cells[15][1] = {0, 0, 0xB, 1};
    return fixtures::make_mod("held", {fixtures::sine_sample(32)}, {intro, loop}, {0, 1});
}

// Two subsongs: order 0 jumps back to itself (C-2), so order 1 (C-3, an octave
// up) is only reached as a song of its own.
std::vector<std::uint8_t> make_two_song_mod() {
    ModPattern low{}, high{};
    low.cells[0][0] = {k_period_c2, 1, 0, 0};
    low.cells[15][1] = {0, 0, 0xB, 0};
    high.cells[0][0] = {k_period_c2 / 2, 1, 0, 0};
    high.cells[31][1] = {0, 0, 0xB, 1};
    return fixtures::make_mod("two songs", {fixtures::sine_sample(32)}, {low, high}, {0, 1});
}

TEST(ModuleMusic, PlaysItsNotesAtTheirPitch) {
    // C-2 for 8 rows, then C-3 on the same channel: a sine of 32 bytes a cycle at
    // 8287 Hz, then at twice that, rendered at the output rate directly.
    ModPattern p{};
    p.cells[0][0] = {k_period_c2, 1, 0, 0};
    p.cells[8][0] = {k_period_c2 / 2, 1, 0, 0};
    p.cells[15][1] = {0, 0, 0xD, 0};
    const auto mod = fixtures::make_mod("pitch", {fixtures::sine_sample(32)}, {p}, {0});
    for (int rate : {44100, 48000, 22050}) {
        SCOPED_TRACE(rate);
        auto stream = open_mod(mod, rate);
        ASSERT_TRUE(stream) << tavrel::last_error();
        EXPECT_EQ(stream->type(), tavrel::MusicType::mod);
        const auto out = play(*stream, 1, 10 * rate);
        const auto row = static_cast<std::size_t>(0.12 * rate);
        EXPECT_GT(fixtures::rms(out, 2, row, 7 * row), 0.05);
        EXPECT_NEAR(measured_hz(out, rate, row, 7 * row), note_hz(k_period_c2, 32),
                    0.002 * note_hz(k_period_c2, 32));
        EXPECT_NEAR(measured_hz(out, rate, 9 * row, 15 * row), note_hz(k_period_c2 / 2, 32),
                    0.002 * note_hz(k_period_c2 / 2, 32));
    }
}

TEST(ModuleMusic, APassLastsLibopenmptsDurationAndEndsWithoutAClick) {
    // The plain module, one whose tempo gives ticks of a fractional number of
    // frames (127 BPM), and one whose note plays on past the end of the song.
    ModPattern odd{};
    odd.cells[0][0] = {k_period_c2, 1, 0xF, 0x7F};
    odd.cells[1][0] = {0, 0, 0xF, 0x03};
    odd.cells[13][1] = {0, 0, 0xD, 0};
    struct Case {
        const char* name;
        std::vector<std::uint8_t> data;
    };
    const std::vector<Case> cases = {
        {"tone", fixtures::make_tone_mod(16)},
        {"odd tempo", fixtures::make_mod("odd", {fixtures::sine_sample(32)}, {odd}, {0})},
        {"held loop", make_held_loop_mod()},
    };
    for (const Case& c : cases) {
        for (int rate : {44100, 48000, 22050}) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(rate));
            auto stream = open_mod(c.data, rate);
            ASSERT_TRUE(stream) << tavrel::last_error();
            const auto expected =
                static_cast<std::int64_t>(std::llround(openmpt_duration(c.data) * rate));
            EXPECT_EQ(stream->length(1), expected);
            EXPECT_EQ(stream->length(0), expected);
            EXPECT_EQ(stream->length(-1), -1);
            const auto out = play(*stream, 1, 100 * rate, 777);
            ASSERT_EQ(static_cast<std::int64_t>(frames(out)), expected);
            // The note sounds up to the end and is ramped down to it.
            const std::size_t end = frames(out);
            EXPECT_GT(fixtures::rms(out, 2, end - rate / 20, end - rate / 100), 0.05);
            EXPECT_LT(std::abs(out[(end - 1) * 2]), 0.01f);
            EXPECT_LT(fixtures::max_step(out, 2, end - rate / 20, end), 0.05);
        }
    }
}

TEST(ModuleMusic, LoopsGoRoundTheModulesOwnLoopWithoutAGap) {
    // The held sine goes on through every jump back: no silence, no step, the same
    // pitch; n passes are the intro and n times the loop (libopenmpt's fade-out
    // after the last), and a play for ever never ends.
    const auto mod = make_held_loop_mod();
    auto stream = open_mod(mod);
    ASSERT_TRUE(stream) << tavrel::last_error();
    double begin = 0, end = 0;
    ASSERT_TRUE(stream->loop_span(begin, end));
    EXPECT_NEAR(begin, 1.92, 1e-9);
    EXPECT_NEAR(end, openmpt_duration(mod), 1e-6);
    const double hz = note_hz(k_period_c2, 32);
    // The largest step a sine at full amplitude of this pitch takes, with room.
    const double slope = 2.0 * std::numbers::pi * hz / k_rate * 1.5;
    auto check_continuous = [&](const std::vector<float>& out, std::size_t to) {
        const std::size_t window = k_rate / 10;
        for (std::size_t at = k_rate / 50; at + window <= to; at += window) {
            SCOPED_TRACE(at);
            ASSERT_GT(fixtures::rms(out, 2, at, at + window), 0.1);
            ASSERT_NEAR(measured_hz(out, k_rate, at, at + window), hz, 0.01 * hz);
        }
        EXPECT_LT(fixtures::max_step(out, 2, 1, to), slope);
    };
    const double loop = end - begin;
    for (int loops : {2, 3}) {
        SCOPED_TRACE(loops);
        const auto out = play(*stream, loops, 100 * k_rate);
        const double expected = (begin + loops * loop) * k_rate;
        EXPECT_GE(double(frames(out)), expected - 1000);
        EXPECT_LE(double(frames(out)), expected + 0.25 * k_rate);
        check_continuous(out, static_cast<std::size_t>(expected) - 1000);
    }
    const std::size_t ever = static_cast<std::size_t>((begin + 4.5 * loop) * k_rate);
    const auto out = play(*stream, -1, ever, 512);
    ASSERT_EQ(frames(out), ever);
    check_continuous(out, ever);
}

TEST(ModuleMusic, SeekLandsWhereAPlayFromTheTopWouldBe) {
    // Notes on several rows and channels, so every point of the play differs.
    ModPattern p{};
    for (int row = 0; row < 32; row += 3)
        p.cells[row][row % 4] = {k_period_c2 - row * 5, 1 + row % 2, 0, 0};
    p.cells[31][3].effect = 0xD;
    fixtures::ModSample square;
    square.name = "square";
    for (int i = 0; i < 64; ++i) square.data.push_back(static_cast<std::int8_t>(i < 32 ? 60 : -60));
    square.loop_len = 64;
    const auto mod = fixtures::make_mod("seek", {fixtures::sine_sample(32), square}, {p}, {0});
    auto stream = open_mod(mod);
    ASSERT_TRUE(stream) << tavrel::last_error();
    const auto ref = play(*stream, 1, 100 * k_rate);
    ASSERT_EQ(static_cast<std::int64_t>(frames(ref)), stream->length(1));
    for (double at : {0.0, 0.3, 1.0001, 2.5, 3.8}) {
        SCOPED_TRACE(at);
        const auto from = static_cast<std::size_t>(std::llround(at * k_rate));
        stream->start(1);
        ASSERT_TRUE(stream->seek(at));
        const auto out = read_all(*stream, 100 * k_rate);
        ASSERT_EQ(frames(out), frames(ref) - from);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), ref.begin() + from * 2));
        // A play of two passes goes on into the second after the seek.
        stream->start(2);
        ASSERT_TRUE(stream->seek(at));
        const auto two = read_all(*stream, frames(ref) - from + k_rate);
        ASSERT_EQ(frames(two), frames(ref) - from + k_rate);
        EXPECT_TRUE(std::equal(two.begin(), two.begin() + 2000, ref.begin() + from * 2));
        EXPECT_GT(fixtures::rms(two, 2, frames(ref) - from, frames(two)), 0.01);
    }
    // Past the end the play is over; a new play starts from the top again, also
    // after a seek that was never read.
    stream->start(1);
    ASSERT_TRUE(stream->seek(100.0));
    std::vector<float> buf(200);
    EXPECT_EQ(stream->read(buf.data(), 100), 0u);
    EXPECT_FALSE(stream->seek(-1.0));
    stream->start(1);
    ASSERT_TRUE(stream->seek(1.0));
    EXPECT_EQ(play(*stream, 1, 100 * k_rate), ref);
}

TEST(ModuleMusic, SubsongsAreTracks) {
    const auto mod = make_two_song_mod();
    const double low = note_hz(k_period_c2, 32);
    for (int track : {0, 1}) {
        SCOPED_TRACE(track);
        auto stream = open_mod(mod, k_rate, track);
        ASSERT_TRUE(stream) << tavrel::last_error();
        EXPECT_EQ(stream->length(1), std::llround(openmpt_duration(mod, track) * k_rate));
        // Every pass plays the subsong asked for.
        const auto out = play(*stream, 2, 100 * k_rate);
        const double hz = track == 0 ? low : 2 * low;
        EXPECT_NEAR(measured_hz(out, k_rate, 1000, k_rate / 2), hz, 0.01 * hz);
        EXPECT_NEAR(measured_hz(out, k_rate, frames(out) - k_rate / 2, frames(out) - k_rate / 5),
                    hz, 0.01 * hz);
    }
    EXPECT_FALSE(open_mod(mod, k_rate, 2));
    EXPECT_NE(tavrel::last_error().find("no subsong 2 (the file has 2)"), std::string::npos)
        << tavrel::last_error();
}

TEST(ModuleMusic, TellsItsTags) {
    // A MOD has a title but neither an artist nor a message (the sample names that
    // libopenmpt offers in place of a message are not one).
    auto mod = open_mod(fixtures::make_tone_mod(16, 32, "Tiny Tune"));
    ASSERT_TRUE(mod) << tavrel::last_error();
    EXPECT_EQ(mod->tags().title, "Tiny Tune");
    EXPECT_EQ(mod->tags().artist, "");
    EXPECT_EQ(mod->tags().copyright, "");
    // A 669 is a message whose first line is the title; the message comes as the
    // copyright, its lines without their padding. It plays like any module.
    std::string message = "Song of the test";
    message.resize(36, ' ');
    message += "by Nobody";
    message.resize(72, ' ');
    message += "Hello there";
    auto c669 = open_mod(fixtures::make_669(message));
    ASSERT_TRUE(c669) << tavrel::last_error();
    EXPECT_EQ(c669->type(), tavrel::MusicType::mod);
    EXPECT_EQ(c669->tags().title, "Song of the test");
    EXPECT_EQ(c669->tags().artist, "");
    EXPECT_EQ(c669->tags().copyright, "Song of the test\nby Nobody\nHello there");
    const auto out = play(*c669, 1, 100 * k_rate);
    EXPECT_EQ(static_cast<std::int64_t>(frames(out)), c669->length(1));
    EXPECT_GT(fixtures::rms(out, 2, 0, frames(out) / 2), 0.05);
}

TEST(ModuleMusic, WhatCannotPlayIsRefusedWithAReason) {
    // Notes, but no sample to play them with: a MOD whose sample slots are all
    // empty (libopenmpt counts the slots), and a 669 without samples at all.
    ModPattern p{};
    p.cells[0][0] = {k_period_c2, 1, 0, 0};
    fixtures::ModSample empty;
    empty.name = "nothing";
    auto bare_669 = fixtures::make_669("no samples");
    bare_669[110] = 0;
    bare_669.erase(bare_669.begin() + 0x1F1, bare_669.begin() + 0x1F1 + 25);
    bare_669.erase(bare_669.end() - 32, bare_669.end());
    ASSERT_TRUE(tavrel::looks_like_module(bare_669.data(), bare_669.size(), bare_669.size()));
    for (const auto& silent : {fixtures::make_mod("silent", {empty}, {p}, {0}), bare_669}) {
        EXPECT_FALSE(open_mod(silent));
        EXPECT_NE(tavrel::last_error().find("no samples"), std::string::npos)
            << tavrel::last_error();
    }
    // Samples that hold only silence, or notes that are never heard (volume 0):
    // playing, it would be silent all through.
    fixtures::ModSample zeros = fixtures::sine_sample(32, 0);
    ModPattern muted{};
    muted.cells[0][0] = {k_period_c2, 1, 0xC, 0};
    muted.cells[15][1] = {0, 0, 0xD, 0};
    ModPattern late{};
    late.cells[15][0] = {k_period_c2, 1, 0, 0};  // the last row: it is heard
    for (const auto& silent :
         {fixtures::make_mod("zeros", {zeros}, {p}, {0}),
          fixtures::make_mod("muted", {fixtures::sine_sample(32)}, {muted}, {0})}) {
        EXPECT_FALSE(open_mod(silent));
        EXPECT_NE(tavrel::last_error().find("makes no sound"), std::string::npos)
            << tavrel::last_error();
    }
    EXPECT_TRUE(open_mod(fixtures::make_mod("late", {fixtures::sine_sample(32)}, {late}, {0})))
        << tavrel::last_error();

    // Garbage, and modules cut short or damaged, fail cleanly or play; never crash.
    std::mt19937 rng(7);
    std::vector<std::uint8_t> noise(5000);
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    EXPECT_FALSE(open_mod(noise));
    EXPECT_FALSE(tavrel::open_module_music(noise.data(), noise.size(), k_rate, Timing::offline));
    EXPECT_EQ(tavrel::last_error(), "Not a module");
    const auto good = fixtures::make_tone_mod(16);
    for (std::size_t cut : {std::size_t{1084}, std::size_t{1200}, good.size() - 10}) {
        SCOPED_TRACE(cut);
        std::vector<std::uint8_t> part(good.begin(), good.begin() + cut);
        auto s = open_mod(part);
        if (s) play(*s, 1, 10 * k_rate);
    }
    for (int i = 0; i < 50; ++i) {
        auto bad = good;
        for (int j = 0; j < 20; ++j) bad[rng() % bad.size()] = static_cast<std::uint8_t>(rng());
        auto s = open_mod(bad);
        if (s) play(*s, 2, 10 * k_rate);
    }
    EXPECT_FALSE(tavrel::open_module_music(good.data(), good.size(), 4000, Timing::offline));
}

TEST(ModuleMusic, AForcedTypeMustMatchTheContent) {
    const auto mod = fixtures::make_tone_mod(16);
    auto open_as = [&](tavrel::MusicType type) {
        tavrel::MusicOpenOptions options;
        options.type = type;
        return tavrel::open_music(mod.data(), mod.size(), k_rate, nullptr, Timing::offline, 0,
                                  options);
    };
    EXPECT_TRUE(open_as(tavrel::MusicType::mod)) << tavrel::last_error();
    EXPECT_FALSE(open_as(tavrel::MusicType::wav));
    EXPECT_FALSE(open_as(tavrel::MusicType::gme));
    // A WAV is no module, whatever a weak probe might make of it.
    fixtures::TempDir dir;
    const std::string path = dir.file("a.wav");
    ASSERT_TRUE(fixtures::write_sound(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1,
                                      fixtures::sine(440, 0.5, 22050)));
    const auto wav = fixtures::read_bytes(path);
    EXPECT_FALSE(tavrel::looks_like_module(wav.data(), wav.size(), wav.size()));
    tavrel::MusicOpenOptions options;
    options.type = tavrel::MusicType::mod;
    EXPECT_FALSE(
        tavrel::open_music(wav.data(), wav.size(), k_rate, nullptr, Timing::offline, 0, options));
    EXPECT_TRUE(tavrel::looks_like_module(mod.data(), mod.size(), mod.size()));
    // Opened from a file, the probe sees enough of the start (a MOD's tag is at 1080).
    const std::string mod_path = dir.file("a.mod");
    std::ofstream(mod_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(mod.data()), static_cast<std::streamsize>(mod.size()));
    auto from_file = tavrel::open_music_file(mod_path, k_rate, nullptr, Timing::offline);
    ASSERT_TRUE(from_file) << tavrel::last_error();
    EXPECT_EQ(from_file->type(), tavrel::MusicType::mod);
}

TEST(ModuleMusic, InRealtimeTimingAPlayStartsWithSound) {
    // start() and seek() wait for the decoder, so the first read has the music.
    const auto mod = fixtures::make_tone_mod(64);
    auto stream = open_mod(mod, k_rate, 0, Timing::realtime);
    ASSERT_TRUE(stream) << tavrel::last_error();
    std::vector<float> buf(4096 * 2);
    for (int loops : {1, -1}) {
        stream->start(loops);
        ASSERT_EQ(stream->read(buf.data(), 4096), 4096u);
        EXPECT_GT(fixtures::rms(buf, 2, 0, 4096), 0.05);
        ASSERT_TRUE(stream->seek(5.0));
        ASSERT_EQ(stream->read(buf.data(), 4096), 4096u);
        EXPECT_GT(fixtures::rms(buf, 2, 0, 4096), 0.05);
    }
}

}  // namespace
