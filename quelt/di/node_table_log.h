// The node tables' change log, beside the table file (node_table_file.h):
// "<file>.log". Each commit of a change appends one block, flushed to disk
// before the commit is answered as durable (flushes are shared by the
// commits written while one runs):
//
//   node ... | delnode <id> | group ... | delgroup <name>
//   | distinguished <0|1> | heartbeat <frequency> <sensitivity>   (1 or more)
//   commit <FNV-1a 64 of the block's lines before this one, 16 hex digits>
//
// Every line sets a state (an entry as a whole, a deletion, a setting), so
// applying a block twice gives the state it gives once. The tables are the
// file with every complete block of the log applied in order; a block
// without its commit line, or whose checksum does not match (what a crash
// in the middle of an append leaves), ends the log there and is cut off.
// When the log grows past the file, the file is written anew with the whole
// state (atomically) and the log emptied: a crash between the two leaves a
// log whose blocks the new file already holds, which applying again does
// not change. A commit thus costs in step with what it changes.
#ifndef QUELT_DI_NODE_TABLE_LOG_H
#define QUELT_DI_NODE_TABLE_LOG_H

#include <cstdint>
#include <string>
#include <string_view>

#include "quelt/cu/unique_fd.h"
#include "quelt/di/node_table_store.h"

namespace quelt_di {

// Closes a block: the commit line over lines (which end in newlines).
std::string sealedBlock(std::string lines);

// Applies the complete blocks of a log's text to state; *complete is the
// length of text they take (the rest is a torn or damaged tail). Fails only
// for a block that is sealed and checks but holds a line of no known form.
Result applyNodeTableLog(std::string_view text, NodeTableState* state, size_t* complete);

class NodeTableLog {
 public:
  explicit NodeTableLog(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  // Reads the log into state and cuts off a torn tail; a missing log is an
  // empty one. Opens it for appending.
  Result load(NodeTableState* state);
  // Appends a sealed block, unflushed; a flush of the file that starts
  // after it returned makes it durable.
  Result append(std::string_view block);
  // The open file, for flush; -1 before the first append.
  int fd() const { return fd_.get(); }
  // Flushes fd (this log's file) to disk. Touches nothing of the log's own,
  // so it runs without the lock that serialises the other calls.
  Result flush(int fd) const;
  // Empties the log (after the table file took its blocks in).
  Result clear();
  uint64_t size() const { return size_; }

 private:
  Result open();

  std::string path_;
  quelt_cu::UniqueFd fd_;
  uint64_t size_ = 0;
};

}  // namespace quelt_di

#endif
