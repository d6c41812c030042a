// The Noxel daemon's heartbeat between nodes on this machine: a management
// server's qznoxeld probes the nodes of its managed-node table, and a
// resource manager connected to it hears each change as status messages
// (type 6 for a node, type 1 for its addresses).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "e2e/e2e_nodes.h"
#include "quelt/di/di.h"

namespace {

using kelmo_e2e::Node;
using kelmo_e2e::RootScope;
using namespace std::chrono_literals;

// The daemons of the test run their clock 20 times faster: a heartbeat
// period of 2 s takes 100 ms.
struct FastClock {
  FastClock() { setenv("QUELT_TIME_SCALE", "0.05", 1); }
  ~FastClock() { unsetenv("QUELT_TIME_SCALE"); }
};

uint64_t u64At(const std::string& data, size_t at) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i)
    value |= uint64_t{static_cast<uint8_t>(data.at(at + i))} << (8 * i);
  return value;
}
uint32_t u32At(const std::string& data, size_t at) {
  return static_cast<uint32_t>(u64At(data + std::string(4, '\0'), at) & 0xffffffffu);
}

// The statuses a resource manager on the server heard, in order.
class StatusListener {
 public:
  explicit StatusListener(const Node& node) {
    RootScope scope(node.root());
    peer_ = std::make_unique<kelmo_test::LinkPeer>("rm", "HeartbeatListener");
  }
  // Waits for the node's status to be reported as status; false when it is
  // not within the limit.
  bool awaitNode(uint64_t node_id, uint32_t status, std::chrono::milliseconds limit = 10s) {
    return await([&] { return nodes_.count(node_id) && nodes_[node_id] == status; }, limit);
  }
  bool awaitAddress(const std::string& address, uint32_t status,
                    std::chrono::milliseconds limit = 10s) {
    return await([&] { return addresses_.count(address) && addresses_[address] == status; }, limit);
  }
  // Every node status heard for the node, in order.
  const std::vector<uint32_t>& historyOf(uint64_t node_id) { return history_[node_id]; }
  void forget() {
    nodes_.clear();
    addresses_.clear();
    history_.clear();
  }

 private:
  template <typename Done>
  bool await(Done done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      std::optional<quelt_link::Value> message = peer_->connection().receive(left);
      if (message && quelt_link::messageType(*message) == "status") take(*message);
    }
    return true;
  }
  void take(const quelt_link::Value& message) {
    const std::string& data = message.at("data").asBytes().data;
    int64_t type = message.at("type").asInt();
    if (type == 6) {
      uint64_t node_id = u64At(data, 0);
      nodes_[node_id] = u32At(data, 12);
      history_[node_id].push_back(u32At(data, 12));
    } else if (type == 1) {
      uint32_t count = u32At(data, 8);
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t status = u32At(data, 16 + 8 * i);
        uint32_t offset = u32At(data, 20 + 8 * i);
        addresses_[std::string(data.c_str() + offset)] = status;
      }
    }
  }

  std::unique_ptr<kelmo_test::LinkPeer> peer_;
  std::map<uint64_t, uint32_t> nodes_;
  std::map<std::string, uint32_t> addresses_;
  std::map<uint64_t, std::vector<uint32_t>> history_;
};

class HeartbeatTest : public ::testing::Test {
 protected:
  // Writes the server's managed-node table: each node by id, name and
  // addresses; and tunes the heartbeat.
  void writeTable(const std::vector<std::pair<const Node*, std::vector<std::string>>>& nodes,
                  uint32_t frequency = 2, uint32_t sensitivity = 3) {
    RootScope scope(server_.root());
    di_table_handle_t handle = nullptr;
    ASSERT_EQ(di_init_table_1(DI_TABLE_WHOLE, &handle), DI_RC_OK);
    ASSERT_EQ(di_mn_null_table_1(handle), DI_RC_OK);
    for (const auto& [node, addresses] : nodes) {
      std::string name = node->config().node_name;
      std::vector<const char*> names{name.c_str()};
      std::vector<const char*> addrs;
      for (const std::string& address : addresses) addrs.push_back(address.c_str());
      ASSERT_EQ(di_mn_table_entry_1(handle, node->config().node_id, name.c_str(), names.data(), 1,
                                    addrs.data(), static_cast<uint32_t>(addrs.size())),
                DI_RC_OK);
    }
    ASSERT_EQ(di_refresh_table_1(handle), DI_RC_OK);
    di_free_table_1(handle);
    ASSERT_EQ(di_tune_heartbeat_1(frequency, sensitivity), DI_RC_OK);
  }

