// The network-interface class on a real registry under a temporary root:
// define checks, undefine, enumerate and validate; rows kept in step with a
// node by updateResources; heartbeat statuses from the connection object;
// the resource's attribute operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "class_fixture.h"
#include "quelt/rmf/RMRcp.h"
#include "quelt/rmf/selection.h"
#include "tesk/teskrm/MNNetworkInterface.h"
#include "tesk/teskrm/NoxelMessages.h"

namespace {

using kelmo_test::errorIds;
using kelmo_test::Kind;
using kelmo_test::RecordingIdResponse;
using kelmo_test::RecordingValueResponse;
using kelmo_test::stringAttr;
using kelmo_test::uint32Attr;
using kelmo_test::uint64Attr;

// The three columns that identify an interface row for these tests. Handles are left out, so
// expected rows can be written down as plain values and duplicates compare equal.
struct Row {
  std::string name;
  uint64_t id;
  std::string address;
  bool operator==(const Row&) const = default;
  // Orders by name, then id, then address, the same fields that equality uses, so two sorted lists
  // of the same rows compare equal element by element.
  bool operator<(const Row& o) const {
    return std::tie(name, id, address) < std::tie(o.name, o.id, o.address);
  }
};

// Lets gtest print the rows in a failed comparison; it finds this operator because it is in the
// same namespace as Row.
std::ostream& operator<<(std::ostream& out, const Row& row) {
  return out << "{" << row.name << ", " << row.id << ", " << row.address << "}";
}

// A string-array value for updateResources.
class AddressList {
 public:
  explicit AddressList(const std::vector<std::string>& addresses)
      : value_(quelt_cu::OwnedValue::ofStringArray(addresses)) {}
  // The pointer stays valid only as long as this object lives, so the list must outlast the call
  // that receives it.
  const qz_value_t* get() const { return &value_.value(); }

 private:
  quelt_cu::OwnedValue value_;
};

// A type 1 message: header, entries, then the address texts.
std::vector<unsigned char> ipStatusMessage(
    const std::vector<std::pair<std::string, uint32_t>>& entries) {
  // Header and entries are laid out first and filled with zeros; the address texts are appended
  // behind them, so the start of the texts is known before any is written.
  std::vector<unsigned char> message(kIpStatusHeaderSize + kIpStatusEntrySize * entries.size());
  // Writes the value with its lowest byte first, whatever the host's byte order: 0x01020304
  // becomes 04 03 02 01. It indexes the vector anew on each call, so it stays valid after the
  // vector has grown.
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) message[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  put32(8, static_cast<uint32_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    put32(kIpStatusHeaderSize + kIpStatusEntrySize * i, entries[i].second);
    put32(kIpStatusHeaderSize + kIpStatusEntrySize * i + 4, static_cast<uint32_t>(message.size()));
    message.insert(message.end(), entries[i].first.begin(), entries[i].first.end());
    // The entry holds no length, so the zero byte marks where the address ends.
    message.push_back('\0');
  }
  return message;
}

// Runs the interface class on a registry that outlives start(), so rows can be checked across a
// restart. The helpers read stored rows through the class's own enumeration, and pushed reports
// are taken from link_.
class InterfaceTest : public kelmo_test::ClassFixture {
 protected:
  void SetUp() override {
    ClassFixture::SetUp();
    start();
  }

  // Also serves as the restart in tests: the daemon and the class are made again and interfaces_
  // is replaced, so resources have to be looked up again afterwards.
  void start() {
    startDaemon();
    interfaces_ = createClass<MNNetworkInterfaceRccp>("Vorda.MNNetworkInterface");
    ASSERT_NE(interfaces_, nullptr);
  }

  // Without a selection this lists every row, with one only the matches. It also checks on each
  // use that an enumeration completes exactly once.
  std::vector<qz_resource_handle_t> handles(const char* selection = nullptr) {
    kelmo_test::RecordingEnumResponse response;
    if (selection)
      interfaces_->enumerateSelectResources(&response, selection);
    else
      interfaces_->enumerateResources(&response);
    EXPECT_EQ(response.completions, 1);
    return response.handles_;
  }

  // Gives null for a handle without a resource, since dynamic_cast passes null through; tests that
  // are not sure of the handle check for it.
  MNNetworkInterfaceRcp* rcp(const qz_resource_handle_t& handle) {
    return dynamic_cast<MNNetworkInterfaceRcp*>(interfaces_->findRcpByHandle(handle));
  }

  // The stored rows, sorted.
  std::vector<Row> rows() {
    std::vector<Row> all;
    for (const qz_resource_handle_t& handle : handles()) {
      ColumnValues columns({"Name", "UniversalId", "IPAddress"});
      columns.readByHandle(interfaces_->resourceTable(), handle);
      // The texts are copied into the Row here, because the column values go away at the end of
      // each round.
      all.push_back(
          {columns.value(0).ptr_char, columns.value(1).val_uint64, columns.value(2).ptr_char});
    }
    // Sorted so that tests do not depend on the order in which rows are enumerated.
    std::sort(all.begin(), all.end());
    return all;
  }

