// Native AdLib music (DRO, IMF/WLF, RAD, HSC, D00, A2M, CMF, ROL and the other
// formats libadplug's players read, MIDI-like ones excepted) and VGM captures of
// OPL chips, played by libadplug's players through the FM player's OPL3 emulators
// at the output rate, on a decoder thread owned by the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fm/fm_music.h"
#include "sources/music_stream.h"
#include "sources/timing.h"

namespace tavrel {

// The longest pass: a song that has not ended by then (many players never say
// that their song ends) ends there.
constexpr int k_max_adlib_pass_seconds = 10 * 60;

// Subsong `track` (from 0) of AdLib music, stereo at `rate` Hz through `emulator`.
// The format is found by its signature (DRO, RAD, A2M, CMF, new-style D00, ROL, RAW,
// SA2, XAD, DTM, CFF, MAD, BAM, XSM, DFM, ...); formats without one (IMF, WLF, HSC,
// old D00, ...) only by the extension of `path` (the file the data came from, ""
// for data from memory), or as IMF when `forced` (the caller said the data is AdLib
// music). With a path, the files some formats read beside it (ROL's standard.bnk,
// KSM's insts.dat) are read too, whatever their case.
//
// A pass lasts from the top up to where the player says the song ends (at most
// k_max_adlib_pass_seconds); a play of n passes plays the song n times, each from
// the top (a VGM with a loop offset: from its loop point after the first), without
// a gap; played for ever it goes round without end. A play of one
// pass or of n ends with a short ramp, and length() knows it. seek() renders from
// the top to the frame (within the first pass). tags() are the title, the author
// and, as the copyright, the description the player gives.
// nullptr with the reason set for data no player here takes, a subsong that is not
// there, or a song that plays for no time.
std::unique_ptr<MusicStream> open_adlib_music(const std::uint8_t* data, std::size_t size, int rate,
                                              Timing timing, std::size_t device_frames = 0,
                                              int track = 0,
                                              fm::Emulator emulator = fm::Emulator::nuked,
                                              const std::string& path = "", bool forced = false);

// True when the `size` bytes at `start` begin with the signature of an AdLib format
// open_adlib_music() reads.
bool looks_like_adlib(const std::uint8_t* start, std::size_t size);

// True when `path` ends with the extension of a format open_adlib_music() reads and
// knows by that alone (IMF, WLF, HSC, D00, BMF: they have no signature).
bool has_adlib_extension(const std::string& path);

// The chips a VGM (uncompressed, whole) is for, as the players here see them.
enum class VgmChips {
    gme,   // some chip libgme emulates (libgme plays it)
    opl,   // OPL chips only (YM3812, YMF262, YM3526, Y8950): libadplug plays it
    none,  // only chips no library here emulates
};
// False with the reason set for data too short to be a VGM header.
bool vgm_chips(const std::vector<std::uint8_t>& vgm, VgmChips& chips, std::string& names);

// A VGM of OPL chips only (uncompressed, whole), played as open_adlib_music() plays
// its formats; every pass is the whole capture (libadplug's player does not keep to
// the capture's loop offset).
std::unique_ptr<MusicStream> open_adlib_vgm(std::vector<std::uint8_t> vgm, int rate, Timing timing,
                                            std::size_t device_frames = 0,
                                            fm::Emulator emulator = fm::Emulator::nuked);

}  // namespace tavrel
