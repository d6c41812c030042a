// The domain settings class on a real registry under a temporary root: the
// settings row of the first and later starts, the value rules of a set, the
// heartbeat tuning, the accessors and the console test.
#include "tesk/teskrm/TeskCtrl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "class_fixture.h"
#include "quelt/rmf/RMRcp.h"

namespace {

using kelmo_test::errorIds;
using kelmo_test::RecordingIdResponse;
using kelmo_test::RecordingValueResponse;
using kelmo_test::stringAttr;
using kelmo_test::text;
using kelmo_test::uint32Attr;

// Runs the settings class against a daemon on the fixture's root. start() may be called more than
// once in a test: the stored rows stay, so a second call acts as a restart on the same registry.
// get() and set() look the resource up anew through resource() on each call, so they follow the
// latest start, and they need exactly one visible settings row. Pushed reports are read from link_
// and heartbeat tunings from heartbeat_.
class TeskCtrlTest : public kelmo_test::ClassFixture {
 protected:
  // The assertion ends only this helper when the class can't be created; the calling test goes on,
  // with settings_ null.
  void start() {
    startDaemon();
    settings_ = createClass<TeskCtrlRccp>("Vorda.TeskCtrl");
    ASSERT_NE(settings_, nullptr);
  }

  // Gives the rows the class enumerates, which can be fewer than the table holds: in a peer domain
  // another node's row is left out.
  std::vector<qz_resource_handle_t> handles() {
    kelmo_test::RecordingEnumResponse response;
    settings_->enumerateResources(&response);
    EXPECT_EQ(response.completions, 1);
    return response.handles_;
  }

  // With no row or several, records a failure and gives null, since there is no single settings
  // row to work on. Tests that expect two rows must use handles() instead.
  TeskCtrlRcp* resource() {
    const auto all = handles();
    if (all.size() != 1) {
      ADD_FAILURE() << "expected one settings row, found " << all.size();
      return nullptr;
    }
    return dynamic_cast<TeskCtrlRcp*>(settings_->findRcpByHandle(all[0]));
  }

  // Reads one attribute through the resource, as a client would, and expects one completion and
  // one value. An attribute answered with an error records a failure and gives an empty value.
  quelt_cu::OwnedValue get(int32_t id) {
    RecordingValueResponse response;
    resource()->getAttributeValues(&response, &id, 1);
    EXPECT_EQ(response.completions, 1);
    EXPECT_EQ(response.values_.size(), 1u) << "attribute " << id;
    if (response.values_.empty()) return {};
    // The value is moved out of the recorded response, so it stays usable after that local object
    // is gone.
    return std::move(response.values_[0].value);
  }

  // Sends all the values as one request. The returned ids_ lists the elements that were answered
  // with an error, so an empty ids_ means that everything was accepted.
  RecordingIdResponse set(const std::vector<rm_attribute_value_t>& values) {
    RecordingIdResponse response;
    resource()->setAttributeValues(&response, values.data(), static_cast<uint32_t>(values.size()));
    EXPECT_EQ(response.completions, 1);
    return response;
  }

  // Writes columns straight into the stored row, as an older daemon or an
  // operator's registry edit could have left them.
  void storeDirectly(const char* name, qz_data_type_t type, qz_value_t value) {
    // Goes to the table by row handle and so passes by setAttributeValues: no value rule is
    // applied, no cache is updated and the heartbeat is not tuned. The last argument is the number
    // of columns, here one.
    settings_->resourceTable()->writeRowByHandle(*resource()->getResourceHandle(), &name, &value,
                                                 &type, 1);
  }

