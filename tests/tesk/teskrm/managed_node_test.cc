// The managed-node class in-process on the real framework and registry:
// construction from stored rows, the resource's reads and reports, the
// lookups and the row operations with their rollback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "managed_node_fixture.h"
#include "quelt/rmf/RMRcp.h"
#include "support/monitor_commands.h"

namespace {

using kelmo_test::Kind;
using kelmo_test::kTestNodeId;
using kelmo_test::RecordingActionResponse;
using kelmo_test::RecordingValueResponse;
using kelmo_test::TestNode;

// An id that differs from kTestNodeId. A node stored under it counts as some other node, and a
// node config written with it gives this server an identity that the rows stored earlier do not
// list.
constexpr uint64_t kOtherId = 0x2222;

class ManagedNodeTest : public kelmo_test::ManagedNodeFixture {
 protected:
  // The base fixture has to be set up before start(), which builds the class over a still empty
  // table. Tests store rows afterwards and call start() again to play a restart over them.
  void SetUp() override {
    ManagedNodeFixture::SetUp();
    start();
  }

  // Asks the class itself for its count through class action 0, so a test can compare it with
  // getRcpCount(). The number is the first element of the structured data in the first output.
  uint32_t numResources() {
    RecordingActionResponse response;
    nodes_->invokeClassAction(&response, 0, nullptr);
    EXPECT_EQ(response.completions, 1);
    // With no output, or one without structured data, the result is 0xffffffff, which no test
    // expects, so the caller's comparison fails and nothing is read through a null pointer.
    if (response.outputs_.empty() || !response.outputs_[0].value().ptr_sd) return ~0u;
    return response.outputs_[0].value().ptr_sd->elements[0].value.val_uint32;
  }
};

TEST_F(ManagedNodeTest, EmptyTableGivesNoNodesAndNoInterfaceRows) {
  EXPECT_EQ(nodes_->getRcpCount(), 0u);
  EXPECT_EQ(ManagedNodeRccp::numNodesInDomain.load(), 0u);
  EXPECT_EQ(numResources(), 0u);
  EXPECT_TRUE(interfaceRows().empty());
  EXPECT_EQ(nodes_->getConnectivityIPAddrs("alpha").value().ptr_array, nullptr);

  // An action number the class does not know gets exactly one error, and the response is still
  // completed once, just as after a successful action.
  RecordingActionResponse unknown;
  nodes_->invokeClassAction(&unknown, 1, nullptr);
  ASSERT_EQ(unknown.errors_.size(), 1u);
  EXPECT_EQ(unknown.errors_[0].error_id, kCommonUnknownAction);
  EXPECT_EQ(unknown.completions, 1);
}

TEST_F(ManagedNodeTest, StoredNodesComeBackWithTheirInterfaceRowsOnce) {
  addNode({"alpha", kTestNodeId, "Managed", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}});
  // An empty address list is a valid node: beta counts as a resource below but adds no interface
  // row.
  addNode({"beta", kOtherId, "Managed", {}});
  addNode({"gamma", 0x3333, "minmanaged", {"10.0.0.9"}});
  ASSERT_EQ(numResources(), 3u);

  start();
  EXPECT_EQ(nodes_->getRcpCount(), 3u);
  EXPECT_EQ(numResources(), 3u);
  // Each entry is name, id in decimal and address, so gamma's 0x3333 reads 13107. Three addresses
  // for alpha, none for beta and one for gamma make four rows.
  const std::vector<std::string> expected = {"alpha " + std::to_string(kTestNodeId) + " 10.0.0.1",
                                             "alpha " + std::to_string(kTestNodeId) + " 10.0.0.2",
                                             "alpha " + std::to_string(kTestNodeId) + " 10.0.0.3",
                                             "gamma 13107 10.0.0.9"};
  EXPECT_EQ(interfaceRows(), expected);
  // The server's own node starts up, every other node unknown; the
  // minimally managed node shows its ping status (no ping program here).
  EXPECT_EQ(node("alpha")->getStatus(), kNodeStatusUp);
  EXPECT_EQ(node("beta")->getStatus(), kNodeStatusUnknown);
  // Only the minimally managed node is put on the ping list. alpha gets its status without it,
  // being the node whose id is kTestNodeId.
  EXPECT_EQ(nodes_->pingList().isHostInList("gamma"), 1);
  EXPECT_EQ(nodes_->pingList().isHostInList("alpha"), 0);
  EXPECT_EQ(node("gamma")->getStatus(), kNodeStatusUnknown);
  EXPECT_EQ(node("beta")->getPowerStatus(), kNodeStatusUnknown);

