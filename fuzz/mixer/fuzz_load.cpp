// Loads arbitrary bytes as a sound effect and as music through the mixer core,
// then plays a little of whatever loaded: content sniffing, every decoder path
// (chip music, streamed files, MIDI) and the conversions behind them, at the
// output configuration the input asks for (fuzz_config.h).
// One mixer per configuration serves every input (making one per input cost more
// than the rest of the run); each input leaves it with nothing loaded or playing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/mixer.h"
#include "fuzz_config.h"

namespace {

// The mixer of the last few configurations asked for.
tavrel::Mixer& mixer_for(const fuzz_config::Config& c) {
    static std::vector<std::pair<fuzz_config::Config, std::unique_ptr<tavrel::Mixer>>> mixers;
    for (auto& [config, mixer] : mixers)
        if (config == c) return *mixer;
    if (mixers.size() == 8) mixers.erase(mixers.begin());
    mixers.emplace_back(
        c, std::make_unique<tavrel::Mixer>(c.rate, c.channels, tavrel::Timing::offline, c.frames));
    return *mixers.back().second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz_config::Config config = fuzz_config::take(data, size);
    tavrel::Mixer& mixer = mixer_for(config);
    const auto block = static_cast<std::size_t>(config.frames);
    std::vector<float> out(block * static_cast<std::size_t>(config.channels));
    // About 1000 frames of the effect and 2000 of the music, in renders of the
    // buffer's size.
    const std::size_t renders = (2047 + block) / block;

    const tavrel::Handle chunk = mixer.load_chunk(data, size);
    if (chunk != 0) {
        mixer.allocate_channels(2);
        mixer.play_channel(-1, chunk, 1, -1, 128);
        for (std::size_t i = 0; i < std::max<std::size_t>(1, renders / 2); ++i)
            mixer.render(out.data(), block);
        mixer.free_chunk(chunk);
    }

    const tavrel::Handle music = mixer.load_music(data, size);
    if (music != 0) {
        mixer.play_music(music, 2);
        for (std::size_t i = 0; i < renders; ++i) mixer.render(out.data(), block);
        mixer.free_music(music);
    }
    // Let the mixer take back what it played, so nothing carries over.
    mixer.render(out.data(), std::min<std::size_t>(block, 64));
    return 0;
}
