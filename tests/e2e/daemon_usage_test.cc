// The daemons' command lines: --help prints the usage and starts nothing;
// any other argument is refused the same way.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/temp_root.h"

namespace {

using namespace std::chrono_literals;

TEST(DaemonUsageTest, HelpPrintsTheUsageAndStartsNothing) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int exit;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {QZNOXELD_PATH, {"--help"}, 0, "Usage: qznoxeld\n", ""},
      {QZNOXELD_PATH, {"-h"}, 0, "Usage: qznoxeld\n", ""},
      {QZNOXELD_PATH, {"--port", "1"}, 2, "", "unknown argument --port\nUsage: qznoxeld\n"},
      {TESKRMD_PATH, {"--help"}, 0, "Usage: Vorda.TESKRMd\n", ""},
      {TESKRMD_PATH, {"start"}, 2, "", "unknown argument start\nUsage: Vorda.TESKRMd\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.args.at(0));
    kelmo_test::TempRoot root;
    kelmo_test::ProgramOutcome r = kelmo_test::runProgram(
        c.program, c.args, {{"QUELT_ROOT", root.path()}}, root.path() + "/usage", 10s);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Nothing under the root beyond the captured output: no configuration,
    // socket or trace file.
    for (const auto& entry : std::filesystem::directory_iterator(root.path()))
      EXPECT_EQ(entry.path().filename().string().rfind("usage.", 0), 0u) << entry.path();
  }
}

}  // namespace