  // The handle of the one row with that name and address.
  qz_resource_handle_t handleOf(const std::string& name, const std::string& address) {
    // Both texts are quoted by the library, so a name that itself contains quotes is still matched
    // as one literal value.
    const std::string selection = quelt_rmf::formatSelection(
        "Name==%s && IPAddress==%s", quelt_rmf::quoteSelectionString(name).c_str(),
        quelt_rmf::quoteSelectionString(address).c_str());
    const auto found = handles(selection.c_str());
    EXPECT_EQ(found.size(), 1u) << name << " " << address;
    // After a failed count the test goes on with an all-zero handle, as EXPECT does not stop it,
    // and nothing is read from an empty list.
    return found.empty() ? qz_resource_handle_t{} : found[0];
  }

  uint32_t statusOf(const std::string& name, const std::string& address) {
    MNNetworkInterfaceRcp* resource = rcp(handleOf(name, address));
    // 0xffffffff stands for no resource; no test expects it as a status, so a missing row shows up
    // as a failed comparison.
    return resource ? resource->getStatus() : 0xffffffffu;
  }

  // Passes the values on as they are, faulty ones included, and checks that the request gets
  // exactly one answer, which is either a handle or an error.
  kelmo_test::RecordingDefineResponse define(const std::vector<rm_attribute_value_t>& values) {
    kelmo_test::RecordingDefineResponse response;
    interfaces_->defineResource(&response, nullptr, values.data(),
                                static_cast<uint32_t>(values.size()));
    EXPECT_EQ(response.answers, 1);
    return response;
  }

  // After this, changes of the resource's Status arrive on link_, where pushedStatuses() finds
  // them. The current value is answered to the local response and is not of interest here.
  void monitorStatus(const qz_resource_handle_t& handle) {
    RecordingValueResponse response;
    const auto entries = kelmo_test::monitoring({kIfaceStatus});
    rcp(handle)->startMonitoringResourceAttrs(&response, entries.data(), 1);
  }

  // The Status values pushed, in order.
  std::vector<uint32_t> pushedStatuses() {
    // take() empties link_, so each call returns only what was pushed since the last one. Reports
    // of other kinds and other attributes are dropped along the way.
    std::vector<uint32_t> statuses;
    for (const auto& report : link_.take())
      if (report.kind == Kind::kDynamicResourceAttrs)
        for (const auto& [id, value] : report.attributes)
          if (id == kIfaceStatus) statuses.push_back(value.value().val_uint32);
    return statuses;
  }

