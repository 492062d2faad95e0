// libFuzzer target: MIDI loading and rendering a bounded stretch of two plays, a
// play sought into the song with settings picked from the input, then every event
// of the file sent through the voice driver without waiting for its time (the chip
// only queues those writes), so late events are exercised too. A read that handles
// more events or loop passes than the stream's bounds allow for its frames is a
// finding: the audio thread's work per output frame must not depend on the file.
#include <adplug/nemuopl.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fm/fm_music.h"
#include "fm/midi_song.h"
#include "fm/opl_driver.h"

namespace {

constexpr int k_rate = 11025;

// Reads up to `frames` frames and traps when the read did more work than the
// bounds of the FM player allow for them.
std::size_t bounded_read(tavrel::MusicStream& stream, float* out, std::size_t frames) {
    const tavrel::ReadWork before = stream.work();
    const std::size_t got = stream.read(out, frames);
    const tavrel::ReadWork after = stream.work();
    const std::uint64_t events =
        tavrel::fm::k_max_event_burst +
        (frames * tavrel::fm::k_max_events_per_second + k_rate - 1) / k_rate;
    const std::size_t min_loop = k_rate * tavrel::fm::k_min_loop_ms / 1000;
    if (after.events - before.events > events) __builtin_trap();
    if (after.passes - before.passes > 1 + frames / min_loop) __builtin_trap();
    return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tavrel::fm::is_midi_data(data, size);
    const auto bank = tavrel::fm::default_bank();
    auto stream = tavrel::fm::open_midi(data, size, bank, k_rate);
    if (!stream) return 0;
    // The chip emulator's cost follows the song time rendered, and it is most of a
    // run, so each play renders a few blocks only: the fuzzer then favours songs
    // that do their work (and loop) within them, and the driver still sees every
    // event below.
    constexpr std::size_t block_frames = 256;
    std::vector<float> buf(2 * block_frames);
    // At most 4 blocks of a play looping twice, then 1 of a new play that loops
    // forever (so a short song loops within it).
    for (int play = 0; play < 2; ++play) {
        stream->start(play == 0 ? 2 : -1);
        for (int block = 0; block < (play == 0 ? 4 : 1); ++block) {
            const std::size_t got = bounded_read(*stream, buf.data(), block_frames);
            if (got > block_frames || (play == 1 && got < block_frames)) __builtin_trap();
            for (std::size_t i = 0; i < 2 * got; ++i) {
                if (!(std::fabs(buf[i]) <= 1.0f)) __builtin_trap();
            }
            if (got < block_frames) break;
        }
    }

    // Settings and a seek point taken from a byte in the middle of the input.
    const std::uint8_t pick = data[size / 2];
    tavrel::fm::Settings settings;
    settings.deep_tremolo = pick & 1;
    settings.deep_vibrato = pick & 2;
    settings.scale_modulators = pick & 4;
    settings.adlib_mode = pick & 8;
    settings.logarithmic_volumes = pick & 16;
    settings.volume_model = (pick >> 5) % 4;  // 3 is out of range: it must not matter
    auto sought = tavrel::fm::open_midi(data, size, bank, k_rate, settings);
    if (!sought) __builtin_trap();
    sought->start(pick & 1 ? -1 : 2);
    if (!sought->seek(pick / 64.0)) __builtin_trap();
    const std::size_t got = bounded_read(*sought, buf.data(), block_frames);
    for (std::size_t i = 0; i < 2 * got; ++i) {
        if (!(std::fabs(buf[i]) <= 1.0f)) __builtin_trap();
    }
    if (sought->type() != tavrel::MusicType::midi) __builtin_trap();
    const tavrel::MusicTags tags = sought->tags();
    if (tags.title.size() > 256 || tags.copyright.size() > 256) __builtin_trap();

    const auto song = tavrel::fm::parse_midi(data, size, k_rate);
    if (!song) __builtin_trap();  // open_midi accepted it
    // Another song of an XMI file, where there is one.
    tavrel::fm::parse_midi(data, size, k_rate, pick & 3);
    static CNemuopl chip(k_rate);
    tavrel::fm::OplDriver driver(chip, *bank);
    for (const tavrel::fm::MidiEvent& e : song->events) driver.handle(e);
    driver.restart(tavrel::fm::MidiChannels{});
    short pcm[2 * 64];
    chip.update(pcm, 64);
    return 0;
}
