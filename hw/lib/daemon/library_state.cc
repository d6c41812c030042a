#include "library_state.h"

#include <pthread.h>

#include <new>

#include "fork_handlers.h"

std::mutex global_mutex;
std::condition_variable cleanup_finished;
std::atomic<int> library_state{kLibraryNotInitialised};
int loaded_count = 0;
std::atomic<int> daemon_port{-1};
std::atomic<pid_t> daemon_pid{-1};
std::atomic<int> terminate_all{0};
std::atomic<int> terminate_monitor{0};
std::atomic<int> dtrace{0};
LibrarySettings settings;

const char* const modestr[4] = {"Mixed", "Events", "Polling", "None"};

namespace {
// The key of the library threads' mark; deleted when the library is
// unloaded.
struct LibraryThreadKey {
  pthread_key_t key;
  bool made;
  LibraryThreadKey() : made(pthread_key_create(&key, nullptr) == 0) {}
  ~LibraryThreadKey() {
    if (made) pthread_key_delete(key);
  }
};
const LibraryThreadKey library_thread_key;
char library_thread_mark;

// The address is read by every command while start-up or cleanup may write
// it, so it sits behind its own small lock.
std::mutex local_ip_mutex;
std::string local_ip_text;
}  // namespace

void mark_library_thread() {
  if (library_thread_key.made) pthread_setspecific(library_thread_key.key, &library_thread_mark);
}

bool on_library_thread() {
  return library_thread_key.made && pthread_getspecific(library_thread_key.key) != nullptr;
}

std::string local_ip() {
  std::lock_guard<std::mutex> guard(local_ip_mutex);
  return local_ip_text;
}

void set_local_ip(const std::string& address) {
  std::lock_guard<std::mutex> guard(local_ip_mutex);
  local_ip_text = address;
}

namespace {
// A forked child starts from a library that was never initialised. The
// library lock may have been held by a thread the child does not have, so
// the child gets a new one; the daemon's process is forgotten by the
// supervision's own handler.
void forget_parents_library() {
  local_ip_mutex.unlock();
  local_ip_text.clear();
  new (&global_mutex) std::mutex;
  new (&cleanup_finished) std::condition_variable;
  library_state.store(kLibraryNotInitialised);
  loaded_count = 0;
  daemon_port.store(-1);
  terminate_all.store(0);
  terminate_monitor.store(0);
}
const ForkHandlers library_state_fork_handlers([] { local_ip_mutex.lock(); },
                                               [] { local_ip_mutex.unlock(); },
                                               forget_parents_library);
}  // namespace
