// A recording stand-in for the mixer library, built as a real libTavrelVB.so. It exports every
// operation of the library's C interface, with the signatures tavrel_vb.h declares (a definition
// that differs from its declaration there does not compile), logs each call with its arguments,
// and answers with results the tests choose through the standin_* functions. Text arguments are
// logged byte for byte (bytes outside printable ASCII as \xHH), numbers with every digit,
// buffers by address, so the tests see exactly what crossed the boundary. When STANDIN_LOG
// names a file, each call is also appended to it, for tests that watch the program from outside
// its process. A listener set by the tests hears each call as it is made.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>

#include "tavrel_vb.h"

// Every entry needs C linkage so its symbol carries the plain name the program looks up, and
// default visibility so it stays exported however the library is built; isEntry relies on finding
// these same names through dlsym.
#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// All recorded and configured state lives in one instance reached through state(); standin_reset
// replaces it with a fresh State, which clears the log, answers, texts, loads_fail and the
// listener and restarts the handle counters at 101 and 201.
struct State {
    // The accumulated log, one line per call, each ending in a newline; the pointer standin_calls
    // hands out stays valid only until the next logged call, a clear or a reset.
    std::string calls;
    // Answers the tests set, by entry name; entries without one answer as below.
    std::map<std::string, int32_t> answers;
    // Text answers by entry name; an empty optional answers null. Unset: "".
    std::map<std::string, std::optional<std::string>> texts;
    // When true, both loads fall back to 0 instead of a handle, and neither counter advances; an
    // answer set for the load entry still wins.
    bool loads_fail = false;
    // The handle Mix_LoadMUS falls back to next, post-incremented on each load without loads_fail,
    // so three loads give 101, 102, 103.
    int32_t next_music = 101;
    // The same for Mix_LoadWAV_VB6, starting at 201; the two counters never affect each other.
    int32_t next_chunk = 201;
    // Called with each log line, without its newline, before the line joins the log; the string is
    // only valid during that call.
    void (*listener)(const char* call) = nullptr;
};

// The function-local static is built on first use, so an entry called before any standin_ function
// still finds a default state; isEntry also uses this function's address to find the library's own
// file.
State& state() {
    static State s;
    return s;
}

// Null logs as unquoted null, which stays distinct from an empty text "". Escaping backslash and
// quote as well keeps the quoted form unambiguous: a tab followed by a logs as "\x09a".
std::string text(const char* value) {
    if (!value) return "null";
    std::string out = "\"";
    // Reading bytes as unsigned keeps values above 0x7f positive, so byte 0xE9 prints as \xE9 with
    // two hex digits.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p; ++p) {
        if (*p >= 0x20 && *p < 0x7f && *p != '\\' && *p != '"') {
            out += static_cast<char>(*p);
        } else {
            // "\xHH" plus its terminator needs five bytes.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", *p);
            out += escaped;
        }
    }
    return out + "\"";
}

// One argument as the log shows it.
std::string logged(int32_t value) { return std::to_string(value); }
// Seventeen significant digits are enough for any double to read back exactly, so 0.1 logs as
// 0.10000000000000001, not 0.1.
std::string logged(double value) {
    char digits[40];
    std::snprintf(digits, sizeof digits, "%.17g", value);
    return digits;
}
std::string logged(const char* value) { return text(value); }
// Buffers are logged by their address only; the bytes behind them are never read.
std::string logged(const void* value) {
    char address[40];
    std::snprintf(address, sizeof address, "%p", value);
    return address;
}

