/*
 * Serves the node table operations that arrive as messages, turning their arguments into store
 * calls and the results into reply maps. An operation on a transaction either opens one first or
 * names one that the same connection already owns, and then both paths run through the same code.
 * The owner map records which connection holds which transaction, and its mutex is released before
 * the store is called. Commits that put off their flush wake a background thread, started on first
 * need, which flushes for them. When a connection ends, releaseConnection gives back what it still
 * holds.
 */
#include "node_table_host.h"

#include <system_error>
#include <vector>

namespace qznoxel {

namespace {

using quelt_di::Result;
using quelt_link::Array;
using quelt_link::Value;

// Open transactions one connection may hold at once.
constexpr size_t kMostTransactionsPerConnection = 256;

std::vector<std::string> texts(const Value& list) {
  std::vector<std::string> out;
  out.reserve(list.asArray().size());
  for (const Value& item : list.asArray()) out.push_back(item.asString());
  return out;
}

Value textList(const std::vector<std::string>& items) {
  Array out;
  for (const std::string& item : items) out.push_back(Value(item));
  return Value(std::move(out));
}

// A managed-node entry as a di_offer_mn request carries it, or as a
// di_offer_mn_batch element does: [id, host, names, addrs].
quelt_di::ManagedNodeEntry managedNodeEntry(const Value& fields) {
  quelt_di::ManagedNodeEntry entry;
  entry.node_id = fields.at("id").asUint();
  // A nil host is stored as an empty name, in the batched form too.
  entry.host_name = fields.at("host").isNil() ? "" : fields.at("host").asString();
  entry.names = texts(fields.at("names"));
  entry.addresses = texts(fields.at("addrs"));
  return entry;
}

quelt_di::ManagedNodeEntry batchedManagedNodeEntry(const Value& element) {
  const Array& fields = element.asArray();
  // Checked before the fields are read by position. The exception is not caught in serve, so it
  // reaches serve's caller instead of becoming a reply.
  if (fields.size() != 4) throw quelt_link::ProtocolError("a batched entry of the wrong shape");
  quelt_di::ManagedNodeEntry entry;
  entry.node_id = fields[0].asUint();
  entry.host_name = fields[1].isNil() ? "" : fields[1].asString();
  entry.names = texts(fields[2]);
  entry.addresses = texts(fields[3]);
  return entry;
}

// The common part of each reply; callers add their own keys to the returned map.
Value answer(const Result& result) {
  Value out(quelt_link::Map{});
  out["a"] = Value("di");
  out["code"] = Value(static_cast<int64_t>(result.code));
  out["detail"] = Value(result.detail);
  return out;
}

uint32_t uint32Arg(const Value& args, const char* key) {
  uint64_t number = args.at(key).asUint();
  // Refused rather than narrowed: 4294967296 would otherwise become 0.
  if (number > UINT32_MAX) throw quelt_link::ProtocolError(std::string(key) + " is out of range");
  return static_cast<uint32_t>(number);
}

// The reply is the same for an unknown id and for one that another connection owns.
Result notOwned() {
  return Result::failure(DI_RC_INVALID_HANDLE, "not an open transaction");
}

}  // namespace

NodeTableHost::~NodeTableHost() {
  {
    std::lock_guard<std::mutex> guard(flusher_mutex_);
    // Set under the mutex so the flusher cannot test its condition, miss the change and then sleep
    // through the wake-up.
    stopping_ = true;
  }
  flusher_wake_.notify_all();
  // A flush already running is finished before the join returns.
  if (flusher_.joinable()) flusher_.join();
}

void NodeTableHost::flushSoon() {
  {
    std::lock_guard<std::mutex> guard(flusher_mutex_);
    // One flag stands for any number of requests: three commits made during a running flush lead
    // to one more flush, not three.
    flush_wanted_ = true;
    // Tested under the mutex, so two callers cannot both start a thread. The new thread waits for
    // this mutex before it looks at the flag.
    if (!flusher_.joinable()) {
      try {
        flusher_ = std::thread([this] { runFlusher(); });
      } catch (const std::system_error&) {
        return;  // no thread: each di_flush flushes for itself
      }
    }
  }
  flusher_wake_.notify_one();
}

void NodeTableHost::runFlusher() {
  std::unique_lock<std::mutex> lock(flusher_mutex_);
  for (;;) {
    flusher_wake_.wait(lock, [this] { return flush_wanted_ || stopping_; });
    // Stopping goes ahead of a flush that is wanted but not yet begun.
    if (stopping_) return;
    // Cleared before the flush, not after it, so a commit that arrives meanwhile sets it again and
    // gets a round of its own.
    flush_wanted_ = false;
    // Flushing without the mutex lets flushSoon return without waiting for the store.
    lock.unlock();
    // A failure is the store's to keep: the di_flush that waits answers it.
    (void)store_.flushWritten();
    lock.lock();
  }
}

// Gives the id back only if this connection opened it, so one connection cannot act on another's
// transaction by naming its number.
std::optional<quelt_di::TransactionId> NodeTableHost::ownedTransaction(uint64_t connection,
                                                                       const Value& args) {
  quelt_di::TransactionId id = args.at("txn").asUint();
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = owners_.find(id);
  if (found == owners_.end() || found->second != connection) return std::nullopt;
  return id;
}

Result NodeTableHost::open(uint64_t connection, const Value& kind_value,
                           quelt_di::TransactionId* id) {
  *id = 0;
  int64_t number = kind_value.asInt();
  // The number comes from the message, so it is checked against the known kinds before the cast to
  // the enum.
  if (number != DI_TABLE_WHOLE && number != DI_TABLE_ADD && number != DI_TABLE_DELETE &&
      number != DI_TABLE_MODIFY)
    return Result::failure(DI_RC_INVALID_KIND, "kind " + std::to_string(number));
  auto kind = static_cast<di_table_op_t>(number);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    size_t held = 0;
    // Counts this connection's entries by walking the whole map. With 256 held, the next open is
    // refused before the store is asked.
    for (const auto& [open_id, owner] : owners_) held += owner == connection ? 1 : 0;
    if (held >= kMostTransactionsPerConnection)
      return Result::failure(DI_RC_INVALID_ARGUMENT, "too many open transactions on a connection");
  }
  quelt_di::TransactionId opened_id = 0;
  Result opened = store_.openTransaction(kind, &opened_id);
  if (opened.ok()) {
    std::lock_guard<std::mutex> guard(mutex_);
    // From here on the connection may use the id, and releaseConnection will find it.
    owners_[opened_id] = connection;
    *id = opened_id;
  }
  return opened;
}

