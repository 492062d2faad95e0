// libTavrelVB.so's side of the formats module: the functions of sources/decode.h and
// music/music_open.h that need an outside library, forwarded to the module, which is
// opened on the first call. Callers' threads only: the audio thread never loads,
// decodes or opens a piece, so it never opens the module either.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "formats.h"
#include "formats_table.h"
#include "util/error.h"

namespace tavrel {

namespace {

struct Formats {
    const FormatsTable* table = nullptr;
    std::string reason;  // why there is no table
};

void host_set_error(const char* text, std::size_t size) { set_error(std::string_view(text, size)); }

const FormatsHost k_host = {k_formats_abi, TAVREL_VERSION, &host_set_error, &last_error_text};

// The module's path: beside the file this library was loaded from (links
// followed), else the bare name for the loader's own search.
std::string module_path() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&module_path), &info) == 0 || info.dli_fname == nullptr)
        return k_formats_file;
    std::string self = info.dli_fname;
    if (char* real = realpath(info.dli_fname, nullptr)) {
        self = real;
        std::free(real);
    }
    const std::size_t slash = self.rfind('/');
    if (slash == std::string::npos) return k_formats_file;
    return self.substr(0, slash + 1) + k_formats_file;
}

Formats open_formats() {
    Formats f;
    const std::string path = module_path();
    const std::string prefix = "Sound and music formats are not available: ";
    // Never closed: the streams it makes play on the audio thread, and their
    // threads and code must outlive any free.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (module == nullptr) {
        // dlerror() names the file that is missing or broken, which may be one of
        // the module's own libraries.
        const char* why = dlerror();
        f.reason =
            prefix + "cannot load " + quoted(path) + (why ? std::string(" (") + why + ")" : "");
        return f;
    }
    const auto entry = reinterpret_cast<FormatsEntry>(dlsym(module, k_formats_entry));
    const FormatsTable* table = entry ? entry(&k_host) : nullptr;
    if (table == nullptr || table->abi != k_formats_abi || table->version == nullptr ||
        std::strcmp(table->version, TAVREL_VERSION) != 0) {
        f.reason = prefix + quoted(path) + " is not the formats module of this build";
        return f;
    }
    f.table = table;
    return f;
}

// The module, opened once (a failure is kept: every later call reports it).
const Formats& formats() {
    static const Formats f = open_formats();
    return f;
}

// The table, or null with the reason set.
const FormatsTable* table() {
    const Formats& f = formats();
    if (!f.table) set_error(f.reason);
    return f.table;
}

}  // namespace

bool formats_available() { return table() != nullptr; }

bool decode_sound(const std::uint8_t* data, std::size_t size, int rate, int out_channels,
                  Pcm& out) {
    const FormatsTable* t = table();
    return t && t->decode_sound(data, size, rate, out_channels, out);
}

std::unique_ptr<MusicStream> open_music(const std::uint8_t* data, std::size_t size, int rate,
                                        const std::shared_ptr<const fm::Bank>& bank, Timing timing,
                                        std::size_t device_frames,
                                        const MusicOpenOptions& options) {
    const FormatsTable* t = table();
    return t ? t->open_music(data, size, rate, bank, timing, device_frames, options) : nullptr;
}

std::unique_ptr<MusicStream> open_music_source(std::unique_ptr<ByteSource> source, int rate,
                                               const std::shared_ptr<const fm::Bank>& bank,
                                               Timing timing, std::size_t device_frames,
                                               const MusicOpenOptions& options) {
    const FormatsTable* t = table();
    return t ? t->open_music_source(std::move(source), rate, bank, timing, device_frames, options)
             : nullptr;
}

std::unique_ptr<MusicStream> open_music_file(const std::string& path, int rate,
                                             const std::shared_ptr<const fm::Bank>& bank,
                                             Timing timing, std::size_t device_frames,
                                             const MusicOpenOptions& options) {
    const FormatsTable* t = table();
    return t ? t->open_music_file(path, rate, bank, timing, device_frames, options) : nullptr;
}

std::vector<std::string> sound_decoder_names() {
    const FormatsTable* t = table();
    return t ? t->sound_decoder_names() : std::vector<std::string>{};
}

std::vector<std::string> music_decoder_names() {
    const FormatsTable* t = table();
    return t ? t->music_decoder_names() : std::vector<std::string>{};
}

}  // namespace tavrel
