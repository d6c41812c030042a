/*
 * Decides whether the daemon's own process tree holds the listening socket on the daemon's port.
 * daemon_owns_listener() first gathers the inodes of matching listeners from the kernel's IPv4 and
 * IPv6 tables, then looks for them among the open descriptors of the daemon and, failing that, of
 * its descendants. The pid and port come from shared atomics, so both must be set before the call.
 * What cannot be established, such as a missing address or an empty inode set, counts as not
 * owned.
 */
#include "listener_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "library_state.h"
#include "proc_stat.h"

namespace {

// Socket inodes ("socket:[N]") of the listeners on the port in one of the
// kernel's TCP tables; matches(hex address) tells whether the address counts.
template <typename Matches>
void listening_inodes(const char* table_path, int port, Matches matches,
                      std::set<std::string>* inodes) {
  std::ifstream table(table_path);
  std::string line;
  std::getline(table, line);  // heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local_address >> remote >> state >> queues >> timer >> retransmits >>
          uid >> timeout >> inode))
      continue;
    if (state != "0A") continue;  // listening
    size_t colon = local_address.find(':');
    if (colon == std::string::npos) continue;
    // The port is printed in hex: "0100007F:1F90" gives 0x1F90, which is 8080.
    if (strtol(local_address.substr(colon + 1).c_str(), nullptr, 16) != port) continue;
    if (!matches(local_address.substr(0, colon))) continue;
    inodes->insert("socket:[" + inode + "]");
  }
}

bool holds_any(pid_t pid, const std::set<std::string>& inodes) {
  std::string fd_directory = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = opendir(fd_directory.c_str());
  // A process that has ended, or whose descriptors may not be read, counts as holding nothing.
  if (!listing) return false;
  bool held = false;
  while (struct dirent* entry = readdir(listing)) {
    char target[PATH_MAX];
    // readlink() adds no ending NUL, hence the byte kept free in target.
    ssize_t used =
        readlink((fd_directory + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (used <= 0) continue;
    target[used] = '\0';
    if (inodes.count(target)) held = true;
  }
  closedir(listing);
  return held;
}

pid_t parent_of(pid_t pid) {
  return static_cast<pid_t>(atol(process_stat_field(pid, 4).c_str()));
}

bool descends_from(pid_t pid, pid_t ancestor) {
  // The depth bound ends the climb even if pids change hands while it runs; a parent that cannot
  // be read comes back as 0 and stops it too.
  for (int depth = 0; pid > 1 && depth < 64; ++depth) {
    if (pid == ancestor) return true;
    pid = parent_of(pid);
  }
  return false;
}

}  // namespace

bool daemon_owns_listener() {
  pid_t daemon = daemon_pid.load();
  int port = daemon_port.load();
  struct in_addr local;
  if (daemon <= 0 || port <= 0 || inet_pton(AF_INET, local_ip().c_str(), &local) != 1) return false;
  std::set<std::string> inodes;
  // The tables print each address word in the host's byte order.
  char v4[16];
  snprintf(v4, sizeof v4, "%08X", static_cast<unsigned>(local.s_addr));
  auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
  };
  listening_inodes(
      "/proc/net/tcp", port,
      [&](const std::string& hex) { return upper(hex) == v4 || hex == "00000000"; }, &inodes);
  // Dual-stack listeners: the wildcard or the mapped IPv4 address.
  char mapped[40];
  snprintf(mapped, sizeof mapped, "0000000000000000FFFF0000%s", v4);
  listening_inodes(
      "/proc/net/tcp6", port,
      [&](const std::string& hex) { return upper(hex) == mapped || hex == std::string(32, '0'); },
      &inodes);
  if (inodes.empty()) return false;
  if (holds_any(daemon, inodes)) return true;
  // The daemon may serve from a child process of its own.
  DIR* processes = opendir("/proc");
  if (!processes) return false;
  bool owned = false;
  while (struct dirent* entry = readdir(processes)) {
    if (!isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    pid_t pid = static_cast<pid_t>(atol(entry->d_name));
    // The ancestry test comes first, so the descriptors of unrelated processes are not opened.
    if (pid != daemon && descends_from(pid, daemon) && holds_any(pid, inodes)) {
      owned = true;
      break;
    }
  }
  closedir(processes);
  return owned;
}
