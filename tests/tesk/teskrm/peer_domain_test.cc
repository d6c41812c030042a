// Peer domains end to end: the management server's classes in-process on
// its own root with a real qznoxeld, and two further nodes (nodeA, nodeB)
// on their own loopback addresses, each with its root, its qznoxeld and a
// scripted resource manager serving Vorda.PeerDomain, Vorda.PeerNode and
// Vorda.ManagementServer in the state a test gives it. A scripted
// Vorda.PeerDomain on the server's node makes a defined domain on the nodes
// it spans. Install messages go to a scripted node-status command that
// records its arguments.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../quelt/rmf/peer/domain_membership.h"
#include "common/security.h"
#include "console_stand_ins.h"
#include "e2e/e2e_nodes.h"
#include "quelt/cu/clock.h"
#include "server_with_nodes_fixture.h"
#include "support/hex_text.h"
#include "support/scripted_command.h"
#include "tesk/teskrm/ManagedNode.h"
#include "tesk/teskrm/NodeAuthenticate.h"
#include "tesk/teskrm/NodeNoxelIface.h"

namespace {

using kelmo_e2e::json;
using kelmo_e2e::Node;
using kelmo_e2e::ScriptedManager;
using kelmo_test::RecordingActionResponse;
using quelt_cu::OwnedValue;
using namespace std::chrono_literals;

// Model and serial number joined by an asterisk, matching the HWModel and HWSerialNum that
// addPartners() writes. The key is pushed to this name and the set-up request carries it.
constexpr const char* kMtms = "9117-MMA*10ABCDE";
constexpr uint64_t kIdA = kelmo_test::kNodeIdA;
constexpr uint64_t kIdB = kelmo_test::kNodeIdB;
// Two nodes with the same image id are partners, and a domain created for them takes this id as
// its name.
constexpr const char* kImage = "sfi-42";
constexpr const char* kNodeStatus = "/opt/kelmo/kelmobin/nodestatus";

// Records "MTMS key" of every push (the key read on standard input).
constexpr const char* kPushScript =
    "read key\n"
    "echo \"$1 $key\" >> \"$QUELT_ROOT/pushlog\"\n"
    "echo 0 > \"$QUELT_ROOT/tmp/setkeyresult.txt\"\n";
// Writes each argument on a line of its own, then exits with 3.
constexpr const char* kNodeStatusScript =
    "for word in \"$@\"; do printf '%s\\n' \"$word\"; done >> \"$QUELT_ROOT/nodestatus.args\"\n"
    "echo -- >> \"$QUELT_ROOT/nodestatus.args\"\n"
    "exit 3\n";

// ---- Node states ----------------------------------------------------------------

json peerNode(const std::string& name, int op_state) {
  // In these states an OpState of 1 means online and 2 means offline, for peer nodes and for
  // domains alike.
  json resource = json::object();
  resource["Name"] = name;
  resource["OpState"] = op_state;
  return resource;
}

// What one node's scripted manager serves. Both arrays start empty, which is the state of a node
// that belongs to no domain.
struct PeerState {
  json domains = json::array();
  json nodes = json::array();
};

PeerState noDomain() {
  return {};
}
json domainResource(const std::string& domain, int op_state) {
  json resource = json::object();
  resource["Name"] = domain;
  resource["OpState"] = op_state;
  // The fixture takes a list of resources, so even the single domain is wrapped in an array.
  return json::array({resource});
}
PeerState offlineDomain(const std::string& domain) {
  return {domainResource(domain, 2), json::array()};
}
PeerState onlineDomain(const std::string& domain, json nodes) {
  return {domainResource(domain, 1), std::move(nodes)};
}

json peerFixture(const std::string& rm_name, const PeerState& state, bool sync_fails = false,
                 bool prep_fails = false) {
  // The order of the classes matters: the code below fills in resources and errors by index, 0 for
  // the domain, 1 for the peer nodes and 2 for the management server.
  json fixture = json::parse(R"({
    "classes": [
      {"name": "Vorda.PeerDomain", "persistent": [["Name", "string"]],
       "dynamic": [["OpState", "int32"]], "class_actions": [{"name": "SyncConfig"}]},
      {"name": "Vorda.PeerNode", "persistent": [["Name", "string"]],
       "dynamic": [["OpState", "int32"]]},
      {"name": "Vorda.ManagementServer", "persistent": [["Hostname", "string"]],
       "class_actions": [{"name": "DoPreprpnode"}]}
    ]})");
  fixture["rm_name"] = rm_name;
  fixture["classes"][0]["resources"] = state.domains;
  fixture["classes"][1]["resources"] = state.nodes;
  // The error is attached to the action, so SyncConfig fails whatever arguments it is given, while
  // the other requests to this manager are still answered.
  if (sync_fails)
    fixture["classes"][0]["class_actions"][0]["error"] =
        json::parse(R"({"id": 267, "text": "configuration not in step"})");
  if (prep_fails)
    fixture["classes"][2]["class_actions"][0]["error"] =
        json::parse(R"({"id": 268, "text": "node not reachable"})");
  return fixture;
}

