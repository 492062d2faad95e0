// midi_gen: writes iceow_2.mid, an original piece for the example media.
//
//   midi_gen <out.mid>
//
// "Iceow 2" is a short, loopable game-style tune in A minor, written for the FM
// player and its OP2 bank: few simultaneous notes (the chip has 18 voices, and the
// electric piano takes two per note), instruments that the bank voices well, and
// drums from the bank's real kit pieces (35-54, 57). Format 1: track 0 carries the
// title, tempo map and loop markers, one track per instrument follows.
//
// Instruments are picked by how the freedoom GENMIDI bank renders them, not by
// their General MIDI names: its "Lead 1 (square)" is heard an octave and a fifth
// above the written note and swells in too slowly for eighth notes, "String
// Ensemble 1" sounds an octave high, "Brass Section" is too slow for stabs and the
// finger bass has almost no fundamental. Alto Sax there is a clean square-like
// tone (odd harmonics) at the written pitch, so it takes the lead.
//
// Form, 22 bars of 4/4, about 48 s:
//   intro   bars 1-4   100 bpm  piano arpeggios, strings swell in, bass and hi-hat enter
//   A       bars 5-12  116 bpm  lead melody over the groove (loop start at bar 5)
//   B       bars 13-20 116 bpm  synth-brass stabs answer the lead; strings and brass re-seated
//   ending  bars 21-22          ritardando to 80 bpm, everything fades on A minor
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "smf.h"

namespace {

using namespace tavrel::media;

// General MIDI numbers used here.
constexpr int k_cc_volume = 7;
constexpr int k_cc_pan = 10;
constexpr int k_cc_expression = 11;
constexpr int k_pan_left = 28, k_pan_centre = 64, k_pan_right = 100;

constexpr int k_drum_channel = 9;
// Toms from high to low; the bank's floor toms sit below 40 Hz, where small
// speakers play nothing, so the fills stop at the low tom.
constexpr int k_kick = 36, k_snare = 38, k_closed_hat = 42, k_open_hat = 46, k_crash = 49,
              k_crash2 = 57, k_high_tom = 50, k_hi_mid_tom = 48, k_low_mid_tom = 47, k_low_tom = 45;

constexpr int k_last_bar = 22;

// One instrument: its track, channel, usual velocity and how much of each written
// length a note sounds (1.0 legato, less for detached playing).
struct Part {
    Track track;
    int channel;
    int velocity;
    double gate;

    Part(std::string_view name, int ch, int vel, double g)
        : track(name), channel(ch), velocity(vel), gate(g) {}

    int velocity_for(int accent) const { return std::clamp(velocity + accent * 16, 1, 127); }

    // Plays one note table per bar, starting at `first_bar`. Every table must fill
    // its bar exactly, which catches most slips in the score.
    void bars(int first_bar, std::initializer_list<std::string_view> tables) {
        int bar = first_bar;
        for (std::string_view table : tables) {
            Tick t = at(bar);
            for (const TableItem& item : parse_table(table)) {
                const Tick sounding = std::max<Tick>(1, std::lround(double(item.length) * gate));
                for (int key : item.keys)
                    track.note(t, sounding, channel, key, velocity_for(item.accent));
                t += item.length;
            }
            if (t != at(bar + 1))
                throw ScoreError(track_error(bar, "does not fill its bar: " + std::string(table)));
            ++bar;
        }
    }

    // Settings every pass must start from: sent at the start and again at the loop
    // start, so that a loop sounds the same as the first pass.
    void setup(Tick t, int program, int volume, int pan, int expression) {
        if (program >= 0) track.program(t, channel, program);
        track.control(t, channel, k_cc_volume, volume);
        track.control(t, channel, k_cc_pan, pan);
        track.control(t, channel, k_cc_expression, expression);
    }

