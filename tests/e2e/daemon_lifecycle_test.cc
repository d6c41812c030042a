// Daemons as processes under a temporary state root.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "support/child_process.h"
#include "support/temp_root.h"

namespace {

using namespace std::chrono_literals;
using kelmo_test::ChildProcess;

class DaemonProcessTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> environment() const {
    return {{"QUELT_ROOT", root_.path()}, {"QUELT_TIME_SCALE", "0.01"}};
  }
  std::string trace(const std::string& rm_name) const {
    return root_.read("/var/qz/log/trace/" + rm_name + ".trace");
  }
  kelmo_test::TempRoot root_;
};

TEST_F(DaemonProcessTest, ResourceManagerServesAndStopsOnSigterm) {
  ChildProcess rm(MINIMAL_RM_PATH, {}, environment(), root_.at("/minimal_rm"));
  ASSERT_TRUE(kelmo_test::waitFor(
      [&] { return std::filesystem::exists(root_.at("/var/qz/run/Test.MinimalRM.ready")); }));
  // One-second ticks at a time scale of 0.01 come every 10 ms.
  ASSERT_TRUE(kelmo_test::waitFor(
      [&] { return trace("Test.MinimalRM").find("scheduled work served") != std::string::npos; }));
  rm.signal(SIGHUP);
  ASSERT_TRUE(kelmo_test::waitFor(
      [&] { return trace("Test.MinimalRM").find("refresh request served") != std::string::npos; }));
  rm.signal(SIGTERM);
  auto status = rm.wait(10s);
  ASSERT_TRUE(status.has_value()) << "did not stop";
  EXPECT_EQ(*status, 0);
  const std::string lines = trace("Test.MinimalRM");
  EXPECT_NE(lines.find("stop request served"), std::string::npos);
  EXPECT_NE(lines.find("exiting with 0"), std::string::npos);
}

TEST_F(DaemonProcessTest, NodeManagementDaemonReportsTheFirstMissingClass) {
  for (bool log_fails : {false, true}) {
    auto env = environment();
    if (log_fails) env["KELMO_CLOG_FAIL"] = "1";
    ChildProcess daemon(TESKRMD_PATH, {}, env, root_.at("/teskrmd"));
    auto status = daemon.wait(20s);
    ASSERT_TRUE(status.has_value()) << "did not exit";
    EXPECT_NE(*status, 0);
    EXPECT_EQ(daemon.standardError(),
              "Cannot start resource manager Vorda.TESKRM due to exception new NodeGroup, "
              "see trace file"
              "error code = 0\n");
    // The registry tree was created before the classes.
    EXPECT_TRUE(std::filesystem::exists(root_.at("/var/qz/IW/registry/local_tree")));
    const std::string lines = trace("Vorda.TESKRM");
    if (log_fails) {
      EXPECT_NE(lines.find("2655-047"), std::string::npos) << lines;
    } else {
      EXPECT_EQ(lines.find("2655-047"), std::string::npos);
    }
  }
}

}  // namespace
