// Forwarding of changing requests to the group leader: three nodes with
// their own qznoxeld, the test resource manager's replicated class served
// on each, a client define on a node that is not the leader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <thread>

#include "../../quelt/rmf/peer/domain_membership.h"
#include "../support/child_process.h"
#include "e2e_nodes.h"

namespace {

using kelmo_e2e::Node;
using nlohmann::json;
using namespace std::chrono_literals;

std::string hexId(uint64_t id) {
  char text[32];
  snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(id));
  return text;
}

class Member {
 public:
  Member(Node& node, const quelt_rmf_peer::DomainMembership& membership) : node_(node) {
    kelmo_e2e::RootScope scope(node.root());
    quelt_cu::NodeConfig config = node.config();
    config.cluster_name = membership.name;
    quelt_cu::writeNodeConfig(config);
    quelt_rmf_peer::writeMembership(membership);
    fifo_ = node.root().path() + "/rm.cmd";
    mkfifo(fifo_.c_str(), 0600);
    process_ = std::make_unique<kelmo_test::ChildProcess>(
        REPLICATED_RM_PATH, std::vector<std::string>{},
        std::map<std::string, std::string>{{"QUELT_ROOT", node.root().path()},
                                           {"QZTEST_LINK", "1"}},
        node.root().path() + "/rm");
  }
  std::string ask(const std::string& command) {
    { std::ofstream(fifo_) << command << "\n"; }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(node_.root().path() + "/rm.stdout");
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      for (size_t i = seen_; i < lines.size(); ++i)
        if (lines[i].rfind(command.substr(0, command.find(' ')), 0) == 0) {
          seen_ = i + 1;
          return lines[i];
        }
      std::this_thread::sleep_for(10ms);
    }
    return "(no answer)";
  }

 private:
  Node& node_;
  std::string fifo_;
  size_t seen_ = 0;
  std::unique_ptr<kelmo_test::ChildProcess> process_;
};

class PeerDomainLinkTest : public ::testing::Test {
 protected:
  // Three nodes with their qznoxeld, one peer domain, each node trusting
  // the others.
  void SetUp() override {
    const std::vector<std::string> addresses = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    const uint16_t port = kelmo_e2e::freePortOn(addresses);
    membership.name = "D1";
    membership.port_base = static_cast<uint16_t>(20000 + port % 20000);
    for (int i = 0; i < 3; ++i) {
      nodes.push_back(
          std::make_unique<Node>("node" + std::to_string(i + 1), 0x2001 + i, addresses[i], port));
      quelt_rmf2v::RMNodeEntry entry;
      entry.node_id = 0x2001 + i;
      entry.names = {"node" + std::to_string(i + 1)};
      entry.name = entry.names.front();
      entry.addresses = {addresses[i]};
      entry.online = true;
      membership.nodes.push_back(entry);
      membership.founders.push_back(entry.node_id);
    }
    // Every node trusts the others' host keys and gives their root access.
    for (auto& node : nodes) {
      std::string acl = "OTHER\n";
      for (auto& other : nodes) {
        if (other == node) continue;
        node->trust(*other);
        acl += "\t root@" + other->config().node_name + "\t* rw\n";
      }
      acl += "\t root@LOCALHOST\t* rw\n\t LOCALHOST\t* r\n";
      node->root().write("/var/qz/cfg/qznoxel.acls", acl);
      ASSERT_EQ(node->qzrsrc({"control", "refresh", "qznoxel"}).exit, 0);
    }
  }
  // Writes the membership on every node.
  void writeMembership() {
    for (auto& node : nodes) {
      kelmo_e2e::RootScope scope(node->root());
      quelt_rmf_peer::writeMembership(membership);
    }
  }
  // Waits for one leader the member knows and is ready under; its index.
  static int waitForLeader(Member& member) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string status = member.ask("status");
      for (int i = 0; i < 3; ++i)
        if (status.find("leader=" + hexId(0x2001 + i)) != std::string::npos &&
            status.find("ready=1") != std::string::npos)
          return i;
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }
  std::vector<std::unique_ptr<Node>> nodes;
  quelt_rmf_peer::DomainMembership membership;
};

