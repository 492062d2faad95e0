// iceow_2.mid: the structure we wrote it to have, read back independently.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "media_paths.h"
#include "smf_reader.h"

namespace media_test {
namespace {

constexpr int k_drums = 9;

// The General MIDI program each melodic channel is meant to play.
const std::map<int, int> k_programs = {
    {0, 65},  // Alto Sax, the lead
    {1, 4},   // Electric Piano 1
    {2, 49},  // String Ensemble 2
    {3, 62},  // SynthBrass 1
    {4, 35},  // Fretless Bass
};

class IceowMidi : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const std::vector<std::uint8_t> bytes = read_bytes(media_path("iceow_2.mid"));
        ASSERT_FALSE(bytes.empty()) << "iceow_2.mid is missing or empty";
        ASSERT_NO_THROW(s_file = read_midi(bytes));
        s_bank = read_bytes(media_path("Wolfinstein.zbnk"));
        ASSERT_EQ(s_bank.size(), 11908u);
    }

    static std::vector<MidiEvent> channel_events() {
        std::vector<MidiEvent> out;
        for (const MidiEvent& e : s_file.merged())
            if (e.status < 0xF0) out.push_back(e);
        return out;
    }

    // OP2 record fields of the bank the piece is played with.
    static int bank_flags(int record) {
        return s_bank[8 + 36 * std::size_t(record)] | s_bank[9 + 36 * std::size_t(record)] << 8;
    }
    static int bank_fixed_note(int record) { return s_bank[11 + 36 * std::size_t(record)]; }
    static std::string bank_name(int record) {
        const char* p = reinterpret_cast<const char*>(s_bank.data() + 6308 + 32 * record);
        return std::string(p, strnlen(p, 32));
    }

    static MidiFile s_file;
    static std::vector<std::uint8_t> s_bank;
};
MidiFile IceowMidi::s_file;
std::vector<std::uint8_t> IceowMidi::s_bank;

TEST_F(IceowMidi, ConductorTrackThenOneTrackPerInstrument) {
    EXPECT_EQ(s_file.format, 1);
    ASSERT_EQ(s_file.tracks.size(), 7u);
    EXPECT_EQ(s_file.tracks[0].name, "iceow_2");

    std::set<int> channels;
    for (std::size_t t = 0; t < s_file.tracks.size(); ++t) {
        std::set<int> used;
        for (const MidiEvent& e : s_file.tracks[t].events)
            if (e.status < 0xF0) used.insert(e.channel());
        EXPECT_FALSE(s_file.tracks[t].name.empty()) << "track " << t << " has no name";
        if (t == 0) {
            EXPECT_TRUE(used.empty()) << "the conductor track carries channel events";
        } else {
            ASSERT_EQ(used.size(), 1u) << "track " << t << " mixes channels";
            EXPECT_TRUE(channels.insert(*used.begin()).second) << "channel shared by two tracks";
        }
    }
    EXPECT_EQ(channels, (std::set<int>{0, 1, 2, 3, 4, k_drums}));
}

TEST_F(IceowMidi, EachChannelPlaysItsIntendedInstrument) {
    std::map<int, std::set<int>> programs;
    for (const MidiEvent& e : channel_events())
        if (e.kind() == 0xC0) programs[e.channel()].insert(e.data[0]);
    EXPECT_EQ(programs.count(k_drums), 0u) << "program change on the drum channel";
    for (const auto& [channel, program] : k_programs)
        EXPECT_EQ(programs[channel], std::set<int>{program}) << "channel " << channel + 1;

    // Every melodic channel and the drums actually play notes.
    std::set<int> sounding;
    for (const MidiEvent& e : channel_events())
        if (e.is_note_on()) sounding.insert(e.channel());
    EXPECT_EQ(sounding, (std::set<int>{0, 1, 2, 3, 4, k_drums}));
}

TEST_F(IceowMidi, LastsAboutFortyEightSecondsWithATempoMap) {
    std::set<std::uint32_t> tempos;
    int changes = 0;
    for (const MidiEvent& e : s_file.merged())
        if (e.is_meta(0x51)) {
            ASSERT_EQ(e.data.size(), 3u);
            tempos.insert(std::uint32_t(e.data[0] << 16 | e.data[1] << 8 | e.data[2]));
            ++changes;
        }
    EXPECT_GE(tempos.size(), 2u) << "no tempo change";
    EXPECT_GE(changes, 2);

    const double length = s_file.seconds_at(s_file.end_tick());
    EXPECT_GE(length, 30.0);
    EXPECT_LE(length, 60.0);
    EXPECT_NEAR(length, 47.85, 0.5);

    // The music fills the length: notes start within the first second and the last
    // one ends within two seconds of the end.
    std::int64_t first_on = -1, last_off = 0;
    for (const MidiEvent& e : channel_events()) {
        if (e.is_note_on() && first_on < 0) first_on = e.tick;
        if (e.is_note_off()) last_off = e.tick;
    }
    EXPECT_LT(s_file.seconds_at(first_on), 1.0);
    EXPECT_GT(s_file.seconds_at(last_off), length - 2.0);
}

