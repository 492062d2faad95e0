/* libTavrelVB: the mixer library's C interface, as the test window binds it by name.
 *
 * Integers, handles, channels, volumes and times are 32-bit signed values; paths
 * and other texts are NUL-terminated 8-bit text. Handles (chunks, music, RW
 * streams) are opaque and 0 is never valid: freeing 0 or a stale handle does
 * nothing, using it fails. Every function may be called before set-up, after it
 * failed or after teardown, and then does no harm. A failure returns the
 * documented value and leaves its reason for SDL_GetErrorVB6. Texts returned are
 * never freed under the caller: tags live with their music (until it is freed),
 * decoder and bank names for the life of the process, and the error text in a
 * buffer of the calling thread's own (a later failure on that thread rewrites
 * it). Paths must name regular files: a pipe, a device or a folder is refused
 * without being opened, so a load never waits on one. Threads: see the contract at
 * the top of mixer/core/mixer.h in the library's sources.
 *
 * Plays, halts, fades and expiries are queued for the audio thread; should it stop
 * taking them (a device that no longer calls back) until the queue is full, such a
 * call fails at once with its failure value (-1 for the halts, which otherwise
 * always give 0; Mix_FreeChunk and Mix_FreeMusic then keep what they were to free)
 * and changes nothing. Volumes, pauses and positional effects are settings, not
 * queued: they are always taken, however often they are set.
 *
 * Values follow SDL_mixer 2 where it has the same function: loops -1 forever; for
 * chunks 0 once, n n+1 times; for music 0 and 1 once, n n times; volumes 0 to 128;
 * channel -1 means every channel (or the first free one when playing). */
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
TAVREL_API int32_t SDL_InitAudio(void); /* 0, or negative on failure */
/* The reason of this thread's last failure, "" if none: NUL-terminated, at most 1023
 * bytes (quoted paths and options are cut short), at an address that stays valid
 * for the life of the thread. */
TAVREL_API const char* SDL_GetErrorVB6(void);
TAVREL_API void SDL_QuitVB6(void); /* closes everything, shuts SDL down */
/* The decoder flags ready (FLAC 0x01, OGG 0x10, MID 0x20); 0 with the reason when
 * the library's formats module (libTavrelVB-formats.so, beside the library) cannot
 * be loaded, in which case every load fails with that reason too. */
TAVREL_API int32_t Mix_InitVB6(void);
/* Closes audio and frees all it holds, the bank file set by
 * Mix_VORNEX_setCustomBankFile included (MIDI goes back to the built-in bank
 * chosen). Settings are kept for a later set-up: the built-in bank id, the FM
 * settings, the music volume and MIX_SetLockMIDIArgs. */
TAVREL_API void Mix_Quit(void);
/* format 0 (or an SDL AUDIO_* value) leaves the sample format to us: float.
 * 0 on success, -1 on failure (also when SDL_InitAudio did not succeed). Opens are
 * counted: opening an open device only counts, and Mix_CloseAudio closes on the
 * last; Mix_Quit and SDL_QuitVB6 close whatever the count. A device that stops
 * (unplugged, its sound server restarted) is reopened with the same settings within
 * about a second of its return, retried about once a second while it cannot be;
 * what played goes on from where it was, and calls made meanwhile apply as usual
 * without waiting on the device. The next SDL_GetErrorVB6 has a line added for the
 * loss and for the reopening. */
TAVREL_API int32_t Mix_OpenAudioVB6(int32_t frequency, int32_t format, int32_t out_channels,
                                    int32_t frames);
TAVREL_API void Mix_CloseAudio(void); /* stops the device, frees chunks & music */

/* Music */
TAVREL_API int32_t Mix_LoadMUS(const char* path); /* handle, 0 on failure */
TAVREL_API void Mix_FreeMusic(int32_t music);
TAVREL_API int32_t Mix_VORNEX_setCustomBankFile(const char* path); /* 1 ok, 0 kept old */
TAVREL_API int32_t Mix_PlayMusic(int32_t music, int32_t loops);    /* 0 or -1 */
TAVREL_API int32_t Mix_FadeInMusic(int32_t music, int32_t loops, int32_t ms);
/* As Mix_FadeInMusic, starting `position` seconds into the piece. 0 or -1. */
TAVREL_API int32_t Mix_FadeInMusicPos(int32_t music, int32_t loops, int32_t ms, double position);
TAVREL_API int32_t Mix_FadeOutMusic(int32_t ms); /* 1 if fading, 0 if nothing plays */
TAVREL_API int32_t Mix_HaltMusic(void);
TAVREL_API void Mix_PauseMusic(void);
TAVREL_API void Mix_ResumeMusic(void);
TAVREL_API void Mix_RewindMusic(void); /* the piece playing back to its top */
/* Moves the piece playing to `position` seconds from its top: 0, or -1 where the
 * format cannot seek or nothing plays. Played more than once, the piece goes round
 * its loop (its loop section, else the whole piece) from a position past the loop's
 * end (an MP3, whose length is an estimate, goes where asked); an infinite position
 * then fails. Played once, past its end the play ends. Not a number: -1. The same
 * holds for Mix_FadeInMusicPos. */
