/*
 * Keeps the managed-node and node-group tables in memory, changes them through transactions and
 * brings each change to disk. A transaction is bound to one table by its first valid offer or by
 * emptyTable(), collects entries on the side and touches state_ only at commit. A commit appends a
 * block to the log or, for an emptied table, rewrites the whole file. mutex_ guards the tables,
 * the transactions and the log; flush_mutex_ guards durable_ and flushing_. The flush itself runs
 * outside both, so that callers can share one. load() must come before any change.
 */
#include "quelt/di/node_table_store.h"

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <unordered_map>

#include "node_table_file.h"
#include "node_table_log.h"

namespace quelt_di {

namespace {

// Ids are unique across every store of the process, so a transaction of a
// store that was replaced is never mistaken for one of its successor.
std::atomic<TransactionId> next_transaction_id{1};

const char* tableName(TableKind table) {
  return table == TableKind::kManagedNode ? "managed-node" : "node-group";
}

// An unknown number has to be stopped here: the offer functions test for delete and modify only
// and would treat any other kind as an add.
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

}  // namespace

// The rules mirror what decodeNodeTableLine() accepts. An entry with an empty host name or more
// than DI_MAX_NODE_LIST names would be written without complaint and then make its file or log
// block fail at the next load.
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

// log_ is built from the member file_path_, as the parameter has been moved from by then;
// file_path_ must therefore be declared before log_.
NodeTableStore::NodeTableStore(std::string file_path, uint64_t fold_at)
    : file_path_(std::move(file_path)),
      fold_at_(fold_at),
      log_(std::make_unique<NodeTableLog>(file_path_ + ".log")) {}

// Defined here, where NodeTableLog is a complete type, which unique_ptr needs to destroy it.
NodeTableStore::~NodeTableStore() = default;

Result NodeTableStore::load() {
  std::lock_guard<std::mutex> guard(mutex_);
  bool found = false;
  NodeTableState loaded;
  Result read = readNodeTableFile(file_path_, &loaded, &found);
  file_size_ = found ? encodeNodeTables(loaded).size() : 0;
  if (!read.ok() && found) {
    // Keep the damaged file for inspection; the tables start empty and the
    // next change writes a sound file in its place. Its log belongs to it.
    std::string aside = file_path_ + ".corrupt";
    if (::rename(file_path_.c_str(), aside.c_str()) == 0) read.detail += " (kept as " + aside + ")";
    ::rename(log_->path().c_str(), (log_->path() + ".corrupt").c_str());
    loaded = NodeTableState();
  }
  // Comes after the log of a damaged file was moved aside, since its blocks would otherwise be
  // applied to empty tables.
  Result logged = log_->load(&loaded);
  state_ = std::move(loaded);
  address_owners_.clear();
  for (const auto& [id, node] : state_.nodes) indexAddresses(node);
  if (!read.ok()) return read;
  return logged;
}

void NodeTableStore::indexAddresses(const ManagedNodeEntry& node) {
  for (const std::string& address : node.addresses) address_owners_.emplace(address, node.node_id);
}

// Takes out only this node's pairs. During a commit that moves an address from node 3 to node 2,
// the address belongs to both for a moment if 2 is indexed before 3 is reached.
void NodeTableStore::unindexAddresses(const ManagedNodeEntry& node) {
  for (const std::string& address : node.addresses) {
    auto [first, last] = address_owners_.equal_range(address);
    for (auto owner = first; owner != last; ++owner)
      if (owner->second == node.node_id) {
        address_owners_.erase(owner);
        break;
      }
  }
}

// What the transaction wrote comes first, an empty optional standing for a delete. The stored
// table counts only while the transaction has not emptied it.
bool NodeTableStore::viewHasNode(const Transaction& transaction, uint64_t node_id) const {
  auto written = transaction.nodes.find(node_id);
  if (written != transaction.nodes.end()) return written->second.has_value();
  return !transaction.emptied && state_.nodes.contains(node_id);
}

bool NodeTableStore::viewHasGroup(const Transaction& transaction, const std::string& name) const {
  auto written = transaction.groups.find(name);
  if (written != transaction.groups.end()) return written->second.has_value();
  return !transaction.emptied && state_.groups.contains(name);
}

// Looks only at entries the transaction writes, so the cost follows the change, not the table. Say
// node 3 holds address a and the transaction gives a to node 7: that is a clash, unless the
// transaction also writes node 3, whose stored entry then no longer counts. If the new entry of
// node 3 still lists a, written_owners finds it.
const std::string* NodeTableStore::duplicateAddress(const Transaction& transaction) const {
  // Owners among the transaction's own entries, then those of the table
  // that the transaction leaves as they are.
  std::unordered_multimap<std::string_view, uint64_t> written_owners;
  for (const auto& [id, node] : transaction.nodes)
    if (node)
      for (const std::string& address : node->addresses) written_owners.emplace(address, id);
  for (uint64_t id : transaction.written_nodes) {
    auto node = transaction.nodes.find(id);
    if (node == transaction.nodes.end() || !node->second) continue;
    for (const std::string& address : node->second->addresses) {
      auto [first, last] = written_owners.equal_range(address);
      for (auto owner = first; owner != last; ++owner)
        if (owner->second != id) return &address;
      if (transaction.emptied) continue;
      auto [stored, stored_end] = address_owners_.equal_range(address);
      for (auto owner = stored; owner != stored_end; ++owner)
        if (owner->second != id && !transaction.nodes.contains(owner->second)) return &address;
    }
  }
  return nullptr;
}

Result NodeTableStore::persistChange(const std::string& lines) {
  // broken_ keeps the first failed flush and stops later writes: a disk flush that failed may
  // report success when tried again although data was lost.
  if (!broken_.ok()) return broken_;
  Result appended = log_->append(sealedBlock(lines));
  // Numbers the blocks. A caller notes the number before it gives up mutex_, then waits until
  // durable_ has reached it.
  if (appended.ok()) ++written_;
  return appended;
}

// Called with mutex_ held, so the lock order is mutex_, then flush_mutex_. flushThrough() lets go
// of flush_mutex_ before it takes mutex_; otherwise two threads could block each other for good.
void NodeTableStore::markAllDurableLocked() {
  std::lock_guard<std::mutex> guard(flush_mutex_);
  // The table file just written holds every change counted so far, so waiting commits need no log
  // flush.
  durable_ = written_;
  flushed_.notify_all();
}

// One caller flushes for all. If written_ is 7 when the caller that needs 5 takes its count, its
// one flush also serves those that need 6 and 7: they wake, find durable_ at 7 and return.
Result NodeTableStore::flushThrough(uint64_t through) {
  std::unique_lock<std::mutex> lock(flush_mutex_);
  while (durable_ < through) {
    if (flushing_) {
      flushed_.wait(lock);
      continue;
    }
    // This caller flushes for every change written so far.
    flushing_ = true;
    lock.unlock();
    uint64_t covered = 0;
    int fd = -1;
    Result failed;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // Read before the flush starts, so every block counted here is covered by it. Blocks
      // appended while it runs are left to the next flush.
      covered = written_;
      fd = log_->fd();
      failed = broken_;
    }
    Result flushed = failed.ok() ? log_->flush(fd) : failed;
    if (!flushed.ok()) {
      std::lock_guard<std::mutex> guard(mutex_);
      if (broken_.ok()) broken_ = flushed;
    }
    lock.lock();
    flushing_ = false;
    // Waiters wake after a failure too. The next one takes over as flusher, finds broken_ set and
    // returns it without trying the disk again.
    flushed_.notify_all();
    if (!flushed.ok()) return flushed;
    // A fold may have moved durable_ past covered in the meantime, and it must not go back.
    if (covered > durable_) durable_ = covered;
  }
  return Result::success();
}

