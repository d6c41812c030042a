// The node-management daemon's connection object, driven in-process: status
// messages, connection changes and class creation.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "quelt/rmf/RMRccp.h"
#include "quelt/tr/trace.h"
#include "support/recording_link.h"
#include "support/recording_responses.h"
#include "support/temp_root.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/NoxelMessages.h"
#include "tesk/teskrm/StatusTargets.h"
#include "tesk/teskrm/TESKRMDaemon.h"
#include "tesk/teskrm/TESKRMRmcp.h"

namespace {

// The defaulted comparison covers address and status, so whole vectors can be compared, which
// checks order and count as well.
struct Heartbeat {
  std::string address;
  int status;
  bool operator==(const Heartbeat&) const = default;
};

// Takes the place of the real interface class: it is created through the class table like any
// other, but only records the status calls it receives, in order. The address is copied into a
// string, so the record does not depend on the message buffer.
class InterfaceClass : public quelt_rmf2v::RMRccp, public MNNetworkInterfaceStatus {
 public:
  InterfaceClass(const char* name, int type, TESKRMRmcp* rmcp) : RMRccp(name, type, rmcp) {}
  void setHeartbeat(const char* address, int status) override {
    heartbeats.push_back({address, status});
  }
  void unsetStatus() override { unsets++; }
  std::vector<Heartbeat> heartbeats;
  int unsets = 0;
};

// Counts status resets and daemon losses separately, because a disconnect has to cause one of
// each.
class NodeClass : public quelt_rmf2v::RMRccp, public ManagedNodeStatus {
 public:
  NodeClass(const char* name, int type, TESKRMRmcp* rmcp) : RMRccp(name, type, rmcp) {}
  void noxelHearbeatMsgCB(uint64_t node_id, int status) override {
    nodes.push_back({node_id, status});
  }
  void unsetStatus() override { unsets++; }
  void noxelDaemonLost() override { losses++; }
  std::vector<std::pair<uint64_t, int>> nodes;
  int unsets = 0;
  int losses = 0;
};

quelt_rmf2v::RMRccp* makeInterfaces(const char* name, int type, TESKRMRmcp* rmcp) {
  return new InterfaceClass(name, type, rmcp);
}
quelt_rmf2v::RMRccp* makeNodes(const char* name, int type, TESKRMRmcp* rmcp) {
  return new NodeClass(name, type, rmcp);
}
// Throws to show that an exception from a class factory comes back from createRCCP as an error and
// does not escape to the caller.
quelt_rmf2v::RMRccp* makeBroken(const char*, int, TESKRMRmcp*) {
  throw std::runtime_error("registry table cannot be opened");
}

// The names are matched exactly as spelled here, and each one decides which factory runs.
const ResourceClassEntry kTestClasses[] = {
    {"Vorda.MNNetworkInterface", &makeInterfaces},
    {"Vorda.ManagedNode", &makeNodes},
    {"Vorda.Broken", &makeBroken},
};

// Builds a type 1 message: header, entries, then the address texts.
std::vector<unsigned char> ipStatusMessage(uint64_t node_id,
                                           const std::vector<Heartbeat>& entries) {
  // Reserves a 16-byte header and 8 bytes for each entry. The header holds the node id in bytes 0
  // to 7 and the entry count in bytes 8 to 11; the last four bytes stay zero.
  std::vector<unsigned char> message(16 + 8 * entries.size());
  // Stores the lowest byte first. It indexes the vector on each call and keeps no pointer, so it
  // remains valid when the appended texts make the vector reallocate.
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) message[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  put32(0, static_cast<uint32_t>(node_id));
  put32(4, static_cast<uint32_t>(node_id >> 32));
  put32(8, static_cast<uint32_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    put32(16 + 8 * i, static_cast<uint32_t>(entries[i].status));
    put32(20 + 8 * i, static_cast<uint32_t>(message.size()));
    message.insert(message.end(), entries[i].address.begin(), entries[i].address.end());
    message.push_back('\0');
  }
  return message;
}

// A fixed 16 bytes: the node id in bytes 0 to 7, zeros in bytes 8 to 11, and the status in bytes
// 12 to 15, lowest byte first.
std::vector<unsigned char> nodeStatusMessage(uint64_t node_id, uint32_t status) {
  std::vector<unsigned char> message(16, 0);
  for (int i = 0; i < 8; ++i) message[i] = static_cast<unsigned char>(node_id >> (8 * i));
  for (int i = 0; i < 4; ++i) message[12 + i] = static_cast<unsigned char>(status >> (8 * i));
  return message;
}

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const tr_category_t categories[] = {{TESKRM_TRACE_ERRORS, "Errors"},
                                               {TESKRM_TRACE_INFO, "Info"}};
    pTrace = quelt_base::CTraceManager::newComponent("_TKD", categories, 2);
    // Everything is traced, since many of the checks look for exact trace lines.
    quelt_base::CTraceManager::setTraceSpec("*:*=255");
    quelt_base::CTraceManager::setTraceFile(root_.at("/trace.txt"));
    rmcp_ = std::make_unique<TESKRMRmcp>("Vorda.TESKRM", 1, kTestClasses);
    // The link is replaced before any class is created, so whatever is sent from then on is
    // recorded in link_.
    rmcp_->setNoxelLink(std::make_unique<kelmo_test::RecordingLink>(link_));
    cu_error_t* err = nullptr;
    // The downcast is valid because kTestClasses maps this name to makeInterfaces, which creates
    // an InterfaceClass; the next line relies on makeNodes in the same way.
    interfaces_ = static_cast<InterfaceClass*>(rmcp_->createRCCP("Vorda.MNNetworkInterface", &err));
    nodes_ = static_cast<NodeClass*>(rmcp_->createRCCP("Vorda.ManagedNode", &err));
    ASSERT_NE(interfaces_, nullptr);
    ASSERT_NE(nodes_, nullptr);
  }

  // Calls the message handler directly on the calling thread, so its effects can be checked as
  // soon as this returns.
  void deliver(int type, const std::vector<unsigned char>& message) {
    rmcp_->NoxelMessageReceived(type, 0, message.data(), static_cast<uint32_t>(message.size()));
  }

  std::string trace() {
    quelt_base::CTraceManager::flush();
    return root_.read("/trace.txt");
  }

  kelmo_test::TempRoot root_;
  // Declared before rmcp_, and so destroyed after it: the recording link owned by the daemon
  // object refers to this record.
  kelmo_test::LinkRecord link_;
  std::unique_ptr<TESKRMRmcp> rmcp_;
  InterfaceClass* interfaces_ = nullptr;
  NodeClass* nodes_ = nullptr;
};

