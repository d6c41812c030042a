// The service-processor key fetch in this process (node n1) against real
// qznoxeld daemons: the management server "ms" is a second node whose
// scripted resource manager serves Vorda.HwSecKey with GetKey, answering a
// key made here, wrapped with openssl's raw RSA under ms's private key and
// then n1's public host key (both keys made by openssl).
#include "hw/svr/rm/get_encryption_key.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "e2e/e2e_nodes.h"
#include "hw/svr/rm/hw_manager.h"
#include "hw_class_fixture.h"
#include "security/MSS/mss_test_support.h"
#include "support/hex_text.h"

namespace hw_test {
namespace {

using kelmo_e2e::json;
using mss_test::Bytes;
using namespace std::chrono_literals;

constexpr const char* kManager = "Vorda.hw_manager";
constexpr const char* kCanonicalName = "n1.kelmo.test";

// The key the server hands out, in the security library's marshalled form.
Bytes marshalledAes256(const Bytes& value) {
  Bytes form;
  mss_test::appendBigEndian32(&form, SEC_KEY_TYPE_AES_256);
  mss_test::appendBigEndian32(&form, 0);
  mss_test::appendBigEndian32(&form, static_cast<uint32_t>(value.size()));
  form.insert(form.end(), value.begin(), value.end());
  return form;
}

std::string hexOf(const Bytes& bytes) {
  return kelmo_test::hexText(mss_test::textOf(bytes));
}

class KeyFetchTest : public HWClassesFixture {
 protected:
  static void SetUpTestSuite() {
    tools_ = new kelmo_test::ReferenceTools;
    node_key_ = new mss_test::RsaKey(mss_test::makeRsaKey(*tools_, 1024));
    server_key_ = new mss_test::RsaKey(mss_test::makeRsaKey(*tools_, 1024));
    other_key_ = new mss_test::RsaKey(mss_test::makeRsaKey(*tools_, 1024));
    third_key_ = new mss_test::RsaKey(mss_test::makeRsaKey(*tools_, 1024));
  }
  static void TearDownTestSuite() {
    delete node_key_;
    delete server_key_;
    delete other_key_;
    delete third_key_;
    delete tools_;
  }

  void SetUp() override {
    setUpNodes();
    connect();
  }
  // A node of the cluster that fetches from the server "ms": its canonical
  // name first in its hosts file, its RSA host key pair openssl's (so the
  // test can wrap for it), ms's public key trusted, and each node serving
  // root of the other.
  static void prepareNode(kelmo_e2e::Node& node, kelmo_e2e::Node& server,
                          const std::string& cluster, const std::string& canonical,
                          const mss_test::RsaKey& key) {
    kelmo_e2e::RootScope scope(node.root());
    quelt_cu::NodeConfig config = node.config();
    config.cluster_name = cluster;
    quelt_cu::writeNodeConfig(config);
    node.root().write("/etc/hosts",
                      config.address + " " + canonical + " " + config.node_name + "\n");
    for (const auto& [path, blob] : {std::pair{"/var/qz/sec/host_rsa.key", &key.private_blob},
                                     std::pair{"/var/qz/sec/host_rsa.pub", &key.public_blob}}) {
      node.root().write(path, hexOf(*blob) + "\n");
      ::chmod(node.root().at(path).c_str(), 0600);
    }
    sec_key_desc trusted = mss_test::typedKey(SEC_KEY_TYPE_RSA_1024, server_key_->public_blob);
    ASSERT_EQ(sec_store_host_public_key("ms", &trusted), SEC_E_OK);
    node.trust(server);
    server.trust(node);
  }
  // The two nodes, this node's keys and trust, and the fetch's trace file.
  void setUpNodes() {
    const std::string address = kelmo_test::uniqueLoopbackAddress();
    const std::string server_address = kelmo_test::uniqueLoopbackAddress();
    // Sessions to another node use this node's own port, as in a domain.
    const uint16_t port = kelmo_e2e::freePortOn({address, server_address});
    node_ = std::make_unique<kelmo_e2e::Node>("n1", kThisNode, address, port);
    server_ = std::make_unique<kelmo_e2e::Node>("ms", kOtherNode, server_address, port);
    server_address_ = server_address;
    prepareNode(*node_, *server_, "IWX", kCanonicalName, *node_key_);
    scope_ = std::make_unique<kelmo_e2e::RootScope>(node_->root());

    pTrace = quelt_base::CTraceManager::newComponent(BRAVIKRM_TRACE_COMPONENT, traceCategories,
                                                     numberOfCategories);
    quelt_base::CTraceManager::setTraceSpec("*:*=255");
    quelt_base::CTraceManager::setTraceFile(node_->root().at("/fetch.trace"));
    address_ = address;
  }
  void TearDown() override {
    quelt_base::CTraceManager::setTraceFile("");
    pTrace = nullptr;
    HWClassesFixture::TearDown();
    key_server_.reset();
    scope_.reset();
    server_.reset();
    node_.reset();
  }

