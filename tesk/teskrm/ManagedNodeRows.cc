// The managed-node rows: lookups by selection, host name and id, the
// admission and status-log queries built on them, and the row add, change
// and remove that keep the Noxel node table in step.
//
// The row operations write only the cached table; each removes a pending
// "TableSync" before it writes and schedules a new one afterwards.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "quelt/rmf/RMErrors.h"
#include "quelt/rmf/selection.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/ManagedNode.h"

namespace {

// Both row deletes use this selection. $RH is bound at the call through handleBinding(), so the
// handle is never written into the selection text.
constexpr const char* kDeleteByHandle = "ResourceHandle == $RH";

// The name is quoted before it goes into the selection, so its characters are read as a string
// value and not as part of the expression.
std::string hostnameSelection(const char* host_name) {
  return quelt_rmf::formatSelection("Hostname==%s",
                                    quelt_rmf::quoteSelectionString(host_name).c_str());
}

// Replaces what *err holds with a new error (the old one is released).
void setError(cu_error_t** err, cu_error_t* replacement) {
  // setError takes ownership of replacement in either case: a caller that passed no err still has
  // the error released here. When err is given, *err must be null or a live error on entry,
  // because it is released before it is overwritten.
  if (!err) {
    cu_rel_error_1(replacement);
    return;
  }
  if (*err) cu_rel_error_1(*err);
  *err = replacement;
}

}  // namespace

// ---- Lookups ------------------------------------------------------------------

ManagedNodeRcp* ManagedNodeRccp::firstMatch(const std::string& selection) {
  // The node comes back reserved and the caller must unreserve it, through ScopedReservation or by
  // hand as hostExists does. A std::exception during the query ends as nullptr, the same answer as
  // no match.
  teskrminfo_trace("getFirstRcpMatchSlctStr: Select String %s", selection.c_str());
  ManagedNodeRcp* found = nullptr;
  try {
    ScopedTable view = openScopedView(tree(), resourceTable(), {"ResourceHandle"}, selection);
    ScopedRows rows(view.get());
    if (rows.count() > 0) {
      ColumnValues handle({"ResourceHandle"});
      handle.readResultRow(view.get(), rows, 0);
      // The view yields only a handle; the resource object itself is found and reserved from it. A
      // row without a handle leaves found at nullptr.
      if (const qz_resource_handle_t* h = handle.value(0).ptr_rsrc_handle)
        found = static_cast<ManagedNodeRcp*>(findAndReserveRcp(*h));
    }
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err = mappedError(e, "ManagedNodeRccp::getFirstRcpMatchSlctStr");
  }
  return found;
}

ManagedNodeRcp* ManagedNodeRccp::getFirstRcpMatchSlctStr(const char* selection) {
  return firstMatch(selection ? selection : "");
}

ManagedNodeRcp* ManagedNodeRccp::getRcpByHostname(const char* host_name) {
  // A missing name is answered without a query, so callers may pass null or an empty string.
  if (!host_name || !*host_name) return nullptr;
  return firstMatch(hostnameSelection(host_name));
}

ManagedNodeRcp* ManagedNodeRccp::getRcpByUniversalId(uint64_t id) {
  // Id 0 counts as "no id" and matches nothing, even if rows hold 0. Other ids are written as 16
  // hex digits: 26 gives UniversalId==0x000000000000001a.
  if (id == 0) return nullptr;
  return firstMatch(
      quelt_rmf::formatSelection("UniversalId==0x%016llx", static_cast<unsigned long long>(id)));
}

// Gives 1 when a row has the name, 0 when none has or the name is null, and -1 with *err set when
// the name is empty.
int ManagedNodeRccp::hostnameExists(const char* host_name, cu_error_t** err) {
  if (!host_name) return 0;
  if (!*host_name) {
    setError(err, pkg_error(kErrRefusedValue, kMsgInvalidHostname, "hostnameExists", nullptr));
    return -1;
  }
  ScopedReservation node(getRcpByHostname(host_name));
  return node.get() ? 1 : 0;
}

int ManagedNodeRccp::universalIdExists(uint64_t id, cu_error_t** err) {
  (void)err;
  ScopedReservation node(getRcpByUniversalId(id));
  return node.get() ? 1 : 0;
}

// Finds the one node meant by a name and an id, and returns it reserved. Say id 5 belongs to row
// "a". Asked for ("a", 5), it returns that row; for ("b", 5) it returns row "a" if no row is named
// "b", but nullptr with an error if one is. When no row has the id, the name alone decides.
ManagedNodeRcp* ManagedNodeRccp::hostExists(const char* host_name, uint64_t id, cu_error_t** err) {
  ManagedNodeRcp* by_id = getRcpByUniversalId(id);
  ManagedNodeRcp* by_name = getRcpByHostname(host_name);
  if (!by_id) return by_name;
  bool same_name = false;
  try {
    char* name = by_id->getHostName();
    same_name = name && host_name && std::strcmp(name, host_name) == 0;
    std::free(name);
  } catch (...) {
    // These reservations are plain pointers, so an exception from getHostName must give both back
    // before it travels on.
    by_id->unreserve();
    if (by_name) by_name->unreserve();
    throw;
  }
  if (same_name) {
    // Here both lookups found the name, so the second reservation is surplus; only the one on
    // by_id passes to the caller.
    if (by_name) by_name->unreserve();
    return by_id;
  }
  // Reaching this point with by_name set means the id and the name belong to different rows, and
  // neither can be preferred.
  if (by_name) {
    by_id->unreserve();
    by_name->unreserve();
    setError(err, pkg_error(kErrTwoNodesMatch, kMsgTwoNodesMatch, "hostExists", nullptr));
    return nullptr;
  }
  return by_id;
}

