/*
 * Runs the mixer as two halves joined by two single-producer rings: callers, serialised by
 * m_control, update their own view of channels and music and post a Command, while render() on the
 * audio thread applies commands, mixes 256-frame blocks and hands back objects it no longer uses.
 * Most caller calls start with collect(), which drops freed chunks from m_retiring and returns
 * finished music copies to their piece's idle slot. Play ids from m_next_id link the views to end
 * reports: a channel or piece stays busy until the audio side reports its id as ended.
 */
#include "mixer.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "decode.h"
#include "error.h"
#include "music_open.h"

namespace tavrel {

namespace {

// m_acc holds one block, so render() mixes any request in pieces of at most this many frames: 600
// frames go as 256, 256 and 88.
constexpr std::size_t k_block = 256;  // frames mixed at a time
// Command ring size; when it is full, post() waits and retries rather than dropping the command at
// once, giving up after about two seconds.
constexpr std::size_t k_command_slots = 16384;
// A device callback applies at most this many commands, so a flood of calls cannot
// make it miss its deadline; the rest wait for the next one.
constexpr int k_commands_per_render = 4096;

}  // namespace

// Rate and channel count are clamped before the tail, voices and m_acc are sized from them, since
// those members are declared later. The ramp is 5 ms, at least one frame: 48000 Hz gives 240.
Mixer::Mixer(int rate, int channels, Timing timing, std::size_t device_frames)
    : m_rate(std::clamp(rate, 1000, 768000)),
      m_channels(std::clamp(channels, 1, 8)),
      m_timing(timing),
      m_device_frames(device_frames),
      m_bank(fm::default_bank()),
      m_views(k_max_channels),
      m_commands(k_command_slots),
      m_returns(2 * k_command_slots),
      m_tail(m_channels, std::max<std::size_t>(1, static_cast<std::size_t>(m_rate) * 5 / 1000)),
      m_sink(m_returns),
      m_voices(m_channels, m_tail),
      m_player(m_channels, m_tail, m_sink),
      m_acc(k_block * m_channels, 0.0f) {}

// Nobody renders any more: every lent object is still owned here and goes with
// the tables.
Mixer::~Mixer() = default;

// ---------------------------------------------------------------------------
// The audio thread
// ---------------------------------------------------------------------------
void Mixer::render(float* out, std::size_t frames) {
    m_sink.flush();
    Command cmd;
    // Offline renders drain the whole ring; realtime ones stop after k_commands_per_render and
    // leave the rest, in order, for the next call.
    for (int applied = 0; m_timing == Timing::offline || applied < k_commands_per_render;
         ++applied) {
        if (!m_commands.pop(cmd)) break;
        switch (cmd.type) {
            case Command::Type::play_channel:
                m_voices.play(cmd.channel, cmd.chunk, cmd.loops, cmd.frames, cmd.gain, cmd.id);
                break;
            case Command::Type::halt_channel:
                m_voices.halt(cmd.channel);
                break;
            case Command::Type::channel_count:
                m_voices.set_count(cmd.channel);
                break;
            // Voices using the chunk are cut first, then the pointer goes back so the caller's
            // collect() can drop it from m_retiring; the chunk is freed there, not on this thread.
            case Command::Type::free_chunk:
                m_voices.cut_chunk(cmd.chunk);
                m_sink.push({cmd.chunk, nullptr});
                break;
            case Command::Type::play_music:
                m_player.play(cmd.stream, cmd.id, static_cast<std::size_t>(cmd.frames));
                break;
            case Command::Type::halt_music:
                m_player.halt();
                break;
            case Command::Type::fade_out_music:
                m_player.fade_out(static_cast<std::size_t>(cmd.frames));
                break;
            case Command::Type::pause_music:
                m_player.pause();
                break;
            case Command::Type::resume_music:
                m_player.resume();
                break;
            case Command::Type::music_volume:
                m_player.set_volume(cmd.gain);
                break;
        }
    }

    const std::size_t nch = static_cast<std::size_t>(m_channels);
    // Each block is zeroed, summed by the tail, the voices and the music, and then written clamped
    // to its place in out.
    for (std::size_t off = 0; off < frames; off += k_block) {
        const std::size_t n = std::min(k_block, frames - off);
        float* acc = m_acc.data();
        std::fill(acc, acc + n * nch, 0.0f);
        m_tail.mix(acc, n);
        m_voices.mix(acc, n);
        m_player.mix(acc, n);
        // The one clamp, at the output.
        float* dst = out + off * nch;
        for (std::size_t i = 0; i < n * nch; ++i) dst[i] = std::clamp(acc[i], -1.0f, 1.0f);
    }
}

// ---------------------------------------------------------------------------
// The caller's side
// ---------------------------------------------------------------------------
bool Mixer::post(const Command& cmd) {
    using namespace std::chrono;
    // While the ring is full, retry every 0.5 ms for about two seconds, taking returns back each
    // time; past that the command is dropped and the call fails.
    const auto give_up = steady_clock::now() + seconds(2);
    while (!m_commands.push(cmd)) {
        // Full: the audio thread is behind (or nobody renders). Waiting here costs
        // the caller, never the audio thread.
        collect();
        if (steady_clock::now() > give_up) return set_error("The audio thread is not running");
        std::this_thread::sleep_for(microseconds(500));
    }
    return true;
}

// A return names a chunk, a stream or both. A stream whose piece was freed (owner null) or already
// has an idle copy is destroyed here with lent, on the caller's thread.
void Mixer::collect() {
    Return r;
    while (m_returns.pop(r)) {
        if (r.chunk) m_retiring.erase(r.chunk);
        if (!r.stream) continue;
        auto it = m_lent.find(r.stream);
        if (it == m_lent.end()) continue;
        Lent lent = std::move(it->second);
        m_lent.erase(it);
        // Kept for the next play of its piece, unless that piece has gone or already
        // has a copy waiting.
        if (lent.owner && !lent.owner->idle) lent.owner->idle = std::move(lent.stream);
    }
}

// A channel is busy while its view holds a play id the voices have not reported ended; each play
// gets a new id, so an old end report does not clear a newer play.
bool Mixer::busy(int channel) const {
    const ChannelView& v = m_views[channel];
    return v.id != 0 && m_voices.ended(channel) != v.id;
}

bool Mixer::playing_music() const { return m_music_id != 0 && m_player.ended() != m_music_id; }

// At least one frame, so any positive ms gives a limit or fade; computed in 64 bits because
// 3000000 ms at 768000 Hz overflows int.
std::int64_t Mixer::ms_to_frames(int ms) const {
    return std::max<std::int64_t>(1, std::int64_t{ms} * m_rate / 1000);
}

// --- Chunks ---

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
    // A count not divisible by the channel count is not whole frames: 7 floats in stereo is
    // refused.
    if (samples.empty() || samples.size() % static_cast<std::size_t>(m_channels) != 0) {
        set_error("Empty or misshapen sound");
        return 0;
    }
    auto chunk = std::make_unique<Chunk>();
    chunk->frames = samples.size() / static_cast<std::size_t>(m_channels);
    chunk->samples = std::move(samples);
    std::lock_guard lock(m_control);
    return m_chunks.add(std::move(chunk));
}

