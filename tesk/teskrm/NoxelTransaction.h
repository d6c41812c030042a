// The pieces every Noxel node-table transaction of the daemon uses: the hold
// of the connection object's tableMutex from a transaction's open to its
// free, the transaction freed when it goes, and the reading of a commit's
// code.
#ifndef KELMO_TESK_TESKRM_NOXELTRANSACTION_H
#define KELMO_TESK_TESKRM_NOXELTRANSACTION_H

#include <pthread.h>

#include "quelt/di/di.h"
#include "tesk/teskrm/Common.h"

class TableMutexHold {
 public:
  explicit TableMutexHold(pthread_mutex_t* mutex) : mutex_(mutex) {
    if (mutex_) pthread_mutex_lock(mutex_);
  }
  ~TableMutexHold() { release(); }
  TableMutexHold(const TableMutexHold&) = delete;
  TableMutexHold& operator=(const TableMutexHold&) = delete;
  void release() {
    if (mutex_) pthread_mutex_unlock(mutex_);
    mutex_ = nullptr;
  }

 private:
  pthread_mutex_t* mutex_;
};

// A transaction, freed (a failure only traced) when it goes.
class Transaction {
 public:
  Transaction() = default;
  ~Transaction() { free(); }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  int open(di_table_op_t kind) {
    free();
    return di_init_table_1(kind, &handle_);
  }
  di_table_handle_t get() const { return handle_; }
  void free() {
    if (!handle_) return;
    const int rc = di_free_table_1(handle_);
    if (rc != 0) teskrminfo_trace("di_free_table_1 failed, rc = %d", rc);
    handle_ = nullptr;
  }

 private:
  di_table_handle_t handle_ = nullptr;
};

// A commit's code as the daemon reports it: 0 for committed (0 and 8).
inline int commitResult(int rc) {
  return rc == DI_RC_OK || rc == DI_RC_COMMITTED ? 0 : rc;
}

#endif
