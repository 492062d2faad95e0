// Loads arbitrary bytes as a sound effect and as music through the mixer core,
// then plays a little of whatever loaded: content sniffing, every decoder path
// (chip music, streamed files, MIDI) and the conversions behind them.
// One mixer serves every input (making one per input cost more than the rest of
// the run); each input leaves it with nothing loaded or playing.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mixer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static tavrel::Mixer mixer(22050, 2);
    static std::vector<float> out(2 * 1024);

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
        for (int i = 0; i < 4; ++i) mixer.render(out.data(), 512);
        mixer.free_music(music);
    }
    // Let the mixer take back what it played, so nothing carries over.
    mixer.render(out.data(), 64);
    return 0;
}
