// What a registry tree holds, shared by the tree and its tables.
#ifndef QUELT_RMF_REGISTRY_TREE_STATE_H
#define QUELT_RMF_REGISTRY_TREE_STATE_H

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "quelt/rmf/RMTree.h"
#include "sqlite_database.h"
#include "table_store.h"

namespace quelt_rmf::registry_detail {

struct TreeState {
  explicit TreeState(const std::string& path, const std::string& file) : path(path), db(file) {}

  const std::string path;
  // Serialises every use of the tree and of its tables and views.
  std::mutex mutex;
  Database db;
  int mounts = 0;
  // Tables and views made from the tree and not closed yet; the tree deletes them.
  std::set<RMTable*> open;
  // The row store of each table path, shared by the tables opened on it.
  std::map<std::string, std::weak_ptr<TableStore>> stores;

  // Group commit of makeDurable: callers take tickets in order; a write
  // started after ticket t was taken covers every ticket up to t.
  std::mutex durable_mutex;
  std::condition_variable durable_changed;
  uint64_t tickets = 0;
  uint64_t durable_through = 0;  // tickets whose changes are on disk
  bool writing = false;
  uint64_t failed_through = 0;  // tickets of a write that failed
  std::string failure;
};

// The registry's own way into a tree.
struct TreeAccess {
  static TreeState& state(RMTree& tree) { return *tree.state_; }
};

}  // namespace quelt_rmf::registry_detail

#endif
