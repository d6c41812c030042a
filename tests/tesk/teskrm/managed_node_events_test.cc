// The managed-node class's event sessions and callbacks. The callbacks are
// fed events directly for the cases no running manager makes (error events,
// events without the attributes); end to end, the class runs in-process on
// a real qznoxeld with a scripted resource manager serving
// Vorda.ManagementServer and Vorda.NodeHwCtrl on the same node.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/e2e_nodes.h"
#include "managed_node_fixture.h"
#include "quelt/mc/mc.h"
#include "support/child_process.h"
#include "tesk/teskrm/ManagedNode.h"

namespace {

using kelmo_test::TestNode;
using nlohmann::json;
using quelt_cu::OwnedValue;
using namespace std::chrono_literals;

constexpr const char* kServer = "ms.example";

// An event as the client interface hands it over, built in the test: the
// callbacks free it with mc_free_response_1, which refuses a record that is
// not one of its own, so the test keeps ownership.
struct TestEvent {
  TestEvent(uint32_t flags, std::vector<std::pair<std::string, OwnedValue>> values,
            int32_t error_number = 0, const char* node = kServer)
      : values_(std::move(values)) {
    for (auto& [name, value] : values_)
      attributes_.push_back({name.c_str(), value.type(), value.value()});
    event.mc_error = {error_number, error_number ? "error event" : ""};
    event.mc_flags = flags;
    event.mc_class_name = "";
    event.mc_node_name = node;
    event.mc_attrs = attributes_.empty() ? nullptr : attributes_.data();
    event.mc_attr_count = static_cast<uint32_t>(attributes_.size());
  }
  mc_event_2_t event{};

