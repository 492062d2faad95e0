// The hand-over between the caller's side of the mixer and its audio thread: a
// wait-free single-producer/single-consumer ring, the commands that travel through
// it, and the returns that come back. See the thread contract in mixer.h.
#pragma once

#include <atomic>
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

    // Either side: whether nothing is waiting (a snapshot).
    bool empty() const {
        return m_tail.load(std::memory_order_acquire) == m_head.load(std::memory_order_acquire);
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

// One control call as the audio thread applies it at the start of its next block.
// Fixed size, plain data: the audio thread never allocates to take one.
struct Command {
    enum class Type : std::uint8_t {
        play_channel,    // channel, chunk, loops, frames (limit, -1 none), gain, fade (in), id
        halt_channel,    // channel, -1 every channel
        channel_count,   // channel = the new count
        free_chunk,      // chunk: cut every channel playing it, then return it
        expire_channel,  // channel, frames (-1 cancels)
        fade_channel,    // channel, fade (out)
        pause_channel,   // channel, flag (true: pause, false: resume)
        channel_volume,  // channel, gain
        effect,          // channel (-2: the final mix), gain (left), gain2 (right), flag (reverse)
        play_music,      // stream, id, fade (in)
        swap_music,      // stream: goes on in place of the copy playing
        halt_music,      // cut and return the piece playing
        fade_out_music,  // fade (out)
        pause_music,
        resume_music,
        music_volume,  // gain
    };
    Type type = Type::halt_music;
    int channel = 0;
    int loops = 0;
    std::int64_t frames = 0;
    std::int64_t fade = 0;
    float gain = 1.0f;
    float gain2 = 1.0f;
    bool flag = false;
    std::uint64_t id = 0;
    const Chunk* chunk = nullptr;
    MusicStream* stream = nullptr;
};

// An object the audio thread no longer uses, on its way back to the caller's side,
// which frees it (or keeps it, for a piece that may play again).
struct Return {
    const Chunk* chunk = nullptr;
    MusicStream* stream = nullptr;
};

}  // namespace tavrel
