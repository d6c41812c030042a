// Construction and destruction of the node-group class, and the define and
// undefine requests.
//
// A define or undefine that fails after its row was written takes the row
// (and the Noxel entry) back and answers once; what fails after the answer
// is only logged.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "quelt/base/exceptions.h"
#include "quelt/rmf/RMErrors.h"
#include "quelt/rmf/RMRmcp.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/NodeGroup.h"
#include "tesk/teskrm/TESKRMRmcp.h"

namespace {

// Keeps the stored node-group rows, the objects built from them and the Noxel table in step.
// Construction opens the table, makes an object for each row that has a handle, refreshes the
// expanded member lists and then pushes the whole table. A define checks its input first, then
// builds object, row, expanded list and Noxel entry in that order. An undefine refuses nested
// groups, deletes the row, answers, and then drops the entry and the object. Both requests hold
// the class lock while they change rows; schedule_mutex_ separately guards the scheduler and its
// pending resend.
constexpr uint32_t kTraceGet = 121;
constexpr uint32_t kTraceSet = 122;
constexpr ClassPatternConfig kClassConfig = {"NodeGroupRccp", "NodeGroup", kTraceGet, kTraceSet};

constexpr int kErrNameExists = 0x103;
constexpr int kMsgNameExists = 13;
constexpr int kErrValidateValue = 0x104;
constexpr int kMsgValidateValue = 14;
constexpr int kErrMember = 0x105;
constexpr int kMsgDuplicateMembers = 15;
constexpr int kErrSelectStr = 0x106;
constexpr int kMsgSelectStr = 16;
constexpr int kErrCombination = 0x18000;
constexpr int kMsgBothGiven = 17;
constexpr int kMsgSelectNeedsValidate = 53;
constexpr int kErrNotAtDefine = 0x10006;
constexpr int kMsgNotAtDefine = 1;
constexpr int kErrRequired = 0x18006;
constexpr int kMsgRequired = 5;
constexpr int kErrNestedGroup = 0x108;
constexpr int kMsgNestedGroup = 19;
constexpr size_t kMinUndefineBatch = 16;

// $RH is filled by the single binding that handleBinding makes, so each deleteRows call with this
// selection passes a count of 1.
constexpr const char* kByHandle = "ResourceHandle == $RH";

// The order must follow the kNG attribute ids: undefineResources reads these columns into saved
// and then picks the name with saved.value(kNGName).
const char* const kAllColumns[kNGAttributeCount] = {"ResourceHandle", "Variety",    "Name",
                                                    "ValidateNodes",  "MemberList", "SelectStr",
                                                    "ExpMemberList",  "NodeIDs"};

// A missing value, a null array and an array of no elements all count as not given, so an empty
// MemberList beside a SelectStr does not trip the check against giving both.
bool nonEmptyArray(const qz_value_t* value) {
  return value && value->ptr_array && value->ptr_array->element_count > 0;
}

bool nonEmptyString(const qz_value_t* value) {
  return value && value->ptr_char && *value->ptr_char;
}

}  // namespace

NodeGroupRccp::NodeGroupRccp(const char* class_name, int object_type, TESKRMRmcp* rmcp)
    : ClassPatternRccp(class_name, object_type, rmcp, kClassConfig, nodeGroupClassDefinition()) {
  // Thrown before any table is open, so there is nothing to close on this path.
  if (!tree())
    throw quelt_rmf::RMOperError("NodeGroupRccp::NodeGroupRccp", __LINE__, __FILE__,
                                 "the connection object has no registry tree", 0);
  // An empty selection means that rows are not filtered by node; keepsRow relies on this.
  row_selection_ = nodeRowSelection();
  try {
    openTables({true, 1, true});
    loadResources();
    {
      // The scheduler must exist before the first push, since scheduleNoxelResend does nothing
      // without one and a failed push would then not be repeated.
      std::lock_guard<std::mutex> hold(schedule_mutex_);
      scheduler_ = std::make_unique<quelt_rmf2v::RMSchedule>();
    }
    // The push sends ExpMemberList as stored, so the lists are brought up to date first.
    updateExpMemListAll(0, 0, nullptr);
    if (sendAllNodeGroupsNoxelD() != 0) scheduleNoxelResend();
  } catch (...) {
    {
      std::lock_guard<std::mutex> hold(schedule_mutex_);
      scheduler_.reset();
    }
    closeTables();
    throw;
  }
}

