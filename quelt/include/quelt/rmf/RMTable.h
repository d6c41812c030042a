// Registry tables: typed rows stored in a registry tree, the class-definition
// tables that describe them, and the errors of the registry.
#ifndef QUELT_RMF_RMTABLE_H
#define QUELT_RMF_RMTABLE_H

#include <stdint.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "quelt/cu/values.h"
#include "quelt/rmf/RMTree.h"

namespace quelt_rmf {

// Every failure of a tree or table: a missing row or column, a wrong data
// type, a database that cannot be read or written.
class RMRegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A selection that does not parse, names an unknown column, leaves a $NAME
// unbound or compares values of types that do not compare.
class RMSelectionError : public RMRegistryError {
 public:
  using RMRegistryError::RMRegistryError;
};

// ---- Class-definition tables ---------------------------------------------
// Resource managers keep these as static arrays; the registry reads the
// persistent attribute entries to build its tables.

// One element of a structured-data definition.
struct RMSdElementDef {
  qz_data_type_t dataType;
  const char* name;
};

// A structured-data definition: its elements in element order.
struct RMSdDef {
  uint32_t elementCount;
  const RMSdElementDef* elements;
};

// Persistent attribute entry; an attribute's id is its position in its table.
struct RMPersAttrDefs {
  const char* name;
  qz_data_type_t dataType;
  uint32_t reserved;  // always 0
  const qz_value_t* defaultValue;
  int hasDefault;  // 1: defaultValue applies to new rows
  uint32_t properties;
  uint32_t varieties;     // bit v: the attribute exists for variety v
  uint32_t reservedTail;  // always 0
};

// Dynamic attribute entry.
struct RMDynAttrDefs {
  const char* name;
  qz_data_type_t dataType;
  const RMSdDef* sdDefinition;  // only for a structured-data attribute
  int kind;                     // 3 class attribute, 2 resource attribute
  int flags;                    // always 1
  uint32_t varieties;
  uint32_t reserved;  // always 0
};

// Action entry; the action number is the entry's position.
struct RMActionDefs {
  const char* name;
  const RMSdDef* input;
  const RMSdDef* output;
  int flags;          // always 1
  int kind;           // always 2
  uint32_t reserved;  // always 0
};

// ---- Tables ----------------------------------------------------------------

struct RMColumnInfo {
  std::string name;
  qz_data_type_t dataType;
};

// A value for a bound name of a selection: "$RH" is bound by name "RH" (a
// leading '$' in name is accepted too). The value is not copied; it must live
// for the duration of the call.
struct RMBinding {
  const char* name;
  qz_data_type_t dataType;
  qz_value_t value;
};

// Rows picked by a select, in table order (the order rows were added). It
// names rows, not copies of them: reading a row of a result set reads the
// row's present values, and reading one that was deleted since is an error.
// Owned by the caller; free it with the table's releaseResultSet (deleting it
// directly is equivalent).
class RMResultSet {
 public:
  virtual ~RMResultSet() = default;
  virtual uint32_t rowCount() const = 0;
};

// A table of typed rows. Column names are always checked: an unknown name is
// an error, never skipped. In the calls below, names, values and dataTypes are
// parallel arrays of count entries.
//
// Values read out are new copies that the caller frees (cu_free_value, or
// free what cu_dtc_flags marks CU_DTC_POINTER). Values written or added are
// copied; their data type must be exactly the column's type.
//
// A table opened with a row selection shows only the rows that match it: they
// are the only rows selected, read, written and deleted. A view is a table of
// a subset of the columns whose rows are further restricted by the view's
// selection; it shares the rows of the table it was opened from.
//
// Every call throws RMRegistryError (RMSelectionError for a selection) and
// leaves the table unchanged when it fails.
class RMTable {
 public:
  RMTable(const RMTable&) = delete;
  RMTable& operator=(const RMTable&) = delete;

  // The table's path, such as "/Vorda/ManagedNode/Resources".
  virtual const std::string& path() const = 0;
  // The columns this table shows, in definition order, with their data types.
  virtual std::vector<RMColumnInfo> columns() const = 0;

  // The rows that match the selection (nullptr or blank: every row), with
  // the bound names of the selection taken from bindings.
  virtual RMResultSet* selectRows(const char* selection = nullptr,
                                  const RMBinding* bindings = nullptr,
                                  uint32_t bindingCount = 0) = 0;
  virtual void releaseResultSet(RMResultSet* rows) = 0;