void Mixer::free_chunk(Handle handle) {
    std::unique_ptr<Chunk> chunk;
    std::lock_guard lock(m_control);
    collect();
    chunk = m_chunks.take(handle);
    if (!chunk) return;
    // Views of channels playing it are cleared now, so channel_playing and the free-channel choice
    // see them free at once.
    for (ChannelView& v : m_views)
        if (v.chunk == chunk.get()) v = ChannelView{};
    // Kept until the audio thread hands it back: commands that play it may still be
    // on their way (and if the ring stays full, it goes with the mixer).
    const Chunk* raw = chunk.get();
    m_retiring.emplace(raw, std::move(chunk));
    post({.type = Command::Type::free_chunk, .chunk = raw});
}

// --- Channels ---

int Mixer::allocate_channels(int n) {
    std::lock_guard lock(m_control);
    collect();
    if (n < 0) return m_count;
    n = std::min(n, k_max_channels);
    // Shrinking from 8 to 4 clears the views of channels 4 to 7; growing clears none, so what
    // plays keeps its view.
    for (int c = n; c < m_count; ++c) m_views[c] = ChannelView{};
    m_count = n;
    post({.type = Command::Type::channel_count, .channel = n});
    return n;
}

int Mixer::reserve_channels(int n) {
    std::lock_guard lock(m_control);
    // m_reserved may stay above a later, smaller count: reserve 6 of 8, shrink to 4 and this
    // returns 4, grow back to 8 and it returns 6.
    if (n >= 0) m_reserved = std::min(n, m_count);
    return std::min(m_reserved, m_count);
}

