#include "quelt/di/node_table_store.h"

#include <stdio.h>

#include <atomic>
#include <string_view>
#include <unordered_map>

#include "node_table_file.h"

namespace quelt_di {

namespace {

// Ids are unique across every store of the process, so a transaction of a
// store that was replaced is never mistaken for one of its successor.
std::atomic<TransactionId> next_transaction_id{1};

const char* tableName(TableKind table) {
  return table == TableKind::kManagedNode ? "managed-node" : "node-group";
}

bool isKnownKind(di_table_op_t kind) {
  return kind == DI_TABLE_WHOLE || kind == DI_TABLE_ADD || kind == DI_TABLE_DELETE ||
         kind == DI_TABLE_MODIFY;
}

// A text the tables can hold: not empty, and no NUL (entries that come over
// a link are not C strings).
bool isUsableText(const std::string& text) {
  return !text.empty() && text.find('\0') == std::string::npos;
}

Result checkTexts(const std::vector<std::string>& texts, const char* what) {
  for (const std::string& text : texts)
    if (!isUsableText(text))
      return Result::failure(DI_RC_INVALID_ARGUMENT, std::string("an empty ") + what);
  return Result::success();
}

Result checkGroupEntry(di_table_op_t kind, const NodeGroupEntry& entry) {
  if (!isUsableText(entry.name))
    return Result::failure(DI_RC_INVALID_ARGUMENT, "an empty group name");
  if (kind == DI_TABLE_DELETE && !entry.members.empty())
    return Result::failure(DI_RC_WRONG_KIND, "a delete entry with members");
  return checkTexts(entry.members, "member");
}

// Applies one accepted entry to a transaction's view of its table: a delete
// removes the key if present, a modify needs the key present, the other
// kinds add or replace.
template <typename Key, typename Entry>
Result applyEntry(di_table_op_t kind, std::map<Key, Entry>& view, const Key& key,
                  const Entry& entry, const std::string& what) {
  if (kind == DI_TABLE_DELETE) {
    view.erase(key);
    return Result::success();
  }
  if (kind == DI_TABLE_MODIFY && !view.contains(key))
    return Result::failure(DI_RC_NO_SUCH_ENTRY, what);
  view.insert_or_assign(key, entry);
  return Result::success();
}

// The first address, in the order the transaction offered its nodes, that
// one of those nodes shares with another node of the resulting table.
const std::string* findDuplicateAddress(const std::map<uint64_t, ManagedNodeEntry>& nodes,
                                        const std::vector<uint64_t>& written) {
  std::unordered_multimap<std::string_view, uint64_t> owners;
  for (const auto& [id, node] : nodes)
    for (const std::string& address : node.addresses) owners.emplace(address, id);
  for (uint64_t id : written) {
    auto node = nodes.find(id);
    if (node == nodes.end()) continue;
    for (const std::string& address : node->second.addresses) {
      auto [first, last] = owners.equal_range(address);
      for (auto owner = first; owner != last; ++owner)
        if (owner->second != id) return &address;
    }
  }
  return nullptr;
}

}  // namespace

Result checkManagedNodeEntry(di_table_op_t kind, const ManagedNodeEntry& entry) {
  if (entry.node_id == 0) return Result::failure(DI_RC_INVALID_ARGUMENT, "node id 0");
  if (kind == DI_TABLE_DELETE) {
    if (!entry.names.empty() || !entry.addresses.empty())
      return Result::failure(DI_RC_WRONG_KIND, "a delete entry with names or addresses");
    return Result::success();
  }
  if (!isUsableText(entry.host_name))
    return Result::failure(DI_RC_INVALID_ARGUMENT, "an empty host name");
  if (entry.names.size() > DI_MAX_NODE_LIST)
    return Result::failure(DI_RC_TOO_MANY, std::to_string(entry.names.size()) + " names");
  if (entry.addresses.size() > DI_MAX_NODE_LIST)
    return Result::failure(DI_RC_TOO_MANY, std::to_string(entry.addresses.size()) + " addresses");
  Result names = checkTexts(entry.names, "name");
  return names.ok() ? checkTexts(entry.addresses, "address") : names;
}

Result noSuchManagedNode(uint64_t node_id) {
  return Result::failure(DI_RC_NO_SUCH_ENTRY, "node " + std::to_string(node_id));
}

NodeTableStore::NodeTableStore(std::string file_path) : file_path_(std::move(file_path)) {}

Result NodeTableStore::load() {
  std::lock_guard<std::mutex> guard(mutex_);
  bool found = false;
  NodeTableState loaded;
  Result read = readNodeTableFile(file_path_, &loaded, &found);
  state_ = std::move(loaded);
  if (read.ok() || !found) return read;
  // Keep the damaged file for inspection; the tables start empty and the
  // next change writes a sound file in its place.
  std::string aside = file_path_ + ".corrupt";
  if (::rename(file_path_.c_str(), aside.c_str()) == 0) read.detail += " (kept as " + aside + ")";
  return read;
}

NodeTableStore::Transaction* NodeTableStore::find(TransactionId id, Result* failure) {
  auto found = transactions_.find(id);
  if (found != transactions_.end()) return &found->second;
  *failure = Result::failure(DI_RC_INVALID_HANDLE, "no open transaction " + std::to_string(id));
  return nullptr;
}

NodeTableStore::Transaction* NodeTableStore::findUncommitted(TransactionId id, Result* failure) {
  Transaction* transaction = find(id, failure);
  if (transaction && transaction->committed) {
    *failure = Result::failure(DI_RC_ALREADY_COMMITTED, "the transaction is committed");
    return nullptr;
  }
  return transaction;
}

std::optional<TransactionId>& NodeTableStore::writerOf(TableKind table) {
  return table == TableKind::kManagedNode ? node_writer_ : group_writer_;
}

Result NodeTableStore::bind(TransactionId id, Transaction& transaction, TableKind table) {
  if (transaction.table) {
    if (*transaction.table == table) return Result::success();
    return Result::failure(DI_RC_WRONG_TABLE, std::string("the transaction writes the ") +
                                                  tableName(*transaction.table) + " table");
  }
  std::optional<TransactionId>& writer = writerOf(table);
  if (writer && *writer != id)
    return Result::failure(DI_RC_LOCKED, std::string("the ") + tableName(table) +
                                             " table is held by transaction " +
                                             std::to_string(*writer));
  writer = id;
  transaction.table = table;
  if (table == TableKind::kManagedNode)
    transaction.nodes = state_.nodes;
  else
    transaction.groups = state_.groups;
  return Result::success();
}

Result NodeTableStore::persist(const NodeTableState& state) {
  return writeNodeTableFile(file_path_, state);
}

Result NodeTableStore::openTransaction(di_table_op_t kind, TransactionId* id) {
  if (!isKnownKind(kind))
    return Result::failure(DI_RC_INVALID_KIND, "kind " + std::to_string(static_cast<int>(kind)));
  std::lock_guard<std::mutex> guard(mutex_);
  TransactionId new_id = next_transaction_id++;
  transactions_.emplace(new_id, Transaction{kind, std::nullopt, false, {}, {}, {}});
  *id = new_id;
  return Result::success();
}

Result NodeTableStore::emptyTable(TransactionId id, TableKind table) {
  std::lock_guard<std::mutex> guard(mutex_);
  Result result;
  Transaction* transaction = findUncommitted(id, &result);
  if (!transaction) return result;
  if (transaction->kind != DI_TABLE_WHOLE)
    return Result::failure(DI_RC_WRONG_KIND, "only a whole-table transaction starts empty");
  result = bind(id, *transaction, table);
  if (!result.ok()) return result;
  transaction->nodes.clear();
  transaction->groups.clear();
  transaction->written_nodes.clear();
  return result;
}

Result NodeTableStore::offerManagedNode(TransactionId id, const ManagedNodeEntry& entry) {
  std::lock_guard<std::mutex> guard(mutex_);
  Result result;
  Transaction* transaction = findUncommitted(id, &result);
  if (!transaction) return result;
  result = checkManagedNodeEntry(transaction->kind, entry);
  if (result.ok()) result = bind(id, *transaction, TableKind::kManagedNode);
  if (!result.ok()) return result;

  result = applyEntry(transaction->kind, transaction->nodes, entry.node_id, entry,
                      noSuchManagedNode(entry.node_id).detail);
  if (result.ok() && transaction->kind != DI_TABLE_DELETE)
    transaction->written_nodes.push_back(entry.node_id);
  return result;
}

Result NodeTableStore::managedNodeIds(TransactionId id, std::vector<uint64_t>* out) {
  std::lock_guard<std::mutex> guard(mutex_);
  Result result;
  Transaction* transaction = findUncommitted(id, &result);
  if (!transaction) return result;
  if (transaction->table != TableKind::kManagedNode)
    return Result::failure(DI_RC_WRONG_TABLE,
                           "the transaction does not write the managed-node table");
  out->clear();
  out->reserve(transaction->nodes.size());
  for (const auto& node : transaction->nodes) out->push_back(node.first);
  return result;
}

Result NodeTableStore::offerNodeGroup(TransactionId id, const NodeGroupEntry& entry) {
  std::lock_guard<std::mutex> guard(mutex_);
  Result result;
  Transaction* transaction = findUncommitted(id, &result);
  if (!transaction) return result;
  result = checkGroupEntry(transaction->kind, entry);
  if (result.ok()) result = bind(id, *transaction, TableKind::kNodeGroup);
  if (!result.ok()) return result;

  return applyEntry(transaction->kind, transaction->groups, entry.name, entry,
                    "group " + entry.name);
}

Result NodeTableStore::commit(TransactionId id) {
  std::lock_guard<std::mutex> guard(mutex_);
  Result result;
  Transaction* transaction = findUncommitted(id, &result);
  if (!transaction) return result;
  if (!transaction->table) {  // nothing offered: nothing to apply
    transaction->committed = true;
    return result;
  }

  TableKind table = *transaction->table;
  if (table == TableKind::kManagedNode) {
    if (const std::string* address =
            findDuplicateAddress(transaction->nodes, transaction->written_nodes))
      return Result::failure(DI_RC_DUPLICATE_ADDRESS, *address);
  }
  // The view becomes the table: swapped in, written, and swapped back when
  // the file cannot be written, so a failed commit leaves both as they were.
  auto swapView = [&] {
    if (table == TableKind::kManagedNode)
      state_.nodes.swap(transaction->nodes);
    else
      state_.groups.swap(transaction->groups);
  };
  swapView();
  result = persist(state_);
  if (!result.ok()) {
    swapView();
    return result;
  }

  writerOf(table).reset();
  transaction->committed = true;
  transaction->nodes.clear();
  transaction->groups.clear();
  transaction->written_nodes.clear();
  return result;
}

Result NodeTableStore::release(TransactionId id) {
  std::lock_guard<std::mutex> guard(mutex_);
  Result result;
  Transaction* transaction = find(id, &result);
  if (!transaction) return result;
  if (transaction->table) {
    std::optional<TransactionId>& writer = writerOf(*transaction->table);
    if (writer == id) writer.reset();
  }
  transactions_.erase(id);
  return result;
}

Result NodeTableStore::setDistinguished() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (state_.distinguished) return Result::success();
  NodeTableState next = state_;
  next.distinguished = true;
  Result result = persist(next);
  if (result.ok()) state_ = std::move(next);
  return result;
}

