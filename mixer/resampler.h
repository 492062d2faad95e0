// Sample-rate conversion of a music stream as it plays: a windowed-sinc
// polyphase filter with every table and buffer made in the constructor, so read()
// and rewind() stay fit for the audio thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "music_stream.h"

namespace tavrel {

class ResampledStream final : public MusicStream {
  public:
    // Plays `source`, which produces stereo at `in_rate` Hz, at `out_rate` Hz.
    ResampledStream(std::unique_ptr<MusicStream> source, int in_rate, int out_rate);

    std::size_t read(float* out, std::size_t frames) override;
    // Rewinds the source; the filter's history carries over, so passes join up.
    void rewind() override;

  private:
    // Keeps at least k_taps input frames from the read position on, when the
    // source still has them; false at the end of the source's pass.
    bool fill();

    static constexpr int k_taps = 32;     // filter length in input frames
    static constexpr int k_phases = 256;  // table rows per input frame
    static constexpr std::size_t k_block = 512;

    std::unique_ptr<MusicStream> m_source;
    std::uint64_t m_step;        // input frames per output frame, 32.32 fixed point
    std::uint64_t m_pos = 0;     // read position in m_in, 32.32 fixed point
    std::vector<float> m_table;  // (k_phases + 1) rows of k_taps coefficients
    std::vector<float> m_in;     // stereo input frames, k_block + k_taps of them
    std::size_t m_in_len = 0;    // frames held in m_in
    bool m_source_ended = false;
};

}  // namespace tavrel