NodeGroupRccp::~NodeGroupRccp() {
  // The scheduler goes first, so that no scheduled operation runs while the
  // table closes.
  {
    std::unique_ptr<quelt_rmf2v::RMSchedule> ending;
    {
      std::lock_guard<std::mutex> hold(schedule_mutex_);
      // The move leaves scheduler_ null, so an operation still running that calls
      // scheduleNoxelResend returns without adding another.
      ending = std::move(scheduler_);
    }
    // Destroyed with schedule_mutex_ released, because resendNoxelTable takes that mutex itself;
    // holding it here could leave the two waiting for each other.
    ending.reset();
  }
  if (quelt_rmf::RMCachedTable* table = resourceTable()) {
    // An exception leaving a destructor ends the process, so a failed sync is turned into an error
    // here and the close still follows.
    try {
      table->sync();
    } catch (const std::exception& e) {
      quelt_cu::ErrorPtr err = mappedError(e, logName("~NodeGroupRccp"));
    }
  }
  closeTables();
}

void NodeGroupRccp::loadResources() {
  ScopedRows rows(resourceTable());
  for (uint32_t row = 0; row < rows.count(); ++row) {
    ColumnValues stored({"ResourceHandle", "Variety"});
    stored.readResultRow(resourceTable(), rows, row);
    // A row without a handle gets no object, as nothing could look it up. No pointer is kept here:
    // rcpOf finds the object by its handle later.
    if (const qz_resource_handle_t* handle = stored.value(0).ptr_rsrc_handle)
      new NodeGroupRcp(handle, this, stored.value(1).val_uint32);
  }
}

NodeGroupRcp* NodeGroupRccp::rcpOf(const qz_resource_handle_t& handle) {
  // Null when no object has the handle; callers must test for it, as undefineResources does.
  return static_cast<NodeGroupRcp*>(findRcpByHandle(handle));
}

void NodeGroupRccp::writeAndSync(const qz_resource_handle_t& handle, const ColumnWrite& write) {
  resourceTable()->writeRowByHandle(handle, write.names.data(), write.values.data(),
                                    write.types.data(), write.count());
  resourceTable()->sync();
}

// With a selection in force, a row belongs here only if its NodeIDs hold this node's id: for node
// 5, {3, 5} is kept, while {3}, an empty array and a null array are not.
bool NodeGroupRccp::keepsRow(const qz_value_t& node_ids) const {
  if (row_selection_.empty()) return true;
  const uint64_t own = getRmcp() ? getRmcp()->getNodeId() : 0;
  const qz_array_t* ids = node_ids.ptr_array;
  for (uint32_t i = 0; ids && i < ids->element_count; ++i)
    if (ids->elements[i].val_uint64 == own) return true;
  return false;
}

// ---- Define --------------------------------------------------------------------

int NodeGroupRccp::checkDefineAttribute(const rm_attribute_value_t& value, bool selection_valid,
                                        cu_error_t** err) {
  static constexpr const char* kOperation = "defineResource";
  const qz_value_t& v = value.rm_value;
  switch (value.rm_attribute_id) {
    case kNGName: {
      // The form of the name is checked before the lookup. From ngExist, 1 means the name is taken
      // and gets its own error here; any other non-zero answer also refuses the attribute, with
      // the error left to ngExist.
      if ((*err = groupNameError(v.ptr_char, kOperation))) return 0;
      const int exists = ngExist(v.ptr_char, err);
      if (exists == 1)
        *err = pkg_error(kErrNameExists, kMsgNameExists, kOperation, nullptr,
                         v.ptr_char ? v.ptr_char : "");
      return exists == 0 ? 1 : 0;
    }
    case kNGValidateNodes:
      // The value is unsigned, so this one comparison leaves just 0 and 1.
      if (v.val_uint32 > 1) {
        *err = pkg_error(kErrValidateValue, kMsgValidateValue, kOperation, nullptr);
        return 0;
      }
      return 1;
    case kNGMemberList:
      if (checkForDuplicateStrings(v.ptr_array)) {
        *err = pkg_error(kErrMember, kMsgDuplicateMembers, kOperation, nullptr);
        return 0;
      }
      return 1;
    case kNGSelectStr:
      // The verdict was reached earlier by checkSelections, before the class lock was taken; here
      // it is only turned into an error.
      if (!selection_valid) {
        *err = pkg_error(kErrSelectStr, kMsgSelectStr, kOperation, nullptr);
        return 0;
      }
      return 1;
    case kNGNodeIDs:
      // A row without this node's id would vanish from the class at the
      // next start.
      if (!keepsRow(v)) {
        *err = pkg_error(kErrNotAtDefine, kMsgNotAtDefine, kOperation, nullptr, "NodeIDs");
        return 0;
      }
      return 1;
    default:
      return 1;
  }
}

