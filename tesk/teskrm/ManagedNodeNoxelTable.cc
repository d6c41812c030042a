// The Noxel daemon's managed-node table: which rows enter it, the two whole
// pushes, the single-node add, remove and update with the recovery from a
// duplicate partition address, and the clean-ups of superseded partition
// rows on a console.
//
// Every transaction holds the connection object's tableMutex from its open
// to its free, the waits on a locked table included.
#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "quelt/cu/clock.h"
#include "quelt/cu/error.h"
#include "quelt/rmf/selection.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/MNNetworkInterface.h"
#include "tesk/teskrm/ManagedNode.h"
#include "tesk/teskrm/NoxelTransaction.h"
#include "tesk/teskrm/TESKRMRmcp.h"

namespace {

// In updateNoxelNodeInfo this bounds the offers of one entry; in offerWithRetry it bounds the
// waits added up over a whole pass. With the one-second wait below, a table that stays locked
// keeps the caller, and the tableMutex it holds, for about ten seconds.
constexpr int kMaxOffers = 10;
constexpr auto kLockedWait = std::chrono::seconds(1);

// A lock of its own, apart from tableMutex, lets dupIP() answer while another thread sits in a
// transaction or waits on a locked table.
std::mutex dup_ip_mutex;
std::string dup_ip;  // guarded by dup_ip_mutex

// The duplicate address that the failed commit left as the thread's last
// error: its last string argument, or "" when it carries none.
std::string duplicateAddressOfLastError() {
  // The error belongs to the calling thread and a later failing call could replace it, so this
  // runs right after the commit has reported the duplicate.
  cu_error_t* raw = nullptr;
  cu_get_error_1(&raw);
  quelt_cu::ErrorPtr err(raw);
  std::string address;
  // Each string argument overwrites the one before, so arguments ("x", 7, "y") yield "y". A null
  // error ends the loop before its first round and leaves the text empty.
  for (int i = 0; err && i < cu_error_arg_count(err.get()); ++i)
    if (cu_error_arg_kind(err.get(), i) == CU_ARG_STRING)
      if (const char* text = cu_error_arg_text(err.get(), i)) address = text;
  return address;
}

// The text names updateNoxelNodeInfo even when the call comes from offerWithRetry during a push of
// all nodes.
void traceLockFailure(int rc) {
  teskrminfo_trace(
      "updateNoxelNodeInfo::Unable to acquire lock on Noxel dapi table even after multiple "
      "attempts (di_mn_table_entry rc = %d)",
      rc);
}

int offerEntry(di_table_handle_t txn, uint64_t id, const char* host_name, const HostIdList& ids) {
  return di_mn_table_entry_1(txn, id, host_name, ids.names, static_cast<uint32_t>(ids.nameCount),
                             ids.addresses, static_cast<uint32_t>(ids.addressCount));
}

// Null elements are skipped, so the result can be shorter than element_count. The value must be an
// array of strings, as its type is not checked here.
std::vector<std::string> stringsOf(const qz_value_t& array_value) {
  std::vector<std::string> texts;
  if (const qz_array_t* array = array_value.ptr_array)
    for (uint32_t i = 0; i < array->element_count; ++i)
      if (array->elements[i].ptr_char) texts.emplace_back(array->elements[i].ptr_char);
  return texts;
}

std::string quoted(const char* text) {
  return quelt_rmf::quoteSelectionString(text ? text : "");
}

// The columns a push reads of every row.
const std::vector<const char*> kEntryColumns = {"Mode", "Hostname", "UniversalId",
                                                "ConnectivityIPAddrs"};

// Positions 0 and 2 are Mode and UniversalId in kEntryColumns. The pushes and the single-node
// methods read by position too, so a change in the order of that list must be carried through all
// of them.
bool eligible(const ColumnValues& row) {
  return row.value(2).val_uint64 != 0 && !isModeMinManaged(row.value(0).ptr_char);
}

// Whether every part of a partition key has text: a selection with an
// empty part would match every row that lacks it, not one machine.
bool isWholePartitionKey(const char* model, const char* serial, const char* partition) {
  return model && *model && serial && *serial && partition && *partition;
}

}  // namespace

