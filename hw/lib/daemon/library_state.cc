#include "library_state.h"

std::mutex global_mutex;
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
// The address is read by every command while start-up or cleanup may write
// it, so it sits behind its own small lock.
std::mutex local_ip_mutex;
std::string local_ip_text;
}  // namespace

std::string local_ip() {
  std::lock_guard<std::mutex> guard(local_ip_mutex);
  return local_ip_text;
}

void set_local_ip(const std::string& address) {
  std::lock_guard<std::mutex> guard(local_ip_mutex);
  local_ip_text = address;
}
