// The music sources on their own, read the way the mixer reads them: started for a
// play, then read block by block until they say the play is over.
#include <gtest/gtest.h>
#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "music/music_open.h"
#include "music/streamed_music.h"
#include "music_reads.h"
#include "sources/decode.h"
#include "sources/resampler.h"
#include "stream_fixtures.h"
#include "util/error.h"

namespace {

using fixtures::frames;
using fixtures::measured_hz;
using fixtures::rms;

// Starts `stream` for a play of `loops` and reads it in blocks of `block` frames
// until it ends or `limit` frames have come.
std::vector<float> play(tavrel::MusicStream& stream, int loops, std::size_t limit,
                        std::size_t block = 1024) {
    return fixtures::play(stream, loops, limit, block);
}

// Sign changes of the left channel in frames [from, to).
int crossings(const std::vector<float>& stereo, std::size_t from, std::size_t to) {
    int n = 0;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < to && i < frames(stereo); ++i)
        if ((stereo[(i - 1) * 2] < 0) != (stereo[i * 2] < 0)) ++n;
    return n;
}

// The first frame at or after `from` whose left channel is audible; SIZE_MAX if none.
std::size_t first_audible(const std::vector<float>& stereo, std::size_t from = 0) {
    for (std::size_t i = from; i < frames(stereo); ++i)
        if (std::abs(stereo[i * 2]) > 0.01f) return i;
    return SIZE_MAX;
}

// The threads of this process with the given name.
std::vector<std::string> threads_named(const std::string& name) {
    std::vector<std::string> tids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) tids.push_back(task.path().filename());
    }
    return tids;
}

std::unique_ptr<tavrel::MusicStream> open_chip(const std::vector<std::uint8_t>& data, int rate) {
    return tavrel::open_chip_music(data.data(), data.size(), rate);
}

// make_spc() with the ID666 play length and fade written in the binary form.
std::vector<std::uint8_t> make_spc_binary_tag(std::uint32_t seconds, std::uint32_t fade_ms) {
    std::vector<std::uint8_t> f = fixtures::make_spc();
    for (int i = 0; i < 3; ++i) f[0xA9 + i] = static_cast<std::uint8_t>(seconds >> (8 * i));
    for (int i = 0; i < 4; ++i) f[0xAC + i] = static_cast<std::uint8_t>(fade_ms >> (8 * i));
    f[0xB0] = 'A';  // the binary tag's artist field follows the fade
    return f;
}

// The test tone of make_spc(), keyed on by the SPC700 only after 32 ticks of a
// 31.25 Hz timer (1.024 s of silence), held for 16 ticks (0.512 s) and keyed off;
// without a tagged length libgme ends the pass on the silence that follows.
std::vector<std::uint8_t> make_spc_with_silent_opening(const std::string& seconds = "",
                                                       const std::string& fade_ms = "") {
    std::vector<std::uint8_t> f = fixtures::make_spc(seconds, fade_ms);
    f[0x10100 + 0x4C] = 0;  // nothing keyed on from the file
    // Timer 0 at 8 kHz / 256 ($FA = 0), started through $F1; 32 ticks waited for by
    // polling its counter $FD (MOV A,$FD; BEQ; DBNZ Y); KOFF cleared and voice 0
    // keyed on through $F2/$F3; 16 ticks waited; voice 0 keyed off; BRA to itself.
    const std::uint8_t code[] = {
        0x8F, 0x00, 0xFA, 0x8F, 0x01, 0xF1, 0x8D, 0x20, 0xE4, 0xFD, 0xF0, 0xFC, 0xFE, 0xFA,
        0x8F, 0x5C, 0xF2, 0x8F, 0x00, 0xF3, 0x8F, 0x4C, 0xF2, 0x8F, 0x01, 0xF3, 0x8D, 0x10,
        0xE4, 0xFD, 0xF0, 0xFC, 0xFE, 0xFA, 0x8F, 0x5C, 0xF2, 0x8F, 0x01, 0xF3, 0x2F, 0xFE,
    };
    std::copy(std::begin(code), std::end(code), f.begin() + 0x100 + 0x200);
    return f;
}

// ---------------------------------------------------------------------------
// Chip music
// ---------------------------------------------------------------------------

TEST(ChipMusic, PlaysItsPassesThenFadesOut) {
    // The tone of make_spc() never stops by itself: only the play length ends a pass.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> spc;
        int loops;
        double seconds;  // the whole play: passes of the play length, then the fade
        double fade;
    };
    const std::vector<Case> cases = {
        {"once (0)", fixtures::make_spc("001", "00500"), 0, 1.5, 0.5},
        {"once (1)", fixtures::make_spc("001", "00500"), 1, 1.5, 0.5},
        {"three times", fixtures::make_spc("001", "00500"), 3, 3.5, 0.5},
        {"binary tag", make_spc_binary_tag(1, 250), 2, 2.25, 0.25},
        {"text length, no fade", fixtures::make_spc("002"), 1, 10.0, 8.0},
        {"no tag: 150 s, 8 s fade", fixtures::make_spc(), 1, 158.0, 8.0},
    };
    constexpr int k_rate = 32000;  // the emulator's own rate: frame counts are exact
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = open_chip(c.spc, k_rate);
        ASSERT_TRUE(stream) << tavrel::last_error();
        const auto expected = static_cast<std::size_t>(c.seconds * k_rate);
        const auto out = play(*stream, c.loops, expected + 2 * k_rate);
        EXPECT_EQ(frames(out), expected);
        if (frames(out) != expected) continue;

        // Full level up to the fade, then a steady fall to silence.
        const auto fade = static_cast<std::size_t>(c.fade * k_rate);
        const std::size_t fade_from = expected - fade;
        const double full = rms(out, 2, fade_from - k_rate / 4, fade_from);
        EXPECT_GT(full, 0.05);
        EXPECT_NEAR(rms(out, 2, k_rate / 4, k_rate / 2), full, full * 0.02);
        double before = full;
        for (int quarter = 0; quarter < 4; ++quarter) {
            const double level =
                rms(out, 2, fade_from + fade * quarter / 4, fade_from + fade * (quarter + 1) / 4);
            EXPECT_LT(level, before * 0.95) << "quarter " << quarter;
            before = level;
        }
        EXPECT_LT(rms(out, 2, expected - fade / 100, expected), full * 0.02);
    }
}

TEST(ChipMusic, EndsAtLengthAndFadeThroughTheRateConverter) {
    const std::vector<std::uint8_t> spc = fixtures::make_spc("002", "01000");
    for (int rate : {22050, 44100, 48000}) {
        SCOPED_TRACE(rate);
        auto stream = open_chip(spc, rate);
        ASSERT_TRUE(stream) << tavrel::last_error();
        const auto out = play(*stream, 1, 5 * rate);
        // The converter's filter delay keeps a few frames back.
        EXPECT_NEAR(static_cast<double>(frames(out)), 3.0 * rate, 128.0);
        const double full = rms(out, 2, rate, 2 * rate);
        EXPECT_GT(full, 0.05);
        EXPECT_LT(rms(out, 2, frames(out) - rate / 100, frames(out)), full * 0.02);
    }
}

TEST(ChipMusic, PlayedForEverKeepsItsPitchAndNeverEnds) {
    // A tagged length of 1 s must not end a play that loops for ever, nor fade it;
    // at 32 kHz libgme 0.6.3 would also crash in its own fade at that length. The
    // tone is 1000 Hz: 2000 sign changes a second (libgme alone plays it 0.23% sharp
    // at 44100 Hz).
    const std::vector<std::uint8_t> spc = fixtures::make_spc("001", "00500");
    for (int rate : {22050, 32000, 44100, 48000}) {
        SCOPED_TRACE(rate);
        auto stream = open_chip(spc, rate);
        ASSERT_TRUE(stream) << tavrel::last_error();
        const auto out = play(*stream, -1, 6 * static_cast<std::size_t>(rate));
        ASSERT_EQ(frames(out), 6u * rate);
        const double early = rms(out, 2, rate / 2, rate);
        EXPECT_GT(early, 0.05);
        for (int s = 1; s < 6; ++s)
            EXPECT_NEAR(rms(out, 2, s * rate, (s + 1) * rate), early, early * 0.02) << s;
        EXPECT_NEAR(crossings(out, rate, 5 * rate), 8000, 2);
    }
}

TEST(ChipMusic, EveryPassStartsFromTheTopLikeTheFirst) {
    // The tune opens with a second of silence, which libgme skips when it restarts
    // the emulator; a pass that merely went on would play it, and one restarted with
    // the skip switched off too. Each later pass must be the first again, frame for
    // frame, whether a tagged length or libgme's own silence detection ended it.
    constexpr int k_rate = 32000;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> spc;
        int loops;
        std::size_t fade;  // frames of the closing fade after the last pass
    };
    const std::vector<Case> cases = {
        // libgme's silence detection would need more than the second of silence
        // after the tone.
        {"tagged length", make_spc_with_silent_opening("001", "00500"), 3, k_rate / 2},
        {"ended by libgme", make_spc_with_silent_opening(), 3, 0},
        {"ended by libgme, for ever", make_spc_with_silent_opening(), -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = open_chip(c.spc, k_rate);
        ASSERT_TRUE(stream) << tavrel::last_error();
        // One pass alone: where it ends is where the next one starts.
        const auto once = play(*stream, 1, 60 * k_rate);
        ASSERT_LT(frames(once), 60u * k_rate);
        EXPECT_LT(first_audible(once), 320u);
        const std::size_t fade = c.fade;
        const std::size_t pass = frames(once) - fade;
        const std::size_t limit = c.loops < 0 ? 5 * pass : 60 * k_rate;

        // The same stream again, for several passes.
        const auto out = play(*stream, c.loops, limit);
        if (c.loops > 0) {
            EXPECT_EQ(frames(out), 3 * pass + fade);
        }
        const int passes = c.loops > 0 ? 3 : 5;
        ASSERT_GE(frames(out), passes * pass);
        for (int p = 1; p < passes; ++p) {
            SCOPED_TRACE(p);
            const std::size_t start = p * pass;
            EXPECT_EQ(first_audible(out, start), start + first_audible(once));
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(pass * 2),
                                   out.begin() + static_cast<std::ptrdiff_t>(start * 2)));
        }
    }
}

