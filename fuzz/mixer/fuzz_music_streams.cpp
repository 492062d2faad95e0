// Opens arbitrary bytes as chip music and as a streamed sound file directly (past
// the content sniffing of the general loader), then plays, seeks and plays again:
// the emulator's loader and track table, libsndfile's parsers, and our seeking.
// The first byte picks the opener and the loop count.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "music_open.h"
#include "sound_source.h"
#include "streamed_music.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t how = data[0];
    ++data;
    --size;
    std::unique_ptr<tavrel::MusicStream> stream =
        how & 1
            ? tavrel::open_chip_music(data, size, 22050, tavrel::Timing::offline, (how >> 1) & 3)
            : tavrel::open_streamed_music(tavrel::make_memory_source(data, size), 22050,
                                          tavrel::Timing::offline, 512);
    if (!stream) return 0;
    (void)stream->type();
    (void)stream->tags();
    // Blocks of 512 frames: enough to pass a decoder's first packets and a chip
    // emulator's first frames, cheap enough for many runs a second.
    constexpr std::size_t block_frames = 512;
    std::vector<float> out(2 * block_frames);
    stream->start((how >> 3) % 4 - 1);
    for (int i = 0; i < 4; ++i) stream->read(out.data(), block_frames);
    stream->seek(static_cast<double>(how >> 5) * 0.25);
    for (int i = 0; i < 4; ++i) stream->read(out.data(), block_frames);
    stream->start(1);
    stream->read(out.data(), block_frames);
    return 0;
}
