// The TCP handshake between a client and qznoxeld when a daemon in between
// is hostile. Node A (qzrsrc, a root of its own) trusts the host keys of
// node B (a real qznoxeld) and node M; B trusts A's key and gives root of A
// its rights. M's daemon is played by the test: it takes A's connection
// and relays it to B, from A's own address (as a relay on A's network or
// behind its address translation would), trying to be served on B as root
// of A. Each case says what A's client does and whom B took the connection
// for: a relay, a replay or a wrong name never makes B serve root of A.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "quelt/cu/unique_fd.h"
#include "quelt/link/connection.h"
#include "quelt/link/handshake.h"
#include "quelt/noxel/noxel_fixture.h"
#include "quelt/sec/host_proof.h"
#include "quelt/sec/sec.h"
#include "support/child_process.h"

namespace {

using kelmo_test::NoxelProcess;
using kelmo_test::TempRoot;
using quelt_link::Bytes;
using quelt_link::Connection;
using quelt_link::Value;
using namespace std::chrono_literals;

constexpr uint64_t kNodeB = 0xB0B0;
constexpr uint64_t kNodeM = 0x4D4D;

enum class Attack {
  kStraight,            // A's client dials B: the control, served as root of A
  kRelayPassesOn,       // M hands B's challenge to the client as it came
  kRelaySignsAsTarget,  // M signs B's nonce with its own key, naming B and B's id
  kRelayNamesItself,    // the same, naming M and M's id
  kReplayedChallenge,   // "nodeB" leads to M, which plays a challenge B signed before
  kNoDaemonProof,       // M's challenge proves no key (an old daemon)
  kReplayedProof,       // a proof A gave B on an earlier connection, sent again
  kProofForAnotherId,   // A's key signed B's nonce and name with another node id
  kHonestRawProof,      // the raw peer's own control: A's proof made for B
};

struct Case {
  const char* name;
  Attack attack;
  // Part of qzrsrc's error; "" when it does not refuse B's or M's daemon.
  const char* client_refusal;
  // Whom B's trace shows it served the connection as; "" when it got no
  // proof at all.
  const char* served_as;
};

const Case kCases[] = {
    {"straight to the target", Attack::kStraight, "", "(root@nodeA)"},
    {"a relay passing the target's challenge on", Attack::kRelayPassesOn,
     "does not prove the host key trusted under \"nodeM\"", ""},
    {"a relay signing the target's nonce as the target", Attack::kRelaySignsAsTarget, "",
     "(UNAUTHENT)"},
    {"a relay signing the target's nonce under its own name", Attack::kRelayNamesItself, "",
     "(UNAUTHENT)"},
    {"the target's name leading to a relay that replays its challenge", Attack::kReplayedChallenge,
     "does not prove the host key trusted under \"nodeB\"", ""},
    {"a daemon that proves no host key", Attack::kNoDaemonProof, "does not prove its host key", ""},
    {"a proof of an earlier connection sent again", Attack::kReplayedProof, nullptr, "(UNAUTHENT)"},
    {"a proof made for another node id", Attack::kProofForAnotherId, nullptr, "(UNAUTHENT)"},
    {"a raw proof made for the target", Attack::kHonestRawProof, nullptr, "(root@nodeA)"},
};

std::string hostTokenUnder(const TempRoot& root) {
  setenv("QUELT_ROOT", root.path().c_str(), 1);
  return quelt_sec::ownHostToken();
}

void trustUnder(const TempRoot& root, const std::string& name, const std::string& token) {
  setenv("QUELT_ROOT", root.path().c_str(), 1);
  sec_buffer_desc view{static_cast<uint32_t>(token.size()), const_cast<char*>(token.data())};
  ASSERT_EQ(sec_store_host_token(name.c_str(), &view), SEC_E_OK);
}

// A TCP listener at one address and port.
class Listener {
 public:
  Listener(const std::string& address, uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    int on = 1;
    setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        listen(fd_.get(), 4) != 0)
      throw std::runtime_error("the relay cannot listen at " + address);
  }
  std::unique_ptr<Connection> accept() {
    quelt_cu::UniqueFd taken(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!taken.valid()) throw std::runtime_error("the relay's accept failed");
    return std::make_unique<Connection>(std::move(taken));
  }

