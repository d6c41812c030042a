// Node admission end to end on two nodes of this machine, each at its own
// loopback address with its own root and qznoxeld: the management server
// "ms.test" runs the daemon's classes as a resource manager process (and,
// off a console, a scripted Vorda.DeviceHwCtrl), and node "nodeA" asks to
// be managed with qzrsrc across the network, as an unauthenticated peer
// (it holds no key of the server yet: its session proves and checks
// nothing), handing over its real host key.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/security.h"
#include "console_stand_ins.h"
#include "e2e/e2e_nodes.h"
#include "host_tokens.h"
#include "quelt/noxel/noxel_fixture.h"
#include "support/hex_text.h"
#include "support/scripted_command.h"

namespace {

using kelmo_e2e::json;
using kelmo_e2e::Node;
using kelmo_e2e::RootScope;
using kelmo_e2e::ScriptedManager;
using kelmo_test::bytesOfHex;
using kelmo_test::hexText;
using kelmo_test::ProgramOutcome;
using namespace std::chrono_literals;

constexpr uint64_t kServerId = 0x5151;
constexpr uint64_t kNodeId = 0xA1A1;
// The MTMS text that request() sends as its fifth element and that the first CEC carries in the
// two-CEC test. The parts either side of the '*' come back there as the node's HWModel "9117-MMA"
// and HWSerialNum "10ABCDE".
constexpr const char* kCec = "9117-MMA*10ABCDE";
// Compared as raw file text before and after refused requests, so even a rewrite that kept the
// same entries in another order would show up as a change.
constexpr const char* kTrustedHosts = "/var/qz/sec/trusted_hosts";

// Decides which members startServer fills: off a console devices_ is set and cec_key_ stays empty,
// on a console it is the other way round. deviceRequests() therefore needs kOffConsole, and sign()
// and requestDigest() need kOnConsole.
enum class Setting { kOffConsole, kOnConsole };

// A test calls startServer first, since the nodes, the keys and the daemon process exist only
// after it. Requests then go out from nodeA through ask(), and their effects are read on the
// server with managedNodes(), trustedOnServer() and deviceRequests().
class AdmissionEndToEnd : public ::testing::Test {
 protected:
  // Starts both nodes; off a console the scripted device class answers
  // device_answer to every ReqDeviceManagement.
  void startServer(Setting setting, int device_answer = 0) {
    ms_ = std::make_unique<Node>("ms.test", kServerId, ms_address_, port_);
    node_a_ = std::make_unique<Node>("nodeA", kNodeId, a_address_, port_);
    // Both nodes get the same table, so a name means the same address on either side. nodeB is
    // listed although nothing answers there, because the ownership cases need a second node with a
    // name and an address of its own.
    const std::string hosts = ms_address_ + " ms.test\n" + a_address_ + " nodeA\n" + b_address_ +
                              " nodeB\n" + extra_hosts_;
    ms_->root().write("/etc/hosts", hosts);
    node_a_->root().write("/etc/hosts", hosts);
    const kelmo_test::TempRoot& root = ms_->root();
    // Read and write on everything for root at the local host, which the server's own set, define
    // and show calls run as. nodeA's requests arrive from another address and without
    // authentication.
    root.write("/usr/sbin/quelt/cfg/qznoxel.acls", "OTHER\n\troot@LOCALHOST\t* rw\n");
    // TempRoot::write makes directories only on the way to a file, so an empty file is what brings
    // /tmp into being under the root. The setkeyoncec script of the two-CEC test writes its result
    // there without a mkdir.
    root.write("/tmp/.keep", "");
    if (setting == Setting::kOnConsole) {
      kelmo_test::installConsoleStandIns(root);
    } else {
      json fixture = json::parse(R"({"rm_name": "Test.DeviceClass", "classes": [
          {"name": "Vorda.DeviceHwCtrl", "persistent": [["Name", "string"]],
           "class_actions": [{"name": "ReqDeviceManagement"}]}]})");
      // The answer is put in after parsing because it depends on the argument: 0 makes the class
      // decline the node, 1 makes it take the node as a device.
      fixture["classes"][0]["class_actions"][0]["answer"] = json::array({{"int32", device_answer}});
      devices_ = std::make_unique<ScriptedManager>(*ms_, fixture);
    }
    // The time scale of 0.01 shortens the waits the daemon measures with its process clock to a
    // hundredth, which keeps its periodic work within the tests' 20 s limits.
    classes_ = std::make_unique<kelmo_test::ChildProcess>(
        TESKRM_CLASSES_RM_PATH, std::vector<std::string>{},
        std::map<std::string, std::string>{{"QUELT_ROOT", root.path()},
                                           {"QUELT_TIME_SCALE", "0.01"}},
        ms_->outputPrefix("classes"));
    // A started process has not necessarily registered its classes yet, and a request sent too
    // early would fail for the wrong reason. Polling until both classes are listed closes that
    // gap, and on a timeout the daemon's standard error explains why.
    ASSERT_TRUE(kelmo_test::waitFor(
        [&] {
          ProgramOutcome listed = ms_->qzrsrc({"list-classes"});
          return listed.exit == 0 &&
                 listed.out.find("Vorda.NodeAuthenticate") != std::string::npos &&
                 listed.out.find("Vorda.ManagedNode") != std::string::npos;
        },
        20s))
        << classes_->standardError();
    {
      // hostToken() takes no root, so the scope in force decides whose key it reads. The server's
      // scope ends before nodeA's begins.
      RootScope scope(root);
      server_key_ = kelmo_test::hostToken();
    }
    {
      RootScope scope(node_a_->root());
      node_key_ = kelmo_test::hostToken();
    }
    if (setting == Setting::kOnConsole) {
      // The pushed key is what the test signs with in the role of a node. Its length is checked
      // here so that a missing or cut-off key fails at once and not later as an unexplained
      // refusal.
      cec_key_ = kelmo_test::pushedConsoleKey(root);
      ASSERT_EQ(cec_key_.size(), SEC_SECRET_KEY_LENGTH);
    }
  }

  // With 0, an unsigned request from an unknown node is not admitted as a managed node and is left
  // to the device class. With 1 it is admitted. Tests that never call this rely on the initial
  // setting, which behaves like 0.
  void addUnrecognizedNodes(int on) {
    ProgramOutcome set = ms_->qzrsrc(
        {"set", "Vorda.TeskCtrl", "-s", "", "AddUnrecognizedNodes=" + std::to_string(on)});
    ASSERT_EQ(set.exit, 0) << set.err;
  }

  // The request's typed elements: the six fixed fields, then extra ones.
  std::vector<std::string> request(uint32_t version, const std::string& host, uint64_t id,
                                   const std::string& digest = "",
                                   const std::vector<std::string>& extra = {}) {
    // Numbers are written in decimal, so version 0x201 goes out as "u32:513", and an empty digest
    // becomes "bin:0x", a binary of length 0. The key is nodeA's whatever host is named, which is
    // why the tests expect node_key_ under names such as nodeC as well.
    std::vector<std::string> elements = {"u32:" + std::to_string(version),
                                         "bin:0x" + hexText(digest),
                                         "str:" + host,
                                         "u64:" + std::to_string(id),
                                         std::string("str:") + kCec,
                                         "bin:0x" + hexText(node_key_)};
    elements.insert(elements.end(), extra.begin(), extra.end());
    return elements;
  }

  // nodeA's RequestNodeManagement to the server.
  ProgramOutcome ask(const std::vector<std::string>& elements) {
    std::vector<std::string> args = {"--host",
                                     "ms.test",
                                     "--unauthenticated",
                                     "--json",
                                     "action",
                                     "Vorda.NodeAuthenticate",
                                     "RequestNodeManagement"};
    args.insert(args.end(), elements.begin(), elements.end());
    return node_a_->qzrsrc(args);
  }

  // The answer's elements; fails the test when there is no answer.
  json answerOf(const ProgramOutcome& outcome) {
    // EXPECT is used because ASSERT cannot return from a function with a result. A failed request
    // gives an empty array, so callers assert the size before they index into the answer.
    EXPECT_EQ(outcome.exit, 0) << outcome.err;
    if (outcome.exit != 0) return json::array();
    return json::parse(outcome.out)["output"][0];
  }

  // The signature of typed fields with the CEC key, as a node makes it.
  std::string sign(const std::vector<std::pair<qz_data_type_t, std::string>>& fields) {
    return signWith(fields, cec_key_);
  }
  // The order of the fields is part of what is signed, so it must match the order the daemon uses
  // for the same request. The key is a parameter so that the two-CEC test can sign as either CEC.
  static std::string signWith(const std::vector<std::pair<qz_data_type_t, std::string>>& fields,
                              const std::string& cec_key) {
    std::vector<qz_sd_element_t> elements;
    std::vector<qz_binary_t*> binaries;
    for (const auto& [type, text] : fields) {
      qz_sd_element_t element{type, {}};
      if (type == QZ_BINARY_PTR) {
        // The element only points at the binary, so the allocation is also kept in binaries and
        // freed after signing.
        binaries.push_back(cu_new_binary(text.data(), static_cast<uint32_t>(text.size())));
        element.value.ptr_binary = binaries.back();
      } else if (type == QZ_UINT64) {
        // Fields travel as text, and std::stoull reads it as decimal. Callers therefore pass ids
        // through std::to_string and not as "0x..." text.
        element.value.val_uint64 = std::stoull(text);
      } else {
        // Points into the caller's string without copying it, so fields must stay alive and
        // unchanged until signSD has returned.
        element.value.ptr_char = const_cast<char*>(text.c_str());
      }
      elements.push_back(element);
    }
    // The buffer type wants a mutable pointer, hence a local copy of the key.
    std::string key_bytes = cec_key;
    sec_buffer_s key{static_cast<uint32_t>(key_bytes.size()), key_bytes.data()};
    sec_buffer_s signature{0, nullptr};
    EXPECT_EQ(KELMO_COMMON::signSD(elements.data(), static_cast<int32_t>(elements.size()), &key,
                                   &signature),
              0);
    // The bytes are copied out by length, as a signature may contain zero bytes, and before the
    // release that ends the buffer's life.
    std::string bytes(static_cast<const char*>(signature.value), signature.length);
    sec_release_buffer(&signature);
    for (qz_binary_t* binary : binaries) free(binary);
    return bytes;
  }

  // The signature of a request's elements 2 to 5 for nodeA.
  std::string requestDigest(const std::string& host, uint64_t id) {
    // The version and the digest itself are not covered. The CEC and the key are the same
    // constants request() sends, so the result fits only a request for the same host and id.
    return sign({{QZ_CHAR_PTR, host},
                 {QZ_UINT64, std::to_string(id)},
                 {QZ_CHAR_PTR, kCec},
                 {QZ_BINARY_PTR, node_key_}});
  }

  // The managed nodes (show answers the class attributes when there are none).
  json managedNodes() {
    if (ms_->qzrsrcJson({"list", "Vorda.ManagedNode"}).empty()) return json::array();
    return ms_->qzrsrcJson({"show", "Vorda.ManagedNode"});
  }
  // An empty result is how the tests recognise a name that has no stored key.
  std::string trustedOnServer(const char* name) {
    RootScope scope(ms_->root());
    return kelmo_test::storedToken(name);
  }
  // Needs the off-console setting, because devices_ is null otherwise. Operations other than class
  // actions are skipped, and each input kept is a list of [type, value] pairs in the order the
  // requests arrived.
  std::vector<json> deviceRequests() {
    std::vector<json> asked;
    for (const json& entry : devices_->requests())
      if (entry["op"] == "class_action") asked.push_back(entry["input"]);
    return asked;
  }

  std::string extra_hosts_;  // further lines of both nodes' hosts files
  std::string ms_address_ = kelmo_test::uniqueLoopbackAddress();
  std::string a_address_ = kelmo_test::uniqueLoopbackAddress();
  std::string b_address_ = kelmo_test::uniqueLoopbackAddress();  // no node answers there
  // Built from the two addresses, so it must be declared after them: members are initialised in
  // declaration order. One port serves both nodes, which is why it has to be free on both
  // addresses.
  uint16_t port_ = kelmo_e2e::freePortOn({ms_address_, a_address_});
  std::unique_ptr<Node> ms_;
  std::unique_ptr<Node> node_a_;
  std::unique_ptr<ScriptedManager> devices_;
  // Declared after the nodes and the device manager, so it is destroyed before them. The daemon is
  // gone before the device class it asks and the root it works under are.
  std::unique_ptr<kelmo_test::ChildProcess> classes_;
  std::string server_key_;
  std::string node_key_;
  std::string cec_key_;
};

