// The management-server configuration events of managed nodes, end to end:
// the server's classes in-process on its own root with a real qznoxeld that
// serves no Vorda.ManagementServer, and nodes A and B on their own loopback
// addresses, each with its root, its qznoxeld and a scripted
// Vorda.ManagementServer entry naming this server. The class's management
// domain session reaches the nodes through the Noxel node table that the
// class fills from its rows.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "e2e/e2e_nodes.h"
#include "quelt/di/node_table_backend.h"
#include "server_with_nodes_fixture.h"
#include "tesk/teskrm/ManagedNode.h"

namespace {

using kelmo_e2e::json;
using kelmo_e2e::Node;
using kelmo_e2e::ScriptedManager;
using namespace std::chrono_literals;

constexpr const char* kServer = "ms.example";

json managementServerOf(const std::string& node) {
  json fixture = json::parse(R"({"classes": [{"name": "Vorda.ManagementServer",
      "persistent": [["Hostname", "string"], ["ManagerType", "string"],
                     ["NodeNameList", "string_array"]],
      "dynamic": [["ConfigChanged", "uint32"]]}]})");
  fixture["rm_name"] = "Test.MgmtServer" + node;
  fixture["classes"][0]["resources"] =
      json::array({{{"Hostname", kServer}, {"ManagerType", "Kelmo"}, {"NodeNameList", {node}}}});
  return fixture;
}

class ManagedNodeDomainEventsTest : public kelmo_test::ServerWithNodesFixture {
 protected:
  void SetUp() override {
    ServerWithNodesFixture::SetUp();
    // The node table is the server's qznoxeld's, where the domain session
    // finds the nodes.
    quelt_di::installBackend(&quelt_di::linkBackend());
    on_a_ = std::make_unique<ScriptedManager>(*node_a_, managementServerOf("nodeA"));
    on_b_ = std::make_unique<ScriptedManager>(*node_b_, managementServerOf("nodeB"));
  }
  void TearDown() override {
    on_a_.reset();
    on_b_.reset();
    ServerWithNodesFixture::TearDown();
  }

  // The server's classes with nodes A and B managed by this server.
  void begin() {
    start();
    for (auto [host, id, address] : {std::tuple{"nodeA", kelmo_test::kNodeIdA, a_address_},
                                     std::tuple{"nodeB", kelmo_test::kNodeIdB, b_address_}}) {
      addNode({host, id, "Managed", {address}});
      quelt_cu::OwnedValue value = quelt_cu::OwnedValue::ofString(kServer);
      const char* column = "ManagementServer";
      qz_data_type_t type = QZ_CHAR_PTR;
      nodes_->resourceTable()->writeRowByHandle(*node(host)->getResourceHandle(), &column,
                                                &value.value(), &type, 1);
    }
  }

  std::string mode(const std::string& host) {
    ManagedNodeRcp* found = node(host);
    if (!found) return "(none)";
    char* raw = found->getMode();
    std::string mode = raw ? raw : "";
    free(raw);
    return mode;
  }
  size_t count(const std::string& line) {
    const std::string all = trace();
    size_t found = 0;
    for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++found;
    return found;
  }
  // The node's management-server entry goes, as when the node is taken
  // out of this server's management there.
  void undefineEntryOn(Node& node) {
    kelmo_test::ProgramOutcome undefined =
        node.qzrsrc({"undefine", "Vorda.ManagementServer", "-s", "Hostname==\"ms.example\""});
    ASSERT_EQ(undefined.exit, 0) << undefined.err;
  }

  std::unique_ptr<ScriptedManager> on_a_;
  std::unique_ptr<ScriptedManager> on_b_;
};

TEST_F(ManagedNodeDomainEventsTest, OffAConsoleTheNodeGoesBackAndANodeThatReturnsIsHeardAgain) {
  begin();
  // The server's own daemon refuses the registration and the nodes take
  // it: registered, and it stays so.
  ASSERT_TRUE(kelmo_test::waitFor([&] { return nodes_->hasMgmtServerRegistration(); }, 20s));
  const size_t registered = count("initializeDistributedNoxelInfo: Registration Successful");
  std::this_thread::sleep_for(1s);  // five retry periods on this clock
  EXPECT_EQ(count("initializeDistributedNoxelInfo: Registration Successful"), registered);
  EXPECT_EQ(count("NoxelCBThread: mc_dispatch rc"), 0u);

  // Node B's qznoxeld goes: the session leaves it out and its dispatch
  // goes on, so the registration stands with node A.
  node_b_->noxel().kill();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count("NoxelCBThread: mc_dispatch rc"), 0u);
  EXPECT_EQ(count("initializeDistributedNoxelInfo: Registration Successful"), registered);
  EXPECT_TRUE(nodes_->hasMgmtServerRegistration());
  // Node B returns and joins the session again in the background: its
  // events reach the class again.
  auto sessionsFromServer = [&] {
    const std::string text = node_b_->trace("qznoxeld");
    size_t found = 0;
    for (size_t at = text.find("(root@ms.example) at"); at != std::string::npos;
         at = text.find("(root@ms.example) at", at + 1))
      ++found;
    return found;
  };
  const size_t before = sessionsFromServer();
  node_b_->startNoxel();
  if (!kelmo_test::waitFor([&] { return on_b_->routed(); }, 5s)) {
    on_b_->kill();
    on_b_->start();
  }
  ASSERT_TRUE(kelmo_test::waitFor([&] { return sessionsFromServer() > before; }, 20s));
  std::this_thread::sleep_for(300ms);  // the joining node's registration
  undefineEntryOn(*node_b_);
  EXPECT_TRUE(kelmo_test::waitFor([&] { return mode("nodeB") == "PreManaged"; }, 20s))
      << mode("nodeB");
  EXPECT_EQ(mode("nodeA"), "Managed");
  undefineEntryOn(*node_a_);
  EXPECT_TRUE(kelmo_test::waitFor([&] { return mode("nodeA") == "PreManaged"; }, 20s));
  EXPECT_EQ(ManagedNodeRccp::numNodesInDomain.load(), 2u);
}

TEST_F(ManagedNodeDomainEventsTest, OnAConsoleTheNodeWhoseEntryWentIsRemoved) {
  root_.write("/opt/wendra/bin/lswendra", "");
  ASSERT_TRUE(on_a_->traceInDetail());
  begin();
  ASSERT_TRUE(kelmo_test::waitFor([&] { return nodes_->hasMgmtServerRegistration(); }, 20s))
      << trace();
  // The registration stands once one node took it; node A may take it only
  // as it joins the session, and a change made before then is not seen.
  ASSERT_TRUE(kelmo_test::waitFor([&] {
    return on_a_->trace().find("for Vorda.ManagementServer") != std::string::npos;
  }, 20s)) << on_a_->trace();
  undefineEntryOn(*node_a_);
  EXPECT_TRUE(kelmo_test::waitFor([&] { return node("nodeA") == nullptr; }, 20s));
  EXPECT_EQ(mode("nodeB"), "Managed");
  EXPECT_EQ(ManagedNodeRccp::numNodesInDomain.load(), 1u);
}

}  // namespace
