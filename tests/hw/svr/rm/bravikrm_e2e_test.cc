// The hardware-server daemon as a process under a state root with a real
// qznoxeld: when it starts and when it stays silent, and its classes served
// to qzrsrc, with the peer check asked of a scripted Vorda.PeerNode class.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "e2e/e2e_nodes.h"
#include "quelt/cu/cluster.h"
#include "quelt/sec/sec.h"
#include "support/program_run.h"
#include "support/temp_root.h"

namespace {

using kelmo_e2e::json;
using namespace std::chrono_literals;

// Runs the hardware-server daemon as a child process under temporary state roots and checks its
// exit status, its trace and the classes it serves to the qzrsrc client. The start tests let the
// daemon end by itself, while two fixtures keep it running: one node with a scripted
// Vorda.PeerNode class, or three nodes whose qzdomaind follows a membership file. Both fixtures
// write the node configuration and the membership before they start the daemon, and take it as
// ready from its trace and the client's answers. Replication and upkeep run in the background, so
// their results are polled with waitFor.
kelmo_test::ProgramOutcome runDaemonTo(const kelmo_test::TempRoot& root) {
  return kelmo_test::runProgram(BRAVIKRMD_PATH, {}, {{"QUELT_ROOT", root.path()}},
                                root.path() + "/bravikrmd", 10s);
}

TEST(BravikrmdStart, OutsideAPeerDomainItEndsAtOnceAndSaysNothing) {
  kelmo_test::TempRoot root;
  // No cluster record at all: nothing is made, not even the record.
  kelmo_test::ProgramOutcome none = runDaemonTo(root);
  EXPECT_EQ(none.exit, 0);
  EXPECT_EQ(none.out + none.err, "");
  EXPECT_FALSE(std::filesystem::exists(root.at(quelt_cu::kNodeConfigPath)));

  quelt_cu::NodeConfig config;
  config.node_name = "n1";
  config.node_id = 0x1111;
  // The name "IW" alone still counts as outside a peer domain, so a complete record with it must
  // end like no record at all.
  config.cluster_name = "IW";
  quelt_cu::writeNodeConfig(config);
  kelmo_test::ProgramOutcome outside = runDaemonTo(root);
  EXPECT_EQ(outside.exit, 0);
  EXPECT_EQ(outside.out + outside.err, "");
  // The missing trace file shows that the daemon gave up before it opened its trace.
  EXPECT_FALSE(std::filesystem::exists(root.at("/var/qz/log/trace/Vorda.BRAVIKRM.trace")));
}

TEST(BravikrmdStart, AnUnreadableClusterRecordIsAnError) {
  kelmo_test::TempRoot root;
  // The record exists here but its node_id does not parse. Only an absent record, as in the test
  // above, is a quiet exit with 0.
  root.write(quelt_cu::kNodeConfigPath, "node_id = not a number\n");
  kelmo_test::ProgramOutcome outcome = runDaemonTo(root);
  EXPECT_NE(outcome.exit, 0);
  EXPECT_NE(outcome.err, "");
}

TEST(BravikrmdStart, AFailedStartOfThePeerDomainStopsTheDaemonWithAnError) {
  // A cluster name that only begins with "IW" is a peer domain; without its
  // membership the initialisation thread cannot connect it.
  kelmo_test::TempRoot root;
  // A running qznoxeld and its own configuration are used with just the cluster name changed, so
  // that the membership is what the daemon lacks.
  kelmo_test::NoxelProcess noxel(root, 0x1111);
  quelt_cu::NodeConfig config = noxel.config();
  config.cluster_name = "IWX";
  quelt_cu::writeNodeConfig(config);
  kelmo_test::ProgramOutcome outcome = runDaemonTo(root);
  EXPECT_GT(outcome.exit, 0);
  // Unlike the quiet exits above, this start gets far enough to write a trace, and the trace must
  // name the thread that failed.
  EXPECT_NE(root.read("/var/qz/log/trace/Vorda.BRAVIKRM.trace").find("mainInitThread"),
            std::string::npos);
}

// One node in the peer domain "IWX" with a scripted Vorda.PeerNode class and
// the daemon started on it.
class BravikrmdNodeTest : public ::testing::Test {
 protected:
  // The order matters: the node comes first because the files go under its root, then the
  // configuration and membership, then the scripted class that the peer check asks, and the daemon
  // last because it needs all of them.
  void SetUp() override {
    const std::string address = kelmo_test::uniqueLoopbackAddress();
    node_ =
        std::make_unique<kelmo_e2e::Node>("n1", 0x1111, address, kelmo_e2e::freePortOn({address}));
    quelt_cu::NodeConfig config = node_->config();
    config.cluster_name = "IWX";
    {
      // writeNodeConfig takes no path, so the scope selects the root that receives the record. It
      // is closed again right after the write.
      kelmo_e2e::RootScope scope(node_->root());
      quelt_cu::writeNodeConfig(config);
    }
    // The domain's membership: this node alone, online, its founder.
    node_->root().write("/var/qz/cfg/domain.json",
                        json{{"domain", "IWX"},
                             {"founders", {"0x0000000000001111"}},
                             {"nodes", json::array({json{{"id", "0x0000000000001111"},
                                                         {"names", {"n1"}},
                                                         {"addresses", {address}},
                                                         {"online", true}}})}}
                            .dump());
    peers_ = std::make_unique<kelmo_e2e::ScriptedManager>(*node_, json::parse(R"({
      "rm_name": "Test.PeerNodes",
      "classes": [{
        "name": "Vorda.PeerNode",
        "persistent": [["Name", "string"], ["NodeNameList", "string_array"],
                       ["NodeIPAddresses", "string_array"], ["ActivePeerDomain", "string"]],
        "resources": [
          {"Name": "n1", "NodeNameList": ["n1", "peer1.example"],
           "NodeIPAddresses": ["10.9.9.1"], "ActivePeerDomain": "ClusterPeerDomain"},
          {"Name": "gone", "NodeNameList": ["gone.example"],
           "NodeIPAddresses": ["10.9.9.2"], "ActivePeerDomain": "OtherDomain"}]
      }]})"));
    startDaemon();
  }
  // daemon_ is null if SetUp ended before the daemon was started. The stop happens here, while the
  // node and the scripted class are still running.
  void TearDown() override {
    if (daemon_) stopDaemon();
  }
  // Used by SetUp and again by the upkeep test after stopDaemon, so it must tell a new start from
  // an earlier one in the same trace.
  void startDaemon() {
    daemon_ = std::make_unique<kelmo_test::ChildProcess>(
        BRAVIKRMD_PATH, std::vector<std::string>{},
        std::map<std::string, std::string>{{"QUELT_ROOT", node_->root().path()}, {"NO_RMKEY", ""}},
        node_->outputPrefix("bravikrmd"));
    // Ready once the replicated data is (the initialisation thread then
    // registers for node changes, trace point 8) and the classes are routed.
    ASSERT_TRUE(kelmo_test::waitFor(
        [&] {
          const std::string trace = node_->trace("Vorda.BRAVIKRM");
          // The search begins where the trace ended at the last start. Without that offset the
          // "point 8" of the previous daemon would make a restarted one look ready at once.
          if (trace.find("_BKD:Info point 8", trace_seen_) == std::string::npos) return false;
          kelmo_test::ProgramOutcome listed = node_->qzrsrc({"--json", "list-classes"});
          // A client that fails here only means that it is too early, so the poll goes on.
          if (listed.exit != 0) return false;
          std::vector<std::string> names = kelmo_e2e::classNames(json::parse(listed.out));
          return std::count(names.begin(), names.end(), "Vorda.hw_manager") == 1;
        },
        20s))
        << daemon_->standardError();
    trace_seen_ = node_->trace("Vorda.BRAVIKRM").size();
  }
  // The daemon must end with status 0 within 20 seconds of SIGTERM. A timeout gives no status and
  // becomes -1, which fails the check. The reset keeps TearDown from stopping the same daemon
  // twice.
  void stopDaemon() {
    daemon_->signal(SIGTERM);
    std::optional<int> status = daemon_->wait(20s);
    EXPECT_EQ(status.value_or(-1), 0) << daemon_->standardError();
    daemon_.reset();
  }
  // Reads the flag of the one row with this type and name. Anything but exactly one row is
  // recorded as a test failure at once, even inside waitFor, so call it only when the row is known
  // to exist.
  uint32_t configured(const std::string& type, const std::string& name) {
    json shown = node_->qzrsrcJson(
        {"show", "-s", "Manager_Type==\"" + type + "\" && Manager_Name==\"" + name + "\"",
         "Vorda.hw_manager", "Manager_Configured"});
    if (!shown.is_array() || shown.size() != 1) {
      ADD_FAILURE() << type << " " << name << ": " << shown.dump();
      // 99 is neither 0 nor 1, so a caller's comparison cannot succeed by accident.
      return 99;
    }
    return shown[0].at("persistent").at("Manager_Configured").get<uint32_t>();
  }
  kelmo_test::ProgramOutcome define(std::vector<std::string> attrs) {
    // Puts the subcommand and the class in front: {"Manager_Type=HMC"} becomes "define
    // Vorda.hw_manager Manager_Type=HMC". attrs is a copy, so the caller's list stays as it was.
    attrs.insert(attrs.begin(), {"define", "Vorda.hw_manager"});
    return node_->qzrsrc(attrs);
  }