  TeskCtrlRccp* settings_ = nullptr;
};

TEST_F(TeskCtrlTest, FirstStartCreatesTheSettingsRowAndTunesTheHeartbeat) {
  start();
  ASSERT_NE(resource(), nullptr);
  // The new row carries the id of the node that created it, as an array of one element.
  const quelt_cu::OwnedValue node_ids = get(kTeskCtrlNodeIDs);
  ASSERT_EQ(node_ids.type(), QZ_UINT64_ARRAY);
  ASSERT_EQ(node_ids.value().ptr_array->element_count, 1u);
  EXPECT_EQ(node_ids.value().ptr_array->elements[0].val_uint64, kelmo_test::kTestNodeId);
  EXPECT_EQ(get(kTeskCtrlVariety).value().val_uint32, 1u);
  EXPECT_EQ(get(kTeskCtrlAddUnrecognizedNodes).value().val_uint32, 0u);
  EXPECT_EQ(text(get(kTeskCtrlRemoteShell)), "/usr/bin/ssh");
  EXPECT_EQ(text(get(kTeskCtrlRemoteCopyCmd)), "/usr/bin/scp");
  EXPECT_EQ(text(get(kTeskCtrlClusterTM)), "5512-330");
  EXPECT_EQ(text(get(kTeskCtrlTFTPpackage)), "tftp-hpa");
  // text() shows a null string as "<unset>", which keeps it apart from an empty one. The accessor
  // checked further down turns the same null into "".
  EXPECT_EQ(text(get(kTeskCtrlClusterSNum)), "<unset>");
  EXPECT_EQ(text(get(kTeskCtrlNetworkInstallProtocol)), "nfs");
  struct Default {
    int32_t id;
    uint32_t value;
  };
  for (const Default& d :
       {Default{kTeskCtrlFrequency, 12}, Default{kTeskCtrlSensitivity, 8},
        Default{kTeskCtrlRegSyncDelay, 1}, Default{kTeskCtrlSetupRemoteShell, 1},
        Default{kTeskCtrlPowerStatusMode, 1}, Default{kTeskCtrlHAMode, 0},
        Default{kTeskCtrlPowerPollingInterval, 300}, Default{kTeskCtrlBMCConsoleEncryptAuth, 1}})
    EXPECT_EQ(get(d.id).value().val_uint32, d.value) << "attribute " << d.id;

  // Each pair is frequency, then sensitivity. A whole first start, creation of the row included,
  // tunes just once.
  EXPECT_EQ(heartbeat_.tunings(), (std::vector<std::pair<uint32_t, uint32_t>>{{12, 8}}));
  EXPECT_EQ(settings_->getHbFrequency(), 12u);
  EXPECT_EQ(settings_->getHbSensitivity(), 8u);
  EXPECT_EQ(settings_->getRegSyncDelay(), 1u);
  EXPECT_EQ(settings_->addUnrecognizedNodes.load(), 0u);
  // The text accessors hand out strings that the caller owns and must release with free().
  char* tm = settings_->getClusterTM();
  char* snum = settings_->getClusterSNum();
  EXPECT_STREQ(tm, "5512-330");
  EXPECT_STREQ(snum, "");
  std::free(tm);
  std::free(snum);
}

TEST_F(TeskCtrlTest, LaterStartRepairsEmptyTextsAndHighAvailabilityModeAndKeepsSettings) {
  start();
  // A set refuses an empty RemoteShell, so this state can only be prepared by writing to the
  // table. The null RemoteCopyCmd below is its counterpart: a start replaces the empty text but
  // leaves the null alone.
  storeDirectly("RemoteShell", QZ_CHAR_PTR, stringAttr(0, "").rm_value);
  storeDirectly("RemoteCopyCmd", QZ_CHAR_PTR, qz_value_t{});  // unset
  storeDirectly("HAMode", QZ_UINT32, uint32Attr(0, 2).rm_value);
  storeDirectly("AddUnrecognizedNodes", QZ_UINT32, uint32Attr(0, 1).rm_value);
  // Unlike the direct writes above, this goes through the class, so it tunes the heartbeat at once
  // and accounts for the first {30, 8} in the list at the end.
  EXPECT_TRUE(errorIds(set({uint32Attr(kTeskCtrlFrequency, 30)}).ids_).empty());
  // Copied by value, because it is compared after the restart with the handle of the resource
  // found then. Equal handles show that the row was kept and not created again.
  const qz_resource_handle_t first_handle = *resource()->getResourceHandle();

  start();
  ASSERT_EQ(handles().size(), 1u);
  EXPECT_TRUE(cu_handle_equal(resource()->getResourceHandle(), &first_handle));
  EXPECT_EQ(text(get(kTeskCtrlRemoteShell)), "/usr/bin/ssh");
  EXPECT_EQ(text(get(kTeskCtrlRemoteCopyCmd)), "<unset>");
  EXPECT_EQ(get(kTeskCtrlHAMode).value().val_uint32, 3u);
  EXPECT_EQ(get(kTeskCtrlFrequency).value().val_uint32, 30u);
  // The 1 was written behind the class's back, so the cache can only have it from the stored row,
  // read at this start.
  EXPECT_EQ(settings_->addUnrecognizedNodes.load(), 1u);
  // Tuned at the first start, on the set, and with the stored value at the restart.
  EXPECT_EQ(heartbeat_.tunings(),
            (std::vector<std::pair<uint32_t, uint32_t>>{{12, 8}, {30, 8}, {30, 8}}));
}

TEST_F(TeskCtrlTest, InAPeerDomainEachNodeSeesAndCreatesOnlyItsOwnRow) {
  start();  // outside a peer domain: a row for the test node
  // The node now has another id, 0x77, and the row of the first start belongs to kTestNodeId. This
  // start therefore adds a row of its own and enumerates that one alone.
  writeNodeConfig("PD1", 0x77);
  start();
  ASSERT_EQ(handles().size(), 1u);
  const quelt_cu::OwnedValue node_ids = get(kTeskCtrlNodeIDs);
  ASSERT_EQ(node_ids.value().ptr_array->element_count, 1u);
  EXPECT_EQ(node_ids.value().ptr_array->elements[0].val_uint64, 0x77u);
  writeNodeConfig("IW");
  start();
  // Both rows are listed again, so the first was hidden in the peer domain and not deleted.
  // resource(), get() and set() can't be used from here on, as they want a single row.
  EXPECT_EQ(handles().size(), 2u);
}

TEST_F(TeskCtrlTest, EveryValueRuleRefusesWithItsMessageAndLeavesTheRowUnchanged) {
  start();
  struct Case {
    rm_attribute_value_t value;
    int message;  // 0: accepted
    // What a read gives after the set: for a refused value the one that was there before, for an
    // accepted one what the class made of it, which need not be the value sent.
    uint32_t stored;
  };
  // The cases share one row and run in order, so each expected value builds on those before it.
  // RegSyncDelay is refused at 60 and 0 and stays 1, then takes 59; with 59 first, the refusals
  // would have to expect 59. PowerPollingInterval is never refused here: 5 and 29 are raised to
  // 30, while 0 is kept as 0 and 31 as 31.
  const std::vector<Case> cases = {
      {uint32Attr(kTeskCtrlAddUnrecognizedNodes, 2), 54, 0},
      {uint32Attr(kTeskCtrlSetupRemoteShell, 2), 59, 1},
      {uint32Attr(kTeskCtrlRegSyncDelay, 60), 65, 1},
      {uint32Attr(kTeskCtrlRegSyncDelay, 0), 65, 1},
      {uint32Attr(kTeskCtrlRegSyncDelay, 59), 0, 59},
      {uint32Attr(kTeskCtrlFrequency, 900), 66, 12},
      {uint32Attr(kTeskCtrlFrequency, 0), 66, 12},
      {uint32Attr(kTeskCtrlSensitivity, 1), 67, 8},
      {uint32Attr(kTeskCtrlSensitivity, 100), 67, 8},
      {uint32Attr(kTeskCtrlPowerStatusMode, 4), 68, 1},
      {uint32Attr(kTeskCtrlHAMode, 4), 69, 0},
      {uint32Attr(kTeskCtrlHAMode, 3), 0, 3},
      {uint32Attr(kTeskCtrlDeviceStatusFrequency, 900), 73, 12},
      {uint32Attr(kTeskCtrlDeviceStatusSensitivity, 1), 74, 8},
      {uint32Attr(kTeskCtrlBMCConsolePerMsgAuth, 2), 117, 0},
      {uint32Attr(kTeskCtrlBMCConsoleEncryptAuth, 2), 118, 1},
      {uint32Attr(kTeskCtrlBMCConsoleEncryptSOL, 2), 119, 0},
      {uint32Attr(kTeskCtrlBMCConsoleKeepAlive, 2), 120, 0},
      {uint32Attr(kTeskCtrlPowerPollingInterval, 5), 0, 30},
      {uint32Attr(kTeskCtrlPowerPollingInterval, 29), 0, 30},
      {uint32Attr(kTeskCtrlPowerPollingInterval, 0), 0, 0},
      {uint32Attr(kTeskCtrlPowerPollingInterval, 31), 0, 31},
      {uint32Attr(kTeskCtrlSetupKRB5, 7), 0, 7},
  };
  for (const Case& c : cases) {
    const int32_t id = c.value.rm_attribute_id;
    // One element per request, so a single answer can only be about this value.
    RecordingIdResponse answer = set({c.value});
    if (c.message == 0) {
      EXPECT_TRUE(answer.ids_.empty()) << "attribute " << id;
    } else {
      ASSERT_EQ(answer.ids_.size(), 1u) << "attribute " << id;
      // The value rules share this error id; the message number tells which rule refused.
      EXPECT_EQ(answer.ids_[0].error.error_id, 0x10b) << "attribute " << id;
      EXPECT_EQ(answer.ids_[0].error.msg_num, c.message) << "attribute " << id;
      EXPECT_EQ(answer.ids_[0].error.text, teskrm_msg_text(c.message));
    }
    EXPECT_EQ(get(id).value().val_uint32, c.stored) << "attribute " << id;
  }

  struct TextCase {
    int32_t id;
    int message;
  };
  // For these two texts the empty string is refused and the old text stays; a path that isn't
  // empty is then stored as given.
  for (const TextCase& c :
       {TextCase{kTeskCtrlRemoteShell, 58}, TextCase{kTeskCtrlRemoteCopyCmd, 72}}) {
    const std::string before = text(get(c.id));
    RecordingIdResponse answer = set({stringAttr(c.id, "")});
    ASSERT_EQ(answer.ids_.size(), 1u);
    EXPECT_EQ(answer.ids_[0].error.msg_num, c.message);
    EXPECT_EQ(text(get(c.id)), before);
    EXPECT_TRUE(set({stringAttr(c.id, "/usr/bin/rsh")}).ids_.empty());
    EXPECT_EQ(text(get(c.id)), "/usr/bin/rsh");
  }
}

TEST_F(TeskCtrlTest, SharedChecksAnswerEachElementAndWriteTheRest) {
  start();
  // Of the eleven elements nine are answered with an error and two are written, Sensitivity 20 and
  // SetupRemoteShell 0. One bad element doesn't stop the others.
  const std::vector<rm_attribute_value_t> request = {
      uint32Attr(kTeskCtrlResourceHandle, 0),  // read-only (and the wrong type)
      uint32Attr(kTeskCtrlVariety, 2),         // read-only
      uint32Attr(kTeskCtrlNodeIDs, 0),         // read-only
      uint32Attr(kTeskCtrlAttributeCount, 1),  // no such attribute
      uint32Attr(-1, 1),                       // no such attribute
      uint32Attr(4, 1),                        // reserved: in no variety
      stringAttr(kTeskCtrlFrequency, "20"),    // wrong type
      uint32Attr(kTeskCtrlSensitivity, 1),     // refused value: not accepted ...
      uint32Attr(kTeskCtrlSensitivity, 20),    // ... so this one is
      uint32Attr(kTeskCtrlSensitivity, 30),    // repeated
      uint32Attr(kTeskCtrlSetupRemoteShell, 0),
  };
  RecordingIdResponse answer = set(request);
  // Errors come in request order, one per bad element. The handle is both read-only and of the
  // wrong type and gets the read-only error, so that check comes first. The reserved id 4 also
  // gets 0x10005, not the 0x10006 of ids that don't exist.
  EXPECT_EQ(errorIds(answer.ids_), (std::vector<std::pair<int32_t, int32_t>>{
                                       {kTeskCtrlResourceHandle, 0x10005},
                                       {kTeskCtrlVariety, 0x10005},
                                       {kTeskCtrlNodeIDs, 0x10005},
                                       {kTeskCtrlAttributeCount, 0x10006},
                                       {-1, 0x10006},
                                       {4, 0x10005},
                                       {kTeskCtrlFrequency, 0x10014},
                                       {kTeskCtrlSensitivity, 0x10b},
                                       {kTeskCtrlSensitivity, 0x18004},
                                   }));
  EXPECT_EQ(answer.ids_.back().error.msg_num, 2);
  EXPECT_NE(answer.ids_.back().error.text.find("Attribute Sensitivity appears in request"),
            std::string::npos);
  // An attribute counts as repeated only once a value for it was accepted: 1 is refused by its
  // rule, 20 is taken, and 30 is then the duplicate.
  EXPECT_EQ(get(kTeskCtrlSensitivity).value().val_uint32, 20u);
  EXPECT_EQ(get(kTeskCtrlSetupRemoteShell).value().val_uint32, 0u);
  // The accepted Sensitivity retunes with the cached Frequency.
  EXPECT_EQ(heartbeat_.tunings().back(), (std::pair<uint32_t, uint32_t>{12, 20}));

  RecordingValueResponse read;
  // Unlike a set, a read may name an attribute twice and gets a value for each. Unknown ids are
  // reported apart from the values and don't hold them back.
  const std::vector<int32_t> ids = {kTeskCtrlFrequency, 30, kTeskCtrlFrequency, -2};
  resource()->getAttributeValues(&read, ids.data(), static_cast<uint32_t>(ids.size()));
  EXPECT_EQ(read.completions, 1);
  ASSERT_EQ(read.values_.size(), 2u);  // Frequency answered twice
  EXPECT_EQ(read.values_[1].value.value().val_uint32, 12u);
  EXPECT_EQ(errorIds(read.errors_),
            (std::vector<std::pair<int32_t, int32_t>>{{30, 0x10006}, {-2, 0x10006}}));
}

TEST_F(TeskCtrlTest, HeartbeatAndAdmissionCachesFollowOnlyAcceptedWrites) {
  start();
  set({uint32Attr(kTeskCtrlFrequency, 899)});
  // 899 is the highest frequency accepted, as 900 is refused. The pair is completed with the
  // sensitivity the class already had.
  EXPECT_EQ(heartbeat_.tunings().back(), (std::pair<uint32_t, uint32_t>{899, 8}));
  EXPECT_EQ(settings_->getHbFrequency(), 899u);

  // The next request is written in part, but its only heartbeat element is refused. The number of
  // tunings must stay the same, so a write alone is no reason to tune.
  const size_t tunings = heartbeat_.tunings().size();
  set({uint32Attr(kTeskCtrlSensitivity, 1), uint32Attr(kTeskCtrlSetupRemoteShell, 0)});
  EXPECT_EQ(heartbeat_.tunings().size(), tunings);
  EXPECT_EQ(settings_->getHbSensitivity(), 8u);

  set({uint32Attr(kTeskCtrlAddUnrecognizedNodes, 2), uint32Attr(kTeskCtrlRegSyncDelay, 5)});
  // The refused 2 leaves the admission cache at 0, although RegSyncDelay in the same request is
  // taken.
  EXPECT_EQ(settings_->addUnrecognizedNodes.load(), 0u);
  EXPECT_EQ(settings_->getRegSyncDelay(), 5u);
  set({uint32Attr(kTeskCtrlAddUnrecognizedNodes, 1)});
  EXPECT_EQ(settings_->addUnrecognizedNodes.load(), 1u);
  EXPECT_EQ(heartbeat_.tunings().size(), tunings);
}

TEST_F(TeskCtrlTest, ChangesReachNotifiedAndMonitoringClients) {
  start();
  TeskCtrlRcp* rcp = resource();
  const int32_t frequency = kTeskCtrlFrequency;
  // Enabling notification answers at once with the current value; later changes arrive through
  // link_.
  RecordingValueResponse enabled;
  rcp->enablePersResourceAttrsNotification(&enabled, &frequency, 1);
  ASSERT_EQ(enabled.values_.size(), 1u);
  EXPECT_EQ(enabled.values_[0].value.value().val_uint32, 12u);
  RecordingValueResponse monitored;
  // The 0 is a dynamic attribute id, that of ConfigChanged, and not one of the persistent ids used
  // in a set.
  const auto entries = kelmo_test::monitoring({0});
  rcp->startMonitoringResourceAttrs(&monitored, entries.data(), 1);
  ASSERT_EQ(monitored.values_.size(), 1u);
  EXPECT_EQ(monitored.values_[0].value.value().val_uint32, 0u);
  // Drops whatever was pushed so far, so that the two reports counted below belong to the set
  // alone.
  link_.clear();

  set({uint32Attr(kTeskCtrlFrequency, 20)});
  const auto reports = link_.take();
  // One accepted set gives two reports in a fixed order: the changed persistent attribute with its
  // new value, then ConfigChanged as 1.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].kind, kelmo_test::Kind::kPersistentResourceAttrs);
  ASSERT_EQ(reports[0].attributes.size(), 1u);
  EXPECT_EQ(reports[0].attributes[0].second.value().val_uint32, 20u);
  EXPECT_EQ(reports[1].kind, kelmo_test::Kind::kDynamicResourceAttrs);
  EXPECT_EQ(reports[1].attributes[0].second.value().val_uint32, 1u);  // ConfigChanged

  // A refused set pushes nothing; ConfigChanged is back at 0.
  set({uint32Attr(kTeskCtrlFrequency, 0)});
  EXPECT_TRUE(link_.take().empty());
  RecordingValueResponse again;
  rcp->startMonitoringResourceAttrs(&again, entries.data(), 1);
  EXPECT_EQ(again.values_[0].value.value().val_uint32, 0u);
}

TEST_F(TeskCtrlTest, ConsoleMarkerFilesUnderTheRootDecideTheConsoleFlag) {
  struct Case {
    const char* marker;  // nullptr: none
    int expected;
    std::vector<const char*> lines;
  };
  // Either marker file alone sets the flag to 1. With the second one the trace still denies the
  // Orlet, so the flag covers both kinds of console and only the trace tells them apart.
  const std::vector<Case> cases = {
      {nullptr, 0, {"We are not running on the Orlet", "We are not running on the Yoska Ostrel"}},
      {"/opt/wendra/bin/lswendra", 1, {"We are running on the Orlet"}},
      {"/usr/skarn/tavr/bin/mkgencfg",
       1,
       {"We are not running on the Orlet", "We are running on the Yoska Ostrel"}},
  };
  for (const Case& c : cases) {
    // Both trees are cleared, so that a marker of the case before can't decide this one.
    std::filesystem::remove_all(root_.at("/opt"));
    std::filesystem::remove_all(root_.at("/usr"));
    if (c.marker) root_.write(c.marker, "#!/bin/sh\n");
    // The trace keeps growing over the cases. Only the part after this point is searched, or a
    // line from an earlier start would satisfy the check.
    const size_t traced_before = trace().size();
    start();
    EXPECT_EQ(settings_->isRunningOnOrlet(), c.expected) << (c.marker ? c.marker : "none");
    EXPECT_EQ(TeskCtrlRccp::isOnAnOrlet(), c.expected);
    const std::string lines = trace().substr(traced_before);
    for (const char* line : c.lines) EXPECT_NE(lines.find(line), std::string::npos) << line;
  }
}

TEST_F(TeskCtrlTest, ClassHasNoActionsAndRefreshChangesNothing) {
  start();
  kelmo_test::RecordingActionResponse action;
  settings_->invokeClassAction(&action, 0, nullptr);
  ASSERT_EQ(action.errors_.size(), 1u);
  // The class has no action 0 to run, so the request gets an error and still exactly one
  // completion.
  EXPECT_EQ(action.errors_[0].error_id, 0x1000e);
  EXPECT_EQ(action.completions, 1);
  kelmo_test::RecordingSimpleResponse refresh;
  settings_->refreshConfig(&refresh);
  EXPECT_EQ(refresh.answers, 1);
  EXPECT_FALSE(refresh.failed);
}

}  // namespace

