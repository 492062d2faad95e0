/*
 * Runs a mixer split between caller threads and the audio thread. Callers work under m_control on
 * their own view of every channel and of the music. They reach the audio thread only by pushing
 * commands into a fixed-size queue and by publishing per-slot settings (one slot per channel plus
 * the music slot), and a play's settings are published before its command is sent. Each render()
 * first applies the queued commands, bounded unless timing is offline, then the latest settings,
 * then mixes tail, voices and music block by block and clamps the result. Chunks being freed and
 * music streams lent out stay owned here until collect() reads their return from m_returns, and a
 * play counts as busy while its view's id differs from the id the audio side reports as ended.
 */
#include "mixer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <utility>

#include "mix_kernels.h"
#include "music/music_open.h"
#include "sources/decode.h"
#include "util/error.h"

namespace tavrel {

namespace {

// Capacity of the command queue; the constructor sizes m_returns at twice this.
constexpr std::size_t k_command_slots = 16384;
// Settings name their play by its id's low bits: fewer commands than that can wait.
static_assert(k_command_slots < Settings::k_play_mask);
// Both cut play ids to the same low bits, so a tag written by publish() compares equal to the tag
// the audio side derives for the same play.
static_assert(Settings::k_play_mask == ChannelLevels::k_play_mask);
// A device callback applies at most this much work of commands (one per command,
// more for one on every channel), so a flood of calls cannot make it miss its
// deadline; the rest wait for the next one.
constexpr int k_commands_per_render = 4096;

// A channel's settings as the voices take them.
ChannelLevels levels(const Settings& s) {
    // Volume 0..128 becomes 0..1 (64 gives 0.5); s.play is the tag publish() wrote, 0 when the
    // channel had no busy play.
    return ChannelLevels{static_cast<float>(s.volume) / 128.0f, s.paused,
                         StereoGain{s.left, s.right, s.reverse}, s.play};
}

// Effects are cheap (gains jump instead of moving) when this is set, non-empty.
bool effects_at_max_speed() {
    // A variable that is set but empty counts as unset.
    const char* v = std::getenv("MIX_EFFECTSMAXSPEED");
    return v && *v;
}

// Keeps what follows the last '/': "music/a.ogg" gives "a.ogg", a path with no slash comes back
// whole, and a trailing slash gives an empty name.
std::string base_name(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Panning as set, or the angle's place between the speakers (0 in front, 90 right,
// 270 left; behind sounds as in front), each side then lowered with the distance:
// 0 is full level, 255 a tenth of it (-20 dB), quietest but audible.
StereoGain Mixer::Effect::gains() const {
    StereoGain g;
    if (positioned) {
        // Worked: angle 90 gives s = 1, so left 0 and right min(1, 2) = 1; angle 270 gives left 1
        // and right 0; angles 0 and 180 give both sides 1.
        const double s = std::sin(angle * std::numbers::pi / 180.0);
        g.left = static_cast<float>(std::min(1.0, 1.0 - s));
        g.right = static_cast<float>(std::min(1.0, 1.0 + s));
    } else {
        // Panning 255 is full level on that side and 0 is silence.
        g.left = static_cast<float>(left) / 255.0f;
        g.right = static_cast<float>(right) / 255.0f;
    }
    // Distance 0 gives 1.0, 128 gives about 0.55, and 255 gives 0.1.
    const float near = 1.0f - 0.9f * static_cast<float>(distance) / 255.0f;
    g.left *= near;
    g.right *= near;
    g.reverse = reverse;
    return g;
}

// Members are built in their declaration order, not the order of this list, so m_returns, m_tail
// and m_fast_effects must be declared before m_sink, m_voices and m_player, which take them;
// m_tail gets 5 ms of frames (240 at 48000 Hz) and m_acc holds one block.
Mixer::Mixer(int rate, int out_channels, Timing timing, std::size_t device_frames)
    : m_rate(std::clamp(rate, 1000, 768000)),
      m_out_channels(std::clamp(out_channels, 1, 8)),
      m_timing(timing),
      m_device_frames(device_frames),
      m_bank(fm::default_bank()),
      m_views(k_max_channels),
      m_commands(k_command_slots),
      m_settings(k_music_slot + 1),
      m_returns(2 * k_command_slots),
      m_tail(m_out_channels, std::max<std::size_t>(1, static_cast<std::size_t>(m_rate) * 5 / 1000)),
      m_sink(m_returns),
      m_fast_effects(effects_at_max_speed()),
      m_voices(m_out_channels, m_tail, m_fast_effects),
      m_player(m_out_channels, m_tail, m_sink),
      m_acc(k_mix_block * m_out_channels, 0.0f) {}

// Nobody renders any more: every lent object is still owned here and goes with
// the tables.
Mixer::~Mixer() = default;

// ---------------------------------------------------------------------------
// The audio thread
// ---------------------------------------------------------------------------
void Mixer::render(float* out, std::size_t frames) {
    // Commands run before settings, so a voice started here by a play reads its channel's slot as
    // it stands and the settings pass that follows only adds later changes.
    m_sink.flush();
    apply_commands();
    apply_settings();
    const std::size_t nch = static_cast<std::size_t>(m_out_channels);
    // With the music's gains at 1, still and not reversed, the output pass is skipped and
    // mix_block clamps the sum straight out.
    const bool post = m_post_gain.moving() || m_post_reverse || m_post_gain.left() != 1.0f ||
                      m_post_gain.right() != 1.0f;
    // Worked: 600 frames go as blocks of 256, 256 and 88.
    for (std::size_t off = 0; off < frames; off += k_mix_block)
        mix_block(out + off * nch, std::min(k_mix_block, frames - off), post);
}

void Mixer::apply_commands() {
    Command cmd;
    // The limit is checked before each pop, so a command is never popped and then left unapplied;
    // the last command can take work past the limit by its own weight.
    for (int work = 0; m_timing == Timing::offline || work < k_commands_per_render;) {
        if (!m_commands.pop(cmd)) break;
        // A command aimed at every channel weighs 1 + k_max_channels / 64 instead of 1.
        work += cmd.channel == k_every_channel ? 1 + k_max_channels / 64 : 1;
        apply(cmd);
    }
}

void Mixer::apply(const Command& cmd) {
    switch (cmd.type) {
        case Command::Type::play_channel:
            // With the channel's settings as they are now: any set after this play
            // was asked for belong to it.
            m_voices.play(cmd.channel, cmd.chunk, cmd.loops, cmd.limit, cmd.play_gain,
                          static_cast<std::size_t>(cmd.fade_in), cmd.play_id,
                          levels(m_settings.read(cmd.channel)));
            break;
        case Command::Type::halt_channel:
            m_voices.halt(cmd.channel);
            break;
        case Command::Type::set_channel_count:
            m_voices.set_count(cmd.channel_count);
            break;
        case Command::Type::free_chunk:
            // Voices let go of the chunk first; the return pushed next tells collect() it may
            // delete the chunk from m_retiring.
            m_voices.cut_chunk(cmd.chunk);
            m_sink.push({cmd.chunk, nullptr});
            break;
        case Command::Type::expire_channel:
            m_voices.expire(cmd.channel, cmd.limit);
            break;
        case Command::Type::fade_out_channel:
            m_voices.fade_out(cmd.channel, static_cast<std::size_t>(cmd.fade_out));
            break;
        case Command::Type::play_music:
            m_player.play(cmd.stream, cmd.play_id, static_cast<std::size_t>(cmd.fade_in));
            // The music slot was published before this command was sent, so its volume, pause and
            // gains apply from the play's first block.
            apply_music_settings(m_settings.read(k_music_slot));
            break;
        case Command::Type::swap_music:
            m_player.swap(cmd.stream);
            break;
        case Command::Type::halt_music:
            m_player.halt();
            break;
        case Command::Type::fade_out_music:
            m_player.fade_out(static_cast<std::size_t>(cmd.fade_out));
            break;
    }
}

void Mixer::apply_settings() {
    // Each slot that take() hands over goes either to the music or to that channel's voices.
    m_settings.take([&](int slot, const Settings& s) {
        if (slot == k_music_slot) {
            apply_music_settings(s);
        } else {
            m_voices.set_levels(slot, levels(s));
        }
    });
}

void Mixer::apply_music_settings(const Settings& s) {
    m_player.set_volume(static_cast<float>(s.volume) / 128.0f);
    // Pause and resume follow the slot only when it was published for the play now playing, so a
    // pause meant for an earlier piece leaves a new one alone.
    if (Settings::tag(m_player.playing()) == s.play)
        s.paused ? m_player.pause() : m_player.resume();
    // Fast effects set the post gains at once; otherwise they move there over m_tail.ramp()
    // frames.
    if (m_fast_effects) {
        m_post_gain.jump(s.left, s.right);
    } else {
        m_post_gain.set(s.left, s.right, m_tail.ramp());
    }
    m_post_reverse = s.reverse;
}

void Mixer::mix_block(float* out, std::size_t frames, bool post) {
    const std::size_t samples = frames * static_cast<std::size_t>(m_out_channels);
    float* acc = m_acc.data();
    // The sources below add into acc, so it starts from zeros.
    std::fill(acc, acc + samples, 0.0f);
    m_tail.mix(acc, frames);
    m_voices.mix(acc, frames);
    m_player.mix(acc, frames);
    if (post) {
        // The final mix's effect, written where the output goes.
        std::fill(out, out + samples, 0.0f);
        mix_with_gain(out, acc, frames, m_out_channels, m_post_gain, m_post_reverse);
        std::copy(out, out + samples, acc);
    }
    // The one clamp, at the output.
    clamp_samples(out, acc, samples);
}

// ---------------------------------------------------------------------------
// The caller's side
// ---------------------------------------------------------------------------
bool Mixer::room(std::size_t n) {
    // Commands are never waited for: when n slots are not free, returns are collected and the call
    // fails with the error.
    if (m_commands.room() >= n) return true;
    collect();
    // Nobody renders (or not for a long while): waiting could last for ever.
    return set_error("The audio thread is not taking commands");
}

void Mixer::send(const Command& cmd) {
    const bool sent = m_commands.push(cmd);
    (void)sent;  // room() made room, and only this side pushes
}

void Mixer::publish(int channel) {
    // The slot carries the play's tag only while that play is busy; 0 marks settings meant for
    // whatever plays next.
    const ChannelView& v = m_views[channel];
    const StereoGain g = effect_now(channel).gains();
    m_settings.publish(channel, {v.volume, v.paused, g.left, g.right, g.reverse,
                                 busy(channel) ? Settings::tag(v.id) : 0});
}

void Mixer::publish_music() {
    // The music's effect drives the post gains, so its panning and distance shape the whole final
    // mix.
    const StereoGain g = m_post_effect.gains();
    m_settings.publish(k_music_slot, {m_music_volume, m_music_paused, g.left, g.right, g.reverse,
                                      playing_music() ? Settings::tag(m_music_id) : 0});
}

Mixer::Effect Mixer::effect_now(int channel) const {
    const ChannelView& v = m_views[channel];
    // An effect tied to a play (effect_play not 0) holds only while that same play is busy; once
    // the play ends or another starts, the channel reads as having no effect, and an untied effect
    // always holds.
    if (v.effect_play != 0 && !(busy(channel) && v.id == v.effect_play)) return Effect{};
    return v.effect;
}

void Mixer::collect() {
    Return r;
    while (m_returns.pop(r)) {
        // A returned chunk ends its hold in m_retiring and is deleted here.
        if (r.chunk) m_retiring.erase(r.chunk);
        if (!r.stream) continue;
        auto it = m_lent.find(r.stream);
        if (it == m_lent.end()) continue;
        // The stream leaves m_lent; if it is not kept as an idle copy, it is destroyed when lent
        // goes at the end of this pass.
        Lent lent = std::move(it->second);
        m_lent.erase(it);
        // Kept for the next play of its piece, unless that piece has gone or already
        // has a copy waiting.
        if (lent.owner && !lent.owner->idle) lent.owner->idle = std::move(lent.stream);
    }
}

bool Mixer::busy(int channel) const {
    const ChannelView& v = m_views[channel];
    // Worked: view id 7 with ended(c) reporting 7 is free; ended(c) reporting 6 means play 7 is
    // still busy. A view id of 0 is always free.
    return v.id != 0 && m_voices.ended(channel) != v.id;
}

bool Mixer::playing_music() const { return m_music_id != 0 && m_player.ended() != m_music_id; }

std::int64_t Mixer::ms_to_frames(int ms) const {
    // Worked: at 48000 Hz, 10 ms gives 480 frames; 0 or negative ms still give 1. The 64-bit
    // product keeps 100000 ms times 768000 from overflowing int.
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
    // The sound is decoded to the mixer's rate and channel count, so chunks mix frame for frame
    // with no conversion later.
    if (!decode_sound(data, size, m_rate, m_out_channels, pcm)) return 0;
    return add_chunk(std::move(pcm.samples));
}

Handle Mixer::add_chunk(std::vector<float> samples) {
    // Every frame must be whole: for stereo, 5 samples are refused.
    if (samples.empty() || samples.size() % static_cast<std::size_t>(m_out_channels) != 0) {
        set_error("Empty or misshapen sound");
        return 0;
    }
    auto chunk = std::make_unique<Chunk>();
    chunk->frames = samples.size() / static_cast<std::size_t>(m_out_channels);
    chunk->samples = std::move(samples);
    // Only the table insertion is locked; reading and decoding above run unlocked.
    std::lock_guard lock(m_control);
    return m_chunks.add(std::move(chunk));
}

void Mixer::free_chunk(Handle handle) {
    std::unique_ptr<Chunk> chunk;
    std::lock_guard lock(m_control);
    collect();
    // Nothing is taken unless the free command can be sent.
    if (!m_chunks.find(handle) || !room(1)) return;
    chunk = m_chunks.take(handle);
    // Views showing this chunk forget it, so their plays read as not busy at once and
    // channel_chunk() gives 0.
    for (ChannelView& v : m_views) {
        if (v.chunk != chunk.get()) continue;
        v.id = 0;
        v.chunk = nullptr;
        v.handle = 0;
    }
    // Kept until the audio thread hands it back: commands that play it may still be
    // on their way.
    const Chunk* raw = chunk.get();
    m_retiring.emplace(raw, std::move(chunk));
    send({.type = Command::Type::free_chunk, .chunk = raw});
}

int Mixer::volume_chunk(Handle handle, int volume) {
    std::lock_guard lock(m_control);
    Chunk* chunk = m_chunks.find(handle);
    if (!chunk) return set_error("Tried to use a NULL chunk"), -1;
    // Read back on the 0..128 scale with rounding: a stored 0.5 gives 64.
    const int previous =
        static_cast<int>(std::lround(chunk->volume.load(std::memory_order_relaxed) * 128.0f));
    // A negative volume only queries; values above 128 are stored as 128. Relaxed order is used
    // because the value stands alone and is read by the audio thread.
    if (volume >= 0)
        chunk->volume.store(static_cast<float>(std::min(volume, 128)) / 128.0f,
                            std::memory_order_relaxed);
    return previous;
}

// --- Channels ---

int Mixer::allocate_channels(int n) {
    std::lock_guard lock(m_control);
    collect();
    // A negative count only queries the current one.
    if (n < 0) return m_channel_count;
    n = std::min(n, k_max_channels);
    if (n == m_channel_count) return n;
    // The count changes only if the command that carries it can be sent.
    if (!room(1)) return m_channel_count;
    // Channels that go lose everything; channels that come start afresh.
    for (int c = n; c < m_channel_count; ++c) {
        m_views[c] = ChannelView{};
        publish(c);
    }
    m_channel_count = n;
    send({.type = Command::Type::set_channel_count, .channel_count = n});
    return n;
}

int Mixer::reserve_channels(int n) {
    std::lock_guard lock(m_control);
    // A reserve larger than the channel count is cut to it; the return is cut again because the
    // count may have shrunk since the reserve was set.
    if (n >= 0) m_reserved = std::min(n, m_channel_count);
    return std::min(m_reserved, m_channel_count);
}

int Mixer::play_channel(int channel, Handle handle, int loops, int ms, int volume, int fade_ms) {
    std::lock_guard lock(m_control);
    collect();
    const Chunk* chunk = m_chunks.find(handle);
    if (!chunk) return set_error("Tried to play a NULL chunk"), -1;
    if (channel == -1) {
        // The search starts past the reserved channels: with 8 channels and 2 reserved, it scans 2
        // to 7 and takes the first that is not busy.
        for (int c = std::min(m_reserved, m_channel_count); c < m_channel_count; ++c) {
            if (!busy(c)) {
                channel = c;
                break;
            }
        }
        if (channel == -1) return set_error("No free channels available"), -1;
    } else if (!valid(channel)) {
        return set_error("Invalid channel"), -1;
    }
    if (!room(1)) return -1;
    const std::uint64_t id = ++m_next_id;
    const Command cmd{.type = Command::Type::play_channel,
                      .channel = channel,
                      .loops = loops,
                      .limit = ms > 0 ? ms_to_frames(ms) : -1,
                      .fade_in = fade_ms > 0 ? ms_to_frames(fade_ms) : 0,
                      .play_gain = static_cast<float>(std::clamp(volume, 0, 128)) / 128.0f,
                      .play_id = id,
                      .chunk = chunk};
    ChannelView& v = m_views[channel];
    // An effect set while the channel was free goes with this play; one of an
    // earlier play went with it.
    if (v.effect_play != 0) v.effect = Effect{};
    v.effect_play = v.effect == Effect{} ? 0 : id;
    v.id = id;
    v.chunk = chunk;
    v.handle = handle;
    v.paused = false;
    v.fade_in = fade_ms > 0;
    v.fade_out = false;
    // Settings first: the play takes them as it starts.
    publish(channel);
    send(cmd);
    return channel;
}

void Mixer::halt_one(int channel) {
    ChannelView& v = m_views[channel];
    if (v.id == 0) return;
    // Only an effect tied to this very play goes with it; an effect set while the channel was free
    // stays for the next play.
    if (v.effect_play == v.id) {
        v.effect = Effect{};
        v.effect_play = 0;
    }
    v.id = 0;
    v.chunk = nullptr;
}

int Mixer::halt_channel(int channel) {
    std::lock_guard lock(m_control);
    collect();
    bool any = false;
    // Only channels with a play count; when there is nothing to halt, 0 is returned and no command
    // is used.
    for (int c : targets(channel)) any = any || m_views[c].id != 0;
    if (!any) return 0;
    if (!room(1)) return -1;
    for (int c : targets(channel)) halt_one(c);
    // One command carries the channel as given, so halting every channel costs a single slot.
    send({.type = Command::Type::halt_channel, .channel = channel});
    return 0;
}

bool Mixer::channel_playing(int channel) {
    std::lock_guard lock(m_control);
    return valid(channel) && busy(channel);
}

int Mixer::playing(int channel) {
    std::lock_guard lock(m_control);
    int n = 0;
    for (int c : targets(channel)) n += busy(c);
    return n;
}

void Mixer::pause_channel(int channel) {
    std::lock_guard lock(m_control);
    for (int c : targets(channel)) {
        if (!busy(c) || m_views[c].paused) continue;
        m_views[c].paused = true;
        publish(c);
    }
}

void Mixer::resume_channel(int channel) {
    std::lock_guard lock(m_control);
    for (int c : targets(channel)) {
        if (!busy(c) || !m_views[c].paused) continue;
        m_views[c].paused = false;
        publish(c);
    }
}

int Mixer::paused(int channel) {
    std::lock_guard lock(m_control);
    int n = 0;
    for (int c : targets(channel)) n += busy(c) && m_views[c].paused;
    return n;
}

Handle Mixer::channel_chunk(int channel) {
    std::lock_guard lock(m_control);
    return valid(channel) ? m_views[channel].handle : 0;
}

int Mixer::channel_volume(int channel, int volume) {
    std::lock_guard lock(m_control);
    if (channel != k_every_channel && !valid(channel)) return set_error("Invalid channel"), 0;
    const ChannelRange range = targets(channel);
    int sum = 0;
    for (int c : range) sum += m_views[c].volume;
    // The previous value is the mean of the targets, truncated: 128 and 63 give 95; an empty range
    // gives 0.
    const int previous = range.size() > 0 ? sum / range.size() : 0;
    if (volume >= 0) {
        for (int c : range) {
            m_views[c].volume = std::min(volume, 128);
            publish(c);
        }
    }
    return previous;
}

int Mixer::expire_channel(int channel, int ms) {
    std::lock_guard lock(m_control);
    collect();
    const ChannelRange range = targets(channel);
    bool any = false;
    // The command is sent only when some target is busy, but the count of targets is returned
    // either way.
    for (int c : range) any = any || busy(c);
    if (any) {
        if (!room(1)) return 0;
        send({.type = Command::Type::expire_channel,
              .channel = channel,
              .limit = ms > 0 ? ms_to_frames(ms) : -1});
    }
    return range.size();
}

bool Mixer::fade_out_one(int channel) {
    ChannelView& v = m_views[channel];
    // A play fades out only once; a second request on the same play is refused.
    if (!busy(channel) || v.fade_out) return false;
    v.fade_out = true;
    return true;
}

int Mixer::fade_out_channel(int channel, int ms) {
    std::lock_guard lock(m_control);
    collect();
    int n = 0;
    // Only busy channels not already fading count; this number is also the result.
    for (int c : targets(channel)) n += busy(c) && !m_views[c].fade_out;
    if (n == 0) return 0;
    if (!room(1)) return 0;
    if (ms <= 0) {
        // At once: a halt, of the channels fading out already too.
        for (int c : targets(channel)) halt_one(c);
        send({.type = Command::Type::halt_channel, .channel = channel});
        return n;
    }
    for (int c : targets(channel)) fade_out_one(c);
    send({.type = Command::Type::fade_out_channel,
          .channel = channel,
          .fade_out = ms_to_frames(ms)});
    return n;
}

int Mixer::fading_channel(int channel) {
    std::lock_guard lock(m_control);
    if (!valid(channel) || !busy(channel)) return 0;
    const ChannelView& v = m_views[channel];
    if (v.fade_out) return 1;
    // 1 while fading out; 2 while fading in, until the voices report this play's fade-in as done;
    // otherwise 0.
    if (v.fade_in && m_voices.fade_in_done(channel) != v.id) return 2;
    return 0;
}

// --- Groups ---

bool Mixer::group_channel(int channel, int tag) {
    std::lock_guard lock(m_control);
    if (!valid(channel)) return set_error("Invalid channel");
    m_views[channel].group = tag;
    return true;
}

int Mixer::group_channels(int from, int to, int tag) {
    int n = 0;
    // Starts at 0 at the lowest and stops at the first channel group_channel refuses, so the
    // result counts the channels tagged from the start; to below from gives 0. Each call takes the
    // lock itself.
    for (int c = std::max(from, 0); c <= to; ++c) {
        if (!group_channel(c, tag)) break;
        ++n;
    }
    return n;
}

int Mixer::group_available(int tag) {
    std::lock_guard lock(m_control);
    // The free channel with the lowest index wins.
    for (int c = 0; c < m_channel_count; ++c)
        if (in_group(c, tag) && !busy(c)) return c;
    return -1;
}

int Mixer::group_count(int tag) {
    std::lock_guard lock(m_control);
    int n = 0;
    for (int c = 0; c < m_channel_count; ++c) n += in_group(c, tag);
    return n;
}

int Mixer::group_oldest(int tag) { return group_pick(tag, false); }

int Mixer::group_newer(int tag) { return group_pick(tag, true); }

int Mixer::group_pick(int tag, bool newest) {
    std::lock_guard lock(m_control);
    int found = -1;
    for (int c = 0; c < m_channel_count; ++c) {
        if (!in_group(c, tag) || !busy(c)) continue;
        // Play ids grow with every play: the smallest started earliest.
        if (found == -1 || (m_views[c].id > m_views[found].id) == newest) found = c;
    }
    return found;
}

int Mixer::halt_group(int tag) {
    std::lock_guard lock(m_control);
    collect();
    std::size_t n = 0;
    for (int c = 0; c < m_channel_count; ++c) n += m_views[c].group == tag && m_views[c].id != 0;
    // Room for one command per channel is checked before any is sent, so the whole group halts or
    // none of it does.
    if (!room(n)) return -1;
    for (int c = 0; c < m_channel_count; ++c) {
        if (m_views[c].group != tag || m_views[c].id == 0) continue;
        halt_one(c);
        send({.type = Command::Type::halt_channel, .channel = c});
    }
    return 0;
}

int Mixer::fade_out_group(int tag, int ms) {
    std::lock_guard lock(m_control);
    collect();
    std::size_t n = 0;
    for (int c = 0; c < m_channel_count; ++c)
        n += m_views[c].group == tag && busy(c) && !m_views[c].fade_out;
    // As in halt_group, the group fades entirely or not at all; the result counts the channels it
    // changed.
    if (n == 0 || !room(n)) return 0;
    for (int c = 0; c < m_channel_count; ++c) {
        if (m_views[c].group != tag || !busy(c) || m_views[c].fade_out) continue;
        if (ms <= 0) {
            halt_one(c);
            send({.type = Command::Type::halt_channel, .channel = c});
        } else {
            fade_out_one(c);
            send({.type = Command::Type::fade_out_channel,
                  .channel = c,
                  .fade_out = ms_to_frames(ms)});
        }
    }
    return static_cast<int>(n);
}

// --- Positional effects ---

template <class F>
bool Mixer::change_effect(int channel, F&& change) {
    std::lock_guard lock(m_control);
    collect();
    // k_post is the final mix: its effect is published with the music settings and becomes the
    // post gains.
    if (channel == k_post) {
        change(m_post_effect);
        publish_music();
        return true;
    }
    if (!valid(channel)) return set_error("Invalid channel");
    ChannelView& v = m_views[channel];
    // The change starts from the effect in force now and is tied to the busy play, or, on a free
    // channel, left for the next play.
    v.effect = effect_now(channel);
    v.effect_play = busy(channel) ? v.id : 0;
    change(v.effect);
    publish(channel);
    return true;
}

bool Mixer::set_panning(int channel, int left, int right) {
    return change_effect(channel, [&](Effect& e) {
        e.positioned = false;
        e.left = std::clamp(left, 0, 255);
        e.right = std::clamp(right, 0, 255);
    });
}

bool Mixer::set_position(int channel, int angle, int distance) {
    return change_effect(channel, [&](Effect& e) {
        // Worked: -90 becomes 270, and 725 becomes 5.
        angle %= 360;
        if (angle < 0) angle += 360;
        // Both 0: no positional effect at all, panning and distance gone too (the
        // reversal of the sides is an effect of its own and stays).
        e.positioned = angle != 0 || distance != 0;
        e.angle = angle;
        e.distance = std::clamp(distance, 0, 255);
        // Positioned gains ignore left and right; setting them to 255 makes a later position of
        // 0,0 give full level on both sides.
        e.left = e.right = 255;
    });
}

bool Mixer::set_distance(int channel, int distance) {
    return change_effect(channel, [&](Effect& e) { e.distance = std::clamp(distance, 0, 255); });
}

bool Mixer::set_reverse_stereo(int channel, bool flip) {
    return change_effect(channel, [&](Effect& e) { e.reverse = flip; });
}

// --- Music ---

std::shared_ptr<const fm::Bank> Mixer::bank() {
    std::lock_guard lock(m_control);
    return m_bank;
}

Handle Mixer::load_music(const std::string& path) {
    MusicOpenOptions options;
    {
        std::lock_guard lock(m_control);
        options.fm = m_fm_settings;
        options.midi = m_midi_device;
    }
    // bank() takes m_control itself, so it is called only after the block above has let the lock
    // go. The opener keeps copies of everything it needs, so a reopen builds the same stream with
    // no lock and no later settings.
    auto opener = [path, rate = m_rate, bank = bank(), timing = m_timing, frames = m_device_frames,
                   options] { return open_music_file(path, rate, bank, timing, frames, options); };
    std::unique_ptr<MusicStream> stream = opener();
    if (!stream) return 0;
    return add_music(std::move(stream), opener, base_name(path));
}

Handle Mixer::load_music(const std::uint8_t* data, std::size_t size) {
    MusicOpenOptions options;
    {
        std::lock_guard lock(m_control);
        options.fm = m_fm_settings;
        options.midi = m_midi_device;
    }
    return load_music(data, size, options);
}

Handle Mixer::load_music(const std::uint8_t* data, std::size_t size,
                         const MusicOpenOptions& options, std::shared_ptr<const fm::Bank> with) {
    if (!data || size == 0) return set_error("Empty music data"), 0;
    // The bytes are copied, so the caller's buffer may go once this returns, and every reopen
    // parses the same data.
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(data, data + size);
    auto opener = [bytes, rate = m_rate, bank = with ? with : bank(), timing = m_timing,
                   frames = m_device_frames, options] {
        return open_music(bytes->data(), bytes->size(), rate, bank, timing, frames, options);
    };
    std::unique_ptr<MusicStream> stream = opener();
    if (!stream) return 0;
    return add_music(std::move(stream), opener);
}

Handle Mixer::add_music(std::unique_ptr<MusicStream> stream,
                        std::function<std::unique_ptr<MusicStream>()> reopen, std::string name) {
    if (!stream) return set_error("No music"), 0;
    auto music = std::make_unique<Music>();
    music->type = stream->type();
    music->tags = stream->tags();
    music->name = std::move(name);
    // Without a title tag the name stands in; music loaded from memory has an empty name.
    music->title = music->tags.title.empty() ? music->name : music->tags.title;
    music->idle = std::move(stream);
    music->reopen = std::move(reopen);
    std::lock_guard lock(m_control);
    return m_musics.add(std::move(music));
}

void Mixer::free_music(Handle handle) {
    std::unique_ptr<Music> music;  // freed after unlocking
    std::lock_guard lock(m_control);
    collect();
    Music* found = m_musics.find(handle);
    if (!found) return;
    // The piece playing stops with it; if that cannot be passed on, it stays.
    const bool halt = m_music_owner == found && m_music_id != 0;
    // The handle is left in place when the halt cannot be sent.
    if (halt && !room(1)) return;
    music = m_musics.take(handle);
    for (auto& [stream, lent] : m_lent)
        if (lent.owner == music.get()) lent.owner = nullptr;
    if (m_music_owner == music.get()) {
        if (halt) send({.type = Command::Type::halt_music});
        m_music_owner = nullptr;
        m_music_id = 0;
        m_music_paused = false;
        publish_music();
    }
}

void Mixer::set_fm_bank(std::shared_ptr<const fm::Bank> bank) {
    std::shared_ptr<const fm::Bank> old;  // released unlocked
    std::lock_guard lock(m_control);
    // A null bank brings back the default.
    old = std::exchange(m_bank, bank ? std::move(bank) : fm::default_bank());
}

void Mixer::set_fm_settings(const fm::Settings& settings) {
    std::lock_guard lock(m_control);
    m_fm_settings = settings;
}

void Mixer::set_midi_device(const MidiDeviceSettings& settings) {
    std::lock_guard lock(m_control);
    m_midi_device = settings;
}

Mixer::Music* Mixer::music_of(Handle handle) {
    // Handle 0 means the piece now playing, or none.
    if (handle != 0) return m_musics.find(handle);
    return playing_music() ? m_music_owner : nullptr;
}

// The copy is taken under the control lock but opened (when the audio thread still
// holds the last one), started and moved without it: opening reads and parses the
// file, starting and moving may emulate or decode a while.
bool Mixer::copy_of(Music& music, std::unique_ptr<MusicStream>& stream,
                    std::function<std::unique_ptr<MusicStream>()>& reopen) {
    // The idle copy is taken out; while the audio thread holds it, reopen is copied so that a
    // fresh one can be opened unlocked.
    stream = std::move(music.idle);
    if (stream) return true;
    if (!music.reopen) return set_error("The music is still playing");
    reopen = music.reopen;
    return true;
}

bool Mixer::ready_copy(std::unique_ptr<MusicStream>& stream,
                       const std::function<std::unique_ptr<MusicStream>()>& reopen, int loops,
                       double& position) const {
    // A copy is opened only when there is no idle one; it is started, and then its position is
    // brought into range and sought.
    if (!stream && !(stream = reopen())) return false;
    stream->start(loops);
    if (!music_position(*stream, loops, position)) return false;
    if (position > 0.0 && !stream->seek(position))
        return set_error("Position not implemented for this music type");
    return true;
}

int Mixer::play_music(Handle music, int loops) { return fade_in_music(music, loops, 0); }

int Mixer::fade_in_music(Handle handle, int loops, int ms, double position) {
    std::unique_ptr<MusicStream> stream;  // one not played is freed unlocked
    std::function<std::unique_ptr<MusicStream>()> reopen;
    {
        std::lock_guard lock(m_control);
        collect();
        Music* music = m_musics.find(handle);
        if (!music) return set_error("Tried to play a NULL music"), -1;
        // Room is checked here and again after relocking, because other calls may fill the queue
        // while this one works unlocked.
        if (!room(1) || !copy_of(*music, stream, reopen)) return -1;
    }
    const bool ready = ready_copy(stream, reopen, loops, position);
    std::lock_guard lock(m_control);
    collect();
    Music* music = m_musics.find(handle);
    if (!music) return set_error("Tried to play a NULL music"), -1;  // freed meanwhile
    if (!ready || !room(1)) {
        // A copy that is not played goes back as the idle one if none is waiting; otherwise
        // `stream`, declared before the lock, is freed once the lock has been released.
        if (stream && !music->idle) music->idle = std::move(stream);
        return -1;
    }
    const std::uint64_t id = ++m_next_id;
    MusicStream* raw = stream.get();
    // The stream stays owned here while it is lent, until collect() reads its return.
    m_lent.emplace(raw, Lent{std::move(stream), music});
    m_music_owner = music;
    m_music_id = id;
    m_music_loops = loops;
    m_music_paused = false;
    m_music_fade_in = ms > 0;
    m_music_fade_out = false;
    publish_music();
    send({.type = Command::Type::play_music,
          .fade_in = ms > 0 ? ms_to_frames(ms) : 0,
          .play_id = id,
          .stream = raw});
    return 0;
}

bool Mixer::music_position(const MusicStream& stream, int loops, double& position) const {
    if (std::isnan(position)) return set_error("The position is not a number");
    double begin = 0.0, end = 0.0;
    // Loops of -1, or more than 1, repeat.
    const bool repeats = loops < 0 || loops > 1;
    if (repeats && std::isinf(position) && position > 0.0)
        return set_error("A piece that loops has no position at infinity");
    // Every format's end lies far before this; past the end of a play that does not
    // repeat, the play is over wherever it was asked to go.
    constexpr double k_far = 1e12;
    position = std::min(position, k_far);
    if (!repeats || !stream.loop_span(begin, end) || !(end > begin)) return true;
    // A millisecond short of the loop's end already counts as its end, so that no
    // stream's rounding to its own frames lands on the end.
    constexpr double k_slack = 0.001;
    if (position < end - k_slack) return true;
    // Worked: a loop from 10 to 70 and position 150 give 10 + fmod(140, 60) = 30; position
    // 129.9995 gives 69.9995, which lies within the slack of the end and becomes 10.
    position = begin + std::fmod(position - begin, end - begin);
    if (position >= end - k_slack) position = begin;
    return true;
}

int Mixer::fade_out_music(int ms) {
    std::lock_guard lock(m_control);
    collect();
    if (!playing_music()) return 0;
    // A time of 0 or less halts the music at once.
    if (ms <= 0) {
        if (!room(1)) return 0;
        send({.type = Command::Type::halt_music});
        m_music_id = 0;
        m_music_paused = false;
        publish_music();
        return 1;
    }
    // A fade-out starts once per play: a later call leaves the one under way as it goes.
    if (!m_music_fade_out) {
        if (!room(1)) return 0;
        send({.type = Command::Type::fade_out_music, .fade_out = ms_to_frames(ms)});
    }
    m_music_fade_out = true;
    return 1;
}

int Mixer::halt_music() {
    std::lock_guard lock(m_control);
    collect();
    if (m_music_id == 0) return 0;
    if (!room(1)) return -1;
    send({.type = Command::Type::halt_music});
    m_music_id = 0;
    m_music_paused = false;
    publish_music();
    return 0;
}

void Mixer::pause_music() {
    std::lock_guard lock(m_control);
    if (!playing_music()) return;
    m_music_paused = true;
    publish_music();
}

void Mixer::resume_music() {
    std::lock_guard lock(m_control);
    // Only the flag is needed here; music_paused() also requires the play to be busy.
    if (!m_music_paused) return;
    m_music_paused = false;
    publish_music();
}

int Mixer::set_music_position(double position) {
    std::unique_ptr<MusicStream> stream;  // one not played is freed unlocked
    std::function<std::unique_ptr<MusicStream>()> reopen;
    std::uint64_t id = 0;
    int loops = 0;
    {
        std::lock_guard lock(m_control);
        collect();
        if (!playing_music() || !m_music_owner) return set_error("Music isn't playing"), -1;
        if (!room(1) || !copy_of(*m_music_owner, stream, reopen)) return -1;
        // The play's id is kept so that, after relocking, this call can tell whether the same play
        // still runs.
        id = m_music_id;
        loops = m_music_loops;
    }
    const bool ready = ready_copy(stream, reopen, loops, position);
    std::lock_guard lock(m_control);
    collect();
    // The play may have ended, or its piece been freed, meanwhile; while the play
    // is the same its piece is there.
    Music* music = m_music_id == id ? m_music_owner : nullptr;
    if (!music || !playing_music()) {
        if (music && stream && !music->idle) music->idle = std::move(stream);
        return set_error("Music isn't playing"), -1;
    }
    if (!ready || !room(1)) {
        if (stream && !music->idle) music->idle = std::move(stream);
        return -1;
    }
    MusicStream* raw = stream.get();
    m_lent.emplace(raw, Lent{std::move(stream), music});
    // The ready copy replaces the playing stream; the one swapped out comes back through the
    // returns.
    send({.type = Command::Type::swap_music, .stream = raw});
    return 0;
}

int Mixer::rewind_music() { return set_music_position(0.0); }

bool Mixer::music_paused() {
    std::lock_guard lock(m_control);
    return m_music_paused && playing_music();
}

bool Mixer::music_playing() {
    std::lock_guard lock(m_control);
    return playing_music();
}

int Mixer::fading_music() {
    std::lock_guard lock(m_control);
    if (!playing_music()) return 0;
    if (m_music_fade_out) return 1;
    // 1 while fading out; 2 until the player reports this play's fade-in as done; otherwise 0.
    if (m_music_fade_in && m_player.fade_in_done() != m_music_id) return 2;
    return 0;
}

int Mixer::volume_music(int volume) {
    std::lock_guard lock(m_control);
    const int previous = m_music_volume;
    if (volume >= 0) {
        // Volume is 0..128; values above are stored as 128, and a negative one only queries.
        m_music_volume = std::min(volume, 128);
        publish_music();
    }
    return previous;
}

MusicType Mixer::music_type(Handle handle) {
    std::lock_guard lock(m_control);
    const Music* music = music_of(handle);
    return music ? music->type : MusicType::none;
}

const MusicTags& Mixer::music_tags(Handle handle) {
    // A static empty object keeps the returned reference valid when there is no music; otherwise
    // the reference points into the Music and lasts while that Music is not freed.
    static const MusicTags k_none;
    std::lock_guard lock(m_control);
    const Music* music = music_of(handle);
    return music ? music->tags : k_none;
}

const std::string& Mixer::music_title(Handle handle) {
    static const std::string k_none;
    std::lock_guard lock(m_control);
    const Music* music = music_of(handle);
    return music ? music->title : k_none;
}

}  // namespace tavrel
