/* Noxel node tables, caller side: transactions on the managed-node table and
 * the node-group table, the distinguished-daemon claim and heartbeat tuning.
 *
 * A transaction is opened with a kind, bound to one table by its first
 * null-table call or entry, and committed with di_refresh_table_1: the whole
 * transaction lands at once, or nothing of it does. di_free_table_1 releases
 * it, committed or not; a transaction freed without a commit changes nothing.
 *
 * Kinds and what their entries do:
 *  - DI_TABLE_WHOLE: the commit replaces the whole table with the
 *    transaction's view of it. di_mn_null_table_1 / di_ngn_null_table_1 start
 *    that view from an empty table; entries add or replace.
 *  - DI_TABLE_ADD: entries add a node (group) or replace the one of that id
 *    (name).
 *  - DI_TABLE_MODIFY: entries replace a node (group) that the table holds;
 *    an entry for one it does not hold is refused with DI_RC_NO_SUCH_ENTRY.
 *  - DI_TABLE_DELETE: entries remove a node by id (group by name); an entry
 *    for one the table does not hold is accepted and changes nothing. A
 *    delete entry carries no names, addresses or members (counts 0); the host
 *    name is not used and may be NULL.
 *
 * One writer per table: from its first null-table call or entry until its
 * commit or free, a transaction holds its table, and other transactions that
 * offer to that table are refused with DI_RC_LOCKED (nothing is taken; the
 * same call may be made again later). The two tables are held separately.
 *
 * Every failing call sets the calling thread's last error (cu_get_error_1):
 * its error id is the result code and its one string argument (%1$s) the
 * detail; for DI_RC_DUPLICATE_ADDRESS the detail is the duplicate address.
 */
#ifndef QUELT_DI_DI_H
#define QUELT_DI_DI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum di_table_op {
  DI_TABLE_WHOLE = 1,
  DI_TABLE_ADD = 2,
  DI_TABLE_DELETE = 4,
  DI_TABLE_MODIFY = 8
} di_table_op_t;

/* Result codes. */
enum di_result_code {
  DI_RC_OK = 0,
  /* The table is held by another open transaction; try again later. */
  DI_RC_LOCKED = 3,
  /* Also a successful commit to callers; this library answers DI_RC_OK. */
  DI_RC_COMMITTED = 8,
  /* di_refresh_table_1: an address of the transaction's entries is held by
   * another node of the resulting table (or another entry of the same
   * transaction). Nothing was applied; the transaction stays open. */
  DI_RC_DUPLICATE_ADDRESS = 16,
  /* A modify entry names a node (group) the table does not hold. */
  DI_RC_NO_SUCH_ENTRY = 20,
  /* A NULL handle or NULL out pointer, or a handle that is not open. */
  DI_RC_INVALID_HANDLE = 40,
  /* di_init_table_1 with a kind other than 1, 2, 4 or 8. */
  DI_RC_INVALID_KIND = 41,
  /* A call the transaction's kind does not take: a null-table call on a kind
   * other than DI_TABLE_WHOLE, or a delete entry with names, addresses or
   * members. */
  DI_RC_WRONG_KIND = 42,
  /* A node entry in a transaction bound to the node-group table, or the
   * reverse. */
  DI_RC_WRONG_TABLE = 43,
  /* A null-table call, entry or commit on a committed transaction. */
  DI_RC_ALREADY_COMMITTED = 44,
  /* More than DI_MAX_NODE_LIST names or addresses in one node entry. */
  DI_RC_TOO_MANY = 45,
  /* A NULL or empty host name, group name, name, address or member, a NULL
   * list with a non-zero count, node id 0, or a heartbeat value of 0. */
  DI_RC_INVALID_ARGUMENT = 46,
  /* The table file could not be written, or was found corrupt when the
   * tables were loaded (it is then kept aside as "<file>.corrupt" and the
   * tables start empty). */
  DI_RC_STORE_FAILURE = 47,
  /* Memory ran out. */
  DI_RC_NO_MEMORY = 48,
  /* The Noxel daemon cannot be reached, or the connection to it was lost
   * during the call (its transactions are then released by the daemon). */
  DI_RC_NO_DAEMON = 49
};

/* Most names and most addresses one node entry carries. */
#define DI_MAX_NODE_LIST 32

/* Heartbeat tuning before any di_tune_heartbeat_1. */
#define DI_DEFAULT_HB_FREQUENCY 12
#define DI_DEFAULT_HB_SENSITIVITY 8

typedef struct di_table_txn* di_table_handle_t; /* opaque */

/* Opens a transaction of the given kind. */
int di_init_table_1(di_table_op_t kind, di_table_handle_t* handle);
/* Binds a DI_TABLE_WHOLE transaction to the managed-node (node-group) table
 * and empties its view of that table. */
int di_mn_null_table_1(di_table_handle_t handle);
int di_ngn_null_table_1(di_table_handle_t handle);
/* Offers one managed-node entry: node id, host name, names, addresses. */
int di_mn_table_entry_1(di_table_handle_t handle, uint64_t node_id, const char* host_name,
                        const char* const* names, uint32_t name_count, const char* const* addresses,
                        uint32_t address_count);
/* Offers one node-group entry: group name and member host names. */
int di_ngn_table_entry_1(di_table_handle_t handle, const char* group_name,
                         const char* const* members, uint32_t member_count);
/* Commits the transaction. */
int di_refresh_table_1(di_table_handle_t handle);
/* Releases the transaction (and the table it holds). */
int di_free_table_1(di_table_handle_t handle);

/* Makes the local Noxel daemon the distinguished daemon of the tables. */
int di_set_dd_1(void);
/* Sets the heartbeat frequency and sensitivity (both non-zero). */
int di_tune_heartbeat_1(uint32_t frequency, uint32_t sensitivity);

/* Read side, for clients and tests. */
typedef struct di_mn_entry {
  uint64_t node_id;
  const char* host_name;
  const char* const* names;
  uint32_t name_count;
  const char* const* addresses;
  uint32_t address_count;
} di_mn_entry_t;

typedef struct di_mn_table {
  const di_mn_entry_t* entries; /* in ascending node id */
  uint32_t count;
} di_mn_table_t;

typedef struct di_ngn_entry {
  const char* group_name;
  const char* const* members;
  uint32_t member_count;
} di_ngn_entry_t;

typedef struct di_ngn_table {
  const di_ngn_entry_t* entries; /* in ascending group name (byte order) */
  uint32_t count;
} di_ngn_table_t;

/* Snapshots of the committed tables. On success *table is a new snapshot that
 * the caller releases with the matching free call; on failure it is NULL. */
int di_get_mn_table_1(di_mn_table_t** table);
void di_free_mn_table_1(di_mn_table_t* table);
int di_get_ngn_table_1(di_ngn_table_t** table);
void di_free_ngn_table_1(di_ngn_table_t* table);
/* *is_distinguished becomes 1 after di_set_dd_1, else 0. */
int di_get_dd_1(int* is_distinguished);
/* The current heartbeat tuning (the defaults before any tuning). */
int di_get_heartbeat_1(uint32_t* frequency, uint32_t* sensitivity);

#ifdef __cplusplus
}
#endif

#endif
