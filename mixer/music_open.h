// Opens a piece of music by its content: chip music through libgme, MIDI through
// the FM player, everything libsndfile reads as decoded PCM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "fm/fm_music.h"
#include "music_stream.h"

namespace tavrel {

// Chip music (SPC, NSF, VGM, GBS, ...) rendered by libgme at `rate` Hz; nullptr
// with the reason set when libgme does not know or cannot load the data.
std::unique_ptr<MusicStream> open_chip_music(const std::uint8_t* data, std::size_t size, int rate);

// A sound file (WAV, Ogg Vorbis, FLAC, ...) decoded whole and converted to stereo at
// `rate` Hz here, so that playing it never touches the file or the decoder.
std::unique_ptr<MusicStream> open_sampled_music(const std::uint8_t* data, std::size_t size,
                                                int rate);

// Picks the decoder from the content; nullptr with the reason set when none takes it.
std::unique_ptr<MusicStream> open_music(const std::uint8_t* data, std::size_t size, int rate,
                                        const std::shared_ptr<const fm::Bank>& bank);

}  // namespace tavrel
