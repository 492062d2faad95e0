// Loop sections that Ogg Vorbis, Opus and FLAC files declare in their comments:
// played sample-exactly round the section, judged frame by frame on a counter
// signal whose samples name their frame, or against the file decoded straight.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "core/mixer.h"
#include "fixtures.h"
#include "loop_fixtures.h"
#include "music/streamed_music.h"
#include "sources/sound_source.h"
#include "util/vorbis_comment.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Comments = std::vector<std::string>;

constexpr int k_rate = 44100;
constexpr std::int64_t k_frames = 60000;  // longer than the stream's head

// Stereo frames whose left sample holds the frame's low 13 bits and the right one
// the rest, exactly as 16-bit PCM keeps them (libsndfile writes full scale as 32767).
std::vector<float> counter(std::int64_t frames) {
    std::vector<float> out(static_cast<std::size_t>(frames) * 2);
    for (std::int64_t i = 0; i < frames; ++i) {
        out[i * 2] = static_cast<float>(i & 0x1fff) / 32768.0f;
        out[i * 2 + 1] = static_cast<float>(i >> 13) / 32768.0f;
    }
    return out;
}

std::int64_t frame_of(const float* f) {
    return std::lround(f[0] * 32768.0f) + (std::lround(f[1] * 32768.0f) << 13);
}

// The file libsndfile writes from `samples`, as bytes.
Bytes written(int format, int rate, int channels, const std::vector<float>& samples) {
    fixtures::TempDir dir;
    const std::string path = dir.file("f");
    if (!fixtures::write_sound(path, format, rate, channels, samples)) return {};
    return fixtures::read_bytes(path);
}

Bytes flac_counter(const Comments& comments, std::int64_t frames = k_frames, int rate = k_rate) {
    return fixtures::flac_with_comments(
        written(SF_FORMAT_FLAC | SF_FORMAT_PCM_16, rate, 2, counter(frames)), comments);
}

std::unique_ptr<tavrel::MusicStream> open(const Bytes& bytes, int rate = k_rate) {
    return tavrel::open_streamed_music(tavrel::make_memory_source(bytes.data(), bytes.size()), rate,
                                       tavrel::Timing::offline, 512);
}

// A play with `loops`, up to `most` frames.
std::vector<float> play(tavrel::MusicStream& stream, int loops, std::size_t most) {
    stream.start(loops);
    std::vector<float> out;
    constexpr std::size_t k_block = 1000;
    std::vector<float> block(k_block * 2);
    while (out.size() / 2 < most) {
        const std::size_t got = stream.read(block.data(), k_block);
        out.insert(out.end(), block.begin(), block.begin() + got * 2);
        if (got < k_block) break;
    }
    out.resize(std::min(out.size(), most * 2));
    return out;
}

struct Span {
    std::int64_t from, to;
};

// The first frame where `out` (a counter signal) differs from the spans in turn; -1
// when it follows them to the end and is as long.
std::int64_t first_wrong(const std::vector<float>& out, const std::vector<Span>& spans) {
    std::size_t i = 0;
    for (const Span& s : spans)
        for (std::int64_t f = s.from; f < s.to; ++f, ++i)
            if (i * 2 >= out.size() || frame_of(&out[i * 2]) != f)
                return static_cast<std::int64_t>(i);
    return i * 2 == out.size() ? -1 : static_cast<std::int64_t>(i);
}

std::int64_t frames_in(const std::vector<Span>& spans) {
    std::int64_t n = 0;
    for (const Span& s : spans) n += s.to - s.from;
    return n;
}

