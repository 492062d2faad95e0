#include "decoder_ring.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>

#include "util/error.h"

namespace tavrel {

void DecoderRing::allocate(std::size_t depth) {
    m_ring.assign(depth * 2, 0.0f);
    m_ring_frames = depth;
    m_wake_room = std::max<std::size_t>(1, depth / 4);
}

bool DecoderRing::start(Producer& producer, const char* name, bool producing) {
    // Waiting for the first request: there is nothing to read before it.
    if (!producing) m_end.store(0, std::memory_order_relaxed);
    try {
        m_thread = std::thread([this, &producer, producing] { run(producer, producing); });
    } catch (const std::system_error&) {
        return set_error("Couldn't start a thread");
    }
    pthread_setname_np(m_thread.native_handle(), name);
    return true;
}

void DecoderRing::stop() {
    if (!m_thread.joinable()) return;
    m_quit.store(true);
    m_wake.post();
    m_thread.join();
}

// --- Decoder thread ---

void DecoderRing::run(Producer& producer, bool producing) {
    std::uint32_t served = 0;
    std::size_t write = 0;
    bool finished = !producing;
    while (!m_quit.load()) {
        const std::uint32_t request = m_request.load();
        if (request != served) {
            m_serving = request;
            finished = !producer.restart(m_target.load(std::memory_order_relaxed),
                                         m_param.load(std::memory_order_relaxed));
            m_end.store(finished ? write : k_no_end, std::memory_order_relaxed);
            m_fresh_from.store(write, std::memory_order_relaxed);
            m_served.store(request, std::memory_order_release);
            served = request;
            m_reader_wait.notify();
            continue;
        }
        const std::size_t free = m_ring_frames - (write - m_read_shared.load());
        if (finished || free == 0) {
            sleep_until_work(served, write, finished);
            continue;
        }
        // One piece, up to the ring's end.
        const std::size_t slot = write % m_ring_frames;
        bool last = false;
        write +=
            producer.produce(m_ring.data() + slot * 2, std::min(free, m_ring_frames - slot), last);
        // The end first: a reader that sees the last frames also sees that they are
        // the last.
        if (last) {
            finished = true;
            m_end.store(write);
        }
        m_write.store(write);
        wake_reader();
    }
}

// Sleeps until there is work: a request, stop(), or (before the end of the frames) a
// quarter of the ring free.
void DecoderRing::sleep_until_work(std::uint32_t served, std::size_t write, bool finished) {
    m_idle.store(true);
    const bool work = m_quit.load() || m_request.load() != served ||
                      (!finished && m_ring_frames - (write - m_read_shared.load()) >= m_wake_room);
    if (!work) m_wake.wait();
    m_idle.store(false);
}

// A reader waiting (a read in offline timing, wait_until_filled()) is told the decoder
// moved. m_write, m_end and m_waits are sequentially consistent: either the decoder
// sees the reader waiting, or the reader sees what the decoder wrote.
void DecoderRing::wake_reader() {
    if (m_timing == Timing::realtime && !m_waits.load()) return;
    m_reader_wait.notify();
}

// --- Reader ---

void DecoderRing::ask(std::size_t target, int param) {
    ++m_generation;
    m_synced = false;
    m_target.store(target, std::memory_order_relaxed);
    m_param.store(param, std::memory_order_relaxed);
    m_request.store(m_generation);
    if (m_idle.exchange(false)) m_wake.post();
}

void DecoderRing::sync() {
    if (m_synced || m_ring_frames == 0) return;
    if (m_served.load(std::memory_order_acquire) != m_generation) return;
    m_read = m_fresh_from.load(std::memory_order_relaxed);
    m_read_shared.store(m_read);
    m_synced = true;
    wake_decoder_for_room();
}

std::size_t DecoderRing::read(float* out, std::size_t frames, std::size_t& taken) {
    taken = 0;
    for (;;) {
        sync();
        if (m_synced) {
            taken += take(out + taken * 2, frames - taken);
            if (taken == frames) return taken;
            // The ring is empty: the end of the frames, or the decoder is behind.
            if (at_end()) return taken;
        }
        if (m_timing == Timing::realtime) {
            // An underrun: silence now, the piece goes on when the data comes.
            std::fill(out + taken * 2, out + frames * 2, 0.0f);
            return frames;
        }
        wake_decoder_for_room();
        m_reader_wait.wait_until([&] { return decoder_moved(); });
    }
}

bool DecoderRing::seek_frame(double seconds, int rate, std::size_t limit, std::size_t& frame) {
    const double at = std::floor(seconds * rate + 0.5);
    if (at >= static_cast<double>(limit)) return false;
    frame = static_cast<std::size_t>(at);
    return true;
}

void DecoderRing::wait_until_filled() {
    m_waits.store(true);
    m_reader_wait.wait_until([&] {
        sync();
        if (!m_synced) return false;
        // A decoder that stopped for want of room is not woken until a quarter of the
        // ring is free, so nearly full is full enough.
        const std::size_t used = m_write.load() - m_read;
        return m_ring_frames - used < m_wake_room || m_end.load() != k_no_end;
    });
    m_waits.store(false, std::memory_order_relaxed);
}

std::size_t DecoderRing::take(float* out, std::size_t frames) {
    const std::size_t avail = m_write.load(std::memory_order_acquire) - m_read;
    const std::size_t n = std::min(frames, avail);
    const std::size_t slot = m_read % m_ring_frames;
    const std::size_t first = std::min(n, m_ring_frames - slot);
    std::memcpy(out, m_ring.data() + slot * 2, first * 2 * sizeof(float));
    std::memcpy(out + first * 2, m_ring.data(), (n - first) * 2 * sizeof(float));
    m_read += n;
    m_read_shared.store(m_read);
    if (n > 0) wake_decoder_for_room();
    return n;
}

// Under the wait's lock: whether the decoder has given the waiting reader something.
bool DecoderRing::decoder_moved() const {
    if (!m_synced) return m_served.load(std::memory_order_acquire) == m_generation;
    return m_write.load(std::memory_order_acquire) != m_read ||
           m_end.load(std::memory_order_acquire) == m_read;
}

// Wakes a sleeping decoder once a quarter of the ring is free: never blocks, and
// posts once per sleep.
void DecoderRing::wake_decoder_for_room() {
    if (!m_idle.load()) return;
    const std::size_t used = m_write.load(std::memory_order_acquire) - m_read;
    if (m_ring_frames - used < m_wake_room) return;
    if (m_idle.exchange(false)) m_wake.post();
}

}  // namespace tavrel
