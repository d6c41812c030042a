// The manager-configured upkeep and the node-change observer, in this
// process against a real qznoxeld and a scripted Vorda.PeerNode class.
#include <gtest/gtest.h>

#include <memory>

#include "e2e/e2e_nodes.h"
#include "hw/svr/rm/HWNodeTableNotify.h"
#include "hw/svr/rm/hw_manager.h"
#include "hw_class_fixture.h"

namespace hw_test {
namespace {

using kelmo_e2e::json;

constexpr const char* kManager = "Vorda.hw_manager";

class ManagerUpkeepTest : public HWClassesFixture {
 protected:
  void SetUp() override {
    const std::string address = kelmo_test::uniqueLoopbackAddress();
    node_ = std::make_unique<kelmo_e2e::Node>("n1", kThisNode, address,
                                              kelmo_e2e::freePortOn({address}));
    scope_ = std::make_unique<kelmo_e2e::RootScope>(node_->root());
    quelt_cu::NodeConfig config = node_->config();
    config.cluster_name = "IWX";
    quelt_cu::writeNodeConfig(config);
    peers_ = std::make_unique<kelmo_e2e::ScriptedManager>(*node_, json::parse(R"({
      "rm_name": "Test.PeerNodes",
      "classes": [{
        "name": "Vorda.PeerNode",
        "persistent": [["NodeNameList", "string_array"], ["NodeIPAddresses", "string_array"],
                       ["ActivePeerDomain", "string"]],
        "resources": [{"NodeNameList": ["n1", "peer1.example"], "NodeIPAddresses": ["10.9.9.1"],
                       "ActivePeerDomain": "ClusterPeerDomain"}]
      }]})"));
    connect();
  }
  void TearDown() override {
    HWClassesFixture::TearDown();
    peers_.reset();
    scope_.reset();
    node_.reset();
  }
  qz_resource_handle_t defineManager(const std::string& type, const std::string& name) {
    Defined made = define(kManager, Attrs().str(kManagerTypeId, type).str(kManagerNameId, name));
    EXPECT_TRUE(made.ok) << made.error.text;
    return made.handle;
  }
  void setFlag(const qz_resource_handle_t& handle, uint32_t value) {
    kelmo_test::RecordingIdResponse answer =
        modify(kManager, handle, Attrs().u32(kManagerConfiguredId, value));
    ASSERT_EQ(answer.ids_.size(), 1u);
    ASSERT_FALSE(answer.ids_[0].failed);
  }
  uint32_t flag(const qz_resource_handle_t& handle) {
    return storedUint32(kManager, handle, kManagerConfiguredId);
  }

  std::unique_ptr<kelmo_e2e::Node> node_;
  std::unique_ptr<kelmo_e2e::RootScope> scope_;
  std::unique_ptr<kelmo_e2e::ScriptedManager> peers_;
};

TEST_F(ManagerUpkeepTest, TheLeaderBringsEveryFlagButTheManagementServersBack) {
  const qz_resource_handle_t peer = defineManager("HMC", "peer1.example");
  const qz_resource_handle_t stranger = defineManager("HMC", "stranger");
  const qz_resource_handle_t server = defineManager("KELMO_MS", "peer1.example");
  EXPECT_EQ(flag(peer), 1u);
  EXPECT_EQ(flag(stranger), 0u);
  EXPECT_EQ(flag(server), 1u);
  setFlag(peer, 0);
  setFlag(stranger, 1);
  setFlag(server, 0);

  // Not the leader: a node change writes its trace points and changes
  // nothing.
  HWNodeTableNotify notify;
  replication_.leader = kOtherNode;
  const uint64_t ids[] = {kOtherNode};
  notify.nodesAdded(ids, 1);
  EXPECT_EQ(flag(peer), 0u);
  EXPECT_EQ(flag(stranger), 1u);

  // The leader: every row but the management server's gets the peer
  // check's answer, on a node change and on a direct pass alike.
  replication_.leader = kThisNode;
  notify.nodesRemoved(ids, 1);
  EXPECT_EQ(flag(peer), 1u);
  EXPECT_EQ(flag(stranger), 0u);
  EXPECT_EQ(flag(server), 0u);
  setFlag(peer, 0);
  set_manager_configured();
  EXPECT_EQ(flag(peer), 1u);
  EXPECT_EQ(flag(server), 0u);
}

TEST_F(ManagerUpkeepTest, AFailedPeerCheckEndsThePassAndLeavesTheRows) {
  const qz_resource_handle_t peer = defineManager("HMC", "peer1.example");
  setFlag(peer, 0);
  peers_->kill();  // Vorda.PeerNode is served by nobody now
  set_manager_configured();
  EXPECT_EQ(flag(peer), 0u);
  // A define while the check fails stores the flag 0.
  EXPECT_EQ(flag(defineManager("HMC", "n1")), 0u);
}

}  // namespace
}  // namespace hw_test