    std::string track_error(int bar, const std::string& what) const {
        return "channel " + std::to_string(channel + 1) + ", bar " + std::to_string(bar) + " " +
               what;
    }
};

// Drum grid: 16 steps of a sixteenth each; X accent, x normal, o soft, . rest.
void drum_bar(Part& drums, int bar, int key, std::string_view steps) {
    if (steps.size() != 16) throw ScoreError(drums.track_error(bar, "drum grid is not 16 steps"));
    for (int i = 0; i < 16; ++i) {
        int velocity = 0;
        switch (steps[std::size_t(i)]) {
            case 'X':
                velocity = 118;
                break;
            case 'x':
                velocity = 96;
                break;
            case 'o':
                velocity = 62;
                break;
            case '.':
                continue;
            default:
                throw ScoreError(drums.track_error(bar, "bad drum step"));
        }
        drums.track.note(at(bar, 0, i), k_ppqn / 8, k_drum_channel, key, velocity);
    }
}

// Turns "A3 E4 A4" into eighth notes, for the piano's arpeggios.
std::string eighths(std::string_view keys) {
    std::string out;
    std::size_t pos = 0;
    while (pos < keys.size()) {
        const std::size_t end = std::min(keys.find(' ', pos), keys.size());
        if (end > pos) out.append(keys.substr(pos, end - pos)).append("/8 ");
        pos = end + 1;
    }
    return out;
}

// The harmony, one chord per bar (bar 21 is two chords, F then E).
const char* const k_chords[k_last_bar] = {
    "Am",  "F",   "C",  "G",                        // intro
    "Am",  "F",   "C",  "G",  "Am", "F", "G", "E",  // A
    "F",   "G",   "Em", "Am", "Dm", "F", "E", "E",  // B
    "F/E", "Am!",                                   // ending
};

struct Voicing {
    const char* arpeggio;  // piano, eight eighths
    const char* pad;       // strings, one bar
    const char* bass;      // bass, one bar
};
const std::map<std::string_view, Voicing> k_voicings = {
    {"Am", {"A3 E4 A4 C5 E5 C5 A4 E4", "A3+C4+E4/1", "A2/4. A2/8 r/8 A2/8 E3/8 A3/8"}},
    {"F", {"F3 C4 F4 A4 C5 A4 F4 C4", "A3+C4+F4/1", "F2/4. F2/8 r/8 F2/8 C3/8 F3/8"}},
    {"C", {"G3 C4 E4 G4 C5 G4 E4 C4", "G3+C4+E4/1", "C2/4. C2/8 r/8 C2/8 G2/8 C3/8"}},
    {"G", {"G3 D4 G4 B4 D5 B4 G4 D4", "G3+B3+D4/1", "G2/4. G2/8 r/8 G2/8 D3/8 G3/8"}},
    {"E", {"E3 B3 E4 G#4 B4 G#4 E4 B3", "G#3+B3+E4/1", "E2/4. E2/8 r/8 E2/8 B2/8 E3/8"}},
    {"Em", {"E3 B3 E4 G4 B4 G4 E4 B3", "G3+B3+E4/1", "E2/4. E2/8 r/8 E2/8 B2/8 E3/8"}},
    {"Dm", {"D3 A3 D4 F4 A4 F4 D4 A3", "A3+D4+F4/1", "D2/4. D2/8 r/8 D2/8 A2/8 D3/8"}},
    {"F/E",
     {"F3 C4 F4 A4 E3 B3 E4 G#4", "A3+C4+F4/2 G#3+B3+E4/2", "F2/4 F2/8 C3/8 E2/4 E2/8 B2/8"}},
};

std::vector<std::uint8_t> compose() {
    Track conductor("iceow_2");
    Part lead("Lead", 0, 100, 0.92);
    Part piano("Electric piano", 1, 74, 0.9);
    Part strings("Strings", 2, 80, 0.98);
    Part brass("Brass", 3, 104, 0.7);
    Part bass("Bass", 4, 96, 0.8);
    Part drums("Drums", k_drum_channel, 100, 1.0);

    // Conductor: title, metre, key, tempo map and loop region.
    conductor.text(0, 0x01, "Iceow 2 - an original tune for the Tavrel test window");
    conductor.meta(0, 0x58, {4, 2, 24, 8});  // 4/4
    conductor.meta(0, 0x59, {0, 1});         // A minor
    conductor.tempo_bpm(0, 100);
    conductor.text(at(5), 0x06, "loopStart");
    conductor.tempo_bpm(at(5), 116);
    conductor.tempo_bpm(at(21), 108);  // ritardando through the ending
    conductor.tempo_bpm(at(21, 2), 100);
    conductor.tempo_bpm(at(22), 90);
    conductor.tempo_bpm(at(22, 2), 80);
    conductor.text(at(k_last_bar + 1), 0x06, "loopEnd");

    // Mix: piano on the left, strings on the right, the rest in the middle. Levels
    // come from rendering each part alone through the bank: the lead about 3 dB over
    // any one accompanying part, piano and strings about equal in the intro so that
    // both sides sound from the first bar, and the whole about as loud as the
    // window's other piece. Resent at the loop start.
    for (Tick t : {at(1), at(5)}) {
        const bool intro = t == at(1);
        lead.setup(t, 65, 82, k_pan_centre, 110);                   // Alto Sax
        piano.setup(t, 4, 96, k_pan_left, intro ? 124 : 110);       // Electric Piano 1
        strings.setup(t, 49, 124, k_pan_right, intro ? 104 : 110);  // String Ensemble 2
        brass.setup(t, 62, 71, k_pan_centre, 110);                  // SynthBrass 1
        bass.setup(t, 35, 70, k_pan_centre, 120);                   // Fretless Bass
        drums.setup(t, -1, 104, k_pan_centre, 115);
    }

    // Piano arpeggios and string pads follow the chord table; the bass enters in bar 3.
    for (int bar = 1; bar <= k_last_bar; ++bar) {
        const std::string_view chord = k_chords[bar - 1];
        if (chord == "Am!") continue;  // the final bar is written out below
        const Voicing& v = k_voicings.at(chord);
        piano.bars(bar, {eighths(v.arpeggio)});
        strings.bars(bar, {v.pad});
        if (bar >= 5) bass.bars(bar, {v.bass});
    }
    bass.bars(3, {"C2/2. G2/4", "G2/2. D2/8 G2/8"});

    // Intro: the strings swell over four bars.
    strings.track.ramp(at(1), at(4, 3), strings.channel, k_cc_expression, 104, 122, k_ppqn / 2);

    // A: the melody.
    lead.bars(5, {
                     "A4/8! C5/8 E5/4 D5/8 C5/8 D5/4",
                     "C5/4.! A4/8 F4/4 A4/4",
                     "G4/8! C5/8 E5/4 G5/8 F5/8 E5/4",
                     "D5/2! B4/4 G4/4",
                     "A4/8! C5/8 E5/4 A5/8 G5/8 E5/4",
                     "F5/4.! E5/8 C5/4 A4/4",
                     "B4/8! D5/8 G5/4 F5/8 E5/8 D5/4",
                     "E5/2! r/2",
                 });
    // B: the lead sings higher and leaves room for the brass at the ends of phrases.
    lead.bars(13, {
                      "A5/4! G5/8 F5/8 E5/4 C5/4",
                      "D5/4.! E5/8 F5/4 D5/4",
                      "E5/4! G5/8 B5/8 A5/4 G5/4",
                      "A5/2.! r/4",
                      "F5/4! E5/8 D5/8 C5/4 D5/4",
                      "C5/4.! A4/8 C5/4 F5/4",
                      "E5/4! D5/8 C5/8 B4/4 G#4/4",
                      "B4/2.! r/4",
                  });
    lead.bars(21, {"C5/4! A4/4 B4/4 G#4/4", "A4/2.! r/4"});

    // Brass: a pickup into B, stabs on 1, the "and" of 2 and 4, rising fills where
    // the lead rests, and the last chords of the ending.
    brass.bars(12, {"r/2 G#3+B3/8? B3+E4/8 E4+G#4/4!"});
    brass.bars(13, {
                       "C4+F4/8! r/4 C4+F4/8 r/4 C4+F4/4",
                       "D4+G4/8! r/4 D4+G4/8 r/4 D4+G4/4",
                       "B3+E4/8! r/4 B3+E4/8 r/4 B3+E4/4",
                       "C4+E4/8! r/4 C4+E4/8 r/8 E4+A4/8 G4+B4/8 A4+C5/8!",
                       "D4+F4/8! r/4 D4+F4/8 r/4 D4+F4/4",
                       "C4+F4/8! r/4 C4+F4/8 r/4 C4+F4/4",
                       "B3+E4/8! r/4 B3+E4/8 r/4 B3+G#4/4",
                       "B3+E4/8! r/4 B3+E4/8 r/8 B3+E4/8 D4+G#4/8 E4+B4/8!",
                       "C4+F4/2 B3+E4/2",
                   });
    brass.track.ramp(at(12, 2), at(13), brass.channel, k_cc_expression, 70, 120, k_ppqn / 4);
    brass.track.control(at(13), brass.channel, k_cc_expression, 110);

    // B re-seats the band: brass to the right, strings to the middle, piano softer.
    brass.track.control(at(13), brass.channel, k_cc_pan, k_pan_right);
    strings.track.control(at(13), strings.channel, k_cc_pan, k_pan_centre);
    piano.track.control(at(13), piano.channel, k_cc_volume, 84);
    // Strings crescendo into the top of the phrase (bar 16), then settle.
    strings.track.ramp(at(15), at(16), strings.channel, k_cc_expression, 90, 127, k_ppqn / 2);
    strings.track.control(at(17), strings.channel, k_cc_expression, 100);
    // The lead's held B4 in bar 20 grows towards the turnaround.
    lead.track.ramp(at(20), at(20, 3), lead.channel, k_cc_expression, 80, 120, k_ppqn / 4);
    lead.track.control(at(21), lead.channel, k_cc_expression, 105);

    // Ending: the last chord, with the piano drifting across and everything fading.
    piano.bars(22, {"A3/8 E4/8 A4/8 C5/8 E5/2"});
    strings.bars(22, {"A3+C4+E4/2. r/4"});
    bass.bars(22, {"A1/2.! r/4"});
    piano.track.control(at(21, 2), piano.channel, k_cc_pan, k_pan_centre);
    piano.track.control(at(22), piano.channel, k_cc_pan, k_pan_right);
    for (Part* p : {&lead, &piano, &strings, &brass})
        p->track.ramp(at(22), at(22, 3), p->channel, k_cc_expression, 105, 45, k_ppqn / 4);

    // Drums: hi-hat enters in bar 3 with a pickup fill in bar 4; the groove runs
    // through A and B with fills in bars 12 and 20.
    drum_bar(drums, 3, k_kick, "X...............");
    drum_bar(drums, 3, k_closed_hat, "o.o.o.o.o.o.o.o.");
    drum_bar(drums, 4, k_closed_hat, "o.o.o.o.o.o.....");
    drum_bar(drums, 4, k_snare, "............o.xX");
    for (int bar = 5; bar <= 20; ++bar) {
        const bool fill = bar == 12 || bar == 20;
        const bool fourth = bar % 4 == 0;
        drum_bar(drums, bar, k_kick, fill ? "X.....x........." : "X.....x.x.......");
        drum_bar(drums, bar, k_snare,
                 fill ? "....X..........X" : (bar >= 13 ? "....X......o..X." : "....X.......X..."));
        if (fill) {
            drum_bar(drums, bar, k_closed_hat, "x.o.x.o.........");
            drum_bar(drums, bar, k_high_tom, "........X.x.....");
            drum_bar(drums, bar, k_hi_mid_tom, "............x...");
            drum_bar(drums, bar, k_low_mid_tom, ".............x..");
            drum_bar(drums, bar, k_low_tom, "..............x.");
        } else {
            drum_bar(drums, bar, k_closed_hat, fourth ? "x.o.x.o.x.o.x..." : "x.o.x.o.x.o.x.o.");
            if (fourth) drum_bar(drums, bar, k_open_hat, "..............x.");
        }
    }
    drum_bar(drums, 5, k_crash, "X...............");
    drum_bar(drums, 9, k_crash2, "x...............");
    drum_bar(drums, 13, k_crash, "X...............");
    drum_bar(drums, 17, k_crash2, "x...............");
    drum_bar(drums, 21, k_kick, "X.......X.......");
    drum_bar(drums, 21, k_snare, "....x.......x.xX");
    drum_bar(drums, 21, k_closed_hat, "x.o.x.o.x.o.x...");
    drum_bar(drums, 22, k_kick, "X...............");
    drum_bar(drums, 22, k_crash, "X...............");

    return smf_file(
        {conductor, lead.track, piano.track, strings.track, brass.track, bass.track, drums.track});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: midi_gen <out.mid>\n";
        return 2;
    }
    std::vector<std::uint8_t> file;
    try {
        file = compose();
    } catch (const ScoreError& e) {
        std::cerr << "midi_gen: error in the score: " << e.what() << '\n';
        return 1;
    }
    const std::filesystem::path out_path = argv[1];
    std::filesystem::path tmp_path = out_path;
    tmp_path += ".tmp";
    {
        std::ofstream out(tmp_path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
        out.close();
        if (!out) {
            std::cerr << "midi_gen: cannot write " << tmp_path << '\n';
            return 1;
        }
    }
    std::error_code ec;
    std::filesystem::rename(tmp_path, out_path, ec);
    if (ec) {
        std::cerr << "midi_gen: cannot rename " << tmp_path << ": " << ec.message() << '\n';
        return 1;
    }
    return 0;
}
