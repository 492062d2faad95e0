// The generated tune rendered by libgme: tag, notes, percussion, looping, levels and
// reproducibility. Pitch and timing are measured at 32 kHz, the DSP's own rate, where
// libgme's resampler adds no pitch offset.
#include "spc_file.h"

#include <gme/gme.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "song.h"

namespace spcgen {
namespace {

constexpr int k_rate = 32000;

const std::vector<uint8_t>& spc_bytes() {
    static const std::vector<uint8_t> bytes = build_spc(spy_game());
    return bytes;
}

struct Emu {
    Music_Emu* emu = nullptr;
    explicit Emu(int rate = k_rate) {
        const auto& b = spc_bytes();
        const char* err = gme_open_data(b.data(), static_cast<long>(b.size()), &emu, rate);
        if (err) ADD_FAILURE() << "gme_open_data: " << err;
    }
    ~Emu() { gme_delete(emu); }
    Emu(const Emu&) = delete;
    Emu& operator=(const Emu&) = delete;
};

// Mono (L+R)/2 render of `frames` frames. `mute` is a gme voice mask (bit = muted).
std::vector<double> render(long frames, int mute, bool ignore_silence, bool* ended = nullptr,
                           int* peak = nullptr) {
    Emu e;
    if (!e.emu) return {};
    gme_ignore_silence(e.emu, ignore_silence ? 1 : 0);
    gme_mute_voices(e.emu, mute);
    EXPECT_EQ(gme_start_track(e.emu, 0), nullptr);
    std::vector<short> pcm(static_cast<size_t>(frames) * 2);
    constexpr int k_chunk = 8192;
    for (size_t pos = 0; pos < pcm.size(); pos += k_chunk) {
        const int n = static_cast<int>(std::min<size_t>(k_chunk, pcm.size() - pos));
        EXPECT_EQ(gme_play(e.emu, n, pcm.data() + pos), nullptr);
    }
    if (ended) *ended = gme_track_ended(e.emu) != 0;
    if (peak) {
        *peak = 0;
        for (short s : pcm) *peak = std::max(*peak, std::abs(static_cast<int>(s)));
    }
    std::vector<double> mono(static_cast<size_t>(frames));
    for (size_t i = 0; i < mono.size(); ++i) mono[i] = 0.5 * (pcm[2 * i] + pcm[2 * i + 1]);
    return mono;
}

double rms(const std::vector<double>& x, long from, long to) {
    from = std::max(0L, from);
    to = std::min(static_cast<long>(x.size()), to);
    if (to <= from) return 0;
    double sum = 0;
    for (long i = from; i < to; ++i) sum += x[i] * x[i];
    return std::sqrt(sum / (to - from));
}

// Fundamental frequency by the YIN difference function; the period found is then refined on
// its largest multiple inside the search range for sub-sample precision.
double estimate_f0(const double* x, int n) {
    const int tau_min = k_rate / 2500;
    const int tau_max = std::min(k_rate / 40, n / 2);
    const int w = n - tau_max;
    std::vector<double> d(tau_max + 2, 0.0);
    for (int tau = 1; tau <= tau_max + 1 && tau < n - w; ++tau) {
        double s = 0;
        for (int j = 0; j < w; ++j) {
            const double diff = x[j] - x[j + tau];
            s += diff * diff;
        }
        d[tau] = s;
    }
    std::vector<double> cmnd(tau_max + 1, 1.0);
    double running = 0;
    for (int tau = 1; tau <= tau_max; ++tau) {
        running += d[tau];
        cmnd[tau] = running > 0 ? d[tau] * tau / running : 1.0;
    }
    int best = -1;
    for (int tau = tau_min; tau < tau_max; ++tau) {
        if (cmnd[tau] < 0.15) {
            while (tau + 1 < tau_max && cmnd[tau + 1] < cmnd[tau]) ++tau;
            best = tau;
            break;
        }
    }
    if (best < 0) return 0;
    auto refine = [&](int t) {
        const double a = d[t - 1], b = d[t], c = d[t + 1];
        const double den = a - 2 * b + c;
        return den > 0 ? t + 0.5 * (a - c) / den : static_cast<double>(t);
    };
    double period = refine(best);
    const int m = static_cast<int>((tau_max - 1) / period);
    if (m > 1) {
        int t = static_cast<int>(std::lround(m * period));
        for (int k = t - 2; k <= t + 2; ++k)
            if (k > 1 && k < tau_max && d[k] < d[t]) t = k;
        period = refine(t) / m;
    }
    return k_rate / period;
}

// First output frame of row `r`: rows start on timer ticks, the first tick one period in.
long row_frame(const Song& song, int r) {
    const long tick = song.timer_div * 4L;
    return tick + static_cast<long>(r) * song.row_frames();
}

const Track& track(const std::string& name) {
    for (const Track& t : spy_game().tracks)
        if (t.name == name) return t;
    throw std::logic_error("no track " + name);
}

TEST(SpyGameSpc, FileLayoutAndTag) {
    const auto& b = spc_bytes();
    ASSERT_EQ(b.size(), k_spc_file_size);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 33), "SNES-SPC700 Sound File Data v0.30");
    // Play time and fade stay empty so players loop the tune.
    for (int i = 0xA9; i < 0xB1; ++i) EXPECT_EQ(b[i], 0) << "offset " << i;
    // Echo writes off, no reset or mute in the DSP block the player loads.
    EXPECT_EQ(b[0x10100 + 0x6C] & 0xE0, 0x20);
    EXPECT_EQ(b[0x10100 + 0x4C], 0);  // KON