// Returns a copy, so the caller holds no reference into the guarded string. The value stays until
// the next duplicate is reported; a later successful commit does not clear it.
std::string ManagedNodeRccp::dupIP() {
  std::lock_guard<std::mutex> guard(dup_ip_mutex);
  return dup_ip;
}

// Null when the class's control point is not a TESKRMRmcp.
pthread_mutex_t* ManagedNodeRccp::tableMutex() const {
  auto* rmcp = dynamic_cast<TESKRMRmcp*>(getRmcp());
  return rmcp ? &rmcp->tableMutex : nullptr;
}

// The answer is 1 when the node has a non-empty storage facility image ID. An unknown host name
// gives 0, just like a node without such an ID.
int ManagedNodeRccp::isMMLPAR(const char* host_name) {
  ScopedReservation node(getRcpByHostname(host_name));
  if (!node.get()) return 0;
  quelt_cu::OwnedValue image =
      static_cast<ManagedNodeRcp*>(node.get())->getAttrValue(kMNStorageFacilityImageID);
  return image.value().ptr_char && *image.value().ptr_char ? 1 : 0;
}

// An entry needs at least one name and one address, and a lack of either gives kNoxelNodeFailed.
// The whole pushes skip such a row and go on, while the single-node methods end with an error.
int ManagedNodeRccp::buildEntry(const char* host_name, const qz_value_t* addresses,
                                HostIdList* ids) {
  noxel_client_->getNameAndIpAddrList(host_name, addresses, ids);
  if (ids->nameCount == 0 || ids->addressCount == 0) {
    teskrminfo_trace("Invalid Hostname or IpAddr");
    return kNoxelNodeFailed;
  }
  return 0;
}

// The counter belongs to the caller and is not reset between rows. If one row needs 4 waits and a
// later one stays locked, the later row is given up after 6 more, so a long table cannot multiply
// the delay. Any other result, success or refusal, is returned at once.
int ManagedNodeRccp::offerWithRetry(di_table_handle_t txn, uint64_t id, const char* host_name,
                                    const HostIdList& ids, int* waits) {
  for (;;) {
    const int rc = offerEntry(txn, id, host_name, ids);
    if (rc != DI_RC_LOCKED) return rc;
    quelt_cu::sleepFor(kLockedWait);
    if (++*waits >= kMaxOffers) {
      traceLockFailure(rc);
      return rc;
    }
  }
}

// Runs one complete transaction for one entry: open, offer, commit. It takes tableMutex itself, so
// the callers here do not hold it. The result is 0, kNoxelDuplicateAddress, or another failure
// code; updateNodeNoxelD starts its recovery on the duplicate code alone.
int ManagedNodeRccp::updateNoxelNodeInfo(di_table_op_t kind, uint64_t id, const char* host_name,
                                         const char* const* names, uint32_t name_count,
                                         const char* const* addresses, uint32_t address_count,
                                         std::string* duplicate_address) {
  // Declared before the transaction, so that on each return the transaction is destroyed first and
  // the mutex is released last.
  TableMutexHold hold(tableMutex());
  Transaction txn;
  int rc = txn.open(kind);
  if (rc != 0) {
    teskrminfo_trace("updateNoxelNodeInfo: di_init_table_1 failed, rc = %d", rc);
    return rc;
  }
  // A locked table is the one result worth another offer. After the tenth, rc still holds
  // DI_RC_LOCKED and the check below returns it without a commit.
  for (int offer = 1; offer <= kMaxOffers; ++offer) {
    rc = di_mn_table_entry_1(txn.get(), id, host_name, names, name_count, addresses, address_count);
    if (rc != DI_RC_LOCKED) break;
    quelt_cu::sleepFor(kLockedWait);
    if (offer == kMaxOffers) traceLockFailure(rc);
  }
  if (rc != 0) {
    teskrminfo_trace("updateNoxelNodeInfo: di_mn_table_entry_1 failed, rc = %d", rc);
    return rc;
  }
  // An accepted offer is not the end: a duplicate address shows up only in the result of this
  // refresh.
  rc = di_refresh_table_1(txn.get());
  int result = commitResult(rc);
  if (rc == DI_RC_DUPLICATE_ADDRESS) {
    result = kNoxelDuplicateAddress;
    // The address is fetched before dup_ip_mutex is taken, which keeps the library calls outside
    // that lock.
    const std::string address = duplicateAddressOfLastError();
    {
      std::lock_guard<std::mutex> guard(dup_ip_mutex);
      dup_ip = address;
    }
    // The caller gets its own copy, because another thread's update may overwrite dup_ip as soon
    // as tableMutex is released.
    if (duplicate_address) *duplicate_address = address;
  }
  if (result != 0) teskrminfo_trace("updateNoxelNodeInfo: di_refresh_table_1 failed, rc = %d", rc);
  return result;
}

