// Test helpers around a real qznoxeld process: start it under the test's
// state root with a node configuration of its own loopback address, and
// talk to it as a resource manager or client would.
#ifndef KELMO_TESTS_QUELT_NOXEL_NOXEL_FIXTURE_H
#define KELMO_TESTS_QUELT_NOXEL_NOXEL_FIXTURE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quelt/cu/cluster.h"
#include "quelt/cu/unique_fd.h"
#include "quelt/link/connection.h"
#include "quelt/link/message.h"
#include "support/child_process.h"
#include "support/temp_root.h"

namespace kelmo_test {

constexpr std::chrono::milliseconds kMessageLimit(5000);

// A loopback address for this test alone, so daemons of tests running side
// by side do not share a TCP port.
inline std::string uniqueLoopbackAddress() {
  static std::atomic<int> counter{0};
  int n = counter++;
  return "127." + std::to_string(1 + getpid() % 250) + "." + std::to_string(1 + n % 250) + "." +
         std::to_string(2 + (n / 250) % 250);
}

// A TCP port that nothing is bound to at any of these addresses just now.
// The kernel picks it, so test runs side by side get different ones (a
// daemon that cannot listen on its address and port does not start).
inline uint16_t freePortOn(const std::vector<std::string>& addresses) {
  auto bindTo = [](const std::string& address, uint16_t port, quelt_cu::UniqueFd* out) {
    quelt_cu::UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    if (!fd.valid() || inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1 ||
        bind(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0)
      return uint16_t{0};
    socklen_t size = sizeof where;
    if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&where), &size) != 0) return uint16_t{0};
    *out = std::move(fd);
    return ntohs(where.sin_port);
  };
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::vector<quelt_cu::UniqueFd> held(addresses.size());
    uint16_t port = bindTo(addresses.at(0), 0, &held[0]);
    bool free = port != 0;
    for (size_t i = 1; free && i < addresses.size(); ++i)
      free = bindTo(addresses[i], port, &held[i]) == port;
    if (free) return port;
  }
  throw std::runtime_error("no TCP port free on every node address");
}

// One qznoxeld under the root; stopped with SIGKILL when the object goes.
class NoxelProcess {
 public:
  explicit NoxelProcess(const TempRoot& root, uint64_t node_id = 0x1234567890abcdefULL)
      : NoxelProcess(root, defaultConfig(node_id)) {}
  // With a configuration of the test's own (written under the root, which
  // must be the current QUELT_ROOT, as for every call below).
  NoxelProcess(const TempRoot& root, const quelt_cu::NodeConfig& config)
      : root_(root), config_(config) {
    quelt_cu::writeNodeConfig(config_);
    start();
  }

  // Starts the daemon and waits until it answers on its socket.
  void start() {
    exit_status_.reset();
    process_ = std::make_unique<ChildProcess>(
        QZNOXELD_PATH, std::vector<std::string>{},
        std::map<std::string, std::string>{{"QUELT_ROOT", root_.path()}},
        root_.path() + "/qznoxeld-" + std::to_string(runs_++));
    bool up = waitFor([&] {
      try {
        quelt_link::Connection::connectLocal();
        return true;
      } catch (const std::runtime_error&) {
        return !running();  // no use waiting for a daemon that is gone
      }
    });
    if (!up || !running())
      throw std::runtime_error("qznoxeld did not start: " + process_->standardError());
  }
  bool running() {
    return !exit_status_ && !(exit_status_ = process_->wait(std::chrono::milliseconds(0)));
  }
  void kill() { process_.reset(); }
  // Waits for the process to end by itself; its exit status.
  std::optional<int> waitExit(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (!exit_status_) exit_status_ = process_->wait(limit);
    return exit_status_;
  }
  ChildProcess& process() { return *process_; }
  const quelt_cu::NodeConfig& config() const { return config_; }
  std::string traceText() const { return root_.read("/var/qz/log/trace/qznoxeld.trace"); }

 private:
  static quelt_cu::NodeConfig defaultConfig(uint64_t node_id) {
    quelt_cu::NodeConfig config;
    config.node_name = "node-under-test";
    config.node_id = node_id;
    config.address = uniqueLoopbackAddress();
    config.port = freePortOn({config.address});
    return config;
  }

  const TempRoot& root_;
  quelt_cu::NodeConfig config_;
  std::unique_ptr<ChildProcess> process_;
  std::optional<int> exit_status_;
  int runs_ = 0;
};

// A connection that has said hello, with request and wait helpers.
class LinkPeer {
 public:
  LinkPeer(const std::string& role, const std::string& name)
      : connection_(quelt_link::Connection::connectLocal()) {
    quelt_link::Value hello = quelt_link::newMessage("hello");
    hello["role"] = quelt_link::Value(role);
    hello["name"] = quelt_link::Value(name);
    send(hello);
    welcome_ = next("welcome");
  }

  void send(const quelt_link::Value& message) {
    if (!connection_->send(message)) throw std::runtime_error("send failed");
  }
  // The next message of that type; others that arrive first are skipped.
  quelt_link::Value next(const std::string& type) {
    for (;;) {
      std::optional<quelt_link::Value> message = connection_->receive(kMessageLimit);
      if (!message) throw std::runtime_error("no \"" + type + "\" message arrived");
      if (quelt_link::messageType(*message) == type) return *message;
    }
  }
  // Sends a request and returns its reply.
  quelt_link::Value request(const std::string& class_name, const std::string& op,
                            quelt_link::Value args = quelt_link::Value(quelt_link::Map{})) {
    uint64_t id = sendRequest(class_name, op, std::move(args));
    for (;;) {
      quelt_link::Value reply = next("reply");
      if (reply.at("id").asUint() == id) return reply;
    }
  }
  uint64_t sendRequest(const std::string& class_name, const std::string& op,
                       quelt_link::Value args) {
    quelt_link::Value message = quelt_link::newMessage("request");
    uint64_t id = next_id_++;
    message["id"] = quelt_link::Value(id);
    message["class"] = quelt_link::Value(class_name);
    message["op"] = quelt_link::Value(op);
    message["args"] = std::move(args);
    send(message);
    return id;
  }
  // Publishes classes without definitions but the first one's.
  void publish(const std::vector<std::string>& classes,
               quelt_link::Value first_definition = quelt_link::Value()) {
    quelt_link::Value message = quelt_link::newMessage("publish");
    quelt_link::Array names;
    for (const auto& name : classes) names.push_back(quelt_link::Value(name));
    message["classes"] = quelt_link::Value(std::move(names));
    quelt_link::Value definitions(quelt_link::Map{});
    if (!classes.empty() && !first_definition.isNil()) definitions[classes[0]] = first_definition;
    message["definitions"] = definitions;
    send(message);
  }
  // Answers a request with these answers.
  void reply(const quelt_link::Value& request, quelt_link::Array answers) {
    quelt_link::Value message = quelt_link::newMessage("reply");
    message["id"] = request.at("id");
    message["answers"] = quelt_link::Value(std::move(answers));
    message["error"] = quelt_link::Value();
    send(message);
  }

  const quelt_link::Value& welcome() const { return welcome_; }
  quelt_link::Connection& connection() { return *connection_; }

 private:
  std::unique_ptr<quelt_link::Connection> connection_;
  quelt_link::Value welcome_;
  uint64_t next_id_ = 100;
};

// The formatted message of an error object on the wire.
inline std::string errorText(const quelt_link::Value& error) {
  quelt_cu::ErrorPtr rebuilt(quelt_link::errorFromValue(error));
  return quelt_cu::errorMessage(rebuilt.get());
}

}  // namespace kelmo_test

#endif
