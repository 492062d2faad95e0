/*
 * Encodes integer PCM samples into BRR blocks and decodes BRR back to PCM. The encoder works on
 * 16-sample blocks, always uses filter 0, and picks per block the smallest range whose rounded
 * nibbles all fit in -8..7. It marks only the last block with the end flag, plus the loop flag on
 * request. The decoder walks whole 9-byte blocks, scales nibbles by the range and adds the chosen
 * filter's prediction from the last two outputs, carried across blocks. It stops after the first
 * block with the end flag set.
 */
#include "brr.h"

#include <algorithm>
#include <cmath>

namespace spcgen {

namespace {

// Nibble for sample x at range r (step 2^(r-1)), rounded to nearest.
int quantise(int x, int r) {
    // Example: 6144 at range 11 gives step 1024 and nibble 6, which the decoder turns back into
    // exactly 6144.
    const int step = 1 << (r - 1);
    const double q = std::round(static_cast<double>(x) / step);
    return static_cast<int>(q);
}

}  // namespace

std::vector<uint8_t> brr_encode(std::span<const int> samples, bool loop) {
    const size_t blocks =
        std::max<size_t>(1, (samples.size() + k_brr_block_samples - 1) / k_brr_block_samples);
    std::vector<uint8_t> out;
    out.reserve(blocks * k_brr_block_bytes);
    for (size_t b = 0; b < blocks; ++b) {
        int block[k_brr_block_samples] = {};
        for (int i = 0; i < k_brr_block_samples; ++i) {
            const size_t idx = b * k_brr_block_samples + i;
            if (idx < samples.size()) block[i] = std::clamp(samples[idx], -k_brr_peak, k_brr_peak);
        }
        // Smallest range that holds every sample of the block.
        int range = 1;
        // If no range below 12 fits, the loop ends with range 12, where the clamped peak 14336
        // still maps to nibble 7.
        for (; range < 12; ++range) {
            bool fits = true;
            for (int x : block) {
                const int n = quantise(x, range);
                if (n < -8 || n > 7) {
                    fits = false;
                    break;
                }
            }
            if (fits) break;
        }
        uint8_t header = static_cast<uint8_t>(range << 4);  // filter 0
        // Bit 0 is the end flag that brr_decode stops on, and bit 1 adds the loop flag.
        if (b + 1 == blocks) header |= loop ? 0x03 : 0x01;
        out.push_back(header);
        for (int i = 0; i < k_brr_block_samples; i += 2) {
            const int hi = std::clamp(quantise(block[i], range), -8, 7) & 0x0F;
            const int lo = std::clamp(quantise(block[i + 1], range), -8, 7) & 0x0F;
            out.push_back(static_cast<uint8_t>((hi << 4) | lo));  // high nibble plays first
        }
    }
    return out;
}

std::vector<int> brr_decode(std::span<const uint8_t> data) {
    std::vector<int> out;
    int p1 = 0, p2 = 0;
    for (size_t pos = 0; pos + k_brr_block_bytes <= data.size(); pos += k_brr_block_bytes) {
        const uint8_t header = data[pos];
        const int range = header >> 4;
        const int filter = (header >> 2) & 3;
        for (int i = 0; i < k_brr_block_samples; ++i) {
            const uint8_t byte = data[pos + 1 + i / 2];
            int nibble = (i % 2 == 0) ? (byte >> 4) : (byte & 0x0F);
            if (nibble >= 8) nibble -= 16;
            // Example: range 12 with nibble -8 gives (-8*4096)>>1 = -16384. Ranges above 12 give
            // only -2048 or 0.
            int s = range <= 12 ? (nibble * (1 << range)) >> 1 : (nibble < 0 ? -2048 : 0);
            switch (filter) {
                case 1:
                    s += p1 + ((-p1) >> 4);
                    break;
                case 2:
                    s += 2 * p1 + ((-3 * p1) >> 5) - p2 + (p2 >> 4);
                    break;
                case 3:
                    s += 2 * p1 + ((-13 * p1) >> 6) - p2 + ((3 * p2) >> 4);
                    break;
                default:
                    break;
            }
            s = std::clamp(s, -32768, 32767);
            // Wraps into 15 bits. Example: 16384 becomes 32768, reads as int16 -32768, and shifts
            // to -16384.
            s = static_cast<int16_t>(static_cast<uint16_t>(s << 1)) >> 1;  // keep 15 bits
            out.push_back(s);
            // The filters in the next step, and in the next block, read these two outputs.
            p2 = p1;
            p1 = s;
        }
        // The loop flag is ignored, so a looping stream decodes one pass only.
        if (header & 0x01) break;
    }
    return out;
}

}  // namespace spcgen