// Builds the table in one transaction from the rows of the class. A row that is ineligible, lacks
// a name or address, or is refused does not stop the others.
int ManagedNodeRccp::sendAllManagedNodesNoxelD() {
  TableMutexHold hold(tableMutex());
  Transaction txn;
  try {
    // Selected inside the try block, so that a failure to read the rows is logged here and does
    // not reach the caller.
    ScopedRows rows(resourceTable());
    int rc = txn.open(DI_TABLE_WHOLE);
    if (rc == 0) rc = di_mn_null_table_1(txn.get());
    if (rc != 0) {
      teskrminfo_trace("sendAllManagedNodesNoxelD: opening the table failed, rc = %d", rc);
      return rc;
    }
    for (uint32_t i = 0; i < rows.count(); ++i) {
      ColumnValues row(kEntryColumns);
      row.readResultRow(resourceTable(), rows, i);
      if (!eligible(row)) continue;
      ScopedHostIds ids;
      if (buildEntry(row.value(1).ptr_char, &row.value(3), ids.get()) != 0) continue;
      // Each row is offered once, without waiting on a locked table. A refusal is traced and the
      // loop moves on to the next row.
      rc = offerEntry(txn.get(), row.value(2).val_uint64, row.value(1).ptr_char, *ids);
      if (rc != 0)
        teskrminfo_trace("sendAllManagedNodesNoxelD: entry of %s refused, rc = %d",
                         row.value(1).ptr_char, rc);
    }
    rc = di_refresh_table_1(txn.get());
    if (commitResult(rc) != 0)
      teskrminfo_trace("sendAllManagedNodesNoxelD: di_refresh_table_1 failed, rc = %d", rc);
    return commitResult(rc);
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err = mappedError(e, "ManagedNodeRccp::sendAllManagedNodesNoxelD");
    return 0;
  }
}

