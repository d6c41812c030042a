// Test fixture pieces: the outside commands of the node-management daemon's
// monitors, placed under the test's state root where the daemon runs them.
//  - installSystemPing: Debian's ping program at "/usr/sbin/fping";
//  - installScriptedConsole / setConsoleLists: a console status command
//    "/opt/kelmo/bin/getcimstatus" that leaves the prepared list files
//    ("/tmp/actptnlist.txt", "/tmp/ptnlist.txt", "/tmp/ceclist.txt") and exits
//    with the prepared status.
#ifndef KELMO_TESTS_SUPPORT_MONITOR_COMMANDS_H
#define KELMO_TESTS_SUPPORT_MONITOR_COMMANDS_H

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/scripted_command.h"
#include "support/temp_root.h"

namespace kelmo_test {

// Where the machine keeps Debian's ping program.
inline constexpr const char* kSystemPingProgram = "/usr/bin/fping";

// Copies the machine's ping program to "/usr/sbin/fping" under the root.
// False when the machine has none (the caller skips its test).
inline bool installSystemPing(const TempRoot& root) {
  if (::access(kSystemPingProgram, X_OK) != 0) return false;
  std::filesystem::create_directories(root.at("/usr/sbin"));
  std::filesystem::copy_file(kSystemPingProgram, root.at("/usr/sbin/fping"),
                             std::filesystem::copy_options::overwrite_existing);
  return true;
}

// The list files the next run of the console command leaves: nullopt leaves
// a file out (it is removed when an earlier run left it).
struct ConsoleLists {
  std::optional<std::string> active;      // "/tmp/actptnlist.txt"
  std::optional<std::string> partitions;  // "/tmp/ptnlist.txt"
  std::optional<std::string> cecs;        // "/tmp/ceclist.txt"
  int exitStatus = 0;
};

inline void setConsoleLists(const TempRoot& root, const ConsoleLists& lists) {
  const std::pair<const char*, const std::optional<std::string>*> files[] = {
      {"actptnlist.txt", &lists.active},
      {"ptnlist.txt", &lists.partitions},
      {"ceclist.txt", &lists.cecs}};
  for (const auto& [name, content] : files) {
    const std::string path = std::string("/console/") + name;
    std::filesystem::remove(root.at(path));
    if (*content) root.write(path, **content);
  }
  root.write("/console/rc", std::to_string(lists.exitStatus));
}

// Installs the scripted console command, first leaving no list at all and
// exiting with 0.
inline void installScriptedConsole(const TempRoot& root) {
  installScript(root, "/opt/kelmo/bin/getcimstatus",
                "d=\"$QUELT_ROOT/console\"; mkdir -p \"$QUELT_ROOT/tmp\"\n"
                "for f in actptnlist.txt ptnlist.txt ceclist.txt; do\n"
                "  rm -f \"$QUELT_ROOT/tmp/$f\"\n"
                "  [ -e \"$d/$f\" ] && cp \"$d/$f\" \"$QUELT_ROOT/tmp/$f\"\n"
                "done\n"
                "exit $(cat \"$d/rc\")");
  setConsoleLists(root, {});
}

}  // namespace kelmo_test

#endif
