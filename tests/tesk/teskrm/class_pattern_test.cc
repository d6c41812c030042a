// The class-level operations every class control point shares, run on each
// real class that uses them: every item is answered on its own, every
// response is completed exactly once, and the reports go only to what
// clients asked for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "class_fixture.h"
#include "tesk/teskrm/ClassPattern.h"

namespace {

using kelmo_test::errorIds;
using kelmo_test::Kind;
using kelmo_test::RecordingIdResponse;
using kelmo_test::RecordingValueResponse;
using kelmo_test::stringAttr;
using kelmo_test::uint32Attr;
using IdErrors = std::vector<std::pair<int32_t, int32_t>>;

// Talks to the class only through the ClassPatternRccp pointer, so the same expectations hold for
// every class name the suite is instantiated with.
class ClassPatternTest : public kelmo_test::ClassFixture,
                         public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ClassFixture::SetUp();
    startDaemon();
    rccp_ = createClass<ClassPatternRccp>(GetParam());
    ASSERT_NE(rccp_, nullptr);
    // Discards anything start-up and class creation may have sent, so a later link_.take() returns
    // only what the test itself caused.
    link_.clear();
  }

  // The completion count is checked inside the helper, so each test that reads through it also
  // checks the rule of one completion.
  RecordingValueResponse get(const std::vector<int32_t>& ids) {
    RecordingValueResponse response;
    rccp_->getClassAttributeValues(&response, ids.data(), static_cast<uint32_t>(ids.size()));
    EXPECT_EQ(response.completions, 1);
    return response;
  }

  RecordingValueResponse monitor(const std::vector<int32_t>& ids) {
    RecordingValueResponse response;
    const auto entries = kelmo_test::monitoring(ids);
    rccp_->startMonitoringClassAttrs(&response, entries.data(),
                                     static_cast<uint32_t>(entries.size()));
    EXPECT_EQ(response.completions, 1);
    return response;
  }

  ClassPatternRccp* rccp_ = nullptr;
};

TEST_P(ClassPatternTest, TablesCarryTheClassNameAndTheClassRow) {
  // Cuts the six characters of the prefix: "Vorda.TeskCtrl" becomes "TeskCtrl", which gives the
  // path "/Vorda/TeskCtrl/Class".
  const std::string short_name = std::string(GetParam()).substr(std::string("Vorda.").size());
  EXPECT_EQ(rccp_->getClassTable()->path(), "/Vorda/" + short_name + "/Class");
  EXPECT_EQ(rccp_->resourceTable()->path(), "/Vorda/" + short_name + "/Resources");
  EXPECT_EQ(rccp_->getResourceTable(), rccp_->resourceTable());
}

TEST_P(ClassPatternTest, GetAnswersVarietyOnceAndEveryBadIdWithItsError) {
  // Four ids give one value and three errors. The first 0 is answered, the second 0 is a duplicate
  // (0x18004), and 1 and -1 are not attributes of the class (0x10006). Errors keep the order of
  // the request.
  RecordingValueResponse response = get({0, 0, 1, -1});
  ASSERT_EQ(response.values_.size(), 1u);
  EXPECT_EQ(response.values_[0].id, 0);
  EXPECT_EQ(response.values_[0].value.value().val_uint32, 1u);
  EXPECT_EQ(errorIds(response.errors_), (IdErrors{{0, 0x18004}, {1, 0x10006}, {-1, 0x10006}}));
  EXPECT_EQ(response.errors_[0].error.msg_num, 2);
  EXPECT_NE(
      response.errors_[0].error.text.find("Attribute Variety appears in request more than once"),
      std::string::npos);
}

TEST_P(ClassPatternTest, SetRefusesEveryItemOfTheClassAndWritesNothing) {
  const std::vector<rm_attribute_value_t> values = {
      uint32Attr(0, 5),
      stringAttr(0, "5"),  // read-only comes before the data type
      uint32Attr(1, 5),
      uint32Attr(-3, 5),
  };
  // ConfigChanged is monitored first so that the empty link below means something: without a
  // monitor, no report would be sent even if a write had gone through.
  RecordingValueResponse monitored = monitor({kClassConfigChangedId});
  link_.clear();
  RecordingIdResponse response;
  rccp_->setClassAttributeValues(&response, values.data(), static_cast<uint32_t>(values.size()));
  EXPECT_EQ(response.completions, 1);
  // A repeated id is not a duplicate error here, unlike in a get: both items for id 0 are refused
  // as read-only, and the ids outside the class get 0x10006.
  EXPECT_EQ(errorIds(response.ids_),
            (IdErrors{{0, 0x10005}, {0, 0x10005}, {1, 0x10006}, {-3, 0x10006}}));
  EXPECT_TRUE(link_.take().empty());  // nothing accepted: no ConfigChanged
  // Variety still reads 1, not the 5 that was offered.
  EXPECT_EQ(get({0}).values_[0].value.value().val_uint32, 1u);
}