TEST_F(ConnectionTest, IpStatusEntriesReachTheInterfacesInOrder) {
  // The statuses include 127 besides 0 and 1, which shows that the value is passed on unchanged.
  const std::vector<Heartbeat> entries = {{"10.0.0.1", 1}, {"10.0.0.2", 0}, {"fe80::1", 127}};
  deliver(NOXEL_RM_MSG_IP_STATUS, ipStatusMessage(0x1122334455667788ull, entries));
  EXPECT_EQ(interfaces_->heartbeats, entries);
  const std::string lines = trace();
  EXPECT_NE(lines.find("got a NOXEL_RM_MSG_IP_STATUS message for 3 IPs from node "
                       "0x1122334455667788"),
            std::string::npos);
  EXPECT_NE(lines.find("NOXEL_RM_MSG_IP_STATUS status is 0 for IP 10.0.0.2 on node "
                       "0x1122334455667788"),
            std::string::npos);
}

TEST_F(ConnectionTest, IpStatusWithNoEntriesTracesOnlyItsHeader) {
  deliver(NOXEL_RM_MSG_IP_STATUS, ipStatusMessage(7, {}));
  EXPECT_TRUE(interfaces_->heartbeats.empty());
  const std::string lines = trace();
  EXPECT_NE(lines.find("message for 0 IPs from node 0x0000000000000007"), std::string::npos);
  // The line for a single entry must be missing; the header line alone uses different words after
  // the message name.
  EXPECT_EQ(lines.find("NOXEL_RM_MSG_IP_STATUS status is"), std::string::npos);
}