 private:
  std::vector<std::pair<std::string, OwnedValue>> values_;
  std::vector<mc_attribute_t> attributes_;
};

std::pair<std::string, OwnedValue> text(const std::string& name, const std::string& value) {
  return {name, OwnedValue::ofString(value)};
}
std::pair<std::string, OwnedValue> number(const std::string& name, uint32_t value) {
  return {name, OwnedValue::ofUint32(value)};
}

class ManagedNodeEventsTest : public kelmo_test::ManagedNodeFixture {
 protected:
  uint32_t powerStatus(const std::string& host) { return node(host)->getPowerStatus(); }
  std::string mode(const std::string& host) {
    char* raw = node(host)->getMode();
    std::string mode = raw ? raw : "";
    free(raw);
    return mode;
  }
  // The node names this server as its management server.
  void managedBy(const std::string& host, const std::string& server) {
    OwnedValue value = OwnedValue::ofString(server);
    const char* column = "ManagementServer";
    qz_data_type_t type = QZ_CHAR_PTR;
    nodes_->resourceTable()->writeRowByHandle(*node(host)->getResourceHandle(), &column,
                                              &value.value(), &type, 1);
  }
  void power(TestEvent event) {
    ManagedNodeRccp::powerStatusEventCB(nullptr, &event.event, nodes_);
  }
  void configChanged(TestEvent event) {
    ManagedNodeRccp::mgmtSvrCfgChngEvntCB(nullptr, &event.event, nodes_);
  }
};

TEST_F(ManagedNodeEventsTest, PowerEventsNeedHostnameAndPowerStatusAndErrorsOfTheListedNumbers) {
  start();
  addNode({"alpha", 0xa1});
  ASSERT_EQ(powerStatus("alpha"), kNodeStatusUnknown);
  power(TestEvent(0, {text("Hostname", "alpha"), number("PowerStatus", 1)}));
  EXPECT_EQ(powerStatus("alpha"), kNodeStatusUp);
  // One of the two alone changes nothing; names compare exactly.
  power(TestEvent(0, {number("PowerStatus", 0)}));
  power(TestEvent(0, {text("Hostname", "alpha")}));
  power(TestEvent(0, {text("hostname", "alpha"), number("PowerStatus", 0)}));
  EXPECT_EQ(powerStatus("alpha"), kNodeStatusUp);
  power(TestEvent(0, {text("Hostname", "alpha"), number("PowerStatus", 0)}));
  EXPECT_EQ(powerStatus("alpha"), kNodeStatusDown);
  // An error event outside the list changes nothing, even with a Hostname.
  power(TestEvent(0, {text("Hostname", "alpha")}, 0x40003));
  EXPECT_EQ(powerStatus("alpha"), kNodeStatusDown);
  for (int32_t number : {0x40004, 0x4000a, 0x4000b, 0x4000c, 0x40010}) {
    power(TestEvent(0, {text("Hostname", "alpha"), ::number("PowerStatus", 1)}));
    power(TestEvent(0, {text("Hostname", "alpha")}, number));
    EXPECT_EQ(powerStatus("alpha"), kNodeStatusUnknown) << std::hex << number;
  }
  // An unknown host is no failure.
  power(TestEvent(0, {text("Hostname", "nobody"), number("PowerStatus", 1)}));
  EXPECT_NE(trace().find("powerStatusEventCB: Error event - Hostname alpha"), std::string::npos);
}

TEST_F(ManagedNodeEventsTest, ManagementServerUndefinitionPutsTheNodeBackOffAConsole) {
  start();
  for (const char* host : {"alpha", "beta", "gamma"}) {
    addNode({host, 0xa1u + static_cast<uint64_t>(host[0])});
    managedBy(host, kServer);
  }
  // Without 0x20, with an empty Hostname, or with an error other than
  // 0x40002: nothing.
  configChanged(TestEvent(0, {text("Hostname", kServer)}, 0, "alpha"));
  configChanged(TestEvent(0x20, {text("Hostname", "")}, 0, "alpha"));
  configChanged(TestEvent(0x20, {}, 0, "alpha"));
  configChanged(TestEvent(0, {text("Hostname", kServer)}, 0x40003, "alpha"));
  EXPECT_EQ(mode("alpha"), "Managed");
  // Another management server's entry went: not this server's node.
  configChanged(TestEvent(0x20, {text("Hostname", "other.example")}, 0, "alpha"));
  EXPECT_EQ(mode("alpha"), "Managed");
  configChanged(TestEvent(0x20, {text("Hostname", kServer)}, 0, "alpha"));
  EXPECT_EQ(mode("alpha"), "PreManaged");
  configChanged(TestEvent(0, {text("Hostname", kServer)}, 0x40002, "beta"));
  EXPECT_EQ(mode("beta"), "PreManaged");
  EXPECT_EQ(mode("gamma"), "Managed");
  EXPECT_EQ(ManagedNodeRccp::numNodesInDomain.load(), 3u);
}

TEST_F(ManagedNodeEventsTest,
       OnAConsoleTheUndefinitionRemovesTheNodeAndVanishedPartitionsOnlyDown) {
  root_.write("/opt/wendra/bin/lswendra", "");
  start();
  for (const char* host : {"alpha", "beta", "gamma", "delta"}) {
    addNode({host, 0xa1u + static_cast<uint64_t>(host[0])});
    managedBy(host, kServer);
  }
  configChanged(TestEvent(0x20, {text("Hostname", kServer)}, 0, "alpha"));
  EXPECT_EQ(node("alpha"), nullptr);
  // A vanished partition keeps a node whose heartbeat says up.
  nodes_->setHeartbeat("beta", kNodeStatusUp);
  nodes_->setHeartbeat("gamma", kNodeStatusDown);
  for (const char* host : {"beta", "gamma", "delta", "nobody"})
    ManagedNodeRccp::PartitionDeleteCB(nodes_, host);
  EXPECT_NE(node("beta"), nullptr);
  EXPECT_EQ(node("gamma"), nullptr);
  EXPECT_EQ(node("delta"), nullptr);  // status 127
  EXPECT_EQ(ManagedNodeRccp::numNodesInDomain.load(), 1u);
}

TEST_F(ManagedNodeEventsTest, OnAConsoleAPartitionChangeReReportsPowerStatusOfTheNamedHostsOnly) {
  root_.write("/opt/wendra/bin/lswendra", "");
  start();
  const qz_resource_handle_t alpha = addNode({"alpha", 0xa1});
  addNode({"beta", 0xb2});
  for (const char* host : {"alpha", "beta"}) {
    kelmo_test::RecordingValueResponse monitor;
    auto entries = kelmo_test::monitoring({kMNDynPowerStatus});
    node(host)->startMonitoringResourceAttrs(&monitor, entries.data(), 1);
  }
  link_.clear();
  strent* changed = parsestr("alpha,Beta,nobody", ',');  // names compare exactly
  ManagedNodeRccp::PartitionStatusChangeCB(nodes_, changed);
  freestrlst(changed);
  std::vector<kelmo_test::CapturedReport> reports;
  for (auto& report : link_.take())
    if (report.kind == kelmo_test::Kind::kDynamicResourceAttrs)
      reports.push_back(std::move(report));
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_EQ(reports[0].handles.size(), 1u);
  EXPECT_EQ(std::memcmp(&reports[0].handles[0], &alpha, sizeof alpha), 0);
  ASSERT_EQ(reports[0].attributes.size(), 1u);
  EXPECT_EQ(reports[0].attributes[0].first, kMNDynPowerStatus);
}

// ---- End to end ---------------------------------------------------------------

class ManagedNodeEventSessionsTest : public ManagedNodeEventsTest {
 protected:
  void SetUp() override {
    ManagedNodeEventsTest::SetUp();
    root_.write("/etc/hosts", address_ + " " + kServer + "\n127.0.10.1 alpha\n");
    quelt_cu::NodeConfig config;
    config.node_name = kServer;
    config.node_id = kelmo_test::kTestNodeId;
    config.cluster_name = "IW";
    config.address = address_;
    config.port = kelmo_e2e::freePortOn({address_});
    noxel_ = std::make_unique<kelmo_test::NoxelProcess>(root_, config);
  }
  void TearDown() override {
    manager_.reset();
    ManagedNodeEventsTest::TearDown();
  }

