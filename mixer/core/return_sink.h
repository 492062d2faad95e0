#pragma once

#include "command_queue.h"

namespace tavrel {

// Where the audio thread puts what it no longer uses (see the thread contract in
// mixer.h), for the caller's side to free or keep. Never blocks: should the
// ring ever be full, returns wait in a small array of their own until it has room.
class ReturnSink {
  public:
    explicit ReturnSink(SpscRing<Return>& ring) : m_ring(ring) {}
    void push(const Return& r);
    // Retries what waits; called at the start of each block.
    void flush();

  private:
    static constexpr int k_waiting = 64;
    SpscRing<Return>& m_ring;
    Return m_waiting[k_waiting];
    int m_count = 0;
};

}  // namespace tavrel
