// Builds a complete SPC file (header, ID666 tag, RAM image with program, sample directory,
// BRR samples and note data, DSP registers) that plays a Song.
#pragma once

#include <cstdint>
#include <vector>

#include "song.h"

namespace spcgen {

constexpr size_t k_spc_file_size = 0x10200;
constexpr uint16_t k_program_start = 0x0200;

// DSP pitch value that plays `midi` on a sample of `cycle_len` samples per cycle.
int dsp_pitch(int midi, int cycle_len);

// The whole file; deterministic. Throws std::runtime_error if the song does not fit.
std::vector<uint8_t> build_spc(const Song& song);

}  // namespace spcgen