  // The scripted manager on this node: the server's own management-server
  // entry and the hardware of alpha.
  void serve() {
    json fixture = json::parse(R"({"rm_name": "Test.EventSource", "classes": [
        {"name": "Vorda.ManagementServer",
         "persistent": [["Hostname", "string"], ["NodeNameList", "string_array"]],
         "dynamic": [["ConfigChanged", "uint32"]],
         "resources": [{"Hostname": "ms.example", "NodeNameList": ["ms.example"]}]},
        {"name": "Vorda.NodeHwCtrl", "persistent": [["Hostname", "string"]],
         "dynamic": [["PowerStatus", "uint32"]],
         "resources": [{"Hostname": "alpha", "PowerStatus": 127}]}]})");
    // PowerStatus goes to 1 and back to 0 every 1.5 s for a while, so that
    // a registration that comes late under load still sees both.
    fixture["script"] = json::array();
    for (int step = 1; step <= 12; ++step)
      fixture["script"].push_back({{"after_ms", 1500 * step},
                                   {"class", "Vorda.NodeHwCtrl"},
                                   {"resource", 0},
                                   {"set", {{"PowerStatus", step % 2}}}});
    const std::string path = root_.path() + "/event_source.json";
    std::ofstream(path) << fixture.dump();
    manager_ = std::make_unique<kelmo_test::ChildProcess>(
        SCRIPTED_RM_PATH, std::vector<std::string>{path},
        std::map<std::string, std::string>{{"QUELT_ROOT", root_.path()}},
        root_.path() + "/event_source." + std::to_string(++runs_));
  }
  kelmo_test::ProgramOutcome qzrsrc(const std::vector<std::string>& args) {
    return kelmo_test::runProgram(QZRSRC_PATH, args, {{"QUELT_ROOT", root_.path()}},
                                  root_.path() + "/qzrsrc." + std::to_string(++runs_));
  }
  size_t count(const std::string& line) {
    const std::string all = trace();
    size_t found = 0;
    for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++found;
    return found;
  }

  std::string address_ = kelmo_test::uniqueLoopbackAddress();
  std::unique_ptr<kelmo_test::NoxelProcess> noxel_;
  std::unique_ptr<kelmo_test::ChildProcess> manager_;
  int runs_ = 0;
};