  FastClock fast_clock_;
  uint16_t port_ = kelmo_e2e::freePortOn({"127.0.0.31", "127.0.0.32", "127.0.0.33"});
  Node server_{"hbserver", 0x5E, "127.0.0.31", port_};
  Node node_{"hbnode", 0x10, "127.0.0.32", port_};
};

TEST_F(HeartbeatTest, ANodeGoesDownWhenItsDaemonStopsAndUpWhenItReturns) {
  server_.trust(node_);
  StatusListener listener(server_);
  writeTable({{&node_, {"127.0.0.32"}}});
  ASSERT_TRUE(listener.awaitNode(0x10, 1));
  EXPECT_TRUE(listener.awaitAddress("127.0.0.32", 1));

  node_.noxel().kill();
  ASSERT_TRUE(listener.awaitNode(0x10, 0));
  EXPECT_TRUE(listener.awaitAddress("127.0.0.32", 0));

  node_.startNoxel();
  ASSERT_TRUE(listener.awaitNode(0x10, 1));
  EXPECT_TRUE(listener.awaitAddress("127.0.0.32", 1));
  // Each change was reported once: up, down, up.
  EXPECT_EQ(listener.historyOf(0x10), (std::vector<uint32_t>{1, 0, 1}));
  EXPECT_NE(server_.trace("qznoxeld").find("heartbeat: node 0x0000000000000010 is down"),
            std::string::npos);
}

TEST_F(HeartbeatTest, ANodeIsUpWhileOneOfItsAddressesAnswers) {
  server_.trust(node_);
  StatusListener listener(server_);
  // 127.0.0.33 is an address of the node where nothing answers.
  writeTable({{&node_, {"127.0.0.32", "127.0.0.33"}}});
  ASSERT_TRUE(listener.awaitAddress("127.0.0.33", 0));
  EXPECT_TRUE(listener.awaitAddress("127.0.0.32", 1));
  EXPECT_TRUE(listener.awaitNode(0x10, 1));
  EXPECT_EQ(listener.historyOf(0x10), (std::vector<uint32_t>{1}));
}

TEST_F(HeartbeatTest, AnAnswerSignedByAKeyTheServerDoesNotTrustIsNotBelieved) {
  // The server does not trust the node's host key: its answers prove nothing.
  StatusListener listener(server_);
  writeTable({{&node_, {"127.0.0.32"}}});
  ASSERT_TRUE(listener.awaitNode(0x10, 0));
  EXPECT_FALSE(listener.awaitNode(0x10, 1, 500ms));
  EXPECT_NE(
      server_.trace("qznoxeld").find("heartbeat answer from 127.0.0.32 (hbnode) not believed"),
      std::string::npos);
}

TEST_F(HeartbeatTest, ATuningTakesEffectAtOnceAndARemovedNodeIsNoLongerReported) {
  server_.trust(node_);
  StatusListener listener(server_);
  // A period of 10 minutes: nothing would be found down within the test.
  writeTable({{&node_, {"127.0.0.32"}}}, 600, 3);
  ASSERT_TRUE(listener.awaitNode(0x10, 1));
  node_.noxel().kill();
  EXPECT_FALSE(listener.awaitNode(0x10, 0, 1s));
  {
    RootScope scope(server_.root());
    ASSERT_EQ(di_tune_heartbeat_1(2, 3), DI_RC_OK);
  }
  EXPECT_TRUE(listener.awaitNode(0x10, 0));

  node_.startNoxel();
  ASSERT_TRUE(listener.awaitNode(0x10, 1));
  listener.forget();
  writeTable({});
  node_.noxel().kill();
  EXPECT_FALSE(listener.awaitNode(0x10, 0, 1s));
}

TEST(NoxelStart, ADaemonThatCannotListenOnItsAddressSaysWhyAndExits) {
  kelmo_test::TempRoot root;
  uint16_t port = kelmo_e2e::freePortOn({"127.0.0.34"});
  // Something else holds the node's address and port.
  quelt_cu::UniqueFd holder(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.34", &where.sin_addr);
  ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  ASSERT_EQ(listen(holder.get(), 1), 0);

  quelt_cu::NodeConfig config;
  config.node_name = "busy";
  config.node_id = 7;
  config.address = "127.0.0.34";
  config.port = port;
  quelt_cu::writeNodeConfig(config);
  kelmo_test::ChildProcess daemon(QZNOXELD_PATH, {}, {{"QUELT_ROOT", root.path()}},
                                  root.path() + "/qznoxeld");
  std::optional<int> status = daemon.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_NE(daemon.standardError().find("cannot listen on TCP 127.0.0.34:" + std::to_string(port)),
            std::string::npos)
      << daemon.standardError();
}

}  // namespace
