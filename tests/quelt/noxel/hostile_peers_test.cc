// qznoxeld as a real process against peers that try to harm it or its
// other users: each case of the table starts a daemon of its own under a
// fresh root, does its harm, and checks that the daemon refused it with a
// clear answer and a bounded trace, kept its files safe, and still serves.
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "quelt/cu/unique_fd.h"
#include "quelt/link/handshake.h"
#include "quelt/mc/mc.h"
#include "quelt/mc/session.h"
#include "quelt/noxel/noxel_fixture.h"
#include "quelt/sec/host_proof.h"
#include "quelt/sec/sec.h"

namespace {

using kelmo_test::errorText;
using kelmo_test::LinkPeer;
using kelmo_test::NoxelProcess;
using kelmo_test::TempRoot;
using kelmo_test::waitFor;
using quelt_link::Array;
using quelt_link::Map;
using quelt_link::Value;

constexpr const char* kClass = "Test.Widget";
// A path inside the temporary root; read it through TempRoot, not directly.
constexpr const char* kTrace = "/var/qz/log/trace/qznoxeld.trace";

// A file that cannot be examined gives 0, so a comparison with 0600 fails for a missing file too.
// The mask keeps the set-id and sticky bits, which makes an unexpected one show as well.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Gives the encoded bytes instead of sending them, so that a case can try roles and names the
// daemon turns down, or append further bytes to the same write.
std::string helloFrame(const std::string& role, const std::string& name) {
  Value hello = quelt_link::newMessage("hello");
  hello["role"] = Value(role);
  hello["name"] = Value(name);
  return quelt_link::encodeFrame(hello);
}

// Connects, sends the bytes and gives the first message that comes back
// (nothing when the daemon closed without a word).
std::optional<Value> sendRaw(const std::string& bytes) {
  auto raw = quelt_link::Connection::connectLocal();
  // MSG_NOSIGNAL turns a write to a closed socket into an error return where SIGPIPE would end the
  // test process. A short or failed write gives nothing, the same result as a silent close.
  if (::send(raw->fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(bytes.size()))
    return std::nullopt;
  return raw->receive(kelmo_test::kMessageLimit);
}

// True once the client's requests for kClass reach its publisher.
bool reachesTheClass(LinkPeer& client) {
  // Polls because a publish takes effect at some later moment. Cases go on to take the manager's
  // next request as their own, so the "definition" requests used here must not end up in its
  // queue.
  return waitFor([&] { return client.request(kClass, "definition").at("error").isNil(); });
}

// A manager serving kClass and a client that reaches it: the daemon still
// routes, whatever a case did before.
void expectStillServes() {
  // Needs kClass to be free: a case that published it itself must have let that manager go, and
  // the daemon must have noticed. The enumerate then makes the full trip from client to manager
  // and back, and the id shows that the reply belongs to it.
  LinkPeer manager("rm", "Test.RM");
  manager.publish({kClass});
  LinkPeer client("client", "test");
  ASSERT_TRUE(reachesTheClass(client));
  uint64_t id = client.sendRequest(kClass, "enumerate", Value(Map{}));
  manager.reply(manager.next("request"), {});
  EXPECT_EQ(client.next("reply").at("id").asUint(), id);
}

// True once the daemon has ended its side of the connection, even while
// answers it sent wait unread.
bool hungUp(const quelt_link::Connection& connection) {
  // The timeout of 0 makes this a look at the present state, so callers that expect a hang-up wrap
  // it in waitFor. POLLRDHUP is reported even with unread data in front of it, where a read would
  // have to drain that data first.
  pollfd waiting{connection.fd(), POLLRDHUP, 0};
  return poll(&waiting, 1, 0) > 0 && (waiting.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// Counts the entries of the process's fd directory in /proc. If the process is gone the iterator
// throws, which the test body reports as a failure.
size_t openDescriptors(pid_t pid) {
  size_t count = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// The resident memory of a process.
size_t residentBytes(pid_t pid) {
  // The kernel gives the figure in kB: for a line with 2048 kB, stoull skips the blanks, stops at
  // the unit and yields 2048, hence 2,097,152 bytes. Without such a line the result is 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// The virtual memory of a process.
size_t virtualBytes(pid_t pid) {
  // Works like residentBytes, with an offset of 7 because "VmSize:" is one character longer than
  // "VmRSS:".
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// Lowers a soft resource limit of a running process until reset or the
// end of the scope.
class ScopedLimit {
 public:
  // Remembers both limits but lowers the soft one alone. The hard limit stays where it was, so
  // reset can raise the soft limit again.
  ScopedLimit(pid_t pid, __rlimit_resource resource, rlim_t soft) : pid_(pid), resource_(resource) {
    if (prlimit(pid_, resource_, nullptr, &original_) != 0)
      throw std::runtime_error("prlimit cannot read the limit");
    rlimit lowered = original_;
    lowered.rlim_cur = soft;
    if (prlimit(pid_, resource_, &lowered, nullptr) != 0)
      throw std::runtime_error("prlimit cannot set the limit");
  }
  ~ScopedLimit() { reset(); }
  ScopedLimit(const ScopedLimit&) = delete;
  ScopedLimit& operator=(const ScopedLimit&) = delete;
  // May be called early, when the case wants the daemon whole again before its last checks;
  // clearing set_ makes the later call from the destructor do nothing.
  void reset() {
    if (!set_) return;
    prlimit(pid_, resource_, &original_, nullptr);
    set_ = false;
  }

 private:
  pid_t pid_;
  __rlimit_resource resource_;
  rlimit original_{};
  bool set_ = true;
};

// User and system CPU time of a process, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the program name in parentheses and may itself contain blanks or
  // parentheses. Cutting two characters after the last closing one leaves the text at field 3, the
  // process state.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long user = 0, system = 0;
  // The counter carries the field numbers of the stat line, starting at 3 to match the cut above;
  // 14 is user time and 15 is system time.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stol(field);
    if (i == 15) system = std::stol(field);
  }
  return user + system;
}

// Runs fn with QUELT_ROOT at another root (another node's files).
template <typename Fn>
void underRoot(const std::string& path, Fn fn) {
  // Copied into a string because the pointer from getenv may not survive the setenv below. The
  // environment belongs to the whole process, so nothing else that depends on QUELT_ROOT may run
  // in another thread meanwhile.
  std::string previous = getenv("QUELT_ROOT") ? getenv("QUELT_ROOT") : "";
  setenv("QUELT_ROOT", path.c_str(), 1);
  fn();
  setenv("QUELT_ROOT", previous.c_str(), 1);
}

// The host token of the node whose root is given (made on first use).
std::string hostTokenOf(const std::string& root) {
  // Stays empty when the token cannot be had, which trustNodeB treats as failure.
  std::string token;
  underRoot(root, [&] {
    sec_buffer_desc buffer{0, nullptr};
    if (sec_get_localhost_token(SEC_TOKEN_HOST_PUBLIC_KEY, &buffer) != SEC_E_OK) return;
    // Copied with its explicit length before the buffer is released.
    token.assign(static_cast<const char*>(buffer.value), buffer.length);
    sec_release_buffer(&buffer);
  });
  return token;
}

// A TCP session that answers the daemon's challenge with the proof the
// test chooses: signed with the host key under signer_root ("" for no
// signature), claiming node and user.
struct TcpPeer {
  // The constructor walks through hello, challenge, proof and welcome. It does not throw when the
  // daemon declines: the last message received is kept in welcome, and a case must check that it
  // is there and what type it has before sending requests.
  std::unique_ptr<quelt_link::Connection> connection;
  uint64_t next_id = 1;

  TcpPeer(const quelt_cu::NodeConfig& daemon, const std::string& role,
          const std::string& signer_root, const std::string& node, const std::string& user,
          const std::string& source = "",
          std::chrono::milliseconds welcome_limit = kelmo_test::kMessageLimit) {
    connection = quelt_link::Connection::connectTcp(daemon.address, daemon.port,
                                                    std::chrono::seconds(5), source);
    Value hello = quelt_link::newMessage("hello");
    hello["role"] = Value(role);
    hello["name"] = Value("intruder");
    connection->send(hello);
    std::optional<Value> challenge = connection->receive(kelmo_test::kMessageLimit);
    if (!challenge || quelt_link::messageType(*challenge) != "challenge") {
      // The daemon ended the handshake before a challenge, with an error or with silence. Keeping
      // the answer lets the case inspect it.
      welcome = challenge;
      return;
    }
    // The proof is made for the daemon under the current root.
    std::string data = quelt_link::clientProofText(
        challenge->at("nonce").asBytes().data, challenge->at("node_name").asString(),
        challenge->at("node_id").asUint(), quelt_sec::ownHostToken(), node, user);
    // The text to sign ties the daemon's nonce, name, id and host token to the node and user
    // claimed here. ownHostToken was called outside underRoot, so QUELT_ROOT must name the
    // daemon's own root when a TcpPeer is made.
    Value proof = quelt_link::newMessage("proof");
    proof["node"] = Value(node);
    proof["address"] = Value(source);
    proof["user"] = Value(user);
    // Nil is what goes out when there is no signer, and also when signing yields nothing.
    proof["sig"] = Value();
    if (!signer_root.empty())
      underRoot(signer_root, [&] {
        // Inside underRoot the host key is that of signer_root, which need not belong to the node
        // being claimed.
        std::string signature = quelt_sec::signWithHostKey(data);
        if (!signature.empty()) proof["sig"] = Value(quelt_link::Bytes{signature});
      });
    connection->send(proof);
    welcome = connection->receive(welcome_limit);
  }
  // The frame of the next request; its id is next_id - 1.
  std::string requestFrame(const std::string& class_name, const std::string& op, Value args) {
    // Building the frame apart from sending it lets a case join several hundred requests into one
    // write.
    Value message = quelt_link::newMessage("request");
    message["id"] = Value(next_id++);
    message["class"] = Value(class_name);
    message["op"] = Value(op);
    message["args"] = std::move(args);
    return quelt_link::encodeFrame(message);
  }
  uint64_t sendRequest(const std::string& class_name, const std::string& op, Value args) {
    connection->sendFrames(requestFrame(class_name, op, std::move(args)));
    // The first request carries id 1 and leaves next_id at 2, so the id just used is one less.
    return next_id - 1;
  }
  Value request(const std::string& class_name, const std::string& op, Value args = Value(Map{})) {
    // Messages that are not the reply to this id are passed over. The time limit applies to each
    // receive, not to the whole wait, and running out throws, which the test body turns into a
    // failure.
    uint64_t id = sendRequest(class_name, op, std::move(args));
    for (;;) {
      std::optional<Value> reply = connection->receive(kelmo_test::kMessageLimit);
      if (!reply) throw std::runtime_error("no reply to " + op);
      if (quelt_link::messageType(*reply) == "reply" && reply->at("id").asUint() == id)
        return *reply;
    }
  }
  // Holds the daemon's answer to the handshake, which may be an error message, or nothing after a
  // close or a timeout.
  std::optional<Value> welcome;
};

// The error text of a refused reply; "" when it was not refused.
std::string refusal(const Value& reply) {
  return reply.at("error").isNil() ? std::string() : errorText(reply.at("error"));
}

Value controlArgs(const char* request) {
  Value args(Map{});
  args["target"] = Value("qznoxel");
  args["request"] = Value(request);
  return args;
}

// Used where a refusal is expected, so a case relies on the right being missing and not on the
// effect of this status.
Value injectArgs() {
  Value args(Map{});
  args["type"] = Value(2);
  args["node_id"] = Value(uint64_t{7});
  args["status"] = Value(1);
  return args;
}

// attrs is a list of name and value pairs, here the single pair Name and x, with no handle given.
// Most cases expect its refusal; the trusted node's class stanza lets it through to the manager.
Value setArgs() {
  Value args(Map{});
  args["handle"] = Value();
  args["attrs"] = Value(Array{Value(Array{Value("Name"), Value("x")})});
  return args;
}

// Requests an unauthenticated peer, or a peer the file gives reading only,
// may not make, and the right each refusal must name.
void expectWritesRefused(
    const std::function<Value(const std::string&, const std::string&, Value)>& request) {
  // The requests come in through a function, so the same table runs over a TCP peer and over a
  // local connection of another user.
  struct Ask {
    const char* class_name;
    const char* op;
    Value args;
    const char* missing;
  } asks[] = {
      {"", "control", controlArgs("stop"), "control right"},
      {"", "control", controlArgs("trace_on"), "control right"},
      {"", "inject_status", injectArgs(), "write right"},
      {kClass, "set", setArgs(), "write right"},
      {kClass, "define", Value(Map{}), "write right"},
  };
  // A served request gives an empty refusal text, in which the name of the right is not found, so
  // it fails just like a refusal for the wrong reason.
  for (const Ask& ask : asks) {
    std::string text = refusal(request(ask.class_name, ask.op, ask.args));
    EXPECT_NE(text.find(ask.missing), std::string::npos) << ask.op << ": \"" << text << "\"";
  }
}

// The daemon opens its TCP listener just after its local socket.
void waitForTcp(const quelt_cu::NodeConfig& config) {
  // Each successful probe is a TCP connection without a hello, which the daemon counts and traces
  // like others; a case that counts sessions has to wait for its end. The ASSERT leaves this
  // helper alone, not the calling case.
  ASSERT_TRUE(waitFor([&] {
    try {
      quelt_link::Connection::connectTcp(config.address, config.port, std::chrono::seconds(1));
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }));
}

// Borrows both objects from the test body, where they outlive the call of act.
struct Scene {
  TempRoot& root;
  NoxelProcess& noxel;
};

// Makes the node whose root is given known to the daemon under test as
// "nodeB" at 127.0.0.77, its host token trusted; false when it cannot.
bool trustNodeB(Scene& scene, const std::string& other_root) {
  // The store call takes no path, so QUELT_ROOT must name the daemon's root here, whatever it
  // named before. hostTokenOf switches to the other root and back on its own.
  setenv("QUELT_ROOT", scene.root.path().c_str(), 1);
  std::string token = hostTokenOf(other_root);
  if (token.empty()) return false;
  // Borrows the bytes of token, which has to live until the store call returns.
  sec_buffer_desc view{static_cast<uint32_t>(token.size()), token.data()};
  if (sec_store_host_token("nodeB", &view) != SEC_E_OK) return false;
  // Peers that claim nodeB must connect from this address, or the claim is not accepted.
  scene.root.write("/etc/hosts", "127.0.0.77 nodeB\n");
  return true;
}

// Puts the access-control file in force and a manager serving kClass;
// nullptr when either fails.
std::unique_ptr<LinkPeer> publishUnderAcls(Scene& scene, const std::string& acls) {
  // Writing the file is not enough: the daemon applies it on the refresh below. That request comes
  // from a local client, which needs the control right at that moment.
  scene.root.write("/var/qz/cfg/qznoxel.acls", acls);
  LinkPeer local("client", "local");
  if (!refusal(local.request("", "control", controlArgs("refresh"))).empty()) return nullptr;
  // Returned to the caller because the class lasts only as long as its manager's connection; a
  // case that drops the pointer loses the class.
  auto manager = std::make_unique<LinkPeer>("rm", "Test.RM");
  manager->publish({kClass});
  if (!reachesTheClass(local)) return nullptr;
  return manager;
}

// One row of the table. A null time_scale leaves the daemon's clock alone and a null before_start
// means no preparation, but act has to be set.
struct HostileCase {
  const char* name;
  // Environment of the daemon beyond the root (for the stand-in clock).
  const char* time_scale;
  // For files that the daemon should already find when it starts.
  std::function<void(TempRoot&)> before_start;
  // A failed ASSERT inside returns from this function alone; the test body still checks afterwards
  // that the daemon runs.
  std::function<void(Scene&)> act;
};

// A row's position becomes part of its test name, so inserting one renumbers the tests after it.
const HostileCase kCases[] = {
    {"a hello name of nearly 16 MiB is refused in one short trace line", nullptr, nullptr,
     [](Scene& scene) {
       size_t before = scene.root.read(kTrace).size();
       // The 64 bytes left over make room for the other fields of the hello. The frame stays
       // within the limit, so it is the check of the name that has to turn it down.
       std::string name(quelt_link::kMaxFramePayload - 64, 'n');
       for (int i = 0; i < 10; ++i) {
         std::optional<Value> answer = sendRaw(helloFrame("client", name));
         ASSERT_TRUE(answer);
         EXPECT_EQ(quelt_link::messageType(*answer), "error");
         EXPECT_NE(errorText(answer->at("e")).find("not a plain name"), std::string::npos);
       }
       // Ten refusals may add less than 10 KiB, about 1 KiB apiece, although nearly 16 MiB arrived
       // with each.
       EXPECT_LT(scene.root.read(kTrace).size() - before, 10u * 1024);
     }},
    {"a manager name that is a path is refused and writes nothing outside the root", nullptr,
     nullptr,
     [](Scene& scene) {
       // Covers climbing out of the directory, a separator inside the name, the parent directory
       // itself and an empty name.
       for (const char* name : {"../../escaped", "a/b", "..", ""}) {
         std::optional<Value> answer = sendRaw(helloFrame("rm", name));
         ASSERT_TRUE(answer) << name;
         EXPECT_EQ(quelt_link::messageType(*answer), "error") << name;
       }
       // Two places where a trace file could land if the name were used as a path: two levels
       // above /var/qz/log/trace is /var/qz, and the parent of the temporary root lies outside it
       // altogether.
       std::filesystem::path outside = std::filesystem::path(scene.root.path()).parent_path();
       EXPECT_FALSE(std::filesystem::exists(outside / "escaped.trace"));
       EXPECT_FALSE(std::filesystem::exists(scene.root.at("/var/qz/escaped.trace")));
     }},
    {"a file-size limit loses trace records, never the daemon", nullptr, nullptr,
     [](Scene& scene) {
       pid_t pid = scene.noxel.process().pid();
       rlimit limit{};
       ASSERT_EQ(prlimit(pid, RLIMIT_FSIZE, nullptr, &limit), 0);
       // Leaves 600 bytes, enough for a few records and far too little for the 40 below. Beyond
       // this limit the kernel sends SIGXFSZ, which ends a process that neither ignores nor
       // handles it.
       limit.rlim_cur = scene.root.read(kTrace).size() + 600;
       ASSERT_EQ(prlimit(pid, RLIMIT_FSIZE, &limit, nullptr), 0);
       for (int i = 0; i < 40; ++i) sendRaw(helloFrame("nobody", "x"));
       EXPECT_TRUE(scene.noxel.running());
       EXPECT_LE(scene.root.read(kTrace).size(), limit.rlim_cur);
       std::string text = scene.root.read(kTrace);
       // At the limit the kernel shortens a write to what still fits, so a last byte other than a
       // newline would reveal half a record.
       EXPECT_EQ(text.back(), '\n') << "a record was cut short";
     }},
    {"stale node-table temporaries go at start; state files are the daemon's alone", nullptr,
     [](TempRoot& root) {
       // Written before the daemon starts, so their absence afterwards is the work of its start.
       root.write("/var/qz/noxel/node_tables.AbC123", "left by a kill -9");
       root.write("/var/qz/noxel/node_tables.zz99ZZ", "left by a kill -9");
     },
     [](Scene& scene) {
       EXPECT_FALSE(std::filesystem::exists(scene.root.at("/var/qz/noxel/node_tables.AbC123")));
       EXPECT_FALSE(std::filesystem::exists(scene.root.at("/var/qz/noxel/node_tables.zz99ZZ")));
       EXPECT_EQ(modeOf(scene.root.at(kTrace)), 0600u);
       EXPECT_EQ(modeOf(quelt_link::localSocketPath()), 0600u);
     }},
    {"accept out of descriptors sheds connections without spinning, then serves again", nullptr,
     nullptr,
     [](Scene& scene) {
#if defined(__SANITIZE_ADDRESS__)
       // The sanitizers' runtime in the daemon opens files of its own (its
       // checks at a thread's start read the process's memory map), which
       // fails while the daemon has no descriptor left: under them this case
       // would test the runtime, not the daemon.
       GTEST_SKIP() << "descriptors exhausted: not under the sanitizers";
#endif
       pid_t pid = scene.noxel.process().pid();
       // Four more descriptors than are open now: a few connections get in, then accept fails for
       // lack of descriptors.
       ScopedLimit limit(pid, RLIMIT_NOFILE, openDescriptors(pid) + 4);
       std::vector<std::unique_ptr<quelt_link::Connection>> held;
       // A local connect completes once it is queued at the listening socket, before the daemon
       // accepts it, so connections can pile up here beyond those being served.
       for (int i = 0; i < 30; ++i) held.push_back(quelt_link::Connection::connectLocal());
       long ticks = cpuTicks(pid);
       std::this_thread::sleep_for(std::chrono::seconds(1));
       // At 100 ticks a second the daemon may use fewer than 25 in this second. A loop that
       // retried accept without a pause would use far more.
       EXPECT_LT(cpuTicks(pid) - ticks, sysconf(_SC_CLK_TCK) / 4) << "the accept loop spins";
       std::string text = scene.root.read(kTrace);
       size_t first = text.find("accept failed");
       ASSERT_NE(first, std::string::npos);
       // A second match would mean that failures are traced one by one while the shortage lasts.
       EXPECT_EQ(text.find("accept failed", first + 1), std::string::npos) << text;
       // The connections have to go and the limit has to be lifted before the final check, which
       // opens two connections of its own.
       held.clear();
       limit.reset();
       expectStillServes();
     }},
    {"silent and idle sessions are closed; one holding a registration stays", "0.002", nullptr,
     [](Scene& scene) {
       (void)scene;
       auto silent = quelt_link::Connection::connectLocal();
       EXPECT_FALSE(silent->receive(std::chrono::seconds(5)));
       // An empty receive may also mean that the five seconds ran out; closed() tells the two
       // apart.
       EXPECT_TRUE(silent->closed()) << "a connection without a hello stays open";

       LinkPeer manager("rm", "Test.RM");
       manager.publish({kClass});
       LinkPeer watcher("client", "watcher");
       ASSERT_TRUE(reachesTheClass(watcher));
       Value args(Map{});
       args["expr"] = Value("x > 1");
       // The registration travels to the manager as "register", and the client gets its reply once
       // the manager has answered. Only then does the watcher hold something that keeps its
       // session.
       uint64_t id = watcher.sendRequest(kClass, "reg_event", args);
       Value registration = manager.next("register");
       manager.reply(registration, {});
       EXPECT_EQ(watcher.next("reply").at("id").asUint(), id);

       LinkPeer idle("client", "idle");
       // The idle limit is 600 s of the daemon's clock, 1.2 s here.
       EXPECT_FALSE(idle.connection().receive(std::chrono::seconds(5)));
       EXPECT_TRUE(idle.connection().closed()) << "an idle session stays open";
       // The watcher has been quiet at least as long as the idle session took to be closed, so an
       // answer here shows that its registration kept it.
       EXPECT_TRUE(watcher.request("", "list_classes").at("error").isNil());
     }},
    {"event registrations of one session are capped", nullptr, nullptr,
     [](Scene& scene) {
       (void)scene;
       LinkPeer manager("rm", "Test.RM");
       manager.publish({kClass});
       LinkPeer client("client", "many");
       ASSERT_TRUE(reachesTheClass(client));
       Value args(Map{});
       args["expr"] = Value("x > 1");
       // Has to match the number in the error text expected below.
       constexpr int kAllowed = 1024;
       for (int i = 0; i < kAllowed; ++i) {
         client.sendRequest(kClass, "reg_event", args);
         // The client's reply waits for this answer. Going one by one makes the count exact: when
         // the loop ends, 1024 registrations are in place and the next is the first too many.
         manager.reply(manager.next("register"), {});
         ASSERT_TRUE(client.next("reply").at("error").isNil()) << i;
       }
       // The manager does not answer this one, so the refusal has to come from the daemon.
       Value refused = client.request(kClass, "reg_event", args);
       ASSERT_FALSE(refused.at("error").isNil());
       EXPECT_NE(errorText(refused.at("error")).find("at most 1024 event registrations"),
                 std::string::npos);
     }},
    {"sessions from one address are capped, others still connect", nullptr, nullptr,
     [](Scene& scene) {
       const quelt_cu::NodeConfig& config = scene.noxel.config();
       waitForTcp(config);
       // The probe's session has ended before the count starts.
       ASSERT_TRUE(waitFor(
           [&] { return scene.root.read(kTrace).find("no hello from") != std::string::npos; }));
       std::vector<std::unique_ptr<quelt_link::Connection>> held;
       // These send no hello and still take up seats: the cap counts connections, not finished
       // handshakes. They are held so that the 256 seats stay taken while the next one tries.
       for (int i = 0; i < 256; ++i)
         held.push_back(quelt_link::Connection::connectTcp(config.address, config.port,
                                                           std::chrono::seconds(5)));
       auto over =
           quelt_link::Connection::connectTcp(config.address, config.port, std::chrono::seconds(5));
       // The extra connection is closed without a message, so it is the trace that gives the
       // reason.
       EXPECT_FALSE(over->receive(std::chrono::seconds(5)));
       EXPECT_TRUE(over->closed()) << "the 257th session of one address was served";
       EXPECT_NE(scene.root.read(kTrace).find("connections of"), std::string::npos);
       expectStillServes();  // local peers are counted apart
     }},
    {"unauthenticated TCP peers get nothing beyond the hello", nullptr, nullptr,
     [](Scene& scene) {
       TempRoot stranger;  // a node the daemon does not trust
       std::string stranger_root = stranger.path();
       // Making the second root may have moved QUELT_ROOT, and both the local connections and the
       // proofs below depend on its naming the daemon's root.
       setenv("QUELT_ROOT", scene.root.path().c_str(), 1);
       LinkPeer manager("rm", "Test.RM");
       manager.publish({kClass});
       LinkPeer local("client", "local");
       ASSERT_TRUE(reachesTheClass(local));
       // Three ways to fail to prove an identity: no signature, a valid signature by a node that
       // is not in the store, and the same key used under the daemon's own name.
       struct Proof {
         const char* name;
         std::string signer;
         std::string node;
       } proofs[] = {
           {"no signature", "", "node-under-test"},
           {"an untrusted node's key", stranger_root, "stranger"},
           {"an untrusted key claiming the daemon's own node", stranger_root, "node-under-test"},
       };
       waitForTcp(scene.noxel.config());
       for (const Proof& proof : proofs) {
         SCOPED_TRACE(proof.name);
         // The user is given as root for the three proofs, which shows that the claimed name alone
         // earns nothing.
         TcpPeer peer(scene.noxel.config(), "client", proof.signer, proof.node, "root");
         ASSERT_TRUE(peer.welcome);
         // The handshake succeeds even without a valid proof; the peer becomes UNAUTHENT and is
         // held back request by request.
         ASSERT_EQ(quelt_link::messageType(*peer.welcome), "welcome");
         auto ask = [&](const std::string& c, const std::string& op, Value args) {
           return peer.request(c, op, std::move(args));
         };
         expectWritesRefused(ask);
         for (const char* reading : {"list_classes", "di_get_mn"})
           EXPECT_NE(refusal(peer.request("", reading)).find("read right"), std::string::npos)
               << reading;
         std::string refused = refusal(peer.request(kClass, "enumerate"));
         EXPECT_NE(refused.find("UNAUTHENT"), std::string::npos);
         // The refusal says what to do: the file to edit and the refresh.
         EXPECT_NE(refused.find("/var/qz/cfg/qznoxel.acls"), std::string::npos) << refused;
         EXPECT_NE(refused.find("qzrsrc control refresh qznoxel"), std::string::npos) << refused;
       }
       // Publishing is stricter than asking: this role is turned down in the handshake, so the
       // error stands where the welcome would be.
       TcpPeer manager_over_tcp(scene.noxel.config(), "rm", "", "node-under-test", "root");
       ASSERT_TRUE(manager_over_tcp.welcome);
       EXPECT_EQ(quelt_link::messageType(*manager_over_tcp.welcome), "error");
       EXPECT_TRUE(scene.noxel.running());
       EXPECT_EQ(refusal(local.request("", "list_classes")), "");
     }},
    {"a trusted node is served as the access-control file says, from its own address only", nullptr,
     nullptr,
     [](Scene& scene) {
       TempRoot other_node;
       std::string other_root = other_node.path();
       ASSERT_TRUE(trustNodeB(scene, other_root));
       // Requests without a class fall under OTHER, where nodeB may only read; requests for kClass
       // fall under its own stanza, where it may also write. The checks below rely on that
       // difference.
       std::unique_ptr<LinkPeer> served = publishUnderAcls(
           scene, std::string("OTHER\n\t root@nodeB\t* r\n\t root@LOCALHOST\t* rw\n") + kClass +
                      "\n\t root@nodeB\t* rw\n");
       ASSERT_TRUE(served);
       LinkPeer& manager = *served;

       waitForTcp(scene.noxel.config());
       // Key, node name and source address agree here with what trustNodeB stored, which makes
       // this the one peer of the case that is authenticated.
       TcpPeer trusted(scene.noxel.config(), "client", other_root, "nodeB", "root", "127.0.0.77");
       ASSERT_TRUE(trusted.welcome);
       ASSERT_EQ(quelt_link::messageType(*trusted.welcome), "welcome");
       EXPECT_EQ(refusal(trusted.request("", "list_classes")), "");
       EXPECT_NE(refusal(trusted.request("", "inject_status", injectArgs())).find("write right"),
                 std::string::npos);
       EXPECT_NE(refusal(trusted.request("", "control", controlArgs("stop"))).find("control"),
                 std::string::npos);
       // Its class stanza grants writing: the request reaches the manager.
       uint64_t id = trusted.sendRequest(kClass, "set", setArgs());
       // The set arriving here shows that it passed the access check; the manager's empty answer
       // then has to find its way back to the TCP session.
       manager.reply(manager.next("request"), {});
       std::optional<Value> reply = trusted.connection->receive(kelmo_test::kMessageLimit);
       ASSERT_TRUE(reply);
       EXPECT_EQ(reply->at("id").asUint(), id);
       EXPECT_TRUE(reply->at("error").isNil());

       // The same key from another address proves nothing.
       TcpPeer elsewhere(scene.noxel.config(), "client", other_root, "nodeB", "root", "127.0.0.78");
       // The wrong address does not end the handshake, but the peer is treated as UNAUTHENT
       // despite its valid signature.
       ASSERT_TRUE(elsewhere.welcome);
       EXPECT_NE(refusal(elsewhere.request("", "list_classes")).find("UNAUTHENT"),
                 std::string::npos);
       EXPECT_TRUE(scene.noxel.running());
     }},
    {"a local user other than root reads, but may not write, control or publish", nullptr, nullptr,
     [](Scene& scene) {
       LinkPeer manager("rm", "Test.RM");
       manager.publish({kClass});
       LinkPeer root_client("client", "root");
       ASSERT_TRUE(reachesTheClass(root_client));
       // The socket is the daemon's user's alone; the other user is given
       // a way in for this test, as a group or an ACL on it would.
       chmod(quelt_link::localSocketPath().c_str(), 0666);
       // Goes up from the socket's directory to the root itself and grants others the right to
       // pass through. With root /tmp/r and socket /tmp/r/a/s it changes /tmp/r/a, then /tmp/r,
       // and stops there because the path is no longer than the root's.
       for (std::filesystem::path dir = std::filesystem::path(quelt_link::localSocketPath());
            dir.string().size() > scene.root.path().size();) {
         dir = dir.parent_path();
         chmod(dir.c_str(), 0711);
       }
       // A process that gives up root cannot take it back, so the change of user happens in a
       // child. The child leaves through _exit, which keeps it from running the destructors of the
       // objects it shares by copy with the parent, such as the temporary root.
       pid_t child = fork();
       ASSERT_GE(child, 0);
       if (child == 0) {
         int failures = 0;
         try {
           // The group goes first, since without root it could no longer be changed. If the test
           // does not run as root this fails, and status 100 says so.
           if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
           {
             auto raw = quelt_link::Connection::connectLocal();
             raw->send(quelt_link::newMessage("hello"));
           }
           std::optional<Value> publish = sendRaw(helloFrame("rm", "Other.RM"));
           if (!publish || quelt_link::messageType(*publish) != "error") ++failures;
           LinkPeer other("client", "other");
           auto ask = [&](const std::string& c, const std::string& op, Value args) {
             return other.request(c, op, std::move(args));
           };
           ::testing::TestPartResultArray results;
           {
             ::testing::ScopedFakeTestPartResultReporter reporter(
                 ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
             // Failures recorded in the child would be lost with it. The reporter collects them in
             // results, and their number goes into the exit status.
             expectWritesRefused(ask);
           }
           failures += results.size();
           if (!refusal(other.request("", "list_classes")).empty()) ++failures;
         } catch (const std::exception&) {
           _exit(101);
         }
         _exit(failures);
       }
       int status = 0;
       ASSERT_EQ(waitpid(child, &status, 0), child);
       // False when a signal ended the child, in which case the exit status means nothing.
       ASSERT_TRUE(WIFEXITED(status));
       EXPECT_EQ(WEXITSTATUS(status), 0) << "refusals that did not come (100: no user change)";
       EXPECT_NE(scene.root.read(kTrace).find("nobody@LOCALHOST"), std::string::npos);
       EXPECT_TRUE(scene.noxel.running());
     }},
    {"a class stays with its publisher; others cannot take it or forge its events", nullptr,
     nullptr,
     [](Scene& scene) {
       (void)scene;
       LinkPeer manager("rm", "Test.RM");
       manager.publish({kClass});
       LinkPeer client("client", "watcher");
       ASSERT_TRUE(reachesTheClass(client));
       Value args(Map{});
       args["expr"] = Value("x > 1");
       uint64_t id = client.sendRequest(kClass, "reg_event", args);
       Value registration = manager.next("register");
       manager.reply(registration, {});
       Value registered = client.next("reply");
       ASSERT_EQ(registered.at("id").asUint(), id);
       // The daemon hands out this number in the first answer. The forged events reuse it, so
       // knowing a valid registration is not what should protect it.
       uint64_t reg = registered.at("answers").asArray().at(0).at("reg").asUint();

       // A second manager may connect under a name already in use; it is the publish that is
       // refused, by an error message and not by a reply.
       LinkPeer impostor("rm", "Test.RM");  // the same name, while the first is connected
       impostor.publish({kClass});
       Value refused = impostor.next("error");
       EXPECT_NE(errorText(refused.at("e")).find("published by another"), std::string::npos);
       Value forged = quelt_link::newMessage("event");
       forged["reg"] = Value(reg);
       forged["data"] = Value("forged");
       // Sent once by a manager that does not own the class and once by a plain client. Neither
       // gets an answer awaited here; the effect is judged by what the watcher receives.
       impostor.send(forged);
       LinkPeer client_as_manager("client", "forger");
       client_as_manager.send(forged);

       Value genuine = quelt_link::newMessage("event");
       genuine["reg"] = Value(reg);
       genuine["data"] = Value("genuine");
       manager.send(genuine);
       Value delivered = client.next("event");
       // next takes the first event that arrives, so a forged one let through ahead of it would
       // show in its data.
       EXPECT_EQ(delivered.at("data").asString(), "genuine");
       uint64_t request = client.sendRequest(kClass, "enumerate", Value(Map{}));
       // The request has to reach the first manager, so the attempt to publish left the routing as
       // it was.
       manager.reply(manager.next("request"), {});
       EXPECT_EQ(client.next("reply").at("id").asUint(), request) << "the class left its publisher";
     }},
    {"a client that floods and never reads loses its own session only", nullptr, nullptr,
     [](Scene& scene) {
       (void)scene;
       LinkPeer manager("rm", "Test.RM");
       manager.publish({kClass});
       LinkPeer quiet("client", "quiet");
       ASSERT_TRUE(reachesTheClass(quiet));
       LinkPeer flood("client", "flood");
       // Counted in the loop header, so a request whose send throws is not included. Atomic
       // because the flooding thread writes it.
       std::atomic<int> sent{0};
       std::thread flooder([&] {
         try {
           for (int i = 0; i < 20000; ++i, ++sent)
             flood.sendRequest(kClass, "enumerate", Value(Map{}));
         } catch (const std::runtime_error&) {  // the daemon ended the session
         }
       });
       Value big(Map{});
       big["a"] = Value("handles");
       // 20,000 answers of 8 KiB come to about 160 MB, far more than a socket holds for a client
       // that does not read.
       big["pad"] = Value(std::string(8192, 'p'));
       int answered = 0;
       // Answers whatever is routed and stops after two seconds of silence, when the daemon has
       // nothing more to pass on from the flooder.
       while (std::optional<Value> routed = manager.connection().receive(std::chrono::seconds(2))) {
         if (quelt_link::messageType(*routed) != "request") continue;
         manager.reply(*routed, {big});
         ++answered;
       }
       flooder.join();
       EXPECT_LT(answered, 20000) << "every request of the flooder reached the manager";
       uint64_t id = quiet.sendRequest(kClass, "enumerate", Value(Map{}));
       manager.reply(manager.next("request"), {});
       EXPECT_EQ(quiet.next("reply").at("id").asUint(), id);
       // Reads away what was already on its way, since the end of the connection shows only behind
       // it. The last frame may have been cut off, hence the tolerated protocol error.
       size_t replies = 0;
       try {
         while (flood.connection().receive(std::chrono::seconds(2))) ++replies;
       } catch (const quelt_link::ProtocolError&) {
       }
       EXPECT_TRUE(flood.connection().closed()) << "the flooder keeps its session";
       EXPECT_LT(sent.load(), 20000);
       EXPECT_EQ(refusal(quiet.request("", "list_classes")), "");
     }},
    {"a flooding session gets a share of its manager, and its full socket holds up nobody", nullptr,
     nullptr,
     [](Scene& scene) {
       (void)scene;
       LinkPeer manager("rm", "Test.RM");
       manager.publish({kClass});
       LinkPeer quiet("client", "quiet");
       ASSERT_TRUE(reachesTheClass(quiet));
       LinkPeer flood("client", "flood");
       for (int i = 0; i < 200; ++i) flood.sendRequest(kClass, "enumerate", Value(Map{}));
       std::vector<Value> routed;
       // No answer is given while collecting, so 300 ms of silence mean that the daemon is holding
       // back the rest: 16 of the 200 are out and 184 wait.
       while (std::optional<Value> request =
                  manager.connection().receive(std::chrono::milliseconds(300)))
         routed.push_back(*request);
       EXPECT_EQ(routed.size(), 16u) << "one session's requests queue ahead of everyone's";
       // Uses another operation than the flood, so the next request can be told apart by its op.
       uint64_t id = quiet.sendRequest(kClass, "query_p", Value(Map{}));
       Value asked = manager.next("request");
       EXPECT_EQ(asked.at("op").asString(), "query_p") << "the quiet request waits behind";
       // Answers the flooder, which reads none, cannot take: its socket fills.
       Value big(Map{});
       big["a"] = Value("handles");
       big["pad"] = Value(std::string(64u << 10, 'p'));
       // Sixteen answers of 64 KiB make 1 MiB for a client that reads nothing. The quiet client's
       // answer follows on the same manager connection, so a daemon that blocked on the flooder
       // would not get to it.
       for (const Value& request : routed) manager.reply(request, {big});
       manager.reply(asked, {});
       Value reply = quiet.next("reply");
       EXPECT_EQ(reply.at("id").asUint(), id);
       // Checked right after the quiet answer and before the flooder is ended; the order shows
       // that the answer did not have to wait for that.
       EXPECT_FALSE(hungUp(flood.connection()))
           << "the quiet answer waited until the flooder lost its session";
       EXPECT_TRUE(waitFor([&] { return hungUp(flood.connection()); }))
           << "the flooder keeps its session";
       EXPECT_EQ(refusal(quiet.request("", "list_classes")), "");
     }},
    {"a reply over the frame limit answers the client with an error, the manager stays", nullptr,
     nullptr,
     [](Scene& scene) {
       (void)scene;
       LinkPeer manager("rm", "Test.RM");
       manager.publish({kClass});
       LinkPeer client("client", "big");
       ASSERT_TRUE(reachesTheClass(client));
       Value message = quelt_link::newMessage("request");
       // The daemon gives the manager an id of its own and puts the client's back into the reply.
       // With a large client id the reply grows by 8 bytes on the way.
       const uint64_t kLargeId = uint64_t{1} << 62;  // 8 bytes more than the manager's id
       message["id"] = Value(kLargeId);
       message["class"] = Value(kClass);
       message["op"] = Value("enumerate");
       message["args"] = Value(Map{});
       client.send(message);
       Value routed = manager.next("request");
       // A reply whose frame just fits as the manager sends it.
       auto replyOf = [&](size_t pad) {
         Value answer(Map{});
         answer["a"] = Value("handles");
         answer["pad"] = Value(std::string(pad, 'p'));
         Value reply = quelt_link::newMessage("reply");
         reply["id"] = routed.at("id");
         reply["answers"] = Value(Array{answer});
         reply["error"] = Value();
         return reply;
       };
       size_t pad = quelt_link::kMaxFramePayload - 200;
       // Corrects the first guess by the distance to the limit; the 4 is the frame header. If the
       // guess gives a payload 150 bytes short, 150 more characters bring it exactly to the limit,
       // so that the longer id takes the forwarded reply over it.
       pad += quelt_link::kMaxFramePayload - (quelt_link::encodeFrame(replyOf(pad)).size() - 4);
       manager.send(replyOf(pad));
       std::optional<Value> answered = client.connection().receive(std::chrono::seconds(10));
       ASSERT_TRUE(answered) << "the client waits for ever";
       EXPECT_EQ(answered->at("id").asUint(), kLargeId);
       EXPECT_NE(refusal(*answered).find("frame limit"), std::string::npos);
       // A manager dropped for the oversized reply would have taken its class along, and this
       // would fail.
       EXPECT_EQ(refusal(client.request(kClass, "definition")), "") << "the class was unpublished";
     }},
    {"a request that passes the frame limit once forwarded is answered at once", nullptr, nullptr,
     [](Scene& scene) {
       (void)scene;
       LinkPeer manager("rm", "Test.RM");
       manager.publish({kClass});
       LinkPeer client("client", "big");
       ASSERT_TRUE(reachesTheClass(client));
       // No arguments: the frame is exactly at the limit as the client sends
       // it, and the empty arguments the daemon forwards take it past.
       auto requestOf = [](size_t op_size) {
         Value message = quelt_link::newMessage("request");
         message["id"] = Value(7);
         message["class"] = Value(kClass);
         message["op"] = Value(std::string(op_size, 'o'));
         return message;
       };
       size_t op_size = quelt_link::kMaxFramePayload - 200;
       // The same correction as for the reply in the case before, here with the operation name as
       // the padding.
       op_size +=
           quelt_link::kMaxFramePayload - (quelt_link::encodeFrame(requestOf(op_size)).size() - 4);
       client.send(requestOf(op_size));
       std::optional<Value> answered = client.connection().receive(std::chrono::seconds(10));
       ASSERT_TRUE(answered) << "the client learns only by its time limit";
       EXPECT_EQ(answered->at("id").asUint(), 7u);
       EXPECT_NE(refusal(*answered).find("frame limit"), std::string::npos);
       EXPECT_FALSE(manager.connection().receive(std::chrono::milliseconds(200)))
           << "something reached the manager";
       // Neither side lost its session: the next ordinary request goes through on the same two
       // connections.
       uint64_t id = client.sendRequest(kClass, "enumerate", Value(Map{}));
       manager.reply(manager.next("request"), {});
       EXPECT_EQ(client.next("reply").at("id").asUint(), id);
     }},
    {"frames being received are capped in total", nullptr, nullptr,
     [](Scene& scene) {
       std::vector<std::unique_ptr<quelt_link::Connection>> held;
       std::string hello = helloFrame("client", "partial");
       // The explicit length is needed because the bytes include NULs. They announce 0x00ffff00,
       // or 16,776,960 bytes, of which 12 MiB follow, so the frame stays unfinished.
       std::string header("\x00\xff\xff\x00", 4);  // a frame of almost 16 MiB announced
       std::string part(12u << 20, 'x');
       constexpr int kConnections = 16;  // 16 x 12 MiB against a budget of 64 MiB
       for (int i = 0; i < kConnections; ++i) {
         held.push_back(quelt_link::Connection::connectLocal());
         std::string bytes = hello + header + part;
         ::send(held.back()->fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
       }
       EXPECT_TRUE(waitFor([&] {
         return scene.root.read(kTrace).find("frames being received") != std::string::npos;
       }));
       int refused = 0;
       // A session that survives delivers its welcome and then times out after half a second,
       // still open; one that was ended shows as closed, possibly after a protocol error.
       for (auto& connection : held) {
         try {
           while (connection->receive(std::chrono::milliseconds(500))) {
           }
         } catch (const quelt_link::ProtocolError&) {
         }
         if (connection->closed()) ++refused;
       }
       // Five parts of 12 MiB fit into 64 MiB, so about eleven of the sixteen should be turned
       // away; the check asks for at least ten.
       EXPECT_GE(refused, kConnections - 6) << "unfinished frames held beyond the budget";
       held.clear();
       expectStillServes();
     }},
    {"a client's request waits for its reply within a time limit and says so", nullptr, nullptr,
     [](Scene& scene) {
       (void)scene;
       LinkPeer manager("rm", "Test.RM");
       manager.publish({kClass});
       auto session = quelt_mc::Session::open(std::nullopt, "waiter");
       ASSERT_TRUE(waitFor(
           [&] { return session->request(kClass, "definition", Map{}).at("error").isNil(); }));
       // Set after the class is reachable, so the polling above runs under the normal limit.
       session->setReplyLimit(std::chrono::milliseconds(300));
       try {
         session->request(kClass, "enumerate", Map{});  // the manager never answers
         ADD_FAILURE() << "no time limit";
       } catch (const quelt_mc::SessionError& error) {
         EXPECT_EQ(error.code(), MC_ETIMEDOUT);
         EXPECT_NE(std::string(error.what()).find("did not answer enumerate"), std::string::npos);
       }
       Value late = manager.next("request");
       // Answers a request that the session has given up. The session must drop this reply and not
       // hand it to the next request, which the last exchange checks.
       manager.reply(late, {});
       session->setReplyLimit(quelt_mc::kReplyLimit);
       // request blocks this thread, so the manager's side needs another. This thread leaves
       // manager alone until the join.
       std::thread answer([&] { manager.reply(manager.next("request"), {}); });
       EXPECT_TRUE(session->request(kClass, "enumerate", Map{}).at("error").isNil());
       answer.join();
     }},
    {"status requests of types 2 and 9 need the read right", nullptr, nullptr,
     [](Scene& scene) {
       waitForTcp(scene.noxel.config());
       LinkPeer local("client", "local");
       Value args(Map{});
       args["type"] = Value(6);
       args["node_id"] = Value(uint64_t{7});
       args["status"] = Value(1);
       // Gives the daemon a status that it could pass on, so the silence checked at the end means
       // something.
       ASSERT_TRUE(local.request("", "inject_status", args).at("error").isNil());
       TcpPeer stranger(scene.noxel.config(), "client", "", "stranger", "root");
       ASSERT_TRUE(stranger.welcome);
       for (int type : {2, 9}) {
         // A "status" message carries no id and is not a request, so its refusal comes as an
         // "error" message and not as a reply.
         Value ask = quelt_link::newMessage("status");
         ask["type"] = Value(type);
         ask["flags"] = Value(0);
         ask["data"] = Value(quelt_link::Bytes{});
         stranger.connection->send(ask);
         std::optional<Value> answer = stranger.connection->receive(kelmo_test::kMessageLimit);
         ASSERT_TRUE(answer) << type;
         EXPECT_EQ(quelt_link::messageType(*answer), "error") << type;
         EXPECT_NE(errorText(answer->at("e")).find("read right"), std::string::npos) << type;
       }
       EXPECT_FALSE(stranger.connection->receive(std::chrono::milliseconds(200)))
           << "statuses reached an unauthenticated peer";
       // The refusals do not end the session, which also shows that the silence above was not a
       // closed connection.
       EXPECT_FALSE(stranger.connection->closed());
       expectStillServes();
     }},
    {"requests held for a slow manager are bounded in bytes", nullptr, nullptr,
     [](Scene& scene) {
       pid_t pid = scene.noxel.process().pid();
       size_t before = residentBytes(pid);
       {
         // The manager takes its requests but answers none.
         LinkPeer manager("rm", "Test.Slow");
         manager.publish({kClass});
         std::atomic<bool> draining{true};
         // Empties the manager's socket, so that what stops the client is the amount of unanswered
         // requests and not a manager that does not read.
         std::thread drain([&] {
           while (draining && !manager.connection().closed())
             manager.connection().receive(std::chrono::milliseconds(100));
         });
         LinkPeer client("client", "flood");
         ASSERT_TRUE(reachesTheClass(client));
         constexpr int kRequests = 200;  // 400 MiB, within the 256 a session may have waiting
         std::atomic<int> sent{0};
         std::thread flood([&] {
           Value args(Map{});
           args["blob"] = Value(quelt_link::Bytes{std::string(2u << 20, 'b')});
           for (int i = 0; i < kRequests; ++i) {
             Value message = quelt_link::newMessage("request");
             message["id"] = Value(uint64_t(1000 + i));
             message["class"] = Value(kClass);
             message["op"] = Value("enumerate");
             message["args"] = args;
             // Blocks once the daemon stops reading, which freezes sent; it gives false after the
             // shutdown below and so lets the thread end.
             if (!client.connection().send(message)) return;
             ++sent;
           }
         });
         (void)waitFor([&] { return sent == kRequests; }, std::chrono::seconds(4));
         // Lets the count and the daemon's memory settle. The wait before it is expected to run
         // out, so its result is ignored.
         std::this_thread::sleep_for(std::chrono::milliseconds(500));
         // The daemon stopped reading the session once it held its share.
         EXPECT_LT(sent, kRequests / 2);
#if !defined(__SANITIZE_ADDRESS__)
         // (The sanitizers keep freed memory in quarantine.)
         size_t grown = residentBytes(pid) - before;
         EXPECT_LT(grown, size_t{160} << 20) << sent << " requests sent";
#endif
         // The order matters: the shutdown frees a flood thread stuck in send, the join waits for
         // it, and only then may the drain stop.
         client.connection().shutdown();
         flood.join();
         draining = false;
         drain.join();
       }
       // The class is free for another manager once the daemon saw this one go.
       EXPECT_TRUE(waitFor([&] {
         return scene.root.read(kTrace).find("connection ended: rm Test.Slow") != std::string::npos;
       }));
       expectStillServes();
     }},
    {"hellos of a million nils over TCP cost no memory before the welcome", nullptr, nullptr,
     [](Scene& scene) {
       const quelt_cu::NodeConfig& config = scene.noxel.config();
       waitForTcp(config);
       pid_t pid = scene.noxel.process().pid();
       size_t before = residentBytes(pid);
       Value hello = quelt_link::newMessage("hello");
       hello["role"] = Value("client");
       hello["name"] = Value("nils");
       // A nil takes little room on the wire but much more as a decoded value, which is why the
       // array is long and its elements empty.
       hello["pad"] = Value(Array(1000000));
       std::string frame = quelt_link::encodeFrame(hello);
       std::vector<std::unique_ptr<quelt_link::Connection>> held;
       for (int i = 0; i < 8; ++i) {
         held.push_back(quelt_link::Connection::connectTcp(config.address, config.port,
                                                           std::chrono::seconds(5)));
         ::send(held.back()->fd(), frame.data(), frame.size(), MSG_NOSIGNAL);
       }
       std::this_thread::sleep_for(std::chrono::milliseconds(500));
       // Eight hellos hold 8,000,000 nils, so 64 MiB leaves about 8 bytes for each; keeping them
       // decoded would be expected to exceed that.
       EXPECT_LT(residentBytes(pid) - before, size_t{64} << 20) << "the hellos are held decoded";
       for (auto& connection : held) {
         std::optional<Value> answer;
         try {
           answer = connection->receive(std::chrono::seconds(5));
         } catch (const quelt_link::ProtocolError&) {
         }
         ASSERT_TRUE(answer) << "a hello of 1 MiB is served before the welcome";
         EXPECT_EQ(quelt_link::messageType(*answer), "error");
         // Before the welcome a far smaller frame limit applies than afterwards, and the error
         // names it.
         EXPECT_NE(errorText(answer->at("e")).find("exceeds the limit of 4096"), std::string::npos)
             << errorText(answer->at("e"));
       }
       TcpPeer stranger(config, "client", "", "stranger", "root");
       ASSERT_TRUE(stranger.welcome);
       EXPECT_EQ(quelt_link::messageType(*stranger.welcome), "welcome");
       expectStillServes();
     }},
    {"20,000 refused requests of one peer are traced with a count", nullptr, nullptr,
     [](Scene& scene) {
       // A trusted node that may only read: unauthenticated peers are
       // dropped long before (the next case).
       TempRoot other_node;
       std::string other_root = other_node.path();
       ASSERT_TRUE(trustNodeB(scene, other_root));
       // The returned manager is dropped at once. That does no harm here, since the requests below
       // are refused for want of a right, whether or not the class has a publisher.
       ASSERT_TRUE(publishUnderAcls(scene, "OTHER\n\t root@nodeB\t* r\n\t root@LOCALHOST\t* rw\n"));
       waitForTcp(scene.noxel.config());
       TcpPeer stranger(scene.noxel.config(), "client", other_root, "nodeB", "root", "127.0.0.77");
       ASSERT_TRUE(stranger.welcome);
       constexpr int kRefused = 20000, kBatch = 500;
       for (int sent = 0; sent < kRefused; sent += kBatch) {
         std::string frames;
         // Forty batches of 500. The replies of a batch are read before the next is sent, so
         // unread answers do not pile up.
         for (int i = 0; i < kBatch; ++i) frames += stranger.requestFrame(kClass, "set", setArgs());
         ASSERT_TRUE(stranger.connection->sendFrames(std::move(frames)));
         for (int i = 0; i < kBatch; ++i) {
           std::optional<Value> reply = stranger.connection->receive(kelmo_test::kMessageLimit);
           ASSERT_TRUE(reply);
           ASSERT_NE(refusal(*reply).find("write right"), std::string::npos);
         }
       }
       // Another refusal ends the run of the same one.
       EXPECT_NE(refusal(stranger.request(kClass, "define")).find("write right"),
                 std::string::npos);
       std::string text = scene.root.read(kTrace);
       EXPECT_NE(text.find("listening on"), std::string::npos) << "earlier records were flushed";
       size_t lines = 0;
       for (size_t at = text.find("refused: no write right"); at != std::string::npos;
            at = text.find("refused: no write right", at + 1))
         ++lines;
       // The repeat count is traced at powers of two: 1 to 16,384 makes 15 lines for 19,999
       // repeats. With the first refusal, the final count and the last define that stays well
       // under 40.
       EXPECT_LT(lines, 40u);
       // The first of the 20,000 is traced in full and the other 19,999 are counted.
       EXPECT_NE(text.find("refused: no write right (repeated 19999 times)"), std::string::npos);
       expectStillServes();
     }},
    {"an unauthenticated peer whose requests are all refused is dropped, its count traced", nullptr,
     nullptr,
     [](Scene& scene) {
       waitForTcp(scene.noxel.config());
       TcpPeer stranger(scene.noxel.config(), "client", "", "stranger", "root");
       ASSERT_TRUE(stranger.welcome);
       auto refuseInARow = [&](int count) {
         for (int i = 0; i < count; ++i)
           ASSERT_NE(refusal(stranger.request(kClass, "set", setArgs())).find("write right"),
                     std::string::npos);
       };
       // A served request (dropping a registration is never refused) ends
       // the run: the peer stays.
       refuseInARow(63);
       // This peer holds no registration, so the request may well fail, but not for want of a
       // right, and that is enough to end the run.
       Value unregister(Map{});
       unregister["reg"] = Value(1);
       EXPECT_EQ(refusal(stranger.request("", "unreg_event", unregister)).find("right"),
                 std::string::npos);
       // Had the run not been broken, the 64th refusal would have fallen at the start of this loop
       // and ended the session.
       refuseInARow(63);
       // The 64th refusal in a row drops it, with a word and the count.
       stranger.sendRequest(kClass, "set", setArgs());
       std::optional<Value> reply = stranger.connection->receive(kelmo_test::kMessageLimit);
       ASSERT_TRUE(reply);
       EXPECT_NE(refusal(*reply).find("write right"), std::string::npos);
       // The order is fixed: the reply to the last request, then the error that explains the drop,
       // then the end of the connection.
       std::optional<Value> dropped = stranger.connection->receive(kelmo_test::kMessageLimit);
       ASSERT_TRUE(dropped);
       ASSERT_EQ(quelt_link::messageType(*dropped), "error");
       EXPECT_NE(errorText(dropped->at("e")).find("its last 64 requests were all refused"),
                 std::string::npos);
       EXPECT_FALSE(stranger.connection->receive(kelmo_test::kMessageLimit));
       const std::string text = scene.root.read(kTrace);
       // 127 identical refusals: the first, then 126 counted, the count
       // not a power of two, so traced by the drop.
       const size_t count = text.find("refused: no write right (repeated 126 times)");
       const size_t drop = text.find("dropped: its last 64 requests were all refused");
       EXPECT_NE(count, std::string::npos) << text;
       ASSERT_NE(drop, std::string::npos) << text;
       EXPECT_LT(count, drop) << "the count comes before the drop";
       expectStillServes();
     }},
    {"an UNAUTHENT entry granting rw lets unauthenticated peers invoke class actions only", nullptr,
     nullptr,
     [](Scene& scene) {
       // The class stanza has an entry for UNAUTHENT alone and OTHER one for local root alone, so
       // what the stranger may do comes from the C entry.
       std::unique_ptr<LinkPeer> served =
           publishUnderAcls(scene, std::string("OTHER\n\t root@LOCALHOST\t* rw\n") + kClass +
                                       "\n\t UNAUTHENT\tC rw\n");
       ASSERT_TRUE(served);
       LinkPeer& manager = *served;
       waitForTcp(scene.noxel.config());
       TcpPeer stranger(scene.noxel.config(), "client", "", "stranger", "root");
       ASSERT_TRUE(stranger.welcome);
       struct Ask {
         const char* op;
         Value args;
       } refused[] = {
           {"define", Value(Map{})},
           {"set", setArgs()},
           {"refresh", Value(Map{})},
       };
       // These stay refused although the entry says rw, which is the point of the case: the grant
       // does not extend to writing resources.
       for (const Ask& ask : refused)
         EXPECT_NE(refusal(stranger.request(kClass, ask.op, ask.args)).find("write right"),
                   std::string::npos)
             << ask.op;
       Value action(Map{});
       // Without a handle the action addresses the class and not one of its resources.
       action["handle"] = Value();
       action["name"] = Value("admit");
       action["input"] = Value();
       uint64_t id = stranger.sendRequest(kClass, "action", action);
       Value reached = manager.next("request");
       EXPECT_EQ(reached.at("op").asString(), "action");
       manager.reply(reached, {});
       std::optional<Value> reply = stranger.connection->receive(kelmo_test::kMessageLimit);
       ASSERT_TRUE(reply);
       EXPECT_EQ(reply->at("id").asUint(), id);
       EXPECT_EQ(refusal(*reply), "");
     }},
    {"a thread the system refuses costs one connection, never the daemon", nullptr, nullptr,
     [](Scene& scene) {
#if defined(__SANITIZE_ADDRESS__)
       // The sanitizers' runtime reserves far more address space than any
       // limit that still lets the daemon run.
       GTEST_SKIP() << "address-space limit: not under the sanitizers";
#endif
       pid_t pid = scene.noxel.process().pid();
       // Room for the heap to grow a little, not for many thread stacks.
       ScopedLimit limit(pid, RLIMIT_AS, virtualBytes(pid) + (24u << 20));
       std::vector<std::unique_ptr<LinkPeer>> held;
       // More sessions than the address space has room for. Those the daemon cannot serve make the
       // LinkPeer constructor throw; that is expected and ignored.
       for (int i = 0; i < 12; ++i) {
         try {
           held.push_back(std::make_unique<LinkPeer>("client", "many"));
         } catch (const std::exception&) {
         }
       }
       EXPECT_TRUE(waitFor([&] {
         return scene.root.read(kTrace).find("no thread to serve it") != std::string::npos;
       })) << held.size()
           << " connections served";
       EXPECT_TRUE(scene.noxel.running()) << "the daemon ended";
       // The sessions end and the limit goes back up before the final check, which needs threads
       // for its own two connections.
       held.clear();
       limit.reset();
       expectStillServes();
     }},
    {"a trusted node whose key lookup times out is told so, not served as UNAUTHENT", nullptr,
     nullptr,
     [](Scene& scene) {
       TempRoot other_node;
       std::string other_root = other_node.path();
       ASSERT_TRUE(trustNodeB(scene, other_root));
       waitForTcp(scene.noxel.config());
       {
         // Another process holds the store while it is being changed.
         quelt_cu::UniqueFd lock(
             ::open(scene.root.at("/var/qz/sec/trusted_hosts.lock").c_str(), O_RDWR | O_CLOEXEC));
         ASSERT_TRUE(lock.valid());
         // Taken on a descriptor of this process, so the daemon's attempt to lock the same file
         // conflicts with it. Closing the descriptor at the end of the block releases it.
         ASSERT_EQ(flock(lock.get(), LOCK_EX), 0);
         // The daemon waits 5 s for the store before it gives up.
         TcpPeer waiting(scene.noxel.config(), "client", other_root, "nodeB", "root", "127.0.0.77",
                         std::chrono::seconds(15));
         // The peer was given 15 s for its welcome, longer than the daemon's 5 s wait; otherwise
         // the test would give up before the daemon did.
         ASSERT_TRUE(waiting.welcome);
         EXPECT_EQ(quelt_link::messageType(*waiting.welcome), "error");
         EXPECT_NE(errorText(waiting.welcome->at("e")).find("key lookup timed out"),
                   std::string::npos)
             << errorText(waiting.welcome->at("e"));
       }
       // The same proof succeeds once the store is free, so the timeout left no lasting mark on
       // the node.
       TcpPeer trusted(scene.noxel.config(), "client", other_root, "nodeB", "root", "127.0.0.77");
       ASSERT_TRUE(trusted.welcome);
       EXPECT_EQ(quelt_link::messageType(*trusted.welcome), "welcome");
       EXPECT_EQ(refusal(trusted.request("", "list_classes")).find("UNAUTHENT"), std::string::npos);
     }},
    {"unauthenticated sessions get a small share of the TCP seats; a trusted node keeps one",
     nullptr, nullptr,
     [](Scene& scene) {
       TempRoot other_node;
       std::string other_root = other_node.path();
       ASSERT_TRUE(trustNodeB(scene, other_root));
       waitForTcp(scene.noxel.config());
       // Keeps the peers, refused ones included, so that the seats stay taken until the clear
       // further down.
       std::vector<std::unique_ptr<TcpPeer>> held;
       for (const char* source : {"127.0.0.81", "127.0.0.82", "127.0.0.83", "127.0.0.84"}) {
         size_t welcomed = 0, refused = 0;
         // Of 24 attempts from one address, 16 get a seat and 8 are told why not. The four
         // addresses together then hold 64 unauthenticated sessions.
         for (int i = 0; i < 24; ++i) {
           held.push_back(std::make_unique<TcpPeer>(scene.noxel.config(), "client", "", "stranger",
                                                    "root", source));
           const std::optional<Value>& answer = held.back()->welcome;
           ASSERT_TRUE(answer);
           if (quelt_link::messageType(*answer) == "welcome")
             ++welcomed;
           else if (errorText(answer->at("e")).find("too many unauthenticated") !=
                    std::string::npos)
             ++refused;
         }
         EXPECT_EQ(welcomed, 16u) << source;
         EXPECT_EQ(refused, 8u) << source;
       }
       // Connects while those 64 are still held, so its welcome shows that they have not used up
       // the places for authenticated nodes.
       TcpPeer trusted(scene.noxel.config(), "client", other_root, "nodeB", "root", "127.0.0.77");
       ASSERT_TRUE(trusted.welcome);
       EXPECT_EQ(quelt_link::messageType(*trusted.welcome), "welcome");
       EXPECT_EQ(refusal(trusted.request("", "list_classes")).find("UNAUTHENT"), std::string::npos);
       // Seats come back as sessions end.
       held.clear();
       // The daemon notices the closed sessions some time later, hence the polling. A probe that
       // is refused goes out of scope and takes no seat from the next.
       EXPECT_TRUE(waitFor([&] {
         TcpPeer again(scene.noxel.config(), "client", "", "stranger", "root", "127.0.0.81");
         return again.welcome && quelt_link::messageType(*again.welcome) == "welcome";
       }));
     }},
};

class HostilePeerTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostilePeerTest, IsRefusedAndTheDaemonServesOn) {
  const HostileCase& c = GetParam();
  TempRoot root;
  // Set before the daemon starts, because a process receives its environment at that moment.
  if (c.time_scale) setenv("QUELT_TIME_SCALE", c.time_scale, 1);
  // The root exists by now but the daemon does not, which is the only time when files can be put
  // in place for its start.
  if (c.before_start) c.before_start(root);
  {
    NoxelProcess noxel(root);
    // Removed once the daemon has its copy, so that the time scale does not reach what the case
    // itself starts.
    if (c.time_scale) unsetenv("QUELT_TIME_SCALE");
    Scene scene{root, noxel};
    // Helpers throw when a message does not come. Caught here, that becomes a failure with the
    // daemon's error output and the last 2000 characters of its trace, which are gone once the
    // root is removed.
    try {
      c.act(scene);
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what() << "\nqznoxeld: " << noxel.process().standardError()
                    << "\ntrace tail: "
                    << root.read(kTrace).substr(
                           root.read(kTrace).size() > 2000 ? root.read(kTrace).size() - 2000 : 0);
    }
    // Checked inside the block, while noxel still exists; its end is not part of the case. This
    // applies to each row, including those without a check of their own.
    EXPECT_TRUE(noxel.running()) << noxel.process().standardError();
  }
  unsetenv("QUELT_TIME_SCALE");
}

std::string caseName(const ::testing::TestParamInfo<HostileCase>& info) {
  std::string name;
  // Test names may hold letters, digits and underscores, so other characters are replaced and the
  // text is cut at 60. The index in front keeps names apart that would be equal after the cut; the
  // first row becomes 0_a_hello_name_of_nearly_16_MiB and so on.
  for (const char* c = info.param.name; *c && name.size() < 60; ++c)
    name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return std::to_string(info.index) + "_" + name;
}

INSTANTIATE_TEST_SUITE_P(Cases, HostilePeerTest, ::testing::ValuesIn(kCases), caseName);

}  // namespace
