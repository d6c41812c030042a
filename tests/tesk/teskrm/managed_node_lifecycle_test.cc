// The managed-node class in-process through its request operations: define
// with its checks and follow-ups, set and update of attributes, heartbeat
// statuses and their reset, undefine and the loss of a node's management
// server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "managed_node_fixture.h"
#include "tesk/teskrm/NoxelMessages.h"

namespace {

using kelmo_test::RecordingDefineResponse;
using kelmo_test::RecordingIdResponse;
using kelmo_test::RecordingUndefineResponse;
using kelmo_test::RecordingValueResponse;
using kelmo_test::stringAttr;
using kelmo_test::uint32Attr;
using kelmo_test::uint64Attr;

// The result copies only the pointer that array holds, so the array must outlive every request
// built from it. Callers therefore keep their address lists in named locals instead of passing a
// temporary.
rm_attribute_value_t arrayAttr(int32_t id, const quelt_cu::OwnedValue& array) {
  rm_attribute_value_t value{id, QZ_CHAR_PTR_ARRAY, {}};
  value.rm_value = array.value();
  return value;
}

// Drives the class through the calls a client's requests arrive by, with recording responses in
// place of a client. Both request helpers also check that the class finishes each request exactly
// once, so a missing or doubled answer fails in whichever test caused it.
class ManagedNodeLifecycleTest : public kelmo_test::ManagedNodeFixture {
 protected:
  // The class is created here, before any test body, because no test of this fixture has to
  // prepare files the class reads at its start. The base SetUp comes first: it writes the hosts
  // file and installs the fast clock.
  void SetUp() override {
    ManagedNodeFixture::SetUp();
    start();
  }

  // A client's define; the answered error's message number (0: defined).
  int define(std::vector<rm_attribute_value_t> request) {
    RecordingDefineResponse response;
    nodes_->defineResource(&response, nullptr, request.data(),
                           static_cast<uint32_t>(request.size()));
    // One define gets one answer, whether it is accepted or refused.
    EXPECT_EQ(response.answers, 1);
    // Kept so that a test can look at the error id and the text after define has returned only the
    // message number. Each define overwrites it, an accepted one too.
    last_error_ = response.error;
    return response.error.msg_num;
  }

  // Sends one set request and returns the answers for refused elements only: an empty result means
  // that everything was accepted. The host must exist, since the looked-up node is used without a
  // null check.
  std::vector<kelmo_test::AnsweredId> set(const std::string& host,
                                          std::vector<rm_attribute_value_t> request) {
    RecordingIdResponse response;
    node(host)->setAttributeValues(&response, request.data(),
                                   static_cast<uint32_t>(request.size()));
    EXPECT_EQ(response.completions, 1);
    return response.ids_;
  }

  // The attribute as text, with "<unset>" for one that has no value. The host must exist here too.
  std::string stored(const std::string& host, int32_t id) {
    return kelmo_test::text(node(host)->getAttrValue(id));
  }
  uint32_t rowCount() { return ScopedRows(nodes_->resourceTable()).count(); }

