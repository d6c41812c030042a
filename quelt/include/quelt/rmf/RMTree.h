// A registry tree: one SQLite database file under the state root that holds
// the registry tables of one resource manager.
#ifndef QUELT_RMF_RMTREE_H
#define QUELT_RMF_RMTREE_H

#include <memory>
#include <string>

namespace quelt_rmf {

class RMTable;

namespace registry_detail {
struct TreeAccess;
struct TreeState;
}  // namespace registry_detail

// The tree opens (creating its directories and the file when missing) the
// database at quelt_cu::rootPath(path) with a write-ahead journal, full
// synchronous commits and a busy timeout, so a crash never leaves a torn file.
//
// Tables are created between mountTree and unmountTree (the mount is counted)
// and used afterwards without a mount. Every table and view made from a tree
// belongs to it: closeTable deletes one, and the tree's destructor deletes the
// ones still open before it closes the database. All tables of one tree share
// one mutex, so the tree and its tables may be used from several threads.
class RMTree {
 public:
  // Throws RMRegistryError when the database cannot be opened or set up.
  explicit RMTree(const std::string& path);
  ~RMTree();
  RMTree(const RMTree&) = delete;
  RMTree& operator=(const RMTree&) = delete;

  // The path as given (before the state root is applied).
  const std::string& path() const;

  void mountTree();
  // Throws RMRegistryError when the tree is not mounted.
  void unmountTree();
  bool isMounted() const;

  // Deletes a table or view made from this tree; nullptr is ignored. Changes
  // of a table in sync mode 1 that were not synced are dropped. Throws
  // RMRegistryError for a table that is not one of this tree's.
  void closeTable(RMTable* table);

  // Writes every change of the tree's tables that is not on disk yet (the
  // changes of tables in sync mode 1 that no sync wrote, and the commits
  // made unflushed in a FlushAtReply scope), so that what a caller changed
  // before the call survives a crash once it returns. Callers that arrive
  // together share one write: one waits while another's write runs, and the
  // next write covers everyone who came meanwhile; the flush of a write runs
  // without the tree's lock. Throws RMRegistryError when a write fails (the
  // changes then stay pending, or unflushed for the next write's flush).
  void makeDurable();

 private:
  friend struct registry_detail::TreeAccess;
  std::unique_ptr<registry_detail::TreeState> state_;
};

}  // namespace quelt_rmf

#endif
