// Sources of bytes and measurements for the tests of streamed music.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "sources/sound_source.h"

namespace fixtures {

// Bytes in use on the heap, mapped blocks included.
inline std::size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// A file whose bytes past a gate are held back until the test opens it further,
// so the decoder stalls where the test wants.
class GatedSource final : public tavrel::ByteSource {
  public:
    GatedSource(std::vector<std::uint8_t> bytes, std::int64_t open_to)
        : m_bytes(std::move(bytes)), m_open_to(open_to) {}
    std::int64_t size() const override { return static_cast<std::int64_t>(m_bytes.size()); }
    std::int64_t read_at(void* dst, std::int64_t n, std::int64_t offset) override {
        if (offset < 0 || offset >= size() || n <= 0) return 0;
        std::unique_lock lock(m_lock);
        while (offset >= m_open_to) {
            m_stalled = true;
            m_cv.notify_all();
            m_cv.wait(lock);
        }
        m_stalled = false;
        n = std::min(n, m_open_to - offset);
        std::memcpy(dst, m_bytes.data() + offset, static_cast<std::size_t>(n));
        return n;
    }
    void open_all() {
        std::lock_guard lock(m_lock);
        m_open_to = size();
        m_cv.notify_all();
    }
    // True once a read waits at the gate (false if none does within a minute).
    bool wait_until_stalled() {
        std::unique_lock lock(m_lock);
        return m_cv.wait_for(lock, std::chrono::minutes(1), [&] { return m_stalled; });
    }

  private:
    std::vector<std::uint8_t> m_bytes;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::int64_t m_open_to;
    bool m_stalled = false;
};

}  // namespace fixtures
