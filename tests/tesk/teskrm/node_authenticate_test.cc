// The node-authentication class in-process on a real registry under a
// temporary root: its definition and dispatch, the console keys pushed by a
// scripted push command (which records the key it read on standard input,
// so that the test can sign requests as a node of that CEC would), setACL
// and clearACL on the real access-control file and token store, and the
// signature operations.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "class_fixture.h"
#include "common/security.h"
#include "common/strutil.h"
#include "host_tokens.h"
#include "quelt/cu/clock.h"
#include "sd_request.h"
#include "support/hex_text.h"
#include "support/scripted_command.h"
#include "tesk/teskrm/NodeAuthenticate.h"

namespace {

using kelmo_test::bytesOfHex;
using kelmo_test::hexText;

using kelmo_test::RecordingActionResponse;
using quelt_cu::OwnedValue;

// These paths are taken under the temporary root: the tests reach them through root_, and the push
// script writes the log as $QUELT_ROOT/pushlog.
constexpr const char* kAcl = "/var/qz/cfg/qznoxel.acls";
constexpr const char* kPushLog = "/pushlog";
// As map keys the three sort as C, A, B, because '8' comes before '9' and "10A" before "10F". The
// expectations on push order depend on this.
constexpr const char* kMtmsA = "9117-MMA*10ABCDE";
constexpr const char* kMtmsB = "9117-MMA*10FFFFF";
constexpr const char* kMtmsC = "8233-E8B*1234567";

// The push command's stand-in: records "MTMS key length" and writes the code
// kept in /setkey.code (0 without one; "none" writes no result file).
constexpr const char* kPushScript =
    "read key\n"
    "echo \"$1 $key $2 $3\" >> \"$QUELT_ROOT/pushlog\"\n"
    "code=0\n"
    "[ -f \"$QUELT_ROOT/setkey.code\" ] && code=$(cat \"$QUELT_ROOT/setkey.code\")\n"
    "[ \"$code\" = none ] && exit 0\n"
    "echo \"$code\" > \"$QUELT_ROOT/tmp/setkeyresult.txt\"\n";

// Builds the list form that the CEC callback takes. The first node becomes the head and the others
// are added to it; no names give a null list. The caller frees the result with freestrlst.
strent* listOf(const std::vector<std::string>& names) {
  strent* head = nullptr;
  for (const std::string& name : names) {
    strent* node = createstrent(name.c_str());
    if (!head)
      head = node;
    else
      addstrtolst(head, node);
  }
  return head;
}

using kelmo_test::hostToken;
using kelmo_test::storedToken;
using Request = kelmo_test::SdRequest;

// The signature of elements [first, first + count) with the key.
std::string sign(qz_structured_data_t* sd, int first, int count, const std::string& key) {
  // The key buffer borrows the string's bytes, and the cast is there because its value field is
  // not const. The signature buffer starts empty and is filled by signSD, so its bytes are copied
  // out before the release.
  sec_buffer_s key_buffer{static_cast<uint32_t>(key.size()), const_cast<char*>(key.data())};
  sec_buffer_s signature{0, nullptr};
  EXPECT_EQ(KELMO_COMMON::signSD(&sd->elements[first], count, &key_buffer, &signature), 0);
  std::string bytes(static_cast<const char*>(signature.value), signature.length);
  sec_release_buffer(&signature);
  return bytes;
}

// Runs one NodeAuthenticateRccp instance under the temporary root. A test calls start() first,
// then feed() to give CECs their keys, and reads a key back with keyOf() to sign requests for
// invoke().
class NodeAuthenticateTest : public kelmo_test::ClassFixture {
 protected:
  void SetUp() override {
    ClassFixture::SetUp();
    // The OTHER stanza is more than filler: the setACL test later puts a node entry into it, to
    // see that clearACL edits that stanza as well.
    root_.write("/usr/sbin/quelt/cfg/qznoxel.acls", "# default\nOTHER\n\troot@LOCALHOST\t* rw\n");
    // Makes the tmp directory exist, since the push script redirects its result into
    // $QUELT_ROOT/tmp and does not create the directory itself.
    root_.write("/tmp/.keep", "");
    // The server's and the nodes' names resolve here, never through the
    // system's resolver.
    root_.write("/etc/hosts", "127.0.20.1 ms.example\n127.0.20.2 node1 node1.example\n");
    kelmo_test::installScript(root_, NodeAuthenticateRccp::kSetKeyCommand, kPushScript);
  }
  void TearDown() override {
    quelt_cu::installClock(nullptr);
    ClassFixture::TearDown();
  }

