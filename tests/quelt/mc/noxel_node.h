// Test fixture piece: one node on this machine. A temporary state root with
// its node configuration, a real qznoxeld started on it, and a resource
// manager played by the test over a link connection: it publishes a class,
// answers requests through a handler the test sets, records what it was asked
// and sends events when told.
#ifndef KELMO_TESTS_QUELT_MC_NOXEL_NODE_H
#define KELMO_TESTS_QUELT_MC_NOXEL_NODE_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quelt/cu/cluster.h"
#include "quelt/cu/error.h"
#include "quelt/link/connection.h"
#include "quelt/mc/session.h"
#include "support/child_process.h"
#include "support/temp_root.h"

namespace kelmo_test {

// A TCP port on 127.0.0.1 that nothing listens on (just now).
inline uint16_t freePort() {
  quelt_cu::UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
  // Zero initialisation leaves sin_port at 0, which makes bind choose an unused port; getsockname
  // then overwrites address with the one chosen.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("no free port");
  // The struct holds the port in network byte order, while the node configuration takes a
  // host-order number.
  return ntohs(address.sin_port);
}

constexpr const char* kWidgetClass = "Test.Widget";

// A handle of the widget class, as the framework would make it.
inline qz_resource_handle_t widgetHandle(uint64_t serial) {
  qz_resource_handle_t handle{};
  handle.header = 1;
  // Derived from the same name that FakeManager publishes, so handles and class stay in step when
  // kWidgetClass changes.
  handle.class_id = cu_class_id_1(kWidgetClass);
  // Must equal the node_id that NoxelNode writes into its configuration.
  handle.node_id = 7;
  handle.serial = serial;
  // Follows from the serial, so two calls with serial 1 both give stamp 1001 and a test can
  // rebuild the handle it expects.
  handle.stamp = 1000 + serial;
  return handle;
}

// An error object of the link, as a resource manager would send it.
inline quelt_link::Value linkError(int32_t id, const char* text) {
  // cu_pkg_error_1 hands the new error back through raw, and ErrorPtr takes it over at once;
  // fromError just borrows it. The text goes in as an insert of the format, so a percent sign in
  // it has no effect.
  cu_error_t* raw = nullptr;
  cu_pkg_error_1(&raw, id, nullptr, "test.cat", 1, 1, "%1$s", text);
  quelt_cu::ErrorPtr err(raw);
  return quelt_link::fromError(err.get());
}

// For a registration, op is "register" and args is the whole message; for a request they are its
// "op" and "args" fields.
struct Request {
  std::string op;
  quelt_link::Value args;
};

// The resource manager played by the test.
class FakeManager {
 public:
  // Answers one request: the reply's "answers" (or sets *error).
  using Handler = std::function<quelt_link::Array(const Request&, quelt_link::Value* error)>;

  // The handshake runs on the caller's thread before serve starts, so two threads never receive on
  // the connection at once. The publish is sent without waiting for an outcome: a finished
  // constructor does not mean that the class is routed yet, which is why startManager polls.
  explicit FakeManager(Handler handler) : handler_(std::move(handler)) {
    connection_ = quelt_link::Connection::connectLocal();
    quelt_link::Value hello = quelt_link::newMessage("hello");
    hello["role"] = "rm";
    hello["name"] = "Test.RM";
    connection_->send(hello);
    auto welcome = connection_->receive(std::chrono::seconds(5));
    if (!welcome || quelt_link::messageType(*welcome) != "welcome")
      throw std::runtime_error("no welcome for the test resource manager");
    using quelt_link::Array;
    // Attribute rows pair a name with its type. widgetAnswers makes values for Version, Name and
    // Tags, so a type changed here needs the matching value there.
    quelt_link::Value definition(quelt_link::Map{});
    definition["pc"] = Array{Array{"Version", static_cast<uint32_t>(QZ_CHAR_PTR)}};
    definition["dc"] = Array{Array{"Load", static_cast<uint32_t>(QZ_UINT32)}};
    definition["pr"] = Array{Array{"Name", static_cast<uint32_t>(QZ_CHAR_PTR)},
                             Array{"Size", static_cast<uint32_t>(QZ_UINT32)},
                             Array{"Tags", static_cast<uint32_t>(QZ_CHAR_PTR_ARRAY)}};
    definition["dr"] = Array{Array{"OpState", static_cast<uint32_t>(QZ_UINT32)}};
    definition["actions"] = Array{"Poke"};
    definition["class_actions"] = Array{"Echo"};
    quelt_link::Value publish = quelt_link::newMessage("publish");
    publish["classes"] = Array{kWidgetClass};
    publish["definitions"] = quelt_link::Map{{kWidgetClass, definition}};
    connection_->send(publish);
    // Started last: serve uses the connection and the handler, and a throw further up leaves no
    // running thread behind.
    reader_ = std::thread([this] { serve(); });
  }
  // The shutdown has to come before the join, since it is what makes the blocked receive in serve
  // return.
  ~FakeManager() {
    connection_->shutdown();
    reader_.join();
  }

