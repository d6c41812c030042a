// Scoped registry objects for control-point code: tables and views closed
// through their tree, result sets released, a tree mounted for the time of
// table creation, a resource control point's reservation, and the column
// buffers of one read or write.
#ifndef QUELT_RMF_RMSCOPED_H
#define QUELT_RMF_RMSCOPED_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quelt/cu/values.h"
#include "quelt/rmf/RMRcp.h"
#include "quelt/rmf/RMTable.h"
#include "quelt/rmf/RMTree.h"

namespace quelt_rmf {

// Closes a table or view through its tree.
struct RegistryTableCloser {
  RMTree* tree = nullptr;
  void operator()(RMTable* table) const;
};
using ScopedTable = std::unique_ptr<RMTable, RegistryTableCloser>;

// A view of the named columns restricted by a selection, closed at scope end.
ScopedTable openScopedView(RMTree* tree, RMTable* table, const std::vector<const char*>& columns,
                           const std::string& selection);

// A result set, released at scope end.
class ScopedRows {
 public:
  ScopedRows(RMTable* table, const char* selection = nullptr, const RMBinding* bindings = nullptr,
             uint32_t binding_count = 0);
  ~ScopedRows();
  ScopedRows(const ScopedRows&) = delete;
  ScopedRows& operator=(const ScopedRows&) = delete;
  const RMResultSet* get() const { return rows_; }
  uint32_t count() const { return rows_ ? rows_->rowCount() : 0; }

 private:
  RMTable* table_;
  RMResultSet* rows_ = nullptr;
};

// The binding of "$RH" to a handle, for "ResourceHandle == $RH".
RMBinding handleBinding(const qz_resource_handle_t& handle);

// A mount of a tree for the time of table creation.
class ScopedMount {
 public:
  explicit ScopedMount(RMTree* tree);
  ~ScopedMount();
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  void unmount();

 private:
  RMTree* tree_;
  bool mounted_ = false;
};

// A reservation of findAndReserveRcp, released at scope end.
class ScopedReservation {
 public:
  explicit ScopedReservation(quelt_rmf2v::RMRcp* rcp) : rcp_(rcp) {}
  ~ScopedReservation() {
    if (rcp_) rcp_->unreserve();
  }
  ScopedReservation(const ScopedReservation&) = delete;
  ScopedReservation& operator=(const ScopedReservation&) = delete;
  quelt_rmf2v::RMRcp* get() const { return rcp_; }

 private:
  quelt_rmf2v::RMRcp* rcp_;
};

// Column names and the places for the values one table read fills; the
// values are freed by their data types when the object goes.
class ColumnValues {
 public:
  ColumnValues() = default;
  explicit ColumnValues(std::vector<const char*> names);
  ~ColumnValues();
  ColumnValues(const ColumnValues&) = delete;
  ColumnValues& operator=(const ColumnValues&) = delete;

  void add(const char* name);
  uint32_t count() const { return static_cast<uint32_t>(names_.size()); }
  bool empty() const { return names_.empty(); }
  const char* const* names() const { return names_.data(); }
  qz_value_t* values() { return values_.data(); }
  qz_data_type_t* types() { return types_.data(); }
  const qz_value_t& value(size_t i) const { return values_[i]; }
  qz_data_type_t type(size_t i) const { return types_[i]; }

  // Reads the columns of the row of that handle, or of row index.
  void readByHandle(RMTable* table, const qz_resource_handle_t& handle);
  void readRow(RMTable* table, uint32_t row);
  void readResultRow(RMTable* table, const ScopedRows& rows, uint32_t row);

 private:
  void release();
  std::vector<const char*> names_;
  std::vector<qz_value_t> values_;
  std::vector<qz_data_type_t> types_;
};

// Columns, values and data types for one write or add (values not owned).
struct ColumnWrite {
  std::vector<const char*> names;
  std::vector<qz_value_t> values;
  std::vector<qz_data_type_t> types;
  void add(const char* name, qz_data_type_t type, const qz_value_t& value) {
    names.push_back(name);
    types.push_back(type);
    values.push_back(value);
  }
  uint32_t count() const { return static_cast<uint32_t>(names.size()); }
};

}  // namespace quelt_rmf

#endif