  // Creates the instance as on a console or off one. The marker file is empty, so its presence
  // alone makes isOnConsoleOrServer() true, and it is written before the daemon starts.
  void start(bool console) {
    if (console) root_.write("/opt/wendra/bin/lswendra", "");
    startDaemon();
    auth_ = createClass<NodeAuthenticateRccp>("Vorda.NodeAuthenticate");
    ASSERT_NE(auth_, nullptr);
  }

  // Hands the class the complete current list of CECs, as the poll callback would. A CEC left out
  // is dropped with its key. The first round of pushes is over when this returns, so tests read
  // the log and the statuses right after it.
  void feed(const std::vector<std::string>& cecs) {
    strent* list = listOf(cecs);
    NodeAuthenticateRccp::cecListCallbackPoll(auth_, list);
    freestrlst(list);
  }

  // The pushes recorded so far: MTMS and key text, in order.
  std::vector<std::pair<std::string, std::string>> pushes() {
    // A log line holds MTMS, key, a dash and a length. The command gets the length in bytes while
    // the key is hex text, so a length of 16 would go with 32 characters. An empty log gives an
    // empty result.
    std::vector<std::pair<std::string, std::string>> result;
    std::istringstream lines(root_.read(kPushLog));
    std::string mtms, key, dash, length;
    while (lines >> mtms >> key >> dash >> length) {
      EXPECT_EQ(dash, "-");
      EXPECT_EQ(std::stoul(length) * 2, key.size());
      result.emplace_back(mtms, key);
    }
    return result;
  }

  // The key last pushed to a CEC, as bytes.
  std::string keyOf(const std::string& mtms) {
    // Later pushes overwrite earlier ones in the loop, so the newest key wins. A CEC without a
    // push gives an empty string, which is why the setACL test checks the size before signing.
    std::string key;
    for (const auto& push : pushes())
      if (push.first == mtms) key = bytesOfHex(push.second);
    return key;
  }

  // Runs an action by its index in the class definition: 0 is setACL, 1 is clearACL, 2 is
  // RequestNodeManagement. Success or error, the action has to complete its response exactly once.
  RecordingActionResponse invoke(int32_t action, qz_structured_data_t* input) {
    RecordingActionResponse response;
    auth_->invokeClassAction(&response, action, input);
    EXPECT_EQ(response.completions, 1);
    return response;
  }

  // A setACL request of node host for CEC A, signed with its key.
  Request setACLRequest(const std::string& host, const std::string& node_key,
                        const std::string& cec_key) {
    Request request;
    // The elements are signature, LParID, MTMS, node key and NodeHostname. The empty binary holds
    // place 0 so that the signed elements already stand at their final indexes 1 to 4; the real
    // signature replaces it below.
    request.bin("").str("lpar7").str(kMtmsA).bin(node_key).str(host);
    std::string signature = sign(request.sd(), 1, 4, cec_key);
    request.values()[0] =
        OwnedValue::ofBinary(signature.data(), static_cast<uint32_t>(signature.size()));
    return request;
  }

  // The clearACL counterpart of setACLRequest. It carries no node key, so the host name is element
  // 3 instead of 4 and the signature covers three elements.
  Request clearACLRequest(const std::string& host, const std::string& cec_key) {
    Request request;
    request.bin("").str("lpar7").str(kMtmsA).str(host);
    std::string signature = sign(request.sd(), 1, 3, cec_key);
    request.values()[0] =
        OwnedValue::ofBinary(signature.data(), static_cast<uint32_t>(signature.size()));
    return request;
  }

  // Reduces a response to a message number: -1 without an error, 0 for an error with another text,
  // otherwise the number mapped to the prefix of the first error. A text starting with "2655-201"
  // gives 76, for example.
  static int messageOf(const RecordingActionResponse& response) {
    if (response.errors_.empty()) return -1;
    const std::string& text = response.errors_[0].text;
    static const std::map<std::string, int> kMessages = {
        {"2655-200", 75}, {"2655-201", 76}, {"2655-202", 77}, {"2655-041", 41}};
    // Searching backwards from position 0 can match only at the start of the text, so this is a
    // prefix test.
    for (const auto& [prefix, index] : kMessages)
      if (text.rfind(prefix, 0) == 0) return index;
    return 0;
  }