  // Members are destroyed in reverse order, so the daemon goes before the scripted class and the
  // node it talks to.
  std::unique_ptr<kelmo_e2e::Node> node_;
  std::unique_ptr<kelmo_e2e::ScriptedManager> peers_;
  std::unique_ptr<kelmo_test::ChildProcess> daemon_;
  // Length of the trace when the daemon was last found ready; the next startDaemon searches from
  // there.
  size_t trace_seen_ = 0;
};

TEST_F(BravikrmdNodeTest, ManagerConfiguredFollowsTheActivePeerNodes) {
  // By name; by first address; the second address only without a first.
  ASSERT_EQ(define({"Manager_Type=HMC", "Manager_Name=peer1.example", "Manager_Configured=0"}).exit,
            0);
  ASSERT_EQ(define({"Manager_Type=HMC", "Manager_Name=a", "Manager_IP_A=10.0.0.7",
                    "Manager_IP_B=10.9.9.1"})
                .exit,
            0);
  ASSERT_EQ(define({"Manager_Type=HMC", "Manager_Name=b", "Manager_IP_B=10.9.9.1"}).exit, 0);
  ASSERT_EQ(define({"Manager_Type=HMC", "Manager_Name=gone.example", "Manager_Configured=1"}).exit,
            0);
  ASSERT_EQ(define({"Manager_Type=KELMO_MS", "Manager_Name=ms", "Manager_IP_A=10.9.9.1"}).exit, 0);
  // Defined with 0 but read back as 1: the peer check decides, not the value the client gave.
  EXPECT_EQ(configured("HMC", "peer1.example"), 1u);
  EXPECT_EQ(configured("HMC", "a"), 0u);
  EXPECT_EQ(configured("HMC", "b"), 1u);
  // Defined with 1 but read back as 0, because the peer of that name is active in another domain.
  EXPECT_EQ(configured("HMC", "gone.example"), 0u);
  EXPECT_EQ(configured("KELMO_MS", "ms"), 1u);

  // A second define of one type and name is refused with message 6.
  kelmo_test::ProgramOutcome again = define({"Manager_Type=HMC", "Manager_Name=a"});
  // This define gives no addresses, unlike the first one for "a", and is still refused: type and
  // name alone make the duplicate.
  EXPECT_NE(again.exit, 0);
  EXPECT_NE(again.err.find("0000-006 An object with resource \"Manager_Type=HMC,Manager_Name=a\""),
            std::string::npos)
      << again.err;
}

// The leader's upkeep runs at start once the replicated data is ready.
TEST_F(BravikrmdNodeTest, TheLeadersUpkeepBringsStaleFlagsBackAtStart) {
  // After the three defines the flags are 1 for peer1.example, 0 for gone.example and 1 for ms.
  // The loop below then sets each to its opposite: 0, 1 and 0.
  ASSERT_EQ(define({"Manager_Type=HMC", "Manager_Name=peer1.example"}).exit, 0);
  ASSERT_EQ(define({"Manager_Type=HMC", "Manager_Name=gone.example"}).exit, 0);
  ASSERT_EQ(define({"Manager_Type=KELMO_MS", "Manager_Name=ms", "Manager_IP_A=10.9.9.1"}).exit, 0);
  // Stale flags set by a client are brought back by the leader's upkeep at
  // start-up; the management server's record is left alone.
  for (const char* selection : {"Manager_Name==\"peer1.example\"", "Manager_Name==\"gone.example\"",
                                "Manager_Name==\"ms\""})
    ASSERT_EQ(
        node_
            ->qzrsrc({"set", "-s", selection, "Vorda.hw_manager",
                      std::string("Manager_Configured=") +
                          (std::string(selection).find("gone") != std::string::npos ? "1" : "0")})
            .exit,
        0);
  // The restart keeps the node and its root, so the new daemon begins with the stale flags stored
  // by the old one.
  stopDaemon();
  startDaemon();
  EXPECT_TRUE(kelmo_test::waitFor([&] { return configured("HMC", "peer1.example") == 1u; }));
  EXPECT_TRUE(kelmo_test::waitFor([&] { return configured("HMC", "gone.example") == 0u; }));
  // Checked last on purpose: once both HMC flags are corrected the upkeep has run, so a 0 here
  // means that it passed this row over and not that it was still to come.
  EXPECT_EQ(configured("KELMO_MS", "ms"), 0u);
}

// Follows one element from define to undefine, with the frame that its define creates on the side
// and the handling of its password.
TEST_F(BravikrmdNodeTest, ElementsAreDefinedListedAndRemovedThroughTheClient) {
  kelmo_test::ProgramOutcome made =
      node_->qzrsrc({"define", "Vorda.hw_element", "Element_Type=DARV", "Element_IP_A=10.0.0.1",
                     "Element_IP_B=10.0.0.2", "Element_MTMS=9458-100*AB", "Element_Slot=A",
                     "Element_Frame_ID=7", "Element_Password=0x736563726574"});
  ASSERT_EQ(made.exit, 0) << made.err;
  json frames = node_->qzrsrcJson({"show", "Vorda.hw_frame"});
  // No frame was defined by hand. The element's frame number 7 and its MTMS are enough to make
  // one, and both must show up in the new row.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].at("persistent").at("Frame_ID"), 7);
  EXPECT_EQ(frames[0].at("persistent").at("Frame_DARV_MTMS"), "9458-100*AB");
  json elements = node_->qzrsrcJson({"show", "Vorda.hw_element"});
  ASSERT_EQ(elements.size(), 1u);
  // The element points to its frame by resource handle, so the two values must be identical.
  EXPECT_EQ(elements[0].at("persistent").at("Element_FrameRH"), frames[0].at("handle"));
  // The password shows only when asked for by name, and never in the trace.
  EXPECT_FALSE(elements[0].at("persistent").contains("Element_Password"));
  json password = node_->qzrsrcJson({"show", "Vorda.hw_element", "Element_Password"});
  ASSERT_EQ(password.size(), 1u);
  EXPECT_TRUE(password[0].at("persistent").contains("Element_Password"));
  const std::string trace = node_->trace("Vorda.BRAVIKRM");
  // Both forms are searched for, the plain text and the hex digits as they were given to the
  // client, so that neither way of printing the value goes unnoticed.
  EXPECT_EQ(trace.find("secret"), std::string::npos);
  EXPECT_EQ(trace.find("736563726574"), std::string::npos);

  kelmo_test::ProgramOutcome removed =
      node_->qzrsrc({"undefine", "-s", "Element_Type==\"DARV\"", "Vorda.hw_element"});
  EXPECT_EQ(removed.exit, 0) << removed.err;
  EXPECT_TRUE(node_->qzrsrcJson({"list", "Vorda.hw_element"}).empty());
  EXPECT_EQ(node_->qzrsrcJson({"list", "Vorda.hw_frame"}).size(), 1u);  // frames stay
}

}  // namespace