TEST_F(ConnectionTest, MalformedIpStatusEntriesAreSkippedWithoutReadingOutside) {
  struct Case {
    const char* what;
    std::vector<unsigned char> message;
    std::vector<Heartbeat> expected;
  };
  auto good = ipStatusMessage(1, {{"10.1.1.1", 1}, {"10.1.1.2", 1}});
  auto count_too_big = good;
  // Byte 8 is the low byte of the count. The message has 50 bytes, so the claimed entry 2 would
  // begin at byte 32, in the middle of the first address text.
  count_too_big[8] = 200;  // 200 entries claimed, 2 present (their texts follow)
  auto offset_outside = good;
  // Byte 20 is the low byte of the first entry's text offset, so 32 becomes 255, beyond the 50
  // bytes. Only that entry is dropped.
  offset_outside[20] = 0xff;  // entry 0 points past the end
  auto unterminated = good;
  // The text now runs up to the end of the message with nothing to end it, so the second entry is
  // dropped and the first still counts.
  unterminated.pop_back();  // last text loses its NUL
  std::vector<Case> cases = {
      {"shorter than the header", std::vector<unsigned char>(good.begin(), good.begin() + 12), {}},
      {"count larger than the message",
       count_too_big,
       // The address texts now read as entries 2.. and fail; entries 0 and 1 stand.
       {{"10.1.1.1", 1}, {"10.1.1.2", 1}}},
      {"offset outside", offset_outside, {{"10.1.1.2", 1}}},
      {"text not terminated", unterminated, {{"10.1.1.1", 1}}},
  };
  for (const Case& c : cases) {
    // All cases share one recording class, so the results of the previous one are removed first.
    interfaces_->heartbeats.clear();
    deliver(NOXEL_RM_MSG_IP_STATUS, c.message);
    EXPECT_EQ(interfaces_->heartbeats, c.expected) << c.what;
  }
  EXPECT_NE(trace().find("ignored"), std::string::npos);
}

TEST_F(ConnectionTest, NodeStatusReachesTheManagedNodeClass) {
  deliver(NOXEL_RM_MSG_MANAGED_NODE_STATUS, nodeStatusMessage(0xabcdef, 1));
  deliver(NOXEL_RM_MSG_MANAGED_NODE_STATUS,
          nodeStatusMessage(0x999, 127));  // unknown id: passed on
  auto short_message = nodeStatusMessage(5, 0);
  // One byte short of the fixed size, so the status field is incomplete. The message must be
  // dropped, and the expected list holds just the first two.
  short_message.resize(15);
  deliver(NOXEL_RM_MSG_MANAGED_NODE_STATUS, short_message);
  EXPECT_EQ(nodes_->nodes, (std::vector<std::pair<uint64_t, int>>{{0xabcdef, 1}, {0x999, 127}}));
  EXPECT_NE(trace().find("got a NOXEL_RM_MSG_MANAGED_NODE_STATUS (status is 1)  message from "
                         "node 0x0000000000abcdef"),
            std::string::npos);
}

TEST_F(ConnectionTest, UnknownMessageTypeIsOnlyTraced) {
  // Neither class may be called for a type the handler does not know.
  deliver(5, {1, 2, 3, 4});
  EXPECT_TRUE(interfaces_->heartbeats.empty());
  EXPECT_TRUE(nodes_->nodes.empty());
  EXPECT_NE(trace().find("TESKRMRmcp::NoxelMessageRecieved got an unknown message type of [5] - "
                         "see quelt/qz_noxelmsg for meaning"),
            std::string::npos);
}

TEST_F(ConnectionTest, ConnectAsksForInterfaceThenNodeStatus) {
  // Connecting only asks for fresh statuses. Each request consists of its type alone, with a null
  // data pointer, no data and no flags.
  rmcp_->connectionChanged(quelt_rmf2v::RM_NOXEL_CONNECTED);
  auto sent = link_.sentMessages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type, IpStatusRequest);
  EXPECT_EQ(sent[1].type, NodeStatusRequest);
  for (const auto& message : sent) {
    EXPECT_FALSE(message.had_data_pointer);
    EXPECT_TRUE(message.data.empty());
    EXPECT_EQ(message.flags, 0);
  }
  // Neither counter can be negative, so a sum of zero means that no class was reset.
  EXPECT_EQ(interfaces_->unsets + nodes_->unsets, 0);
}