  // Null until start() has created the instance.
  NodeAuthenticateRccp* auth_ = nullptr;
};

TEST_F(NodeAuthenticateTest, DefinesSevenActionsAndRefusesOtherNumbers) {
  start(false);
  const auto& definition = auth_->getClassDefinition();
  ASSERT_EQ(definition.class_action_count, 7u);
  const char* names[] = {"setACL",
                         "clearACL",
                         "RequestNodeManagement",
                         "getSupportedProtocols",
                         "NodeInstallMessage",
                         "StopStatusLogging",
                         "setupMMPeerDomain"};
  for (int i = 0; i < 7; ++i) EXPECT_STREQ(definition.class_actions[i].name, names[i]);
  ASSERT_EQ(definition.dynamic_class_count, 1u);
  EXPECT_STREQ(definition.dynamic_class[0].name, "ConfigChanged");
  EXPECT_EQ(definition.class_actions[0].input->elementCount, 5u);
  EXPECT_EQ(supportedProtocols, 0x1fu);

  // The seven actions are numbered 0 to 6, so 7 is the first number outside the table.
  RecordingActionResponse unknown = invoke(7, nullptr);
  ASSERT_EQ(unknown.errors_.size(), 1u);
  EXPECT_EQ(unknown.errors_[0].error_id, 0x1000e);
  // An admission request without input: the field-count error, answered.
  RecordingActionResponse admission = invoke(2, nullptr);
  ASSERT_EQ(admission.errors_.size(), 1u);
  EXPECT_EQ(admission.errors_[0].error_id, 0x10a);
  EXPECT_EQ(admission.completions, 1);

  // The class's own stanza is open to everyone.
  const std::string acl = root_.read(kAcl);
  EXPECT_NE(acl.find("Vorda.NodeAuthenticate\n"), std::string::npos) << acl;
  EXPECT_NE(acl.find("\t                             *\tC rw # Everyone has access to the class\n"),
            std::string::npos)
      << acl;
  EXPECT_NE(acl.find("\t                     UNAUTHENT\tC rw\n"), std::string::npos) << acl;

  // An empty host name edits nothing.
  EXPECT_EQ(auth_->updateACLFile("", 0), 1);
  // A null name is handled like an empty one, here with the other value of the second argument.
  EXPECT_EQ(auth_->updateACLFile(static_cast<const char*>(nullptr), 1), 1);
  EXPECT_EQ(root_.read(kAcl), acl);
}

// With no CEC to push to, the pass has no failure. It therefore counts as a success, the refresh
// is answered once without an error, and no retry is left pending.
TEST_F(NodeAuthenticateTest, OffAConsoleARefreshPushesNothing) {
  start(false);
  EXPECT_FALSE(auth_->isOnConsoleOrServer());
  kelmo_test::RecordingSimpleResponse response;
  auth_->refreshConfig(&response);
  EXPECT_EQ(response.answers, 1);
  EXPECT_FALSE(response.failed);
  EXPECT_FALSE(auth_->retryPending());
  EXPECT_EQ(root_.read(kPushLog), "");
  EXPECT_NE(trace().find("In pushKeysToCEC, all pushes succeeded"), std::string::npos);
}

TEST_F(NodeAuthenticateTest, PushesEveryKeyInOrderAndDropsCECsThatLeaveTheList) {
  start(true);
  ASSERT_TRUE(auth_->isOnConsoleOrServer());
  // The list is given in the reverse of the sorted order, so that following the list and following
  // the map give different logs.
  feed({kMtmsB, kMtmsA});
  auto first = pushes();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].first, kMtmsA);  // map order, not list order
  EXPECT_EQ(first[1].first, kMtmsB);
  EXPECT_EQ(first[0].second.size(), 2 * SEC_SECRET_KEY_LENGTH);
  EXPECT_NE(first[0].second, first[1].second);
  EXPECT_EQ(auth_->pushStatusSnapshot(), (std::map<std::string, int>{{kMtmsA, 1}, {kMtmsB, 1}}));
  EXPECT_FALSE(auth_->retryPending());

  // A is left out and C is new. B is pushed again although its key is unchanged, so the log grows
  // from two lines to four.
  feed({kMtmsB, kMtmsC});
  auto all = pushes();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2].first, kMtmsC);
  EXPECT_EQ(all[3].first, kMtmsB);
  EXPECT_EQ(all[3].second, first[1].second);  // B keeps its key
  EXPECT_EQ(auth_->keyedCECs(), (std::vector<std::string>{kMtmsC, kMtmsB}));
  EXPECT_EQ(auth_->pushStatusSnapshot(), (std::map<std::string, int>{{kMtmsC, 1}, {kMtmsB, 1}}));

  // No key reaches any file of the system: traces, product log, registry.
  const std::string trace_text = trace();
  EXPECT_NE(trace_text.find("Pushing the key of CEC [9117-MMA*10FFFFF]"), std::string::npos);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.path())) {
    // The push log is skipped because the script records the keys there on purpose.
    if (!entry.is_regular_file() || entry.path() == root_.at(kPushLog)) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    // The log still holds the key of A, which has left the list, so the search covers a dropped
    // key too. Both forms are looked for, the hex text and the raw bytes.
    for (const auto& push : all) {
      EXPECT_EQ(content.str().find(push.second), std::string::npos) << entry.path();
      EXPECT_EQ(content.str().find(bytesOfHex(push.second)), std::string::npos) << entry.path();
    }
  }
}