TEST(LoopTags, FlacGoesRoundItsSectionFrameExactThenPlaysOnToTheEnd) {
    constexpr std::int64_t F = k_frames;
    const struct {
        Comments comments;
        int loops;
        std::vector<Span> spans;
    } cases[] = {
        {{"LOOPSTART=10000", "LOOPLENGTH=30000"}, 3, {{0, 40000}, {10000, 40000}, {10000, F}}},
        {{"loopstart=10000", "LoopEnd=40000"}, 2, {{0, 40000}, {10000, F}}},
        {{"LOOPSTART=10000", "LOOPEND=40000"}, 1, {{0, F}}},
        {{"LOOPSTART=10000", "LOOPEND=40000"}, 0, {{0, F}}},
        // LOOPLENGTH wins over LOOPEND.
        {{"LOOPSTART=10000", "LOOPEND=20000", "LOOPLENGTH=30000"}, 2, {{0, 40000}, {10000, F}}},
        // The whole file as the section.
        {{"LOOPSTART=0", "LOOPLENGTH=60000"}, 2, {{0, F}, {0, F}}},
        // A section ending within the stream's head, and one frame long.
        {{"LOOPSTART=100", "LOOPLENGTH=900"}, 4, {{0, 1000}, {100, 1000}, {100, 1000}, {100, F}}},
        {{"LOOPSTART=30000", "LOOPLENGTH=1"}, 3, {{0, 30001}, {30000, 30001}, {30000, F}}},
        // An end past the file's is clamped to it.
        {{"LOOPSTART=50000", "LOOPEND=999999"}, 3, {{0, F}, {50000, F}, {50000, F}}},
        // Tags that make no loop: the file plays whole, pass after pass.
        {{"LOOPSTART=70000", "LOOPLENGTH=10"}, 2, {{0, F}, {0, F}}},
        {{"LOOPSTART=100", "LOOPLENGTH=0"}, 2, {{0, F}, {0, F}}},
        {{"LOOPSTART=-5", "LOOPLENGTH=100"}, 2, {{0, F}, {0, F}}},
        {{"LOOPSTART=abc", "LOOPEND=300"}, 2, {{0, F}, {0, F}}},
        {{"LOOPSTART=500", "LOOPEND=500"}, 2, {{0, F}, {0, F}}},
        {{"LOOPSTART=500", "LOOPEND=400"}, 2, {{0, F}, {0, F}}},
        {{"LOOPSTART=500"}, 2, {{0, F}, {0, F}}},
        {{"LOOPSTART=", "LOOPLENGTH=5"}, 2, {{0, F}, {0, F}}},
        {{"LOOPSTART=99999999999999999999999", "LOOPLENGTH=5"}, 2, {{0, F}, {0, F}}},
        {{"LOOPSTART=5", "LOOPLENGTH=99999999999999999999999"}, 2, {{0, F}, {0, F}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comments[0] + (c.comments.size() > 1 ? " " + c.comments[1] : "") +
                     " loops " + std::to_string(c.loops));
        const Bytes bytes = flac_counter(c.comments);
        ASSERT_FALSE(bytes.empty());
        auto stream = open(bytes);
        ASSERT_TRUE(stream);
        const std::int64_t n = frames_in(c.spans);
        const std::vector<float> out = play(*stream, c.loops, static_cast<std::size_t>(n) + 5000);
        EXPECT_EQ(first_wrong(out, c.spans), -1);
        EXPECT_EQ(stream->length(c.loops), n);
        // A second play of the same stream, after the first was read, is the same.
        EXPECT_EQ(first_wrong(play(*stream, c.loops, static_cast<std::size_t>(n) + 5000), c.spans),
                  -1);
    }
}

TEST(LoopTags, ForEverStaysInTheSectionAndSeeksLandInTheFile) {
    const Bytes bytes = flac_counter({"LOOPSTART=10000", "LOOPLENGTH=30000"});
    auto stream = open(bytes);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->length(-1), -1);
    double begin = 0, end = 0;
    ASSERT_TRUE(stream->loop_span(begin, end));
    EXPECT_DOUBLE_EQ(begin, 10000.0 / k_rate);
    EXPECT_DOUBLE_EQ(end, 40000.0 / k_rate);

    std::vector<Span> spans{{0, 40000}};
    for (int i = 0; i < 5; ++i) spans.push_back({10000, 40000});
    EXPECT_EQ(first_wrong(play(*stream, -1, frames_in(spans)), spans), -1);

    // A seek within the section goes on round it; one past it plays to the end.
    stream->start(-1);
    ASSERT_TRUE(stream->seek(30000.0 / k_rate));
    std::vector<float> out(2 * 25000);
    ASSERT_EQ(stream->read(out.data(), 25000), 25000u);
    EXPECT_EQ(first_wrong(out, {{30000, 40000}, {10000, 25000}}), -1);

    stream->start(3);
    ASSERT_TRUE(stream->seek(50000.0 / k_rate));
    out.assign(2 * 20000, 0.0f);
    EXPECT_EQ(stream->read(out.data(), 20000), 10000u);
    out.resize(2 * 10000);
    EXPECT_EQ(first_wrong(out, {{50000, k_frames}}), -1);
}

// A section too long to keep decoded is gone round by seeking the file.
TEST(LoopTags, ALongSectionIsGoneRoundBySeeking) {
    constexpr int rate = 8000;
    constexpr std::int64_t frames = (std::int64_t{1} << 20) + 20000;
    const Bytes bytes =
        flac_counter({"LOOPSTART=7000", "LOOPEND=" + std::to_string(frames - 3000)}, frames, rate);
    auto stream = open(bytes, rate);
    ASSERT_TRUE(stream);
    const std::vector<Span> spans{{0, frames - 3000}, {7000, frames - 3000}, {7000, frames}};
    EXPECT_EQ(first_wrong(play(*stream, 3, frames_in(spans) + 10), spans), -1);
}