// Works in two transactions: all eligible rows are offered as modifications, then those the table
// did not know are offered as additions. With rows 0, 1 and 2, of which the table lacks row 1, the
// first pass records position 1 and the second offers that row alone.
int ManagedNodeRccp::sendAllManagedNodesNoxelDforKelmo() {
  TableMutexHold hold(tableMutex());
  Transaction txn;
  try {
    ScopedRows rows(resourceTable());
    int rc = txn.open(DI_TABLE_MODIFY);
    if (rc != 0) {
      teskrminfo_trace("sendAllManagedNodesNoxelDforKelmo: di_init_table_1 failed, rc = %d", rc);
      return rc;
    }
    // One pass over the given rows; false when the table stayed locked.
    std::vector<uint32_t> refused;
    // A null list means all rows, and marks the first pass. The wait counter starts at zero in
    // each pass, so the second has its full allowance again.
    auto pass = [&](const std::vector<uint32_t>* positions) {
      int waits = 0;
      const uint32_t count = positions ? static_cast<uint32_t>(positions->size()) : rows.count();
      for (uint32_t n = 0; n < count; ++n) {
        const uint32_t position = positions ? (*positions)[n] : n;
        ColumnValues row(kEntryColumns);
        row.readResultRow(resourceTable(), rows, position);
        if (!eligible(row)) continue;
        ScopedHostIds ids;
        if (buildEntry(row.value(1).ptr_char, &row.value(3), ids.get()) != 0) continue;
        const int offered =
            offerWithRetry(txn.get(), row.value(2).val_uint64, row.value(1).ptr_char, *ids, &waits);
        // The pass stops at the first row that uses up the waits, and its transaction ends without
        // a refresh.
        if (offered == DI_RC_LOCKED) return false;
        // Recording is limited to the first pass. The second walks through refused itself, so
        // appending there would lengthen the list being read and offer the same row again.
        if (offered == DI_RC_NO_SUCH_ENTRY && !positions) {
          refused.push_back(position);
        } else if (offered != 0) {
          teskrminfo_trace("sendAllManagedNodesNoxelDforKelmo: entry of %s refused, rc = %d",
                           row.value(1).ptr_char, offered);
        }
      }
      return true;
    };
    if (!pass(nullptr)) return DI_RC_LOCKED;
    rc = commitResult(di_refresh_table_1(txn.get()));
    // The same object is opened again for the additions, so the first transaction has to be freed
    // beforehand.
    txn.free();
    if (!refused.empty()) {
      const int opened = txn.open(DI_TABLE_ADD);
      if (opened != 0) {
        teskrminfo_trace("sendAllManagedNodesNoxelDforKelmo: di_init_table_1 failed, rc = %d",
                         opened);
        return opened;
      }
      if (!pass(&refused)) return DI_RC_LOCKED;
      rc = commitResult(di_refresh_table_1(txn.get()));
      txn.free();
    }
    if (rc != 0) teskrminfo_trace("sendAllManagedNodesNoxelDforKelmo: commit failed, rc = %d", rc);
    return rc;
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err = mappedError(e, "ManagedNodeRccp::sendAllManagedNodesNoxelDforKelmo");
    return 0;
  }
}

// The id and addresses come from the stored row, so the row must exist before this is called; an
// unknown host name is a failure. An ineligible node is no failure: nothing is sent and the result
// is 0.
int ManagedNodeRccp::addNodeNoxelD(const char* host_name) {
  ScopedReservation node(getRcpByHostname(host_name));
  if (!node.get()) {
    teskrminfo_trace("addNodeNoxelD: no ManagedNode resource with hostname %s",
                     host_name ? host_name : "");
    return kNoxelNodeFailed;
  }
  ColumnValues row(kEntryColumns);
  row.readByHandle(resourceTable(), *node.get()->getResourceHandle());
  if (!eligible(row)) return 0;
  ScopedHostIds ids;
  if (buildEntry(host_name, &row.value(3), ids.get()) != 0) return kNoxelNodeFailed;
  return updateNoxelNodeInfo(DI_TABLE_ADD, row.value(2).val_uint64, host_name, (*ids).names,
                             static_cast<uint32_t>((*ids).nameCount), (*ids).addresses,
                             static_cast<uint32_t>((*ids).addressCount));
}

// Call this while the row still exists, because the id that identifies the entry is read from it.
// With no row there is nothing to look up, and the result is 0.
int ManagedNodeRccp::removeNodeNoxelD(const char* host_name) {
  ScopedReservation node(getRcpByHostname(host_name));
  if (!node.get()) return 0;
  ColumnValues row(kEntryColumns);
  row.readByHandle(resourceTable(), *node.get()->getResourceHandle());
  // Whatever the node's mode now: an entry it got under an earlier mode
  // must not outlive its row, and a delete of an entry the table lacks
  // succeeds.
  if (row.value(2).val_uint64 == 0) return 0;
  return updateNoxelNodeInfo(DI_TABLE_DELETE, row.value(2).val_uint64, host_name, nullptr, 0,
                             nullptr, 0);
}