TEST_F(NodeAuthenticateTest, FailedPushesAreRetriedUntilEveryKeyIsInPlace) {
  quelt_cu::ScaledClock fast(0.001);  // the 60 s retry interval takes 60 ms
  quelt_cu::installClock(&fast);
  start(true);
  root_.write("/setkey.code", "none");  // no result file: a failed push
  feed({kMtmsA});
  EXPECT_EQ(auth_->pushStatusSnapshot(), (std::map<std::string, int>{{kMtmsA, 0}}));
  EXPECT_TRUE(auth_->retryPending());
  // B joins while the retry is waiting. The retry has to work on the current set of CECs, since
  // both must show status 1 at the end.
  feed({kMtmsA, kMtmsB});  // a second failed pass adds no second retry
  EXPECT_TRUE(auth_->retryPending());
  root_.write("/setkey.code", "3");
  // 300 ms are about five retry intervals of 60 ms, enough for retries to run into code 3. The
  // retry must still be pending afterwards, so a failed retry schedules another.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(auth_->retryPending());
  EXPECT_NE(trace().find("Push failed with return code [3]"), std::string::npos);
  root_.write("/setkey.code", "0");
  // Polls for up to 200 times 10 ms, about two seconds, and stops as soon as the retry has
  // succeeded. A slow machine gets time without delaying a fast one.
  for (int i = 0; i < 200 && auth_->retryPending(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(auth_->retryPending());
  EXPECT_EQ(auth_->pushStatusSnapshot(), (std::map<std::string, int>{{kMtmsA, 1}, {kMtmsB, 1}}));
}

TEST_F(NodeAuthenticateTest, APushCountsOnlyWhenTheCommandAndItsCodeBothSucceed) {
  start(true);
  // The result file says 0 but the command exits with 4, so the good code alone must not count as
  // a push.
  kelmo_test::installScript(root_, NodeAuthenticateRccp::kSetKeyCommand,
                            "read key\necho 0 > \"$QUELT_ROOT/tmp/setkeyresult.txt\"\nexit 4");
  feed({kMtmsA});
  EXPECT_EQ(auth_->pushStatusSnapshot(), (std::map<std::string, int>{{kMtmsA, 0}}));
  // Here the command exits normally, but the result is more than a bare number. Text after the 0
  // makes the result invalid instead of being ignored.
  kelmo_test::installScript(root_, NodeAuthenticateRccp::kSetKeyCommand,
                            "read key\necho '0 trailing' > \"$QUELT_ROOT/tmp/setkeyresult.txt\"");
  feed({kMtmsA});
  EXPECT_EQ(auth_->pushStatusSnapshot(), (std::map<std::string, int>{{kMtmsA, 0}}));
  // An MTMS that could pass for an option never reaches the command.
  feed({"-rf"});
  // The refused CEC is still entered in the status map, with 0 for not pushed; at() would throw if
  // it were missing.
  EXPECT_EQ(auth_->pushStatusSnapshot().at("-rf"), 0);
}

TEST_F(NodeAuthenticateTest, SetACLAddsEntriesStoresTheTokenAndAnswersSigned) {
  start(true);
  feed({kMtmsA});
  const std::string cec_key = keyOf(kMtmsA);
  ASSERT_EQ(cec_key.size(), SEC_SECRET_KEY_LENGTH);
  Request request = setACLRequest("node1.example", "NODE1-PUBLIC-KEY", cec_key);
  RecordingActionResponse response = invoke(0, request.sd());
  ASSERT_TRUE(response.errors_.empty()) << response.errors_[0].text;
  ASSERT_EQ(response.outputs_.size(), 1u);
  // A request without name lists gets the short answer of two elements: this host's own token,
  // then a signature over that one element made with the same CEC key. The node can thus check the
  // answer with the key it already has.
  const qz_structured_data_t* answer = response.outputs_[0].value().ptr_sd;
  ASSERT_EQ(answer->element_count, 2u);
  ASSERT_EQ(answer->elements[0].data_type, QZ_BINARY_PTR);
  const qz_binary_t* own = answer->elements[0].value.ptr_binary;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(own->data), own->length), hostToken());
  sec_buffer_s key{static_cast<uint32_t>(cec_key.size()), const_cast<char*>(cec_key.data())};
  sec_buffer_s signature;
  KELMO_COMMON::binary2sec(answer->elements[1].value.ptr_binary, &signature);
  EXPECT_EQ(KELMO_COMMON::verifySD(&answer->elements[0], 1, &key, &signature), 0);

  const std::string acl = root_.read(kAcl);
  EXPECT_NE(acl.find("Vorda.ManagedNode\n\t            root@node1.example\t* rw # grant root on "
                     "node1.example r/w access\n\t                 node1.example\t* r  # everyone "
                     "else on node1.example has read-only access\n"),
            std::string::npos)
      << acl;
  EXPECT_EQ(storedToken("node1.example"), "NODE1-PUBLIC-KEY");

  // clearACL removes both stanzas' entries and the token.
  {
    // setACL wrote its entries under Vorda.ManagedNode, so an entry is put under OTHER by hand to
    // give clearACL two stanzas to edit. The 6 is the length of "OTHER\n", and the replacement
    // repeats that line before the new entry.
    std::string text = root_.read(kAcl);
    text.replace(text.find("OTHER\n"), 6, "OTHER\n\troot@node1.example\t* rw\n");
    root_.write(kAcl, text);
  }
  Request clear = clearACLRequest("node1.example", cec_key);
  RecordingActionResponse cleared = invoke(1, clear.sd());
  EXPECT_TRUE(cleared.errors_.empty());
  EXPECT_TRUE(cleared.outputs_.empty());
  const std::string after = root_.read(kAcl);
  // The trailing comments written by setACL name the host too, so this holds only if whole lines
  // are removed.
  EXPECT_EQ(after.find("node1.example"), std::string::npos) << after;
  EXPECT_EQ(storedToken("node1.example"), "");
}

