// A peer domain of three and four nodes on 127.0.0.N, each node with its own
// state root, membership file and one member of the test resource manager's
// Raft group: replicated defines on every member, the leader's id, kill -9
// and catch-up, a late fourth node, a lone member's refusal, and bad input
// on the Raft port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../quelt/rmf/peer/domain_membership.h"
#include "../support/child_process.h"
#include "../support/raft_ports.h"
#include "quelt/cu/cluster.h"
#include "quelt/sec/sec.h"

namespace {

using namespace std::chrono_literals;
using kelmo_test::ChildProcess;

constexpr auto kSettle = 15s;

uint16_t freePortBase() {
  return kelmo_test::freeGroupPortBase("QzTestRM",
                                       {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}, 30000);
}

// One node: its root, its membership file and its resource manager.
class Node {
 public:
  Node(const std::filesystem::path& base, int number)
      : number_(number), root_(base / ("node" + std::to_string(number))) {
    std::filesystem::create_directories(root_ / "var/qz/cfg");
    mkfifo((root_ / "rm.cmd").c_str(), 0600);
  }
  uint64_t id() const { return 0x1000 + number_; }
  std::string address() const { return "127.0.0." + std::to_string(number_); }
  const std::filesystem::path& root() const { return root_; }

  void writeConfig(const quelt_rmf_peer::DomainMembership& membership) {
    std::ofstream conf(root_ / "var/qz/cfg/node.conf");
    char id_text[32];
    snprintf(id_text, sizeof id_text, "0x%016llx", static_cast<unsigned long long>(id()));
    conf << "node_name = node" << number_ << "\nnode_id = " << id_text
         << "\ncluster_name = " << membership.name << "\naddress = " << address() << "\n";
    conf.close();
    std::ofstream(root_ / "var/qz/cfg/domain.json") << quelt_rmf_peer::membershipText(membership);
  }