// Onsets of sound after at least `gap` silent frames (the first frame counts as
// following silence).
int onsets(const std::vector<float>& stereo, std::size_t gap) {
    int n = 0;
    std::size_t silent = gap;
    for (std::size_t i = 0; i < frames(stereo); ++i) {
        if (std::abs(stereo[i * 2]) <= 0.01f) {
            ++silent;
            continue;
        }
        if (silent >= gap) ++n;
        silent = 0;
    }
    return n;
}

TEST(ChipMusic, InRealtimeTimingEveryPassComes) {
    // The reader never waits for a restarted emulator here: one that is late costs
    // silence, not a pass. Each pass holds one burst of tone after a silent opening
    // that is skipped.
    constexpr int k_rate = 32000;
    const std::vector<std::uint8_t> spc = make_spc_with_silent_opening("001", "00200");
    auto stream = tavrel::open_chip_music(spc.data(), spc.size(), k_rate, tavrel::Timing::realtime);
    ASSERT_TRUE(stream) << tavrel::last_error();
    const auto out = play(*stream, 5, 60 * k_rate, 256);
    ASSERT_LT(frames(out), 60u * k_rate);
    EXPECT_GE(frames(out), 5u * k_rate + k_rate / 5);
    EXPECT_EQ(onsets(out, k_rate / 4), 5);
}

TEST(ChipMusic, ANewPlayStartsFromTheTopAfterPassesWerePlayed) {
    constexpr int k_rate = 32000;
    const std::vector<std::uint8_t> spc = make_spc_with_silent_opening("002", "00500");
    auto stream = open_chip(spc, k_rate);
    ASSERT_TRUE(stream) << tavrel::last_error();
    const auto first = play(*stream, 1, 10 * k_rate);
    // Cut in the middle of the second pass, then played again once.
    play(*stream, 3, 3 * k_rate);
    const auto again = play(*stream, 1, 10 * k_rate);
    EXPECT_EQ(again, first);
}

TEST(ChipMusic, OnlyPlaysOfSeveralPassesHaveARestartThread) {
    const std::vector<std::uint8_t> spc = fixtures::make_spc("001", "00200");
    auto stream = open_chip(spc, 32000);
    ASSERT_TRUE(stream) << tavrel::last_error();
    std::vector<float> buf(256 * 2);
    for (int loops : {0, 1}) {
        stream->start(loops);
        ASSERT_EQ(stream->read(buf.data(), 256), 256u);
        EXPECT_TRUE(threads_named("tavrel-chip").empty()) << loops;
    }
    stream->start(2);
    ASSERT_EQ(stream->read(buf.data(), 256), 256u);
    EXPECT_EQ(threads_named("tavrel-chip").size(), 1u);
    stream.reset();
    EXPECT_TRUE(threads_named("tavrel-chip").empty());
}

// A VGM 1.50 of `commands` (from 0x40 on) with the given clocks; `loop` is the index
// of the command the piece loops back to, -1 for none.
std::vector<std::uint8_t> vgm_of(const std::vector<std::uint8_t>& commands,
                                 std::uint32_t sn_clock = 3579545, std::uint32_t ym2612_clock = 0,
                                 int loop = -1) {
    std::vector<std::uint8_t> f(0x40, 0);
    auto le32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) f[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    std::copy_n("Vgm ", 4, f.begin());
    le32(0x08, 0x150);
    le32(0x0C, sn_clock);
    le32(0x2C, ym2612_clock);
    le32(0x34, 0x0C);
    if (loop >= 0) le32(0x1C, static_cast<std::uint32_t>(0x40 + loop - 0x1C));
    f.insert(f.end(), commands.begin(), commands.end());
    le32(0x04, static_cast<std::uint32_t>(f.size() - 4));
    return f;
}

// A square tone on the PSG, then `samples` of waiting.
std::vector<std::uint8_t> psg_tone(std::uint16_t samples) {
    return {0x50,
            0x8E,
            0x50,
            0x0F,
            0x50,
            0x90,
            0x61,
            static_cast<std::uint8_t>(samples & 0xFF),
            static_cast<std::uint8_t>(samples >> 8)};
}

std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a,
                                    const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A VGM of one PSG tone lasting `samples` (at 44100 Hz), which is also its tagged
// length: a piece of 45 samples is tagged 1 ms long.
std::vector<std::uint8_t> make_vgm(std::uint16_t samples) {
    std::vector<std::uint8_t> f = vgm_of(psg_tone(samples) + std::vector<std::uint8_t>{0x66});
    for (int i = 0; i < 4; ++i) f[0x18 + i] = static_cast<std::uint8_t>(samples >> (8 * i));
    return f;
}

TEST(ChipMusic, APassTooShortIsFollowedBySilenceUpToTheShortestPass) {
    // Tagged 1 ms long and played many times: without a floor every pass would
    // swap emulators and wait for a restart, some 50 times a 2048-frame read.
    constexpr int k_rate = 22050;
    const std::vector<std::uint8_t> vgm = make_vgm(45);
    auto stream = open_chip(vgm, k_rate);
    ASSERT_TRUE(stream) << tavrel::last_error();
    const std::size_t min_pass = k_rate * tavrel::k_min_chip_pass_ms / 1000;
    constexpr std::size_t k_block = 2048;
    stream->start(1000);
    std::vector<float> buf(k_block * 2);
    std::uint64_t passes = 0;
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(stream->read(buf.data(), k_block), k_block);
        const std::uint64_t now = stream->work().passes;
        ASSERT_LE(now - passes, 1 + k_block / min_pass) << "read " << i;
        passes = now;
    }
    EXPECT_GE(passes, 20 * k_block / min_pass - 1);
    // A play of three passes: each short one is sound, then silence up to the floor.
    const auto out = play(*stream, 3, 60 * k_rate);
    // (libgme ends the last pass, and its fade, at the end of the tone.)
    ASSERT_GT(frames(out), 2 * min_pass);
    ASSERT_LE(static_cast<std::int64_t>(frames(out)), stream->length(3));
    for (int p = 0; p < 2; ++p) {
        SCOPED_TRACE(p);
        EXPECT_LT(first_audible(out, p * min_pass), p * min_pass + 22);
        EXPECT_GE(first_audible(out, p * min_pass + 40), (p + 1) * min_pass);
    }
}

// A minimal NSF of three tracks: each keys the first pulse channel at a pitch of
// its own (440, 880, 1750 Hz) for half a second, then falls silent, after which
// libgme ends the track. The header names the game, artist and copyright.
std::vector<std::uint8_t> make_nsf() {
    std::vector<std::uint8_t> f(0x80, 0);
    const std::string sig = "NESM\x1a";
    std::copy(sig.begin(), sig.end(), f.begin());
    f[0x05] = 1;     // version
    f[0x06] = 3;     // tracks
    f[0x07] = 1;     // first track
    f[0x09] = 0x80;  // load at $8000
    f[0x0B] = 0x80;  // init at $8000
    f[0x0C] = 0x1C;  // play at $801C
    f[0x0D] = 0x80;
    auto text = [&](std::size_t at, const std::string& t) {
        std::copy(t.begin(), t.end(), f.begin() + static_cast<std::ptrdiff_t>(at));
    };
    text(0x0E, "Test Game");
    text(0x2E, "Test Artist");
    text(0x4E, "(c) Test");
    f[0x6E] = 0x1A;  // 16666 us per play call
    f[0x6F] = 0x41;
    // init: TAX; $4015 = 1; $4000 = $BF (square, held, volume 15); $4001 = $08;
    // $4002 = the track's period; $4003 = 0; RTS.
    // play: INC $00; LDA $00; CMP #30; BNE +5; LDA #0; STA $4015; RTS.
    const std::uint8_t code[] = {
        0xAA, 0xA9, 0x01, 0x8D, 0x15, 0x40, 0xA9, 0xBF, 0x8D, 0x00, 0x40, 0xA9, 0x08, 0x8D, 0x01,
        0x40, 0xBD, 0x2A, 0x80, 0x8D, 0x02, 0x40, 0xA9, 0x00, 0x8D, 0x03, 0x40, 0x60,
        // $801C
        0xE6, 0x00, 0xA5, 0x00, 0xC9, 0x1E, 0xD0, 0x05, 0xA9, 0x00, 0x8D, 0x15, 0x40, 0x60,
        // $802A: the periods
        0xFD, 0x7E, 0x3F};
    f.insert(f.end(), std::begin(code), std::end(code));
    return f;
}

