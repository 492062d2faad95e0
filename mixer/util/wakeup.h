// A wake-up call to a worker thread that sleeps until there is work. post() never
// blocks (one semaphore post, safe on the audio thread); wait() sleeps until a
// post, and takes up every post made meanwhile, so a burst of posts wakes it once.
#pragma once

#include <semaphore.h>

#include <cerrno>

namespace tavrel {

class Wakeup {
  public:
    Wakeup() { sem_init(&m_sem, 0, 0); }
    ~Wakeup() { sem_destroy(&m_sem); }
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    void post() { sem_post(&m_sem); }

    void wait() {
        while (sem_wait(&m_sem) != 0 && errno == EINTR) {
        }
        while (sem_trywait(&m_sem) == 0) {
        }
    }

  private:
    sem_t m_sem;
};

}  // namespace tavrel
