// The seam under the node-table calls of di.h. Each call of the C layer goes
// to the process's backend: by default the link backend, which sends each
// call to the local Noxel daemon (qznoxeld) that holds the tables. The
// in-process store (tables kept in this process and persisted under the state
// root) can be installed in its place, for tests that run without a daemon.
#ifndef QUELT_DI_NODE_TABLE_BACKEND_H
#define QUELT_DI_NODE_TABLE_BACKEND_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quelt/di/di.h"

namespace quelt_di {

// Which of the two tables a transaction writes.
enum class TableKind { kManagedNode, kNodeGroup };

struct ManagedNodeEntry {
  uint64_t node_id = 0;
  std::string host_name;
  std::vector<std::string> names;
  std::vector<std::string> addresses;
  bool operator==(const ManagedNodeEntry&) const = default;
};

struct NodeGroupEntry {
  std::string name;
  std::vector<std::string> members;
  bool operator==(const NodeGroupEntry&) const = default;
};

struct HeartbeatTuning {
  uint32_t frequency = DI_DEFAULT_HB_FREQUENCY;
  uint32_t sensitivity = DI_DEFAULT_HB_SENSITIVITY;
  bool operator==(const HeartbeatTuning&) const = default;
};

// A di_result_code and, on failure, the detail the caller's last error
// carries (for DI_RC_DUPLICATE_ADDRESS: the address).
struct Result {
  int code = DI_RC_OK;
  std::string detail;

  bool ok() const { return code == DI_RC_OK; }
  static Result success() { return {}; }
  static Result failure(int code, std::string detail) { return {code, std::move(detail)}; }
};

// Names an open transaction inside its backend. Never 0.
using TransactionId = uint64_t;

class NodeTableBackend {
 public:
  virtual ~NodeTableBackend() = default;

  virtual Result openTransaction(di_table_op_t kind, TransactionId* id) = 0;
  virtual Result emptyTable(TransactionId id, TableKind table) = 0;
  virtual Result offerManagedNode(TransactionId id, const ManagedNodeEntry& entry) = 0;
  virtual Result offerNodeGroup(TransactionId id, const NodeGroupEntry& entry) = 0;
  virtual Result commit(TransactionId id) = 0;
  virtual Result release(TransactionId id) = 0;

  virtual Result setDistinguished() = 0;
  virtual Result tuneHeartbeat(uint32_t frequency, uint32_t sensitivity) = 0;

  virtual Result managedNodes(std::vector<ManagedNodeEntry>* out) = 0;
  virtual Result nodeGroups(std::vector<NodeGroupEntry>* out) = 0;
  virtual Result distinguished(bool* out) = 0;
  virtual Result heartbeat(HeartbeatTuning* out) = 0;
  // Makes durable every commit of this process answered unflushed (see
  // quelt/di/durable_commits.h), running meanwhile once while the flush is
  // under way; a backend whose commits are always flushed only runs it.
  virtual Result makeCommitsDurable(const std::function<void()>& meanwhile) {
    meanwhile();
    return Result::success();
  }
};

// The backend the C calls use: the installed one, else the link backend.
NodeTableBackend& currentBackend();
// Installs a backend for the process; nullptr returns to the link backend.
// The caller keeps it alive while it is installed and while any transaction
// opened through it is not freed.
void installBackend(NodeTableBackend* backend);

// The link backend: one local connection to the Noxel daemon, made on first
// use, carrying one call at a time. A daemon that cannot be reached, or a
// connection lost during a call, answers DI_RC_NO_DAEMON; the next call
// connects again, and transactions of the lost connection answer
// DI_RC_INVALID_HANDLE (freeing them succeeds). Result codes and details
// come as the daemon's store gave them. Managed-node offers after the one
// that binds a transaction are answered by this backend with the store's
// checks and codes and reach the daemon together, at the latest before the
// commit; should they not arrive, the commit answers why and applies none.
NodeTableBackend& linkBackend();
// The in-process store, for installBackend.
NodeTableBackend& inProcessBackend();

// The in-process store's file: "/var/qz/noxel/node_tables" under the root.
std::string inProcessTableFile();
// Drops the in-process store: open transactions on it become unknown, and
// the next call loads the tables again from the file under the current root.
void resetInProcessTables();

}  // namespace quelt_di

#endif
