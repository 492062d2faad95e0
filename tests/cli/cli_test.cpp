// tavrel-play run as a user runs it: command lines judged by exit status, messages
// and the WAV they render; playing through SDL's dummy and disk drivers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "module_fixtures.h"
#include "signal_analysis.h"

extern char** environ;

namespace {

constexpr int k_rate = 44100;

// What one run of the program did.
struct Outcome {
    int status = -1;  // exit status; 128 + signal when a signal ended it
    std::string out;
    std::string err;
};

std::string slurp(const std::string& path) {
    const auto bytes = fixtures::read_bytes(path);
    return {bytes.begin(), bytes.end()};
}

// Runs tavrel-play with `args` and the environment plus `env` (NAME=value), stdin
// closed; `meanwhile` runs while it does, with its process id. `in_child` runs in
// the child before the program starts. With `timeout_s`, a run still going after so
// many seconds is killed (status 128 + SIGKILL): a hang fails the test, not the suite.
Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
            const std::function<void(pid_t)>& meanwhile = {},
            const std::function<void()>& in_child = {}, int timeout_s = 0) {
    fixtures::TempDir dir;
    const std::string out = dir.file("out"), err = dir.file("err");
    std::vector<std::string> arg_text = {TAVREL_PLAY};
    arg_text.insert(arg_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        if (!std::freopen("/dev/null", "r", stdin) || !std::freopen(out.c_str(), "w", stdout) ||
            !std::freopen(err.c_str(), "w", stderr))
            _exit(127);
        if (in_child) in_child();
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    Outcome r;
    if (pid < 0) return r;
    if (meanwhile) meanwhile(pid);
    int status = 0;
    if (timeout_s > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
        pid_t done = 0;
        while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done == 0) {
            kill(pid, SIGKILL);
            done = waitpid(pid, &status, 0);
        }
        if (done != pid) return r;
    } else if (waitpid(pid, &status, 0) != pid) {
        return r;
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// A rendered WAV.
struct Wav {
    int rate = 0;
    int channels = 0;
    int format = 0;
    std::vector<float> samples;  // interleaved
    std::size_t frames() const { return channels ? samples.size() / channels : 0; }
};

bool read_wav(const std::string& path, Wav& wav) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return false;
    wav.rate = info.samplerate;
    wav.channels = info.channels;
    wav.format = info.format;
    // In blocks: a stream written into a pipe may not tell its length.
    std::vector<float> block(4096 * static_cast<std::size_t>(info.channels));
    sf_count_t got = 0, total = 0;
    while ((got = sf_readf_float(f, block.data(), 4096)) > 0) {
        wav.samples.insert(wav.samples.end(), block.begin(), block.begin() + got * info.channels);
        total += got;
    }
    sf_close(f);
    return total == info.frames || info.frames == SF_COUNT_MAX;
}

// Sign changes of the left channel over frames [from, to), per second.
double crossing_rate(const std::vector<float>& stereo, int rate, std::size_t from, std::size_t to) {
    int n = 0;
    for (std::size_t i = from + 1; i < to && i < stereo.size() / 2; ++i)
        if ((stereo[(i - 1) * 2] < 0) != (stereo[i * 2] < 0)) ++n;
    return n * static_cast<double>(rate) / static_cast<double>(to - from);
}

double seconds_rms(const Wav& w, double from, double to) {
    return fixtures::rms(w.samples, w.channels, static_cast<std::size_t>(from * w.rate),
                         static_cast<std::size_t>(to * w.rate));
}

// Files the command lines use, made once.
class Cli : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_dir = new fixtures::TempDir;
        // A second of A4 at half scale: music by default, an effect with --effect.
        ASSERT_TRUE(fixtures::write_sound(file("tone.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, k_rate,
                                          1, fixtures::sine(440, 1.0, k_rate)));
        // Three seconds of A4 and a second at 1000 Hz, for plays that skip files.
        ASSERT_TRUE(fixtures::write_sound(file("long.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, k_rate,
                                          1, fixtures::sine(440, 3.0, k_rate)));
        ASSERT_TRUE(fixtures::write_sound(file("high.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, k_rate,
                                          1, fixtures::sine(1000, 1.0, k_rate)));
        // The same with every tag the program shows.
        SF_INFO info{};
        info.samplerate = k_rate;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(file("tagged.wav").c_str(), SFM_WRITE, &info);
        ASSERT_TRUE(f);
        sf_set_string(f, SF_STR_TITLE, "Tagged Title");
        sf_set_string(f, SF_STR_ARTIST, "Some Artist");
        sf_set_string(f, SF_STR_ALBUM, "An Album");
        sf_set_string(f, SF_STR_COPYRIGHT, "(c) Nobody");
        const auto tone = fixtures::sine(440, 1.0, k_rate);
        sf_writef_float(f, tone.data(), static_cast<sf_count_t>(tone.size()));
        ASSERT_EQ(sf_close(f), 0);
        // 2 s of a 1000 Hz square, then a 0.5 s fade.
        fixtures::write_bytes(file("tone.spc"), fixtures::make_spc("002", "00500"));
        // A4 held for one second, through a plain organ-like bank.
        fixtures::write_bytes(file("note.mid"), fixtures::make_smf());
        // A note, then a note-on whose key (188) is out of range, skipped.
        fixtures::write_bytes(file("skipping.mid"),
                              {'M',  'T',  'h',  'd', 0,    0,    0,  6,  0,    0,    0,    1,  0,
                               96,   'M',  'T',  'r', 'k',  0,    0,  0,  16,   0x00, 0x90, 60, 100,
                               0x00, 0x90, 0xBC, 100, 0x60, 0x80, 60, 64, 0x00, 0xFF, 0x2F, 0});
        fixtures::write_bytes(file("tone.mod"), fixtures::make_tone_mod(16, 32, "Tiny Tune"));
        fixtures::write_bytes(file("organ.op2"), fixtures::make_op2_bank());
        // Three songs at 438, 874 and 1748 Hz; the same with a playlist of two of
        // them, the third first.
        fixtures::write_bytes(file("three.nsf"), fixtures::make_nsf(3, "Three Songs"));
        fixtures::write_bytes(file("listed.nsf"), fixtures::make_nsf(3, "Three Songs"));
        const std::string m3u =
            "# a playlist\nlisted.nsf::NSF,3,Third Song,0:04,,1\nlisted.nsf::NSF,1,First "
            "Song,0:02,,1\n";
        fixtures::write_bytes(file("listed.m3u"), {m3u.begin(), m3u.end()});
        // The same note at channel volume 64 (CC7) panned hard left (CC10), through
        // an FM voice: each of the MIDI settings changes what it sounds like.
        fixtures::write_bytes(file("soft.mid"),
                              fixtures::smf_of({0x00, 0xC0, 0x00, 0x00, 0xB0, 0x07, 0x40, 0x00,
                                                0xB0, 0x0A, 0x00, 0x00, 0x90, 69,   100,  0x87,
                                                0x40, 0x80, 69,   0,    0x00, 0xFF, 0x2F, 0x00}));
        auto fm_bank = fixtures::make_op2_bank();
        for (int i = 0; i < 175; ++i) fm_bank[8 + 36 * i + 4 + 6] = 0x00;  // FM, not additive
        fixtures::write_bytes(file("fm.op2"), fm_bank);
        // Damaged and foreign files.
        auto spc = fixtures::make_spc("002");
        spc.resize(4000);
        fixtures::write_bytes(file("cut.spc"), spc);
        auto midi = fixtures::make_smf();
        midi.resize(30);
        fixtures::write_bytes(file("cut.mid"), midi);
        fixtures::write_bytes(file("noise.bin"), std::vector<std::uint8_t>(5000, 0x5A));
        fixtures::write_bytes(file("empty.wav"), {});
        fixtures::write_bytes(file("bad.op2"), {'#', 'O', 'P', 'L', '_', 'I', 'I', '#', 1, 2});
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }
    static std::string file(const std::string& name) { return s_dir->file(name); }

    // Renders with `args` into a fresh WAV; false (with the run's messages) if it fails.
    static testing::AssertionResult render(const std::vector<std::string>& args, Wav& wav,
                                           const std::string& name = "render.wav") {
        std::vector<std::string> all = {"--render", file(name)};
        all.insert(all.end(), args.begin(), args.end());
        std::filesystem::remove(file(name));
        const Outcome r = run(all);
        if (r.status != 0)
            return testing::AssertionFailure() << "status " << r.status << ": " << r.err;
        if (!read_wav(file(name), wav)) return testing::AssertionFailure() << "no WAV";
        return testing::AssertionSuccess();
    }

    static fixtures::TempDir* s_dir;
};
fixtures::TempDir* Cli::s_dir = nullptr;

TEST_F(Cli, CommandLinesGiveTheirStatusAndMessages) {
    struct Case {
        std::vector<std::string> args;  // "@name": a file of the fixture
        int status;
        std::string out;  // a part of stdout
        std::string err;  // a part of stderr ("" when it must be empty)
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, "Usage: tavrel-play", ""},
        {{"--version"}, 0, std::string("tavrel-play ") + TAVREL_VERSION + "\n", ""},
        {{"--emulator", "nuked", "--info", "@tone.wav"}, 0, "type: WAV", ""},
        {{"--info", "--emulator=nuked", "--bank-id=1", "@note.mid"}, 0, "type: MIDI", ""},
        // Usage errors.
        {{}, 2, "", "no file given"},
        {{"--bogus", "@tone.wav"}, 2, "", "--bogus: unknown option"},
        {{"--volume", "129", "@tone.wav"}, 2, "", "--volume: '129'"},
        {{"--volume", "loud", "@tone.wav"}, 2, "", "--volume: 'loud'"},
        {{"--rate", "44.1k", "@tone.wav"}, 2, "", "--rate: '44.1k'"},
        {{"--seconds", "-3", "@tone.wav"}, 2, "", "--seconds: '-3'"},
        {{"--fade-out", "1e3", "@tone.wav"}, 2, "", "--fade-out: '1e3'"},
        {{"--loops"}, 2, "", "--loops: missing value"},
        {{"--bank-id", "99", "@note.mid"}, 2, "", "--bank-id: '99'"},
        {{"--volume-model", "3", "@note.mid"}, 2, "", "--volume-model: '3'"},
        {{"--format", "s32", "@tone.wav"}, 2, "", "--format: 's32'"},
        {{"--render", "@x.ogg", "--format", "s16", "@tone.wav"},
         2,
         "",
         "--format: Ogg Vorbis has no choice"},
        {{"--render", "@x.flac", "--format", "f32", "@tone.wav"},
         2,
         "",
         "--format: FLAC holds no f32 samples (it takes s24, s16)"},
        {{"--render", "@x.opus", "--rate", "44100", "@tone.wav"}, 1, "", "Opus only supports"},
        {{"--list", "--info", "@tone.wav"}, 2, "", "--info and --list exclude each other"},
        {{"--render", "@x.wav", "--list", "@tone.wav"}, 2, "", "--render and --list exclude"},
        {{"--adlib=yes", "@note.mid"}, 2, "", "--adlib: takes no value"},
        {{"--emulator", "opal", "@note.mid"},
         2,
         "",
         "no OPL3 emulator 'opal' (available: nuked, dosbox)"},
        {{"--bank", "@organ.op2", "--bank-id", "1", "@note.mid"}, 2, "", "exclude each other"},
        {{"--midi-device", "opn", "@note.mid"}, 2, "", "--midi-device: 'opn'"},
        {{"--soundfont", "", "@note.mid"}, 2, "", "--soundfont: a file is needed"},
        {{"--midi-device", "fluidsynth", "--soundfont", "@none.sf2", "--info", "@note.mid"},
         1,
         "",
         "none.sf2' not found"},
        {{"--midi-device=timidity", "--timidity-cfg", "@none.cfg", "--info", "@note.mid"},
         1,
         "",
         "none.cfg' not found"},
        {{"--render", "@x.wav", "@tone.wav", "@note.mid"}, 2, "", "--render takes one file"},
        {{"--render", "@x.wav", "--info", "@tone.wav"}, 2, "", "exclude each other"},
        {{"--render", "@x.wav", "--loops", "-1", "@tone.spc"}, 2, "", "give --seconds"},
        // Bad input.
        {{"--info", "@missing.wav"}, 1, "", "missing.wav: no such file"},
        {{"--info", "@"}, 1, "", "not a regular file"},
        {{"--info", "@noise.bin"}, 1, "", "noise.bin: "},
        {{"--info", "@empty.wav"}, 1, "", "empty.wav: "},
        {{"--info", "@cut.spc"}, 1, "", "cut.spc: Chip music"},
        {{"--render", "@x.wav", "@cut.mid"}, 1, "", "cut.mid: Malformed MIDI"},
        {{"--render", "@x.wav", "--bank", "@bad.op2", "@note.mid"}, 1, "", "bad.op2: not a valid"},
        {{"--render", "@x.wav", "--bank", "@none.op2", "@note.mid"}, 1, "", "none.op2: no such"},
        {{"--render", "@x.wav", "--bank", "@", "@note.mid"}, 1, "", "not a regular file"},
        {{"--render", "/nonexistent/dir/x.wav", "@tone.wav"}, 1, "", "/nonexistent/dir/x.wav"},
        // A bad file among good ones: the others are still told.
        {{"--info", "@noise.bin", "@tone.wav"}, 1, "file: ", "noise.bin: "},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args;
        std::string line;
        for (const std::string& a : c.args) {
            args.push_back(a.starts_with("@") ? file(a.substr(1)) : a);
            line += " " + a;
        }
        SCOPED_TRACE("tavrel-play" + line);
        const Outcome r = run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
            // One message, one line.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
    }
}

TEST_F(Cli, InfoTellsTypeTagsLengthAndOutput) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {{"@tagged.wav"},
         {"type: WAV", "title: Tagged Title", "artist: Some Artist", "album: An Album",
          "copyright: (c) Nobody", "length: 0:01.000 (44100 frames)",
          "output: 44100 Hz, 2 channels"}},
        {{"--loops", "3", "--rate", "22050", "@tone.wav"},
         {"length: 0:03.000 (66150 frames)", "output: 22050 Hz, 2 channels"}},
        {{"--effect", "@tone.wav"}, {"type: sound effect", "length: 0:01.000 (44100 frames)"}},
        // Two passes of 2 s and the 0.5 s fade.
        {{"--loops", "2", "@tone.spc"},
         {"type: chip music", "title: mixer test tone", "length: 0:04.500 (198450 frames)"}},
        {{"--loops", "-1", "@tone.spc"}, {"length: for ever"}},
        // 1 s, then the note's release rings out (bank 0's piano) and the 5 ms ramp.
        {{"@note.mid"}, {"type: MIDI", "length: 0:01.644 (72479 frames)"}},
        // 16 rows of 0.12 s; how long its passes take is only known by playing.
        {{"@tone.mod"},
         {"type: tracker module", "title: Tiny Tune", "length: 0:01.920 (84672 frames)"}},
        {{"--loops", "2", "@tone.mod"}, {"length: unknown"}},
        // What the reader could not play is counted.
        {{"@skipping.mid"}, {"type: MIDI", "skipped events: 1"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--info"};
        for (const std::string& a : c.args)
            args.push_back(a.starts_with("@") ? file(a.substr(1)) : a);
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Outcome r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const std::string& line : c.lines)
            EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << " in\n" << r.out;
    }
}

