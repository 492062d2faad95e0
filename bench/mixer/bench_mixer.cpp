// Mixer throughput as real-time factors (seconds of audio made per second of CPU),
// each beside its baseline in the same run:
//   32 playing channels through the mixer  vs  a plain loop summing the same PCM;
//   the four example effects on 32 channels, with and without positional effects,
//                                          vs  OpenAL Soft's loopback device
//                                              mixing 32 sources of the same PCM;
//   SPC through the music path             vs  libgme alone.
#include <benchmark/benchmark.h>
#include <gme/gme.h>
#include <sndfile.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/mixer.h"
#include "fixtures.h"
#include "sources/decode.h"

#ifdef TAVREL_BENCH_OPENAL
#include <al.h>
#include <alc.h>
#include <alext.h>
#endif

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

// --- The example effects on 32 channels, beside OpenAL Soft ---
// Both sides mix the same decoded PCM at its own rate (44100 Hz, so neither
// resamples) into float stereo at 44100 Hz, 2048 frames a call, 32 voices looping
// the four effects in turn at full volume. The time of an iteration is the CPU time
// of the render call alone (this thread's), so calls that move effects between
// blocks are left out.

constexpr int k_fx_rate = 44100;
constexpr std::size_t k_fx_block = 2048;
const char* const k_fx_names[] = {"grab", "climbing", "smash", "coin"};

std::string effect_path(int i) {
#ifdef TAVREL_BENCH_MEDIA_DIR
    return std::string(TAVREL_BENCH_MEDIA_DIR) + "/" + k_fx_names[i % 4] + ".ogg";
#else
    (void)i;
    return {};
#endif
}

