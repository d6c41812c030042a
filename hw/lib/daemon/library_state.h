// Process-wide state of the hardware-control library: its state and
// reference count, the daemon's port and this host's address, the stop
// flags, the settings read from the HC_ variables and the library lock.
// Commands and threads read the settings and addresses without a lock; they
// are written only during start-up and cleanup, as single atomic words.
#ifndef KELMO_HW_LIB_DAEMON_LIBRARY_STATE_H
#define KELMO_HW_LIB_DAEMON_LIBRARY_STATE_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

// Values of library_state. kLibraryStopping is entered by the last
// hc_cleanup while it waits for the threads, so that no command creates new
// control-point objects behind its back.
constexpr int kLibraryNotInitialised = 0;
constexpr int kLibraryInitialising = 1;
constexpr int kLibraryInitialised = 2;
constexpr int kLibraryStopping = 3;

// The library lock: start-up, cleanup, restarts and the object list.
extern std::mutex global_mutex;
// Notified (under global_mutex) when the last hc_cleanup has reset the
// library: a start-up that came while it stopped things waits for it.
extern std::condition_variable cleanup_finished;
// Marks the calling thread as one of the library's own (the monitor and
// the event threads), where the host's callbacks run: a cleanup may be
// waiting for them. Kept in thread-specific data: a thread_local of this
// dlopen'ed library made the leak checker's scan of the threads at exit
// crash.
void mark_library_thread();
bool on_library_thread();

extern std::atomic<int> library_state;
extern int loaded_count;  // under global_mutex
extern std::atomic<int> daemon_port;
extern std::atomic<pid_t> daemon_pid;
extern std::atomic<int> terminate_all;
extern std::atomic<int> terminate_monitor;
extern std::atomic<int> dtrace;

// This host's primary IPv4 address, dotted; empty when unknown.
std::string local_ip();
void set_local_ip(const std::string& address);

// Settings (HC_ variables); defaults until a start-up reads them.
struct LibrarySettings {
  std::atomic<long> socket_connect_timeout{60};
  std::atomic<long> connect_timeout{2};
  std::atomic<long> command_retries{4};
  std::atomic<long> socket_timeout{120};
  std::atomic<int> updatemode{0};
  std::atomic<int> polling{0};
  std::atomic<long> file_desc{4096};
  std::atomic<long> java_heap{0};
};
extern LibrarySettings settings;

// Names of the power-status modes 0 to 3.
extern const char* const modestr[4];

#endif