TEST_F(Cli, InfoLeavesOutTheTagsAPieceHasNot) {
    const Outcome r = run({"--info", file("tone.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* tag : {"title:", "artist:", "album:", "copyright:", "skipped events:"})
        EXPECT_EQ(r.out.find(tag), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("type: WAV\nlength: "), std::string::npos) << r.out;
}

// Zero crossings of the left channel from 0.1 s to 0.9 s, as a frequency.
double crossing_hz(const Wav& w) {
    std::size_t crossings = 0;
    const auto from = static_cast<std::size_t>(0.1 * w.rate),
               to = static_cast<std::size_t>(0.9 * w.rate);
    double mean = 0;
    for (std::size_t i = from; i < to; ++i) mean += w.samples[i * w.channels];
    mean /= static_cast<double>(to - from);
    for (std::size_t i = from + 1; i < to; ++i)
        crossings += (w.samples[(i - 1) * w.channels] < mean) != (w.samples[i * w.channels] < mean);
    return crossings / 2.0 / 0.8;
}

TEST_F(Cli, TracksAreCountedFromOneAndTheirPlaylistIsFollowed) {
    const struct {
        std::vector<std::string> args;
        double hz;
    } plays[] = {
        {{"@three.nsf"}, 438},
        {{"--track", "1", "@three.nsf"}, 438},
        {{"--track", "2", "@three.nsf"}, 874},
        {{"--track", "3", "@three.nsf"}, 1748},
        // The playlist's first is the file's third song.
        {{"@listed.nsf"}, 1748},
        {{"--track", "2", "@listed.nsf"}, 438},
    };
    for (const auto& p : plays) {
        SCOPED_TRACE(testing::PrintToString(p.args));
        std::vector<std::string> args = {"--seconds", "1"};
        for (const std::string& a : p.args)
            args.push_back(a.starts_with("@") ? file(a.substr(1)) : a);
        Wav w;
        ASSERT_TRUE(render(args, w));
        EXPECT_NEAR(crossing_hz(w), p.hz, p.hz * 0.03);
    }

    const struct {
        std::vector<std::string> args;
        std::vector<std::string> lines;
        std::vector<std::string> absent;
    } infos[] = {
        // libgme's 150 s and its 8 s fade, for want of a length in the file.
        {{"@three.nsf"}, {"tracks: 3\nlength: 2:38.000 (default, 6967800 frames)"}, {"title:"}},
        {{"--track", "3", "@three.nsf"}, {"tracks: 3\n", "(default, "}, {}},
        // The playlist's names and lengths (4 s and the fade).
        {{"@listed.nsf"},
         {"title: Third Song\n", "tracks: 2\nlength: 0:12.000 (529200 frames)"},
         {"default"}},
        {{"--track", "2", "@listed.nsf"}, {"title: First Song\n", "length: 0:10.000 ("}, {}},
        {{"@tone.mod"}, {"tracks: 1\n"}, {}},
        {{"@tone.wav"}, {"type: WAV\n"}, {"tracks:"}},
    };
    for (const auto& c : infos) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args = {"--info"};
        for (const std::string& a : c.args)
            args.push_back(a.starts_with("@") ? file(a.substr(1)) : a);
        const Outcome r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const std::string& line : c.lines)
            EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
        for (const std::string& text : c.absent)
            EXPECT_EQ(r.out.find(text), std::string::npos) << text << " in\n" << r.out;
    }

    // Tracks the file has not.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } bad[] = {
        {{"--track", "0", "@three.nsf"}, 2, "--track: '0'"},
        {{"--track", "4", "@three.nsf"}, 1, "no track 4 (the file has 3)"},
        {{"--track", "3", "@listed.nsf"}, 1, "no track 3 (the file has 2)"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args = {"--info"};
        for (const std::string& a : c.args)
            args.push_back(a.starts_with("@") ? file(a.substr(1)) : a);
        const Outcome r = run(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

TEST_F(Cli, RendersTheFileAsAsked) {
    const double full = 0.5 / std::sqrt(2.0);  // the RMS of the fixture's sine
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::function<void(const Wav&)> check;
    };
    const std::vector<Case> cases = {
        {"WAV as music",
         {"@tone.wav"},
         [&](const Wav& w) {
             EXPECT_EQ(w.frames(), 44100u);
             EXPECT_NEAR(seconds_rms(w, 0.1, 0.9), full, 0.01);
             EXPECT_NEAR(crossing_rate(w.samples, w.rate, 0, w.frames()), 880, 4);
         }},
        {"WAV as an effect, three times",
         {"--effect", "--loops", "3", "@tone.wav"},
         [&](const Wav& w) {
             EXPECT_EQ(w.frames(), 3 * 44100u);
             EXPECT_NEAR(seconds_rms(w, 0.1, 2.9), full, 0.01);
         }},
        {"half volume",
         {"--volume", "64", "@tone.wav"},
         [&](const Wav& w) { EXPECT_NEAR(seconds_rms(w, 0.1, 0.9) / full, 0.5, 0.02); }},
        {"16-bit at 22050 Hz",
         {"--format", "s16", "--rate", "22050", "@tone.wav"},
         [&](const Wav& w) {
             EXPECT_EQ(w.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
             EXPECT_EQ(w.rate, 22050);
             EXPECT_EQ(w.frames(), 22050u);
             EXPECT_NEAR(crossing_rate(w.samples, w.rate, 0, w.frames()), 880, 4);
         }},
        {"fades in and out",
         {"--fade-in", "300", "--fade-out", "300", "@tone.wav"},
         [&](const Wav& w) {
             EXPECT_EQ(w.frames(), 44100u);
             EXPECT_LT(seconds_rms(w, 0.0, 0.05), full * 0.3);
             EXPECT_NEAR(seconds_rms(w, 0.4, 0.6), full, 0.01);
             EXPECT_LT(seconds_rms(w, 0.95, 1.0), full * 0.3);
         }},
        {"chip music: two passes and the fade",
         {"--loops", "2", "@tone.spc"},
         [&](const Wav& w) {
             EXPECT_EQ(w.format, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT);
             EXPECT_EQ(w.channels, 2);
             EXPECT_NEAR(static_cast<double>(w.frames()), 4.5 * k_rate, 128);
             EXPECT_GT(seconds_rms(w, 0.5, 3.5), 0.05);
             EXPECT_NEAR(crossing_rate(w.samples, w.rate, k_rate, 2 * k_rate), 2000, 10);
             EXPECT_LT(seconds_rms(w, 4.45, 4.5), seconds_rms(w, 0.5, 3.5) * 0.1);
         }},
        {"chip music played for ever, cut by --seconds",
         {"--loops", "-1", "--seconds", "7.25", "@tone.spc"},
         [&](const Wav& w) {
             EXPECT_EQ(w.frames(), 319725u);
             EXPECT_GT(seconds_rms(w, 7.0, 7.25), 0.05);
         }},
        {"--seconds with a closing fade",
         {"--seconds", "1.5", "--fade-out", "500", "@tone.spc"},
         [&](const Wav& w) {
             EXPECT_EQ(w.frames(), 66150u);
             EXPECT_LT(seconds_rms(w, 1.45, 1.5), seconds_rms(w, 0.5, 1.0) * 0.15);
         }},
        {"MIDI note at its pitch",
         {"--bank", "@organ.op2", "@note.mid"},
         [&](const Wav& w) {
             EXPECT_EQ(w.frames(), 156953u);  // 1 s, the organ's release and the ramp
             const auto left = fm_analysis::channel(w.samples, 0, 4410, 39690);
             EXPECT_GT(fm_analysis::rms(left), 0.01);
             // An OP2 voice sounds an octave above its key unless its note offset
             // says otherwise; the fixture's has none.
             EXPECT_NEAR(fm_analysis::Spectrum(left, w.rate).fundamental(), 880.0, 2.5);
         }},
        {"MIDI through the dosbox emulator",
         {"--emulator", "dosbox", "--bank", "@organ.op2", "@note.mid"},
         [&](const Wav& w) {
             EXPECT_EQ(w.frames(), 156953u);
             const auto left = fm_analysis::channel(w.samples, 0, 4410, 39690);
             const auto right = fm_analysis::channel(w.samples, 1, 4410, 39690);
             EXPECT_GT(fm_analysis::rms(left), 0.01);
             EXPECT_NEAR(fm_analysis::rms(right) / fm_analysis::rms(left), 1.0, 0.01);
             EXPECT_NEAR(fm_analysis::Spectrum(left, w.rate).fundamental(), 880.0, 2.5);
             // As loud as through the default emulator, within 1 dB.
             Wav nuked;
             ASSERT_TRUE(render({"--bank", file("organ.op2"), file("note.mid")}, nuked, "n.wav"));
             const double nuked_level =
                 fm_analysis::rms(fm_analysis::channel(nuked.samples, 0, 4410, 39690));
             EXPECT_NEAR(20 * std::log10(fm_analysis::rms(left) / nuked_level), 0.0, 1.0);
         }},
        {"MIDI with the built-in GENMIDI bank",
         {"--bank-id", "1", "@note.mid"},
         [&](const Wav& w) {
             const auto left = fm_analysis::channel(w.samples, 0, 4410, 39690);
             EXPECT_GT(fm_analysis::rms(left), 0.01);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        for (const std::string& a : c.args)
            args.push_back(a.starts_with("@") ? file(a.substr(1)) : a);
        Wav w;
        ASSERT_TRUE(render(args, w));
        EXPECT_EQ(w.channels, 2);
        c.check(w);
    }
}

TEST_F(Cli, RenderingTwiceGivesTheSameFile) {
    for (const char* name : {"tone.spc", "note.mid", "tone.wav"}) {
        SCOPED_TRACE(name);
        Wav a, b;
        ASSERT_TRUE(render({"--seconds", "1.2", file(name)}, a, "a.wav"));
        ASSERT_TRUE(render({"--seconds", "1.2", file(name)}, b, "b.wav"));
        EXPECT_EQ(fixtures::read_bytes(file("a.wav")), fixtures::read_bytes(file("b.wav")));
    }
}

TEST_F(Cli, MidiSettingsReachThePlayer) {
    Wav plain;
    ASSERT_TRUE(render({"--bank", file("fm.op2"), file("soft.mid")}, plain, "plain.wav"));
    const auto plain_bytes = fixtures::read_bytes(file("plain.wav"));
    const double plain_level = seconds_rms(plain, 0.1, 0.9);
    ASSERT_GT(plain_level, 0.005);
    std::vector<std::vector<std::string>> settings = {{"--log-volumes"},
                                                      {"--volume-model", "2"},
                                                      {"--adlib"},
                                                      {"--scale-mod"},
                                                      {"--emulator", "dosbox"}};
    // The sampled devices, with the instruments scripts/install-deps.sh installs.
    std::error_code ec;
    if (std::filesystem::is_regular_file("/usr/share/sounds/sf2/TimGM6mb.sf2", ec))
        settings.push_back(
            {"--midi-device", "fluidsynth", "--soundfont", "/usr/share/sounds/sf2/TimGM6mb.sf2"});
    if (std::filesystem::is_regular_file("/etc/timidity/freepats.cfg", ec))
        settings.push_back(
            {"--midi-device", "timidity", "--timidity-cfg", "/etc/timidity/freepats.cfg"});
    for (const std::vector<std::string>& setting : settings) {
        SCOPED_TRACE(setting[0]);
        std::vector<std::string> args = setting;
        args.insert(args.end(), {"--bank", file("fm.op2"), file("soft.mid")});
        Wav w;
        ASSERT_TRUE(render(args, w, "set.wav"));
        EXPECT_NE(fixtures::read_bytes(file("set.wav")), plain_bytes);
        EXPECT_GT(seconds_rms(w, 0.1, 0.9), 0.001);
    }
}

// The summary goes to standard error, which a render to standard output leaves alone.
TEST_F(Cli, RenderReportsTheRealTimeFactorOnStandardErrorAndNoProgressOffATerminal) {
    const Outcome r = run({"--render", file("rtf.wav"), file("tone.spc")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find('\r'), std::string::npos);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("rtf.wav: 2.500 s of audio in "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("x real time\n"), std::string::npos) << r.err;
}

// Command lines a careless user or an attacker gives. Whatever happens the inputs
// are left as they were, nothing hangs, a failure says what went wrong, and a
// render that fails leaves no file behind.
TEST_F(Cli, HostileCommandLinesFailCleanlyAndLeaveTheInputsAlone) {
    fixtures::TempDir dir;
    std::vector<std::uint8_t> flac;
    {
        const std::string path = dir.file("made.flac");
        ASSERT_TRUE(fixtures::write_sound(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 1,
                                          fixtures::sine(0.25, 16.0, 1)));
        flac = fixtures::read_bytes(path);
        fixtures::set_flac_total(flac, (std::uint64_t{1} << 36) - 1);
    }
    // Written afresh for every case, so that no case sees another's damage.
    const std::map<std::string, std::vector<std::uint8_t>> inputs = {
        {"in.wav", fixtures::read_bytes(file("tone.wav"))},
        {"organ.op2", fixtures::make_op2_bank()},
        {"note.mid", fixtures::make_smf()},
        {"months.mid", fixtures::make_months_long_smf()},
        {"claims.flac", flac},  // 16 frames at 1 Hz, claiming 2^36
    };
    // The child may write no file past `bytes`; a write past it fails with EFBIG.
    auto file_size_limit = [](rlim_t bytes) {
        return [bytes] {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{bytes, bytes};
            setrlimit(RLIMIT_FSIZE, &limit);
        };
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;  // "@name": a file in the case's folder
        int status;
        std::string err;                           // a part of stderr; "" for the summary
        std::size_t frames = 0;                    // of out.wav when the render succeeds
        std::function<void()> in_child = nullptr;  // set-up of the child
    };
    const std::vector<Case> cases = {
        {"output is the input", {"--render", "@in.wav", "@in.wav"}, 1, "is the input"},
        {"output is a symbolic link to the input",
         {"--render", "@link.wav", "@in.wav"},
         1,
         "is the input"},
        {"output is a hard link to the input",
         {"--render", "@hard.wav", "@in.wav"},
         1,
         "is the input"},
        {"output is the bank",
         {"--render", "@organ.op2", "--bank", "@organ.op2", "@note.mid"},
         1,
         "is the input"},
        {"standard output is the input",
         {"--render", "-", "@in.wav"},
         1,
         "standard output: is the input",
         0,
         [path = dir.file("in.wav")] {
             const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
             if (fd >= 0) dup2(fd, STDOUT_FILENO);
         }},
        {"output is a directory", {"--render", "@folder", "@in.wav"}, 1, "Is a directory"},
        {"output is a named pipe", {"--render", "@pipe", "@in.wav"}, 1, "pipe"},
        {"input is a named pipe", {"--render", "@out.wav", "@pipe"}, 1, "not a regular file"},
        {"a named pipe to tell about", {"--info", "@pipe"}, 1, "not a regular file"},
        {"bank is a named pipe",
         {"--render", "@out.wav", "--bank", "@pipe", "@note.mid"},
         1,
         "not a regular file"},
        {"output is a full device", {"--render", "/dev/full", "@in.wav"}, 1, "No space left"},
        {"the disk fills while rendering",
         {"--render", "@out.wav", "--loops", "20", "@in.wav"},
         1,
         "out.wav: write failed (System error : File too large",
         0,
         file_size_limit(256 * 1024)},
        {"seconds past the most",
         {"--render", "@out.wav", "--seconds", "1e7", "@in.wav"},
         2,
         "--seconds: '1e7'"},
        {"seconds past a double",
         {"--render", "@out.wav", "--seconds", "1e400", "@in.wav"},
         2,
         "--seconds: '1e400'"},
        {"infinite seconds",
         {"--render", "@out.wav", "--seconds", "inf", "@in.wav"},
         2,
         "--seconds: 'inf'"},
        {"the most seconds, of a short file",
         {"--render", "@out.wav", "--seconds", "1e6", "@in.wav"},
         0,
         "",
         44100},
        {"a MIDI file of months", {"--render", "@out.wav", "@months.mid"}, 2, "give --seconds"},
        {"a MIDI file of months, cut",
         {"--render", "@out.wav", "--seconds", "2", "@months.mid"},
         0,
         "",
         88200},
        {"a MIDI file of months a million times, cut and faded",
         {"--render", "@out.wav", "--loops", "1000000", "--seconds", "1", "--fade-out", "500",
          "@months.mid"},
         0,
         "",
         44100},
        // Its length is not believed (2^36 s would be refused as too long): the
        // render ends where the frames do, and with no known end there is no fade.
        {"a FLAC claiming 2^36 frames at 1 Hz",
         {"--render", "@out.wav", "--fade-out", "500", "@claims.flac"},
         0,
         "",
         16 * 44100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : std::filesystem::directory_iterator(dir.file("")))
            std::filesystem::remove_all(entry.path());
        for (const auto& [name, bytes] : inputs) fixtures::write_bytes(dir.file(name), bytes);
        std::filesystem::create_symlink("in.wav", dir.file("link.wav"));
        std::filesystem::create_hard_link(dir.file("in.wav"), dir.file("hard.wav"));
        std::filesystem::create_directory(dir.file("folder"));
        ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);

        std::vector<std::string> args;
        for (const std::string& a : c.args)
            args.push_back(a.starts_with("@") ? dir.file(a.substr(1)) : a);
        const Outcome r = run(args, {}, {}, c.in_child, 60);
        EXPECT_EQ(r.status, c.status) << r.err;
        // The message, or the summary of a render that succeeds.
        EXPECT_NE(r.err.find(c.err.empty() ? "x real time" : c.err), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.find("No Error"), std::string::npos) << r.err;
        for (const auto& [name, bytes] : inputs)
            EXPECT_TRUE(fixtures::read_bytes(dir.file(name)) == bytes) << name << " changed";
        Wav w;
        if (c.status != 0) {
            EXPECT_FALSE(std::filesystem::exists(dir.file("out.wav")));
        } else {
            // An end the render learns of only as it comes ends its block of 4096.
            EXPECT_TRUE(read_wav(dir.file("out.wav"), w));
            EXPECT_GE(w.frames(), c.frames);
            EXPECT_LT(w.frames(), c.frames + 4096);
        }
    }
}

// Past the 4 GiB a WAV header can count, the render is RF64 and says how long it
// is. Some 3.4 hours of float stereo: it writes 4.3 GB, for a few seconds.
TEST_F(Cli, ARenderPastFourGibIsRf64) {
    const std::string out = file("big.wav");
    const auto space = std::filesystem::space(std::filesystem::path(out).parent_path());
    if (space.available < (std::uintmax_t{8} << 30)) GTEST_SKIP() << "needs 8 GiB of free disk";
    constexpr int k_seconds = 12300;  // 4.34e9 bytes
    const Outcome r =
        run({"--render", out, "--effect", "--loops", std::to_string(k_seconds), file("tone.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    SF_INFO info{};
    SNDFILE* f = sf_open(out.c_str(), SFM_READ, &info);
    ASSERT_TRUE(f);
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_RF64);
    EXPECT_EQ(info.frames, sf_count_t{k_seconds} * k_rate);
    // The last second is the tone, as the first was.
    std::vector<float> last(static_cast<std::size_t>(k_rate) * 2);
    ASSERT_EQ(sf_seek(f, info.frames - k_rate, SEEK_SET), info.frames - k_rate);
    EXPECT_EQ(sf_readf_float(f, last.data(), k_rate), k_rate);
    sf_close(f);
    std::filesystem::remove(out);
    EXPECT_NEAR(fixtures::rms(last, 2, 4410, 39690), 0.5 / std::sqrt(2.0), 0.01);
}

// --- Playing through the device ---

// Float stereo as SDL's disk driver wrote it.
std::vector<float> read_raw(const std::string& path) {
    const auto bytes = fixtures::read_bytes(path);
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

TEST_F(Cli, PlaysEachFileThroughTheDeviceAndEnds) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{file("tone.wav"), file("note.mid"), file("tone.spc")},
          {"--effect", file("tone.wav")},
          {"--loops", "-1", "--seconds", "0.5", file("tone.spc")}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const Outcome r = run(args, {"SDL_AUDIODRIVER=dummy"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");  // no progress line off a terminal
        EXPECT_EQ(r.err, "");
    }

    const Outcome bad = run({file("noise.bin"), file("tone.wav")}, {"SDL_AUDIODRIVER=dummy"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("noise.bin"), std::string::npos) << bad.err;
}

TEST_F(Cli, WhatIsPlayedHasTheLevelAsked) {
    const double full = 0.5 / std::sqrt(2.0);
    for (int volume : {128, 64}) {
        SCOPED_TRACE(volume);
        const std::string raw = file("played.raw");
        std::filesystem::remove(raw);
        const Outcome r = run({"--volume", std::to_string(volume), file("tone.wav")},
                              {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + raw});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto played = read_raw(raw);
        // The tone, wherever the device's buffers put it.
        double peak_rms = 0;
        for (std::size_t at = 0; at + 4410 <= played.size() / 2; at += 2205)
            peak_rms = std::max(peak_rms, fixtures::rms(played, 2, at, at + 4410));
        EXPECT_NEAR(peak_rms, full * volume / 128, 0.01);
    }
}

TEST_F(Cli, InterruptFadesOutAndEndsCleanly) {
    const std::string raw = file("interrupted.raw");
    std::filesystem::remove(raw);
    const Outcome r = run({"--loops", "-1", "--fade-out", "200", file("tone.spc")},
                          {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + raw}, [&](pid_t pid) {
                              // Once half a second has been played, as Ctrl+C would.
                              std::error_code ec;
                              for (int i = 0; i < 3000; ++i) {
                                  if (std::filesystem::file_size(raw, ec) > k_rate * 8 / 2 && !ec)
                                      break;
                                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
                              }
                              kill(pid, SIGINT);
                          });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("tavrel-play"), std::string::npos) << r.err;
    const auto played = read_raw(raw);
    const std::size_t frames = played.size() / 2;
    ASSERT_GT(frames, static_cast<std::size_t>(k_rate / 2));
    // It played, then fell silent through a fade (a linear 200 ms fade leaves its
    // last 50 ms at 14% of the level; a cut would leave them at full level).
    const double full = fixtures::rms(played, 2, k_rate / 4, k_rate / 2);
    EXPECT_GT(full, 0.05);
    std::size_t last = frames;
    while (last > 0 && std::abs(played[(last - 1) * 2]) < 1e-4f) --last;
    ASSERT_GT(last, static_cast<std::size_t>(k_rate / 2));
    EXPECT_LT(fixtures::rms(played, 2, last - k_rate / 20, last), full * 0.3);
    EXPECT_LT(fixtures::rms(played, 2, last, frames), 0.001);
}

// --- Outputs: pipes, standard output, formats ---

// Runs `command` through the shell and reads the WAV it writes on its standard
// output through the pipe, as a reader of a stream does; false when libsndfile
// cannot read it. `status`: the command's exit status.
bool read_wav_from_pipe(const std::string& command, Wav& wav, int& status) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return false;
    SF_INFO info{};
    SNDFILE* f = sf_open_fd(fileno(pipe), SFM_READ, &info, SF_FALSE);
    if (f) {
        wav.rate = info.samplerate;
        wav.channels = info.channels;
        wav.format = info.format;
        std::vector<float> block(4096 * static_cast<std::size_t>(info.channels));
        sf_count_t got = 0;
        while ((got = sf_readf_float(f, block.data(), 4096)) > 0)
            wav.samples.insert(wav.samples.end(), block.begin(),
                               block.begin() + got * info.channels);
        sf_close(f);
    } else {
        // Let the writer finish.
        std::vector<char> rest(65536);
        while (std::fread(rest.data(), 1, rest.size(), pipe) > 0) {
        }
    }
    const int code = pclose(pipe);
    status = WIFEXITED(code) ? WEXITSTATUS(code) : 128 + WTERMSIG(code);
    return f != nullptr;
}

std::uint32_t le32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes.at(at + i));
    return v;
}

// A render into a pipe carries a header libsndfile reads from the stream (its
// sizes "unknown" when the length is), and the same samples as a render into a file.
TEST_F(Cli, RenderIntoAPipeCarriesTheSameSamplesAsAFile) {
    struct Case {
        std::string out;  // the --render argument
        std::vector<std::string> args;
        int major;  // of the stream's header
        int codec;
        int tag;            // the header's format tag
        bool sized = true;  // the header holds the sizes (else 0xFFFFFFFF: unknown)
    };
    const std::vector<Case> cases = {
        {"-", {"@tone.spc"}, SF_FORMAT_WAVEX, SF_FORMAT_FLOAT, 0xFFFE},
        {"-",
         {"--format", "s16", "--rate", "22050", "@tone.spc"},
         SF_FORMAT_WAV,
         SF_FORMAT_PCM_16,
         1},
        {"-",
         {"--format", "s24", "--bank", "@organ.op2", "@note.mid"},
         SF_FORMAT_WAVEX,
         SF_FORMAT_PCM_24,
         0xFFFE},
        // The path of standard output, which is the pipe.
        {"/dev/stdout", {"@tone.wav"}, SF_FORMAT_WAVEX, SF_FORMAT_FLOAT, 0xFFFE},
        // Two passes of a module: how long they take is only known by playing.
        {"-", {"--loops", "2", "@tone.mod"}, SF_FORMAT_WAVEX, SF_FORMAT_FLOAT, 0xFFFE, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args;
        std::string line;
        for (const std::string& a : c.args) {
            args.push_back(a.starts_with("@") ? file(a.substr(1)) : a);
            line += " '" + args.back() + "'";
        }
        SCOPED_TRACE("--render " + c.out + line);
        Wav expected;
        ASSERT_TRUE(render(args, expected, "file.wav"));

        const std::string raw = file("stream.raw"), err = file("stream.err");
        Wav piped;
        int status = -1;
        ASSERT_TRUE(read_wav_from_pipe(std::string(TAVREL_PLAY) + " --render " + c.out + line +
                                           " 2>'" + err + "' | tee '" + raw + "'",
                                       piped, status));
        EXPECT_EQ(status, 0);
        EXPECT_EQ(piped.format, c.major | c.codec);
        EXPECT_EQ(piped.rate, expected.rate);
        EXPECT_EQ(piped.channels, 2);
        ASSERT_EQ(piped.frames(), expected.frames());
        EXPECT_TRUE(piped.samples == expected.samples);
        EXPECT_GT(fixtures::rms(piped.samples, 2, 0, piped.frames()), 0.02);

        // The sizes where the length is known, else "unknown"; the format tag as a
        // file's.
        const std::string bytes = slurp(raw);
        ASSERT_GE(bytes.size(), 44u);
        EXPECT_EQ(bytes.substr(0, 4), "RIFF");
        EXPECT_EQ(le32(bytes, 20) & 0xFFFF, static_cast<std::uint32_t>(c.tag));
        const std::size_t data = bytes.find("data");
        ASSERT_NE(data, std::string::npos);
        const std::size_t data_bytes = bytes.size() - data - 8;
        EXPECT_EQ(data_bytes,
                  piped.frames() * 2 * static_cast<std::size_t>(le32(bytes, 32) >> 16) / 8);
        EXPECT_EQ(le32(bytes, 4), c.sized ? bytes.size() - 8 : 0xFFFFFFFFu);
        EXPECT_EQ(le32(bytes, data + 4), c.sized ? data_bytes : 0xFFFFFFFFu);

        // Only the summary, on standard error.
        const std::string text = slurp(err);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_NE(text.find(c.out == "-" ? "standard output: " : "/dev/stdout: "),
                  std::string::npos)
            << text;
    }
}

// Standard output redirected to a file is a file: the WAV has its true sizes, and
// nothing else is written into it.
TEST_F(Cli, RenderToStandardOutputRedirectedToAFileIsAWholeWav) {
    for (const std::string out : {"-", "/dev/stdout"}) {
        SCOPED_TRACE(out);
        const Outcome r = run({"--render", out, file("tone.wav")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("1.000 s of audio"), std::string::npos) << r.err;
        ASSERT_GE(r.out.size(), 44u);
        EXPECT_EQ(le32(r.out, 4), r.out.size() - 8);
        fixtures::write_bytes(file("redirected.wav"), {r.out.begin(), r.out.end()});
        Wav w;
        ASSERT_TRUE(read_wav(file("redirected.wav"), w));
        EXPECT_EQ(w.format, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT);
        EXPECT_EQ(w.frames(), 44100u);
        EXPECT_NEAR(seconds_rms(w, 0.1, 0.9), 0.5 / std::sqrt(2.0), 0.01);
    }
}

// Whether this libsndfile writes MP3 (it is optional in its builds).
bool mp3_writable() {
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info{};
        info.format = i;
        sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info);
        if (info.format == SF_FORMAT_MPEG) return true;
    }
    return false;
}

TEST_F(Cli, TheOutputsExtensionPicksTheFormat) {
    const double full = 0.5 / std::sqrt(2.0);
    struct Case {
        std::string out;
        std::vector<std::string> args;
        int format;        // as libsndfile reads it back
        int rate;          // of the file
        bool lossless;     // the samples are the sine's, frame for frame
        double tolerance;  // of a lossless sample
    };
    const std::vector<Case> cases = {
        {"a.wav", {}, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, k_rate, true, 0},
        {"b.wav", {"--format", "s24"}, SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, k_rate, true, 2e-7},
        {"c.wav", {"--format", "s16"}, SF_FORMAT_WAV | SF_FORMAT_PCM_16, k_rate, true, 4e-5},
        {"d.flac", {}, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, k_rate, true, 2e-7},
        {"E.FLAC", {"--format", "s16"}, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, k_rate, true, 4e-5},
        {"f.ogg", {}, SF_FORMAT_OGG | SF_FORMAT_VORBIS, k_rate, false, 0},
        {"g.opus", {}, SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, false, 0},
        {"h.opus", {"--rate", "24000"}, SF_FORMAT_OGG | SF_FORMAT_OPUS, 24000, false, 0},
        {"i.mp3", {}, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, k_rate, false, 0},
        // An extension of no format it writes: a WAV.
        {"j.snd", {}, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, k_rate, true, 0},
    };
    const auto sine = fixtures::sine(440, 1.0, k_rate);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        std::vector<std::string> args = {"--render", file(c.out)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(file("tone.wav"));
        std::filesystem::remove(file(c.out));
        const Outcome r = run(args);
        if ((c.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG && !mp3_writable()) {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("cannot write MP3"), std::string::npos) << r.err;
            EXPECT_FALSE(std::filesystem::exists(file(c.out)));
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        Wav w;
        ASSERT_TRUE(read_wav(file(c.out), w));
        EXPECT_EQ(w.format, c.format);
        EXPECT_EQ(w.rate, c.rate);
        ASSERT_EQ(w.channels, 2);
        if (c.lossless) {
            ASSERT_EQ(w.frames(), sine.size());
            double worst = 0;
            for (std::size_t i = 0; i < sine.size(); ++i)
                for (int ch = 0; ch < 2; ++ch)
                    worst = std::max(worst, std::abs(double(w.samples[i * 2 + ch]) - sine[i]));
            EXPECT_LE(worst, c.tolerance);
        } else {
            // A second of the tone, give or take the codec's delay and padding.
            EXPECT_NEAR(static_cast<double>(w.frames()), c.rate, c.rate * 0.1);
            EXPECT_NEAR(seconds_rms(w, 0.2, 0.8), full, full * 0.1);
            EXPECT_NEAR(crossing_rate(w.samples, w.rate, w.rate / 5, w.rate * 4 / 5), 880, 15);
        }
    }
}

TEST_F(Cli, ListTellsTheTracksOfEachFile) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // all of stdout, "@" replaced by the fixture's folder
    };
    const std::vector<Case> cases = {
        // libgme's default length for each of its songs, which have no names.
        {{"@three.nsf"}, 0, "file: @three.nsf\n1\t2:38.000\n2\t2:38.000\n3\t2:38.000\n"},
        // The playlist's order, names and lengths; --track does not narrow a list.
        {{"--track", "2", "@listed.nsf"},
         0,
         "file: @listed.nsf\n1\t0:12.000\tThird Song\n2\t0:10.000\tFirst Song\n"},
        // Files without tracks are one; --loops counts as in a play.
        {{"--loops", "2", "@tagged.wav", "@tone.mod"},
         0,
         "file: @tagged.wav\n1\t0:02.000\tTagged Title\n\nfile: @tone.mod\n1\tunknown\tTiny "
         "Tune\n"},
        {{"--loops", "-1", "@tone.spc"}, 0, "file: @tone.spc\n1\tfor ever\tmixer test tone\n"},
        // A file that cannot be read is told on stderr; the others are listed.
        {{"@noise.bin", "@note.mid"}, 1, "file: @note.mid\n1\t0:01.644\n"},
    };
    const std::string folder = file("");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args = {"--list"};
        for (const std::string& a : c.args)
            args.push_back(a.starts_with("@") ? file(a.substr(1)) : a);
        const Outcome r = run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        std::string expected;
        for (char ch : c.out) expected += ch == '@' ? folder : std::string(1, ch);
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err.empty(), c.status == 0) << r.err;
    }
}

// --- Ctrl+C while playing ---

// The disk driver's output in windows of 0.1 s: the zero crossings per second of
// those that sound, 0 for those that do not.
std::vector<double> sounding_rates(const std::vector<float>& played) {
    std::vector<double> rates;
    const std::size_t window = k_rate / 10;
    for (std::size_t at = 0; at + window <= played.size() / 2; at += window)
        rates.push_back(fixtures::rms(played, 2, at, at + window) > 0.05
                            ? crossing_rate(played, k_rate, at, at + window)
                            : 0.0);
    return rates;
}

// Blocks until the disk driver has written `seconds` of sound into `raw`.
void wait_for_output(const std::string& raw, double seconds) {
    std::error_code ec;
    for (int i = 0; i < 6000; ++i) {
        const auto size = std::filesystem::file_size(raw, ec);
        if (!ec && static_cast<double>(size) >= seconds * k_rate * 8) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A square at 1000 Hz (2.5 s), three seconds of A4, a second of a 1000 Hz sine:
// Ctrl+C fades out the file playing and the next one plays; twice within a
// second ends the player with 130.
TEST_F(Cli, CtrlCSkipsToTheNextFileAndTwiceWithinASecondEndsThePlayer) {
    struct Case {
        const char* name;
        // When to send SIGINT: once the output has this many seconds, or (below 0)
        // this many seconds after the one before.
        std::vector<double> signals;
        int status;
        double a4_least, a4_most;  // seconds the second file sounds
        bool third_plays;
    };
    const std::vector<Case> cases = {
        {"once: the second file plays whole, then the third", {0.5}, 0, 2.5, 3.2, true},
        {"twice within a second: the player ends", {0.5, -0.3}, 130, 0.0, 0.0, false},
        {"twice, seconds apart: two files skipped", {0.5, 2.6}, 0, 0.8, 2.4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string raw = file("skipped.raw");
        std::filesystem::remove(raw);
        const Outcome r = run(
            {file("tone.spc"), file("long.wav"), file("high.wav")},
            {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + raw},
            [&](pid_t pid) {
                for (double at : c.signals) {
                    if (at < 0) {
                        std::this_thread::sleep_for(std::chrono::duration<double>(-at));
                    } else {
                        wait_for_output(raw, at);
                    }
                    kill(pid, SIGINT);
                }
            },
            {}, 60);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.find("tavrel-play"), std::string::npos) << r.err;

        const auto rates = sounding_rates(read_raw(raw));
        std::vector<double> sounding;
        for (double rate : rates)
            if (rate > 0) sounding.push_back(rate);
        ASSERT_FALSE(sounding.empty());
        // The square first (its first window may start in silence).
        ASSERT_GE(sounding.size(), 3u);
        EXPECT_NEAR(sounding[1], 2000, 40);
        const auto a4 = std::count_if(sounding.begin(), sounding.end(),
                                      [](double rate) { return std::abs(rate - 880) < 20; });
        EXPECT_GE(a4 * 0.1, c.a4_least);
        EXPECT_LE(a4 * 0.1, c.a4_most);
        // The 1000 Hz sine last, whole.
        const auto high =
            std::count_if(sounding.end() - std::min<std::ptrdiff_t>(12, sounding.size()),
                          sounding.end(), [](double rate) { return std::abs(rate - 2000) < 40; });
        if (c.third_plays) {
            EXPECT_GE(high, 9);
        } else {
            EXPECT_LT(sounding.size() * 0.1, 1.3);
        }
    }
}

// What a program writes into a named pipe, read through `fd` (opened without
// blocking before the program started, and closed here) until the program closes
// it; `on_read` sees what came so far after each read. At most 64 MiB: a writer
// that will not stop is cut off.
std::string drain_fifo(int fd, const std::function<void(const std::string&)>& on_read = {}) {
    constexpr std::size_t k_most = 64 << 20;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::string got;
    std::vector<char> block(8192);
    for (int idle = 0; idle < 3000 && got.size() < k_most;) {
        const ssize_t n = read(fd, block.data(), block.size());
        if (n > 0) {
            got.append(block.data(), static_cast<std::size_t>(n));
            if (on_read) on_read(got);
        } else if (got.empty()) {
            // No writer yet.
            ++idle;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else {
            break;
        }
    }
    close(fd);
    return got;
}

// FLAC, Ogg Vorbis and Opus into a named pipe: the stream a render into a file
// holds, but for what the writer fills in at the end (FLAC's length and checksum),
// and nothing after it; MP3 the same sound at a constant bit rate.
TEST_F(Cli, EachFormatGoesIntoANamedPipeAsIntoAFile) {
    for (const std::string ext : {".flac", ".ogg", ".opus", ".mp3"}) {
        SCOPED_TRACE(ext);
        if (ext == ".mp3" && !mp3_writable()) continue;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
        // libsndfile 1.2.0 reading an MP3 from a pipe (this test's reader; the player
        // reads regular files only) copies past the end of its buffer, which the
        // sanitizers report.
        if (ext == ".mp3") continue;
#endif
        Wav expected;
        ASSERT_TRUE(render({file("tone.spc")}, expected, "file" + ext));
        const std::string fifo = file("pipe" + ext);
        std::filesystem::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string got;
        const Outcome r = run(
            {"--render", fifo, file("tone.spc")}, {}, [&](pid_t) { got = drain_fifo(fd); }, {}, 60);
        ASSERT_EQ(r.status, 0) << r.err;
        fixtures::write_bytes(file("piped" + ext), {got.begin(), got.end()});
        Wav piped;
        // An MP3 read as a stream: from a file, libsndfile guesses its length.
        int status = -1;
        ASSERT_TRUE(ext == ".mp3"
                        ? read_wav_from_pipe("cat '" + file("piped" + ext) + "'", piped, status)
                        : read_wav(file("piped" + ext), piped));
        EXPECT_EQ(piped.format, expected.format);
        EXPECT_EQ(piped.rate, expected.rate);
        if (ext == ".mp3") {
            // At a constant bit rate, without the header that tells the encoder's
            // delay and padding: the same sound, a few MP3 frames longer.
            EXPECT_GE(piped.frames(), expected.frames());
            EXPECT_LE(piped.frames(), expected.frames() + 3 * 1152);
            const double level = fixtures::rms(expected.samples, 2, k_rate / 2, k_rate * 3 / 2);
            EXPECT_NEAR(fixtures::rms(piped.samples, 2, k_rate / 2, k_rate * 3 / 2), level,
                        level * 0.1);
            EXPECT_NEAR(crossing_rate(piped.samples, k_rate, k_rate / 2, k_rate * 3 / 2), 2000, 20);
            continue;
        }
        EXPECT_EQ(got.size(), std::filesystem::file_size(file("file" + ext)));
        ASSERT_EQ(piped.frames(), expected.frames());
        EXPECT_TRUE(piped.samples == expected.samples);
        EXPECT_GT(fixtures::rms(piped.samples, 2, 0, piped.frames()), 0.05);
    }
}

// A render into a named pipe, read at the test's pace: Ctrl+C fades it out and
// ends the stream (status 0, the summary told); twice within a second ends it at
// once with 130. The pipe holds less than the fade, so the second comes before the
// fade is done.
TEST_F(Cli, CtrlCDuringARenderIntoAPipeFadesOrEnds) {
    for (const int presses : {1, 2}) {
        SCOPED_TRACE(presses);
        fixtures::TempDir dir;
        const std::string fifo = dir.file("stream.wav");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Open before the program, which refuses a pipe no program reads.
        const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string got;
        constexpr std::size_t k_before = 2 * k_rate * 8;  // two seconds, then Ctrl+C
        bool signalled = false;
        const Outcome r = run(
            {"--render", fifo, "--loops", "-1", "--seconds", "1000", "--fade-out", "1000",
             file("tone.spc")},
            {},
            [&](pid_t pid) {
                got = drain_fifo(fd, [&](const std::string& so_far) {
                    if (signalled || so_far.size() <= k_before) return;
                    signalled = true;
                    kill(pid, SIGINT);
                    if (presses == 2) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                        kill(pid, SIGINT);
                    }
                });
            },
            {}, 60);
        const std::size_t data = got.find("data");
        ASSERT_NE(data, std::string::npos);
        std::vector<float> samples((got.size() - data - 8) / sizeof(float));
        std::memcpy(samples.data(), got.data() + data + 8, samples.size() * sizeof(float));
        const std::size_t frames = samples.size() / 2;
        // Once: it goes on through the fade of a second (what the pipe held and a
        // block or so on). Twice: it ends at once, a fade longer than the pipe holds
        // not yet done.
        if (presses == 1) {
            EXPECT_GT(frames, 3u * k_rate);
            EXPECT_LT(frames, 36u * k_rate / 10);
        } else {
            EXPECT_GT(frames, 2u * k_rate);
            EXPECT_LT(frames, 26u * k_rate / 10);
        }
        if (presses == 1) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find("x real time"), std::string::npos) << r.err;
            // Faded: its last 50 ms far below the level before.
            const double level = fixtures::rms(samples, 2, k_rate / 2, 3 * k_rate / 2);
            EXPECT_GT(level, 0.05);
            EXPECT_LT(fixtures::rms(samples, 2, frames - k_rate / 20, frames), level * 0.3);
        } else {
            EXPECT_EQ(r.status, 130);
            EXPECT_EQ(r.err, "");
        }
    }
}

// --- What is installed beside the program ---

// Every long option named in `text`: "--" and a lower-case letter, then letters,
// digits and dashes.
std::set<std::string> long_options(const std::string& text) {
    std::set<std::string> names;
    auto word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
    for (std::size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at)) {
        std::size_t end = at + 2;
        if (end < text.size() && text[end] >= 'a' && text[end] <= 'z' &&
            (at == 0 || text[at - 1] != '-')) {
            while (end < text.size() && word(text[end])) ++end;
            names.insert(text.substr(at, end - at));
        }
        at = end;
    }
    return names;
}

// The long options --help names.
std::set<std::string> help_options() { return long_options(run({"--help"}).out); }

TEST_F(Cli, ManPageAndCompletionNameEveryOptionAndNoOther) {
    const std::set<std::string> options = help_options();
    ASSERT_GT(options.size(), 10u);
    const std::string man = slurp(std::string(TAVREL_CLI_DIR) + "/tavrel-play.1");
    const std::string completion = slurp(std::string(TAVREL_CLI_DIR) + "/tavrel-play.bash");
    ASSERT_FALSE(man.empty());
    ASSERT_FALSE(completion.empty());
    // The man page writes a dash as \-.
    std::string man_text;
    for (std::size_t i = 0; i < man.size(); ++i)
        if (!(man[i] == '\\' && i + 1 < man.size() && man[i + 1] == '-')) man_text += man[i];
    EXPECT_EQ(long_options(man_text), options) << "man page";
    EXPECT_EQ(long_options(completion), options) << "completion";
    // It reads without a warning.
    if (std::system("command -v groff >/dev/null 2>&1") == 0) {
        const std::string warnings = file("groff.err");
        EXPECT_EQ(std::system(("groff -man -ww -z '" + std::string(TAVREL_CLI_DIR) +
                               "/tavrel-play.1' 2>'" + warnings + "'")
                                  .c_str()),
                  0);
        EXPECT_EQ(slurp(warnings), "");
    }
}

}  // namespace
