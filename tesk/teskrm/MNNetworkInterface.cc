/*
 * Keeps one resource per node address, backed by a row in the class's resource table and an
 * in-memory object holding its live status. Construction reads the stored rows back into objects;
 * later creations and removals change row and object together under the class lock, then report
 * the change. Node changes enter through updateResources, which turns a new name, id or address
 * list into removals and creations. Status enters through setHeartbeat, which finds rows by
 * address and passes the value to their objects. Status lives in the object and not in the table,
 * so a resource created or reloaded has to be told it again.
 */
#include "tesk/teskrm/MNNetworkInterface.h"

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quelt/base/exceptions.h"
#include "quelt/rmf/RMErrors.h"
#include "quelt/rmf/RMRmcp.h"
#include "quelt/rmf/selection.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/NoxelMessages.h"
#include "tesk/teskrm/TESKRMRmcp.h"

namespace {

constexpr uint32_t kTraceClassEntry = 109;
constexpr uint32_t kTraceClassExit = 110;
constexpr uint32_t kTraceDestructorEntry = 111;
constexpr uint32_t kTraceDestructorExit = 112;
constexpr uint32_t kTraceResourceEntry = 113;
constexpr uint32_t kTraceResourceExit = 114;
constexpr uint32_t kTraceGet = 117;
constexpr uint32_t kTraceSet = 118;

// A define that names an attribute it may not carry (message 1), or lacks
// one it must carry (message 5); both name the attribute.
constexpr int kErrNotAtDefine = 0x10006;
constexpr int kMsgNotAtDefine = 1;
constexpr int kErrRequiredAtDefine = 0x18006;
constexpr int kMsgRequiredAtDefine = 5;

// Indexed by attribute id: createResource uses the id both as the subscript here and as the bit
// number in the define sets. The order of these entries must therefore match the kIface ids.
const quelt_rmf::RMPersAttrDefs persResAttrs[kIfaceAttributeCount] = {
    {"ResourceHandle", QZ_RSRC_HANDLE_PTR, 0, nullptr, 0, 0x32, kVarietyOne, 0},
    {"Variety", QZ_UINT32, 0, nullptr, 0, 0x32, kVarietyOne, 0},
    {"Name", QZ_CHAR_PTR, 0, nullptr, 0, 0x07, kVarietyOne, 0},
    {"UniversalId", QZ_UINT64, 0, nullptr, 0, 0x0a, kVarietyOne, 0},
    {"IPAddress", QZ_CHAR_PTR, 0, nullptr, 0, 0x07, kVarietyOne, 0},
    {"NodeIDs", QZ_UINT64_ARRAY, 0, nullptr, 0, 0x2a, kVarietyOne, 0},
};

const quelt_rmf::RMDynAttrDefs dynResAttrs[2] = {
    {"ConfigChanged", QZ_UINT32, nullptr, 2, 1, kVarietyOne, 0},
    {"Status", QZ_UINT32, nullptr, 2, 1, kVarietyOne, 0},
};

// Define sets, bit n = attribute id n: Name and IPAddress must be given;
// ResourceHandle and Variety may not.
constexpr uint8_t MNNetworkInterfaceReqdAttrList = 0x14;
// Bits 0 and 1, ResourceHandle and Variety, make 0x03; bits 2 and 4, Name and IPAddress, make the
// 0x14 above. Reordering persResAttrs means recomputing both masks.
constexpr uint8_t MNNetworkInterfaceInvAttrList = 0x03;

constexpr ClassPatternConfig kClassConfig = {"MNNetworkInterfaceRccp", "MNNetworkInterface",
                                             kTraceGet, kTraceSet};
constexpr ResourcePatternConfig kResourceConfig = {"MNNetworkInterfaceRcp", kTraceGet, kTraceSet};

constexpr const char* kHandleColumn = "ResourceHandle";

// The strings of an address list; none for no list.
std::optional<std::vector<std::string>> addressList(const qz_value_t* list) {
  // No list and an empty list must stay distinct: updateResources leaves the rows alone for the
  // first and removes them for the second.
  if (!list || !list->ptr_array) return std::nullopt;
  std::vector<std::string> addresses;
  const qz_array_t* array = list->ptr_array;
  // Null elements are skipped, so a list holding nothing but nulls comes back empty, not absent.
  for (uint32_t i = 0; i < array->element_count; ++i)
    if (const char* address = array->elements[i].ptr_char) addresses.emplace_back(address);
  return addresses;
}

std::string nameSelection(const char* name) {
  return quelt_rmf::formatSelection("Name==%s", quelt_rmf::quoteSelectionString(name).c_str());
}

}  // namespace

