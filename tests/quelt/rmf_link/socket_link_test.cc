#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <future>
#include <mutex>

#include "observed_rmcp.h"
#include "quelt/cu/clock.h"
#include "quelt/link/connection.h"
#include "quelt/rmf/RMRmcp.h"
#include "quelt/rmf/link/noxel_socket_link.h"
#include "sent_messages.h"
#include "support/child_process.h"
#include "support/temp_root.h"
#include "widget_class.h"

namespace {

using quelt_link::Array;
using quelt_link::Connection;
using quelt_link::Map;
using quelt_link::Value;

// Stands where qznoxeld stands: each prepared socket pair answers one connect
// of the link; with none prepared the daemon is "down".
class FakeDaemonSockets {
 public:
  std::unique_ptr<Connection> prepare() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    std::lock_guard<std::mutex> guard(mutex_);
    ready_.emplace_back(fds[0]);
    return std::make_unique<Connection>(quelt_cu::UniqueFd(fds[1]));
  }
  quelt_rmf_link::RMNoxelSocketLink::Connector connector() {
    return [this]() -> std::unique_ptr<Connection> {
      std::lock_guard<std::mutex> guard(mutex_);
      if (ready_.empty()) throw std::runtime_error("connection refused");
      auto connection = std::make_unique<Connection>(std::move(ready_.front()));
      ready_.pop_front();
      return connection;
    };
  }

 private:
  std::mutex mutex_;
  std::deque<quelt_cu::UniqueFd> ready_;
};

Value receiveType(Connection& connection, const std::string& type) {
  for (;;) {
    std::optional<Value> message = connection.receive(std::chrono::seconds(10));
    if (!message) return Value();
    if (message->at("t").asString() == type) return *message;
  }
}

void welcome(Connection& daemon) {
  Value hello = receiveType(daemon, "hello");
  ASSERT_FALSE(hello.isNil());
  EXPECT_EQ(hello.at("role").asString(), "rm");
  EXPECT_EQ(hello.at("name").asString(), "Test.RM");
  Value welcome = quelt_link::newMessage("welcome");
  welcome["node_name"] = "n1";
  welcome["node_id"] = 1u;
  welcome["cluster"] = "IW";
  daemon.send(welcome);
}

class SocketLinkTest : public ::testing::Test {
 protected:
  kelmo_test::TempRoot root_;
  quelt_cu::ScaledClock fast_clock_{0.01};
  FakeDaemonSockets sockets_;
  rmf_link_test::ObservedRmcp rmcp_;
  widget_test::WidgetRccp* widgets_ = new widget_test::WidgetRccp(&rmcp_);
  widget_test::WidgetRcp* alpha_ = widgets_->addWidget("alpha");

  void SetUp() override {
    quelt_cu::installClock(&fast_clock_);
    rmcp_.setNoxelLink(std::make_unique<quelt_rmf_link::RMNoxelSocketLink>(sockets_.connector()));
  }
  void TearDown() override {
    rmcp_.cleanup();
    quelt_cu::installClock(nullptr);
  }
};