namespace {

// Three nodes of one peer domain, each with its qznoxeld and the daemon.
class BravikrmdDomainTest : public ::testing::Test {
 protected:
  static constexpr int kNodes = 3;
  // Builds the domain in stages: addresses, nodes and the shared membership first, then the files
  // and qzdomaind of each node, then the mutual trust, and the daemons last. Trust needs the host
  // keys of all the nodes, so it cannot be set up inside the loop that handles one node at a time.
  void SetUp() override {
    json nodes = json::array();
    json founders = json::array();
    std::vector<std::string> addresses;
    for (int i = 0; i < kNodes; ++i) addresses.push_back(kelmo_test::uniqueLoopbackAddress());
    // One port that is free on all the addresses at once: the nodes share the port and differ by
    // address.
    const uint16_t port = kelmo_e2e::freePortOn(addresses);
    for (int i = 0; i < kNodes; ++i) {
      nodes_.push_back(std::make_unique<kelmo_e2e::Node>("n" + std::to_string(i + 1), 0x2001 + i,
                                                         addresses[i], port));
      char id[32];
      // The membership file wants the id as 16 hex digits: the first node, 0x2001, becomes
      // "0x0000000000002001", 18 characters and the terminator.
      std::snprintf(id, sizeof id, "0x%016llx", static_cast<unsigned long long>(0x2001 + i));
      nodes.push_back(json{{"id", id},
                           {"names", {"n" + std::to_string(i + 1)}},
                           {"addresses", {addresses[i]}},
                           {"online", true}});
      founders.push_back(id);
    }
    membership_ = {{"domain", "HWD"},
                   {"port_base", kelmo_e2e::freePortOn(addresses)},
                   {"founders", founders},
                   {"nodes", nodes}};
    for (auto& node : nodes_) {
      quelt_cu::NodeConfig config = node->config();
      config.cluster_name = "HWD";
      {
        kelmo_e2e::RootScope scope(node->root());
        quelt_cu::writeNodeConfig(config);
      }
      node->root().write("/var/qz/cfg/domain.json", membership_.dump());
      // Vorda.PeerNode of the node, following its membership file.
      peers_.push_back(std::make_unique<kelmo_test::ChildProcess>(
          QZDOMAIND_PATH, std::vector<std::string>{},
          std::map<std::string, std::string>{{"QUELT_ROOT", node->root().path()}},
          node->outputPrefix("qzdomaind")));
    }
    trustEachOther();
    for (auto& node : nodes_)
      daemons_.push_back(std::make_unique<kelmo_test::ChildProcess>(
          BRAVIKRMD_PATH, std::vector<std::string>{},
          std::map<std::string, std::string>{{"QUELT_ROOT", node->root().path()}, {"NO_RMKEY", ""}},
          node->outputPrefix("bravikrmd")));
    for (auto& node : nodes_)
      ASSERT_TRUE(kelmo_test::waitFor(
          [&] {
            // Ready means that the replicated data is there and that the client reaches both the
            // daemon's class and Vorda.PeerNode on this node. The trace is searched from its start
            // because each daemon has been started just once so far.
            return node->trace("Vorda.BRAVIKRM").find("_BKD:Info point 8") != std::string::npos &&
                   node->qzrsrc({"list", "Vorda.hw_element"}).exit == 0 &&
                   node->qzrsrc({"list", "Vorda.PeerNode"}).exit == 0;
          },
          30s))
          << node->config().node_name;
  }
  // Daemons are stopped before the qzdomaind processes they depend on. Each must end with status
  // 0, so a test that kills one has to put a running daemon back in its place; the exit status of
  // qzdomaind is not checked.
  void TearDown() override {
    for (auto& daemon : daemons_) {
      daemon->signal(SIGTERM);
      EXPECT_EQ(daemon->wait(20s).value_or(-1), 0) << daemon->standardError();
    }
    for (auto& peer : peers_) {
      peer->signal(SIGTERM);
      peer->wait(10s);
    }
  }
  // Every node serves root of the others: it trusts their host keys under
  // their names, which its hosts file gives their addresses, and its access
  // file lets them read and change every class (a request forwarded to the
  // leader comes this way).
  void trustEachOther() {
    // Filled completely before the second loop begins, because each node has to store the keys of
    // all the others.
    std::vector<std::vector<unsigned char>> tokens;
    for (auto& node : nodes_) {
      kelmo_e2e::RootScope scope(node->root());
      sec_buffer_desc token{0, nullptr};
      ASSERT_EQ(sec_get_localhost_token(SEC_TOKEN_HOST_PUBLIC_KEY, &token), SEC_E_OK);
      const auto* bytes = static_cast<const unsigned char*>(token.value);
      // The bytes are copied here because the library's buffer is released on the next line.
      tokens.emplace_back(bytes, bytes + token.length);
      sec_release_buffer(&token);
    }
    for (size_t i = 0; i < nodes_.size(); ++i) {
      std::string hosts = nodes_[i]->root().read("/etc/hosts");
      std::string acls = "OTHER\n";
      for (size_t j = 0; j < nodes_.size(); ++j) {
        if (i == j) continue;
        const quelt_cu::NodeConfig& other = nodes_[j]->config();
        {
          kelmo_e2e::RootScope scope(nodes_[i]->root());
          // This token only points into tokens[j] and owns nothing, so it is not released, and
          // tokens must outlive the call.
          sec_buffer_desc token{static_cast<uint32_t>(tokens[j].size()), tokens[j].data()};
          ASSERT_EQ(sec_store_host_token(other.node_name.c_str(), &token), SEC_E_OK);
        }
        // The hosts file is extended from what the node already has, while the access file is
        // built anew and replaces the old one.
        hosts += other.address + " " + other.node_name + "\n";
        acls += "\t root@" + other.node_name + "\t* rw\n";
      }
      acls += "\t root@LOCALHOST\t* rw\n\t LOCALHOST\t* r\n";
      nodes_[i]->root().write("/etc/hosts", hosts);
      nodes_[i]->root().write("/var/qz/cfg/qznoxel.acls", acls);
      // qznoxeld is already running when its access file is replaced, so it has to be told to
      // refresh.
      ASSERT_EQ(nodes_[i]->qzrsrc({"control", "refresh", "qznoxel"}).exit, 0);
    }
  }
  // A node leaves the domain or comes back: its online flag in every
  // node's membership file.
  void setOnline(int index, bool online) {
    // Changes the copy in memory and rewrites the file on each node, the one that leaves included.
    // No process is stopped: the daemon of an offline node keeps running.
    membership_["nodes"][index]["online"] = online;
    for (auto& node : nodes_) node->root().write("/var/qz/cfg/domain.json", membership_.dump());
  }
  // Runs the command on the members until one (the group leader) stores it;
  // that member's index, or -1.
  int onLeader(const std::vector<std::string>& command) {
    // Tries members 0, 1 and 2 in turn for up to 50 rounds, since leadership may not be settled at
    // the first try, and stops at the first exit status 0. Callers must check for -1 before they
    // use the result as an index.
    for (int attempt = 0; attempt < 50; ++attempt)
      for (int i = 0; i < kNodes; ++i)
        if (nodes_[i]->qzrsrc(command).exit == 0) return i;
    return -1;
  }
  // Returns no value when the client fails or does not find exactly one row. Such a result
  // compares unequal to 0u and 1u, so waitFor keeps polling, where the single-node version would
  // record a failure.
  std::optional<uint32_t> configured(kelmo_e2e::Node& node, const std::string& name) {
    kelmo_test::ProgramOutcome out =
        node.qzrsrc({"--json", "show", "-s", "Manager_Name==\"" + name + "\"", "Vorda.hw_manager",
                     "Manager_Configured"});
    if (out.exit != 0) return std::nullopt;
    json shown = json::parse(out.out);
    if (!shown.is_array() || shown.size() != 1) return std::nullopt;
    return shown[0].at("persistent").at("Manager_Configured").get<uint32_t>();
  }
  // A failed client counts as 0 rows, the same as an empty class. That suits waiting for a
  // positive count, but a wait for 0 could end merely because the client failed.
  size_t listed(kelmo_e2e::Node& node, const char* class_name) {
    kelmo_test::ProgramOutcome out = node.qzrsrc({"--json", "list", class_name});
    return out.exit == 0 ? json::parse(out.out).size() : 0;
  }

