#include "music_player.h"

#include <algorithm>

#include "mix_kernels.h"

namespace tavrel {

namespace {

// Adds a stereo frame scaled by `gain` to one output frame of `out_channels` channels.
inline void add_stereo(float* dst, int out_channels, float left, float right, float gain) {
    if (out_channels == 1) {
        dst[0] += 0.5f * (left + right) * gain;
    } else {
        dst[0] += left * gain;
        dst[1] += right * gain;
    }
}

}  // namespace

MusicPlayer::MusicPlayer(int out_channels, Tail& tail, ReturnSink& returns)
    : m_out_channels(out_channels),
      m_tail(tail),
      m_returns(returns),
      m_buf(std::max(k_mix_block, tail.ramp()) * 2, 0.0f),
      m_scratch(tail.ramp() * static_cast<std::size_t>(out_channels), 0.0f) {}

void MusicPlayer::play(MusicStream* stream, std::uint64_t id, std::size_t fade_in) {
    halt();
    m_stream = stream;
    m_id = id;
    m_paused = false;
    m_heard = false;
    m_pause = Fade();
    m_volume = Fade(m_volume_target, m_volume_target, 0);
    m_fade = fade_in > 0 ? Fade::in(fade_in) : Fade();
    m_fading_in = fade_in > 0;
}

void MusicPlayer::halt() {
    if (!m_stream) return;
    ramp_out();
    m_returns.push({nullptr, m_stream});
    m_stream = nullptr;
}

void MusicPlayer::swap(MusicStream* stream) {
    if (!m_stream) {
        // Nothing to go on from: the copy goes straight back.
        m_returns.push({nullptr, stream});
        return;
    }
    ramp_out();
    m_returns.push({nullptr, m_stream});
    m_stream = stream;
    m_heard = false;
}

void MusicPlayer::ramp_out() {
    // Nothing to ramp out of a piece never heard (replaced in the same batch of
    // calls) or paused to silence.
    if (!m_heard || (m_paused && !m_pause.running())) return;
    // The piece's next few ms, ramped down from its present level, to the tail.
    const std::size_t ramp = m_tail.ramp();
    const std::size_t n = m_stream->read(m_buf.data(), ramp);
    Fade out = Fade::out(gain(), ramp);
    std::fill(m_scratch.begin(), m_scratch.end(), 0.0f);
    const auto nch = static_cast<std::size_t>(m_out_channels);
    for (std::size_t i = 0; i < n; ++i)
        add_stereo(m_scratch.data() + i * nch, m_out_channels, m_buf[i * 2], m_buf[i * 2 + 1],
                   out.next());
    m_tail.add(m_scratch.data(), n);
}

void MusicPlayer::fade_out(std::size_t frames) {
    if (!m_stream) return;
    m_fade = Fade::out(m_fade.gain(), std::max<std::size_t>(frames, 1));
    m_fading_in = false;
}

void MusicPlayer::pause() {
    if (!m_stream || m_paused) return;
    m_paused = true;
    m_pause = Fade(m_pause.gain(), 0.0f, m_tail.ramp());
}

void MusicPlayer::resume() {
    if (!m_stream || !m_paused) return;
    m_paused = false;
    m_pause = Fade(m_pause.gain(), 1.0f, m_tail.ramp());
}

void MusicPlayer::set_volume(float gain) {
    if (gain == m_volume_target) return;
    m_volume_target = gain;
    m_volume = Fade(m_volume.gain(), gain, m_tail.ramp());
}

void MusicPlayer::mix(float* acc, std::size_t frames) {
    if (!m_stream) return;
    // A pause ramps down, then stops reading, so Resume goes on from there.
    if (m_paused) {
        if (!m_pause.running()) return;
        frames = std::min(frames, m_pause.left());
    }
    frames = std::min(frames, k_mix_block);
    const std::size_t got = m_stream->read(m_buf.data(), frames);
    m_heard = true;
    bool ended = got < frames;
    const auto nch = static_cast<std::size_t>(m_out_channels);
    for (std::size_t i = 0; i < got; ++i) {
        const float g = m_volume.next() * m_pause.next() * m_fade.next();
        add_stereo(acc + i * nch, m_out_channels, m_buf[i * 2], m_buf[i * 2 + 1], g);
        if (m_fade.to_silence() && !m_fade.running()) {
            ended = true;
            break;
        }
    }
    if (m_fading_in && !m_fade.running()) {
        m_faded_in.store(m_id, std::memory_order_release);
        m_fading_in = false;
    }
    if (ended) finish();
}

void MusicPlayer::finish() {
    m_returns.push({nullptr, m_stream});
    m_ended.store(m_id, std::memory_order_release);
    m_stream = nullptr;
    m_paused = false;
}

}  // namespace tavrel
