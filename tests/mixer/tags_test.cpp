// Music types by content, and tag text in UTF-8 whatever the format stored.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "music/music_open.h"
#include "util/text.h"

namespace {

using tavrel::MusicType;

// Each case pairs input bytes with the expected output: valid UTF-8 comes back unchanged, while
// input that fails UTF-8 anywhere has every byte read as Latin-1, so ASCII stays one byte and 0x80
// to 0xFF become two (0xE9 gives C3 A9, and "ab" then E2 82 gives "ab" C3 A2 C2 82).
TEST(TagText, Utf8IsKeptAndEightBitTextIsReadAsLatin1) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5"},
        {"Caf\xE9", "Caf\xC3\xA9"},
        {"\xFF\x80", "\xC3\xBF\xC2\x80"},
        // Not UTF-8: an overlong form, a surrogate, past U+10FFFF, a cut sequence.
        {"\xC0\x80", "\xC3\x80\xC2\x80"},
        {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},
        {"\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},
        {"ab\xE2\x82", "ab\xC3\xA2\xC2\x82"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tavrel::tag_text(c.in), c.out) << c.in;
        // Whichever branch a case takes, the result must itself pass is_utf8.
        EXPECT_TRUE(tavrel::is_utf8(tavrel::tag_text(c.in))) << c.in;
    }
}

// With the type left at none, open_music picks the format from the bytes; a forced type makes it
// open the data only as that type.
std::unique_ptr<tavrel::MusicStream> open(const std::vector<std::uint8_t>& bytes,
                                          MusicType forced = MusicType::none) {
    tavrel::MusicOpenOptions options;
    options.type = forced;
    return tavrel::open_music(bytes.data(), bytes.size(), 44100, tavrel::fm::default_bank(),
                              tavrel::Timing::offline, 0, options);
}

TEST(MusicTypes, EachCompressedFormatHasItsOwnType) {
    const struct {
        int format;
        int rate;
        MusicType type;
        const char* name;
    } cases[] = {
        {SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, MusicType::ogg, "Ogg Vorbis"},
        {SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, MusicType::opus, "Opus"},
        {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, MusicType::flac, "FLAC"},
        {SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, MusicType::mp3, "MP3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::TempDir dir;
        // Writes one second of a stereo 440 Hz sine at the case's rate; only the MP3 case may fail
        // to be written and then be skipped.
        if (!fixtures::write_sound(dir.file("f"), c.format, c.rate, 2,
                                   fixtures::sine(440, 1.0, c.rate, 2))) {
            // libsndfile builds without an MPEG encoder cannot make the fixture.
            EXPECT_EQ(c.type, MusicType::mp3);
            continue;
        }
        const auto bytes = fixtures::read_bytes(dir.file("f"));
        auto stream = open(bytes);
        ASSERT_TRUE(stream);
        EXPECT_EQ(stream->type(), c.type);
        EXPECT_STREQ(tavrel::music_type_name(stream->type()), c.name);
        // Asked for by its type it opens; asked for as another sampled type it does not.
        EXPECT_TRUE(open(bytes, c.type));
        // Every case is forced to a type it is not: Ogg Vorbis is tried as Opus, and each of the
        // others as Ogg Vorbis.
        EXPECT_FALSE(open(bytes, c.type == MusicType::ogg ? MusicType::opus : MusicType::ogg));
    }
}

// Builds a one-track file named by a track name meta event (FF 03) whose length is one byte, so
// names longer than 255 bytes do not fit; one A note at velocity 100 then lasts 0x83 0x60, a
// variable-length delta of 3 * 128 + 96 = 480 ticks, before the end-of-track event.
std::vector<std::uint8_t> midi_named(const std::string& name) {
    std::vector<std::uint8_t> track = {0x00, 0xFF, 0x03, static_cast<std::uint8_t>(name.size())};
    track.insert(track.end(), name.begin(), name.end());
    track.insert(track.end(),
                 {0x00, 0x90, 69, 100, 0x83, 0x60, 0x80, 69, 0, 0x00, 0xFF, 0x2F, 0x00});
    return fixtures::smf_of(track);
}

// A title that begins with "@T" loses those two characters, and what is left is converted like any
// other 8-bit text.
TEST(MusicTags, EightBitTagsComeInUtf8AndKaraokeTitlesWithoutTheirMark) {
    const struct {
        const char* what;
        std::vector<std::uint8_t> file;
        std::string title;
    } cases[] = {
        {"MIDI, Latin-1", midi_named("Caf\xE9"), "Caf\xC3\xA9"},
        {"MIDI, UTF-8", midi_named("Caf\xC3\xA9"), "Caf\xC3\xA9"},
        {"karaoke", midi_named("@TSing Along"), "Sing Along"},
        {"karaoke, Latin-1", midi_named("@T\xC0 la claire fontaine"),
         "\xC3\x80 la claire fontaine"},
        {"SPC, Latin-1 ID666",
         [] {
             auto f = fixtures::make_spc();
             const std::string t = "Ch\xE2teau";
             // The 32 bytes from 0x2E are zeroed before the shorter title is copied in, so the
             // title ends in NULs rather than in whatever bytes make_spc left there.
             std::fill(f.begin() + 0x2E, f.begin() + 0x2E + 32, 0);
             std::copy(t.begin(), t.end(), f.begin() + 0x2E);
             return f;
         }(),
         "Ch\xC3\xA2teau"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto stream = open(c.file);
        ASSERT_TRUE(stream);
        EXPECT_EQ(stream->tags().title, c.title);
    }
}

}  // namespace
