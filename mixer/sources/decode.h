// Whole-file decoding: files into memory, sound files into float PCM at the
// device's rate and channel layout. Runs on the caller's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/files.h"

struct soxr;

namespace tavrel {

// Interleaved float PCM, full scale +-1.0.
struct Pcm {
    std::vector<float> samples;
    std::size_t frames = 0;
    int channels = 0;
};

// Decodes a sound file held in memory (anything libsndfile reads: WAV, Ogg Vorbis,
// FLAC, ...) and converts it with libsoxr to `rate` Hz and `out_channels` channels.
// False (with the reason set) for unknown, damaged or empty data.
bool decode_sound(const std::uint8_t* data, std::size_t size, int rate, int out_channels, Pcm& out);

// libsoxr's converter of interleaved float at high quality, deleted with its pointer.
struct ConverterDeleter {
    void operator()(soxr* converter) const;
};
using Converter = std::unique_ptr<soxr, ConverterDeleter>;

// A converter of `channels` channels from `in_rate` to `out_rate` Hz; null with the
// reason set.
Converter make_converter(int in_rate, int out_rate, int channels);

// False when `data` starts an Ogg Vorbis stream whose three header packets are
// damaged or not all within `size` bytes (libsndfile 1.2.0 leaks on such headers);
// true for anything else, which libsndfile judges.
bool vorbis_headers_usable(const std::uint8_t* data, std::size_t size);

// Converts interleaved PCM between channel layouts: mono is copied to every
// output channel, a mix down to mono averages, otherwise channels map one to one
// and extra outputs stay silent.
void remap_channels(const float* in, int in_channels, float* out, int out_channels,
                    std::size_t frames);

// The sound file formats libsndfile reads here, by short name ("WAVE", "AIFF",
// "OGG", "FLAC", "MP3", ...; "OPUS" when it decodes Opus in Ogg), as sound effects
// and streamed music take them. Stable order, no duplicates; headerless raw data,
// which cannot be recognised, is left out.
std::vector<std::string> sound_decoder_names();

}  // namespace tavrel
