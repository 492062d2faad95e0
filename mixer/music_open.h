// Opens a piece of music by its content: chip music through libgme, MIDI through
// the FM player, everything libsndfile reads streamed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fm/fm_music.h"
#include "music_stream.h"
#include "streamed_music.h"

namespace tavrel {

// Chip music (SPC, NSF, VGM, GBS, ...) rendered by libgme at `rate` Hz; nullptr
// with the reason set when libgme does not know or cannot load the data. A play of
// n passes lasts n times the piece's play length and its closing fade; played for
// ever it never ends. `timing` as for streamed music: in realtime timing a pass
// whose restart is late begins with silence, in offline timing read() waits for it.
std::unique_ptr<MusicStream> open_chip_music(const std::uint8_t* data, std::size_t size, int rate,
                                             Timing timing = Timing::offline);

// Picks the decoder from the content; nullptr with the reason set when none takes it.
// Sound files (WAV, Ogg Vorbis, FLAC, ...) are streamed from a copy of the data
// (see open_streamed_music for `timing` and `device_frames`).
std::unique_ptr<MusicStream> open_music(const std::uint8_t* data, std::size_t size, int rate,
                                        const std::shared_ptr<const fm::Bank>& bank, Timing timing,
                                        std::size_t device_frames = 0);

// The same for a file: chip music and MIDI are read whole, sound files are streamed
// from the file as they play.
std::unique_ptr<MusicStream> open_music_file(const std::string& path, int rate,
                                             const std::shared_ptr<const fm::Bank>& bank,
                                             Timing timing, std::size_t device_frames = 0);

}  // namespace tavrel