Result NodeTableStore::flushWritten() {
  uint64_t through = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!broken_.ok()) return broken_;
    through = written_;
  }
  return flushThrough(through);
}

// Both tests must hold: with fold_at_ at 4096 and a file of 10000 bytes, a log of 5000 bytes stays
// and one of 10001 is folded.
void NodeTableStore::foldLogIfGrown() {
  // Housekeeping, once the state holds the change: the change is durable
  // in the log already, so a fold that fails leaves the log to be folded
  // at a later commit.
  if (log_->size() >= fold_at_ && log_->size() > file_size_) persistWhole();
}

Result NodeTableStore::persistWhole() {
  if (!broken_.ok()) return broken_;
  std::string text = encodeNodeTables(state_);
  // The file must be in place before the log is emptied; in the other order a crash between the
  // two would lose the logged changes.
  Result written = writeNodeTableFile(file_path_, state_);
  if (!written.ok()) return written;
  file_size_ = text.size();
  // The file holds every block of the log now; should emptying it fail,
  // applying the blocks again at the next load changes nothing.
  log_->clear();
  markAllDurableLocked();
  return written;
}

NodeTableStore::Transaction* NodeTableStore::find(TransactionId id, Result* failure) {
  auto found = transactions_.find(id);
  if (found != transactions_.end()) return &found->second;
  *failure = Result::failure(DI_RC_INVALID_HANDLE, "no open transaction " + std::to_string(id));
  return nullptr;
}

// A committed transaction stays in transactions_ until release(), so a second commit is told apart
// from an unknown id.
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

