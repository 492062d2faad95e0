// The levels of the library's kinds of music beside each other, as EBU R128
// integrated loudness (libebur128): FM MIDI, the same songs as AdLib captures,
// chip music, Ogg music and a tracker module, on the example media, freedoom's
// MIDI lumps and the tests' fixtures. Windows in LU, never timings.
#include "loudness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fixtures.h"
#include "module_fixtures.h"
#include "music/music_open.h"
#include "util/error.h"
#include "wad.h"

namespace {

constexpr int k_rate = 44100;
constexpr std::size_t k_most = 60 * k_rate;  // a minute of each

std::shared_ptr<const tavrel::fm::Bank> freedoom_bank() { return tavrel::fm::builtin_bank(1); }

loudness::Level level_of(std::unique_ptr<tavrel::MusicStream> stream) {
    EXPECT_TRUE(stream) << tavrel::last_error();
    if (!stream) return {};
    return loudness::measure(*stream, k_rate, k_most);
}

loudness::Level level_of_file(const std::string& path) {
    return level_of(
        tavrel::open_music_file(path, k_rate, freedoom_bank(), tavrel::Timing::offline));
}

loudness::Level level_of_data(const std::vector<std::uint8_t>& data) {
    return level_of(tavrel::open_music(data.data(), data.size(), k_rate, freedoom_bank(),
                                       tavrel::Timing::offline));
}

std::vector<std::uint8_t> bytes_of(const std::string& path) {
    const auto data = wad::read_file(path);
    return data ? std::vector<std::uint8_t>(data->begin(), data->end())
                : std::vector<std::uint8_t>{};
}

}  // namespace

#if defined(TAVREL_MEDIA_DIR) && defined(FREEDOOM_WAD)
// The FM player's level is set as high as General MIDI songs (freedoom's first
// WAD, half a minute of each) allow with the limiter after it engaged on under
// 0.1 % of their frames; AdLib music through libadplug's players has the same
// level for the same music; each source keeps the loudness it was measured at
// (within 1.5 LU), so a change of gain anywhere shows.
TEST(Loudness, MusicOfEveryKindSitsTogether) {
    const std::string media = TAVREL_MEDIA_DIR;
    std::string wad_path = FREEDOOM_WAD;
    wad_path.replace(wad_path.rfind("freedoom2.wad"), 13, "freedoom1.wad");
    const auto wad = bytes_of(wad_path);
    ASSERT_FALSE(wad.empty()) << wad_path;
    auto lump = [&](const std::string& name) {
        const wad::Lump l = wad::find_lump(wad, name);
        return std::vector<std::uint8_t>(l.bytes.begin(), l.bytes.end());
    };
    const std::size_t half_minute = 30 * k_rate;

    const loudness::Level chip = level_of_file(media + "/spy_game.spc");
    const loudness::Level ogg = level_of_file(media + "/climbing.ogg");
    const loudness::Level module = level_of_data(fixtures::make_tone_mod(64));
    std::printf("chip %.1f, Ogg %.1f, module %.1f LUFS\n", chip.lufs, ogg.lufs, module.lufs);

    // Every song of the WAD's three episodes, the intermission and the others.
    std::vector<std::string> names = {"D_INTER", "D_INTRO", "D_VICTOR", "D_INTROA", "D_BUNNY"};
    for (int e = 1; e <= 3; ++e)
        for (int m = 1; m <= 9; ++m)
            names.push_back("D_E" + std::to_string(e) + "M" + std::to_string(m));
    std::vector<double> midi_lufs;
    double limited = 0;
    std::size_t frames = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const auto midi = lump(name);
        ASSERT_FALSE(midi.empty());
        auto stream = tavrel::open_music(midi.data(), midi.size(), k_rate, freedoom_bank(),
                                         tavrel::Timing::offline);
        ASSERT_TRUE(stream) << tavrel::last_error();
        const loudness::Level fm = loudness::measure(*stream, k_rate, half_minute);
        EXPECT_LE(fm.peak, 1.0);
        // Even the loudest song seldom reaches the limiter.
        EXPECT_LT(fm.limited, 0.01);
        midi_lufs.push_back(fm.lufs);
        limited += fm.limited * double(fm.frames);
        frames += fm.frames;
    }
    std::sort(midi_lufs.begin(), midi_lufs.end());
    const double midi_median = midi_lufs[midi_lufs.size() / 2];
    std::printf("MIDI median %.1f LUFS (%.1f to %.1f), limited on %.3f %% of frames\n", midi_median,
                midi_lufs.front(), midi_lufs.back(), 100 * limited / double(frames));
    EXPECT_LT(limited / double(frames), 0.001);

    struct Song {
        const char* name;
        std::vector<std::uint8_t> midi;
        double lufs;  // the first minute, as measured when the level was set
    };
    const Song songs[] = {
        {"iceow_2.mid", bytes_of(media + "/iceow_2.mid"), -23.9},
        {"D_E1M1", lump("D_E1M1"), -19.4},
    };
    for (const Song& s : songs) {
        SCOPED_TRACE(s.name);
        ASSERT_FALSE(s.midi.empty());
        const loudness::Level fm = level_of_data(s.midi);
        EXPECT_NEAR(fm.lufs, s.lufs, 1.5);
        // The same music as an AdLib capture (nine voices of an OPL2) is as loud.
        const auto dro = loudness::dro_of_midi(s.midi, *freedoom_bank());
        ASSERT_FALSE(dro.empty());
        const loudness::Level adlib = level_of_data(dro);
        std::printf("%s: FM %.1f, AdLib capture %.1f LUFS\n", s.name, fm.lufs, adlib.lufs);
        EXPECT_NEAR(adlib.lufs, fm.lufs, 2.5);
        EXPECT_LE(adlib.peak, 1.0);
    }

    // The references keep their levels.
    EXPECT_NEAR(chip.lufs, -17.8, 1.5);
    EXPECT_NEAR(ogg.lufs, -11.2, 1.5);
    EXPECT_NEAR(module.lufs, -14.0, 1.5);
    // The MIDI songs' median where the level was set: as high as the limiter bound
    // above allows (2 dB more and the limiter engages on 1.8 % of a minute of each
    // of freedoom's songs), 4 LU under the example chip tune.
    EXPECT_NEAR(midi_median, -21.9, 1.5);
    // The module within 3 LU of chip and Ogg music's median.
    EXPECT_NEAR(module.lufs, (chip.lufs + ogg.lufs) / 2, 3.0);
}
#endif
