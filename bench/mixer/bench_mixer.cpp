// Mixer throughput as real-time factors (seconds of audio made per second of CPU),
// each beside its baseline in the same run:
//   32 playing channels through the mixer  vs  a plain loop summing the same PCM;
//   SPC through the music path             vs  libgme alone.
#include <benchmark/benchmark.h>
#include <gme/gme.h>

#include <algorithm>
#include <vector>

#include "fixtures.h"
#include "mixer.h"

namespace {

constexpr int k_rate = 48000;
constexpr int k_ch = 2;
constexpr int k_voices = 32;
constexpr std::size_t k_frames = 1024;  // one device buffer per iteration

// The 32 effects: 2 s tones at different pitches, already in the output format.
const std::vector<std::vector<float>>& effects() {
    static const auto data = [] {
        std::vector<std::vector<float>> v;
        for (int i = 0; i < k_voices; ++i)
            v.push_back(fixtures::sine(200.0 + 37.0 * i, 2.0, k_rate, k_ch, 0.03));
        return v;
    }();
    return data;
}

void set_rate_counter(benchmark::State& state, int rate) {
    state.counters["realtime_x"] = benchmark::Counter(
        static_cast<double>(state.iterations() * k_frames) / rate, benchmark::Counter::kIsRate);
}

void BM_Mixer32Channels(benchmark::State& state) {
    tavrel::Mixer mixer(k_rate, k_ch);
    mixer.allocate_channels(k_voices);
    for (int i = 0; i < k_voices; ++i)
        mixer.play_channel(i, mixer.add_chunk(effects()[i]), -1, -1, 100);
    std::vector<float> out(k_frames * k_ch);
    for (auto _ : state) {
        mixer.render(out.data(), k_frames);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    set_rate_counter(state, k_rate);
}

// Baseline: the least a mixer can do with the same data: sum, scale, clamp.
void BM_PlainSum32Channels(benchmark::State& state) {
    const auto& fx = effects();
    const std::size_t len = fx[0].size() / k_ch;
    std::vector<float> out(k_frames * k_ch);
    std::size_t pos = 0;
    const float gain = 100.0f / 128.0f;
    for (auto _ : state) {
        std::fill(out.begin(), out.end(), 0.0f);
        for (const auto& f : fx) {
            const float* src = f.data() + pos * k_ch;
            for (std::size_t i = 0; i < k_frames * k_ch; ++i) out[i] += src[i] * gain;
        }
        for (float& s : out) s = std::clamp(s, -1.0f, 1.0f);
        pos += k_frames;
        if (pos + k_frames > len) pos = 0;  // loop the tones
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    set_rate_counter(state, k_rate);
}

void BM_SpcThroughMusicPath(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    tavrel::Mixer mixer(rate, k_ch);
    const std::vector<std::uint8_t> spc = fixtures::make_spc();
    mixer.play_music(mixer.load_music(spc.data(), spc.size()), -1);
    std::vector<float> out(k_frames * k_ch);
    for (auto _ : state) {
        mixer.render(out.data(), k_frames);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    set_rate_counter(state, rate);
}

void BM_SpcGmeAlone(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const std::vector<std::uint8_t> spc = fixtures::make_spc();
    Music_Emu* emu = nullptr;
    if (gme_open_data(spc.data(), static_cast<long>(spc.size()), &emu, rate) ||
        gme_start_track(emu, 0)) {
        state.SkipWithError("libgme refused the file");
        return;
    }
    std::vector<short> out(k_frames * 2);
    for (auto _ : state) {
        gme_play(emu, static_cast<int>(out.size()), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    gme_delete(emu);
    set_rate_counter(state, rate);
}

BENCHMARK(BM_Mixer32Channels);
BENCHMARK(BM_PlainSum32Channels);
BENCHMARK(BM_SpcThroughMusicPath)->Arg(32000)->Arg(44100);
BENCHMARK(BM_SpcGmeAlone)->Arg(32000)->Arg(44100);

}  // namespace

BENCHMARK_MAIN();
