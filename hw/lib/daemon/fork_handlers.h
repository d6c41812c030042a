// Handlers that run around every fork() of the process that loaded the
// library (pthread_atfork): each unit registers one object for its own
// state. A lock that is held only briefly is taken before the fork and
// released after it in both processes, so that the child finds what it
// guards whole; what belongs to the parent's daemon and threads is
// forgotten in the child, which holds no share in it.
#ifndef KELMO_HW_LIB_DAEMON_FORK_HANDLERS_H
#define KELMO_HW_LIB_DAEMON_FORK_HANDLERS_H

#include <pthread.h>

struct ForkHandlers {
  // Any handler may be null. The child handler runs in the child's only
  // thread before fork() returns there.
  ForkHandlers(void (*prepare)(), void (*parent)(), void (*child)()) {
    pthread_atfork(prepare, parent, child);
  }
};

#endif