  void start() {
    lines_seen_ = 0;
    process_ = std::make_unique<ChildProcess>(
        REPLICATED_RM_PATH, std::vector<std::string>{},
        std::map<std::string, std::string>{{"QUELT_ROOT", root_.string()}},
        (root_ / ("rm" + std::to_string(++runs_))).string());
    ASSERT_TRUE(waitLine("started", 10s).has_value()) << "node " << number_ << " did not start";
  }
  void kill9() {
    process_->signal(SIGKILL);
    process_->wait(5s);
    process_.reset();
  }
  bool running() const { return process_ != nullptr; }
  // Threads and sockets of the running process (from /proc).
  size_t threads() const {
    size_t count = 0;
    for ([[maybe_unused]] const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(process_->pid()) + "/task"))
      ++count;
    return count;
  }
  std::string threadNames() const {
    std::string names;
    for (const auto& task : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(process_->pid()) + "/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      names += name + " ";
    }
    return names;
  }
  size_t sockets() const {
    size_t count = 0;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(process_->pid()) + "/fd")) {
      std::error_code error;
      if (std::filesystem::read_symlink(fd.path(), error).string().rfind("socket:", 0) == 0)
        ++count;
    }
    return count;
  }

  // Sends a command and returns its answer line (the first new line that
  // begins with the command's verb).
  std::string ask(const std::string& command, std::chrono::milliseconds limit = 20s) {
    {
      std::ofstream fifo(root_ / "rm.cmd");
      fifo << command << "\n";
    }
    auto answer = waitLine(command.substr(0, command.find(' ')), limit);
    return answer ? *answer : "(no answer)";
  }

  std::vector<std::string> output() const {
    std::ifstream in(root_ / ("rm" + std::to_string(runs_) + ".stdout"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::optional<std::string> waitLine(const std::string& prefix, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto lines = output();
      for (size_t i = lines_seen_; i < lines.size(); ++i) {
        if (lines[i].rfind(prefix, 0) == 0) {
          lines_seen_ = i + 1;
          return lines[i];
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  int number_;
  std::filesystem::path root_;
  std::unique_ptr<ChildProcess> process_;
  size_t lines_seen_ = 0;
  int runs_ = 0;
};

class PeerDomainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelmo-domain-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    membership_.name = "D1";
    membership_.port_base = freePortBase();
  }
  void TearDown() override {
    nodes_.clear();
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }

  // Makes the nodes, the first founding of them online and founders.
  void makeDomain(int count, int founders) {
    for (int i = 1; i <= count; ++i) {
      nodes_.push_back(std::make_unique<Node>(base_, i));
      quelt_rmf2v::RMNodeEntry entry;
      entry.node_id = nodes_.back()->id();
      entry.names = {"node" + std::to_string(i)};
      entry.name = entry.names.front();
      entry.addresses = {nodes_.back()->address()};
      entry.online = i <= founders;
      membership_.nodes.push_back(entry);
      if (i <= founders) membership_.founders.push_back(entry.node_id);
    }
    for (auto& node : nodes_) node->writeConfig(membership_);
    for (auto& node : nodes_)
      for (auto& other : nodes_)
        if (node != other) trust(*node, *other, tokenOf(*other));
  }
  // This node's host token (made on first use) and trusting a token under
  // another node's name, in that node's root.
  static std::string tokenOf(Node& node) {
    RootOf scope(node);
    sec_buffer_desc token{0, nullptr};
    EXPECT_EQ(sec_get_localhost_token(SEC_TOKEN_HOST_PUBLIC_KEY, &token), SEC_E_OK);
    std::string bytes(static_cast<const char*>(token.value), token.length);
    sec_release_buffer(&token);
    return bytes;
  }
  static void trust(Node& node, Node& other, std::string token_bytes) {
    RootOf scope(node);
    sec_buffer_desc token{static_cast<uint32_t>(token_bytes.size()), token_bytes.data()};
    EXPECT_EQ(sec_store_host_token(("node" + std::to_string(other.id() - 0x1000)).c_str(), &token),
              SEC_E_OK);
  }
  struct RootOf {
    explicit RootOf(Node& node) { setenv("QUELT_ROOT", node.root().c_str(), 1); }
    ~RootOf() { unsetenv("QUELT_ROOT"); }
  };
  void setOnline(int number, bool online) {
    membership_.nodes[number - 1].online = online;
    for (auto& node : nodes_) node->writeConfig(membership_);
  }

  // The status line's fields of one node.
  static std::string field(const std::string& status, const std::string& key) {
    auto at = status.find(key + "=");
    if (at == std::string::npos) return "";
    auto end = status.find(' ', at);
    return status.substr(at + key.size() + 1,
                         end == std::string::npos ? end : end - at - key.size() - 1);
  }
  static uint64_t leaderOf(const std::string& status) {
    return std::stoull(field(status, "leader"), nullptr, 16);
  }

  // Waits until every running node that is online names the same leader
  // and is ready; returns the leader's node number (0 on time-out).
  // A leader id of not_this (a node just killed) does not count.
  int waitForLeader(std::chrono::milliseconds limit = kSettle, uint64_t not_this = 0) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      uint64_t agreed = 0;
      bool all = true;
      for (size_t i = 0; i < nodes_.size(); ++i) {
        Node* node = nodes_[i].get();
        if (!node->running() || !membership_.nodes[i].online) continue;
        const std::string status = node->ask("status");
        const uint64_t leader = leaderOf(status);
        if (leader == 0 || leader == not_this || (agreed != 0 && leader != agreed) ||
            field(status, "ready") != "1")
          all = false;
        agreed = leader;
      }
      if (all && agreed != 0)
        for (size_t i = 0; i < nodes_.size(); ++i)
          if (nodes_[i]->id() == agreed) return static_cast<int>(i + 1);
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }
  // Waits until the node's table lists exactly these names.
  bool waitForList(Node& node, const std::string& names,
                   std::chrono::milliseconds limit = kSettle) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (node.ask("list") == "list " + names) return true;
      std::this_thread::sleep_for(30ms);
    }
    ADD_FAILURE() << "node list is " << node.ask("list") << ", expected " << names;
    return false;
  }

  std::filesystem::path base_;
  quelt_rmf_peer::DomainMembership membership_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

TEST_F(PeerDomainTest, DefinesReplicateAndChangesRunOnTheLeader) {
  makeDomain(3, 3);
  for (auto& node : nodes_) node->start();
  int leader = waitForLeader();
  ASSERT_NE(leader, 0);
  Node& lead = *nodes_[leader - 1];
  EXPECT_EQ(lead.ask("define alpha"), "define ok");
  EXPECT_EQ(lead.ask("define beta"), "define ok");
  for (auto& node : nodes_) waitForList(*node, "alpha,beta");
  // A non-leader sends a changing operation to the leader.
  Node& other = *nodes_[leader % 3];
  EXPECT_EQ(
      other.ask("target"), "target " + [&] {
        char text[32];
        snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(lead.id()));
        return std::string(text);
      }());
  EXPECT_EQ(lead.ask("target"), "target 0x0000000000000000");
  EXPECT_EQ(lead.ask("undefine beta"), "undefine ok");
  for (auto& node : nodes_) waitForList(*node, "alpha");
}