// ---- Class control point ------------------------------------------------------

MNNetworkInterfaceRccp::MNNetworkInterfaceRccp(const char* class_name, int object_type,
                                               TESKRMRmcp* rmcp)
    : ClassPatternRccp(class_name, object_type, rmcp, kClassConfig,
                       patternClassDefinition(persResAttrs, kIfaceAttributeCount, dynResAttrs, 2)) {
  traceInfoPoint(kTraceClassEntry);
  try {
    // Opens the tables before any row can be read, then makes an object for each stored row that
    // has a handle.
    TableOptions options;
    options.resource_table_option = 2;
    openTables(options);
    ScopedRows rows(resourceTable());
    for (uint32_t row = 0; row < rows.count(); ++row) {
      ColumnValues stored({kHandleColumn, "Variety"});
      stored.readResultRow(resourceTable(), rows, row);
      if (const qz_resource_handle_t* handle = stored.value(0).ptr_rsrc_handle)
        new MNNetworkInterfaceRcp(handle, this, stored.value(1).val_uint32);
    }
  } catch (...) {
    // The tables close, and the resources made so far go, with the base.
    traceInfoPoint(kTraceClassExit);
    // A constructor that throws gets no destructor call, so the exit trace is written in the
    // handler before the exception goes on.
    throw;
  }
  traceInfoPoint(kTraceClassExit);
}

MNNetworkInterfaceRccp::~MNNetworkInterfaceRccp() {
  traceInfoPoint(kTraceDestructorEntry);
  closeTables();
  traceInfoPoint(kTraceDestructorExit);
}

// Shared by both ways of creating an interface. It validates the attributes first, touching
// nothing, then makes the handle, the object and the row in that order, and reports last. On
// failure it returns an empty value with *err set, which the caller must free; on success *err is
// null and the returned value owns a copy of the handle.
quelt_cu::OwnedValue MNNetworkInterfaceRccp::createResource(const qz_structured_data_t* options,
                                                            const rm_attribute_value_t* values,
                                                            uint32_t count, cu_error_t** err) {
  static constexpr const char* kOperation = "defineResource";
  (void)options;
  *err = nullptr;
  auto lock = lockRccp();
  uint32_t seen = 0;
  qz_resource_handle_t handle{};
  qz_value_t handle_value;
  // The row gets the address of the local handle, still zero at this point; makeResourceHandles
  // must fill it before addRow reads the row.
  handle_value.ptr_rsrc_handle = &handle;
  ColumnWrite row;
  row.add(kHandleColumn, QZ_RSRC_HANDLE_PTR, handle_value);
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t id = values[i].rm_attribute_id;
    // The range check has to come first, because the later checks shift by the id and index
    // persResAttrs with it.
    if (id < 0 || id >= kIfaceAttributeCount) {
      *err = pkg_common_error(kCommonUnknownAttribute, kOperation, nullptr);
    } else if (seen & (1u << id)) {
      *err = pkg_error(kErrDuplicateAttribute, kMsgDuplicateAttribute, kOperation, nullptr,
                       persResAttrs[id].name);
    } else if (values[i].rm_data_type != persResAttrs[id].dataType) {
      *err = pkg_common_error(kCommonWrongDataType, kOperation, nullptr);
    } else if (MNNetworkInterfaceInvAttrList & (1u << id)) {
      *err =
          pkg_error(kErrNotAtDefine, kMsgNotAtDefine, kOperation, nullptr, persResAttrs[id].name);
    }
    if (*err) return {};
    // Reached by accepted attributes only, so a set bit means that the value is already in the
    // row. Name (id 2) sets 0x04 and IPAddress (id 4) sets 0x10.
    seen |= 1u << id;
    row.add(persResAttrs[id].name, persResAttrs[id].dataType, values[i].rm_value);
  }
  for (int32_t id = 0; id < kIfaceAttributeCount; ++id) {
    // If Name alone was given, seen is 0x04; bit 4 of 0x14 is then unmet and the error names
    // IPAddress.
    if ((MNNetworkInterfaceReqdAttrList & (1u << id)) && !(seen & (1u << id))) {
      *err = pkg_error(kErrRequiredAtDefine, kMsgRequiredAtDefine, kOperation, nullptr,
                       persResAttrs[id].name);
      return {};
    }
  }

  // Declared outside the try block so that the handler can tell how far the work got and undo just
  // that.
  MNNetworkInterfaceRcp* rcp = nullptr;
  bool row_added = false;
  try {
    makeResourceHandles(0, 1, 1, &handle);
    // Owns the array that goes into the row below, so it must stay in scope until addRow has run.
    quelt_cu::OwnedValue node_ids = quelt_cu::OwnedValue::ofUint64Array({getRmcp()->getNodeId()});
    qz_value_t variety;
    // Clears the wide member first, so no indeterminate bytes remain beside the 32-bit value set
    // next.
    variety.val_uint64 = 0;
    variety.val_uint32 = 1;
    if (!(seen & (1u << kIfaceVariety))) row.add("Variety", QZ_UINT32, variety);
    // A caller may name the nodes itself; otherwise the interface belongs to the local node.
    if (!(seen & (1u << kIfaceNodeIDs))) row.add("NodeIDs", QZ_UINT64_ARRAY, node_ids.value());
    try {
      // The object comes before the row, so a failing addRow leaves just the object to delete.
      rcp = new MNNetworkInterfaceRcp(&handle, this, 1);
    } catch (const std::bad_alloc&) {
      throw quelt_rmf::RMOperError("MNNetworkInterfaceRccp::DefineResource", __LINE__, __FILE__,
                                   "new MNNetworkInterfaceRcp", 0);
    }
    resourceTable()->addRow(row.names.data(), row.values.data(), row.types.data(), row.count());
    row_added = true;
    // Copying before reporting means that running out of memory here can still be undone without
    // observers having heard of the resource.
    quelt_cu::OwnedValue copy = quelt_cu::OwnedValue::ofHandle(handle);
    if (!copy.value().ptr_rsrc_handle) throw quelt_base::CNoMemory();
    reportResourceDefined(handle);
    return copy;
  } catch (const std::exception& e) {
    // A row that was added goes again with its resource, so no orphan row
    // comes back at the next start.
    if (row_added) {
      // A failure while deleting the row must not replace the original error, which is the one the
      // caller gets.
      try {
        const quelt_rmf::RMBinding binding = handleBinding(handle);
        resourceTable()->deleteRows("ResourceHandle == $RH", &binding, 1);
      } catch (const std::exception& cleanup) {
        quelt_cu::ErrorPtr ignored = mappedError(cleanup, logName(kOperation));
      }
    }
    if (rcp) rcp->deleteRcp();
    *err = mappedError(e, logName(kOperation)).release();
    return {};
  }
}

