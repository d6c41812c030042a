// Node admission end to end on two nodes of this machine, each at its own
// loopback address with its own root and qznoxeld: the management server
// "ms.test" runs the daemon's classes as a resource manager process (and,
// off a console, a scripted Vorda.DeviceHwCtrl), and node "nodeA" asks to
// be managed with qzrsrc across the network, as an unauthenticated peer,
// handing over its real host key.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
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
constexpr const char* kCec = "9117-MMA*10ABCDE";
constexpr const char* kTrustedHosts = "/var/qz/sec/trusted_hosts";

enum class Setting { kOffConsole, kOnConsole };

class AdmissionEndToEnd : public ::testing::Test {
 protected:
  // Starts both nodes; off a console the scripted device class answers
  // device_answer to every ReqDeviceManagement.
  void startServer(Setting setting, int device_answer = 0) {
    ms_ = std::make_unique<Node>("ms.test", kServerId, ms_address_, port_);
    node_a_ = std::make_unique<Node>("nodeA", kNodeId, a_address_, port_);
    const std::string hosts =
        ms_address_ + " ms.test\n" + a_address_ + " nodeA\n" + "10.2.2.2 nodeB\n10.3.3.3 nodeC\n";
    ms_->root().write("/etc/hosts", hosts);
    node_a_->root().write("/etc/hosts", hosts);
    const kelmo_test::TempRoot& root = ms_->root();
    root.write("/usr/sbin/quelt/cfg/qznoxel.acls", "OTHER\n\troot@LOCALHOST\t* rw\n");
    root.write("/tmp/.keep", "");
    if (setting == Setting::kOnConsole) {
      kelmo_test::installConsoleStandIns(root);
    } else {
      json fixture = json::parse(R"({"rm_name": "Test.DeviceClass", "classes": [
          {"name": "Vorda.DeviceHwCtrl", "persistent": [["Name", "string"]],
           "class_actions": [{"name": "ReqDeviceManagement"}]}]})");
      fixture["classes"][0]["class_actions"][0]["answer"] = json::array({{"int32", device_answer}});
      devices_ = std::make_unique<ScriptedManager>(*ms_, fixture);
    }
    classes_ = std::make_unique<kelmo_test::ChildProcess>(
        TESKRM_CLASSES_RM_PATH, std::vector<std::string>{},
        std::map<std::string, std::string>{{"QUELT_ROOT", root.path()},
                                           {"QUELT_TIME_SCALE", "0.01"}},
        ms_->outputPrefix("classes"));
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
      RootScope scope(root);
      server_key_ = kelmo_test::hostToken();
    }
    {
      RootScope scope(node_a_->root());
      node_key_ = kelmo_test::hostToken();
    }
    if (setting == Setting::kOnConsole) {
      cec_key_ = kelmo_test::pushedConsoleKey(root);
      ASSERT_EQ(cec_key_.size(), SEC_SECRET_KEY_LENGTH);
    }
  }

  void addUnrecognizedNodes(int on) {
    ProgramOutcome set = ms_->qzrsrc(
        {"set", "Vorda.TeskCtrl", "-s", "", "AddUnrecognizedNodes=" + std::to_string(on)});
    ASSERT_EQ(set.exit, 0) << set.err;
  }

  // The request's typed elements: the six fixed fields, then extra ones.
  std::vector<std::string> request(uint32_t version, const std::string& host, uint64_t id,
                                   const std::string& digest = "",
                                   const std::vector<std::string>& extra = {}) {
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
    std::vector<std::string> args = {
        "--host", "ms.test", "--json", "action", "Vorda.NodeAuthenticate", "RequestNodeManagement"};
    args.insert(args.end(), elements.begin(), elements.end());
    return node_a_->qzrsrc(args);
  }

  // The answer's elements; fails the test when there is no answer.
  json answerOf(const ProgramOutcome& outcome) {
    EXPECT_EQ(outcome.exit, 0) << outcome.err;
    if (outcome.exit != 0) return json::array();
    return json::parse(outcome.out)["output"][0];
  }

  // The signature of typed fields with the CEC key, as a node makes it.
  std::string sign(const std::vector<std::pair<qz_data_type_t, std::string>>& fields) {
    std::vector<qz_sd_element_t> elements;
    std::vector<qz_binary_t*> binaries;
    for (const auto& [type, text] : fields) {
      qz_sd_element_t element{type, {}};
      if (type == QZ_BINARY_PTR) {
        binaries.push_back(cu_new_binary(text.data(), static_cast<uint32_t>(text.size())));
        element.value.ptr_binary = binaries.back();
      } else if (type == QZ_UINT64) {
        element.value.val_uint64 = std::stoull(text);
      } else {
        element.value.ptr_char = const_cast<char*>(text.c_str());
      }
      elements.push_back(element);
    }
    sec_buffer_s key{static_cast<uint32_t>(cec_key_.size()), cec_key_.data()};
    sec_buffer_s signature{0, nullptr};
    EXPECT_EQ(KELMO_COMMON::signSD(elements.data(), static_cast<int32_t>(elements.size()), &key,
                                   &signature),
              0);
    std::string bytes(static_cast<const char*>(signature.value), signature.length);
    sec_release_buffer(&signature);
    for (qz_binary_t* binary : binaries) free(binary);
    return bytes;
  }

  // The signature of a request's elements 2 to 5 for nodeA.
  std::string requestDigest(const std::string& host, uint64_t id) {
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
  std::string trustedOnServer(const char* name) {
    RootScope scope(ms_->root());
    return kelmo_test::storedToken(name);
  }
  std::vector<json> deviceRequests() {
    std::vector<json> asked;
    for (const json& entry : devices_->requests())
      if (entry["op"] == "class_action") asked.push_back(entry["input"]);
    return asked;
  }

  std::string ms_address_ = kelmo_test::uniqueLoopbackAddress();
  std::string a_address_ = kelmo_test::uniqueLoopbackAddress();
  uint16_t port_ = kelmo_e2e::freePortOn({ms_address_, a_address_});
  std::unique_ptr<Node> ms_;
  std::unique_ptr<Node> node_a_;
  std::unique_ptr<ScriptedManager> devices_;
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
  ASSERT_EQ(deviceRequests().size(), 1u);
  EXPECT_EQ(deviceRequests()[0], json::parse(R"([["uint32", 0], ["string", "nodeA"]])"));
  EXPECT_EQ(ms_->root().read(kTrustedHosts), "");

  addUnrecognizedNodes(1);
  json answer = answerOf(ask(request(
      1, "nodeA", kNodeId, "",
      {"i32:1001", "str[]:nodeA.alias", "i32:1000", "str[]:" + a_address_, "i32:13", "str:os-a"})));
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
  startServer(Setting::kOffConsole, 0);
  addUnrecognizedNodes(1);
  ProgramOutcome defined = ms_->qzrsrc({"define", "Vorda.ManagedNode", "Hostname=nodeB",
                                        "UniversalId=0xB2B2", "ConnectivityIPAddrs=10.2.2.2"});
  ASSERT_EQ(defined.exit, 0) << defined.err;
  {
    RootScope scope(ms_->root());
    kelmo_test::storeToken("peer.example", "ANOTHER-HOSTS-KEY");
  }
  const std::string trusted_before = ms_->root().read(kTrustedHosts);
  const json nodes_before = managedNodes();
  struct Case {
    const char* what;
    std::string host;
    std::vector<std::string> extra;
  };
  const std::vector<Case> cases = {
      {"another node's host name as a key name", "nodeA", {"i32:1001", "str[]:nodeA.alias,nodeB"}},
      {"another node's address as a key name", "nodeA", {"i32:1001", "str[]:10.2.2.2"}},
      {"another node's host name as a connectivity name, in other case",
       "nodeA",
       {"i32:1000", "str[]:NODEB"}},
      {"another node's address as the node's address", "nodeA", {"i32:44", "str[]:10.2.2.2"}},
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
  EXPECT_EQ(trustedOnServer("peer.example"), "ANOTHER-HOSTS-KEY");
}

TEST_F(AdmissionEndToEnd, ADeviceTheDeviceClassAcceptsIsHandedOver) {
  startServer(Setting::kOffConsole, 1);
  json answer = answerOf(ask(request(0, "nodeA", kNodeId, "", {"i32:1000", "str[]:devA"})));
  ASSERT_EQ(answer.size(), 7u) << answer.dump();
  EXPECT_EQ(answer[0]["value"], "0x");
  EXPECT_EQ(bytesOfHex(answer[2]["value"]), server_key_);
  std::vector<json> asked = deviceRequests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], json::parse(R"([["uint32", 0], ["string", "nodeA"]])"));
  EXPECT_EQ(asked[1][0], json::parse(R"(["uint32", 1])"));
  EXPECT_EQ(asked[1][1], json::parse(R"(["string", "nodeA"])"));
  EXPECT_EQ(asked[1][2][1].get<uint64_t>(), kNodeId);
  EXPECT_EQ(asked[1][3], json::parse(R"(["string_array", ["devA"]])"));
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

