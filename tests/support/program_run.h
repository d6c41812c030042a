// Test helper: runs a program to its end and keeps what it printed.
#ifndef KELMO_TESTS_SUPPORT_PROGRAM_RUN_H
#define KELMO_TESTS_SUPPORT_PROGRAM_RUN_H

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace kelmo_test {

struct ProgramOutcome {
  int exit = -1;  // -1: still running at the limit (it was killed)
  std::string out;
  std::string err;
};

// Runs the program with extra environment; its output goes through files
// named after output_prefix.
inline ProgramOutcome runProgram(const std::string& program, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env,
                                 const std::string& output_prefix,
                                 std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  ChildProcess child(program, args, env, output_prefix);
  std::optional<int> status = child.wait(limit);
  return {status.value_or(-1), child.standardOutput(), child.standardError()};
}

}  // namespace kelmo_test

#endif