  // Points at the class made by the latest start() and is not deleted here.
  MNNetworkInterfaceRccp* interfaces_ = nullptr;
};

// ---- Define, undefine, enumerate, validate -----------------------------------

TEST_F(InterfaceTest, DefineChecksAnswerTheFirstFaultAndCreateNothing) {
  struct Case {
    const char* what;
    std::vector<rm_attribute_value_t> values;
    // The exact error code expected; the message number and text are compared only where the case
    // gives them.
    int32_t error_id;
    int32_t msg_num;  // 0: a common error
    // A piece of text the message must contain, usually the quoted attribute name, or null to skip
    // the check.
    const char* named;
  };
  const char* name = "n1.example";
  const char* address = "10.0.0.1";
  // The cases also fix which fault wins. An empty request names "Name", so that is looked for
  // before "IPAddress". "Variety given" and "Name twice" lack an address as well, yet they are
  // answered for the faulty attribute, so the given attributes are checked before missing ones are
  // sought.
  const std::vector<Case> cases = {
      {"only Name", {stringAttr(kIfaceName, name)}, 0x18006, 5, "\"IPAddress\""},
      {"nothing", {}, 0x18006, 5, "\"Name\""},
      {"ResourceHandle given",
       {stringAttr(kIfaceName, name),
        stringAttr(kIfaceIPAddress, address),
        {kIfaceResourceHandle, QZ_RSRC_HANDLE_PTR, {}}},
       0x10006,
       1,
       "\"ResourceHandle\""},
      {"Variety given",
       {uint32Attr(kIfaceVariety, 1), stringAttr(kIfaceName, name)},
       0x10006,
       1,
       "\"Variety\""},
      {"UniversalId as a string",
       {stringAttr(kIfaceName, name), stringAttr(kIfaceUniversalId, "5"),
        stringAttr(kIfaceIPAddress, address)},
       0x10014,
       0,
       nullptr},
      {"unknown id", {stringAttr(kIfaceName, name), uint32Attr(6, 1)}, 0x10006, 0, nullptr},
      {"Name twice",
       {stringAttr(kIfaceName, name), stringAttr(kIfaceName, name)},
       0x18004,
       2,
       "Attribute Name appears"},
  };
  for (const Case& c : cases) {
    auto response = define(c.values);
    EXPECT_TRUE(response.handles_.empty()) << c.what;
    EXPECT_EQ(response.error.error_id, c.error_id) << c.what;
    if (c.msg_num) {
      EXPECT_EQ(response.error.msg_num, c.msg_num) << c.what;
    }
    if (c.named) {
      EXPECT_NE(response.error.text.find(c.named), std::string::npos) << c.what;
    }
  }
  // No refused request may leave a row or a resource behind, so both are checked after all cases
  // have run.
  EXPECT_TRUE(handles().empty());
  EXPECT_EQ(interfaces_->getRcpCount(), 0u);
}

TEST_F(InterfaceTest, DefineStoresTheRowWithThisNodesIdUnlessGivenAndAllowsDuplicates) {
  RecordingValueResponse monitored;
  const auto entries = kelmo_test::monitoring({kResourceDefinedId});
  interfaces_->startMonitoringClassAttrs(&monitored, entries.data(), 1);
  // Clears what starting to monitor may have sent, so the count of class reports below covers only
  // the two definitions.
  link_.clear();

  const std::vector<rm_attribute_value_t> values = {stringAttr(kIfaceName, "n1"),
                                                    uint64Attr(kIfaceUniversalId, 9),
                                                    stringAttr(kIfaceIPAddress, "10.0.0.1")};
  // The same values are sent twice on purpose: nothing has to be unique, so each request gets its
  // own row, its own handle and its own ResourceDefined report.
  auto first = define(values);
  auto second = define(values);
  ASSERT_EQ(first.handles_.size(), 1u);
  ASSERT_EQ(second.handles_.size(), 1u);
  EXPECT_FALSE(cu_handle_equal(&first.handles_[0], &second.handles_[0]));
  EXPECT_EQ(rows(), (std::vector<Row>{{"n1", 9, "10.0.0.1"}, {"n1", 9, "10.0.0.1"}}));
  EXPECT_EQ(rcp(first.handles_[0])->getStatus(), kIfaceStatusUnknown);
  const auto reports = link_.take();
  EXPECT_EQ(std::count_if(reports.begin(), reports.end(),
                          [](const auto& r) { return r.kind == Kind::kDynamicClassAttrs; }),
            2);

  // The request gave no NodeIDs, so the stored array holds a single entry, the id of this node.
  ColumnValues node_ids({"NodeIDs"});
  node_ids.readByHandle(interfaces_->resourceTable(), first.handles_[0]);
  ASSERT_EQ(node_ids.value(0).ptr_array->element_count, 1u);
  EXPECT_EQ(node_ids.value(0).ptr_array->elements[0].val_uint64, kelmo_test::kTestNodeId);

  // own_ids owns the array and with_ids only refers to it, so own_ids has to stay alive until the
  // define call is over. The two given ids are stored in place of the default.
  quelt_cu::OwnedValue own_ids = quelt_cu::OwnedValue::ofUint64Array({1, 2});
  rm_attribute_value_t with_ids{kIfaceNodeIDs, QZ_UINT64_ARRAY, own_ids.value()};
  auto third =
      define({stringAttr(kIfaceName, "n2"), stringAttr(kIfaceIPAddress, "10.0.0.2"), with_ids});
  ASSERT_EQ(third.handles_.size(), 1u);
  ColumnValues given({"NodeIDs"});
  given.readByHandle(interfaces_->resourceTable(), third.handles_[0]);
  EXPECT_EQ(given.value(0).ptr_array->element_count, 2u);
}

TEST_F(InterfaceTest, AFailureAfterTheRowWasAddedLeavesNoOrphanRow) {
  RecordingValueResponse monitored;
  const auto entries = kelmo_test::monitoring({kResourceDefinedId});
  // Monitoring makes define send a report once the row is stored. That report is the step made to
  // fail below, so the failure comes late, when there is already something to take back.
  interfaces_->startMonitoringClassAttrs(&monitored, entries.data(), 1);
  link_.fail_on = Kind::kDynamicClassAttrs;  // the ResourceDefined report fails

  auto response = define({stringAttr(kIfaceName, "n1"), stringAttr(kIfaceIPAddress, "10.0.0.1")});
  EXPECT_TRUE(response.handles_.empty());
  EXPECT_NE(response.error.error_id, 0);
  EXPECT_TRUE(handles().empty());
  EXPECT_EQ(interfaces_->getRcpCount(), 0u);

  // Reports work again from here, and the restart reads the stored table afresh. A row that had
  // only been dropped from memory would reappear now.
  link_.fail_on.reset();
  start();
  EXPECT_TRUE(handles().empty());
}

TEST_F(InterfaceTest, UndefineValidateAndEnumerateAnswerEveryHandleAndCompleteOnce) {
  interfaces_->createResource("n1", 1, "10.0.0.1");
  interfaces_->createResource("n2", 2, "10.0.0.2");
  const qz_resource_handle_t kept = handleOf("n2", "10.0.0.2");
  const qz_resource_handle_t gone = handleOf("n1", "10.0.0.1");
  // A copy of a real handle with only its serial moved, so it is well formed but belongs to no
  // resource.
  qz_resource_handle_t unknown = gone;
  unknown.serial += 1000;

  EXPECT_EQ(handles("Name==\"n1\"").size(), 1u);
  kelmo_test::RecordingEnumResponse malformed;
  // A selection that cannot be parsed gives one error, and the response is still completed once.
  interfaces_->enumerateSelectResources(&malformed, "Name==");
  EXPECT_EQ(malformed.errors_.size(), 1u);
  EXPECT_EQ(malformed.completions, 1);

  RecordingValueResponse monitored;
  const auto entries = kelmo_test::monitoring({kResourceUndefinedId});
  interfaces_->startMonitoringClassAttrs(&monitored, entries.data(), 1);
  link_.clear();

  // One good and one unknown handle in the same request. The answers keep the order of the
  // request, and the unknown one gets 0x10008 without stopping the removal of the first.
  const qz_resource_handle_t request[] = {gone, unknown};
  kelmo_test::RecordingHandleResponse undefined;
  interfaces_->undefineResources(&undefined, nullptr, request, 2);
  EXPECT_EQ(undefined.completions, 1);
  ASSERT_EQ(undefined.errors_.size(), 2u);
  EXPECT_EQ(undefined.errors_[0].error_id, 0);
  EXPECT_EQ(undefined.errors_[1].error_id, 0x10008);
  EXPECT_EQ(rows(), (std::vector<Row>{{"n2", 2, "10.0.0.2"}}));
  const auto reports = link_.take();
  // The class attribute report comes first, then the list of undefined resources, which holds only
  // the handle that was really removed and not the unknown one.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].kind, Kind::kDynamicClassAttrs);
  EXPECT_EQ(reports[1].kind, Kind::kResourcesUndefined);
  EXPECT_EQ(reports[1].handles.size(), 1u);

  // The removed handle now gets the same 0x10008 as one that never existed.
  const qz_resource_handle_t validate[] = {kept, gone};
  kelmo_test::RecordingHandleResponse validated;
  interfaces_->validateResourceHandles(&validated, validate, 2);
  EXPECT_EQ(validated.completions, 1);
  EXPECT_EQ(validated.errors_[0].error_id, 0);
  EXPECT_EQ(validated.errors_[1].error_id, 0x10008);
}

TEST_F(InterfaceTest, RowsSurviveARestartWithAFreshStatus) {
  interfaces_->createResource("n1", 7, "10.0.0.1");
  // The heartbeat status is kept in the resource and not in its row, so after the restart the row
  // is back but its status is unknown until the next message.
  interfaces_->setHeartbeat("10.0.0.1", 1);
  EXPECT_EQ(statusOf("n1", "10.0.0.1"), 1u);
  start();
  EXPECT_EQ(rows(), (std::vector<Row>{{"n1", 7, "10.0.0.1"}}));
  EXPECT_EQ(statusOf("n1", "10.0.0.1"), kIfaceStatusUnknown);
}

// ---- updateResources ------------------------------------------------------------

TEST_F(InterfaceTest, UpdateResourcesRenamesRekeysAndDiffsOnlyTheChangedNode) {
  struct Case {
    const char* what;
    // Null keeps the old name, in contrast to new_id, which is always given.
    const char* new_name;
    uint64_t new_id;
    // nullopt is passed on as a null pointer and means that no list is known. That differs from an
    // empty list, which says that the node has no addresses.
    std::optional<std::vector<std::string>> old_addresses;
    std::optional<std::vector<std::string>> new_addresses;
    std::vector<Row> expected;  // besides the other node's rows
    // Number of IP status requests sent. It equals the number of rows the update creates: two for
    // a rename that rebuilds two rows, one for the diff that adds only 10.0.0.3.
    int requests;
  };
  // This node shares an address and the id 0 with n1, so a removal that selected by address or id
  // alone would take its rows too. They must survive every case.
  const std::vector<Row> other = {{"other", 0, "10.0.0.1"}, {"other", 0, "10.9.9.9"}};
  const std::vector<Case> cases = {
      {"rename, no lists", "n2", 0, std::nullopt, std::nullopt, {}, 0},
      {"rename with the old list",
       "n2",
       0,
       std::vector<std::string>{"10.0.0.1", "10.0.0.2"},
       std::nullopt,
       {{"n2", 0, "10.0.0.1"}, {"n2", 0, "10.0.0.2"}},
       2},
      {"rename with a new list and id",
       "n2",
       5,
       std::vector<std::string>{"10.0.0.1", "10.0.0.2"},
       std::vector<std::string>{"10.0.0.3"},
       {{"n2", 5, "10.0.0.3"}},
       1},
      {"new id re-creates every row under it",
       nullptr,
       5,
       std::vector<std::string>{"10.0.0.1", "10.0.0.2"},
       std::nullopt,
       {{"n1", 5, "10.0.0.1"}, {"n1", 5, "10.0.0.2"}},
       2},
      {"same name and id, no new list",
       "n1",
       0,
       std::nullopt,
       std::nullopt,
       {{"n1", 0, "10.0.0.1"}, {"n1", 0, "10.0.0.2"}},
       0},
      {"empty new list",
       nullptr,
       0,
       std::vector<std::string>{"10.0.0.1"},
       std::vector<std::string>{},
       {},
       0},
      {"no old list adds every new address",
       nullptr,
       0,
       std::nullopt,
       std::vector<std::string>{"10.0.0.3"},
       {{"n1", 0, "10.0.0.1"}, {"n1", 0, "10.0.0.2"}, {"n1", 0, "10.0.0.3"}},
       1},
      {"diff {a, b} to {b, c}",
       nullptr,
       0,
       std::vector<std::string>{"10.0.0.1", "10.0.0.2"},
       std::vector<std::string>{"10.0.0.2", "10.0.0.3"},
       {{"n1", 0, "10.0.0.2"}, {"n1", 0, "10.0.0.3"}},
       1},
  };
  for (const Case& c : cases) {
    // Removes what the previous case left, one handle at a time, so each case starts from the same
    // four rows.
    for (const auto& handle : handles()) {
      const qz_resource_handle_t one[] = {handle};
      kelmo_test::RecordingHandleResponse ignored;
      interfaces_->undefineResources(&ignored, nullptr, one, 1);
    }
    // Node n1 (id 0) with two addresses; another node shares one address and the id.
    interfaces_->createResource("n1", 0, "10.0.0.1");
    interfaces_->createResource("n1", 0, "10.0.0.2");
    for (const Row& row : other)
      interfaces_->createResource(row.name.c_str(), row.id, row.address.c_str());
    // The handle and the status 1 mark this very row. If the diff removed it and added it again,
    // the handle would find nothing and the status would be unknown.
    const qz_resource_handle_t b = handleOf("n1", "10.0.0.2");
    interfaces_->setHeartbeat("10.0.0.2", 1);
    // Creating the rows is part of the setup, so only messages sent by updateResources itself may
    // count towards the requests.
    link_.clear();

    // Declared outside the conditions so that a list which is present lives through the call; an
    // absent one turns into a null pointer.
    std::optional<AddressList> old_list, new_list;
    if (c.old_addresses) old_list.emplace(*c.old_addresses);
    if (c.new_addresses) new_list.emplace(*c.new_addresses);
    interfaces_->updateResources("n1", c.new_name, 0, c.new_id,
                                 old_list ? old_list->get() : nullptr,
                                 new_list ? new_list->get() : nullptr);

    std::vector<Row> expected = c.expected;
    // The other node's rows are added to every expectation, then the list is sorted in the same
    // order that rows() uses.
    expected.insert(expected.end(), other.begin(), other.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rows(), expected) << c.what;
    EXPECT_EQ(link_.sentOfType(IpStatusRequest), c.requests) << c.what;
    if (std::string(c.what) == "diff {a, b} to {b, c}") {
      // The kept row is untouched, its status too.
      ASSERT_NE(rcp(b), nullptr);
      EXPECT_EQ(rcp(b)->getStatus(), 1u);
    }
  }
}

TEST_F(InterfaceTest, UpdateResourcesQuotesNamesAndAddressesInItsSelections) {
  // Put between plain quotes, this name would read as Name=="n1" || Name=="other" and select the
  // other node as well.
  const std::string tricky = "n1\" || Name==\"other";
  interfaces_->createResource(tricky.c_str(), 0, "10.0.0.1");
  interfaces_->createResource("other", 0, "10.0.0.1");
  // With a new name and no lists the rows of the old name are removed and none are made, so the
  // row of "other" must be the only one left.
  interfaces_->updateResources(tricky.c_str(), "renamed", 0, 0, nullptr, nullptr);
  EXPECT_EQ(rows(), (std::vector<Row>{{"other", 0, "10.0.0.1"}}));

  interfaces_->updateResources(nullptr, "x", 0, 0, nullptr, nullptr);  // no old name: nothing
  EXPECT_EQ(rows().size(), 1u);
}

// ---- Heartbeat status ---------------------------------------------------------

TEST_F(InterfaceTest, IpStatusMessagesReachEveryRowOfTheAddressAndReportOnlyChanges) {
  interfaces_->createResource("n1", 1, "10.0.0.1");
  interfaces_->createResource("n2", 2, "10.0.0.1");
  interfaces_->createResource("n2", 2, "10.0.0.2");
  monitorStatus(handleOf("n1", "10.0.0.1"));
  link_.clear();

  // Sends a whole message through the connection object, so its parsing is covered along with
  // setting the status.
  auto deliver = [&](const std::vector<std::pair<std::string, uint32_t>>& entries) {
    const auto message = ipStatusMessage(entries);
    rmcp_->NoxelMessageReceived(NOXEL_RM_MSG_IP_STATUS, 0, message.data(),
                                static_cast<uint32_t>(message.size()));
  };
  deliver({{"10.0.0.1", 1}, {"10.9.9.9", 1}});
  EXPECT_EQ(statusOf("n1", "10.0.0.1"), 1u);
  EXPECT_EQ(statusOf("n2", "10.0.0.1"), 1u);
  EXPECT_EQ(statusOf("n2", "10.0.0.2"), kIfaceStatusUnknown);
  EXPECT_EQ(pushedStatuses(), (std::vector<uint32_t>{1}));  // only n1's row is monitored

  deliver({{"10.0.0.1", 1}});  // unchanged: no report
  EXPECT_TRUE(pushedStatuses().empty());

  // A silent change is answered to a client that starts monitoring later.
  deliver({{"10.0.0.2", 0}});
  RecordingValueResponse later;
  const auto entries = kelmo_test::monitoring({kIfaceConfigChanged, kIfaceStatus});
  // Starting to monitor answers the current values at once, in the order asked: ConfigChanged is
  // 0, and Status is the 0 set while nobody was monitoring. From here on this row reports its
  // changes as well.
  rcp(handleOf("n2", "10.0.0.2"))->startMonitoringResourceAttrs(&later, entries.data(), 2);
  ASSERT_EQ(later.values_.size(), 2u);
  EXPECT_EQ(later.values_[0].value.value().val_uint32, 0u);
  EXPECT_EQ(later.values_[1].value.value().val_uint32, 0u);

  link_.clear();
  rmcp_->connectionChanged(quelt_rmf2v::RM_NOXEL_DISCONNECTED);  // runs unsetStatus
  EXPECT_EQ(statusOf("n1", "10.0.0.1"), kIfaceStatusUnknown);
  EXPECT_EQ(statusOf("n2", "10.0.0.2"), kIfaceStatusUnknown);
  EXPECT_EQ(pushedStatuses(), (std::vector<uint32_t>{127, 127}));  // n1's row, n2's .2 row
  const std::string lines = trace();
  EXPECT_NE(lines.find("MNNetworkInterfaceRccp::unsetStatus Entered"), std::string::npos);
  EXPECT_NE(lines.find("MNNetworkInterfaceRccp::unsetStatus Leaving"), std::string::npos);
}

TEST_F(InterfaceTest, IpStatusMessagesFollowRowsAsTheyAreAddedReaddressedAndRemoved) {
  auto deliver = [&](const std::vector<std::pair<std::string, uint32_t>>& entries) {
    const auto message = ipStatusMessage(entries);
    rmcp_->NoxelMessageReceived(NOXEL_RM_MSG_IP_STATUS, 0, message.data(),
                                static_cast<uint32_t>(message.size()));
  };
  interfaces_->createResource("n1", 1, "10.0.0.1");
  deliver({{"10.0.0.1", 1}});
  EXPECT_EQ(statusOf("n1", "10.0.0.1"), 1u);

  // A client sets the row's address: the old address no longer reaches it.
  MNNetworkInterfaceRcp* resource = rcp(handleOf("n1", "10.0.0.1"));
  RecordingIdResponse set;
  const rm_attribute_value_t readdressed = stringAttr(kIfaceIPAddress, "10.0.0.5");
  resource->setAttributeValues(&set, &readdressed, 1);
  deliver({{"10.0.0.1", 0}});
  EXPECT_EQ(statusOf("n1", "10.0.0.5"), 1u);
  deliver({{"10.0.0.5", 2}});
  EXPECT_EQ(statusOf("n1", "10.0.0.5"), 2u);

  // The node's addresses change: the new row takes the new address's status.
  AddressList old_list({"10.0.0.5"}), new_list({"10.0.0.6"});
  interfaces_->updateResources("n1", nullptr, 1, 1, old_list.get(), new_list.get());
  deliver({{"10.0.0.5", 1}, {"10.0.0.6", 3}});
  EXPECT_EQ(rows(), (std::vector<Row>{{"n1", 1, "10.0.0.6"}}));
  EXPECT_EQ(statusOf("n1", "10.0.0.6"), 3u);

  // Removed rows drop out; a later row of the same address is reached, by
  // the messages and by unsetStatus.
  interfaces_->removeResource("Name==\"n1\"");
  interfaces_->createResource("n2", 2, "10.0.0.6");
  interfaces_->createResource("n3", 3, "10.0.0.7");
  const qz_resource_handle_t undefined[] = {handleOf("n3", "10.0.0.7")};
  kelmo_test::RecordingHandleResponse answered;
  interfaces_->undefineResources(&answered, nullptr, undefined, 1);
  deliver({{"10.0.0.6", 4}, {"10.0.0.7", 4}});
  EXPECT_EQ(statusOf("n2", "10.0.0.6"), 4u);
  EXPECT_EQ(interfaces_->getRcpCount(), 1u);
  // Reaches the rows through the class directly, without a lost connection, and must find the row
  // that took over the address of a removed one.
  interfaces_->unsetStatus();
  EXPECT_EQ(statusOf("n2", "10.0.0.6"), kIfaceStatusUnknown);

  // After a restart the stored rows are found again by their addresses.
  interfaces_->createResource("n4", 4, "10.0.0.8");
  // The resources are made again from the table here, not through createResource, so they must
  // become reachable by address on this path too.
  start();
  deliver({{"10.0.0.6", 1}, {"10.0.0.8", 0}});
  EXPECT_EQ(statusOf("n2", "10.0.0.6"), 1u);
  EXPECT_EQ(statusOf("n4", "10.0.0.8"), 0u);
}

TEST_F(InterfaceTest, InAPeerDomainARowOutsideThisNodesViewTakesNoHeartbeat) {
  // The domain has to be in the node config before the class starts, as the restart is what picks
  // it up.
  writeNodeConfig("cluster1");
  start();
  // Lists only another node, so this row lies outside this node's view although it is defined
  // here.
  quelt_cu::OwnedValue foreign_ids =
      quelt_cu::OwnedValue::ofUint64Array({kelmo_test::kTestNodeId + 1});
  // This node's id comes second in the list, so the whole array has to be searched and not just
  // its first entry.
  quelt_cu::OwnedValue own_ids =
      quelt_cu::OwnedValue::ofUint64Array({kelmo_test::kTestNodeId + 1, kelmo_test::kTestNodeId});
  auto foreign = define({stringAttr(kIfaceName, "n1"),
                         stringAttr(kIfaceIPAddress, "10.0.0.1"),
                         {kIfaceNodeIDs, QZ_UINT64_ARRAY, foreign_ids.value()}});
  auto own = define({stringAttr(kIfaceName, "n2"),
                     stringAttr(kIfaceIPAddress, "10.0.0.1"),
                     {kIfaceNodeIDs, QZ_UINT64_ARRAY, own_ids.value()}});
  interfaces_->createResource("n3", 3, "10.0.0.1");
  ASSERT_EQ(foreign.handles_.size(), 1u);
  ASSERT_EQ(own.handles_.size(), 1u);
  // One heartbeat for an address shared by three rows: the foreign one stays unknown, and the row
  // with both ids and the one made by createResource change to 1.
  interfaces_->setHeartbeat("10.0.0.1", 1);
  EXPECT_EQ(rcp(foreign.handles_[0])->getStatus(), kIfaceStatusUnknown);
  EXPECT_EQ(rcp(own.handles_[0])->getStatus(), 1u);
  EXPECT_EQ(statusOf("n3", "10.0.0.1"), 1u);
}

TEST_F(InterfaceTest, ConcurrentHeartbeatsAndUnsetReportEveryChangeOnceAndInOrder) {
  interfaces_->createResource("n1", 1, "10.0.0.1");
  const qz_resource_handle_t handle = handleOf("n1", "10.0.0.1");
  monitorStatus(handle);
  link_.clear();
  // Holds the threads back until all four exist, so that their calls really overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop goes on changing it. The rest is captured by reference, which
    // holds because the threads are joined before the test leaves this scope.
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 500; ++i) {
        // Thread 0 resets the status in every twentieth round, 25 times in all, which leaves 1975
        // heartbeats that alternate between 0 and 1.
        if (t == 0 && i % 20 == 0)
          interfaces_->unsetStatus();
        else
          interfaces_->setHeartbeat("10.0.0.1", (i + t) % 2);
      }
    });
  }
  go.store(true);
  for (std::thread& thread : threads) thread.join();
  const std::vector<uint32_t> pushed = pushedStatuses();
  // Also needed because back() below must not be called on an empty list.
  ASSERT_FALSE(pushed.empty());
  // Two equal neighbours would mean that an unchanged status was reported, or that reports were
  // lost or sent out of order.
  for (size_t i = 1; i < pushed.size(); ++i)
    ASSERT_NE(pushed[i], pushed[i - 1]) << "report " << i << " repeats an unchanged status";
  // The last report must match the status that remains. A status changed by one thread and
  // reported only after another thread's change would break this.
  EXPECT_EQ(pushed.back(), rcp(handle)->getStatus());
}