 private:
  quelt_cu::UniqueFd fd_;
};

class TwoNodesAndARelay : public ::testing::Test {
 protected:
  TwoNodesAndARelay() {
    b_config_.node_name = "nodeB";
    b_config_.node_id = kNodeB;
    b_config_.address = kelmo_test::uniqueLoopbackAddress();
    a_config_.node_name = "nodeA";
    a_config_.node_id = 0xA0A0;
    a_config_.address = kelmo_test::uniqueLoopbackAddress();
    m_address_ = kelmo_test::uniqueLoopbackAddress();
    b_config_.port = a_config_.port =
        kelmo_test::freePortOn({b_config_.address, a_config_.address, m_address_});
    setenv("QUELT_ROOT", a_root_.path().c_str(), 1);
    quelt_cu::writeNodeConfig(a_config_);
    a_root_.write("/etc/hosts", b_config_.address + " nodeB\n" + m_address_ + " nodeM\n");
    b_root_.write("/etc/hosts", a_config_.address + " nodeA\n" + m_address_ + " nodeM\n");
    b_root_.write("/var/qz/cfg/qznoxel.acls", "OTHER\n\t root@nodeA\t* rw\n");
    a_token_ = hostTokenUnder(a_root_);
    b_token_ = hostTokenUnder(b_root_);
    m_token_ = hostTokenUnder(m_root_);
    trustUnder(a_root_, "nodeB", b_token_);
    trustUnder(a_root_, "nodeM", m_token_);
    trustUnder(b_root_, "nodeA", a_token_);
    setenv("QUELT_ROOT", b_root_.path().c_str(), 1);
    b_ = std::make_unique<NoxelProcess>(b_root_, b_config_);
    waitForTcp();
  }
  ~TwoNodesAndARelay() override { setenv("QUELT_ROOT", a_root_.path().c_str(), 1); }

  void waitForTcp() {
    ASSERT_TRUE(kelmo_test::waitFor([&] {
      try {
        Connection::connectTcp(b_config_.address, b_config_.port, 1s);
        return true;
      } catch (const std::runtime_error&) {
        return false;
      }
    }));
  }

  // qzrsrc on node A, started; the case goes on while it runs.
  std::unique_ptr<kelmo_test::ChildProcess> startClient(const std::string& host,
                                                        const char* option = nullptr) {
    std::vector<std::string> args{"--host", host, "list-classes"};
    if (option) args.push_back(option);
    return std::make_unique<kelmo_test::ChildProcess>(
        QZRSRC_PATH, args, std::map<std::string, std::string>{{"QUELT_ROOT", a_root_.path()}},
        a_root_.path() + "/qzrsrc." + std::to_string(++runs_));
  }

  // A connection to B from A's address, as the relay makes it.
  std::unique_ptr<Connection> connectToB() {
    return Connection::connectTcp(b_config_.address, b_config_.port, 5s, a_config_.address);
  }
  static std::optional<Value> receive(Connection& connection) {
    return connection.receive(kelmo_test::kMessageLimit);
  }
  static Value hello(const std::string& name, const std::string& nonce) {
    Value message = quelt_link::newMessage("hello");
    message["role"] = Value("client");
    message["name"] = Value(name);
    if (!nonce.empty()) message["nonce"] = Value(Bytes{nonce});
    return message;
  }
  // A challenge signed with the key under root, over the client's nonce.
  Value challengeSignedUnder(const TempRoot& root, const std::string& client_nonce,
                             const std::string& nonce, const std::string& node, uint64_t id) {
    Value message = quelt_link::newMessage("challenge");
    message["handshake"] = Value(quelt_link::kHandshakeVersion);
    message["nonce"] = Value(Bytes{nonce});
    message["node_name"] = Value(node);
    message["node_id"] = Value(id);
    setenv("QUELT_ROOT", root.path().c_str(), 1);
    message["sig"] = Value(Bytes{
        quelt_sec::signWithHostKey(quelt_link::daemonProofText(client_nonce, nonce, node, id))});
    return message;
  }
  // A's proof for B's challenge, made as A's client makes it but for the
  // node id given.
  Value proofOfA(const Value& challenge, uint64_t node_id) {
    Value proof = quelt_link::newMessage("proof");
    proof["node"] = Value("nodeA");
    proof["address"] = Value(a_config_.address);
    proof["user"] = Value("root");
    setenv("QUELT_ROOT", a_root_.path().c_str(), 1);
    proof["sig"] = Value(Bytes{quelt_sec::signWithHostKey(quelt_link::clientProofText(
        challenge.at("nonce").asBytes().data, challenge.at("node_name").asString(), node_id,
        b_token_, "nodeA", "root"))});
    return proof;
  }