TEST(ChipMusic, TellsItsTypeAndTags) {
    std::vector<std::uint8_t> spc = fixtures::make_spc();
    const std::string game = "Test Game", artist = "Test Artist";
    std::copy(game.begin(), game.end(), spc.begin() + 0x4E);
    std::copy(artist.begin(), artist.end(), spc.begin() + 0xB1);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> data;
        int rate;
        tavrel::MusicTags tags;
    };
    const std::vector<Case> cases = {
        {"SPC", spc, 32000, {"mixer test tone", "Test Artist", "Test Game", ""}},
        {"SPC, converted", spc, 48000, {"mixer test tone", "Test Artist", "Test Game", ""}},
        {"NSF", make_nsf(), 48000, {"", "Test Artist", "Test Game", "(c) Test"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = open_chip(c.data, c.rate);
        ASSERT_TRUE(stream) << tavrel::last_error();
        EXPECT_EQ(stream->type(), tavrel::MusicType::gme);
        const tavrel::MusicTags tags = stream->tags();
        EXPECT_EQ(tags.title, c.tags.title);
        EXPECT_EQ(tags.artist, c.tags.artist);
        EXPECT_EQ(tags.album, c.tags.album);
        EXPECT_EQ(tags.copyright, c.tags.copyright);
    }
}

// libgme 0.6.3's HES emulator crashes on some files (found by fuzz_mixer_load), so
// HES never reaches it: refused with a reason, and not listed as a decoder.
TEST(ChipMusic, HesIsRefused) {
    std::vector<std::uint8_t> hes(0x20 + 0x100, 0);
    std::memcpy(hes.data(), "HESM", 4);
    std::memcpy(hes.data() + 0x10, "DATA", 4);
    hes[0x14] = 0x00;
    hes[0x15] = 0x01;  // 0x100 bytes of data at address 0
    EXPECT_FALSE(open_chip(hes, 48000));
    EXPECT_NE(tavrel::last_error().find("HES"), std::string::npos) << tavrel::last_error();
    const std::vector<std::string> names = tavrel::music_decoder_names();
    EXPECT_EQ(std::find(names.begin(), names.end(), "PC Engine"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "Super Nintendo"), names.end());
}

// `data` as a gzip stream (a VGZ).
std::vector<std::uint8_t> gzipped(const std::vector<std::uint8_t>& data) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<std::uint8_t> out(deflateBound(&zs, data.size()));
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// libgme's emulators read memory they never set (the YM2612 of a file without one):
// with glibc's allocations filled, such a read fails the same way every run, as it
// does under AddressSanitizer.
struct FilledAllocations {
    FilledAllocations() { mallopt(M_PERTURB, 0x41); }
    ~FilledAllocations() { mallopt(M_PERTURB, 0); }
};

// A file that writes to chips its header does not declare plays as if the writes
// were not there: to a YM2612 without a clock (as the fuzzer's crash did, its last
// write cut off by the end of the file), libgme wrote into an emulator it never reset
// and crashed; to a second SN76489 without its flag, it asserted once the writes
// spanned two of its frames.
TEST(ChipMusic, VgmWritesToAbsentChipsAreIgnored) {
    FilledAllocations filled;
    constexpr int k_rate = 22050;
    const std::vector<std::uint8_t> writes = {0x52, 0x28, 0xF0, 0x53, 0x30, 0x71,
                                              0xA2, 0x22, 0x00, 0xA3, 0xB4, 0xC0};
    const std::vector<std::uint8_t> end = {0x66};
    const auto plain = vgm_of(psg_tone(22050) + psg_tone(22050) + end);
    const std::vector<std::uint8_t> psg2 = {0x30, 0x8E, 0x30, 0x0F, 0x30, 0x90, 0x3F, 0xFF};
    const auto stray = vgm_of(psg2 + psg_tone(22050) + writes + psg2 + psg_tone(22050) + end);
    const auto cut = vgm_of(psg_tone(22050) + psg_tone(22050) + std::vector<std::uint8_t>{0x52});
    for (const auto& data : {stray, cut, gzipped(stray)}) {
        SCOPED_TRACE(data.size());
        auto stream = open_chip(data, k_rate);
        ASSERT_TRUE(stream) << tavrel::last_error();
        auto reference = open_chip(plain, k_rate);
        ASSERT_TRUE(reference) << tavrel::last_error();
        const auto heard = play(*stream, 1, 3 * k_rate);
        const auto expected = play(*reference, 1, 3 * k_rate);
        EXPECT_GT(rms(heard, 2, 0, k_rate / 2), 0.01);
        EXPECT_EQ(heard, expected);
    }
}

// Real shapes of VGM pass the checks and play: FM with a PCM bank that the loop
// seeks into, a clock with the flag of a second chip, and compressed VGM, played as
// the VGM itself.
TEST(ChipMusic, VgmOfRealShapesPlays) {
    constexpr int k_rate = 22050;
    std::vector<std::uint8_t> bank = {0x67, 0x66, 0x00, 64, 0, 0, 0};
    for (int i = 0; i < 64; ++i) bank.push_back(static_cast<std::uint8_t>(i * 4));
    const std::vector<std::uint8_t> fm = {0x52, 0x2B, 0x80, 0x52, 0x28, 0xF0};
    std::vector<std::uint8_t> pcm_loop = {0xE0, 0, 0, 0, 0};
    for (int i = 0; i < 64; ++i) pcm_loop.push_back(0x81);
    pcm_loop.push_back(0x66);
    const auto head = bank + fm + psg_tone(4410);
    const auto with_pcm = vgm_of(head + pcm_loop, 3579545, 7670453, static_cast<int>(head.size()));
    auto stream = open_chip(with_pcm, k_rate);
    ASSERT_TRUE(stream) << tavrel::last_error();
    EXPECT_EQ(frames(play(*stream, 1, 2 * k_rate)), 2u * k_rate);

    const auto tone = vgm_of(psg_tone(44100));
    const auto flagged = vgm_of(psg_tone(44100), 3579545 | 0x40000000);
    auto reference = open_chip(tone, k_rate);
    ASSERT_TRUE(reference) << tavrel::last_error();
    const auto expected = play(*reference, 1, 2 * k_rate);
    EXPECT_GT(rms(expected, 2, 0, k_rate / 2), 0.01);
    for (const auto& data : {flagged, gzipped(tone)}) {
        auto other = open_chip(data, k_rate);
        ASSERT_TRUE(other) << tavrel::last_error();
        EXPECT_EQ(play(*other, 1, 2 * k_rate), expected);
    }
    // Flagged, the second SN76489 is played, over many frames.
    const std::vector<std::uint8_t> psg2 = {0x30, 0x8E, 0x30, 0x0F, 0x30, 0x90}, end = {0x66};
    const std::uint32_t two_psgs = 3579545 | 0x40000000;
    auto one = open_chip(vgm_of(psg_tone(22050) + psg_tone(22050) + end, two_psgs), k_rate);
    auto both = open_chip(vgm_of(psg_tone(22050) + psg2 + psg_tone(22050) + end, two_psgs), k_rate);
    ASSERT_TRUE(one && both) << tavrel::last_error();
    const auto heard_one = play(*one, 1, k_rate), heard_both = play(*both, 1, k_rate);
    ASSERT_EQ(frames(heard_both), std::size_t{k_rate});
    EXPECT_GT(rms(heard_both, 2, k_rate * 3 / 4, k_rate),
              1.5 * rms(heard_one, 2, k_rate * 3 / 4, k_rate));
}

// What libgme would read outside its memory for, assert on, spin on for ever or
// emulate at a cost of seconds per second is refused with the reason; so is
// compressed VGM that does not inflate whole.
TEST(ChipMusic, VgmThatLibgmeCannotPlaySafelyIsRefused) {
    FilledAllocations filled;
    const std::vector<std::uint8_t> far_seek = {0xE0, 0x00, 0x00, 0xFF, 0x7F,
                                                0x80, 0x80, 0x80, 0x80};
    std::vector<std::uint8_t> drift = {0x67, 0x66, 0x00, 64, 0, 0, 0}, dense;
    drift.resize(drift.size() + 64);
    const int drift_loop = static_cast<int>(drift.size());
    for (int i = 0; i < 10; ++i) drift.push_back(0x81);
    drift.push_back(0x66);
    for (int i = 0; i < 200; ++i) dense = dense + std::vector<std::uint8_t>{0x50, 0x90};
    dense = dense + std::vector<std::uint8_t>{0x70, 0x66};
    const auto tone = psg_tone(4410);
    const int after_tone = static_cast<int>(tone.size());
    const auto pcm_outside =
        vgm_of(far_seek + tone + std::vector<std::uint8_t>{0x66}, 3579545, 7670453);
    auto cut_gzip = gzipped(vgm_of(tone));
    cut_gzip.resize(cut_gzip.size() / 2);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> data;
        int rate;
        const char* reason;
    };
    const Case cases[] = {
        {"PCM seek outside, with FM", pcm_outside, 22050, "outside the file"},
        {"PCM seek outside, PSG only", vgm_of(far_seek + tone + std::vector<std::uint8_t>{0x66}),
         22050, "outside the file"},
        {"the same compressed", gzipped(pcm_outside), 22050, "outside the file"},
        {"loop without a wait",
         vgm_of(tone + std::vector<std::uint8_t>{0x00, 0x66}, 3579545, 0, after_tone), 22050,
         "without ever waiting"},
        {"PCM read further each round", vgm_of(drift, 3579545, 7670453, drift_loop), 22050,
         "every round"},
        {"loop of 201 commands a sample", vgm_of(tone + dense, 3579545, 0, after_tone), 22050,
         "commands in 1 samples"},
        {"PSG clock of 1 Hz", vgm_of(tone, 1), 22050, "SN76489"},
        {"PSG clock of 16 MHz", vgm_of(tone, 16000000), 22050, "SN76489"},
        {"YM2612 clock of 1 GHz", vgm_of(tone, 3579545, 0x3FFFFFFF), 11025, "YM2612"},
        {"YM2612 flagged without a clock", vgm_of(tone, 3579545, 0x80000000), 22050,
         "without a clock"},
        {"compressed VGM cut off", cut_gzip, 22050, "damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavrel::set_error("");
        EXPECT_FALSE(open_chip(c.data, c.rate));
        EXPECT_NE(tavrel::last_error().find(c.reason), std::string::npos) << tavrel::last_error();
    }
}

TEST(ChipMusic, PlaysTheTrackAskedForInEveryPass) {
    constexpr int k_rate = 48000;
    const std::vector<std::uint8_t> nsf = make_nsf();
    // 880 Hz and 1750 Hz: sign changes in the first 0.4 s of the track.
    const std::pair<int, int> tracks[] = {{1, 704}, {2, 1400}};
    for (const auto& [track, changes] : tracks) {
        SCOPED_TRACE(track);
        auto stream =
            tavrel::open_chip_music(nsf.data(), nsf.size(), k_rate, tavrel::Timing::offline, track);
        ASSERT_TRUE(stream) << tavrel::last_error();
        const auto once = play(*stream, 1, 30 * k_rate);
        ASSERT_LT(frames(once), 30u * k_rate);
        EXPECT_NEAR(crossings(once, 0, k_rate * 4 / 10), changes, changes / 50);
        // The spare emulator of the second pass must start the same track.
        const auto twice = play(*stream, 2, 60 * k_rate);
        ASSERT_EQ(frames(twice), 2 * frames(once));
        EXPECT_TRUE(std::equal(once.begin(), once.end(),
                               twice.begin() + static_cast<std::ptrdiff_t>(once.size())));
    }
}

TEST(ChipMusic, ATrackThatIsNotThereFailsWithAReason) {
    const std::vector<std::uint8_t> nsf = make_nsf();
    const std::vector<std::uint8_t> spc = fixtures::make_spc();
    const std::pair<const std::vector<std::uint8_t>*, int> cases[] = {
        {&nsf, 3}, {&nsf, -1}, {&spc, 1}, {&spc, 1000000}};
    for (const auto& [data, track] : cases) {
        SCOPED_TRACE(track);
        tavrel::set_error("");
        EXPECT_FALSE(tavrel::open_chip_music(data->data(), data->size(), 48000,
                                             tavrel::Timing::offline, track));
        EXPECT_NE(tavrel::last_error().find("track"), std::string::npos) << tavrel::last_error();
    }
}

TEST(ChipMusic, SeekGoesOnAsThePlayFromTheTopWould) {
    // The tone of make_spc_with_silent_opening() is keyed off half a second in, so
    // where the silence starts shows the position. The frames must be the very same,
    // also through the converter (its output depends only on the input under its
    // filter). Later passes start from the top as usual.
    struct Case {
        const char* name;
        int rate;
        int loops;
        double at;
    };
    const std::vector<Case> cases = {
        {"into the tone", 32000, 1, 0.25},
        {"into the fade", 32000, 1, 2.2},
        {"then a second pass", 32000, 2, 0.25},
        {"for ever", 32000, -1, 0.25},
        {"converted to 44100 Hz", 44100, 1, 0.25},
        {"converted to 48000 Hz, second pass", 48000, 2, 0.4},
    };
    const std::vector<std::uint8_t> spc = make_spc_with_silent_opening("002", "00500");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = open_chip(spc, c.rate);
        ASSERT_TRUE(stream) << tavrel::last_error();
        const std::size_t limit = 8 * static_cast<std::size_t>(c.rate);
        const auto ref = play(*stream, c.loops, limit);
        const auto from = static_cast<std::size_t>(std::llround(c.at * c.rate));

        stream->start(c.loops);
        ASSERT_TRUE(stream->seek(c.at));
        std::vector<float> out;
        std::vector<float> buf(1000 * 2);
        while (frames(out) + from < limit) {
            const std::size_t got = stream->read(buf.data(), 1000);
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got * 2));
            if (got < 1000) break;
        }
        if (c.loops > 0) {
            EXPECT_EQ(frames(out) + from, frames(ref));
        }
        // Up to where libgme ends the track on the silence after the tone (some 2.5 s
        // in): it notices that at the end of a block of emulation, and the blocks
        // follow the reads.
        const auto window = static_cast<std::size_t>(2.4 * c.rate) - from;
        const std::size_t n = std::min({frames(out), frames(ref) - from, window}) - 4;
        float worst = 0.0f;
        for (std::size_t i = 0; i < n * 2; ++i)
            worst = std::max(worst, std::abs(out[i] - ref[from * 2 + i]));
        EXPECT_EQ(worst, 0.0f);
        if (c.at < 0.5) {
            EXPECT_GT(rms(out, 2, 0, from / 4), 0.05);  // the tone, not silence
        }

        // A new play after a seek that was never read starts from the top.
        EXPECT_EQ(play(*stream, c.loops, limit), ref);
    }
}