std::vector<bool> NodeGroupRccp::checkSelections(const rm_attribute_value_t* values,
                                                 uint32_t count) {
  // One verdict per input position, so that defineResource can use the same index for both. Values
  // other than selection strings stay true.
  std::vector<bool> valid(count, true);
  // The data type is tested here as well because defineResource checks types only later; reading
  // ptr_char from a value of another type would follow a bad pointer.
  for (uint32_t i = 0; i < count; ++i)
    if (values[i].rm_attribute_id == kNGSelectStr && values[i].rm_data_type == QZ_CHAR_PTR)
      valid[i] = validateSelectStr(values[i].rm_value.ptr_char) == 1;
  return valid;
}

void NodeGroupRccp::rollbackDefine(const qz_resource_handle_t& handle, const char* name,
                                   bool row_added, bool noxel_added) {
  // This runs inside the catch block of defineResource, so an exception must not get out, or the
  // request would go unanswered.
  try {
    // Undone in reverse order of the define: the table entry first, then the row.
    if (noxel_added) removeNodeGroupNoxelD(name);
    if (row_added) {
      const quelt_rmf::RMBinding binding = handleBinding(handle);
      resourceTable()->deleteRows(kByHandle, &binding, 1);
      resourceTable()->sync();
    }
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err = mappedError(e, logName("defineResource"));
  }
}

