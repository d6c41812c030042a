// Two nodes on this machine (127.0.0.2 and 127.0.0.3, each with its own root
// and qznoxeld), the scripted resource manager on node B, and qzrsrc on node
// A reaching node B by the name its hosts file gives.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_nodes.h"

namespace {

using kelmo_e2e::classNames;
using kelmo_e2e::json;
using kelmo_e2e::Node;
using kelmo_e2e::ScriptedManager;
using kelmo_test::ProgramOutcome;
using namespace std::chrono_literals;

constexpr const char* kClass = "Vorda.ManagementServer";
constexpr const char* kFirstServer = "Name == \"ms1\"";

json managementServerFixture() {
  return json::parse(R"({
    "rm_name": "Test.Scripted",
    "classes": [{
      "name": "Vorda.ManagementServer",
      "persistent": [["Name", "string"], ["Hostname", "string"], ["NodeNameList", "string_array"]],
      "dynamic": [["OpState", "int32"]],
      "actions": [{"name": "SyncData", "answer": [["int32", 1], ["string", "synced"]]}],
      "class_actions": [{"name": "Echo", "echo": true},
                        {"name": "GetKey", "error": {"id": 267, "text": "no key for this node"}}],
      "resources": [{"Name": "ms1", "Hostname": "h1", "NodeNameList": ["n1", "n2"], "OpState": 1}]
    }]
  })");
}

// Whether some line of a trace holds every one of the parts.
bool traceHasLine(const std::string& trace, const std::vector<std::string>& parts) {
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    bool all = true;
    for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
    if (all) return true;
  }
  return false;
}

class TwoNodesTest : public ::testing::Test {
 protected:
  TwoNodesTest() {
    node_a_.root().write("/etc/hosts",
                         "# the other node of the test\n127.0.0.3 nodeB nodeB.test\n");
    node_b_.trust(node_a_);
    // A's clients know B's daemon by its key.
    node_a_.trustKeyOf(node_b_);
  }

  // qzrsrc on node A against node B's daemon.
  ProgramOutcome remote(std::vector<std::string> args) {
    args.insert(args.begin(), {"--host", "nodeB"});
    return node_a_.qzrsrc(args);
  }
  json remoteJson(std::vector<std::string> args) {
    args.insert(args.begin(), {"--host", "nodeB"});
    return node_a_.qzrsrcJson(args);
  }

  // Starts `qzrsrc watch` on node A for the first server's host name turning
  // "h9", ending after `events` events, and waits until the registration has
  // reached the manager, which its detailed trace shows.
  std::unique_ptr<kelmo_test::ChildProcess> startWatcher(int events = 1) {
    EXPECT_TRUE(manager_.traceInDetail());
    auto watcher = std::make_unique<kelmo_test::ChildProcess>(
        QZRSRC_PATH,
        std::vector<std::string>{"--host", "nodeB", "--json", "watch", kClass, "Hostname == \"h9\"",
                                 "-a", "Hostname", "--count", std::to_string(events)},
        std::map<std::string, std::string>{{"QUELT_ROOT", node_a_.root().path()}},
        node_a_.outputPrefix("watch"));
    EXPECT_TRUE(kelmo_test::waitFor([&] {
      return traceHasLine(manager_.trace(), {"event registration", kClass, "Hostname == \"h9\""});
    })) << watcher->standardError();
    return watcher;
  }
  void setFirstHostname(const std::string& name) {
    ProgramOutcome set = remote({"set", kClass, "-s", kFirstServer, "Hostname=" + name});
    EXPECT_EQ(set.exit, 0) << set.err;
  }
  // The last event a watcher printed before it ended.
  json eventOf(kelmo_test::ChildProcess& watcher) {
    EXPECT_EQ(watcher.wait(10s), 0) << watcher.standardError();
    std::string out = watcher.standardOutput();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return json::parse(out.substr(out.find_last_of('\n') + 1));
  }

  uint16_t port_ = kelmo_e2e::freePortOn({"127.0.0.2", "127.0.0.3"});
  Node node_a_{"nodeA", 0xA0A0, "127.0.0.2", port_};
  Node node_b_{"nodeB", 0xB0B0, "127.0.0.3", port_};
  ScriptedManager manager_{node_b_, managementServerFixture()};
};

