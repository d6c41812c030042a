// Layout in the database: one SQL table per registry table, named by the
// table's path, with an integer primary key "qz_row" that keeps the order rows
// were added in and one column per attribute. Integers are INTEGER (uint64 as
// the same 64-bit pattern), strings TEXT, every other type BLOB in the value
// encoding; a null pointer value is NULL. The table "qz_registry_columns"
// records each column's data type, so that a later definition that changes a
// type is refused instead of misreading stored bytes.
#include "table_store.h"

#include <string.h>

#include <algorithm>
#include <optional>

#include "equality_key.h"
#include "quelt/cu/value_codec.h"

namespace quelt_rmf::registry_detail {

namespace {

// Holds the row id in SQL and is refused as an attribute name. createOrExtend also takes its
// presence as the sign that an existing SQL table is a registry table.
constexpr const char* kRowColumn = "qz_row";
constexpr const char* kColumnTypesTable = "qz_registry_columns";

using quelt_cu::OwnedValue;

// sqlType, bindCell and readCell must agree on this set. A type added here also needs its own case
// in bindCell, and readCell would otherwise treat it as uint64.
bool isIntegerType(qz_data_type_t type) {
  return type == QZ_INT32 || type == QZ_UINT32 || type == QZ_INT64 || type == QZ_UINT64;
}

const char* sqlType(qz_data_type_t type) {
  if (isIntegerType(type)) return "INTEGER";
  if (type == QZ_CHAR_PTR) return "TEXT";
  return "BLOB";
}

// Clearing the 64-bit member makes an integer 0 and a pointer null, so this one value serves as
// the default for columns without one and as what a stored NULL reads back as.
OwnedValue zeroValue(qz_data_type_t type) {
  qz_value_t zero;
  zero.val_uint64 = 0;
  return OwnedValue(type, zero);
}

// Must stay the exact inverse of readCell. The four integer types are bound directly; the others
// go through the null, text and encoded cases after the switch.
void bindCell(Statement& statement, int index, const ColumnDef& column, const qz_value_t& value) {
  switch (column.dataType) {
    case QZ_INT32:
      statement.bindInt64(index, value.val_int32);
      return;
    case QZ_UINT32:
      statement.bindInt64(index, value.val_uint32);
      return;
    case QZ_INT64:
      statement.bindInt64(index, value.val_int64);
      return;
    case QZ_UINT64:
      // SQLite integers are signed, so the bit pattern is kept rather than the number:
      // 18446744073709551615 is stored as -1, and readCell casts it back.
      statement.bindInt64(index, static_cast<int64_t>(value.val_uint64));
      return;
    default:
      break;
  }
  // Tested before the text and blob cases, because a null string has no characters to bind.
  if ((cu_dtc_flags(column.dataType) & CU_DTC_POINTER) && !value.ptr) {
    statement.bindNull(index);
  } else if (column.dataType == QZ_CHAR_PTR) {
    statement.bindText(index, value.ptr_char);
  } else {
    try {
      statement.bindBlob(index, quelt_cu::encodeValue(column.dataType, value));
    } catch (const std::invalid_argument& e) {
      // Turns the encoder's refusal into the registry's own error and adds the column name, which
      // the encoder is not given.
      throw RMRegistryError("cannot store column " + column.name + ": " + e.what());
    }
  }
}

// Checks the storage class SQLite reports before reading the cell, since SQLite's column functions
// would quietly convert a mismatched value instead of failing.
OwnedValue readCell(sqlite3_stmt* statement, int index, const ColumnDef& column,
                    const std::string& path) {
  auto corrupt = [&](const std::string& what) {
    return RMRegistryError("table " + path + ", column " + column.name + ": " + what);
  };
  const int sql_type = sqlite3_column_type(statement, index);
  // The counterpart of bindNull: null pointers come back as null. A NULL in an integer column
  // reads as 0 and is not treated as corrupt.
  if (sql_type == SQLITE_NULL) return zeroValue(column.dataType);
  qz_value_t value;
  value.val_uint64 = 0;
  if (isIntegerType(column.dataType)) {
    if (sql_type != SQLITE_INTEGER) throw corrupt("stored value is not an integer");
    const int64_t stored = sqlite3_column_int64(statement, index);
    switch (column.dataType) {
      case QZ_INT32:
        // Without this check the cast below would wrap: 2147483648 would come back as -2147483648.
        if (stored < INT32_MIN || stored > INT32_MAX) throw corrupt("stored value out of range");
        value.val_int32 = static_cast<int32_t>(stored);
        break;
      case QZ_UINT32:
        if (stored < 0 || stored > UINT32_MAX) throw corrupt("stored value out of range");
        value.val_uint32 = static_cast<uint32_t>(stored);
        break;
      case QZ_INT64:
        value.val_int64 = stored;
        break;
      default:
        value.val_uint64 = static_cast<uint64_t>(stored);
        break;
    }
    return OwnedValue(column.dataType, value);
  }
  if (column.dataType == QZ_CHAR_PTR) {
    if (sql_type != SQLITE_TEXT) throw corrupt("stored value is not text");
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
    const int length = sqlite3_column_bytes(statement, index);
    // An OwnedValue string is read as a C string elsewhere, as in bindCell, so bytes after an
    // embedded NUL would be lost. Stored text of 4 bytes with a NUL in third place has strlen 2
    // and is refused.
    if (!text || strlen(text) != static_cast<size_t>(length))
      throw corrupt("stored text holds a NUL byte");
    return OwnedValue::ofString(std::string(text, static_cast<size_t>(length)));
  }
  if (sql_type != SQLITE_BLOB) throw corrupt("stored value is not encoded");
  const void* bytes = sqlite3_column_blob(statement, index);
  const int length = sqlite3_column_bytes(statement, index);
  try {
    std::string encoded(static_cast<const char*>(bytes), static_cast<size_t>(length));
    return OwnedValue(column.dataType, quelt_cu::decodeValue(column.dataType, encoded));
  } catch (const quelt_cu::DecodeError& e) {
    throw corrupt(e.what());
  }
}

}  // namespace

// Stops at the first bad definition and returns nothing partial. Columns keep the order of the
// definitions, and that order later fixes cell positions and SQL parameter numbers.
std::vector<ColumnDef> columnsFromDefinitions(const RMPersAttrDefs* definitions, uint32_t count) {
  if (!definitions || count == 0) throw RMRegistryError("a table needs at least one column");
  std::vector<ColumnDef> columns;
  for (uint32_t i = 0; i < count; ++i) {
    const RMPersAttrDefs& definition = definitions[i];
    if (!definition.name || !*definition.name)
      throw RMRegistryError("attribute definition " + std::to_string(i) + " has no name");
    std::string name = definition.name;
    if (name == kRowColumn) throw RMRegistryError("column name " + name + " is reserved");
    if (definition.dataType <= QZ_UNKNOWN || !cu_dtc_valid(definition.dataType))
      throw RMRegistryError("attribute " + name + " has an unknown data type");
    // Column names must be unique because they become SQL column names and the keys of
    // columnIndices_, where emplace would silently keep only the first.
    for (const ColumnDef& earlier : columns)
      if (earlier.name == name) throw RMRegistryError("attribute " + name + " is defined twice");
    ColumnDef column;
    column.name = std::move(name);
    column.dataType = definition.dataType;
    // A default counts only when the flag is set and the pointer is not null; otherwise the column
    // falls back to its zero value.
    column.defaultValue = definition.hasDefault && definition.defaultValue
                              ? OwnedValue::copyOf(definition.dataType, *definition.defaultValue)
                              : zeroValue(definition.dataType);
    columns.push_back(std::move(column));
  }
  return columns;
}

// The initializers read the members path_ and columns_, not the parameters, which have been moved
// from by then. This works because members are initialized in declaration order, so path_ must
// stay declared before quotedName_, and columns_ before valueIndices_.
TableStore::TableStore(Database& db, std::string path, TableKind kind,
                       std::vector<ColumnDef> columns, size_t keyColumn)
    : db_(db),
      path_(std::move(path)),
      quotedName_(quoteIdentifier(path_)),
      kind_(kind),
      columns_(std::move(columns)),
      key_(keyColumn),
      valueIndices_(columns_.size()) {
  for (size_t i = 0; i < columns_.size(); ++i) columnIndices_.emplace(columns_[i].name, i);
  // Must run before load, whose SELECT names every defined column and would fail on one the SQL
  // table lacks.
  createOrExtend();
  load();
  // A new class table has no row yet, so one is built from the defaults. The sync mode is still 0
  // here, so insert writes it at once, and a failed write makes the construction fail.
  if (kind_ == TableKind::kClass && rows_.empty()) {
    std::vector<OwnedValue> cells;
    for (const ColumnDef& column : columns_) cells.push_back(column.defaultValue);
    insert(std::move(cells));
  }
}

size_t TableStore::columnIndex(std::string_view name) const {
  auto found = columnIndices_.find(name);
  return found == columnIndices_.end() ? kNoColumn : found->second;
}

// Order matters: the same columns in another order do not match, since cells are found by
// position. Default values are not compared.
bool TableStore::hasDefinition(TableKind kind, const std::vector<ColumnDef>& columns,
                               size_t key) const {
  if (kind != kind_ || key != key_ || columns.size() != columns_.size()) return false;
  for (size_t i = 0; i < columns.size(); ++i)
    if (columns[i].name != columns_[i].name || columns[i].dataType != columns_[i].dataType)
      return false;
  return true;
}

// Everything runs in one transaction, so a type mismatch found at the third column also undoes
// columns already added and types already recorded for the first two.
void TableStore::createOrExtend() {
  Transaction transaction(db_);
  db_.exec(
      "CREATE TABLE IF NOT EXISTS qz_registry_columns (tbl TEXT NOT NULL, col TEXT NOT NULL, "
      "type INTEGER NOT NULL, PRIMARY KEY (tbl, col))");
  std::set<std::string> present;
  {
    Statement info(db_, "SELECT name FROM pragma_table_info(?1)");
    // The path is bound here as a plain value, so it goes in unquoted; quotedName_ is for places
    // where SQL expects an identifier. A table that does not exist yields no rows.
    info.bindText(1, path_);
    while (info.step())
      present.insert(reinterpret_cast<const char*>(sqlite3_column_text(info.get(), 0)));
  }
  // An SQL table has at least one column, so an empty set means there is no table. The set stays
  // empty after the CREATE, which is how the loop below knows that no column needs adding.
  if (present.empty()) {
    std::string sql =
        "CREATE TABLE " + quotedName_ + " (" + quoteIdentifier(kRowColumn) + " INTEGER PRIMARY KEY";
    for (const ColumnDef& column : columns_)
      sql += ", " + quoteIdentifier(column.name) + " " + sqlType(column.dataType);
    sql += ")";
    db_.exec(sql.c_str());
  } else if (!present.count(kRowColumn)) {
    throw RMRegistryError("table " + path_ + " in the database is not a registry table");
  }
  Statement recorded(
      db_, std::string("SELECT type FROM ") + kColumnTypesTable + " WHERE tbl = ?1 AND col = ?2");
  Statement record(db_, std::string("INSERT INTO ") + kColumnTypesTable +
                            " (tbl, col, type) VALUES (?1, ?2, ?3)");
  for (const ColumnDef& column : columns_) {
    recorded.bindText(1, path_);
    recorded.bindText(2, column.name);
    std::optional<int64_t> stored_type;
    if (recorded.step()) stored_type = sqlite3_column_int64(recorded.get(), 0);
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so each pass
    // resets it for the next column. The type was copied out first, because the row is gone after
    // this.
    recorded.reset();
    if (stored_type) {
      if (*stored_type != column.dataType)
        throw RMRegistryError("table " + path_ + ": column " + column.name + " is stored as type " +
                              std::to_string(*stored_type) + " but defined as type " +
                              std::to_string(column.dataType));
    } else {
      record.bindText(1, path_);
      record.bindText(2, column.name);
      record.bindInt64(3, column.dataType);
      record.step();
      record.reset();
    }
    if (present.empty() || present.count(column.name)) continue;
    // A later version of the class added this attribute: existing rows get
    // its default.
    db_.exec(("ALTER TABLE " + quotedName_ + " ADD COLUMN " + quoteIdentifier(column.name) + " " +
              sqlType(column.dataType))
                 .c_str());
    // Can be prepared only after the ALTER, since SQLite resolves column names at preparation.
    // With no WHERE clause it sets the default in every existing row.
    Statement fill(db_, "UPDATE " + quotedName_ + " SET " + quoteIdentifier(column.name) + " = ?1");
    bindCell(fill, 1, column, column.defaultValue.value());
    fill.step();
  }
  transaction.commit();
}

// Selects only the defined columns, by name, so columns the SQL table has beyond those are ignored
// and left as they are. No lookup index is filled here; each is built at its first use.
void TableStore::load() {
  std::string sql = "SELECT " + quoteIdentifier(kRowColumn);
  for (const ColumnDef& column : columns_) sql += ", " + quoteIdentifier(column.name);
  sql += " FROM " + quotedName_ + " ORDER BY " + quoteIdentifier(kRowColumn);
  Statement select(db_, sql);
  while (select.step()) {
    const int64_t id = sqlite3_column_int64(select.get(), 0);
    StoredRow row;
    row.stored = true;
    row.cells.reserve(columns_.size());
    for (size_t i = 0; i < columns_.size(); ++i)
      row.cells.push_back(readCell(select.get(), static_cast<int>(i + 1), columns_[i], path_));
    addRow(id, std::move(row));
    // Keeps the next id above every loaded one: rows 3 and 7 give 8. An empty table leaves it at
    // 1.
    if (id >= nextId_) nextId_ = id + 1;
  }
}

// The pointer kept in rowsById_ stays good while other rows come and go, because map nodes do not
// move. An id already present would keep its old row, since emplace does not overwrite, so the
// undo in change removes a row before adding it back.
StoredRow& TableStore::addRow(int64_t id, StoredRow row) {
  StoredRow& added = rows_.emplace(id, std::move(row)).first->second;
  rowsById_[id] = &added;
  return added;
}

// Takes the id from the iterator before erasing the row it points to. The value indexes are not
// touched here, so callers run unindexValues first, while the cells still exist.
void TableStore::removeRow(Rows::iterator row) {
  rowsById_.erase(row->first);
  rows_.erase(row);
  ++removals_;
}

void TableStore::indexKey(int64_t id, const StoredRow& row) const {
  keyIndex_.emplace(quelt_cu::encodeValue(columns_[key_].dataType, row.cells[key_].value()), id);
}

// Finds candidates by encoded key, then checks each against the live row. The index is mutable so
// that this const lookup can rebuild it after a change dropped it.
std::vector<int64_t> TableStore::rowsWithKey(const qz_value_t& key) const {
  const qz_data_type_t type = columns_[key_].dataType;
  if (!keyIndexValid_) {
    keyIndex_.clear();
    for (const auto& [id, row] : rows_) indexKey(id, row);
    keyIndexValid_ = true;
  }
  std::vector<int64_t> ids;
  auto [first, last] = keyIndex_.equal_range(quelt_cu::encodeValue(type, key));
  for (auto it = first; it != last; ++it) {
    auto found = rows_.find(it->second);
    // An entry may belong to a row erased since it was indexed, so the row must still exist and
    // its present key must compare equal.
    if (found != rows_.end() && cu_value_equal(type, &found->second.cells[key_].value(), &key))
      ids.push_back(it->second);
  }
  // An unordered multimap yields equal keys in no promised order; sorting restores row order.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// With rows 4 and 9 sharing a key, except = 4 gives 9 and the default gives 4. Ids handed out
// start at 1, so -1 can stand for no row.
int64_t TableStore::findKey(const qz_value_t& key, int64_t except) const {
  for (int64_t id : rowsWithKey(key))
    if (id != except) return id;
  return -1;
}

bool TableStore::hasValueIndex(size_t column) const {
  return column < columns_.size() && hasEqualityKeys(columns_[column].dataType);
}

// The returned reference points into the index itself, so a later change to the table can alter or
// destroy the list. Copy the ids before changing rows while walking them.
const std::vector<int64_t>& TableStore::rowsWithValue(size_t column, const std::string& key) {
  static const std::vector<int64_t> kNone;
  if (!hasValueIndex(column)) throw RMRegistryError("column has no value index");
  std::unique_ptr<ValueIndex>& index = valueIndices_[column];
  if (!index) {
    index = std::make_unique<ValueIndex>();
    for (const auto& [id, row] : rows_) indexCell(column, id, row.cells[column]);
  }
  auto found = index->find(key);
  return found == index->end() ? kNone : found->second;
}

// The column's index must already exist. With ids 2 and 5 under a key, 7 is appended, 3 goes
// between them, and 5 again changes nothing, as when an array holds the same element twice. Ids
// below the last one come from updates and undone changes.
void TableStore::indexCell(size_t column, int64_t id, const OwnedValue& cell) {
  ValueIndex& index = *valueIndices_[column];
  for (std::string& key : equalityKeys(cell.type(), cell.value())) {
    std::vector<int64_t>& ids = index[std::move(key)];
    if (ids.empty() || ids.back() < id) {
      ids.push_back(id);
      continue;
    }
    auto at = std::lower_bound(ids.begin(), ids.end(), id);
    if (at == ids.end() || *at != id) ids.insert(at, id);
  }
}

// Needs the cell as it was when indexed, so it must run before the cell is overwritten. A key that
// appears twice in an array is simply not found the second time once its list has been dropped.
void TableStore::unindexCell(size_t column, int64_t id, const OwnedValue& cell) {
  ValueIndex& index = *valueIndices_[column];
  for (const std::string& key : equalityKeys(cell.type(), cell.value())) {
    auto found = index.find(key);
    if (found == index.end()) continue;
    std::vector<int64_t>& ids = found->second;
    auto at = std::lower_bound(ids.begin(), ids.end(), id);
    if (at != ids.end() && *at == id) ids.erase(at);
    if (ids.empty()) index.erase(found);
  }
}

void TableStore::indexValues(int64_t id, const StoredRow& row) {
  for (size_t column = 0; column < valueIndices_.size(); ++column)
    if (valueIndices_[column]) indexCell(column, id, row.cells[column]);
}

void TableStore::unindexValues(int64_t id, const StoredRow& row) {
  for (size_t column = 0; column < valueIndices_.size(); ++column)
    if (valueIndices_[column]) unindexCell(column, id, row.cells[column]);
}

// In sync mode 1 the change stays in memory and waits for sync. In mode 0 the affected rows are
// copied first, so ids must name every row that apply touches; a row left out could not be
// restored.
template <typename Change>
void TableStore::change(const std::vector<int64_t>& ids, Change&& apply) {
  if (syncMode_ != 0) {
    apply();
    return;
  }
  std::vector<std::pair<int64_t, std::optional<StoredRow>>> before;
  for (int64_t id : ids) {
    auto found = rows_.find(id);
    // An empty optional records that the row did not exist, so undoing an insert removes the row
    // and puts nothing back.
    before.emplace_back(
        id, found == rows_.end() ? std::nullopt : std::optional<StoredRow>(found->second));
  }
  apply();
  try {
    sync();
  } catch (...) {
    for (auto& [id, row] : before) {
      auto now = rows_.find(id);
      if (now != rows_.end()) {
        unindexValues(id, now->second);
        removeRow(now);
      }
      if (row) {
        indexValues(id, *row);
        addRow(id, std::move(*row));
      }
    }
    // Clearing everything loses no other change: setSyncMode writes out what is pending before it
    // enters mode 0, so these sets hold only the change being undone.
    pendingWrites_.clear();
    pendingDeletes_.clear();
    keyIndexValid_ = false;
    throw;
  }
}

// Expects one cell per column in column order; the count is not checked here.
int64_t TableStore::insert(std::vector<OwnedValue> cells) {
  const int64_t id = nextId_;
  StoredRow row;
  row.cells = std::move(cells);
  change({id}, [&] {
    StoredRow& added = addRow(id, std::move(row));
    if (keyIndexValid_) indexKey(id, added);
    indexValues(id, added);
    pendingWrites_.insert(id);
  });
  // Advances only after change returns, so an insert whose write failed leaves the id free for the
  // next one.
  ++nextId_;
  return id;
}

// An unknown id makes at() throw before anything is modified. When a column is listed twice, the
// later value stands.
void TableStore::update(int64_t id, std::vector<std::pair<size_t, OwnedValue>> changes) {
  change({id}, [&] {
    StoredRow& row = rows_.at(id);
    for (auto& [column, value] : changes) {
      if (column == key_) keyIndexValid_ = false;
      // The old value must leave the index before the assignment replaces it, or its keys could no
      // longer be worked out.
      if (valueIndices_[column]) unindexCell(column, id, row.cells[column]);
      row.cells[column] = std::move(value);
      if (valueIndices_[column]) indexCell(column, id, row.cells[column]);
    }
    pendingWrites_.insert(id);
  });
}

void TableStore::erase(const std::vector<int64_t>& ids) {
  change(ids, [&] {
    for (int64_t id : ids) {
      auto found = rows_.find(id);
      if (found == rows_.end()) continue;
      // A row added and erased between two syncs never reached the database, so it needs no
      // DELETE.
      if (found->second.stored) pendingDeletes_.insert(id);
      // sync looks up every pending write with at(), which would throw for a row that is gone.
      pendingWrites_.erase(id);
      unindexValues(id, found->second);
      removeRow(found);
    }
  });
}

void TableStore::setSyncMode(int mode) {
  if (mode != 0 && mode != 1)
    throw RMRegistryError("sync mode " + std::to_string(mode) + " is neither 0 nor 1");
  // Runs before the mode changes: if the write fails, the exception leaves the store in its
  // earlier mode with its changes still pending.
  if (mode == 0) sync();
  syncMode_ = mode;
}

// The SQL text is used only on the first call for a given slot; later calls ignore it and return
// the kept statement.
Statement& TableStore::syncStatement(std::unique_ptr<Statement>& kept, const std::string& sql) {
  if (!kept) kept = std::make_unique<Statement>(db_, sql);
  // A step that failed in an earlier sync left it unreset.
  kept->reset();
  return *kept;
}

void TableStore::sync() {
  if (pendingWrites_.empty() && pendingDeletes_.empty()) return;
  const std::string row_column = quoteIdentifier(kRowColumn);
  Transaction transaction(db_);
  if (!pendingDeletes_.empty()) {
    Statement& remove = syncStatement(
        deleteRow_, "DELETE FROM " + quotedName_ + " WHERE " + row_column + " = ?1");
    for (int64_t id : pendingDeletes_) {
      remove.bindInt64(1, id);
      remove.step();
      remove.reset();
    }
  }
  if (!pendingWrites_.empty()) {
    // If preparing the second statement throws, the first is kept, and the next sync comes back
    // here to prepare the missing one.
    if (!insertRow_ || !updateRow_) {
      std::string names = row_column, places = "?1", assignments;
      for (size_t i = 0; i < columns_.size(); ++i) {
        // Parameter 1 is the row id in both statements, so column i takes i + 2. For columns a and
        // b the INSERT has VALUES (?1, ?2, ?3) and the UPDATE sets a = ?2, b = ?3 where the row id
        // is ?1. One binding loop therefore serves both.
        const std::string place = "?" + std::to_string(i + 2);
        names += ", " + quoteIdentifier(columns_[i].name);
        places += ", " + place;
        assignments += (i ? ", " : "") + quoteIdentifier(columns_[i].name) + " = " + place;
      }
      syncStatement(insertRow_,
                    "INSERT INTO " + quotedName_ + " (" + names + ") VALUES (" + places + ")");
      syncStatement(updateRow_, "UPDATE " + quotedName_ + " SET " + assignments + " WHERE " +
                                    row_column + " = ?1");
    } else {
      insertRow_->reset();
      updateRow_->reset();
    }
    for (int64_t id : pendingWrites_) {
      const StoredRow& row = rows_.at(id);
      Statement& statement = row.stored ? *updateRow_ : *insertRow_;
      statement.bindInt64(1, id);
      for (size_t i = 0; i < columns_.size(); ++i)
        bindCell(statement, static_cast<int>(i + 2), columns_[i], row.cells[i].value());
      statement.step();
      statement.reset();
    }
  }
  transaction.commit();
  // Set only after the commit: when a step fails and the transaction rolls back, new rows still
  // count as not stored, and the next sync inserts them instead of updating rows that do not
  // exist.
  for (int64_t id : pendingWrites_) rows_.at(id).stored = true;
  pendingWrites_.clear();
  pendingDeletes_.clear();
}

}  // namespace quelt_rmf::registry_detail
