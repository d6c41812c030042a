// The class model's common operations (dynamic reports, the choice of the
// node that runs a request, the no-op validations, passwords in a full
// listing) and the domain and manager define rules.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "hw/svr/rm/hw_domain.h"
#include "hw/svr/rm/hw_element.h"
#include "hw/svr/rm/hw_manager.h"
#include "hw_class_fixture.h"

namespace hw_test {
namespace {

// Calls the element, manager and domain control points directly and compares each answer with what
// the class then stores. A define yields a handle, and later modifies, reads and undefines take
// that handle, so tests that go on to use a resource check its define first. Where a request would
// run is steered through replication_, whose leader and readiness one test changes between calls.
// The two helpers build requests that a define accepts, and tests add attributes to them or leave
// them as they are to repeat an identity.
constexpr const char* kElement = "Vorda.hw_element";
constexpr const char* kManager = "Vorda.hw_manager";
constexpr const char* kDomain = "Vorda.hw_domain";

class HWClassModelTest : public HWClassesFixture {};

// Type and name together are the key of a manager, so two calls with the same arguments describe
// the same resource.
Attrs aManager(const std::string& type, const std::string& name) {
  Attrs attrs;
  attrs.str(kManagerTypeId, type).str(kManagerNameId, name);
  return attrs;
}

// An element of this type is matched by type, MTMS and slot, so defining this request twice in one
// test gives a duplicate.
Attrs anElement() {
  Attrs attrs;
  attrs.str(kElementTypeId, "DARV")
      .str(kElementIpAId, "10.0.0.1")
      .str(kElementIpBId, "10.0.0.2")
      .str(kElementMtmsId, "M1")
      .str(kElementSlotId, "A");
  return attrs;
}

TEST_F(HWClassModelTest, AMonitoredClassEventAskedTwiceIsReportedOnce) {
  HWClassRccp* elements = rccp(kElement);
  kelmo_test::RecordingValueResponse started;
  rm_monitoring_data_t entry{0, 0};
  elements->startMonitoringClassAttrs(&started, &entry, 1);
  EXPECT_EQ(started.completions, 1);

  // Five ids are asked and one value is expected: the repeated 0 is merged, 1 is a real id without
  // monitoring, and 7 and -1 are outside the id range.
  const int32_t ids[] = {0, 0, 7, 1, -1};
  kelmo_test::RecordingValueResponse report;
  elements->reportDynAttributeValues(ids, 5, &report);
  ASSERT_EQ(report.values_.size(), 1u);  // 1 and 2 are not monitored, 7 and -1 not ids
  EXPECT_EQ(report.values_[0].id, 0);
  EXPECT_EQ(report.values_[0].value.value().val_uint32, 1u);
  EXPECT_EQ(report.value_calls, 1);

  // Nothing monitored: nothing is reported at all.
  kelmo_test::RecordingIdResponse stopped;
  // The count of 1 passes just the first entry of ids, the 0 that was started above.
  elements->stopMonitoringClassAttrs(&stopped, ids, 1);
  kelmo_test::RecordingValueResponse none;
  elements->reportDynAttributeValues(ids, 5, &none);
  EXPECT_EQ(none.value_calls, 0);
}

TEST_F(HWClassModelTest, OnlyTheChangingCodesGoToTheLeader) {
  Defined made = define(kElement, anElement());
  ASSERT_TRUE(made.ok) << made.error.text;
  HWClassRccp* elements = rccp(kElement);
  // The reservation lasts until the unreserve at the end, because resource points at the same
  // object and is used up to there.
  quelt_rmf2v::RMRcp* rcp = elements->findAndReserveRcp(made.handle);
  ASSERT_NE(rcp, nullptr);
  auto* resource = static_cast<HWClassRcp*>(rcp);

  replication_.leader = kOtherNode;
  for (int code = 0; code < 20; ++code) {
    // The class and the resource number their operations separately, so the two lists differ: code
    // 4 is forwarded for the class but not for the resource, code 1 the other way round, and code
    // 9 for both. A target of 0 means that the request runs on this node.
    const bool forwarded =
        code == 4 || code == 5 || code == 8 || code == 9 || code == 14 || code == 16;
    EXPECT_EQ(elements->getTargetNodeId(code), forwarded ? kOtherNode : 0u) << code;
    const bool resource_forwarded = code == 1 || code == 2 || code == 9;
    EXPECT_EQ(resource->getTargetNodeId(code), resource_forwarded ? kOtherNode : 0u) << code;
  }
  // With this node as leader even the changing codes give 0, not this node's own id.
  replication_.leader = kThisNode;
  EXPECT_EQ(elements->getTargetNodeId(4), 0u);
  EXPECT_EQ(resource->getTargetNodeId(1), 0u);

  // No leader known, or the data not ready: a changing request is refused,
  // a reading one still runs here.
  replication_.leader = 0;
  EXPECT_THROW(elements->getTargetNodeId(4), std::exception);
  EXPECT_EQ(elements->getTargetNodeId(3), 0u);
  // A leader is set again so that the missing readiness alone accounts for the next exception.
  replication_.leader = kOtherNode;
  replication_.ready = false;
  EXPECT_THROW(resource->getTargetNodeId(2), std::exception);
  EXPECT_EQ(resource->getTargetNodeId(3), 0u);
  rcp->unreserve();
}

TEST_F(HWClassModelTest, ValidationsPassEverythingAndRefreshAnswersAtOnce) {
  HWClassRccp* elements = rccp(kElement);
  // The pointer starts as a non-null marker, so a null afterwards proves that the call wrote it.
  // The marker is never dereferenced.
  cu_error_t* err = reinterpret_cast<cu_error_t*>(0x1);
  elements->validateDefineParms(nullptr, 0, &err);
  EXPECT_EQ(err, nullptr);
  std::vector<rm_attribute_value_t> values = anElement().values();
  std::vector<cu_error_t*> errors(values.size(), reinterpret_cast<cu_error_t*>(0x1));
  elements->validateSetClassParms(values.data(), static_cast<uint32_t>(values.size()),
                                  errors.data());
  for (cu_error_t* e : errors) EXPECT_EQ(e, nullptr);
  kelmo_test::RecordingSimpleResponse refreshed;
  elements->refreshConfig(&refreshed);
  EXPECT_EQ(refreshed.answers, 1);
  EXPECT_FALSE(refreshed.failed);
}

TEST_F(HWClassModelTest, PasswordsAreGivenOnlyWhenNamed) {
  Defined made = define(kElement, anElement().bin(kElementPasswordId, "s3cret"));
  ASSERT_TRUE(made.ok) << made.error.text;
  quelt_rmf2v::RMRcp* rcp = rccp(kElement)->findAndReserveRcp(made.handle);
  ASSERT_NE(rcp, nullptr);
  std::vector<int32_t> all;
  // Attribute ids run from 0 without gaps, so this loop asks for the whole set, the password
  // included.
  for (int32_t id = 0; id < static_cast<int32_t>(kElementAttrCount); ++id) all.push_back(id);
  kelmo_test::RecordingValueResponse listing;
  rcp->getAttributeValues(&listing, all.data(), static_cast<uint32_t>(all.size()));
  for (const kelmo_test::AnsweredValue& value : listing.values_)
    EXPECT_NE(value.id, kElementPasswordId);
  // Without this check an empty listing would pass the loop above.
  EXPECT_FALSE(listing.values_.empty());
  rcp->unreserve();
  quelt_cu::OwnedValue named = stored(kElement, made.handle, kElementPasswordId);
  ASSERT_EQ(named.type(), QZ_BINARY_PTR);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(named.value().ptr_binary->data),
                        named.value().ptr_binary->length),
            "s3cret");
}