// On a console, a later admission keeps the nodes admitted before it,
// whether they gave their partition key or not, and a signed request is
// believed only for its CEC's nodes.
TEST_F(AdmissionEndToEnd, ASecondConsoleAdmissionKeepsTheFirstNode) {
  startServer(Setting::kOnConsole);
  // The console knows nodeC's partition, so the partition monitor keeps it.
  kelmo_test::installScript(ms_->root(), "/opt/kelmo/bin/getcimstatus",
                            "mkdir -p \"$QUELT_ROOT/tmp\"\n"
                            "echo '9117-MMA*10ABCDE' > \"$QUELT_ROOT/tmp/ceclist.txt\"\n"
                            "echo '3*9117-MMA*10ABCDE' > \"$QUELT_ROOT/tmp/actptnlist.txt\"\n"
                            "echo '3*9117-MMA*10ABCDE' > \"$QUELT_ROOT/tmp/ptnlist.txt\"");
  addUnrecognizedNodes(1);
  auto hostsOf = [&] {
    std::vector<std::string> hosts;
    for (const json& node : managedNodes()) hosts.push_back(node["persistent"]["Hostname"]);
    std::sort(hosts.begin(), hosts.end());
    return hosts;
  };
  ProgramOutcome first = ask(request(1, "nodeA", kNodeId));
  ASSERT_EQ(first.exit, 0) << first.err;
  ProgramOutcome second = ask(request(1, "nodeB", 0xB2B2));
  ASSERT_EQ(second.exit, 0) << second.err;
  EXPECT_EQ(hostsOf(), (std::vector<std::string>{"nodeA", "nodeB"}));

  // A partition of the CEC, signed, with its partition key.
  ProgramOutcome partition = ask(request(0x201, "nodeC", 0xC3C3, requestDigest("nodeC", 0xC3C3),
                                         {"i32:7", "str:3", "i32:5", "str:9117-MMA"}));
  ASSERT_EQ(partition.exit, 0) << partition.err;
  EXPECT_EQ(hostsOf(), (std::vector<std::string>{"nodeA", "nodeB", "nodeC"}));
  for (const json& node : managedNodes()) {
    if (node["persistent"]["Hostname"] != "nodeC") continue;
    EXPECT_EQ(node["persistent"]["HWModel"], "9117-MMA");
    EXPECT_EQ(node["persistent"]["HWSerialNum"], "10ABCDE");
    EXPECT_EQ(node["persistent"]["LParID"], "3");
    EXPECT_EQ(node["persistent"]["Mode"], "Managed");
  }

  // The CEC's key does not speak for nodeA, which is no node of that CEC.
  const std::string trusted_before = ms_->root().read(kTrustedHosts);
  const std::string acl_before = ms_->root().read("/var/qz/cfg/qznoxel.acls");
  ProgramOutcome rekey = ask(request(0x201, "nodeA", kNodeId, requestDigest("nodeA", kNodeId)));
  EXPECT_NE(rekey.exit, 0);
  EXPECT_NE(rekey.err.find("2655-043"), std::string::npos) << rekey.err;
  EXPECT_EQ(ms_->root().read(kTrustedHosts), trusted_before);
  EXPECT_EQ(ms_->root().read("/var/qz/cfg/qznoxel.acls"), acl_before);
  EXPECT_EQ(hostsOf(), (std::vector<std::string>{"nodeA", "nodeB", "nodeC"}));
}

}  // namespace