  // Gives a copy taken under the lock, because serve may append while the test looks at the
  // result.
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Registration ids the daemon sent, in order.
  std::vector<uint64_t> registrations() {
    std::lock_guard lock(mutex_);
    return registrations_;
  }
  // Runs on the test's thread while serve may be replying on its own, so both use the connection's
  // send. The reg is not checked here; a test takes it from registrations().
  void sendEvent(uint64_t reg, const qz_resource_handle_t& handle, uint32_t flags,
                 quelt_link::Array values) {
    quelt_link::Value event = quelt_link::newMessage("event");
    event["reg"] = reg;
    event["class"] = kWidgetClass;
    event["handle"] = quelt_link::fromHandle(handle);
    event["node"] = "test-node";
    event["flags"] = flags;
    event["vals"] = std::move(values);
    connection_->send(event);
  }

 private:
  // Runs on reader_ until the connection ends or a malformed frame arrives. Messages other than
  // "request" and "register" are skipped.
  void serve() {
    for (;;) {
      std::optional<quelt_link::Value> message;
      try {
        message = connection_->receive();
      } catch (const quelt_link::ProtocolError&) {
        return;
      }
      if (!message) return;
      // A reference into message, which therefore has to stay unchanged until the end of the
      // round.
      const std::string& type = quelt_link::messageType(*message);
      if (type == "register") {
        std::lock_guard lock(mutex_);
        registrations_.push_back(message->at("reg").asUint());
      }
      if (type != "request" && type != "register") continue;
      Request request{type == "register" ? "register" : message->at("op").asString(),
                      type == "register" ? *message : message->at("args")};
      quelt_link::Value error;
      quelt_link::Array answers;
      // Called without the mutex, so a handler may itself call requests(). Registrations bypass it
      // and get an empty answer list and no error.
      if (type == "request") answers = handler_(request, &error);
      {
        std::lock_guard lock(mutex_);
        // Recorded before the reply goes out: a test that has seen the reply will find the request
        // in requests().
        requests_.push_back(request);
      }
      // A message without an id, or with a nil one, expects no reply.
      if (const quelt_link::Value* id = message->find("id"); id && !id->isNil()) {
        quelt_link::Value reply = quelt_link::newMessage("reply");
        reply["id"] = *id;
        reply["answers"] = std::move(answers);
        reply["error"] = std::move(error);
        connection_->send(reply);
      }
    }
  }