// The id is passed in, while the mode is asked of the node object. When no node is found under the
// name, a non-zero id alone makes it eligible.
bool ManagedNodeRccp::isEligibleRow(const char* host_name, uint64_t id) {
  if (id == 0) return false;
  ScopedReservation node(getRcpByHostname(host_name));
  return !node.get() || !static_cast<ManagedNodeRcp*>(node.get())->isMinManagedNode();
}

// Two names are needed because a rename may be under way: host_name goes into the entry, row_name
// finds the row that holds the addresses.
int ManagedNodeRccp::addEntryNoxelD(const char* host_name, const char* row_name, uint64_t id) {
  quelt_cu::OwnedValue addresses = getConnectivityIPAddrs(row_name);
  ScopedHostIds ids;
  if (buildEntry(host_name, &addresses.value(), ids.get()) != 0) return kNoxelNodeFailed;
  const int rc = updateNoxelNodeInfo(DI_TABLE_ADD, id, host_name, (*ids).names,
                                     static_cast<uint32_t>((*ids).nameCount), (*ids).addresses,
                                     static_cast<uint32_t>((*ids).addressCount));
  if (rc != 0)
    teskrminfo_trace("updateNodeNoxelD: add of 0x%016llx failed, rc = %d",
                     static_cast<unsigned long long>(id), rc);
  return rc;
}

// Compares old and new id to choose the operation. From 0x10 to 0x20 the old entry is deleted and
// a new one added; from 0x10 to 0 it is only deleted; from 0 to 0x20 it is only added. With an
// unchanged id and an eligible node the entry is modified in place, with recovery from a duplicate
// address.
int ManagedNodeRccp::updateNodeNoxelD(const char* old_host_name, uint64_t old_id,
                                      const char* new_host_name, uint64_t new_id) {
  const char* host_name = old_host_name;
  if (new_host_name && std::strcmp(new_host_name, old_host_name ? old_host_name : "") != 0)
    host_name = new_host_name;
  // The row is found under the name it has now: the caller has already
  // written the new values.
  const char* row_name = host_name;
  {
    ScopedReservation node(getRcpByHostname(row_name));
    // The row does not carry the new name, so the old one serves for the lookups. The entry itself
    // still gets host_name.
    if (!node.get()) row_name = old_host_name;
  }
  // The table holds exactly the eligible rows: a change that makes the
  // node ineligible (id 0, a minimally managed mode) takes its entry out,
  // one that makes it eligible puts it in.
  const bool eligible = isEligibleRow(row_name, new_id);
  if (old_id != new_id || !eligible) {
    int rc = 0;
    if (old_id != 0) {
      // The entry was stored under the old id and name, so those are used. If the delete fails,
      // the new entry is not added, which avoids leaving the node in the table under two ids.
      rc = updateNoxelNodeInfo(DI_TABLE_DELETE, old_id, old_host_name, nullptr, 0, nullptr, 0);
      if (rc != 0) {
        teskrminfo_trace("updateNodeNoxelD: delete of 0x%016llx failed, rc = %d",
                         static_cast<unsigned long long>(old_id), rc);
        return rc;
      }
    }
    if (!eligible) return rc;
    return addEntryNoxelD(host_name, row_name, new_id);
  }
  quelt_cu::OwnedValue current = getConnectivityIPAddrs(row_name);
  // Each recovery frees one address, so the number of addresses bounds the rounds. With two
  // addresses, tries runs through 0, 1 and 2: at most three modifications, and a third duplicate
  // is still recovered before the method gives up. Without an array the limit is 0 and there is
  // one round.
  const int limit =
      current.value().ptr_array ? static_cast<int>(current.value().ptr_array->element_count) : 0;
  for (int tries = 0;; ++tries) {
    // Read again in each round, so a retry sends the list the row has at that moment.
    quelt_cu::OwnedValue addresses = getConnectivityIPAddrs(row_name);
    ScopedHostIds ids;
    if (buildEntry(host_name, &addresses.value(), ids.get()) != 0) return kNoxelNodeFailed;
    std::string duplicate;
    // At this point old_id and new_id are equal, so either would name the entry.
    const int rc = updateNoxelNodeInfo(DI_TABLE_MODIFY, old_id, host_name, (*ids).names,
                                       static_cast<uint32_t>((*ids).nameCount), (*ids).addresses,
                                       static_cast<uint32_t>((*ids).addressCount), &duplicate);
    if (rc == 0) return 0;
    // An eligible node that the table does not hold (it was ineligible
    // until this change, or the Noxel daemon lost it) is added.
    if (rc == DI_RC_NO_SUCH_ENTRY) return addEntryNoxelD(host_name, row_name, old_id);
    // Recovery changes or removes another node, so it needs a console, a node with a storage
    // facility image ID and a known address. Otherwise the failure goes to the caller as it is.
    if (rc != kNoxelDuplicateAddress || !on_console_ || !isMMLPAR(row_name) || duplicate.empty())
      return rc;
    const int recovered = recoverDuplicateAddress(host_name, duplicate);
    if (recovered != 0) return recovered;
    if (tries >= limit) {
      teskrminfo_trace(
          "In Recovery Mode, exceeded maximum number of tries. Recovery not completed.");
      return kNoxelNodeFailed;
    }
  }
}