// The first call claims the table, later ones only check that it is the same one. The tables have
// separate writers, so a transaction on nodes and one on groups can be open side by side. The
// claim ends with a successful commit or with release().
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
  return Result::success();
}

Result NodeTableStore::openTransaction(di_table_op_t kind, TransactionId* id) {
  if (!isKnownKind(kind))
    return Result::failure(DI_RC_INVALID_KIND, "kind " + std::to_string(static_cast<int>(kind)));
  std::lock_guard<std::mutex> guard(mutex_);
  TransactionId new_id = next_transaction_id++;
  transactions_.emplace(new_id, Transaction{kind, std::nullopt, false, false, {}, {}, {}});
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
  // The stored table is not touched yet: the flag hides it from the transaction's view and makes
  // the commit replace it. Entries offered earlier are dropped. Without this call a whole-table
  // transaction merges its entries as an add does.
  transaction->emptied = true;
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
  // Checked before bind(), so an unusable entry does not claim the table.
  result = checkManagedNodeEntry(transaction->kind, entry);
  if (result.ok()) result = bind(id, *transaction, TableKind::kManagedNode);
  if (!result.ok()) return result;

  if (transaction->kind == DI_TABLE_DELETE) {
    // Deleting a node that is not there succeeds and records nothing.
    if (viewHasNode(*transaction, entry.node_id)) transaction->nodes[entry.node_id] = std::nullopt;
    return result;
  }
  if (transaction->kind == DI_TABLE_MODIFY && !viewHasNode(*transaction, entry.node_id))
    return noSuchManagedNode(entry.node_id);
  transaction->nodes.insert_or_assign(entry.node_id, entry);
  transaction->written_nodes.push_back(entry.node_id);
  return result;
}

Result NodeTableStore::managedNodeIds(TransactionId id, std::vector<uint64_t>* out) {
  std::lock_guard<std::mutex> guard(mutex_);
  Result result;
  Transaction* transaction = findUncommitted(id, &result);
  if (!transaction) return result;
  // A transaction not yet bound fails here as well, since an empty optional equals no table.
  if (transaction->table != TableKind::kManagedNode)
    return Result::failure(DI_RC_WRONG_TABLE,
                           "the transaction does not write the managed-node table");
  out->clear();
  // With 1, 2 and 5 stored and 2 and 3 written by the transaction, this pass gives 1 and 5, the
  // next adds 2 and 3, and the sort makes it 1, 2, 3, 5.
  if (!transaction->emptied)
    for (const auto& node : state_.nodes)
      if (!transaction->nodes.contains(node.first)) out->push_back(node.first);
  for (const auto& [id, node] : transaction->nodes)
    if (node) out->push_back(id);
  std::sort(out->begin(), out->end());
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

  if (transaction->kind == DI_TABLE_DELETE) {
    if (viewHasGroup(*transaction, entry.name)) transaction->groups[entry.name] = std::nullopt;
    return result;
  }
  if (transaction->kind == DI_TABLE_MODIFY && !viewHasGroup(*transaction, entry.name))
    return Result::failure(DI_RC_NO_SUCH_ENTRY, "group " + entry.name);
  transaction->groups.insert_or_assign(entry.name, entry);
  return result;
}

Result NodeTableStore::commit(TransactionId id) {
  uint64_t through = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    Result result = commitLocked(id);
    if (!result.ok()) return result;
    through = written_;
  }
  // Runs without mutex_, so others can write meanwhile. The transaction already counts as
  // committed, whatever the flush returns. After a whole-table commit durable_ has caught up and
  // no flush is needed.
  return flushThrough(through);
}

Result NodeTableStore::commitUnflushed(TransactionId id) {
  std::lock_guard<std::mutex> guard(mutex_);
  return commitLocked(id);
}

Result NodeTableStore::commitLocked(TransactionId id) {
  Result result;
  Transaction* transaction = findUncommitted(id, &result);
  if (!transaction) return result;
  if (!transaction->table) {  // nothing offered: nothing to apply
    transaction->committed = true;
    return result;
  }

  TableKind table = *transaction->table;
  if (table == TableKind::kManagedNode) {
    // A clash is found before anything is written. The transaction stays open and keeps its table,
    // so the caller can offer a corrected entry or release it.
    if (const std::string* address = duplicateAddress(*transaction))
      return Result::failure(DI_RC_DUPLICATE_ADDRESS, *address);
  }
  if (transaction->emptied) {
    result = commitWhole(*transaction, table);
  } else {
    result = commitChanges(*transaction, table);
  }
  if (!result.ok()) return result;

  writerOf(table).reset();
  transaction->committed = true;
  transaction->nodes.clear();
  transaction->groups.clear();
  transaction->written_nodes.clear();
  return result;
}