// The requests a manager was given, without its enumerations and queries
// unless asked for, each as "op class [name or selection or attrs]".
std::vector<std::string> asked(const ScriptedManager& manager, bool with_enumerations = false) {
  std::vector<std::string> lines;
  for (const json& entry : manager.requests()) {
    const std::string op = entry.at("op");
    // Reading a state takes enumerations. Leaving them out reduces the expected lists to the
    // requests that act on a node.
    if (op == "enumerate" && !with_enumerations) continue;
    std::string line = op + " " + entry.value("class", std::string());
    if (entry.contains("name")) line += " " + entry["name"].get<std::string>();
    if (op == "enumerate" && !entry["selection"].get<std::string>().empty())
      line += " [" + entry["selection"].get<std::string>() + "]";
    if (entry.contains("attrs")) line += " " + entry["attrs"].dump();
    // The input is a list of type and value pairs; the value of the first pair is the address
    // being prepared.
    if (entry.contains("input") && entry.value("name", "") == "DoPreprpnode")
      line += " " + entry["input"][0][1].get<std::string>();
    lines.push_back(line);
  }
  return lines;
}

class PeerDomainTest : public kelmo_test::ServerWithNodesFixture {
 protected:
  void SetUp() override {
    ServerWithNodesFixture::SetUp();
    // The test with a third node adds nodeC, whose name has to resolve as well.
    root_.write("/etc/hosts", root_.read("/etc/hosts") + "10.3.3.3 nodeC\n");
    // The server's own scripted Vorda.PeerDomain: defines reach the nodes.
    const json own = json::parse(R"({"rm_name": "Test.PeerDomainServer", "classes": [
        {"name": "Vorda.PeerDomain", "persistent": [["Name", "string"]],
         "dynamic": [["OpState", "int32"]], "define_on_nodes": true}]})");
    const std::string fixture = root_.path() + "/own_rm.json";
    // The temporary stream is closed at the end of this statement, so the fixture is complete on
    // disk before the manager is started with it.
    std::ofstream(fixture) << own.dump();
    own_rm_ = std::make_unique<kelmo_test::ChildProcess>(
        SCRIPTED_RM_PATH, std::vector<std::string>{fixture},
        std::map<std::string, std::string>{{"QUELT_ROOT", root_.path()}}, root_.path() + "/own_rm");
    // The manager runs as a process of its own and needs time to register. Waiting until its class
    // is listed keeps the server from starting before defines can reach the nodes.
    ASSERT_TRUE(kelmo_test::waitFor(
        [&] {
          kelmo_test::ProgramOutcome listed = kelmo_test::runProgram(
              QZRSRC_PATH, {"list-classes"}, {{"QUELT_ROOT", root_.path()}}, root_.path() + "/ls");
          return listed.exit == 0 && listed.out.find("Vorda.PeerDomain") != std::string::npos;
        },
        20s))
        << own_rm_->standardError();
    kelmo_test::installScript(root_, NodeAuthenticateRccp::kSetKeyCommand, kPushScript);
    kelmo_test::installScript(root_, kNodeStatus, kNodeStatusScript);
    // Creates /tmp under the root, where the push script writes its result file.
    root_.write("/tmp/.keep", "");
    root_.write("/opt/wendra/bin/lswendra", "");
    start();
    auth_ = createClass<NodeAuthenticateRccp>("Vorda.NodeAuthenticate");
    ASSERT_NE(auth_, nullptr);
  }
  void TearDown() override {
    // The managers work on the nodes and on root_, so they are stopped before the base class takes
    // its set-up down.
    manager_a_.reset();
    manager_b_.reset();
    own_rm_.reset();
    ServerWithNodesFixture::TearDown();
  }

  void serve(const PeerState& a, const PeerState& b, bool sync_fails = false,
             bool prep_fails = false) {
    // Both old managers go first: a plain assignment would start the new one while the old one
    // still served the same classes. The new ones start with an empty request log, so asked()
    // covers only what follows. The failure switches apply to node A alone.
    manager_a_.reset();
    manager_b_.reset();
    manager_a_ = std::make_unique<ScriptedManager>(
        *node_a_, peerFixture("Test.PeerA", a, sync_fails, prep_fails));
    manager_b_ = std::make_unique<ScriptedManager>(*node_b_, peerFixture("Test.PeerB", b));
  }

  // The two partners, with the hardware of CEC kMtms and the given image.
  void addPartners(const std::string& image_a = kImage, const std::string& image_b = kImage) {
    // Node A has two addresses and node B one, so node B is expected to get two prepare requests
    // where node A gets one.
    addNode({"nodeA", kIdA, "Managed", {"10.1.1.1", "10.1.1.2"}, 0, image_a});
    addNode({"nodeB", kIdB, "Managed", {"10.2.2.2"}, 0, image_b});
    for (const char* host : {"nodeA", "nodeB"}) setColumns(host, "9117-MMA", "10ABCDE");
  }
  void setColumns(const std::string& host, const std::string& model, const std::string& serial,
                  uint32_t control_flag = 0) {
    // These locals own the strings until the row is written, since the row takes only the raw
    // values. The number needs no such owner, as it lies in the value itself.
    OwnedValue model_value = OwnedValue::ofString(model);
    OwnedValue serial_value = OwnedValue::ofString(serial);
    ColumnWrite row;
    row.add("HWModel", QZ_CHAR_PTR, model_value.value());
    row.add("HWSerialNum", QZ_CHAR_PTR, serial_value.value());
    // Written on each call, so leaving out the argument sets the flag back to 0.
    row.add("ControlFlag", QZ_UINT32, OwnedValue::ofUint32(control_flag).value());
    nodes_->resourceTable()->writeRowByHandle(*node(host)->getResourceHandle(), row.names.data(),
                                              row.values.data(), row.types.data(), row.count());
  }

  void setImage(const std::string& host, const std::string& image) {
    // Writes this one column and leaves the hardware columns and the control flag as they are.
    OwnedValue value = OwnedValue::ofString(image);
    const char* column = "StorageFacilityImageID";
    qz_data_type_t type = QZ_CHAR_PTR;
    nodes_->resourceTable()->writeRowByHandle(*node(host)->getResourceHandle(), &column,
                                              &value.value(), &type, 1);
  }

  // The key the console pushed to CEC kMtms.
  std::string cecKey() { return kelmo_test::cecKeyPushedTo(auth_, root_, kMtms); }

  // A setupMMPeerDomain request of the node, signed with the key.
  RecordingActionResponse requestSetup(uint64_t node_id, const std::string& key) {
    OwnedValue mtms = OwnedValue::ofString(kMtms);
    OwnedValue id = OwnedValue::ofUint64(node_id);
    // Element 0 takes the signature, element 1 the MTMS and element 2 the node id. The signature
    // covers elements 1 and 2, so these have to be filled in before signing.
    qz_structured_data_t* input = cu_new_sd(3);
    input->elements[1] = {QZ_CHAR_PTR, mtms.value()};
    input->elements[2] = {QZ_UINT64, id.value()};
    sec_buffer_s key_buffer{static_cast<uint32_t>(key.size()), const_cast<char*>(key.data())};
    sec_buffer_s signature{0, nullptr};
    EXPECT_EQ(KELMO_COMMON::signSD(&input->elements[1], 2, &key_buffer, &signature), 0);
    // The digest is still used after the signature buffer is released below, so it has to hold its
    // own copy.
    OwnedValue digest = OwnedValue::ofBinary(signature.value, signature.length);
    sec_release_buffer(&signature);
    input->elements[0] = {QZ_BINARY_PTR, digest.value()};
    RecordingActionResponse response;
    auth_->invokeClassAction(&response, NodeAuthenticateRccp::kSetupMMPeerDomain, input);
    // Frees only the structure; the values in it belong to the OwnedValue locals.
    free(input);
    // A request completes its response exactly once, whether it was carried out or refused.
    EXPECT_EQ(response.completions, 1);
    return response;
  }

  static int32_t statusOf(const RecordingActionResponse& response) {
    // A refused request has an error and no output. 9999 is none of the statuses the tests expect,
    // so such a request cannot pass for an answered one.
    if (response.outputs_.size() != 1) return 9999;
    return response.outputs_[0].value().ptr_sd->elements[0].value.val_int32;
  }

  std::unique_ptr<kelmo_test::ChildProcess> own_rm_;
  // Both managers are null until serve() has run, so asked() needs a serve() before it.
  std::unique_ptr<ScriptedManager> manager_a_;
  std::unique_ptr<ScriptedManager> manager_b_;
  NodeAuthenticateRccp* auth_ = nullptr;
};

