// Tracks of chip music files and modules: reached by number, counted, and taken in
// the order, names and lengths of a chip music file's .m3u playlist.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "module_fixtures.h"
#include "music/music_open.h"
#include "util/error.h"

namespace {

constexpr int k_rate = 44100;

std::unique_ptr<tavrel::MusicStream> open(const std::vector<std::uint8_t>& bytes, int track,
                                          const std::string& playlist = "") {
    tavrel::MusicOpenOptions options;
    options.track = track;
    options.playlist.assign(playlist.begin(), playlist.end());
    return tavrel::open_music(bytes.data(), bytes.size(), k_rate, nullptr, tavrel::Timing::offline,
                              0, options);
}

// The frequency of the left channel over a second of the play, by zero crossings
// about its mean (after the first tenth).
double pitch(tavrel::MusicStream& stream) {
    stream.start(1);
    std::vector<float> out(2 * k_rate);
    if (stream.read(out.data(), k_rate) != static_cast<std::size_t>(k_rate)) return 0;
    const std::size_t from = k_rate / 10;
    double mean = 0;
    for (std::size_t i = from; i < k_rate; ++i) mean += out[i * 2];
    mean /= static_cast<double>(k_rate - from);
    std::size_t crossings = 0;
    for (std::size_t i = from + 1; i < k_rate; ++i)
        crossings += (out[(i - 1) * 2] < mean) != (out[i * 2] < mean);
    return crossings / 2.0 / 0.9;
}

TEST(ChipTracks, EveryTrackIsReachedFromZeroAndCounted) {
    const auto nsf = fixtures::make_nsf(3);
    const double hz[] = {438, 874, 1748};
    for (int track = 0; track < 3; ++track) {
        SCOPED_TRACE(track);
        auto stream = open(nsf, track);
        ASSERT_TRUE(stream) << tavrel::last_error();
        EXPECT_EQ(stream->track_count(), 3);
        // The NSF gives no lengths: libgme's 150 s and the 8 s fade.
        EXPECT_TRUE(stream->length_is_default());
        EXPECT_EQ(stream->length(1), 158 * k_rate);
        EXPECT_NEAR(pitch(*stream), hz[track], hz[track] * 0.03);
    }
    for (int track : {-1, 3}) {
        EXPECT_FALSE(open(nsf, track));
        EXPECT_NE(tavrel::last_error().find("(the file has 3)"), std::string::npos);
    }
}

TEST(ChipTracks, APlaylistGivesTheOrderNamesAndLengths) {
    const auto nsf = fixtures::make_nsf(3);
    const std::string m3u =
        "# comment\r\nx.nsf::NSF,3,Third,0:04,,1\r\nx.nsf::NSF,1,First,0:02,,1\r\n";
    auto first = open(nsf, 0, m3u);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->track_count(), 2);
    EXPECT_EQ(first->tags().title, "Third");
    EXPECT_FALSE(first->length_is_default());
    EXPECT_EQ(first->length(1), 12 * k_rate);  // 4 s and the fade
    EXPECT_NEAR(pitch(*first), 1748, 1748 * 0.03);
    auto second = open(nsf, 1, m3u);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->tags().title, "First");
    EXPECT_NEAR(pitch(*second), 438, 438 * 0.03);
    EXPECT_FALSE(open(nsf, 2, m3u));

    // A playlist that lists no track leaves the file's own tracks.
    for (const std::string& bad : {std::string("# nothing but a comment\n"), std::string("\n\n")}) {
        auto stream = open(nsf, 2, bad);
        ASSERT_TRUE(stream) << testing::PrintToString(bad) << ": " << tavrel::last_error();
        EXPECT_EQ(stream->track_count(), 3);
    }
    // A file that says it has no tracks is not given the playlist's (libgme asserted:
    // the process ended); it is refused or plays, never aborts.
    auto none = open(fixtures::make_nsf(0), 0, m3u);
    if (!none) {
        EXPECT_FALSE(tavrel::last_error().empty());
    }
}

TEST(ChipTracks, AFileTakesThePlaylistBesideIt) {
    fixtures::TempDir dir;
    fixtures::write_bytes(dir.file("game.nsf"), fixtures::make_nsf(3));
    const std::string m3u = "game.nsf::NSF,2,Second,0:03,,1\n";
    fixtures::write_bytes(dir.file("game.m3u"), {m3u.begin(), m3u.end()});
    auto stream =
        tavrel::open_music_file(dir.file("game.nsf"), k_rate, nullptr, tavrel::Timing::offline);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->track_count(), 1);
    EXPECT_EQ(stream->tags().title, "Second");
    EXPECT_NEAR(pitch(*stream), 874, 874 * 0.03);
}

TEST(ChipTracks, ModulesCountTheirSubsongsAndOtherKindsNone) {
    auto mod = open(fixtures::make_tone_mod(), 0);
    ASSERT_TRUE(mod);
    EXPECT_EQ(mod->track_count(), 1);
    EXPECT_FALSE(mod->length_is_default());
    auto spc = open(fixtures::make_spc("002"), 0);
    ASSERT_TRUE(spc);
    EXPECT_EQ(spc->track_count(), 1);
    EXPECT_FALSE(spc->length_is_default());  // its ID666 tag gives 2 s
    auto midi = tavrel::open_music(fixtures::make_smf().data(), fixtures::make_smf().size(), k_rate,
                                   tavrel::fm::default_bank(), tavrel::Timing::offline);
    ASSERT_TRUE(midi);
    EXPECT_EQ(midi->track_count(), 0);
}

}  // namespace