int Mixer::play_channel(int channel, Handle handle, int loops, int ms, int volume) {
    std::lock_guard lock(m_control);
    collect();
    const Chunk* chunk = m_chunks.find(handle);
    if (!chunk) return set_error("Tried to play a NULL chunk"), -1;
    if (channel == -1) {
        // Automatic choice starts at the first unreserved channel: with 2 reserved of 8, channels
        // 2 to 7 are scanned and the lowest not busy wins.
        for (int c = std::min(m_reserved, m_count); c < m_count; ++c) {
            if (!busy(c)) {
                channel = c;
                break;
            }
        }
        if (channel == -1) return set_error("No free channels available"), -1;
    } else if (channel < 0 || channel >= m_count) {
        return set_error("Invalid channel"), -1;
    }
    const std::uint64_t id = ++m_next_id;
    // frames -1 means no time limit; gain maps volume 0..128 to 0..1, so 64 plays at 0.5 and 200
    // at 1.0.
    const Command cmd{.type = Command::Type::play_channel,
                      .channel = channel,
                      .loops = loops,
                      .frames = ms > 0 ? ms_to_frames(ms) : -1,
                      .gain = static_cast<float>(std::clamp(volume, 0, 128)) / 128.0f,
                      .id = id,
                      .chunk = chunk};
    if (!post(cmd)) return -1;
    // The view is written only after a successful post, so a failed play leaves the channel's
    // previous view in place.
    m_views[channel] = {id, chunk};
    return channel;
}

int Mixer::halt_channel(int channel) {
    std::lock_guard lock(m_control);
    collect();
    if (channel == -1) {
        for (int c = 0; c < m_count; ++c) m_views[c] = ChannelView{};
    } else if (channel >= 0 && channel < m_count) {
        m_views[channel] = ChannelView{};
    } else {
        return 0;
    }
    post({.type = Command::Type::halt_channel, .channel = channel});
    return 0;
}

bool Mixer::channel_playing(int channel) {
    std::lock_guard lock(m_control);
    return channel >= 0 && channel < m_count && busy(channel);
}

// --- Music ---

std::shared_ptr<const fm::Bank> Mixer::bank() {
    std::lock_guard lock(m_control);
    return m_bank;
}

Handle Mixer::load_music(const std::string& path) {
    // The opener copies what it needs, so a later reopen uses this load's rate and bank even after
    // set_fm_bank; bank() takes m_control, which is not held here.
    auto opener = [path, rate = m_rate, bank = bank(), timing = m_timing,
                   frames = m_device_frames] {
        return open_music_file(path, rate, bank, timing, frames);
    };
    // The first copy is opened now, so a bad file fails the load with 0; the opener is kept as the
    // piece's reopen.
    std::unique_ptr<MusicStream> stream = opener();
    if (!stream) return 0;
    return add_music(std::move(stream), opener);
}

Handle Mixer::load_music(const std::uint8_t* data, std::size_t size) {
    if (!data || size == 0) return set_error("Empty music data"), 0;
    // The bytes are copied into shared storage the opener keeps, so reopening never reads the
    // caller's buffer after this call returns.
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(data, data + size);
    auto opener = [bytes, rate = m_rate, bank = bank(), timing = m_timing,
                   frames = m_device_frames] {
        return open_music(bytes->data(), bytes->size(), rate, bank, timing, frames);
    };
    std::unique_ptr<MusicStream> stream = opener();
    if (!stream) return 0;
    return add_music(std::move(stream), opener);
}

Handle Mixer::add_music(std::unique_ptr<MusicStream> stream,
                        std::function<std::unique_ptr<MusicStream>()> reopen) {
    if (!stream) return set_error("No music"), 0;
    auto music = std::make_unique<Music>();
    music->idle = std::move(stream);
    music->reopen = std::move(reopen);
    std::lock_guard lock(m_control);
    return m_musics.add(std::move(music));
}

