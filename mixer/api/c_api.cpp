// The exported C interface: thin wrappers over the mixer core and the SDL back end.
// Threads: the contract at the top of core/mixer.h.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "core/handle_table.h"
#include "device/sdl_device.h"
#include "fm/fm_music.h"
#include "formats/formats.h"
#include "music/music_open.h"
#include "rw_stream.h"
#include "sources/decode.h"
#include "tavrel_vb.h"
#include "util/error.h"

namespace {

using tavrel::Handle;
using tavrel::Mixer;

// An RW stream and the lock that serialises the calls on it. Shared, so that a call
// reading it (which may read a file) keeps it while another call frees its handle.
struct SharedRw {
    std::mutex lock;
    std::unique_ptr<tavrel::RwStream> rw;
};
struct RwSlot {
    std::shared_ptr<SharedRw> shared;
};

// What outlives one opening of the device: the subsystem, the open count and the
// settings a new device starts with. Every field is guarded by `lock`, which is
// never held across a file read, a parse or a call on the mixer that may do one
// (loads and plays, which may open another copy of a piece): those run unlocked,
// counted in `users`, and closing waits until none is under way.
struct State {
    std::mutex lock;
    std::condition_variable idle;  // `users` fell to 0
    int users = 0;                 // calls working on the device's mixer without the lock
    bool sdl_audio = false;        // we hold SDL's audio subsystem
    int opens = 0;                 // Mix_OpenAudioVB6 calls not yet closed
    std::unique_ptr<tavrel::SdlDevice> device;
    int music_volume = 128;
    // The FM player's bank and settings, for MIDI loaded from now on.
    int bank_id = 0;
    std::shared_ptr<const tavrel::fm::Bank> custom_bank;  // a bank file, over bank_id
    tavrel::fm::Settings fm;
    // The MIDI device and the folders added for its timidity.cfg.
    tavrel::MidiDeviceSettings midi;
    bool midi_args_locked = false;
    // RW streams live apart from the device.
    tavrel::HandleTable<RwSlot> rws;

    Mixer* mixer() { return device ? &device->mixer() : nullptr; }
    // The bank for MIDI: built-in bank `chosen` where a loader's options name one.
    std::shared_ptr<const tavrel::fm::Bank> bank(int chosen = -1) const {
        return tavrel::fm::choose_bank(chosen, custom_bank, bank_id);
    }
    // Hands the FM bank and settings to the open mixer.
    void update_fm() {
        if (Mixer* m = mixer()) {
            m->set_fm_bank(bank());
            m->set_fm_settings(fm);
            m->set_midi_device(midi);
        }
    }
    // Closes the device once no call uses its mixer any more, and any device opened
    // meanwhile; `held` holds `lock`, which is let go while it waits.
    void close(std::unique_lock<std::mutex>& held) {
        while (device || users > 0) {
            std::unique_ptr<tavrel::SdlDevice> closing = std::move(device);
            opens = 0;
            idle.wait(held, [this] { return users == 0; });
            closing.reset();
        }
    }
    ~State() {
        std::unique_lock held(lock);
        close(held);
    }
};

State& state() {
    static State s;
    return s;
}

// Runs `f`; no exception leaves the library: it becomes `on_failure` with its reason
// set. The one failure path of every exported function.
template <class R, class F>
R safely(R on_failure, F&& f) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        tavrel::set_error("Out of memory");
    } catch (const std::exception& e) {
        tavrel::set_error(e.what());
    } catch (...) {
        tavrel::set_error("Unknown failure");
    }
    return on_failure;
}

// Runs `f` safely with the state locked.
template <class R, class F>
R call(R on_failure, F&& f) {
    return safely<R>(on_failure, [&] {
        State& s = state();
        std::unique_lock lock(s.lock);
        if constexpr (std::is_invocable_v<F&, State&, std::unique_lock<std::mutex>&>)
            return f(s, lock);
        else
            return f(s);
    });
}

// The same for functions without a result.
template <class F>
void call(F&& f) {
    call<int>(0, [&](State& s, std::unique_lock<std::mutex>& held) {
        if constexpr (std::is_invocable_v<F&, State&, std::unique_lock<std::mutex>&>)
            f(s, held);
        else
            f(s);
        return 0;
    });
}

// Runs `f` on the open mixer without the state lock (the mixer serialises its own
// calls), the device kept open until it returns; fails with `on_failure` when none
// is open.
template <class R, class F>
R with_mixer(R on_failure, F&& f) {
    return safely<R>(on_failure, [&]() -> R {
        State& s = state();
        Mixer* m = nullptr;
        {
            std::lock_guard lock(s.lock);
            m = s.mixer();
            if (!m) return tavrel::set_error("Audio device is not open"), on_failure;
            ++s.users;
        }
        struct Done {
            State& s;
            ~Done() {
                std::lock_guard lock(s.lock);
                if (--s.users == 0) s.idle.notify_all();
            }
        } done{s};
        return f(*m);
    });
}