  // The vectors run in parallel: index i is the same node in nodes_, peers_ and daemons_. They are
  // destroyed from the bottom up, so the processes go before the nodes whose roots they use.
  std::vector<std::unique_ptr<kelmo_e2e::Node>> nodes_;
  std::vector<std::unique_ptr<kelmo_test::ChildProcess>> peers_;
  std::vector<std::unique_ptr<kelmo_test::ChildProcess>> daemons_;
  // The membership as last written; setOnline changes one flag in it and writes the whole again.
  json membership_;
};

TEST_F(BravikrmdDomainTest, AnElementAndItsFrameDefinedOnTheLeaderShowOnEveryNode) {
  // The group leader stores the define; the other members refuse to store
  // it on their own.
  const std::vector<std::string> define = {"define",
                                           "Vorda.hw_element",
                                           "Element_Type=DARV",
                                           "Element_IP_A=10.0.0.1",
                                           "Element_IP_B=10.0.0.2",
                                           "Element_MTMS=M1",
                                           "Element_Slot=A",
                                           "Element_Frame_ID=4"};
  ASSERT_GE(onLeader(define), 0);
  for (auto& node : nodes_) {
    // Element and frame are awaited together, so the frame can be read below without another wait.
    EXPECT_TRUE(kelmo_test::waitFor([&] {
      return listed(*node, "Vorda.hw_element") == 1 && listed(*node, "Vorda.hw_frame") == 1;
    })) << node->config().node_name;
    json frames = node->qzrsrcJson({"show", "Vorda.hw_frame", "Frame_ID"});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].at("persistent").at("Frame_ID"), 4);
  }
}