TAVREL_API int32_t Mix_SetMusicPosition(double position);
TAVREL_API int32_t Mix_PausedMusic(void);           /* 1 or 0 */
TAVREL_API int32_t Mix_PlayingMusic(void);          /* 1 or 0; paused counts as playing */
TAVREL_API int32_t Mix_FadingMusic(void);           /* 0 none, 1 fading out, 2 fading in */
TAVREL_API int32_t Mix_VolumeMusic(int32_t volume); /* previous volume; -1 only asks */

/* Music types, as Mix_GetMusicType and Mix_LoadMUSType_RW give and take them. */
#define TAVREL_MUS_NONE 0
#define TAVREL_MUS_WAV 2
#define TAVREL_MUS_MOD 3 /* tracker modules: MOD, XM, S3M, IT, MPTM, 669, MTM, STM, ULT... */
#define TAVREL_MUS_MID 4 /* MIDI: Standard MIDI files, RMI, DMX MUS and XMI */
#define TAVREL_MUS_OGG 5 /* Ogg Vorbis */
#define TAVREL_MUS_MP3 6 /* MPEG audio, as libsndfile decodes it */
#define TAVREL_MUS_FLAC 8
#define TAVREL_MUS_OPUS 10 /* Opus in Ogg */
#define TAVREL_MUS_GME 12  /* chip music: SPC and the other formats of the chip emulator */
/* AdLib music: DRO, IMF/WLF, RAD, HSC, D00, ROL and the other native AdLib formats
 * libadplug reads safely, and VGM captures of OPL chips, played through the exact
 * (nuked) OPL3 emulator whatever emulator= says: the faster core keeps state shared
 * by the whole process, which a MIDI piece may be using on the audio thread.
 * Formats without a signature (IMF, WLF, HSC, ...) are known by their file's
 * extension, or taken as IMF when this type is given. */
#define TAVREL_MUS_ADLIB 13
/* The type of `music`, or of the piece playing for 0; TAVREL_MUS_NONE if none. */
TAVREL_API int32_t Mix_GetMusicType(int32_t music);
/* Tags of `music` (0: the piece playing): never null, "" when absent. The title is
 * the title tag, else the file's name without its folder, else "". Tags come from
 * Vorbis comments, FLAC and WAV info, chip music tags (an SPC's ID666 song, artist
 * and game, the game as album), a tracker module's title, artist and message (the
 * message as the copyright tag), AdLib music's title, author and description (as
 * the copyright tag) where its format has them, and a MIDI file's first track name
 * and copyright notice (an XMI song's name and copyright meta events; a karaoke
 * title's "@T" left out). Tags are UTF-8: 8-bit text that is not (ID666, MIDI meta
 * events, ID3) is read as Latin-1. */
TAVREL_API const char* Mix_GetMusicTitle(int32_t music);
TAVREL_API const char* Mix_GetMusicTitleTag(int32_t music);
TAVREL_API const char* Mix_GetMusicArtistTag(int32_t music);
TAVREL_API const char* Mix_GetMusicAlbumTag(int32_t music);
TAVREL_API const char* Mix_GetMusicCopyrightTag(int32_t music);

/* Decoders really available ("WAVE", "OGG", "FLAC", "MIDI" (which reads SMF, RMI,
 * MUS and XMI), "MOD" for tracker modules, "ADLIB" for AdLib music, chip
 * formats...); the name of decoder
 * `index`, null past the end. None without the formats module (see Mix_InitVB6). */
TAVREL_API int32_t Mix_GetNumChunkDecoders(void);
TAVREL_API const char* Mix_GetChunkDecoder(int32_t index);
TAVREL_API int32_t Mix_GetNumMusicDecoders(void);
TAVREL_API const char* Mix_GetMusicDecoder(int32_t index);