TEST_F(HWClassModelTest, SetRefusesReadOnlyAndMistypedAttributes) {
  Defined made = define(kElement, anElement());
  ASSERT_TRUE(made.ok);
  // Each attribute is judged by itself and answered in request order: the read-only one, then the
  // name with an integer type, then the same name as a string. The two refusals do not keep the
  // third from being stored.
  kelmo_test::RecordingIdResponse answer =
      modify(kElement, made.handle,
             Attrs().u32(kHWVarietyId, 2).u32(kElementCecNameId, 1).str(kElementCecNameId, "c"));
  ASSERT_EQ(answer.ids_.size(), 3u);
  EXPECT_EQ(answer.ids_[0].error.error_id, 0x10005);
  EXPECT_EQ(answer.ids_[1].error.error_id, 0x10014);
  EXPECT_FALSE(answer.ids_[2].failed);
  EXPECT_EQ(storedString(kElement, made.handle, kElementCecNameId), "c");
}

TEST_F(HWClassModelTest, TheDomainHoldsOneResource) {
  Defined first = define(kDomain, Attrs().bin(kDomainPasswordId, "pw"));
  ASSERT_TRUE(first.ok) << first.error.text;
  // This request names no password, yet it is still a duplicate: the class takes one resource
  // whatever the attributes are.
  Defined second = define(kDomain, Attrs());
  EXPECT_EQ(second.error.msg_num, 6);
  EXPECT_EQ(second.error.error_id, 0x18031);
  EXPECT_EQ(second.error.text,
            "0000-006 An object with resource \"Domain_Password\" already exists in resource "
            "class \"Vorda.hw_domain\".\n");
  // A duplicate answer carries both an error and the handle of the existing resource, which is why
  // define() needs more than a handle to report ok.
  ASSERT_TRUE(second.has_handle);
  EXPECT_TRUE(sameHandle(second.handle, first.handle));
  EXPECT_EQ(resources(kDomain).size(), 1u);

  // Once it is gone a new one may be defined.
  kelmo_test::RecordingUndefineResponse undefined;
  rccp(kDomain)->undefineResources(&undefined, nullptr, &first.handle, 1);
  ASSERT_EQ(undefined.answers_.size(), 1u);
  EXPECT_EQ(undefined.answers_[0].error.error_id, 0);
  EXPECT_TRUE(define(kDomain, Attrs()).ok);
}