  // A second restart finds the interface rows stored and adds no copies.
  start();
  EXPECT_EQ(interfaceRows(), expected);
  EXPECT_EQ(numResources(), 3u);
}

// The row is stored outside a domain and stays in the table throughout. What changes between the
// two restarts is the id in the node config, and that alone decides whether the row becomes a
// resource.
TEST_F(ManagedNodeTest, InsideAPeerDomainOnlyThisNodesRowsBecomeResources) {
  addNode({"alpha", 0x11, "Managed", {}});
  writeNodeConfig("domain1");
  start();
  EXPECT_EQ(nodes_->getRcpCount(), 1u);  // NodeIDs holds this node's id
  writeNodeConfig("domain1", kOtherId);
  start();
  EXPECT_EQ(nodes_->getRcpCount(), 0u);
}

// hostExists hands out a reserved node, so the test gives each one back and finally deletes all
// three nodes; a reservation left behind would show there as a count that does not drop.
TEST_F(ManagedNodeTest, LookupsMatchExactlyAndReleaseEveryReservation) {
  // The last field shows up in the answers of isAllowMngReq below: alpha with 1 is answered 2,
  // beta with 0 is answered 1.
  addNode({"alpha", 0x11, "Managed", {}, 1});
  addNode({"beta", 0x22, "Managed", {}, 0});
  addNode({"Mixed", 0, "Managed", {}});
  // Held until the test ends, so the lookups and the deletions below all run under the class lock.
  auto lock = nodes_->lockRccp();

  EXPECT_EQ(node("mixed"), nullptr);  // case counts
  EXPECT_NE(node("Mixed"), nullptr);
  // Mixed is stored with id 0 and still is not found by it: 0 means that a node has no id, so it
  // must not match the nodes that lack one.
  EXPECT_EQ(nodes_->getRcpByUniversalId(0), nullptr);
  // A crafted name is one literal value and selects no other node.
  for (const char* crafted : {"alpha\" || Hostname?=\"*", "x\" || UniversalId!=0 || \"\"=\""})
    EXPECT_EQ(nodes_->getRcpByHostname(crafted), nullptr) << crafted;

  // One lookup by name and id together. Either may find the node: "unknown" with 0x22 finds beta
  // by its id, and "alpha" with 0 finds alpha by its name.
  struct Case {
    const char* host;
    uint64_t id;
    const char* found;  // nullptr: none
    // True when the name and the id belong to different nodes, as "alpha" with beta's 0x22. Then
    // no node is returned, an error is set and the admission answer is 127.
    bool two_nodes;
    // What isAllowMngReq answers for the same pair; 0 goes with a pair that matches no node.
    uint32_t admission;
  } cases[] = {
      {"alpha", 0x22, nullptr, true, 127},  {"unknown", 0x22, "beta", false, 1},
      {"alpha", 0, "alpha", false, 2},      {"alpha", 0x11, "alpha", false, 2},
      {"unknown", 0x99, nullptr, false, 0},
  };
  for (const Case& c : cases) {
    // The error comes back through a plain pointer, and the ErrorPtr made right after the call
    // takes ownership, so it is freed at the end of each round.
    cu_error_t* raw = nullptr;
    ManagedNodeRcp* found = nodes_->hostExists(c.host, c.id, &raw);
    quelt_cu::ErrorPtr err(raw);
    EXPECT_EQ(err != nullptr, c.two_nodes) << c.host;
    if (err) {
      EXPECT_EQ(cu_error_msg_num(err.get()), 33);
    }
    if (c.found) {
      ASSERT_NE(found, nullptr) << c.host;
      // getHostName returns a string the caller must release with free. The temporary unique_ptr
      // does so at the end of the full expression, after std::string has copied the text.
      EXPECT_EQ(
          std::string(
              std::unique_ptr<char, decltype(&std::free)>(found->getHostName(), &std::free).get()),
          c.found);
      // Gives back the reservation that came with the found node; the deletions at the end of the
      // test depend on it.
      found->unreserve();
    } else {
      EXPECT_EQ(found, nullptr) << c.host;
    }
    // err already owns the first error. Clearing raw keeps the second ErrorPtr from taking the
    // same object again if this call sets no error.
    raw = nullptr;
    EXPECT_EQ(nodes_->isAllowMngReq(c.host, c.id, &raw), c.admission) << c.host;
    quelt_cu::ErrorPtr admission_err(raw);
  }

  cu_error_t* raw = nullptr;
  // A null name and an empty one are different cases: null is simply not found and gives 0, while
  // "" is an invalid argument and gives -1 with message 35.
  EXPECT_EQ(nodes_->hostnameExists(nullptr, &raw), 0);
  EXPECT_EQ(nodes_->hostnameExists("", &raw), -1);
  quelt_cu::ErrorPtr empty_name(raw);
  ASSERT_NE(empty_name, nullptr);
  EXPECT_EQ(cu_error_msg_num(empty_name.get()), 35);
  EXPECT_EQ(nodes_->hostnameExists("beta", nullptr), 1);
  EXPECT_EQ(nodes_->universalIdExists(0x22, nullptr), 1);
  // As with the lookup by id, 0 is never reported as existing, even though Mixed is stored with
  // it.
  EXPECT_EQ(nodes_->universalIdExists(0, nullptr), 0);

  // An empty value of array type that takes over the array returned by selectStrMembers, so the
  // array and its strings are released with it.
  quelt_cu::OwnedValue all(QZ_CHAR_PTR_ARRAY, {});
  all.value().ptr_array = nodes_->selectStrMembers("*");
  ASSERT_NE(all.value().ptr_array, nullptr);
  ASSERT_EQ(all.value().ptr_array->element_count, 3u);
  EXPECT_STREQ(all.value().ptr_array->elements[2].ptr_char, "Mixed");
  // An empty selection, one that matches no row and one that names an unknown column all give a
  // null array, so callers need only one check.
  EXPECT_EQ(nodes_->selectStrMembers(""), nullptr);
  EXPECT_EQ(nodes_->selectStrMembers("Hostname==\"none\""), nullptr);
  EXPECT_EQ(nodes_->selectStrMembers("NoSuchColumn==1"), nullptr);

  // Every lookup released what it reserved: each node goes at once.
  for (const char* host : {"alpha", "beta", "Mixed"}) {
    // The count is taken again for each host, because each deletion must lower it by exactly one.
    const uint32_t before = nodes_->getRcpCount();
    node(host)->deleteRcp();
    EXPECT_EQ(nodes_->getRcpCount(), before - 1) << host;
  }
}