/* Chunks and channels */
TAVREL_API int32_t Mix_LoadWAV_VB6(const char* path); /* handle, 0 on failure */
TAVREL_API void Mix_FreeChunk(int32_t chunk);
TAVREL_API int32_t Mix_AllocateChannels(int32_t count); /* new count; -1 only asks */
TAVREL_API int32_t Mix_ReserveChannels(int32_t count);  /* number reserved */
/* Plays `chunk` on `channel` (-1: first free unreserved) for at most `ms` (-1: no
 * limit). The channel used, or -1. A play's loudness is channel volume x chunk
 * volume x this play's volume / 128^3. */
TAVREL_API int32_t Mix_PlayChannelTimed(int32_t channel, int32_t chunk, int32_t loops,
                                        int32_t ms); /* channel used or -1 */
TAVREL_API int32_t Mix_PlayChannelTimedVolume(int32_t channel, int32_t chunk, int32_t loops,
                                              int32_t ms, int32_t volume);
/* As a play, rising from silence over `fade_ms`. */
TAVREL_API int32_t Mix_FadeInChannelTimed(int32_t channel, int32_t chunk, int32_t loops,
                                          int32_t fade_ms, int32_t ms);
TAVREL_API int32_t Mix_FadeInChannelTimedVolume(int32_t channel, int32_t chunk, int32_t loops,
                                                int32_t fade_ms, int32_t ms, int32_t volume);
TAVREL_API int32_t Mix_HaltChannel(int32_t channel); /* -1: every channel; 0 (see top) */
/* Halts `channel` (-1 every channel) after `ms`; ms <= 0 cancels. Channels set. */
TAVREL_API int32_t Mix_ExpireChannel(int32_t channel, int32_t ms);
/* Falls to silence over `ms`, then halts (-1 every channel). Channels set. */
TAVREL_API int32_t Mix_FadeOutChannel(int32_t channel, int32_t ms);
TAVREL_API int32_t Mix_FadingChannel(int32_t channel); /* 0 none, 1 out, 2 in */
/* Channel volume (-1: every channel; volume < 0 only asks): the previous one, for
 * -1 the average; 0 for a channel that does not exist. */
TAVREL_API int32_t Mix_Volume(int32_t channel, int32_t volume);
/* The chunk's own volume (volume < 0 only asks): the previous one, -1 on failure. */
TAVREL_API int32_t Mix_VolumeChunk(int32_t chunk, int32_t volume);
TAVREL_API void Mix_Pause(int32_t channel);  /* -1: every channel */
TAVREL_API void Mix_Resume(int32_t channel); /* -1: every channel */
/* 1 or 0; for -1 the number of paused channels. */
TAVREL_API int32_t Mix_Paused(int32_t channel);
/* 1 or 0 (paused counts as playing); for -1 the number of playing channels. */
TAVREL_API int32_t Mix_Playing(int32_t channel);
TAVREL_API int32_t Mix_GetChunk(int32_t channel); /* the chunk last played there, 0 none */

/* Groups: every channel starts in group -1 (which also means every channel). */
/* 1 ok; 0 failed, also for -1 (tag every channel with Mix_GroupChannels). */
TAVREL_API int32_t Mix_GroupChannel(int32_t channel, int32_t tag);
TAVREL_API int32_t Mix_GroupChannels(int32_t from, int32_t to, int32_t tag); /* count set */
/* The first free channel of the group (-1: of all, reserved ones included), or -1. */
TAVREL_API int32_t Mix_GroupAvailable(int32_t tag);
TAVREL_API int32_t Mix_GroupCount(int32_t tag);
/* The playing channel of the group that started earliest / latest, or -1. */
TAVREL_API int32_t Mix_GroupOldest(int32_t tag);
TAVREL_API int32_t Mix_GroupNewer(int32_t tag);
TAVREL_API int32_t Mix_HaltGroup(int32_t tag);                /* 0 (see top) */
TAVREL_API int32_t Mix_FadeOutGroup(int32_t tag, int32_t ms); /* channels set */

/* Positional effects on a channel (until it halts or finishes) or on the final mix,
 * music included (channel -2, until removed). Non-zero on success, 0 on error.
 * Gains change without zipper noise. */
#define TAVREL_CHANNEL_POST (-2)
/* 0 to 255 each; 255, 255 removes the panning. */
TAVREL_API int32_t Mix_SetPanning(int32_t channel, int32_t left, int32_t right);
/* angle in degrees (0 in front, clockwise), distance 0 (near, loudest) to 255 (far,
 * quietest but audible); 0, 0 removes the positional effect, panning and distance
 * included (reverse stereo stays). */
