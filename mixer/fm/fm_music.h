// The FM-synthesis MIDI player as the mixer sees it: instrument banks and MIDI
// music streams rendered through an emulated OPL3.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "music_stream.h"

namespace tavrel::fm {

// A parsed, validated instrument bank. Immutable once made, so several streams
// (and the audio thread) may share one.
class Bank;

// Parses an OP2 ("#OPL_II#") bank from memory; nullptr when the data is not a
// complete, valid bank.
std::shared_ptr<const Bank> load_op2_bank(const std::uint8_t* data, std::size_t size);

// The small built-in bank used until a bank file is set.
std::shared_ptr<const Bank> default_bank();

// True when the data looks like a Standard MIDI File (or a RIFF RMID wrapping one),
// judged by content alone.
bool looks_like_midi(const std::uint8_t* data, std::size_t size);

// Parses a MIDI file and returns a stream that renders it at `rate` Hz with `bank`;
// nullptr when the file is malformed. Runs on the caller's thread: all parsing and
// allocation happen here, none later in start() or read().
std::unique_ptr<MusicStream> open_midi(const std::uint8_t* data, std::size_t size,
                                       std::shared_ptr<const Bank> bank, int rate);

}  // namespace tavrel::fm
