// Where a music stream's reader waits for the stream's worker thread: in offline
// timing (sources/timing.h) for what a read needs next, and on the caller's thread
// for a seek to be served. The worker calls notify() after every change a reader may
// wait for; wait_until() looks at the reader's condition under the lock and sleeps
// until it holds, so no notice falls between a look and the sleep. The audio thread
// never waits here in realtime timing.
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

namespace tavrel {

class WorkerWait {
  public:
    // Reader: returns once `done()` is true (looked at first without sleeping).
    template <class Done>
    void wait_until(Done&& done) {
        std::unique_lock lock(m_lock);
        m_cv.wait(lock, std::forward<Done>(done));
    }

    // Worker: something a reader may be waiting for has changed.
    void notify() {
        { std::lock_guard lock(m_lock); }
        m_cv.notify_all();
    }

  private:
    std::mutex m_lock;
    std::condition_variable m_cv;
};

}  // namespace tavrel
