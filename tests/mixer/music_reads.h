// Music streams read the way the mixer reads them, and the tone measured in what
// came.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "sources/music_stream.h"

namespace fixtures {

// Reads the stream from where it is in blocks of `block` frames until it ends or
// `limit` frames have come.
inline std::vector<float> read_all(tavrel::MusicStream& stream, std::size_t limit,
                                   std::size_t block = 1000) {
    std::vector<float> out;
    std::vector<float> buf(block * 2);
    while (out.size() / 2 < limit) {
        const std::size_t want = std::min(block, limit - out.size() / 2);
        const std::size_t got = stream.read(buf.data(), want);
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got * 2));
        if (got < want) break;
    }
    return out;
}

// Starts the stream for a play of `loops`, then reads it as read_all() does.
inline std::vector<float> play(tavrel::MusicStream& stream, int loops, std::size_t limit,
                               std::size_t block = 1000) {
    stream.start(loops);
    return read_all(stream, limit, block);
}

inline std::size_t frames(const std::vector<float>& stereo) { return stereo.size() / 2; }

// The tone's frequency in the left channel over [from, to), from its first and last
// rising zero crossings and the cycles between.
inline double measured_hz(const std::vector<float>& stereo, int rate, std::size_t from,
                          std::size_t to) {
    double first = -1, last = -1;
    int cycles = -1;
    for (std::size_t i = from + 1; i < to && i < frames(stereo); ++i) {
        const double a = stereo[(i - 1) * 2], b = stereo[i * 2];
        if (a < 0 && b >= 0) {
            last = double(i - 1) + a / (a - b);
            if (first < 0) first = last;
            ++cycles;
        }
    }
    return cycles > 0 ? cycles * rate / (last - first) : 0.0;
}

}  // namespace fixtures