void NodeGroupRccp::defineResource(quelt_rmf2v::RMDefineResourceResponse* response,
                                   const qz_structured_data_t* options,
                                   const rm_attribute_value_t* values, uint32_t count) {
  static constexpr const char* kOperation = "defineResource";
  using node_group_tables::persResAttrs;
  (void)options;
  // Done before lockRccp, so that validating selection strings does not hold up other users of the
  // class.
  const std::vector<bool> selections_valid = checkSelections(values, count);
  auto lock = lockRccp();
  // One bit per attribute id: id 3 sets 0x8, and a second value with id 3 finds the bit set and is
  // a duplicate. This holds for at most 32 attributes.
  uint32_t seen = 0;
  // These pointers, like those in accepted, point into the caller's values and own nothing.
  const qz_value_t* given[kNGAttributeCount] = {};
  std::vector<const rm_attribute_value_t*> accepted;
  cu_error_t* raw = nullptr;
  for (uint32_t i = 0; i < count && !raw; ++i) {
    const int32_t id = values[i].rm_attribute_id;
    // Must come first: the id is used below as a shift count and as an index into persResAttrs,
    // and both need it in range.
    if (id < 0 || id >= kNGAttributeCount) {
      raw = pkg_common_error(kCommonUnknownAttribute, kOperation, nullptr);
    } else if (seen & (1u << id)) {
      raw = pkg_error(kErrDuplicateAttribute, kMsgDuplicateAttribute, kOperation, nullptr,
                      persResAttrs[id].name);
    } else if (values[i].rm_data_type != persResAttrs[id].dataType) {
      raw = pkg_common_error(kCommonWrongDataType, kOperation, nullptr);
    } else if (NodeGroupInvAttrList & (1u << id)) {
      raw = pkg_error(kErrNotAtDefine, kMsgNotAtDefine, kOperation, nullptr, persResAttrs[id].name);
    } else if (checkDefineAttribute(values[i], selections_valid[i], &raw) == 1) {
      seen |= 1u << id;
      given[id] = &values[i].rm_value;
      accepted.push_back(&values[i]);
    }
  }
  bool force_validate = false;
  if (!raw) {
    const char* name = given[kNGName] ? given[kNGName]->ptr_char : nullptr;
    if (nonEmptyArray(given[kNGMemberList]) && nonEmptyString(given[kNGSelectStr])) {
      raw = pkg_error(kErrCombination, kMsgBothGiven, kOperation, nullptr);
    } else if (nonEmptyArray(given[kNGMemberList])) {
      // Without ValidateNodes the members are checked as if it were 0.
      const uint32_t validate = given[kNGValidateNodes] ? given[kNGValidateNodes]->val_uint32 : 0;
      validateMembers(given[kNGMemberList], validate, name, &raw);
    } else if (nonEmptyString(given[kNGSelectStr])) {
      // A selection string needs validation on. If ValidateNodes is left out, 1 is stored for it
      // below; an explicit 0 is an error, and an explicit 1 passes unchanged.
      if (!given[kNGValidateNodes])
        force_validate = true;
      else if (given[kNGValidateNodes]->val_uint32 == 0)
        raw = pkg_error(kErrCombination, kMsgSelectNeedsValidate, kOperation, nullptr);
    }
  }
  for (int32_t id = 0; id < kNGAttributeCount && !raw; ++id)
    if ((NodeGroupReqdAttrList & (1u << id)) && !(seen & (1u << id)))
      raw = pkg_error(kErrRequired, kMsgRequired, kOperation, nullptr, persResAttrs[id].name);
  if (raw) {
    // Takes ownership of the raw error, which must stay alive until the response call has
    // returned.
    quelt_cu::ErrorPtr err(raw);
    response->defineResourceResponse(nullptr, err.get());
    return;
  }

  // Relies on the required-attribute check covering Name, since given[kNGName] is dereferenced
  // here.
  const std::string name = given[kNGName]->ptr_char ? given[kNGName]->ptr_char : "";
  qz_resource_handle_t handle{};
  NodeGroupRcp* rcp = nullptr;
  // The two flags tell the catch block how far the define got, so that it takes back just what was
  // done.
  bool row_added = false;
  bool noxel_added = false;
  try {
    makeResourceHandles(0, 1, 1, &handle);
    qz_value_t handle_value{};
    handle_value.ptr_rsrc_handle = &handle;
    ColumnWrite row;
    row.add("ResourceHandle", QZ_RSRC_HANDLE_PTR, handle_value);
    for (const rm_attribute_value_t* value : accepted)
      row.add(persResAttrs[value->rm_attribute_id].name, value->rm_data_type, value->rm_value);
    qz_value_t one{};
    one.val_uint32 = 1;
    if (force_validate) row.add("ValidateNodes", QZ_UINT32, one);
    row.add("Variety", QZ_UINT32, one);
    quelt_cu::OwnedValue node_ids = quelt_cu::OwnedValue::ofUint64Array({getRmcp()->getNodeId()});
    // The default is this node alone, for example {7} on node 7, which keepsRow accepts at the
    // next start.
    if (!(seen & (1u << kNGNodeIDs))) row.add("NodeIDs", QZ_UINT64_ARRAY, node_ids.value());
    try {
      // Made before the row is added, so running out of memory here leaves no row to take back.
      rcp = new NodeGroupRcp(&handle, this, 1);
    } catch (const std::bad_alloc&) {
      throw quelt_base::CNoMemory();
    }
    resourceTable()->addRow(row.names.data(), row.values.data(), row.types.data(), row.count());
    // Set before the sync, so that a failed sync also takes the row back.
    row_added = true;
    resourceTable()->sync();
    qz_value_t expanded{};
    expanded.ptr_array = rcp->retExpandedMemberList(1);
    // Owns the expanded list from here on, so it is freed even when the write below throws.
    quelt_cu::OwnedValue owned_expanded(QZ_CHAR_PTR_ARRAY, expanded);
    if (expanded.ptr_array) {
      ColumnWrite write;
      write.add("ExpMemberList", QZ_CHAR_PTR_ARRAY, expanded);
      resourceTable()->writeRowByHandle(handle, write.names.data(), write.values.data(),
                                        write.types.data(), write.count());
    }
    // Set before the call, because an exception may come after the entry was sent. Removing an
    // entry that is not there does no harm: removeNodeGroupNoxelD schedules no resend for that
    // answer.
    noxel_added = true;
    // Comes after the ExpMemberList write because it sends the stored list. The return code does
    // not fail the define: a busy table is dealt with by the scheduled resend.
    addNodeGroupNoxelD(name.c_str());
  } catch (const std::exception& e) {
    rollbackDefine(handle, name.c_str(), row_added, noxel_added);
    if (rcp) rcp->deleteRcp();
    quelt_cu::ErrorPtr err = mappedError(e, logName(kOperation));
    response->defineResourceResponse(nullptr, err.get());
    return;
  }
  response->defineResourceResponse(&handle, nullptr);
  try {
    reportResourceDefined(handle);
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err = mappedError(e, logName(kOperation));
  }
}

