// The README's "First steps" walkthrough, run as it stands: its commands in
// one shell, in order, beside the run script on a fresh state root, and each
// command's output compared with the lines the README shows under it ("..."
// in a shown line stands for any text, such as a handle).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "quelt/noxel/noxel_fixture.h"
#include "support/child_process.h"
#include "support/temp_root.h"

namespace {

using namespace std::chrono_literals;

struct Step {
  std::string command;
  std::vector<std::string> shown;
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The console block of the README's "First steps" section.
std::vector<Step> walkthroughSteps() {
  std::ifstream in(README_PATH);
  std::stringstream all;
  all << in.rdbuf();
  std::vector<Step> steps;
  bool in_section = false, in_block = false;
  for (const std::string& line : linesOf(all.str())) {
    if (line.rfind("## ", 0) == 0) {
      if (in_section) break;
      in_section = line == "## First steps";
      continue;
    }
    if (!in_section) continue;
    if (line.rfind("```", 0) == 0) {
      if (in_block) break;
      in_block = line == "```console";
      continue;
    }
    if (!in_block) continue;
    if (line.rfind("$ ", 0) == 0)
      steps.push_back({line.substr(2), {}});
    else if (!steps.empty())
      steps.back().shown.push_back(line);
  }
  return steps;
}

// A shown line with "..." in it matches any text in their place.
bool lineMatches(const std::string& shown, const std::string& actual) {
  size_t at = 0, from = 0;
  bool first = true;
  while (true) {
    size_t dots = shown.find("...", from);
    std::string piece =
        shown.substr(from, dots == std::string::npos ? std::string::npos : dots - from);
    if (dots == std::string::npos) {
      if (first) return actual == piece;
      return actual.size() >= at + piece.size() &&
             actual.compare(actual.size() - piece.size(), piece.size(), piece) == 0;
    }
    if (first) {
      if (actual.compare(0, piece.size(), piece) != 0) return false;
      at = piece.size();
    } else {
      size_t found = actual.find(piece, at);
      if (found == std::string::npos) return false;
      at = found + piece.size();
    }
    first = false;
    from = dots + 3;
  }
}

TEST(FirstStepsTest, TheReadmeWalkthroughRunsAsShown) {
  std::vector<Step> steps = walkthroughSteps();
  ASSERT_GE(steps.size(), 8u) << "no First steps console block in " << README_PATH;

  // The top of a checkout as the walkthrough sees it: build/ and state/.
  kelmo_test::TempRoot top;
  std::filesystem::create_directory_symlink(KELMO_BUILD_DIR, top.path() + "/build");
  const std::string state = top.path() + "/state";
  std::filesystem::create_directories(state + "/var/qz/cfg");
  {
    // Only the port is chosen here, so that tests running at once do not meet.
    std::ofstream conf(state + "/var/qz/cfg/node.conf");
    conf << "node_name = n1\nnode_id = 0x" << std::hex << 0x5eed0001 << std::dec
         << "\ncluster_name = IW\naddress = 127.0.0.1\nport = "
         << kelmo_test::freePortOn({"127.0.0.1"}) << "\n";
  }
  kelmo_test::ChildProcess daemons("/bin/bash", {RUN_LOCAL_SCRIPT, "--no-build", state},
                                   {{"KELMO_BUILD_DIR", KELMO_BUILD_DIR}},
                                   top.path() + "/run-local");
  ASSERT_TRUE(kelmo_test::waitFor(
      [&] { return daemons.standardOutput().find("Ctrl-C stops both") != std::string::npos; }, 30s))
      << daemons.standardError();
  // The node-management daemon serves once its classes are listed.
  ASSERT_TRUE(kelmo_test::waitFor(
      [&] {
        kelmo_test::ChildProcess probe(std::string(KELMO_BUILD_DIR) + "/quelt/tools/qzrsrc",
                                       {"list", "Vorda.TeskCtrl"}, {{"QUELT_ROOT", state}},
                                       top.path() + "/probe");
        return probe.wait(10s) == std::optional<int>(0);
      },
      30s));

  // Each step's output follows a marker line; the shell keeps what a step
  // exports for the next ones.
  std::string script = "cd '" + top.path() + "'\n";
  for (size_t i = 0; i < steps.size(); ++i)
    script += "echo '@@ step " + std::to_string(i) + "'\n{ " + steps[i].command + "\n} 2>&1\n";
  kelmo_test::ChildProcess shell("/bin/bash", {"-c", script}, {}, top.path() + "/walkthrough");
  ASSERT_EQ(shell.wait(60s), std::optional<int>(0)) << shell.standardError();

  std::vector<std::vector<std::string>> printed;
  for (const std::string& line : linesOf(shell.standardOutput())) {
    if (line.rfind("@@ step ", 0) == 0)
      printed.emplace_back();
    else if (!printed.empty())
      printed.back().push_back(line);
  }
  ASSERT_EQ(printed.size(), steps.size()) << shell.standardOutput();
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("$ " + steps[i].command);
    std::string got;
    for (const auto& line : printed[i]) got += line + "\n";
    ASSERT_EQ(printed[i].size(), steps[i].shown.size()) << got;
    for (size_t j = 0; j < printed[i].size(); ++j)
      EXPECT_TRUE(lineMatches(steps[i].shown[j], printed[i][j]))
          << "shown:   " << steps[i].shown[j] << "\nprinted: " << printed[i][j];
  }

  // The last step stops the node-management daemon; the run script then
  // stops the rest and ends as the README says.
  ASSERT_EQ(daemons.wait(30s), std::optional<int>(0)) << daemons.standardError();
  EXPECT_NE(daemons.standardOutput().find("Vorda.TESKRMd ended with status 0"), std::string::npos)
      << daemons.standardOutput();
}

}  // namespace