// ---- Resource attribute operations --------------------------------------------

TEST_F(InterfaceTest, ResourceGetAndSetFollowTheSharedChecks) {
  interfaces_->createResource("n1", 1, "10.0.0.1");
  MNNetworkInterfaceRcp* resource = rcp(handleOf("n1", "10.0.0.1"));
  RecordingValueResponse monitored;
  const auto config_changed = kelmo_test::monitoring({kIfaceConfigChanged});
  resource->startMonitoringResourceAttrs(&monitored, config_changed.data(), 1);
  link_.clear();

  // The name is asked for twice and answered twice, while 7 and -1 are unknown and each get an
  // error in the order asked.
  const std::vector<int32_t> ids = {kIfaceName, kIfaceName, 7, -1};
  RecordingValueResponse read;
  resource->getAttributeValues(&read, ids.data(), static_cast<uint32_t>(ids.size()));
  EXPECT_EQ(read.completions, 1);
  EXPECT_EQ(read.value_calls, 2);
  EXPECT_EQ(errorIds(read.errors_),
            (std::vector<std::pair<int32_t, int32_t>>{{7, 0x10006}, {-1, 0x10006}}));

  // Returns only the refused attributes, since errorIds leaves out the ones that succeeded; an
  // empty result means that everything was written.
  auto set = [&](const std::vector<rm_attribute_value_t>& values) {
    RecordingIdResponse response;
    resource->setAttributeValues(&response, values.data(), static_cast<uint32_t>(values.size()));
    EXPECT_EQ(response.completions, 1);
    return errorIds(response.ids_);
  };
  // NodeIDs also has the wrong type here, yet the answer is 0x10005 for an attribute that cannot
  // be set, so that check comes before the type check that gives UniversalId its 0x10014.
  EXPECT_EQ(set({uint32Attr(kIfaceNodeIDs, 1), stringAttr(kIfaceUniversalId, "x"),
                 uint32Attr(kIfaceVariety, 1)}),
            (std::vector<std::pair<int32_t, int32_t>>{
                {kIfaceNodeIDs, 0x10005}, {kIfaceUniversalId, 0x10014}, {kIfaceVariety, 0x10005}}));
  EXPECT_TRUE(link_.take().empty());  // nothing written: no ConfigChanged

  // The first value for a repeated attribute wins: n9 is stored and the later n8 is refused with
  // 0x18004, while the address in between is still written.
  EXPECT_EQ(set({stringAttr(kIfaceName, "n9"), stringAttr(kIfaceIPAddress, "10.0.0.9"),
                 stringAttr(kIfaceName, "n8")}),
            (std::vector<std::pair<int32_t, int32_t>>{{kIfaceName, 0x18004}}));
  EXPECT_EQ(rows(), (std::vector<Row>{{"n9", 1, "10.0.0.9"}}));
  const auto reports = link_.take();
  // Two attributes were written in one request, but ConfigChanged is reported once for the
  // request.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].attributes[0].first, kIfaceConfigChanged);
  EXPECT_EQ(reports[0].attributes[0].second.value().val_uint32, 1u);
}

