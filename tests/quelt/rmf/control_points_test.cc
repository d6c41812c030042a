/*
 * Drives class and resource control points on an RMRmcp whose link only records what it is given.
 * Each test creates an RMRccp with plain new; constructing it registers it with the fixture's
 * rmcp_, which owns it from then on and deletes it in cleanup(). Handles come from the class,
 * resources are built on them, and lookups go back through the class.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <tuple>

#include "quelt/rmf/RMRccp.h"
#include "quelt/rmf/RMRcp.h"
#include "quelt/rmf/RMRmcp.h"
#include "support/recording_link.h"
#include "support/recording_responses.h"
#include "support/temp_root.h"

namespace {

using quelt_rmf2v::RMRccp;
using quelt_rmf2v::RMRcp;

// Counts living instances, so a test can see exactly when the framework deletes a resource. The
// counter is held by reference and must outlive the object.
class CountedRcp : public RMRcp {
 public:
  CountedRcp(const qz_resource_handle_t* handle, RMRccp* rccp, std::atomic<int>& alive)
      : RMRcp(handle, rccp, 1), alive_(alive) {
    alive_++;
  }
  ~CountedRcp() override { alive_--; }

 private:
  std::atomic<int>& alive_;
};

class ControlPointTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so this order matters: the root exists before rmcp_
  // reads its node configuration, and link_record_ outlives the link in rmcp_ that writes to it.
  kelmo_test::TempRoot root_;
  kelmo_test::LinkRecord link_record_;
  quelt_rmf2v::RMRmcp rmcp_{"Test.RM", 1, nullptr, 0, 1};
  void SetUp() override {
    rmcp_.setNoxelLink(std::make_unique<kelmo_test::RecordingLink>(link_record_));
  }
};

TEST_F(ControlPointTest, BindingMakesTheClassFindableAndCleanupDeletesIt) {
  auto* rccp = new RMRccp("Test.Class", 0, &rmcp_);
  EXPECT_EQ(rmcp_.findRccpByName("Test.Class"), rccp);
  EXPECT_EQ(rmcp_.findRccpByName("Test.Other"), nullptr);
  EXPECT_EQ(rmcp_.findRccpByName(nullptr), nullptr);
  rmcp_.cleanup();
  // rccp dangles from here on, so only the lookup by name may be checked.
  EXPECT_EQ(rmcp_.findRccpByName("Test.Class"), nullptr);
}

TEST_F(ControlPointTest, HandlesAreUniqueAndCarryNodeAndClass) {
  auto* rccp = new RMRccp("Test.Class", 0, &rmcp_);
  qz_resource_handle_t handles[50];
  rccp->makeResourceHandles(0, 25, 1, handles);
  // A second batch shows that handles stay unique across calls, not just within one.
  rccp->makeResourceHandles(0, 25, 1, handles + 25);
  std::set<std::tuple<uint64_t, uint64_t>> seen;
  for (const auto& h : handles) {
    EXPECT_EQ(h.header, 1u);
    EXPECT_EQ(h.node_id, rmcp_.getNodeId());
    EXPECT_EQ(h.class_id, handles[0].class_id);
    seen.insert({h.serial, h.stamp});
  }
  // A repeated serial and stamp pair would collapse in the set and leave fewer than 50.
  EXPECT_EQ(seen.size(), 50u);
}

TEST_F(ControlPointTest, ReservedResourceIsDeletedAtItsLastUnreserve) {
  auto* rccp = new RMRccp("Test.Class", 0, &rmcp_);
  std::atomic<int> alive{0};
  qz_resource_handle_t handle;
  rccp->makeResourceHandles(0, 1, 1, &handle);
  auto* rcp = new CountedRcp(&handle, rccp, alive);
  // This lookup takes no reservation; only the two calls below must be matched by unreserve().
  EXPECT_EQ(rccp->findRcpByHandle(handle), rcp);

  RMRcp* first = rccp->findAndReserveRcp(handle);
  RMRcp* second = rccp->findAndReserveRcp(handle);
  ASSERT_EQ(first, rcp);
  ASSERT_EQ(second, rcp);
  // With two reservations held, this only takes the resource out of lookup and count. The object
  // lives on while reservations go from 2 to 1, and the unreserve() that reaches 0 deletes it.
  rcp->deleteRcp();
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(rccp->findAndReserveRcp(handle), nullptr);  // no new reservations
  EXPECT_EQ(rccp->getRcpCount(), 0u);
  first->unreserve();
  EXPECT_EQ(alive, 1);
  second->unreserve();
  EXPECT_EQ(alive, 0);

  qz_resource_handle_t unknown = handle;
  unknown.serial += 1000;
  EXPECT_EQ(rccp->findAndReserveRcp(unknown), nullptr);
}

TEST_F(ControlPointTest, LocksAdmitTheirHolderAgainAndExcludeOthers) {
  auto* rccp = new RMRccp("Test.Class", 0, &rmcp_);
  auto outer = rccp->lockRccp();
  auto inner = rccp->lockRccp();  // the holder may take it again
  std::atomic<bool> other_got_it{false};
  std::thread other([&] {
    auto held = rccp->lockRccp();
    other_got_it = true;
  });
  // A slow thread can't fail this check: the flag is set only once the lock is held, which is
  // impossible until both locks below are released.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(other_got_it);
  // Taken twice, the lock must be released twice, and before join(), or both threads would wait
  // forever.
  inner.unlock();
  outer.unlock();
  other.join();
  EXPECT_TRUE(other_got_it);
}

TEST_F(ControlPointTest, DefaultsAnswerEveryItemAndCompleteOnce) {
  auto* rccp = new RMRccp("Test.Class", 0, &rmcp_);
  std::atomic<int> alive{0};
  qz_resource_handle_t handles[2];
  rccp->makeResourceHandles(0, 2, 1, handles);
  // Only the first handle gets a resource, so validation answers 0 for it and 0x10008 for the
  // second.
  new CountedRcp(&handles[0], rccp, alive);

  kelmo_test::RecordingHandleResponse validate;
  rccp->validateResourceHandles(&validate, handles, 2);
  ASSERT_EQ(validate.errors_.size(), 2u);
  EXPECT_EQ(validate.errors_[0].error_id, 0);
  EXPECT_EQ(validate.errors_[1].error_id, 0x10008);
  EXPECT_EQ(validate.completions, 1);

  kelmo_test::RecordingEnumResponse enumerate;
  rccp->enumerateResources(&enumerate);
  ASSERT_EQ(enumerate.handles_.size(), 1u);
  EXPECT_EQ(enumerate.completions, 1);

  kelmo_test::RecordingActionResponse action;
  rccp->invokeClassAction(&action, 7, nullptr);
  ASSERT_EQ(action.errors_.size(), 1u);
  EXPECT_EQ(action.errors_[0].error_id, 0x1000e);
  EXPECT_EQ(action.completions, 1);

  // The resource counts itself in alive, a local of this test: it must go
  // while alive exists, not later with the fixture.
  rmcp_.cleanup();
  EXPECT_EQ(alive.load(), 0);
}

TEST_F(ControlPointTest, ChangeReportsReachTheLink) {
  auto* rccp = new RMRccp("Test.Class", 0, &rmcp_);
  qz_resource_handle_t handle;
  rccp->makeResourceHandles(0, 1, 1, &handle);
  // On the stack, the resource goes at the end of the test, before the fixture's rmcp_ deletes its
  // class.
  RMRcp rcp(&handle, rccp, 1);
  rm_attribute_value_t value{0, QZ_UINT32, {}};
  value.rm_value.val_uint32 = 1;
  rccp->notifyDynamicClassAttrsModified(&value, 1);
  rcp.notifyPersistentResourceAttrsModified(&value, 1);
  rccp->notifyResourcesUndefined(&handle, 1);
  rccp->notifyResourcesUndefined(&handle, 0);  // nothing to report
  using Kind = quelt_rmf2v::RMChangeReport::Kind;
  // Four calls leave three entries: the one with count 0 adds none.
  EXPECT_EQ(link_record_.changes,
            (std::vector<Kind>{Kind::kDynamicClassAttrs, Kind::kPersistentResourceAttrs,
                               Kind::kResourcesUndefined}));
}

}  // namespace