TAVREL_API int32_t Mix_SetPosition(int32_t channel, int32_t angle, int32_t distance);
TAVREL_API int32_t Mix_SetDistance(int32_t channel, int32_t distance);  /* 0 removes */
TAVREL_API int32_t Mix_SetReverseStereo(int32_t channel, int32_t flip); /* 0 removes */

/* RW streams: byte streams for the _RW loaders, entries in a table of the
 * library's. On failure the handle-giving calls return 0, seek, tell and close -1,
 * read and write 0 (as SDL 2's SDL_RWread and SDL_RWwrite). */
/* A file opened with an fopen mode ("rb", "wb", "r+b"...); a regular file only. */
TAVREL_API int32_t SDL_RWFromFileVB6(const char* file, const char* mode);
/* The caller's `size` bytes at `mem`, read where they lie (they must outlive the
 * stream); writes go into them. */
TAVREL_API int32_t SDL_RWFromMemVB6(void* mem, int32_t size);
/* An empty memory stream that grows as it is written. */
TAVREL_API int32_t SDL_AllocRWVB6(void);
TAVREL_API void SDL_FreeRWVB6(int32_t context); /* frees the entry, as closing does */
/* whence 0 from the start, 1 from here, 2 from the end: the new position, or -1
 * (the position unchanged) for a bad origin or a position past 2^31 - 1. Memory
 * streams clamp the position to [0, size], as SDL 2's memory streams do. */
TAVREL_API int32_t SDL_RWseekVB6(int32_t context, int32_t offset, int32_t whence);
TAVREL_API int32_t SDL_RWtellVB6(int32_t context); /* position, or -1 */
/* Objects of `size` bytes read or written in full: their number (0 at the end and
 * on failure). A read moves past every byte it copied, the part of a last object
 * included; a write into the caller's memory writes whole objects only. */
TAVREL_API int32_t SDL_RWreadVB6(int32_t context, void* ptr, int32_t size, int32_t maxnum);
TAVREL_API int32_t SDL_RWwriteVB6(int32_t context, const void* ptr, int32_t size, int32_t num);
TAVREL_API int32_t SDL_RWcloseVB6(int32_t context); /* 0, or -1; frees the entry */

/* Loading from a stream, from its current position. `freesrc` 1 closes the stream
 * after the load, on failure too. `type` as Mix_GetMusicType gives, 0: detect.
 *
 * `args` of the _ARG forms: options separated by spaces or semicolons, each
 * name=value; an unknown name or a bad value fails the load with a message.
 *   For MIDI (all ignored after MIX_SetLockMIDIArgs(1)):
 *     bank=N           built-in bank N (see MIX_VORNEX_getTotalBanks)
 *     tremolo=0|1      deep tremolo       vibrato=0|1   deep vibrato
 *     scalemod=0|1     volume scales both operators of FM voices
 *     adlib=0|1        AdLib mode         logvol=0|1    logarithmic volumes
 *     volmodel=N       volume model (below)
 *     emulator=NAME    the emulated OPL3: nuked (the default, exact to the chip)
 *                      or dosbox (about twice as fast, less exact; its pieces must
 *                      all play at one output rate in the process)
 *     soundfont=PATH   FluidSynth (device 4): the SoundFont (.sf2/.sf3) to play
 *                      with; several separated by ';' (soundfont=a.sf2;b.sf2), the
 *                      first one's instruments taking precedence. Without it, the
 *                      system's default General MIDI SoundFont
 *                      (/usr/share/sounds/sf2/default-GM.sf2 on Debian).
 *     reverb=0|1       FluidSynth's reverb (and the Timidity-style device's room
 *                      reverb); on by default
 *     chorus=0|1       FluidSynth's chorus; on by default
 *     config=PATH      the Timidity-style device (2): this timidity.cfg instead
 *                      of the one looked for (see MIX_Timidity_addToPathList)
 *   For chip music, tracker modules, AdLib music and XMI:
 *     track=N          the track (a module's or an AdLib file's subsong, an XMI
 *                      file's song) to play, counted from 0 (tavrel-play's --track
 *                      counts from 1); a track the file does not have fails the
 *                      load with a message. Chip music loaded from a file takes the
 *                      .m3u playlist beside it. */
TAVREL_API int32_t Mix_LoadWAV_RW(int32_t src, int32_t freesrc);
TAVREL_API int32_t Mix_LoadMUS_RW(int32_t src, int32_t freesrc);
TAVREL_API int32_t Mix_LoadMUS_RW_ARG(int32_t src, int32_t freesrc, const char* args);
/* Track `track` (from 0) of a multi-track chip music file, or subsong `track` of a
 * tracker module. */
