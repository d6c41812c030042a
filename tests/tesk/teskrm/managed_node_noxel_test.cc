// The managed-node class against a real qznoxeld: the node table while
// another writer holds it (3), modifies of nodes it does not hold (20) and
// duplicate addresses (16), and the duplicate-address recovery on a console.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "managed_node_fixture.h"
#include "quelt/noxel/noxel_fixture.h"

namespace {

using kelmo_test::TestNode;

// Another writer's open transaction on the managed-node table.
class TableHolder {
 public:
  // The transaction puts one entry in but is never refreshed, so "holder" appears in none of the
  // tables the cases expect. What matters is only that the handle stays open.
  TableHolder() {
    EXPECT_EQ(di_init_table_1(DI_TABLE_ADD, &handle_), DI_RC_OK);
    const char* names[] = {"holder"};
    const char* addresses[] = {"127.109.9.9"};
    EXPECT_EQ(di_mn_table_entry_1(handle_, 0x999, "holder", names, 1, addresses, 1), DI_RC_OK);
  }
  // Freeing the handle ends the hold, so the lifetime of the object is the span in which other
  // writers are locked out.
  ~TableHolder() { di_free_table_1(handle_); }

 private:
  di_table_handle_t handle_ = nullptr;
};

class ManagedNodeNoxelTest : public kelmo_test::ManagedNodeFixture {
 protected:
  void SetUp() override {
    ManagedNodeFixture::SetUp();
    quelt_di::installBackend(nullptr);
    noxel_ = std::make_unique<kelmo_test::NoxelProcess>(root_);
    // The link of an earlier test's daemon is gone; the first call connects.
    int distinguished = 0;
    // The result is not asserted: the loop stops at the first success and gives up quietly after
    // three tries, leaving a daemon that cannot be reached to show up in the checks of the test
    // itself.
    for (int i = 0; i < 3 && di_get_dd_1(&distinguished) != DI_RC_OK; ++i) {
    }
  }
  // Reverse of SetUp: the base fixture is torn down while the daemon still runs, and the daemon
  // goes last.
  void TearDown() override {
    ManagedNodeFixture::TearDown();
    noxel_.reset();
  }

  // The node ids the Noxel daemon's table holds, with their addresses.
  std::vector<std::string> table() {
    // Starts as null because a failed read is only an EXPECT; the loop below then sees no snapshot
    // and the result is an empty list.
    di_mn_table_t* snapshot = nullptr;
    EXPECT_EQ(di_get_mn_table_1(&snapshot), DI_RC_OK);
    std::vector<std::string> entries;
    for (uint32_t i = 0; snapshot && i < snapshot->count; ++i) {
      std::string entry = snapshot->entries[i].host_name;
      for (uint32_t a = 0; a < snapshot->entries[i].address_count; ++a)
        entry += std::string(" ") + snapshot->entries[i].addresses[a];
      entries.push_back(entry);
    }
    di_free_mn_table_1(snapshot);
    return entries;
  }

  // Writes the column straight into the node's row. The tests follow it with updateNodeNoxelD to
  // bring the change to the daemon, which is how they set up a conflict. The host must exist,
  // since its handle is dereferenced unchecked.
  void setAddresses(const std::string& host, const std::vector<std::string>& addresses) {
    quelt_cu::OwnedValue list = quelt_cu::OwnedValue::ofStringArray(addresses);
    const char* column = "ConnectivityIPAddrs";
    const qz_data_type_t type = QZ_CHAR_PTR_ARRAY;
    nodes_->resourceTable()->writeRowByHandle(*node(host)->getResourceHandle(), &column,
                                              &list.value(), &type, 1);
  }

  // A null array gives an empty list. The texts are copied out while the owned value is still
  // alive.
  std::vector<std::string> addresses(const std::string& host) {
    std::vector<std::string> texts;
    quelt_cu::OwnedValue list = nodes_->getConnectivityIPAddrs(host.c_str());
    if (const qz_array_t* array = list.value().ptr_array)
      for (uint32_t i = 0; i < array->element_count; ++i)
        texts.emplace_back(array->elements[i].ptr_char);
    return texts;
  }

