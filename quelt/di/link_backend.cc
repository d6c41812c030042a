// The backend that talks to the local Noxel daemon: every call is one di_*
// request over a local connection of its own. The connection is made on the
// first call and carries one request at a time. A connection the daemon
// closed between calls is noticed before the next call, which connects
// again; a connection lost during a call fails that call with
// DI_RC_NO_DAEMON. Either way the daemon released the transactions of the
// old connection, and their handles answer DI_RC_INVALID_HANDLE.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "quelt/cu/error.h"
#include "quelt/di/node_table_backend.h"
#include "quelt/link/connection.h"
#include "quelt/link/message.h"

namespace quelt_di {

namespace {

using quelt_link::Array;
using quelt_link::Map;
using quelt_link::Value;

// How long a call waits for the daemon's welcome or answer.
constexpr std::chrono::seconds kAnswerLimit(30);

Value textList(const std::vector<std::string>& items) {
  Array out;
  for (const std::string& item : items) out.push_back(Value(item));
  return Value(std::move(out));
}

std::vector<std::string> texts(const Value& list) {
  std::vector<std::string> out;
  for (const Value& item : list.asArray()) out.push_back(item.asString());
  return out;
}

uint32_t uint32Of(const Value& value) {
  uint64_t number = value.asUint();
  if (number > UINT32_MAX) throw quelt_link::ProtocolError("value out of range");
  return static_cast<uint32_t>(number);
}

class LinkBackend : public NodeTableBackend {
 public:
  Result openTransaction(di_table_op_t kind, TransactionId* id) override {
    Value args(Map{});
    args["kind"] = Value(static_cast<int64_t>(kind));
    return call("di_open", std::move(args), [&](const Value& answer) {
      // Called under the mutex, on the connection the transaction lives on.
      *id = ++last_transaction_;
      transactions_[*id] = Remote{generation_, answer.at("txn").asUint()};
    });
  }
  Result emptyTable(TransactionId id, TableKind table) override {
    return onTransaction(id, "di_empty", [&](Value& args) {
      args["table"] = Value(table == TableKind::kManagedNode ? "mn" : "ngn");
    });
  }
  Result offerManagedNode(TransactionId id, const ManagedNodeEntry& entry) override {
    return onTransaction(id, "di_offer_mn", [&](Value& args) {
      args["id"] = Value(entry.node_id);
      args["host"] = Value(entry.host_name);
      args["names"] = textList(entry.names);
      args["addrs"] = textList(entry.addresses);
    });
  }
  Result offerNodeGroup(TransactionId id, const NodeGroupEntry& entry) override {
    return onTransaction(id, "di_offer_ngn", [&](Value& args) {
      args["name"] = Value(entry.name);
      args["members"] = textList(entry.members);
    });
  }
  Result commit(TransactionId id) override {
    return onTransaction(id, "di_commit", [](Value&) {});
  }
  Result release(TransactionId id) override {
    Result released = onTransaction(id, "di_release", [](Value&) {});
    std::lock_guard<std::mutex> guard(mutex_);
    // Released in the daemon, or lost with a connection (and released
    // there): either way nothing is left to hold.
    if (released.ok() || released.code == DI_RC_INVALID_HANDLE) {
      transactions_.erase(id);
      return Result::success();
    }
    return released;
  }
  Result setDistinguished() override { return call("di_set_dd", Value(Map{})); }
  Result tuneHeartbeat(uint32_t frequency, uint32_t sensitivity) override {
    Value args(Map{});
    args["frequency"] = Value(frequency);
    args["sensitivity"] = Value(sensitivity);
    return call("di_tune", std::move(args));
  }
  Result managedNodes(std::vector<ManagedNodeEntry>* out) override {
    return call("di_get_mn", Value(Map{}), [&](const Value& answer) {
      out->clear();
      for (const Value& item : answer.at("nodes").asArray()) {
        ManagedNodeEntry node;
        node.node_id = item.at("id").asUint();
        node.host_name = item.at("host").asString();
        node.names = texts(item.at("names"));
        node.addresses = texts(item.at("addrs"));
        out->push_back(std::move(node));
      }
    });
  }
  Result nodeGroups(std::vector<NodeGroupEntry>* out) override {
    return call("di_get_ngn", Value(Map{}), [&](const Value& answer) {
      out->clear();
      for (const Value& item : answer.at("groups").asArray())
        out->push_back(NodeGroupEntry{item.at("name").asString(), texts(item.at("members"))});
    });
  }
  Result distinguished(bool* out) override {
    return call("di_get_dd", Value(Map{}),
                [&](const Value& answer) { *out = answer.at("dd").asBool(); });
  }
  Result heartbeat(HeartbeatTuning* out) override {
    return call("di_get_hb", Value(Map{}), [&](const Value& answer) {
      out->frequency = uint32Of(answer.at("frequency"));
      out->sensitivity = uint32Of(answer.at("sensitivity"));
    });
  }

 private:
  // A transaction as the daemon knows it, on the connection of that
  // generation. The C layer sees ids of this backend's own, so an id of a
  // lost connection never names a later transaction of the daemon.
  struct Remote {
    uint64_t generation;
    TransactionId id;
  };