  Handler handler_;
  std::unique_ptr<quelt_link::Connection> connection_;
  // Guards requests_ and registrations_, which the reader fills and the test reads.
  std::mutex mutex_;
  std::vector<Request> requests_;
  std::vector<uint64_t> registrations_;
  std::thread reader_;
};

// Answers of the widget class, by operation: two resources (one when a
// selection is given; "broken" is refused), values, defines, echoed actions.
inline quelt_link::Array widgetAnswers(const Request& request, quelt_link::Value* error) {
  using quelt_link::Array;
  using quelt_link::Map;
  using quelt_link::Value;
  const std::string& op = request.op;
  if (op == "enumerate") {
    const Value& selection = request.args.at("selection");
    // rfind with position 0 is a prefix test: "broken==1" is refused, "x broken" is not.
    if (!selection.isNil() && selection.asString().rfind("broken", 0) == 0)
      return {Value(Map{{"a", "error"}, {"e", linkError(0x10009, "bad selection")}})};
    if (!selection.isNil() && selection.asString() == "Name==\"nobody\"")
      return {Value(Map{{"a", "handles"}, {"h", Array{}}})};
    // No selection gives serials 1 and 2; a selection other than the two special ones gives serial
    // 1 alone, without being evaluated.
    Array handles{quelt_link::fromHandle(widgetHandle(1))};
    if (selection.isNil()) handles.push_back(quelt_link::fromHandle(widgetHandle(2)));
    return {Value(Map{{"a", "handles"}, {"h", handles}})};
  }
  if (op == "query_p" || op == "query_d") {
    if (request.args.at("handle").isNil())
      return {Value(Map{
          {"a", "values"},
          {"vals",
           Array{Array{"Version", quelt_link::fromOwned(quelt_cu::OwnedValue::ofString("2"))}}}})};
    // Name and Tags come back whatever names were asked for. Asking for Name and Bogus gives two
    // answers: these values, then the error for Bogus.
    Array vals{
        Array{"Name", quelt_link::fromOwned(quelt_cu::OwnedValue::ofString("w1"))},
        Array{"Tags", quelt_link::fromOwned(quelt_cu::OwnedValue::ofStringArray({"a", "b"}))}};
    Array answers{Value(Map{{"a", "values"}, {"vals", vals}})};
    for (const Value& name : request.args.at("names").asArray())
      if (name.asString() == "Bogus")
        answers.push_back(Value(Map{
            {"a", "attr_error"}, {"n", "Bogus"}, {"e", linkError(0x10006, "no attribute Bogus")}}));
    return answers;
  }
  if (op == "define") {
    const Array& attrs = request.args.at("attrs").asArray();
    if (attrs.empty())
      return {Value(
          Map{{"a", "define"}, {"h", Value()}, {"e", linkError(0x10013, "Name is missing")}})};
    // Serial 9 sets a defined resource apart from the enumerated 1 and 2.
    return {Value(
        Map{{"a", "define"}, {"h", quelt_link::fromHandle(widgetHandle(9))}, {"e", Value()}})};
  }
  if (op == "action") {
    // Echoes the input back as the output.
    return {Value(Map{{"a", "action"}, {"out", request.args.at("input")}, {"e", Value()}})};
  }
  if (op == "undefine") {
    return {Value(
        Map{{"a", "handle"}, {"h", request.args.at("handles").asArray().at(0)}, {"e", Value()}})};
  }
  // Reports Size as read-only whichever attributes were sent.
  if (op == "set") {
    return {
        Value(Map{{"a", "attr"}, {"n", "Size"}, {"e", linkError(0x10010, "Size is read-only")}})};
  }
  *error = linkError(0x10001, "unknown op");
  return {};
}

// A node: state root, node configuration, and a running qznoxeld.
class NoxelNode {
 public:
  // The configuration must be on disk before the daemon starts, as the daemon finds it through the
  // QUELT_ROOT passed to it.
  NoxelNode() {
    quelt_cu::NodeConfig config;
    config.node_name = "test-node";
    config.node_id = 7;
    config.address = "127.0.0.1";
    config.port = freePort();
    quelt_cu::writeNodeConfig(config);
    port_ = config.port;
    daemon_ = std::make_unique<ChildProcess>(
        QZNOXELD_PATH, std::vector<std::string>{},
        std::map<std::string, std::string>{{"QUELT_ROOT", root_.path()}},
        root_.path() + "/qznoxeld");
    // connectLocal throws until the daemon accepts on its socket; the probe connection is dropped
    // at once.
    bool up = waitFor([] {
      try {
        quelt_link::Connection::connectLocal();
        return true;
      } catch (const std::exception&) {
        return false;
      }
    });
    if (!up) throw std::runtime_error("qznoxeld did not start: " + daemon_->standardError());
  }

  const TempRoot& root() const { return root_; }
  uint16_t port() const { return port_; }
  ChildProcess& daemon() { return *daemon_; }

  // Starts the test's resource manager and waits until the daemon routes
  // its class.
  std::unique_ptr<FakeManager> startManager(FakeManager::Handler handler) {
    auto manager = std::make_unique<FakeManager>(std::move(handler));
    auto session = quelt_mc::Session::open(std::nullopt, "test");
    // Asks over a separate client session until a row of the class list starts with kWidgetClass.
    // The caller owns the returned manager and must keep it as long as the class is needed.
    bool routed = waitFor([&] {
      auto reply = session->request("", "list_classes", {});
      for (const auto& answer : reply.at("answers").asArray())
        for (const auto& row : answer.at("classes").asArray())
          if (row.asArray().at(0).asString() == kWidgetClass) return true;
      return false;
    });
    if (!routed) throw std::runtime_error("the daemon does not route the test class");
    return manager;
  }

 private:
  // Declared before daemon_, so it is destroyed after it and the directory outlasts the process
  // object.
  TempRoot root_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace kelmo_test

#endif