// ---- Undefine ------------------------------------------------------------------

void NodeGroupRccp::undefineResources(quelt_rmf2v::RMUndefineResourcesResponse* response,
                                      const qz_structured_data_t* options,
                                      const qz_resource_handle_t* handles, uint32_t count) {
  (void)options;
  auto lock = lockRccp();
  std::vector<qz_resource_handle_t> removed;
  // Room for every handle is taken before any row is deleted, so push_back below never has to
  // allocate: 3 handles reserve 16, 40 reserve 40.
  removed.reserve(std::max<size_t>(count, kMinUndefineBatch));
  // Each handle gets its own answer, and a failure moves on to the next handle instead of ending
  // the request.
  for (uint32_t i = 0; i < count; ++i) {
    const qz_resource_handle_t& handle = handles[i];
    NodeGroupRcp* rcp = rcpOf(handle);
    if (!rcp) {
      response->undefineResourcesResponse(
          &handle, commonError(kCommonUnknownHandle, "undefineResource").get());
      continue;
    }
    std::string name;
    bool row_deleted = false;
    // Declared outside the try so that the catch block can put the row back from it; hence all
    // columns are read, not just the name.
    ColumnValues saved(std::vector<const char*>(kAllColumns, kAllColumns + kNGAttributeCount));
    try {
      saved.readByHandle(resourceTable(), handle);
      name = saved.value(kNGName).ptr_char ? saved.value(kNGName).ptr_char : "";
      // Any non-zero answer refuses the undefine, so the row is deleted only after a clear 0.
      if (isMemberofOtherNG(name.c_str()) != 0) {
        quelt_cu::ErrorPtr err(
            pkg_error(kErrNestedGroup, kMsgNestedGroup, "undefineResource", nullptr));
        response->undefineResourcesResponse(&handle, err.get());
        continue;
      }
      const quelt_rmf::RMBinding binding = handleBinding(handle);
      resourceTable()->deleteRows(kByHandle, &binding, 1);
      row_deleted = true;
      resourceTable()->sync();
    } catch (const std::exception& e) {
      if (row_deleted) {
        // The group stays as it was: its row comes back before the answer.
        try {
          resourceTable()->addRow(saved.names(), saved.values(), saved.types(), saved.count());
        } catch (const std::exception& again) {
          quelt_cu::ErrorPtr ignored = mappedError(again, logName("undefineResources"));
        }
      }
      quelt_cu::ErrorPtr err = mappedError(e, logName("undefineResources"));
      response->undefineResourcesResponse(&handle, err.get());
      continue;
    }
    response->undefineResourcesResponse(&handle, nullptr);
    // The answer is already out, so the result is not looked at; a failure other than a missing
    // entry has scheduled a push of the whole table.
    removeNodeGroupNoxelD(name.c_str());
    rcp->deleteRcp();
    removed.push_back(handle);
  }
  response->responseComplete();
  // If nothing was removed, neither the class event nor the notification is sent.
  if (removed.empty()) return;
  try {
    // One event covers the whole batch; the handles themselves go out in the notification below,
    // which is sent even if this event fails.
    reportClassEvent(kResourceUndefinedId);
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err = mappedError(e, logName("undefineResources"));
  }
  notifyResourcesUndefined(removed.data(), static_cast<uint32_t>(removed.size()));
}

// The caller receives the new object as a bare pointer; an exception from the constructor passes
// straight through to it.
quelt_rmf2v::RMRccp* initNodeGroup(const char* class_name, int object_type, TESKRMRmcp* rmcp) {
  return new NodeGroupRccp(class_name, object_type, rmcp);
}
