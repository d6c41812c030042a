/*
 * Ties registry resources to C++ scopes, so that opened tables, result sets, mounts and column
 * values are given back when their owner goes away, also when an exception passes. The owners keep
 * plain pointers to the tree or table they came from, which must therefore outlive them.
 */
#include "quelt/rmf/RMScoped.h"

#include <exception>

#include "quelt/rmf/RMErrors.h"

namespace quelt_rmf {

void RegistryTableCloser::operator()(RMTable* table) const {
  if (!tree || !table) return;
  try {
    tree->closeTable(table);
  } catch (const std::exception&) {
    // A table this tree does not know was never ours to close.
  }
}

// An empty selection is passed to openView as null.
ScopedTable openScopedView(RMTree* tree, RMTable* table, const std::vector<const char*>& columns,
                           const std::string& selection) {
  return ScopedTable(table->openView(columns.data(), static_cast<uint32_t>(columns.size()),
                                     selection.empty() ? nullptr : selection.c_str()),
                     RegistryTableCloser{tree});
}

ScopedRows::ScopedRows(RMTable* table, const char* selection, const RMBinding* bindings,
                       uint32_t binding_count)
    : table_(table) {
  rows_ = table_->selectRows(selection, bindings, binding_count);
}

ScopedRows::~ScopedRows() {
  if (rows_) table_->releaseResultSet(rows_);
}

// The binding points at the caller's handle rather than copying it, so the handle must live as
// long as the binding is used.
RMBinding handleBinding(const qz_resource_handle_t& handle) {
  RMBinding binding{"RH", QZ_RSRC_HANDLE_PTR, {}};
  binding.value.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(&handle);
  return binding;
}

ScopedMount::ScopedMount(RMTree* tree) : tree_(tree) {
  if (!tree_) throw RMOperError(__func__, __LINE__, __FILE__, "no registry tree", 0);
  tree_->mountTree();
  // Set only once mountTree has returned; if it throws, the constructor fails and nothing is
  // unmounted.
  mounted_ = true;
}

ScopedMount::~ScopedMount() {
  try {
    unmount();
  } catch (const std::exception&) {
    // Unmounting a tree that is no longer mounted has nothing left to undo.
  }
}

void ScopedMount::unmount() {
  if (!mounted_) return;
  // Cleared before the call, so if unmountTree throws, the destructor does not try again. A direct
  // caller sees that exception, while the destructor swallows it.
  mounted_ = false;
  tree_->unmountTree();
}

// Names, values and types are parallel arrays and must keep equal lengths. The names are stored as
// pointers, so their strings must outlive this object. Types start as QZ_NONE so that release can
// also pass over columns that were never read.
ColumnValues::ColumnValues(std::vector<const char*> names) : names_(std::move(names)) {
  values_.assign(names_.size(), qz_value_t{});
  types_.assign(names_.size(), QZ_NONE);
}

ColumnValues::~ColumnValues() {
  release();
}

void ColumnValues::add(const char* name) {
  names_.push_back(name);
  values_.push_back(qz_value_t{});
  types_.push_back(QZ_NONE);
}

void ColumnValues::release() {
  for (size_t i = 0; i < values_.size(); ++i) cu_free_value(types_[i], &values_[i]);
}

void ColumnValues::readByHandle(RMTable* table, const qz_resource_handle_t& handle) {
  // With no columns there is nothing to read, and the table is not called.
  if (empty()) return;
  table->readRowByHandle(handle, names(), values(), types(), count());
}

void ColumnValues::readRow(RMTable* table, uint32_t row) {
  if (empty()) return;
  table->readRow(row, names(), values(), types(), count());
}

void ColumnValues::readResultRow(RMTable* table, const ScopedRows& rows, uint32_t row) {
  if (empty()) return;
  table->readResultRow(rows.get(), row, names(), values(), types(), count());
}

}  // namespace quelt_rmf
