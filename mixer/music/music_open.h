// Opens a piece of music by its content: chip music through libgme, MIDI through
// the MIDI device chosen (the FM player by default), tracker modules through libopenmpt, everything
// libsndfile reads streamed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "adlib_music.h"
#include "chip_music.h"
#include "fm/fm_music.h"
#include "midi_devices.h"
#include "module_music.h"
#include "sources/music_stream.h"
#include "sources/sound_source.h"
#include "streamed_music.h"

namespace tavrel {

// How a piece is opened, beyond its data.
struct MusicOpenOptions {
    // The type the data must have; none: whatever the content is. A forced type
    // that does not match the content fails the open.
    MusicType type = MusicType::none;
    // The track of a multi-track chip music or XMI file, or the subsong of a module,
    // from 0 (other MIDI files have track 0 only); other kinds ignore it.
    int track = 0;
    // A chip music file's .m3u playlist, as bytes; open_music_file reads the one
    // beside the file (same name, .m3u) when this is empty.
    std::vector<std::uint8_t> playlist;
    // How MIDI is rendered; other kinds ignore it but AdLib music, which takes its
    // emulator.
    fm::Settings fm;
    // The device MIDI plays through (the FM player, FluidSynth or the Timidity-style
    // synthesizer) and what that device renders with; only MIDI reads it.
    MidiDeviceSettings midi;
    // The file the data comes from ("" for data from memory): AdLib formats without
    // a signature are known by its extension, and some read files beside it.
    std::string path;
};

// Picks the decoder from the content; nullptr with the reason set when none takes it.
// Sound files (WAV, Ogg Vorbis, FLAC, ...) are streamed from a copy of the data
// (see open_streamed_music for `timing` and `device_frames`).
std::unique_ptr<MusicStream> open_music(const std::uint8_t* data, std::size_t size, int rate,
                                        const std::shared_ptr<const fm::Bank>& bank, Timing timing,
                                        std::size_t device_frames = 0,
                                        const MusicOpenOptions& options = {});

// The same for bytes the stream takes over: sound files are streamed from
// `source` as they play (it is read on the stream's decoder thread); chip music,
// modules and MIDI are read whole here and `source` is released.
std::unique_ptr<MusicStream> open_music_source(std::unique_ptr<ByteSource> source, int rate,
                                               const std::shared_ptr<const fm::Bank>& bank,
                                               Timing timing, std::size_t device_frames = 0,
                                               const MusicOpenOptions& options = {});

// The same for a file. Chip music takes the playlist beside it (see MusicOpenOptions).
std::unique_ptr<MusicStream> open_music_file(const std::string& path, int rate,
                                             const std::shared_ptr<const fm::Bank>& bank,
                                             Timing timing, std::size_t device_frames = 0,
                                             const MusicOpenOptions& options = {});

// The music decoders this build has: those of sound_decoder_names(), "MIDI", "MOD"
// (the tracker modules libopenmpt reads), "ADLIB" (libadplug's players), then
// the chip music systems libgme emulates ("Super Nintendo", "Nintendo NES", ...).
// Stable order, no duplicates.
std::vector<std::string> music_decoder_names();

}  // namespace tavrel
