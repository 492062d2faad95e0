// The hand-over between a music stream's decoder thread and its reader: a lock-free
// ring of decoded stereo frames, the requests that start the frames over (a play, a
// pass, a seek), the decoder's sleep and the reader's wait. The decoder thread is the
// ring's only producer; the reader (read() on the audio thread, start() and seek() on
// the caller's thread while the audio thread does not hold the stream) is its only
// consumer. A stream supplies the frames through a Producer and keeps everything
// else about how they are made.
//
// A request carries the frame to start from and one number of the stream's own (the
// passes of the play, say). The decoder starts over there and answers with the ring
// position its fresh frames start from; whatever the ring held before that is dropped
// unread.
//
// The decoder sleeps with nothing to do (a full ring, the end of the frames). A new
// request, stop(), or the reader once a quarter of the ring is free wakes it with a
// post that never blocks. Before its last look at the shared state it raises m_idle;
// whoever changes that state looks at m_idle afterwards (both sequentially
// consistent), so either the decoder sees the change or the other side sees the flag
// and posts.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "sources/timing.h"
#include "util/wakeup.h"
#include "util/worker_wait.h"

namespace tavrel {

class DecoderRing {
  public:
    // The decoder thread's side of a stream: what differs between streams.
    class Producer {
      public:
        // Starts the frames over at `target` with the request's `param`. False when
        // nothing follows (the end comes first, or superseded() says to give up).
        virtual bool restart(std::size_t target, int param) = 0;
        // Up to `frames` frames (at least one) into `out`; sets `last` when the frames
        // end with these. Returns how many were written.
        virtual std::size_t produce(float* out, std::size_t frames, bool& last) = 0;

      protected:
        ~Producer() = default;
    };

    explicit DecoderRing(Timing timing) : m_timing(timing) {}
    ~DecoderRing() { stop(); }
    DecoderRing(const DecoderRing&) = delete;
    DecoderRing& operator=(const DecoderRing&) = delete;

    // Caller's thread, before start(): a ring of `depth` frames.
    void allocate(std::size_t depth);
    // 0 before allocate(): no ring.
    std::size_t frames() const { return m_ring_frames; }

    // Starts the decoder thread. With `producing` it goes on from where the producer
    // stands; else it waits for the first request. False (with the error set) when no
    // thread can be had.
    bool start(Producer& producer, const char* name, bool producing);
    // Ends and joins the decoder thread; the stream calls it before it frees what the
    // producer uses.
    void stop();

    // --- Decoder thread ---

    // Whether the request being served is out of date (a newer one, or stop()): a
    // long restart gives up.
    bool superseded() const {
        return m_quit.load(std::memory_order_relaxed) ||
               m_request.load(std::memory_order_relaxed) != m_serving;
    }

    // --- Reader ---

    // Asks the decoder to start its frames over at `target`.
    void ask(std::size_t target, int param);
    // Takes up the decoder's answer to the last request: stale frames are dropped.
    void sync();
    // Whether the ring's frames are the last request's.
    bool synced() const { return m_synced; }
    // Up to `frames` frames into `out`. Short only at the end of the frames; in
    // realtime timing an underrun is filled with silence, in offline timing the read
    // waits for the decoder. `taken` is the frames that came from the ring.
    std::size_t read(float* out, std::size_t frames, std::size_t& taken);
    // After sync(): all the frames there are have been read.
    bool at_end() const { return m_end.load(std::memory_order_acquire) == m_read; }
    // Caller's thread: waits until the decoder has served the last request and filled
    // the ring as far as it goes before it sleeps for room (or reached the end), so a
    // play in realtime timing starts with sound.
    void wait_until_filled();
    // Caller's thread: a play from the top (or a seek) of a stream whose decoder
    // renders from the top: asks for `target` and waits until it is filled.
    void start_at(std::size_t target, int param) {
        ask(target, param);
        wait_until_filled();
    }
    // The output frame that a seek to `seconds` at `rate` lands on, or false when it
    // lies at or past `limit` frames (the play is then over).
    static bool seek_frame(double seconds, int rate, std::size_t limit, std::size_t& frame);

