// The managed-node class end to end through qzrsrc: define, show, set and
// undefine with every follow-up seen where a user sees it (the class's rows,
// the interface resources, the Noxel daemon's node table), heartbeat
// statuses sent through the Noxel daemon, and a crash of the resource
// manager between a define and its registry sync.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "managed_node_e2e_fixture.h"

namespace {

using kelmo_test::json;
using kelmo_test::Outcome;
using namespace std::chrono_literals;

using kelmo_test::ManagedNodeEndToEnd;

TEST_F(ManagedNodeEndToEnd, EachDefineCheckAnswersItsMessage) {
  ASSERT_EQ(qzrsrc({"define", "Vorda.ManagedNode", "Hostname=alpha", "UniversalId=0x101"}).exit, 0);
  struct Case {
    std::vector<std::string> attributes;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{"Hostname=beta", "Name=beta"}, "2655-001"},
      {{"Hostname=beta", "UserComment=a", "UserComment=b"}, "2655-002"},
      {{"UserComment=a"}, "2655-005"},
      {{"Hostname=alpha"}, "2655-006"},
      {{"Hostname=beta", "UniversalId=0x101"}, "2655-032"},
      {{"Hostname="}, "2655-035"},
      {{"Hostname=be ta"}, "2655-035"},
      {{"AllowManageRequest=2", "Hostname=beta"}, "2655-055"},
      {{"Hostname=beta", "ConsoleSerialSpeed=230401"}, "2655-070"},
      // A managed node whose name does not resolve gets no Noxel entry, so
      // its row is taken out again.
      {{"Hostname=nowhere", "UniversalId=0x555", "Mode=Managed"}, "2655-036"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"define", "Vorda.ManagedNode"};
    args.insert(args.end(), c.attributes.begin(), c.attributes.end());
    Outcome refused = qzrsrc(args);
    EXPECT_EQ(refused.exit, 1) << c.message;
    EXPECT_NE(refused.err.find(c.message), std::string::npos) << c.message << ": " << refused.err;
  }
  EXPECT_EQ(qzrsrcJson({"list", "Vorda.ManagedNode"}).size(), 1u);
}

TEST_F(ManagedNodeEndToEnd, DefineChangeHeartbeatAndUndefineWithEveryFollowUp) {
  json defined = qzrsrcJson({"define", "Vorda.ManagedNode", "Hostname=alpha", "UniversalId=0x101",
                             "Mode=Managed", "ConnectivityIPAddrs=127.101.0.1,127.101.0.2"});
  ASSERT_TRUE(defined["handle"].is_string());
  ASSERT_EQ(qzrsrc({"define", "Vorda.ManagedNode", "Hostname=beta"}).exit, 0);
  json alpha = nodeNamed("alpha");
  EXPECT_EQ(alpha["persistent"]["Name"], "alpha");
  EXPECT_EQ(alpha["persistent"]["Variety"], 1);
  EXPECT_EQ(nodeNamed("beta")["persistent"]["Mode"], "PreManaged");
  EXPECT_EQ(interfaces(), (std::vector<std::string>{"alpha 257 127.101.0.1", "alpha 257 127.101.0.2"}));
  EXPECT_EQ(noxelEntries(), (std::vector<std::string>{"257 alpha 127.101.0.1 127.101.0.2"}));

  // Heartbeats move Status of the managed node.
  EXPECT_TRUE(heartbeatSeen("alpha", "0x101"));

  // A rename, a new id and new addresses reach the rows, the interface
  // resources and the Noxel table.
  Outcome changed =
      qzrsrc({"set", "Vorda.ManagedNode", "-s", "Hostname==\"alpha\"", "Hostname=gamma",
              "UniversalId=0x102", "ConnectivityIPAddrs=127.101.0.2,127.101.0.3"});
  ASSERT_EQ(changed.exit, 0) << changed.err;
  json gamma = nodeNamed("gamma");
  EXPECT_EQ(gamma["persistent"]["Name"], "gamma");
  EXPECT_EQ(gamma["persistent"]["UniversalId"], 0x102);
  EXPECT_TRUE(nodeNamed("alpha").is_null());
  EXPECT_EQ(interfaces(), (std::vector<std::string>{"gamma 258 127.101.0.2", "gamma 258 127.101.0.3"}));
  EXPECT_EQ(noxelEntries(), (std::vector<std::string>{"258 gamma 127.101.0.2 127.101.0.3"}));

  // A refused element is answered with its message; the accepted one is
  // written all the same.
  Outcome partly = qzrsrc({"set", "Vorda.ManagedNode", "-s", "Hostname==\"gamma\"", "Hostname=beta",
                           "UserComment=kept"});
  EXPECT_EQ(partly.exit, 1);
  EXPECT_NE(partly.err.find("2655-006"), std::string::npos) << partly.err;
  EXPECT_EQ(nodeNamed("gamma")["persistent"]["UserComment"], "kept");

  // Losing the Noxel daemon makes every status undetermined; heartbeats
  // move it again once the daemon is back.
  EXPECT_TRUE(heartbeatSeen("gamma", "0x102"));
  noxel_.kill();
  noxel_.start();
  ASSERT_TRUE(kelmo_test::waitFor(
      [&] {
        return qzrsrc({"list", "Vorda.ManagedNode"}).exit == 0 &&
               root_.read(kelmo_test::kRmTrace).find("setHeartbeat: gamma 127") !=
                   std::string::npos;
      },
      20s));
  EXPECT_TRUE(heartbeatSeen("gamma", "0x102"));

  // Undefine takes the row, the interface resources and the Noxel entry.
  Outcome undefined = qzrsrc({"undefine", "Vorda.ManagedNode", "-s", "Hostname==\"gamma\""});
  ASSERT_EQ(undefined.exit, 0) << undefined.err;
  EXPECT_EQ(qzrsrcJson({"list", "Vorda.ManagedNode"}).size(), 1u);
  EXPECT_TRUE(interfaces().empty());
  EXPECT_TRUE(noxelEntries().empty());
}

TEST_F(ManagedNodeEndToEnd, AKilledManagerLosesAtMostTheUnsyncedRowAndKeepsTheSyncedOnes) {
  ASSERT_EQ(qzrsrc({"define", "Vorda.ManagedNode", "Hostname=alpha"}).exit, 0);
  // "TableSync" runs RegSyncDelay (1 s, scaled by 0.01) after the define.
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(qzrsrc({"define", "Vorda.ManagedNode", "Hostname=beta"}).exit, 0);
  kill(manager_->pid(), SIGKILL);
  manager_->wait(10s);
  manager_.reset();
  startManager();
  std::vector<std::string> hosts;
  for (const json& node : nodes()) hosts.push_back(node["persistent"]["Hostname"]);
  std::sort(hosts.begin(), hosts.end());
  ASSERT_FALSE(hosts.empty());
  EXPECT_EQ(hosts[0], "alpha");
  EXPECT_LE(hosts.size(), 2u);
}

}  // namespace