  // Vorda.HwSecKey on ms, its GetKey answering as the action spec says.
  void serveKey(const json& get_key) {
    if (key_server_) {
      key_server_->kill();
      ASSERT_TRUE(kelmo_test::waitFor([&] { return !key_server_->routed(); }));
    }
    json action = get_key;
    action["name"] = "GetKey";
    key_server_ = std::make_unique<kelmo_e2e::ScriptedManager>(
        *server_, json{{"rm_name", "Test.KeyServer"},
                       {"classes", json::array({{{"name", "Vorda.HwSecKey"},
                                                 {"class_actions", json::array({action})}}})}});
  }
  // Bytes wrapped as the management server does: under the signer's
  // private key, then the receiving node's public key.
  static Bytes wrapBytes(const Bytes& plain, const mss_test::RsaKey& signer,
                         const mss_test::RsaKey& receiver) {
    const Bytes inner = mss_test::rsaVersion1(*tools_, signer, true, plain);
    return mss_test::rsaVersion1(*tools_, receiver, false, inner);
  }
  static Bytes wrap(const Bytes& key, const mss_test::RsaKey& node_key) {
    return wrapBytes(marshalledAes256(key), *server_key_, node_key);
  }
  static json binaryAnswer(const Bytes& blob) {
    return json::array({json::array({"binary", hexOf(blob)})});
  }

  qz_resource_handle_t defineServer(const std::string& name, const std::string& ip_a = "") {
    Attrs attrs;
    attrs.str(kManagerTypeId, "KELMO_MS").str(kManagerNameId, name);
    if (!ip_a.empty()) attrs.str(kManagerIpAId, ip_a);
    Defined made = define(kManager, attrs);
    EXPECT_TRUE(made.ok) << made.error.text;
    return made.handle;
  }
  bool keyFileExists() const {
    struct stat info {};
    return ::stat(node_->root().at(kServiceProcessorKeyFile).c_str(), &info) == 0;
  }
  std::string trace() const {
    quelt_base::CTraceManager::flush();
    return node_->root().read("/fetch.trace");
  }
  // No form of the key's bytes anywhere in the trace.
  void expectNoKeyIn(const std::string& text, const Bytes& key) {
    EXPECT_EQ(text.find(mss_test::textOf(key)), std::string::npos);
    EXPECT_EQ(text.find(hexOf(key)), std::string::npos);
    EXPECT_EQ(text.find(hexOf(Bytes(key.begin(), key.begin() + 8))), std::string::npos);
  }