// The RW stream of `handle`, null (reason set) if there is none.
std::shared_ptr<SharedRw> find_rw(int32_t handle) {
    State& s = state();
    std::lock_guard lock(s.lock);
    RwSlot* slot = s.rws.find(static_cast<Handle>(handle));
    if (!slot) return tavrel::set_error("Invalid RW stream"), nullptr;
    return slot->shared;
}

// Runs `f` on the RW stream of `handle` under its own lock, or fails with
// `on_failure` when there is none.
template <class R, class F>
R with_rw(int32_t handle, R on_failure, F&& f) {
    return safely<R>(on_failure, [&]() -> R {
        std::shared_ptr<SharedRw> shared = find_rw(handle);
        if (!shared) return on_failure;
        std::lock_guard lock(shared->lock);
        if (!shared->rw) return tavrel::set_error("Invalid RW stream"), on_failure;
        return f(*shared->rw);
    });
}

// A new RW stream's handle, 0 if `rw` is null.
int32_t add_rw(std::unique_ptr<tavrel::RwStream> rw) {
    if (!rw) return 0;
    auto shared = std::make_shared<SharedRw>();
    shared->rw = std::move(rw);
    return call<int32_t>(0, [&](State& s) {
        return static_cast<int32_t>(s.rws.add(std::make_unique<RwSlot>(RwSlot{std::move(shared)})));
    });
}

// Takes the RW stream of `handle` out of the table; null if there is none (with the
// reason set if `report`).
std::shared_ptr<SharedRw> take_rw(int32_t handle, bool report = true) {
    State& s = state();
    std::lock_guard lock(s.lock);
    std::unique_ptr<RwSlot> slot = s.rws.take(static_cast<Handle>(handle));
    if (!slot) return report ? tavrel::set_error("Invalid RW stream") : false, nullptr;
    return std::move(slot->shared);
}

// The decoders really there, listed once.
const std::vector<std::string>& chunk_decoders() {
    static const std::vector<std::string> names = tavrel::sound_decoder_names();
    return names;
}
const std::vector<std::string>& music_decoders() {
    static const std::vector<std::string> names = tavrel::music_decoder_names();
    return names;
}

// The largest stream a _RW loader reads into memory.
constexpr std::size_t k_max_stream_bytes = std::size_t{1} << 30;

// The bytes of RW stream `src` from its position on, read without the state lock;
// frees the stream if `freesrc`, whatever happens. False with the reason set.
bool take_stream(int32_t src, int32_t freesrc, std::vector<std::uint8_t>& bytes) {
    std::shared_ptr<SharedRw> shared = freesrc ? take_rw(src) : find_rw(src);
    if (!shared) return false;
    std::lock_guard lock(shared->lock);
    if (!shared->rw) return tavrel::set_error("Invalid RW stream");
    const bool ok = shared->rw->read_rest(bytes, k_max_stream_bytes);
    // The last holder closes it: a call on it under way keeps it until then.
    if (freesrc) shared->rw.reset();
    return ok;
}

bool parse_int(std::string_view value, int& out) {
    const auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), out);
    return err == std::errc() && end == value.data() + value.size();
}