// Builds "name(a, b)" from the already formatted arguments, so Mix_Volume(3, 64) logs exactly as
// Mix_Volume(3, 64); the listener, the in-memory log and the file each get the line in that order.
void recordLine(const char* name, std::initializer_list<std::string> args) {
    std::string line = name;
    line += '(';
    bool first = true;
    for (const std::string& arg : args) {
        if (!first) line += ", ";
        line += arg;
        first = false;
    }
    line += ')';
    // The listener runs before the line is appended, so a listener that reads standin_calls does
    // not yet see the call it is hearing.
    if (state().listener) state().listener(line.c_str());
    line += '\n';
    state().calls += line;
    // STANDIN_LOG is read on every call and the file is opened for appending and closed again each
    // time, so every line reaches the file as it happens; if the file cannot be opened, the line
    // is still kept in memory.
    if (const char* log = std::getenv("STANDIN_LOG")) {
        if (std::FILE* file = std::fopen(log, "a")) {
            std::fputs(line.c_str(), file);
            std::fclose(file);
        }
    }
}

// Logs a call of `name` (each entry passes its own __func__, so the log cannot misname it).
template <typename... Args>
void record(const char* name, Args... args) {
    // Each argument picks its logged overload by its static type: int32_t as a decimal, double
    // with seventeen digits, const char* as quoted text, and other pointers (void*) by address.
    recordLine(name, {logged(args)...});
}

// Logs the call and answers what the tests set for it, else `fallback`.
template <typename... Args>
int32_t answer(int32_t fallback, const char* name, Args... args) {
    // The call is logged before the lookup, so it is recorded whether or not an answer is set; the
    // fallback was already computed by the caller.
    record(name, args...);
    // The name is the entry's __func__, which matches the keys standin_set stores, since it
    // accepts only exported names.
    const auto found = state().answers.find(name);
    return found != state().answers.end() ? found->second : fallback;
}

// Logs the call and answers the text the tests set for it, else "".
template <typename... Args>
const char* textAnswer(const char* name, Args... args) {
    record(name, args...);
    const auto found = state().texts.find(name);
    // The pointer refers to the stored string and stays valid until that entry's text is set again
    // or the state is reset.
    if (found == state().texts.end()) return "";
    return found->second ? found->second->c_str() : nullptr;
}

// Whether this library exports an entry of that name, so that a mistyped key is reported.
bool isEntry(const char* name) {
    // dladdr on a function of this library yields the file it was loaded from; reopening that file
    // with RTLD_NOLOAD gives a handle to the copy already loaded without loading anything new, and
    // dlsym then looks the name up there.
    Dl_info self{};
    if (!dladdr(reinterpret_cast<void*>(&state), &self) || !self.dli_fname) return false;
    // The extra reference this dlopen takes is released by the dlclose below, so the library stays
    // loaded exactly as before.
    void* handle = dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) return false;
    const bool found = dlsym(handle, name) != nullptr;
    dlclose(handle);
    return found;
}

}  // namespace

// Control of the stand-in.

STANDIN_EXPORT void standin_reset() { state() = State{}; }
// Valid until the next logged call, clear or reset; answers and texts are kept by a clear.
STANDIN_EXPORT const char* standin_calls() { return state().calls.c_str(); }
STANDIN_EXPORT void standin_clear_calls() { state().calls.clear(); }
// A null error text is stored as "", unlike standin_set_text, where null makes the entry answer
// null.
STANDIN_EXPORT void standin_set_error(const char* bytes) {
    state().texts["SDL_GetErrorVB6"] = std::string(bytes ? bytes : "");
}
// The text an entry answers from now on; null answers null.
STANDIN_EXPORT int standin_set_text(const char* entry, const char* bytes) {
    // A name this library does not export returns 0 and stores nothing, so a misspelled entry
    // fails in the test instead of never matching.
    if (!isEntry(entry)) return 0;
    state().texts[entry] = bytes ? std::optional<std::string>(bytes) : std::nullopt;
    return 1;
}
// Passing null removes the listener.
STANDIN_EXPORT void standin_set_listener(void (*listener)(const char* call)) {
    state().listener = listener;
}

