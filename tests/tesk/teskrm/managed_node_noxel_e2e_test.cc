// Managed nodes against the real qznoxeld through qzrsrc: the Noxel node
// table holds exactly the eligible nodes through every change, interface
// rows follow the node's id, clients that watch a class before a define hear
// the new resource, dynamic attributes can be read without a watch, and the
// daemon recovers when the Noxel daemon comes back without its tables.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "managed_node_e2e_fixture.h"
#include "quelt/mc/mc.h"

namespace {

using kelmo_test::json;
using kelmo_test::ManagedNodeEndToEnd;
using kelmo_test::Outcome;
using namespace std::chrono_literals;

using Texts = std::vector<std::string>;

class ManagedNodeNoxelEndToEnd : public ManagedNodeEndToEnd {
 protected:
  void set(const std::string& host, std::vector<std::string> attributes) {
    std::vector<std::string> args = {"set", "Vorda.ManagedNode", "-s",
                                     "Hostname==\"" + host + "\""};
    args.insert(args.end(), attributes.begin(), attributes.end());
    Outcome outcome = qzrsrc(args);
    EXPECT_EQ(outcome.exit, 0) << host << ": " << outcome.err;
  }
  void define(std::vector<std::string> attributes) {
    attributes.insert(attributes.begin(), {"define", "Vorda.ManagedNode"});
    Outcome outcome = qzrsrc(attributes);
    ASSERT_EQ(outcome.exit, 0) << outcome.err;
  }
  // A watcher of the class that stops after count events, given time to
  // register before the caller goes on.
  std::unique_ptr<kelmo_test::ChildProcess> watch(const std::string& class_name,
                                                  const std::string& expression,
                                                  const std::string& attribute, int count) {
    auto watcher = std::make_unique<kelmo_test::ChildProcess>(
        QZRSRC_PATH,
        std::vector<std::string>{"--json", "watch", class_name, expression, "-a", attribute,
                                 "--count", std::to_string(count)},
        std::map<std::string, std::string>{{"QUELT_ROOT", root_.path()}},
        root_.path() + "/watch-" + std::to_string(++runs_));
    std::this_thread::sleep_for(1s);
    return watcher;
  }
  // The events a finished watcher printed.
  static std::vector<json> events(const kelmo_test::ChildProcess& watcher) {
    std::vector<json> out;
    std::istringstream lines(watcher.standardOutput());
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
  static bool undefined(const json& event) {
    return (event["flags"].get<uint32_t>() & MC_EVENT_RSRC_UNDEFINED) != 0;
  }
  // How many lines of the text hold the needle.
  static size_t linesWith(const std::string& text, const std::string& needle) {
    size_t count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (line.find(needle) != std::string::npos) ++count;
    return count;
  }
  // Every product log under the root, one after the other.
  std::string productLogs() {
    std::string all;
    const std::filesystem::path folder = root_.at("/var/log/kelmo");
    if (!std::filesystem::exists(folder)) return all;
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
      std::ifstream in(file.path());
      std::stringstream text;
      text << in.rdbuf();
      all += text.str();
    }
    return all;
  }
};

TEST_F(ManagedNodeNoxelEndToEnd, NodeTableHoldsExactlyTheEligibleNodesThroughEveryChange) {
  // Minimally managed with an id: no entry, and its attributes can change.
  define({"Hostname=alpha", "UniversalId=0x101", "Mode=MinManaged"});
  EXPECT_TRUE(noxelEntries().empty());
  set("alpha", {"UserComment=one"});
  EXPECT_TRUE(noxelEntries().empty());
  // Back to managed it enters the table; minimally managed again it leaves.
  set("alpha", {"Mode=Managed"});
  EXPECT_EQ(noxelEntries(), Texts{"257 alpha 127.0.20.1"});
  set("alpha", {"Mode=minmanaged and more"});
  EXPECT_TRUE(noxelEntries().empty());
  set("alpha", {"Mode=Managed"});
  EXPECT_EQ(noxelEntries(), Texts{"257 alpha 127.0.20.1"});

  // A node set to minimally managed and then removed leaves nothing behind.
  define({"Hostname=beta", "UniversalId=0x102", "Mode=Managed"});
  set("beta", {"Mode=MinManaged"});
  ASSERT_EQ(qzrsrc({"undefine", "Vorda.ManagedNode", "-s", "Hostname==\"beta\""}).exit, 0);
  EXPECT_EQ(noxelEntries(), Texts{"257 alpha 127.0.20.1"});

  // A minimally managed node that gets an id stays out.
  define({"Hostname=gamma", "Mode=MinManaged"});
  set("gamma", {"UniversalId=0x103"});
  EXPECT_EQ(noxelEntries(), Texts{"257 alpha 127.0.20.1"});
  set("gamma", {"Mode=Managed"});
  EXPECT_EQ(noxelEntries(), (Texts{"257 alpha 127.0.20.1", "259 gamma 127.0.20.3"}));
  set("gamma", {"UniversalId=0"});
  EXPECT_EQ(noxelEntries(), Texts{"257 alpha 127.0.20.1"});
  ASSERT_EQ(qzrsrc({"undefine", "Vorda.ManagedNode", "-s", "Hostname==\"alpha\""}).exit, 0);
  EXPECT_TRUE(noxelEntries().empty());
}

TEST_F(ManagedNodeNoxelEndToEnd, InterfaceRowsFollowTheIdAndARestartAddsNone) {
  define({"Hostname=alpha", "UniversalId=0x101", "Mode=Managed",
          "ConnectivityIPAddrs=127.101.0.1,127.101.0.2"});
  const Texts rows = {"alpha 257 127.101.0.1", "alpha 257 127.101.0.2"};
  EXPECT_EQ(interfaces(), rows);
  // Going to id 0 keeps the rows; the id back gives one set of them again.
  set("alpha", {"UniversalId=0"});
  EXPECT_EQ(interfaces(), rows);
  set("alpha", {"UniversalId=0x101"});
  EXPECT_EQ(interfaces(), rows);
  set("alpha", {"UniversalId=0"});
  set("alpha", {"UniversalId=0x104"});
  EXPECT_EQ(interfaces(), (Texts{"alpha 260 127.101.0.1", "alpha 260 127.101.0.2"}));

  // A node without an id has no interface rows, after a restart neither.
  define({"Hostname=beta", "ConnectivityIPAddrs=127.101.0.3"});
  EXPECT_EQ(interfaces(), (Texts{"alpha 260 127.101.0.1", "alpha 260 127.101.0.2"}));
  stopManager();
  startManager();
  EXPECT_EQ(interfaces(), (Texts{"alpha 260 127.101.0.1", "alpha 260 127.101.0.2"}));
}

TEST_F(ManagedNodeNoxelEndToEnd, WatchersRegisteredBeforeADefineHearTheNewResource) {
  struct Case {
    std::string class_name;
    std::string expression;
    std::string attribute;
    std::vector<std::string> define;
    std::string selection;
    std::vector<std::vector<std::string>> changes;  // qzrsrc argument lists
  };
  const std::vector<Case> cases = {
      {"Vorda.ManagedNode",
       "ChangedAttributes==\"UserComment\"",
       "Hostname",
       {"Hostname=alpha"},
       "Hostname==\"alpha\"",
       {{"set", "Vorda.ManagedNode", "-s", "Hostname==\"alpha\"", "UserComment=seen"}}},
      {"Vorda.NodeGroup",
       "MemberList==\"alpha\"",
       "Name",
       {"Name=g1"},
       "Name==\"g1\"",
       {{"set", "Vorda.NodeGroup", "-s", "Name==\"g1\"", "MemberList=alpha"}}},
      {"Vorda.MNNetworkInterface",
       "Status==1",
       "IPAddress",
       {"Name=n1", "UniversalId=5", "IPAddress=127.0.30.1"},
       "Name==\"n1\"",
       {{"noxel-status", "ip", "--node", "5", "127.0.30.1=1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.class_name);
    auto watcher = watch(c.class_name, c.expression, c.attribute, 2);
    std::vector<std::string> define = {"define", c.class_name};
    define.insert(define.end(), c.define.begin(), c.define.end());
    Outcome defined = qzrsrc(define);
    ASSERT_EQ(defined.exit, 0) << defined.err;
    for (const auto& change : c.changes) EXPECT_EQ(qzrsrc(change).exit, 0);
    EXPECT_EQ(qzrsrc({"undefine", c.class_name, "-s", c.selection}).exit, 0);
    ASSERT_TRUE(watcher->wait(10s).has_value())
        << "events: " << watcher->standardOutput() << watcher->standardError();
    const std::vector<json> seen = events(*watcher);
    ASSERT_EQ(seen.size(), 2u) << watcher->standardOutput();
    EXPECT_FALSE(undefined(seen[0])) << seen[0].dump();
    EXPECT_TRUE(undefined(seen[1])) << seen[1].dump();
    EXPECT_EQ(seen[0]["handle"], seen[1]["handle"]);
  }
}

TEST_F(ManagedNodeNoxelEndToEnd, DynamicAttributesAreReadWithoutAWatch) {
  define({"Hostname=alpha", "UniversalId=0x101", "Mode=Managed"});
  json shown = qzrsrcJson({"show", "Vorda.ManagedNode", "Status", "PowerStatus", "InstallStatus"});
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["dynamic"]["Status"], 127) << shown.dump();
  EXPECT_EQ(shown[0]["dynamic"]["PowerStatus"], 127);
  EXPECT_EQ(shown[0]["dynamic"]["InstallStatus"], "Managed");
  // Text output gives the meaning beside a coded value.
  Outcome text = qzrsrc({"show", "Vorda.ManagedNode", "Status", "PowerStatus"});
  ASSERT_EQ(text.exit, 0) << text.err;
  EXPECT_NE(text.out.find("Status = 127 (undetermined)"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("PowerStatus = 127 (undetermined)"), std::string::npos) << text.out;
  ASSERT_TRUE(heartbeatSeen("alpha", "0x101"));
  text = qzrsrc({"show", "Vorda.ManagedNode", "Status"});
  EXPECT_NE(text.out.find("Status = 1 (reachable)"), std::string::npos) << text.out;
}

TEST_F(ManagedNodeNoxelEndToEnd, ANoxelDaemonBackWithoutItsTablesIsClaimedAndPushedAgain) {
  // Nothing serves the management-server class here: the event
  // registration stays refused and is made again every 20 s (scaled).
  define({"Hostname=alpha", "UniversalId=0x101", "Mode=Managed"});
  ASSERT_EQ(noxelEntries(), Texts{"257 alpha 127.0.20.1"});
  noxel_.kill();
  std::filesystem::remove(root_.at("/var/qz/noxel/node_tables"));
  noxel_.start();
  EXPECT_TRUE(kelmo_test::waitFor(
      [&] {
        Outcome tables = qzrsrc({"--json", "noxel-tables"});
        return tables.exit == 0 && tables.out.find("\"alpha\"") != std::string::npos;
      },
      20s));
  EXPECT_EQ(noxelEntries(), Texts{"257 alpha 127.0.20.1"});
  set("alpha", {"UserComment=after"});
  EXPECT_EQ(nodeNamed("alpha")["persistent"]["UserComment"], "after");

  // The refusals of the outage are logged once each, however often the
  // registrations are made again.
  const char* retried = "initializeDistributedNoxelInfo: registration failed";
  ASSERT_TRUE(kelmo_test::waitFor(
      [&] { return linesWith(root_.read(kelmo_test::kRmTrace), retried) >= 5; }, 20s));
  const std::string logs = productLogs();
  EXPECT_EQ(linesWith(logs, "regForMgmtSvrConfigChngEvnt"), 1u) << logs;
}

}  // namespace