  std::unique_ptr<kelmo_test::NoxelProcess> noxel_;
};

// One daemon and one root serve all the cases, so each pass ends by emptying both the rows and the
// node table. Within a pass the order is start, before, hold, run, release, then the look at the
// table.
TEST_F(ManagedNodeNoxelTest, LockedRefusedAndDuplicateTablesAnswerAsTheirCodesSay) {
  struct Case {
    const char* what;
    std::function<void()> before;  // rows and table the case starts from
    bool held;                     // another writer holds the table
    std::function<int()> run;
    int expected;
    std::vector<std::string> table_after;
  };
  const std::vector<Case> cases = {
      {"a node added while the table stays locked is refused and its row goes",
       [] {},
       true,
       [&] {
         // addNode leaves its outcome in last_add_message_ and last_add_result_; the latter is
         // what this case returns for comparison.
         addNode({"beta", 0x22, "Managed", {"127.100.0.2"}});
         EXPECT_EQ(last_add_message_, 36);
         EXPECT_EQ(node("beta"), nullptr);
         return last_add_result_;
       },
       -1,
       {}},
      {"a push while the table stays locked ends after ten waits without a commit",
       [&] {
         // Added before the holder exists, so alpha is already in the table. Finding it unchanged
         // afterwards shows that the refused push took nothing away.
         addNode({"alpha", 0x11, "Managed", {"127.100.0.1"}});
       },
       true,
       [&] {
         auto lock = nodes_->lockRccp();
         return nodes_->sendAllManagedNodesNoxelDforKelmo();
       },
       DI_RC_LOCKED,
       {"alpha 127.100.0.1"}},
      {"nodes the table does not hold (20) are added by the second pass",
       [&] {
         // Of the four nodes only alpha and beta are eligible: gamma is minimally managed and
         // delta has id 0. Both must still be absent after the push.
         addNode({"alpha", 0x11, "Managed", {"127.100.0.1"}});
         addNode({"beta", 0x22, "Managed", {}});
         addNode({"gamma", 0x33, "MinManaged", {"127.100.0.3"}});
         addNode({"delta", 0, "Managed", {"127.100.0.4"}});
         // Empties the daemon's table behind the manager's back while the rows stay, so the push
         // meets nodes the daemon no longer knows. A failed ASSERT here leaves only this lambda,
         // not the test.
         di_table_handle_t whole = nullptr;
         ASSERT_EQ(di_init_table_1(DI_TABLE_WHOLE, &whole), DI_RC_OK);
         ASSERT_EQ(di_mn_null_table_1(whole), DI_RC_OK);
         ASSERT_EQ(di_refresh_table_1(whole), DI_RC_OK);
         di_free_table_1(whole);
       },
       false,
       [&] {
         auto lock = nodes_->lockRccp();
         return nodes_->sendAllManagedNodesNoxelDforKelmo();
       },
       0,
       {"alpha 127.100.0.1", "beta 127.0.10.2"}},
      {"an address another node holds (16) ends the update with 129 and touches no row",
       [&] {
         addNode({"alpha", 0x11, "Managed", {"127.100.0.1"}});
         addNode({"beta", 0x22, "Managed", {"127.100.0.2"}});
       },
       false,
       [&] {
         setAddresses("alpha", {"127.100.0.1", "127.100.0.2"});
         const int rc = nodes_->updateNodeNoxelD("alpha", 0x11, nullptr, 0x11);
         EXPECT_EQ(ManagedNodeRccp::dupIP(), "127.100.0.2");
         EXPECT_EQ(addresses("beta"), std::vector<std::string>{"127.100.0.2"});
         return rc;
       },
       kNoxelDuplicateAddress,
       {"alpha 127.100.0.1", "beta 127.100.0.2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start();
    c.before();
    {
      // Created after the case's preparation, which has to write to the table itself, and
      // destroyed at the end of this block so that the table can be read and emptied below.
      std::unique_ptr<TableHolder> holder;
      if (c.held) holder = std::make_unique<TableHolder>();
      EXPECT_EQ(c.run(), c.expected);
    }
    if (c.held) {
      EXPECT_NE(trace().find("Unable to acquire lock on Noxel dapi table even after multiple"),
                std::string::npos);
    }
    EXPECT_EQ(table(), c.table_after);
    // The next case starts from an empty class and table.
    rmcp_.reset();
    // With the manager gone, the rows are removed through a tree mounted here. The table is closed
    // before the tree is unmounted.
    quelt_rmf::RMTree tree(kLocalTreePath);
    tree.mountTree();
    quelt_rmf::RMCachedTable* rows =
        quelt_rmf::RMCreateResourceTable(&tree, "/Vorda/ManagedNode/Resources", persResAttrs,
                                         kMNAttributeCount, "ResourceHandle", nullptr, 1);
    rows->deleteRows(nullptr);
    tree.closeTable(rows);
    tree.unmountTree();
    // Deleting rows does not reach the daemon, which outlives the manager, so its table is
    // replaced by an empty one separately.
    di_table_handle_t whole = nullptr;
    ASSERT_EQ(di_init_table_1(DI_TABLE_WHOLE, &whole), DI_RC_OK);
    ASSERT_EQ(di_mn_null_table_1(whole), DI_RC_OK);
    ASSERT_EQ(di_refresh_table_1(whole), DI_RC_OK);
    di_free_table_1(whole);
  }
}

TEST_F(ManagedNodeNoxelTest, OnAConsoleTheNodeHoldingTheDuplicateAddressGivesItUp) {
  // Has to exist before start(); the assertion on isOnConsole confirms that the class took notice
  // of it.
  root_.write("/opt/wendra/bin/lswendra", "");
  start();
  ASSERT_EQ(nodes_->isOnConsole(), 1);
  addNode({"alpha", 0x11, "Managed", {"127.100.0.1"}, 0, "image-1"});
  addNode({"beta", 0x22, "Managed", {"127.100.0.2"}});
  addNode({"gamma", 0x33, "Managed", {"127.100.0.5", "127.100.0.6", "127.100.0.7"}});
  auto lock = nodes_->lockRccp();

  // The only address of beta: beta goes and the modify is tried again.
  setAddresses("alpha", {"127.100.0.1", "127.100.0.2"});
  EXPECT_EQ(nodes_->updateNodeNoxelD("alpha", 0x11, nullptr, 0x11), 0);
  EXPECT_EQ(node("beta"), nullptr);
  // One of gamma's three: gamma keeps the other two, in their order.
  setAddresses("alpha", {"127.100.0.1", "127.100.0.2", "127.100.0.6"});
  EXPECT_EQ(nodes_->updateNodeNoxelD("alpha", 0x11, nullptr, 0x11), 0);
  EXPECT_EQ(addresses("gamma"), (std::vector<std::string>{"127.100.0.5", "127.100.0.7"}));
  EXPECT_EQ(table(), (std::vector<std::string>{"alpha 127.100.0.1 127.100.0.2 127.100.0.6",
                                               "gamma 127.100.0.5 127.100.0.7"}));
}

TEST_F(ManagedNodeNoxelTest, ARemovalWhoseNoxelDeleteFailsLeavesTheNodeWhole) {
  start();
  const qz_resource_handle_t handle = addNode({"alpha", 0x11, "Managed", {"127.100.0.1"}});
  ASSERT_EQ(last_add_result_, 0);
  // The interface row and the ping list entry give the node something to lose in each place that
  // stillWhole looks at.
  interfaces_->createResource("alpha", 0x11, "127.100.0.1");
  nodes_->pingList().addHost("alpha");
  const uint32_t count = ManagedNodeRccp::numNodesInDomain;
  // From here on the delete in the node table cannot succeed, which makes each of the three
  // removal routes below fail.
  noxel_->kill();
  // Run after every route, so a removal that cleared one place before noticing the failure would
  // be caught. The 17 in the interface row is the id 0x11 in decimal.
  auto stillWhole = [&] {
    EXPECT_EQ(ScopedRows(nodes_->resourceTable()).count(), 1u);
    EXPECT_NE(nodes_->findRcpByHandle(handle), nullptr);
    EXPECT_EQ(ManagedNodeRccp::numNodesInDomain, count);
    EXPECT_EQ(interfaceRows(), std::vector<std::string>{"alpha 17 127.100.0.1"});
    EXPECT_TRUE(nodes_->pingList().isHostInList("alpha"));
  };
  {
    // removeResourceData is called with the lock held; the block releases it before removeResource
    // and undefineResources, which are called without it.
    auto lock = nodes_->lockRccp();
    cu_error_t* raw = nullptr;
    EXPECT_EQ(nodes_->removeResourceData(handle, 0, &raw), -1);
    // Takes ownership of the raw error before the assertions, so it is released even if one of
    // them returns early.
    quelt_cu::ErrorPtr err(raw);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(cu_error_msg_num(err.get()), 36);
  }
  stillWhole();
  // Nothing is returned to check here, so the unchanged state is the only evidence of the failure.
  nodes_->removeResource(handle, 0);
  stillWhole();
  kelmo_test::RecordingUndefineResponse undefined;
  // One handle must give one answer carrying the error, and the response must still be completed
  // exactly once although the removal failed.
  nodes_->undefineResources(&undefined, nullptr, &handle, 1);
  ASSERT_EQ(undefined.answers_.size(), 1u);
  EXPECT_EQ(undefined.answers_[0].error.msg_num, 36);
  EXPECT_EQ(undefined.completions, 1);
  stillWhole();
}

}  // namespace