  // A view of the named columns (all columns when count is 0) of the rows
  // that match the selection (nullptr or blank: every row). The selection is
  // checked against this table's columns at once. Close the view with
  // RMTree::closeTable.
  virtual RMTable* openView(const char* const* names, uint32_t count, const char* selection) = 0;

  // Reads columns of row rowIndex of a result set from this table. dataTypes
  // may be nullptr; else it receives the columns' data types.
  virtual void readResultRow(const RMResultSet* rows, uint32_t rowIndex, const char* const* names,
                             qz_value_t* values, qz_data_type_t* dataTypes, uint32_t count) = 0;

  // Reads or writes columns of the row whose key column equals key (a value of
  // the key column's type: for resource tables the handle pointer,
  // QZ_RSRC_HANDLE_PTR). No such row is an error.
  virtual void readRowByKey(const qz_value_t& key, const char* const* names, qz_value_t* values,
                            qz_data_type_t* dataTypes, uint32_t count) = 0;
  virtual void writeRowByKey(const qz_value_t& key, const char* const* names,
                             const qz_value_t* values, const qz_data_type_t* dataTypes,
                             uint32_t count) = 0;

  // Reads or writes columns of row rowIndex of the table in table order (the
  // class table's single row is row 0).
  virtual void readRow(uint32_t rowIndex, const char* const* names, qz_value_t* values,
                       qz_data_type_t* dataTypes, uint32_t count) = 0;
  virtual void writeRow(uint32_t rowIndex, const char* const* names, const qz_value_t* values,
                        const qz_data_type_t* dataTypes, uint32_t count) = 0;

  // Adds a row; columns not given take their default (zero or null when the
  // definition has none). A key value that another row already has is an
  // error.
  virtual void addRow(const char* const* names, const qz_value_t* values,
                      const qz_data_type_t* dataTypes, uint32_t count) = 0;

  // Deletes the rows that match the expression (nullptr or blank: every row)
  // with its bound names taken from bindings; returns how many went.
  virtual uint32_t deleteRows(const char* expression, const RMBinding* bindings = nullptr,
                              uint32_t bindingCount = 0) = 0;

  // Handle-keyed forms of the keyed calls, for resource tables.
  void readRowByHandle(const qz_resource_handle_t& handle, const char* const* names,
                       qz_value_t* values, qz_data_type_t* dataTypes, uint32_t count);
  void writeRowByHandle(const qz_resource_handle_t& handle, const char* const* names,
                        const qz_value_t* values, const qz_data_type_t* dataTypes, uint32_t count);

 protected:
  RMTable() = default;
  // Tables are deleted by their tree (RMTree::closeTable).
  virtual ~RMTable() = default;

 private:
  friend class RMTree;
};

// A table whose rows are held in memory and written to the tree's database.
// In sync mode 0 (the default) every change is written through before the call
// returns. In sync mode 1 changes are visible to every read at once but reach
// the database only with sync, which writes all pending adds, changes and
// deletes in one transaction; a crash before then loses only those changes.
// Tables of one path opened from one tree share their rows, pending changes
// and sync mode.
class RMCachedTable : public RMTable {
 public:
  // 0 or 1, else RMRegistryError. Switching to 0 writes pending changes.
  virtual void setSyncMode(int mode) = 0;
  virtual int getSyncMode() const = 0;
  // Writes pending changes; on failure they stay pending.
  virtual void sync() = 0;
  // The option word the table was created with.
  virtual int options() const = 0;
};

// Opens the class table at path (creating it when missing): columns from the
// count definitions, key column keyColumn, and exactly one row, made from the
// defaults when the table has none. Columns that a stored table lacks are
// added with the default in every row. The tree must be mounted.
RMTable* RMCreateClassTable(RMTree* tree, const char* path, const RMPersAttrDefs* definitions,
                            uint32_t count, const char* keyColumn);

// Opens a resource table at path the same way, without a class row. With a
// selection (nullptr: none) the table shows only the rows that match it.
// options is kept for the table's owner (RMCachedTable::options).
RMCachedTable* RMCreateResourceTable(RMTree* tree, const char* path,
                                     const RMPersAttrDefs* definitions, uint32_t count,
                                     const char* keyColumn, const char* selection, int options);

}  // namespace quelt_rmf

#endif
