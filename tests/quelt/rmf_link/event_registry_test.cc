/*
 * Registers event expressions with an EventRegistry, makes widgets report changes and checks which
 * event messages result. A pushed value travels from the widget through the connection object to
 * ForwardingLink, which passes it to the registry, and replies and events end up in sent_. They
 * may arrive after the call that caused them, so the tests wait for a number of messages before
 * looking at them. The link finds the registry through a shared atomic pointer, which is set once
 * both exist and cleared before the registry stops.
 */
#include "quelt/rmf/link/event_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <vector>

#include "quelt/rmf/RMRmcp.h"
#include "sent_messages.h"
#include "support/recording_responses.h"
#include "support/temp_root.h"
#include "widget_class.h"

namespace {

using quelt_link::Array;
using quelt_link::Map;
using quelt_link::Value;
using quelt_rmf_link::EventRegistry;
using rmf_link_test::errorId;
using rmf_link_test::stringOf;

// Hands the connection object's change reports to the registry under test.
class ForwardingLink : public quelt_rmf2v::RMNoxelLink {
 public:
  // Keeps a reference, so the pointer must outlive the link; the fixture declares it ahead of the
  // connection object that is given the link.
  explicit ForwardingLink(std::atomic<EventRegistry*>& target) : target_(target) {}
  void attach(quelt_rmf2v::RMRmcp*) override {}
  void detach() override {}
  int sendStatusMessage(int, int, const void*, uint32_t) override { return 1; }
  void reportChange(const quelt_rmf2v::RMChangeReport& report) override {
    // Loads once, so the pointer tested is the pointer used. While it is null, before SetUp ends
    // and once TearDown begins, reports are dropped.
    if (EventRegistry* registry = target_.load()) registry->reportChange(report);
  }

 private:
  std::atomic<EventRegistry*>& target_;
};

class EventRegistryTest : public ::testing::Test {
 protected:
  kelmo_test::TempRoot root_;
  std::atomic<EventRegistry*> target_{nullptr};
  quelt_rmf2v::RMRmcp rmcp_{"Test.RM", 1, nullptr, 0, 1};
  widget_test::WidgetRccp* widgets_ = new widget_test::WidgetRccp(&rmcp_);
  widget_test::WidgetRcp* alpha_ = widgets_->addWidget("alpha");
  widget_test::WidgetRcp* beta_ = widgets_->addWidget("beta");
  // A copy, because the undefine test still needs the handle when beta's resource is gone.
  const qz_resource_handle_t beta_handle_ = *beta_->getResourceHandle();
  rmf_link_test::SentMessages sent_;
  EventRegistry registry_{rmcp_, sent_.sender()};

  void SetUp() override {
    rmcp_.setNoxelLink(std::make_unique<ForwardingLink>(target_));
    target_ = &registry_;
  }
  void TearDown() override {
    // Cleared first, so that no new report is passed to a registry that is stopping. The registry
    // is also destroyed before rmcp_, being declared after it.
    target_ = nullptr;
    registry_.stop();
  }