TEST_F(PeerDomainTest, DefinesSurviveKillOfTheLeaderAndTheKilledCatchesUp) {
  makeDomain(3, 3);
  for (auto& node : nodes_) node->start();
  int leader = waitForLeader();
  ASSERT_NE(leader, 0);
  Node& lead = *nodes_[leader - 1];
  EXPECT_EQ(lead.ask("define alpha"), "define ok");
  // kill -9 of the leader: a new leader, nothing acknowledged lost.
  lead.kill9();
  int next = waitForLeader(kSettle, lead.id());
  ASSERT_NE(next, 0);
  ASSERT_NE(next, leader);
  EXPECT_EQ(nodes_[next - 1]->ask("define gamma"), "define ok");
  for (auto& node : nodes_)
    if (node->running()) waitForList(*node, "alpha,gamma");
  // The killed member comes back with its disk and catches up.
  lead.start();
  EXPECT_NE(waitForLeader(), 0);
  waitForList(lead, "alpha,gamma");
}

// Offline in the domain, a node's member stops: its thread and every socket
// of the group end, changes on it are refused and its table serves reads.
// Back online, it starts again from its log and catches up; the class's
// resources are the table's rows, none twice. A leader taken offline hands
// its leadership over; the last members taken offline stop the same way.
TEST_F(PeerDomainTest, OfflineNodeStopsItsMemberAndCatchesUpBackOnline) {
  makeDomain(3, 3);
  for (auto& node : nodes_) node->start();
  int leader = waitForLeader();
  ASSERT_NE(leader, 0);
  Node& lead = *nodes_[leader - 1];
  const int away_number = leader % 3 + 1;
  Node& away = *nodes_[away_number - 1];
  EXPECT_EQ(lead.ask("define alpha"), "define ok");
  ASSERT_TRUE(waitForList(away, "alpha"));
  const size_t threads_before = away.threads();
  ASSERT_GT(away.sockets(), 0u);

  setOnline(away_number, false);
  auto stopped = [](Node& node) {
    for (int i = 0; i < 200 && node.sockets() != 0; ++i) std::this_thread::sleep_for(20ms);
    return node.sockets() == 0;
  };
  ASSERT_TRUE(stopped(away));
  for (int i = 0; i < 100 && away.threads() >= threads_before; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_LT(away.threads(), threads_before) << away.threadNames();
  const std::string offline =
      "define error The change was refused: this node is offline in the peer domain.";
  EXPECT_EQ(away.ask("define gamma"), offline);
  EXPECT_EQ(away.ask("list"), "list alpha");
  EXPECT_EQ(field(away.ask("status"), "leader"), "0x0000000000000000");
  EXPECT_EQ(lead.ask("define beta"), "define ok");
  EXPECT_EQ(away.ask("list"), "list alpha");

  setOnline(away_number, true);
  EXPECT_TRUE(waitForList(away, "alpha,beta"));
  EXPECT_NE(waitForLeader(), 0);
  EXPECT_EQ(field(away.ask("status"), "rcps"), "2");
  EXPECT_EQ(away.threads(), threads_before);

  // The leader offline: it hands over, the two others serve on.
  setOnline(leader, false);
  ASSERT_TRUE(stopped(lead));
  // The others may still name the old leader for a moment after it left.
  const int next = waitForLeader(kSettle, lead.id());
  ASSERT_NE(next, 0);
  EXPECT_NE(next, leader);
  EXPECT_EQ(nodes_[next - 1]->ask("define epsilon"), "define ok");
  EXPECT_EQ(lead.ask("define zeta"), offline);

  // Every member offline: each one stops, and the process ends cleanly.
  for (int number = 1; number <= 3; ++number) membership_.nodes[number - 1].online = false;
  for (auto& node : nodes_) node->writeConfig(membership_);
  for (auto& node : nodes_) {
    EXPECT_TRUE(stopped(*node));
    EXPECT_EQ(node->ask("define delta"), offline);
  }
}

TEST_F(PeerDomainTest, LateFourthNodeCatchesUpAndOthersHearOfIt) {
  makeDomain(4, 3);
  for (int i = 0; i < 3; ++i) nodes_[i]->start();
  int leader = waitForLeader();
  ASSERT_NE(leader, 0);
  for (const char* name : {"n1", "n2", "n3"})
    EXPECT_EQ(nodes_[leader - 1]->ask(std::string("define ") + name), "define ok");
  nodes_[3]->start();
  setOnline(4, true);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(nodes_[i]->waitLine("added 0x0000000000001004", 5s).has_value());
  EXPECT_NE(waitForLeader(), 0);
  waitForList(*nodes_[3], "n1,n2,n3");
  EXPECT_EQ(field(nodes_[3]->ask("status"), "ready"), "1");
  // Taken offline again: the others hear of it, and the three serve on.
  setOnline(4, false);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(nodes_[i]->waitLine("removed 0x0000000000001004", 5s).has_value());
  const int now_leader = waitForLeader(kSettle, nodes_[3]->id());
  ASSERT_GE(now_leader, 1);
  ASSERT_LE(now_leader, 3);
  EXPECT_EQ(nodes_[now_leader - 1]->ask("define n4"), "define ok");
  for (int i = 0; i < 3; ++i) waitForList(*nodes_[i], "n1,n2,n3,n4");
}

TEST_F(PeerDomainTest, LoneMemberRefusesChangesAndServesReads) {
  makeDomain(3, 3);
  for (auto& node : nodes_) node->start();
  int leader = waitForLeader();
  ASSERT_NE(leader, 0);
  EXPECT_EQ(nodes_[leader - 1]->ask("define kept"), "define ok");
  for (auto& node : nodes_) waitForList(*node, "kept");
  // Stop the two others; the lone member is cut off from the majority.
  const int lone = leader == 1 ? 2 : 1;
  for (int i = 1; i <= 3; ++i)
    if (i != lone) nodes_[i - 1]->kill9();
  (void)leader;
  std::this_thread::sleep_for(2s);  // beyond an election timeout
  const std::string answer = nodes_[lone - 1]->ask("define lost");
  EXPECT_EQ(answer.rfind("define error", 0), 0u) << answer;
  EXPECT_NE(answer.find("cut off from the majority"), std::string::npos) << answer;
  EXPECT_EQ(nodes_[lone - 1]->ask("list"), "list kept");
}

// Garbage on the Raft port and a stranger that claims a member's id are
// dropped; the group serves on.
TEST_F(PeerDomainTest, BadInputOnTheRaftPortIsDropped) {
  makeDomain(3, 3);
  for (auto& node : nodes_) node->start();
  ASSERT_NE(waitForLeader(), 0);
  const uint16_t port = quelt_rmf_peer::groupPort(membership_, "QzTestRM");
  const std::vector<std::string> garbage = {std::string(64, '\xff'),
                                            std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8),
                                            std::string(4096, 'A')};
  for (const std::string& bytes : garbage) {
    for (int n = 1; n <= 3; ++n) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      inet_pton(AF_INET, ("127.0.0." + std::to_string(n)).c_str(), &to.sin_addr);
      if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
        (void)!write(fd, bytes.data(), bytes.size());
      close(fd);
    }
  }
  int leader = waitForLeader();
  ASSERT_NE(leader, 0);
  EXPECT_EQ(nodes_[leader - 1]->ask("define after"), "define ok");
  for (auto& node : nodes_) waitForList(*node, "after");
}