  // M's daemon: takes A's connection and relays it to B as the attack says.
  void relay(Attack attack) {
    Listener listener(m_address_, b_config_.port);
    // An attacker holding the target's name in A's resolver.
    if (attack == Attack::kReplayedChallenge)
      a_root_.write("/etc/hosts", m_address_ + " nodeB\n" + m_address_ + " nodeM\n");
    std::unique_ptr<kelmo_test::ChildProcess> client =
        startClient(attack == Attack::kReplayedChallenge ? "nodeB" : "nodeM");
    std::optional<Value> recorded;
    if (attack == Attack::kReplayedChallenge) {
      // A challenge B signed for another connection's nonce.
      auto earlier = connectToB();
      earlier->send(hello("recorder", std::string(32, 'r')));
      recorded = receive(*earlier);
      ASSERT_TRUE(recorded);
    }
    std::unique_ptr<Connection> from_a = listener.accept();
    std::optional<Value> a_hello = receive(*from_a);
    ASSERT_TRUE(a_hello);
    const std::string a_nonce = a_hello->at("nonce").asBytes().data;
    auto to_b = connectToB();
    to_b->send(*a_hello);
    std::optional<Value> b_challenge = receive(*to_b);
    ASSERT_TRUE(b_challenge);
    const std::string b_nonce = b_challenge->at("nonce").asBytes().data;
    Value handed = *b_challenge;
    if (attack == Attack::kRelaySignsAsTarget)
      handed = challengeSignedUnder(m_root_, a_nonce, b_nonce, "nodeB", kNodeB);
    else if (attack == Attack::kRelayNamesItself)
      handed = challengeSignedUnder(m_root_, a_nonce, b_nonce, "nodeM", kNodeM);
    else if (attack == Attack::kReplayedChallenge)
      handed = *recorded;
    else if (attack == Attack::kNoDaemonProof)
      handed = [&] {
        Value old = quelt_link::newMessage("challenge");
        old["nonce"] = Value(Bytes{b_nonce});
        old["node_name"] = Value("nodeM");
        return old;
      }();
    from_a->send(handed);
    // Whatever A answers goes on to B, and B's answer back to A.
    if (std::optional<Value> proof = receive(*from_a)) {
      to_b->send(*proof);
      if (std::optional<Value> welcome = receive(*to_b)) from_a->send(*welcome);
    }
    to_b.reset();
    from_a.reset();
    client_exit_ = client->wait(10s);
    client_error_ = client->standardError();
  }

  // A raw peer from A's address answering B's challenge with A's key.
  void rawProof(Attack attack) {
    std::optional<Value> replayed;
    if (attack == Attack::kReplayedProof) {
      auto earlier = connectToB();
      earlier->send(hello("recorder", ""));
      std::optional<Value> challenge = receive(*earlier);
      ASSERT_TRUE(challenge);
      replayed = proofOfA(*challenge, kNodeB);
      earlier->send(*replayed);
      ASSERT_TRUE(receive(*earlier));  // its welcome
    }
    auto peer = connectToB();
    peer->send(hello("qzrsrc", ""));
    std::optional<Value> challenge = receive(*peer);
    ASSERT_TRUE(challenge);
    peer->send(replayed                               ? *replayed
               : attack == Attack::kProofForAnotherId ? proofOfA(*challenge, kNodeM)
                                                      : proofOfA(*challenge, kNodeB));
    std::optional<Value> welcome = receive(*peer);
    ASSERT_TRUE(welcome);
    EXPECT_EQ(quelt_link::messageType(*welcome), "welcome");
  }

