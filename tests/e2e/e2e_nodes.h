// Test helpers for several nodes on this machine. A node is a state root of
// its own with a node configuration at its own loopback address, and a real
// qznoxeld on it; programs started "on a node" run with that root. The
// scripted resource manager runs on a node as a process too.
#ifndef KELMO_TESTS_E2E_E2E_NODES_H
#define KELMO_TESTS_E2E_E2E_NODES_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "quelt/cu/unique_fd.h"
#include "quelt/noxel/noxel_fixture.h"
#include "quelt/sec/host_proof.h"
#include "quelt/sec/sec.h"
#include "support/program_run.h"

namespace kelmo_e2e {

using nlohmann::json;
using namespace std::chrono_literals;

// Points QUELT_ROOT at one node's root for a scope, so that what this process
// does itself (waiting for a daemon's socket, the node-table calls) acts on
// that node. The root each TempRoot set is back afterwards.
class RootScope {
 public:
  explicit RootScope(const kelmo_test::TempRoot& root) {
    if (const char* old = getenv("QUELT_ROOT")) old_ = old;
    setenv("QUELT_ROOT", root.path().c_str(), 1);
  }
  ~RootScope() {
    if (old_)
      setenv("QUELT_ROOT", old_->c_str(), 1);
    else
      unsetenv("QUELT_ROOT");
  }
  RootScope(const RootScope&) = delete;
  RootScope& operator=(const RootScope&) = delete;

 private:
  std::optional<std::string> old_;
};

using kelmo_test::freePortOn;

// One node of the test: root, configuration and a running qznoxeld.
class Node {
 public:
  Node(const std::string& name, uint64_t node_id, const std::string& address, uint16_t port) {
    quelt_cu::NodeConfig config;
    config.node_name = name;
    config.node_id = node_id;
    config.address = address;
    config.port = port;
    RootScope scope(root_);
    noxel_ = std::make_unique<kelmo_test::NoxelProcess>(root_, config);
  }

  const kelmo_test::TempRoot& root() const { return root_; }
  const quelt_cu::NodeConfig& config() const { return noxel_->config(); }
  kelmo_test::NoxelProcess& noxel() { return *noxel_; }
  // Starts qznoxeld again after it was killed or stopped.
  void startNoxel() {
    RootScope scope(root_);
    noxel_->start();
  }
  // What an administrator does so that this node serves root of the other
  // node: trusts the other node's host key under its node name (which this
  // node's hosts file gives the other's address), gives root there read and
  // write access to every class, and has qznoxeld reread its access file.
  void trust(const Node& other) {
    std::string token = other.hostToken();
    sec_buffer_desc view = viewOf(token);
    trustHost(other.config().node_name, other.config().address, view);
  }
  // Only the first part: this node trusts the other's host key under its
  // name, so that its clients can tell the other's daemon from any other
  // (a client refuses a daemon whose key its node does not trust).
  // The name is the other's node name unless one is given.
  void trustKeyOf(const Node& other, const std::string& name = "") {
    std::string token = other.hostToken();
    sec_buffer_desc view = viewOf(token);
    trustKey(name.empty() ? other.config().node_name : name, other.config().address, view);
  }
  // This node's host token (its key pair made on first use).
  std::string hostToken() const {
    RootScope scope(root_);
    std::string token = quelt_sec::ownHostToken();
    if (token.empty()) throw std::runtime_error("no host token on " + config().node_name);
    return token;
  }
  static sec_buffer_desc viewOf(std::string& bytes) {
    return sec_buffer_desc{static_cast<uint32_t>(bytes.size()), bytes.data()};
  }
  // The same for a host known by its name, address and host token (a node
  // whose root is not a Node of the test, such as a management server
  // running in the test's own process).
  void trustHost(const std::string& name, const std::string& address, sec_buffer_desc& token) {
    trustKey(name, address, token);
    root_.write("/var/qz/cfg/qznoxel.acls", "OTHER\n\t root@" + name +
                                                "\t* rw\n\t root@LOCALHOST\t* rw\n"
                                                "\t LOCALHOST\t* r\n");
    kelmo_test::ProgramOutcome refreshed = qzrsrc({"control", "refresh", "qznoxel"});
    if (refreshed.exit != 0) throw std::runtime_error("refresh failed: " + refreshed.err);
  }
  void trustKey(const std::string& name, const std::string& address, sec_buffer_desc& token) {
    {
      RootScope scope(root_);
      if (sec_store_host_token(name.c_str(), &token) != SEC_E_OK)
        throw std::runtime_error("the host token could not be stored");
    }
    root_.write("/etc/hosts", root_.read("/etc/hosts") + address + " " + name + "\n");
  }