// ---------------------------------------------------------------------------
// Rate conversion
// ---------------------------------------------------------------------------

// A 32 kHz stereo sine whose passes last 20000 frames and join seamlessly.
class SineSource : public tavrel::PassStream {
  public:
    static float value(std::size_t i) {
        return static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * i / 32000.0));
    }

  protected:
    std::size_t read_pass(float* out, std::size_t frames) override {
        const std::size_t n = std::min(frames, k_len - m_pos % k_len);
        for (std::size_t i = 0; i < n; ++i, ++m_pos) out[i * 2] = out[i * 2 + 1] = value(m_pos);
        return n;
    }
    void next_pass() override {}
    void to_top() override { m_pos = 0; }

  public:
    bool seek(double seconds) override {
        m_pos = static_cast<std::size_t>(std::llround(seconds * 32000));
        return true;
    }
    tavrel::MusicType type() const override { return tavrel::MusicType::ogg; }
    tavrel::MusicTags tags() const override { return {"sine", "", "", ""}; }

  private:
    static constexpr std::size_t k_len = 20000;
    std::size_t m_pos = 0;
};

TEST(Resampler, ConvertsCleanlyAcrossPassesAndEndsWithThePlay) {
    for (int rate : {22050, 44100, 48000}) {
        SCOPED_TRACE(rate);
        tavrel::ResampledStream stream(std::make_unique<SineSource>(), 32000, rate);
        // Three passes of 20000 frames at 32 kHz: 1.875 s.
        const auto out = play(stream, 3, 4 * static_cast<std::size_t>(rate));
        EXPECT_NEAR(static_cast<double>(frames(out)), 1.875 * rate, 128.0);
        // Against the ideal sine at the output rate, after the filter's first taps.
        double err = 0.0;
        std::size_t n = 0;
        for (std::size_t i = 64; i < frames(out); ++i, ++n) {
            const double ideal = 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * i / rate);
            err += (out[i * 2] - ideal) * (out[i * 2] - ideal);
        }
        EXPECT_LT(std::sqrt(err / n), 1e-4);  // 74 dB below the tone
    }
}

TEST(Resampler, SeekLandsOnTheOutputFrameAndPassesTheSourceOn) {
    for (int rate : {22050, 44100, 48000}) {
        SCOPED_TRACE(rate);
        tavrel::ResampledStream stream(std::make_unique<SineSource>(), 32000, rate);
        EXPECT_EQ(stream.type(), tavrel::MusicType::ogg);
        EXPECT_EQ(stream.tags().title, "sine");
        for (double at : {0.003, 0.25, 0.4}) {
            SCOPED_TRACE(at);
            stream.start(1);
            ASSERT_TRUE(stream.seek(at));
            std::vector<float> out(2048 * 2);
            ASSERT_EQ(stream.read(out.data(), 2048), 2048u);
            // From the first frame on, the sine as a play from the top has it there.
            const auto from = static_cast<std::size_t>(std::llround(at * rate));
            double worst = 0.0;
            for (std::size_t i = 0; i < 2048; ++i) {
                const double ideal =
                    0.5 * std::sin(2 * std::numbers::pi * 1000.0 * double(from + i) / rate);
                worst = std::max(worst, std::abs(out[i * 2] - ideal));
            }
            EXPECT_LT(worst, 1e-3);
        }
        stream.start(1);
        EXPECT_FALSE(stream.seek(-1.0));
    }
}

// A tone at `hz` (left a sine, right a cosine, amplitude 0.5) for one pass of
// `len` frames at `rate`.
class ToneSource : public tavrel::PassStream {
  public:
    ToneSource(int rate, double hz, std::size_t len) : m_rate(rate), m_hz(hz), m_len(len) {}

  protected:
    std::size_t read_pass(float* out, std::size_t frames) override {
        const std::size_t n = std::min(frames, m_len - m_pos);
        for (std::size_t i = 0; i < n; ++i, ++m_pos) {
            const double a = 2 * std::numbers::pi * m_hz * double(m_pos) / m_rate;
            out[i * 2] = static_cast<float>(0.5 * std::sin(a));
            out[i * 2 + 1] = static_cast<float>(0.5 * std::cos(a));
        }
        return n;
    }
    void next_pass() override { m_pos = 0; }
    void to_top() override { m_pos = 0; }
    std::int64_t pass_length() const override { return static_cast<std::int64_t>(m_len); }

  public:
    bool seek(double seconds) override {
        m_pos = std::min(m_len, static_cast<std::size_t>(std::llround(seconds * m_rate)));
        return true;
    }

  private:
    int m_rate;
    double m_hz;
    std::size_t m_len;
    std::size_t m_pos = 0;
};

// A tone at exactly `hz` fitted to frames [from, to) of the left channel by least
// squares: its amplitude, and the RMS of what is left (images, aliases, noise).
struct ToneFit {
    double amplitude;
    double residual;
};

