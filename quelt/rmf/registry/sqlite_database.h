// Thin RAII wrappers over the SQLite C interface for the registry. Every
// failure throws RMRegistryError with SQLite's message.
#ifndef QUELT_RMF_REGISTRY_SQLITE_DATABASE_H
#define QUELT_RMF_REGISTRY_SQLITE_DATABASE_H

#include <sqlite3.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <string_view>

namespace quelt_rmf::registry_detail {

// An SQL identifier in double quotes, inner quotes doubled: any name, however
// spelled, stays one identifier.
std::string quoteIdentifier(std::string_view name);

class Database {
 public:
  // Opens or creates the file; write-ahead journal, busy timeout. A commit
  // writes the journal without flushing it: flushJournal does.
  explicit Database(const std::string& file);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* handle() const { return db_; }
  // Runs SQL text that holds no values.
  void exec(const char* sql);
  [[noreturn]] void fail(const std::string& what) const;
  // Flushes the write-ahead journal to disk, so that every commit made
  // before the call survives a crash of the machine. Needs no lock: it
  // touches none of the connection's state, so it may run while another
  // thread uses the connection.
  void flushJournal();

 private:
  sqlite3* db_ = nullptr;
  std::string file_;
  std::atomic<bool> journal_named_{false};
};

class Statement {
 public:
  Statement(Database& db, const std::string& sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters count from 1.
  void bindInt64(int index, int64_t value);
  void bindText(int index, std::string_view text);
  void bindBlob(int index, std::string_view bytes);
  void bindNull(int index);
  // Runs one step: true when a row is ready, false when the statement is done.
  bool step();
  // Makes the statement ready to run again with new parameters.
  void reset();
  sqlite3_stmt* get() const { return stmt_; }

 private:
  Database& db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE at construction; rolled back at destruction unless
// committed. A commit flushes the journal too, unless the thread is in a
// FlushAtReply scope (quelt/cu/flush_at_reply.h), whose reply flushes it.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Database& db_;
  bool open_ = true;
};

}  // namespace quelt_rmf::registry_detail

#endif
