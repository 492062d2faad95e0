// The hand-over between the caller's side of the mixer and its audio thread: a
// wait-free single-producer/single-consumer ring, the commands that travel through
// it, and the returns that come back. See the thread contract in mixer.h.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tavrel {

class MusicStream;
struct Chunk;

// A ring of `capacity` slots (a power of two), one producer thread and one consumer
// thread. push() and pop() never block and never allocate.
template <class T>
class SpscRing {
  public:
    explicit SpscRing(std::size_t capacity) : m_mask(round_up(capacity) - 1) {
        m_slots = std::make_unique<T[]>(m_mask + 1);
    }

    // Producer: false when full.
    bool push(const T& item) {
        const std::size_t head = m_head.load(std::memory_order_relaxed);
        if (head - m_tail.load(std::memory_order_acquire) > m_mask) return false;
        m_slots[head & m_mask] = item;
        m_head.store(head + 1, std::memory_order_release);
        return true;
    }

    // Consumer: false when empty.
    bool pop(T& item) {
        const std::size_t tail = m_tail.load(std::memory_order_relaxed);
        if (tail == m_head.load(std::memory_order_acquire)) return false;
        item = m_slots[tail & m_mask];
        m_tail.store(tail + 1, std::memory_order_release);
        return true;
    }

    // Producer: the items push() can take now. Only the producer adds items, so at
    // least this many fit until it pushes again.
    std::size_t room() const {
        return m_mask + 1 -
               (m_head.load(std::memory_order_relaxed) - m_tail.load(std::memory_order_acquire));
    }

  private:
    static std::size_t round_up(std::size_t n) {
        std::size_t p = 2;
        while (p < n) p *= 2;
        return p;
    }

    const std::size_t m_mask;
    std::unique_ptr<T[]> m_slots;
    alignas(64) std::atomic<std::size_t> m_head{0};  // producer: items pushed
    alignas(64) std::atomic<std::size_t> m_tail{0};  // consumer: items popped
};

// One control call that is an event (a play, a halt, a fade...) as the audio thread
// applies it at the start of its next block, in the order of the calls. Fixed size,
// plain data: the audio thread never allocates to take one. Settings travel on the
// Settings board instead.
struct Command {
    enum class Type : std::uint8_t {
        play_channel,       // channel, chunk, loops, limit, play_gain, fade_in, play_id
        halt_channel,       // channel
        set_channel_count,  // channel_count
        free_chunk,         // chunk: cut every channel playing it, then return it
        expire_channel,     // channel, limit (-1 cancels)
        fade_out_channel,   // channel, fade_out
        play_music,         // stream, play_id, fade_in
        swap_music,         // stream: goes on in place of the copy playing
        halt_music,         // cut and return the piece playing
        fade_out_music,     // fade_out
    };
    Type type = Type::halt_music;
    int channel = 0;            // the mixing channel acted on, -1 every channel
    int channel_count = 0;      // the number of mixing channels from now on
    int loops = 0;              // plays after the first, -1 for ever
    std::int64_t limit = -1;    // frames until the play halts, -1 none
    std::int64_t fade_in = 0;   // frames rising from silence, 0 none
    std::int64_t fade_out = 0;  // frames falling to silence before the halt
    float play_gain = 1.0f;     // this play's own volume, 0..1
    std::uint64_t play_id = 0;  // the play's id, as ended() reports it
    const Chunk* chunk = nullptr;
    MusicStream* stream = nullptr;
};

// What a channel's settings are: its volume, whether it is paused and its positional
// effect. For the music slot: the music's volume and pause, and the final mix's
// effect.
struct Settings {
    int volume = 128;  // 0..128
    bool paused = false;
    float left = 1.0f, right = 1.0f;  // 0..1
    bool reverse = false;
    // The play the pause and effect belong to (its id's low 16 bits), 0 none: a
    // play still on its way out does not take those of the play after it. Plays
    // are counted one by one and the ring holds fewer, so the bits never meet those
    // of another play still there.
    std::uint32_t play = 0;
    static constexpr std::uint64_t k_play_mask = 0xffff;
    static std::uint32_t tag(std::uint64_t id) {
        return static_cast<std::uint32_t>(id & k_play_mask);
    }

