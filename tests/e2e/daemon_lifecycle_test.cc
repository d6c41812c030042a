// Daemons as processes under a temporary state root.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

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

// The trace records of the daemon's own component, in file order, without
// their time stamps and thread ids ("point 2", "point 1 0x0", ...).
std::vector<std::string> daemonRecords(const std::string& trace) {
  std::vector<std::string> records;
  std::istringstream lines(trace);
  const std::string marker = "_TKD:Info ";
  for (std::string line; std::getline(lines, line);)
    if (size_t at = line.find(marker); at != std::string::npos)
      records.push_back(line.substr(at + marker.size()));
  return records;
}

size_t positionOf(const std::vector<std::string>& records, const std::string& record) {
  return static_cast<size_t>(std::find(records.begin(), records.end(), record) - records.begin());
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
              "see trace file\n"
              "error code = 0\n");
    // The registry tree was created before the classes.
    EXPECT_TRUE(std::filesystem::exists(root_.at("/var/qz/IW/registry/local_tree")));
    const std::string lines = trace("Vorda.TESKRM");
    // The daemon object's construction: entry and exit, both recorded.
    const auto records = daemonRecords(lines);
    ASSERT_GE(records.size(), 2u) << lines;
    EXPECT_EQ(records[0], "point 2");
    EXPECT_EQ(records[1], "point 3");
    // A product log that cannot be opened is an Errors record, not a stop.
    if (log_fails) {
      EXPECT_NE(lines.find("_TKD:Errors"), std::string::npos) << lines;
      EXPECT_NE(lines.find("2655-047"), std::string::npos) << lines;
      EXPECT_NE(lines.find("KELMO_CLOG_FAIL"), std::string::npos) << lines;
    } else {
      EXPECT_EQ(lines.find("2655-047"), std::string::npos);
    }
    std::filesystem::remove(root_.at("/var/qz/log/trace/Vorda.TESKRM.trace"));
  }
}

// With the classes built so far the daemon comes up, serves, and stops on
// the subsystem controller's stop request.
TEST_F(DaemonProcessTest, NodeManagementDaemonServesAndTearsDownInOrderOnAStop) {
  ChildProcess daemon(TESKRMD_BUILT_CLASSES_PATH, {}, environment(), root_.at("/teskrmd"));
  ASSERT_TRUE(kelmo_test::waitFor(
      [&] {
        const auto records = daemonRecords(trace("Vorda.TESKRM"));
        return positionOf(records, "point 0") < records.size();
      },
      30s))
      << daemon.standardError() << trace("Vorda.TESKRM");
  const std::string started = trace("Vorda.TESKRM");

  // The registry setting was in the environment before the first class
  // opened its tables, and the settings class's tables were opened first.
  const std::string opened = "_RMF:Info table ";
  size_t first = started.find(opened);
  ASSERT_NE(first, std::string::npos) << started;
  EXPECT_EQ(started.substr(first + opened.size()).rfind("/Vorda/TeskCtrl/", 0), 0u) << started;
  EXPECT_NE(started.find("SR_UNCOMMITTED_UPDATES_VISIBLE=1"), std::string::npos);
  EXPECT_EQ(started.find("SR_UNCOMMITTED_UPDATES_VISIBLE=(unset)"), std::string::npos);

  daemon.signal(SIGTERM);
  auto status = daemon.wait(20s);
  ASSERT_TRUE(status.has_value()) << "did not stop";
  EXPECT_EQ(*status, 0) << daemon.standardError();
  EXPECT_EQ(daemon.standardError(), "");
  // The loop, then the connection object's tear-down (6 in, 7 out), then the
  // last record: point 1 with the loop's status.
  const auto records = daemonRecords(trace("Vorda.TESKRM"));
  const size_t loop = positionOf(records, "point 0");
  const size_t connection_in = positionOf(records, "point 6");
  const size_t connection_out = positionOf(records, "point 7");
  ASSERT_LT(connection_out, records.size()) << trace("Vorda.TESKRM");
  EXPECT_LT(loop, connection_in);
  EXPECT_LT(connection_in, connection_out);
  EXPECT_EQ(records.back(), "point 1 0x0");
}

}  // namespace