TEST_F(BravikrmdDomainTest, ManagerConfiguredFollowsTheNodesAsTheyLeaveAndComeBack) {
  // A manager named after a member that is not the leader.
  const int leader =
      onLeader({"define", "Vorda.hw_manager", "Manager_Type=HMC", "Manager_Name=n0"});
  // The nodes are called n1 to n3, so "n0" names none of them. This row serves to find a member
  // index and as a control whose flag must stay 0.
  ASSERT_GE(leader, 0);
  // Any index other than leader will do. With leader 2 this gives (2 + 1) % 3 = 0, and the name
  // below becomes "n1", since names count from 1.
  const int other = (leader + 1) % kNodes;
  const std::string name = "n" + std::to_string(other + 1);
  ASSERT_GE(onLeader({"define", "Vorda.hw_manager", "Manager_Type=HMC", "Manager_Name=" + name}),
            0);
  for (auto& node : nodes_)
    EXPECT_TRUE(kelmo_test::waitFor([&] { return configured(*node, name) == 1u; }));

  // While it is away only the members online see the change.
  setOnline(other, false);
  for (int i = 0; i < kNodes; ++i) {
    if (i == other) continue;
    // The longer limit leaves time for the whole way: the membership file, Vorda.PeerNode, the
    // update of the flag and its replication to this member.
    EXPECT_TRUE(kelmo_test::waitFor([&] { return configured(*nodes_[i], name) == 0u; }, 20s))
        << nodes_[i]->config().node_name;
  }
  setOnline(other, true);
  for (int i = 0; i < kNodes; ++i) {
    if (i == other) continue;
    EXPECT_TRUE(kelmo_test::waitFor([&] { return configured(*nodes_[i], name) == 1u; }, 20s))
        << nodes_[i]->config().node_name;
  }
  // The control row has been through both membership changes and must not have been touched by
  // either.
  EXPECT_EQ(configured(*nodes_[leader], "n0"), 0u);
}

