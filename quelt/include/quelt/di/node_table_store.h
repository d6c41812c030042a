// The Noxel node tables themselves: the managed-node and node-group tables,
// the distinguished-daemon flag and the heartbeat tuning, with the
// transactions that write them. It validates entries, keeps one writer per
// table, detects duplicate addresses, applies commits atomically and
// persists every change to one file. Thread-safe; a process hosting the
// Noxel daemon serves its clients' calls from one store. A change is written
// under the store's lock and flushed without it: commits that arrive while
// a flush runs share the next one (group commit). A commit is visible to
// readers once written, and answered as done once flushed; a flush that
// fails leaves the store refusing every later change (what is on disk is
// then unknown: a restart reads it again).
#ifndef QUELT_DI_NODE_TABLE_STORE_H
#define QUELT_DI_NODE_TABLE_STORE_H

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quelt/di/node_table_backend.h"

namespace quelt_di {

class NodeTableLog;

// Everything the store persists.
struct NodeTableState {
  std::map<uint64_t, ManagedNodeEntry> nodes;
  std::map<std::string, NodeGroupEntry> groups;
  bool distinguished = false;
  HeartbeatTuning heartbeat;
  bool operator==(const NodeTableState&) const = default;
};

// The checks a managed-node entry of a transaction of that kind must pass
// before it touches the table, and the refusal of a modify that names a node
// the transaction's view does not hold. A client that knows a bound
// transaction's node ids answers its offers with exactly the codes the store
// would give.
Result checkManagedNodeEntry(di_table_op_t kind, const ManagedNodeEntry& entry);
Result noSuchManagedNode(uint64_t node_id);

class NodeTableStore : public NodeTableBackend {
 public:
  // file_path is used as given (callers resolve it under the root).
  // The change log is folded into the file once it is fold_at bytes long
  // and longer than the file.
  static constexpr uint64_t kLogFoldSize = 4u << 20;
  explicit NodeTableStore(std::string file_path, uint64_t fold_at = kLogFoldSize);
  ~NodeTableStore();
  NodeTableStore(const NodeTableStore&) = delete;
  NodeTableStore& operator=(const NodeTableStore&) = delete;

  // Loads the persisted state: the file, then its change log (changes are
  // appended to "<file>.log" and folded into the file as the log grows; see
  // quelt/di/node_table_log.h). A missing file is an empty state. A corrupt
  // file is renamed to "<file>.corrupt", the state is empty, and the result
  // is DI_RC_STORE_FAILURE with the reason.
  Result load();
  const std::string& filePath() const { return file_path_; }

  Result openTransaction(di_table_op_t kind, TransactionId* id) override;
  Result emptyTable(TransactionId id, TableKind table) override;
  Result offerManagedNode(TransactionId id, const ManagedNodeEntry& entry) override;
  Result offerNodeGroup(TransactionId id, const NodeGroupEntry& entry) override;
  // The node ids of the view of an uncommitted transaction bound to the
  // managed-node table, in id order.
  Result managedNodeIds(TransactionId id, std::vector<uint64_t>* out);
  // Commits and flushes the change to disk.
  Result commit(TransactionId id) override;
  // Commits and writes the change, unflushed: durable once a later flush
  // (flushWritten, or any commit's) has succeeded.
  Result commitUnflushed(TransactionId id);
  // Flushes every change written so far.
  Result flushWritten();
  Result release(TransactionId id) override;

  Result setDistinguished() override;
  Result tuneHeartbeat(uint32_t frequency, uint32_t sensitivity) override;

  Result managedNodes(std::vector<ManagedNodeEntry>* out) override;
  Result nodeGroups(std::vector<NodeGroupEntry>* out) override;
  Result distinguished(bool* out) override;
  Result heartbeat(HeartbeatTuning* out) override;

 private:
  // A transaction holds only what it changes, over the tables as they stand
  // (or, for a whole-table transaction that started empty, over nothing), so
  // its cost is in step with its entries, not with the tables.
  struct Transaction {
    di_table_op_t kind;
    std::optional<TableKind> table;  // set once bound
    bool committed = false;
    bool emptied = false;  // the view starts from an empty table
    // Entries the transaction wrote; nullopt: deleted.
    std::map<uint64_t, std::optional<ManagedNodeEntry>> nodes;
    std::map<std::string, std::optional<NodeGroupEntry>> groups;
    // Ids of the nodes its entries added or replaced, in offer order.
    std::vector<uint64_t> written_nodes;
  };

  // The open transaction of that id, or nullptr with *failure set.
  Transaction* find(TransactionId id, Result* failure);
  // As find, and refusing a committed one.
  Transaction* findUncommitted(TransactionId id, Result* failure);
  Result bind(TransactionId id, Transaction& transaction, TableKind table);
  std::optional<TransactionId>& writerOf(TableKind table);
  bool viewHasNode(const Transaction& transaction, uint64_t node_id) const;
  bool viewHasGroup(const Transaction& transaction, const std::string& name) const;
  // The first address, in offer order, that a node the transaction wrote
  // shares with another node of the table the commit would leave.
  const std::string* duplicateAddress(const Transaction& transaction) const;
  // Writes a change to the log, unflushed (counted in written_); the whole
  // state to the file (emptying the log, and so making everything durable)
  // for a whole-table commit, and once the log grew past the file.
  Result persistChange(const std::string& lines);
  // Flushes the log until the first `through` changes written are durable;
  // callers that come while a flush runs wait and share the next one.
  Result flushThrough(uint64_t through);
  void markAllDurableLocked();
  Result commitLocked(TransactionId id);
  void foldLogIfGrown();
  Result persistWhole();
  Result commitWhole(Transaction& transaction, TableKind table);
  Result commitChanges(Transaction& transaction, TableKind table);
  void indexAddresses(const ManagedNodeEntry& node);
  void unindexAddresses(const ManagedNodeEntry& node);

  const std::string file_path_;
  std::mutex mutex_;
  NodeTableState state_;
  const uint64_t fold_at_;
  std::unique_ptr<NodeTableLog> log_;
  uint64_t file_size_ = 0;  // of the table file, last written or read
  // Owners of every address of the managed-node table.
  std::unordered_multimap<std::string, uint64_t> address_owners_;
  std::map<TransactionId, Transaction> transactions_;
  std::optional<TransactionId> node_writer_;
  std::optional<TransactionId> group_writer_;
  // Under mutex_: changes written to the log, and the failure of a flush
  // that makes the store refuse later changes (success while none failed).
  uint64_t written_ = 0;
  Result broken_;
  // Under flush_mutex_ (taken after mutex_ when both are held).
  std::mutex flush_mutex_;
  std::condition_variable flushed_;
  bool flushing_ = false;
  uint64_t durable_ = 0;  // changes known to be on disk
};

}  // namespace quelt_di

#endif
