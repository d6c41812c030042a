// The Noxel daemon's own services on one node, as a user reaches them: node
// tables written through the di_* calls and read back with qzrsrc, and
// control requests sent with qzrsrc.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/e2e_nodes.h"
#include "quelt/di/di.h"

namespace {

using kelmo_e2e::json;
using kelmo_e2e::Node;
using kelmo_test::ProgramOutcome;
using namespace std::chrono_literals;

// One node-table transaction, freed when it goes.
class Transaction {
 public:
  // Uses EXPECT because a fatal ASSERT returns from its function, which a constructor does not
  // allow. Copying is deleted since two copies would free the same handle.
  explicit Transaction(di_table_op_t kind) { EXPECT_EQ(di_init_table_1(kind, &handle_), DI_RC_OK); }
  ~Transaction() { di_free_table_1(handle_); }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  int node(uint64_t id, const char* host, std::vector<const char*> names,
           std::vector<const char*> addresses) {
    return di_mn_table_entry_1(handle_, id, host, names.data(), static_cast<uint32_t>(names.size()),
                               addresses.data(), static_cast<uint32_t>(addresses.size()));
  }
  int group(const char* name, std::vector<const char*> members) {
    return di_ngn_table_entry_1(handle_, name, members.data(),
                                static_cast<uint32_t>(members.size()));
  }
  // Conflicts with entries already in the table show up in this result, not in that of node(): the
  // clashing address below is accepted as an entry and refused here.
  int commit() { return di_refresh_table_1(handle_); }
  di_table_handle_t handle() const { return handle_; }

 private:
  di_table_handle_t handle_ = nullptr;
};

class NoxelServicesTest : public ::testing::Test {
 protected:
  Node node_{"nodeA", 0xA0A0, "127.0.0.2", kelmo_e2e::freePortOn({"127.0.0.2"})};
};

TEST_F(NoxelServicesTest, NodeTableTransactionsShowInQzrsrcAndOutliveARestart) {
  {
    // Declared before the transactions and so destroyed after them: their handles are freed while
    // the node's root is still in force.
    kelmo_e2e::RootScope on_node(node_.root());
    Transaction whole(DI_TABLE_WHOLE);
    ASSERT_EQ(di_mn_null_table_1(whole.handle()), DI_RC_OK);
    // Entered before n1 but listed after it below, where the nodes stand in order of id: 0x11 is
    // 17 and 0x22 is 34.
    ASSERT_EQ(whole.node(0x22, "n2", {"n2"}, {"127.101.0.2"}), DI_RC_OK);
    ASSERT_EQ(whole.node(0x11, "n1", {"n1", "n1.test"}, {"127.101.0.1", "127.102.0.1"}), DI_RC_OK);
    ASSERT_EQ(whole.commit(), DI_RC_OK);

    Transaction modify(DI_TABLE_MODIFY);
    ASSERT_EQ(modify.node(0x22, "n2", {"n2"}, {"127.101.0.22"}), DI_RC_OK);
    ASSERT_EQ(modify.commit(), DI_RC_OK);

    // Refused as a whole: nothing of it shows.
    Transaction clash(DI_TABLE_ADD);
    ASSERT_EQ(clash.node(0x33, "n3", {"n3"}, {"127.101.0.3"}), DI_RC_OK);
    ASSERT_EQ(clash.node(0x44, "n4", {"n4"}, {"127.102.0.1"}), DI_RC_OK);
    EXPECT_EQ(clash.commit(), DI_RC_DUPLICATE_ADDRESS);

    Transaction groups(DI_TABLE_ADD);
    ASSERT_EQ(groups.group("g1", {"n1", "n2"}), DI_RC_OK);
    ASSERT_EQ(groups.commit(), DI_RC_OK);

    ASSERT_EQ(di_set_dd_1(), DI_RC_OK);
    ASSERT_EQ(di_tune_heartbeat_1(4, 6), DI_RC_OK);
  }

  // Kept for the comparison after the restart. JSON objects compare equal whatever the order of
  // their keys, but the order of nodes, names and addresses counts.
  const json tables = node_.qzrsrcJson({"noxel-tables"});
  EXPECT_EQ(tables, json::parse(R"({
    "managed_nodes": {"nodes": [
      {"id": 17, "host": "n1", "names": ["n1", "n1.test"], "addrs": ["127.101.0.1", "127.102.0.1"]},
      {"id": 34, "host": "n2", "names": ["n2"], "addrs": ["127.101.0.22"]}]},
    "node_groups": {"groups": [{"name": "g1", "members": ["n1", "n2"]}]},
    "heartbeat": {"frequency": 4, "sensitivity": 6},
    "distinguished": {"dd": true}
  })"));

  ProgramOutcome stop = node_.qzrsrc({"control", "stop", "qznoxel"});
  EXPECT_EQ(stop.exit, 0) << stop.err;
  // The old daemon must have exited before the new one starts; equal tables then show that the
  // data outlived the process and was not just held in its memory.
  EXPECT_EQ(node_.noxel().waitExit(10s), 0);
  node_.startNoxel();
  EXPECT_EQ(node_.qzrsrcJson({"noxel-tables"}), tables);
}

TEST_F(NoxelServicesTest, RefreshRequestMakesTheDaemonRereadItsAccessControlFile) {
  const std::string stanzas[] = {
      "# access to the node's classes\nDEFAULT\n  root@LOCALHOST * rw\n",
      "Vorda.ManagementServer\n  none:root * rw  # the management server\n",
      "Vorda.PeerNode\n  any_other * r\n",
  };
  std::string file;
  for (size_t count = 1; count <= 3; ++count) {
    SCOPED_TRACE(count);
    // The file grows by one stanza per pass, so the expected count goes 1, 2, 3. A trace line left
    // by an earlier pass therefore cannot satisfy a later one.
    file += stanzas[count - 1];
    node_.root().write("/var/qz/cfg/qznoxel.acls", file);
    ProgramOutcome refresh = node_.qzrsrc({"control", "refresh", "qznoxel"});
    ASSERT_EQ(refresh.exit, 0) << refresh.err;
    const std::string line = "acl file reread: " + std::to_string(count) + " stanzas";
    // Polls the trace, so the line may also appear some time after the refresh request has
    // returned.
    EXPECT_TRUE(kelmo_test::waitFor([&] {
      return node_.trace("qznoxeld").find(line) != std::string::npos;
    })) << node_.trace("qznoxeld");
  }
}

}  // namespace
