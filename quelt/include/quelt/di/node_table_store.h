// The Noxel node tables themselves: the managed-node and node-group tables,
// the distinguished-daemon flag and the heartbeat tuning, with the
// transactions that write them. It validates entries, keeps one writer per
// table, detects duplicate addresses, applies commits atomically and
// persists every change to one file. Thread-safe; a process hosting the
// Noxel daemon serves its clients' calls from one store.
#ifndef QUELT_DI_NODE_TABLE_STORE_H
#define QUELT_DI_NODE_TABLE_STORE_H

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quelt/di/node_table_backend.h"

namespace quelt_di {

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
  explicit NodeTableStore(std::string file_path);
  NodeTableStore(const NodeTableStore&) = delete;
  NodeTableStore& operator=(const NodeTableStore&) = delete;

  // Loads the persisted state. A missing file is an empty state. A corrupt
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
  Result commit(TransactionId id) override;
  Result release(TransactionId id) override;

  Result setDistinguished() override;
  Result tuneHeartbeat(uint32_t frequency, uint32_t sensitivity) override;

  Result managedNodes(std::vector<ManagedNodeEntry>* out) override;
  Result nodeGroups(std::vector<NodeGroupEntry>* out) override;
  Result distinguished(bool* out) override;
  Result heartbeat(HeartbeatTuning* out) override;

 private:
  struct Transaction {
    di_table_op_t kind;
    std::optional<TableKind> table;  // set once bound
    bool committed = false;
    // The transaction's view of its table, taken when it was bound.
    std::map<uint64_t, ManagedNodeEntry> nodes;
    std::map<std::string, NodeGroupEntry> groups;
    // Ids of the nodes its entries added or replaced, in offer order.
    std::vector<uint64_t> written_nodes;
  };

  // The open transaction of that id, or nullptr with *failure set.
  Transaction* find(TransactionId id, Result* failure);
  // As find, and refusing a committed one.
  Transaction* findUncommitted(TransactionId id, Result* failure);
  Result bind(TransactionId id, Transaction& transaction, TableKind table);
  std::optional<TransactionId>& writerOf(TableKind table);
  Result persist(const NodeTableState& state);

  const std::string file_path_;
  std::mutex mutex_;
  NodeTableState state_;
  std::map<TransactionId, Transaction> transactions_;
  std::optional<TransactionId> node_writer_;
  std::optional<TransactionId> group_writer_;
};

}  // namespace quelt_di

#endif