  static inline kelmo_test::ReferenceTools* tools_ = nullptr;
  static inline mss_test::RsaKey* node_key_ = nullptr;
  static inline mss_test::RsaKey* server_key_ = nullptr;
  static inline mss_test::RsaKey* other_key_ = nullptr;
  static inline mss_test::RsaKey* third_key_ = nullptr;
  std::unique_ptr<kelmo_e2e::Node> node_;
  std::unique_ptr<kelmo_e2e::Node> server_;
  std::string address_;
  std::string server_address_;
  std::unique_ptr<kelmo_e2e::RootScope> scope_;
  std::unique_ptr<kelmo_e2e::ScriptedManager> key_server_;
};

TEST_F(KeyFetchTest, WithoutTheServersRowTheFetchAsksForARetry) {
  EXPECT_EQ(get_encryption_key(), 4);
  Attrs other;
  other.str(kManagerTypeId, "HMC").str(kManagerNameId, "ms");
  ASSERT_TRUE(define(kManager, other).ok);
  EXPECT_EQ(get_encryption_key(), 4);
  // Not reachable by name and no address: a retry too.
  defineServer("unknown-host");
  EXPECT_EQ(get_encryption_key(), 4);
  const std::string text = trace();
  EXPECT_NE(text.find("point 19"), std::string::npos) << text;
  EXPECT_NE(text.find("point 20"), std::string::npos);
  EXPECT_NE(text.find("mc_start_session(), line 588"), std::string::npos);
  EXPECT_NE(text.find("get_encryption_key: KELMO_MS IP_A value: "), std::string::npos);
  EXPECT_FALSE(keyFileExists());
}

TEST_F(KeyFetchTest, TheKeyIsFetchedUnwrappedAndStoredAt0600) {
  const Bytes key = kelmo_test::pattern_bytes(32, 35);
  serveKey({{"answer", binaryAnswer(wrap(key, *node_key_))}});
  defineServer("ms");
  ASSERT_EQ(get_encryption_key(), 0) << trace();

  struct stat info {};
  ASSERT_EQ(::stat(node_->root().at(kServiceProcessorKeyFile).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string stored = node_->root().read(kServiceProcessorKeyFile);
  EXPECT_EQ(mss_test::bytesOf(stored), marshalledAes256(key));
  const Bytes stored_bytes = mss_test::bytesOf(stored);
  sec_buffer_desc form = mss_test::bufferOf(stored_bytes);
  sec_key_desc read{};
  ASSERT_EQ(sec_unmarshal_typed_key(&form, &read), SEC_E_OK);
  EXPECT_EQ(read.type, SEC_KEY_TYPE_AES_256);
  EXPECT_EQ(Bytes(static_cast<unsigned char*>(read.value),
                  static_cast<unsigned char*>(read.value) + read.length),
            key);
  sec_release_typed_key(&read);

  // The request named this node by its canonical host name.
  bool asked = false;
  for (const json& entry : key_server_->requests())
    if (entry.value("op", "") == "class_action")
      asked = entry.dump().find(kCanonicalName) != std::string::npos;
  EXPECT_TRUE(asked);
  const std::string text = trace();
  for (int point : {15, 22, 23, 24, 25, 26, 27, 28, 29})
    EXPECT_NE(text.find("point " + std::to_string(point)), std::string::npos) << point;
  expectNoKeyIn(text, key);
}

TEST_F(KeyFetchTest, ByAddressWhenTheNameCannotBeReached) {
  const Bytes key = kelmo_test::pattern_bytes(32, 7);
  serveKey({{"answer", binaryAnswer(wrap(key, *node_key_))}});
  // The row names the server by a name this node's hosts file lacks; the
  // trusted key is still under that name.
  sec_key_desc trusted = mss_test::typedKey(SEC_KEY_TYPE_RSA_1024, server_key_->public_blob);
  ASSERT_EQ(sec_store_host_public_key("ms-vipa", &trusted), SEC_E_OK);
  // The session by address knows the server's daemon by the token trusted
  // under that address.
  node_->trustKeyOf(*server_, server_address_);
  defineServer("ms-vipa", server_address_);
  ASSERT_EQ(get_encryption_key(), 0) << trace();
  EXPECT_EQ(node_->root().read(kServiceProcessorKeyFile), mss_test::textOf(marshalledAes256(key)));
  EXPECT_NE(trace().find("get_encryption_key: Attempting mc_start_session using vIPA"),
            std::string::npos);
}

TEST_F(KeyFetchTest, AServerThatIsAnActivePeerNodeIsNotAsked) {
  const qz_resource_handle_t row = defineServer("ms");
  kelmo_test::RecordingIdResponse set = modify(kManager, row, Attrs().u32(kManagerConfiguredId, 1));
  ASSERT_EQ(set.ids_.size(), 1u);
  EXPECT_EQ(get_encryption_key(), 0);
  EXPECT_FALSE(keyFileExists());
  const std::string text = trace();
  EXPECT_NE(text.find("point 21"), std::string::npos) << text;
  EXPECT_EQ(text.find("point 22"), std::string::npos);
}

struct BadCase {
  const char* name;
  int result;
  const char* message;  // the traced message, in full up to its detail
};

TEST_F(KeyFetchTest, BadAnswersLeaveNoKeyFile) {
  const Bytes key = kelmo_test::pattern_bytes(32, 99);
  const Bytes good = wrap(key, *node_key_);
  const Bytes foreign = wrap(key, *other_key_);
  const Bytes not_the_servers = wrapBytes(marshalledAes256(key), *other_key_, *node_key_);
  Bytes short_key = marshalledAes256(key);
  short_key.pop_back();
  const Bytes malformed = wrapBytes(short_key, *server_key_, *node_key_);
  const json bin = json::array({"binary", hexOf(good)});
  struct Case {
    BadCase expect;
    json action;
    std::string manager_name;
    std::string ip_a;
  };
  const std::string shape =
      "0000-009 Vorda.HwSecKey::GetKey() error: Vorda.HwSecKey::GetKey(), line 677: Resourse "
      "Manager failed to return a value.";
  const std::vector<Case> cases = {
      {{"error word", -1,
        "0000-009 Vorda.HwSecKey::GetKey() error: mc_invoke_class_action_bp(HwSecKey::GetKey()), "
        "line 652: no key for this node"},
       {{"error", {{"id", 267}, {"text", "no key for this node"}}}},
       "ms",
       ""},
      {{"two records", -1, shape.c_str()},
       {{"answers", json::array({json::array({bin}), json::array({bin})})}},
       "ms",
       ""},
      {{"two elements", -1, shape.c_str()}, {{"answer", json::array({bin, bin})}}, "ms", ""},
      {{"string element", -1, shape.c_str()},
       {{"answer", json::array({json::array({"string", hexOf(good)})})}},
       "ms",
       ""},
      {{"no record", -1, shape.c_str()}, json::object(), "ms", ""},
      {{"wrapped under another key", -1,
        "0000-007 Security error: mss_rsa_decrypt_message(), line 706: "},
       {{"answer", binaryAnswer(foreign)}},
       "ms",
       ""},
      {{"signed by another key", -1,
        "0000-007 Security error: mss_rsa_decrypt_message(), line 724: "},
       {{"answer", binaryAnswer(not_the_servers)}},
       "ms",
       ""},
      {{"not a marshalled key", -1,
        "0000-007 Security error: sec_unmarshal_typed_key(), line 733: "},
       {{"answer", binaryAnswer(malformed)}},
       "ms",
       ""},
      {{"server key not trusted", -1, "0000-007 Security error: sec_read_host_keys(), line 715: "},
       {{"answer", binaryAnswer(good)}},
       "ms-untrusted",
       "127.255.255.255"},
      {{"address fails too", -1,
        "0000-008 Resource Manager API error: mc_start_session(), line 603"},
       {{"answer", binaryAnswer(good)}},
       "nowhere",
       "127.255.255.255"},
      {{"name with a slash", -1, "0000-012 Parameter error: Manager_Name, line 588"},
       {{"answer", binaryAnswer(good)}},
       "../ms",
       ""},
  };
  const qz_resource_handle_t row = defineServer("ms");
  // Reachable under this name (the hosts file) and its daemon known by its
  // host token, but with no RSA key trusted.
  node_->trustKeyOf(*server_, "ms-untrusted");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect.name);
    serveKey(c.action);
    kelmo_test::RecordingIdResponse set = modify(
        kManager, row, Attrs().str(kManagerNameId, c.manager_name).str(kManagerIpAId, c.ip_a));
    ASSERT_EQ(set.ids_.size(), 2u);
    ASSERT_FALSE(set.ids_[0].failed || set.ids_[1].failed);
    node_->root().write("/fetch.trace", "");
    EXPECT_EQ(get_encryption_key(), c.expect.result);
    EXPECT_FALSE(keyFileExists());
    const std::string text = trace();
    EXPECT_NE(text.find(c.expect.message), std::string::npos) << text;
    expectNoKeyIn(text, key);
  }
}

// The daemon as a process on n1: its initialisation thread asks again every
// 4 s of the stand-in clock (scaled down here) until the server's row is
// defined, and then stores the key; NO_RMKEY keeps it from asking at all.
class KeyFetchDaemonTest : public KeyFetchTest {
 protected:
  void SetUp() override {
    setUpNodes();
    node_->root().write("/var/qz/cfg/domain.json",
                        json{{"domain", "IWX"},
                             {"founders", {"0x0000000000001111"}},
                             {"nodes", json::array({json{{"id", "0x0000000000001111"},
                                                         {"names", {"n1"}},
                                                         {"addresses", {address_}},
                                                         {"online", true}}})}}
                            .dump());
  }
  void TearDown() override {
    stopDaemon();
    KeyFetchTest::TearDown();
  }
  void startDaemon(std::map<std::string, std::string> env) {
    env["QUELT_ROOT"] = node_->root().path();
    env["QUELT_TIME_SCALE"] = "0.01";
    daemon_ = std::make_unique<kelmo_test::ChildProcess>(BRAVIKRMD_PATH, std::vector<std::string>{},
                                                         env, node_->outputPrefix("bravikrmd"));
    ASSERT_TRUE(kelmo_test::waitFor(
        [&] { return daemonTrace().find("_BKD:Info point 8") != std::string::npos; }, 20s))
        << daemon_->standardError();
  }
  void stopDaemon() {
    if (!daemon_) return;
    daemon_->signal(SIGTERM);
    EXPECT_EQ(daemon_->wait(20s).value_or(-1), 0) << daemon_->standardError();
    daemon_.reset();
  }
  std::string daemonTrace() const { return node_->trace("Vorda.BRAVIKRM"); }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<kelmo_test::ChildProcess> daemon_;
};

TEST_F(KeyFetchDaemonTest, TheInitialisationThreadAsksAgainUntilTheRowIsDefined) {
  const Bytes key = kelmo_test::pattern_bytes(32, 4);
  serveKey({{"answer", binaryAnswer(wrap(key, *node_key_))}});
  startDaemon({});
  // No row: the fetch asks again and again (point 19 each time).
  ASSERT_TRUE(kelmo_test::waitFor([&] { return count(daemonTrace(), "point 19") >= 3; }))
      << daemonTrace();
  EXPECT_FALSE(keyFileExists());
  kelmo_test::ProgramOutcome made =
      node_->qzrsrc({"define", "Vorda.hw_manager", "Manager_Type=KELMO_MS", "Manager_Name=ms"});
  ASSERT_EQ(made.exit, 0) << made.err;
  ASSERT_TRUE(kelmo_test::waitFor([&] { return keyFileExists(); })) << daemonTrace();
  EXPECT_EQ(node_->root().read(kServiceProcessorKeyFile), mss_test::textOf(marshalledAes256(key)));
  struct stat info {};
  ASSERT_EQ(::stat(node_->root().at(kServiceProcessorKeyFile).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Fetched once: the thread has ended.
  const size_t asked = count(daemonTrace(), "point 29");
  EXPECT_EQ(asked, 1u);
  stopDaemon();
  expectNoKeyIn(daemonTrace(), key);

  // NO_RMKEY, even empty: no fetch at all.
  ::unlink(node_->root().at(kServiceProcessorKeyFile).c_str());
  const size_t fetches = count(daemonTrace(), "point 15");
  startDaemon({{"NO_RMKEY", ""}});
  std::this_thread::sleep_for(300ms);  // 30 retry periods of the scaled clock
  EXPECT_EQ(count(daemonTrace(), "point 15"), fetches);
  EXPECT_FALSE(keyFileExists());
}

// Three nodes of one peer domain, each running the daemon, and the
// management server ms outside it, whose GetKey answers each node with the
// key wrapped under that node's host key.
class KeyFetchDomainTest : public KeyFetchTest {
 protected:
  static constexpr int kNodes = 3;
  void SetUp() override {
    std::vector<std::string> addresses;
    for (int i = 0; i <= kNodes; ++i) addresses.push_back(kelmo_test::uniqueLoopbackAddress());
    const uint16_t port = kelmo_e2e::freePortOn(addresses);
    server_ = std::make_unique<kelmo_e2e::Node>("ms", 0x3001, addresses[kNodes], port);
    json members = json::array();
    json founders = json::array();
    for (int i = 0; i < kNodes; ++i) {
      const std::string name = "n" + std::to_string(i + 1);
      nodes_.push_back(std::make_unique<kelmo_e2e::Node>(name, 0x2001 + i, addresses[i], port));
      char id[32];
      std::snprintf(id, sizeof id, "0x%016llx", static_cast<unsigned long long>(0x2001 + i));
      members.push_back(
          json{{"id", id}, {"names", {name}}, {"addresses", {addresses[i]}}, {"online", true}});
      founders.push_back(id);
    }
    const json membership = {{"domain", "HWD"},
                             {"port_base", kelmo_e2e::freePortOn(addresses)},
                             {"founders", founders},
                             {"nodes", members}};
    const mss_test::RsaKey* keys[kNodes] = {node_key_, other_key_, third_key_};
    for (int i = 0; i < kNodes; ++i) {
      prepareNode(*nodes_[i], *server_, "HWD", canonical(i), *keys[i]);
      nodes_[i]->root().write("/var/qz/cfg/domain.json", membership.dump());
    }
    // The members trust each other's host keys (the domain's Raft
    // connections prove them) and serve root of each other and of ms.
    for (int i = 0; i < kNodes; ++i) {
      std::string acls = "OTHER\n\t root@ms\t* rw\n";
      for (int j = 0; j < kNodes; ++j) {
        if (i == j) continue;
        nodes_[i]->trust(*nodes_[j]);
        acls += "\t root@n" + std::to_string(j + 1) + "\t* rw\n";
      }
      nodes_[i]->root().write("/var/qz/cfg/qznoxel.acls",
                              acls + "\t root@LOCALHOST\t* rw\n\t LOCALHOST\t* r\n");
      ASSERT_EQ(nodes_[i]->qzrsrc({"control", "refresh", "qznoxel"}).exit, 0);
    }
    // ms serves root of every node (each trust above kept only its own).
    std::string acls = "OTHER\n";
    for (int i = 0; i < kNodes; ++i) acls += "\t root@n" + std::to_string(i + 1) + "\t* rw\n";
    server_->root().write("/var/qz/cfg/qznoxel.acls", acls + "\t root@LOCALHOST\t* rw\n");
    ASSERT_EQ(server_->qzrsrc({"control", "refresh", "qznoxel"}).exit, 0);
    json by_input = json::object();
    for (int i = 0; i < kNodes; ++i) by_input[canonical(i)] = binaryAnswer(wrap(key_, *keys[i]));
    serveKey({{"answer_by_input", by_input}});
    for (auto& node : nodes_)
      daemons_.push_back(std::make_unique<kelmo_test::ChildProcess>(
          BRAVIKRMD_PATH, std::vector<std::string>{},
          std::map<std::string, std::string>{{"QUELT_ROOT", node->root().path()},
                                             {"QUELT_TIME_SCALE", "0.01"}},
          node->outputPrefix("bravikrmd")));
    for (auto& node : nodes_)
      ASSERT_TRUE(kelmo_test::waitFor(
          [&] {
            return node->trace("Vorda.BRAVIKRM").find("_BKD:Info point 19") != std::string::npos;
          },
          30s))
          << node->config().node_name;
  }
  void TearDown() override {
    for (auto& daemon : daemons_) {
      daemon->signal(SIGTERM);
      EXPECT_EQ(daemon->wait(20s).value_or(-1), 0) << daemon->standardError();
    }
    key_server_.reset();
    nodes_.clear();
    server_.reset();
  }
  static std::string canonical(int i) { return "n" + std::to_string(i + 1) + ".kelmo.test"; }

  const Bytes key_ = kelmo_test::pattern_bytes(32, 3);
  std::vector<std::unique_ptr<kelmo_e2e::Node>> nodes_;
  std::vector<std::unique_ptr<kelmo_test::ChildProcess>> daemons_;
};

TEST_F(KeyFetchDomainTest, OnceTheServersRowIsDefinedEveryNodeStoresTheKey) {
  // Every node asks again while there is no row; the row is defined on the
  // group leader (the others refuse to store it) and replicated.
  const std::vector<std::string> define = {"define", "Vorda.hw_manager", "Manager_Type=KELMO_MS",
                                           "Manager_Name=ms"};
  bool stored = false;
  for (int attempt = 0; attempt < 50 && !stored; ++attempt)
    for (auto& node : nodes_)
      if (!stored && node->qzrsrc(define).exit == 0) stored = true;
  ASSERT_TRUE(stored);
  for (auto& node : nodes_) {
    SCOPED_TRACE(node->config().node_name);
    ASSERT_TRUE(kelmo_test::waitFor(
        [&] { return std::filesystem::exists(node->root().at(kServiceProcessorKeyFile)); }, 20s))
        << node->trace("Vorda.BRAVIKRM");
    EXPECT_EQ(node->root().read(kServiceProcessorKeyFile),
              mss_test::textOf(marshalledAes256(key_)));
    struct stat info {};
    ASSERT_EQ(::stat(node->root().at(kServiceProcessorKeyFile).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    expectNoKeyIn(node->trace("Vorda.BRAVIKRM"), key_);
  }
}

}  // namespace
}  // namespace hw_test
