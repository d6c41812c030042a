// The Noxel node tables served over the link: the di_* request ops mapped to
// one NodeTableStore persisted under the root. Each transaction belongs to
// the connection that opened it; another connection cannot use it, and it is
// released when its connection drops. A transaction's first op may open it
// and its commit may release it, so that a small transaction costs two
// requests; a commit may be answered once written, with di_flush making
// everything written durable.
#ifndef QUELT_NOXEL_NODE_TABLE_HOST_H
#define QUELT_NOXEL_NODE_TABLE_HOST_H

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "quelt/di/node_table_store.h"
#include "quelt/link/message.h"

namespace qznoxel {

class NodeTableHost {
 public:
  explicit NodeTableHost(std::string file_path) : store_(std::move(file_path)) {}
  ~NodeTableHost();
  NodeTableHost(const NodeTableHost&) = delete;
  NodeTableHost& operator=(const NodeTableHost&) = delete;

  quelt_di::Result load() { return store_.load(); }
  static bool isTableOp(const std::string& op) { return op.rfind("di_", 0) == 0; }
  // The answer {"a":"di","code","detail",...} to a di_* op of a connection;
  // nothing for an op this host does not know. Throws ProtocolError for
  // arguments of the wrong shape.
  std::optional<quelt_link::Value> serve(uint64_t connection, const std::string& op,
                                         const quelt_link::Value& args);
  // The tables themselves, for readers inside the daemon.
  quelt_di::NodeTableStore& store() { return store_; }
  // True while the connection owns an open transaction.
  bool holdsTransaction(uint64_t connection);
  // Releases every transaction of a connection that went.
  void releaseConnection(uint64_t connection);

 private:
  // Opens a transaction of that kind for the connection; *id is 0 unless
  // it opened.
  quelt_di::Result open(uint64_t connection, const quelt_link::Value& kind,
                        quelt_di::TransactionId* id);
  // The answer to a transaction op on a transaction the caller owns.
  quelt_link::Value serveOnTransaction(quelt_di::TransactionId id, const std::string& op,
                                       const quelt_link::Value& args);
  quelt_di::Result releaseTransaction(quelt_di::TransactionId id);
  // Starts a flush of what was written, on the flusher's thread (started
  // at the first call), so that the disk works while the committer goes on:
  // its di_flush then mostly finds the flush done or under way.
  void flushSoon();
  void runFlusher();
  // The transaction id of args["txn"] when the connection owns it.
  std::optional<quelt_di::TransactionId> ownedTransaction(uint64_t connection,
                                                          const quelt_link::Value& args);

  quelt_di::NodeTableStore store_;
  std::mutex mutex_;
  std::map<quelt_di::TransactionId, uint64_t> owners_;

  // The flusher; declared after the store, so that it stops first.
  std::mutex flusher_mutex_;
  std::condition_variable flusher_wake_;
  bool flush_wanted_ = false;
  bool stopping_ = false;
  std::thread flusher_;
};

}  // namespace qznoxel

#endif
