// The backend that talks to the local Noxel daemon: every call is one di_*
// request over a local connection of its own, except the opening of a
// transaction, which rides on its first call, the free of a committed one,
// which its commit did (a transaction of one entry thus costs two requests),
// and the managed-node offers of a whole-table transaction already bound to
// the managed-node table. The first offer that binds it brings back the node
// ids of its view; from then on this backend answers each offer itself, with the checks and codes
// of the daemon's store, and sends the accepted entries together in di_offer_mn_batch requests:
// when enough have gathered, and before any other call on the transaction. A whole push thus costs
// a few requests, not one per node. Should such a send fail (the daemon lost), the transaction is
// spoiled: its later calls, the commit included, answer that failure, and
// nothing of it is committed. The connection is made on the first call and
// carries one request at a time. A connection the daemon
// closed between calls is noticed before the next call, which connects
// again; a connection lost during a call fails that call with
// DI_RC_NO_DAEMON. Either way the daemon released the transactions of the
// old connection, and their handles answer DI_RC_INVALID_HANDLE.
// A commit made in a FlushAtReply scope is answered by the daemon once it is
// written, unflushed; makeCommitsDurable then asks for the flush over a
// second connection, one flush for every commit answered until it starts,
// while the other threads' calls go on over the first.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "quelt/cu/error.h"
#include "quelt/cu/flush_at_reply.h"
#include "quelt/di/node_table_backend.h"
#include "quelt/di/node_table_store.h"
#include "quelt/link/connection.h"
#include "quelt/link/message.h"