// The answer is a code: 0 for no such node, 1 for a node whose AllowManageRequest is not 1, 2 for
// a node where it is 1, and 127 when name and id match two nodes.
uint32_t ManagedNodeRccp::isAllowMngReq(const char* host_name, uint64_t id, cu_error_t** err) {
  // Read under the class lock, so a set or a reset of AllowManageRequest
  // cannot interleave with the decision that reads it.
  auto lock = lockRccp();
  // A local error is needed because hostExists returns nullptr both for no match and for a
  // conflict, and err itself may be null.
  cu_error_t* found_error = nullptr;
  ScopedReservation node(hostExists(host_name, id, &found_error));
  if (found_error) {
    setError(err, found_error);
    return 127;
  }
  if (!node.get()) return 0;
  return static_cast<ManagedNodeRcp*>(node.get())->getAllowManageReqFlag() == 1 ? 2 : 1;
}

uint32_t ManagedNodeRccp::isAllowStatusLogs(const char* host_name) {
  ScopedReservation node(getRcpByHostname(host_name));
  if (!node.get()) return 0;
  return static_cast<ManagedNodeRcp*>(node.get())->getControlFlag();
}

// Returns the host names of the matching rows in a new array that the caller owns. It is nullptr
// for a null or empty selection, for no matching row and for a failure alike.
qz_array_t* ManagedNodeRccp::selectStrMembers(const char* selection) {
  if (!selection || !*selection) return nullptr;
  const std::string text = std::strcmp(selection, "*") == 0 ? "Hostname?=\"*\"" : selection;
  quelt_cu::OwnedValue members;
  try {
    ScopedTable view = openScopedView(tree(), resourceTable(), {"Hostname"}, text);
    ScopedRows rows(view.get());
    if (rows.count() == 0) return nullptr;
    // The array belongs to members while it is filled, so an exception part-way does not leak it;
    // release() at the end hands it over.
    members = quelt_cu::OwnedValue(QZ_CHAR_PTR_ARRAY, {});
    members.value().ptr_array = cu_new_array(rows.count());
    if (!members.value().ptr_array) throw std::bad_alloc();
    for (uint32_t row = 0; row < rows.count(); ++row) {
      ColumnValues host({"Hostname"});
      host.readResultRow(view.get(), rows, row);
      // A row without a host name gives an empty string, which keeps one element for each row.
      char* copy = cu_new_string(host.value(0).ptr_char ? host.value(0).ptr_char : "");
      if (!copy) throw std::bad_alloc();
      members.value().ptr_array->elements[row].ptr_char = copy;
    }
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err = mappedError(e, "ManagedNodeRccp::selectStrMembers");
    return nullptr;
  }
  return members.release().ptr_array;
}

// ---- Row operations -----------------------------------------------------------

int ManagedNodeRccp::addResourceData(const char* host_name, const char* const* names,
                                     const qz_value_t* values, const qz_data_type_t* types,
                                     uint32_t count, cu_error_t** err) {
  cancelTableSync();
  try {
    resourceTable()->addRow(names, values, types, count);
  } catch (const std::exception& e) {
    // The sync is scheduled even though nothing was added, since the one cancelled above may have
    // been due for earlier changes.
    setError(err, mappedError(e, "ManagedNodeRccp::addResourceData").release());
    scheduleTableSync();
    return -1;
  }
  if (addNodeNoxelD(host_name) == 0) {
    scheduleTableSync();
    return 0;
  }
  setError(err, pkg_error(kErrNoxelUpdate, kMsgNoxelUpdate, "addResourceData", nullptr));
  cu_error_t* rollback_error = nullptr;
  // The row just added is taken out again. If that fails too, the rollback error replaces the
  // Noxel error in *err, and the detailed cause is released.
  if (deleteCacheRow(host_name, &rollback_error) != 0) {
    cu_rel_error_1(rollback_error);
    setError(err, pkg_error(kErrRollback, kMsgRollback, "addResourceData", nullptr));
  }
  scheduleTableSync();
  return -1;
}

qz_resource_handle_t ManagedNodeRccp::handleOfHost(const char* host_name, const char* operation) {
  ScopedReservation node(getRcpByHostname(host_name));
  if (!node.get())
    throw quelt_rmf::RMOperError(operation, __LINE__, __FILE__, "no row has this host name", 0);
  // The handle is returned as a copy, made before the reservation ends.
  return *node.get()->getResourceHandle();
}