TEST_F(NodeAuthenticateTest, RefusesBadRequestsBeforeTouchingAnything) {
  start(true);
  feed({kMtmsA});
  const std::string cec_key = keyOf(kMtmsA);
  // An accepted request comes first, so the file and the token store hold something that a refused
  // request could damage. The cases below start from the same request and differ from it by one
  // change.
  Request good = setACLRequest("node1", "KEY1", cec_key);
  ASSERT_TRUE(invoke(0, good.sd()).errors_.empty());
  const std::string acl_before = root_.read(kAcl);
  const std::string tokens_before = root_.read("/var/qz/sec/trusted_hosts");

  // Each change is applied after signing. Message 75 stands for a request whose fields or names
  // are malformed, 76 for one refused over its signature, its CEC or the server's own name. An
  // empty first names() list fills the place of the extra names, so that the second list is read
  // as key names.
  struct Case {
    const char* what;
    std::function<void(Request&)> change;
    int message;
  } cases[] = {
      {"too few elements", [](Request& r) { r.values().pop_back(); }, 75},
      {"LParID of another type", [](Request& r) { r.values()[1] = OwnedValue::ofUint32(7); }, 75},
      {"tampered host name", [](Request& r) { r.values()[4] = OwnedValue::ofString("node2"); }, 76},
      {"signature as a string", [](Request& r) { r.values()[0] = OwnedValue::ofString("x"); }, 76},
      {"empty signature", [](Request& r) { r.values()[0] = OwnedValue::ofBinary("", 0); }, 76},
      {"unknown CEC", [](Request& r) { r.values()[2] = OwnedValue::ofString("9999-XXX*0000000"); },
       76},
      {"the server's name as an extra name",
       [](Request& r) {
         r.names({"node1", "ms.example"});
       },
       76},
      {"the server's name as a key name", [](Request& r) { r.names({}).names({"MS.EXAMPLE"}); },
       76},
      {"a name with a blank", [](Request& r) { r.names({"node 1"}); }, 75},
      {"a wildcard name", [](Request& r) { r.names({"*"}); }, 75},
      {"a keyword of the file as a key name", [](Request& r) { r.names({}).names({"UNAUTHENT"}); },
       75},
      {"a keyword of the file", [](Request& r) { r.names({"localhost"}); }, 75},
  };
  for (Case& c : cases) {
    // A new request is built for each case because the change alters it in place.
    Request request = setACLRequest("node1", "KEY1", cec_key);
    c.change(request);
    RecordingActionResponse response = invoke(0, request.sd());
    EXPECT_EQ(messageOf(response), c.message) << c.what;
    EXPECT_TRUE(response.outputs_.empty()) << c.what;
    EXPECT_EQ(root_.read(kAcl), acl_before) << c.what;
    EXPECT_EQ(root_.read("/var/qz/sec/trusted_hosts"), tokens_before) << c.what;
  }

  // NodeHostname is a host name whose entries name it and no other host,
  // signed as it stands: a keyword, a user identity or a name cut to fit
  // are refused (the last two names share their first 123 characters).
  const std::string fits = std::string(40, 'h') + "." + std::string(40, 'h') + "." +
                           std::string(41, 'h');  // 123 characters
  // 40 + 1 + 40 + 1 + 41 gives the 123 characters of the longest accepted name; ".tail" makes it
  // 128. Were the longer name cut to fit, its entries would name the shorter host instead.
  const std::string cut = fits + ".tail";
  // These requests carry a correct signature over the bad name, so the 75 comes from the check of
  // the name itself.
  for (const std::string& host : {std::string("UNAUTHENT"), std::string("root@node1"), cut}) {
    Request set = setACLRequest(host, "KEY1", cec_key);
    EXPECT_EQ(messageOf(invoke(0, set.sd())), 75) << host;
    Request clear = clearACLRequest(host, cec_key);
    EXPECT_EQ(messageOf(invoke(1, clear.sd())), 75) << host;
    EXPECT_EQ(root_.read(kAcl), acl_before) << host;
    EXPECT_EQ(root_.read("/var/qz/sec/trusted_hosts"), tokens_before) << host;
  }
  // The limit is inclusive: 123 characters pass. With "root@" in front the identity is far wider
  // than the padded column of the file and must still be written in full.
  Request longest = setACLRequest(fits, "KEY2", cec_key);
  ASSERT_TRUE(invoke(0, longest.sd()).errors_.empty());
  EXPECT_NE(root_.read(kAcl).find("root@" + fits + "\t* rw"), std::string::npos);

  // clearACL naming the server's own name.
  Request clear = clearACLRequest("node1", cec_key);
  // One forbidden name refuses the whole request, so the entries and the token of node1, which
  // could have been cleared, must both remain.
  clear.names({"node1", "ms.example"});
  RecordingActionResponse refused = invoke(1, clear.sd());
  EXPECT_EQ(messageOf(refused), 76);
  EXPECT_NE(root_.read(kAcl).find("root@node1\t* rw"), std::string::npos);
  EXPECT_EQ(storedToken("node1"), "KEY1");
}

