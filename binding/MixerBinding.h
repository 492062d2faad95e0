// MixerBinding: the program's declarations of the Tavrel mixer library's operations.
//
// Every operation is bound by name in the binding library (libTavrelVB.so, TavrelVB.dll on
// Windows) the first time it is called; operations that are never called are never looked up.
// The library file is loaded once, by bare file name, through the platform's normal library
// search. A missing file or entry is a fatal error that names it.
//
// Integers, handles, channel numbers, counts, volumes and times are 32-bit signed integers.
// Text arguments are handed over as NUL-terminated copies in the locale's 8-bit encoding;
// text results are converted back from it.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>

namespace MixerBinding {

// Name of a mixer setting; kept with the declarations, not used by the program.
inline constexpr char MIX_EFFECTSMAXSPEED[] = "MIX_EFFECTSMAXSPEED";

// Operations the program calls.
int32_t Mix_InitVB6();
int32_t SDL_InitAudio();
void SDL_QuitVB6();
QString SDL_GetErrorVB6();
void Mix_Quit();
int32_t Mix_OpenAudioVB6(int32_t frequency, int32_t format, int32_t out_channels, int32_t frames);
int32_t Mix_AllocateChannels(int32_t count);
int32_t Mix_LoadMUS(const QString& path);
int32_t Mix_LoadWAV_VB6(const QString& path);
void Mix_FreeChunk(int32_t chunk);
void Mix_FreeMusic(int32_t music);
int32_t Mix_ReserveChannels(int32_t count);
int32_t Mix_PlayChannelTimed(int32_t channel, int32_t chunk, int32_t loops, int32_t ms);
int32_t Mix_PlayChannelTimedVolume(int32_t channel, int32_t chunk, int32_t loops, int32_t ms,
                                   int32_t volume);
int32_t Mix_PlayMusic(int32_t music, int32_t loops);
int32_t Mix_FadeInMusic(int32_t music, int32_t loops, int32_t ms);
int32_t Mix_VolumeMusic(int32_t volume);
int32_t Mix_HaltChannel(int32_t channel);
int32_t Mix_HaltMusic();
int32_t Mix_FadeOutMusic(int32_t ms);
void Mix_PauseMusic();
void Mix_ResumeMusic();
int32_t Mix_PausedMusic();
int32_t Mix_PlayingMusic();
void Mix_CloseAudio();
int32_t Mix_VORNEX_setCustomBankFile(const QString& path);

// Operations the library offers that the program does not call.
int32_t Mix_LoadWAV_RW(int32_t src, int32_t freesrc);
int32_t Mix_LoadMUS_RW(int32_t src, int32_t freesrc);
int32_t Mix_LoadMUS_RW_ARG(int32_t src, int32_t freesrc, const QString& args);
int32_t Mix_LoadMUS_RW_GME(int32_t src, int32_t freesrc, int32_t track);
int32_t Mix_LoadMUSType_RW(int32_t src, int32_t type, int32_t freesrc);
int32_t Mix_LoadMUSType_RW_ARG(int32_t src, int32_t type, int32_t freesrc, const QString& args);
int32_t Mix_GetNumChunkDecoders();
QString Mix_GetChunkDecoder(int32_t index);
int32_t Mix_GetNumMusicDecoders();
QString Mix_GetMusicDecoder(int32_t index);
int32_t Mix_GetMusicType(int32_t music);
QString Mix_GetMusicTitle(int32_t music);
QString Mix_GetMusicTitleTag(int32_t music);
QString Mix_GetMusicArtistTag(int32_t music);
QString Mix_GetMusicAlbumTag(int32_t music);
QString Mix_GetMusicCopyrightTag(int32_t music);
int32_t Mix_SetPanning(int32_t channel, int32_t left, int32_t right);
int32_t Mix_SetPosition(int32_t channel, int32_t angle, int32_t distance);
int32_t Mix_SetDistance(int32_t channel, int32_t distance);
int32_t Mix_SetReverseStereo(int32_t channel, int32_t flip);
int32_t Mix_GroupChannel(int32_t channel, int32_t tag);
int32_t Mix_GroupChannels(int32_t from, int32_t to, int32_t tag);
int32_t Mix_GroupAvailable(int32_t tag);
int32_t Mix_GroupCount(int32_t tag);
int32_t Mix_GroupOldest(int32_t tag);
int32_t Mix_GroupNewer(int32_t tag);
int32_t Mix_FadeInMusicPos(int32_t music, int32_t loops, int32_t ms, double position);
int32_t Mix_FadeInChannelTimed(int32_t channel, int32_t chunk, int32_t loops, int32_t fade_ms,
                               int32_t ms);
int32_t Mix_FadeInChannelTimedVolume(int32_t channel, int32_t chunk, int32_t loops, int32_t fade_ms,
                                     int32_t ms, int32_t volume);
int32_t Mix_Volume(int32_t channel, int32_t volume);
int32_t Mix_VolumeChunk(int32_t chunk, int32_t volume);
int32_t Mix_HaltGroup(int32_t tag);
int32_t Mix_ExpireChannel(int32_t channel, int32_t ms);
int32_t Mix_FadeOutChannel(int32_t channel, int32_t ms);
int32_t Mix_FadeOutGroup(int32_t tag, int32_t ms);
int32_t Mix_FadingMusic();
int32_t Mix_FadingChannel(int32_t channel);
void Mix_Pause(int32_t channel);
void Mix_Resume(int32_t channel);
int32_t Mix_Paused(int32_t channel);
void Mix_RewindMusic();
int32_t Mix_SetMusicPosition(double position);
int32_t Mix_Playing(int32_t channel);
int32_t Mix_GetChunk(int32_t channel);
int32_t MIX_Timidity_addToPathList(const QString& path);
int32_t MIX_VORNEX_getTotalBanks();
QString MIX_VORNEX_getBankName(int32_t bank);
int32_t MIX_VORNEX_getBankID();
void MIX_VORNEX_setBankID(int32_t bank);
int32_t MIX_VORNEX_getTremolo();
void MIX_VORNEX_setTremolo(int32_t enabled);
int32_t MIX_VORNEX_getVibrato();
void MIX_VORNEX_setVibrato(int32_t enabled);
int32_t MIX_VORNEX_getScaleMod();
void MIX_VORNEX_setScaleMod(int32_t enabled);
int32_t Mix_VORNEX_getAdLibMode();
void Mix_VORNEX_setAdLibMode(int32_t enabled);
int32_t Mix_VORNEX_getLogarithmicVolumes();
void Mix_VORNEX_setLogarithmicVolumes(int32_t enabled);
int32_t Mix_VORNEX_getVolumeModel();
void Mix_VORNEX_setVolumeModel(int32_t model);
void MIX_VORNEX_setSetDefaults();
int32_t Mix_ZUNDRA_setCustomBankFile(const QString& path);
int32_t MIX_SetMidiDevice(int32_t device);
void MIX_SetLockMIDIArgs(int32_t lock);
int32_t SDL_RWFromFileVB6(const QString& file, const QString& mode);
int32_t SDL_RWFromMemVB6(void* mem, int32_t size);
int32_t SDL_AllocRWVB6();
void SDL_FreeRWVB6(int32_t context);
int32_t SDL_RWseekVB6(int32_t context, int32_t offset, int32_t whence);
int32_t SDL_RWtellVB6(int32_t context);
int32_t SDL_RWreadVB6(int32_t context, void* ptr, int32_t size, int32_t maxnum);
int32_t SDL_RWwriteVB6(int32_t context, const void* ptr, int32_t size, int32_t num);
int32_t SDL_RWcloseVB6(int32_t context);

// Plays a chunk once with a volume of its own for this play and no time limit; returns the
// channel used, or -1 when none is free.
int32_t PlayChannelAtVolume(int32_t channel, int32_t chunk, int32_t loops, int32_t volume);

// File name under which the binding library is looked for.
QString libraryFileName();

// Entry names bound so far, in declaration order. For diagnostics and tests.
QStringList boundEntries();

// Receives the report of a missing library file or entry. The default handler prints it on
// stderr, shows it in a message box when a QApplication exists, and ends the process with a
// failure status. A replacement may throw to unwind the failed call; if it returns, the
// process ends as with the default. Passing nullptr restores the default. Returns the
// previous handler.
using FatalHandler = void (*)(const QString& message);
FatalHandler setFatalHandler(FatalHandler handler);

}  // namespace MixerBinding
