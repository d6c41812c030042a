// Another connection to a registry file that holds its write lock: until it
// goes, every write through the registry waits out the registry's busy wait
// (the process clock's time scale shortens it) and fails, as when another
// writer keeps the file locked.
#ifndef KELMO_TESTS_SUPPORT_REGISTRY_WRITE_LOCK_H
#define KELMO_TESTS_SUPPORT_REGISTRY_WRITE_LOCK_H

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace kelmo_test {

class RegistryWriteLock {
 public:
  explicit RegistryWriteLock(const std::string& file) {
    // The registry's own writer may hold the file for a moment (a sync of
    // the class's earlier change): wait for it rather than fail.
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_busy_timeout(db_, kWaitForOtherWriterMs) != SQLITE_OK ||
        sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
      ADD_FAILURE() << "cannot lock " << file << ": " << sqlite3_errmsg(db_);
  }
  ~RegistryWriteLock() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  RegistryWriteLock(const RegistryWriteLock&) = delete;
  RegistryWriteLock& operator=(const RegistryWriteLock&) = delete;

 private:
  static constexpr int kWaitForOtherWriterMs = 10000;
  sqlite3* db_ = nullptr;
};

}  // namespace kelmo_test

#endif
