#include "sdl_device.h"

#include <SDL.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/error.h"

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

namespace {
// How often the watcher looks at a playing device.
constexpr auto k_watch_period = std::chrono::milliseconds(100);
// How often it applies the calls made while the device is lost.
constexpr auto k_lost_period = std::chrono::milliseconds(50);
// The wait after the first failed reopening, doubled after each one up to the most.
constexpr auto k_first_retry = std::chrono::milliseconds(100);
constexpr auto k_max_retry = std::chrono::milliseconds(1000);
}  // namespace

std::unique_ptr<SdlDevice> SdlDevice::open(int rate, int out_channels, int frames) {
    std::unique_ptr<SdlDevice> dev(new SdlDevice);
    dev->m_mixer = std::make_unique<Mixer>(rate, out_channels, Timing::realtime,
                                           static_cast<std::size_t>(frames));
    dev->m_rate = rate;
    dev->m_out_channels = out_channels;
    dev->m_frames = frames;
    if (!dev->open_device()) return set_error(SDL_GetError()), nullptr;
    dev->m_watcher = std::thread([d = dev.get()] {
        d->watch();
        // SDL keeps a failed open's error text per thread and frees it by itself only
        // on threads it made.
        SDL_TLSCleanup();
    });
    pthread_setname_np(dev->m_watcher.native_handle(), "tavrel-device");
    return dev;
}

bool SdlDevice::open_device() {
    SDL_AudioSpec want{};
    want.freq = m_rate;
    want.format = AUDIO_F32SYS;
    want.channels = static_cast<Uint8>(m_out_channels);
    want.samples = static_cast<Uint16>(m_frames);
    want.callback = &SdlDevice::callback;
    want.userdata = this;
    SDL_AudioSpec have{};
    // No allowed changes: SDL converts our format to the hardware's.
    m_device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (m_device == 0) return false;
    SDL_PauseAudioDevice(m_device, 0);
    return true;
}

// The watcher thread. It takes no lock a caller holds (only m_watch_lock, to sleep),
// so no call waits on a reopening; the destructor waits for at most one SDL open or
// close.
void SdlDevice::watch() {
    using clock = std::chrono::steady_clock;
    int failures = 0;
    auto retry_after = k_first_retry;
    clock::time_point next_try{};
    std::unique_lock lock(m_watch_lock);
    for (;;) {
        m_wake.wait_for(lock, m_device ? k_watch_period : k_lost_period, [this] { return m_stop; });
        if (m_stop) return;
        lock.unlock();
        if (m_device && SDL_GetAudioDeviceStatus(m_device) == SDL_AUDIO_STOPPED) {
            // Lost. Closing joins SDL's audio thread, so from here on this thread is
            // the only one that renders.
            SDL_CloseAudioDevice(m_device);
            m_device = 0;
            failures = 0;
            retry_after = k_first_retry;
            next_try = clock::now();
        }
        if (!m_device) {
            // No device renders: apply what callers posted, so the ring never fills
            // and what they freed comes back. No frames: nothing advances.
            m_mixer->render(nullptr, 0);
            if (clock::now() >= next_try) {
                if (open_device()) {
                    m_reopens.fetch_add(1, std::memory_order_relaxed);
                    post_notice(failures == 0 ? "Audio device lost; reopened"
                                              : "Audio device reopened after " +
                                                    std::to_string(failures + 1) + " attempts");
                } else {
                    if (++failures == 1)
                        post_notice(std::string("Audio device lost; reopening it failed (") +
                                    SDL_GetError() + "), still trying");
                    next_try = clock::now() + retry_after;
                    retry_after = std::min(retry_after * 2, k_max_retry);
                }
            }
        }
        lock.lock();
    }
}

SdlDevice::~SdlDevice() {
    if (m_watcher.joinable()) {
        {
            std::lock_guard lock(m_watch_lock);
            m_stop = true;
        }
        m_wake.notify_one();
        m_watcher.join();
    }
    if (m_device) SDL_CloseAudioDevice(m_device);
    const char* env = std::getenv("TAVREL_STATS");
    if (env && std::strcmp(env, "1") == 0 && m_mixer) {
        const Stats s = stats();
        std::fprintf(stderr,
                     "tavrel: %llu callbacks, %llu missed deadlines, worst render %.3f ms of "
                     "a %.3f ms period, %llu reopenings\n",
                     static_cast<unsigned long long>(s.callbacks),
                     static_cast<unsigned long long>(s.missed), s.worst_ms, s.period_ms,
                     static_cast<unsigned long long>(s.reopens));
    }
}

SdlDevice::Stats SdlDevice::stats() const {
    Stats s;
    s.callbacks = m_callbacks.load(std::memory_order_relaxed);
    s.missed = m_missed.load(std::memory_order_relaxed);
    s.worst_ms = static_cast<double>(m_worst_ns.load(std::memory_order_relaxed)) / 1e6;
    if (m_mixer && m_mixer->rate() > 0)
        s.period_ms = 1000.0 * static_cast<double>(m_mixer->device_frames()) / m_mixer->rate();
    s.reopens = m_reopens.load(std::memory_order_relaxed);
    return s;
}

// The audio thread: renders SDL's buffer and times itself. No locks, no allocation.
void SdlDevice::callback(void* user, std::uint8_t* stream, int len) {
    auto* dev = static_cast<SdlDevice*>(user);
    Mixer& mixer = *dev->m_mixer;
    const std::size_t frames = static_cast<std::size_t>(len) /
                               (sizeof(float) * static_cast<std::size_t>(mixer.out_channels()));
    const auto start = std::chrono::steady_clock::now();
    mixer.render(reinterpret_cast<float*>(stream), frames);
    const std::int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count();
    const auto period = static_cast<std::int64_t>(1e9 * static_cast<double>(frames) /
                                                  static_cast<double>(mixer.rate()));
    dev->m_callbacks.fetch_add(1, std::memory_order_relaxed);
    if (took > period) dev->m_missed.fetch_add(1, std::memory_order_relaxed);
    if (took > dev->m_worst_ns.load(std::memory_order_relaxed))
        dev->m_worst_ns.store(took, std::memory_order_relaxed);
}

}  // namespace tavrel
