// libFuzzer target: MIDI loading and rendering a bounded stretch of each pass.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fm_music.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tavrel::fm::looks_like_midi(data, size);
    auto stream = tavrel::fm::open_midi(data, size, tavrel::fm::default_bank(), 11025);
    if (!stream) return 0;
    std::vector<float> buf(2 * 1024);
    // At most 4096 frames of the first pass and 1024 of the next.
    for (int pass = 0; pass < 2; ++pass) {
        for (int block = 0; block < (pass == 0 ? 4 : 1); ++block) {
            const std::size_t got = stream->read(buf.data(), 1024);
            if (got > 1024) __builtin_trap();
            for (std::size_t i = 0; i < 2 * got; ++i) {
                if (!(std::fabs(buf[i]) <= 1.0f)) __builtin_trap();
            }
            if (got < 1024) break;
        }
        stream->rewind();
    }
    return 0;
}