    // One word: volume (8 bits), paused, reverse, each gain in 16 bits (a gain of
    // n/255, as panning sets it, comes back exactly), then the play in 16.
    std::uint64_t pack() const {
        auto gain = [](float g) {
            return static_cast<std::uint64_t>(std::lround(std::clamp(g, 0.0f, 1.0f) * 65535.0f));
        };
        return static_cast<std::uint64_t>(std::clamp(volume, 0, 128)) | std::uint64_t{paused} << 8 |
               std::uint64_t{reverse} << 9 | gain(left) << 16 | gain(right) << 32 |
               (play & k_play_mask) << 48;
    }
    static Settings unpack(std::uint64_t word) {
        Settings s;
        s.volume = static_cast<int>(word & 0xff);
        s.paused = (word >> 8) & 1;
        s.reverse = (word >> 9) & 1;
        s.left = static_cast<float>((word >> 16) & 0xffff) / 65535.0f;
        s.right = static_cast<float>((word >> 32) & 0xffff) / 65535.0f;
        s.play = static_cast<std::uint32_t>((word >> 48) & k_play_mask);
        return s;
    }
};

// The latest settings of every channel and of the music, as the caller's side last
// set them. Settings are state: only the last value counts, so they do not go
// through the command ring, and no number of calls that set them can fill it. Each
// slot is one atomic word and a dirty bit; the audio thread takes the slots marked
// since it last looked, and reads a channel's slot when it starts a play there.
class SettingsBoard {
  public:
    explicit SettingsBoard(int slots)
        : m_slots(static_cast<std::size_t>(slots)),
          m_words(std::make_unique<std::atomic<std::uint64_t>[]>(m_slots)),
          m_dirty(std::make_unique<std::atomic<std::uint64_t>[]>((m_slots + 63) / 64)) {
        for (std::size_t i = 0; i < m_slots; ++i) m_words[i].store(Settings{}.pack());
    }

    // Producer (the caller's side): slot `i` now holds `s`.
    void publish(int i, const Settings& s) {
        const auto at = static_cast<std::size_t>(i);
        m_words[at].store(s.pack(), std::memory_order_release);
        m_dirty[at / 64].fetch_or(std::uint64_t{1} << (at % 64), std::memory_order_release);
        m_any.store(true, std::memory_order_release);
    }

    // Either side: what slot `i` holds.
    Settings read(int i) const {
        return Settings::unpack(
            m_words[static_cast<std::size_t>(i)].load(std::memory_order_acquire));
    }

    // Consumer (the audio thread): calls `apply(i, settings)` for every slot published
    // since the last call. Wait-free: one pass over the dirty bits.
    template <class F>
    void take(F&& apply) {
        if (!m_any.exchange(false, std::memory_order_acq_rel)) return;
        for (std::size_t w = 0; w < (m_slots + 63) / 64; ++w) {
            if (m_dirty[w].load(std::memory_order_relaxed) == 0) continue;
            std::uint64_t bits = m_dirty[w].exchange(0, std::memory_order_acquire);
            while (bits != 0) {
                const int bit = std::countr_zero(bits);
                bits &= bits - 1;
                const auto i = static_cast<int>(w * 64 + static_cast<std::size_t>(bit));
                apply(i, read(i));
            }
        }
    }

  private:
    const std::size_t m_slots;
    std::unique_ptr<std::atomic<std::uint64_t>[]> m_words;
    std::unique_ptr<std::atomic<std::uint64_t>[]> m_dirty;  // a bit per slot
    std::atomic<bool> m_any{false};                         // some dirty bit may be set
};

// An object the audio thread no longer uses, on its way back to the caller's side,
// which frees it (or keeps it, for a piece that may play again).
struct Return {
    const Chunk* chunk = nullptr;
    MusicStream* stream = nullptr;
};

}  // namespace tavrel