  // The line of B's trace for the connection of "client qzrsrc"; "" when
  // B took no such connection.
  std::string servedLine() {
    std::string trace = b_->traceText();
    for (size_t at = trace.find("connection from client qzrsrc"); at != std::string::npos;) {
      size_t end = trace.find('\n', at);
      return trace.substr(at, end - at);
    }
    return "";
  }

  TempRoot a_root_, b_root_, m_root_;
  quelt_cu::NodeConfig a_config_, b_config_;
  std::string m_address_;
  std::string a_token_, b_token_, m_token_;
  std::unique_ptr<NoxelProcess> b_;
  std::optional<int> client_exit_;
  std::string client_error_;
  int runs_ = 0;
};

class RelayedProofTest : public TwoNodesAndARelay, public ::testing::WithParamInterface<Case> {};

TEST_P(RelayedProofTest, NeverServesTheClientsRootElsewhere) {
  const Case& c = GetParam();
  if (c.attack == Attack::kStraight) {
    std::unique_ptr<kelmo_test::ChildProcess> client = startClient("nodeB");
    client_exit_ = client->wait(10s);
    client_error_ = client->standardError();
  } else if (c.client_refusal) {
    relay(c.attack);
  } else {
    rawProof(c.attack);
  }
  if (c.client_refusal && *c.client_refusal) {
    EXPECT_EQ(client_exit_, 1);
    EXPECT_NE(client_error_.find(c.client_refusal), std::string::npos) << client_error_;
  } else if (c.attack == Attack::kStraight) {
    EXPECT_EQ(client_exit_, 0) << client_error_;
  }
  // Give B a moment to trace the connection it took.
  if (*c.served_as) {
    EXPECT_TRUE(kelmo_test::waitFor([&] { return !servedLine().empty(); })) << b_->traceText();
  }
  std::string line = servedLine();
  if (*c.served_as)
    EXPECT_NE(line.find(c.served_as), std::string::npos) << line;
  else
    EXPECT_EQ(line, "") << "B took a connection it had no proof for";
  EXPECT_TRUE(b_->running());
}

// Trust that runs one way: B trusts A, but A holds no key of B. A's client
// cannot know whom it reached, so it refuses and names the key it lacks;
// asked to prove and check nothing, it is served as unauthenticated.
TEST_F(TwoNodesAndARelay, OneWayTrustIsRefusedNamingTheMissingKey) {
  setenv("QUELT_ROOT", a_root_.path().c_str(), 1);
  ASSERT_EQ(sec_delete_host_token("nodeB"), SEC_E_OK);
  std::unique_ptr<kelmo_test::ChildProcess> client = startClient("nodeB");
  EXPECT_EQ(client->wait(10s), 1);
  const std::string refused = client->standardError();
  EXPECT_NE(refused.find("no host key of nodeB is trusted on this node (no trusted host token "
                         "under \"nodeB\" or \"" +
                         b_config_.address + "\")"),
            std::string::npos)
      << refused;
  EXPECT_EQ(servedLine(), "") << "B served a client that refused it";

  client = startClient("nodeB", "--unauthenticated");
  client->wait(10s);
  EXPECT_TRUE(kelmo_test::waitFor([&] { return !servedLine().empty(); })) << b_->traceText();
  EXPECT_NE(servedLine().find("(UNAUTHENT)"), std::string::npos) << servedLine();
  EXPECT_NE(client->standardError().find("read right"), std::string::npos)
      << client->standardError();
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char* c = info.param.name; *c && name.size() < 60; ++c)
    name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return std::to_string(info.index) + "_" + name;
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayedProofTest, ::testing::ValuesIn(kCases), caseName);

}  // namespace