TEST_F(InterfaceTest, AResourceOfAnotherVarietyHasNoneOfTheAttributes) {
  interfaces_->createResource("n1", 1, "10.0.0.1");
  const qz_resource_handle_t handle = handleOf("n1", "10.0.0.1");
  const char* column = "Variety";
  // Only the value part of the helper's result is used, so the attribute id 0 has no meaning here.
  qz_value_t two = uint32Attr(0, 2).rm_value;
  const qz_data_type_t type = QZ_UINT32;
  // Written straight to the table, because the attribute operations refuse to set Variety.
  interfaces_->resourceTable()->writeRowByHandle(handle, &column, &two, &type, 1);
  start();  // the resource is made again from the stored row, with variety 2
  MNNetworkInterfaceRcp* resource = rcp(handle);
  ASSERT_NE(resource, nullptr);

  const int32_t name = kIfaceName;
  // Reading, writing, notification and monitoring are tried in turn, as each has to make the
  // variety check itself. All of them answer 0x10015, even for attributes that variety 1 has.
  RecordingValueResponse read;
  resource->getAttributeValues(&read, &name, 1);
  RecordingIdResponse written;
  const rm_attribute_value_t value = stringAttr(kIfaceName, "n2");
  resource->setAttributeValues(&written, &value, 1);
  RecordingValueResponse enabled;
  resource->enablePersResourceAttrsNotification(&enabled, &name, 1);
  RecordingValueResponse monitored;
  const auto status = kelmo_test::monitoring({kIfaceStatus});
  resource->startMonitoringResourceAttrs(&monitored, status.data(), 1);
  const std::vector<std::pair<int32_t, int32_t>> name_refused = {{kIfaceName, 0x10015}};
  EXPECT_EQ(errorIds(read.errors_), name_refused);
  EXPECT_EQ(errorIds(written.ids_), name_refused);
  EXPECT_EQ(errorIds(enabled.errors_), name_refused);
  EXPECT_EQ(errorIds(monitored.errors_),
            (std::vector<std::pair<int32_t, int32_t>>{{kIfaceStatus, 0x10015}}));
  // The refused write must not have touched the row, so the name is still n1.
  EXPECT_EQ(rows(), (std::vector<Row>{{"n1", 1, "10.0.0.1"}}));
}