TEST_F(ManagedNodeTest, RowsAreRolledBackWhenTheNoxelTableRefusesThem) {
  // A host name the resolver does not know gives no node-table entry, so
  // the add is refused and the row taken out again.
  addNode({"unresolvable", 0x55, "Managed", {"10.0.0.5"}});
  EXPECT_EQ(last_add_result_, -1);
  EXPECT_EQ(last_add_message_, 36);
  EXPECT_EQ(nodes_->getRcpByHostname("unresolvable"), nullptr);
  // Counts the stored rows and not the resources: a row left in the table would come back as a
  // node at the next restart.
  EXPECT_EQ(ScopedRows(nodes_->resourceTable()).count(), 0u);

  // A change to such a name gives the row its former values back.
  addNode({"alpha", 0x11, "Managed", {"10.0.0.1"}});
  ASSERT_EQ(last_add_result_, 0);
  quelt_cu::OwnedValue new_name = quelt_cu::OwnedValue::ofString("unresolvable");
  const char* names[] = {"Hostname"};
  const qz_data_type_t types[] = {QZ_CHAR_PTR};
  cu_error_t* raw = nullptr;
  // The arguments are the old name and id, then the new name and id, then the columns to write.
  // The id stays 0x11, so only the name change can cause the refusal.
  EXPECT_EQ(nodes_->updateResourceData("alpha", 0x11, "unresolvable", 0x11, names,
                                       &new_name.value(), types, 1, &raw),
            -1);
  quelt_cu::ErrorPtr err(raw);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(cu_error_msg_num(err.get()), 36);
  // The node must answer to its old name again and not to the new one, which shows that the
  // resource and its row went back together.
  ASSERT_NE(node("alpha"), nullptr);
  EXPECT_EQ(node("unresolvable"), nullptr);
}