TEST_F(NodeAuthenticateTest, NamesTheNodeListsForTheFirstTimeGetEntriesAndTheKey) {
  start(true);
  feed({kMtmsA});
  const std::string cec_key = keyOf(kMtmsA);
  // Entries of a and b (four in one edit), the key under a, b and c but not
  // under NodeHostname, four elements answered.
  Request request = setACLRequest("node1", "KEY1", cec_key);
  // The first list names the hosts that get entries, two for each name. The key is stored under
  // the names of both lists together. NodeHostname gets neither, because it stands in only when
  // the lists name nobody.
  request.names({"node1-a", "node1-b"}).names({"node1-c"});
  RecordingActionResponse response = invoke(0, request.sd());
  ASSERT_TRUE(response.errors_.empty()) << response.errors_[0].text;
  ASSERT_EQ(response.outputs_[0].value().ptr_sd->element_count, 4u);
  EXPECT_EQ(response.outputs_[0].value().ptr_sd->elements[2].data_type, QZ_CHAR_PTR_ARRAY);
  EXPECT_EQ(response.outputs_[0].value().ptr_sd->elements[3].data_type, QZ_CHAR_PTR_ARRAY);
  const std::string acl = root_.read(kAcl);
  for (const char* name : {"node1-a", "node1-b"}) {
    EXPECT_NE(acl.find("root@" + std::string(name) + "\t* rw"), std::string::npos) << acl;
    // Identities are right-aligned in a column of 30: "node1-a" has 7 characters, so 23 blanks
    // precede it.
    EXPECT_NE(acl.find("\t" + std::string(30 - std::strlen(name), ' ') + name + "\t* r "),
              std::string::npos)
        << acl;
  }
  // The tab after the name matters. Without it the search would match the start of "root@node1-a".
  EXPECT_EQ(acl.find("root@node1\t"), std::string::npos) << acl;
  for (const char* name : {"node1-a", "node1-b", "node1-c"})
    EXPECT_EQ(storedToken(name), "KEY1") << name;
  EXPECT_EQ(storedToken("node1"), "");

  // An empty list still asks for the long answer; entries and key then
  // follow NodeHostname.
  Request empty_list = setACLRequest("node1", "KEY1", cec_key);
  empty_list.names({});
  RecordingActionResponse long_answer = invoke(0, empty_list.sd());
  ASSERT_TRUE(long_answer.errors_.empty());
  EXPECT_EQ(long_answer.outputs_[0].value().ptr_sd->element_count, 4u);
  EXPECT_EQ(storedToken("node1"), "KEY1");

  Request clear = clearACLRequest("node1", cec_key);
  // Here too the lists replace NodeHostname, so node1 has to be listed to be cleared. The tokens
  // under the names of both lists are deleted.
  clear.names({"node1", "node1-a", "node1-b"}).names({"node1-c"});
  RecordingActionResponse cleared = invoke(1, clear.sd());
  EXPECT_TRUE(cleared.errors_.empty()) << cleared.errors_[0].text;
  // node1 is a prefix of the other names, so this one search covers them all.
  EXPECT_EQ(root_.read(kAcl).find("node1"), std::string::npos);
  for (const char* name : {"node1", "node1-a", "node1-b", "node1-c"})
    EXPECT_EQ(storedToken(name), "") << name;
}