TEST_F(PeerDomainTest, EachScriptedStateGivesItsNumber) {
  struct Case {
    const char* what;
    PeerState state;
    int expected;
    const char* domain;
  };
  // 0 is no domain, 1 an offline domain, 2 this node online with no other, 3 this node online with
  // the other offline, 4 both online, and 127 whatever fits none of these. In the case for 3,
  // nodeA is listed second, so the node has to be found by its name and not by its place.
  const std::vector<Case> cases = {
      {"no domain", noDomain(), 0, nullptr},
      {"offline domain", offlineDomain("pd1"), 1, "pd1"},
      {"alone and online", onlineDomain("pd1", json::array({peerNode("nodeA", 1)})), 2, "pd1"},
      {"the second of two online",
       onlineDomain("pd1", json::array({peerNode("nodeB", 2), peerNode("nodeA", 1)})), 3, "pd1"},
      {"both online",
       onlineDomain("pd1", json::array({peerNode("nodeA", 1), peerNode("nodeB", 1)})), 4, "pd1"},
      {"every node offline",
       onlineDomain("pd1", json::array({peerNode("nodeA", 2), peerNode("nodeB", 2)})), 127, "pd1"},
      {"no peer node", onlineDomain("pd1", json::array()), 127, "pd1"},
      {"only the other node online", onlineDomain("pd1", json::array({peerNode("nodeB", 1)})), 127,
       "pd1"},
      {"three nodes",
       onlineDomain(
           "pd1", json::array({peerNode("nodeA", 1), peerNode("nodeB", 1), peerNode("nodeC", 1)})),
       127, "pd1"},
  };
  NodeNoxelIface client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    serve(c.state, noDomain());
    // Starts as a non-null dummy, so that a null afterwards proves the call set it even where
    // there is no domain.
    char* domain = reinterpret_cast<char*>(1);
    EXPECT_EQ(client.getPeerDomainStatus("nodeA", &domain), c.expected);
    if (c.domain) {
      ASSERT_NE(domain, nullptr);
      EXPECT_STREQ(domain, c.domain);
    } else {
      EXPECT_EQ(domain, nullptr);
    }
    // The name returned belongs to the caller. For a node without a domain this frees null, which
    // does nothing.
    free(domain);
  }
  // A node whose daemon cannot be reached is undetermined.
  node_b_->noxel().kill();
  char* domain = nullptr;
  EXPECT_EQ(client.getPeerDomainStatus("nodeB", &domain), 127);
  EXPECT_EQ(domain, nullptr);
}

