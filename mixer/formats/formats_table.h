// The one door between libTavrelVB.so and its formats module
// (libTavrelVB-formats.so): everything that needs an outside format library
// (libsndfile, libsoxr, libgme, libopenmpt, libadplug, libvorbis, zlib) lives in the
// module, which libTavrelVB.so opens on first need, so that a program starting the
// library does not load them. The module exports one function, k_formats_entry,
// which takes the host's services and returns this table.
//
// Both sides are built together from the same sources: the table's functions take
// the library's own C++ types. k_formats_abi changes with the table or with any
// type that crosses it; a module of another build (another abi or version) is
// refused, never called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "music/music_open.h"
#include "sources/decode.h"

namespace tavrel {

inline constexpr std::uint32_t k_formats_abi = 1;
inline constexpr const char* k_formats_entry = "tavrel_formats_open";
inline constexpr const char* k_formats_file = "libTavrelVB-formats.so";

// What the host lends the module: its errors, so that a failure inside the module
// is the caller's last error as any other.
struct FormatsHost {
    std::uint32_t abi;
    const char* version;
    void (*set_error)(const char* text, std::size_t size);
    const char* (*last_error_text)();
};

// The module's operations, as declared in sources/decode.h and music/music_open.h.
struct FormatsTable {
    std::uint32_t abi;
    const char* version;
    bool (*decode_sound)(const std::uint8_t* data, std::size_t size, int rate, int out_channels,
                         Pcm& out);
    std::unique_ptr<MusicStream> (*open_music)(const std::uint8_t* data, std::size_t size, int rate,
                                               const std::shared_ptr<const fm::Bank>& bank,
                                               Timing timing, std::size_t device_frames,
                                               const MusicOpenOptions& options);
    std::unique_ptr<MusicStream> (*open_music_source)(std::unique_ptr<ByteSource> source, int rate,
                                                      const std::shared_ptr<const fm::Bank>& bank,
                                                      Timing timing, std::size_t device_frames,
                                                      const MusicOpenOptions& options);
    std::unique_ptr<MusicStream> (*open_music_file)(const std::string& path, int rate,
                                                    const std::shared_ptr<const fm::Bank>& bank,
                                                    Timing timing, std::size_t device_frames,
                                                    const MusicOpenOptions& options);
    std::vector<std::string> (*sound_decoder_names)();
    std::vector<std::string> (*music_decoder_names)();
};

// The module's entry: null when `host` is of another build.
using FormatsEntry = const FormatsTable* (*)(const FormatsHost* host);

}  // namespace tavrel