// Answers a client's define request. Both the handle copy and the error are held by local owners,
// so they outlive the response call and are freed on return.
void MNNetworkInterfaceRccp::defineResource(quelt_rmf2v::RMDefineResourceResponse* response,
                                            const qz_structured_data_t* options,
                                            const rm_attribute_value_t* values, uint32_t count) {
  cu_error_t* raw = nullptr;
  quelt_cu::OwnedValue handle = createResource(options, values, count, &raw);
  quelt_cu::ErrorPtr err(raw);
  response->defineResourceResponse(handle.value().ptr_rsrc_handle, err.get());
}

// Creates an interface from within the daemon with name, id and address; Variety and NodeIDs take
// the defaults filled in above. Nothing is returned, so a caller can't tell from this call whether
// it succeeded.
void MNNetworkInterfaceRccp::createResource(const char* name, uint64_t universal_id,
                                            const char* address) {
  rm_attribute_value_t values[3] = {{kIfaceName, QZ_CHAR_PTR, {}},
                                    {kIfaceUniversalId, QZ_UINT64, {}},
                                    {kIfaceIPAddress, QZ_CHAR_PTR, {}}};
  values[0].rm_value.ptr_char = const_cast<char*>(name);
  values[1].rm_value.val_uint64 = universal_id;
  values[2].rm_value.ptr_char = const_cast<char*>(address);
  cu_error_t* raw = nullptr;
  quelt_cu::OwnedValue handle = createResource(nullptr, values, 3, &raw);
  quelt_cu::ErrorPtr err(raw);  // already traced and logged when it was built
}

// Both callers hold the class lock. Returns false for a handle without an object, leaving the
// table untouched.
bool MNNetworkInterfaceRccp::removeRow(const qz_resource_handle_t& handle) {
  quelt_rmf2v::RMRcp* rcp = findRcpByHandle(handle);
  if (!rcp) return false;
  const quelt_rmf::RMBinding binding = handleBinding(handle);
  // The row goes first: if this throws, the object is still there and matches its row.
  resourceTable()->deleteRows("ResourceHandle == $RH", &binding, 1);
  rcp->deleteRcp();
  return true;
}

