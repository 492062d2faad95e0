#include "resampler.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <numeric>
#include <utility>

namespace tavrel {

ResampledStream::ResampledStream(std::unique_ptr<MusicStream> source, int in_rate, int out_rate)
    : m_source(std::move(source)),
      m_in_rate(in_rate),
      m_out_rate(out_rate),
      m_ratio(static_cast<double>(out_rate) / in_rate),
      m_in(k_block * 2, 0.0f) {
    int err = 0;
    // Medium quality: 97 dB signal-to-noise over 90% of the band, at a fraction of
    // the best converter's cost on the audio thread.
    m_src = src_new(SRC_SINC_MEDIUM_QUALITY, 2, &err);
    if (!m_src) throw std::bad_alloc();
}

ResampledStream::~ResampledStream() { src_delete(m_src); }

std::size_t ResampledStream::read(float* out, std::size_t frames) {
    std::size_t done = 0;
    while (done < frames) {
        if (m_in_pos == m_in_len && !m_source_ended) {
            m_in_len = m_source->read(m_in.data(), k_block);
            m_in_pos = 0;
            if (m_in_len < k_block) m_source_ended = true;
        }
        SRC_DATA data{};
        data.data_in = m_in.data() + m_in_pos * 2;
        data.input_frames = static_cast<long>(m_in_len - m_in_pos);
        data.data_out = out + done * 2;
        data.output_frames = static_cast<long>(frames - done);
        data.src_ratio = m_ratio;
        data.end_of_input = 0;
        if (src_process(m_src, &data) != 0) break;
        m_in_pos += static_cast<std::size_t>(data.input_frames_used);
        done += static_cast<std::size_t>(data.output_frames_gen);
        // The play is over once the source's last frames have gone in and nothing
        // more comes out.
        if (data.output_frames_gen == 0 && m_in_pos == m_in_len && m_source_ended) break;
    }
    return done;
}

std::int64_t ResampledStream::length(int loops) const {
    const std::int64_t in = m_source->length(loops);
    if (in < 0) return -1;
    return std::llround(static_cast<double>(in) * m_ratio);
}

void ResampledStream::start(int loops) {
    m_source->start(loops);
    reset();
}

void ResampledStream::reset() {
    src_reset(m_src);
    m_in_pos = 0;
    m_in_len = 0;
    m_source_ended = false;
}

bool ResampledStream::seek(double seconds) {
    if (!(seconds >= 0.0)) return false;
    // Output frame n lies at input frame n * in / out. The source goes to an input
    // frame that is also an output frame, so the converter's grid lines up with that
    // of a play from the top.
    constexpr double k_max_frame = static_cast<double>(std::uint64_t{1} << 40);
    const double frame = std::min(std::floor(seconds * m_out_rate + 0.5), k_max_frame);
    const auto target = static_cast<std::uint64_t>(frame);
    const auto g = static_cast<std::uint64_t>(std::gcd(m_in_rate, m_out_rate));
    const std::uint64_t in_step = static_cast<std::uint64_t>(m_in_rate) / g;
    const std::uint64_t out_step = static_cast<std::uint64_t>(m_out_rate) / g;
    const std::uint64_t at = target * in_step / out_step;
    const std::uint64_t steps = at > k_seek_preroll ? (at - k_seek_preroll) / in_step : 0;
    if (!m_source->seek(static_cast<double>(steps * in_step) / m_in_rate)) return false;
    reset();
    std::uint64_t drop = target - steps * out_step;
    std::vector<float> scratch(k_block * 2);
    while (drop > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(drop, k_block));
        const std::size_t got = read(scratch.data(), want);
        drop -= got;
        if (got < want) break;  // the play ended before the point
    }
    return true;
}

}  // namespace tavrel