  private:
    static constexpr std::size_t k_no_end = std::numeric_limits<std::size_t>::max();

    void run(Producer& producer, bool producing);
    void sleep_until_work(std::uint32_t served, std::size_t write, bool finished);
    void wake_reader();
    std::size_t take(float* out, std::size_t frames);
    bool decoder_moved() const;
    void wake_decoder_for_room();

    const Timing m_timing;
    std::vector<float> m_ring;
    std::size_t m_ring_frames = 0;
    std::size_t m_wake_room = 1;  // free frames that make a sleeping decoder worth waking

    // Positions count frames since the start and only grow; a slot is position %
    // m_ring_frames. Stores and loads left at the default order take part in the idle
    // hand-shake and must stay sequentially consistent.
    std::atomic<std::size_t> m_write{0};        // decoder: frames written
    std::atomic<std::size_t> m_read_shared{0};  // reader: frames consumed or dropped
    std::atomic<std::size_t> m_end{k_no_end};   // decoder: position of the frames' end
    std::atomic<std::uint32_t> m_request{0};    // reader: requests made
    std::atomic<std::uint32_t> m_served{0};     // decoder: requests done
    std::atomic<std::size_t> m_fresh_from{0};   // decoder: where the last request's frames start
    std::atomic<std::size_t> m_target{0};       // reader: the frame the request starts at
    std::atomic<int> m_param{0};                // reader: the request's number for the producer
    std::atomic<bool> m_waits{false};           // reader: wait_until_filled() waits

    // Decoder thread.
    std::uint32_t m_serving = 0;  // the request being served

    // Reader.
    std::size_t m_read = 0;          // mirror of m_read_shared
    std::uint32_t m_generation = 0;  // the request whose frames read() wants
    bool m_synced = true;            // m_read is past the frames of earlier requests

    // The decoder's sleep.
    Wakeup m_wake;
    std::atomic<bool> m_idle{false};  // the decoder sleeps or is about to
    std::atomic<bool> m_quit{false};

    // A reader waiting for the decoder (a read in offline timing, a seek) sleeps here.
    WorkerWait m_reader_wait;
    std::thread m_thread;
};

// Cuts stereo frames `pos` to `pos + want` of a play that ends at frame `end`, of
// which `got` were rendered: the rest is silence, and the `ramp` frames before the
// end fall to it. Returns `want`; `last` tells whether the end is reached.
inline std::size_t cut_at_end(float* dst, std::size_t got, std::size_t want, std::size_t pos,
                              std::size_t end, std::size_t ramp, bool& last) {
    std::fill(dst + got * 2, dst + want * 2, 0.0f);
    for (std::size_t i = 0; i < want; ++i) {
        const std::size_t left = end - (pos + i);
        if (left > ramp) continue;
        const float gain = static_cast<float>(left) / static_cast<float>(ramp + 1);
        dst[i * 2] *= gain;
        dst[i * 2 + 1] *= gain;
    }
    last = pos + want == end;
    return want;
}

// The reader's side of a stream whose decoder renders every play from the top
// (modules, AdLib music): a play or a seek asks for its first frame with the play's
// loops; a seek at or past the stream's limit ends the play. Caller's thread for
// start() and seek(), the audio thread for read().
class TopReader {
  public:
    explicit TopReader(DecoderRing& ring) : m_ring(ring) {}

    void start(int loops) {
        m_loops = loops;
        m_over = false;
        m_ring.start_at(0, m_loops);
    }

    bool seek(double seconds, int rate, std::size_t limit) {
        if (!(seconds >= 0.0)) return false;
        std::size_t frame = 0;
        m_over = !DecoderRing::seek_frame(seconds, rate, limit, frame);
        if (!m_over) m_ring.start_at(frame, m_loops);
        return true;
    }

    std::size_t read(float* out, std::size_t frames) {
        if (m_over) return 0;
        std::size_t taken = 0;
        return m_ring.read(out, frames, taken);
    }

  private:
    DecoderRing& m_ring;
    int m_loops = 1;
    bool m_over = false;  // seeked past the end: the play is over
};

}  // namespace tavrel