  // The trace file of a program of this node ("qznoxeld", a resource manager).
  std::string trace(const std::string& program) const {
    return root_.read("/var/qz/log/trace/" + program + ".trace");
  }
  // qzrsrc run on this node.
  kelmo_test::ProgramOutcome qzrsrc(const std::vector<std::string>& args) {
    return kelmo_test::runProgram(QZRSRC_PATH, args, {{"QUELT_ROOT", root_.path()}},
                                  outputPrefix("qzrsrc"));
  }
  // The output of a qzrsrc command with --json added; a failure fails the
  // test and gives null.
  json qzrsrcJson(std::vector<std::string> args) {
    args.insert(args.begin(), "--json");
    kelmo_test::ProgramOutcome result = qzrsrc(args);
    EXPECT_EQ(result.exit, 0) << args.back() << ": " << result.err;
    return result.exit == 0 ? json::parse(result.out) : json();
  }
  // A fresh path prefix for a program's output files under the root.
  std::string outputPrefix(const std::string& program) {
    return root_.path() + "/" + program + "." + std::to_string(++runs_);
  }

 private:
  kelmo_test::TempRoot root_;
  std::unique_ptr<kelmo_test::NoxelProcess> noxel_;
  int runs_ = 0;
};

// The class names of `qzrsrc list-classes --json` output.
inline std::vector<std::string> classNames(const json& listed) {
  std::vector<std::string> names;
  for (const json& row : listed) names.push_back(row.at("class").get<std::string>());
  return names;
}

// The scripted resource manager as a process on a node, serving a fixture.
class ScriptedManager {
 public:
  ScriptedManager(Node& node, json fixture) : node_(node), fixture_(std::move(fixture)) {
    fixture_path_ = node_.root().path() + "/scripted_rm.fixture.json";
    std::ofstream(fixture_path_) << fixture_.dump(2);
    start();
  }

  const std::string& name() const { return fixture_.at("rm_name").get_ref<const std::string&>(); }

  // Starts the process and waits until its node routes all its classes.
  void start() {
    process_ = std::make_unique<kelmo_test::ChildProcess>(
        SCRIPTED_RM_PATH, std::vector<std::string>{fixture_path_},
        std::map<std::string, std::string>{{"QUELT_ROOT", node_.root().path()},
                                           {"QUELT_TIME_SCALE", "0.01"}},
        node_.outputPrefix("scripted_rm"));
    if (!kelmo_test::waitFor([&] { return routed(); }, 20s))
      throw std::runtime_error("the scripted resource manager's classes are not routed: " +
                               process_->standardError());
  }
  // Ends the process with SIGKILL and reaps it.
  void kill() {
    process_->signal(SIGKILL);
    process_->wait(10s);
  }
  // True when the node's daemon lists every class of the fixture.
  bool routed() {
    kelmo_test::ProgramOutcome listed = node_.qzrsrc({"--json", "list-classes"});
    if (listed.exit != 0) return false;
    std::vector<std::string> names = classNames(json::parse(listed.out));
    for (const json& spec : fixture_.at("classes"))
      if (std::find(names.begin(), names.end(), spec.at("name").get<std::string>()) == names.end())
        return false;
    return true;
  }
  // The entries of its request log, oldest first.
  std::vector<json> requests() const {
    std::istringstream lines(node_.root().read("/var/qz/log/scripted_rm/" + name() + ".log"));
    std::vector<json> entries;
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) entries.push_back(json::parse(line));
    return entries;
  }
  std::string trace() const { return node_.trace(name()); }
  // Switches its detailed trace on and waits until it is on. The manager's
  // control loop serves the request a little later, so the request goes
  // again until one shows in the trace, which only the detailed trace keeps.
  bool traceInDetail() {
    return kelmo_test::waitFor([&] {
      node_.qzrsrc({"control", "trace_on", name()});
      return trace().find("control request trace_on handed to the daemon") != std::string::npos;
    });
  }
  kelmo_test::ChildProcess& process() { return *process_; }

 private:
  Node& node_;
  json fixture_;
  std::string fixture_path_;
  std::unique_ptr<kelmo_test::ChildProcess> process_;
};

}  // namespace kelmo_e2e

#endif