Result NodeTableStore::commitWhole(Transaction& transaction, TableKind table) {
  // The view becomes the table: swapped in, written, and swapped back when
  // the file cannot be written, so a failed commit leaves both as they were.
  std::map<uint64_t, ManagedNodeEntry> nodes;
  std::map<std::string, NodeGroupEntry> groups;
  for (auto& [id, node] : transaction.nodes)
    if (node) nodes.emplace(id, std::move(*node));
  for (auto& [name, group] : transaction.groups)
    if (group) groups.emplace(name, std::move(*group));
  auto swapView = [&] {
    if (table == TableKind::kManagedNode)
      state_.nodes.swap(nodes);
    else
      state_.groups.swap(groups);
  };
  swapView();
  Result result = persistWhole();
  if (!result.ok()) {
    swapView();
    return result;
  }
  if (table == TableKind::kManagedNode) {
    address_owners_.clear();
    for (const auto& [id, node] : state_.nodes) indexAddresses(node);
  }
  return result;
}

Result NodeTableStore::commitChanges(Transaction& transaction, TableKind table) {
  // The changed entries go to the log first; the tables change once they
  // are durable, so a failed write leaves the tables as they were.
  std::string lines;
  if (table == TableKind::kManagedNode) {
    for (const auto& [id, node] : transaction.nodes) {
      if (node)
        appendNodeLine(lines, *node);
      else
        lines += "delnode " + std::to_string(id) + "\n";
    }
  } else {
    for (const auto& [name, group] : transaction.groups) {
      if (group)
        appendGroupLine(lines, *group);
      else
        appendDeletedGroupLine(lines, name);
    }
  }
  // Happens when a delete transaction named only entries that do not exist; no empty block is
  // logged.
  if (lines.empty()) return Result::success();
  Result result = persistChange(lines);
  if (!result.ok()) return result;
  if (table == TableKind::kManagedNode) {
    for (auto& [id, node] : transaction.nodes) {
      auto stored = state_.nodes.find(id);
      // The old entry goes even when a new one follows: its addresses must leave the index, and
      // emplace() would not overwrite it.
      if (stored != state_.nodes.end()) {
        unindexAddresses(stored->second);
        state_.nodes.erase(stored);
      }
      if (!node) continue;
      // Has to come before the move below, which takes the address list out of the node.
      indexAddresses(*node);
      state_.nodes.emplace(id, std::move(*node));
    }
  } else {
    for (auto& [name, group] : transaction.groups) {
      if (group)
        state_.groups.insert_or_assign(name, std::move(*group));
      else
        state_.groups.erase(name);
    }
  }
  // Comes after state_ has the change: a fold writes state_ and empties the log, so an earlier one
  // would drop the block just appended.
  foldLogIfGrown();
  return result;
}

Result NodeTableStore::release(TransactionId id) {
  std::lock_guard<std::mutex> guard(mutex_);
  Result result;
  Transaction* transaction = find(id, &result);
  if (!transaction) return result;
  if (transaction->table) {
    std::optional<TransactionId>& writer = writerOf(*transaction->table);
    // After a commit another transaction may hold the table, so the claim is dropped only if it is
    // this one's.
    if (writer == id) writer.reset();
  }
  transactions_.erase(id);
  return result;
}

Result NodeTableStore::setDistinguished() {
  uint64_t through = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (state_.distinguished) return Result::success();
    std::string lines;
    // The block repeats the current heartbeat, as the settings lines are written as a pair.
    appendSettingsLines(lines, true, state_.heartbeat);
    Result result = persistChange(lines);
    if (!result.ok()) return result;
    state_.distinguished = true;
    foldLogIfGrown();
    through = written_;
  }
  return flushThrough(through);
}

Result NodeTableStore::tuneHeartbeat(uint32_t frequency, uint32_t sensitivity) {
  // decodeNodeTableLine() refuses a 0, so one written here would make the log block fail at the
  // next load.
  if (frequency == 0 || sensitivity == 0)
    return Result::failure(DI_RC_INVALID_ARGUMENT, "a heartbeat value of 0");
  uint64_t through = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    HeartbeatTuning tuning{frequency, sensitivity};
    if (state_.heartbeat == tuning) return Result::success();
    std::string lines;
    appendSettingsLines(lines, state_.distinguished, tuning);
    Result result = persistChange(lines);
    if (!result.ok()) return result;
    // Set before the fold, which writes state_ to the file and then empties the log.
    state_.heartbeat = tuning;
    foldLogIfGrown();
    through = written_;
  }
  return flushThrough(through);
}

// Hands out copies made under mutex_, so the caller can keep them while commits go on. They may
// include changes not yet flushed to disk.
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
