#include "song.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <sstream>
#include <stdexcept>

namespace spcgen {

double note_frequency(int midi) { return 440.0 * std::pow(2.0, (midi - 69) / 12.0); }

int parse_note(const std::string& name) {
    static const std::map<char, int> k_letters = {{'C', 0}, {'D', 2}, {'E', 4}, {'F', 5},
                                                  {'G', 7}, {'A', 9}, {'B', 11}};
    if (name.size() < 2) throw std::invalid_argument("bad note: " + name);
    const auto it = k_letters.find(name[0]);
    if (it == k_letters.end()) throw std::invalid_argument("bad note: " + name);
    int pc = it->second;
    size_t pos = 1;
    if (name[pos] == '#') {
        ++pc;
        ++pos;
    } else if (name[pos] == 'b') {
        --pc;
        ++pos;
    }
    if (pos + 1 != name.size() || name[pos] < '0' || name[pos] > '8')
        throw std::invalid_argument("bad note: " + name);
    return 12 * (name[pos] - '0' + 1) + pc;
}

namespace {

constexpr int k_rows_per_bar = 16;
constexpr int k_bars = 16;
constexpr double k_pi = 3.14159265358979323846;

// DSP voices.
enum : int { v_lead, v_bass, v_arp, v_pad, v_kick, v_snare, v_hat, v_echo };
// Instruments.
enum : int { i_lead, i_bass, i_arp, i_pad, i_kick, i_snare, i_hat_closed, i_hat_open };

// --- Score. One token per 16th-note row: a note name starts a note, "." holds the
// previous state, "-" releases. Drum rows: a letter strikes, "." rests. ---

// E minor; the bridge (bars 9-12) moves through C and A minor, B7 pulls each phrase home.
const char* const k_lead[k_bars] = {
    "E5 . . - B4 . - - E5 . F#5 . G5 . . -",    // 1  Em
    "F#5 . E5 . D#5 . . - E5 . . . . . - -",    // 2  Em
    "G5 . . - E5 . - - G5 . A5 . B5 . . -",     // 3  C
    "A5 . G5 . F#5 . . - D#5 . . . F#5 . . -",  // 4  B7
    "E5 . . - B4 . - - E5 . F#5 . G5 . . -",    // 5  Em
    "B5 . A#5 . B5 . . - G5 . E5 . . . - -",    // 6  Em
    "C6 . . - B5 . A5 . E5 . . - A5 . C6 .",    // 7  Am
    "B5 . . . . . - - A5 . F#5 . D#5 . B4 .",   // 8  B7
    "E5 . G5 . C6 . . . B5 . G5 . E5 . . -",    // 9  C
    "F#5 . G5 . A5 . G5 . E5 . . . - - - -",    // 10 C
    "A5 . C6 . E6 . . . D6 . C6 . A5 . . -",    // 11 Am
    "B5 . . . A5 . . . F#5 . . . D#5 . . -",    // 12 B7
    "E5 . . - B4 . - - E5 . F#5 . G5 . . -",    // 13 Em
    "A5 . G5 . E5 . . - G5 . . . - - - -",      // 14 C
    "A5 . C6 . E6 . . - D#6 . . . B5 . . .",    // 15 Am B7
    "E6 . . . . . . . . . . - - - - -",         // 16 Em
};

// A syncopated 3+3+3+3+2+2 figure with chromatic steps into the next chord.
const char* const k_bass[k_bars] = {
    "E2 . - E2 . - G2 . - E2 . - A#2 . B2 -",    // 1
    "E2 . - E2 . - G2 . - A2 . - A#2 . B2 -",    // 2
    "C2 . - C2 . - E2 . - G2 . - C3 . A#2 -",    // 3
    "B1 . - B1 . - D#2 . - F#2 . - A2 . D#2 -",  // 4
    "E2 . - E2 . - G2 . - E2 . - A#2 . B2 -",    // 5
    "E2 . - E2 . - G2 . - A2 . - A#2 . B2 -",    // 6
    "A1 . - A1 . - C2 . - E2 . - A2 . A#1 -",    // 7
    "B1 . - B1 . - D#2 . - F#2 . - A2 . D#2 -",  // 8
    "C2 . - C2 . - E2 . - G2 . - C3 . G2 -",     // 9
    "C2 . - C2 . - E2 . - G2 . - B1 . G#1 -",    // 10
    "A1 . - A1 . - C2 . - E2 . - A2 . A#1 -",    // 11
    "B1 . - B1 . - D#2 . - F#2 . - A2 . D#2 -",  // 12
    "E2 . - E2 . - G2 . - E2 . - A#2 . B2 -",    // 13
    "C2 . - C2 . - E2 . - G2 . - C3 . G#1 -",    // 14
    "A1 . - A1 . - C2 . B1 . - D#2 . - F#2 -",   // 15
    "E2 . - E2 . - G2 . - E2 . - B1 . D#2 -",    // 16
};

// Chord per half bar, for the arpeggio and the pad.
const char* const k_chords[k_bars] = {
    "Em Em", "Em Em", "C C",   "B7 B7", "Em Em", "Em Em", "Am Am", "B7 B7",
    "C C",   "C C",   "Am Am", "B7 B7", "Em Em", "C C",   "Am B7", "Em Em",
};

struct DrumBar {
    const char* kick;
    const char* snare;
    const char* hat;
};
const DrumBar k_groove = {"x . . . . . . . x . x . . . . .",  //
                          ". . . . x . . . . . . . x . . .",  //
                          "H . h . H . h . H . h . H . o ."};
const DrumBar k_fill = {"x . . . . . . . x . x . . . . .",  //
                        ". . . . x . . . . . . . x x x x",  //
                        "H . h . H . h . H . h . . . . ."};
const DrumBar k_turn = {"x . . . . . . . x . . . x . . .",  //
                        ". . . . x . . . . . x . x . x x",  //
                        "H . h . H . h . H . . . . . . ."};

// Half-time feel for the bridge: the snare only on beat 3.
const DrumBar k_half = {"x . . . . . . . . . x . . . . .",  //
                        ". . . . . . . . x . . . . . . .",  //
                        "H . h . H . h . H . h . H . h ."};

const DrumBar& drum_bar(int bar) {
    if (bar == 15) return k_turn;
    if (bar % 4 == 3) return k_fill;
    if (bar >= 8 && bar < 12) return k_half;
    return k_groove;
}

// Chord tones from the root, root placed between G3 and F#4.
std::vector<int> chord_tones(const std::string& name) {
    const std::string root_name = name.substr(0, name[1] == '#' || name[1] == 'b' ? 2 : 1);
    int root = parse_note(root_name + "4");
    while (root > parse_note("F#4")) root -= 12;
    while (root < parse_note("G3")) root += 12;
    const std::string quality = name.substr(root_name.size());
    if (quality == "m") return {root, root + 3, root + 7, root + 12};
    if (quality == "7") return {root, root + 4, root + 7, root + 10};
    if (quality.empty()) return {root, root + 4, root + 7, root + 12};
    throw std::invalid_argument("bad chord: " + name);
}

std::vector<std::string> split(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string t; in >> t;) out.push_back(t);
    return out;
}

struct Volume {
    int l, r;
};

std::vector<Step> parse_melody(const char* const bars[], int instrument, Volume vol) {
    std::vector<Step> steps;
    for (int b = 0; b < k_bars; ++b) {
        const auto tokens = split(bars[b]);
        if (tokens.size() != k_rows_per_bar)
            throw std::logic_error("bar " + std::to_string(b + 1) + " has " +
                                   std::to_string(tokens.size()) + " rows");
        for (const std::string& t : tokens) {
            Step s;
            if (t == "-") {
                s.kind = Step::release;
            } else if (t != ".") {
                s = {Step::note, parse_note(t), instrument, vol.l, vol.r};
            }
            steps.push_back(s);
        }
    }
    return steps;
}

std::vector<Step> drum_track(const char* DrumBar::*part,
                             const std::map<char, std::pair<int, Volume>>& hits) {
    std::vector<Step> steps;
    for (int b = 0; b < k_bars; ++b) {
        const auto tokens = split(drum_bar(b).*part);
        if (tokens.size() != k_rows_per_bar) throw std::logic_error("bad drum bar");
        for (const std::string& t : tokens) {
            Step s;
            if (t != ".") {
                const auto& [inst, vol] = hits.at(t[0]);
                s = {Step::note, 0, inst, vol.l, vol.r};
            }
            steps.push_back(s);
        }
    }
    return steps;
}

// Arpeggio: silent in the first phrase, 8ths in the second, 16ths from the bridge on; it
// stops before the loop point so the next pass starts from the same state.
std::vector<Step> arp_track() {
    static const int k_pattern[8] = {0, 1, 2, 3, 2, 1, 0, 2};
    const Volume vol = {0x20, 0x10};
    std::vector<Step> steps(k_bars * k_rows_per_bar);
    for (int b = 4; b < k_bars; ++b) {
        const auto chords = split(k_chords[b]);
        for (int r = 0; r < k_rows_per_bar; ++r) {
            Step& s = steps[b * k_rows_per_bar + r];
            if (b < 8 && r % 2 == 1) continue;
            if (b == k_bars - 1 && r >= 12) {
                if (r == 12) s.kind = Step::release;
                continue;
            }
            const auto tones = chord_tones(chords[r / 8]);
            s = {Step::note, tones[k_pattern[r % 8]], i_arp, vol.l, vol.r};
        }
    }
    return steps;
}

// Pad: the chord's third held through the bridge and the last phrase, an octave under the
// arpeggio's top.
std::vector<Step> pad_track() {
    const Volume vol = {0x14, 0x20};
    std::vector<Step> steps(k_bars * k_rows_per_bar);
    std::string last;
    for (int b = 8; b < k_bars; ++b) {
        const auto chords = split(k_chords[b]);
        for (int half = 0; half < 2; ++half) {
            if (chords[half] == last) continue;
            last = chords[half];
            steps[b * k_rows_per_bar + half * 8] = {Step::note, chord_tones(last)[1], i_pad, vol.l,
                                                    vol.r};
        }
    }
    steps[(k_bars - 1) * k_rows_per_bar + 8].kind = Step::release;
    return steps;
}

// A quieter copy of the lead three rows (a dotted eighth) later, panned right: an echo
// without the DSP's echo unit.
std::vector<Step> echo_track(const std::vector<Step>& lead) {
    constexpr int k_delay = 3;
    const int n = static_cast<int>(lead.size());
    std::vector<Step> steps(n);
    for (int r = 0; r < n; ++r) {
        steps[r] = lead[(r - k_delay + n) % n];
        if (steps[r].kind == Step::note) {
            steps[r].vol_l = 0x08;
            steps[r].vol_r = 0x16;
        }
    }
    return steps;
}

// --- Waveforms ---

std::vector<int> periodic(int len, double peak, const std::vector<double>& harmonics) {
    std::vector<double> w(len, 0.0);
    for (int i = 0; i < len; ++i)
        for (size_t h = 0; h < harmonics.size(); ++h)
            w[i] += harmonics[h] * std::sin(2 * k_pi * (h + 1) * i / len);
    double max = 0;
    for (double v : w) max = std::max(max, std::abs(v));
    std::vector<int> out(len);
    for (int i = 0; i < len; ++i) out[i] = static_cast<int>(std::lround(w[i] / max * peak));
    return out;
}

// Deterministic white noise in -1..1.
struct Lcg {
    uint32_t state = 0x5EC12E7u;
    double next() {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / (1 << 23) - 1.0;
    }
};

std::vector<SampleDef> make_samples() {
    std::vector<SampleDef> s;
    // 25% pulse, DC-free and exactly representable at BRR range 11: 8 x 6144, 24 x -2048.
    std::vector<int> pulse(32, -2048);
    for (int i = 0; i < 8; ++i) pulse[i] = 6144;
    s.push_back({"pulse", pulse, true, 32});
    // Band-limited saw (six harmonics): a round bass.
    s.push_back(
        {"bass", periodic(32, 8000, {1, 1 / 2.0, 1 / 3.0, 1 / 4.0, 1 / 5.0, 1 / 6.0}), true, 32});
    std::vector<int> square(32, -7168);
    for (int i = 0; i < 16; ++i) square[i] = 7168;
    s.push_back({"square", square, true, 32});
    s.push_back({"soft", periodic(32, 7000, {1, 0.3, 0.15}), true, 32});

    // Kick: a sine falling from ~155 Hz to 45 Hz with a fast decay, 160 ms at 32 kHz.
    std::vector<int> kick(5120);
    double phase = 0;
    for (size_t i = 0; i < kick.size(); ++i) {
        const double t = i / 32000.0;
        const double f = 45 + 110 * std::exp(-t / 0.03);
        phase += 2 * k_pi * f / 32000.0;
        kick[i] = static_cast<int>(std::lround(13000 * std::exp(-t / 0.05) * std::sin(phase)));
    }
    s.push_back({"kick", kick, false, 0});

    // Snare: noise plus a 185 Hz body, 100 ms so it has ended before the next row.
    std::vector<int> snare(3200);
    Lcg lcg;
    for (size_t i = 0; i < snare.size(); ++i) {
        const double t = i / 32000.0;
        const double fade = i + 160 > snare.size() ? (snare.size() - i) / 160.0 : 1.0;
        const double v = 8000 * std::exp(-t / 0.028) * lcg.next() +
                         5000 * std::exp(-t / 0.035) * std::sin(2 * k_pi * 185 * t);
        snare[i] = static_cast<int>(std::lround(v * fade));
    }
    s.push_back({"snare", snare, false, 0});

    // The noise voice still reads a sample: an endless silent loop keeps it running.
    s.push_back({"silence", std::vector<int>(16, 0), true, 0});
    return s;
}

Song make_song() {
    Song song;
    song.title = "Spy Game";
    song.author = "tavrel-test";
    song.timer_div = 125;    // 64 Hz
    song.ticks_per_row = 7;  // 109.375 ms per 16th: 137 BPM
    song.rows = k_bars * k_rows_per_bar;
    song.noise_clock = 0x1E;  // 16 kHz noise for the hi-hat
    song.master_volume = 0x48;
    song.samples = make_samples();
    // ADSR1 = $80 | decay << 4 | attack; ADSR2 = sustain level << 5 | sustain rate.
    song.instruments = {
        {"lead", 0, 0xDE, 0xAD},  // 6 ms attack, sustain 6/8 with a slow fall
        {"bass", 1, 0xBF, 0x70},  // plucked: instant attack, decay to 4/8
        {"arp", 2, 0xCF, 0x34},   // short pluck
        {"pad", 3, 0x89, 0xC8},   // 64 ms swell, long sustain
        {"kick", 4, 0x8F, 0xE0},  // one-shots shaped by the sample itself
        {"snare", 5, 0x8F, 0xE0},    {"hat closed", 6, 0xFF, 0x1A},  // ~40 ms noise tick
        {"hat open", 6, 0xDF, 0x36},                                 // ~150 ms
    };

    const auto lead = parse_melody(k_lead, i_lead, {0x40, 0x40});
    song.tracks.push_back({"lead", v_lead, false, lead});
    song.tracks.push_back({"bass", v_bass, false, parse_melody(k_bass, i_bass, {0x44, 0x44})});
    song.tracks.push_back({"arp", v_arp, false, arp_track()});
    song.tracks.push_back({"pad", v_pad, false, pad_track()});
    song.tracks.push_back(
        {"kick", v_kick, false, drum_track(&DrumBar::kick, {{'x', {i_kick, {0x48, 0x48}}}})});
    song.tracks.push_back(
        {"snare", v_snare, false, drum_track(&DrumBar::snare, {{'x', {i_snare, {0x38, 0x34}}}})});
    song.tracks.push_back({"hat", v_hat, true,
                           drum_track(&DrumBar::hat, {{'H', {i_hat_closed, {0x14, 0x1C}}},
                                                      {'h', {i_hat_closed, {0x0C, 0x12}}},
                                                      {'o', {i_hat_open, {0x12, 0x1A}}}})});
    song.tracks.push_back({"echo", v_echo, false, echo_track(lead)});
    return song;
}

}  // namespace

const Song& spy_game() {
    static const Song song = make_song();
    return song;
}

}  // namespace spcgen
