#include "sqlite_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quelt/cu/clock.h"
#include "quelt/cu/flush_at_reply.h"
#include "quelt/cu/unique_fd.h"
#include "quelt/rmf/RMTable.h"

namespace quelt_rmf::registry_detail {

namespace {

// How long a writer waits for another connection's lock before failing, in
// clock time: a scaled clock shortens the real wait as it does every other
// fixed wait.
constexpr double kBusyTimeoutMs = 10000;

int busyTimeoutMs() {
  const auto* scaled = dynamic_cast<const quelt_cu::ScaledClock*>(&quelt_cu::processClock());
  const double ms = kBusyTimeoutMs * (scaled ? scaled->scale() : 1.0);
  return ms < 1 ? 1 : static_cast<int>(ms);
}

}  // namespace

std::string quoteIdentifier(std::string_view name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

Database::Database(const std::string& file) : file_(file) {
  // The registry holds the daemon's data: only its user reads it. SQLite
  // gives its journal files the database file's mode, so that one is made
  // (or narrowed) to 0600 before SQLite opens it, whatever the umask.
  {
    quelt_cu::UniqueFd made(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (made.valid()) ::fchmod(made.get(), 0600);
  }
  int rc =
      sqlite3_open_v2(file.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw RMRegistryError("cannot open registry database " + file + ": " + message);
  }
  try {
    sqlite3_busy_timeout(db_, busyTimeoutMs());
    sqlite3_extended_result_codes(db_, 1);
    Statement journal(*this, "PRAGMA journal_mode=WAL");
    if (!journal.step() || std::string_view(reinterpret_cast<const char*>(
                               sqlite3_column_text(journal.get(), 0))) != "wal")
      fail("cannot switch to the write-ahead journal");
    // A commit writes the journal; the flush that makes it durable is
    // flushJournal's, at the commit or, for the commits of a reply that
    // waits for its changes, once for every reply waiting then.
    exec("PRAGMA synchronous=NORMAL");
    // The journal is folded into the file every 64 pages, so it stays small
    // and a commit mostly overwrites journal blocks the file already has:
    // the flush then writes data only, not the growth of the file.
    exec("PRAGMA wal_autocheckpoint=64");
  } catch (...) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

Database::~Database() {
  if (db_) sqlite3_close_v2(db_);
}

void Database::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : sqlite3_errmsg(db_);
    sqlite3_free(error);
    throw RMRegistryError("registry database " + file_ + ": " + message);
  }
}

void Database::flushJournal() {
  const std::string journal = file_ + "-wal";
  quelt_cu::UniqueFd fd(::open(journal.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // No journal: nothing was written since SQLite folded it into the file
    // and removed it, which it does only after flushing the file.
    if (errno == ENOENT) return;
    throw RMRegistryError("registry database " + file_ +
                          ": cannot open its journal: " + std::strerror(errno));
  }
  if (::fdatasync(fd.get()) != 0)
    throw RMRegistryError("registry database " + file_ +
                          ": cannot flush its journal: " + std::strerror(errno));
  if (journal_named_.load(std::memory_order_acquire)) return;
  // The journal's name in its directory must survive too, once.
  const std::string::size_type slash = journal.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : journal.substr(0, slash + 1);
  quelt_cu::UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() || ::fsync(dir.get()) != 0)
    throw RMRegistryError("registry database " + file_ +
                          ": cannot flush its directory: " + std::strerror(errno));
  journal_named_.store(true, std::memory_order_release);
}

void Database::fail(const std::string& what) const {
  throw RMRegistryError("registry database " + file_ + ": " + what + ": " + sqlite3_errmsg(db_));
}

Statement::Statement(Database& db, const std::string& sql) : db_(db) {
  if (sqlite3_prepare_v2(db.handle(), sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
      SQLITE_OK)
    db.fail("cannot prepare a statement");
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

void Statement::bindInt64(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) db_.fail("cannot bind a value");
}

void Statement::bindText(int index, std::string_view text) {
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK)
    db_.fail("cannot bind a value");
}

void Statement::bindBlob(int index, std::string_view bytes) {
  // A zero-length blob must still be a blob, not NULL: give a valid pointer.
  const char* data = bytes.empty() ? "" : bytes.data();
  if (sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK)
    db_.fail("cannot bind a value");
}

void Statement::bindNull(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) db_.fail("cannot bind a value");
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  db_.fail("statement failed");
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Transaction::Transaction(Database& db) : db_(db) {
  db_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
  if (!open_) return;
  // A failed statement may already have ended the transaction; then there is
  // nothing left to roll back and the error is ignored.
  sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  db_.exec("COMMIT");
  open_ = false;
  if (!quelt_cu::FlushAtReply::active()) db_.flushJournal();
}

}  // namespace quelt_rmf::registry_detail
