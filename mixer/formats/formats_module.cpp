// The formats module's entry point: the only symbol libTavrelVB-formats.so exports.
#include <cstring>

#include "error_bridge.h"
#include "formats_table.h"

namespace {

// Each entry points straight at the library's own functions, built together with this module;
// every host that passes the check gets this same table.
constexpr tavrel::FormatsTable k_table = {
    tavrel::k_formats_abi,        TAVREL_VERSION,
    &tavrel::decode_sound,        &tavrel::open_music,
    &tavrel::open_music_source,   &tavrel::open_music_file,
    &tavrel::sound_decoder_names, &tavrel::music_decoder_names,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const tavrel::FormatsTable* tavrel_formats_open(
    const tavrel::FormatsHost* host) {
    // A host of another abi or version gets null before bridge_errors runs, so its error functions
    // are never stored.
    if (host == nullptr || host->abi != tavrel::k_formats_abi || host->version == nullptr ||
        std::strcmp(host->version, TAVREL_VERSION) != 0)
        return nullptr;
    tavrel::bridge_errors(*host);
    return &k_table;
}