// Keys: the name of the operation whose answer is set, or "loads_fail".
STANDIN_EXPORT int standin_set(const char* key, int32_t value) {
    // "loads_fail" is checked first; any nonzero value turns it on, 0 turns it off.
    if (std::strcmp(key, "loads_fail") == 0) {
        state().loads_fail = value != 0;
    } else if (isEntry(key)) {
        // A later answer for the same key replaces the earlier one; answers last until
        // standin_reset.
        state().answers[key] = value;
    } else {
        return 0;
    }
    return 1;
}

// The operations of the C interface, in the header's order. Unless the tests set an answer,
// each returns 0 or "", except: the loads hand out handles from 101 (music) and 201 (chunks),
// or 0 after "loads_fail"; allocating or reserving channels returns the count; a timed play
// returns its channel; fading music out and setting a bank file return 1.

STANDIN_EXPORT int32_t SDL_InitAudio() { return answer(0, __func__); }
// With no text set, this returns "", not null.
STANDIN_EXPORT const char* SDL_GetErrorVB6() { return textAnswer(__func__); }
STANDIN_EXPORT void SDL_QuitVB6() { record(__func__); }
STANDIN_EXPORT int32_t Mix_InitVB6() { return answer(0, __func__); }
STANDIN_EXPORT void Mix_Quit() { record(__func__); }
STANDIN_EXPORT int32_t Mix_OpenAudioVB6(int32_t frequency, int32_t format, int32_t channels,
                                        int32_t frames) {
    // The four numbers are logged in declared order, and the call answers 0 unless a test set one.
    return answer(0, __func__, frequency, format, channels, frames);
}
STANDIN_EXPORT void Mix_CloseAudio() { record(__func__); }
STANDIN_EXPORT int32_t Mix_LoadMUS(const char* path) {
    State& s = state();
    // The fallback handle is taken before the lookup, so the counter advances even when a test has
    // set an answer: with the answer 7, two loads both return 7, yet the next unset load gives
    // 103.
    return answer(s.loads_fail ? 0 : s.next_music++, __func__, path);
}
STANDIN_EXPORT void Mix_FreeMusic(int32_t music) { record(__func__, music); }
STANDIN_EXPORT int32_t Mix_VORNEX_setCustomBankFile(const char* path) {
    // Falls back to 1, so a bank file counts as accepted unless a test says otherwise.
    return answer(1, __func__, path);
}
STANDIN_EXPORT int32_t Mix_PlayMusic(int32_t music, int32_t loops) {
    return answer(0, __func__, music, loops);
}
STANDIN_EXPORT int32_t Mix_FadeInMusic(int32_t music, int32_t loops, int32_t ms) {
    return answer(0, __func__, music, loops, ms);
}
STANDIN_EXPORT int32_t Mix_FadeInMusicPos(int32_t music, int32_t loops, int32_t ms,
                                          double position) {
    // The position is logged with seventeen significant digits.
    return answer(0, __func__, music, loops, ms, position);
}
// Falls back to 1, unlike the other music calls.
STANDIN_EXPORT int32_t Mix_FadeOutMusic(int32_t ms) { return answer(1, __func__, ms); }
#ifndef STANDIN_WITHOUT_HALT_MUSIC
STANDIN_EXPORT int32_t Mix_HaltMusic() { return answer(0, __func__); }
#endif
STANDIN_EXPORT void Mix_PauseMusic() { record(__func__); }
STANDIN_EXPORT void Mix_ResumeMusic() { record(__func__); }
STANDIN_EXPORT void Mix_RewindMusic() { record(__func__); }
STANDIN_EXPORT int32_t Mix_SetMusicPosition(double position) {
    return answer(0, __func__, position);
}
STANDIN_EXPORT int32_t Mix_PausedMusic() { return answer(0, __func__); }
STANDIN_EXPORT int32_t Mix_PlayingMusic() { return answer(0, __func__); }
STANDIN_EXPORT int32_t Mix_FadingMusic() { return answer(0, __func__); }
STANDIN_EXPORT int32_t Mix_VolumeMusic(int32_t volume) { return answer(0, __func__, volume); }
STANDIN_EXPORT int32_t Mix_GetMusicType(int32_t music) { return answer(0, __func__, music); }
// Each tag getter has its own key, so a text set for one never answers another; the handle is only
// logged, so every handle gets the same text.
STANDIN_EXPORT const char* Mix_GetMusicTitle(int32_t music) { return textAnswer(__func__, music); }
STANDIN_EXPORT const char* Mix_GetMusicTitleTag(int32_t music) {
    return textAnswer(__func__, music);
}
STANDIN_EXPORT const char* Mix_GetMusicArtistTag(int32_t music) {
    return textAnswer(__func__, music);
}
STANDIN_EXPORT const char* Mix_GetMusicAlbumTag(int32_t music) {
    return textAnswer(__func__, music);
}
STANDIN_EXPORT const char* Mix_GetMusicCopyrightTag(int32_t music) {
    return textAnswer(__func__, music);
}
STANDIN_EXPORT int32_t Mix_GetNumChunkDecoders() { return answer(0, __func__); }
// The index is only logged; every index answers the same text.
STANDIN_EXPORT const char* Mix_GetChunkDecoder(int32_t index) {
    return textAnswer(__func__, index);
}
STANDIN_EXPORT int32_t Mix_GetNumMusicDecoders() { return answer(0, __func__); }
STANDIN_EXPORT const char* Mix_GetMusicDecoder(int32_t index) {
    return textAnswer(__func__, index);
}
STANDIN_EXPORT int32_t Mix_LoadWAV_VB6(const char* path) {
    State& s = state();
    // Hands out chunk handles from 201 by the same rule as music loads.
    return answer(s.loads_fail ? 0 : s.next_chunk++, __func__, path);
}
STANDIN_EXPORT void Mix_FreeChunk(int32_t chunk) { record(__func__, chunk); }
STANDIN_EXPORT int32_t Mix_AllocateChannels(int32_t count) {
    // Falls back to the requested count, so Mix_AllocateChannels(16) returns 16.
    return answer(count, __func__, count);
}
STANDIN_EXPORT int32_t Mix_ReserveChannels(int32_t count) { return answer(count, __func__, count); }
STANDIN_EXPORT int32_t Mix_PlayChannelTimed(int32_t channel, int32_t chunk, int32_t loops,
                                            int32_t ms) {
    // Falls back to the channel argument, so playing on channel -1 returns -1 and on 4 returns 4.
    return answer(channel, __func__, channel, chunk, loops, ms);
}
STANDIN_EXPORT int32_t Mix_PlayChannelTimedVolume(int32_t channel, int32_t chunk, int32_t loops,
                                                  int32_t ms, int32_t volume) {
    // Unlike Mix_PlayChannelTimed, this falls back to 0, not the channel.
    return answer(0, __func__, channel, chunk, loops, ms, volume);
}
STANDIN_EXPORT int32_t Mix_FadeInChannelTimed(int32_t channel, int32_t chunk, int32_t loops,
                                              int32_t fade_ms, int32_t ms) {
    return answer(0, __func__, channel, chunk, loops, fade_ms, ms);
}
STANDIN_EXPORT int32_t Mix_FadeInChannelTimedVolume(int32_t channel, int32_t chunk, int32_t loops,
                                                    int32_t fade_ms, int32_t ms, int32_t volume) {
    return answer(0, __func__, channel, chunk, loops, fade_ms, ms, volume);
}
STANDIN_EXPORT int32_t Mix_HaltChannel(int32_t channel) { return answer(0, __func__, channel); }
STANDIN_EXPORT int32_t Mix_ExpireChannel(int32_t channel, int32_t ms) {
    return answer(0, __func__, channel, ms);
}
STANDIN_EXPORT int32_t Mix_FadeOutChannel(int32_t channel, int32_t ms) {
    return answer(0, __func__, channel, ms);
}
STANDIN_EXPORT int32_t Mix_FadingChannel(int32_t channel) { return answer(0, __func__, channel); }
STANDIN_EXPORT int32_t Mix_Volume(int32_t channel, int32_t volume) {
    return answer(0, __func__, channel, volume);
}
STANDIN_EXPORT int32_t Mix_VolumeChunk(int32_t chunk, int32_t volume) {
    return answer(0, __func__, chunk, volume);
}
STANDIN_EXPORT void Mix_Pause(int32_t channel) { record(__func__, channel); }
STANDIN_EXPORT void Mix_Resume(int32_t channel) { record(__func__, channel); }
STANDIN_EXPORT int32_t Mix_Paused(int32_t channel) { return answer(0, __func__, channel); }
STANDIN_EXPORT int32_t Mix_Playing(int32_t channel) { return answer(0, __func__, channel); }
STANDIN_EXPORT int32_t Mix_GetChunk(int32_t channel) { return answer(0, __func__, channel); }
STANDIN_EXPORT int32_t Mix_GroupChannel(int32_t channel, int32_t tag) {
    return answer(0, __func__, channel, tag);
}
STANDIN_EXPORT int32_t Mix_GroupChannels(int32_t from, int32_t to, int32_t tag) {
    return answer(0, __func__, from, to, tag);
}
STANDIN_EXPORT int32_t Mix_GroupAvailable(int32_t tag) { return answer(0, __func__, tag); }
STANDIN_EXPORT int32_t Mix_GroupCount(int32_t tag) { return answer(0, __func__, tag); }
STANDIN_EXPORT int32_t Mix_GroupOldest(int32_t tag) { return answer(0, __func__, tag); }
STANDIN_EXPORT int32_t Mix_GroupNewer(int32_t tag) { return answer(0, __func__, tag); }
STANDIN_EXPORT int32_t Mix_HaltGroup(int32_t tag) { return answer(0, __func__, tag); }
STANDIN_EXPORT int32_t Mix_FadeOutGroup(int32_t tag, int32_t ms) {
    return answer(0, __func__, tag, ms);
}
STANDIN_EXPORT int32_t Mix_SetPanning(int32_t channel, int32_t left, int32_t right) {
    return answer(0, __func__, channel, left, right);
}
STANDIN_EXPORT int32_t Mix_SetPosition(int32_t channel, int32_t angle, int32_t distance) {
    return answer(0, __func__, channel, angle, distance);
}
STANDIN_EXPORT int32_t Mix_SetDistance(int32_t channel, int32_t distance) {
    return answer(0, __func__, channel, distance);
}
STANDIN_EXPORT int32_t Mix_SetReverseStereo(int32_t channel, int32_t flip) {
    return answer(0, __func__, channel, flip);
}
STANDIN_EXPORT int32_t SDL_RWFromFileVB6(const char* file, const char* mode) {
    return answer(0, __func__, file, mode);
}
// The memory is logged by address and never read.
STANDIN_EXPORT int32_t SDL_RWFromMemVB6(void* mem, int32_t size) {
    return answer(0, __func__, mem, size);
}
STANDIN_EXPORT int32_t SDL_AllocRWVB6() { return answer(0, __func__); }
STANDIN_EXPORT void SDL_FreeRWVB6(int32_t context) { record(__func__, context); }
STANDIN_EXPORT int32_t SDL_RWseekVB6(int32_t context, int32_t offset, int32_t whence) {
    return answer(0, __func__, context, offset, whence);
}
STANDIN_EXPORT int32_t SDL_RWtellVB6(int32_t context) { return answer(0, __func__, context); }
// The buffer is never written; only its address is logged.
STANDIN_EXPORT int32_t SDL_RWreadVB6(int32_t context, void* ptr, int32_t size, int32_t maxnum) {
    return answer(0, __func__, context, ptr, size, maxnum);
}
STANDIN_EXPORT int32_t SDL_RWwriteVB6(int32_t context, const void* ptr, int32_t size, int32_t num) {
    return answer(0, __func__, context, ptr, size, num);
}
STANDIN_EXPORT int32_t SDL_RWcloseVB6(int32_t context) { return answer(0, __func__, context); }
STANDIN_EXPORT int32_t Mix_LoadWAV_RW(int32_t src, int32_t freesrc) {
    return answer(0, __func__, src, freesrc);
}
STANDIN_EXPORT int32_t Mix_LoadMUS_RW(int32_t src, int32_t freesrc) {
    return answer(0, __func__, src, freesrc);
}
// The argument text is logged byte for byte like any other text.
STANDIN_EXPORT int32_t Mix_LoadMUS_RW_ARG(int32_t src, int32_t freesrc, const char* args) {
    return answer(0, __func__, src, freesrc, args);
}
STANDIN_EXPORT int32_t Mix_LoadMUS_RW_GME(int32_t src, int32_t freesrc, int32_t track) {
    return answer(0, __func__, src, freesrc, track);
}
STANDIN_EXPORT int32_t Mix_LoadMUSType_RW(int32_t src, int32_t type, int32_t freesrc) {
    return answer(0, __func__, src, type, freesrc);
}
STANDIN_EXPORT int32_t Mix_LoadMUSType_RW_ARG(int32_t src, int32_t type, int32_t freesrc,
                                              const char* args) {
    return answer(0, __func__, src, type, freesrc, args);
}
STANDIN_EXPORT int32_t MIX_VORNEX_getTotalBanks() { return answer(0, __func__); }
// The bank number is only logged; every bank answers the same text.
STANDIN_EXPORT const char* MIX_VORNEX_getBankName(int32_t bank) {
    return textAnswer(__func__, bank);
}
STANDIN_EXPORT int32_t MIX_VORNEX_getBankID() { return answer(0, __func__); }
STANDIN_EXPORT void MIX_VORNEX_setBankID(int32_t bank) { record(__func__, bank); }
STANDIN_EXPORT int32_t MIX_VORNEX_getTremolo() { return answer(0, __func__); }
STANDIN_EXPORT void MIX_VORNEX_setTremolo(int32_t enabled) { record(__func__, enabled); }
STANDIN_EXPORT int32_t MIX_VORNEX_getVibrato() { return answer(0, __func__); }
STANDIN_EXPORT void MIX_VORNEX_setVibrato(int32_t enabled) { record(__func__, enabled); }
STANDIN_EXPORT int32_t MIX_VORNEX_getScaleMod() { return answer(0, __func__); }
STANDIN_EXPORT void MIX_VORNEX_setScaleMod(int32_t enabled) { record(__func__, enabled); }
STANDIN_EXPORT int32_t Mix_VORNEX_getAdLibMode() { return answer(0, __func__); }
STANDIN_EXPORT void Mix_VORNEX_setAdLibMode(int32_t enabled) { record(__func__, enabled); }
STANDIN_EXPORT int32_t Mix_VORNEX_getLogarithmicVolumes() { return answer(0, __func__); }
STANDIN_EXPORT void Mix_VORNEX_setLogarithmicVolumes(int32_t enabled) { record(__func__, enabled); }
STANDIN_EXPORT int32_t Mix_VORNEX_getVolumeModel() { return answer(0, __func__); }
STANDIN_EXPORT void Mix_VORNEX_setVolumeModel(int32_t model) { record(__func__, model); }
STANDIN_EXPORT void MIX_VORNEX_setSetDefaults() { record(__func__); }
STANDIN_EXPORT int32_t MIX_SetMidiDevice(int32_t device) { return answer(0, __func__, device); }
STANDIN_EXPORT void MIX_SetLockMIDIArgs(int32_t lock) { record(__func__, lock); }
STANDIN_EXPORT int32_t MIX_Timidity_addToPathList(const char* path) {
    return answer(0, __func__, path);
}
// Falls back to 0, unlike Mix_VORNEX_setCustomBankFile, which falls back to 1.
STANDIN_EXPORT int32_t Mix_ZUNDRA_setCustomBankFile(const char* path) {
    return answer(0, __func__, path);
}