void Mixer::free_music(Handle handle) {
    std::unique_ptr<Music> music;  // freed after unlocking
    std::lock_guard lock(m_control);
    collect();
    music = m_musics.take(handle);
    if (!music) return;
    // Copies still lent lose their owner, so collect() destroys them instead of writing into the
    // freed piece.
    for (auto& [stream, lent] : m_lent)
        if (lent.owner == music.get()) lent.owner = nullptr;
    // The piece playing stops with it.
    if (m_music_owner == music.get()) {
        // A halt is posted only while a play is under way; the owner and state are reset either
        // way.
        if (m_music_id != 0) post({.type = Command::Type::halt_music});
        m_music_owner = nullptr;
        m_music_id = 0;
        m_music_paused = false;
    }
}

void Mixer::set_fm_bank(std::shared_ptr<const fm::Bank> bank) {
    std::shared_ptr<const fm::Bank> old;  // released unlocked
    std::lock_guard lock(m_control);
    old = std::exchange(m_bank, bank ? std::move(bank) : fm::default_bank());
}

int Mixer::play_music(Handle music, int loops) { return fade_in_music(music, loops, 0); }

int Mixer::fade_in_music(Handle handle, int loops, int ms) {
    std::unique_lock lock(m_control);
    collect();
    Music* music = m_musics.find(handle);
    if (!music) return set_error("Tried to play a NULL music"), -1;
    // The copy that waits is started from its top here, on the caller's thread; if
    // the audio thread still holds the last copy, another one is opened.
    std::unique_ptr<MusicStream> stream = std::move(music->idle);
    if (!stream) {
        // Without an idle copy or a reopen, a second play must wait for the first copy to come
        // back.
        if (!music->reopen) return set_error("The music is still playing"), -1;
        stream = music->reopen();
        if (!stream) return -1;
    }
    stream->start(loops);
    const std::uint64_t id = ++m_next_id;
    MusicStream* raw = stream.get();
    const Command cmd{.type = Command::Type::play_music,
                      .frames = ms > 0 ? ms_to_frames(ms) : 0,
                      .id = id,
                      .stream = raw};
    // If the post fails the copy goes back to idle and the previous play stays as it was.
    if (!post(cmd)) {
        music->idle = std::move(stream);
        return -1;
    }
    m_lent.emplace(raw, Lent{std::move(stream), music});
    m_music_owner = music;
    m_music_id = id;
    m_music_paused = false;
    return 0;
}

int Mixer::fade_out_music(int ms) {
    std::lock_guard lock(m_control);
    collect();
    // A zero or negative ms halts at once and clears the play; a fade keeps m_music_id, so music
    // counts as playing until the player reports the fade's end.
    if (!playing_music()) return 0;
    if (ms <= 0) {
        post({.type = Command::Type::halt_music});
        m_music_id = 0;
        m_music_paused = false;
        return 1;
    }
    post({.type = Command::Type::fade_out_music, .frames = ms_to_frames(ms)});
    return 1;
}

int Mixer::halt_music() {
    std::lock_guard lock(m_control);
    collect();
    if (m_music_id != 0) post({.type = Command::Type::halt_music});
    m_music_id = 0;
    m_music_paused = false;
    return 0;
}

void Mixer::pause_music() {
    std::lock_guard lock(m_control);
    if (!playing_music()) return;
    m_music_paused = true;
    post({.type = Command::Type::pause_music});
}

void Mixer::resume_music() {
    std::lock_guard lock(m_control);
    if (!m_music_paused) return;
    m_music_paused = false;
    post({.type = Command::Type::resume_music});
}

bool Mixer::music_paused() {
    std::lock_guard lock(m_control);
    return m_music_paused && playing_music();
}

bool Mixer::music_playing() {
    std::lock_guard lock(m_control);
    return playing_music();
}

int Mixer::volume_music(int volume) {
    std::lock_guard lock(m_control);
    const int previous = m_music_volume;
    if (volume >= 0) {
        // Values above 128 are stored as 128, so 200 stores 128; the previous value is returned
        // whether or not it changed.
        m_music_volume = std::min(volume, 128);
        post({.type = Command::Type::music_volume,
              .gain = static_cast<float>(m_music_volume) / 128.0f});
    }
    return previous;
}

}  // namespace tavrel