    Emu e;
    ASSERT_NE(e.emu, nullptr);
    gme_info_t* info = nullptr;
    ASSERT_EQ(gme_track_info(e.emu, &info, 0), nullptr);
    EXPECT_STREQ(info->song, "Spy Game");
    EXPECT_STREQ(info->author, "tavrel-test");
    EXPECT_EQ(info->length, 0);  // no length: play for ever
    gme_free_info(info);
}

// Each tonal voice, soloed, plays every written note at its pitch, in order and on time.
TEST(SpyGameSpc, TonalVoicesPlayTheWrittenNotes) {
    const Song& song = spy_game();
    const long frames = row_frame(song, song.rows) + k_rate / 2;
    for (const char* name : {"lead", "bass", "arp", "pad", "echo"}) {
        SCOPED_TRACE(name);
        const Track& t = track(name);
        const auto audio = render(frames, 0xFF & ~(1 << t.voice), true);
        ASSERT_FALSE(audio.empty());
        int notes = 0;
        double worst = 0;
        for (int r = 0; r < song.rows; ++r) {
            if (t.steps[r].kind != Step::note) continue;
            int end = r + 1;
            while (end < song.rows && t.steps[end].kind == Step::hold) ++end;
            const long from = row_frame(song, r) + k_rate / 50;  // past the attack
            const long to = std::min(row_frame(song, end) - k_rate / 200, from + 4096);
            ASSERT_GT(to - from, 1500) << "row " << r;
            const double level = rms(audio, from, to);
            EXPECT_GT(level, 100) << "row " << r << " is silent";
            const double f = estimate_f0(audio.data() + from, static_cast<int>(to - from));
            const double want = note_frequency(t.steps[r].midi);
            const double err = std::abs(f / want - 1);
            worst = std::max(worst, err);
            EXPECT_LT(err, 0.004) << "row " << r << ": want " << want << " Hz, got " << f;
            ++notes;
        }
        EXPECT_GT(notes, 0);
        std::printf("[ info ] %s: %d notes, worst pitch error %.3f%%\n", name, notes, worst * 100);
    }
}

// Drums, soloed: a strike in every row that has one, quiet in rows well after any strike.
TEST(SpyGameSpc, PercussionHitsWhereWritten) {
    const Song& song = spy_game();
    const long frames = row_frame(song, song.rows);
    for (const char* name : {"kick", "snare", "hat"}) {
        SCOPED_TRACE(name);
        const Track& t = track(name);
        const auto audio = render(frames, 0xFF & ~(1 << t.voice), true);
        ASSERT_FALSE(audio.empty());
        auto window = [&](int r) {
            const long from = row_frame(song, r) + k_rate / 400;
            return rms(audio, from, from + k_rate / 30);
        };
        std::vector<double> hits;
        for (int r = 0; r < song.rows; ++r)
            if (t.steps[r].kind == Step::note) hits.push_back(window(r));
        ASSERT_FALSE(hits.empty());
        std::vector<double> sorted = hits;
        std::sort(sorted.begin(), sorted.end());
        const double median = sorted[sorted.size() / 2];
        EXPECT_GT(median, 300);
        for (int r = 0, h = 0; r < song.rows; ++r) {
            if (t.steps[r].kind == Step::note) {
                EXPECT_GT(hits[h++], 0.3 * median) << "row " << r;
            } else if (r >= 2 && t.steps[r - 1].kind != Step::note &&
                       t.steps[r - 2].kind != Step::note) {
                EXPECT_LT(window(r), 0.1 * median) << "row " << r;
            }
        }
    }
}