// Removes the resources whose rows match the selection; a null selection removes nothing. An
// exception ends the loop, but resources already removed stay removed.
void MNNetworkInterfaceRccp::removeResource(const char* selection) {
  if (!selection) return;
  auto lock = lockRccp();
  bool removed = false;
  try {
    // The handles are collected before the first deletion, so the loop doesn't walk a result whose
    // rows it is deleting.
    const std::vector<qz_resource_handle_t> handles = resourceHandles(selection);
    for (const qz_resource_handle_t& handle : handles) {
      if (!removeRow(handle)) continue;
      removed = true;
      notifyResourcesUndefined(&handle, 1);
    }
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr ignored = mappedError(e, logName("removeResource"));
  }
  // Placed after the handler so that a removal cut short by an exception still raises the class
  // event, once for the whole call.
  if (removed) reportClassEvent(kResourceUndefinedId);
}

void MNNetworkInterfaceRccp::undefineResources(quelt_rmf2v::RMUndefineResourcesResponse* response,
                                               const qz_structured_data_t* options,
                                               const qz_resource_handle_t* handles,
                                               uint32_t count) {
  (void)options;
  auto lock = lockRccp();
  std::vector<qz_resource_handle_t> removed;
  for (uint32_t i = 0; i < count; ++i) {
    // The try block sits inside the loop, so one failing handle gets its own error response and
    // the rest are still processed. For a known and an unknown handle, the first is answered
    // without error, the second with kCommonUnknownHandle, and removed ends with one entry.
    try {
      if (removeRow(handles[i])) {
        response->undefineResourcesResponse(&handles[i], nullptr);
        removed.push_back(handles[i]);
      } else {
        response->undefineResourcesResponse(
            &handles[i], commonError(kCommonUnknownHandle, "undefineResource").get());
      }
    } catch (const std::exception& e) {
      response->undefineResourcesResponse(&handles[i],
                                          mappedError(e, logName("undefineResources")).get());
    }
  }
  response->responseComplete();
  // Observers are told after the client's response is complete, and just about the handles that
  // really went.
  if (!removed.empty()) {
    reportClassEvent(kResourceUndefinedId);
    notifyResourcesUndefined(removed.data(), static_cast<uint32_t>(removed.size()));
  }
}

// Several nodes can share an address, so the status goes to each matching row's object. A null
// address is ignored.
void MNNetworkInterfaceRccp::setHeartbeat(const char* address, int status) {
  if (!address) return;
  try {
    const std::string selection = quelt_rmf::formatSelection(
        "IPAddress==%s", quelt_rmf::quoteSelectionString(address).c_str());
    for (const qz_resource_handle_t& handle : resourceHandles(selection.c_str())) {
      ScopedReservation reserved(findAndReserveRcp(handle));
      // The class lock isn't taken here, so a resource may vanish between the query and the
      // reservation; the pointer is then null and the handle is skipped.
      if (auto* rcp = static_cast<MNNetworkInterfaceRcp*>(reserved.get()))
        rcp->setHeartbeat(static_cast<uint32_t>(status));
    }
  } catch (const std::exception&) {
    // A status that cannot be stored now is sent again with the next message.
  }
}

void MNNetworkInterfaceRccp::unsetStatus() {
  teskrminfo_trace("MNNetworkInterfaceRccp::unsetStatus Entered");
  try {
    // Addresses are copied out in an inner scope so that the row result is released before
    // setHeartbeat queries the same table. An address stored twice is harmless: the second pass
    // finds the status already unknown and reports nothing.
    std::vector<std::string> addresses;
    {
      ScopedRows rows(resourceTable());
      for (uint32_t row = 0; row < rows.count(); ++row) {
        ColumnValues address({"IPAddress"});
        address.readResultRow(resourceTable(), rows, row);
        if (address.value(0).ptr_char) addresses.emplace_back(address.value(0).ptr_char);
      }
    }
    for (const std::string& address : addresses)
      setHeartbeat(address.c_str(), static_cast<int>(kIfaceStatusUnknown));
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err = mappedError(e, "unsetStatus");
  }
  teskrminfo_trace("MNNetworkInterfaceRccp::unsetStatus Leaving");
}

void MNNetworkInterfaceRccp::createAndRequestStatus(const char* name, uint64_t universal_id,
                                                    const char* address) {
  createResource(name, universal_id, address);
  // Asks for current status, since a new object has not been told any yet. The request carries no
  // address and is sent even if the creation failed.
  getRmcp()->sendNoxelMessage(IpStatusRequest, 0, nullptr, 0);
}

