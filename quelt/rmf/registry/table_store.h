// The rows of one registry table: held in memory, written to one SQL table of
// the tree's database. Not locked: its callers hold the tree's mutex.
#ifndef QUELT_RMF_REGISTRY_TABLE_STORE_H
#define QUELT_RMF_REGISTRY_TABLE_STORE_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quelt/cu/owned_value.h"
#include "quelt/rmf/RMTable.h"
#include "sqlite_database.h"

namespace quelt_rmf::registry_detail {

struct ColumnDef {
  std::string name;
  qz_data_type_t dataType = QZ_NONE;
  quelt_cu::OwnedValue defaultValue;  // what a new row holds when the column is not given
};

enum class TableKind { kClass, kResource };

struct StoredRow {
  std::vector<quelt_cu::OwnedValue> cells;  // one per column, in column order
  bool stored = false;                      // the database holds this row
};

// Checks definitions and turns them into columns; throws RMRegistryError.
std::vector<ColumnDef> columnsFromDefinitions(const RMPersAttrDefs* definitions, uint32_t count);

class TableStore {
 public:
  static constexpr size_t kNoColumn = static_cast<size_t>(-1);
  // Rows by row id; ids grow with every add, so this is the order of adding.
  using Rows = std::map<int64_t, StoredRow>;

  // Opens the SQL table of path (creating it, or adding the columns it lacks)
  // and loads its rows. A class table gets its single row when it has none.
  TableStore(Database& db, std::string path, TableKind kind, std::vector<ColumnDef> columns,
             size_t keyColumn);
  TableStore(const TableStore&) = delete;
  TableStore& operator=(const TableStore&) = delete;

  const std::string& path() const { return path_; }
  const std::vector<ColumnDef>& columns() const { return columns_; }
  size_t keyColumn() const { return key_; }
  size_t columnIndex(std::string_view name) const;
  // True when kind, columns (names and types, in order) and key are these.
  bool hasDefinition(TableKind kind, const std::vector<ColumnDef>& columns, size_t key) const;

  const Rows& rows() const { return rows_; }
  // The row with this id, or nullptr: one hashed look-up, where rows() would
  // walk a tree that outgrows the caches of a large table.
  const StoredRow* findRow(int64_t id) const {
    auto found = rowsById_.find(id);
    return found == rowsById_.end() ? nullptr : found->second;
  }
  // Grows whenever a row leaves rows() (a delete, an undone add or change):
  // while it stays the same, pointers to rows stay valid.
  uint64_t removals() const { return removals_; }
  // The id of a row whose key equals key, other than except; -1 when none.
  int64_t findKey(const qz_value_t& key, int64_t except = -1) const;
  // The ids of every row whose key equals key, in row order.
  std::vector<int64_t> rowsWithKey(const qz_value_t& key) const;

  // True when column has equality keys (equality_key.h), so rowsWithValue
  // answers for it.
  bool hasValueIndex(size_t column) const;
  // The ids of the rows whose cell of column has the equality key key (an
  // array cell: holds an element with it), in row order; empty when none. The
  // column's index is built on first use and kept in step with every change
  // after it, undone changes included.
  const std::vector<int64_t>& rowsWithValue(size_t column, const std::string& key);

  // Changes; each is whole or nothing. In sync mode 0 each is written before
  // it returns, and a failed write undoes the change in memory too.
  int64_t insert(std::vector<quelt_cu::OwnedValue> cells);
  void update(int64_t id, std::vector<std::pair<size_t, quelt_cu::OwnedValue>> changes);
  void erase(const std::vector<int64_t>& ids);

  int syncMode() const { return syncMode_; }
  void setSyncMode(int mode);
  // Writes every pending change in one transaction; on failure they stay pending.
  void sync();

 private:
  void createOrExtend();
  void load();
  // Every row enters and leaves rows_ through these two, which keep
  // rowsById_ in step.
  StoredRow& addRow(int64_t id, StoredRow row);
  void removeRow(Rows::iterator row);
  // Applies a change to the rows, then writes it in sync mode 0; the rows of
  // ids are restored when the write fails.
  template <typename Change>
  void change(const std::vector<int64_t>& ids, Change&& apply);

  Database& db_;
  std::string path_;
  std::string quotedName_;
  TableKind kind_;
  std::vector<ColumnDef> columns_;
  // Column positions by name; the keys view the names in columns_, which
  // never change once the store is made.
  std::unordered_map<std::string_view, size_t> columnIndices_;
  size_t key_;
  Rows rows_;
  std::unordered_map<int64_t, StoredRow*> rowsById_;
  uint64_t removals_ = 0;
  int64_t nextId_ = 1;
  std::set<int64_t> pendingWrites_;   // rows to insert or update
  std::set<int64_t> pendingDeletes_;  // stored rows to delete
  int syncMode_ = 0;
  // Row ids by encoded key, so keyed reads and adds do not scan the rows.
  // Entries of deleted rows are skipped when found; any change that may move
  // a key the other way (a key write, an undone change) drops the index, and
  // the next keyed lookup rebuilds it.
  void indexKey(int64_t id, const StoredRow& row) const;
  mutable std::unordered_multimap<std::string, int64_t> keyIndex_;
  mutable bool keyIndexValid_ = false;

  // Row ids by equality key, one index per column once a lookup used it. The
  // ids of a key are kept sorted in a vector: new rows take the highest ids,
  // so an add appends, and a lookup hands them out without walking a tree.
  using ValueIndex = std::unordered_map<std::string, std::vector<int64_t>>;
  void indexValues(int64_t id, const StoredRow& row);
  void unindexValues(int64_t id, const StoredRow& row);
  void indexCell(size_t column, int64_t id, const quelt_cu::OwnedValue& cell);
  void unindexCell(size_t column, int64_t id, const quelt_cu::OwnedValue& cell);
  std::vector<std::unique_ptr<ValueIndex>> valueIndices_;

  // The statements of sync, prepared at its first use and kept: the columns
  // never change once the store is made, and preparing a statement over
  // every column costs more than the write of a row.
  Statement& syncStatement(std::unique_ptr<Statement>& kept, const std::string& sql);
  std::unique_ptr<Statement> insertRow_, updateRow_, deleteRow_;
};

}  // namespace quelt_rmf::registry_detail

#endif
