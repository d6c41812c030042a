// How managed nodes come into the class: a client's define, the define road
// that node admission shares, and the define-or-update of a manage request.
//
// A define checks every attribute in request order (the first failure
// wins), makes the handle only once every check passed, and then brings in
// the control point, the row with its Noxel entry, the count, the interface
// rows, the partition and ping lists and the node groups, in that order. A
// define that fails once its row stands takes the row and the Noxel entry
// out again, so no half-defined node remains.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "quelt/rmf/RMErrors.h"
#include "quelt/rmf/RMRmcp.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/MNNetworkInterface.h"
#include "tesk/teskrm/ManagedNode.h"
#include "tesk/teskrm/NodeGroupCallbacks.h"
#include "tesk/teskrm/NoxelMessages.h"

namespace {

constexpr const char* kCreate = "createResource";
// The mode a new row gets when the request does not name one.
constexpr const char* kPreManaged = "PreManaged";

// The set is a bit mask in two 32-bit words: id 37 is bit 5 of set[1]. The id must be within 0 to
// 63.
bool inSet(const uint32_t set[2], int32_t id) {
  return (set[id / 32] >> (id % 32)) & 1u;
}

// The values a define holds while its request is checked.
struct DefineRequest {
  uint64_t seen = 0;
  // This and the other pointers here borrow from the request's values, which must stay in place
  // until the follow-ups have run.
  const char* host_name = nullptr;
  // Zero also stands for an id that was not given; definedNodeFollowUps makes no interface rows
  // then.
  uint64_t universal_id = 0;
  const qz_array_t* addresses = nullptr;
  const char* model = nullptr;
  const char* serial = nullptr;
  const char* partition = nullptr;
  const char* mode = nullptr;
  bool has(int32_t id) const { return (seen >> id) & 1u; }
  // Where the text of HWModel, HWSerialNum, LParID or Mode is held.
  const char** heldText(int32_t id) {
    switch (id) {
      case kMNHWModel:
        return &model;
      case kMNHWSerialNum:
        return &serial;
      case kMNLParID:
        return &partition;
      // Any id other than the three above lands on mode, so the caller must pass only the four ids
      // named for this function.
      default:
        return &mode;
    }
  }
};

}  // namespace

// ---- The checks ---------------------------------------------------------------

namespace {

// The check of one attribute by its own rule, keeping what later steps use.
cu_error_t* checkDefineValue(ManagedNodeRccp& nodes, const rm_attribute_value_t& element,
                             DefineRequest& request) {
  const qz_value_t& value = element.rm_value;
  switch (element.rm_attribute_id) {
    case kMNHostname:
      if (cu_error_t* refused = nodes.checkNewHostname(value.ptr_char, kCreate)) return refused;
      request.host_name = value.ptr_char;
      return nullptr;
    case kMNUniversalId:
      request.universal_id = value.val_uint64;
      return nodes.checkNewUniversalId(value.val_uint64);
    case kMNAllowManageRequest:
      return ManagedNodeRccp::checkAllowManageRequest(value.val_uint32);
    case kMNConsoleSerialSpeed:
      return ManagedNodeRccp::checkConsoleSerialSpeed(value.val_uint32, kCreate);
    case kMNHWModel:
    case kMNHWSerialNum:
    case kMNLParID:
    case kMNMode:
      *request.heldText(element.rm_attribute_id) = value.ptr_char;
      return nullptr;
    case kMNConnectivityIPAddrs:
      request.addresses = value.ptr_array;
      return nullptr;
    default:
      return nullptr;
  }
}

// Every check of the request in order; the first failure, or nullptr. The
// passed attributes join row.
cu_error_t* checkDefine(ManagedNodeRccp& nodes, const rm_attribute_value_t* values, uint32_t count,
                        DefineRequest& request, ColumnWrite& row) {
  // The order of the tests matters. The id range comes before the index into persResAttrs, and the
  // data type before checkDefineValue, which reads the union member that the type implies. An
  // attribute given twice is refused as a duplicate before its second value is looked at.
  for (uint32_t i = 0; i < count; ++i) {
    const rm_attribute_value_t& element = values[i];
    const int32_t id = element.rm_attribute_id;
    if (id < 0 || id >= kMNAttributeCount)
      return pkg_common_error(kCommonUnknownAttribute, kCreate, nullptr);
    const quelt_rmf::RMPersAttrDefs& def = persResAttrs[id];
    if (request.has(id))
      return pkg_error(kErrDuplicateAttribute, kMsgDuplicateAttribute, kCreate, nullptr, def.name);
    if (element.rm_data_type != def.dataType)
      return pkg_common_error(kCommonWrongDataType, kCreate, nullptr);
    if (inSet(ManagedNodeInvAttrList, id))
      return pkg_error(kErrNotAtDefine, kMsgNotAtDefine, kCreate, nullptr, def.name);
    if (cu_error_t* refused = checkDefineValue(nodes, element, request)) return refused;
    // Set once the attribute has passed, and read again by the duplicate test, the required test
    // and the defaults in createResource.
    request.seen |= uint64_t{1} << id;
    row.add(def.name, def.dataType, element.rm_value);
  }
  // Runs after the given attributes have all passed, so a bad value is reported before a missing
  // one. With several missing, the lowest id is named.
  for (int32_t id = 0; id < kMNAttributeCount; ++id)
    if (inSet(ManagedNodeReqdAttrList, id) && !request.has(id))
      return pkg_error(kErrRequiredAtDefine, kMsgRequiredAtDefine, kCreate, nullptr,
                       persResAttrs[id].name);
  return nullptr;
}

}  // namespace