  kelmo_test::AnsweredError last_error_;
};

// Each case breaks a rule and must leave nothing behind. Node alpha with id 0x11 is defined first
// so that the duplicate host and duplicate id cases have something to collide with; the other
// cases mostly use beta, which has to stay free until the end.
TEST_F(ManagedNodeLifecycleTest, EachDefineCheckAnswersItsMessageAndLeavesNoRow) {
  ASSERT_EQ(define({stringAttr(kMNHostname, "alpha"), uint64Attr(kMNUniversalId, 0x11)}), 0);
  struct Case {
    const char* what;
    std::vector<rm_attribute_value_t> request;
    // Compared for every case, while msg_num is compared only when it is not negative. The -1
    // marks errors identified by their error id alone.
    int32_t error_id;
    int msg_num;
  };
  const std::vector<Case> cases = {
      {"unknown id", {rm_attribute_value_t{59, QZ_UINT32, {}}}, kCommonUnknownAttribute, -1},
      {"given twice",
       {stringAttr(kMNHostname, "beta"), stringAttr(30, "x"), stringAttr(30, "y")},
       0x18004,
       2},
      {"wrong type", {stringAttr(kMNConsoleSerialSpeed, "9600")}, kCommonWrongDataType, -1},
      {"Name at define", {stringAttr(kMNHostname, "beta"), stringAttr(kMNName, "b")}, 0x10006, 1},
      {"no Hostname", {stringAttr(30, "x")}, 0x18006, 5},
      {"existing host", {stringAttr(kMNHostname, "alpha")}, 0x18000, 6},
      {"empty host", {stringAttr(kMNHostname, "")}, 0x18000, 35},
      {"host with a blank", {stringAttr(kMNHostname, "be ta")}, 0x18000, 35},
      {"host with a line end", {stringAttr(kMNHostname, "beta\n")}, 0x18000, 35},
      {"existing id",
       {stringAttr(kMNHostname, "beta"), uint64Attr(kMNUniversalId, 0x11)},
       0x18000,
       32},
      {"AllowManageRequest 2 before the host",
       {uint32Attr(kMNAllowManageRequest, 2), stringAttr(kMNHostname, "alpha")},
       0x10b,
       55},
      {"speed 0",
       {stringAttr(kMNHostname, "beta"), uint32Attr(kMNConsoleSerialSpeed, 0)},
       0x10b,
       70},
      {"speed 230401",
       {stringAttr(kMNHostname, "beta"), uint32Attr(kMNConsoleSerialSpeed, 230401)},
       0x10b,
       70},
  };
  for (const Case& c : cases) {
    const int msg_num = define(c.request);
    // A case with -1 is not excused from failing: the error id below still has to match, and an
    // accepted define would not carry it.
    if (c.msg_num >= 0) {
      EXPECT_EQ(msg_num, c.msg_num) << c.what;
    }
    EXPECT_EQ(last_error_.error_id, c.error_id) << c.what << ": " << last_error_.text;
  }
  // last_error_ still belongs to the last case, speed 230401, so a case appended to the table
  // changes what this line looks at.
  EXPECT_NE(last_error_.text.find("2655-070 ConsoleSerialSpeed attribute must be set"),
            std::string::npos);
  // Only alpha's row is left, and the domain count agrees with it: a refused define must neither
  // keep a row nor count a node.
  EXPECT_EQ(rowCount(), 1u);
  EXPECT_EQ(ManagedNodeRccp::numNodesInDomain, 1u);
  // The accepted side of the limits: 230400 passes where 230401 was refused, and
  // AllowManageRequest 1 where 2 was. It also shows that the refused cases left no beta behind, as
  // that would answer message 6.
  EXPECT_EQ(define({stringAttr(kMNHostname, "beta"), uint32Attr(kMNConsoleSerialSpeed, 230400),
                    uint32Attr(kMNAllowManageRequest, 1)}),
            0);
}

// A select string that cannot be parsed gives one error and no handles, yet the response is
// completed like the other two; a client waiting for completion would otherwise hang.
TEST_F(ManagedNodeLifecycleTest, EnumerateAnswersTheMatchingRowsAndCompletesAfterAnError) {
  ASSERT_EQ(define({stringAttr(kMNHostname, "alpha")}), 0);
  ASSERT_EQ(define({stringAttr(kMNHostname, "beta")}), 0);
  kelmo_test::RecordingEnumResponse all, selected, malformed;
  nodes_->enumerateResources(&all);
  nodes_->enumerateSelectResources(&selected, "Hostname==\"beta\"");
  nodes_->enumerateSelectResources(&malformed, "Hostname==");
  EXPECT_EQ(all.handles_.size(), 2u);
  ASSERT_EQ(selected.handles_.size(), 1u);
  EXPECT_EQ(nodes_->findRcpByHandle(selected.handles_[0]), node("beta"));
  EXPECT_TRUE(malformed.handles_.empty());
  EXPECT_EQ(malformed.errors_.size(), 1u);
  for (const auto* response : {&all, &selected, &malformed}) EXPECT_EQ(response->completions, 1);
}

// Follows four defines, each adding a node, and checks the defaults first: with only a Hostname
// given, Name takes the same text, Mode becomes PreManaged, Variety 1, and NodeIDs holds just this
// node's id.
TEST_F(ManagedNodeLifecycleTest, DefineStoresTheRowAndBringsInEveryFollowUp) {
  RecordingValueResponse monitor;
  auto entries = kelmo_test::monitoring({kResourceDefinedId});
  nodes_->startMonitoringClassAttrs(&monitor, entries.data(), 1);
  // Drops what was sent before, so that the count below covers the one define that follows.
  link_.clear();
  ASSERT_EQ(define({stringAttr(kMNHostname, "alpha")}), 0);
  EXPECT_EQ(stored("alpha", kMNName), "alpha");
  EXPECT_EQ(stored("alpha", kMNMode), "PreManaged");
  EXPECT_EQ(node("alpha")->getAttrValue(kMNVariety).value().val_uint32, 1u);
  // Held in a local because ids points into it; reading through a temporary would leave the
  // pointer dangling.
  const quelt_cu::OwnedValue node_ids = node("alpha")->getAttrValue(kMNNodeIDs);
  const qz_array_t* ids = node_ids.value().ptr_array;
  ASSERT_NE(ids, nullptr);
  ASSERT_EQ(ids->element_count, 1u);
  EXPECT_EQ(ids->elements[0].val_uint64, kelmo_test::kTestNodeId);
  int defined_reports = 0;
  for (const auto& report : link_.take())
    defined_reports += report.kind == kelmo_test::Kind::kDynamicClassAttrs;
  EXPECT_EQ(defined_reports, 1);  // ResourceDefined

  // Deliberately not in sorted order: the interface rows are expected in the order the addresses
  // were given.
  const quelt_cu::OwnedValue three =
      quelt_cu::OwnedValue::ofStringArray({"10.0.0.3", "10.0.0.1", "10.0.0.2"});
  ASSERT_EQ(define({stringAttr(kMNHostname, "beta"), uint64Attr(kMNUniversalId, 0x22),
                    arrayAttr(kMNConnectivityIPAddrs, three), stringAttr(kMNMode, "Managed")}),
            0);
  // The id is printed in decimal, so 0x22 appears as 34.
  EXPECT_EQ(interfaceRows(),
            (std::vector<std::string>{"beta 34 10.0.0.3", "beta 34 10.0.0.1", "beta 34 10.0.0.2"}));
  // One status request for each of beta's three addresses; alpha was defined without addresses and
  // adds none.
  EXPECT_EQ(link_.sentOfType(IpStatusRequest), 3);
  EXPECT_FALSE(nodes_->pingList().isHostInList("beta"));

  // Without an id no interface rows; a Mode beginning with MinManaged in
  // any case puts the host on the ping list, the same text elsewhere not.
  ASSERT_EQ(define({stringAttr(kMNHostname, "gamma"), uint64Attr(kMNUniversalId, 0),
                    arrayAttr(kMNConnectivityIPAddrs, three), stringAttr(kMNMode, "minmanaged-x")}),
            0);
  ASSERT_EQ(
      define({stringAttr(kMNHostname, "delta"), stringAttr(kMNManagementServer, "MinManaged")}), 0);
  // Still beta's three rows: gamma named the same addresses but with id 0, and delta named none.
  EXPECT_EQ(interfaceRows().size(), 3u);
  EXPECT_TRUE(nodes_->pingList().isHostInList("gamma"));
  EXPECT_FALSE(nodes_->pingList().isHostInList("delta"));
  EXPECT_EQ(stored("delta", kMNMode), "PreManaged");
  EXPECT_EQ(ManagedNodeRccp::numNodesInDomain, 4u);
}

// Nine elements go in, seven come back refused, in request order, and the two accepted ones are
// written. A refused element does not count as given: the second Hostname answers 35 for being
// empty, not 2 for a repeat, and speed 1 is accepted after 230401 was refused. Attribute 30 was
// accepted the first time, so its second value is the repeat.
TEST_F(ManagedNodeLifecycleTest, SetRefusesElementByElementAndAppliesTheRest) {
  ASSERT_EQ(define({stringAttr(kMNHostname, "alpha"), uint64Attr(kMNUniversalId, 0x11)}), 0);
  ASSERT_EQ(define({stringAttr(kMNHostname, "beta"), uint64Attr(kMNUniversalId, 0x22)}), 0);
  const std::vector<kelmo_test::AnsweredId> answers =
      set("alpha", {stringAttr(kMNHostname, "beta"), stringAttr(kMNHostname, ""),
                    uint64Attr(kMNUniversalId, 0x22), uint32Attr(kMNAllowManageRequest, 2),
                    uint32Attr(kMNConsoleSerialSpeed, 230401), stringAttr(kMNName, "n"),
                    stringAttr(30, "comment"), stringAttr(30, "again"),
                    uint32Attr(kMNConsoleSerialSpeed, 1)});
  std::vector<std::pair<int32_t, int>> refused;
  // The read-only refusal is recognised by its error id, not by a message number. It is stored
  // negated so that it cannot be mistaken for one of the message numbers in the same list.
  for (const auto& a : answers)
    refused.emplace_back(
        a.id, a.error.error_id == kCommonReadOnlyAttribute ? -a.error.error_id : a.error.msg_num);
  EXPECT_EQ(refused, (std::vector<std::pair<int32_t, int>>{{kMNHostname, 6},
                                                           {kMNHostname, 35},
                                                           {kMNUniversalId, 32},
                                                           {kMNAllowManageRequest, 55},
                                                           {kMNConsoleSerialSpeed, 70},
                                                           {kMNName, -kCommonReadOnlyAttribute},
                                                           {30, 2}}));
  EXPECT_NE(answers[0].error.text.find("hostname beta already"), std::string::npos);
  // The first of the two values stays; the refused repeat does not overwrite it.
  EXPECT_EQ(stored("alpha", 30), "comment");
  EXPECT_EQ(node("alpha")->getAttrValue(kMNConsoleSerialSpeed).value().val_uint32, 1u);
  EXPECT_EQ(node("alpha")->getHostUniversalId(), 0x11u);
}

// Hostname is copied into Name, the ping list and the interface rows, so a rename has to carry all
// of them along. The id stays 0x11, shown as 17 in the rows.
TEST_F(ManagedNodeLifecycleTest, ARenameWritesNameAndRekeysTheListsAndInterfaceRows) {
  const quelt_cu::OwnedValue two = quelt_cu::OwnedValue::ofStringArray({"10.0.0.1", "10.0.0.2"});
  ASSERT_EQ(define({stringAttr(kMNHostname, "alpha"), uint64Attr(kMNUniversalId, 0x11),
                    arrayAttr(kMNConnectivityIPAddrs, two), stringAttr(kMNMode, "MinManaged")}),
            0);
  ManagedNodeRcp* alpha = node("alpha");
  RecordingValueResponse monitor;
  auto entries = kelmo_test::monitoring({kMNDynStatus, kMNDynChangedAttributes});
  alpha->startMonitoringResourceAttrs(&monitor, entries.data(), 2);
  // Clears what define and the start of monitoring sent, leaving only reports caused by the set.
  link_.clear();

  EXPECT_TRUE(set("alpha", {stringAttr(kMNHostname, "gamma")}).empty());
  EXPECT_EQ(node("alpha"), nullptr);
  EXPECT_EQ(stored("gamma", kMNName), "gamma");
  EXPECT_FALSE(nodes_->pingList().isHostInList("alpha"));
  EXPECT_TRUE(nodes_->pingList().isHostInList("gamma"));
  EXPECT_EQ(interfaceRows(), (std::vector<std::string>{"gamma 17 10.0.0.1", "gamma 17 10.0.0.2"}));
  // Takes the waiting reports and keeps those on dynamic resource attributes. Taking empties the
  // link, so the second call sees only what the second set caused.
  auto dynamicReports = [&] {
    std::vector<kelmo_test::CapturedReport> dynamic;
    for (auto& report : link_.take())
      if (report.kind == kelmo_test::Kind::kDynamicResourceAttrs)
        dynamic.push_back(std::move(report));
    return dynamic;
  };
  std::vector<kelmo_test::CapturedReport> reports = dynamicReports();
  ASSERT_EQ(reports.size(), 1u);  // ChangedAttributes; Status is not pushed
  // Points into reports, so it may be used only until reports is assigned again further down.
  const qz_array_t* changed = reports[0].attributes[0].second.value().ptr_array;
  ASSERT_EQ(changed->element_count, 2u);
  EXPECT_STREQ(changed->elements[0].ptr_char, "Hostname");
  EXPECT_STREQ(changed->elements[1].ptr_char, "Name");

  // The same name again: only Hostname changed, Status pushed. An empty
  // address list takes every interface row; Mode Managed leaves the ping
  // list.
  const quelt_cu::OwnedValue none = quelt_cu::OwnedValue::ofStringArray({});
  EXPECT_TRUE(
      set("gamma", {stringAttr(kMNHostname, "gamma"), arrayAttr(kMNConnectivityIPAddrs, none),
                    stringAttr(kMNMode, "Managed")})
          .empty());
  reports = dynamicReports();
  ASSERT_EQ(reports.size(), 2u);
  // Order matters here: Status is reported first, ahead of the other report.
  EXPECT_EQ(reports[0].attributes[0].first, kMNDynStatus);
  EXPECT_TRUE(interfaceRows().empty());
  EXPECT_FALSE(nodes_->pingList().isHostInList("gamma"));
}

// The contrast to setAttributeValues: one refused element stops the whole update, and the caller
// gets a single error instead of one answer per element.
TEST_F(ManagedNodeLifecycleTest, UpdateIsAllOrNothingAndSkipsUnchangedStrings) {
  ASSERT_EQ(define({stringAttr(kMNHostname, "alpha"), stringAttr(kMNMode, "Managed")}), 0);
  ManagedNodeRcp* alpha = node("alpha");
  cu_error_t* raw = nullptr;
  std::vector<rm_attribute_value_t> same = {stringAttr(kMNMode, "Managed")};
  EXPECT_EQ(alpha->updateAttributeValues(same.data(), 1, &raw), 0);
  EXPECT_EQ(raw, nullptr);
  const std::string traced = trace();
  // 33 is the id of Mode. With its only element dropped as unchanged, the update has nothing to
  // write and still returns 0 without an error.
  EXPECT_NE(traced.find("Not updating id 33, No value change"), std::string::npos);
  EXPECT_NE(traced.find("No Attributes to be updated"), std::string::npos);

  // The valid element stands first on purpose: if values were written as they are checked, the
  // comment would be stored before the 7 is refused.
  std::vector<rm_attribute_value_t> second_refused = {stringAttr(30, "comment"),
                                                      uint32Attr(kMNAllowManageRequest, 7)};
  EXPECT_EQ(alpha->updateAttributeValues(second_refused.data(), 2, &raw), -1);
  // A failed update hands its error to the caller, so each failure gets its own owner before the
  // next one replaces raw.
  quelt_cu::ErrorPtr err(raw);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(cu_error_msg_num(err.get()), 55);
  EXPECT_EQ(stored("alpha", 30), "<unset>");

  std::vector<rm_attribute_value_t> twice = {stringAttr(30, "a"), stringAttr(30, "b")};
  EXPECT_EQ(alpha->updateAttributeValues(twice.data(), 2, &raw), -1);
  quelt_cu::ErrorPtr repeated(raw);
  EXPECT_EQ(cu_error_msg_num(repeated.get()), 2);
}

// Three nodes cover the three treatments: alpha is Managed, beta is PreManaged by default, and
// delta carries this node's own id, which makes it the management server itself.
TEST_F(ManagedNodeLifecycleTest, HeartbeatsMoveStatusExceptWhilePreManagedAndTheLinkLossResets) {
  ASSERT_EQ(define({stringAttr(kMNHostname, "alpha"), uint64Attr(kMNUniversalId, 0x11),
                    stringAttr(kMNMode, "Managed")}),
            0);
  ASSERT_EQ(define({stringAttr(kMNHostname, "beta"), uint64Attr(kMNUniversalId, 0x22)}), 0);
  ASSERT_EQ(
      define({stringAttr(kMNHostname, "delta"), uint64Attr(kMNUniversalId, kelmo_test::kTestNodeId),
              stringAttr(kMNMode, "Managed")}),
      0);
  // Id 0 and the unknown id 0x99 change no node; they are only traced, as checked below.
  nodes_->noxelHearbeatMsgCB(0, 1);
  nodes_->noxelHearbeatMsgCB(0x99, 1);
  nodes_->noxelHearbeatMsgCB(0x11, 1);
  nodes_->noxelHearbeatMsgCB(0x22, 1);  // PreManaged: ignored
  nodes_->noxelHearbeatMsgCB(kelmo_test::kTestNodeId, 1);
  EXPECT_EQ(node("alpha")->getStatus(), kNodeStatusUp);
  EXPECT_EQ(node("beta")->getStatus(), kNodeStatusUnknown);
  EXPECT_EQ(node("delta")->getStatus(), kNodeStatusUp);
  const std::string traced = trace();
  EXPECT_NE(traced.find("setHeartbeat: NodeId - 0"), std::string::npos);
  EXPECT_NE(traced.find("setHeartbeat: No ManagedNode resource with this nodeid"),
            std::string::npos);

  nodes_->setPowerStatus("alpha", kNodeStatusDown);
  EXPECT_EQ(node("alpha")->getPowerStatus(), kNodeStatusDown);
  // Stands for the loss of the link. Alpha's heartbeat can no longer be known and goes from up to
  // unknown, while delta is skipped, because the server needs no link to know about itself.
  nodes_->unsetStatus();
  EXPECT_EQ(node("alpha")->getStatus(), kNodeStatusUnknown);
  EXPECT_EQ(node("delta")->getStatus(), kNodeStatusUp);
  EXPECT_NE(trace().find("The management server is also the managed node...skipping."),
            std::string::npos);
}

// An unknown handle between two good ones must not stop the rest: each handle is answered at its
// own position, and the request completes once.
TEST_F(ManagedNodeLifecycleTest, UndefineAnswersEachHandleAndRemovesEverything) {
  const quelt_cu::OwnedValue two = quelt_cu::OwnedValue::ofStringArray({"10.0.0.1", "10.0.0.2"});
  ASSERT_EQ(define({stringAttr(kMNHostname, "alpha"), uint64Attr(kMNUniversalId, 0x11),
                    arrayAttr(kMNConnectivityIPAddrs, two), stringAttr(kMNMode, "MinManaged")}),
            0);
  ASSERT_EQ(define({stringAttr(kMNHostname, "beta")}), 0);
  // Copied by value, since the resources that own the handles are gone after the undefine.
  const qz_resource_handle_t a = *node("alpha")->getResourceHandle();
  const qz_resource_handle_t b = *node("beta")->getResourceHandle();
  qz_resource_handle_t unknown = a;
  // Moves the serial far from any handed out here, giving a well-formed handle that no resource
  // has.
  unknown.serial += 1000;
  RecordingValueResponse monitor;
  auto entries = kelmo_test::monitoring({kResourceUndefinedId});
  nodes_->startMonitoringClassAttrs(&monitor, entries.data(), 1);
  link_.clear();

  const qz_resource_handle_t handles[] = {a, unknown, b};
  RecordingUndefineResponse response;
  nodes_->undefineResources(&response, nullptr, handles, 3);
  ASSERT_EQ(response.answers_.size(), 3u);
  EXPECT_EQ(response.answers_[0].error.error_id, 0);
  EXPECT_EQ(response.answers_[1].error.error_id, kCommonUnknownHandle);
  EXPECT_EQ(response.answers_[2].error.error_id, 0);
  EXPECT_EQ(response.completions, 1);
  EXPECT_EQ(rowCount(), 0u);
  EXPECT_TRUE(interfaceRows().empty());
  EXPECT_FALSE(nodes_->pingList().isHostInList("alpha"));
  EXPECT_EQ(ManagedNodeRccp::numNodesInDomain, 0u);
  EXPECT_EQ(nodes_->findRcpByHandle(a), nullptr);
  std::vector<kelmo_test::CapturedReport> reports = link_.take();
  int undefined_reports = 0, handle_notices = 0;
  for (const auto& report : reports) {
    // Both removed nodes must share one notice. Two notices with one handle each would leave the
    // count at 0, and so would a notice that included the unknown handle.
    if (report.kind == kelmo_test::Kind::kResourcesUndefined && report.handles.size() == 2) {
      ++handle_notices;
    } else if (report.kind == kelmo_test::Kind::kDynamicClassAttrs) {
      ++undefined_reports;
    }
  }
  // One class report for the whole request, not one per removed node.
  EXPECT_EQ(undefined_reports, 1);
  EXPECT_EQ(handle_notices, 1);
}

// Three outcomes in turn: host and id belonging to different nodes are refused, a known id with a
// new host renames that node, and a pair unknown on both sides creates one. Success returns this
// node's id, and refusal returns 0.
TEST_F(ManagedNodeLifecycleTest, CreateOrUpdateRefusesTwoNodesAndUpdatesTheNodeOfTheId) {
  ASSERT_EQ(define({stringAttr(kMNHostname, "alpha"), uint64Attr(kMNUniversalId, 0x11)}), 0);
  ASSERT_EQ(define({stringAttr(kMNHostname, "beta"), uint64Attr(kMNUniversalId, 0x22)}), 0);
  std::vector<rm_attribute_value_t> request = {stringAttr(kMNHostname, "alpha"),
                                               uint64Attr(kMNUniversalId, 0x22)};
  cu_error_t* raw = nullptr;
  // Held to the end of the test, so the calls and the lookups between them run under one lock of
  // the class.
  auto lock = nodes_->lockRccp();
  EXPECT_EQ(nodes_->createOrUpdateResourceRetNodeId("alpha", 0x22, request.data(), 2, &raw), 0u);
  quelt_cu::ErrorPtr err(raw);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(cu_error_msg_num(err.get()), 33);

  request = {stringAttr(kMNHostname, "gamma"), uint64Attr(kMNUniversalId, 0x22)};
  EXPECT_EQ(nodes_->createOrUpdateResourceRetNodeId("gamma", 0x22, request.data(), 2, &raw),
            kelmo_test::kTestNodeId);
  // raw still held the first refusal's pointer, so null here shows that a successful call resets
  // it.
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(node("beta"), nullptr);
  EXPECT_EQ(node("gamma")->getHostUniversalId(), 0x22u);

  request = {stringAttr(kMNHostname, "delta"), uint64Attr(kMNUniversalId, 0x44)};
  EXPECT_EQ(nodes_->createOrUpdateResourceRetNodeId("delta", 0x44, request.data(), 2, &raw),
            kelmo_test::kTestNodeId);
  // Alpha, gamma and delta: the rename reused beta's row instead of adding one.
  EXPECT_EQ(rowCount(), 3u);
}

TEST_F(ManagedNodeLifecycleTest, AManagementServerDroppingANodeOffAConsoleMakesItPreManaged) {
  ASSERT_EQ(define({stringAttr(kMNHostname, "alpha"), uint64Attr(kMNUniversalId, 0x11),
                    stringAttr(kMNMode, "Managed"), stringAttr(kMNManagementServer, "ms1")}),
            0);
  // Brings Status up first; otherwise the unknown status expected at the end would already hold
  // before the drop.
  nodes_->noxelHearbeatMsgCB(0x11, 1);
  // A server other than the one stored in the node's ManagementServer has no say over it.
  nodes_->rsrcUndefCB("alpha", "other-server");
  EXPECT_EQ(stored("alpha", kMNMode), "Managed");
  nodes_->rsrcUndefCB("alpha", "ms1");
  EXPECT_EQ(stored("alpha", kMNMode), "PreManaged");
  // The id is cleared together with Mode and Status, but the row stays, so the node remains
  // defined.
  EXPECT_EQ(node("alpha")->getHostUniversalId(), 0u);
  EXPECT_EQ(node("alpha")->getStatus(), kNodeStatusUnknown);
  EXPECT_EQ(rowCount(), 1u);
}

}  // namespace
