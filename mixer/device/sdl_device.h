// The SDL 2 audio back end: SDL's audio subsystem, one output device whose
// callback renders a Mixer, the callback's timing figures, and a watcher that
// reopens the device when it is lost. The callback is the mixer's audio thread
// (see the thread contract in core/mixer.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "core/mixer.h"

namespace tavrel {

// SDL's audio subsystem, held once by the library. False with the reason set.
bool sdl_audio_init();
void sdl_audio_quit();

class SdlDevice {
  public:
    // What the callback measured: every call's render time against the period of
    // the buffer it filled; and how often the device was lost and reopened.
    struct Stats {
        std::uint64_t callbacks = 0;
        std::uint64_t missed = 0;   // renders that took longer than their period
        double worst_ms = 0;        // longest render
        double period_ms = 0;       // the period of one device buffer
        std::uint64_t reopens = 0;  // devices opened again after the last one was lost
    };

    // Opens the default output at `rate` Hz, `out_channels` channels, `frames` frames per
    // buffer, with a realtime Mixer behind it, and starts it and its watcher. Null
    // with the reason set.
    //
    // The watcher ("tavrel-device") looks at the device's status ten times a second.
    // When SDL reports it stopped (a device unplugged, a sound server gone), it
    // closes it and opens the default output again with the same settings, at once
    // and then at a falling rate down to once a second, until that succeeds; each
    // loss and reopening is posted as a notice (error.h). The mixer keeps its state:
    // what played goes on from where it was. Meanwhile the watcher stands in for the
    // audio thread with renders of no frames, so calls are applied and the command
    // ring never fills, but nothing advances.
    static std::unique_ptr<SdlDevice> open(int rate, int out_channels, int frames);
    // Stops the watcher (after the one open or close it may be making) and the
    // device (SDL waits for a callback under way), then the mixer goes. With
    // TAVREL_STATS=1 in the environment, prints the Stats on stderr.
    ~SdlDevice();

    Mixer& mixer() { return *m_mixer; }
    Stats stats() const;

  private:
    SdlDevice() = default;
    static void callback(void* user, std::uint8_t* stream, int len);
    // Opens m_device with the settings of the first open; false with the reason in
    // SDL's error text.
    bool open_device();
    void watch();

    std::unique_ptr<Mixer> m_mixer;
    int m_rate = 0;
    int m_out_channels = 0;
    int m_frames = 0;
    // The open device, 0 while it is lost. The watcher's while it runs; open() and the
    // destructor have it before and after.
    std::uint32_t m_device = 0;
    // Stops the watcher.
    std::mutex m_watch_lock;
    std::condition_variable m_wake;
    bool m_stop = false;  // guarded by m_watch_lock
    std::thread m_watcher;
    // Written by the callback only.
    std::atomic<std::uint64_t> m_callbacks{0};
    std::atomic<std::uint64_t> m_missed{0};
    std::atomic<std::int64_t> m_worst_ns{0};
    // Written by the watcher only.
    std::atomic<std::uint64_t> m_reopens{0};
};

}  // namespace tavrel
