// Node admission in-process: the managed-node, settings and
// node-authentication classes on a real registry and a real host-token
// store under a temporary root. The request decoder, the checks made before
// any decision, the decisions of the unsigned and signed versions and what
// an admission leaves behind (token, mode, AllowManageRequest), and the
// host tokens put back when an admission fails.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/security.h"
#include "console_stand_ins.h"
#include "host_tokens.h"
#include "managed_node_fixture.h"
#include "quelt/cu/unique_fd.h"
#include "sd_request.h"
#include "support/hex_text.h"
#include "support/scripted_command.h"
#include "tesk/teskrm/ManagedNode.h"
#include "tesk/teskrm/NameClaims.h"
#include "tesk/teskrm/NodeAuthenticate.h"
#include "tesk/teskrm/TeskCtrl.h"

namespace {

using kelmo_test::RecordingActionResponse;
using quelt_cu::OwnedValue;

// The form is type-model, an asterisk, then the serial number. Code under test splits it there, so
// this value has to agree with the hardware pairs 9117-MMA and 10ABCDE that later cases give.
constexpr const char* kMtms = "9117-MMA*10ABCDE";
constexpr uint64_t kNodeId = 0xA1A1;
constexpr const char* kNodeKey = "NODE-PUBLIC-KEY";
constexpr const char* kPushScript =
    "read key\n"
    "echo \"$1 $key\" >> \"$QUELT_ROOT/pushlog\"\n"
    "echo 0 > \"$QUELT_ROOT/tmp/setkeyresult.txt\"\n";

// A request: the six fixed fields, to which a test adds pairs.
kelmo_test::SdRequest fixedFields(uint32_t version, const std::string& host, uint64_t id,
                                  const std::string& mtms = kMtms,
                                  const std::string& key = kNodeKey) {
  kelmo_test::SdRequest request;
  // The order fixes the element numbers used throughout: 0 version, 1 message digest, 2 host name,
  // 3 node id, 4 MTMS, 5 public key. The digest starts out empty, which suits unsigned versions;
  // signed requests overwrite element 1 afterwards. Tag and value pairs start at element 6.
  request.u32(version).bin("").str(host).u64(id).str(mtms).bin(key);
  return request;
}
using Request = kelmo_test::SdRequest;
using kelmo_test::storedToken;
using kelmo_test::storeToken;

std::string binaryOf(const qz_sd_element_t& element) {
  // The length decides how much is copied, so bytes of 0 inside a key survive. A null pointer and
  // an empty binary both give "".
  const qz_binary_t* binary = element.value.ptr_binary;
  return binary ? std::string(reinterpret_cast<const char*>(binary->data), binary->length) : "";
}

std::vector<std::string> namesOf(const qz_array_t* array) {
  std::vector<std::string> names;
  // The array pointer is tested in the loop condition, so a null array yields no names, just as an
  // empty one does. The decoder cases can therefore expect {} without caring which of the two they
  // got.
  for (uint32_t i = 0; array && i < array->element_count; ++i)
    names.push_back(array->elements[i].ptr_char ? array->elements[i].ptr_char : "(null)");
  return names;
}

// The signature of count elements of the request from first on, with the key.
std::string signatureOf(Request& request, uint32_t first, int count, const std::string& key) {
  // sec_buffer_s holds a non-const pointer, hence the cast; the key is only input here. signSD
  // fills in the signature buffer, whose bytes must be copied out before sec_release_buffer gives
  // them up. The check is an EXPECT because an ASSERT cannot be used in a function that returns a
  // value.
  sec_buffer_s key_buffer{static_cast<uint32_t>(key.size()), const_cast<char*>(key.data())};
  sec_buffer_s signature{0, nullptr};
  EXPECT_EQ(KELMO_COMMON::signSD(&request.sd()->elements[first], count, &key_buffer, &signature),
            0);
  std::string bytes(static_cast<const char*>(signature.value), signature.length);
  sec_release_buffer(&signature);
  return bytes;
}

// The decoded attribute list as "id=value" texts, in order.
std::vector<std::string> attributesOf(Request& request) {
  uint32_t count = 0;
  // The caller owns the returned list and gives it back with free. The texts are built as separate
  // strings first, so nothing returned to the test points into the list.
  rm_attribute_value_t* list = NodeAuthenticateRccp::getNodeSystemData(request.sd(), &count);
  std::vector<std::string> texts;
  for (uint32_t i = 0; list && i < count; ++i) {
    std::string value;
    switch (list[i].rm_data_type) {
      case QZ_CHAR_PTR:
        value = list[i].rm_value.ptr_char ? list[i].rm_value.ptr_char : "(null)";
        break;
      case QZ_CHAR_PTR_ARRAY:
        for (const std::string& name : namesOf(list[i].rm_value.ptr_array)) value += name + ";";
        break;
      default:
        // Numbers are printed in decimal: node id 0xA1A1 appears as "20=41377", the form in which
        // the decoder test builds its expected text.
        value = std::to_string(list[i].rm_value.val_uint64);
    }
    texts.push_back(std::to_string(list[i].rm_attribute_id) + "=" + value);
  }
  free(list);
  return texts;
}

TEST(AdmissionRequestDecoder, ReadsOnlyTheNamesAndAttributesPairsMayGive) {
  // Each request is run through both decoders, getNodeNames and getNodeSystemData. They step
  // through the pairs differently, so one input may end the scan for names and still yield
  // attributes.
  struct Case {
    const char* what;
    Request request;
    std::vector<std::string> key_names;
    std::vector<std::string> connectivity_names;
    std::vector<std::string> attributes;  // beyond Hostname and UniversalId
  };
  auto base = [] { return fixedFields(1, "node1", kNodeId); };
  std::vector<Case> cases;
  // A pair needs both a tag and a value. With six fixed fields, a seventh element is half a pair
  // and is ignored, whether it is a tag or an array; the eighth element makes the first usable
  // pair.
  cases.push_back({"seven elements are six", base().i32(1001), {}, {}, {}});
  cases.push_back({"seven elements with an array are six", base().names({"k1"}), {}, {}, {}});
  cases.push_back({"key names", base().i32(1001).names({"k1", "k2"}), {"k1", "k2"}, {}, {}});
  // Tag 1001 carries key names and tag 1000 connectivity names. For these the last array wins, so
  // c2 replaces c1, while for attributes the first usable pair of an id wins.
  cases.push_back({"a later pair replaces the array",
                   base().i32(1000).names({"c1"}).i32(1001).names({"k1"}).i32(1000).names({"c2"}),
                   {"k1"},
                   {"c2"},
                   {}});
  // After a name tag without an array the name scan moves on by one element, not two, and so meets
  // "k1" where it wants a tag. The attribute scan moves by whole pairs, passes over 1001 with
  // "k1", and still finds 13.
  cases.push_back({"a name tag with a string: the string is read as a tag, which ends the scan",
                   base().i32(1001).str("k1").i32(13).str("os"),
                   {},
                   {},
                   {"13=os"}});
  // The same one-element step helps here: 1001 is dropped, 1000 is then read as a tag and takes
  // c1. The closing 0 keeps the number of elements even. Read as whole pairs, the second pair has
  // an array for its tag, so no attribute results.
  cases.push_back({"a name tag whose value is another tag",
                   base().i32(1001).i32(1000).names({"c1"}).i32(0),
                   {},
                   {"c1"},
                   {}});
  // Ids 2 and 20 are already filled from elements 2 and 3. Were these pairs accepted, a request
  // could state one host name or id in its fixed fields and another in its pairs.
  cases.push_back({"host name and node id stay the fixed fields'",
                   base().i32(2).str("other").i32(20).u64(5),
                   {},
                   {},
                   {}});
  cases.push_back({"tags outside 0 to 58", base().i32(59).str("x").i32(-1).str("y"), {}, {}, {}});
  cases.push_back({"the first pair of an id wins",
                   base().i32(13).str("first").i32(13).str("second"),
                   {},
                   {},
                   {"13=first"}});
  // Ids 26 and 33 are dropped without ending the scan, so 6 after them is still read. The result
  // keeps the order of the request, 5, 7, 6, and is not sorted by id.
  cases.push_back({"the partition key is taken, attributes the daemon decides on are not",
                   base()
                       .i32(5)
                       .str("model")
                       .i32(7)
                       .str("lpar")
                       .i32(26)
                       .u32(1)
                       .i32(33)
                       .str("Managed")
                       .i32(6)
                       .str("serial"),
                   {},
                   {},
                   {"5=model", "7=lpar", "6=serial"}});
  cases.push_back({"two pairs with tag 7 give the first one's value",
                   base().i32(7).str("3").i32(7).str("4"),
                   {},
                   {},
                   {"7=3"}});
  // A pair of the wrong type does not use up its id: the uint32 for 13 is passed over, and the
  // string that follows counts as the first.
  cases.push_back({"a value of another type is skipped, a later right one taken",
                   base().i32(13).u32(7).i32(13).str("os"),
                   {},
                   {},
                   {"13=os"}});
  // Unlike an unknown or refused tag, a tag that is no integer stops the scan for good. The
  // well-formed pair with tag 14 behind it is not reached.
  cases.push_back({"a tag that is not an integer ends the scan",
                   base().str("13").str("os").i32(14).str("v"),
                   {},
                   {},
                   {}});
  cases.push_back({"tags of other integer widths",
                   base().u64(13).str("os").u32(35).add(OwnedValue::ofInt32(4)),
                   {},
                   {},
                   {"13=os", "35=4"}});
  cases.push_back(
      {"connectivity addresses", base().i32(44).names({"10.0.0.9"}), {}, {}, {"44=10.0.0.9;"}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both start as null so that a request without name arrays shows up as two empty lists below.
    const qz_array_t* keys = nullptr;
    const qz_array_t* connectivity = nullptr;
    EXPECT_EQ(NodeAuthenticateRccp::getNodeNames(c.request.sd(), &keys, &connectivity), 0);
    EXPECT_EQ(namesOf(keys), c.key_names);
    EXPECT_EQ(namesOf(connectivity), c.connectivity_names);
    // The host name and node id come first in each decoded list, ahead of whatever the pairs add,
    // so the cases list only the additions.
    std::vector<std::string> expected = {"2=node1", "20=" + std::to_string(kNodeId)};
    expected.insert(expected.end(), c.attributes.begin(), c.attributes.end());
    EXPECT_EQ(attributesOf(c.request), expected);
  }
}

TEST(AdmissionRequestDecoder, PairsGiveOnlyStoredAttributesWithTheTypeOfTheirColumn) {
  int taken = 0;
  for (int32_t id = 0; id < kMNAttributeCount; ++id) {
    const qz_data_type_t type = admissionPairType(id);
    if (type == QZ_UNKNOWN) continue;
    ++taken;
    EXPECT_EQ(type, persResAttrs[id].dataType) << persResAttrs[id].name;
    // The connectivity address list is the one accepted attribute left out of the properties
    // check; its type is still compared with its column above.
    if (id != kMNConnectivityIPAddrs) {
      EXPECT_EQ(persResAttrs[id].properties, 0x0bu) << persResAttrs[id].name;
    }
  }
  // Twelve of these ids lie within 0 to 58, and -1 and 59 lie just outside. Together with the 47
  // accepted ids counted below they account for all 59, so an attribute that becomes acceptable,
  // or stops being so, makes this test fail until the numbers are adjusted on purpose.
  for (int32_t id : {0, 1, 2, 8, 20, 24, 26, 27, 33, 42, 43, 45, -1, 59})
    EXPECT_EQ(admissionPairType(id), QZ_UNKNOWN) << id;
  EXPECT_EQ(admissionPairType(kMNConnectivityIPAddrs), QZ_CHAR_PTR_ARRAY);
  EXPECT_EQ(taken, 47);
}

TEST(NameClaims, HardwareIsTheCecsInEitherFormAndANewNodeTakesTheCecs) {
  constexpr const char* kCec = "9117-MMA*10ABCDE";
  // The type and model may be given as 9117 and MMA, or joined as 9117-MMA in the model field,
  // with the type empty or repeated. MMA alone is too little, because the type is then unknown,
  // and the whole MTMS in the type field is not split up.
  struct Case {
    CecHardware hardware;
    bool of_cec;
  } cases[] = {
      {{"", "9117-MMA", "10ABCDE"}, true},     {{"9117", "MMA", "10ABCDE"}, true},
      {{"9117", "9117-MMA", "10ABCDE"}, true}, {{"", "MMA", "10ABCDE"}, false},
      {{"", "9117-MMA", "10FFFFF"}, false},    {{"", "", ""}, false},
      {{"9117-MMA*10ABCDE", "", ""}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(isHardwareOfCEC(c.hardware, kCec), c.of_cec)
        << c.hardware.type << "|" << c.hardware.model << "|" << c.hardware.serial;
  // Without a CEC to compare with, no hardware matches, even if it is complete.
  EXPECT_FALSE(isHardwareOfCEC({"", "9117-MMA", "10ABCDE"}, nullptr));

  NameClaim claim;
  claim.host = "new";
  claim.node_id = 7;
  claim.mtms = kCec;
  // The one known node has id 9 and belongs to another CEC. The claim for "new" with id 7 matches
  // it neither by name nor by id, so it counts as a new node, and its hardware is cut out of the
  // claim's MTMS at the asterisk.
  const std::vector<NodeIdentity> nodes = {{"old", 9, {"", "8233-E8B", "1234567"}, {}}};
  CecHardware taken = hardwareAfterAdmission(claim, nodes);
  EXPECT_EQ(taken.model + " " + taken.serial, "9117-MMA 10ABCDE");
  claim.given_hardware = {"9117", "MMA", ""};  // the serial number comes from the CEC
  taken = hardwareAfterAdmission(claim, nodes);
  EXPECT_TRUE(isHardwareOfCEC(taken, kCec));
  // The host name still differs, so the id alone links the claim to "old". As the claim gives no
  // serial number, 1234567 is kept rather than replaced by 10ABCDE. The outcome is then no
  // hardware of the claiming CEC, and refusedClaims reports it.
  claim.node_id = 9;  // the node of the other CEC, found by id, keeps its serial number
  taken = hardwareAfterAdmission(claim, nodes);
  EXPECT_EQ(taken.serial, "1234567");
  EXPECT_FALSE(refusedClaims(claim, nodes, {}).empty());
}

// Fixture for the tests that run whole requests. SetUp lays down the files and the key script,
// startOn then starts the daemon's classes and creates the node-authentication class, and only
// after that may request, cecKey or auth_ be used.
class NodeAdmissionTest : public kelmo_test::ManagedNodeFixture {
 protected:
  void SetUp() override {
    ManagedNodeFixture::SetUp();
    root_.write("/usr/sbin/quelt/cfg/qznoxel.acls", "OTHER\n\troot@LOCALHOST\t* rw\n");
    // Writing a file here makes the tmp directory exist. The key script redirects its result into
    // that directory, and a shell redirection does not create directories.
    root_.write("/tmp/.keep", "");
    // The line is appended, so the names the base fixture put into the hosts file still resolve.
    // The name ms.example is used later as one the server itself holds.
    root_.write("/etc/hosts", root_.read("/etc/hosts") + "127.0.10.9 ms.example\n");
    kelmo_test::installScript(root_, NodeAuthenticateRccp::kSetKeyCommand, kPushScript);
  }

  void startOn(bool console) {
    // The presence of this file is what marks the host as a console, so it has to be written
    // before start.
    if (console) root_.write("/opt/wendra/bin/lswendra", "");
    start();
    auth_ = createClass<NodeAuthenticateRccp>("Vorda.NodeAuthenticate");
    ASSERT_NE(auth_, nullptr);
  }

  RecordingActionResponse request(Request& request) {
    RecordingActionResponse response;
    // The action runs on the class, not on a single node. Whatever the outcome, a request must be
    // completed exactly once and have one action recorded, so both are checked here for the tests
    // that use this helper.
    auth_->invokeClassAction(&response, NodeAuthenticateRccp::kRequestNodeManagement, request.sd());
    EXPECT_EQ(response.completions, 1);
    EXPECT_EQ(response.actions_.size(), 1u);
    return response;
  }

  // The message number of the one error answered; 0 for an answer.
  static int messageOf(const RecordingActionResponse& response) {
    return response.errors_.empty() ? 0 : response.errors_[0].msg_num;
  }

  // The key the console pushed to the CEC kMtms.
  std::string cecKey() { return kelmo_test::cecKeyPushedTo(auth_, root_, kMtms); }

  // A signed request: elements 2 to 5 signed with the key into element 1.
  Request signedRequest(uint32_t version, const std::string& host, const std::string& key) {
    Request request = fixedFields(version, host, kNodeId);
    // The signature covers host name, node id, MTMS and key, elements 2 to 5. Element 1 holds the
    // signature itself and cannot be part of it, and the version in element 0 is left out too.
    // Changing one of elements 2 to 5 afterwards calls for a new signature.
    const std::string digest = signatureOf(request, 2, 4, key);
    request.at(1) = OwnedValue::ofBinary(digest.data(), static_cast<uint32_t>(digest.size()));
    return request;
  }

  std::string attribute(const std::string& host, int32_t id) {
    ManagedNodeRcp* rcp = node(host);
    // A missing node gives a text no attribute has, so a comparison fails with a readable message
    // instead of following a null pointer. Other than strings, values are read as uint32, which
    // fits the switch attribute the tests ask for.
    if (!rcp) return "(no node)";
    OwnedValue value = rcp->getAttrValue(id);
    if (value.type() == QZ_CHAR_PTR) return value.value().ptr_char ? value.value().ptr_char : "";
    return std::to_string(value.value().val_uint32);
  }

  NodeAuthenticateRccp* auth_ = nullptr;
};

TEST_F(NodeAdmissionTest, MalformedRequestsAreAnsweredBeforeAnyDecisionOrKeyStore) {
  startOn(false);
  // With the setting at 1 an unknown node is welcome, so a refusal below can only be due to the
  // form of the request.
  settings_->addUnrecognizedNodes = 1;
  struct Case {
    const char* what;
    Request request;
    int error_id;
    int message;
  };
  // Three checks are told apart by message number: 28 for too few fields, 29 for a field of the
  // wrong type and 50 for a value that is not allowed. The name of 254 characters is one longer
  // than the 253 a DNS name may have.
  std::vector<Case> cases;
  cases.push_back(
      {"five elements", Request().u32(1).bin("").str("alpha").u64(kNodeId).str(kMtms), 0x10a, 28});
  cases.push_back({"NodeID as uint32",
                   Request().u32(1).bin("").str("alpha").u32(7).str(kMtms).bin(kNodeKey), 0x10a,
                   29});
  cases.push_back({"MessageDigest as a string",
                   Request().u32(1).str("").str("alpha").u64(kNodeId).str(kMtms).bin(kNodeKey),
                   0x10a, 29});
  cases.push_back({"node id 0", fixedFields(1, "alpha", 0), 0x10a, 50});
  cases.push_back({"empty host name", fixedFields(1, "", kNodeId), 0x10a, 50});
  cases.push_back(
      {"host name with a leading hyphen", fixedFields(1, "-alpha", kNodeId), 0x10a, 50});
  cases.push_back({"host name with a slash", fixedFields(1, "../alpha", kNodeId), 0x10a, 50});
  cases.push_back(
      {"host name of 254 characters", fixedFields(1, std::string(254, 'a'), kNodeId), 0x10a, 50});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingActionResponse response = request(c.request);
    ASSERT_EQ(response.errors_.size(), 1u);
    EXPECT_EQ(response.errors_[0].error_id, c.error_id);
    EXPECT_EQ(response.errors_[0].msg_num, c.message);
  }
  EXPECT_NE(trace().find("2655-028  Incorrect number of fields in input to action "
                         "RequestNodeManagement."),
            std::string::npos);
  // No trace of checkIfCanManage means the decision was not reached. The empty token list and the
  // node count of 0 show that nothing was stored or defined on the way.
  EXPECT_EQ(trace().find("checkIfCanManage"), std::string::npos);
  EXPECT_EQ(root_.read("/var/qz/sec/trusted_hosts"), "");
  EXPECT_EQ(ManagedNodeRccp::numNodesInDomain.load(), 0u);
}

TEST_F(NodeAdmissionTest, UnsignedVersionsFollowAllowManageRequestAndAddUnrecognizedNodes) {
  startOn(true);
  // The last value is AllowManageRequest: alpha may ask to be managed, beta may not. Node gamma is
  // left undefined.
  addNode({"alpha", kNodeId, "PreManaged", {}, 1});
  addNode({"beta", 0xB2B2, "PreManaged", {}, 0});
  struct Case {
    const char* what;
    uint32_t version;
    const char* host;
    uint64_t id;
    uint32_t add_unrecognized;
    int message;  // 0: admitted
  };
  // The cases share one registry, so their order matters: the refusals come first, while no token
  // is stored yet. Versions 2 and 0x203 are tried with alpha and the setting at 1, where nothing
  // but the version can be the reason. Node beta is refused with the setting at 0 and admitted
  // later with it at 1.
  const std::vector<Case> cases = {
      {"unknown node, AddUnrecognizedNodes 0", 0, "gamma", 0xC3C3, 0, 43},
      {"defined node without AllowManageRequest", 1, "beta", 0xB2B2, 0, 43},
      {"version 2 is no node request", 2, "alpha", kNodeId, 1, 43},
      {"version 0x203 is no node request", 0x203, "alpha", kNodeId, 1, 43},
      {"defined node with AllowManageRequest 1", 1, "alpha", kNodeId, 0, 0},
      {"defined node, AddUnrecognizedNodes 1", 0, "beta", 0xB2B2, 1, 0},
      {"unknown node, AddUnrecognizedNodes 1", 1, "gamma", 0xC3C3, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settings_->addUnrecognizedNodes = c.add_unrecognized;
    Request input = fixedFields(c.version, c.host, c.id);
    RecordingActionResponse response = request(input);
    EXPECT_EQ(messageOf(response), c.message)
        << (response.errors_.empty() ? "" : response.errors_[0].text);
    if (c.message != 0) {
      EXPECT_EQ(storedToken(c.host), "");
      continue;
    }
    ASSERT_EQ(response.outputs_.size(), 1u);
    const qz_structured_data_t* answer = response.outputs_[0].value().ptr_sd;
    // Version 0 gets the digest, the server's node id, the server's key and the pairs 10 and 11: 3
    // + 2 * 2 = 7 elements. Version 1 adds the pairs 9 and 1000, which makes 11.
    ASSERT_EQ(answer->element_count, c.version == 1 ? 11u : 7u);
    EXPECT_EQ(answer->elements[0].data_type, QZ_BINARY_PTR);
    ASSERT_NE(answer->elements[0].value.ptr_binary, nullptr);
    // An unsigned answer still has the digest element, with length 0, so the other elements keep
    // the same positions as in a signed answer.
    EXPECT_EQ(answer->elements[0].value.ptr_binary->length, 0u);
    EXPECT_EQ(answer->elements[1].value.val_uint64, kelmo_test::kTestNodeId);
    EXPECT_EQ(binaryOf(answer->elements[2]), kelmo_test::hostToken());
    EXPECT_EQ(answer->elements[3].value.val_int32, 10);
    EXPECT_EQ(answer->elements[5].value.val_int32, 11);
    if (c.version == 1) {
      EXPECT_EQ(answer->elements[7].value.val_int32, 9);
      EXPECT_EQ(answer->elements[8].data_type, QZ_CHAR_PTR_ARRAY);
      EXPECT_EQ(answer->elements[9].value.val_int32, 1000);
      EXPECT_EQ(answer->elements[10].data_type, QZ_CHAR_PTR_ARRAY);
    }
    EXPECT_EQ(storedToken(c.host), kNodeKey);
    EXPECT_EQ(attribute(c.host, kMNMode), "Managed");
    // Admission uses up the permission: alpha started with 1 and ends with 0, so a further
    // unsigned request needs AddUnrecognizedNodes or a new permission.
    EXPECT_EQ(attribute(c.host, kMNAllowManageRequest), "0");
  }
  EXPECT_NE(trace().find("reqNodeMgmt connectivitNamesFlag = 8"), std::string::npos);
  EXPECT_NE(trace().find("checkIfCanManage: isAllowMngReq returned 2 for alpha"),
            std::string::npos);
  EXPECT_NE(trace().find("reqNodeMgmt: After  createOrUpdateResourceRetNodeId"), std::string::npos);
}

TEST_F(NodeAdmissionTest, SignedVersionsAreDecidedByTheCecKeyAndAnsweredSigned) {
  startOn(true);
  // The key has to be pushed before any request is built, because the daemon checks signatures
  // with the key it pushed to that CEC.
  const std::string key = cecKey();
  ASSERT_EQ(key.size(), SEC_SECRET_KEY_LENGTH);
  struct Case {
    const char* what;
    uint32_t version;
    std::string signing_key;
    const char* mtms;
    int message;
    uint32_t elements;
  };
  // No node is defined beforehand and AddUnrecognizedNodes is not set here; the signature carries
  // the decision. The first case makes alpha and the later ones find it. A wrong signature gives
  // 43, while a CEC for which no key is held gives 46. The element count of refused cases is not
  // looked at.
  const std::vector<Case> cases = {
      {"0x201, valid", 0x201, key, kMtms, 0, 11},
      {"0x200, valid: short form", 0x200, key, kMtms, 0, 7},
      {"0x202, valid", 0x202, key, kMtms, 0, 11},
      {"0x201, signed with another key", 0x201, std::string(32, 'k'), kMtms, 43, 0},
      {"0x201, a CEC without a key", 0x201, key, "8233-E8B*1234567", 46, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request input = signedRequest(c.version, "alpha", c.signing_key);
    if (std::strcmp(c.mtms, kMtms) != 0) {
      input.at(4) = OwnedValue::ofString(c.mtms);
      // Signed over the changed MTMS with the pushed key: only the key is missing.
      sec_buffer_s key_buffer{static_cast<uint32_t>(key.size()), const_cast<char*>(key.data())};
      sec_buffer_s signature{0, nullptr};
      ASSERT_EQ(KELMO_COMMON::signSD(&input.sd()->elements[2], 4, &key_buffer, &signature), 0);
      input.at(1) = OwnedValue::ofBinary(signature.value, signature.length);
      sec_release_buffer(&signature);
    }
    RecordingActionResponse response = request(input);
    EXPECT_EQ(messageOf(response), c.message);
    if (c.message != 0) continue;
    ASSERT_EQ(response.outputs_.size(), 1u);
    qz_structured_data_t* answer = response.outputs_[0].value().ptr_sd;
    ASSERT_EQ(answer->element_count, c.elements);
    sec_buffer_s key_buffer{static_cast<uint32_t>(key.size()), const_cast<char*>(key.data())};
    sec_buffer_s digest;
    KELMO_COMMON::binary2sec(answer->elements[0].value.ptr_binary, &digest);
    // The answer is signed over two elements only, the server's node id and its key, with the same
    // CEC key. The pairs from element 3 on are outside that signature, so the count must stay 2
    // for the long and the short form alike.
    EXPECT_EQ(KELMO_COMMON::verifySD(&answer->elements[1], 2, &key_buffer, &digest), 0);
    EXPECT_EQ(attribute("alpha", kMNMode), "Managed");
  }
}

TEST_F(NodeAdmissionTest, ARequestNamingMoreThan256NamesIsRefusedBeforeAnyStore) {
  startOn(true);
  settings_->addUnrecognizedNodes = 1;
  std::vector<std::string> many;
  // The loop makes k0 to k256, which is 257 names, one over the limit. Dropping the last one later
  // leaves exactly 256, ending in k255.
  for (int i = 0; i < 257; ++i) many.push_back("k" + std::to_string(i) + ".example");
  Request input = fixedFields(1, "gamma", 0xC3C3);
  input.i32(1001).names(many);
  RecordingActionResponse response = request(input);
  EXPECT_EQ(messageOf(response), 50);
  // Neither the first name nor the host name has a token, so the count was checked before storing
  // began and not when the limit was passed.
  EXPECT_EQ(storedToken("k0.example"), "");
  EXPECT_EQ(storedToken("gamma"), "");
  // 256 names are taken, stored in one write of the trusted host list.
  many.pop_back();
  Request taken = fixedFields(1, "gamma", 0xC3C3);
  taken.i32(1001).names(many);
  // The descriptor must not block: once all events are read, read returns an error and the loop
  // below ends, where a blocking one would wait for ever. The watch is set after the refused
  // request, so it sees only the admission.
  quelt_cu::UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch.valid());
  // Each write of the list makes a temporary file of a name of its own.
  ASSERT_GE(inotify_add_watch(watch.get(), root_.at("/var/qz/sec").c_str(), IN_CREATE), 0);
  EXPECT_EQ(messageOf(request(taken)), 0);
  size_t writes = 0;
  // The kernel fills the buffer with records of varying length, read through an inotify_event
  // pointer, hence the alignment. Each record is the fixed part plus len bytes of name, and that
  // sum leads to the next one.
  alignas(inotify_event) char events[64 * 1024];
  for (ssize_t got; (got = read(watch.get(), events, sizeof events)) > 0;)
    for (char* at = events; at < events + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      const std::string name = event->len > 0 ? event->name : "";
      // The lock file begins with the same prefix but is no write of the list, so it is left out.
      if (name.rfind("trusted_hosts.", 0) == 0 && name != "trusted_hosts.lock") ++writes;
      at += sizeof(inotify_event) + event->len;
    }
  // The 256 key names and the host name go in together. A write for each name would have made 257
  // temporary files.
  EXPECT_EQ(writes, 1u);
  EXPECT_NE(storedToken("k255.example"), "");
  EXPECT_EQ(storedToken("k7.example"), storedToken("gamma"));
}

TEST_F(NodeAdmissionTest, AFailedAdmissionPutsBackTheHostTokensItStored) {
  startOn(true);
  settings_->addUnrecognizedNodes = 1;
  // Here gamma has a token but no node. Putting back must therefore restore the old value and not
  // simply delete what the request named.
  storeToken("gamma", "OLD-KEY");
  // The third key name is one the token store refuses (code 1).
  Request input = fixedFields(1, "gamma", 0xC3C3);
  input.i32(1001).names({"k1.example", "k2.example", "bad name"});
  RecordingActionResponse response = request(input);
  ASSERT_EQ(messageOf(response), 129);
  EXPECT_EQ(response.errors_[0].error_id, 0x10b);
  EXPECT_NE(response.errors_[0].text.find("node bad name to the trusted host list"),
            std::string::npos)
      << response.errors_[0].text;
  EXPECT_NE(response.errors_[0].text.find("failed with rc 1."), std::string::npos);
  EXPECT_NE(trace().find("sec_store_host_token failed with rc [1]"), std::string::npos);
  // Names that had no token before end up without one, and gamma has its earlier key again. As the
  // node is absent too, a refused token stops the admission before the node is defined.
  EXPECT_EQ(storedToken("k1.example"), "");
  EXPECT_EQ(storedToken("k2.example"), "");
  EXPECT_EQ(storedToken("gamma"), "OLD-KEY");
  EXPECT_EQ(node("gamma"), nullptr);

  // A name the node already had, with the node's earlier key: the earlier
  // key is what it holds again afterwards.
  addNode({"delta", 0xD4D4, "PreManaged", {"10.4.4.4"}, 1});
  storeToken("10.4.4.4", "DELTA-OLD");
  Request again = fixedFields(1, "delta", 0xD4D4);
  again.i32(1001).names({"10.4.4.4", "bad name"});
  EXPECT_EQ(messageOf(request(again)), 129);
  EXPECT_EQ(storedToken("10.4.4.4"), "DELTA-OLD");
  EXPECT_EQ(storedToken("delta"), "");

  // A define that fails (the host name does not resolve, so the Noxel node
  // table cannot take the node) puts the tokens back as well.
  Request unresolved = fixedFields(1, "zeta", 0xF6F6);
  unresolved.i32(1001).names({"k5.example"});
  EXPECT_EQ(messageOf(request(unresolved)), 36);
  EXPECT_EQ(storedToken("k5.example"), "");
  EXPECT_EQ(storedToken("zeta"), "");
  EXPECT_EQ(node("zeta"), nullptr);

  // A trusted host list file the store cannot use: message 128 for a key
  // name, 40 for the host name.
  root_.write("/var/qz/sec/trusted_hosts", "a line of another form\n");
  Request key_name = fixedFields(1, "gamma", 0xC3C3);
  key_name.i32(1001).names({"k9.example"});
  RecordingActionResponse file_refused = request(key_name);
  EXPECT_EQ(messageOf(file_refused), 128);
  EXPECT_NE(file_refused.errors_[0].text.find("node k9.example to the trusted host list file"),
            std::string::npos);
  Request host_only = fixedFields(1, "gamma", 0xC3C3);
  EXPECT_EQ(messageOf(request(host_only)), 40);
  EXPECT_EQ(root_.read("/var/qz/sec/trusted_hosts"), "a line of another form\n");
}

// Two CECs, each with its own key, and three partitions: alpha and beta of
// the first CEC, gamma of the second. A request signed with one CEC's key
// may name, make, change or clear only that CEC's nodes, and no name that
// another node or the server holds; a refused request leaves the trusted
// hosts, the access-control file and the nodes exactly as they were.
TEST_F(NodeAdmissionTest, ARequestIsBelievedOnlyForTheCecWhoseKeySignedIt) {
  constexpr const char* kCec1 = kMtms;  // 9117-MMA*10ABCDE
  constexpr const char* kCec2 = "8233-E8B*1234567";
  startOn(true);
  {
    // The test builds the list of the two CECs, passes it to the callback that pushes a key to
    // each, and frees it itself afterwards.
    strent* list = createstrent(kCec1);
    addstrtolst(list, createstrent(kCec2));
    NodeAuthenticateRccp::cecListCallbackPoll(auth_, list);
    freestrlst(list);
  }
  std::map<std::string, std::string> cec_keys;
  {
    std::istringstream lines(root_.read("/pushlog"));
    std::string mtms, key;
    while (lines >> mtms >> key) cec_keys[mtms] = kelmo_test::bytesOfHex(key);
  }
  ASSERT_EQ(cec_keys.size(), 2u);
  // If both CECs had the same key, the cases that cross from one to the other would prove nothing.
  ASSERT_NE(cec_keys[kCec1], cec_keys[kCec2]);

  enum class Action { kAdmit, kSetACL, kClearACL };
  struct Case {
    const char* what;
    Action action;
    const char* cec;  // whose key signs, and the MTMS named
    std::string host;
    uint64_t id;  // admission only
    std::function<void(Request&)> extra;
    int message;  // 0: done
  };
  auto pairs = [](std::vector<std::pair<int32_t, std::string>> given) {
    // The values are captured by copy, because the returned function is kept in a Case and runs
    // long after the call that made it has ended.
    return [given](Request& r) {
      for (const auto& [tag, value] : given) r.i32(tag).str(value);
    };
  };
  auto lists = [](std::vector<std::string> acl_names, std::vector<std::string> key_names) {
    // Both arrays are always added, even when one is empty, since these requests tell the
    // access-control names from the key names by position and not by tag.
    return [acl_names, key_names](Request& r) { r.names(acl_names).names(key_names); };
  };
  auto nothing = [](Request&) {};
  // The order is part of the test: the first three cases make the nodes that the rest try to take
  // over by host name, id, hardware or address. A refused admission gives 43 and a refused
  // access-control request 76. Node gamma is cleared last, after its own CEC has been refused
  // other changes.
  const std::vector<Case> cases = {
      {"alpha admitted by its CEC, with its partition key", Action::kAdmit, kCec1, "alpha", 0xA1A1,
       pairs({{5, "9117-MMA"}, {6, "10ABCDE"}, {7, "1"}}), 0},
      {"gamma admitted by the other CEC: takes that CEC's hardware", Action::kAdmit, kCec2, "gamma",
       0xC3C3, nothing, 0},
      {"beta admitted by the first CEC; alpha stays", Action::kAdmit, kCec1, "beta", 0xB2B2,
       pairs({{7, "2"}}), 0},
      {"the other CEC re-keys alpha by its host name", Action::kAdmit, kCec2, "alpha", 0xD4D4,
       nothing, 43},
      {"the other CEC renames alpha by its id", Action::kAdmit, kCec2, "delta", 0xA1A1, nothing,
       43},
      {"the first CEC re-keys gamma", Action::kAdmit, kCec1, "gamma", 0xC3C3, nothing, 43},
      {"gamma claims the first CEC's hardware", Action::kAdmit, kCec2, "gamma", 0xC3C3,
       pairs({{5, "9117-MMA"}, {6, "10ABCDE"}}), 43},
      {"a new node claims the other CEC's hardware", Action::kAdmit, kCec1, "delta", 0xD4D4,
       pairs({{5, "8233-E8B"}, {6, "1234567"}}), 43},
      {"beta's key name is alpha's resolved address", Action::kAdmit, kCec1, "beta", 0xB2B2,
       [](Request& r) { r.i32(1001).names({"127.0.10.1"}); }, 43},
      {"setACL for alpha by the other CEC", Action::kSetACL, kCec2, "alpha", 0, nothing, 76},
      {"setACL naming alpha among beta's names", Action::kSetACL, kCec1, "beta", 0,
       lists({"beta", "alpha"}, {}), 76},
      {"setACL with alpha's address as a key name", Action::kSetACL, kCec1, "beta", 0,
       lists({}, {"127.0.10.1"}), 76},
      {"setACL under the server's own name", Action::kSetACL, kCec1, "ms.example", 0, nothing, 76},
      {"setACL: beta lists its adapter name for the first time", Action::kSetACL, kCec1, "beta", 0,
       lists({"beta", "beta-en1"}, {}), 0},
      {"clearACL for alpha by the other CEC", Action::kClearACL, kCec2, "alpha", 0, nothing, 76},
      {"clearACL naming the server among beta's names", Action::kClearACL, kCec1, "beta", 0,
       lists({"beta", "ms.example"}, {}), 76},
      {"clearACL for gamma by its own CEC", Action::kClearACL, kCec2, "gamma", 0, nothing, 0},
  };
  const std::map<std::string, std::string> node_keys = {{"alpha", "KEY-ALPHA"},
                                                        {"beta", "KEY-BETA"},
                                                        {"gamma", "KEY-GAMMA"},
                                                        {"delta", "KEY-DELTA"},
                                                        {"ms.example", "KEY-MS"}};
  // Reads the node table afresh as one text per node: id, host name, model, serial number and
  // partition, with "-" for a null value. Sorting makes the result independent of table order. The
  // ids used all have five decimal digits, from 41377 to 50115, so sorting as text is also sorting
  // by number.
  auto nodeRows = [&] {
    std::vector<std::string> rows;
    ScopedRows all(nodes_->resourceTable());
    for (uint32_t i = 0; i < all.count(); ++i) {
      ColumnValues row({"Hostname", "UniversalId", "HWModel", "HWSerialNum", "LParID"});
      row.readResultRow(nodes_->resourceTable(), all, i);
      std::string text = std::to_string(row.value(1).val_uint64);
      for (int column : {0, 2, 3, 4})
        text = text + " " + (row.value(column).ptr_char ? row.value(column).ptr_char : "-");
      rows.push_back(text);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& key = node_keys.at(c.host);
    const std::string& cec_key = cec_keys.at(c.cec);
    Request request;
    RecordingActionResponse response;
    if (c.action == Action::kAdmit) {
      request = fixedFields(0x201, c.host, c.id, c.cec, key);
      const std::string digest = signatureOf(request, 2, 4, cec_key);
      request.at(1) = OwnedValue::ofBinary(digest.data(), static_cast<uint32_t>(digest.size()));
    } else {
      // The access-control requests have the digest in element 0, followed by "lpar", the MTMS,
      // the key for setACL only, and the host name. The signed part thus begins at element 1 and
      // has four elements for setACL and three for clearACL.
      request.bin("").str("lpar").str(c.cec);
      if (c.action == Action::kSetACL) request.bin(key);
      request.str(c.host);
      const std::string digest =
          signatureOf(request, 1, c.action == Action::kSetACL ? 4 : 3, cec_key);
      request.at(0) = OwnedValue::ofBinary(digest.data(), static_cast<uint32_t>(digest.size()));
    }
    // Pairs and name lists are appended after signing; the signature covers the fixed fields, so
    // it stays valid.
    c.extra(request);
    // The state is taken just before the action, so that a refusal is measured against what the
    // earlier cases left and not against an empty start.
    const std::string tokens_before = root_.read("/var/qz/sec/trusted_hosts");
    const std::string acl_before = root_.read("/var/qz/cfg/qznoxel.acls");
    const std::vector<std::string> rows_before = nodeRows();
    const int32_t action = c.action == Action::kAdmit ? NodeAuthenticateRccp::kRequestNodeManagement
                           : c.action == Action::kSetACL ? NodeAuthenticateRccp::kSetACL
                                                         : NodeAuthenticateRccp::kClearACL;
    auth_->invokeClassAction(&response, action, request.sd());
    ASSERT_EQ(response.completions, 1);
    EXPECT_EQ(messageOf(response), c.message)
        << (response.errors_.empty() ? "" : response.errors_[0].text);
    if (c.message != 0) {
      EXPECT_EQ(root_.read("/var/qz/sec/trusted_hosts"), tokens_before);
      EXPECT_EQ(root_.read("/var/qz/cfg/qznoxel.acls"), acl_before);
      EXPECT_EQ(nodeRows(), rows_before);
    }
  }
  // What the accepted requests left: each node with its CEC's hardware (so
  // that it can set up its peer domain), alpha kept by the later
  // admissions, beta's adapter name trusted and entered, gamma cleared.
  EXPECT_EQ(nodeRows(),
            (std::vector<std::string>{std::to_string(0xA1A1) + " alpha 9117-MMA 10ABCDE 1",
                                      std::to_string(0xB2B2) + " beta 9117-MMA 10ABCDE 2",
                                      std::to_string(0xC3C3) + " gamma 8233-E8B 1234567 -"}));
  // Ownership is asked both ways: alpha belongs to the first CEC and is foreign to the second.
  EXPECT_FALSE(nodes_->isNodeOfOtherCEC(0xA1A1, kCec1));
  EXPECT_TRUE(nodes_->isNodeOfOtherCEC(0xA1A1, kCec2));
  EXPECT_EQ(storedToken("alpha"), "KEY-ALPHA");
  EXPECT_EQ(storedToken("beta"), "KEY-BETA");
  EXPECT_EQ(storedToken("beta-en1"), "KEY-BETA");
  // Clearing removes gamma's token, yet its row is still in the table above: clearACL withdraws
  // trust and does not delete the node.
  EXPECT_EQ(storedToken("gamma"), "");
  EXPECT_EQ(storedToken("ms.example"), "");
  const std::string acl = root_.read("/var/qz/cfg/qznoxel.acls");
  EXPECT_NE(acl.find("root@beta-en1\t* rw"), std::string::npos) << acl;
  EXPECT_EQ(acl.find("root@gamma"), std::string::npos) << acl;
  // Admission alone stores a token but adds no access-control entry. The one setACL for alpha was
  // refused, so there is none for it.
  EXPECT_EQ(acl.find("root@alpha"), std::string::npos) << acl;
}

TEST_F(NodeAdmissionTest, SupportedProtocolsAreOneAndTheMask) {
  startOn(false);
  // An empty request, a number and a string all get the same answer, because this action does not
  // depend on its input.
  std::vector<Request> inputs = {Request(), Request().u64(7), Request().str("anything")};
  for (Request& input : inputs) {
    RecordingActionResponse response;
    auth_->invokeClassAction(&response, NodeAuthenticateRccp::kGetSupportedProtocols, input.sd());
    ASSERT_EQ(response.outputs_.size(), 1u);
    const qz_structured_data_t* answer = response.outputs_[0].value().ptr_sd;
    ASSERT_EQ(answer->element_count, 2u);
    EXPECT_EQ(answer->elements[0].data_type, QZ_UINT64);
    EXPECT_EQ(answer->elements[0].value.val_uint64, 1u);
    EXPECT_EQ(answer->elements[1].value.val_uint64, 0x1fu);
  }
  EXPECT_NE(trace().find("NodeAuthenticateRccp::SupportedProtocols CA Leaving. Returned "
                         "0x000000000000001f"),
            std::string::npos);
}

TEST_F(NodeAdmissionTest, AdmissionFollowUpsOnTheManagedNode) {
  startOn(false);
  addNode({"alpha", kNodeId, "minmanaged", {}, 0});
  // This node carries the server's own id, which is what sets it apart from alpha in the status
  // checks at the end.
  addNode({"beta", kelmo_test::kTestNodeId, "PreManaged", {}, 1});
  nodes_->pingList().addHost("alpha");
  // Drops what the setup sent, so that the check below sees only the effect of the reset.
  link_.clear();
  // AllowManageRequest 0: nothing is written or reported.
  nodes_->resetAllowManageReqAttr("alpha");
  EXPECT_TRUE(link_.take().empty());
  // Both follow-ups must put up with a host name no node has; simply coming back from these calls
  // is the whole check.
  nodes_->resetAllowManageReqAttr("nobody");
  nodes_->reqNodeMgmtSuccCB("nobody");
  // A minimally managed node becomes Managed and leaves the ping list.
  nodes_->reqNodeMgmtSuccCB("alpha");
  EXPECT_EQ(attribute("alpha", kMNMode), "Managed");
  EXPECT_EQ(nodes_->pingList().isHostInList("alpha"), 0);
  // The server's own node counts as up once managed; its switch goes to 0.
  nodes_->resetAllowManageReqAttr("beta");
  EXPECT_EQ(attribute("beta", kMNAllowManageRequest), "0");
  nodes_->reqNodeMgmtSuccCB("beta");
  EXPECT_EQ(node("beta")->getStatus(), kNodeStatusUp);
  // Becoming managed does not by itself make a node count as up: alpha went through the same
  // callback and its status is still unknown.
  EXPECT_EQ(node("alpha")->getStatus(), kNodeStatusUnknown);
}

}  // namespace