// Expects an id the caller has just opened or found to be owned, and one of the six operations
// that serve lets through, because the last return treats whatever is left as di_release.
Value NodeTableHost::serveOnTransaction(quelt_di::TransactionId id, const std::string& op,
                                        const Value& args) {
  if (op == "di_empty") {
    const std::string& table = args.at("table").asString();
    if (table != "mn" && table != "ngn")
      return answer(Result::failure(DI_RC_INVALID_ARGUMENT, "no table " + table));
    return answer(store_.emptyTable(
        id, table == "mn" ? quelt_di::TableKind::kManagedNode : quelt_di::TableKind::kNodeGroup));
  }
  if (op == "di_offer_mn") {
    Result offered = store_.offerManagedNode(id, managedNodeEntry(args));
    Value out = answer(offered);
    const Value* view = args.find("view");
    if (!view || !view->asBool()) return out;
    // Once the transaction is bound (whether or not this entry was taken),
    // the caller keeps the view's ids, to answer its next offers of this
    // transaction itself and send them together.
    std::vector<uint64_t> ids;
    // If the ids can't be read, the reply still tells how the offer went, only without "ids".
    if (!store_.managedNodeIds(id, &ids).ok()) return out;  // the caller asks again
    Array list;
    list.reserve(ids.size());
    for (uint64_t node_id : ids) list.push_back(Value(node_id));
    out["ids"] = Value(std::move(list));
    return out;
  }
  if (op == "di_offer_mn_batch") {
    // Applied in order up to the first refusal, which is answered with
    // its position; the ones before it stay offered.
    const Array& entries = args.at("entries").asArray();
    // If the third entry is refused, the reply has "failed" 2, and entries 0 and 1 stay offered. A
    // malformed entry throws instead, also leaving the earlier ones offered.
    for (size_t i = 0; i < entries.size(); ++i) {
      Result offered = store_.offerManagedNode(id, batchedManagedNodeEntry(entries[i]));
      if (!offered.ok()) {
        Value out = answer(offered);
        out["failed"] = Value(static_cast<uint64_t>(i));
        return out;
      }
    }
    return answer(Result::success());
  }
  if (op == "di_offer_ngn") {
    quelt_di::NodeGroupEntry entry;
    entry.name = args.at("name").asString();
    entry.members = texts(args.at("members"));
    return answer(store_.offerNodeGroup(id, entry));
  }
  if (op == "di_commit") {
    // A caller that flushes later (di_flush, before it answers its own
    // client) has the commit answered once written.
    const Value* flush = args.find("flush");
    // Only an explicit false puts off the flush; a missing "flush" means a full commit.
    const bool unflushed = flush && !flush->asBool();
    Result committed = unflushed ? store_.commitUnflushed(id) : store_.commit(id);
    if (unflushed && committed.ok()) flushSoon();
    Value out = answer(committed);
    // A caller that asks ("release": true) has a committed transaction
    // released with its commit, sparing it the di_release.
    const Value* release = args.find("release");
    // The order of the tests matters: the release runs only after a successful commit and on
    // request, and "released" is added only if it succeeded too.
    if (committed.ok() && release && release->asBool() && releaseTransaction(id).ok())
      out["released"] = Value(true);
    return out;
  }
  return answer(releaseTransaction(id));
}