// The options text of the _ARG loaders (documented in tavrel_vb.h) applied to
// `options` and `bank_id`; false with the reason set.
bool parse_options(const char* args, bool midi_locked, tavrel::MusicOpenOptions& options,
                   int& bank_id) {
    if (!args) return true;
    tavrel::fm::MidiOptions midi{options.fm, bank_id};
    const std::string_view all(args);
    std::size_t pos = 0;
    while (pos < all.size()) {
        const std::size_t end = all.find_first_of(" ;\t", pos);
        const std::string_view item =
            all.substr(pos, end == std::string_view::npos ? end : end - pos);
        pos = end == std::string_view::npos ? all.size() : end + 1;
        if (item.empty()) continue;
        const std::size_t eq = item.find('=');
        const std::string_view name = item.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? "" : item.substr(eq + 1);
        bool ok = true;
        const bool device_option =
            name == "soundfont" || name == "reverb" || name == "chorus" || name == "config";
        if (name == "soundfont") {
            // Several SoundFonts are separated by ';' too: the pieces after it that
            // are no option of their own (no '=') belong to the list.
            std::string fonts(value);
            while (pos < all.size() && all[pos - 1] == ';') {
                const std::size_t next = all.find_first_of(" ;\t", pos);
                const std::string_view piece =
                    all.substr(pos, next == std::string_view::npos ? next : next - pos);
                if (piece.find('=') != std::string_view::npos) break;
                if (!piece.empty()) fonts += ";" + std::string(piece);
                pos = next == std::string_view::npos ? all.size() : next + 1;
            }
            if (midi_locked) continue;
            std::size_t from = 0;
            while (from <= fonts.size()) {
                std::size_t to = fonts.find(';', from);
                if (to == std::string::npos) to = fonts.size();
                if (to > from) options.midi.soundfonts.push_back(fonts.substr(from, to - from));
                from = to + 1;
            }
            ok = !options.midi.soundfonts.empty();
        } else if (device_option) {
            if (midi_locked) continue;
            if (name == "config") {
                options.midi.timidity_cfg = std::string(value);
                ok = !value.empty();
            } else {
                ok = value == "0" || value == "1";
                (name == "reverb" ? options.midi.reverb : options.midi.chorus) = value == "1";
            }
        } else if (const tavrel::fm::MidiOption* option = tavrel::fm::find_midi_option(name)) {
            // Locked, the MIDI options are not even read: any value is ignored.
            if (midi_locked) continue;
            ok = option->apply(value, midi);
        } else if (name == "track") {
            int track = 0;
            ok = parse_int(value, track) && track >= 0;
            if (ok) options.track = track;
        } else {
            return tavrel::set_error("Unknown option " + tavrel::quoted(name));
        }
        if (!ok)
            return tavrel::set_error("Bad value for option " + tavrel::quoted(name) + ": " +
                                     tavrel::quoted(value));
    }
    options.fm = midi.settings;
    bank_id = midi.bank_id;
    return true;
}

// The header numbers the kinds of music as the library does.
static_assert(static_cast<int>(tavrel::MusicType::none) == TAVREL_MUS_NONE &&
              static_cast<int>(tavrel::MusicType::wav) == TAVREL_MUS_WAV &&
              static_cast<int>(tavrel::MusicType::mod) == TAVREL_MUS_MOD &&
              static_cast<int>(tavrel::MusicType::midi) == TAVREL_MUS_MID &&
              static_cast<int>(tavrel::MusicType::ogg) == TAVREL_MUS_OGG &&
              static_cast<int>(tavrel::MusicType::mp3) == TAVREL_MUS_MP3 &&
              static_cast<int>(tavrel::MusicType::flac) == TAVREL_MUS_FLAC &&
              static_cast<int>(tavrel::MusicType::opus) == TAVREL_MUS_OPUS &&
              static_cast<int>(tavrel::MusicType::gme) == TAVREL_MUS_GME &&
              static_cast<int>(tavrel::MusicType::adlib) == TAVREL_MUS_ADLIB);

// Loads music from RW stream `src` (type 0: detect) with the _ARG options `args`.
int32_t load_music_rw(int32_t src, int32_t freesrc, int32_t type, int32_t track, const char* args) {
    std::vector<std::uint8_t> bytes;
    if (!safely<bool>(false, [&] { return take_stream(src, freesrc, bytes); })) return 0;
    return with_mixer<int32_t>(0, [&](Mixer& m) -> int32_t {
        if (!tavrel::is_music_type(type))
            return tavrel::set_error("Unknown music type " + std::to_string(type)), 0;
        tavrel::MusicOpenOptions options;
        options.type = static_cast<tavrel::MusicType>(type);
        options.track = track;
        bool midi_locked = false;
        {
            State& s = state();
            std::lock_guard lock(s.lock);
            options.fm = s.fm;
            options.midi = s.midi;
            midi_locked = s.midi_args_locked;
        }
        int bank_id = -1;
        if (!parse_options(args, midi_locked, options, bank_id)) return 0;
        std::shared_ptr<const tavrel::fm::Bank> bank;
        {
            State& s = state();
            std::lock_guard lock(s.lock);
            bank = s.bank(bank_id);
        }
        return static_cast<int32_t>(m.load_music(bytes.data(), bytes.size(), options, bank));
    });
}

// Runs `f` on the open mixer for a void function.
template <class F>
void on_mixer(F&& f) {
    with_mixer<int>(0, [&](Mixer& m) {
        f(m);
        return 0;
    });
}

// Reads or sets one FM setting.
template <class F>
int32_t get_fm(F&& f) {
    return call<int32_t>(0, [&](State& s) -> int32_t { return f(s.fm); });
}
template <class F>
void set_fm(F&& f) {
    call([&](State& s) {
        f(s.fm);
        s.update_fm();
    });
}

}  // namespace

