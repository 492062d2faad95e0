// Cost of the FM MIDI player beside the emulated chip alone, for each emulator.
// The player renders a song (the first seconds of a MIDI file given with
// --midi=PATH, else a dense generated piece); the chip alone is then given the very
// register writes the player's driver made, at the same frames, and renders the
// same number of frames in the same chunks. Both report a real-time factor
// (seconds of audio per second of CPU); the ratios printed at the end are what the
// sequencer, the voice driver and the output stage add on top of the chip.
#include <adplug/opl.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fm/fm_music.h"
#include "fm/midi_song.h"
#include "fm/opl_chip.h"
#include "fm/opl_driver.h"
#include "fm_fixtures.h"

namespace {

using tavrel::fm::Emulator;

constexpr int rate = 44100;
constexpr std::size_t frames_per_iteration = 20 * rate;  // twenty seconds of audio
constexpr std::size_t read_block = 1024;                 // frames per read(), as a device asks
constexpr std::size_t chip_chunk = 512;                  // the player's longest chip update

std::vector<std::uint8_t> g_midi;

// One register write of the driver, or a chip reset (reg < 0), at an output frame.
struct Write {
    std::uint64_t frame;
    int reg, value;
};

// Takes the driver's writes down instead of playing them.
class RecordingChip final : public Copl {
  public:
    void write(int reg, int val) override { log.push_back({frame, reg, val}); }
    void init() override { log.push_back({frame, -1, 0}); }
    std::vector<Write> log;
    std::uint64_t frame = 0;
};

// The writes a play from the top makes in its first frames_per_iteration frames.
std::vector<Write> register_traffic(const std::vector<std::uint8_t>& midi) {
    const auto song = tavrel::fm::parse_midi(midi.data(), midi.size(), rate);
    if (!song) return {};
    RecordingChip chip;
    tavrel::fm::OplDriver driver(chip, *tavrel::fm::default_bank());
    for (const tavrel::fm::MidiEvent& e : song->events) {
        if (e.frame >= frames_per_iteration) break;
        chip.frame = e.frame;
        driver.handle(e);
    }
    return std::move(chip.log);
}

void player(benchmark::State& state, Emulator emulator) {
    tavrel::fm::Settings settings;
    settings.emulator = emulator;
    auto stream = tavrel::fm::open_midi(g_midi.data(), g_midi.size(), tavrel::fm::default_bank(),
                                        rate, settings);
    if (!stream) {
        state.SkipWithError("the song did not open");
        return;
    }
    std::vector<float> buf(2 * read_block);
    for (auto _ : state) {
        stream->start(1);  // from the top, on a reset chip
        for (std::size_t done = 0; done < frames_per_iteration;) {
            const std::size_t got = stream->read(buf.data(), read_block);
            if (got == 0) break;
            done += got;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.counters["rtf"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * frames_per_iteration / rate,
                           benchmark::Counter::kIsRate);
}

void chip_alone(benchmark::State& state, Emulator emulator) {
    const std::vector<Write> log = register_traffic(g_midi);
    const auto chip = tavrel::fm::make_chip(emulator, rate);
    std::vector<short> buf(2 * chip_chunk);
    for (auto _ : state) {
        chip->init();
        std::uint64_t pos = 0;
        auto run_to = [&](std::uint64_t frame) {
            while (pos < frame) {
                // Chunks end where the player's reads and chip updates end.
                const std::uint64_t block_end = (pos / read_block + 1) * read_block;
                const auto n = static_cast<int>(
                    std::min<std::uint64_t>({frame, block_end, pos + chip_chunk}) - pos);
                chip->update(buf.data(), n);
                pos += n;
            }
        };
        for (const Write& w : log) {
            run_to(w.frame);
            if (w.reg < 0)
                chip->init();
            else
                chip->write(w.reg, w.value);
        }
        run_to(frames_per_iteration);
        benchmark::DoNotOptimize(buf.data());
    }
    state.counters["rtf"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * frames_per_iteration / rate,
                           benchmark::Counter::kIsRate);
}

// Prints the runs as usual and keeps each median real-time factor for the ratios.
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
    std::vector<char*> args;
    std::string midi_path;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--midi=", 7) == 0)
            midi_path = argv[i] + 7;
        else
            args.push_back(argv[i]);
    }
    if (midi_path.empty()) {
        // Long enough that the play never reaches the end.
        g_midi = fm_fixtures::dense_song(64);
    } else {
        std::ifstream in(midi_path, std::ios::binary);
        g_midi.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (g_midi.empty()) {
            std::fprintf(stderr, "%s: cannot read\n", midi_path.c_str());
            return 1;
        }
    }
    // Repeated and interleaved so that load from other processes falls on all
    // alike; the ratios use the medians.
    for (const Emulator e : {Emulator::nuked, Emulator::dosbox}) {
        const std::string name = tavrel::fm::emulator_name(e);
        benchmark::RegisterBenchmark(("player/" + name).c_str(), player, e)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.5)
            ->Repetitions(7);
        benchmark::RegisterBenchmark(("chip/" + name).c_str(), chip_alone, e)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.5)
            ->Repetitions(7);
    }
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    for (const Emulator e : {Emulator::nuked, Emulator::dosbox}) {
        const std::string name = tavrel::fm::emulator_name(e);
        const auto midi = reporter.m_rtf.find("player/" + name);
        const auto chip = reporter.m_rtf.find("chip/" + name);
        if (midi == reporter.m_rtf.end() || chip == reporter.m_rtf.end() || midi->second <= 0)
            continue;
        std::printf(
            "%s: real-time factor of the MIDI player %.1fx, of the chip alone %.1fx; the player "
            "costs %.3fx the chip\n",
            name.c_str(), midi->second, chip->second, chip->second / midi->second);
    }
    benchmark::Shutdown();
    return 0;
}