TEST_F(NodeAuthenticateTest, AFailedKeyStoreRemovesOnlyTheEntriesThisRequestAdded) {
  start(true);
  feed({kMtmsA});
  const std::string cec_key = keyOf(kMtmsA);
  // The root entry exists before the request, which leaves only the read-only entry for setACL to
  // add. The undo after the failure has to tell the two apart.
  root_.write(kAcl, root_.read(kAcl) + "Vorda.ManagedNode\n\troot@node1\t* rw\n");
  // A line the token store cannot parse makes storing the key fail after the access-control file
  // has already been edited.
  root_.write("/var/qz/sec/trusted_hosts", "broken line\n");
  Request request = setACLRequest("node1", "KEY1", cec_key);
  RecordingActionResponse response = invoke(0, request.sd());
  EXPECT_EQ(messageOf(response), 77);
  const std::string acl = root_.read(kAcl);
  EXPECT_NE(acl.find("root@node1"), std::string::npos) << acl;  // it was there before
  // 25 blanks and the 5 characters of "node1" fill the column of 30, so this is the read-only
  // entry in the form setACL writes it.
  EXPECT_EQ(acl.find("\t                         node1\t"), std::string::npos) << acl;
  EXPECT_EQ(acl.find("everyone else on node1"), std::string::npos) << acl;
}

TEST_F(NodeAuthenticateTest, AFailedTokenDeletionAnswers77AndLeavesTheStoreUsable) {
  start(true);
  feed({kMtmsA});
  const std::string cec_key = keyOf(kMtmsA);
  Request set = setACLRequest("node1", "KEY1", cec_key);
  ASSERT_TRUE(invoke(0, set.sd()).errors_.empty());
  const std::string tokens = root_.read("/var/qz/sec/trusted_hosts");
  // The good lines stay and a broken one follows, so the token to delete is present and the
  // deletion fails on the state of the store.
  root_.write("/var/qz/sec/trusted_hosts", tokens + "broken line\n");
  Request clear = clearACLRequest("node1", cec_key);
  EXPECT_EQ(messageOf(invoke(1, clear.sd())), 77);
  EXPECT_EQ(root_.read(kAcl).find("root@node1"), std::string::npos);  // the entries went
  root_.write("/var/qz/sec/trusted_hosts", tokens);
  // The entries are already gone by now. A repeated clearACL must still succeed and finish the
  // part that failed, the deletion of the token.
  Request again = clearACLRequest("node1", cec_key);
  RecordingActionResponse retried = invoke(1, again.sd());  // hostTokenMutex is free
  EXPECT_TRUE(retried.errors_.empty());
  EXPECT_EQ(storedToken("node1"), "");
}