// ---- Define -------------------------------------------------------------------

void ManagedNodeRccp::defineResource(quelt_rmf2v::RMDefineResourceResponse* response,
                                     const qz_structured_data_t* options,
                                     const rm_attribute_value_t* values, uint32_t count) {
  auto lock = lockRccp();
  cu_error_t* raw = nullptr;
  qz_resource_handle_t* handle = createResource(options, values, count, &raw);
  quelt_cu::ErrorPtr err(raw);
  response->defineResourceResponse(handle, err.get());
  // The handle is the caller's copy from createResource and is no longer needed once the response
  // has been given; on failure it is null, which free accepts.
  std::free(handle);
}

qz_resource_handle_t* ManagedNodeRccp::createResource(const qz_structured_data_t* options,
                                                      const rm_attribute_value_t* values,
                                                      uint32_t count, cu_error_t** err) {
  (void)options;
  *err = nullptr;
  DefineRequest request;
  qz_resource_handle_t handle{};
  qz_value_t handle_value{};
  // The row refers to handle by address. It is still zero during the checks, and
  // makeResourceHandles fills it in place later, so the column then shows the real handle without
  // being added again.
  handle_value.ptr_rsrc_handle = &handle;
  ColumnWrite row;
  row.add("ResourceHandle", QZ_RSRC_HANDLE_PTR, handle_value);
  try {
    if ((*err = checkDefine(*this, values, count, request, row))) return nullptr;
  } catch (const std::exception& e) {
    *err = mappedError(e, logName(kCreate)).release();
    return nullptr;
  }

  // These two tell the catch below how far the define got: no control point yet, a control point
  // only, or a row that has to be taken out again.
  ManagedNodeRcp* rcp = nullptr;
  bool row_added = false;
  try {
    makeResourceHandles(0, 1, 1, &handle);
    qz_value_t variety{};
    variety.val_uint32 = DefResVariety;
    row.add("Variety", QZ_UINT32, variety);
    // Without NodeIDs in the request, the row lists the local node alone. The array has to live
    // until addResourceData has used it, so it is declared outside the condition.
    quelt_cu::OwnedValue node_ids = quelt_cu::OwnedValue::ofUint64Array({localNodeId()});
    if (!request.has(kMNNodeIDs)) row.add("NodeIDs", QZ_UINT64_ARRAY, node_ids.value());
    // Name is filled from Hostname, as a rename in ManagedNodeRcp::acceptElement also does.
    qz_value_t name{};
    name.ptr_char = const_cast<char*>(request.host_name);
    row.add("Name", QZ_CHAR_PTR, name);
    qz_value_t mode{};
    mode.ptr_char = const_cast<char*>(kPreManaged);
    if (!request.has(kMNMode)) row.add("Mode", QZ_CHAR_PTR, mode);
    // The copy handed back is made before the row, so that nothing can fail
    // once the node is complete.
    auto* copy = static_cast<qz_resource_handle_t*>(std::malloc(sizeof(qz_resource_handle_t)));
    if (!copy)
      throw quelt_rmf::RMOperError(logName(kCreate).c_str(), __LINE__, __FILE__, "malloc", 0);
    *copy = handle;
    // Frees the copy on each path that leaves early; only the release at the end hands it to the
    // caller, who must call free on it.
    std::unique_ptr<qz_resource_handle_t, decltype(&std::free)> result(copy, &std::free);
    try {
      rcp = new ManagedNodeRcp(&handle, this, DefResVariety);
    } catch (const std::bad_alloc&) {
      // Turned into the framework's error type, so that the outer catch reports it with the
      // operation and the place.
      throw quelt_rmf::RMOperError(logName(kCreate).c_str(), __LINE__, __FILE__,
                                   "new ManagedNodeRcp", 0);
    }
    // A failure here has put its error into err and added no row, so it is enough to drop the
    // control point; the count has not been raised yet.
    if (addResourceData(request.host_name, row.names.data(), row.values.data(), row.types.data(),
                        row.count(), err) != 0) {
      rcp->deleteRcp();
      return nullptr;
    }
    // From here on an exception must go through undoDefine, as the row now stands.
    row_added = true;
    ++numNodesInDomain;
    std::string partition_key;
    // The key needs all three parts. Partition "2", model "M1" and serial "S1" give "2*M1*S1";
    // with one missing, null is passed and the partition list is left alone.
    const bool has_partition = request.partition && request.model && request.serial;
    if (has_partition)
      partition_key = std::string(request.partition) + "*" + request.model + "*" + request.serial;
    definedNodeFollowUps(rcp, request.host_name, request.universal_id, request.addresses,
                         has_partition ? partition_key.c_str() : nullptr, request.mode);
    reportResourceDefined(handle);
    return result.release();
  } catch (const std::exception& e) {
    if (row_added) {
      --numNodesInDomain;
      undoDefine(rcp, handle, request.host_name);
    } else if (rcp) {
      rcp->deleteRcp();
    }
    // An error already held is released before the pointer is overwritten, or it would leak.
    if (*err) cu_rel_error_1(*err);
    *err = mappedError(e, logName(kCreate)).release();
    return nullptr;
  }
}