// Lossy files: the play is the file's own decoding, cut and joined at the section.
TEST(LoopTags, OggVorbisAndOpusGoRoundTheirSectionSampleExact) {
    const struct {
        const char* name;
        int format;
        int rate;
    } kinds[] = {{"vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100},
                 {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        fixtures::TempDir dir;
        const std::vector<float> tone = fixtures::sine(440.0, 1.5, k.rate, 2, 0.5);
        const Bytes plain = written(k.format, k.rate, 2, tone);
        ASSERT_FALSE(plain.empty());
        const Bytes bytes =
            fixtures::ogg_with_comments(plain, {"TITLE=x", "LOOPSTART=30000", "LOOPLENGTH=20011"});
        ASSERT_FALSE(bytes.empty());
        // libsndfile reads the rewritten file, and its decoding is the reference.
        fixtures::write_bytes(dir.file("l"), bytes);
        SF_INFO info{};
        SNDFILE* f = sf_open(dir.file("l").c_str(), SFM_READ, &info);
        ASSERT_TRUE(f);
        ASSERT_EQ(info.samplerate, k.rate);
        std::vector<float> ref(static_cast<std::size_t>(info.frames) * 2);
        ASSERT_EQ(sf_readf_float(f, ref.data(), info.frames), info.frames);
        sf_close(f);
        const std::int64_t F = info.frames, S = 30000, E = 50011;

        auto stream = open(bytes, k.rate);
        ASSERT_TRUE(stream);
        const std::vector<Span> spans{{0, E}, {S, E}, {S, E}, {S, F}};
        const std::vector<float> out = play(*stream, 4, frames_in(spans) + 100);
        std::vector<float> want;
        for (const Span& s : spans)
            want.insert(want.end(), ref.begin() + s.from * 2, ref.begin() + s.to * 2);
        ASSERT_EQ(out.size(), want.size());
        std::size_t wrong = 0;
        while (wrong < out.size() && out[wrong] == want[wrong]) ++wrong;
        EXPECT_EQ(wrong, out.size()) << "first wrong frame " << wrong / 2;
        EXPECT_EQ(stream->length(4), frames_in(spans));
    }
}

// Converted to another rate, the joint stays seamless and the length exact: a sine
// whose cycles fit the section whole joins itself without a step.
TEST(LoopTags, ThroughTheRateConverterTheJointIsSeamless) {
    constexpr int out_rate = 48000;
    const std::vector<float> tone = fixtures::sine(441.0, 1.5, k_rate, 2, 0.5);
    const Bytes bytes =
        fixtures::flac_with_comments(written(SF_FORMAT_FLAC | SF_FORMAT_PCM_24, k_rate, 2, tone),
                                     {"LOOPSTART=10000", "LOOPLENGTH=44100"});
    auto stream = open(bytes, out_rate);
    ASSERT_TRUE(stream);
    const std::int64_t in_frames = 66150 + 2 * 44100;
    const auto want = static_cast<std::int64_t>(std::lround(in_frames * 48000.0 / 44100.0));
    EXPECT_EQ(stream->length(3), want);
    const std::vector<float> out = play(*stream, 3, static_cast<std::size_t>(want) + 1000);
    EXPECT_EQ(static_cast<std::int64_t>(out.size() / 2), want);
    // The sine's steepest step between frames, with room for the converter's ripple.
    const double most_step = 2 * std::numbers::pi * 441.0 * 0.5 / out_rate * 1.05;
    double worst = 0;
    // The converter's own fade-in and fade-out at the file's ends are left aside.
    for (std::size_t i = 2000; i + 2000 < out.size() / 2; ++i)
        worst = std::max(worst, static_cast<double>(std::abs(out[(i + 1) * 2] - out[i * 2])));
    EXPECT_LT(worst, most_step);
}

// Through the mixer: a position past the section's end, in a play for ever, lands
// where going round the section would have brought the play.
TEST(LoopTags, TheMixerWrapsPositionsIntoTheSection) {
    constexpr int rate = 48000;
    const Bytes bytes =
        flac_counter({"LOOPSTART=12000", "LOOPLENGTH=24000"}, k_frames, rate);  // 0.25 s to 0.75 s
    tavrel::Mixer m(rate, 2);
    const tavrel::Handle h = m.load_music(bytes.data(), bytes.size());
    ASSERT_NE(h, 0) << tavrel::last_error();
    ASSERT_EQ(m.play_music(h, -1), 0);
    // 0.25 + (2.0 - 0.25) mod 0.5 = 0.5 s: frame 24000.
    ASSERT_EQ(m.set_music_position(2.0), 0);
    std::vector<float> out(2 * 20000);
    m.render(out.data(), 20000);
    EXPECT_EQ(first_wrong(out, {{24000, 36000}, {12000, 20000}}), -1);
    m.halt_music();
    m.free_music(h);
}

TEST(LoopTags, CommentsAreReadFromEveryPrefixWithoutOverrun) {
    const Bytes flac = flac_counter({"LOOPSTART=1", "LOOPLENGTH=2"});
    const Bytes ogg = fixtures::ogg_with_comments(
        written(SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 1, fixtures::sine(440, 0.2, 44100)),
        {"LOOPSTART=1", "LOOPLENGTH=2"});
    for (const Bytes* b : {&flac, &ogg}) {
        ASSERT_FALSE(b->empty());
        const auto all = tavrel::read_vorbis_comments(b->data(), b->size());
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[1], "LOOPLENGTH=2");
        // Cut anywhere in the headers: the comments come whole or not at all.
        for (std::size_t n = 0; n < std::min<std::size_t>(b->size(), 6000); ++n) {
            Bytes cut(b->begin(), b->begin() + n);
            const auto got = tavrel::read_vorbis_comments(cut.data(), cut.size());
            EXPECT_TRUE(got.empty() || got == all) << n;
        }
    }
}

}  // namespace
