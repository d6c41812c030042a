// Tables and views over a row store: the columns they show, the selections
// that restrict their rows, and the table operations.
#include "quelt/rmf/RMTable.h"

#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "checked_selection.h"
#include "quelt/rmf/selection.h"
#include "quelt/tr/trace.h"
#include "tree_state.h"

namespace quelt_rmf {

using quelt_cu::OwnedValue;
using registry_detail::ColumnDef;
using registry_detail::StoredRow;
using registry_detail::TableKind;
using registry_detail::TableStore;
using registry_detail::TreeAccess;
using registry_detail::TreeState;

// Wraps the handle in a key value and leaves the lookup to readRowByKey. The key carries no data
// type of its own, so this works only on tables whose key column holds resource handles.
void RMTable::readRowByHandle(const qz_resource_handle_t& handle, const char* const* names,
                              qz_value_t* values, qz_data_type_t* dataTypes, uint32_t count) {
  qz_value_t key;
  // The union member points to a non-const handle, hence the cast. The key only borrows the
  // caller's handle and lives no longer than this call.
  key.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(&handle);
  readRowByKey(key, names, values, dataTypes, count);
}

// The writing twin of readRowByHandle: the handle picks the row and writeRowByKey does the checks
// and the update. Names, values and types are parallel arrays of count entries.
void RMTable::writeRowByHandle(const qz_resource_handle_t& handle, const char* const* names,
                               const qz_value_t* values, const qz_data_type_t* dataTypes,
                               uint32_t count) {
  qz_value_t key;
  key.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(&handle);
  writeRowByKey(key, names, values, dataTypes, count);
}

namespace {

// A null text counts as blank, and so does one made only of spaces, tabs and line ends. Callers
// take a blank selection as no restriction at all, not as one that matches nothing.
bool isBlank(const char* text) {
  if (!text) return true;
  for (; *text; ++text)
    if (*text != ' ' && *text != '\t' && *text != '\n' && *text != '\r') return false;
  return true;
}

// A selection parsed before its table takes the tree's mutex: a long text
// holds up no other table of the tree. None for a blank one.
std::optional<Selection> parseUnlocked(const char* text) {
  if (isBlank(text)) return std::nullopt;
  return std::optional<Selection>(std::in_place, text);
}

// Names and types of the store's columns at the indices shown.
std::vector<RMColumnInfo> columnInfos(const TableStore& store, const std::vector<size_t>& shown) {
  std::vector<RMColumnInfo> infos;
  for (size_t index : shown)
    infos.push_back({store.columns()[index].name, store.columns()[index].dataType});
  return infos;
}

// Sorted row ids in both lists.
std::vector<int64_t> intersection(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  std::vector<int64_t> both;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
  return both;
}

// Sorts row ids and drops repeats.
void sortUnique(std::vector<int64_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// A selection checked once and resolved to a store's column indices.
class BoundSelection {
 public:
  // Checks the selection against the columns a table shows and against the
  // bound values' types. The bound values must outlive the object.
  BoundSelection(Selection parsed, const TableStore& store, const std::vector<size_t>& shown,
                 std::span<const RMBinding> bindings)
      : selection_(std::move(parsed), columnInfos(store, shown), bindings) {
    // Position i here is position i in the selection's own column list. Both matches, which fills
    // values in this order, and resolve, which maps term.column through it, depend on that.
    for (const std::string& name : selection_.selection().columns())
      columns_.push_back(store.columnIndex(name));
  }

  // Evaluates the whole selection on one row. It is needed even for rows that came from
  // candidateRows, because the equality terms only narrow the search and other conditions may
  // still reject a row.
  bool matches(const StoredRow& row) const {
    // Most selections read a few columns: their values fit on the stack.
    constexpr size_t kOnStack = 16;
    std::array<SelectionValue, kOnStack> local;
    // Stays empty, and so allocates nothing, for up to 16 columns; a selection that reads 17 gets
    // a vector of 17 and leaves the array unused.
    std::vector<SelectionValue> many(columns_.size() > kOnStack ? columns_.size() : 0);
    std::span<SelectionValue> values =
        columns_.size() > kOnStack ? std::span<SelectionValue>(many)
                                   : std::span<SelectionValue>(local.data(), columns_.size());
    for (size_t i = 0; i < columns_.size(); ++i)
      values[i] = {row.cells[columns_[i]].type(), row.cells[columns_[i]].value()};
    return selection_.matches(values);
  }

  // The ids of the rows that can match, in row order, from the store's value
  // indices; nothing when the selection has no equality terms.
  std::optional<std::vector<int64_t>> candidateRows(TableStore& store) const {
    // No value means "cannot narrow, look at every row", while an empty list means "no row can
    // match". Callers must keep the two apart.
    if (!selection_.candidates()) return std::nullopt;
    return resolve(*selection_.candidates(), store);
  }

 private:
  // Walks the tree of equality terms recursively and returns ascending row ids for each node. The
  // order is a precondition of intersection, which merges two sorted lists.
  std::vector<int64_t> resolve(const SelectionCandidates& term, TableStore& store) const {
    switch (term.kind) {
      case SelectionCandidates::Kind::kEqual: {
        // Gathered, then sorted once: a long IN list costs its rows, not its
        // length times its rows.
        std::vector<int64_t> ids;
        for (const std::string& key : term.keys) {
          const std::vector<int64_t>& found = store.rowsWithValue(columns_[term.column], key);
          ids.insert(ids.end(), found.begin(), found.end());
        }
        // With one key the list is passed on as it came, so rowsWithValue has to deliver ascending
        // ids. With several keys the lists are joined end to end, for example {2, 9} and {4} to
        // {2, 9, 4}, and need sorting.
        if (term.keys.size() > 1) sortUnique(ids);
        return ids;
      }
      case SelectionCandidates::Kind::kAllOf: {
        // Starts from the first part, so the term must have at least one. Further parts can only
        // remove ids, which is why the loop stops as soon as none are left.
        std::vector<int64_t> ids = resolve(term.parts.front(), store);
        for (size_t i = 1; i < term.parts.size() && !ids.empty(); ++i)
          ids = intersection(ids, resolve(term.parts[i], store));
        return ids;
      }
      case SelectionCandidates::Kind::kAnyOf: {
        std::vector<int64_t> ids;
        for (const SelectionCandidates& part : term.parts) {
          std::vector<int64_t> more = resolve(part, store);
          ids.insert(ids.end(), more.begin(), more.end());
        }
        // A row can satisfy several alternatives: {1, 4} and {2, 4} join to {1, 4, 2, 4} and
        // become {1, 2, 4}. Without this a row could be picked twice.
        sortUnique(ids);
        return ids;
      }
    }
    return {};
  }

  CheckedSelection selection_;
  std::vector<size_t> columns_;
};

// A row picked by a selection: its id, and where it was when picked.
struct RowRef {
  int64_t id;
  const StoredRow* row;
};

// The rows picked by one selectRows call, held as references and not as copied values. Reading a
// row therefore shows what it contains now, even if it has changed since and would no longer match
// the selection.
class ResultSet final : public RMResultSet {
 public:
  ResultSet(const RMTable* table, std::vector<RowRef> rows, uint64_t removals)
      : table_(table), rows_(std::move(rows)), removals_(removals) {}
  uint32_t rowCount() const override { return static_cast<uint32_t>(rows_.size()); }
  const RMTable* table() const { return table_; }
  size_t size() const { return rows_.size(); }
  // The present values of the row at index; nullptr when it was deleted since.
  const StoredRow* row(const TableStore& store, size_t index) const {
    // While nothing was removed from the store, the pointers taken at selection time still hold,
    // since inserting into an ordered map does not move its other entries. After any removal a
    // pointer may dangle, so the row is looked up by its id instead.
    if (store.removals() == removals_) return rows_[index].row;
    return store.findRow(rows_[index].id);
  }

 private:
  // Used only to compare identity in readResultRow; the result set never reaches through it.
  const RMTable* table_;
  std::vector<RowRef> rows_;
  uint64_t removals_;  // the store's removals when the rows were picked
};

// A table or a view: a row store seen through the selections that restrict
// its rows and the list of columns it shows. Every call takes the tree's mutex.
class ScopedTable final : public RMCachedTable {
 public:
  ScopedTable(TreeState& tree, std::shared_ptr<TableStore> store,
              std::vector<std::shared_ptr<const BoundSelection>> filters, std::vector<size_t> shown,
              int options)
      : tree_(tree),
        store_(std::move(store)),
        filters_(std::move(filters)),
        shown_(std::move(shown)),
        options_(options) {}

  // Takes no lock on purpose: the helpers below build their error messages with path() while the
  // caller already holds the mutex, and locking a std::mutex twice in one thread is undefined.
  const std::string& path() const override { return store_->path(); }

  std::vector<RMColumnInfo> columns() const override {
    std::lock_guard<std::mutex> lock(tree_.mutex);
    return columnInfos(*store_, shown_);
  }

  RMResultSet* selectRows(const char* selection, const RMBinding* bindings,
                          uint32_t bindingCount) override {
    std::optional<Selection> parsed = parseUnlocked(selection);
    std::lock_guard<std::mutex> lock(tree_.mutex);
    // The bindings are used only while this call runs, so the caller need not keep them for as
    // long as the result set.
    auto rows = matchingRows(std::move(parsed), {bindings, bindingCount});
    return new ResultSet(this, std::move(rows), store_->removals());
  }

  void releaseResultSet(RMResultSet* rows) override { delete rows; }

  RMTable* openView(const char* const* names, uint32_t count, const char* selection) override {
    std::optional<Selection> parsed = parseUnlocked(selection);
    std::lock_guard<std::mutex> lock(tree_.mutex);
    std::vector<size_t> shown;
    // A view that names no columns inherits those of this table, which may itself be a view
    // showing only some of the store's columns.
    if (count == 0) shown = shown_;
    for (uint32_t i = 0; i < count; ++i) {
      // Resolved through this table's own shown columns, so a view of a view cannot bring back a
      // column that the outer one left out.
      const size_t index = shownColumn(names[i]);
      if (std::find(shown.begin(), shown.end(), index) != shown.end())
        throw RMRegistryError("column " + std::string(names[i]) + " is named twice in a view of " +
                              path());
      shown.push_back(index);
    }
    // shownColumn searches this list by bisection, so it must be ascending. As a result columns()
    // reports store order and not the order asked for: a view asking for columns 4 and 1 shows 1,
    // then 4.
    std::sort(shown.begin(), shown.end());
    // The view keeps all the restrictions of this table and may add one, so nested views can only
    // get narrower. The checked filters are shared by pointer and not checked again.
    auto filters = filters_;
    // The view's selection may read any column of this table, not only the
    // ones the view shows.
    if (parsed)
      filters.push_back(std::make_shared<const BoundSelection>(std::move(*parsed), *store_, shown_,
                                                               std::span<const RMBinding>()));
    auto view = std::make_unique<ScopedTable>(tree_, store_, std::move(filters), std::move(shown),
                                              options_);
    // Registered while the unique_ptr still owns the view, so a failing insert frees it. Only then
    // does the raw pointer go to the caller.
    tree_.open.insert(view.get());
    return view.release();
  }

  void readResultRow(const RMResultSet* rows, uint32_t rowIndex, const char* const* names,
                     qz_value_t* values, qz_data_type_t* dataTypes, uint32_t count) override {
    std::lock_guard<std::mutex> lock(tree_.mutex);
    const ResultSet* result = dynamic_cast<const ResultSet*>(rows);
    // A null result set fails the cast and ends in the same error. Sets are tied to the very
    // object that selected them: one taken from a view cannot be read through its parent table,
    // though both share a store.
    if (!result || result->table() != this)
      throw RMRegistryError("the result set was not selected from " + path());
    if (rowIndex >= result->size())
      throw RMRegistryError("row " + std::to_string(rowIndex) + " is beyond the " +
                            std::to_string(result->size()) + " rows of the result set");
    const StoredRow* row = result->row(*store_, rowIndex);
    if (!row)
      throw RMRegistryError("row " + std::to_string(rowIndex) + " of the result set from " +
                            path() + " was deleted");
    readCells(*row, names, values, dataTypes, count);
  }

  void readRowByKey(const qz_value_t& key, const char* const* names, qz_value_t* values,
                    qz_data_type_t* dataTypes, uint32_t count) override {
    // The lock is held until the cells are copied, so the row found by key cannot be changed or
    // deleted by another call in between.
    std::lock_guard<std::mutex> lock(tree_.mutex);
    readCells(store_->rows().at(rowWithKey(key)), names, values, dataTypes, count);
  }

  void writeRowByKey(const qz_value_t& key, const char* const* names, const qz_value_t* values,
                     const qz_data_type_t* dataTypes, uint32_t count) override {
    std::lock_guard<std::mutex> lock(tree_.mutex);
    writeCells(rowWithKey(key), names, values, dataTypes, count);
  }

  void readRow(uint32_t rowIndex, const char* const* names, qz_value_t* values,
               qz_data_type_t* dataTypes, uint32_t count) override {
    std::lock_guard<std::mutex> lock(tree_.mutex);
    readCells(store_->rows().at(rowAt(rowIndex)), names, values, dataTypes, count);
  }

  void writeRow(uint32_t rowIndex, const char* const* names, const qz_value_t* values,
                const qz_data_type_t* dataTypes, uint32_t count) override {
    std::lock_guard<std::mutex> lock(tree_.mutex);
    writeCells(rowAt(rowIndex), names, values, dataTypes, count);
  }

  // Builds a full row from the column defaults and then lays the given values over them. Columns
  // that are not named, including those a view does not show, keep their defaults.
  void addRow(const char* const* names, const qz_value_t* values, const qz_data_type_t* dataTypes,
              uint32_t count) override {
    std::lock_guard<std::mutex> lock(tree_.mutex);
    std::vector<OwnedValue> cells;
    for (const ColumnDef& column : store_->columns()) cells.push_back(column.defaultValue);
    for (auto& [index, value] : copyValues(names, values, dataTypes, count))
      cells[index] = std::move(value);
    // Checked after the overlay, so a key column left out is tested with its default value. The
    // search covers the whole store, so a key held by a row this view hides is refused too.
    if (store_->findKey(cells[store_->keyColumn()].value()) >= 0)
      throw RMRegistryError("a row of " + path() + " already has this " + keyName());
    store_->insert(std::move(cells));
  }

  // Deletes the rows that this table shows and the expression matches, and returns how many were
  // picked. A null or blank expression picks every row shown.
  uint32_t deleteRows(const char* expression, const RMBinding* bindings,
                      uint32_t bindingCount) override {
    std::optional<Selection> parsed = parseUnlocked(expression);
    std::lock_guard<std::mutex> lock(tree_.mutex);
    // Ids are gathered before anything is erased, because the picked references point into the
    // rows about to go.
    std::vector<int64_t> ids;
    for (const RowRef& picked : matchingRows(std::move(parsed), {bindings, bindingCount}))
      ids.push_back(picked.id);
    store_->erase(ids);
    return static_cast<uint32_t>(ids.size());
  }

  void setSyncMode(int mode) override {
    std::lock_guard<std::mutex> lock(tree_.mutex);
    // The mode is kept by the store, so setting it through one table or view changes it for all
    // that share the store.
    store_->setSyncMode(mode);
  }

  int getSyncMode() const override {
    std::lock_guard<std::mutex> lock(tree_.mutex);
    return store_->syncMode();
  }

  void sync() override {
    std::lock_guard<std::mutex> lock(tree_.mutex);
    store_->sync();
  }

  int options() const override { return options_; }

 private:
  const std::string& keyName() const { return store_->columns()[store_->keyColumn()].name; }

  // A row is visible only if every filter accepts it; with no filters each row is. This is what
  // keeps reads, writes and deletes through a view within its rows.
  bool visible(const StoredRow& row) const {
    for (const auto& filter : filters_)
      if (!filter->matches(row)) return false;
    return true;
  }

  // A lookup of one row by id (a hash lookup) costs about as much as walking
  // this many rows of the ordered map (measured by bench_node_group).
  static constexpr size_t kRowsPerLookup = 2;

  // The rows this table shows that match the selection, in row order. Only
  // the rows that the equality terms of the filters and the selection leave
  // are evaluated; without such terms every row is.
  std::vector<RowRef> matchingRows(std::optional<Selection> parsed,
                                   std::span<const RMBinding> bindings) {
    // A null array is accepted only with a count of zero.
    if (!bindings.empty() && !bindings.data())
      throw RMRegistryError("bindings are missing for a selection of " + path());
    std::unique_ptr<BoundSelection> bound;
    if (parsed)
      bound = std::make_unique<BoundSelection>(std::move(*parsed), *store_, shown_, bindings);
    // Unset until some filter or the selection yields equality terms. From then on it holds the
    // ids that satisfy all the terms seen so far, and later lists only cut it down.
    std::optional<std::vector<int64_t>> candidates;
    auto narrow = [&](const BoundSelection& by) {
      // Once no candidate is left the remaining lookups cannot add one, so they are skipped.
      if (candidates && candidates->empty()) return;
      std::optional<std::vector<int64_t>> ids = by.candidateRows(*store_);
      if (ids) candidates = candidates ? intersection(*candidates, *ids) : std::move(*ids);
    };
    for (const auto& filter : filters_) narrow(*filter);
    if (bound) narrow(*bound);
    auto matches = [&](const StoredRow& row) {
      return visible(row) && (!bound || bound->matches(row));
    };
    std::vector<RowRef> picked;
    const TableStore::Rows& rows = store_->rows();
    // Few candidates are looked up one by one; many are met walking the rows
    // in order, which costs less than a lookup each.
    if (candidates && candidates->size() * kRowsPerLookup < rows.size()) {
      for (int64_t id : *candidates) {
        const StoredRow* row = store_->findRow(id);
        if (row && matches(*row)) picked.push_back({id, row});
      }
      return picked;
    }
    // Without candidates this iterator is never read; the loop below tests candidates first.
    auto next = candidates ? candidates->begin() : std::vector<int64_t>::iterator();
    for (const auto& [id, row] : rows) {
      if (candidates) {
        while (next != candidates->end() && *next < id) ++next;
        if (next == candidates->end()) break;
        if (*next != id) continue;
      }
      if (matches(row)) picked.push_back({id, &row});
    }
    return picked;
  }

  // Turns a name into a store column index for reads, writes and views alike. A column that exists
  // in the store but is not shown here gives the same error as one that does not exist.
  size_t shownColumn(const char* name) const {
    if (!name) throw RMRegistryError("a column name is missing for " + path());
    const size_t index = store_->columnIndex(name);
    if (index == TableStore::kNoColumn || !std::binary_search(shown_.begin(), shown_.end(), index))
      throw RMRegistryError("unknown column " + std::string(name) + " in " + path());
    return index;
  }

  // Takes the first row with this key that passes the filters. A key that exists only in hidden
  // rows is reported as missing, so a view gives no access to them.
  int64_t rowWithKey(const qz_value_t& key) const {
    for (int64_t id : store_->rowsWithKey(key))
      if (visible(store_->rows().at(id))) return id;
    throw RMRegistryError("no row of " + path() + " has this " + keyName());
  }

  // The index counts visible rows only: with ids 10, 11 and 12 and 11 hidden, index 1 is row 12.
  // It walks from the start each time, and an index may mean another row after an insert or a
  // delete.
  int64_t rowAt(uint32_t rowIndex) const {
    uint32_t seen = 0;
    for (const auto& [id, row] : store_->rows()) {
      if (!visible(row)) continue;
      if (seen++ == rowIndex) return id;
    }
    throw RMRegistryError("row " + std::to_string(rowIndex) + " is beyond the " +
                          std::to_string(seen) + " rows of " + path());
  }

  void checkArrays(const void* names, const void* values, uint32_t count) const {
    if (count > 0 && (!names || !values))
      throw RMRegistryError("column names or values are missing for " + path());
  }

  void readCells(const StoredRow& row, const char* const* names, qz_value_t* values,
                 qz_data_type_t* dataTypes, uint32_t count) const {
    checkArrays(names, values, count);
    // Reads of a few columns, the common case, copy through the stack.
    constexpr uint32_t kOnStack = 8;
    if (count <= kOnStack) {
      std::array<OwnedValue, kOnStack> copies;
      readCellsInto(row, names, values, dataTypes, count, copies.data());
    } else {
      std::vector<OwnedValue> copies(count);
      readCellsInto(row, names, values, dataTypes, count, copies.data());
    }
  }

  // Copies are made first so that a failure hands nothing out.
  void readCellsInto(const StoredRow& row, const char* const* names, qz_value_t* values,
                     qz_data_type_t* dataTypes, uint32_t count, OwnedValue* copies) const {
    // Every name is resolved and every cell copied before the first output is written, so an
    // unknown third column leaves the caller's arrays untouched.
    for (uint32_t i = 0; i < count; ++i) copies[i] = row.cells[shownColumn(names[i])];
    for (uint32_t i = 0; i < count; ++i) {
      if (dataTypes) dataTypes[i] = copies[i].type();
      // release hands the copy over to the caller, who owns the value from here on.
      values[i] = copies[i].release();
    }
  }

  // Validates a write completely before the store is touched: each column must be shown, have
  // exactly the declared data type and appear once. Unlike for reads, the data types are
  // mandatory, as a qz_value_t does not say which member is set.
  std::vector<std::pair<size_t, OwnedValue>> copyValues(const char* const* names,
                                                        const qz_value_t* values,
                                                        const qz_data_type_t* dataTypes,
                                                        uint32_t count) const {
    checkArrays(names, values, count);
    if (count > 0 && !dataTypes)
      throw RMRegistryError("data types are missing for a write to " + path());
    std::vector<std::pair<size_t, OwnedValue>> copies;
    for (uint32_t i = 0; i < count; ++i) {
      const size_t index = shownColumn(names[i]);
      const ColumnDef& column = store_->columns()[index];
      if (dataTypes[i] != column.dataType)
        throw RMRegistryError("column " + column.name + " of " + path() + " has data type " +
                              std::to_string(column.dataType) + ", not " +
                              std::to_string(dataTypes[i]));
      for (const auto& earlier : copies)
        if (earlier.first == index)
          throw RMRegistryError("column " + column.name + " is given twice for " + path());
      copies.emplace_back(index, OwnedValue::copyOf(column.dataType, values[i]));
    }
    return copies;
  }

  // All values are checked and copied first, then applied in one update, so a rejected column
  // leaves the row as it was.
  void writeCells(int64_t id, const char* const* names, const qz_value_t* values,
                  const qz_data_type_t* dataTypes, uint32_t count) {
    auto changes = copyValues(names, values, dataTypes, count);
    // Only a change of the key column can clash with another row. The row's own id goes along with
    // the search, so that writing back the key it already has is not taken for a duplicate.
    for (const auto& [index, value] : changes)
      if (index == store_->keyColumn() && store_->findKey(value.value(), id) >= 0)
        throw RMRegistryError("a row of " + path() + " already has this " + keyName());
    store_->update(id, std::move(changes));
  }

  TreeState& tree_;
  std::shared_ptr<TableStore> store_;
  // Filters live as long as the table and are bound without parameters, because a BoundSelection
  // refers to its bindings and a caller's array would not last that long.
  std::vector<std::shared_ptr<const BoundSelection>> filters_;
  std::vector<size_t> shown_;
  const int options_;
};

constexpr int kTraceInfo = 1;

// The framework's trace component, which the registry's records go to.
quelt_base::CTraceComponent* registryTrace() {
  static const tr_category_t categories[] = {{0, "Errors"}, {1, "Info"}};
  // A function-local static, so the component is created once, on first use, even when several
  // threads open tables at the same time.
  static quelt_base::CTraceComponent* component =
      quelt_base::CTraceManager::newComponent("_RMF", categories, 2);
  return component;
}

// Shared by both kinds of table. It validates the arguments, finds or creates the store for the
// path, and puts a new table object over it that shows all columns. The tree's mutex is held from
// the mount check to the end, so two callers cannot create separate stores for one path.
ScopedTable* openTable(RMTree* tree, const char* path, TableKind kind,
                       const RMPersAttrDefs* definitions, uint32_t count, const char* keyColumn,
                       const char* selection, int options) {
  if (!tree) throw RMRegistryError("no registry tree to open a table in");
  if (!path || path[0] != '/') throw RMRegistryError("a table path must start with '/'");
  TreeState& state = TreeAccess::state(*tree);
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.mounts == 0)
    throw RMRegistryError("registry tree " + state.path + " is not mounted to open " + path);
  std::vector<ColumnDef> columns = registry_detail::columnsFromDefinitions(definitions, count);
  size_t key = TableStore::kNoColumn;
  for (size_t i = 0; i < columns.size(); ++i)
    if (keyColumn && columns[i].name == keyColumn) key = i;
  // A null keyColumn ends here too, since every table needs a key column.
  if (key == TableStore::kNoColumn)
    throw RMRegistryError("key column " + std::string(keyColumn ? keyColumn : "(none)") +
                          " is not among the columns of " + path);

  // The tree holds its stores weakly: the tables and views keep a store alive, and a later open
  // finds it again only while one of them exists.
  std::shared_ptr<TableStore> store = state.stores[path].lock();
  if (store && !store->hasDefinition(kind, columns, key))
    throw RMRegistryError("table " + std::string(path) +
                          " is open already with another definition");
  if (!store) {
    // The definitions are moved into the store here, so the code below reads the columns from the
    // store, which also serves the case where it existed already.
    store = std::make_shared<TableStore>(state.db, path, kind, std::move(columns), key);
    state.stores[path] = store;
  }
  std::vector<size_t> shown;
  for (size_t i = 0; i < store->columns().size(); ++i) shown.push_back(i);
  std::vector<std::shared_ptr<const BoundSelection>> filters;
  if (!isBlank(selection))
    filters.push_back(std::make_shared<const BoundSelection>(Selection(selection), *store, shown,
                                                             std::span<const RMBinding>()));
  auto table = std::make_unique<ScopedTable>(state, std::move(store), std::move(filters),
                                             std::move(shown), options);
  state.open.insert(table.get());
  // The registry library's setting for reads inside a transaction, as the
  // process had it when the table was opened.
  const char* uncommitted = getenv("SR_UNCOMMITTED_UPDATES_VISIBLE");
  registryTrace()->recordString(kTraceInfo, "table %s opened, SR_UNCOMMITTED_UPDATES_VISIBLE=%s",
                                path, uncommitted ? uncommitted : "(unset)");
  return table.release();
}

}  // namespace

// A class table has no selection and no options, so it shows every row of its store. Opening the
// same path as a resource table while it is in use is refused, as the kind is part of the
// definition compared.
RMTable* RMCreateClassTable(RMTree* tree, const char* path, const RMPersAttrDefs* definitions,
                            uint32_t count, const char* keyColumn) {
  return openTable(tree, path, TableKind::kClass, definitions, count, keyColumn, nullptr, 0);
}

// The selection becomes the table's first filter and applies to everything done through it and its
// views. A null or blank one leaves all rows visible.
RMCachedTable* RMCreateResourceTable(RMTree* tree, const char* path,
                                     const RMPersAttrDefs* definitions, uint32_t count,
                                     const char* keyColumn, const char* selection, int options) {
  return openTable(tree, path, TableKind::kResource, definitions, count, keyColumn, selection,
                   options);
}

}  // namespace quelt_rmf