TEST_F(PeerDomainTest, OperationsOnOneNodeAnswerAsTheNodeDoes) {
  // Node A is alone in its domain, and its SyncConfig and DoPreprpnode are scripted to fail; node
  // B has no domain.
  serve(onlineDomain("pd1", json::array({peerNode("nodeA", 1)})), noDomain(), true, true);
  NodeNoxelIface client;
  // Put into the selection unescaped, this name would also select nodeA and remove it. Escaped, it
  // matches nothing, and removing a node that is not there counts as success.
  EXPECT_EQ(client.rmPeerNode("nodeA", "nodeZ\" || Name == \"nodeA"), 0);  // quoted: no match
  // A name this long is refused, and no request for it shows up in the list below.
  EXPECT_EQ(client.rmPeerNode("nodeA", std::string(600, 'x').c_str()), -1);
  EXPECT_EQ(client.syncPeerDomainConfig("pd1", "nodeA", "nodeB"), -1);
  EXPECT_EQ(client.prepPeerNode("nodeA", "10.2.2.2"), -1);
  EXPECT_EQ(client.stopPeerDomain("nodeA"), 0);
  EXPECT_EQ(client.startPeerDomain("nodeA"), 0);
  EXPECT_EQ(client.startPeerDomain("nodeB"), -1);  // no domain there
  EXPECT_EQ(client.addPeerNode("nodeA", "nodeB"), 0);
  EXPECT_EQ(client.rmPeerNode("nodeA", "nodeB"), 0);
  EXPECT_EQ(client.rmPeerDomain("nodeA"), 0);
  EXPECT_EQ(client.rmPeerDomain("nodeA"), 0);  // nothing left to remove
  // The two failing actions did reach the node and are listed. Removing a peer node takes it
  // offline before undefining it. The second rmPeerDomain adds nothing, since the domain is
  // already gone.
  EXPECT_EQ(
      asked(*manager_a_),
      (std::vector<std::string>{
          "class_action Vorda.PeerDomain SyncConfig",
          "class_action Vorda.ManagementServer DoPreprpnode 10.2.2.2", "offline Vorda.PeerDomain",
          "online Vorda.PeerDomain", "define Vorda.PeerNode {\"Name\":\"nodeB\"}",
          "offline Vorda.PeerNode", "undefine Vorda.PeerNode", "undefine Vorda.PeerDomain"}));
  bool first_selection = true;
  for (const json& request : manager_a_->requests()) {
    // The exchange comes last in the condition, so the flag is used up by the first enumeration of
    // peer nodes and not by some other request. That first one stems from the name with the
    // quotes.
    if (request["op"] == "enumerate" && request["class"] == "Vorda.PeerNode" &&
        std::exchange(first_selection, false)) {
      EXPECT_EQ(request["selection"], "Name == \"nodeZ\\\" || Name == \\\"nodeA\"");
    }
    if (request.value("name", "") == "SyncConfig") {
      const json& input = request["input"];
      // The inputs are the domain name, a resource handle, the two node names in the order of the
      // call, and two numbers.
      ASSERT_EQ(input.size(), 5u) << input.dump();
      EXPECT_EQ(input[0], json::parse(R"(["string", "pd1"])"));
      EXPECT_EQ(input[1],
                json::parse(R"(["rsrc_handle", "0x00000000 0x00000000 )"
                            R"(0x0000000000000000 0x0000000000000000 0x0000000000000000"])"));
      EXPECT_EQ(input[2], json::parse(R"(["string_array", ["nodeA", "nodeB"]])"));
      EXPECT_EQ(input[3], json::parse(R"(["uint32", 1])"));
      EXPECT_EQ(input[4], json::parse(R"(["uint32", 1])"));
    }
  }
}