TEST_F(AdmissionEndToEnd, AnUnknownNodeIsAdmittedWithItsKeyStoredAndTheFullAnswer) {
  startServer(Setting::kOffConsole, 0);
  // Refused before any decision: node id 0.
  ProgramOutcome no_id = ask(request(1, "nodeA", 0));
  EXPECT_NE(no_id.exit, 0);
  EXPECT_NE(no_id.err.find("2655-050 Invalid input to action."), std::string::npos) << no_id.err;
  // AddUnrecognizedNodes 0: refused as a node, then by the device class.
  ProgramOutcome refused = ask(request(0, "nodeA", kNodeId));
  EXPECT_NE(refused.exit, 0);
  EXPECT_NE(refused.err.find("2655-043 The management server is not authorized to accept the "
                             "manage request from node nodeA."),
            std::string::npos)
      << refused.err;
  // One and not two: the request with id 0 was turned down before the device class was asked.
  ASSERT_EQ(deviceRequests().size(), 1u);
  EXPECT_EQ(deviceRequests()[0], json::parse(R"([["uint32", 0], ["string", "nodeA"]])"));
  // read() gives "" for a missing file as well as an empty one, so this holds whether or not the
  // daemon has created the file.
  EXPECT_EQ(ms_->root().read(kTrustedHosts), "");

  addUnrecognizedNodes(1);
  // The extra elements are pairs of a code and a value. The checks below find them again: the 1001
  // name and the 1000 address as names the key is stored under, the 13 value as InstallOSName.
  json answer = answerOf(ask(request(
      1, "nodeA", kNodeId, "",
      {"i32:1001", "str[]:nodeA.alias", "i32:1000", "str[]:" + a_address_, "i32:13", "str:os-a"})));
  // Three fixed elements (digest, server id, server key) and four pairs of code and value make 3 +
  // 4 * 2 = 11. The codes therefore stand at indexes 3, 5, 7 and 9.
  ASSERT_EQ(answer.size(), 11u) << answer.dump();
  EXPECT_EQ(answer[0], json::parse(R"({"type": "bin", "value": "0x"})"));  // length 0
  EXPECT_EQ(answer[1]["value"].get<uint64_t>(), kServerId);
  EXPECT_EQ(bytesOfHex(answer[2]["value"]), server_key_);
  EXPECT_EQ(answer[3]["value"], 10);
  EXPECT_EQ(answer[4]["type"], "str");
  EXPECT_EQ(answer[5]["value"], 11);
  EXPECT_EQ(answer[7]["value"], 9);
  EXPECT_EQ(answer[8]["value"], json::array({"ms.test"}));
  EXPECT_EQ(answer[9]["value"], 1000);
  // Version 1: the server's name and address towards the node.
  EXPECT_EQ(answer[10]["value"], json::array({"ms.test", ms_address_}));

  json nodes = managedNodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]["persistent"]["Hostname"], "nodeA");
  EXPECT_EQ(nodes[0]["persistent"]["UniversalId"].get<uint64_t>(), kNodeId);
  EXPECT_EQ(nodes[0]["persistent"]["InstallOSName"], "os-a");
  EXPECT_EQ(nodes[0]["persistent"]["Mode"], "Managed");
  EXPECT_EQ(nodes[0]["persistent"]["AllowManageRequest"], 0);
  for (const char* name : {"nodeA", "nodeA.alias", a_address_.c_str()})
    EXPECT_EQ(trustedOnServer(name), node_key_) << name;
  EXPECT_EQ(deviceRequests().size(), 1u);  // an admitted node is no device
}