  // The daemon's id of a transaction that lives on the current connection.
  std::optional<TransactionId> remoteIdLocked(TransactionId id) const {
    auto found = transactions_.find(id);
    if (found == transactions_.end() || found->second.generation != generation_ || !connection_)
      return std::nullopt;
    return found->second.id;
  }

  static Result lostTransaction() {
    return Result::failure(DI_RC_INVALID_HANDLE,
                           "not an open transaction on the connection to the Noxel daemon");
  }

  // Runs a call on an open transaction; fill adds the op's arguments.
  template <typename Fill>
  Result onTransaction(TransactionId id, const char* op, Fill fill) {
    Value args(Map{});
    {
      std::lock_guard<std::mutex> guard(mutex_);
      std::optional<TransactionId> remote = remoteIdLocked(id);
      if (!remote) return lostTransaction();
      args["txn"] = Value(*remote);
    }
    fill(args);
    return call(
        op, std::move(args), [](const Value&) {}, id);
  }

  static Result lost(const std::string& why) { return Result::failure(DI_RC_NO_DAEMON, why); }

  // Notices a connection the daemon closed while no call was in flight (it
  // stopped or restarted since), so that the call goes over a new one.
  void dropIfClosed() {
    if (!connection_) return;
    try {
      // Nothing is due between calls: whatever is waiting is dropped.
      while (connection_->receive(std::chrono::milliseconds(0))) {
      }
    } catch (const quelt_link::ProtocolError&) {
      connection_.reset();
      return;
    }
    if (connection_->closed()) connection_.reset();
  }

  void connect() {
    auto connection = quelt_link::Connection::connectLocal();
    Value hello = quelt_link::newMessage("hello");
    hello["role"] = Value("client");
    hello["name"] = Value("qz_di");
    if (!connection->send(hello)) throw std::runtime_error("the hello could not be sent");
    std::optional<Value> welcome = connection->receive(kAnswerLimit);
    if (!welcome || quelt_link::messageType(*welcome) != "welcome")
      throw std::runtime_error("the Noxel daemon did not welcome the connection");
    connection_ = std::move(connection);
    ++generation_;
  }

  // Sends one request and reads its answer; on success, read_results takes
  // the op's results out of the answer.
  // A call on a transaction (transaction non-zero) goes only over the
  // connection the transaction was opened on.
  template <typename ReadResults = void (*)(const Value&)>
  Result call(
      const char* op, Value args, ReadResults read_results = [](const Value&) {},
      TransactionId transaction = 0) {
    std::lock_guard<std::mutex> guard(mutex_);
    try {
      dropIfClosed();
      if (transaction != 0 && !remoteIdLocked(transaction)) return lostTransaction();
      if (!connection_) connect();
      uint64_t id = ++last_id_;
      Value request = quelt_link::newMessage("request");
      request["id"] = Value(id);
      request["class"] = Value("");
      request["op"] = Value(op);
      request["args"] = std::move(args);
      if (!connection_->send(request)) {
        connection_.reset();
        return lost("the connection to the Noxel daemon was lost");
      }
      for (;;) {
        std::optional<Value> reply = connection_->receive(kAnswerLimit);
        if (!reply) {
          connection_.reset();
          return lost("the Noxel daemon did not answer");
        }
        const std::string& type = quelt_link::messageType(*reply);
        if (type == "error") {
          connection_.reset();
          quelt_cu::ErrorPtr error(quelt_link::errorFromValue(reply->at("e")));
          return lost(quelt_cu::errorMessage(error.get()));
        }
        if (type != "reply" || reply->at("id").asUint() != id) continue;
        if (const Value* error = reply->find("error"); error && !error->isNil()) {
          // The daemon refused the request itself: the connection stays good.
          quelt_cu::ErrorPtr refused(quelt_link::errorFromValue(*error));
          return Result::failure(DI_RC_INVALID_ARGUMENT, quelt_cu::errorMessage(refused.get()));
        }
        const Array& answers = reply->at("answers").asArray();
        if (answers.empty()) throw quelt_link::ProtocolError("a reply without an answer");
        const Value& answer = answers.front();
        Result result;
        int64_t code = answer.at("code").asInt();
        if (code < INT32_MIN || code > INT32_MAX)
          throw quelt_link::ProtocolError("result code out of range");
        result.code = static_cast<int>(code);
        result.detail = answer.at("detail").asString();
        if (result.ok()) read_results(answer);
        return result;
      }
    } catch (const quelt_link::ProtocolError& error) {
      connection_.reset();
      return lost(std::string("the Noxel daemon's answer is malformed: ") + error.what());
    } catch (const std::runtime_error& error) {
      connection_.reset();
      return lost(error.what());
    }
  }

  std::mutex mutex_;
  std::unique_ptr<quelt_link::Connection> connection_;
  uint64_t generation_ = 0;  // counts the connections made
  uint64_t last_id_ = 0;
  TransactionId last_transaction_ = 0;
  std::map<TransactionId, Remote> transactions_;
};

}  // namespace

NodeTableBackend& linkBackend() {
  static LinkBackend backend;
  return backend;
}

}  // namespace quelt_di