// Every pass of the loop plays the same, the first included: each voice, soloed, sounds the
// same in every row of passes 1, 2 and 3. Rows are compared allowing a shift of a few output
// samples, because the player's KON write lands on one of the DSP's 2-sample polls depending
// on where the CPU was in its wait loop when the tick came. The noise voice is left out: its
// generator runs freely across passes.
TEST(SpyGameSpc, EveryPassOfTheLoopPlaysTheSame) {
    const Song& song = spy_game();
    const long loop = song.loop_frames();
    constexpr int k_max_shift = 4;  // shifts tried below: 0, ±1 .. ±4
    constexpr long k_skip = 64;     // the row's own register writes and key-on
    for (const Track& t : song.tracks) {
        if (t.noise) continue;
        SCOPED_TRACE(t.name);
        const auto audio = render(3 * loop + k_rate, 0xFF & ~(1 << t.voice), true);
        ASSERT_EQ(static_cast<long>(audio.size()), 3 * loop + k_rate);
        EXPECT_GT(rms(audio, 0, 3 * loop), 100);  // silent passes would match trivially
        double worst = 0;
        int worst_row = -1;
        for (int pass = 0; pass < 2; ++pass) {
            for (int r = 0; r < song.rows; ++r) {
                const long a0 = row_frame(song, r) + k_skip + pass * loop;
                const long n = song.row_frames() - k_skip - k_max_shift;
                const long b0 = a0 + loop;
                const double level = std::max(rms(audio, a0, a0 + n), 50.0);
                double best = 1e9;
                for (int s : {0, -1, 1, -2, 2, -3, 3, -4, 4}) {
                    if (best == 0) break;
                    double sum = 0;
                    for (long i = 0; i < n; ++i) {
                        const double d = audio[a0 + i] - audio[b0 + s + i];
                        sum += d * d;
                    }
                    best = std::min(best, std::sqrt(sum / n) / level);
                }
                if (best > worst) {
                    worst = best;
                    worst_row = r + pass * song.rows;
                }
            }
        }
        EXPECT_LT(worst, 0.1) << "row " << worst_row;
        std::printf("[ info ] %s: worst pass-to-pass row difference %.4f (row %d)\n",
                    t.name.c_str(), worst, worst_row);
    }
}

// As a player would run it (silence detection on, default settings): it never ends, never
// falls silent and never clips, over three passes.
TEST(SpyGameSpc, PlaysForEverAudiblyWithoutClipping) {
    const Song& song = spy_game();
    const double loop_s = static_cast<double>(song.loop_frames()) / k_rate;
    EXPECT_GE(loop_s, 20.0);
    EXPECT_LE(loop_s, 40.0);
    bool ended = true;
    int peak = 0;
    const long frames = 3 * song.loop_frames() + 6 * k_rate;
    const auto audio = render(frames, 0, false, &ended, &peak);
    ASSERT_EQ(static_cast<long>(audio.size()), frames);
    EXPECT_FALSE(ended);
    EXPECT_LT(peak, 30000);
    double quietest = 1e9;
    for (long from = 0; from + k_rate / 10 <= frames; from += k_rate / 10)
        quietest = std::min(quietest, rms(audio, from, from + k_rate / 10));
    EXPECT_GT(quietest, 150);
    std::printf("[ info ] peak %d, quietest 100 ms RMS %.0f, overall RMS %.0f\n", peak, quietest,
                rms(audio, 0, frames));
}

std::vector<uint8_t> run_generator(const std::filesystem::path& out) {
    const std::string cmd = std::string("\"") + MAKE_SPC_EXE + "\" \"" + out.string() + "\"";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(out, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(SpyGameSpc, GeneratorIsDeterministic) {
    const auto dir = std::filesystem::path(::testing::TempDir()) /
                     ("spc_gen_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto a = run_generator(dir / "a.spc");
    const auto b = run_generator(dir / "b.spc");
    std::filesystem::remove_all(dir);
    ASSERT_EQ(a.size(), k_spc_file_size);
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a == spc_bytes());
}

}  // namespace
}  // namespace spcgen