TEST_F(SocketLinkTest, ServesTheDaemonAndReconnectsAfterTheLinkBreaks) {
  ASSERT_EQ(rmcp_.start(nullptr), 0);
  ASSERT_EQ(rmcp_.start(nullptr), 0);
  // Down at first: the link keeps retrying until the daemon is there.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(rmcp_.sendNoxelMessage(2, 0, "x", 1), 0);
  std::unique_ptr<Connection> daemon = sockets_.prepare();
  welcome(*daemon);

  Value publish = receiveType(*daemon, "publish");
  ASSERT_FALSE(publish.isNil());
  EXPECT_EQ(publish.at("classes"), Value(Array{"Test.Widget"}));
  const Value& definition = publish.at("definitions").at("Test.Widget");
  // Persistent attributes carry their property bits and default.
  EXPECT_EQ(definition.at("pr"),
            Value(Array{Array{"Name", uint32_t{QZ_CHAR_PTR}, 0x07u, Value()},
                        Array{"Size", uint32_t{QZ_UINT32}, 0x0bu,
                              quelt_link::fromOwned(quelt_cu::OwnedValue::ofUint32(7))}}));
  EXPECT_EQ(definition.at("dr").asArray().at(0), Value(Array{"X", uint32_t{QZ_INT32}}));
  EXPECT_EQ(definition.at("actions"), Value(Array{"poke"}));
  ASSERT_TRUE(kelmo_test::waitFor([&] { return rmcp_.changes() == std::vector<int>{1}; }));

  Value request = quelt_link::newMessage("request");
  request["id"] = 41u;
  request["class"] = "Test.Widget";
  request["op"] = "query_p";
  request["args"] =
      Map{{"handle", quelt_link::fromHandle(*alpha_->getResourceHandle())}, {"names", Array{}}};
  daemon->send(request);
  Value reply = receiveType(*daemon, "reply");
  ASSERT_FALSE(reply.isNil());
  EXPECT_EQ(reply.at("id").asUint(), 41u);
  EXPECT_EQ(reply.at("answers").asArray().size(), 2u);  // Name and Size

  Value status = quelt_link::newMessage("status");
  status["type"] = 1;
  status["flags"] = 0;
  status["data"] = quelt_link::Bytes{"abc"};
  daemon->send(status);
  ASSERT_TRUE(kelmo_test::waitFor([&] {
    return rmcp_.received() == std::vector<std::pair<int, std::string>>{{1, "abc"}};
  }));
  EXPECT_EQ(rmcp_.sendNoxelMessage(9, 0, "xy", 2), 0);
  Value sent = receiveType(*daemon, "status");
  EXPECT_EQ(sent.at("type").asInt(), 9);
  EXPECT_EQ(sent.at("data").asBytes().data, "xy");

  // A frame that does not decode breaks the link; the manager sees the
  // drop and comes back when the daemon answers again.
  const char garbage[] = {0, 0, 0, 3, '\xc1', '\xc1', '\xc1'};
  ASSERT_EQ(write(daemon->fd(), garbage, sizeof garbage), static_cast<ssize_t>(sizeof garbage));
  ASSERT_TRUE(kelmo_test::waitFor([&] { return rmcp_.changes() == std::vector<int>{1, 0}; }));
  EXPECT_NE(rmcp_.sendNoxelMessage(9, 0, "xy", 2), 0);
  std::unique_ptr<Connection> again = sockets_.prepare();
  welcome(*again);
  EXPECT_FALSE(receiveType(*again, "publish").isNil());
  ASSERT_TRUE(kelmo_test::waitFor([&] { return rmcp_.changes() == std::vector<int>{1, 0, 1}; }));

  // Clean-up ends the link at once, even while it waits in a receive.
  const auto before = std::chrono::steady_clock::now();
  rmcp_.cleanup();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_EQ(rmcp_.changes(), (std::vector<int>{1, 0, 1}));
}

// Connects the link to a fresh fake daemon and waits for its publish.
std::unique_ptr<Connection> connectLink(FakeDaemonSockets& sockets) {
  std::unique_ptr<Connection> daemon = sockets.prepare();
  welcome(*daemon);
  if (receiveType(*daemon, "publish").isNil()) return nullptr;
  return daemon;
}

Value requestMessage(uint64_t id, const std::string& op, Map args) {
  Value request = quelt_link::newMessage("request");
  request["id"] = Value(id);
  request["class"] = "Test.Widget";
  request["op"] = op;
  request["args"] = std::move(args);
  return request;
}

// The replies' ids in arrival order, until `count` came or none comes.
std::vector<uint64_t> replyIds(Connection& daemon, size_t count) {
  std::vector<uint64_t> ids;
  while (ids.size() < count) {
    Value reply = receiveType(daemon, "reply");
    if (reply.isNil()) break;
    ids.push_back(reply.at("id").asUint());
  }
  return ids;
}

// Lets held actions go on at the latest when the test body ends, so a failed
// check does not leave the workers waiting through the clean-up.
class ActionRelease {
 public:
  ~ActionRelease() { now(); }
  std::shared_future<void> future() { return promise_.get_future().share(); }
  void now() {
    if (!done_) promise_.set_value();
    done_ = true;
  }

 private:
  std::promise<void> promise_;
  bool done_ = false;
};