// Takes back what createResource did after the row was added. The Noxel entry and the row go
// first, then the list entries, and the control point last, with the table sync held off
// meanwhile.
void ManagedNodeRccp::undoDefine(ManagedNodeRcp* rcp, const qz_resource_handle_t& handle,
                                 const char* host_name) {
  cancelTableSync();
  try {
    // A Noxel entry that cannot be removed is only traced, so that the row is still deleted.
    if (removeNodeNoxelD(host_name) != 0)
      teskrminfo_trace("createResource: the Noxel entry of %s could not be taken out again",
                       host_name ? host_name : "");
    const quelt_rmf::RMBinding binding = handleBinding(handle);
    resourceTable()->deleteRows("ResourceHandle == $RH", &binding, 1);
  } catch (const std::exception& e) {
    // The error is mapped and then dropped: createResource reports the failure that led here, not
    // one from the undo. Being caught, it also does not stop the steps below.
    quelt_cu::ErrorPtr err = mappedError(e, logName(kCreate));
  }
  if (host_name) {
    // The define may have failed before the host entered these lists; the removal is asked for
    // either way.
    fping_.removeHost(host_name);
    if (on_console_) partition_status_.removeHost(host_name);
  }
  if (rcp) rcp->deleteRcp();
  scheduleTableSync();
}

void ManagedNodeRccp::definedNodeFollowUps(ManagedNodeRcp* rcp, const char* host_name,
                                           uint64_t universal_id, const qz_array_t* addresses,
                                           const char* partition_key, const char* mode) {
  // Failures here do not fail the define: each list and class keeps its
  // own record of what went wrong.
  if (host_name && universal_id != 0 && addresses) {
    MNNetworkInterfaceRccp* interfaces = networkInterfaces();
    for (uint32_t i = 0; i < addresses->element_count; ++i) {
      const char* address = addresses->elements[i].ptr_char;
      teskrminfo_trace("Hostname %s, IP Address %s", host_name, address ? address : "");
      if (interfaces && address) interfaces->createResource(host_name, universal_id, address);
      // Sent once per element, so three addresses send three requests, also when an element is
      // null or the interface class was not found.
      getRmcp()->sendNoxelMessage(IpStatusRequest, 0, nullptr, 0);
    }
  }
  if (on_console_ && partition_key) {
    partition_status_.addHost(host_name, partition_key);
    rcp->reportDynamicChange(kMNDynPowerStatus);
  }
  // This is the mode from the request. It is null when the row got the default PreManaged.
  if (isModeMinManaged(mode)) fping_.addHost(host_name);
  if (NodeGroupCallbacks* groups = nodeGroups()) groups->nodeAddCB();
}