Result NodeTableStore::tuneHeartbeat(uint32_t frequency, uint32_t sensitivity) {
  if (frequency == 0 || sensitivity == 0)
    return Result::failure(DI_RC_INVALID_ARGUMENT, "a heartbeat value of 0");
  std::lock_guard<std::mutex> guard(mutex_);
  HeartbeatTuning tuning{frequency, sensitivity};
  if (state_.heartbeat == tuning) return Result::success();
  NodeTableState next = state_;
  next.heartbeat = tuning;
  Result result = persist(next);
  if (result.ok()) state_ = std::move(next);
  return result;
}

Result NodeTableStore::managedNodes(std::vector<ManagedNodeEntry>* out) {
  std::lock_guard<std::mutex> guard(mutex_);
  out->clear();
  out->reserve(state_.nodes.size());
  for (const auto& entry : state_.nodes) out->push_back(entry.second);
  return Result::success();
}

Result NodeTableStore::nodeGroups(std::vector<NodeGroupEntry>* out) {
  std::lock_guard<std::mutex> guard(mutex_);
  out->clear();
  out->reserve(state_.groups.size());
  for (const auto& entry : state_.groups) out->push_back(entry.second);
  return Result::success();
}

Result NodeTableStore::distinguished(bool* out) {
  std::lock_guard<std::mutex> guard(mutex_);
  *out = state_.distinguished;
  return Result::success();
}

Result NodeTableStore::heartbeat(HeartbeatTuning* out) {
  std::lock_guard<std::mutex> guard(mutex_);
  *out = state_.heartbeat;
  return Result::success();
}

}  // namespace quelt_di