TAVREL_API int32_t Mix_LoadMUS_RW_GME(int32_t src, int32_t freesrc, int32_t track);
TAVREL_API int32_t Mix_LoadMUSType_RW(int32_t src, int32_t type, int32_t freesrc);
TAVREL_API int32_t Mix_LoadMUSType_RW_ARG(int32_t src, int32_t type, int32_t freesrc,
                                          const char* args);

/* The FM MIDI player's settings, for MIDI loaded after the call. */
TAVREL_API int32_t MIX_VORNEX_getTotalBanks(void);           /* built-in banks */
TAVREL_API const char* MIX_VORNEX_getBankName(int32_t bank); /* null past the end */
TAVREL_API int32_t MIX_VORNEX_getBankID(void);
/* Selects built-in bank `bank`; a bank file set later takes precedence until the
 * next call of this. */
TAVREL_API void MIX_VORNEX_setBankID(int32_t bank);
TAVREL_API int32_t MIX_VORNEX_getTremolo(void); /* deep tremolo (the chip's AM depth bit) */
TAVREL_API void MIX_VORNEX_setTremolo(int32_t enabled);
TAVREL_API int32_t MIX_VORNEX_getVibrato(void); /* deep vibrato (the chip's FM depth bit) */
TAVREL_API void MIX_VORNEX_setVibrato(int32_t enabled);
/* Volume scales both operators of FM (not only additive) voices. */
TAVREL_API int32_t MIX_VORNEX_getScaleMod(void);
TAVREL_API void MIX_VORNEX_setScaleMod(int32_t enabled);
/* The original card: 9 two-operator voices, mono. */
TAVREL_API int32_t Mix_VORNEX_getAdLibMode(void);
TAVREL_API void Mix_VORNEX_setAdLibMode(int32_t enabled);
/* Channel volume and expression taken as a logarithmic scale: each step below 127
 * is 0.375 dB less (the chip's own half-step), instead of the volume model's curve. */
TAVREL_API int32_t Mix_VORNEX_getLogarithmicVolumes(void);
TAVREL_API void Mix_VORNEX_setLogarithmicVolumes(int32_t enabled);
/* Volume models: how velocity, channel volume and expression become loudness.
 *   0 standard  40 log10(level / 127) dB each (the General MIDI curve)
 *   1 linear    loudness proportional to each level: 20 log10(level / 127) dB
 *   2 flat      velocity ignored; volume and expression as standard */
TAVREL_API int32_t Mix_VORNEX_getVolumeModel(void);
TAVREL_API void Mix_VORNEX_setVolumeModel(int32_t model);
/* Every FM setting above back to its default (off, model 0); the bank stays. */
TAVREL_API void MIX_VORNEX_setSetDefaults(void);

/* MIDI devices, for MIDI loaded after the call (pieces already loaded keep theirs):
 *   0  the FM player (the default)
 *   1  the system's MIDI output: not built in
 *   2  Timidity-style GUS patches (.pat) through WildMidi, from a timidity.cfg
 *   3  the second FM chip: not built in
 *   4  FluidSynth with SoundFonts (see the soundfont option above)
 * The instruments are looked for when a piece is loaded; a load without them fails
 * with a message naming what is missing. 0 ok, -1 (with the reason) for 1, 3 and
 * numbers no device has. */
TAVREL_API int32_t MIX_SetMidiDevice(int32_t device);
/* 1: the MIDI options of the _ARG loaders are ignored. */
TAVREL_API void MIX_SetLockMIDIArgs(int32_t lock);
/* Adds a folder in which the Timidity-style device looks for timidity.cfg: folders
 * in the order added, then /etc/timidity/timidity.cfg, /etc/wildmidi/wildmidi.cfg,
 * /etc/timidity.cfg, /usr/share/timidity/timidity.cfg,
 * /usr/local/share/timidity/timidity.cfg, /usr/local/lib/timidity/timidity.cfg and
 * Debian's /etc/timidity/freepats.cfg. 0 ok, -1 for a path that is no folder. */
TAVREL_API int32_t MIX_Timidity_addToPathList(const char* path);
/* Not built in: fails (0) with a message naming what is missing. */
TAVREL_API int32_t Mix_ZUNDRA_setCustomBankFile(const char* path);

#ifdef __cplusplus
}
#endif

#endif /* TAVREL_VB_H */