TEST_F(SocketLinkTest, ARequestHeldInItsControlPointHoldsUpNeitherTheOthersNorTheLink) {
  ASSERT_EQ(rmcp_.start(nullptr), 0);
  ASSERT_EQ(rmcp_.start(nullptr), 0);
  std::unique_ptr<Connection> daemon = connectLink(sockets_);
  ASSERT_TRUE(daemon);
  ActionRelease release;
  alpha_->holdActionsUntil(release.future());
  const Value handle = quelt_link::fromHandle(*alpha_->getResourceHandle());
  const Map action{{"handle", handle}, {"name", "poke"}, {"input", Value()}};
  const Map query{{"handle", handle}, {"names", Array{"Name"}}};

  // One worker held: the other reads and serves the next request.
  daemon->send(requestMessage(1, "action", action));
  ASSERT_TRUE(kelmo_test::waitFor([&] { return alpha_->actionsEntered() == 1; }));
  daemon->send(requestMessage(2, "query_p", query));
  EXPECT_EQ(replyIds(*daemon, 1), std::vector<uint64_t>{2});

  // Both held: the link's own thread still reads, and a control request it
  // answers itself comes back; the query waits for a free worker.
  daemon->send(requestMessage(3, "action", action));
  ASSERT_TRUE(kelmo_test::waitFor([&] { return alpha_->actionsEntered() == 2; }));
  daemon->send(requestMessage(4, "query_p", query));
  Value control = quelt_link::newMessage("control");
  control["id"] = 5u;
  control["request"] = "no-such-request";
  daemon->send(control);
  EXPECT_EQ(replyIds(*daemon, 1), std::vector<uint64_t>{5});

  // Released: every request is answered, each once.
  release.now();
  std::vector<uint64_t> rest = replyIds(*daemon, 3);
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<uint64_t>{1, 3, 4}));
  EXPECT_FALSE(daemon->receive(std::chrono::milliseconds(200)).has_value());
}

}  // namespace

namespace {

TEST_F(SocketLinkTest, RequestsReadTogetherAreAllAnsweredAndNoneWaitsForAHeldOneBehindThem) {
  ASSERT_EQ(rmcp_.start(nullptr), 0);
  ASSERT_EQ(rmcp_.start(nullptr), 0);
  std::unique_ptr<Connection> daemon = connectLink(sockets_);
  ASSERT_TRUE(daemon);
  const Value handle = quelt_link::fromHandle(*alpha_->getResourceHandle());
  const Map action{{"handle", handle}, {"name", "poke"}, {"input", Value()}};
  const Map query{{"handle", handle}, {"names", Array{"Name"}}};
  auto sendTogether = [&](const std::vector<Value>& requests) {
    std::string frames;
    for (const Value& request : requests) frames += quelt_link::encodeFrame(request);
    ASSERT_TRUE(daemon->sendFrames(std::move(frames)));
  };
  auto sorted = [](std::vector<uint64_t> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  };

  // Short requests read in one turn: every one answered, each once.
  std::vector<Value> queries;
  for (uint64_t id = 1; id <= 20; ++id) queries.push_back(requestMessage(id, "query_p", query));
  sendTogether(queries);
  std::vector<uint64_t> expected(20);
  for (uint64_t id = 1; id <= 20; ++id) expected[id - 1] = id;
  EXPECT_EQ(sorted(replyIds(*daemon, 20)), expected);

  // A request that is held, read with short ones before and after it: the
  // replies of those before it do not wait for it, nor does the one after.
  ActionRelease release;
  alpha_->holdActionsUntil(release.future());
  sendTogether({requestMessage(21, "query_p", query), requestMessage(22, "query_p", query),
                requestMessage(23, "action", action), requestMessage(24, "query_p", query)});
  EXPECT_EQ(sorted(replyIds(*daemon, 3)), (std::vector<uint64_t>{21, 22, 24}));
  // The held one last in what was read, and nothing else comes: the reply
  // before it still goes out.
  sendTogether({requestMessage(25, "query_p", query), requestMessage(26, "action", action)});
  EXPECT_EQ(replyIds(*daemon, 1), std::vector<uint64_t>{25});
  release.now();
  EXPECT_EQ(sorted(replyIds(*daemon, 2)), (std::vector<uint64_t>{23, 26}));

  // Every worker held: the link's own thread reads what comes together, and
  // its answer to a control request among it leaves at once.
  ActionRelease again;
  alpha_->holdActionsUntil(again.future());
  const int entered = alpha_->actionsEntered();
  daemon->send(requestMessage(27, "action", action));
  daemon->send(requestMessage(28, "action", action));
  ASSERT_TRUE(kelmo_test::waitFor([&] { return alpha_->actionsEntered() == entered + 2; }));
  Value control = quelt_link::newMessage("control");
  control["id"] = 29u;
  control["request"] = "no-such-request";
  sendTogether(
      {requestMessage(30, "query_p", query), requestMessage(31, "query_p", query), control});
  EXPECT_EQ(replyIds(*daemon, 1), std::vector<uint64_t>{29});
  again.now();
  EXPECT_EQ(sorted(replyIds(*daemon, 4)), (std::vector<uint64_t>{27, 28, 30, 31}));
  EXPECT_FALSE(daemon->receive(std::chrono::milliseconds(200)).has_value());
}

}  // namespace
