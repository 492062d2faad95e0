// The music sources on their own, read the way the mixer reads them: started for a
// play, then read block by block until they say the play is over.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "fixtures.h"
#include "music_open.h"
#include "resampler.h"
#include "streamed_music.h"

namespace {

using fixtures::rms;

// Starts `stream` for a play of `loops` and reads it in blocks of `block` frames
// until it ends or `limit` frames have come.
std::vector<float> play(tavrel::MusicStream& stream, int loops, std::size_t limit,
                        std::size_t block = 1024) {
    stream.start(loops);
    std::vector<float> out;
    std::vector<float> buf(block * 2);
    while (out.size() / 2 < limit) {
        const std::size_t want = std::min(block, limit - out.size() / 2);
        const std::size_t got = stream.read(buf.data(), want);
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got * 2));
        if (got < want) break;
    }
    return out;
}

std::size_t frames(const std::vector<float>& stereo) { return stereo.size() / 2; }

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

// ---------------------------------------------------------------------------
// Streamed music
// ---------------------------------------------------------------------------

constexpr int k_rate = 48000;

std::size_t ms(double t) { return static_cast<std::size_t>(t * k_rate / 1000.0 + 0.5); }

// Bytes in use on the heap, mapped blocks included.
std::size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

TEST(StreamedMusic, LongFilePlaysWithoutBeingDecodedWhole) {
    // 15 minutes: decoded whole at 48 kHz stereo float it would take 345 MB.
    fixtures::TempDir dir;
    const std::string path = dir.file("long.flac");
    ASSERT_TRUE(fixtures::write_sound(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 8000, 1,
                                      fixtures::sine(250, 15 * 60, 8000)));
    const std::size_t before = heap_in_use();
    auto stream = tavrel::open_music_file(path, k_rate, nullptr, tavrel::Timing::offline);
    ASSERT_TRUE(stream) << tavrel::last_error();
    const auto out = play(*stream, 1, ms(3000));
    EXPECT_LT(heap_in_use() - std::min(before, heap_in_use()), 16u << 20);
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

// A file whose bytes past a gate are held back until the test opens it further,
// so the decoder stalls where the test wants.
class GatedSource final : public tavrel::ByteSource {
  public:
    GatedSource(std::vector<std::uint8_t> bytes, std::int64_t open_to)
        : m_bytes(std::move(bytes)), m_open_to(open_to) {}
    std::int64_t size() const override { return static_cast<std::int64_t>(m_bytes.size()); }
    std::int64_t read_at(void* dst, std::int64_t n, std::int64_t offset) override {
        if (offset < 0 || offset >= size() || n <= 0) return 0;
        std::unique_lock lock(m_lock);
        while (offset >= m_open_to) {
            m_stalled = true;
            m_cv.notify_all();
            m_cv.wait(lock);
        }
        m_stalled = false;
        n = std::min(n, m_open_to - offset);
        std::memcpy(dst, m_bytes.data() + offset, static_cast<std::size_t>(n));
        return n;
    }
    void open_all() {
        std::lock_guard lock(m_lock);
        m_open_to = size();
        m_cv.notify_all();
    }
    // True once a read waits at the gate (false if none does within a minute).
    bool wait_until_stalled() {
        std::unique_lock lock(m_lock);
        return m_cv.wait_for(lock, std::chrono::minutes(1), [&] { return m_stalled; });
    }

  private:
    std::vector<std::uint8_t> m_bytes;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::int64_t m_open_to;
    bool m_stalled = false;
};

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
    auto gated = std::make_unique<GatedSource>(std::move(bytes), header + 2 * ms(800));
    GatedSource& gate = *gated;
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

}  // namespace