TEST_F(IceowMidi, VolumePanAndExpressionShapeTheMix) {
    std::map<int, std::map<int, std::set<int>>> values;  // channel -> controller -> values
    std::map<int, int> expression_changes;
    for (const MidiEvent& e : channel_events())
        if (e.kind() == 0xB0) {
            values[e.channel()][e.data[0]].insert(e.data[1]);
            if (e.data[0] == 11) ++expression_changes[e.channel()];
        }

    for (int channel : {0, 1, 2, 3, 4, k_drums})
        for (int cc : {7, 10, 11})
            EXPECT_FALSE(values[channel][cc].empty())
                << "channel " << channel + 1 << " never sets CC" << cc;

    // Instruments are placed apart: something on the left and something on the right.
    bool left = false, right = false;
    for (auto& [channel, ccs] : values)
        for (int pan : ccs[10]) left |= pan<48, right |= pan> 80;
    EXPECT_TRUE(left && right) << "everything sits in the middle";

    // Expression moves during notes (swells and fades) on several channels, and the
    // volume of at least one channel changes between sections.
    int swelling = 0;
    for (auto& [channel, count] : expression_changes)
        if (values[channel][11].size() >= 4 && count >= 8) ++swelling;
    EXPECT_GE(swelling, 3);
    int rebalanced = 0;
    for (auto& [channel, ccs] : values) rebalanced += ccs[7].size() >= 2;
    EXPECT_GE(rebalanced, 1);
}

TEST_F(IceowMidi, NotesArePairedAndDrumsUseRealKitPieces) {
    std::map<std::pair<int, int>, int> held;
    for (const MidiEvent& e : channel_events()) {
        const auto key = std::make_pair(e.channel(), int(e.data.size() > 0 ? e.data[0] : 0));
        if (e.is_note_on()) {
            EXPECT_EQ(held[key]++, 0)
                << "key " << key.second << " struck again while held, channel " << key.first + 1
                << ", tick " << e.tick;
            if (e.channel() == k_drums) {
                const int note = e.data[0];
                ASSERT_GE(note, 35) << "drum note without an instrument in the bank";
                ASSERT_LE(note, 81) << "drum note without an instrument in the bank";
                const int record = 128 + note - 35;
                EXPECT_NE(bank_name(record), "Null Instrument") << "silent drum " << note;
                // A fixed pitch below key 20 sounds under 25 Hz on the chip: not heard.
                EXPECT_TRUE(bank_flags(record) & 1) << "drum " << note;
                EXPECT_GE(bank_fixed_note(record), 20) << "inaudible drum " << note;
            }
        } else if (e.is_note_off()) {
            EXPECT_EQ(held[key]--, 1) << "note-off without a note, channel " << key.first + 1;
        }
    }
    for (const auto& [key, count] : held)
        EXPECT_EQ(count, 0) << "key " << key.second << " left hanging on channel " << key.first + 1;
}

TEST_F(IceowMidi, NeverNeedsMoreThanTheChipsEighteenVoices) {
    // Double-voice instruments of the bank take two chip channels per note.
    std::map<int, int> program{{k_drums, -1}};
    int voices = 0, most = 0;
    std::map<std::pair<int, int>, int> cost;
    for (const MidiEvent& e : channel_events()) {
        if (e.kind() == 0xC0) program[e.channel()] = e.data[0];
        if (e.is_note_on()) {
            const int record = e.channel() == k_drums ? 128 + e.data[0] - 35 : program[e.channel()];
            const int need = (bank_flags(record) & 4) ? 2 : 1;
            cost[{e.channel(), e.data[0]}] = need;
            voices += need;
            most = std::max(most, voices);
        } else if (e.is_note_off()) {
            voices -= cost[{e.channel(), e.data[0]}];
        }
    }
    EXPECT_LE(most, 18);
    EXPECT_GE(most, 6) << "the arrangement is thinner than intended";
}

TEST_F(IceowMidi, LoopMarkersFrameARegionThatRepeatsCleanly) {
    std::int64_t start = -1, end = -1;
    for (const MidiEvent& e : s_file.tracks[0].events)
        if (e.is_meta(0x06)) {
            const std::string text(e.data.begin(), e.data.end());
            if (text == "loopStart") start = e.tick;
            if (text == "loopEnd") end = e.tick;
        }
    ASSERT_GE(start, 0) << "no loopStart marker";
    ASSERT_GT(end, start) << "no loopEnd marker after loopStart";
    EXPECT_LE(end, s_file.end_tick());
    EXPECT_GE(s_file.seconds_at(end) - s_file.seconds_at(start), 20.0);

    // A player jumping back to the loop start finds the tempo and every channel's
    // set-up there, so each pass sounds like the first one after the intro.
    bool tempo_at_start = false;
    std::map<int, std::set<int>> setup;  // channel -> controllers (and 0x100 = program)
    for (const MidiEvent& e : s_file.merged()) {
        if (e.tick != start) continue;
        if (e.is_meta(0x51)) tempo_at_start = true;
        if (e.kind() == 0xB0 && e.status < 0xF0) setup[e.channel()].insert(e.data[0]);
        if (e.kind() == 0xC0 && e.status < 0xF0) setup[e.channel()].insert(0x100);
    }
    EXPECT_TRUE(tempo_at_start);
    for (int channel : {0, 1, 2, 3, 4, k_drums}) {
        const std::set<int>& got = setup[channel];
        for (int cc : {7, 10, 11})
            EXPECT_TRUE(got.count(cc)) << "channel " << channel + 1 << " CC" << cc;
        if (channel != k_drums) {
            EXPECT_TRUE(got.count(0x100)) << "channel " << channel + 1;
        }
    }

    // No note is held across either loop point, where it would be cut off.
    std::map<std::pair<int, int>, std::int64_t> on_at;
    for (const MidiEvent& e : channel_events()) {
        if (e.is_note_on()) on_at[{e.channel(), e.data[0]}] = e.tick;
        if (!e.is_note_off()) continue;
        const std::int64_t on = on_at[{e.channel(), e.data[0]}];
        for (std::int64_t point : {start, end})
            EXPECT_FALSE(on < point && e.tick > point)
                << "note " << int(e.data[0]) << " on channel " << e.channel() + 1
                << " crosses a loop point";
    }
}

}  // namespace
}  // namespace media_test