extern "C" {

// --- Set-up and teardown ---------------------------------------------------------

int32_t SDL_InitAudio(void) {
    return call<int32_t>(-1, [](State& s) -> int32_t {
        if (!s.sdl_audio && !tavrel::sdl_audio_init()) return -1;
        s.sdl_audio = true;
        return 0;
    });
}

const char* SDL_GetErrorVB6(void) {
    // What happened to the device since (lost, reopened) comes after the last reason.
    tavrel::take_notices();
    return tavrel::last_error_text();
}

void SDL_QuitVB6(void) {
    call([](State& s, std::unique_lock<std::mutex>& held) {
        s.close(held);
        if (s.sdl_audio) tavrel::sdl_audio_quit();
        s.sdl_audio = false;
    });
}

int32_t Mix_InitVB6(void) {
    // The decoders are ready once the formats are: FLAC, Ogg, MIDI.
    return safely<int32_t>(0, [] { return tavrel::formats_available() ? 0x01 | 0x10 | 0x20 : 0; });
}

void Mix_Quit(void) {
    call([](State& s, std::unique_lock<std::mutex>& held) {
        s.close(held);
        s.custom_bank.reset();
    });
}

int32_t Mix_OpenAudioVB6(int32_t frequency, int32_t format, int32_t out_channels, int32_t frames) {
    (void)format;  // we always mix float; SDL converts for the hardware
    return call<int32_t>(-1, [&](State& s) -> int32_t {
        if (s.device) {
            // Already open: one more open to close, the device as it is.
            ++s.opens;
            return 0;
        }
        if (!s.sdl_audio) return tavrel::set_error("Audio is not initialised"), -1;
        if (frequency <= 0) frequency = 44100;
        if (out_channels <= 0) out_channels = 2;
        if (out_channels > 8) return tavrel::set_error("Too many output channels"), -1;
        if (frames <= 0) frames = 2048;
        if (frequency < 1000 || frequency > 384000)
            return tavrel::set_error("Unsupported frequency"), -1;
        frames = std::min(frames, 32768);
        s.device = tavrel::SdlDevice::open(frequency, out_channels, frames);
        if (!s.device) return -1;
        s.update_fm();
        s.device->mixer().volume_music(s.music_volume);
        s.opens = 1;
        return 0;
    });
}

void Mix_CloseAudio(void) {
    call([](State& s, std::unique_lock<std::mutex>& held) {
        if (s.opens > 1) {
            --s.opens;
            return;
        }
        s.close(held);
    });
}

// --- Music ---------------------------------------------------------------------

int32_t Mix_LoadMUS(const char* path) {
    return with_mixer<int32_t>(0, [&](Mixer& m) -> int32_t {
        if (!path) return tavrel::set_error("No path");
        return static_cast<int32_t>(m.load_music(path));
    });
}

void Mix_FreeMusic(int32_t music) {
    call([&](State& s) {
        if (Mixer* m = s.mixer()) m->free_music(static_cast<Handle>(music));
    });
}

int32_t Mix_VORNEX_setCustomBankFile(const char* path) {
    // Read and parse before taking the lock: the current bank stays in force on failure.
    std::shared_ptr<const tavrel::fm::Bank> bank;
    const bool ok = safely<bool>(false, [&] {
        std::vector<std::uint8_t> data;
        if (!path) return tavrel::set_error("No path");
        if (!tavrel::read_file(path, data)) return false;
        bank = tavrel::fm::load_op2_bank(data.data(), data.size());
        if (!bank) return tavrel::set_error("Not a valid bank file: " + tavrel::quoted(path));
        return true;
    });
    if (!ok) return 0;
    return call<int32_t>(0, [&](State& s) -> int32_t {
        s.custom_bank = bank;
        s.update_fm();
        return 1;
    });
}

int32_t Mix_PlayMusic(int32_t music, int32_t loops) {
    return with_mixer<int32_t>(
        -1, [&](Mixer& m) { return m.play_music(static_cast<Handle>(music), loops); });
}

int32_t Mix_FadeInMusic(int32_t music, int32_t loops, int32_t ms) {
    return with_mixer<int32_t>(
        -1, [&](Mixer& m) { return m.fade_in_music(static_cast<Handle>(music), loops, ms); });
}

int32_t Mix_FadeOutMusic(int32_t ms) {
    return with_mixer<int32_t>(0, [&](Mixer& m) { return m.fade_out_music(ms); });
}

int32_t Mix_HaltMusic(void) {
    return with_mixer<int32_t>(0, [](Mixer& m) { return m.halt_music(); });
}

void Mix_PauseMusic(void) {
    on_mixer([](Mixer& m) { m.pause_music(); });
}

void Mix_ResumeMusic(void) {
    on_mixer([](Mixer& m) { m.resume_music(); });
}

int32_t Mix_PausedMusic(void) {
    return with_mixer<int32_t>(0, [](Mixer& m) { return m.music_paused() ? 1 : 0; });
}

int32_t Mix_PlayingMusic(void) {
    return with_mixer<int32_t>(0, [](Mixer& m) { return m.music_playing() ? 1 : 0; });
}

int32_t Mix_VolumeMusic(int32_t volume) {
    // Kept while no device is open, like the bank; the next device starts with it.
    return call<int32_t>(0, [&](State& s) -> int32_t {
        const int previous = s.music_volume;
        if (volume >= 0) s.music_volume = std::min(volume, 128);
        if (Mixer* m = s.mixer()) m->volume_music(s.music_volume);
        return previous;
    });
}

// --- Chunks and channels ----------------------------------------------------------

int32_t Mix_LoadWAV_VB6(const char* path) {
    return with_mixer<int32_t>(0, [&](Mixer& m) -> int32_t {
        if (!path) return tavrel::set_error("No path");
        return static_cast<int32_t>(m.load_chunk(path));
    });
}

void Mix_FreeChunk(int32_t chunk) {
    call([&](State& s) {
        if (Mixer* m = s.mixer()) m->free_chunk(static_cast<Handle>(chunk));
    });
}

int32_t Mix_AllocateChannels(int32_t count) {
    return with_mixer<int32_t>(0, [&](Mixer& m) { return m.allocate_channels(count); });
}

int32_t Mix_ReserveChannels(int32_t count) {
    return with_mixer<int32_t>(0, [&](Mixer& m) { return m.reserve_channels(count); });
}

int32_t Mix_PlayChannelTimedVolume(int32_t channel, int32_t chunk, int32_t loops, int32_t ms,
                                   int32_t volume) {
    return with_mixer<int32_t>(-1, [&](Mixer& m) {
        return m.play_channel(channel, static_cast<Handle>(chunk), loops, ms, volume);
    });
}

int32_t Mix_PlayChannelTimed(int32_t channel, int32_t chunk, int32_t loops, int32_t ms) {
    return Mix_PlayChannelTimedVolume(channel, chunk, loops, ms, 128);
}

int32_t Mix_HaltChannel(int32_t channel) {
    return with_mixer<int32_t>(0, [&](Mixer& m) { return m.halt_channel(channel); });
}

// --- Music: positions, fades, types and tags -------------------------------------

int32_t Mix_FadeInMusicPos(int32_t music, int32_t loops, int32_t ms, double position) {
    return with_mixer<int32_t>(-1, [&](Mixer& m) {
        return m.fade_in_music(static_cast<Handle>(music), loops, ms, position);
    });
}

void Mix_RewindMusic(void) {
    on_mixer([](Mixer& m) { m.rewind_music(); });
}

int32_t Mix_SetMusicPosition(double position) {
    return with_mixer<int32_t>(-1, [&](Mixer& m) { return m.set_music_position(position); });
}

int32_t Mix_FadingMusic(void) {
    return with_mixer<int32_t>(0, [](Mixer& m) { return m.fading_music(); });
}

int32_t Mix_GetMusicType(int32_t music) {
    return with_mixer<int32_t>(TAVREL_MUS_NONE, [&](Mixer& m) {
        return static_cast<int32_t>(m.music_type(static_cast<Handle>(music)));
    });
}

const char* Mix_GetMusicTitle(int32_t music) {
    return with_mixer<const char*>(
        "", [&](Mixer& m) { return m.music_title(static_cast<Handle>(music)).c_str(); });
}

const char* Mix_GetMusicTitleTag(int32_t music) {
    return with_mixer<const char*>(
        "", [&](Mixer& m) { return m.music_tags(static_cast<Handle>(music)).title.c_str(); });
}

const char* Mix_GetMusicArtistTag(int32_t music) {
    return with_mixer<const char*>(
        "", [&](Mixer& m) { return m.music_tags(static_cast<Handle>(music)).artist.c_str(); });
}

const char* Mix_GetMusicAlbumTag(int32_t music) {
    return with_mixer<const char*>(
        "", [&](Mixer& m) { return m.music_tags(static_cast<Handle>(music)).album.c_str(); });
}

const char* Mix_GetMusicCopyrightTag(int32_t music) {
    return with_mixer<const char*>(
        "", [&](Mixer& m) { return m.music_tags(static_cast<Handle>(music)).copyright.c_str(); });
}

// --- Decoders --------------------------------------------------------------------

int32_t Mix_GetNumChunkDecoders(void) { return static_cast<int32_t>(chunk_decoders().size()); }

const char* Mix_GetChunkDecoder(int32_t index) {
    const auto& names = chunk_decoders();
    if (index < 0 || static_cast<std::size_t>(index) >= names.size()) return nullptr;
    return names[static_cast<std::size_t>(index)].c_str();
}

int32_t Mix_GetNumMusicDecoders(void) { return static_cast<int32_t>(music_decoders().size()); }

const char* Mix_GetMusicDecoder(int32_t index) {
    const auto& names = music_decoders();
    if (index < 0 || static_cast<std::size_t>(index) >= names.size()) return nullptr;
    return names[static_cast<std::size_t>(index)].c_str();
}

// --- Channels: volumes, pause, expiry, fades ---------------------------------------

int32_t Mix_FadeInChannelTimed(int32_t channel, int32_t chunk, int32_t loops, int32_t fade_ms,
                               int32_t ms) {
    return Mix_FadeInChannelTimedVolume(channel, chunk, loops, fade_ms, ms, 128);
}

int32_t Mix_FadeInChannelTimedVolume(int32_t channel, int32_t chunk, int32_t loops, int32_t fade_ms,
                                     int32_t ms, int32_t volume) {
    return with_mixer<int32_t>(-1, [&](Mixer& m) {
        return m.play_channel(channel, static_cast<Handle>(chunk), loops, ms, volume,
                              std::max(fade_ms, 1));
    });
}

int32_t Mix_ExpireChannel(int32_t channel, int32_t ms) {
    return with_mixer<int32_t>(0, [&](Mixer& m) { return m.expire_channel(channel, ms); });
}

int32_t Mix_FadeOutChannel(int32_t channel, int32_t ms) {
    return with_mixer<int32_t>(0, [&](Mixer& m) { return m.fade_out_channel(channel, ms); });
}

int32_t Mix_FadingChannel(int32_t channel) {
    return with_mixer<int32_t>(0, [&](Mixer& m) { return m.fading_channel(channel); });
}

int32_t Mix_Volume(int32_t channel, int32_t volume) {
    return with_mixer<int32_t>(0, [&](Mixer& m) { return m.channel_volume(channel, volume); });
}

int32_t Mix_VolumeChunk(int32_t chunk, int32_t volume) {
    return with_mixer<int32_t>(
        -1, [&](Mixer& m) { return m.volume_chunk(static_cast<Handle>(chunk), volume); });
}

void Mix_Pause(int32_t channel) {
    on_mixer([&](Mixer& m) { m.pause_channel(channel); });
}

void Mix_Resume(int32_t channel) {
    on_mixer([&](Mixer& m) { m.resume_channel(channel); });
}

int32_t Mix_Paused(int32_t channel) {
    return with_mixer<int32_t>(0, [&](Mixer& m) { return m.paused(channel); });
}

int32_t Mix_Playing(int32_t channel) {
    return with_mixer<int32_t>(0, [&](Mixer& m) { return m.playing(channel); });
}

int32_t Mix_GetChunk(int32_t channel) {
    return with_mixer<int32_t>(
        0, [&](Mixer& m) { return static_cast<int32_t>(m.channel_chunk(channel)); });
}

// --- Groups ------------------------------------------------------------------------

int32_t Mix_GroupChannel(int32_t channel, int32_t tag) {
    return with_mixer<int32_t>(0, [&](Mixer& m) { return m.group_channel(channel, tag) ? 1 : 0; });
}

int32_t Mix_GroupChannels(int32_t from, int32_t to, int32_t tag) {
    return with_mixer<int32_t>(0, [&](Mixer& m) { return m.group_channels(from, to, tag); });
}

int32_t Mix_GroupAvailable(int32_t tag) {
    return with_mixer<int32_t>(-1, [&](Mixer& m) { return m.group_available(tag); });
}

int32_t Mix_GroupCount(int32_t tag) {
    return with_mixer<int32_t>(0, [&](Mixer& m) { return m.group_count(tag); });
}

int32_t Mix_GroupOldest(int32_t tag) {
    return with_mixer<int32_t>(-1, [&](Mixer& m) { return m.group_oldest(tag); });
}

int32_t Mix_GroupNewer(int32_t tag) {
    return with_mixer<int32_t>(-1, [&](Mixer& m) { return m.group_newer(tag); });
}

int32_t Mix_HaltGroup(int32_t tag) {
    return with_mixer<int32_t>(0, [&](Mixer& m) { return m.halt_group(tag); });
}

int32_t Mix_FadeOutGroup(int32_t tag, int32_t ms) {
    return with_mixer<int32_t>(0, [&](Mixer& m) { return m.fade_out_group(tag, ms); });
}

// --- Positional effects ---------------------------------------------------------

int32_t Mix_SetPanning(int32_t channel, int32_t left, int32_t right) {
    return with_mixer<int32_t>(
        0, [&](Mixer& m) { return m.set_panning(channel, left, right) ? 1 : 0; });
}

int32_t Mix_SetPosition(int32_t channel, int32_t angle, int32_t distance) {
    return with_mixer<int32_t>(
        0, [&](Mixer& m) { return m.set_position(channel, angle, distance) ? 1 : 0; });
}

int32_t Mix_SetDistance(int32_t channel, int32_t distance) {
    return with_mixer<int32_t>(0,
                               [&](Mixer& m) { return m.set_distance(channel, distance) ? 1 : 0; });
}

int32_t Mix_SetReverseStereo(int32_t channel, int32_t flip) {
    return with_mixer<int32_t>(
        0, [&](Mixer& m) { return m.set_reverse_stereo(channel, flip != 0) ? 1 : 0; });
}

// --- RW streams -----------------------------------------------------------------

int32_t SDL_RWFromFileVB6(const char* file, const char* mode) {
    return safely<int32_t>(0, [&]() -> int32_t {
        if (!file || !mode) return tavrel::set_error("No file or mode"), 0;
        return add_rw(tavrel::RwStream::from_file(file, mode));
    });
}

int32_t SDL_RWFromMemVB6(void* mem, int32_t size) {
    return safely<int32_t>(0, [&] { return add_rw(tavrel::RwStream::from_memory(mem, size)); });
}

int32_t SDL_AllocRWVB6(void) {
    return safely<int32_t>(0, [] { return add_rw(tavrel::RwStream::growable()); });
}

void SDL_FreeRWVB6(int32_t context) {
    safely<int>(0, [&] {
        if (std::shared_ptr<SharedRw> shared = take_rw(context, false)) {
            std::lock_guard lock(shared->lock);
            shared->rw.reset();
        }
        return 0;
    });
}

int32_t SDL_RWseekVB6(int32_t context, int32_t offset, int32_t whence) {
    return with_rw<int32_t>(context, -1, [&](tavrel::RwStream& rw) {
        return static_cast<int32_t>(rw.seek(offset, whence, INT32_MAX));
    });
}

int32_t SDL_RWtellVB6(int32_t context) {
    return with_rw<int32_t>(context, -1, [](tavrel::RwStream& rw) {
        const std::int64_t at = rw.tell();
        return at > INT32_MAX ? -1 : static_cast<int32_t>(at);
    });
}

int32_t SDL_RWreadVB6(int32_t context, void* ptr, int32_t size, int32_t maxnum) {
    return with_rw<int32_t>(context, 0, [&](tavrel::RwStream& rw) {
        return static_cast<int32_t>(rw.read(ptr, size, maxnum));
    });
}

int32_t SDL_RWwriteVB6(int32_t context, const void* ptr, int32_t size, int32_t num) {
    return with_rw<int32_t>(context, 0, [&](tavrel::RwStream& rw) {
        return static_cast<int32_t>(rw.write(ptr, size, num));
    });
}

int32_t SDL_RWcloseVB6(int32_t context) {
    return safely<int32_t>(-1, [&]() -> int32_t {
        std::shared_ptr<SharedRw> shared = take_rw(context);
        if (!shared) return -1;
        std::lock_guard lock(shared->lock);
        if (!shared->rw) return tavrel::set_error("Invalid RW stream"), -1;
        const bool ok = shared->rw->close();
        shared->rw.reset();
        return ok ? 0 : (tavrel::set_error("Couldn't close the stream"), -1);
    });
}

// --- Loading from streams -------------------------------------------------------

int32_t Mix_LoadWAV_RW(int32_t src, int32_t freesrc) {
    std::vector<std::uint8_t> bytes;
    if (!safely<bool>(false, [&] { return take_stream(src, freesrc, bytes); })) return 0;
    return with_mixer<int32_t>(0, [&](Mixer& m) {
        return static_cast<int32_t>(m.load_chunk(bytes.data(), bytes.size()));
    });
}

int32_t Mix_LoadMUS_RW(int32_t src, int32_t freesrc) {
    return load_music_rw(src, freesrc, TAVREL_MUS_NONE, 0, nullptr);
}

int32_t Mix_LoadMUS_RW_ARG(int32_t src, int32_t freesrc, const char* args) {
    return load_music_rw(src, freesrc, TAVREL_MUS_NONE, 0, args);
}

int32_t Mix_LoadMUS_RW_GME(int32_t src, int32_t freesrc, int32_t track) {
    return load_music_rw(src, freesrc, TAVREL_MUS_NONE, track, nullptr);
}

int32_t Mix_LoadMUSType_RW(int32_t src, int32_t type, int32_t freesrc) {
    return load_music_rw(src, freesrc, type, 0, nullptr);
}

int32_t Mix_LoadMUSType_RW_ARG(int32_t src, int32_t type, int32_t freesrc, const char* args) {
    return load_music_rw(src, freesrc, type, 0, args);
}

// --- The FM player's settings ---------------------------------------------------

int32_t MIX_VORNEX_getTotalBanks(void) { return tavrel::fm::builtin_bank_count(); }

const char* MIX_VORNEX_getBankName(int32_t bank) { return tavrel::fm::builtin_bank_name(bank); }

int32_t MIX_VORNEX_getBankID(void) {
    return call<int32_t>(0, [](State& s) -> int32_t { return s.bank_id; });
}

void MIX_VORNEX_setBankID(int32_t bank) {
    call([&](State& s) {
        if (bank < 0 || bank >= tavrel::fm::builtin_bank_count()) {
            tavrel::set_error("No built-in bank " + std::to_string(bank));
            return;
        }
        s.bank_id = bank;
        s.custom_bank.reset();
        s.update_fm();
    });
}

int32_t MIX_VORNEX_getTremolo(void) {
    return get_fm([](const tavrel::fm::Settings& f) { return f.deep_tremolo ? 1 : 0; });
}

void MIX_VORNEX_setTremolo(int32_t enabled) {
    set_fm([&](tavrel::fm::Settings& f) { f.deep_tremolo = enabled != 0; });
}

int32_t MIX_VORNEX_getVibrato(void) {
    return get_fm([](const tavrel::fm::Settings& f) { return f.deep_vibrato ? 1 : 0; });
}

void MIX_VORNEX_setVibrato(int32_t enabled) {
    set_fm([&](tavrel::fm::Settings& f) { f.deep_vibrato = enabled != 0; });
}

int32_t MIX_VORNEX_getScaleMod(void) {
    return get_fm([](const tavrel::fm::Settings& f) { return f.scale_modulators ? 1 : 0; });
}

void MIX_VORNEX_setScaleMod(int32_t enabled) {
    set_fm([&](tavrel::fm::Settings& f) { f.scale_modulators = enabled != 0; });
}

int32_t Mix_VORNEX_getAdLibMode(void) {
    return get_fm([](const tavrel::fm::Settings& f) { return f.adlib_mode ? 1 : 0; });
}

void Mix_VORNEX_setAdLibMode(int32_t enabled) {
    set_fm([&](tavrel::fm::Settings& f) { f.adlib_mode = enabled != 0; });
}

int32_t Mix_VORNEX_getLogarithmicVolumes(void) {
    return get_fm([](const tavrel::fm::Settings& f) { return f.logarithmic_volumes ? 1 : 0; });
}

void Mix_VORNEX_setLogarithmicVolumes(int32_t enabled) {
    set_fm([&](tavrel::fm::Settings& f) { f.logarithmic_volumes = enabled != 0; });
}

int32_t Mix_VORNEX_getVolumeModel(void) {
    return get_fm([](const tavrel::fm::Settings& f) { return f.volume_model; });
}

void Mix_VORNEX_setVolumeModel(int32_t model) {
    if (model < 0 || model >= tavrel::fm::k_volume_model_count) {
        tavrel::set_error("No volume model " + std::to_string(model));
        return;
    }
    set_fm([&](tavrel::fm::Settings& f) { f.volume_model = model; });
}

void MIX_VORNEX_setSetDefaults(void) {
    set_fm([](tavrel::fm::Settings& f) { f = tavrel::fm::Settings{}; });
}

// --- MIDI devices ---------------------------------------------------------------

int32_t MIX_SetMidiDevice(int32_t device) {
    std::string why;
    if (!tavrel::midi_device_available(static_cast<tavrel::MidiDevice>(device), why))
        return tavrel::set_error(why), -1;
    return call<int32_t>(-1, [&](State& s) {
        s.midi.device = static_cast<tavrel::MidiDevice>(device);
        s.update_fm();
        return 0;
    });
}

void MIX_SetLockMIDIArgs(int32_t lock) {
    call([&](State& s) { s.midi_args_locked = lock != 0; });
}

int32_t MIX_Timidity_addToPathList(const char* path) {
    if (!path || !*path) return tavrel::set_error("No folder given"), -1;
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec))
        return tavrel::set_error("Not a folder: " + tavrel::quoted(path)), -1;
    return call<int32_t>(-1, [&](State& s) {
        s.midi.timidity_dirs.emplace_back(path);
        s.update_fm();
        return 0;
    });
}

int32_t Mix_ZUNDRA_setCustomBankFile(const char* path) {
    (void)path;
    tavrel::set_error("No player for the second FM chip is built in: its banks cannot be set");
    return 0;
}

}  // extern "C"
