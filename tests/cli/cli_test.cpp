// tavrel-play run as a user runs it: command lines judged by exit status, messages
// and the WAV they render; playing through SDL's dummy and disk drivers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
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
    wav.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    const sf_count_t got = sf_readf_float(f, wav.samples.data(), info.frames);
    sf_close(f);
    return got == info.frames;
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
        {{"--format", "s24", "@tone.wav"}, 2, "", "--format: 's24'"},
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
        // One second and the closing 5 ms ramp.
        {{"@note.mid"}, {"type: MIDI", "length: 0:01.005 (44320 frames)"}},
        // 16 rows of 0.12 s; how long its passes take is only known by playing.
        {{"@tone.mod"},
         {"type: tracker module", "title: Tiny Tune", "length: 0:01.920 (84672 frames)"}},
        {{"--loops", "2", "@tone.mod"}, {"length: unknown"}},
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
    for (const char* tag : {"title:", "artist:", "album:", "copyright:"})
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
             EXPECT_EQ(w.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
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
             EXPECT_EQ(w.frames(), 44320u);  // 1 s and the 5 ms ramp
             const auto left = fm_analysis::channel(w.samples, 0, 4410, 39690);
             EXPECT_GT(fm_analysis::rms(left), 0.01);
             // An OP2 voice sounds an octave above its key unless its note offset
             // says otherwise; the fixture's has none.
             EXPECT_NEAR(fm_analysis::Spectrum(left, w.rate).fundamental(), 880.0, 2.5);
         }},
        {"MIDI through the dosbox emulator",
         {"--emulator", "dosbox", "--bank", "@organ.op2", "@note.mid"},
         [&](const Wav& w) {
             EXPECT_EQ(w.frames(), 44320u);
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

TEST_F(Cli, RenderReportsTheRealTimeFactorAndNoProgressWhenNotOnATerminal) {
    const Outcome r = run({"--render", file("rtf.wav"), file("tone.spc")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_NE(r.out.find("x real time\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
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
        std::string err;                           // a part of stderr; "" for none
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
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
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

}  // namespace