// Each request reads, edits and rewrites the same two files. Without mutual exclusion one writer
// could overwrite the entries another has just added, so the entry and the token of all six nodes
// are checked.
TEST_F(NodeAuthenticateTest, ConcurrentRequestsKeepEveryNodesEntries) {
  start(true);
  feed({kMtmsA});
  const std::string cec_key = keyOf(kMtmsA);
  constexpr int kNodes = 6;
  // The requests are signed before any thread starts and the vector does not change afterwards, so
  // the threads can use their elements by reference.
  std::vector<Request> requests;
  for (int i = 0; i < kNodes; ++i)
    requests.push_back(
        setACLRequest("node" + std::to_string(i), "KEY" + std::to_string(i), cec_key));
  std::vector<std::thread> threads;
  std::vector<int> failures(kNodes, 0);
  for (int i = 0; i < kNodes; ++i)
    threads.emplace_back([&, i] {
      RecordingActionResponse response;
      auth_->invokeClassAction(&response, 0, requests[i].sd());
      // Each thread writes its own slot, which needs no lock. The expectations are checked after
      // the join, on the main thread.
      failures[i] = static_cast<int>(response.errors_.size());
    });
  for (std::thread& thread : threads) thread.join();
  const std::string acl = root_.read(kAcl);
  for (int i = 0; i < kNodes; ++i) {
    const std::string host = "node" + std::to_string(i);
    EXPECT_EQ(failures[i], 0) << host;
    EXPECT_NE(acl.find("root@" + host + "\t* rw"), std::string::npos) << acl;
    EXPECT_EQ(storedToken(host.c_str()), "KEY" + std::to_string(i));
  }
}

TEST_F(NodeAuthenticateTest, SignatureOperationsAnswerTheirCodes) {
  start(true);
  feed({kMtmsA});
  Request elements;
  elements.str(kMtmsA).u32(42);
  qz_structured_data_t* sd = elements.sd();
  cu_error_t* err = nullptr;
  qz_binary_t* signature = auth_->createSignature(kMtmsA, sd->elements, 2, &err);
  ASSERT_NE(signature, nullptr);
  EXPECT_EQ(auth_->verifySignature(kMtmsA, sd->elements, 2, signature, &err), 1);
  // The signature was made over two elements, so checking it over one is a mismatch. That is a
  // normal answer of 0 and sets no error, unlike the CEC without a key below.
  EXPECT_EQ(auth_->verifySignature(kMtmsA, sd->elements, 1, signature, &err), 0);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(auth_->verifySignature(kMtmsB, sd->elements, 2, signature, &err), 127);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(cu_error_id(err), 0x10b);
  // Takes over the error so that it is released at the end of the test. The signature is the
  // caller's as well and is released with free().
  quelt_cu::ErrorPtr owned(err);
  free(signature);

  cu_error_t* create_err = nullptr;
  EXPECT_EQ(auth_->createSignature(kMtmsB, sd->elements, 2, &create_err), nullptr);
  quelt_cu::ErrorPtr owned_create(create_err);
  ASSERT_NE(create_err, nullptr);
  EXPECT_EQ(cu_error_id(create_err), 0x10b);

  // A string element takes the place of the signature. verifyMessage numbers its answers in its
  // own way: its 1 reports this wrong type, while the 1 of verifySignature above means a match.
  qz_sd_element_t text_signature = sd->elements[0];
  EXPECT_EQ(auth_->verifyMessage(kMtmsA, sd->elements, 2, text_signature), 1);
  qz_sd_element_t empty{QZ_BINARY_PTR, {}};
  EXPECT_EQ(auth_->verifyMessage(kMtmsB, sd->elements, 2, empty), 3);
  // Asking about B several times must not have created a key for it.
  EXPECT_EQ(auth_->keyedCECs(), (std::vector<std::string>{kMtmsA}));
}

TEST(NodeAuthenticateFreeResponse, FreesPointerValuesAndSkipsTheRest) {
  qz_structured_data_t* sd = cu_new_sd(4);
  sd->elements[0].data_type = QZ_CHAR_PTR;
  sd->elements[0].value.ptr_char = cu_new_string("text");
  sd->elements[1].data_type = QZ_UINT64;
  // This value would be an invalid address if it were freed, so the function has to go by the data
  // type before it touches a value.
  sd->elements[1].value.val_uint64 = 0xdeadbeef;
  sd->elements[2].data_type = QZ_BINARY_PTR;  // null pointer
  sd->elements[3].data_type = QZ_CHAR_PTR_ARRAY;
  // An array without elements is still an allocation of its own and has to be released.
  sd->elements[3].value.ptr_array = cu_new_array(0);
  NodeAuthenticateRccp::freeResponseSD(sd);  // the sanitizer build checks for leaks
  // A null structure is accepted and does nothing.
  NodeAuthenticateRccp::freeResponseSD(nullptr);
}

}  // namespace