// Ownership ends whatever the store answers, so a later call with this id is told that it is not
// an open transaction.
Result NodeTableHost::releaseTransaction(quelt_di::TransactionId id) {
  Result released = store_.release(id);
  std::lock_guard<std::mutex> guard(mutex_);
  owners_.erase(id);
  return released;
}

// Returns nothing for an operation it does not know, which differs from a reply that carries a
// failure code.
std::optional<Value> NodeTableHost::serve(uint64_t connection, const std::string& op,
                                          const Value& args) {
  if (op == "di_open") {
    quelt_di::TransactionId id = 0;
    Value out = answer(open(connection, args.at("kind"), &id));
    // Zero means that no transaction was opened, so a failed open carries no "txn".
    if (id != 0) out["txn"] = Value(id);
    return out;
  }
  if (op == "di_empty" || op == "di_offer_mn" || op == "di_offer_mn_batch" ||
      op == "di_offer_ngn" || op == "di_commit" || op == "di_release") {
    // A transaction's first call may open it ("open": the kind, in place
    // of "txn"): its answer then carries the new "txn" whatever came of the
    // call itself.
    if (const Value* kind = args.find("open")) {
      quelt_di::TransactionId id = 0;
      Result opened = open(connection, *kind, &id);
      if (!opened.ok()) return answer(opened);
      // If this call fails, the transaction stays open and owned by the connection, which is why
      // the id is returned regardless. If it throws, releaseConnection still finds the entry.
      Value out = serveOnTransaction(id, op, args);
      out["txn"] = Value(id);
      return out;
    }
    std::optional<quelt_di::TransactionId> id = ownedTransaction(connection, args);
    if (!id) return answer(notOwned());
    return serveOnTransaction(*id, op, args);
  }
  if (op == "di_flush") return answer(store_.flushWritten());
  if (op == "di_set_dd") return answer(store_.setDistinguished());
  if (op == "di_tune")
    return answer(
        store_.tuneHeartbeat(uint32Arg(args, "frequency"), uint32Arg(args, "sensitivity")));
  if (op == "di_get_mn") {
    std::vector<quelt_di::ManagedNodeEntry> nodes;
    Result read = store_.managedNodes(&nodes);
    Array list;
    // The list is sent even when the read failed, so a client must look at the code before it
    // takes an empty list to mean no nodes.
    for (const auto& node : nodes) {
      Value item(quelt_link::Map{});
      item["id"] = Value(node.node_id);
      item["host"] = Value(node.host_name);
      item["names"] = textList(node.names);
      item["addrs"] = textList(node.addresses);
      list.push_back(std::move(item));
    }
    Value out = answer(read);
    out["nodes"] = Value(std::move(list));
    return out;
  }
  if (op == "di_get_ngn") {
    std::vector<quelt_di::NodeGroupEntry> groups;
    Result read = store_.nodeGroups(&groups);
    Array list;
    for (const auto& group : groups) {
      Value item(quelt_link::Map{});
      item["name"] = Value(group.name);
      item["members"] = textList(group.members);
      list.push_back(std::move(item));
    }
    Value out = answer(read);
    out["groups"] = Value(std::move(list));
    return out;
  }
  if (op == "di_get_dd") {
    bool flag = false;
    Value out = answer(store_.distinguished(&flag));
    // Present on failure too, so the value counts only with a successful code.
    out["dd"] = Value(flag);
    return out;
  }
  if (op == "di_get_hb") {
    quelt_di::HeartbeatTuning tuning;
    Value out = answer(store_.heartbeat(&tuning));
    out["frequency"] = Value(tuning.frequency);
    out["sensitivity"] = Value(tuning.sensitivity);
    return out;
  }
  return std::nullopt;
}

bool NodeTableHost::holdsTransaction(uint64_t connection) {
  // Transactions are few at any time (each holds a table's lock).
  std::lock_guard<std::mutex> guard(mutex_);
  for (const auto& [id, owner] : owners_)
    if (owner == connection) return true;
  return false;
}

// Takes the entries out of the map under the mutex first, so the ids stop passing the ownership
// check, and then releases them in the store with the mutex free.
void NodeTableHost::releaseConnection(uint64_t connection) {
  std::vector<quelt_di::TransactionId> held;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto it = owners_.begin(); it != owners_.end();) {
      if (it->second == connection) {
        held.push_back(it->first);
        // Erasing returns the next position, which keeps the walk valid.
        it = owners_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (quelt_di::TransactionId id : held) store_.release(id);
}

}  // namespace qznoxel