TEST_F(ManagedNodeEventSessionsTest, EventsReachTheClassAndTheRegistrationsOutliveTheNoxelDaemon) {
  start();
  addNode({kServer, kelmo_test::kTestNodeId});
  addNode({"alpha", 0xa1});
  managedBy(kServer, kServer);
  // Nobody serves the classes yet: a refused registration leaves no session
  // open, and both are made again on their schedules.
  ASSERT_TRUE(kelmo_test::waitFor([&] {
    return count("initializeDistributedNoxelInfo: registration failed") > 1 &&
           count("regLocalNoxelEvent: registration failed") > 1;
  }));
  // Only the registration is made again: the tables were claimed and
  // pushed once.
  EXPECT_EQ(heartbeat_.distinguished_claims, 1);
  EXPECT_FALSE(nodes_->hasMgmtServerRegistration());
  EXPECT_FALSE(nodes_->hasPowerStatusRegistration());
  serve();
  ASSERT_TRUE(kelmo_test::waitFor(
      [&] { return nodes_->hasMgmtServerRegistration() && nodes_->hasPowerStatusRegistration(); },
      20s))
      << manager_->standardError();

  // Power-status events move PowerStatus.
  ASSERT_TRUE(kelmo_test::waitFor([&] { return powerStatus("alpha") == kNodeStatusUp; }, 20s));
  ASSERT_TRUE(kelmo_test::waitFor([&] { return powerStatus("alpha") == kNodeStatusDown; }, 20s));

  // The Noxel daemon goes: both dispatches end with a lost connection, and
  // the registrations come back once it is there again.
  noxel_->kill();
  ASSERT_TRUE(kelmo_test::waitFor([&] {
    return count("NoxelCBThread: mc_dispatch rc 3") > 0 &&
           count("LocalNoxelCBThread: mc_dispatch rc 3") > 0;
  }));
  // The trace line comes just before the session is cleared.
  EXPECT_TRUE(kelmo_test::waitFor([&] { return !nodes_->hasMgmtServerRegistration(); }));
  noxel_->start();
  ASSERT_TRUE(kelmo_test::waitFor(
      [&] { return nodes_->hasMgmtServerRegistration() && nodes_->hasPowerStatusRegistration(); },
      30s))
      << manager_->standardError();
  EXPECT_GE(count("NoxelCBThread: Entered"), 2u);
  EXPECT_GE(heartbeat_.distinguished_claims, 2);  // claimed again after the loss

  // The server's own management-server entry is undefined on its node: off
  // a console the node goes back to PreManaged.
  ASSERT_EQ(mode(kServer), "Managed");
  kelmo_test::ProgramOutcome undefined =
      qzrsrc({"undefine", "Vorda.ManagementServer", "-s", "Hostname==\"ms.example\""});
  ASSERT_EQ(undefined.exit, 0) << undefined.err;
  ASSERT_TRUE(kelmo_test::waitFor([&] { return mode(kServer) == "PreManaged"; }, 20s));
  EXPECT_EQ(mode("alpha"), "Managed");

  // The class goes with its sessions ended and their threads joined: the
  // dispatches end with 4 and add nothing.
  rmcp_->cleanup();
  EXPECT_GE(count("NoxelCBThread: mc_dispatch rc 4"), 1u);
  EXPECT_GE(count("LocalNoxelCBThread: mc_dispatch rc 4"), 1u);
}

}  // namespace
