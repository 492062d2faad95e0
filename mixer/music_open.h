// Opens a piece of music by its content: chip music through libgme, MIDI through
// the FM player, everything libsndfile reads streamed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fm/fm_music.h"
#include "music_stream.h"
#include "sound_source.h"
#include "streamed_music.h"

namespace tavrel {

// How a piece is opened, beyond its data.
struct MusicOpenOptions {
    // The type the data must have; none: whatever the content is. A forced type
    // that does not match the content fails the open.
    MusicType type = MusicType::none;
    // The track of a multi-track chip music file, from 0; other kinds ignore it.
    int track = 0;
    // How MIDI is rendered; other kinds ignore it.
    fm::Settings fm;
};

// Chip music (SPC, NSF, VGM, GBS, ...) rendered by libgme at `rate` Hz; nullptr
// with the reason set when libgme does not know or cannot load the data, or it has
// no track `track` (from 0). A play of n passes lasts n times the piece's play
// length and its closing fade; played for ever it never ends. `timing` as for
// streamed music: in realtime timing a pass whose restart is late begins with
// silence, in offline timing read() waits for it. seek() is exact to the emulator's
// frame (up to 30 minutes in); past the first pass the play is over. A pass that
// another follows lasts at least k_min_chip_pass_ms: a shorter one (a tiny tagged
// length, or libgme ending the track at once) is followed by silence up to it, so
// the emulators are never restarted at the pace of the output.
constexpr int k_min_chip_pass_ms = 500;
std::unique_ptr<MusicStream> open_chip_music(const std::uint8_t* data, std::size_t size, int rate,
                                             Timing timing = Timing::offline, int track = 0);

// Picks the decoder from the content; nullptr with the reason set when none takes it.
// Sound files (WAV, Ogg Vorbis, FLAC, ...) are streamed from a copy of the data
// (see open_streamed_music for `timing` and `device_frames`).
std::unique_ptr<MusicStream> open_music(const std::uint8_t* data, std::size_t size, int rate,
                                        const std::shared_ptr<const fm::Bank>& bank, Timing timing,
                                        std::size_t device_frames = 0,
                                        const MusicOpenOptions& options = {});

// The same for bytes the stream takes over: sound files are streamed from
// `source` as they play (it is read on the stream's decoder thread); chip music and
// MIDI are read whole here and `source` is released.
std::unique_ptr<MusicStream> open_music_source(std::unique_ptr<ByteSource> source, int rate,
                                               const std::shared_ptr<const fm::Bank>& bank,
                                               Timing timing, std::size_t device_frames = 0,
                                               const MusicOpenOptions& options = {});

// The same for a file.
std::unique_ptr<MusicStream> open_music_file(const std::string& path, int rate,
                                             const std::shared_ptr<const fm::Bank>& bank,
                                             Timing timing, std::size_t device_frames = 0,
                                             const MusicOpenOptions& options = {});

// The music decoders this build has: those of sound_decoder_names(), "MIDI", then
// the chip music systems libgme emulates ("Super Nintendo", "Nintendo NES", ...).
// Stable order, no duplicates.
std::vector<std::string> music_decoder_names();

}  // namespace tavrel