// The operations against the peer-domain daemon itself: nodes A and B in
// one domain, each with qzdomaind serving Vorda.PeerDomain and
// Vorda.PeerNode from its membership file. What a node reports follows its
// own online state and its view of the other; stopPeerDomain and
// startPeerDomain take it offline and online again, rmPeerNode takes the
// other node out of its domain.
TEST_F(PeerDomainTest, OperationsOnTheDomainDaemonsOfTwoNodes) {
  quelt_rmf_peer::DomainMembership membership;
  membership.name = "pd1";
  // Both nodes get the same membership, in which each is a founder and online.
  for (kelmo_e2e::Node* node : {node_a_.get(), node_b_.get()}) {
    quelt_rmf2v::RMNodeEntry entry;
    entry.node_id = node->config().node_id;
    entry.name = node->config().node_name;
    entry.names = {entry.name};
    entry.addresses = {node->config().address};
    entry.online = true;
    membership.nodes.push_back(entry);
    membership.founders.push_back(entry.node_id);
  }
  std::vector<std::unique_ptr<kelmo_test::ChildProcess>> daemons;
  for (kelmo_e2e::Node* node : {node_a_.get(), node_b_.get()}) {
    {
      // Points the writes below at this node's root. The block ends before the daemon is started,
      // which gets its root through its own environment.
      kelmo_e2e::RootScope scope(node->root());
      quelt_cu::NodeConfig config = node->config();
      // The node's configuration has to name the same domain as the membership written beside it.
      config.cluster_name = membership.name;
      quelt_cu::writeNodeConfig(config);
      quelt_rmf_peer::writeMembership(membership);
    }
    daemons.push_back(std::make_unique<kelmo_test::ChildProcess>(
        QZDOMAIND_PATH, std::vector<std::string>{},
        std::map<std::string, std::string>{{"QUELT_ROOT", node->root().path()}},
        node->root().path() + "/qzdomaind"));
    // Both classes have to be listed before the next node's daemon starts and before the client
    // asks anything.
    ASSERT_TRUE(kelmo_test::waitFor(
        [&] {
          kelmo_test::ProgramOutcome listed = node->qzrsrc({"list-classes"});
          return listed.out.find("Vorda.PeerDomain") != std::string::npos &&
                 listed.out.find("Vorda.PeerNode") != std::string::npos;
        },
        20s))
        << daemons.back()->standardError();
  }
  // The client runs in this process, so the root goes back to the server's own after the work on
  // the nodes' roots.
  setenv("QUELT_ROOT", root_.path().c_str(), 1);
  NodeNoxelIface client;
  // Checks the domain name on each call, so an offline node still has to report "pd1" along with
  // its state.
  auto status = [&](const char* host) {
    char* domain = nullptr;
    const int state = client.getPeerDomainStatus(host, &domain);
    EXPECT_STREQ(domain, "pd1") << host;
    free(domain);
    return state;
  };
  EXPECT_EQ(status("nodeA"), 4);
  EXPECT_EQ(status("nodeB"), 4);
  EXPECT_EQ(client.stopPeerDomain("nodeB"), 0);
  EXPECT_EQ(status("nodeB"), 1);
  EXPECT_EQ(client.startPeerDomain("nodeB"), 0);
  EXPECT_EQ(status("nodeB"), 4);
  // Node A offline in node B's membership: B is the one node online there.
  ASSERT_EQ(node_b_->qzrsrc({"domain", "offline", "nodeA"}).exit, 0);
  // The state is polled for up to 20 seconds, as node B need not show the change as soon as the
  // command returns.
  EXPECT_TRUE(kelmo_test::waitFor([&] { return status("nodeB") == 3; }, 20s));
  // Node A taken out of node B's domain: B is its one node. The rows are
  // the membership's: a define of a peer node is refused.
  EXPECT_EQ(client.rmPeerNode("nodeB", "nodeA"), 0);
  EXPECT_TRUE(kelmo_test::waitFor([&] { return status("nodeB") == 2; }, 20s));
  // The removal has to reach the membership file on disk too, not just the daemon's answers.
  EXPECT_EQ(node_b_->root().read("/var/qz/cfg/domain.json").find("nodeA"), std::string::npos);
  EXPECT_EQ(client.addPeerNode("nodeB", "nodeA"), -1);
  EXPECT_EQ(status("nodeB"), 2);
}

