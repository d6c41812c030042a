// The three nodes that the run script starts on 127.0.0.1 to 127.0.0.3: the
// management server n1 hears through its Noxel daemon's heartbeat when node
// n3's daemons stop and when they come back, as a watching client sees it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quelt/noxel/noxel_fixture.h"
#include "support/child_process.h"
#include "support/program_run.h"
#include "support/temp_root.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The fixture runs the three-node script as a child process with its own state directory and acts
// on the nodes only through qzrsrc and, for n3's restart, the daemon programs. The constructor
// starts the script without waiting for it, so a test calls ready() before its first request.
class LocalDomainTest : public ::testing::Test {
 protected:
  LocalDomainTest() {
    script_ = std::make_unique<kelmo_test::ChildProcess>(
        "/bin/bash",
        std::vector<std::string>{RUN_LOCAL_SCRIPT, "--no-build", "--nodes", "3", "--port",
                                 std::to_string(port_), state_.path()},
        std::map<std::string, std::string>{{"KELMO_BUILD_DIR", KELMO_BUILD_DIR},
                                           {"QUELT_TIME_SCALE", "0.05"}},
        state_.path() + "/run-local");
  }
  ~LocalDomainTest() override {
    // The wait happens while the members still exist, so the script has up to 20 s to end before
    // its state directory goes.
    script_->signal(SIGTERM);
    script_->wait(20s);
  }

  std::string rootOf(int node) const { return state_.path() + "/n" + std::to_string(node); }
  kelmo_test::ProgramOutcome qzrsrc(int node, const std::vector<std::string>& args) {
    // The counter, shared with watch(), gives each run its own output files, so a later run does
    // not write over output still to be read.
    return kelmo_test::runProgram(QZRSRC_PATH, args, {{"QUELT_ROOT", rootOf(node)}},
                                  rootOf(node) + "/qzrsrc." + std::to_string(++runs_));
  }
  bool ready() {
    return kelmo_test::waitFor(
        [&] { return script_->standardOutput().find("ready") != std::string::npos; }, 60s);
  }
  // A watch on n1 that ends after its first event.
  std::unique_ptr<kelmo_test::ChildProcess> watch(const std::string& class_name,
                                                  const std::string& expression,
                                                  const std::string& selection) {
    // With a count of 1 the process exits after its event. Waiting for the exit is thus waiting
    // for the event, and the output is then one JSON document.
    return std::make_unique<kelmo_test::ChildProcess>(
        QZRSRC_PATH,
        std::vector<std::string>{"--json", "watch", class_name, expression, "-s", selection, "-a",
                                 "Status", "--count", "1"},
        std::map<std::string, std::string>{{"QUELT_ROOT", rootOf(1)}},
        rootOf(1) + "/watch." + std::to_string(++runs_));
  }
  // Node n3's daemons, started again as the run script starts them.
  void startNode3() {
    // The time scale matches the one given to the script, so n3's clock runs as fast after the
    // restart as before.
    std::map<std::string, std::string> env{{"QUELT_ROOT", rootOf(3)}, {"QUELT_TIME_SCALE", "0.05"}};
    noxel3_ = std::make_unique<kelmo_test::ChildProcess>(QZNOXELD_PATH, std::vector<std::string>{},
                                                         env, rootOf(3) + "/qznoxeld.again");
    // A successful list-classes shows that qznoxeld answers requests again; teskrmd is started
    // only then.
    ASSERT_TRUE(kelmo_test::waitFor([&] { return qzrsrc(3, {"list-classes"}).exit == 0; }, 20s));
    teskrmd3_ = std::make_unique<kelmo_test::ChildProcess>(TESKRMD_PATH, std::vector<std::string>{},
                                                           env, rootOf(3) + "/teskrmd.again");
  }

  // Declared first and so destroyed last, after the child processes whose output files lie inside
  // it.
  kelmo_test::TempRoot state_;
  // The script takes a single port for all nodes, so it has to be free on all three addresses.
  uint16_t port_ = kelmo_test::freePortOn({"127.0.0.1", "127.0.0.2", "127.0.0.3"});
  std::unique_ptr<kelmo_test::ChildProcess> script_;
  std::unique_ptr<kelmo_test::ChildProcess> noxel3_, teskrmd3_;
  int runs_ = 0;
};

TEST_F(LocalDomainTest, ANodeWhoseDaemonsStopGoesDownAndComesBackUp) {
  ASSERT_TRUE(ready()) << script_->standardError();
  // Every node reaches the others as root of its domain.
  EXPECT_EQ(qzrsrc(1, {"--host", "n2", "list-classes"}).exit, 0);
  EXPECT_EQ(qzrsrc(3, {"--host", "n1", "list-classes"}).exit, 0);
  // A short heartbeat: n3 is found down 6 s (clock) after it stops.
  kelmo_test::ProgramOutcome tuned =
      qzrsrc(1, {"set", "Vorda.TeskCtrl", "-s", "", "Frequency=2", "Sensitivity=3"});
  ASSERT_EQ(tuned.exit, 0) << tuned.err;
  // All four watches start before n3 is stopped, so that neither the down nor the up change can
  // come before its watch. At a time scale of 0.05 the 6 s until n3 is found down last about 0.3
  // s.
  auto node_down = watch("Vorda.ManagedNode", "Status==0", "Hostname==\"n3\"");
  auto address_down = watch("Vorda.MNNetworkInterface", "Status==0", "IPAddress==\"127.0.0.3\"");
  auto node_up = watch("Vorda.ManagedNode", "Status==1", "Hostname==\"n3\"");
  auto address_up = watch("Vorda.MNNetworkInterface", "Status==1", "IPAddress==\"127.0.0.3\"");
  std::this_thread::sleep_for(1s);  // the four registrations are in place
  // TESKRM is stopped first, while n3's qznoxeld still runs to take the request.
  EXPECT_EQ(qzrsrc(3, {"control", "stop", "Vorda.TESKRM"}).exit, 0);
  EXPECT_EQ(qzrsrc(3, {"control", "stop", "qznoxel"}).exit, 0);
  // No value means the watch is still running after 20 s. The test then ends here, before
  // json::parse would throw on empty output.
  ASSERT_TRUE(node_down->wait(20s).has_value()) << node_down->standardError();
  EXPECT_EQ(json::parse(node_down->standardOutput())["attrs"]["Status"], 0);
  ASSERT_TRUE(address_down->wait(20s).has_value()) << address_down->standardError();
  EXPECT_EQ(json::parse(address_down->standardOutput())["attrs"]["Status"], 0);

  // The restart waits for both down events. If n3 came back sooner, the server might never find it
  // down and there would be no change to report.
  startNode3();
  ASSERT_TRUE(node_up->wait(20s).has_value()) << node_up->standardError();
  EXPECT_EQ(json::parse(node_up->standardOutput())["attrs"]["Status"], 1);
  ASSERT_TRUE(address_up->wait(20s).has_value()) << address_up->standardError();
  EXPECT_EQ(json::parse(address_up->standardOutput())["attrs"]["Status"], 1);
}

}  // namespace
