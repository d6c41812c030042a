// qznoxeld as a real process against peers that try to harm it or its
// other users: each case of the table starts a daemon of its own under a
// fresh root, does its harm, and checks that the daemon refused it with a
// clear answer and a bounded trace, kept its files safe, and still serves.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "quelt/noxel/noxel_fixture.h"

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
constexpr const char* kTrace = "/var/qz/log/trace/qznoxeld.trace";

mode_t modeOf(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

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
  if (::send(raw->fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(bytes.size()))
    return std::nullopt;
  return raw->receive(kelmo_test::kMessageLimit);
}

// A manager serving kClass and a client that reaches it: the daemon still
// routes, whatever a case did before.
void expectStillServes() {
  LinkPeer manager("rm", "Test.RM");
  manager.publish({kClass});
  LinkPeer client("client", "test");
  ASSERT_TRUE(waitFor([&] { return client.request(kClass, "definition").at("error").isNil(); }));
  uint64_t id = client.sendRequest(kClass, "enumerate", Value(Map{}));
  manager.reply(manager.next("request"), {});
  EXPECT_EQ(client.next("reply").at("id").asUint(), id);
}

size_t openDescriptors(pid_t pid) {
  size_t count = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// User and system CPU time of a process, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stol(field);
    if (i == 15) system = std::stol(field);
  }
  return user + system;
}

struct Scene {
  TempRoot& root;
  NoxelProcess& noxel;
};

struct HostileCase {
  const char* name;
  // Environment of the daemon beyond the root (for the stand-in clock).
  const char* time_scale;
  std::function<void(TempRoot&)> before_start;
  std::function<void(Scene&)> act;
};