TEST_F(PeerDomainTest, TwoNodesWithoutDomainGetOneNamedAfterTheirImage) {
  serve(noDomain(), noDomain());
  addPartners();
  // The key has to be pushed before a request can be signed with it, so this comes ahead of the
  // first set-up.
  const std::string key = cecKey();
  RecordingActionResponse response = requestSetup(kIdA, key);
  ASSERT_TRUE(response.errors_.empty()) << response.errors_[0].text;
  EXPECT_EQ(statusOf(response), 0);
  // Each node is prepared for every address of the other: node A for one, node B for two. The
  // define then reaches both nodes, but only node A is asked to bring the domain online.
  EXPECT_EQ(asked(*manager_a_),
            (std::vector<std::string>{"class_action Vorda.ManagementServer DoPreprpnode 10.2.2.2",
                                      "define Vorda.PeerDomain {\"Name\":\"sfi-42\"}",
                                      "online Vorda.PeerDomain"}));
  EXPECT_EQ(asked(*manager_b_),
            (std::vector<std::string>{"class_action Vorda.ManagementServer DoPreprpnode 10.1.1.1",
                                      "class_action Vorda.ManagementServer DoPreprpnode 10.1.1.2",
                                      "define Vorda.PeerDomain {\"Name\":\"sfi-42\"}"}));
  NodeNoxelIface client;
  char* domain = nullptr;
  EXPECT_EQ(client.getPeerDomainStatus("nodeA", &domain), 127);  // online, no peer node scripted
  EXPECT_STREQ(domain, "sfi-42");
  free(domain);
  EXPECT_STREQ(who_has_the_lock, "");
}

TEST_F(PeerDomainTest, PairsThatCannotBeSetUpAnswerMinusOneAndTouchNoNode) {
  struct Case {
    const char* what;
    std::string image_a;
    std::string image_b;
    PeerState a;
    PeerState b;
  };
  // Two empty image ids are equal and still make no pair. In the last case node A has an online
  // domain without peer nodes, which is state 127, so the set-up stops although its partner is in
  // state 0.
  const std::vector<Case> cases = {
      {"empty image id", "", "", noDomain(), noDomain()},
      {"no partner", kImage, "other", noDomain(), noDomain()},
      {"domains of different names", kImage, kImage, offlineDomain("pd1"), offlineDomain("pd2")},
      {"an undetermined state", kImage, kImage, onlineDomain("pd1", json::array()), noDomain()},
  };
  addPartners();
  const std::string key = cecKey();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    serve(c.a, c.b);
    setImage("nodeA", c.image_a);
    setImage("nodeB", c.image_b);
    EXPECT_EQ(statusOf(requestSetup(kIdA, key)), -1);
    // The states may have been read, since asked() leaves enumerations out, but nothing on the
    // nodes was changed.
    EXPECT_EQ(asked(*manager_a_), std::vector<std::string>{});
    EXPECT_EQ(asked(*manager_b_), std::vector<std::string>{});
  }
  // A third node with the same image: no pair.
  addNode({"nodeC", 0xC3C3, "Managed", {"10.3.3.3"}, 0, kImage});
  // The last case left both partners with kImage, so nodeC makes three nodes with that image.
  serve(noDomain(), noDomain());
  EXPECT_EQ(statusOf(requestSetup(kIdA, key)), -1);
  EXPECT_EQ(asked(*manager_a_), std::vector<std::string>{});
}

TEST_F(PeerDomainTest, StatesWithoutAStepOfTheirOwnAreNoSuccess) {
  // Each node is alone and online in a domain of the same name, state 2 on both sides.
  serve(onlineDomain(kImage, json::array({peerNode("nodeA", 1)})),
        onlineDomain(kImage, json::array({peerNode("nodeB", 1)})));
  addPartners();
  EXPECT_EQ(statusOf(requestSetup(kIdA, cecKey())), -1);
}

TEST_F(PeerDomainTest, FailedSyncOfAJoinRemovesPreparesAddsAndStarts) {
  // Node A is online in the domain with node B offline, state 3, and node B knows of no domain.
  // The last argument makes the sync on node A fail.
  serve(onlineDomain(kImage, json::array({peerNode("nodeA", 1), peerNode("nodeB", 2)})), noDomain(),
        true);
  addPartners();
  RecordingActionResponse response = requestSetup(kIdA, cecKey());
  EXPECT_EQ(statusOf(response), 0);
  // The failed sync is followed by a fresh join: node B is taken offline and undefined, both sides
  // are prepared again, node B is defined anew and the domain is started. As these steps succeed,
  // the answer is 0 despite the failed sync.
  EXPECT_EQ(
      asked(*manager_a_),
      (std::vector<std::string>{
          "class_action Vorda.ManagementServer DoPreprpnode 10.2.2.2",
          "class_action Vorda.PeerDomain SyncConfig", "offline Vorda.PeerNode",
          "undefine Vorda.PeerNode", "class_action Vorda.ManagementServer DoPreprpnode 10.2.2.2",
          "define Vorda.PeerNode {\"Name\":\"nodeB\"}", "online Vorda.PeerDomain"}));
  // Node B is prepared for both addresses of node A twice, once before the sync and once before it
  // is added again.
  EXPECT_EQ(asked(*manager_b_), (std::vector<std::string>{
                                    "class_action Vorda.ManagementServer DoPreprpnode 10.1.1.1",
                                    "class_action Vorda.ManagementServer DoPreprpnode 10.1.1.2",
                                    "class_action Vorda.ManagementServer DoPreprpnode 10.1.1.1",
                                    "class_action Vorda.ManagementServer DoPreprpnode 10.1.1.2"}));
}

