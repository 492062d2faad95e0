// Loads arbitrary bytes as a sound effect and as music through the mixer core,
// then plays a little of whatever loaded: content sniffing, every decoder path
// (chip music, streamed files, MIDI) and the conversions behind them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mixer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tavrel::Mixer mixer(22050, 2);
    std::vector<float> out(2 * 1024);

    const tavrel::Handle chunk = mixer.load_chunk(data, size);
    if (chunk != 0) {
        mixer.allocate_channels(2);
        mixer.play_channel(-1, chunk, 1, -1, 128);
        mixer.render(out.data(), 1024);
        mixer.free_chunk(chunk);
    }

    const tavrel::Handle music = mixer.load_music(data, size);
    if (music != 0) {
        mixer.play_music(music, 2);
        for (int i = 0; i < 8; ++i) mixer.render(out.data(), 1024);
        mixer.free_music(music);
    }
    return 0;
}
