// Opens arbitrary bytes as chip music (also with a playlist taken from the same
// bytes), as a tracker module (when libopenmpt's probe takes them), as AdLib music
// (when a signature says so, as IMF when the first byte forces it, or as an OPL
// VGM) and as a streamed sound file directly (past the rest of the content sniffing
// of the general loader), then plays, seeks and plays again: the emulator's loader,
// track table and playlist reader, libopenmpt's loaders and our module stream,
// libadplug's players, libsndfile's parsers, our reader of Vorbis comments (loop
// tags), and our seeking. The first byte picks the opener, the track (or subsong)
// and the loop count. A read that begins more passes than the stream's bounds allow
// for its frames is a finding: the audio thread's work per output frame must not
// depend on the file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "music/adlib_music.h"
#include "music/module_music.h"
#include "music/music_open.h"
#include "music/streamed_music.h"
#include "sources/sound_source.h"
#include "util/vorbis_comment.h"

namespace {

constexpr int k_rate = 22050;

// Reads `frames` frames and traps when the read did more than the bounds allow:
// a chip music pass that another follows lasts at least k_min_chip_pass_ms (the
// emulator may run at up to twice the output rate: SPC at 32000 Hz), a streamed
// pass at least a frame.
void bounded_read(tavrel::MusicStream& stream, bool chip, float* out, std::size_t frames) {
    const tavrel::ReadWork before = stream.work();
    const std::size_t got = stream.read(out, frames);
    const tavrel::ReadWork after = stream.work();
    if (got > frames || after.events != before.events) __builtin_trap();
    const std::size_t min_pass = k_rate * tavrel::k_min_chip_pass_ms / 1000;
    const std::uint64_t passes = chip ? 2 + 2 * frames / min_pass : 1 + frames;
    if (after.passes - before.passes > passes) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t how = data[0];
    ++data;
    --size;
    // The comment reader on its own, on every input: the streams read it only for
    // what libsndfile takes as Ogg or FLAC.
    tavrel::LoopSection loop;
    (void)tavrel::find_loop(tavrel::read_vorbis_comments(data, size), 1 << 20, loop);
    std::unique_ptr<tavrel::MusicStream> stream;
    if (how & 1) {
        // The second half of the bytes as the file's .m3u playlist, read by libgme.
        const std::vector<std::uint8_t> playlist(data + size / 2, data + size);
        if (auto listed = tavrel::open_chip_music(data, size, k_rate, tavrel::Timing::offline,
                                                  (how >> 1) & 3, playlist))
            (void)listed->track_count(), (void)listed->tags(), (void)listed->length(1);
    }
    if (how & 1)
        stream =
            tavrel::open_chip_music(data, size, k_rate, tavrel::Timing::offline, (how >> 1) & 3);
    else if (tavrel::looks_like_adlib(data, size) || (how & 6) == 6)
        stream = tavrel::open_adlib_music(
            data, size, k_rate, tavrel::Timing::offline, 512, 0,
            how & 0x80 ? tavrel::fm::Emulator::dosbox : tavrel::fm::Emulator::nuked, "", true);
    else if (size >= 4 && std::memcmp(data, "Vgm ", 4) == 0)
        stream = tavrel::open_adlib_vgm(std::vector<std::uint8_t>(data, data + size), k_rate,
                                        tavrel::Timing::offline, 512);
    else if (tavrel::looks_like_module(data, size, size))
        stream = tavrel::open_module_music(data, size, k_rate, tavrel::Timing::offline, 512,
                                           (how >> 1) & 3);
    else
        stream = tavrel::open_streamed_music(tavrel::make_memory_source(data, size), k_rate,
                                             tavrel::Timing::offline, 512);
    if (!stream) return 0;
    (void)stream->type();
    (void)stream->tags();
    // Blocks of 512 frames: enough to pass a decoder's first packets and a chip
    // emulator's first frames, cheap enough for many runs a second.
    constexpr std::size_t block_frames = 512;
    std::vector<float> out(2 * block_frames);
    const bool chip = how & 1;
    stream->start((how >> 3) % 4 - 1);
    for (int i = 0; i < 4; ++i) bounded_read(*stream, chip, out.data(), block_frames);
    stream->seek(static_cast<double>(how >> 5) * 0.25);
    for (int i = 0; i < 4; ++i) bounded_read(*stream, chip, out.data(), block_frames);
    stream->start(1);
    bounded_read(*stream, chip, out.data(), block_frames);
    return 0;
}