  // Registers and waits for the answer to the registration.
  Value registerEvent(uint64_t request_id, uint64_t reg, Map fields) {
    Value message = quelt_link::newMessage("register");
    message["id"] = request_id;
    message["reg"] = reg;
    message["class"] = "Test.Widget";
    for (auto& [key, value] : fields) message[key] = value;
    // Replies pile up in sent_ during a test, so the wait is for one more than there were, not for
    // a fixed number.
    const size_t before = sent_.ofType("reply").size();
    registry_.registerEvent(message);
    EXPECT_TRUE(sent_.waitFor("reply", before + 1));
    return sent_.ofType("reply").back();
  }
};

// Compares handles as text, which also makes a failed comparison readable.
std::string handleText(const Value& handle) {
  char text[CU_HANDLE_TEXT_SIZE];
  qz_resource_handle_t h = quelt_link::toHandle(handle);
  cu_handle_to_text(&h, text);
  return text;
}

TEST_F(EventRegistryTest, ChangeExpressionComparesWithThePreviousValueOfTheSelectedResource) {
  // The request id 7 and the registration number 1 differ on purpose: the reply carries the first,
  // the events carry the second.
  Value reply = registerEvent(7, 1,
                              {{"selection", "Name==\"alpha\""},
                               {"names", Array{"Name"}},
                               {"expr", "X!=X@P"},
                               {"rearm", Value()}});
  EXPECT_TRUE(reply.at("error").isNil());
  EXPECT_EQ(reply.at("id").asUint(), 7u);
  EXPECT_TRUE(reply.at("answers").asArray().empty());
  // Monitoring started where the selection holds, with X's id.
  EXPECT_EQ(alpha_->monitored(), std::vector<int32_t>{widget_test::kX});
  EXPECT_TRUE(beta_->monitored().empty());

  alpha_->pushX(5);  // the value monitoring started with: no change
  beta_->pushX(1);   // not selected
  // Each report is compared with the one before it: 6 against 5 is an event, the second 6 against
  // 6 is none, and 8 against 6 is the second event.
  alpha_->pushX(6);
  alpha_->pushX(6);
  alpha_->pushX(8);
  ASSERT_TRUE(sent_.waitFor("event", 2));
  std::vector<Value> events = sent_.ofType("event");
  // The wait is over once two events are there, so the exact number is checked separately.
  ASSERT_EQ(events.size(), 2u);
  std::vector<int32_t> reported_x;
  for (const Value& event : events) {
    EXPECT_EQ(event.at("reg").asUint(), 1u);
    EXPECT_EQ(event.at("class").asString(), "Test.Widget");
    EXPECT_EQ(handleText(event.at("handle")),
              handleText(quelt_link::fromHandle(*alpha_->getResourceHandle())));
    EXPECT_EQ(event.at("node").asString(), rmcp_.getNodeName());
    EXPECT_EQ(event.at("flags").asUint(), 0u);
    // The requested attributes, then the expression's attribute as reported.
    const Array& vals = event.at("vals").asArray();
    // X was not among the requested names; it is here because the expression uses it.
    ASSERT_EQ(vals.size(), 2u);
    EXPECT_EQ(vals[0].asArray()[0].asString(), "Name");
    EXPECT_EQ(stringOf(vals[0].asArray()[1]), "alpha");
    EXPECT_EQ(vals[1].asArray()[0].asString(), "X");
    reported_x.push_back(quelt_link::toOwned(vals[1].asArray()[1]).value().val_int32);
  }
  EXPECT_EQ(reported_x, (std::vector<int32_t>{6, 8}));

  Value unregister = quelt_link::newMessage("unregister");
  unregister["id"] = 8u;
  unregister["reg"] = 1u;
  registry_.unregisterEvent(unregister);
  ASSERT_TRUE(sent_.waitFor("reply", 2));
  // This was the only registration that used X, so its end also ends the monitoring on the widget.
  EXPECT_EQ(alpha_->stopped(), std::vector<int32_t>{widget_test::kX});
}

TEST_F(EventRegistryTest, BareAttributeHoldsWhenReportedAndUndefineIsFlagged) {
  // Without a selection the registration covers both widgets, which is why beta's undefine is
  // reported too.
  registerEvent(1, 2, {{"names", Array{"Name", "X"}}, {"expr", "ConfigChanged"}});
  alpha_->pushX(11);  // does not report ConfigChanged
  alpha_->pushConfigChanged();
  kelmo_test::RecordingHandleResponse undefined;
  // Beta never reported ConfigChanged, so this event comes from the undefine itself and not from
  // the expression.
  widgets_->undefineResources(&undefined, nullptr, &beta_handle_, 1);
  ASSERT_TRUE(sent_.waitFor("event", 2));
  std::vector<Value> events = sent_.ofType("event");
  ASSERT_EQ(events.size(), 2u);

  EXPECT_EQ(events[0].at("flags").asUint(), 0u);
  const Array& vals = events[0].at("vals").asArray();
  ASSERT_EQ(vals.size(), 2u);
  EXPECT_EQ(stringOf(vals[0].asArray()[1]), "alpha");
  EXPECT_EQ(vals[1].asArray()[0].asString(), "X");
  // The report that raised the event held no X; the value is the 11 pushed before it, which had
  // raised no event of its own.
  EXPECT_EQ(quelt_link::toOwned(vals[1].asArray()[1]).value().val_int32, 11);

  EXPECT_EQ(events[1].at("flags").asUint(), quelt_rmf_link::kEventResourceUndefined);
  EXPECT_EQ(handleText(events[1].at("handle")), handleText(quelt_link::fromHandle(beta_handle_)));
  // The resource is gone; its event still carries the requested values last
  // known.
  const Array& gone = events[1].at("vals").asArray();
  // Only Name is required here; whether X follows is left open.
  ASSERT_GE(gone.size(), 1u);
  EXPECT_EQ(gone[0].asArray()[0].asString(), "Name");
  EXPECT_EQ(stringOf(gone[0].asArray()[1]), "beta");
}

TEST_F(EventRegistryTest, RefusesRegistrationsItCannotEvaluate) {
  struct Case {
    const char* label;
    const char* class_name;
    const char* expression;
    int error_id;
  };
  // The first three fail on the expression and share one error id; the last has a sound expression
  // but no class to apply it to, and gets another.
  const Case cases[] = {
      {"unknown attribute", "Test.Widget", "Bogus>1", 0x10001},
      {"malformed expression", "Test.Widget", "X >", 0x10001},
      {"string against number", "Test.Widget", "X==\"a\"", 0x10001},
      {"unknown class", "Test.Nowhere", "X>1", 0x10004},
  };
  uint64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Value message = quelt_link::newMessage("register");
    message["id"] = ++id;
    message["reg"] = id;
    message["class"] = c.class_name;
    message["expr"] = c.expression;
    registry_.registerEvent(message);
    // Each round adds one reply and one to id, so the total to wait for equals id: three replies
    // in the third round.
    ASSERT_TRUE(sent_.waitFor("reply", id));
    Value reply = sent_.ofType("reply").back();
    EXPECT_EQ(errorId(reply.at("error")), c.error_id);
    EXPECT_TRUE(reply.at("answers").asArray().empty());
  }
  // None of them is kept: reports of the class produce nothing.
  registerEvent(++id, 99, {{"expr", "X>100"}});
  alpha_->pushX(101);
  ASSERT_TRUE(sent_.waitFor("event", 1));
  std::vector<Value> events = sent_.ofType("event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("reg").asUint(), 99u);
}

TEST_F(EventRegistryTest, ManyRegistrationsCostInStepWithWhatTheyTouch) {
  // Registers `count` registrations from `first` on and lets all but the
  // first go again, as when the sessions holding them end; answers the time
  // it took. Four times the registrations must cost about four times as
  // much: a cost that grows with the square of what is registered shows as
  // sixteen. The time is this thread's processor time, and the best of three
  // runs of each size counts, so a busy machine's preemptions and pauses stay
  // out of the comparison (a longer run is preempted more often).
  auto threadTime = [] {
    // This clock counts only the calling thread, so what other threads do for the registry is not
    // in the measurement.
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  // These messages carry no request id and nothing waits for an answer, so the time is that of the
  // calls alone.
  auto churn = [this, &threadTime](uint64_t first, uint64_t count) {
    const auto started = threadTime();
    for (uint64_t reg = first; reg < first + count; ++reg) {
      Value message = quelt_link::newMessage("register");
      message["reg"] = reg;
      message["class"] = "Test.Widget";
      message["expr"] = "X>100";
      registry_.registerEvent(message);
    }
    // Starts one past first, so that registration stays and is added to kept by the caller.
    for (uint64_t reg = first + 1; reg < first + count; ++reg) {
      Value message = quelt_link::newMessage("unregister");
      message["reg"] = reg;
      registry_.unregisterEvent(message);
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(threadTime() - started);
  };
  constexpr uint64_t kSmall = 2000;
  constexpr uint64_t kLarge = 4 * kSmall;
  std::vector<uint64_t> kept;
  auto best = std::chrono::nanoseconds::max();
  for (uint64_t round = 0; round < 3; ++round) {
    // The ranges follow one another without overlap: the small rounds start at 1, 2001 and 4001,
    // the large ones at 6001, 14001 and 22001.
    const uint64_t first = 1 + round * kSmall;
    best = std::min(best, churn(first, kSmall));
    kept.push_back(first);
  }
  const auto best_small = best;
  best = std::chrono::nanoseconds::max();
  for (uint64_t round = 0; round < 3; ++round) {
    const uint64_t first = 1 + 3 * kSmall + round * kLarge;
    best = std::min(best, churn(first, kLarge));
    kept.push_back(first);
  }
  const auto best_large = best;
  // Ten lies between the four of a cost in step and the sixteen of a squared one, with room for
  // noise on either side.
  EXPECT_LT(best_large, best_small * 10)
      << std::chrono::duration_cast<std::chrono::microseconds>(best_small).count() << " us for "
      << kSmall << ", " << std::chrono::duration_cast<std::chrono::microseconds>(best_large).count()
      << " us for " << kLarge;
  // The first number past all ranges: 1 + 6000 + 24000 = 30001.
  const uint64_t last = 1 + 3 * kSmall + 3 * kLarge;
  // Unlike the churned ones, this registration has a request id and its answer is awaited before
  // the push below.
  registerEvent(1, last, {{"expr", "X>100"}});
  kept.push_back(last);
  // The attribute the ones left watch is still monitored, and only they are told.
  alpha_->pushX(101);
  // One push has to yield seven events: one for each of the six rounds' first registrations and
  // one for the last.
  ASSERT_TRUE(sent_.waitFor("event", kept.size()));
  std::vector<uint64_t> regs;
  for (const Value& event : sent_.ofType("event")) regs.push_back(event.at("reg").asUint());
  // The order in which registrations are told is not part of the test. The kept numbers were added
  // in rising order, so sorting one side is enough.
  std::sort(regs.begin(), regs.end());
  EXPECT_EQ(regs, kept);
}

}  // namespace