// F0 is stored while all members are online and F1 while one is away. That member must then list 2
// frames, the one it had and the one it missed.
TEST_F(BravikrmdDomainTest, AMemberThatComesBackGetsWhatItMissed) {
  const int leader = onLeader({"define", "Vorda.hw_frame", "Frame_DARV_MTMS=F0"});
  ASSERT_GE(leader, 0);
  const int other = (leader + 1) % kNodes;
  setOnline(other, false);
  ASSERT_GE(onLeader({"define", "Vorda.hw_frame", "Frame_DARV_MTMS=F1"}), 0);
  setOnline(other, true);
  EXPECT_TRUE(
      kelmo_test::waitFor([&] { return listed(*nodes_[other], "Vorda.hw_frame") == 2; }, 20s));
}

TEST_F(BravikrmdDomainTest, AfterTheLeaderIsKilledTheOthersServeAndItCatchesUp) {
  const int leader = onLeader({"define", "Vorda.hw_frame", "Frame_DARV_MTMS=F0"});
  ASSERT_GE(leader, 0);
  // SIGKILL leaves the daemon no chance to hand over or tidy up. The wait makes sure that it is
  // gone before the next define is tried.
  daemons_[leader]->signal(SIGKILL);
  daemons_[leader]->wait(10s);
  // Leadership moves to another member, which stores the next define.
  std::vector<std::string> define = {"define", "Vorda.hw_frame", "Frame_DARV_MTMS=F1"};
  bool stored = false;
  // Up to 200 rounds, more than onLeader allows, because a new leader has to be settled first.
  for (int attempt = 0; attempt < 200 && !stored; ++attempt)
    for (int i = 0; i < kNodes && !stored; ++i)
      stored = i != leader && nodes_[i]->qzrsrc(define).exit == 0;
  ASSERT_TRUE(stored);
  for (int i = 0; i < kNodes; ++i) {
    if (i == leader) continue;
    EXPECT_TRUE(kelmo_test::waitFor([&] { return listed(*nodes_[i], "Vorda.hw_frame") == 2; }));
  }
  // The restarted daemon catches up.
  daemons_[leader] = std::make_unique<kelmo_test::ChildProcess>(
      BRAVIKRMD_PATH, std::vector<std::string>{},
      std::map<std::string, std::string>{{"QUELT_ROOT", nodes_[leader]->root().path()},
                                         {"NO_RMKEY", ""}},
      nodes_[leader]->outputPrefix("bravikrmd"));
  // The new daemon runs on the old root, which holds at most F0, so the second frame must come
  // from the other members. It also gives TearDown a daemon in this slot that can end with status
  // 0.
  EXPECT_TRUE(
      kelmo_test::waitFor([&] { return listed(*nodes_[leader], "Vorda.hw_frame") == 2; }, 30s));
}

