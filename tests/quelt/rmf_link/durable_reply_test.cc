// The reply of a changing request: held while the request runs on the
// serving thread, so that its changes are flushed once the control point
// returned (its class lock released), and sent at once otherwise.
#include "quelt/rmf/link/durable_reply.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quelt/rmf/RMTree.h"
#include "support/temp_root.h"

namespace {

using quelt_link::Map;
using quelt_link::Value;
using quelt_rmf_link::DurableReply;

class DurableReplyTest : public ::testing::Test {
 protected:
  // What happened, in order: "sent <name>" for each message that went out.
  void note(const std::string& event) {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back(event);
  }
  static Value message(const char* name) {
    Value out(Map{});
    out["n"] = Value(name);
    return out;
  }

  kelmo_test::TempRoot root_;
  quelt_rmf::RMTree tree_{"/var/qz/registry/replies.db"};
  std::mutex mutex_;
  std::vector<std::string> events_;
  DurableReply durable_{&tree_, [this](const Value& sent) {
                          note("sent " + sent.at("n").asString());
                          return true;
                        }};
};

TEST_F(DurableReplyTest, AChangingRequestsReplyGoesOnlyOnceTheRequestReturned) {
  durable_.markChanging();
  quelt_rmf_link::SendMessage send = durable_.send();
  {
    DurableReply::Serving serving(durable_);
    EXPECT_TRUE(send(message("held")));
    // A reply from another thread does not wait for the request.
    std::thread([&] { send(message("other thread")); }).join();
    note("returned");
  }
  durable_.release();
  EXPECT_EQ(events_, (std::vector<std::string>{"sent other thread", "returned", "sent held"}));
  // Sent after the request returned: at once.
  send(message("late"));
  EXPECT_EQ(events_.back(), "sent late");
}

TEST_F(DurableReplyTest, AReplyOfARequestThatChangesNothingIsNotHeld) {
  quelt_rmf_link::SendMessage send = durable_.send();
  {
    DurableReply::Serving serving(durable_);
    send(message("query"));
    note("returned");
  }
  durable_.release();
  EXPECT_EQ(events_, (std::vector<std::string>{"sent query", "returned"}));
}

}  // namespace