ToneFit fit_tone(const std::vector<float>& stereo, int rate, double hz, std::size_t from,
                 std::size_t to) {
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (std::size_t i = from; i < to; ++i) {
        const double a = 2 * std::numbers::pi * hz * double(i) / rate;
        const double s = std::sin(a), c = std::cos(a), y = stereo[i * 2];
        ss += s * s, sc += s * c, cc += c * c, ys += y * s, yc += y * c;
    }
    const double det = ss * cc - sc * sc;
    const double p = (ys * cc - yc * sc) / det, q = (yc * ss - ys * sc) / det;
    double rest = 0;
    for (std::size_t i = from; i < to; ++i) {
        const double a = 2 * std::numbers::pi * hz * double(i) / rate;
        const double e = stereo[i * 2] - (p * std::sin(a) + q * std::cos(a));
        rest += e * e;
    }
    return {std::hypot(p, q), std::sqrt(rest / double(to - from))};
}

TEST(Resampler, KeepsThePitchPassesTheBandAndStopsImagesAndAliases) {
    // A second of a tone at 32 kHz. Tones below 90% of the lower Nyquist frequency
    // come through at their pitch and level with nothing else within 90 dB; tones
    // above that frequency (only when the output rate is the lower) are 90 dB down.
    // Some sit at the edges of those bands. The odd rates take more phases than the
    // table holds one for each (interpolated rows).
    struct Case {
        int rate;
        double hz;
        bool passes;
    };
    const std::vector<Case> cases = {
        {44100, 1000, true},  {44100, 14300, true}, {48000, 14000, true},  {96000, 14000, true},
        {192000, 7000, true}, {22050, 9500, true},  {22050, 11100, false}, {22050, 13000, false},
        {11025, 4900, true},  {11025, 8000, false}, {8000, 3500, true},    {8000, 6000, false},
        {44056, 14300, true}, {8001, 3500, true},   {8001, 4050, false},
    };
    constexpr std::size_t k_len = 32000;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, tone at " + std::to_string(int(c.hz)));
        tavrel::ResampledStream stream(std::make_unique<ToneSource>(32000, c.hz, k_len), 32000,
                                       c.rate);
        const auto out = play(stream, 1, 4 * static_cast<std::size_t>(c.rate), 1000);
        // Every output frame whose time lies within the source, and no more.
        const auto want = (std::uint64_t{k_len} * std::uint64_t(c.rate) + 31999) / 32000;
        EXPECT_EQ(frames(out), want);
        EXPECT_EQ(stream.length(1), static_cast<std::int64_t>(want));

        // Away from the tone's abrupt start and end.
        const auto from = static_cast<std::size_t>(c.rate / 10), to = frames(out) - from;
        const ToneFit fit = fit_tone(out, c.rate, c.hz, from, to);
        if (c.passes) {
            EXPECT_NEAR(fit.amplitude, 0.5, 0.5e-3);  // within 0.01 dB
            EXPECT_LT(fit.residual, 0.5e-4);          // 80 dB below the tone
            // (The fit at the exact frequency checks the pitch far closer; this says by
            // how much it is off when it is.)
            EXPECT_NEAR(measured_hz(out, c.rate, from, to) / c.hz, 1.0, 1e-4);
        } else {
            EXPECT_LT(rms(out, 2, from, to) * std::sqrt(2.0), 1.6e-5);  // peak 90 dB down
        }

        // A seek goes on exactly as the play from the top.
        stream.start(1);
        ASSERT_TRUE(stream.seek(0.3));
        std::vector<float> rest(2000 * 2);
        ASSERT_EQ(stream.read(rest.data(), 2000), 2000u);
        const auto at = static_cast<std::ptrdiff_t>(std::llround(0.3 * c.rate) * 2);
        EXPECT_TRUE(std::equal(rest.begin(), rest.end(), out.begin() + at));
    }
    // The odd rates do use the interpolated table.
    EXPECT_LT(tavrel::ResampledStream(std::make_unique<ToneSource>(32000, 1000, 1), 32000, 44056)
                  .table_phases(),
              5507u);
}

