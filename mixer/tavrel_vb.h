/* libTavrelVB: the mixer library's C interface, as the test window binds it by name.
 *
 * Integers, handles, channels, volumes and times are 32-bit signed values; paths
 * are NUL-terminated 8-bit text. Handles are opaque and 0 is never valid: freeing
 * 0 or a stale handle does nothing, playing it fails. Every function may be called
 * before set-up, after it failed or after teardown, and then does no harm. A
 * failure returns the documented value and leaves its reason for SDL_GetErrorVB6.
 * All functions are meant for one controlling thread (the GUI thread) and are safe
 * while audio plays; none may be called from inside the audio callback. */
#ifndef TAVREL_VB_H
#define TAVREL_VB_H

#include <stdint.h>

#if defined(__GNUC__)
#define TAVREL_API __attribute__((visibility("default")))
#else
#define TAVREL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Set-up and teardown */
TAVREL_API int32_t SDL_InitAudio(void);       /* 0, or negative on failure */
TAVREL_API const char* SDL_GetErrorVB6(void); /* reason of this thread's last failure */
TAVREL_API void SDL_QuitVB6(void);            /* closes everything, shuts SDL down */
TAVREL_API int32_t Mix_InitVB6(void);         /* decoder flags ready (never fails) */
TAVREL_API void Mix_Quit(void);               /* closes audio, frees all, default bank */
/* format 0 (or an SDL AUDIO_* value) leaves the sample format to us: float.
 * 0 on success, -1 on failure (also when SDL_InitAudio did not succeed). */
TAVREL_API int32_t Mix_OpenAudioVB6(int32_t frequency, int32_t format, int32_t channels,
                                    int32_t frames);
TAVREL_API void Mix_CloseAudio(void); /* stops the device, frees chunks & music */

/* Music */
TAVREL_API int32_t Mix_LoadMUS(const char* path); /* handle, 0 on failure */
TAVREL_API void Mix_FreeMusic(int32_t music);
TAVREL_API int32_t Mix_VORNEX_setCustomBankFile(const char* path); /* 1 ok, 0 kept old */
TAVREL_API int32_t Mix_PlayMusic(int32_t music, int32_t loops);    /* 0 or -1 */
TAVREL_API int32_t Mix_FadeInMusic(int32_t music, int32_t loops, int32_t ms);
TAVREL_API int32_t Mix_FadeOutMusic(int32_t ms); /* 1 if fading, 0 if nothing plays */
TAVREL_API int32_t Mix_HaltMusic(void);
TAVREL_API void Mix_PauseMusic(void);
TAVREL_API void Mix_ResumeMusic(void);
TAVREL_API int32_t Mix_PausedMusic(void);           /* 1 or 0 */
TAVREL_API int32_t Mix_PlayingMusic(void);          /* 1 or 0; paused counts as playing */
TAVREL_API int32_t Mix_VolumeMusic(int32_t volume); /* previous volume; -1 only asks */

/* Chunks and channels */
TAVREL_API int32_t Mix_LoadWAV_VB6(const char* path); /* handle, 0 on failure */
TAVREL_API void Mix_FreeChunk(int32_t chunk);
TAVREL_API int32_t Mix_AllocateChannels(int32_t count); /* new count; -1 only asks */
TAVREL_API int32_t Mix_ReserveChannels(int32_t count);  /* number reserved */
TAVREL_API int32_t Mix_PlayChannelTimed(int32_t channel, int32_t chunk, int32_t loops,
                                        int32_t ms); /* channel used or -1 */
TAVREL_API int32_t Mix_PlayChannelTimedVolume(int32_t channel, int32_t chunk, int32_t loops,
                                              int32_t ms, int32_t volume);
TAVREL_API int32_t Mix_HaltChannel(int32_t channel); /* -1: every channel */

#ifdef __cplusplus
}
#endif

#endif /* TAVREL_VB_H */