const HostileCase kCases[] = {
    {"a hello name of nearly 16 MiB is refused in one short trace line", nullptr, nullptr,
     [](Scene& scene) {
       size_t before = scene.root.read(kTrace).size();
       std::string name(quelt_link::kMaxFramePayload - 64, 'n');
       for (int i = 0; i < 10; ++i) {
         std::optional<Value> answer = sendRaw(helloFrame("client", name));
         ASSERT_TRUE(answer);
         EXPECT_EQ(quelt_link::messageType(*answer), "error");
         EXPECT_NE(errorText(answer->at("e")).find("not a plain name"), std::string::npos);
       }
       EXPECT_LT(scene.root.read(kTrace).size() - before, 10u * 1024);
     }},
    {"a manager name that is a path is refused and writes nothing outside the root", nullptr,
     nullptr,
     [](Scene& scene) {
       for (const char* name : {"../../escaped", "a/b", "..", ""}) {
         std::optional<Value> answer = sendRaw(helloFrame("rm", name));
         ASSERT_TRUE(answer) << name;
         EXPECT_EQ(quelt_link::messageType(*answer), "error") << name;
       }
       std::filesystem::path outside = std::filesystem::path(scene.root.path()).parent_path();
       EXPECT_FALSE(std::filesystem::exists(outside / "escaped.trace"));
       EXPECT_FALSE(std::filesystem::exists(scene.root.at("/var/qz/escaped.trace")));
     }},
    {"a file-size limit loses trace records, never the daemon", nullptr, nullptr,
     [](Scene& scene) {
       pid_t pid = scene.noxel.process().pid();
       rlimit limit{};
       ASSERT_EQ(prlimit(pid, RLIMIT_FSIZE, nullptr, &limit), 0);
       limit.rlim_cur = scene.root.read(kTrace).size() + 600;
       ASSERT_EQ(prlimit(pid, RLIMIT_FSIZE, &limit, nullptr), 0);
       for (int i = 0; i < 40; ++i) sendRaw(helloFrame("nobody", "x"));
       EXPECT_TRUE(scene.noxel.running());
       EXPECT_LE(scene.root.read(kTrace).size(), limit.rlim_cur);
       std::string text = scene.root.read(kTrace);
       EXPECT_EQ(text.back(), '\n') << "a record was cut short";
     }},
    {"stale node-table temporaries go at start; state files are the daemon's alone", nullptr,
     [](TempRoot& root) {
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
       pid_t pid = scene.noxel.process().pid();
       rlimit original{};
       ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0);
       rlimit limit = original;
       limit.rlim_cur = openDescriptors(pid) + 4;
       ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
       std::vector<std::unique_ptr<quelt_link::Connection>> held;
       for (int i = 0; i < 30; ++i) held.push_back(quelt_link::Connection::connectLocal());
       long ticks = cpuTicks(pid);
       std::this_thread::sleep_for(std::chrono::seconds(1));
       EXPECT_LT(cpuTicks(pid) - ticks, sysconf(_SC_CLK_TCK) / 4) << "the accept loop spins";
       std::string text = scene.root.read(kTrace);
       size_t first = text.find("accept failed");
       ASSERT_NE(first, std::string::npos);
       EXPECT_EQ(text.find("accept failed", first + 1), std::string::npos) << text;
       held.clear();
       ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &original, nullptr), 0);
       expectStillServes();
     }},
    {"silent and idle sessions are closed; one holding a registration stays", "0.002", nullptr,
     [](Scene& scene) {
       (void)scene;
       auto silent = quelt_link::Connection::connectLocal();
       EXPECT_FALSE(silent->receive(std::chrono::seconds(5)));
       EXPECT_TRUE(silent->closed()) << "a connection without a hello stays open";

       LinkPeer manager("rm", "Test.RM");
       manager.publish({kClass});
       LinkPeer watcher("client", "watcher");
       ASSERT_TRUE(
           waitFor([&] { return watcher.request(kClass, "definition").at("error").isNil(); }));
       Value args(Map{});
       args["expr"] = Value("x > 1");
       uint64_t id = watcher.sendRequest(kClass, "reg_event", args);
       Value registration = manager.next("register");
       manager.reply(registration, {});
       EXPECT_EQ(watcher.next("reply").at("id").asUint(), id);

       LinkPeer idle("client", "idle");
       // The idle limit is 600 s of the daemon's clock, 1.2 s here.
       EXPECT_FALSE(idle.connection().receive(std::chrono::seconds(5)));
       EXPECT_TRUE(idle.connection().closed()) << "an idle session stays open";
       EXPECT_TRUE(watcher.request("", "list_classes").at("error").isNil());
     }},
    {"event registrations of one session are capped", nullptr, nullptr,
     [](Scene& scene) {
       (void)scene;
       LinkPeer manager("rm", "Test.RM");
       manager.publish({kClass});
       LinkPeer client("client", "many");
       ASSERT_TRUE(
           waitFor([&] { return client.request(kClass, "definition").at("error").isNil(); }));
       Value args(Map{});
       args["expr"] = Value("x > 1");
       constexpr int kAllowed = 1024;
       for (int i = 0; i < kAllowed; ++i) {
         client.sendRequest(kClass, "reg_event", args);
         manager.reply(manager.next("register"), {});
         ASSERT_TRUE(client.next("reply").at("error").isNil()) << i;
       }
       Value refused = client.request(kClass, "reg_event", args);
       ASSERT_FALSE(refused.at("error").isNil());
       EXPECT_NE(errorText(refused.at("error")).find("at most 1024 event registrations"),
                 std::string::npos);
     }},
    {"sessions from one address are capped, others still connect", nullptr, nullptr,
     [](Scene& scene) {
       const quelt_cu::NodeConfig& config = scene.noxel.config();
       std::vector<std::unique_ptr<quelt_link::Connection>> held;
       for (int i = 0; i < 256; ++i)
         held.push_back(quelt_link::Connection::connectTcp(config.address, config.port,
                                                           std::chrono::seconds(5)));
       auto over =
           quelt_link::Connection::connectTcp(config.address, config.port, std::chrono::seconds(5));
       EXPECT_FALSE(over->receive(std::chrono::seconds(5)));
       EXPECT_TRUE(over->closed()) << "the 257th session of one address was served";
       EXPECT_NE(scene.root.read(kTrace).find("connections of"), std::string::npos);
       expectStillServes();  // local peers are counted apart
     }},
};

class HostilePeerTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostilePeerTest, IsRefusedAndTheDaemonServesOn) {
  const HostileCase& c = GetParam();
  TempRoot root;
  if (c.time_scale) setenv("QUELT_TIME_SCALE", c.time_scale, 1);
  if (c.before_start) c.before_start(root);
  {
    NoxelProcess noxel(root);
    if (c.time_scale) unsetenv("QUELT_TIME_SCALE");
    Scene scene{root, noxel};
    c.act(scene);
    EXPECT_TRUE(noxel.running()) << noxel.process().standardError();
  }
  unsetenv("QUELT_TIME_SCALE");
}

std::string caseName(const ::testing::TestParamInfo<HostileCase>& info) {
  std::string name;
  for (const char* c = info.param.name; *c && name.size() < 60; ++c)
    name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return std::to_string(info.index) + "_" + name;
}

INSTANTIATE_TEST_SUITE_P(Cases, HostilePeerTest, ::testing::ValuesIn(kCases), caseName);

}  // namespace
