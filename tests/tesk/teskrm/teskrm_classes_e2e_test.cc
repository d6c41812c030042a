// The domain settings and network-interface classes end to end: a real
// qznoxeld, a resource manager process hosting the daemon's classes on the
// real framework, and qzrsrc as the client, all under a temporary root.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quelt/noxel/noxel_fixture.h"
#include "quelt/rmf/RMTable.h"
#include "quelt/rmf/RMTree.h"
#include "support/monitor_commands.h"
#include "tesk/teskrm/ManagedNode.h"
#include "tesk/teskrm/TESKRMRmcp.h"
#include "teskrm_e2e_fixture.h"

namespace {

using kelmo_test::kRmTrace;
using kelmo_test::Outcome;
using kelmo_test::TeskClassesEndToEnd;
using nlohmann::json;
using namespace std::chrono_literals;

TEST_F(TeskClassesEndToEnd, SettingsAreServedCheckedTunedAndKeptAcrossARestart) {
  json first = settings();
  EXPECT_EQ(first.size(), 30u);
  EXPECT_EQ(first["Frequency"], 12);
  EXPECT_EQ(first["Sensitivity"], 8);
  EXPECT_EQ(first["RegSyncDelay"], 1);
  EXPECT_EQ(first["AddUnrecognizedNodes"], 0);
  EXPECT_EQ(first["PowerPollingInterval"], 300);
  EXPECT_EQ(first["RemoteShell"], "/usr/bin/ssh");
  EXPECT_EQ(first["RemoteCopyCmd"], "/usr/bin/scp");
  EXPECT_EQ(first["ClusterTM"], "5512-330");
  EXPECT_EQ(first["TFTPpackage"], "tftp-hpa");
  EXPECT_EQ(first["NetworkInstallProtocol"], "nfs");
  EXPECT_EQ(first["NodeIDs"], json::array({noxel_.config().node_id}));

  Outcome accepted =
      qzrsrc({"set", "Vorda.TeskCtrl", "-s", "", "Frequency=40", "PowerPollingInterval=5"});
  EXPECT_EQ(accepted.exit, 0) << accepted.err;
  json tables = qzrsrcJson({"noxel-tables"});
  EXPECT_EQ(tables["heartbeat"]["frequency"], 40);
  EXPECT_EQ(tables["heartbeat"]["sensitivity"], 8);

  struct Refused {
    const char* assignment;
    const char* message;
  };
  for (const Refused& r :
       {Refused{"Frequency=900", "2655-066"}, Refused{"Sensitivity=1", "2655-067"},
        Refused{"RemoteShell=", "2655-058"}, Refused{"BMCConsoleKeepAlive=2", "2655-085"}}) {
    Outcome refused = qzrsrc({"set", "Vorda.TeskCtrl", "-s", "", r.assignment});
    EXPECT_EQ(refused.exit, 1) << r.assignment;
    EXPECT_NE(refused.err.find(r.message), std::string::npos) << refused.err;
  }
  json changed = settings();
  EXPECT_EQ(changed["Frequency"], 40);
  EXPECT_EQ(changed["Sensitivity"], 8);
  EXPECT_EQ(changed["RemoteShell"], "/usr/bin/ssh");
  EXPECT_EQ(changed["PowerPollingInterval"], 30);

  // A restart keeps the settings; a console marker file now under the root
  // switches the console behaviour on.
  stopManager();
  EXPECT_NE(root_.read(kRmTrace).find("We are not running on the Yoska Ostrel"), std::string::npos);
  root_.write("/opt/wendra/bin/lswendra", "#!/bin/sh\n");
  startManager();
  json restarted = settings();
  EXPECT_EQ(restarted["Frequency"], 40);
  EXPECT_EQ(restarted["PowerPollingInterval"], 30);
  EXPECT_EQ(qzrsrcJson({"noxel-tables"})["heartbeat"]["frequency"], 40);
  EXPECT_NE(root_.read(kRmTrace).find("We are running on the Orlet"), std::string::npos);
}

TEST_F(TeskClassesEndToEnd, InterfaceStatusFromTheNoxelDaemonReachesAWatchingClient) {
  json defined = qzrsrcJson(
      {"define", "Vorda.MNNetworkInterface", "Name=n1", "UniversalId=5", "IPAddress=10.1.0.1"});
  EXPECT_TRUE(defined["handle"].is_string());
  Outcome refused = qzrsrc({"define", "Vorda.MNNetworkInterface", "Name=n2"});
  EXPECT_EQ(refused.exit, 1);
  EXPECT_NE(refused.err.find("2655-005"), std::string::npos) << refused.err;

  kelmo_test::ChildProcess watcher(QZRSRC_PATH,
                                   {"--json", "watch", "Vorda.MNNetworkInterface", "Status==1",
                                    "-a", "Status", "-a", "IPAddress", "--count", "1"},
                                   {{"QUELT_ROOT", root_.path()}}, root_.path() + "/watch");
  // Resend until the watcher's registration is in place (it answers on the first change).
  bool seen = kelmo_test::waitFor(
      [&] {
        qzrsrc({"noxel-status", "ip", "--node", "5", "10.1.0.1=1"});
        qzrsrc({"noxel-status", "ip", "--node", "5", "10.1.0.1=0"});
        return watcher.wait(200ms).has_value();
      },
      20s);
  const std::string rm_trace = root_.read(kRmTrace);
  ASSERT_TRUE(seen) << "watcher: " << watcher.standardError()
                    << "\nmanager: " << manager_->standardError() << "\nmanager trace (end):\n"
                    << rm_trace.substr(rm_trace.size() > 4000 ? rm_trace.size() - 4000 : 0);
  json event = json::parse(watcher.standardOutput());
  EXPECT_EQ(event["class"], "Vorda.MNNetworkInterface");
  EXPECT_EQ(event["attrs"]["IPAddress"], "10.1.0.1");
  EXPECT_EQ(event["attrs"]["Status"], 1) << event.dump();
}

// Managed-node rows as the registry keeps them, written before the manager
// starts: host name, mode and addresses.
struct StoredNode {
  std::string host;
  std::string mode;
  std::vector<std::string> addresses;
};

void storeNodes(const std::vector<StoredNode>& nodes, uint64_t node_id) {
  quelt_rmf::RMTree tree(kLocalTreePath);
  tree.mountTree();
  quelt_rmf::RMCachedTable* table =
      quelt_rmf::RMCreateResourceTable(&tree, "/Vorda/ManagedNode/Resources", persResAttrs,
                                       kMNAttributeCount, "ResourceHandle", nullptr, 1);
  uint64_t serial = 1;
  for (const StoredNode& node : nodes) {
    qz_resource_handle_t handle{1, cu_class_id_1("Vorda.ManagedNode"), node_id, serial, serial};
    quelt_cu::OwnedValue handle_value = quelt_cu::OwnedValue::ofHandle(handle);
    quelt_cu::OwnedValue host = quelt_cu::OwnedValue::ofString(node.host);
    quelt_cu::OwnedValue mode = quelt_cu::OwnedValue::ofString(node.mode);
    quelt_cu::OwnedValue addresses = quelt_cu::OwnedValue::ofStringArray(node.addresses);
    const char* names[] = {"ResourceHandle", "Variety", "Hostname",           "Name",
                           "UniversalId",    "Mode",    "ConnectivityIPAddrs"};
    const qz_value_t values[] = {handle_value.value(),
                                 quelt_cu::OwnedValue::ofUint32(1).value(),
                                 host.value(),
                                 host.value(),
                                 quelt_cu::OwnedValue::ofUint64(0x100 + serial).value(),
                                 mode.value(),
                                 addresses.value()};
    const qz_data_type_t types[] = {QZ_RSRC_HANDLE_PTR, QZ_UINT32,   QZ_CHAR_PTR,      QZ_CHAR_PTR,
                                    QZ_UINT64,          QZ_CHAR_PTR, QZ_CHAR_PTR_ARRAY};
    table->addRow(names, values, types, 7);
    ++serial;
  }
  tree.closeTable(table);
  tree.unmountTree();
}

TEST_F(TeskClassesEndToEnd, PingStatusOfMinimallyManagedNodesAndStoredNodesAcrossARestart) {
  stopManager();
  storeNodes({{"127.0.0.1", "MinManaged", {"127.0.0.1"}},
              {"240.0.0.1", "MinManaged", {}},
              {"127.0.0.3", "Managed", {"127.0.0.3", "10.1.0.3"}}},
             noxel_.config().node_id);
  // Without the ping program every host stays undetermined; once it is in
  // place the next cycles report who answers.
  startManager();
  kelmo_test::ChildProcess watcher(QZRSRC_PATH,
                                   {"--json", "watch", "Vorda.ManagedNode", "Status!=127", "-a",
                                    "Hostname", "-a", "Status", "--count", "2"},
                                   {{"QUELT_ROOT", root_.path()}}, root_.path() + "/watch-ping");
  std::this_thread::sleep_for(500ms);  // the watcher registers
  ASSERT_TRUE(kelmo_test::installSystemPing(root_));
  ASSERT_TRUE(watcher.wait(20s).has_value()) << watcher.standardError();
  std::map<std::string, int> statuses;
  std::istringstream events(watcher.standardOutput());
  for (std::string line; std::getline(events, line);) {
    if (line.empty()) continue;
    json event = json::parse(line);
    statuses[event["attrs"]["Hostname"].get<std::string>()] = event["attrs"]["Status"].get<int>();
  }
  EXPECT_EQ(statuses, (std::map<std::string, int>{{"127.0.0.1", 1}, {"240.0.0.1", 0}}))
      << watcher.standardOutput();

  auto interfaces = [&] {
    std::vector<std::string> rows;
    for (const json& row : qzrsrcJson({"show", "Vorda.MNNetworkInterface", "Name", "IPAddress"}))
      rows.push_back(row["persistent"]["Name"].get<std::string>() + " " +
                     row["persistent"]["IPAddress"].get<std::string>());
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  const std::vector<std::string> rows = {"127.0.0.1 127.0.0.1", "127.0.0.3 10.1.0.3",
                                         "127.0.0.3 127.0.0.3"};
  EXPECT_EQ(interfaces(), rows);
  json count = qzrsrcJson({"action", "Vorda.ManagedNode", "getNumResources"});
  EXPECT_NE(count.dump().find("\"value\":3"), std::string::npos) << count.dump();

  // A restart brings the stored nodes back, with their interface rows once.
  stopManager();
  startManager();
  EXPECT_EQ(qzrsrcJson({"list", "Vorda.ManagedNode"}).size(), 3u);
  EXPECT_EQ(interfaces(), rows);
}

}  // namespace
