// Rendering speed of SPC at 44100 Hz: our music stream (libgme at the chip's
// 32000 Hz, then our rate conversion) against libgme asked for 44100 Hz itself
// (which converts inside, a little sharp). Both render the same length in
// 2048-frame blocks, turn about, several times; the medians and their ratio are
// printed (ours / libgme as speeds: 1.0 is as fast, above is faster).
//
//   bench_spc [file.spc] [--seconds S] [--reps N] [--rate HZ]
//
// Without a file it plays example_media/spy_game.spc from the working folder.
#include <gme/gme.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "music/music_open.h"
#include "util/error.h"

namespace {

constexpr std::size_t k_block = 2048;
constexpr int k_chip_rate = 32000;

// Time taken by a run: on the clock, and on this thread's CPU (which the other
// programs on a busy machine disturb less).
struct Times {
    double wall = 0.0;
    double cpu = 0.0;
};

double cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

class Timer {
  public:
    Times elapsed() const {
        return {std::chrono::duration<double>(std::chrono::steady_clock::now() - m_wall).count(),
                cpu_now() - m_cpu};
    }

  private:
    std::chrono::steady_clock::time_point m_wall = std::chrono::steady_clock::now();
    double m_cpu = cpu_now();
};

// Seconds taken; `sum` keeps the output from being optimised away and shows that
// something played.
Times run_ours(const std::vector<std::uint8_t>& spc, int rate, std::size_t frames, double& sum) {
    const Timer timer;
    auto stream = tavrel::open_chip_music(spc.data(), spc.size(), rate);
    if (!stream) {
        std::fprintf(stderr, "ours: %s\n", tavrel::last_error().c_str());
        std::exit(1);
    }
    stream->start(-1);
    std::vector<float> buf(k_block * 2);
    for (std::size_t done = 0; done < frames;) {
        const std::size_t n = std::min(k_block, frames - done);
        if (stream->read(buf.data(), n) < n) {
            std::fprintf(stderr, "ours: the play ended early\n");
            std::exit(1);
        }
        for (std::size_t i = 0; i < n * 2; i += 64) sum += std::abs(buf[i]);
        done += n;
    }
    return timer.elapsed();
}

Times run_gme(const std::vector<std::uint8_t>& spc, int rate, std::size_t frames, double& sum) {
    const Timer timer;
    Music_Emu* emu = nullptr;
    if (gme_open_data(spc.data(), static_cast<long>(spc.size()), &emu, rate)) {
        std::fprintf(stderr, "libgme refused the file\n");
        std::exit(1);
    }
    // Played through, as our stream does, rather than faded at the tagged length.
    gme_set_autoload_playback_limit(emu, 0);
    gme_start_track(emu, 0);
    std::vector<short> buf(k_block * 2);
    for (std::size_t done = 0; done < frames;) {
        const std::size_t n = std::min(k_block, frames - done);
        gme_play(emu, static_cast<int>(n * 2), buf.data());
        for (std::size_t i = 0; i < n * 2; i += 64) sum += std::abs(buf[i]) / 32768.0;
        done += n;
    }
    gme_delete(emu);
    return timer.elapsed();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = "example_media/spy_game.spc";
    double seconds = 120.0;
    int reps = 7;
    int rate = 44100;
    for (int i = 1; i < argc; ++i) {
        const bool more = i + 1 < argc;
        if (!std::strcmp(argv[i], "--seconds") && more) {
            seconds = std::atof(argv[++i]);
        } else if (!std::strcmp(argv[i], "--reps") && more) {
            reps = std::max(1, std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--rate") && more) {
            rate = std::atoi(argv[++i]);
        } else if (argv[i][0] == '-') {
            std::fprintf(stderr, "usage: %s [file.spc] [--seconds S] [--reps N] [--rate HZ]\n",
                         argv[0]);
            return 2;
        } else {
            path = argv[i];
        }
    }
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> spc{std::istreambuf_iterator<char>(in), {}};
    if (spc.empty()) {
        std::fprintf(stderr, "%s: cannot read\n", path.c_str());
        return 1;
    }
    const auto frames = static_cast<std::size_t>(seconds * rate);

    std::vector<Times> ours, gme, emu;
    double sum_ours = 0.0, sum_gme = 0.0, sum_emu = 0.0;
    for (int r = 0; r < reps; ++r) {
        // Alternate which goes first, so neither always runs on a warmer machine.
        Times a, b;
        if (r % 2) {
            b = run_gme(spc, rate, frames, sum_gme);
            a = run_ours(spc, rate, frames, sum_ours);
        } else {
            a = run_ours(spc, rate, frames, sum_ours);
            b = run_gme(spc, rate, frames, sum_gme);
        }
        // For reference: the emulation alone at the chip's rate, the least our path does.
        emu.push_back(run_gme(spc, k_chip_rate, frames * k_chip_rate / rate, sum_emu));
        ours.push_back(a);
        gme.push_back(b);
        std::printf("rep %d: ours %.3f s (CPU %.3f s), libgme %.3f s (CPU %.3f s)\n", r + 1, a.wall,
                    a.cpu, b.wall, b.cpu);
    }
    auto med = [](const std::vector<Times>& v, double Times::*field) {
        std::vector<double> x;
        for (const Times& t : v) x.push_back(t.*field);
        return median(x);
    };
    std::printf("%s, %.0f s at %d Hz in %zu-frame blocks, %d reps (medians)\n", path.c_str(),
                seconds, rate, k_block, reps);
    for (auto [name, field] : {std::pair{"clock", &Times::wall}, std::pair{"CPU", &Times::cpu}}) {
        const double mo = med(ours, field), mg = med(gme, field);
        std::printf(
            "%-5s: ours %.3f s (%.0fx real time), libgme %.3f s (%.0fx), emulation "
            "alone at %d Hz %.3f s; speed ratio ours/libgme %.3f\n",
            name, mo, seconds / mo, mg, seconds / mg, k_chip_rate, med(emu, field), mg / mo);
    }
    if (!(sum_ours > 0.0) || !(sum_gme > 0.0)) {
        std::fprintf(stderr, "silence: the file did not play\n");
        return 1;
    }
    return 0;
}