// Null when no class of that name is found or it is not of this type, so callers test the result
// before using it.
NodeGroupCallbacks* ManagedNodeRccp::nodeGroups() {
  return dynamic_cast<NodeGroupCallbacks*>(getRmcp()->findRccpByName("Vorda.NodeGroup"));
}

// Like nodeGroups, this can return null and has to be tested.
MNNetworkInterfaceRccp* ManagedNodeRccp::networkInterfaces() {
  return dynamic_cast<MNNetworkInterfaceRccp*>(
      getRmcp()->findRccpByName("Vorda.MNNetworkInterface"));
}

// ---- Define or update -----------------------------------------------------------

namespace {

// The last value of a string attribute in the list, or nullptr.
const char* lastString(const rm_attribute_value_t* values, uint32_t count, int32_t id) {
  // Entries of another data type are passed over. With HWModel given as "A" and then "B", the
  // result is "B"; it points into the list and is not a copy.
  const char* found = nullptr;
  for (uint32_t i = 0; i < count; ++i)
    if (values[i].rm_attribute_id == id && values[i].rm_data_type == QZ_CHAR_PTR)
      found = values[i].rm_value.ptr_char;
  return found;
}

// A copy of a text that may be absent.
class OptionalText {
 public:
  // Keeps an absent text apart from an empty one: get returns null for the first and "" for the
  // second. The pointer is good as long as this object lives.
  explicit OptionalText(const char* text) : present_(text != nullptr), text_(text ? text : "") {}
  const char* get() const { return present_ ? text_.c_str() : nullptr; }

 private:
  bool present_;
  std::string text_;
};

}  // namespace

// Updates the node that matches the host name and id, or defines a new one if none does. On a
// console it also settles the case where name and id match two different nodes. Returns the local
// node's id, not the managed node's, or 0 with err set.
uint64_t ManagedNodeRccp::createOrUpdateResourceRetNodeId(const char* host_name,
                                                          uint64_t universal_id,
                                                          const rm_attribute_value_t* values,
                                                          uint32_t count, cu_error_t** err) {
  *err = nullptr;
  auto lock = lockRccp();
  const uint64_t node_id = localNodeId();
  // Copies: the removals below may free what the values point into.
  const OptionalText model(lastString(values, count, kMNHWModel));
  const OptionalText serial(lastString(values, count, kMNHWSerialNum));
  const OptionalText partition(lastString(values, count, kMNLParID));
  const char* model_text = model.get();
  const char* serial_text = serial.get();
  const char* partition_text = partition.get();
  // Comes before hostExists, so the lookup works on the nodes that are left after the cleanup.
  if (on_console_) cleanupSMPorLPAR(model_text, serial_text, partition_text);

  ManagedNodeRcp* found = hostExists(host_name, universal_id, err);
  if (*err) {
    // Only the two-node match on a console is settled here; for any other error the caller gets
    // err as hostExists set it.
    if (!on_console_ || cu_error_id(*err) != kErrTwoNodesMatch) return 0;
    teskrminfo_trace("ManagedNodeRccp::createOrUpdateResourceRetNodeId hostExists error id 0x%x",
                     static_cast<unsigned>(cu_error_id(*err)));
    cu_rel_error_1(*err);
    *err = nullptr;
    // The node matching by id is reserved before the other one is removed, because it is the one
    // that stays and takes the new values.
    ScopedReservation by_id(getRcpByUniversalId(universal_id));
    ManagedNodeRcp* by_name = getRcpByHostname(host_name);
    teskrminfo_trace(
        "ManagedNodeRccp::createOrUpdateResourceRetNodeId hostExists returned EMSG033, removing "
        "the node with HostName match");
    if (by_name) {
      // The handle is copied first, since by_name must not be used once its reservation is given
      // back, and removeResource needs the handle after that.
      const qz_resource_handle_t handle = *by_name->getResourceHandle();
      by_name->unreserve();
      removeResource(handle, 0);
    }
    if (by_id.get())
      static_cast<ManagedNodeRcp*>(by_id.get())->updateAttributeValues(values, count, err);
  } else if (found) {
    // Takes over the reservation that comes with found and gives it back at the end of the branch.
    ScopedReservation node(found);
    found->updateAttributeValues(values, count, err);
  } else {
    if (on_console_)
      removeDupLPARId(host_name, universal_id, model_text, serial_text, partition_text);
    // Nobody needs the returned handle copy here, so it is freed at once; success or failure is
    // read from err.
    std::free(createResource(nullptr, values, count, err));
  }
  return *err ? 0 : node_id;
}