// Takes the address away from another node that lists it. A node with further addresses keeps
// those; one with no other is removed. A result of 0 tells updateNodeNoxelD to try its
// modification again. The reservation on the other node is released by hand, so each way out below
// must call unreserve exactly once.
int ManagedNodeRccp::recoverDuplicateAddress(const char* host_name, const std::string& duplicate) {
  const std::string selection =
      quelt_rmf::formatSelection("Hostname!=%s && ConnectivityIPAddrs IN {%s}",
                                 quoted(host_name).c_str(), quoted(duplicate.c_str()).c_str());
  ManagedNodeRcp* other = firstMatch(selection);
  if (!other) return kNoxelNodeFailed;
  // Copied by value, because the removal below uses the handle after the node has been unreserved.
  qz_resource_handle_t handle = *other->getResourceHandle();
  quelt_cu::OwnedValue other_addresses;
  quelt_cu::OwnedValue other_name;
  uint64_t other_id = 0;
  try {
    // Everything needed from the other node is read before anything is changed, so a failing read
    // leaves table and row as they were.
    other_addresses = other->getConnectivityIPAddrs();
    other_name = other->getAttrValue(kMNHostname);
    other_id = other->getHostUniversalId();
  } catch (...) {
    other->unreserve();
    throw;
  }
  const std::vector<std::string> addresses = stringsOf(other_addresses.value());
  if (!other_addresses.value().ptr_array || addresses.empty()) {
    other->unreserve();
    return kNoxelNodeFailed;
  }
  // Without its one address the node could not form an entry, since buildEntry demands at least
  // one. The whole resource therefore goes, after its reservation is released.
  if (addresses.size() == 1) {
    other->unreserve();
    removeResource(handle, 0);
    return 0;
  }
  // From the list {A, B, C} with duplicate B this keeps {A, C}, in the same order.
  std::vector<std::string> kept;
  for (const std::string& address : addresses)
    if (address != duplicate) kept.push_back(address);
  quelt_cu::OwnedValue new_list = quelt_cu::OwnedValue::ofStringArray(kept);
  const char* other_host = other_name.value().ptr_char;
  ScopedHostIds ids;
  // The other node still has the address, so the duplicate is reported as unresolved.
  if (buildEntry(other_host, &new_list.value(), ids.get()) != 0) {
    other->unreserve();
    return kNoxelDuplicateAddress;
  }
  // The daemon's table is changed first. If it refuses, the row and the interface rows keep the
  // old list.
  const int rc = updateNoxelNodeInfo(DI_TABLE_MODIFY, other_id, other_host, (*ids).names,
                                     static_cast<uint32_t>((*ids).nameCount), (*ids).addresses,
                                     static_cast<uint32_t>((*ids).addressCount));
  if (rc != 0) {
    other->unreserve();
    return rc;
  }
  try {
    // The pending sync is cancelled before the row is written and scheduled again afterwards. The
    // catch block schedules it too, so a failure does not leave the class without one.
    cancelTableSync();
    const char* column = "ConnectivityIPAddrs";
    const qz_data_type_t type = QZ_CHAR_PTR_ARRAY;
    resourceTable()->writeRowByHandle(handle, &column, &new_list.value(), &type, 1);
    other->attrValChngNotification(new_list.value(), kMNConnectivityIPAddrs);
    // Name and id are passed twice, as old and new, because only the addresses differ. If the
    // interface class is not found, this step is left out.
    if (auto* interfaces = dynamic_cast<MNNetworkInterfaceRccp*>(
            getRmcp()->findRccpByName("Vorda.MNNetworkInterface")))
      interfaces->updateResources(other_host, other_host, other_id, other_id,
                                  &other_addresses.value(), &new_list.value());
    scheduleTableSync();
  } catch (...) {
    other->unreserve();
    scheduleTableSync();
    throw;
  }
  other->unreserve();
  return 0;
}