TEST(Resampler, StreamsOpenedAtOnceOnManyThreadsConvertAsOneAlone) {
    // Streams at one pair of rates share a filter table, and only a few pairs are
    // kept: threads opening streams at more pairs than that, all at once, each get
    // what a stream opened alone gives.
    const std::vector<int> rates = {22050, 44100, 48000, 11025, 96000, 44056};
    auto render = [](int rate) {
        tavrel::ResampledStream stream(std::make_unique<ToneSource>(32000, 1000, 8000), 32000,
                                       rate);
        return play(stream, 1, 4 * static_cast<std::size_t>(rate), 700);
    };
    std::vector<std::vector<float>> alone;
    for (int rate : rates) alone.push_back(render(rate));
    std::vector<std::thread> threads;
    std::vector<int> mismatches(rates.size() * 2, 0);
    for (std::size_t t = 0; t < mismatches.size(); ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 4; ++round) {
                const std::size_t k = (t + static_cast<std::size_t>(round)) % rates.size();
                if (render(rates[k]) != alone[k]) ++mismatches[t];
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(std::count(mismatches.begin(), mismatches.end(), 0),
              static_cast<std::ptrdiff_t>(mismatches.size()));
}

// ---------------------------------------------------------------------------
// Streamed music
// ---------------------------------------------------------------------------

constexpr int k_rate = 48000;

std::size_t ms(double t) { return static_cast<std::size_t>(t * k_rate / 1000.0 + 0.5); }

TEST(StreamedMusic, LongFilePlaysWithoutBeingDecodedWhole) {
    // 15 minutes: decoded whole at 48 kHz stereo float it would take 345 MB.
    fixtures::TempDir dir;
    const std::string path = dir.file("long.flac");
    ASSERT_TRUE(fixtures::write_sound(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 8000, 1,
                                      fixtures::sine(250, 15 * 60, 8000)));
    const std::size_t before = fixtures::heap_in_use();
    auto stream = tavrel::open_music_file(path, k_rate, nullptr, tavrel::Timing::offline);
    ASSERT_TRUE(stream) << tavrel::last_error();
    const auto out = play(*stream, 1, ms(3000));
    EXPECT_LT(fixtures::heap_in_use() - std::min(before, fixtures::heap_in_use()), 16u << 20);
    // It plays on past what was decoded at open, at its own pitch and level.
    ASSERT_EQ(frames(out), ms(3000));
    EXPECT_NEAR(rms(out, 2, ms(100), ms(3000)), 0.5 / std::sqrt(2.0), 0.005);
    EXPECT_NEAR(crossings(out, ms(1000), ms(3000)), 1000, 2);
    stream.reset();  // while the decoder runs
}

TEST(StreamedMusic, OfflinePlaysEveryFrameOfEveryPass) {
    // 1.3 s at a constant level and at the output rate: longer than the head and the
    // ring together, so every pass goes through a restart of the decoder.
    fixtures::TempDir dir;
    const std::string path = dir.file("level.wav");
    const std::size_t len = ms(1300);
    ASSERT_TRUE(fixtures::write_sound(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, k_rate, 1,
                                      fixtures::level(0.5f, len, 1)));
    auto stream = tavrel::open_music_file(path, k_rate, nullptr, tavrel::Timing::offline);
    ASSERT_TRUE(stream) << tavrel::last_error();
    for (int loops : {0, 1, 3}) {
        SCOPED_TRACE(loops);
        const auto out = play(*stream, loops, 10 * len, 700);
        const std::size_t passes = loops < 1 ? 1 : static_cast<std::size_t>(loops);
        ASSERT_EQ(frames(out), passes * len);
        EXPECT_EQ(std::count(out.begin(), out.end(), 0.5f),
                  static_cast<std::ptrdiff_t>(out.size()));
    }
}

TEST(StreamedMusic, UnderrunPlaysSilenceAndLosesNothing) {
    // 3 s at a constant level, at the output rate: every frame of sound is a frame
    // of the file. The decoder may read the first 0.8 s only, until the gate opens.
    fixtures::TempDir dir;
    const std::string path = dir.file("song.wav");
    const std::size_t len = 3 * k_rate;
    ASSERT_TRUE(fixtures::write_sound(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, k_rate, 1,
                                      fixtures::level(0.5f, len, 1)));
    std::vector<std::uint8_t> bytes = fixtures::read_bytes(path);
    const std::int64_t header = static_cast<std::int64_t>(bytes.size() - len * 2);
    auto gated = std::make_unique<fixtures::GatedSource>(std::move(bytes), header + 2 * ms(800));
    fixtures::GatedSource& gate = *gated;
    auto stream = tavrel::open_streamed_music(std::move(gated), k_rate, tavrel::Timing::realtime);
    ASSERT_TRUE(stream) << tavrel::last_error();
    ASSERT_TRUE(gate.wait_until_stalled());

    std::size_t sound = 0;
    auto count_sound = [&](const std::vector<float>& out) {
        for (std::size_t i = 0; i < out.size(); i += 2) sound += out[i] > 0.25f;
    };
    const auto first = play(*stream, 1, ms(1500));
    count_sound(first);
    ASSERT_EQ(frames(first), ms(1500));  // silence, not the end
    EXPECT_NEAR(rms(first, 2, 0, ms(790)), 0.5, 1e-3);
    EXPECT_LT(rms(first, 2, ms(800), ms(1500)), 1e-6);

    // Once the data comes the piece goes on where it stopped and ends in full. The
    // reader drains the ring faster than real time, so the decoder must be woken
    // again and again as room appears.
    gate.open_all();
    std::vector<float> buf(ms(10) * 2);
    bool ended = false;
    for (int i = 0; i < 6000 && !ended; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::size_t got = stream->read(buf.data(), ms(10));
        buf.resize(got * 2);
        count_sound(buf);
        buf.resize(ms(10) * 2);
        ended = got < ms(10);
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(sound, len);
}

// How often the thread has given up the processor of its own accord.
long voluntary_switches(const std::string& tid) {
    std::ifstream status("/proc/self/task/" + tid + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("voluntary_ctxt_switches:"))
            return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

TEST(StreamedMusic, DecoderSleepsWhileThereIsNothingToDo) {
    fixtures::TempDir dir;
    const std::string path = dir.file("long.wav");
    const std::size_t len = 4 * k_rate;
    ASSERT_TRUE(fixtures::write_sound(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, k_rate, 1,
                                      fixtures::level(0.5f, len, 1)));
    auto stream = tavrel::open_music_file(path, k_rate, nullptr, tavrel::Timing::realtime);
    ASSERT_TRUE(stream) << tavrel::last_error();
    stream->start(1);
    std::vector<float> buf(ms(10) * 2);
    ASSERT_EQ(stream->read(buf.data(), ms(10)), ms(10));
    std::size_t sound = ms(10);
    const auto tids = threads_named("tavrel-decode");
    ASSERT_EQ(tids.size(), 1u);
    // The ring fills within moments; from then on the decoder has nothing to do.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long before = voluntary_switches(tids[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(voluntary_switches(tids[0]) - before, 2);

    // Woken as the ring drains, it keeps up to the end of the piece.
    bool ended = false;
    for (int i = 0; i < 6000 && !ended; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::size_t got = stream->read(buf.data(), ms(10));
        for (std::size_t f = 0; f < got; ++f) sound += buf[f * 2] > 0.25f;
        ended = got < ms(10);
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(sound, len);
}

// Writes `samples` as fixtures::write_sound does, with `tags` ("" left out).
bool write_tagged(const std::string& path, int format, int rate, const std::vector<float>& samples,
                  const tavrel::MusicTags& tags) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    const std::pair<int, const std::string*> fields[] = {{SF_STR_TITLE, &tags.title},
                                                         {SF_STR_ARTIST, &tags.artist},
                                                         {SF_STR_ALBUM, &tags.album},
                                                         {SF_STR_COPYRIGHT, &tags.copyright}};
    bool ok = true;
    for (const auto& [which, text] : fields)
        if (!text->empty()) ok = sf_set_string(f, which, text->c_str()) == 0 && ok;
    const auto frames = static_cast<sf_count_t>(samples.size());
    ok = sf_writef_float(f, samples.data(), frames) == frames && ok;
    return sf_close(f) == 0 && ok;
}

// A rising ramp from -0.5 towards 0.5, `len` frames of mono: every frame has a
// level of its own, which tells where a play is.
std::vector<float> ramp(std::size_t len) {
    std::vector<float> out(len);
    for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<float>(double(i) / len - 0.5);
    return out;
}

TEST(StreamedMusic, TellsItsTypeAndTags) {
    fixtures::TempDir dir;
    const tavrel::MusicTags all = {"A Title", "An Artist", "An Album", "(c) Someone"};
    struct Case {
        const char* name;
        int format;
        tavrel::MusicTags written;
        tavrel::MusicType type;
    };
    const std::vector<Case> cases = {
        {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, all, tavrel::MusicType::wav},
        {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, all, tavrel::MusicType::flac},
        {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, all, tavrel::MusicType::ogg},
        {"aiff",
         SF_FORMAT_AIFF | SF_FORMAT_PCM_16,
         {"A Title", "", "", ""},
         tavrel::MusicType::wav},
        {"untagged.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, {}, tavrel::MusicType::wav},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        ASSERT_TRUE(
            write_tagged(path, c.format, 22050, fixtures::sine(440, 1.5, 22050), c.written));
        const auto bytes = fixtures::read_bytes(path);
        // From a file, from memory, from a source handed over.
        std::unique_ptr<tavrel::MusicStream> streams[] = {
            tavrel::open_music_file(path, k_rate, nullptr, tavrel::Timing::offline),
            tavrel::open_music(bytes.data(), bytes.size(), k_rate, nullptr,
                               tavrel::Timing::offline),
            tavrel::open_music_source(tavrel::make_memory_source(bytes.data(), bytes.size()),
                                      k_rate, nullptr, tavrel::Timing::realtime)};
        for (const auto& stream : streams) {
            ASSERT_TRUE(stream) << tavrel::last_error();
            EXPECT_EQ(stream->type(), c.type);
            const tavrel::MusicTags tags = stream->tags();
            EXPECT_EQ(tags.title, c.written.title);
            EXPECT_EQ(tags.artist, c.written.artist);
            EXPECT_EQ(tags.album, c.written.album);
            EXPECT_EQ(tags.copyright, c.written.copyright);
        }
    }
}

TEST(StreamedMusic, SeekGoesOnAsThePlayFromTheTopWould) {
    // A 3 s ramp, seeked to within the head (decoded at open) or past it (the
    // decoder starts over there), played for two passes: the rest of the first from
    // the seek point, then the second from the top. Without conversion the frames
    // are the very same; the converter's rounding allows small differences.
    fixtures::TempDir dir;
    struct Case {
        const char* name;
        int format;
        int rate;
        double at;
        float tolerance;
    };
    const std::vector<Case> cases = {
        {"wav, in the head", SF_FORMAT_WAV | SF_FORMAT_FLOAT, k_rate, 0.2, 0.0f},
        {"wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, k_rate, 1.5, 0.0f},
        {"wav, at the very end", SF_FORMAT_WAV | SF_FORMAT_FLOAT, k_rate, 2.99, 0.0f},
        {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, k_rate, 1.5, 0.0f},
        {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, k_rate, 1.5, 0.0f},
        {"ogg, into the last pages", SF_FORMAT_OGG | SF_FORMAT_VORBIS, k_rate, 2.8, 0.0f},
        {"wav, converted", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 1.5, 1e-4f},
        {"flac, converted, in the head", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 32000, 0.3, 1e-4f},
        {"flac, converted", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 32000, 2.0, 1e-4f},
        {"ogg, converted", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 1.2, 1e-4f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("ramp");
        ASSERT_TRUE(write_tagged(path, c.format, c.rate, ramp(3 * c.rate), {}));
        auto stream = tavrel::open_music_file(path, k_rate, nullptr, tavrel::Timing::offline);
        ASSERT_TRUE(stream) << tavrel::last_error();
        const auto ref = play(*stream, 1, 10 * k_rate);
        ASSERT_NEAR(double(frames(ref)), 3.0 * k_rate, 2.0);
        const auto from = static_cast<std::size_t>(std::llround(c.at * k_rate));

        stream->start(2);
        ASSERT_TRUE(stream->seek(c.at));
        std::vector<float> out;
        std::vector<float> buf(1000 * 2);
        for (;;) {
            const std::size_t got = stream->read(buf.data(), 1000);
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got * 2));
            if (got < 1000) break;
        }
        const std::size_t rest = frames(ref) - from;
        ASSERT_EQ(frames(out), rest + frames(ref));
        EXPECT_NEAR(out[0], ref[from * 2], c.tolerance);
        float worst = 0.0f;
        for (std::size_t i = 0; i < rest * 2; ++i)
            worst = std::max(worst, std::abs(out[i] - ref[from * 2 + i]));
        EXPECT_LE(worst, c.tolerance) << "after the seek";
        EXPECT_TRUE(
            std::equal(ref.begin(), ref.end(), out.begin() + static_cast<std::ptrdiff_t>(rest * 2)))
            << "the second pass";

        // A new play after a seek that was never read starts from the top.
        stream->start(1);
        ASSERT_TRUE(stream->seek(c.at));
        EXPECT_EQ(play(*stream, 1, 10 * k_rate), ref);
    }
}

TEST(StreamedMusic, InRealtimeTimingASeekStartsWithSound) {
    // seek() waits until the decoder has filled the ring (half a second) from the new
    // point, but for the quarter it leaves for room: the play does not begin with an
    // underrun. A seek into the head (0.45 s) after a play that read the ring needs
    // the ring back after the head, as soon as the head runs out.
    fixtures::TempDir dir;
    const std::string path = dir.file("level.flac");
    ASSERT_TRUE(fixtures::write_sound(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, k_rate, 1,
                                      fixtures::level(0.5f, 4 * k_rate, 1)));
    auto stream = tavrel::open_music_file(path, k_rate, nullptr, tavrel::Timing::realtime);
    ASSERT_TRUE(stream) << tavrel::last_error();
    std::vector<float> buf(ms(300) * 2);
    for (double at : {2.0, 1.0, 0.45, 3.5}) {
        SCOPED_TRACE(at);
        stream->start(1);
        ASSERT_TRUE(stream->seek(at));
        ASSERT_EQ(stream->read(buf.data(), ms(300)), ms(300));
        EXPECT_EQ(std::count(buf.begin(), buf.end(), 0.5f),
                  static_cast<std::ptrdiff_t>(buf.size()));
    }
    // Past the end the play is over at once.
    stream->start(1);
    ASSERT_TRUE(stream->seek(4.5));
    EXPECT_EQ(stream->read(buf.data(), ms(300)), 0u);
}

// ---------------------------------------------------------------------------
// Length
// ---------------------------------------------------------------------------

TEST(MusicLength, TellsTheFramesAPlayLasts) {
    fixtures::TempDir dir;
    auto sound = [&](const char* name, int format, int rate, double seconds) {
        const std::string path = dir.file(name);
        EXPECT_TRUE(
            fixtures::write_sound(path, format, rate, 1, fixtures::sine(440, seconds, rate)));
        return tavrel::open_music_file(path, k_rate, nullptr, tavrel::Timing::offline);
    };
    // A4 from the top; a loop section from 0.5 s to 1 s; the note ends at 1.5 s.
    std::vector<std::uint8_t> track = {0x00, 0xC0, 0x00, 0x00, 0x90, 69, 100};
    auto marker = [&](const std::string& text) {
        track.insert(track.end(), {0x83, 0x60, 0xFF, 0x06, static_cast<std::uint8_t>(text.size())});
        track.insert(track.end(), text.begin(), text.end());
    };
    marker("loopStart");
    marker("loopEnd");
    track.insert(track.end(), {0x83, 0x60, 0x80, 69, 0, 0x00, 0xFF, 0x2F, 0x00});
    const std::vector<std::uint8_t> looped = fixtures::smf_of(track);
    auto midi = [&](int rate, const std::vector<std::uint8_t>& file = fixtures::make_smf()) {
        return tavrel::open_music(file.data(), file.size(), rate, tavrel::fm::default_bank(),
                                  tavrel::Timing::offline);
    };
    struct Case {
        const char* name;
        std::unique_ptr<tavrel::MusicStream> stream;
        int loops;
        double tolerance;  // frames
    };
    Case cases[] = {
        {"MIDI once", midi(k_rate), 1, 0},
        {"MIDI three times", midi(44100), 3, 0},
        {"MIDI with a loop section, three times", midi(44100, looped), 3, 0},
        {"chip music at the emulator's rate", open_chip(fixtures::make_spc("001", "00500"), 32000),
         2, 0},
        // The converter's filter delay keeps a few frames back.
        {"chip music converted", open_chip(fixtures::make_spc("001", "00500"), k_rate), 1, 128},
        {"WAV held whole", sound("short.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, k_rate, 0.2), 2, 0},
        {"WAV streamed", sound("long.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, k_rate, 1.3), 2, 0},
        {"Ogg Vorbis", sound("long.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, k_rate, 1.3), 1, 0},
        {"FLAC converted", sound("long.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 1.3), 1, 2},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.stream) << tavrel::last_error();
        EXPECT_EQ(c.stream->length(-1), -1);  // for ever
        const std::int64_t length = c.stream->length(c.loops);
        ASSERT_GT(length, 0);
        const auto out = play(*c.stream, c.loops, static_cast<std::size_t>(length) + 10 * k_rate);
        EXPECT_NEAR(static_cast<double>(frames(out)), static_cast<double>(length), c.tolerance);
        // A play of one pass is no longer than one of several.
        EXPECT_LE(c.stream->length(1), length);
    }
    // Each further pass plays the loop section (0.5 s) once more. (A play of one
    // pass rings out what its intro left sounding too, so it is not the base.)
    auto stream = midi(44100, looped);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->length(3) - stream->length(2), 22050);
}

// Sound files whose headers claim far more frames than they hold, at 1 Hz, where
// every claimed frame is a second of output: a length is either what really plays
// or unknown, and never wraps, however many loops.
TEST(MusicLength, AHeaderIsNotBelievedBeyondWhatTheFileCanHold) {
    fixtures::TempDir dir;
    const auto samples = fixtures::sine(0.25, 16.0, 1);  // 16 frames
    auto file_of = [&](const char* name, int format) {
        const std::string path = dir.file(name);
        EXPECT_TRUE(fixtures::write_sound(path, format, 1, 1, samples));
        return fixtures::read_bytes(path);
    };
    auto flac_claiming = [&](std::uint64_t total) {
        auto bytes = file_of("claim.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
        fixtures::set_flac_total(bytes, total);
        return bytes;
    };
    // A WAV whose RIFF and data chunks claim 4 GiB.
    auto wav_claiming_4gib = [&] {
        auto bytes = file_of("claim.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        const auto data = std::search(bytes.begin(), bytes.end(), "data", "data" + 4);
        EXPECT_NE(data, bytes.end());
        std::fill(bytes.begin() + 4, bytes.begin() + 8, 0xFF);
        std::fill(data + 4, data + 8, 0xF0);
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool known;  // the length is told
    };
    const Case cases[] = {
        {"FLAC claiming 2^36 frames", flac_claiming((std::uint64_t{1} << 36) - 1), false},
        {"FLAC claiming 2^32 frames", flac_claiming(std::uint64_t{1} << 32), false},
        // libsndfile counts the frames the file holds.
        {"WAV claiming 4 GiB", wav_claiming_4gib(), true},
        {"FLAC as written", file_of("plain.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = tavrel::open_music(c.bytes.data(), c.bytes.size(), k_rate, nullptr,
                                         tavrel::Timing::offline);
        ASSERT_TRUE(stream) << tavrel::last_error();
        const std::int64_t length = stream->length(1);
        EXPECT_EQ(length != -1, c.known) << length;
        // The play stops within a second of output past any true length.
        const auto out = play(*stream, 1, 17 * k_rate + k_rate, 4096);
        if (length != -1) {
            EXPECT_NEAR(static_cast<double>(length), frames(out), 64);
        }
        EXPECT_LT(frames(out), 17u * k_rate);
        for (int loops : {2, 1000000, std::numeric_limits<int>::max()}) {
            const std::int64_t more = stream->length(loops);
            EXPECT_TRUE(length == -1 ? more == -1 : more >= length) << loops << ": " << more;
        }
    }
}

// A header within what the file can hold is believed; its loops saturate the length.
TEST(MusicLength, ManyLoopsOfALongPieceSaturate) {
    fixtures::TempDir dir;
    const std::string path = dir.file("long.flac");
    ASSERT_TRUE(fixtures::write_sound(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 1,
                                      fixtures::sine(0.25, 16.0, 1)));
    auto bytes = fixtures::read_bytes(path);
    // 100000 frames at 1 Hz: 100000 s a pass.
    const std::uint32_t claim = 100000;
    fixtures::set_flac_total(bytes, claim);
    auto stream =
        tavrel::open_music(bytes.data(), bytes.size(), k_rate, nullptr, tavrel::Timing::offline);
    ASSERT_TRUE(stream) << tavrel::last_error();
    EXPECT_EQ(stream->length(1), std::int64_t{claim} * k_rate);
    EXPECT_EQ(stream->length(std::numeric_limits<int>::max()),
              std::numeric_limits<std::int64_t>::max());
    // A MIDI file of a few bytes declaring months, played as often as a caller asks.
    const auto midi = fixtures::make_months_long_smf();
    ASSERT_EQ(midi.size(), 43u);
    auto song = tavrel::open_music(midi.data(), midi.size(), k_rate, tavrel::fm::default_bank(),
                                   tavrel::Timing::offline);
    ASSERT_TRUE(song) << tavrel::last_error();
    EXPECT_GT(song->length(1), std::int64_t{100} * 24 * 3600 * k_rate);
    EXPECT_EQ(song->length(std::numeric_limits<int>::max()),
              std::numeric_limits<std::int64_t>::max());
}

TEST(MusicSeek, PastTheEndThePlayIsOverAndANewPlayStartsFromTheTop) {
    fixtures::TempDir dir;
    const std::string long_wav = dir.file("long.wav"), short_wav = dir.file("short.wav");
    ASSERT_TRUE(fixtures::write_sound(long_wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, k_rate, 1,
                                      fixtures::level(0.5f, 2 * k_rate, 1)));
    ASSERT_TRUE(fixtures::write_sound(short_wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1,
                                      fixtures::level(0.5f, 4410, 1)));
    const std::vector<std::uint8_t> spc = fixtures::make_spc("001", "00500");
    struct Case {
        const char* name;
        std::function<std::unique_ptr<tavrel::MusicStream>()> open;
        double past;  // seconds past the end of the first pass
    };
    auto file = [](const std::string& path, tavrel::Timing timing) {
        return [=] { return tavrel::open_music_file(path, k_rate, nullptr, timing); };
    };
    const std::vector<Case> cases = {
        {"streamed", file(long_wav, tavrel::Timing::offline), 2.5},
        {"streamed, held whole", file(short_wav, tavrel::Timing::offline), 0.2},
        {"chip", [&] { return open_chip(spc, 32000); }, 1.6},
        {"chip, converted", [&] { return open_chip(spc, k_rate); }, 1.6},
        {"far past", file(long_wav, tavrel::Timing::offline), 1e300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = c.open();
        ASSERT_TRUE(stream) << tavrel::last_error();
        const auto whole = play(*stream, 1, 10 * k_rate);
        for (int loops : {1, 3, -1}) {
            SCOPED_TRACE(loops);
            stream->start(loops);
            ASSERT_TRUE(stream->seek(c.past));
            std::vector<float> buf(256 * 2);
            EXPECT_EQ(stream->read(buf.data(), 256), 0u);
            EXPECT_EQ(stream->read(buf.data(), 256), 0u);
            EXPECT_EQ(play(*stream, 1, 10 * k_rate), whole);
        }
        // Nowhere to go: refused, and the play stays at the top.
        stream->start(1);
        EXPECT_FALSE(stream->seek(-1.0));
        EXPECT_FALSE(stream->seek(std::nan("")));
        EXPECT_EQ(play(*stream, 1, 10 * k_rate), whole);
    }
}

// ---------------------------------------------------------------------------
// Opening by content, by forced type, from sources
// ---------------------------------------------------------------------------

TEST(MusicOpen, AForcedTypeMustMatchTheContent) {
    fixtures::TempDir dir;
    auto sound = [&](const char* name, int format) {
        const std::string path = dir.file(name);
        EXPECT_TRUE(fixtures::write_sound(path, format, 22050, 1, fixtures::sine(440, 0.5, 22050)));
        return fixtures::read_bytes(path);
    };
    const auto wav = sound("a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const auto flac = sound("a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    const auto ogg = sound("a.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    const auto spc = fixtures::make_spc("001", "00100");
    const auto midi = fixtures::make_smf();
    using T = tavrel::MusicType;
    struct Case {
        const char* name;
        const std::vector<std::uint8_t>& data;
        T type;
        bool opens;
    };
    const std::vector<Case> cases = {
        {"wav as wav", wav, T::wav, true},
        {"flac as flac", flac, T::flac, true},
        {"ogg as ogg", ogg, T::ogg, true},
        {"spc as gme", spc, T::gme, true},
        {"midi as midi", midi, T::midi, true},
        {"wav as ogg", wav, T::ogg, false},
        {"ogg as flac", ogg, T::flac, false},
        {"flac as wav", flac, T::wav, false},
        {"wav as gme", wav, T::gme, false},
        {"wav as midi", wav, T::midi, false},
        {"spc as wav", spc, T::wav, false},
        {"spc as midi", spc, T::midi, false},
        {"midi as gme", midi, T::gme, false},
        {"midi as ogg", midi, T::ogg, false},
        {"no such type", wav, static_cast<T>(3), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavrel::MusicOpenOptions options;
        options.type = c.type;
        tavrel::set_error("");
        auto from_memory =
            tavrel::open_music(c.data.data(), c.data.size(), k_rate, tavrel::fm::default_bank(),
                               tavrel::Timing::offline, 0, options);
        EXPECT_EQ(bool(from_memory), c.opens) << tavrel::last_error();
        if (!c.opens) {
            EXPECT_FALSE(tavrel::last_error().empty());
        } else if (from_memory && c.type != T::midi) {
            EXPECT_EQ(from_memory->type(), c.type);
        }
        auto from_source = tavrel::open_music_source(
            tavrel::make_memory_source(c.data.data(), c.data.size()), k_rate,
            tavrel::fm::default_bank(), tavrel::Timing::offline, 0, options);
        EXPECT_EQ(bool(from_source), c.opens) << tavrel::last_error();
    }
}

TEST(MusicOpen, DetectsMusAndXmiAsMidiAndPicksAnXmiSongByTrack) {
    constexpr int k_rate = 44100;
    using Bytes = std::vector<std::uint8_t>;
    auto chunk = [](const char* id, const Bytes& body) {
        Bytes out(id, id + 4);
        const auto n = static_cast<std::uint32_t>(body.size());
        out.insert(out.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8),
                               std::uint8_t(n)});
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    auto join = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // MUS: note 69 at volume 100 for 70 ticks (0.5 s at 140 Hz), then the score end.
    const Bytes score = {0x90, 69 | 0x80, 100, 70, 0x00, 69, 0x60};
    const Bytes mus = join(
        {'M', 'U', 'S', 0x1A, std::uint8_t(score.size()), 0, 16, 0, 1, 0, 0, 0, 0, 0, 0, 0}, score);
    // XMI: two songs, of one 120-tick note (1 s) and of one 60-tick note.
    auto song = [&](std::uint8_t ticks) {
        const Bytes events = {0x90, 60, 100, ticks, ticks, 0xFF, 0x2F, 0x00};
        return chunk("FORM", join({'X', 'M', 'I', 'D'}, chunk("EVNT", events)));
    };
    const Bytes xmi = join(chunk("FORM", join({'X', 'D', 'I', 'R'}, chunk("INFO", {2, 0}))),
                           chunk("CAT ", join(join({'X', 'M', 'I', 'D'}, song(120)), song(60))));
    struct Case {
        const char* name;
        const Bytes& data;
        int track;
        double seconds;  // 0: refused
        const char* error;
    };
    const Bytes garbage = {'M', 'U', 'S', 0x1A, 9, 0, 16, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x50, 1, 2};
    const std::vector<Case> cases = {
        {"mus", mus, 0, 0.5, ""},
        {"xmi first song", xmi, 0, 1.0, ""},
        {"xmi second song", xmi, 1, 0.5, ""},
        {"xmi song not there", xmi, 2, 0, "XMI: no track 2 (the file has 2)"},
        {"mus track not there", mus, 1, 0, "MUS: no track 1"},
        {"mus garbage", garbage, 0, 0, "Malformed MUS file: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool from_source : {false, true}) {
            tavrel::MusicOpenOptions options;
            options.track = c.track;
            tavrel::set_error("");
            auto stream =
                from_source ? tavrel::open_music_source(
                                  tavrel::make_memory_source(c.data.data(), c.data.size()), k_rate,
                                  tavrel::fm::default_bank(), tavrel::Timing::offline, 0, options)
                            : tavrel::open_music(c.data.data(), c.data.size(), k_rate,
                                                 tavrel::fm::default_bank(),
                                                 tavrel::Timing::offline, 0, options);
            if (c.seconds == 0) {
                EXPECT_EQ(stream, nullptr);
                EXPECT_EQ(tavrel::last_error().rfind(c.error, 0), 0u) << tavrel::last_error();
                continue;
            }
            ASSERT_NE(stream, nullptr) << tavrel::last_error();
            EXPECT_EQ(stream->type(), tavrel::MusicType::midi);
            // The length holds the song and the FM player's ring-out (at most 3 s).
            const double seconds = static_cast<double>(stream->length(1)) / k_rate;
            EXPECT_GE(seconds, c.seconds);
            EXPECT_LE(seconds, c.seconds + 3.01);
            // An XMI file counts its songs as tracks; a MUS lump has none.
            EXPECT_EQ(stream->track_count(), &c.data == &xmi ? 2 : 0);
        }
    }
}

// `size` bytes of `whole` from `offset` on, as a source of their own: what lies
// around them must never be read.
class RegionSource final : public tavrel::ByteSource {
  public:
    RegionSource(const std::vector<std::uint8_t>& whole, std::int64_t offset, std::int64_t size)
        : m_whole(whole.data(), whole.size()), m_offset(offset), m_size(size) {}
    std::int64_t size() const override { return m_size; }
    std::int64_t read_at(void* dst, std::int64_t n, std::int64_t offset) override {
        if (offset < 0 || offset >= m_size || n <= 0) return 0;
        return m_whole.read_at(dst, std::min(n, m_size - offset), m_offset + offset);
    }

  private:
    tavrel::MemoryView m_whole;
    std::int64_t m_offset;
    std::int64_t m_size;
};

TEST(MusicOpen, APieceInsideLargerDataPlaysFromItsRegion) {
    // Sampled music streamed from the region, chip music read whole from it; the
    // bytes around the region must not be seen.
    fixtures::TempDir dir;
    const std::string path = dir.file("level.wav");
    ASSERT_TRUE(fixtures::write_sound(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, k_rate, 1,
                                      fixtures::level(0.5f, 2 * k_rate, 1)));
    const std::vector<std::uint8_t> pieces[] = {fixtures::read_bytes(path), fixtures::make_spc()};
    for (const auto& piece : pieces) {
        std::vector<std::uint8_t> all(1000 + piece.size() + 5000, 0x5A);
        std::fill_n(all.begin(), 1000, 0xA5);
        std::copy(piece.begin(), piece.end(), all.begin() + 1000);
        auto stream = tavrel::open_music_source(
            std::make_unique<RegionSource>(all, 1000, static_cast<std::int64_t>(piece.size())),
            k_rate, nullptr, tavrel::Timing::offline);
        ASSERT_TRUE(stream) << tavrel::last_error();
        const auto out = play(*stream, 1, k_rate);
        EXPECT_GT(rms(out, 2, 0, k_rate), 0.1);
        if (stream->type() == tavrel::MusicType::wav) {
            // Frame for frame the file; the trailing bytes are no sound of it.
            const auto rest = play(*stream, 1, 10 * k_rate);
            EXPECT_EQ(frames(rest), 2u * k_rate);
            EXPECT_EQ(std::count(rest.begin(), rest.end(), 0.5f),
                      static_cast<std::ptrdiff_t>(rest.size()));
        } else {
            EXPECT_EQ(stream->type(), tavrel::MusicType::gme);
        }
    }
}

TEST(Decoders, ListWhatLibsndfileAndLibgmeReallyDecode) {
    const std::vector<std::string> sound = tavrel::sound_decoder_names();
    const std::vector<std::string> music = tavrel::music_decoder_names();
    auto has = [](const std::vector<std::string>& names, const char* name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    auto unique = [](std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        return std::adjacent_find(names.begin(), names.end()) == names.end();
    };
    for (const char* name : {"WAVE", "AIFF", "FLAC", "OGG"}) {
        EXPECT_TRUE(has(sound, name)) << name;
        EXPECT_TRUE(has(music, name)) << name;
    }
    EXPECT_FALSE(has(sound, "RAW"));  // headerless data is never recognised
    EXPECT_TRUE(has(music, "MIDI"));
    EXPECT_TRUE(has(music, "MOD"));
    EXPECT_TRUE(has(music, "Super Nintendo"));
    EXPECT_FALSE(has(sound, "MIDI"));
    EXPECT_TRUE(unique(sound));
    EXPECT_TRUE(unique(music));
    EXPECT_EQ(sound.front(), "WAVE");
    // The same answer every time.
    EXPECT_EQ(tavrel::sound_decoder_names(), sound);
    EXPECT_EQ(tavrel::music_decoder_names(), music);
}

}  // namespace