// Defines from each member in turn, then provokes the same refusal on each, to show that a request
// gives the same result wherever it enters.
TEST_F(BravikrmdDomainTest, ADefineOnAnyMemberRunsOnTheLeaderAndShowsOnAll) {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    kelmo_test::ProgramOutcome made =
        nodes_[i]->qzrsrc({"define", "Vorda.hw_element", "Element_Type=IB_SWITCH",
                           "Element_IP_A=10.0.1." + std::to_string(i + 1), "Element_IP_B=-",
                           "Element_MTMS=S", "Element_Slot=1"});
    EXPECT_EQ(made.exit, 0) << nodes_[i]->config().node_name << ": " << made.err;
  }
  for (auto& node : nodes_)
    EXPECT_TRUE(kelmo_test::waitFor([&] { return listed(*node, "Vorda.hw_element") == 3; }))
        << node->config().node_name;
  // A member's answer is the leader's, its messages included.
  for (auto& node : nodes_) {
    kelmo_test::ProgramOutcome again = node->qzrsrc(
        {"define", "Vorda.hw_element", "Element_Type=IB_SWITCH", "Element_IP_A=10.0.1.1",
         "Element_IP_B=-", "Element_MTMS=T", "Element_Slot=2"});
    EXPECT_NE(again.exit, 0);
    EXPECT_NE(again.err.find("0000-006 An object with resource "
                             "\"Element_Type=IB_SWITCH,Element_IP_A=10.0.1.1\" already exists in "
                             "resource class \"Vorda.hw_element\"."),
              std::string::npos)
        << node->config().node_name << ": " << again.err;
  }
}

