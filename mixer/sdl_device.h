// The SDL 2 audio back end: SDL's audio subsystem, one output device whose
// callback renders a Mixer, and the callback's timing figures. The callback is
// the mixer's audio thread (see the thread contract in mixer.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "mixer.h"

namespace tavrel {

// SDL's audio subsystem, held once by the library. False with the reason set.
bool sdl_audio_init();
void sdl_audio_quit();

class SdlDevice {
  public:
    // What the callback measured: every call's render time against the period of
    // the buffer it filled.
    struct Stats {
        std::uint64_t callbacks = 0;
        std::uint64_t missed = 0;  // renders that took longer than their period
        double worst_ms = 0;       // longest render
        double period_ms = 0;      // the period of one device buffer
    };

    // Opens the default output at `rate` Hz, `channels` channels, `frames` frames per
    // buffer, with a realtime Mixer behind it, and starts it. Null with the reason set.
    static std::unique_ptr<SdlDevice> open(int rate, int channels, int frames);
    // Stops the device (SDL waits for a callback under way), then the mixer goes.
    // With TAVREL_STATS=1 in the environment, prints the Stats on stderr.
    ~SdlDevice();

    Mixer& mixer() { return *m_mixer; }
    Stats stats() const;

  private:
    SdlDevice() = default;
    static void callback(void* user, std::uint8_t* stream, int len);

    std::unique_ptr<Mixer> m_mixer;
    std::uint32_t m_device = 0;
    // Written by the callback only.
    std::atomic<std::uint64_t> m_callbacks{0};
    std::atomic<std::uint64_t> m_missed{0};
    std::atomic<std::int64_t> m_worst_ns{0};
};

}  // namespace tavrel