// A failure is logged under the caller's operation name and not passed on. It also ends the loop,
// so rows not yet reached stay.
void ManagedNodeRccp::removeSupersededRows(const std::string& selection, const char* operation) {
  try {
    for (const qz_resource_handle_t& handle : resourceHandles(selection.c_str()))
      removeResource(handle, 0);
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err = mappedError(e, operation);
  }
}

// Partition "0" stands for the undivided machine, which cannot exist beside rows for its
// partitions. For "0" the selection names model and serial alone and leaves out no host name; for
// another number the row with LParID "0" is the one superseded.
void ManagedNodeRccp::cleanupSMPorLPAR(const char* model, const char* serial,
                                       const char* partition) {
  if (!isWholePartitionKey(model, serial, partition)) return;
  if (std::strcmp(partition, "0") == 0) {
    removeSupersededRows(quelt_rmf::formatSelection("HWModel=%s && HWSerialNum=%s",
                                                    quoted(model).c_str(), quoted(serial).c_str()),
                         "ManagedNodeRccp::cleanupSMPorLPAR");
  } else {
    // Rows of other partitions stay: a report of partition "3" removes the machine's "0" row but
    // not the row of partition "2".
    removeSupersededRows(
        quelt_rmf::formatSelection("HWModel==%s && HWSerialNum==%s && LParID==\"0\"",
                                   quoted(model).c_str(), quoted(serial).c_str()),
        "ManagedNodeRccp::cleanupSMPorLPAR");
  }
}

// Both host name and id must differ before a row is removed. For host h1 with id 0x10, a row h2
// with id 0x20 and the same partition key goes, while a row h2 with id 0x10 stays, as does any row
// named h1.
void ManagedNodeRccp::removeDupLPARId(const char* host_name, uint64_t id, const char* model,
                                      const char* serial, const char* partition) {
  if (!isWholePartitionKey(model, serial, partition)) return;
  removeSupersededRows(
      quelt_rmf::formatSelection(
          "Hostname !=%s && UniversalId != 0x%016llx && HWModel==%s && HWSerialNum==%s && "
          "LParID==%s",
          quoted(host_name).c_str(), static_cast<unsigned long long>(id), quoted(model).c_str(),
          quoted(serial).c_str(), quoted(partition).c_str()),
      "ManagedNodeRccp::removeDupLPARId");
}
