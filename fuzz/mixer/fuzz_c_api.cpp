// Drives the exported C interface with call sequences read from the input, on
// SDL's dummy driver: every operation with arguments from the bytes, stale and
// made-up handles and channels included, on a device of the configuration the
// input asks for (fuzz_config.h). What it looks for is a crash, a leak or
// undefined behaviour anywhere behind the interface, the audio thread included.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api/tavrel_vb.h"
#include "fuzz_config.h"

namespace {

// Bytes of the input as call arguments.
class Reader {
  public:
    Reader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    bool more() const { return m_pos < m_size; }
    std::uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    int32_t small() { return static_cast<int32_t>(byte()) - 8; }  // -8 to 247
    int32_t word() { return static_cast<int32_t>(static_cast<int16_t>(byte() << 8 | byte())); }
    // A run of the input as the content of a stream.
    std::vector<std::uint8_t> blob() {
        // The length is read before what is left is measured: the order in which
        // the arguments of a call are evaluated is up to the compiler.
        const std::size_t wanted = word() & 0x3FFF;
        const std::size_t n = std::min(wanted, m_size - m_pos);
        std::vector<std::uint8_t> out(m_data + m_pos, m_data + m_pos + n);
        m_pos += n;
        return out;
    }

  private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

// The device open at `config`, reopened when the configuration changes.
bool open_at(const fuzz_config::Config& config) {
    static const bool init = [] {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        return SDL_InitAudio() == 0;
    }();
    static bool open = false;
    static fuzz_config::Config current;
    if (!init) return false;
    if (open && config == current) return true;
    if (open) Mix_CloseAudio();
    open = Mix_OpenAudioVB6(config.rate, 0, config.channels, config.frames) == 0;
    current = config;
    return open;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_config::Config config = fuzz_config::take(data, size);
    // SDL's dummy device sleeps a buffer's time between callbacks and closing it
    // waits that out: buffers of at most 512 frames keep a change of configuration
    // cheap (the core sees larger ones in fuzz_mixer_load).
    config.frames = std::min(config.frames, 512);
    if (!open_at(config)) return 0;
    Reader in(data, size);
    std::vector<int32_t> handles = {0, 1, 12345};  // chunks, music and streams alike
    auto handle = [&] { return handles[in.byte() % handles.size()]; };
    std::vector<std::vector<std::uint8_t>> blobs;  // memory the streams read where it lies
    Mix_AllocateChannels(in.byte() % 16);
    for (int steps = 0; in.more() && steps < 200; ++steps) {
        switch (in.byte() % 40) {
            case 0: {
                blobs.push_back(in.blob());
                auto& b = blobs.back();
                handles.push_back(SDL_RWFromMemVB6(b.data(), static_cast<int32_t>(b.size())));
                break;
            }
            case 1:
                handles.push_back(SDL_AllocRWVB6());
                break;
            case 2: {
                const auto b = in.blob();
                SDL_RWwriteVB6(handle(), b.data(), 1, static_cast<int32_t>(b.size()));
                break;
            }
            case 3:
                SDL_RWseekVB6(handle(), in.word(), in.byte() % 4);
                break;
            case 4: {
                std::uint8_t buf[256];
                SDL_RWreadVB6(handle(), buf, in.byte() % 16 + 1, in.byte() % 16);
                break;
            }
            case 5:
                SDL_RWcloseVB6(handle());
                break;
            case 6:
                handles.push_back(Mix_LoadWAV_RW(handle(), in.byte() & 1));
                break;
            case 7:
                handles.push_back(Mix_LoadMUS_RW(handle(), in.byte() & 1));
                break;
            case 8: {
                static const char* const k_args[] = {"",        "adlib=1",  "bank=1 volmodel=2",
                                                     "track=3", "nonsense", "tremolo=1;vibrato=1"};
                handles.push_back(Mix_LoadMUSType_RW_ARG(handle(), in.byte() % 14, in.byte() & 1,
                                                         k_args[in.byte() % 6]));
                break;
            }
            case 9:
                handles.push_back(Mix_LoadMUS_RW_GME(handle(), in.byte() & 1, in.small()));
                break;
            case 10:
                Mix_PlayChannelTimedVolume(in.small(), handle(), in.small(), in.word(), in.small());
                break;
            case 11:
                Mix_FadeInChannelTimed(in.small(), handle(), in.small(), in.word(), in.word());
                break;
            case 12:
                Mix_HaltChannel(in.small());
                break;
            case 13:
                Mix_ExpireChannel(in.small(), in.word());
                break;
            case 14:
                Mix_FadeOutChannel(in.small(), in.word());
                break;
            case 15:
                Mix_Volume(in.small(), in.small());
                break;
            case 16:
                Mix_VolumeChunk(handle(), in.small());
                break;
            case 17:
                Mix_Pause(in.small());
                break;
            case 18:
                Mix_Resume(in.small());
                break;
            case 19:
                Mix_GroupChannels(in.small(), in.small(), in.small());
                break;
            case 20:
                Mix_HaltGroup(in.small());
                break;
            case 21:
                Mix_FadeOutGroup(in.small(), in.word());
                break;
            case 22:
                Mix_SetPanning(in.small(), in.word(), in.word());
                break;
            case 23:
                Mix_SetPosition(in.small(), in.word(), in.word());
                break;
            case 24:
                Mix_SetDistance(in.small(), in.word());
                break;
            case 25:
                Mix_SetReverseStereo(in.small(), in.byte());
                break;
            case 26:
                Mix_PlayMusic(handle(), in.small());
                break;
            case 27:
                Mix_FadeInMusicPos(handle(), in.small(), in.word(), in.byte() * 0.1);
                break;
            case 28:
                Mix_SetMusicPosition(in.byte() * 0.1);
                break;
            case 29:
                Mix_RewindMusic();
                break;
            case 30:
                Mix_FadeOutMusic(in.word());
                break;
            case 31:
                Mix_HaltMusic();
                break;
            case 32:
                Mix_PauseMusic();
                break;
            case 33:
                Mix_ResumeMusic();
                break;
            case 34:
                Mix_VolumeMusic(in.small());
                break;
            case 35:
                Mix_FreeChunk(handle());
                break;
            case 36:
                Mix_FreeMusic(handle());
                break;
            case 37:
                Mix_AllocateChannels(in.byte() % 40);
                break;
            case 38:
                Mix_ReserveChannels(in.small());
                break;
            default:
                (void)Mix_GetMusicTitle(handle());
                (void)Mix_GetMusicType(handle());
                (void)Mix_Playing(in.small());
                (void)Mix_GroupNewer(in.small());
                (void)Mix_FadingChannel(in.small());
                break;
        }
    }
    // Back to a clean slate for the next input; what this one loaded goes.
    Mix_HaltChannel(-1);
    Mix_HaltMusic();
    for (int32_t h : handles) {
        Mix_FreeChunk(h);
        Mix_FreeMusic(h);
        SDL_FreeRWVB6(h);
    }
    Mix_AllocateChannels(8);
    return 0;
}