// A follower killed with its last log segment cut short comes back: the
// engine drops the torn tail, and the member catches up from the leader with
// every acknowledged define.
TEST_F(PeerDomainTest, TruncatedLogOfAKilledMemberIsRecovered) {
  makeDomain(3, 3);
  for (auto& node : nodes_) node->start();
  const int leader = waitForLeader();
  ASSERT_NE(leader, 0);
  for (const char* name : {"t1", "t2", "t3"})
    EXPECT_EQ(nodes_[leader - 1]->ask(std::string("define ") + name), "define ok");
  const int follower = leader % 3 + 1;
  Node& cut = *nodes_[follower - 1];
  waitForList(cut, "t1,t2,t3");
  cut.kill9();
  // Cut the newest segment file in half.
  std::filesystem::path newest;
  std::filesystem::file_time_type newest_time;
  for (const auto& entry :
       std::filesystem::directory_iterator(cut.root() / "var/qz/rmf/raft/QzTestRM/log")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("metadata", 0) == 0 || name.rfind("snapshot", 0) == 0) continue;
    if (entry.file_size() == 0) continue;
    if (newest.empty() || entry.last_write_time() > newest_time) {
      newest = entry.path();
      newest_time = entry.last_write_time();
    }
  }
  ASSERT_FALSE(newest.empty());
  std::filesystem::resize_file(newest, std::filesystem::file_size(newest) / 2);
  EXPECT_EQ(nodes_[leader - 1]->ask("define t4"), "define ok");
  cut.start();
  waitForList(cut, "t1,t2,t3,t4");
}

// A member whose host key the others do not trust (its token replaced by
// another key's) cannot join: the two others elect a leader and commit
// without it, and it holds none of their defines.
TEST_F(PeerDomainTest, MemberWithAWrongHostKeyIsKeptOut) {
  makeDomain(3, 3);
  // Nodes 1 and 2 trust node 1's own key under node 3's name.
  const std::string stranger = tokenOf(*nodes_[0]);
  trust(*nodes_[0], *nodes_[2], stranger);
  trust(*nodes_[1], *nodes_[2], stranger);
  for (auto& node : nodes_) node->start();
  const auto deadline = std::chrono::steady_clock::now() + kSettle;
  int leader = 0;
  while (leader == 0 && std::chrono::steady_clock::now() < deadline) {
    for (int i = 1; i <= 2; ++i) {
      const std::string status = nodes_[i - 1]->ask("status");
      if (leaderOf(status) == nodes_[i - 1]->id()) leader = i;
    }
    if (leader == 0) std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(leader, 0);
  EXPECT_EQ(nodes_[leader - 1]->ask("define inside"), "define ok");
  waitForList(*nodes_[leader % 2], "inside");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(nodes_[2]->ask("list"), "list ");
}

}  // namespace
