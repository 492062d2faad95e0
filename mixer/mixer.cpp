#include "mixer.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "error.h"
#include "music_open.h"

namespace tavrel {

namespace {

// Adds a stereo frame scaled by `gain` to one output frame of `channels` channels.
inline void add_stereo(float* dst, int channels, float left, float right, float gain) {
    if (channels == 1) {
        dst[0] += 0.5f * (left + right) * gain;
    } else {
        dst[0] += left * gain;
        dst[1] += right * gain;
    }
}

// The next handle, 1 to 0x7fffffff (it fits the C interface's int32). One count
// for the whole process: a handle is never valid in two mixers or for two kinds.
Handle next_handle() {
    static std::atomic<std::uint32_t> s_count{0};
    return s_count.fetch_add(1, std::memory_order_relaxed) % 0x7fffffffu + 1;
}

// Moves `value` one step towards `target`.
inline float approach(float value, float target, float step) {
    if (value < target) return std::min(value + step, target);
    if (value > target) return std::max(value - step, target);
    return value;
}

}  // namespace

Mixer::Mixer(int rate, int channels, Timing timing, std::size_t device_frames)
    : m_rate(std::clamp(rate, 1000, 768000)),
      m_channels(std::clamp(channels, 1, 8)),
      m_timing(timing),
      m_device_frames(device_frames),
      m_ramp(std::max<std::size_t>(1, static_cast<std::size_t>(m_rate) * 5 / 1000)),
      m_bank(fm::default_bank()),
      m_chan(8),
      m_tail(m_ramp * m_channels, 0.0f),
      m_acc(k_block * m_channels, 0.0f),
      m_music_buf(std::max(k_block, m_ramp) * 2, 0.0f),
      m_scratch(std::max(k_block, m_ramp) * m_channels, 0.0f) {}

Mixer::~Mixer() = default;

// ---------------------------------------------------------------------------
// render - the audio thread's entry: tails, channels and music, block by block
// ---------------------------------------------------------------------------
void Mixer::render(float* out, std::size_t frames) {
    const std::size_t nch = static_cast<std::size_t>(m_channels);
    for (std::size_t off = 0; off < frames; off += k_block) {
        const std::size_t n = std::min(k_block, frames - off);
        std::lock_guard lock(m_audio_lock);
        float* acc = m_acc.data();
        std::fill(acc, acc + n * nch, 0.0f);

        // Tails of cut sounds play out of the ring and leave it empty behind them.
        const std::size_t tail = std::min(n, m_tail_pending);
        for (std::size_t i = 0, slot = m_tail_pos; i < tail; ++i) {
            float* src = m_tail.data() + slot * nch;
            for (std::size_t c = 0; c < nch; ++c) {
                acc[i * nch + c] += src[c];
                src[c] = 0.0f;
            }
            if (++slot == m_ramp) slot = 0;
        }
        m_tail_pending -= tail;
        m_tail_pos = (m_tail_pos + n) % m_ramp;

        for (Channel& ch : m_chan)
            if (ch.chunk) mix_channel_locked(ch, acc, n);
        mix_music_locked(acc, n);

        // The one clamp, at the output.
        float* dst = out + off * nch;
        for (std::size_t i = 0; i < n * nch; ++i) dst[i] = std::clamp(acc[i], -1.0f, 1.0f);
    }
}

void Mixer::mix_channel_locked(Channel& ch, float* acc, std::size_t frames) {
    const std::size_t nch = static_cast<std::size_t>(m_channels);
    std::size_t done = 0;
    while (done < frames && ch.chunk) {
        const Chunk& chunk = *ch.chunk;
        std::size_t todo = std::min(frames - done, chunk.frames - ch.pos);
        if (ch.frames_left >= 0) todo = std::min(todo, static_cast<std::size_t>(ch.frames_left));
        const float* src = chunk.samples.data() + ch.pos * nch;
        float* dst = acc + done * nch;
        if (ch.frames_left >= 0 && static_cast<std::size_t>(ch.frames_left) - todo < m_ramp) {
            // The time limit ends the sound: ramp down over its last few ms.
            for (std::size_t i = 0; i < todo; ++i) {
                float left = static_cast<float>(ch.frames_left - static_cast<std::int64_t>(i));
                float g = ch.gain * std::min(1.0f, left / static_cast<float>(m_ramp));
                for (std::size_t c = 0; c < nch; ++c) dst[i * nch + c] += src[i * nch + c] * g;
            }
        } else {
            const float g = ch.gain;
            for (std::size_t i = 0; i < todo * nch; ++i) dst[i] += src[i] * g;
        }
        ch.pos += todo;
        done += todo;
        if (ch.frames_left >= 0) {
            ch.frames_left -= static_cast<std::int64_t>(todo);
            if (ch.frames_left == 0) {
                ch = Channel{};
                break;
            }
        }
        if (ch.pos >= chunk.frames) {
            if (ch.loops_left == 0) {
                ch = Channel{};
                break;
            }
            if (ch.loops_left > 0) --ch.loops_left;
            ch.pos = 0;
        }
    }
}

// Renders the next ramp of a playing channel, fading out, into the tail ring and
// frees the channel at once. The tail holds samples, not the chunk, so the chunk
// may be freed right after.
void Mixer::cut_channel_locked(Channel& ch) {
    if (!ch.chunk) return;
    Channel rest = ch;
    ch = Channel{};
    std::fill(m_scratch.begin(), m_scratch.end(), 0.0f);
    mix_channel_locked(rest, m_scratch.data(), m_ramp);
    add_tail_locked(m_scratch.data(), m_ramp);
}

// Adds `frames` (at most one ramp) frames to the tail ring with a falling ramp.
void Mixer::add_tail_locked(const float* src, std::size_t frames) {
    const std::size_t nch = static_cast<std::size_t>(m_channels);
    frames = std::min(frames, m_ramp);
    for (std::size_t i = 0, slot = m_tail_pos; i < frames; ++i) {
        float g = static_cast<float>(m_ramp - i) / static_cast<float>(m_ramp + 1);
        float* dst = m_tail.data() + slot * nch;
        for (std::size_t c = 0; c < nch; ++c) dst[c] += src[i * nch + c] * g;
        if (++slot == m_ramp) slot = 0;
    }
    m_tail_pending = std::max(m_tail_pending, frames);
}

void Mixer::mix_music_locked(float* acc, std::size_t frames) {
    if (!m_music) return;
    const float step = 1.0f / static_cast<float>(m_ramp);
    // A pause ramps down, then stops reading, so Resume goes on from there.
    if (m_paused) {
        if (m_pause_gain <= 0.0f) return;
        frames = std::min(frames, static_cast<std::size_t>(m_pause_gain * m_ramp + 0.999f));
    }

    MusicStream& stream = *m_music->stream;
    float* buf = m_music_buf.data();
    std::size_t got = 0;
    got = stream.read(buf, frames);
    bool ended = got < frames;

    const std::size_t nch = static_cast<std::size_t>(m_channels);
    const float volume_target = static_cast<float>(m_volume) / 128.0f;
    const float pause_target = m_paused ? 0.0f : 1.0f;
    for (std::size_t i = 0; i < got; ++i) {
        m_volume_gain = approach(m_volume_gain, volume_target, step);
        m_pause_gain = approach(m_pause_gain, pause_target, step);
        float fade = 1.0f;
        if (m_fade == Fade::in) {
            fade = static_cast<float>(m_fade_pos) / static_cast<float>(m_fade_len);
            if (++m_fade_pos >= m_fade_len) m_fade = Fade::none;
        } else if (m_fade == Fade::out) {
            fade = m_fade_from *
                   (1.0f - static_cast<float>(m_fade_pos) / static_cast<float>(m_fade_len));
            if (++m_fade_pos >= m_fade_len) {
                ended = true;
                got = i + 1;
            }
        }
        add_stereo(acc + i * nch, m_channels, buf[i * 2], buf[i * 2 + 1],
                   m_volume_gain * m_pause_gain * fade);
    }
    if (ended) {
        m_music = nullptr;
        m_paused = false;
        m_fade = Fade::none;
    }
}

// Stops the music at once, its next few ms going to the tail ring with a ramp.
void Mixer::cut_music_locked() {
    if (!m_music) return;
    if (!(m_paused && m_pause_gain <= 0.0f)) {
        float fade = 1.0f;
        if (m_fade == Fade::in)
            fade = static_cast<float>(m_fade_pos) / static_cast<float>(m_fade_len);
        else if (m_fade == Fade::out)
            fade = m_fade_from *
                   (1.0f - static_cast<float>(m_fade_pos) / static_cast<float>(m_fade_len));
        const float gain = m_volume_gain * m_pause_gain * fade;
        std::size_t n = m_music->stream->read(m_music_buf.data(), m_ramp);
        const std::size_t nch = static_cast<std::size_t>(m_channels);
        std::fill(m_scratch.begin(), m_scratch.end(), 0.0f);
        for (std::size_t i = 0; i < n; ++i)
            add_stereo(m_scratch.data() + i * nch, m_channels, m_music_buf[i * 2],
                       m_music_buf[i * 2 + 1], gain);
        add_tail_locked(m_scratch.data(), n);
    }
    m_music = nullptr;
    m_paused = false;
    m_fade = Fade::none;
}

// ---------------------------------------------------------------------------
// Chunks
// ---------------------------------------------------------------------------
Handle Mixer::load_chunk(const std::string& path) {
    std::vector<std::uint8_t> data;
    if (!read_file(path, data)) return 0;
    return load_chunk(data.data(), data.size());
}

Handle Mixer::load_chunk(const std::uint8_t* data, std::size_t size) {
    Pcm pcm;
    if (!decode_sound(data, size, m_rate, m_channels, pcm)) return 0;
    return add_chunk(std::move(pcm.samples));
}

Handle Mixer::add_chunk(std::vector<float> samples) {
    if (samples.empty() || samples.size() % static_cast<std::size_t>(m_channels) != 0) {
        set_error("Empty or misshapen sound");
        return 0;
    }
    auto chunk = std::make_unique<Chunk>();
    chunk->frames = samples.size() / static_cast<std::size_t>(m_channels);
    chunk->samples = std::move(samples);
    const Handle h = next_handle();
    std::lock_guard lock(m_table_lock);
    m_chunks[h] = std::move(chunk);
    return h;
}

void Mixer::free_chunk(Handle chunk) {
    std::unique_ptr<Chunk> doomed;  // destroyed after both locks are released
    std::lock_guard table(m_table_lock);
    auto it = m_chunks.find(chunk);
    if (it == m_chunks.end()) return;
    {
        std::lock_guard audio(m_audio_lock);
        for (Channel& ch : m_chan)
            if (ch.chunk == it->second.get()) cut_channel_locked(ch);
    }
    doomed = std::move(it->second);
    m_chunks.erase(it);
}

// ---------------------------------------------------------------------------
// Channels
// ---------------------------------------------------------------------------
int Mixer::allocate_channels(int n) {
    if (n < 0) {
        std::lock_guard lock(m_audio_lock);
        return static_cast<int>(m_chan.size());
    }
    n = std::min(n, k_max_channels);
    std::vector<Channel> next(static_cast<std::size_t>(n));  // allocated outside the lock
    {
        std::lock_guard lock(m_audio_lock);
        for (std::size_t i = 0; i < m_chan.size(); ++i) {
            if (i < next.size())
                next[i] = m_chan[i];
            else
                cut_channel_locked(m_chan[i]);
        }
        m_chan.swap(next);
    }
    return n;  // the old array is freed here, unlocked
}

int Mixer::reserve_channels(int n) {
    std::lock_guard lock(m_audio_lock);
    const int count = static_cast<int>(m_chan.size());
    if (n >= 0) m_reserved = std::min(n, count);
    return std::min(m_reserved, count);
}

int Mixer::play_channel(int channel, Handle chunk, int loops, int ms, int volume) {
    std::lock_guard table(m_table_lock);
    auto it = m_chunks.find(chunk);
    if (it == m_chunks.end()) return set_error("Tried to play a NULL chunk"), -1;
    std::lock_guard audio(m_audio_lock);
    const int count = static_cast<int>(m_chan.size());
    if (channel == -1) {
        for (int i = std::min(m_reserved, count); i < count; ++i) {
            if (!m_chan[i].chunk) {
                channel = i;
                break;
            }
        }
        if (channel == -1) return set_error("No free channels available"), -1;
    } else if (channel < 0 || channel >= count) {
        return set_error("Invalid channel"), -1;
    }
    Channel& ch = m_chan[channel];
    cut_channel_locked(ch);
    ch.chunk = it->second.get();
    ch.pos = 0;
    ch.loops_left = loops < 0 ? -1 : loops;
    ch.frames_left = -1;
    if (ms > 0) ch.frames_left = std::max<std::int64_t>(1, std::int64_t{ms} * m_rate / 1000);
    ch.gain = static_cast<float>(std::clamp(volume, 0, 128)) / 128.0f;
    return channel;
}

int Mixer::halt_channel(int channel) {
    std::lock_guard lock(m_audio_lock);
    if (channel == -1) {
        for (Channel& ch : m_chan) cut_channel_locked(ch);
    } else if (channel >= 0 && channel < static_cast<int>(m_chan.size())) {
        cut_channel_locked(m_chan[channel]);
    }
    return 0;
}

bool Mixer::channel_playing(int channel) const {
    std::lock_guard lock(m_audio_lock);
    return channel >= 0 && channel < static_cast<int>(m_chan.size()) &&
           m_chan[channel].chunk != nullptr;
}

// ---------------------------------------------------------------------------
// Music
// ---------------------------------------------------------------------------
Handle Mixer::load_music(const std::string& path) {
    std::shared_ptr<const fm::Bank> bank;
    {
        std::lock_guard lock(m_table_lock);
        bank = m_bank;
    }
    return add_music(open_music_file(path, m_rate, bank, m_timing, m_device_frames));
}

Handle Mixer::load_music(const std::uint8_t* data, std::size_t size) {
    std::shared_ptr<const fm::Bank> bank;
    {
        std::lock_guard lock(m_table_lock);
        bank = m_bank;
    }
    return add_music(open_music(data, size, m_rate, bank, m_timing, m_device_frames));
}

Handle Mixer::add_music(std::unique_ptr<MusicStream> stream) {
    if (!stream) return 0;
    auto music = std::make_unique<Music>();
    music->stream = std::move(stream);
    const Handle h = next_handle();
    std::lock_guard lock(m_table_lock);
    m_musics[h] = std::move(music);
    return h;
}

void Mixer::free_music(Handle music) {
    std::unique_ptr<Music> doomed;  // destroyed after both locks are released
    std::lock_guard table(m_table_lock);
    auto it = m_musics.find(music);
    if (it == m_musics.end()) return;
    {
        std::lock_guard audio(m_audio_lock);
        if (m_music == it->second.get()) cut_music_locked();
    }
    doomed = std::move(it->second);
    m_musics.erase(it);
}

void Mixer::set_fm_bank(std::shared_ptr<const fm::Bank> bank) {
    std::shared_ptr<const fm::Bank> old;  // released unlocked
    std::lock_guard lock(m_table_lock);
    old = std::exchange(m_bank, bank ? std::move(bank) : fm::default_bank());
}

void Mixer::start_music_locked(Music* music, int loops, int fade_ms) {
    cut_music_locked();
    m_music = music;
    m_paused = false;
    m_pause_gain = 1.0f;
    m_volume_gain = static_cast<float>(m_volume) / 128.0f;
    m_fade = Fade::none;
    if (fade_ms > 0) {
        m_fade = Fade::in;
        m_fade_pos = 0;
        m_fade_len = std::max<std::size_t>(
            1, static_cast<std::size_t>(std::int64_t{fade_ms} * m_rate / 1000));
    }
}

int Mixer::play_music(Handle music, int loops) { return fade_in_music(music, loops, 0); }

int Mixer::fade_in_music(Handle music, int loops, int ms) {
    std::lock_guard table(m_table_lock);
    auto it = m_musics.find(music);
    if (it == m_musics.end()) return set_error("Tried to play a NULL music"), -1;
    Music* piece = it->second.get();
    {
        std::lock_guard audio(m_audio_lock);
        cut_music_locked();
    }
    // Nothing plays now, so the audio thread does not touch the piece: a piece
    // played before goes back to its top here, unlocked, as that may take a while
    // (chip music restarts its emulator and skips leading silence).
    piece->stream->start(loops);
    std::lock_guard audio(m_audio_lock);
    start_music_locked(piece, loops, ms);
    return 0;
}

int Mixer::fade_out_music(int ms) {
    std::lock_guard lock(m_audio_lock);
    if (!m_music) return 0;
    if (ms <= 0) {
        cut_music_locked();
        return 1;
    }
    if (m_fade == Fade::out) return 1;  // already on its way out
    float from = 1.0f;
    if (m_fade == Fade::in) from = static_cast<float>(m_fade_pos) / static_cast<float>(m_fade_len);
    m_fade = Fade::out;
    m_fade_from = from;
    m_fade_pos = 0;
    m_fade_len =
        std::max<std::size_t>(1, static_cast<std::size_t>(std::int64_t{ms} * m_rate / 1000));
    return 1;
}

int Mixer::halt_music() {
    std::lock_guard lock(m_audio_lock);
    cut_music_locked();
    return 0;
}

void Mixer::pause_music() {
    std::lock_guard lock(m_audio_lock);
    if (m_music) m_paused = true;
}

void Mixer::resume_music() {
    std::lock_guard lock(m_audio_lock);
    m_paused = false;
}

bool Mixer::music_paused() const {
    std::lock_guard lock(m_audio_lock);
    return m_music && m_paused;
}

bool Mixer::music_playing() const {
    std::lock_guard lock(m_audio_lock);
    return m_music != nullptr;
}

int Mixer::volume_music(int volume) {
    std::lock_guard lock(m_audio_lock);
    int previous = m_volume;
    if (volume >= 0) m_volume = std::min(volume, 128);
    return previous;
}

}  // namespace tavrel