TEST_F(AdmissionEndToEnd, NamesOwnedByAnotherNodeOrTheServerAreRefusedAndChangeNothing) {
  // The device class answers 0, so a node refused for its names cannot still be accepted as a
  // device.
  startServer(Setting::kOffConsole, 0);
  // An unknown node would now be admitted, which leaves the names as the only ground for refusing
  // the cases below. The last request of the test proves it.
  addUnrecognizedNodes(1);
  ProgramOutcome defined = ms_->qzrsrc({"define", "Vorda.ManagedNode", "Hostname=nodeB",
                                        "UniversalId=0xB2B2", "ConnectivityIPAddrs=" + b_address_});
  ASSERT_EQ(defined.exit, 0) << defined.err;
  {
    RootScope scope(ms_->root());
    // Puts a key straight into the server's trusted hosts, for a name that no managed node owns.
    kelmo_test::storeToken("peer.example", "ANOTHER-HOSTS-KEY");
  }
  // Taken after the set-up above, so that only the refused requests could make a difference.
  const std::string trusted_before = ms_->root().read(kTrustedHosts);
  const json nodes_before = managedNodes();
  struct Case {
    const char* what;
    std::string host;
    std::vector<std::string> extra;
  };
  // The first case mixes a free name with a taken one: nodeA.alias must not be stored either, as
  // the request is refused whole. The NODEB case shows that names are compared without regard to
  // case.
  const std::vector<Case> cases = {
      {"another node's host name as a key name", "nodeA", {"i32:1001", "str[]:nodeA.alias,nodeB"}},
      {"another node's address as a key name", "nodeA", {"i32:1001", "str[]:" + b_address_}},
      {"another node's host name as a connectivity name, in other case",
       "nodeA",
       {"i32:1000", "str[]:NODEB"}},
      {"another node's address as the node's address", "nodeA", {"i32:44", "str[]:" + b_address_}},
      {"the server's name as a key name", "nodeA", {"i32:1001", "str[]:ms.test"}},
      {"the server's address as a connectivity name",
       "nodeA",
       {"i32:1000", "str[]:" + ms_address_}},
      {"a host trusted with another key", "nodeA", {"i32:1001", "str[]:peer.example"}},
      {"the server's name as the host name", "ms.test", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramOutcome outcome = ask(request(1, c.host, kNodeId, "", c.extra));
    EXPECT_NE(outcome.exit, 0);
    EXPECT_NE(outcome.err.find("2655-043"), std::string::npos) << outcome.err;
  }
  EXPECT_EQ(ms_->root().read(kTrustedHosts), trusted_before);
  EXPECT_EQ(managedNodes(), nodes_before);
  // The same node with names of its own is admitted.
  ProgramOutcome own = ask(request(1, "nodeA", kNodeId, "", {"i32:1001", "str[]:nodeA.alias"}));
  EXPECT_EQ(own.exit, 0) << own.err;
  EXPECT_EQ(trustedOnServer("nodeA.alias"), node_key_);
  // The successful admission has left the other host's key in place.
  EXPECT_EQ(trustedOnServer("peer.example"), "ANOTHER-HOSTS-KEY");
}

TEST_F(AdmissionEndToEnd, ADeviceTheDeviceClassAcceptsIsHandedOver) {
  startServer(Setting::kOffConsole, 1);
  json answer = answerOf(ask(request(0, "nodeA", kNodeId, "", {"i32:1000", "str[]:devA"})));
  // The short form has two pairs behind the three fixed elements: 3 + 2 * 2 = 7.
  ASSERT_EQ(answer.size(), 7u) << answer.dump();
  EXPECT_EQ(answer[0]["value"], "0x");
  EXPECT_EQ(bytesOfHex(answer[2]["value"]), server_key_);
  std::vector<json> asked = deviceRequests();
  // The device class is called twice for one request: first with 0 and the host name alone, then,
  // having accepted, with 1 and also the node id and the names from the 1000 element.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], json::parse(R"([["uint32", 0], ["string", "nodeA"]])"));
  EXPECT_EQ(asked[1][0], json::parse(R"(["uint32", 1])"));
  EXPECT_EQ(asked[1][1], json::parse(R"(["string", "nodeA"])"));
  EXPECT_EQ(asked[1][2][1].get<uint64_t>(), kNodeId);
  EXPECT_EQ(asked[1][3], json::parse(R"(["string_array", ["devA"]])"));
  // A device gets its key stored under its names but no managed node entry.
  EXPECT_EQ(managedNodes().size(), 0u);
  EXPECT_EQ(trustedOnServer("nodeA"), node_key_);
  EXPECT_EQ(trustedOnServer("devA"), node_key_);

  // A version only devices are served: the short form, no digest bytes.
  json device_only = answerOf(ask(request(2, "nodeC", 0xC3C3)));
  ASSERT_EQ(device_only.size(), 7u) << device_only.dump();
  EXPECT_EQ(device_only[0]["value"], "0x");
  EXPECT_EQ(trustedOnServer("nodeC"), node_key_);

  // A signed version without a CEC key: the device class accepts, but the
  // answer cannot be signed; the keys it stored are taken back.
  ProgramOutcome unsigned_answer = ask(request(0x201, "nodeB", 0xB2B2, "bad"));
  EXPECT_NE(unsigned_answer.exit, 0);
  // The code differs from the 2655-043 of a refused node because the failure comes after
  // acceptance, when the answer is signed.
  EXPECT_NE(unsigned_answer.err.find("2655-045"), std::string::npos) << unsigned_answer.err;
  EXPECT_EQ(trustedOnServer("nodeB"), "");
}

TEST_F(AdmissionEndToEnd, ASignedRequestIsAdmittedWithAnAnswerTheNodeCanVerify) {
  startServer(Setting::kOnConsole);
  // A bad signature: refused (on a console no device class is asked).
  ProgramOutcome forged = ask(request(0x201, "nodeA", kNodeId, std::string(32, 'x')));
  EXPECT_NE(forged.exit, 0);
  EXPECT_NE(forged.err.find("2655-043"), std::string::npos) << forged.err;
  EXPECT_EQ(managedNodes().size(), 0u);

  json answer = answerOf(ask(request(0x201, "nodeA", kNodeId, requestDigest("nodeA", kNodeId))));
  ASSERT_EQ(answer.size(), 11u) << answer.dump();
  const std::string digest = bytesOfHex(answer[0]["value"]);
  // The signature is recomputed from the id and the key the answer itself carries, in that order,
  // as the node would do it. The next check ties the id to the real server, so a consistent answer
  // with a wrong id would fail too.
  EXPECT_EQ(digest, sign({{QZ_UINT64, std::to_string(answer[1]["value"].get<uint64_t>())},
                          {QZ_BINARY_PTR, bytesOfHex(answer[2]["value"])}}));
  EXPECT_EQ(answer[1]["value"].get<uint64_t>(), kServerId);
  // Version 0x201: the server's names towards the node.
  EXPECT_EQ(answer[10]["value"], json::array({"ms.test"}));
  json nodes = managedNodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]["persistent"]["Mode"], "Managed");
  EXPECT_EQ(trustedOnServer("nodeA"), node_key_);
}

