/*
 * Puts request messages through a RequestDispatcher into real control points and checks the
 * replies that come out. The fixture's call() builds a request with a fresh id, dispatches it and
 * returns the one reply, which SentMessages captured. Most operations are covered by one table
 * whose cases run in order on the same widgets, so a case sees what earlier ones defined or
 * undefined. The frame limit test uses its own sender, which encodes each message before recording
 * it, so that an oversized reply fails as it would on a link.
 */
#include <gtest/gtest.h>

#include <functional>

#include "quelt/rmf/RMRmcp.h"
#include "quelt/rmf/link/request_dispatcher.h"
#include "quelt/tr/trace.h"
#include "sent_messages.h"
#include "support/temp_root.h"
#include "widget_class.h"

namespace {

using quelt_link::Array;
using quelt_link::Map;
using quelt_link::Value;
using rmf_link_test::errorId;
using rmf_link_test::stringOf;

// Members are built in the order declared, and that order matters: the control points take the
// address of rmcp_, and the dispatcher takes both rmcp_ and the sender of sent_. The control
// points are not deleted here, and beta_ must not be used once a case has undefined its resource.
class DispatchTest : public ::testing::Test {
 protected:
  kelmo_test::TempRoot root_;
  quelt_rmf2v::RMRmcp rmcp_{"Test.RM", 1, nullptr, 0, 1};
  widget_test::WidgetRccp* widgets_ = new widget_test::WidgetRccp(&rmcp_);
  quelt_rmf2v::RMRccp* bare_ = new quelt_rmf2v::RMRccp("Test.Bare", 0, &rmcp_);
  widget_test::WidgetRcp* alpha_ = widgets_->addWidget("alpha");
  widget_test::WidgetRcp* beta_ = widgets_->addWidget("beta");
  rmf_link_test::SentMessages sent_;
  quelt_rmf_link::RequestDispatcher dispatcher_{rmcp_, sent_.sender()};
  uint64_t next_id_ = 100;
  // Read while the fixture is constructed, before SetUp changes the setting. The setting is
  // static, so without the restore in TearDown it would carry over into later tests.
  const std::string trace_spec_ = quelt_base::CTraceManager::getTraceSpec();

  // Error tracing has to be on for the case that looks for a message in the trace file.
  void SetUp() override { quelt_base::CTraceManager::setTraceSpec("_RMF:Errors=255"); }
  void TearDown() override { quelt_base::CTraceManager::setTraceSpec(trace_spec_); }

  // Kept apart from the objects, which an undefine deletes.
  const Value alpha_handle_ = quelt_link::fromHandle(*alpha_->getResourceHandle());
  const Value beta_handle_ = quelt_link::fromHandle(*beta_->getResourceHandle());
  Value alphaHandle() const { return alpha_handle_; }
  Value betaHandle() const { return beta_handle_; }

