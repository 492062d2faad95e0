// A recording stand-in for the mixer library, built as a real libTavrelVB.so. It exports the
// operations the program calls, logs each call with its arguments, and answers with results
// the tests choose through the standin_* functions. Text arguments are logged byte for byte
// (bytes outside printable ASCII as \xHH), so the tests see exactly what crossed the boundary.
// When STANDIN_LOG names a file, each call is also appended to it, for tests that watch the
// program from outside its process. A listener set by the tests hears each call as it is made.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct State {
    std::string calls;
    std::string error;
    int32_t init_audio = 0;
    int32_t paused_music = 0;
    int32_t playing_music = 0;
    int32_t play_volume_result = 0;
    bool loads_fail = false;
    int32_t next_music = 101;
    int32_t next_chunk = 201;
    void (*listener)(const char* call) = nullptr;
};

State& state() {
    static State s;
    return s;
}

std::string number(int32_t value) { return std::to_string(value); }

std::string text(const char* value) {
    if (!value) return "null";
    std::string out = "\"";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p; ++p) {
        if (*p >= 0x20 && *p < 0x7f && *p != '\\' && *p != '"') {
            out += static_cast<char>(*p);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", *p);
            out += escaped;
        }
    }
    return out + "\"";
}

void record(const char* name, std::initializer_list<std::string> args = {}) {
    std::string line = name;
    line += '(';
    bool first = true;
    for (const std::string& arg : args) {
        if (!first) line += ", ";
        line += arg;
        first = false;
    }
    line += ')';
    if (state().listener) state().listener(line.c_str());
    line += '\n';
    state().calls += line;
    if (const char* log = std::getenv("STANDIN_LOG")) {
        if (std::FILE* file = std::fopen(log, "a")) {
            std::fputs(line.c_str(), file);
            std::fclose(file);
        }
    }
}

}  // namespace

// Control of the stand-in.

STANDIN_EXPORT void standin_reset() { state() = State{}; }
STANDIN_EXPORT const char* standin_calls() { return state().calls.c_str(); }
STANDIN_EXPORT void standin_clear_calls() { state().calls.clear(); }
STANDIN_EXPORT void standin_set_error(const char* bytes) { state().error = bytes ? bytes : ""; }
STANDIN_EXPORT void standin_set_listener(void (*listener)(const char* call)) {
    state().listener = listener;
}

// Keys: the name of the operation whose answer is set, or "loads_fail".
STANDIN_EXPORT int standin_set(const char* key, int32_t value) {
    State& s = state();
    if (std::strcmp(key, "SDL_InitAudio") == 0) {
        s.init_audio = value;
    } else if (std::strcmp(key, "Mix_PausedMusic") == 0) {
        s.paused_music = value;
    } else if (std::strcmp(key, "Mix_PlayingMusic") == 0) {
        s.playing_music = value;
    } else if (std::strcmp(key, "Mix_PlayChannelTimedVolume") == 0) {
        s.play_volume_result = value;
    } else if (std::strcmp(key, "loads_fail") == 0) {
        s.loads_fail = value != 0;
    } else {
        return 0;
    }
    return 1;
}

// The operations the program calls.

STANDIN_EXPORT int32_t Mix_InitVB6() {
    record("Mix_InitVB6");
    return 0;
}
STANDIN_EXPORT int32_t SDL_InitAudio() {
    record("SDL_InitAudio");
    return state().init_audio;
}
STANDIN_EXPORT void SDL_QuitVB6() { record("SDL_QuitVB6"); }
STANDIN_EXPORT const char* SDL_GetErrorVB6() {
    record("SDL_GetErrorVB6");
    return state().error.c_str();
}
STANDIN_EXPORT void Mix_Quit() { record("Mix_Quit"); }
STANDIN_EXPORT int32_t Mix_OpenAudioVB6(int32_t frequency, int32_t format, int32_t channels,
                                        int32_t frames) {
    record("Mix_OpenAudioVB6",
           {number(frequency), number(format), number(channels), number(frames)});
    return 0;
}
STANDIN_EXPORT int32_t Mix_AllocateChannels(int32_t count) {
    record("Mix_AllocateChannels", {number(count)});
    return count;
}
STANDIN_EXPORT int32_t Mix_LoadMUS(const char* path) {
    record("Mix_LoadMUS", {text(path)});
    return state().loads_fail ? 0 : state().next_music++;
}
STANDIN_EXPORT int32_t Mix_LoadWAV_VB6(const char* path) {
    record("Mix_LoadWAV_VB6", {text(path)});
    return state().loads_fail ? 0 : state().next_chunk++;
}
STANDIN_EXPORT void Mix_FreeChunk(int32_t chunk) { record("Mix_FreeChunk", {number(chunk)}); }
STANDIN_EXPORT void Mix_FreeMusic(int32_t music) { record("Mix_FreeMusic", {number(music)}); }
STANDIN_EXPORT int32_t Mix_ReserveChannels(int32_t count) {
    record("Mix_ReserveChannels", {number(count)});
    return count;
}
STANDIN_EXPORT int32_t Mix_PlayChannelTimed(int32_t channel, int32_t chunk, int32_t loops,
                                            int32_t ms) {
    record("Mix_PlayChannelTimed", {number(channel), number(chunk), number(loops), number(ms)});
    return channel;
}
STANDIN_EXPORT int32_t Mix_PlayChannelTimedVolume(int32_t channel, int32_t chunk, int32_t loops,
                                                  int32_t ms, int32_t volume) {
    record("Mix_PlayChannelTimedVolume",
           {number(channel), number(chunk), number(loops), number(ms), number(volume)});
    return state().play_volume_result;
}
STANDIN_EXPORT int32_t Mix_PlayMusic(int32_t music, int32_t loops) {
    record("Mix_PlayMusic", {number(music), number(loops)});
    return 0;
}
STANDIN_EXPORT int32_t Mix_FadeInMusic(int32_t music, int32_t loops, int32_t ms) {
    record("Mix_FadeInMusic", {number(music), number(loops), number(ms)});
    return 0;
}
STANDIN_EXPORT int32_t Mix_VolumeMusic(int32_t volume) {
    record("Mix_VolumeMusic", {number(volume)});
    return 0;
}
STANDIN_EXPORT int32_t Mix_HaltChannel(int32_t channel) {
    record("Mix_HaltChannel", {number(channel)});
    return 0;
}
#ifndef STANDIN_WITHOUT_HALT_MUSIC
STANDIN_EXPORT int32_t Mix_HaltMusic() {
    record("Mix_HaltMusic");
    return 0;
}
#endif
STANDIN_EXPORT int32_t Mix_FadeOutMusic(int32_t ms) {
    record("Mix_FadeOutMusic", {number(ms)});
    return 1;
}
STANDIN_EXPORT void Mix_PauseMusic() { record("Mix_PauseMusic"); }
STANDIN_EXPORT void Mix_ResumeMusic() { record("Mix_ResumeMusic"); }
STANDIN_EXPORT int32_t Mix_PausedMusic() {
    record("Mix_PausedMusic");
    return state().paused_music;
}
STANDIN_EXPORT int32_t Mix_PlayingMusic() {
    record("Mix_PlayingMusic");
    return state().playing_music;
}
STANDIN_EXPORT void Mix_CloseAudio() { record("Mix_CloseAudio"); }
STANDIN_EXPORT int32_t Mix_VORNEX_setCustomBankFile(const char* path) {
    record("Mix_VORNEX_setCustomBankFile", {text(path)});
    return 1;
}