TEST_F(PeerDomainLinkTest, DefineOnANonLeaderRunsOnTheLeaderAndShowsOnEveryMember) {
  std::vector<std::unique_ptr<Member>> members;
  for (auto& node : nodes) members.push_back(std::make_unique<Member>(*node, membership));

  const int leader = waitForLeader(*members[0]);
  ASSERT_GE(leader, 0);
  const int other = (leader + 1) % 3;
  Node& client_node = *nodes[other];
  kelmo_test::ProgramOutcome defined =
      client_node.qzrsrc({"define", "QzTest.Replicated", "Name=forwarded"});
  EXPECT_EQ(defined.exit, 0) << defined.out << defined.err;
  for (auto& member : members) {
    std::string list;
    for (int attempt = 0; attempt < 100 && list != "list forwarded"; ++attempt) {
      list = member->ask("list");
      if (list != "list forwarded") std::this_thread::sleep_for(30ms);
    }
    EXPECT_EQ(list, "list forwarded");
  }
  // The leader's error comes back unchanged: a define without its required
  // attribute fails on the leader.
  kelmo_test::ProgramOutcome refused = client_node.qzrsrc({"define", "QzTest.Replicated"});
  EXPECT_NE(refused.exit, 0);
}

// `qzrsrc domain show` on one node: every node, which are online, the
// group's leader and each member's applied position, asked of each node's
// qznoxeld. A node taken offline shows its member stopped, behind the
// others; back online it catches up to them.
TEST_F(PeerDomainLinkTest, DomainShowGivesTheLeaderAndEachMembersAppliedPosition) {
  std::vector<std::unique_ptr<Member>> members;
  for (auto& node : nodes) members.push_back(std::make_unique<Member>(*node, membership));
  const int leader = waitForLeader(*members[0]);
  ASSERT_GE(leader, 0);
  EXPECT_EQ(members[leader]->ask("define first"), "define ok");
  const std::string leader_status = members[leader]->ask("status");
  const uint64_t after_first =
      std::stoull(leader_status.substr(leader_status.find("applied=") + 8));

  // The positions of QzTestRM's members by node index, from one show.
  struct Shown {
    json all;
    std::vector<json> position;  // null where the node has none
  };
  auto show = [&](Node& on) {
    Shown shown{on.qzrsrcJson({"domain", "show"}), std::vector<json>(3)};
    for (const json& node : shown.all.value("nodes", json::array()))
      for (const json& group : node.at("groups"))
        if (group.at("group") == "QzTestRM")
          shown.position[node.at("node_id").get<uint64_t>() - 0x2001] = group;
    return shown;
  };
  // Waits until every member's applied position satisfies the check.
  using Check = std::function<bool(int, const json&, const Shown&)>;
  auto waitFor = [&](Node& on, const Check& check) {
    Shown shown;
    for (int attempt = 0; attempt < 100; ++attempt) {
      shown = show(on);
      bool all = true;
      for (int i = 0; i < 3; ++i)
        all = all && !shown.position[i].is_null() && check(i, shown.position[i], shown);
      if (all) break;
      std::this_thread::sleep_for(50ms);
    }
    return shown;
  };
  const int asking = (leader + 1) % 3;
  Shown shown = waitFor(*nodes[asking], [&](int, const json& p, const Shown&) {
    return p.at("running") == true && p.at("applied").get<uint64_t>() >= after_first;
  });
  ASSERT_EQ(shown.all.at("nodes").size(), 3u) << shown.all.dump();
  for (int i = 0; i < 3; ++i) {
    const json& node = shown.all.at("nodes")[i];
    EXPECT_EQ(node.at("online"), true);
    EXPECT_EQ(node.at("reached"), true) << node.dump();
    ASSERT_FALSE(shown.position[i].is_null()) << shown.all.dump();
    EXPECT_GE(shown.position[i].at("applied").get<uint64_t>(), after_first);
    EXPECT_EQ(shown.position[i].at("leader").get<uint64_t>(), 0x2001u + leader);
  }
  ASSERT_EQ(shown.all.at("groups").size(), 1u);
  EXPECT_EQ(shown.all.at("groups")[0].at("leader").get<uint64_t>(), 0x2001u + leader);
  kelmo_test::ProgramOutcome text = nodes[asking]->qzrsrc({"domain", "show"});
  EXPECT_NE(text.out.find("Group QzTestRM: leader " + hexId(0x2001 + leader)), std::string::npos)
      << text.out;

  // A non-leader goes offline: its member stops where it was, the others
  // apply what follows.
  const int away = (leader + 2) % 3;
  membership.nodes[away].online = false;
  writeMembership();
  shown = waitFor(*nodes[asking], [&](int i, const json& p, const Shown&) {
    return i != away || p.at("running") == false;
  });
  const uint64_t stopped_at = shown.position[away].at("applied").get<uint64_t>();
  EXPECT_EQ(shown.all.at("nodes")[away].at("online"), false);
  EXPECT_EQ(members[leader]->ask("define second"), "define ok");
  shown = waitFor(*nodes[asking], [&](int i, const json& p, const Shown&) {
    return i == away || p.at("applied").get<uint64_t>() > stopped_at;
  });
  EXPECT_EQ(shown.position[away].at("applied").get<uint64_t>(), stopped_at);
  EXPECT_EQ(shown.position[away].at("running"), false);

  // Back online it catches up with the leader.
  membership.nodes[away].online = true;
  writeMembership();
  shown = waitFor(*nodes[asking], [&](int, const json& p, const Shown& now) {
    return p.at("running") == true && p.at("ready") == true &&
           p.at("applied") == now.position[leader].at("applied");
  });
  EXPECT_EQ(shown.position[away].at("applied"), shown.position[leader].at("applied"))
      << shown.all.dump();
  EXPECT_EQ(members[away]->ask("list"), "list first,second");
}