namespace quelt_di {

namespace {

using quelt_link::Array;
using quelt_link::Map;
using quelt_link::Value;

// How long a call waits for the daemon's welcome or answer.
constexpr std::chrono::seconds kAnswerLimit(30);
// How long the answer to a call on a transaction is waited for without
// sleeping: about what the daemon's wake-up and answer take.
constexpr std::chrono::microseconds kTransactionAnswerSpin(250);

// Accepted offers held before they are sent in one request; the bytes keep
// a request far below the link's frame limit whatever the entries hold.
constexpr size_t kMostHeldOffers = 4096;
constexpr size_t kMostHeldOfferBytes = 1u << 20;
// Offers of a transaction of changes sent one by one before its next asks
// for the view's ids, so that the others are answered here.
constexpr uint32_t kOffersOneByOne = 16;

Value textList(const std::vector<std::string>& items) {
  Array out;
  out.reserve(items.size());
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

// The request fields of a managed-node entry.
void fillEntry(const ManagedNodeEntry& entry, Value& fields) {
  fields["id"] = Value(entry.node_id);
  fields["host"] = Value(entry.host_name);
  fields["names"] = textList(entry.names);
  fields["addrs"] = textList(entry.addresses);
}

// About the bytes an entry takes in a request.
size_t requestBytes(const ManagedNodeEntry& entry) {
  size_t bytes = 32 + entry.host_name.size();
  for (const std::string& name : entry.names) bytes += 8 + name.size();
  for (const std::string& address : entry.addresses) bytes += 8 + address.size();
  return bytes;
}

class LinkBackend : public NodeTableBackend {
 public:
  Result openTransaction(di_table_op_t kind, TransactionId* id) override {
    // Opened in the daemon by its first call, which names the kind.
    if (kind != DI_TABLE_WHOLE && kind != DI_TABLE_ADD && kind != DI_TABLE_DELETE &&
        kind != DI_TABLE_MODIFY)
      return Result::failure(DI_RC_INVALID_KIND, "kind " + std::to_string(static_cast<int>(kind)));
    std::lock_guard<std::mutex> guard(mutex_);
    *id = ++last_transaction_;
    transactions_[*id].kind = kind;
    return Result::success();
  }
  Result emptyTable(TransactionId id, TableKind table) override {
    Result sent = sendHeldOffers(id);
    if (!sent.ok()) return sent;
    Result emptied = onTransaction(id, "di_empty", [&](Value& args) {
      args["table"] = Value(table == TableKind::kManagedNode ? "mn" : "ngn");
    });
    if (emptied.ok() && table == TableKind::kManagedNode) {
      std::lock_guard<std::mutex> guard(mutex_);
      if (Remote* remote = currentLocked(id)) remote->view_ids.emplace();
    }
    return emptied;
  }
  Result offerManagedNode(TransactionId id, const ManagedNodeEntry& entry) override {
    Array full;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      Remote* remote = currentLocked(id);
      if (!remote) return lostTransaction();
      if (!remote->spoiled.ok()) return remote->spoiled;
      if (remote->view_ids) {
        Result accepted = acceptLocked(*remote, entry);
        if (!accepted.ok() ||
            (remote->held.size() < kMostHeldOffers && remote->held_bytes < kMostHeldOfferBytes))
          return accepted;
        full.swap(remote->held);
        remote->held_bytes = 0;
      }
    }
    if (!full.empty()) return sendOffers(id, std::move(full));
    // The transaction's first offer (or one after a commit, or one the
    // daemon refused before binding, as while another writer holds the
    // table): the daemon answers it, with the view's ids once it is bound
    // when the transaction pushes the whole table. A transaction of a few
    // added, changed or deleted nodes sends each offer instead: the view's
    // ids would cost in step with the table, not with the change. One that
    // goes on past kOffersOneByOne (a push of every node as changes) asks
    // for them with its next offer, and answers the rest itself.
    bool view = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (Remote* remote = currentLocked(id))
        view = remote->kind == DI_TABLE_WHOLE || ++remote->offers_sent > kOffersOneByOne;
    }
    return onTransaction(
        id, "di_offer_mn",
        [&](Value& args) {
          fillEntry(entry, args);
          args["view"] = Value(view);
        },
        [&](const Value& answer) {
          const Value* ids = answer.find("ids");
          Remote* remote = ids ? currentLocked(id) : nullptr;
          if (!remote) return;
          remote->view_ids.emplace();
          for (const Value& node_id : ids->asArray()) remote->view_ids->insert(node_id.asUint());
        },
        ResultsOf::kEveryAnswer);
  }
  Result offerNodeGroup(TransactionId id, const NodeGroupEntry& entry) override {
    Result sent = sendHeldOffers(id);
    if (!sent.ok()) return sent;
    return onTransaction(id, "di_offer_ngn", [&](Value& args) {
      args["name"] = Value(entry.name);
      args["members"] = textList(entry.members);
    });
  }
  Result commit(TransactionId id) override {
    Result sent = sendHeldOffers(id);
    if (!sent.ok()) return sent;
    // In a FlushAtReply scope the daemon answers once the change is
    // written; makeCommitsDurable flushes it before the reply.
    const bool unflushed = quelt_cu::FlushAtReply::active();
    Result committed = onTransaction(
        id, "di_commit",
        [&](Value& args) {
          if (unflushed) args["flush"] = Value(false);
          args["release"] = Value(true);
        },
        [&](const Value& answer) {
          // Released with its commit: the free is answered here.
          const Value* released = answer.find("released");
          if (released && released->asBool())
            if (Remote* remote = currentLocked(id)) remote->finished = true;
        });
    if (unflushed && committed.ok()) {
      std::lock_guard<std::mutex> guard(flush_mutex_);
      ++unflushed_commits_;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    // Whatever came of it, the next offer asks the daemon again.
    if (Remote* remote = currentLocked(id)) remote->view_ids.reset();
    return committed;
  }
  Result release(TransactionId id) override {
    {
      // Offers of a transaction given up need not reach the daemon.
      std::lock_guard<std::mutex> guard(mutex_);
      if (Remote* remote = currentLocked(id)) remote->held.clear();
    }
    {
      // Never opened in the daemon, or released there by its commit.
      std::lock_guard<std::mutex> guard(mutex_);
      auto found = transactions_.find(id);
      if (found != transactions_.end() && (!found->second.opened || found->second.finished)) {
        transactions_.erase(found);
        return Result::success();
      }
    }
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
  Result makeCommitsDurable(const std::function<void()>& meanwhile) override {
    // meanwhile runs once, while this caller's flush (or the one it waits
    // for) is under way; what it throws is thrown once the flush is over.
    std::exception_ptr thrown;
    bool ran = false;
    auto runMeanwhile = [&] {
      if (ran) return;
      ran = true;
      try {
        meanwhile();
      } catch (...) {
        thrown = std::current_exception();
      }
    };
    Result result = flushCommits(runMeanwhile);
    runMeanwhile();
    if (thrown) std::rethrow_exception(thrown);
    return result;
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
  // Which answers carry results to read.
  enum class ResultsOf { kSuccess, kEveryAnswer };

  struct Remote {
    // Whether the daemon opened it (id and generation then name it there),
    // and whether its commit released it there too.
    bool opened = false;
    bool finished = false;
    uint64_t generation = 0;
    TransactionId id = 0;
    di_table_op_t kind = DI_TABLE_WHOLE;
    // The node ids of the transaction's view, while it is known here.
    std::optional<std::unordered_set<uint64_t>> view_ids;
    // Offers sent one by one, each answered by the daemon.
    uint32_t offers_sent = 0;
    // Offers accepted here and not yet sent, and about their bytes.
    Array held;
    size_t held_bytes = 0;
    // The failure of a send of held offers; success while none failed.
    Result spoiled;
  };

  // A transaction not opened yet, or one that lives on the current
  // connection.
  Remote* currentLocked(TransactionId id) {
    auto found = transactions_.find(id);
    if (found == transactions_.end()) return nullptr;
    const Remote& remote = found->second;
    if (remote.opened && (remote.generation != channel_.generation || !channel_.connection))
      return nullptr;
    return &found->second;
  }

  // Answers an offer as the daemon's store would, against the view's ids,
  // and holds it when accepted.
  static Result acceptLocked(Remote& remote, const ManagedNodeEntry& entry) {
    Result checked = checkManagedNodeEntry(remote.kind, entry);
    if (!checked.ok()) return checked;
    if (remote.kind == DI_TABLE_DELETE) {
      remote.view_ids->erase(entry.node_id);
    } else {
      if (remote.kind == DI_TABLE_MODIFY && !remote.view_ids->contains(entry.node_id))
        return noSuchManagedNode(entry.node_id);
      remote.view_ids->insert(entry.node_id);
    }
    remote.held.push_back(Value(Array{Value(entry.node_id), Value(entry.host_name),
                                      textList(entry.names), textList(entry.addresses)}));
    remote.held_bytes += requestBytes(entry);
    return checked;
  }

  // Sends the offers held for a transaction; the spoiling failure when that
  // failed now or before.
  Result sendHeldOffers(TransactionId id) {
    Array held;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      Remote* remote = currentLocked(id);
      if (!remote) return Result::success();  // the call itself answers the loss
      if (!remote->spoiled.ok()) return remote->spoiled;
      held.swap(remote->held);
      remote->held_bytes = 0;
    }
    return held.empty() ? Result::success() : sendOffers(id, std::move(held));
  }

  Result sendOffers(TransactionId id, Array offers) {
    Value entries(std::move(offers));
    Result sent = onTransaction(id, "di_offer_mn_batch",
                                [&](Value& args) { args["entries"] = std::move(entries); });
    if (sent.ok()) return sent;
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = transactions_.find(id);
    if (found != transactions_.end()) {
      found->second.spoiled = sent;
      found->second.view_ids.reset();
      found->second.held.clear();
    }
    return sent;
  }

  static Result lostTransaction() {
    return Result::failure(DI_RC_INVALID_HANDLE,
                           "not an open transaction on the connection to the Noxel daemon");
  }

  // Runs a call on an open transaction; fill adds the op's arguments.
  template <typename Fill, typename ReadResults = void (*)(const Value&)>
  Result onTransaction(
      TransactionId id, const char* op, Fill fill, ReadResults read_results = [](const Value&) {},
      ResultsOf results_of = ResultsOf::kSuccess) {
    Value args(Map{});
    {
      std::lock_guard<std::mutex> guard(mutex_);
      Remote* remote = currentLocked(id);
      if (!remote) return lostTransaction();
      // The daemon's answer to any call on a transaction its commit
      // released.
      if (remote->finished)
        return Result::failure(DI_RC_ALREADY_COMMITTED, "the transaction is committed");
      // The first call opens the transaction in the daemon.
      if (remote->opened)
        args["txn"] = Value(remote->id);
      else
        args["open"] = Value(static_cast<int64_t>(remote->kind));
    }
    fill(args);
    // Every answer is looked at for the id of a transaction it opened;
    // read_results sees the ones results_of names.
    return call(
        op, std::move(args),
        [&](const Value& answer) {
          // Called under the mutex, on the connection the call went over.
          if (const Value* opened = answer.find("txn"))
            if (Remote* remote = currentLocked(id); remote && !remote->opened) {
              remote->opened = true;
              remote->id = opened->asUint();
              remote->generation = channel_.generation;
            }
          if (results_of == ResultsOf::kEveryAnswer || answer.at("code").asInt() == DI_RC_OK)
            read_results(answer);
        },
        id, ResultsOf::kEveryAnswer);
  }

  static Result lost(const std::string& why) { return Result::failure(DI_RC_NO_DAEMON, why); }

  template <typename Meanwhile>
  Result flushCommits(Meanwhile& meanwhile) {
    std::unique_lock<std::mutex> lock(flush_mutex_);
    const uint64_t through = unflushed_commits_;
    while (flushed_through_ < through) {
      if (failed_through_ >= through) return flush_failure_;
      if (flushing_) {
        lock.unlock();
        meanwhile();
        lock.lock();
        if (flushing_) flush_done_.wait(lock);
        continue;
      }
      // This caller flushes for every commit answered so far, over a
      // connection of its own: the commits of other threads go on meanwhile.
      flushing_ = true;
      const uint64_t covered = unflushed_commits_;
      lock.unlock();
      Result flushed;
      {
        std::lock_guard<std::mutex> channel_guard(flush_channel_mutex_);
        dropIfClosed(flush_channel_);
        uint64_t id = 0;
        flushed = sendRequest(flush_channel_, "di_flush", Value(Map{}), &id);
        meanwhile();
        if (flushed.ok())
          flushed = awaitAnswer(
              flush_channel_, id, [](const Value&) {}, ResultsOf::kSuccess);
      }
      lock.lock();
      flushing_ = false;
      if (flushed.ok()) {
        flushed_through_ = covered;
      } else {
        failed_through_ = covered;
        flush_failure_ = flushed;
      }
      flush_done_.notify_all();
    }
    return Result::success();
  }

  // A connection to the daemon with the state of its requests.
  struct Channel {
    std::unique_ptr<quelt_link::Connection> connection;
    uint64_t generation = 0;  // counts the connections made
    uint64_t last_id = 0;
  };

  // Notices a connection the daemon closed while no call was in flight (it
  // stopped or restarted since), so that the call goes over a new one.
  static void dropIfClosed(Channel& channel) {
    if (!channel.connection) return;
    try {
      // Nothing is due between calls: whatever is waiting is dropped.
      while (channel.connection->receive(std::chrono::milliseconds(0))) {
      }
    } catch (const quelt_link::ProtocolError&) {
      channel.connection.reset();
      return;
    }
    if (channel.connection->closed()) channel.connection.reset();
  }

  static void connect(Channel& channel) {
    auto connection = quelt_link::Connection::connectLocal();
    Value hello = quelt_link::newMessage("hello");
    hello["role"] = Value("client");
    hello["name"] = Value("qz_di");
    if (!connection->send(hello)) throw std::runtime_error("the hello could not be sent");
    std::optional<Value> welcome = connection->receive(kAnswerLimit);
    if (!welcome || quelt_link::messageType(*welcome) != "welcome")
      throw std::runtime_error("the Noxel daemon did not welcome the connection");
    channel.connection = std::move(connection);
    ++channel.generation;
  }

  // Sends one request and reads its answer; on success (or on any answer,
  // as results_of says), read_results takes the op's results out of it.
  // A call on a transaction (transaction non-zero) goes only over the
  // connection the transaction was opened on.
  template <typename ReadResults = void (*)(const Value&)>
  Result call(
      const char* op, Value args, ReadResults read_results = [](const Value&) {},
      TransactionId transaction = 0, ResultsOf results_of = ResultsOf::kSuccess) {
    std::lock_guard<std::mutex> guard(mutex_);
    dropIfClosed(channel_);
    if (transaction != 0 && !currentLocked(transaction)) return lostTransaction();
    // A call on a transaction runs while the caller holds its table lock
    // (and, in the managers, its class lock): its answer is awaited without
    // a sleep for as long as one usually takes.
    return exchange(channel_, op, std::move(args), read_results, results_of,
                    transaction != 0 ? kTransactionAnswerSpin : std::chrono::microseconds(0));
  }

  // The request and its answer over a channel, connected first when it is
  // not; the caller holds the channel's lock.
  template <typename ReadResults>
  static Result exchange(Channel& channel, const char* op, Value&& args, ReadResults read_results,
                         ResultsOf results_of,
                         std::chrono::microseconds spin = std::chrono::microseconds(0)) {
    uint64_t id = 0;
    Result sent = sendRequest(channel, op, std::move(args), &id);
    if (!sent.ok()) return sent;
    if (spin.count() > 0) channel.connection->spinBeforeNextWait(spin);
    return awaitAnswer(channel, id, read_results, results_of);
  }

  // A call that failed on the channel: its connection is given up.
  static Result dropped(Channel& channel, const std::string& why) {
    channel.connection.reset();
    return lost(why);
  }

  // Sends a request; *id is what its answer will name.
  static Result sendRequest(Channel& channel, const char* op, Value&& args, uint64_t* id) {
    try {
      if (!channel.connection) connect(channel);
      *id = ++channel.last_id;
      Value request = quelt_link::newMessage("request");
      request["id"] = Value(*id);
      request["class"] = Value("");
      request["op"] = Value(op);
      request["args"] = std::move(args);
      if (!channel.connection->send(request))
        return dropped(channel, "the connection to the Noxel daemon was lost");
      return Result::success();
    } catch (const quelt_link::ProtocolError& error) {
      return dropped(channel,
                     std::string("the Noxel daemon's answer is malformed: ") + error.what());
    } catch (const std::runtime_error& error) {
      return dropped(channel, error.what());
    }
  }

  // Reads the answer to the request of that id.
  template <typename ReadResults>
  static Result awaitAnswer(Channel& channel, uint64_t id, ReadResults read_results,
                            ResultsOf results_of) {
    try {
      for (;;) {
        std::optional<Value> reply = channel.connection->receive(kAnswerLimit);
        if (!reply) return dropped(channel, "the Noxel daemon did not answer");
        const std::string& type = quelt_link::messageType(*reply);
        if (type == "error") {
          quelt_cu::ErrorPtr error(quelt_link::errorFromValue(reply->at("e")));
          return dropped(channel, quelt_cu::errorMessage(error.get()));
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
        if (result.ok() || results_of == ResultsOf::kEveryAnswer) read_results(answer);
        return result;
      }
    } catch (const quelt_link::ProtocolError& error) {
      return dropped(channel,
                     std::string("the Noxel daemon's answer is malformed: ") + error.what());
    } catch (const std::runtime_error& error) {
      return dropped(channel, error.what());
    }
  }

  std::mutex mutex_;
  Channel channel_;  // the transactions' connection, under mutex_
  TransactionId last_transaction_ = 0;
  std::map<TransactionId, Remote> transactions_;

  // Commits answered unflushed, and how far flushes covered them.
  std::mutex flush_mutex_;
  std::condition_variable flush_done_;
  uint64_t unflushed_commits_ = 0;
  uint64_t flushed_through_ = 0;
  uint64_t failed_through_ = 0;
  Result flush_failure_;
  bool flushing_ = false;
  // The flushes' own connection, so that a flush waits beside the calls.
  std::mutex flush_channel_mutex_;
  Channel flush_channel_;
};

}  // namespace

NodeTableBackend& linkBackend() {
  static LinkBackend backend;
  return backend;
}

}  // namespace quelt_di