TEST_F(ManagedNodeTest, ChangesReachTheRegistryWithTheNextTableSync) {
  addNode({"alpha", 0x11, "Managed", {}});
  addNode({"beta", 0x22, "Managed", {}});
  // A second view of the registry file: it sees only synced rows.
  auto stored = [&] {
    // Opens the same registry path through a tree of its own, so rows that are still only in the
    // class's cached table are not counted.
    quelt_rmf::RMTree other(kLocalTreePath);
    other.mountTree();
    quelt_rmf::RMCachedTable* table =
        quelt_rmf::RMCreateResourceTable(&other, "/Vorda/ManagedNode/Resources", persResAttrs,
                                         kMNAttributeCount, "ResourceHandle", nullptr, 1);
    // The rows are counted while the table is open; the table is then closed before its tree is
    // unmounted.
    const uint32_t count = ScopedRows(table).count();
    other.closeTable(table);
    other.unmountTree();
    return count;
  };
  // The sync runs at its own time, so the test polls: at most 200 tries with 10 ms pauses, about
  // two seconds, ending as soon as both rows are visible.
  bool synced = false;
  for (int i = 0; i < 200 && !synced; ++i) {
    synced = stored() == 2;
    if (!synced) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(synced);
}

// Walks one node from PreManaged to Managed and takes the reports off link_ after each step, so
// each check sees only what that step caused.
TEST_F(ManagedNodeTest, ResourceReadsStatusesAndChangeReports) {
  addNode({"alpha", 0x11, "PreManaged", {"10.0.0.1"}});
  ManagedNodeRcp* alpha = node("alpha");
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha->getStatus(), kNodeStatusUnknown);
  EXPECT_EQ(alpha->getPowerStatus(), kNodeStatusUnknown);
  EXPECT_EQ(alpha->isMinManagedNode(), 0);

  RecordingValueResponse monitor;
  auto entries = kelmo_test::monitoring(
      {kMNDynStatus, kMNDynChangedAttributes, kMNDynInstallStatus, kMNDynPowerStatus});
  alpha->startMonitoringResourceAttrs(&monitor, entries.data(),
                                      static_cast<uint32_t>(entries.size()));
  // Drops what was sent while the node was added and monitoring began, so that later counts start
  // from zero.
  link_.clear();

  alpha->setHeartbeat(kNodeStatusUp);  // ignored while PreManaged
  EXPECT_EQ(alpha->getStatus(), kNodeStatusUnknown);
  EXPECT_TRUE(link_.take().empty());

  quelt_cu::OwnedValue managed = quelt_cu::OwnedValue::ofString("Managed");
  const char* column = "Mode";
  const qz_data_type_t type = QZ_CHAR_PTR;
  // The new mode is written straight to the stored row, and the resource is then told of it
  // through attrValChngNotification with the same value.
  nodes_->resourceTable()->writeRowByHandle(*alpha->getResourceHandle(), &column, &managed.value(),
                                            &type, 1);
  alpha->attrValChngNotification(managed.value(), kMNMode);
  std::vector<kelmo_test::CapturedReport> reports = link_.take();
  // One mode change gives two reports in this order: first the list of changed attribute names,
  // here only "Mode", then the install status with the new mode as its text.
  ASSERT_EQ(reports.size(), 2u);
  ASSERT_EQ(reports[0].attributes.size(), 1u);
  EXPECT_EQ(reports[0].attributes[0].first, kMNDynChangedAttributes);
  const qz_array_t* changed = reports[0].attributes[0].second.value().ptr_array;
  ASSERT_NE(changed, nullptr);
  ASSERT_EQ(changed->element_count, 1u);
  EXPECT_STREQ(changed->elements[0].ptr_char, "Mode");
  EXPECT_EQ(reports[1].attributes[0].first, kMNDynInstallStatus);
  EXPECT_STREQ(reports[1].attributes[0].second.value().ptr_char, "Managed");

  // The same call that had no effect under PreManaged now takes effect, since the mode is Managed.
  alpha->setHeartbeat(kNodeStatusUp);
  alpha->setHeartbeat(kNodeStatusUp);  // the same value reports nothing more
  // The power status already is unknown, so this call reports nothing either, and the three calls
  // together leave a single report.
  alpha->setPowerStatus(kNodeStatusUnknown);
  reports = link_.take();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].attributes[0].first, kMNDynStatus);
  EXPECT_EQ(reports[0].attributes[0].second.value().val_uint32, kNodeStatusUp);

  // Puts the host on the partition list and changes its power status, which is why a report
  // follows without a call to setPowerStatus.
  alpha->addPartitionEntry();
  reports = link_.take();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].attributes[0].first, kMNDynPowerStatus);
  EXPECT_EQ(nodes_->partitionStatus().getHostStatus("alpha"), 1);

  RecordingValueResponse values;
  // The repeated id is answered twice, and the unknown id 70 gets an error of its own without
  // spoiling the other answers.
  const int32_t ids[] = {kMNHostname, kMNHostname, 70};
  alpha->getAttributeValues(&values, ids, 3);
  ASSERT_EQ(values.values_.size(), 2u);
  EXPECT_STREQ(values.values_[1].value.value().ptr_char, "alpha");
  ASSERT_EQ(values.errors_.size(), 1u);
  EXPECT_EQ(values.errors_[0].id, 70);
}