// Empty when the example media are missing or not at the output rate (then one
// side or both would resample and the comparison would not be like for like).
std::string effects_unusable() {
    for (int i = 0; i < 4; ++i) {
        const std::string path = effect_path(i);
        if (path.empty()) return "built without example_media/";
        SF_INFO info{};
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
        if (!f) return "missing " + path;
        sf_close(f);
        if (info.samplerate != k_fx_rate) return path + " is not at 44100 Hz";
    }
    return {};
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Times one render call as the iteration's time; returns it.
template <class F>
double time_render(benchmark::State& state, F&& render) {
    const double start = thread_cpu_seconds();
    render();
    const double t = thread_cpu_seconds() - start;
    state.SetIterationTime(t);
    return t;
}

void set_fx_rate_counter(benchmark::State& state, double render_seconds) {
    state.counters["realtime_x"] =
        static_cast<double>(state.iterations() * k_fx_block) / k_fx_rate / render_seconds;
}

// The positional effect of channel `i` at block `step`: position (angle and
// distance), panning or distance alone, by turns.
void place(tavrel::Mixer& mixer, int i, int step) {
    switch (i % 3) {
        case 0:
            mixer.set_position(i, (i * 37 + step * 5) % 360, (i * 8 + step) % 256);
            break;
        case 1:
            mixer.set_panning(i, 255 - (i * 7 + step * 3) % 256, (i * 7 + step * 3) % 256);
            break;
        default:
            mixer.set_distance(i, (i * 8 + step * 2) % 256);
            break;
    }
}

// Arg: 0 no positional effects; 1 one on every channel, set once (steady gains);
// 2 one on every channel, moved every block (every voice's gains ramp each call).
void BM_Mixer32Effects(benchmark::State& state) {
    if (const std::string why = effects_unusable(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    const int mode = static_cast<int>(state.range(0));
    tavrel::Mixer mixer(k_fx_rate, k_ch);
    mixer.allocate_channels(k_voices);
    tavrel::Handle fx[4];
    for (int i = 0; i < 4; ++i) fx[i] = mixer.load_chunk(effect_path(i));
    for (int i = 0; i < k_voices; ++i) {
        mixer.play_channel(i, fx[i % 4], -1, -1, 128);
        if (mode != 0) place(mixer, i, 0);
    }
    std::vector<float> out(k_fx_block * k_ch);
    mixer.render(out.data(), k_fx_block);  // the first block applies the plays and effects
    int step = 0;
    double seconds = 0.0;
    for (auto _ : state) {
        if (mode == 2) {
            ++step;
            for (int i = 0; i < k_voices; ++i) place(mixer, i, step);
        }
        seconds += time_render(state, [&] { mixer.render(out.data(), k_fx_block); });
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    set_fx_rate_counter(state, seconds);
    state.SetLabel(mode == 0 ? "no effects" : mode == 1 ? "steady effects" : "moving effects");
}

#ifdef TAVREL_BENCH_OPENAL
// OpenAL Soft's loopback device with its defaults (resampler, limiter, stereo
// panning), HRTF off. Arg: channels of the buffers: 1 the effects as they are
// (mono sources, panned by OpenAL); 2 the very stereo PCM our mixer mixes.
void BM_OpenAL32Sources(benchmark::State& state) {
    if (const std::string why = effects_unusable(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    const int buffer_channels = static_cast<int>(state.range(0));
    auto open_loopback = reinterpret_cast<LPALCLOOPBACKOPENDEVICESOFT>(
        alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT"));
    auto format_supported = reinterpret_cast<LPALCISRENDERFORMATSUPPORTEDSOFT>(
        alcGetProcAddress(nullptr, "alcIsRenderFormatSupportedSOFT"));
    auto render = reinterpret_cast<LPALCRENDERSAMPLESSOFT>(
        alcGetProcAddress(nullptr, "alcRenderSamplesSOFT"));
    if (!open_loopback || !format_supported || !render) {
        state.SkipWithError("no ALC_SOFT_loopback");
        return;
    }
    ALCdevice* device = open_loopback(nullptr);
    if (!device || !format_supported(device, k_fx_rate, ALC_STEREO_SOFT, ALC_FLOAT_SOFT)) {
        if (device) alcCloseDevice(device);
        state.SkipWithError("no float stereo loopback device");
        return;
    }
    const ALCint attrs[] = {ALC_FORMAT_TYPE_SOFT, ALC_FLOAT_SOFT, ALC_FORMAT_CHANNELS_SOFT,
                            ALC_STEREO_SOFT,      ALC_FREQUENCY,  k_fx_rate,
                            ALC_HRTF_SOFT,        ALC_FALSE,      0};
    ALCcontext* context = alcCreateContext(device, attrs);
    if (!context || !alcMakeContextCurrent(context) || !alIsExtensionPresent("AL_EXT_FLOAT32")) {
        if (context) alcDestroyContext(context);
        alcCloseDevice(device);
        state.SkipWithError("no context with float buffers");
        return;
    }

    ALuint buffers[4];
    alGenBuffers(4, buffers);
    for (int i = 0; i < 4; ++i) {
        std::vector<std::uint8_t> bytes;
        tavrel::Pcm pcm;
        tavrel::read_file(effect_path(i), bytes);
        tavrel::decode_sound(bytes.data(), bytes.size(), k_fx_rate, buffer_channels, pcm);
        alBufferData(buffers[i],
                     buffer_channels == 1 ? AL_FORMAT_MONO_FLOAT32 : AL_FORMAT_STEREO_FLOAT32,
                     pcm.samples.data(), static_cast<ALsizei>(pcm.samples.size() * sizeof(float)),
                     k_fx_rate);
    }
    ALuint sources[k_voices];
    alGenSources(k_voices, sources);
    for (int i = 0; i < k_voices; ++i) {
        alSourcei(sources[i], AL_BUFFER, static_cast<ALint>(buffers[i % 4]));
        alSourcei(sources[i], AL_LOOPING, AL_TRUE);
    }
    alSourcePlayv(k_voices, sources);
    const bool ok = alGetError() == AL_NO_ERROR;

    ALCint hrtf = -1, limiter = -1;
    alcGetIntegerv(device, ALC_HRTF_SOFT, 1, &hrtf);
    alcGetIntegerv(device, ALC_OUTPUT_LIMITER_SOFT, 1, &limiter);
    std::string label = std::string("OpenAL ") + alGetString(AL_VERSION) +
                        (buffer_channels == 1 ? ", mono" : ", stereo") + " buffers, hrtf " +
                        (hrtf ? "on" : "off") + ", limiter " + (limiter ? "on" : "off");
    if (alIsExtensionPresent("AL_SOFT_source_resampler")) {
        auto name_of = reinterpret_cast<LPALGETSTRINGISOFT>(alGetProcAddress("alGetStringiSOFT"));
        if (name_of)
            label += std::string(", resampler ") +
                     name_of(AL_RESAMPLER_NAME_SOFT, alGetInteger(AL_DEFAULT_RESAMPLER_SOFT));
    }

    std::vector<float> out(k_fx_block * k_ch);
    render(device, out.data(), k_fx_block);
    if (!ok) state.SkipWithError("OpenAL refused the sources");
    double seconds = 0.0;
    for (auto _ : state) {
        seconds += time_render(state, [&] { render(device, out.data(), k_fx_block); });
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    set_fx_rate_counter(state, seconds);
    state.SetLabel(label);

    alSourceStopv(k_voices, sources);
    alDeleteSources(k_voices, sources);
    alDeleteBuffers(4, buffers);
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(context);
    alcCloseDevice(device);
}
#endif

BENCHMARK(BM_Mixer32Channels);
BENCHMARK(BM_PlainSum32Channels);
BENCHMARK(BM_Mixer32Effects)->Arg(0)->Arg(1)->Arg(2)->UseManualTime();
#ifdef TAVREL_BENCH_OPENAL
BENCHMARK(BM_OpenAL32Sources)->Arg(1)->Arg(2)->UseManualTime();
#endif
BENCHMARK(BM_SpcThroughMusicPath)->Arg(32000)->Arg(44100);
BENCHMARK(BM_SpcGmeAlone)->Arg(32000)->Arg(44100);

}  // namespace

BENCHMARK_MAIN();
