// Holds a POSIX mutex for a scope; unlock() lets a scope release it early.
#ifndef KELMO_TESK_TESKRM_PTHREADLOCK_H
#define KELMO_TESK_TESKRM_PTHREADLOCK_H

#include <pthread.h>

class ScopedPthreadLock {
 public:
  explicit ScopedPthreadLock(pthread_mutex_t& mutex) : mutex_(mutex) {
    pthread_mutex_lock(&mutex_);
  }
  ~ScopedPthreadLock() { unlock(); }
  ScopedPthreadLock(const ScopedPthreadLock&) = delete;
  ScopedPthreadLock& operator=(const ScopedPthreadLock&) = delete;
  void unlock() {
    if (held_) pthread_mutex_unlock(&mutex_);
    held_ = false;
  }

 private:
  pthread_mutex_t& mutex_;
  bool held_ = true;
};

#endif