TEST_P(ClassPatternTest, ClassActionsAreRefusedWithTheUnknownActionError) {
  kelmo_test::RecordingActionResponse response;
  rccp_->invokeClassAction(&response, 3, nullptr);
  ASSERT_EQ(response.errors_.size(), 1u);
  EXPECT_EQ(response.errors_[0].error_id, 0x1000e);
  EXPECT_EQ(response.completions, 1);
}

TEST_P(ClassPatternTest, NotificationAnswersTheValueOnlyWhenNewlyEnabled) {
  // The count passed with this array selects the ids: 2 sends 0 and the bad id 5, 1 sends only 0.
  const std::vector<int32_t> ids = {0, 5};
  RecordingValueResponse first;
  rccp_->enablePersClassAttrsNotification(&first, ids.data(), 2);
  ASSERT_EQ(first.values_.size(), 1u);
  EXPECT_EQ(first.values_[0].value.value().val_uint32, 1u);
  EXPECT_EQ(errorIds(first.errors_), (IdErrors{{5, 0x10006}}));
  EXPECT_EQ(first.completions, 1);

  // Id 0 is already enabled, so there is neither a value nor an error to send, yet the response
  // must still be completed.
  RecordingValueResponse second;
  rccp_->enablePersClassAttrsNotification(&second, ids.data(), 1);
  EXPECT_TRUE(second.values_.empty());
  EXPECT_EQ(second.completions, 1);

  rccp_->reportPersAttributeValues(ids.data(), 2, nullptr);  // a push of Variety
  auto reports = link_.take();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, Kind::kPersistentClassAttrs);

  RecordingIdResponse disabled;
  rccp_->disablePersClassAttrsNotification(&disabled, ids.data(), 2);
  EXPECT_EQ(disabled.completions, 1);
  // Disabling answers both ids, the good one too; errorIds then leaves only the entry that carries
  // an error.
  EXPECT_EQ(disabled.ids_.size(), 2u);
  EXPECT_EQ(errorIds(disabled.ids_), (IdErrors{{5, 0x10006}}));
  // The same kind of push that produced a report above must now stay silent.
  rccp_->reportPersAttributeValues(ids.data(), 1, nullptr);
  EXPECT_TRUE(link_.take().empty());
}

TEST_P(ClassPatternTest, MonitoringReportsEachMonitoredAttributeOnceWithTheValueOne) {
  // The repeated 2 is merged into one answer and raises no duplicate error; only 3 is refused.
  RecordingValueResponse started = monitor({2, 3, 2});
  ASSERT_EQ(started.values_.size(), 1u);  // one answer, holding ConfigChanged once
  EXPECT_EQ(started.values_[0].id, 2);
  EXPECT_EQ(started.values_[0].value.value().val_uint32, 1u);
  EXPECT_EQ(errorIds(started.errors_), (IdErrors{{3, 0x10006}}));

  // Of these four entries only 2 is monitored, and its repetition must not double it, so one
  // report with one attribute is expected.
  const std::vector<int32_t> report = {2, 2, 0, -1};
  rccp_->reportDynAttributeValues(report.data(), 4, nullptr);
  auto pushed = link_.take();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].kind, Kind::kDynamicClassAttrs);
  ASSERT_EQ(pushed[0].attributes.size(), 1u);  // 0 is not monitored

  const std::vector<int32_t> stop = {2, 7};
  RecordingIdResponse stopped;
  rccp_->stopMonitoringClassAttrs(&stopped, stop.data(), 2);
  EXPECT_EQ(stopped.completions, 1);
  EXPECT_EQ(errorIds(stopped.ids_), (IdErrors{{7, 0x10006}}));
  // Repeats the earlier report unchanged, so the silence can only come from the monitoring having
  // stopped.
  rccp_->reportDynAttributeValues(report.data(), 4, nullptr);
  EXPECT_TRUE(link_.take().empty());
}

INSTANTIATE_TEST_SUITE_P(EveryPatternClass, ClassPatternTest,
                         ::testing::Values("Vorda.TeskCtrl", "Vorda.MNNetworkInterface"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // The test framework accepts only letters, digits and underscores in a
                           // parameter name, so the prefix with its dot is dropped.
                           return std::string(info.param).substr(6);
                         });

}  // namespace
