// Sample-rate conversion of a music stream as it plays, through libsamplerate.
// Its converter state is made in the constructor and src_process() does not
// allocate, so read() stays fit for the audio thread. (libsoxr, used
// for effects at load, grows its buffers inside soxr_process when the output asked
// for is short of what the input gives, so it is not used here.)
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "music_stream.h"

struct SRC_STATE_tag;  // libsamplerate's converter

namespace tavrel {

class ResampledStream final : public MusicStream {
  public:
    // Plays `source`, which produces stereo at `in_rate` Hz, at `out_rate` Hz.
    // Throws std::bad_alloc when libsamplerate cannot make its state.
    ResampledStream(std::unique_ptr<MusicStream> source, int in_rate, int out_rate);
    ~ResampledStream() override;

    // A new play: the source goes back to its top; the converter starts afresh.
    void start(int loops) override;
    // The source's passes join up through the converter's history.
    std::size_t read(float* out, std::size_t frames) override;
    // The source moves a little before the point and the converter starts afresh
    // there; what it makes before the point is dropped, so the output goes on from
    // the point as a play from the top would have it.
    bool seek(double seconds) override;

    // The source's length at the output rate; a play ends a few frames short of it,
    // held back by the converter's filter delay.
    std::int64_t length(int loops) const override;

    MusicType type() const override { return m_source->type(); }
    MusicTags tags() const override { return m_source->tags(); }

  private:
    static constexpr std::size_t k_block = 512;  // input frames read at a time
    // Input frames fed before a seek point, more than the converter's filter spans.
    static constexpr std::size_t k_seek_preroll = 256;

    void reset();

    std::unique_ptr<MusicStream> m_source;
    SRC_STATE_tag* m_src = nullptr;
    int m_in_rate;
    int m_out_rate;
    double m_ratio;            // output frames per input frame
    std::vector<float> m_in;   // k_block stereo input frames
    std::size_t m_in_pos = 0;  // first unused frame in m_in
    std::size_t m_in_len = 0;  // frames held in m_in
    bool m_source_ended = false;
};

}  // namespace tavrel