TEST_F(InterfaceTest, NotificationAndMonitoringAnswerPerIdAndReportOnlyWhatIsAsked) {
  interfaces_->createResource("n1", 1, "10.0.0.1");
  const qz_resource_handle_t handle = handleOf("n1", "10.0.0.1");
  MNNetworkInterfaceRcp* resource = rcp(handle);

  // Unlike a plain read, enabling answers a repeated id only once, because the second time it is
  // already enabled. The unknown 7 gets an error and the rest go on.
  const std::vector<int32_t> enable = {kIfaceName, kIfaceName, 7, kIfaceResourceHandle};
  RecordingValueResponse enabled;
  resource->enablePersResourceAttrsNotification(&enabled, enable.data(), 4);
  EXPECT_EQ(enabled.completions, 1);
  ASSERT_EQ(enabled.values_.size(), 2u);  // Name once, and the handle
  EXPECT_STREQ(enabled.values_[0].value.value().ptr_char, "n1");
  EXPECT_TRUE(cu_handle_equal(enabled.values_[1].value.value().ptr_rsrc_handle, &handle));
  EXPECT_EQ(errorIds(enabled.errors_), (std::vector<std::pair<int32_t, int32_t>>{{7, 0x10006}}));

  RecordingValueResponse again;
  // Passes only the first id, Name, which is enabled already: no value is sent again, but the
  // response is still completed.
  resource->enablePersResourceAttrsNotification(&again, enable.data(), 1);
  EXPECT_TRUE(again.values_.empty());
  EXPECT_EQ(again.completions, 1);

  // The address was never enabled, and turning it off still succeeds. Each id gets an answer, and
  // only the unknown 6 carries an error.
  const std::vector<int32_t> disable = {kIfaceIPAddress, 6};
  RecordingIdResponse disabled;
  resource->disablePersResourceAttrsNotification(&disabled, disable.data(), 2);
  EXPECT_EQ(errorIds(disabled.ids_), (std::vector<std::pair<int32_t, int32_t>>{{6, 0x10006}}));
  EXPECT_EQ(disabled.ids_.size(), 2u);

  RecordingValueResponse monitored;
  const auto bad = kelmo_test::monitoring({2});
  resource->startMonitoringResourceAttrs(&monitored, bad.data(), 1);
  EXPECT_EQ(errorIds(monitored.errors_), (std::vector<std::pair<int32_t, int32_t>>{{2, 0x10006}}));

  RecordingValueResponse status;
  const auto both = kelmo_test::monitoring({kIfaceConfigChanged, kIfaceStatus});
  resource->startMonitoringResourceAttrs(&status, both.data(), 2);
  ASSERT_EQ(status.values_.size(), 2u);
  EXPECT_EQ(status.values_[1].value.value().val_uint32, kIfaceStatusUnknown);
  // Stops Status alone; ConfigChanged stays monitored on the same resource.
  const int32_t stop = kIfaceStatus;
  RecordingIdResponse stopped;
  resource->stopMonitoringResourceAttrs(&stopped, &stop, 1);
  link_.clear();
  // The status really changes from unknown to 1 here, so the empty list below is due to the
  // stopped monitoring and not to an unchanged value.
  interfaces_->setHeartbeat("10.0.0.1", 1);
  EXPECT_TRUE(pushedStatuses().empty());
}

}  // namespace
