/*
 * Starts and stops SDL's audio subsystem and opens one float output device whose callback renders
 * a Mixer made with the same rate, channel count and buffer size. The callback times each render
 * with steady_clock and keeps its call count, missed deadlines and worst time in relaxed atomics.
 * stats() reads those from any thread, and the destructor prints them after closing the device.
 */
#include "sdl_device.h"

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "error.h"

namespace tavrel {

bool sdl_audio_init() {
    // The host program owns the process's signals: SDL would otherwise turn SIGINT
    // and SIGTERM into quit events that nobody reads.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) < 0) return set_error(SDL_GetError());
    return true;
}

void sdl_audio_quit() {
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    SDL_Quit();
}

std::unique_ptr<SdlDevice> SdlDevice::open(int rate, int channels, int frames) {
    std::unique_ptr<SdlDevice> dev(new SdlDevice);
    // The callback dereferences m_mixer unchecked, so the mixer must exist before the device is
    // unpaused.
    dev->m_mixer =
        std::make_unique<Mixer>(rate, channels, Timing::realtime, static_cast<std::size_t>(frames));
    SDL_AudioSpec want{};
    want.freq = rate;
    want.format = AUDIO_F32SYS;
    want.channels = static_cast<Uint8>(channels);
    want.samples = static_cast<Uint16>(frames);
    want.callback = &SdlDevice::callback;
    want.userdata = dev.get();
    SDL_AudioSpec have{};
    // No allowed changes: SDL converts our format to the hardware's.
    dev->m_device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    // The returned null destroys dev; its destructor skips the close because m_device is still 0.
    if (dev->m_device == 0) return set_error(SDL_GetError()), nullptr;
    SDL_PauseAudioDevice(dev->m_device, 0);
    return dev;
}

SdlDevice::~SdlDevice() {
    // Closing first means no callback is running while the stats are read and the mixer is freed.
    if (m_device) SDL_CloseAudioDevice(m_device);
    const char* env = std::getenv("TAVREL_STATS");
    if (env && std::strcmp(env, "1") == 0 && m_mixer) {
        const Stats s = stats();
        std::fprintf(stderr,
                     "tavrel: %llu callbacks, %llu missed deadlines, worst render %.3f ms of "
                     "a %.3f ms period\n",
                     static_cast<unsigned long long>(s.callbacks),
                     static_cast<unsigned long long>(s.missed), s.worst_ms, s.period_ms);
    }
}

SdlDevice::Stats SdlDevice::stats() const {
    Stats s;
    s.callbacks = m_callbacks.load(std::memory_order_relaxed);
    s.missed = m_missed.load(std::memory_order_relaxed);
    s.worst_ms = static_cast<double>(m_worst_ns.load(std::memory_order_relaxed)) / 1e6;
    // This guard keeps a zero rate from dividing; period_ms then stays 0.
    if (m_mixer && m_mixer->rate() > 0)
        s.period_ms = 1000.0 * static_cast<double>(m_mixer->device_frames()) / m_mixer->rate();
    return s;
}

// The audio thread: renders SDL's buffer and times itself. No locks, no allocation.
void SdlDevice::callback(void* user, std::uint8_t* stream, int len) {
    auto* dev = static_cast<SdlDevice*>(user);
    Mixer& mixer = *dev->m_mixer;
    // SDL gives bytes: 4096 bytes of stereo float is 4096 / (4 * 2) = 512 frames.
    const std::size_t frames = static_cast<std::size_t>(len) /
                               (sizeof(float) * static_cast<std::size_t>(mixer.channels()));
    const auto start = std::chrono::steady_clock::now();
    mixer.render(reinterpret_cast<float*>(stream), frames);
    const std::int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count();
    // For example, 512 frames at 48000 Hz give a period of 10,666,666 ns.
    const auto period = static_cast<std::int64_t>(1e9 * static_cast<double>(frames) /
                                                  static_cast<double>(mixer.rate()));
    dev->m_callbacks.fetch_add(1, std::memory_order_relaxed);
    if (took > period) dev->m_missed.fetch_add(1, std::memory_order_relaxed);
    // Only the callback writes, so a plain load and store keep the maximum.
    if (took > dev->m_worst_ns.load(std::memory_order_relaxed))
        dev->m_worst_ns.store(took, std::memory_order_relaxed);
}

}  // namespace tavrel