// Brings a node's rows in line with its changed definition. The cases are tried in order: a new
// name or a new nonzero id rebuilds the node's rows; otherwise the address lists are compared and
// just the differences applied. A null old name does nothing.
void MNNetworkInterfaceRccp::updateResources(const char* old_name, const char* new_name,
                                             uint64_t old_id, uint64_t new_id,
                                             const qz_value_t* old_addresses,
                                             const qz_value_t* new_addresses) {
  if (!old_name) return;
  // Held across the removals and creations so they appear as one step to other users of this lock.
  // removeResource and createResource take it again on this thread, so it has to allow re-entry.
  auto lock = lockRccp();
  const uint64_t univ_id = new_id != old_id ? new_id : old_id;
  teskrminfo_trace("univId = %lld\n", static_cast<long long>(univ_id));
  const std::optional<std::vector<std::string>> old_list = addressList(old_addresses);
  const std::optional<std::vector<std::string>> new_list = addressList(new_addresses);
  const std::string old_name_quoted = quelt_rmf::quoteSelectionString(old_name);
  auto createFor = [&](const char* name, const std::optional<std::vector<std::string>>& list) {
    if (!list) return;
    for (const std::string& address : *list) createAndRequestStatus(name, univ_id, address.c_str());
  };

  if (new_name && std::string(new_name) != old_name) {
    teskrminfo_trace("origHostname %s and newHostname %s", old_name, new_name);
    removeResource(nameSelection(old_name).c_str());
    // An empty new list still counts as given, so a rename with one leaves the node without rows;
    // the old addresses are used only when no new list came.
    createFor(new_name, new_list ? new_list : old_list);
    return;
  }
  if (new_id != 0 && new_id != old_id) {
    // Every row of this node, whatever id it carries: a change to 0 left the
    // rows under the id before it, so X -> 0 -> Y finds them under X. Only
    // this node's rows, by its name: another node may carry the same id.
    removeResource(nameSelection(old_name).c_str());
    createFor(old_name, new_list ? new_list : old_list);
    return;
  }
  // No new list means the addresses did not change. An id that changed to 0 also gets this far,
  // and its rows stay as they are.
  if (!new_list) return;
  if (new_list->empty()) {
    removeResource(nameSelection(old_name).c_str());
    return;
  }
  if (!old_list || old_list->empty()) {
    createFor(old_name, new_list);
    return;
  }
  // With old addresses A and B and new ones B and C, B is kept with its row and status, A's row is
  // removed, and C is created.
  std::vector<std::string> kept;
  for (const std::string& address : *old_list) {
    if (std::find(new_list->begin(), new_list->end(), address) != new_list->end()) {
      kept.push_back(address);
      continue;
    }
    // Only this node's row of that address; another node may share it.
    removeResource(quelt_rmf::formatSelection("IPAddress==%s && Name==%s",
                                              quelt_rmf::quoteSelectionString(address).c_str(),
                                              old_name_quoted.c_str())
                       .c_str());
  }
  for (const std::string& address : *new_list)
    if (std::find(kept.begin(), kept.end(), address) == kept.end())
      createAndRequestStatus(old_name, univ_id, address.c_str());
}

// ---- Resource control point ---------------------------------------------------

MNNetworkInterfaceRcp::MNNetworkInterfaceRcp(const qz_resource_handle_t* handle,
                                             MNNetworkInterfaceRccp* rccp, uint32_t variety)
    : ResourcePatternRcp(handle, rccp, variety, kResourceConfig) {
  traceInfoPoint(kTraceResourceEntry);
  traceInfoPoint(kTraceResourceExit);
}

MNNetworkInterfaceRcp::~MNNetworkInterfaceRcp() {
  traceInfoPoint(kTraceDestructorEntry);
  traceInfoPoint(kTraceDestructorExit);
}

void MNNetworkInterfaceRcp::setHeartbeat(uint32_t status) {
  // The resource lock makes the compare and the store one step against
  // unsetStatus and client requests on other threads.
  auto lock = lockRcp();
  // A repeated status ends here, so observers hear of changes and not of every heartbeat.
  if (status_.load() == status) return;
  status_.store(status);
  // The store comes before the report, so that reading Status in response to it yields the new
  // value.
  reportDynamicChange(kIfaceStatus);
}

// Status is answered from the object's memory; other dynamic attributes are left to the base
// class.
quelt_cu::OwnedValue MNNetworkInterfaceRcp::dynamicAttributeValue(int32_t id) {
  if (id == kIfaceStatus) return quelt_cu::OwnedValue::ofUint32(status_.load());
  return ResourcePatternRcp::dynamicAttributeValue(id);
}

// Returns a new control point for the caller to own; an exception from opening or reading the
// tables passes through.
quelt_rmf2v::RMRccp* initMNNetworkInterface(const char* class_name, int object_type,
                                            TESKRMRmcp* rmcp) {
  return new MNNetworkInterfaceRccp(class_name, object_type, rmcp);
}