  // Dispatches one request and returns its reply, checking that exactly one
  // reply with the request's id went out.
  Value call(const std::string& op, Map args, const std::string& class_name = "Test.Widget") {
    // Counts messages of every type, so a stray message that is not a reply also fails the check
    // below.
    const size_t before = sent_.size();
    Value request = quelt_link::newMessage("request");
    const uint64_t id = ++next_id_;
    request["id"] = id;
    request["class"] = class_name;
    request["op"] = op;
    request["args"] = std::move(args);
    dispatcher_.dispatch(request);
    std::vector<Value> replies = sent_.ofType("reply");
    EXPECT_EQ(sent_.size(), before + 1) << op << ": not exactly one reply";
    // Calling back() on an empty vector is undefined, so a missing reply comes back as nil after
    // the failure has been recorded.
    if (replies.empty()) return Value();
    EXPECT_EQ(replies.back().at("id").asUint(), id);
    return replies.back();
  }
};

// The reference points into the reply, so the reply must outlive it.
const Array& answersOf(const Value& reply) {
  return reply.at("answers").asArray();
}

// The answer of that kind at position index, or nil.
Value answerOf(const Value& reply, const std::string& kind, size_t index = 0) {
  // The index drops only on an answer of the right kind, because && stops at the first false part.
  // With index 1 the first match lowers it to 0 and the second match is returned.
  for (const Value& answer : answersOf(reply))
    if (answer.at("a").asString() == kind && index-- == 0) return answer;
  return Value();
}

TEST_F(DispatchTest, EachOperationAnswersWhatTheControlPointAnswered) {
  // Each case builds its arguments when its turn comes, and its check receives the whole reply,
  // since errors may sit on the reply or on a single answer.
  struct Case {
    const char* label;
    std::string op;
    std::function<Map()> args;
    std::function<void(const Value&)> check;
  };
  // The order is part of the test: enumerate expects only the two widgets of the fixture, define
  // then adds gamma, and undefine removes beta, which leaves 2 + 1 - 1 = 2.
  const std::vector<Case> cases = {
      {"enumerate", "enumerate",
       [] {
         return Map{{"selection", Value()}};
       },
       [&](const Value& reply) {
         Value handles = answerOf(reply, "handles");
         ASSERT_FALSE(handles.isNil());
         ASSERT_EQ(handles.at("h").asArray().size(), 2u);
         EXPECT_EQ(handles.at("h").asArray()[0], alphaHandle());
         EXPECT_EQ(handles.at("h").asArray()[1], betaHandle());
       }},
      {"query_p with an unknown name", "query_p",
       [&] {
         return Map{{"handle", alphaHandle()}, {"names", Array{"Name", "Bogus"}}};
       },
       [&](const Value& reply) {
         // One unknown name does not fail the request: it gets an answer of its own, and the known
         // name still gets its value.
         Value failed = answerOf(reply, "attr_error");
         ASSERT_FALSE(failed.isNil());
         EXPECT_EQ(failed.at("n").asString(), "Bogus");
         EXPECT_EQ(errorId(failed.at("e")), 0x10006);
         Value values = answerOf(reply, "values");
         ASSERT_FALSE(values.isNil());
         ASSERT_EQ(values.at("vals").asArray().size(), 1u);
         EXPECT_EQ(values.at("vals").asArray()[0].asArray()[0].asString(), "Name");
         EXPECT_EQ(stringOf(values.at("vals").asArray()[0].asArray()[1]), "alpha");
       }},
      {"query_d leaves out what is not reported", "query_d",
       [&] {
         return Map{{"handle", alphaHandle()}, {"names", Array{"X", "Y"}}};
       },
       [&](const Value& reply) {
         // Y is left out silently. A single answer means there is no attr_error for it, and the
         // values hold X alone.
         ASSERT_EQ(answersOf(reply).size(), 1u);
         Value values = answerOf(reply, "values");
         const Array& vals = values.at("vals").asArray();
         ASSERT_EQ(vals.size(), 1u);
         EXPECT_EQ(vals[0].asArray()[0].asString(), "X");
         EXPECT_EQ(quelt_link::toOwned(vals[0].asArray()[1]).value().val_int32, 5);
       }},
      {"set that never completes", "set",
       [&] {
         return Map{
             {"handle", alphaHandle()},
             {"attrs",
              Array{Array{"Bogus", quelt_link::fromOwned(quelt_cu::OwnedValue::ofUint32(1))},
                    Array{"Size", quelt_link::fromOwned(quelt_cu::OwnedValue::ofUint32(9))}}}};
       },
       [&](const Value& reply) {
         // The dispatcher still replies when the control point returns without completing. The
         // answers given so far go out, one per attribute and in request order, with no error on
         // the reply; the trace file is where the missing completion shows.
         EXPECT_TRUE(reply.at("error").isNil());
         Value bogus = answerOf(reply, "attr", 0);
         Value size = answerOf(reply, "attr", 1);
         EXPECT_EQ(bogus.at("n").asString(), "Bogus");
         EXPECT_EQ(errorId(bogus.at("e")), 0x10006);
         EXPECT_EQ(size.at("n").asString(), "Size");
         EXPECT_TRUE(size.at("e").isNil());
         EXPECT_NE(root_.read("/var/qz/log/trace/rmf_link_test.trace")
                       .find("request set on Test.Widget returned without completing"),
                   std::string::npos);
       }},
      {"action", "action",
       [&] {
         return Map{{"handle", alphaHandle()}, {"name", "poke"}, {"input", Value()}};
       },
       [&](const Value& reply) {
         Value action = answerOf(reply, "action");
         EXPECT_TRUE(action.at("e").isNil());
         quelt_cu::OwnedValue out = quelt_link::toOwned(action.at("out"));
         // The type is checked before the union is read as a pointer, and out has to stay alive
         // while the structure it owns is read.
         ASSERT_EQ(out.type(), QZ_SD_PTR);
         EXPECT_EQ(out.value().ptr_sd->elements[0].value.val_int32, 42);
       }},
      {"unknown action", "action",
       [&] {
         // The input is left out altogether here, where the case before passes nil. The error
         // belongs to the action's answer, not to the reply.
         return Map{{"handle", alphaHandle()}, {"name", "kick"}};
       },
       [&](const Value& reply) { EXPECT_EQ(errorId(answerOf(reply, "action").at("e")), 0x1000e); }},
      {"define", "define",
       [] {
         return Map{
             {"attrs",
              Array{Array{"Name", quelt_link::fromOwned(quelt_cu::OwnedValue::ofString("gamma"))}}},
             {"options", Value()}};
       },
       [&](const Value& reply) {
         Value define = answerOf(reply, "define");
         EXPECT_TRUE(define.at("e").isNil());
         ASSERT_FALSE(define.at("h").isNil());
         // Looks the new handle up in the class, which shows that the resource exists and not
         // merely that a handle was returned.
         EXPECT_NE(widgets_->findRcpByHandle(quelt_link::toHandle(define.at("h"))), nullptr);
       }},
      {"define with a dynamic attribute", "define",
       [] {
         return Map{
             {"attrs", Array{Array{"X", quelt_link::fromOwned(quelt_cu::OwnedValue::ofInt32(1))}}}};
       },
       [&](const Value& reply) {
         Value define = answerOf(reply, "define");
         // A refused define is still answered as a define, with a nil handle and the reason beside
         // it.
         EXPECT_TRUE(define.at("h").isNil());
         EXPECT_EQ(errorId(define.at("e")), 0x1000c);
       }},
      {"undefine", "undefine",
       [&] {
         return Map{{"handles", Array{betaHandle()}}};
       },
       [&](const Value& reply) {
         Value answer = answerOf(reply, "handle");
         EXPECT_EQ(answer.at("h"), betaHandle());
         EXPECT_TRUE(answer.at("e").isNil());
         EXPECT_EQ(widgets_->getRcpCount(), 2u);  // alpha and gamma remain
       }},
      {"throwing control point", "online",
       [&] {
         return Map{{"handle", alphaHandle()}};
       },
       [&](const Value& reply) {
         // An exception that comes before any answer becomes the error of the whole reply and
         // keeps its text.
         EXPECT_EQ(errorId(reply.at("error")), 0x10001);
         EXPECT_NE(rmf_link_test::errorText(reply.at("error")).find("widget jammed"),
                   std::string::npos);
       }},
      {"throwing after its answer", "reset",
       [&] {
         return Map{{"handle", alphaHandle()}};
       },
       [&](const Value& reply) {
         // Here the answer was already given when the exception came, so the reply stands as a
         // success and the exception does not replace it.
         EXPECT_TRUE(reply.at("error").isNil());
         EXPECT_TRUE(answerOf(reply, "simple").at("e").isNil());
       }},
      {"unknown handle", "query_p",
       [&] {
         qz_resource_handle_t stale = quelt_link::toHandle(alpha_handle_);
         // Only the serial differs from alpha's handle, so the lookup has to compare it to notice
         // that no such resource exists.
         stale.serial += 1000;
         return Map{{"handle", quelt_link::fromHandle(stale)}, {"names", Array{}}};
       },
       [&](const Value& reply) { EXPECT_EQ(errorId(reply.at("error")), 0x10008); }},
      {"unknown op", "frobnicate", [] { return Map{}; },
       [&](const Value& reply) { EXPECT_EQ(errorId(reply.at("error")), 0x10003); }},
      {"malformed arguments", "set",
       [&] {
         // The list is replaced by a string and the handle is missing. The request must still be
         // answered with an error and not let an exception out of dispatch.
         return Map{{"attrs", "not a list"}};
       },
       [&](const Value& reply) { EXPECT_EQ(errorId(reply.at("error")), 0x10001); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A failed ASSERT inside a check leaves only that lambda, so the remaining cases still run.
    c.check(call(c.op, c.args()));
  }
}

TEST_F(DispatchTest, ClassesItCannotServeOrNameAreAnsweredPerItem) {
  // An unknown class fails the whole request, while the class below is known and so reports its
  // trouble name by name.
  Value unknown_class = call("enumerate", {}, "Test.Nowhere");
  EXPECT_EQ(errorId(unknown_class.at("error")), 0x10004);

  // A class without definitions cannot map names to ids.
  Value bare = call("query_p", {{"names", Array{"Anything"}}}, "Test.Bare");
  EXPECT_TRUE(bare.at("error").isNil());
  EXPECT_EQ(answerOf(bare, "attr_error").at("n").asString(), "Anything");
  EXPECT_EQ(errorId(answerOf(bare, "attr_error").at("e")), 0x10006);
}

TEST_F(DispatchTest, RequestWithoutIdIsNotAnswered) {
  Value request = quelt_link::newMessage("request");
  // The request is otherwise valid, so the missing id alone keeps it silent: a reply would have
  // nothing to be matched by.
  request["class"] = "Test.Widget";
  request["op"] = "enumerate";
  dispatcher_.dispatch(request);
  EXPECT_EQ(sent_.size(), 0u);
}

// What the link sends goes out as frames: a reply whose answers cannot fit
// one is answered at once, and once, with the error that names the limit,
// and a reply that fits still carries its answers.
TEST(DispatchFrameLimitTest, AReplyTooLargeForOneFrameIsAnsweredWithTheLimit) {
  kelmo_test::TempRoot root;
  quelt_rmf2v::RMRmcp rmcp{"Test.RM", 1, nullptr, 0, 1};
  auto* widgets = new widget_test::WidgetRccp(&rmcp);
  // The name alone fills the payload limit, so any message that wraps it is over the limit.
  const std::string huge(quelt_link::kMaxFramePayload, 'x');
  const Value big = quelt_link::fromHandle(*widgets->addWidget(huge)->getResourceHandle());
  const Value small = quelt_link::fromHandle(*widgets->addWidget("small")->getResourceHandle());
  std::vector<Value> sent;
  quelt_rmf_link::RequestDispatcher dispatcher(rmcp, [&](const Value& message) {
    // Called only for its exception, as the result is dropped. It has to come before push_back, so
    // that a message too large to send is not recorded as sent.
    quelt_link::encodeFrame(message);
    sent.push_back(message);
    return true;
  });
  uint64_t id = 0;
  for (const Value& handle : {big, small}) {
    Value request = quelt_link::newMessage("request");
    request["id"] = ++id;
    request["class"] = "Test.Widget";
    request["op"] = "query_p";
    request["args"] = Map{{"handle", handle}, {"names", Array{"Name"}}};
    dispatcher.dispatch(request);
  }
  // Two requests, two messages: the oversized attempt left none behind, and only the error that
  // took its place counts.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].at("id").asUint(), 1u);
  EXPECT_EQ(errorId(sent[0].at("error")), 0x10001);
  EXPECT_NE(rmf_link_test::errorText(sent[0].at("error"))
                .find(std::to_string(quelt_link::kMaxFramePayload)),
            std::string::npos)
      << rmf_link_test::errorText(sent[0].at("error"));
  // The error must go without the answers, or it would be too large as well.
  EXPECT_TRUE(answersOf(sent[0]).empty());
  EXPECT_EQ(sent[1].at("id").asUint(), 2u);
  EXPECT_TRUE(sent[1].at("error").isNil());
  EXPECT_EQ(stringOf(answerOf(sent[1], "values").at("vals").asArray()[0].asArray()[1]), "small");
}

}  // namespace