TEST_F(PeerDomainTest, AFailedPreparationIsNoSuccess) {
  // Node A has an offline domain and node B none, and only the preparation on node A fails.
  serve(offlineDomain(kImage), noDomain(), false, true);
  addPartners();
  EXPECT_EQ(statusOf(requestSetup(kIdA, cecKey())), -1);
  // The domain was still started.
  const std::vector<std::string> asked_a = asked(*manager_a_);
  // Taking the last element of an empty list is undefined, so the test stops here if nothing was
  // asked.
  ASSERT_FALSE(asked_a.empty());
  EXPECT_EQ(asked_a.back(), "online Vorda.PeerDomain");
}

TEST_F(PeerDomainTest, ASecondSetUpWhileOneRunsIsRefused) {
  // Both nodes report both online, state 4, on either side.
  serve(onlineDomain(kImage, json::array({peerNode("nodeA", 1), peerNode("nodeB", 1)})),
        onlineDomain(kImage, json::array({peerNode("nodeA", 1), peerNode("nodeB", 1)})));
  addPartners();
  const std::string key = cecKey();
  // The first set-up waits its 30 s on a clock of a tenth of real speed.
  quelt_cu::ScaledClock clock(0.1);
  quelt_cu::installClock(&clock);
  auto first = std::async(std::launch::async, [&] { return statusOf(requestSetup(kIdA, key)); });
  // Waits until the trace shows the lock held for node A; otherwise the second request could get
  // it first and the roles would be swapped.
  ASSERT_TRUE(kelmo_test::waitFor([&] {
    return trace().find("Lock for SetupMMPeerDomain acquired by node [0x000000000000a1a1]") !=
           std::string::npos;
  }));
  RecordingActionResponse refused = requestSetup(kIdB, key);
  // The refusal comes as an error without waiting for the first set-up to end.
  ASSERT_EQ(refused.errors_.size(), 1u);
  EXPECT_EQ(refused.errors_[0].error_id, 0x10f);
  EXPECT_EQ(refused.errors_[0].text,
            "2655-076 Unable to acquire lock on SetupMMPeerDomain. Lock is currently in use.\n");
  EXPECT_NE(trace().find("Lock for SetupMMPeerDomain is currently in use by node "
                         "[0x000000000000a1a1]."),
            std::string::npos);
  // Waits for the first set-up to finish. Only then is the clock exchanged, as that set-up is
  // still using it and the clock is a local of this test.
  EXPECT_EQ(first.get(), 0);
  quelt_cu::installClock(&fast_clock_);
  EXPECT_EQ(statusOf(requestSetup(kIdB, key)), 0);  // the lock is free again
}

TEST_F(PeerDomainTest, OnlyTheKeyOfTheNodesCECIsHeard) {
  serve(noDomain(), noDomain());
  addPartners();
  const std::string key = cecKey();
  // Moves node A to other hardware. The request still names kMtms and is signed with its valid
  // key, but that is no longer the CEC of this node.
  setColumns("nodeA", "8233-E8B", "1234567");
  RecordingActionResponse other_cec = requestSetup(kIdA, key);
  ASSERT_EQ(other_cec.errors_.size(), 1u);
  EXPECT_EQ(other_cec.errors_[0].error_id, 0x10b);
  const std::string message =
      "2655-071 The management server is not authorized to accept the PeerDomain setup request "
      "from node 0x000000000000a1a1. \n";
  EXPECT_EQ(other_cec.errors_[0].text, message);
  // Node B is still on kMtms, so here only the key is wrong. It has the right length, so length
  // alone cannot be what gives it away.
  RecordingActionResponse wrong_key = requestSetup(kIdB, std::string(key.size(), 'k'));
  ASSERT_EQ(wrong_key.errors_.size(), 1u);
  // The text is the same up to the node id, so a wrong key cannot be told from a wrong CEC by the
  // message.
  EXPECT_EQ(wrong_key.errors_[0].text,
            message.substr(0, message.find("0x")) + "0x000000000000b2b2. \n");
  EXPECT_EQ(asked(*manager_a_), std::vector<std::string>{});
}

// ---- Install messages and status logging -------------------------------------------

class StatusLoggingTest : public PeerDomainTest {};