// On a console with two CECs, each with its own key, nodeA's requests over
// the network for three partitions: p1 and p2 of the first CEC, p3 of the
// second. A later admission keeps the nodes admitted before it, whether
// they gave their partition key or not; a request signed with one CEC's key
// is believed only for that CEC's nodes; a refused request leaves the
// trusted hosts, the access-control file and the nodes as they were.
TEST_F(AdmissionEndToEnd, TwoCecsThreePartitionsAndASecondAdmissionKeepsTheFirstNode) {
  constexpr const char* kCec2 = "8233-E8B*1234567";
  const std::map<std::string, std::string> partitions = {
      {"p1", kelmo_test::uniqueLoopbackAddress()},
      {"p2", kelmo_test::uniqueLoopbackAddress()},
      {"p3", kelmo_test::uniqueLoopbackAddress()},
      {"p4", kelmo_test::uniqueLoopbackAddress()}};
  // Has to happen before startServer, which writes the hosts files from extra_hosts_.
  for (const auto& [name, address] : partitions) extra_hosts_ += address + " " + name + "\n";
  startServer(Setting::kOnConsole);
  const std::map<std::string, std::string> cec_keys = [&] {
    // The console now lists a second CEC, records every key it pushes and
    // knows the partitions p1 and p2 (so that its monitor keeps them).
    kelmo_test::installScript(ms_->root(), "/opt/wendra/bin/setkeyoncec",
                              "read key\necho \"$1 $key\" >> \"$QUELT_ROOT/pushlog\"\n"
                              "echo 0 > \"$QUELT_ROOT/tmp/setkeyresult.txt\"");
    kelmo_test::installScript(
        ms_->root(), "/opt/kelmo/bin/getcimstatus",
        "mkdir -p \"$QUELT_ROOT/tmp\"\n"
        "printf '9117-MMA*10ABCDE\\n8233-E8B*1234567\\n' > \"$QUELT_ROOT/tmp/ceclist.txt\"\n"
        "printf '1*9117-MMA*10ABCDE\\n2*9117-MMA*10ABCDE\\n' > \"$QUELT_ROOT/tmp/actptnlist.txt\"\n"
        "cp \"$QUELT_ROOT/tmp/actptnlist.txt\" \"$QUELT_ROOT/tmp/ptnlist.txt\"");
    // The first CEC's key was already picked up by startServer, so only the second one is awaited.
    // Log lines for the first CEC are ignored, and the map reaches size 2 as soon as the second
    // CEC's key is logged.
    std::map<std::string, std::string> keys = {{kCec, cec_key_}};
    EXPECT_TRUE(kelmo_test::waitFor(
        [&] {
          std::istringstream lines(ms_->root().read("/pushlog"));
          std::string mtms, key;
          while (lines >> mtms >> key)
            if (mtms == kCec2) keys[mtms] = bytesOfHex(key);
          return keys.size() == 2;
        },
        20s));
    return keys;
  }();
  // The lambda can only use EXPECT, since it returns a value. Stopping here keeps cec_keys.at()
  // below from throwing on a missing CEC.
  ASSERT_EQ(cec_keys.size(), 2u);

  // Sorted, so the comparisons do not depend on the order in which the nodes are listed.
  auto hostsOf = [&] {
    std::vector<std::string> hosts;
    for (const json& node : managedNodes()) hosts.push_back(node["persistent"]["Hostname"]);
    std::sort(hosts.begin(), hosts.end());
    return hosts;
  };
  // nodeA and p4 first, unsigned and without a partition key.
  addUnrecognizedNodes(1);
  ProgramOutcome first = ask(request(1, "nodeA", kNodeId));
  ASSERT_EQ(first.exit, 0) << first.err;
  ProgramOutcome second = ask(request(1, "p4", 0x4444));
  ASSERT_EQ(second.exit, 0) << second.err;
  EXPECT_EQ(hostsOf(), (std::vector<std::string>{"nodeA", "p4"}));

  enum class Action { kAdmit, kSetACL, kClearACL };
  struct Case {
    const char* what;
    Action action;
    // Because the same CEC is named and signs, the cases with "the other CEC" carry a correct
    // signature and are refused only for whose node they touch.
    const char* cec;  // whose key signs, and the MTMS named
    std::string host;
    uint64_t id;                     // admission only
    std::vector<std::string> extra;  // typed elements behind the signed ones
    const char* message;             // nullptr: done
  };
  // The cases run in order against one server and build on each other. p1 must be admitted before
  // the other CEC tries to re-key or rename it, p2 before its setACL, and p3 before its clearACL.
  const std::vector<Case> cases = {
      {"p1 admitted by its CEC with its partition key",
       Action::kAdmit,
       kCec,
       "p1",
       0x1111,
       {"i32:5", "str:9117-MMA", "i32:6", "str:10ABCDE", "i32:7", "str:1"},
       nullptr},
      {"p3 admitted by the other CEC", Action::kAdmit, kCec2, "p3", 0x3333, {}, nullptr},
      {"p2 admitted by the first CEC",
       Action::kAdmit,
       kCec,
       "p2",
       0x2222,
       {"i32:7", "str:2"},
       nullptr},
      {"the other CEC re-keys p1", Action::kAdmit, kCec2, "p1", 0x1111, {}, "2655-043"},
      {"the other CEC renames p1 by its id", Action::kAdmit, kCec2, "p9", 0x1111, {}, "2655-043"},
      {"a CEC re-keys nodeA, which is of no CEC",
       Action::kAdmit,
       kCec,
       "nodeA",
       kNodeId,
       {},
       "2655-043"},
      {"setACL for p1 by the other CEC", Action::kSetACL, kCec2, "p1", 0, {}, "2655-201"},
      {"setACL under the server's name", Action::kSetACL, kCec, "ms.test", 0, {}, "2655-201"},
      {"setACL with another node's address",
       Action::kSetACL,
       kCec,
       "p2",
       0,
       {"str[]:p2," + partitions.at("p1")},
       "2655-201"},
      {"setACL for a user identity", Action::kSetACL, kCec, "root@p2", 0, {}, "2655-200"},
      {"setACL: p2 lists its adapter name for the first time",
       Action::kSetACL,
       kCec,
       "p2",
       0,
       {"str[]:p2,p2-en1"},
       nullptr},
      {"clearACL for p1 by the other CEC", Action::kClearACL, kCec2, "p1", 0, {}, "2655-201"},
      {"clearACL for p3 by its own CEC", Action::kClearACL, kCec2, "p3", 0, {}, nullptr},
  };
  const std::string acl_path = "/var/qz/cfg/qznoxel.acls";
  // Differs for each host and from node_key_, so a stored key shows which request put it there.
  auto keyOf = [](const std::string& host) { return "KEY-OF-" + host; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& cec_key = cec_keys.at(c.cec);
    std::vector<std::pair<qz_data_type_t, std::string>> signed_fields;
    std::vector<std::string> args = {"--host", "ms.test", "--unauthenticated",
                                     "--json", "action",  "Vorda.NodeAuthenticate"};
    if (c.action == Action::kAdmit) {
      // The same field order as in requestDigest, but with the case's CEC and the host's made-up
      // key.
      signed_fields = {{QZ_CHAR_PTR, c.host},
                       {QZ_UINT64, std::to_string(c.id)},
                       {QZ_CHAR_PTR, c.cec},
                       {QZ_BINARY_PTR, keyOf(c.host)}};
      args.insert(args.end(), {"RequestNodeManagement", "u32:" + std::to_string(0x201),
                               "bin:0x" + hexText(signWith(signed_fields, cec_key)),
                               "str:" + c.host, "u64:" + std::to_string(c.id),
                               std::string("str:") + c.cec, "bin:0x" + hexText(keyOf(c.host))});
    } else {
      const bool set = c.action == Action::kSetACL;
      signed_fields = {{QZ_CHAR_PTR, "lpar"}, {QZ_CHAR_PTR, c.cec}};
      // The key goes between the MTMS and the host name, in the signature as in the arguments
      // below. setACL thus signs four fields and clearACL three.
      if (set) signed_fields.push_back({QZ_BINARY_PTR, keyOf(c.host)});
      signed_fields.push_back({QZ_CHAR_PTR, c.host});
      args.insert(args.end(), {set ? "setACL" : "clearACL",
                               "bin:0x" + hexText(signWith(signed_fields, cec_key)), "str:lpar",
                               std::string("str:") + c.cec});
      if (set) args.push_back("bin:0x" + hexText(keyOf(c.host)));
      args.push_back("str:" + c.host);
    }
    // These stand behind the signed fields and are not covered by the digest.
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // Taken anew for each case, because the cases that succeed change the files and the nodes.
    const std::string trusted_before = ms_->root().read(kTrustedHosts);
    const std::string acl_before = ms_->root().read(acl_path);
    const std::vector<std::string> hosts_before = hostsOf();
    ProgramOutcome outcome = node_a_->qzrsrc(args);
    if (!c.message) {
      EXPECT_EQ(outcome.exit, 0) << outcome.err;
      // A successful case may change state, so the comparisons below apply to refusals only. Its
      // effects are checked after the loop.
      continue;
    }
    EXPECT_NE(outcome.exit, 0);
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    EXPECT_EQ(ms_->root().read(kTrustedHosts), trusted_before);
    EXPECT_EQ(ms_->root().read(acl_path), acl_before);
    EXPECT_EQ(hostsOf(), hosts_before);
  }

  // p9 is absent because the rename was refused, and p3 is still listed because clearACL took its
  // access and not its node entry.
  EXPECT_EQ(hostsOf(), (std::vector<std::string>{"nodeA", "p1", "p2", "p3", "p4"}));
  for (const json& node : managedNodes()) {
    const std::string host = node["persistent"]["Hostname"];
    const json& values = node["persistent"];
    if (host == "nodeA" || host == "p4") {
      // Admitted without a signature and without a partition key, these two are tied to no CEC.
      EXPECT_EQ(values["HWModel"], "");
      continue;
    }
    EXPECT_EQ(values["Mode"], "Managed") << host;
    // p2 and p3 never sent a model or serial number, so theirs come from the MTMS their request
    // was signed under: "8233-E8B*1234567" gives "8233-E8B" and "1234567" for p3.
    EXPECT_EQ(values["HWModel"], host == "p3" ? "8233-E8B" : "9117-MMA") << host;
    EXPECT_EQ(values["HWSerialNum"], host == "p3" ? "1234567" : "10ABCDE") << host;
    // The partition id is known only when the request gave it: p1 and p2 sent a 7 element, p3 did
    // not.
    EXPECT_EQ(values["LParID"], host == "p1" ? "1" : host == "p2" ? "2" : "") << host;
  }
  // Still the key of p1's own admission, after the other CEC's attempts to re-key it, rename it
  // and clear its access.
  EXPECT_EQ(trustedOnServer("p1"), keyOf("p1"));
  EXPECT_EQ(trustedOnServer("p2-en1"), keyOf("p2"));
  // Its admission stored a key, and clearACL by its own CEC removed it again.
  EXPECT_EQ(trustedOnServer("p3"), "");
  EXPECT_EQ(trustedOnServer("nodeA"), node_key_);
  const std::string acl = ms_->root().read(acl_path);
  EXPECT_NE(acl.find("root@p2-en1\t* rw"), std::string::npos) << acl;
  // Admission alone writes no access entry, and the one setACL for p1 was refused.
  EXPECT_EQ(acl.find("root@p1"), std::string::npos) << acl;
}

}  // namespace