// Vorda.PeerNode on every member: one resource per node; the selection of
// the hardware server's peer check finds exactly the online nodes.
TEST_F(PeerDomainLinkTest, PeerNodesShowTheDomainAndItsOnlineNodes) {
  std::vector<std::unique_ptr<kelmo_test::ChildProcess>> daemons;
  for (auto& node : nodes) {
    {
      kelmo_e2e::RootScope scope(node->root());
      quelt_cu::NodeConfig config = node->config();
      config.cluster_name = membership.name;
      quelt_cu::writeNodeConfig(config);
    }
    writeMembership();
    daemons.push_back(std::make_unique<kelmo_test::ChildProcess>(
        QZDOMAIND_PATH, std::vector<std::string>{},
        std::map<std::string, std::string>{{"QUELT_ROOT", node->root().path()}},
        node->root().path() + "/qzdomaind"));
  }
  const std::string online = "ActivePeerDomain=='ClusterPeerDomain'";
  auto onlineCount = [&](Node& node) -> size_t {
    kelmo_test::ProgramOutcome listed =
        node.qzrsrc({"--json", "list", "Vorda.PeerNode", "-s", online});
    if (listed.exit != 0) return 0;
    return json::parse(listed.out).size();
  };
  auto waitCount = [&](Node& node, size_t want) {
    size_t count = 0;
    for (int attempt = 0; attempt < 100 && (count = onlineCount(node)) != want; ++attempt)
      std::this_thread::sleep_for(50ms);
    return count;
  };
  for (auto& node : nodes) EXPECT_EQ(waitCount(*node, 3), 3u);
  json shown = nodes[0]->qzrsrcJson({"show", "Vorda.PeerNode", "-s", "NodeID==0x2002"});
  ASSERT_EQ(shown.size(), 1u) << shown.dump();
  EXPECT_NE(shown.dump().find("127.0.0.2"), std::string::npos) << shown.dump();
  EXPECT_NE(shown.dump().find("node2"), std::string::npos) << shown.dump();
  // Node 3 goes offline: still a peer node, no longer online.
  membership.nodes[2].online = false;
  writeMembership();
  for (auto& node : nodes) EXPECT_EQ(waitCount(*node, 2), 2u);
  EXPECT_EQ(json::parse(nodes[0]->qzrsrc({"--json", "list", "Vorda.PeerNode"}).out).size(), 3u);
  // A selection that names no attribute of the class is an error.
  EXPECT_NE(nodes[0]->qzrsrc({"list", "Vorda.PeerNode", "-s", "NoSuch=='x'"}).exit, 0);
}

}  // namespace