TEST_F(StatusLoggingTest, MessagesReachTheCommandAsWordsWhileLoggingIsOn) {
  addPartners();
  // The control flag of 1 turns status logging on for nodeA; nodeB keeps the 0 from addPartners().
  setColumns("nodeA", "9117-MMA", "10ABCDE", 1);
  // Takes the values over, so they live until the action has returned; the structure holds only
  // their raw values and is freed alone.
  auto message = [&](std::vector<OwnedValue> values) {
    qz_structured_data_t* input = cu_new_sd(static_cast<uint32_t>(values.size()));
    for (size_t i = 0; i < values.size(); ++i)
      input->elements[i] = {values[i].type(), values[i].value()};
    RecordingActionResponse response;
    auth_->invokeClassAction(&response, NodeAuthenticateRccp::kNodeInstallMessage, input);
    free(input);
    return statusOf(response);
  };
  auto text = [](const std::string& s) { return OwnedValue::ofString(s); };
  auto flag = [](uint32_t f) { return OwnedValue::ofUint32(f); };
  struct Case {
    const char* what;
    std::vector<OwnedValue> input;
    int32_t status;
  };
  std::vector<Case> cases;
  // Moves the values in one by one, since a braced list would copy its elements.
  auto add = [&](const char* what, int32_t status, OwnedValue host, OwnedValue f, OwnedValue m) {
    std::vector<OwnedValue> input;
    input.push_back(std::move(host));
    input.push_back(std::move(f));
    input.push_back(std::move(m));
    cases.push_back({what, std::move(input), status});
  };
  // The flag has to be a uint32 from 1 to 3, and a message may have up to 512 characters. Each
  // refused case breaks one rule and answers -1; an accepted one answers 3, the exit status of the
  // scripted command.
  add("flag 0", -1, text("nodeA"), flag(0), text("x"));
  add("flag 4", -1, text("nodeA"), flag(4), text("x"));
  add("513 characters", -1, text("nodeA"), flag(1), text(std::string(513, 'm')));
  add("exclamation mark", -1, text("nodeA"), flag(1), text("done!"));
  add("apostrophe", -1, text("nodeA"), flag(1), text("it's"));
  add("host like an option", -1, text("-nodeA"), flag(1), text("x"));
  add("logging off", -1, text("nodeB"), flag(1), text("x"));
  add("flag of wrong type", -1, text("nodeA"), OwnedValue::ofInt32(1), text("x"));
  // Blanks, the tab and the newline separate three words: step;1, $HOME and `id`. They arrive as
  // written, so no shell has expanded them on the way.
  add("shell punctuation", 3, text("nodeA"), flag(2), text("  step;1 \t$HOME\n`id` "));
  add("null message", 3, text("nodeA"), flag(3), OwnedValue(QZ_CHAR_PTR, {}));
  add("512 characters", 3, text("nodeA"), flag(1), text(std::string(512, 'm')));
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(message(std::move(c.input)), c.status);
  }
  // An input without any elements is refused too.
  EXPECT_EQ(message({}), -1);
  // Only the three accepted messages ran the command, each ended by the "--" line. The null
  // message passes just the flag and the host.
  EXPECT_EQ(root_.read("/nodestatus.args"),
            "2\nnodeA\nstep;1\n$HOME\n`id`\n--\n3\nnodeA\n--\n1\nnodeA\n" + std::string(512, 'm') +
                "\n--\n");
  EXPECT_NE(trace().find("Invoking command /opt/kelmo/kelmobin/nodestatus 2 nodeA step;1 $HOME"),
            std::string::npos);

  auto stop = [&](std::vector<OwnedValue> values) {
    qz_structured_data_t* input = cu_new_sd(static_cast<uint32_t>(values.size()));
    for (size_t i = 0; i < values.size(); ++i)
      input->elements[i] = {values[i].type(), values[i].value()};
    RecordingActionResponse response;
    auth_->invokeClassAction(&response, NodeAuthenticateRccp::kStopStatusLogging, input);
    free(input);
    return statusOf(response);
  };
  std::vector<OwnedValue> empty;
  empty.push_back(text(""));
  EXPECT_EQ(stop(std::move(empty)), -1);
  std::vector<OwnedValue> unknown;
  unknown.push_back(text("nodeZ"));
  // A host that is not known counts as success and leaves the logging of nodeA on.
  EXPECT_EQ(stop(std::move(unknown)), 0);
  EXPECT_EQ(nodes_->isAllowStatusLogs("nodeA"), 1u);
  std::vector<OwnedValue> known;
  known.push_back(text("nodeA"));
  EXPECT_EQ(stop(std::move(known)), 0);
  EXPECT_EQ(nodes_->isAllowStatusLogs("nodeA"), 0u);
  std::vector<OwnedValue> after;
  after.push_back(text("nodeA"));
  after.push_back(flag(1));
  after.push_back(text("x"));
  // The flag and text are valid and the host is known, so the -1 comes from logging having been
  // turned off.
  EXPECT_EQ(message(std::move(after)), -1);
}

}  // namespace
