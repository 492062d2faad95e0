// BRR, the S-DSP's 4-bit ADPCM sample format: 9-byte blocks of 16 samples.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace spcgen {

constexpr int k_brr_block_bytes = 9;
constexpr int k_brr_block_samples = 16;
// Largest magnitude the encoder keeps: nibble 7 at the top range (12). Larger inputs are
// clamped; the decoder's 15-bit domain would wrap beyond $4000.
constexpr int k_brr_peak = 7 << 11;

// Encodes samples in the decoder's 15-bit domain (-16384..16383) with filter 0 in every
// block, so blocks do not depend on each other and loops start cleanly. The input is padded
// with zeros to a whole number of blocks. The last block gets END plus LOOP when `loop`
// (playback continues at the loop address) or END alone (the voice stops: one-shot).
std::vector<uint8_t> brr_encode(std::span<const int> samples, bool loop);

// Decodes a BRR stream up to and including its first END block, the way the S-DSP does
// (all four filters, ranges 13-15, 16-bit clamp then 15-bit wrap).
std::vector<int> brr_decode(std::span<const uint8_t> data);

}  // namespace spcgen