// Leaves the table sync to its caller: addResourceData has already cancelled it and schedules it
// again afterwards.
int ManagedNodeRccp::deleteCacheRow(const char* host_name, cu_error_t** err) {
  try {
    const qz_resource_handle_t handle = handleOfHost(host_name, "ManagedNodeRccp::deleteCacheRow");
    const quelt_rmf::RMBinding binding = handleBinding(handle);
    resourceTable()->deleteRows(kDeleteByHandle, &binding, 1);
    return 0;
  } catch (const std::exception& e) {
    setError(err, mappedError(e, "ManagedNodeRccp::deleteCacheRow").release());
    return -1;
  }
}

void ManagedNodeRccp::writeSavedValues(const qz_resource_handle_t& handle,
                                       const ColumnValues& saved) {
  std::vector<qz_value_t> values;
  std::vector<qz_data_type_t> types;
  for (uint32_t i = 0; i < saved.count(); ++i) {
    values.push_back(saved.value(i));
    types.push_back(saved.type(i));
  }
  resourceTable()->writeRowByHandle(handle, saved.names(), values.data(), types.data(),
                                    saved.count());
}

int ManagedNodeRccp::updateResourceData(const char* host_name, uint64_t old_id,
                                        const char* new_host_name, uint64_t new_id,
                                        const char* const* names, const qz_value_t* values,
                                        const qz_data_type_t* types, uint32_t count,
                                        cu_error_t** err) {
  // Tells the catch block where an exception arose: while the old values were being restored it is
  // reported as a failed rollback, otherwise as the mapped error itself.
  bool rolling_back = false;
  try {
    const qz_resource_handle_t handle =
        handleOfHost(host_name, "ManagedNodeRccp::updateResourceData");
    // Saves the present values of exactly the columns about to be written, so this must come
    // before the write.
    ColumnValues saved(std::vector<const char*>(names, names + count));
    saved.readByHandle(resourceTable(), handle);
    cancelTableSync();
    resourceTable()->writeRowByHandle(handle, names, values, types, count);
    int result = 0;
    if (updateNodeNoxelD(host_name, old_id, new_host_name, new_id) != 0) {
      rolling_back = true;
      // The row is found by its handle and not by host_name, because the write above may have
      // changed the name.
      writeSavedValues(handle, saved);
      setError(err, pkg_error(kErrNoxelUpdate, kMsgNoxelUpdate, "updateResourceData", nullptr));
      result = -1;
    }
    scheduleTableSync();
    return result;
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr mapped = mappedError(e, "ManagedNodeRccp::updateResourceData");
    if (rolling_back)
      setError(err, pkg_error(kErrRollback, kMsgRollback, "updateResourceData", nullptr));
    else
      setError(err, mapped.release());
    scheduleTableSync();
    return -1;
  }
}

// Works in the order node entry, Noxel entry, row. A failed Noxel delete returns before the
// pending sync is touched.
int ManagedNodeRccp::removeResourceData(qz_resource_handle_t handle, int mgmt_server_cleanup,
                                        cu_error_t** err) {
  // *err is overwritten without a release, so the caller must not pass in an error it still owns.
  if (err) *err = nullptr;
  try {
    // host_name and server point into row, which therefore has to outlive their last use.
    ColumnValues row({"Hostname", "ManagementServer"});
    row.readByHandle(resourceTable(), handle);
    const char* host_name = row.value(0).ptr_char;
    teskrminfo_trace("Removing node %s", host_name ? host_name : "");
    // The node's Vorda.ManagementServer entry that names this server is
    // undefined on the node first, while the node table still holds the
    // node and so the domain session reaches it. A node that cannot be
    // reached keeps its entry; that does not stop the removal.
    if (mgmt_server_cleanup && host_name) {
      const char* server = row.value(1).ptr_char;
      // An empty server name is passed as nullptr. A failure is turned into an error that is
      // released at once and never reaches *err.
      if (noxel_client_->removeMgmtSvrInfo(host_name, server && *server ? server : nullptr) != 0)
        quelt_cu::ErrorPtr(pkg_error(kErrProcessing, kMsgMgmtServerRemoveFailed,
                                     "removeResourceData", nullptr, host_name));
    }
    // A node whose Noxel entry cannot be deleted keeps its row, so that the
    // removal never half-happens: the entry and the row stay in step and
    // the caller leaves the rest of the node as it is.
    if (removeNodeNoxelD(host_name) != 0) {
      setError(err, pkg_error(kErrNoxelUpdate, kMsgNoxelUpdate, "removeResourceData", nullptr));
      return -1;
    }
    cancelTableSync();
    const quelt_rmf::RMBinding binding = handleBinding(handle);
    resourceTable()->deleteRows(kDeleteByHandle, &binding, 1);
    scheduleTableSync();
    return 0;
  } catch (const std::exception& e) {
    setError(err, mappedError(e, "ManagedNodeRccp::removeResourceData").release());
    return -1;
  }
}