TEST_F(TwoNodesTest, ClientOnOneNodeEnumeratesQueriesDefinesAndInvokesOnTheOther) {
  // The class is published on node B only.
  EXPECT_EQ(classNames(node_a_.qzrsrcJson({"list-classes"})), std::vector<std::string>{});
  EXPECT_EQ(remoteJson({"list-classes"}),
            json::parse(R"([{"class": "Vorda.ManagementServer", "rm": "Test.Scripted"}])"));

  json listed = remoteJson({"list", kClass});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["Name"], "ms1");
  const std::string handle = listed[0]["handle"].get<std::string>();
  EXPECT_NE(handle.find("0x000000000000B0B0"), std::string::npos) << "not node B's: " << handle;

  json shown = remoteJson({"show", kClass, "-s", kFirstServer});
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["handle"], handle);
  EXPECT_EQ(shown[0]["persistent"],
            json::parse(R"({"Name": "ms1", "Hostname": "h1", "NodeNameList": ["n1", "n2"]})"));
  EXPECT_EQ(shown[0]["dynamic"], json::parse(R"({"OpState": 1})"));

  json defined = remoteJson({"define", kClass, "Name=ms2", "Hostname=h2", "NodeNameList=n3"});
  json found = remoteJson({"show", kClass, "-s", "Name == \"ms2\"", "Hostname"});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["handle"], defined["handle"]);
  EXPECT_EQ(found[0]["persistent"], json::parse(R"({"Hostname": "h2"})"));
  EXPECT_EQ(remoteJson({"list", kClass}).size(), 2u);

  json synced = remoteJson({"action", kClass, "SyncData", "-s", kFirstServer, "str:now"});
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0]["output"], json::parse(R"([[{"type": "i32", "value": 1},
                                                  {"type": "str", "value": "synced"}]])"));
  json echoed = remoteJson({"action", kClass, "Echo", "u32:7", "str:hello"});
  EXPECT_EQ(echoed["output"], json::parse(R"([[{"type": "u32", "value": 7},
                                               {"type": "str", "value": "hello"}]])"));
  ProgramOutcome refused = remote({"action", kClass, "GetKey"});
  EXPECT_EQ(refused.exit, 1);
  EXPECT_NE(refused.err.find("no key for this node"), std::string::npos) << refused.err;

  // What the manager on node B was asked, besides enumerations.
  std::vector<json> asked;
  for (const json& entry : manager_.requests())
    if (entry["op"] != "enumerate") asked.push_back(entry);
  const std::vector<json> expected = {
      {{"op", "define"},
       {"class", kClass},
       {"attrs", {{"Name", "ms2"}, {"Hostname", "h2"}, {"NodeNameList", {"n3"}}}}},
      {{"op", "action"},
       {"class", kClass},
       {"handle", handle},
       {"name", "SyncData"},
       {"input", json::parse(R"([["string", "now"]])")}},
      {{"op", "class_action"},
       {"class", kClass},
       {"name", "Echo"},
       {"input", json::parse(R"([["uint32", 7], ["string", "hello"]])")}},
      {{"op", "class_action"}, {"class", kClass}, {"name", "GetKey"}, {"input", json::array()}},
  };
  EXPECT_EQ(asked, expected);
}

TEST_F(TwoNodesTest, EventsOfTheOtherNodeReachAWatcher) {
  auto watcher = startWatcher();
  setFirstHostname("h9");
  json event = eventOf(*watcher);
  EXPECT_EQ(event["class"], kClass);
  EXPECT_EQ(event["node"], "nodeB");
  EXPECT_EQ(event["handle"], remoteJson({"list", kClass, "-s", kFirstServer})[0]["handle"]);
  EXPECT_EQ(event["attrs"], json::parse(R"({"Hostname": "h9"})"));
  EXPECT_EQ(event["errnum"], 0);
}

TEST_F(TwoNodesTest, KilledManagerIsMissedByClientsAndServesAgainAfterItsRestart) {
  // A registration still unanswered when its manager dies is answered as
  // disconnected, so the watcher first shows one event: by then the client
  // holds the answer to its registration. One change to "h9" per round keeps
  // it at one event before the kill.
  auto watcher = startWatcher(2);
  ASSERT_TRUE(kelmo_test::waitFor([&] {
    setFirstHostname("h9");
    setFirstHostname("h1");
    return !watcher->standardOutput().empty();
  })) << watcher->standardError();
  manager_.kill();
  ASSERT_TRUE(kelmo_test::waitFor([&] {
    return traceHasLine(node_b_.trace("qznoxeld"),
                        {"connection ended: rm Test.Scripted", ", 1 classes unpublished"});
  }));

  EXPECT_EQ(classNames(remoteJson({"list-classes"})), std::vector<std::string>{});
  const std::vector<std::vector<std::string>> requests = {
      {"list", kClass}, {"show", kClass}, {"action", kClass, "Echo"}};
  for (const auto& args : requests) {
    SCOPED_TRACE(args[0]);
    ProgramOutcome failed = remote(args);
    EXPECT_EQ(failed.exit, 1);
    EXPECT_NE(failed.err.find(kClass), std::string::npos) << failed.err;
  }

  manager_.start();
  json shown = remoteJson({"show", kClass, "-s", kFirstServer, "Hostname"});
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["persistent"], json::parse(R"({"Hostname": "h1"})"));

  // The watcher's registration was handed to the new manager. It may arrive
  // after the first change, so the host name goes back and forth until the
  // event comes.
  ASSERT_TRUE(kelmo_test::waitFor(
      [&] {
        setFirstHostname("h1");
        setFirstHostname("h9");
        return watcher->wait(100ms).has_value();
      },
      20s));
  EXPECT_EQ(eventOf(*watcher)["attrs"], json::parse(R"({"Hostname": "h9"})"));
}

TEST_F(TwoNodesTest, DaemonRestartIsSeenByTheManagerAsDisconnectedThenConnected) {
  ASSERT_TRUE(manager_.traceInDetail());
  node_b_.noxel().kill();

  // Meanwhile a session to node B fails at once instead of hanging.
  const auto asked = std::chrono::steady_clock::now();
  ProgramOutcome unreachable = remote({"list-classes"});
  EXPECT_EQ(unreachable.exit, 1);
  EXPECT_NE(unreachable.err.find("127.0.0.3"), std::string::npos) << unreachable.err;
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);

  ASSERT_TRUE(kelmo_test::waitFor([&] {
    return manager_.trace().find("disconnected from the Noxel daemon") != std::string::npos;
  }));
  node_b_.startNoxel();
  ASSERT_TRUE(kelmo_test::waitFor([&] { return manager_.routed(); }, 20s));
  const std::string trace = manager_.trace();
  const size_t lost = trace.find("disconnected from the Noxel daemon");
  EXPECT_NE(trace.find("connected to the Noxel daemon", lost), std::string::npos) << trace;

  EXPECT_EQ(remoteJson({"list", kClass}).size(), 1u);
}

}  // namespace
