// Sample-rate conversion of a music stream as it plays: a fixed-ratio polyphase FIR
// filter (Kaiser-windowed sinc) in float. The filter table and the input history are
// made in the constructor (the table shared by streams with the same rates), so
// read() never allocates and stays fit for the audio thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "music_stream.h"

namespace tavrel {

// Coefficients of the filter for one pair of rates; immutable once made.
struct FilterTable {
    std::size_t taps = 0;  // a multiple of 16
    std::size_t rows = 0;  // one per phase (exact), else a grid interpolated between
    bool exact = true;
    std::vector<float> coeffs;  // rows (+1 when interpolated) rows of taps
};

class ResampledStream final : public MusicStream {
  public:
    // Plays `source`, which produces stereo at `in_rate` Hz, at `out_rate` Hz. The
    // ratio is exact: output frame n lies at input frame n * in_rate / out_rate.
    ResampledStream(std::unique_ptr<MusicStream> source, int in_rate, int out_rate);

    // A new play: the source goes back to its top; the converter starts afresh.
    void start(int loops) override;
    // The source's passes join up through the converter's history. The play ends
    // on the last output frame that lies within the source's play.
    std::size_t read(float* out, std::size_t frames) override;
    // The source moves a little before the point and the converter starts afresh
    // there; what it makes before the point is dropped, so the output goes on from
    // the point as a play from the top would have it, frame for frame.
    bool seek(double seconds) override;

    // The source's length at the output rate: the frames whose time lies within it.
    std::int64_t length(int loops) const override;

    bool loop_span(double& begin, double& end) const override {
        return m_source->loop_span(begin, end);
    }

    MusicType type() const override { return m_source->type(); }
    MusicTags tags() const override { return m_source->tags(); }
    int track_count() const override { return m_source->track_count(); }
    bool length_is_default() const override { return m_source->length_is_default(); }
    std::size_t skipped_events() const override { return m_source->skipped_events(); }
    ReadWork work() const override { return m_source->work(); }

    // Rows in the filter table: one per phase of the exact ratio, or, when that
    // would be too many, a finer grid interpolated between.
    std::size_t table_phases() const { return m_filter->rows; }

  private:
    static constexpr std::size_t k_block = 512;  // input frames read at a time

    void reset();
    // Moves the unused history to the front and appends input (zeros once the
    // source has ended).
    void refill();
    // Output frames from the history held, as many as it allows, up to `frames`.
    std::size_t convert(float* out, std::size_t frames);

    std::unique_ptr<MusicStream> m_source;
    int m_in_rate;
    int m_out_rate;
    std::uint64_t m_up;    // output frames per m_down input frames (ratio in lowest terms)
    std::uint64_t m_down;  //
    std::shared_ptr<const FilterTable> m_filter;  // shared, read only
    bool m_avx2 = false;                          // the processor has AVX2 and FMA
    // The input history, one channel after the other (left, right): the filter
    // runs over each as a plain dot product.
    std::vector<float> m_left;
    std::vector<float> m_right;
    std::vector<float> m_in;       // k_block stereo frames as the source gives them
    std::size_t m_pos = 0;         // history frame under the next output's first tap
    std::size_t m_fill = 0;        // history frames held
    std::uint64_t m_phase = 0;     // the next output's offset past m_pos, in 1/m_up frames
    std::uint64_t m_out = 0;       // output frames made since the start or seek point
    std::uint64_t m_in_count = 0;  // input frames read since then
    std::uint64_t m_out_end = 0;   // output frames in all, once the source has ended
    bool m_source_ended = false;
};

}  // namespace tavrel