TEST_F(ConnectionTest, DisconnectResetsStatusesAndSendsNothing) {
  rmcp_->connectionChanged(quelt_rmf2v::RM_NOXEL_DISCONNECTED);
  EXPECT_EQ(nodes_->unsets, 1);
  EXPECT_EQ(interfaces_->unsets, 1);
  EXPECT_EQ(nodes_->losses, 1);  // the node tables are pushed whole again
  EXPECT_TRUE(link_.sentMessages().empty());
  // The counters are not cleared before this call, so finding them still at 1 afterwards shows
  // that an unknown state changes nothing.
  rmcp_->connectionChanged(42);  // neither: nothing
  EXPECT_EQ(nodes_->unsets, 1);
  EXPECT_EQ(nodes_->losses, 1);
  EXPECT_TRUE(link_.sentMessages().empty());
}

TEST_F(ConnectionTest, CreateRccpRefusesUnknownAndFailingClasses) {
  struct Case {
    const char* class_name;
    int error_id;
    int message;
    std::string text;
  };
  const Case cases[] = {
      {"Vorda.Nothing", 0x10007, 3,
       "2655-003 Class name Vorda.Nothing is not recognized by this resource manager.\n"},
      {"vorda.managednode", 0x10007, 3,  // the search is case-sensitive
       "2655-003 Class name vorda.managednode is not recognized by this resource manager.\n"},
      {"Vorda.Broken", 0x18001, 4,
       "2655-004 Could not initialize control point for class Vorda.Broken.\n"},
  };
  for (const Case& c : cases) {
    cu_error_t* err = nullptr;
    EXPECT_EQ(rmcp_->createRCCP(c.class_name, &err), nullptr) << c.class_name;
    // Takes ownership of the error for this loop pass, so it is freed at the end but still valid
    // for the catalog check below.
    quelt_cu::ErrorPtr owner(err);
    auto answered = kelmo_test::describe(err);
    EXPECT_EQ(answered.error_id, c.error_id) << c.class_name;
    EXPECT_EQ(answered.msg_num, c.message) << c.class_name;
    EXPECT_EQ(answered.text, c.text);
    EXPECT_STREQ(cu_error_catalog(err), "Vorda.TESKRM.cat");
  }
  // Still usable afterwards.
  EXPECT_EQ(rmcp_->findRccpByName("Vorda.ManagedNode"), nodes_);
}

TEST_F(ConnectionTest, StatusMessagesAreHandledOneAtATime) {
  // messageMutex is held for the whole handling: a message arriving while
  // another is handled waits for it.
  pthread_mutex_lock(&rmcp_->messageMutex);
  // The test holds the mutex here, so the thread has to wait inside the handler before it can
  // record anything.
  std::thread other([&] { deliver(NOXEL_RM_MSG_IP_STATUS, ipStatusMessage(1, {{"a", 1}})); });
  // Gives the thread time to reach the lock. If it starts later than that, the list is empty all
  // the same, so a slow machine does not make the check fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(interfaces_->heartbeats.empty());
  pthread_mutex_unlock(&rmcp_->messageMutex);
  // Joining first ensures the message has been handled completely before the list is read from
  // this thread.
  other.join();
  EXPECT_EQ(interfaces_->heartbeats.size(), 1u);
}

TEST_F(ConnectionTest, OnlyASevereAsyncErrorEndsTheDaemonWithFailure) {
  TESKRMDaemon daemon("Vorda.TESKRM", 262144, 5242880, "*:*=255", "*:*=255", 0);
  rmcp_->asyncError(quelt_rmf2v::RM_ASYNC_ERROR_WARNING, 5, nullptr);  // recorded only
  rmcp_->asyncError(quelt_rmf2v::RM_ASYNC_ERROR_SEVERE, 6, nullptr);
  // Asked only after the severe error was reported; the nonzero result is the failure with which
  // the daemon ends.
  EXPECT_NE(daemon.handleSRC(0), 0);
}

}  // namespace