namespace {

// A write that the registry refuses: the settings row went behind the
// class's back (an operator's registry edit), so neither the write nor any
// read of a setting finds it.
TEST_F(TeskCtrlTest, AFailedWriteAnswersEachElementAndLeavesCachesHeartbeatAndClientsAlone) {
  start();
  // Taken while the row still exists, and used directly below instead of set(), which would look
  // the resource up again after the deletion.
  TeskCtrlRcp* rcp = resource();
  ASSERT_NE(rcp, nullptr);
  const int32_t frequency = kTeskCtrlFrequency;
  RecordingValueResponse enabled;
  // Notification and monitoring are both turned on first; without them the empty link_ at the end
  // would prove nothing.
  rcp->enablePersResourceAttrsNotification(&enabled, &frequency, 1);
  RecordingValueResponse monitored;
  const auto entries = kelmo_test::monitoring({0});
  rcp->startMonitoringResourceAttrs(&monitored, entries.data(), 1);
  link_.clear();
  const size_t tunings = heartbeat_.tunings().size();
  // A null selection deletes every row, and the count of 1 confirms that the settings row is gone.
  ASSERT_EQ(settings_->resourceTable()->deleteRows(nullptr), 1u);

  RecordingIdResponse response;
  // The value refused by its rule stands between two good ones, so the answer order differs from
  // the request order: Sensitivity is answered by the checks, before the write of the other two is
  // tried.
  const std::vector<rm_attribute_value_t> values = {uint32Attr(kTeskCtrlFrequency, 20),
                                                    uint32Attr(kTeskCtrlSensitivity, 1),
                                                    uint32Attr(kTeskCtrlAddUnrecognizedNodes, 1)};
  rcp->setAttributeValues(&response, values.data(), static_cast<uint32_t>(values.size()));
  EXPECT_EQ(response.completions, 1);
  ASSERT_EQ(response.ids_.size(), 3u);
  // The refused element first, as the checks answer it; then each element of
  // the write with the one mapped error.
  EXPECT_EQ(response.ids_[0].id, kTeskCtrlSensitivity);
  EXPECT_EQ(response.ids_[0].error.msg_num, 67);
  EXPECT_EQ(response.ids_[1].id, kTeskCtrlFrequency);
  EXPECT_EQ(response.ids_[2].id, kTeskCtrlAddUnrecognizedNodes);
  // Frequency and AddUnrecognizedNodes go into one write, so its failure is reported for both with
  // the same id and text.
  for (size_t i : {1u, 2u}) {
    EXPECT_TRUE(response.ids_[i].failed);
    EXPECT_NE(response.ids_[i].error.error_id, 0);
    EXPECT_EQ(response.ids_[i].error.error_id, response.ids_[1].error.error_id);
    EXPECT_EQ(response.ids_[i].error.text, response.ids_[1].error.text);
  }

  // Caches and heartbeat change only after the write has succeeded. Had they been updated first,
  // 20 and 1 would show here with no stored row behind them.
  EXPECT_EQ(settings_->getHbFrequency(), 12u);
  EXPECT_EQ(settings_->getHbSensitivity(), 8u);
  EXPECT_EQ(settings_->addUnrecognizedNodes.load(), 0u);
  EXPECT_EQ(heartbeat_.tunings().size(), tunings);
  EXPECT_TRUE(link_.take().empty());  // no notification, no ConfigChanged
}

TEST_F(TeskCtrlTest, AccessorsFallBackWhenTheSettingCannotBeRead) {
  start();
  ASSERT_EQ(settings_->resourceTable()->deleteRows(nullptr), 1u);
  // The fallback equals the default of a new row, so the value alone doesn't show that the read
  // failed; the trace line checked at the end does.
  EXPECT_EQ(settings_->getRegSyncDelay(), 1u);
  // Each text accessor gives a new empty string and traces its line.
  auto expectEmpty = [&](char* value, const char* line) {
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "");
    // The fallback string is allocated like a real one, so a caller can free the result without
    // asking whether the read worked.
    free(value);
    EXPECT_NE(trace().find(line), std::string::npos) << line;
  };
  expectEmpty(settings_->getClusterTM(), "getClusterTM: Exception thrown.");
  expectEmpty(settings_->getClusterSNum(), "getClusterSNum: Exception thrown.");
  EXPECT_NE(trace().find("getRegSyncDelay: Exception thrown."), std::string::npos);
  // The heartbeat values are cached, so they need no read.
  EXPECT_EQ(settings_->getHbFrequency(), 12u);
}

}  // namespace
