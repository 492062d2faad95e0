// Cost of the FM MIDI player: rendering a dense MIDI file, beside the emulated chip
// alone producing the same number of frames with all 18 voices keyed. Both report
// a real-time factor (seconds of audio per second of CPU); the ratio printed at the
// end is what the sequencer and voice driver add on top of the chip.
#include <adplug/nemuopl.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fm_fixtures.h"
#include "fm_music.h"
#include "op2_bank.h"

namespace {

constexpr int rate = 44100;
constexpr std::size_t frames_per_iteration = 10 * rate;  // ten seconds of audio
constexpr std::size_t block = 1024;

void BM_MidiDense(benchmark::State& state) {
    // Long enough that loop restarts, which key every voice off, stay rare.
    const auto midi = fm_fixtures::dense_song(64);
    auto stream = tavrel::fm::open_midi(midi.data(), midi.size(), tavrel::fm::default_bank(), rate);
    if (!stream) {
        state.SkipWithError("dense song did not open");
        return;
    }
    std::vector<float> buf(2 * block);
    stream->start(-1);
    for (auto _ : state) {
        for (std::size_t done = 0; done < frames_per_iteration;) {
            const std::size_t got = stream->read(buf.data(), block);
            done += got;
            if (got < block) stream->start(-1);  // never: the play loops forever
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.counters["rtf"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * frames_per_iteration / rate,
                           benchmark::Counter::kIsRate);
}

void BM_EmulatorAllVoicesKeyed(benchmark::State& state) {
    // Every voice keyed with a patch of the same bank the MIDI run uses (chip cost
    // depends on the patches: feedback, vibrato, tremolo), all at once.
    const auto bank = tavrel::fm::default_bank();
    CNemuopl chip(rate);
    chip.write(0x105, 1);
    for (int v = 0; v < 18; ++v) {
        const tavrel::fm::OplVoice& patch = bank->program(v * 7 + 1).voice[0];
        const int base = (v / 9) * 0x100, c = v % 9, mod = base + c % 3 + 8 * (c / 3);
        for (int i = 0; i < 2; ++i) {
            const int op = mod + 3 * i;
            const auto& o = patch.op[i];
            chip.write(0x20 + op, o.character);
            chip.write(0x40 + op, o.ksl | (i == 1 ? std::min(63, o.level + 8) : o.level));
            chip.write(0x60 + op, o.attack_decay);
            chip.write(0x80 + op, o.sustain_release);
            chip.write(0xE0 + op, o.waveform);
        }
        chip.write(0xC0 + base + c, 0x30 | patch.feedback);
        const int fnum = 345 + 20 * v;
        chip.write(0xA0 + base + c, fnum & 0xFF);
        chip.write(0xB0 + base + c, 0x20 | (4 << 2) | (fnum >> 8));
    }
    std::vector<short> buf(2 * block);
    for (auto _ : state) {
        for (std::size_t done = 0; done < frames_per_iteration; done += block) {
            chip.update(buf.data(), static_cast<int>(block));
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.counters["rtf"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * frames_per_iteration / rate,
                           benchmark::Counter::kIsRate);
}

// Repeated and interleaved so that load from other processes falls on both alike;
// the ratio uses the medians.
BENCHMARK(BM_MidiDense)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(7);
BENCHMARK(BM_EmulatorAllVoicesKeyed)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(7);

// Prints the runs as usual and keeps each real-time factor for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            const auto it = r.counters.find("rtf");
            if (it != r.counters.end() && r.run_type == Run::RT_Aggregate &&
                r.aggregate_name == "median") {
                m_rtf[r.run_name.function_name] = it->second.value;
            }
        }
    }
    std::map<std::string, double> m_rtf;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto midi = reporter.m_rtf.find("BM_MidiDense");
    const auto chip = reporter.m_rtf.find("BM_EmulatorAllVoicesKeyed");
    if (midi != reporter.m_rtf.end() && chip != reporter.m_rtf.end() && midi->second > 0) {
        std::printf(
            "\nreal-time factor: MIDI player %.1fx, chip alone %.1fx; player costs %.3fx the "
            "chip\n",
            midi->second, chip->second, chip->second / midi->second);
    }
    benchmark::Shutdown();
    return 0;
}