// Two clients on different nodes race to define the same manager. The check for duplicates must
// hold across the domain and not just within one member.
TEST_F(BravikrmdDomainTest, ConcurrentDuplicateDefinesOnTwoMembersLeaveOneRow) {
  const std::vector<std::string> define = {"define", "Vorda.hw_manager", "Manager_Type=HMC",
                                           "Manager_Name=twice"};
  std::vector<std::unique_ptr<kelmo_test::ChildProcess>> clients;
  // Both clients are started before either is waited for, so that their requests can overlap.
  for (int i = 0; i < 2; ++i)
    clients.push_back(std::make_unique<kelmo_test::ChildProcess>(
        QZRSRC_PATH, define,
        std::map<std::string, std::string>{{"QUELT_ROOT", nodes_[i]->root().path()}},
        nodes_[i]->outputPrefix("qzrsrc")));
  int succeeded = 0;
  int duplicates = 0;
  for (auto& client : clients) {
    // A client that does not finish within 30 seconds gives -1 and is not counted as a success.
    const int status = client->wait(30s).value_or(-1);
    if (status == 0) ++succeeded;
    if (client->standardError().find("0000-006 An object with resource "
                                     "\"Manager_Type=HMC,Manager_Name=twice\"") !=
        std::string::npos)
      ++duplicates;
  }
  // Exactly one of each: two successes would mean a doubled row, and a loser must fail with the
  // duplicate message and not with some other error.
  EXPECT_EQ(succeeded, 1);
  EXPECT_EQ(duplicates, 1);
  // The clients' answers alone do not prove what was stored, so the single row is also checked on
  // all three nodes.
  for (auto& node : nodes_)
    EXPECT_TRUE(kelmo_test::waitFor([&] { return listed(*node, "Vorda.hw_manager") == 1; }))
        << node->config().node_name;
}

}  // namespace