TEST_F(HWClassModelTest, ManagersAreKeyedByTypeAndName) {
  // No client session can be had here, so the peer check fails and the
  // flag is stored as 0 whatever the client gave.
  Defined hmc = define(kManager, aManager("HMC", "h1").u32(kManagerConfiguredId, 1));
  ASSERT_TRUE(hmc.ok) << hmc.error.text;
  EXPECT_EQ(storedUint32(kManager, hmc.handle, kManagerConfiguredId), 0u);
  // The same name under another type is another key, so this is a second row.
  EXPECT_TRUE(define(kManager, aManager("KELMO_MS", "h1")).ok);
  // The added address is not part of the key, so the request still collides with the first
  // manager.
  Defined again = define(kManager, aManager("HMC", "h1").str(kManagerIpAId, "10.1.1.1"));
  EXPECT_EQ(again.error.msg_num, 6);
  EXPECT_EQ(again.error.text,
            "0000-006 An object with resource \"Manager_Type=HMC,Manager_Name=h1\" already exists "
            "in resource class \"Vorda.hw_manager\".\n");
  ASSERT_TRUE(again.has_handle);
  EXPECT_TRUE(sameHandle(again.handle, hmc.handle));
  Defined nameless = define(kManager, Attrs().str(kManagerTypeId, "HMC"));
  EXPECT_EQ(nameless.error.msg_num, 5);
  // The duplicate and the nameless request left no row behind, so HMC h1 and KELMO_MS h1 remain.
  EXPECT_EQ(resources(kManager).size(), 2u);
}

TEST_F(HWClassModelTest, ConcurrentDuplicateDefinesLeaveOneRow) {
  // Elements of one identity, managers of one type and name, and domains,
  // each defined from several threads at once.
  struct Race {
    const char* class_name;
    Attrs attrs;
  };
  const std::vector<Race> races = {
      {kElement, anElement()}, {kManager, aManager("HMC", "same")}, {kDomain, Attrs()}};
  for (const Race& race : races) {
    SCOPED_TRACE(race.class_name);
    std::atomic<int> defined{0};
    std::atomic<int> duplicates{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
      threads.emplace_back([&] {
        // A duplicate has a handle but ok is false, so an answer raises one counter at most; six
        // threads must give 1 defined and 5 duplicates.
        Defined answer = define(race.class_name, race.attrs);
        if (answer.ok) ++defined;
        if (answer.error.msg_num == 6) ++duplicates;
      });
    // The threads hold references to race and both counters, so they must end before the counts
    // are read and before the loop moves on.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(defined.load(), 1);
    EXPECT_EQ(duplicates.load(), 5);
    EXPECT_EQ(resources(race.class_name).size(), 1u);
  }
}

}  // namespace
}  // namespace hw_test