TEST_F(ManagedNodeTest, OnAConsoleThePartitionListIsBuiltAndReadWhileTheClassIsBuilt) {
  addNode({"alpha", 0x11, "Managed", {}});
  addNode({"beta", 0x22, "Managed", {}});
  auto partition = [&](const char* host, const char* lpar) {
    // These objects own the strings. The raw values below only point at them, so they must live
    // until the row has been written.
    quelt_cu::OwnedValue values[] = {quelt_cu::OwnedValue::ofString(lpar),
                                     quelt_cu::OwnedValue::ofString("M1"),
                                     quelt_cu::OwnedValue::ofString("S2")};
    const char* names[] = {"LParID", "HWModel", "HWSerialNum"};
    const qz_value_t raw[] = {values[0].value(), values[1].value(), values[2].value()};
    const qz_data_type_t types[] = {QZ_CHAR_PTR, QZ_CHAR_PTR, QZ_CHAR_PTR};
    nodes_->resourceTable()->writeRowByHandle(*node(host)->getResourceHandle(), names, raw, types,
                                              3);
  };
  partition("alpha", "3");
  partition("beta", "4");
  // The partition columns alone give no power status; the console's lists are needed too.
  EXPECT_EQ(node("alpha")->getPowerStatus(), kNodeStatusUnknown);  // off a console

  root_.write("/opt/wendra/bin/lswendra", "");
  kelmo_test::installScriptedConsole(root_);
  // Entries have the form LParID*HWModel*HWSerialNum. alpha's 3*M1*S2 is in both of the first two
  // lists and comes out up; beta's 4*M1*S2 is only in the second and comes out down.
  kelmo_test::setConsoleLists(root_, {"3*M1*S2\n", "3*M1*S2\n4*M1*S2\n", "CEC1\n", 0});
  // The console files must be in place before this restart, because the statuses checked next are
  // expected right after the class is built, with no further call.
  start();
  ASSERT_EQ(nodes_->isOnConsole(), 1);
  EXPECT_EQ(node("alpha")->getPowerStatus(), kNodeStatusUp);
  EXPECT_EQ(node("beta")->getPowerStatus(), kNodeStatusDown);
}

// The whole word "minmanaged" must be there in some mix of case, and text after it is allowed:
// "minmanagedNode" matches, "MinManage" is one letter short, and a null mode gives 0.
TEST_F(ManagedNodeTest, ModeMatchesMinManagedAsACaseBlindPrefix) {
  const struct {
    const char* mode;
    int expected;
  } cases[] = {{"MinManaged", 1}, {"MINMANAGED", 1}, {"minmanagedNode", 1},
               {"Managed", 0},    {"MinManage", 0},  {nullptr, 0}};
  for (const auto& c : cases) EXPECT_EQ(isModeMinManaged(c.mode), c.expected) << c.mode;
}

}  // namespace
