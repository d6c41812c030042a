// The resource-manager side of the link against a real qznoxeld process.
#include <gtest/gtest.h>

#include "observed_rmcp.h"
#include "quelt/cu/clock.h"
#include "quelt/noxel/noxel_fixture.h"
#include "sent_messages.h"
#include "widget_class.h"

namespace {

using quelt_link::Array;
using quelt_link::Map;
using quelt_link::Value;

// Runs the resource-manager side against a daemon process that the fixture starts, stops and
// starts again. Each test first waits for the connection change, then acts through rmcp_ or
// through a client peer that reaches the widget class by way of the daemon. noxel_ is built from
// root_, so root_ has to stay declared before it. The clock is installed before the connection
// object exists and removed only after that object is gone.
class NoxelProcessTest : public ::testing::Test {
 protected:
  kelmo_test::TempRoot root_;
  kelmo_test::NoxelProcess noxel_{root_};
  quelt_cu::ScaledClock fast_clock_{0.01};
  std::unique_ptr<rmf_link_test::ObservedRmcp> rmcp_;
  widget_test::WidgetRcp* alpha_ = nullptr;

  void SetUp() override {
    quelt_cu::installClock(&fast_clock_);
    // No link set: the connection object takes the one to the local qznoxeld.
    rmcp_ = std::make_unique<rmf_link_test::ObservedRmcp>();
    auto* widgets = new widget_test::WidgetRccp(rmcp_.get());
    alpha_ = widgets->addWidget("alpha");
    // Both calls must return 0; a fatal failure in SetUp keeps the test body from running.
    ASSERT_EQ(rmcp_->start(nullptr), 0);
    ASSERT_EQ(rmcp_->start(nullptr), 0);
  }
  void TearDown() override {
    // Destroying the object runs its cleanup() while the fast clock is still installed. The clock
    // is a fixture member, so it has to be uninstalled before the fixture dies.
    rmcp_.reset();
    quelt_cu::installClock(nullptr);
  }
  // Compares the whole history, not the latest change: {1, 0} no longer matches once a further 1
  // was recorded.
  bool changesAre(std::vector<int> expected) {
    return kelmo_test::waitFor([&] { return rmcp_->changes() == expected; });
  }
};

TEST_F(NoxelProcessTest, ConnectionFollowsTheDaemonAcrossARestart) {
  ASSERT_TRUE(changesAre({quelt_rmf2v::RM_NOXEL_CONNECTED}));
  kelmo_test::LinkPeer client("client", "rmf_link_test");
  Value listed = client.request("Test.Widget", "enumerate", Value(Map{{"selection", Value()}}));
  ASSERT_TRUE(listed.at("error").isNil()) << kelmo_test::errorText(listed.at("error"));
  EXPECT_EQ(listed.at("answers").asArray()[0].at("h").asArray().size(), 1u);

  noxel_.kill();
  ASSERT_TRUE(changesAre({1, 0}));
  // The wait above has already seen the 0, so this send cannot race with the drop.
  EXPECT_NE(rmcp_->sendNoxelMessage(2, 0, nullptr, 0), 0);
  noxel_.start();
  ASSERT_TRUE(changesAre({1, 0, 1}));
  kelmo_test::LinkPeer again("client", "rmf_link_test");
  EXPECT_TRUE(again.request("Test.Widget", "enumerate").at("error").isNil());
}

TEST_F(NoxelProcessTest, StatusRequestIsAnsweredByTheDaemon) {
  ASSERT_TRUE(changesAre({1}));
  // Type 2 asks for the interface statuses; the answer is one type 1 message.
  ASSERT_EQ(rmcp_->sendNoxelMessage(2, 0, nullptr, 0), 0);
  ASSERT_TRUE(kelmo_test::waitFor([&] { return !rmcp_->received().empty(); }));
  auto received = rmcp_->received();
  EXPECT_EQ(received[0].first, 1);
  EXPECT_GE(received[0].second.size(), 16u);  // node id, count, unused
}

TEST_F(NoxelProcessTest, ClientEventRegistrationReachesTheClass) {
  ASSERT_TRUE(changesAre({1}));
  kelmo_test::LinkPeer client("client", "rmf_link_test");
  Value registered = client.request(
      "Test.Widget", "reg_event",
      Value(Map{{"selection", Value()}, {"names", Array{"Name"}}, {"expr", "X!=X@P"}}));
  ASSERT_TRUE(registered.at("error").isNil()) << kelmo_test::errorText(registered.at("error"));
  const uint64_t reg = registered.at("answers").asArray()[0].at("reg").asUint();
  // The widget records an attribute as monitored only after its starting value, X = 5, was
  // answered. Waiting for that makes the 6 pushed below a change from a value already reported.
  ASSERT_TRUE(kelmo_test::waitFor([&] { return !alpha_->monitored().empty(); }));

  alpha_->pushX(6);
  Value event = client.next("event");
  EXPECT_EQ(event.at("reg").asUint(), reg);
  EXPECT_EQ(event.at("node").asString(), "node-under-test");
  EXPECT_EQ(rmf_link_test::stringOf(event.at("vals").asArray()[0].asArray()[1]), "alpha");
}

}  // namespace
