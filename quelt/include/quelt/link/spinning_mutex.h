// A mutex for locks held for a few hundred nanoseconds by many threads: a
// thread that finds it taken spins a little before it sleeps, so a short
// wait costs no futex call and no wake-up (the daemon's tables and a
// connection's sending side are locked by many threads for each message).
#ifndef QUELT_LINK_SPINNING_MUTEX_H
#define QUELT_LINK_SPINNING_MUTEX_H

#include <pthread.h>

namespace quelt_link {

class SpinningMutex {
 public:
  SpinningMutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  ~SpinningMutex() { pthread_mutex_destroy(&mutex_); }
  SpinningMutex(const SpinningMutex&) = delete;
  SpinningMutex& operator=(const SpinningMutex&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

}  // namespace quelt_link

#endif
