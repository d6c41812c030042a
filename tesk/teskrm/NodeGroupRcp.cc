// The node-group resource: its set request with the checks that keep a
// group consistent, the three actions, and the reports of its membership.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "quelt/rmf/RMErrors.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/NodeGroup.h"
#include "tesk/teskrm/NodeGroupLists.h"

namespace {

constexpr uint32_t kTraceGet = 123;
constexpr uint32_t kTraceSet = 124;
constexpr ResourcePatternConfig kResourceConfig = {"NodeGroupRcp", kTraceGet, kTraceSet};

// Codes and message numbers go to pkg_error in pairs, and one code can carry several messages:
// kErrMember goes with 15 and 30, kErrSetCombination with 17, 26, 27 and 53.
constexpr int kErrNameExists = 0x103;
constexpr int kMsgNameExists = 13;
constexpr int kErrMember = 0x105;
constexpr int kMsgDuplicateMembers = 15;
constexpr int kMsgAlreadyMember = 30;
constexpr int kErrSelectStr = 0x106;
constexpr int kMsgSelectStr = 16;
constexpr int kErrNestedGroup = 0x108;
constexpr int kMsgNestedGroup = 19;
constexpr int kErrSetCombination = 0x18000;
constexpr int kMsgBothGiven = 17;
// Sent under two codes: kErrSetCombination when a set request gives the list, kErrActionInput when
// AddMembers or RemMembers meets a stored selection string.
constexpr int kMsgMemberListOnSelection = 26;
constexpr int kMsgSelectOnMemberList = 27;
constexpr int kMsgSelectNeedsValidate = 53;
constexpr int kErrActionInput = 0x10a;
constexpr int kMsgFieldCount = 28;
constexpr int kMsgFieldType = 29;

// Separates a value that carries something from one that is absent or empty: a null pointer, a
// null or zero-element array and a null or "" string all give false. is_array picks the pointer
// that is read, so it must match the type the value was copied with.
bool nonEmpty(const quelt_cu::OwnedValue* value, bool is_array) {
  if (!value) return false;
  if (is_array) return value->value().ptr_array && value->value().ptr_array->element_count > 0;
  return value->value().ptr_char && *value->value().ptr_char;
}

}  // namespace

NodeGroupRcp::NodeGroupRcp(const qz_resource_handle_t* handle, NodeGroupRccp* rccp,
                           uint32_t variety)
    : ResourcePatternRcp(handle, rccp, variety, kResourceConfig) {}

NodeGroupRcp::~NodeGroupRcp() = default;

// The downcast holds because the constructor accepts nothing but a NodeGroupRccp as the control
// point.
NodeGroupRccp* NodeGroupRcp::nodeGroupRccp() const {
  return static_cast<NodeGroupRccp*>(getRccp());
}

// Returns a copy, because the text of the row lives in the local ColumnValues. A null Name reads
// as "". A failed read leaves as an exception, which the caller has to catch.
std::string NodeGroupRcp::readName() {
  ColumnValues stored({"Name"});
  stored.readByHandle(resourceTable(), *getResourceHandle());
  return orEmpty(stored.value(0).ptr_char);
}

// ---- Reports -------------------------------------------------------------------

quelt_cu::OwnedValue NodeGroupRcp::dynamicAttributeValue(int32_t id) {
  // MembershipChanged is built from the three pending lists, in the element order of
  // kMembershipChangedElements: two counts, then three arrays. Once a report has ended the
  // pointers are null, so a read then gives counts of 0 and three empty arrays.
  if (id != kNGDynMembershipChanged) return ResourcePatternRcp::dynamicAttributeValue(id);
  quelt_cu::OwnedValue value(QZ_SD_PTR, {});
  qz_structured_data_t* sd = cu_new_sd(5);
  if (!sd) return {};
  // With the structure handed to its owner at once, the early returns below release it together
  // with the lists copied so far.
  value.value().ptr_sd = sd;
  const qz_array_t* lists[3] = {pending_added_, pending_deleted_, pending_current_};
  sd->elements[0].data_type = QZ_INT32;
  sd->elements[0].value.val_int32 =
      pending_added_ ? static_cast<int32_t>(pending_added_->element_count) : 0;
  sd->elements[1].data_type = QZ_INT32;
  sd->elements[1].value.val_int32 =
      pending_deleted_ ? static_cast<int32_t>(pending_deleted_->element_count) : 0;
  for (int i = 0; i < 3; ++i) {
    sd->elements[2 + i].data_type = QZ_CHAR_PTR_ARRAY;
    qz_value_t in{};
    in.ptr_array = const_cast<qz_array_t*>(lists[i]);
    if (lists[i]) {
      if (cu_copy_value(QZ_CHAR_PTR_ARRAY, &in, &sd->elements[2 + i].value) != 0) return {};
    } else {
      // A null list goes out as an array of zero elements, so a receiver can read the count
      // without testing for null first.
      sd->elements[2 + i].value.ptr_array = cu_new_array(0);
      if (!sd->elements[2 + i].value.ptr_array) return {};
    }
  }
  return value;
}

void NodeGroupRcp::reportMembershipChange(const qz_array_t* added, const qz_array_t* deleted,
                                          const qz_array_t* current) {
  if (!isMonitored(kNGDynMembershipChanged)) return;
  // The lists stay the caller's; the members just lend them to dynamicAttributeValue while the
  // report runs. They must be cleared on both ways out, after a throw too, or a later read of the
  // attribute would follow pointers to arrays that may be gone.
  pending_added_ = added;
  pending_deleted_ = deleted;
  pending_current_ = current;
  try {
    reportDynamicChange(kNGDynMembershipChanged);
  } catch (...) {
    pending_added_ = pending_deleted_ = pending_current_ = nullptr;
    throw;
  }
  pending_added_ = pending_deleted_ = pending_current_ = nullptr;
}

void NodeGroupRcp::notifyMembershipChange(const qz_value_t& member_list) {
  if (!isNotified(kNGMemberList)) return;
  rm_attribute_value_t value{kNGMemberList, QZ_CHAR_PTR_ARRAY, member_list};
  notifyPersistentResourceAttrsModified(&value, 1);
}

void NodeGroupRcp::notifyExpMembershipChange(const qz_value_t& exp_member_list) {
  if (!isNotified(kNGExpMemberList)) return;
  rm_attribute_value_t value{kNGExpMemberList, QZ_CHAR_PTR_ARRAY, exp_member_list};
  notifyPersistentResourceAttrsModified(&value, 1);
}

// ---- Stored values ---------------------------------------------------------------

int NodeGroupRcp::isMemListAttrSet(cu_error_t** err) {
  // The three stored-value checks share one answer scheme: 1 set, 0 not set, -1 when the row could
  // not be read. With -1, *err holds an error the caller must release; otherwise *err is left
  // alone, so a caller that starts from nullptr can test it afterwards.
  try {
    ColumnValues stored({"MemberList"});
    stored.readByHandle(resourceTable(), *getResourceHandle());
    const qz_array_t* list = stored.value(0).ptr_array;
    return list && list->element_count > 0 ? 1 : 0;
  } catch (const std::exception& e) {
    *err = mappedError(e, "NodeGroupRcp::isMemListAttrSet").release();
    return -1;
  }
}

int NodeGroupRcp::isSelectStrAttrSet(cu_error_t** err) {
  try {
    ColumnValues stored({"SelectStr"});
    stored.readByHandle(resourceTable(), *getResourceHandle());
    const char* text = stored.value(0).ptr_char;
    if (!text) {
      teskrminfo_trace("isSelectStrAttrSet() called. SelectStr is NULL, returning 0");
      return 0;
    }
    const int set = *text ? 1 : 0;
    if (set)
      teskrminfo_trace("isSelectStrAttrSet() called. SelectStr is [%s]. Returning 1", text);
    else
      teskrminfo_trace("isSelectStrAttrSet() called. SelectStr is [%s]. Returning 0", text);
    return set;
  } catch (const std::exception& e) {
    *err = mappedError(e, "NodeGroupRcp::isSelectStrAttrSet").release();
    return -1;
  }
}

int NodeGroupRcp::isValidateMembersSet(cu_error_t** err) {
  try {
    ColumnValues stored({"ValidateNodes"});
    stored.readByHandle(resourceTable(), *getResourceHandle());
    // Exactly 1 turns validation on; a stored 2 would count as off.
    return stored.value(0).val_uint32 == 1 ? 1 : 0;
  } catch (const std::exception& e) {
    *err = mappedError(e, "NodeGroupRcp::isValidateMembersSet").release();
    return -1;
  }
}

int NodeGroupRcp::strInList(const char* text, const qz_array_t* list) {
  // The null tests sit in the loop condition, so a null text or list skips the loop and gives 0. A
  // null element is compared as "", and therefore matches an empty text.
  for (uint32_t i = 0; text && list && i < list->element_count; ++i)
    if (std::strcmp(text, orEmpty(list->elements[i].ptr_char)) == 0) return 1;
  return 0;
}

// ---- Set -----------------------------------------------------------------------

void NodeGroupRcp::setAttributeValues(quelt_rmf2v::RMAttributeIdResponse* response,
                                      const rm_attribute_value_t* values, uint32_t count) {
  // The request passes through stages: check each value alone, check the member list against the
  // selection string, write the accepted values as one row, answer, then refresh what depends on
  // them. A value refused in the first stage is answered by itself and does not stop the others,
  // whereas a bad combination or a failed write refuses the accepted values together.
  static constexpr const char* kOperation = "setAttributeValues";
  using node_group_tables::persResAttrs;
  NodeGroupRccp* rccp = nodeGroupRccp();
  // This runs before the lock is taken. The result is read below with the index of the request's
  // value, so the two must keep the same order.
  const std::vector<bool> selections_valid = rccp->checkSelections(values, count);
  // Held until the method returns, so no other holder of this lock, such as changeMembers, can
  // alter the group between the checks, the write and the follow-up updates.
  auto lock = rccp->lockRccp();
  std::string current;
  try {
    current = readName();
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err = mappedError(e, logName(kOperation));
    response->responseComplete();
    return;
  }
  // Bit id is set once a value is accepted: id 4 sets 1 << 4 = 16. A second value for that id is
  // then a duplicate, while a repeat after a refusal is checked afresh. The mask has room for 32
  // ids.
  uint32_t seen = 0;
  std::vector<rm_attribute_value_t> accepted;
  std::vector<rm_attribute_value_t> notification;
  std::optional<quelt_cu::OwnedValue> member_list, select_str, new_name;
  bool membership = false;
  for (uint32_t i = 0; i < count; ++i) {
    const rm_attribute_value_t& value = values[i];
    const int32_t id = value.rm_attribute_id;
    traceInfoPoint(kTraceSet, static_cast<uint32_t>(id));
    cu_error_t* raw = nullptr;
    // The order of these tests matters. The id must be in range before it serves as shift count
    // and table index, the variety must be below 32 before it shifts the mask, and the data type
    // must match before the branches further down read ptr_char or ptr_array.
    if (id < 0 || id >= kNGAttributeCount) {
      raw = pkg_common_error(kCommonUnknownAttribute, kOperation, nullptr);
    } else if (seen & (1u << id)) {
      raw = pkg_error(kErrDuplicateAttribute, kMsgDuplicateAttribute, kOperation, nullptr,
                      persResAttrs[id].name);
    } else if (getResourceVariety() >= 32 ||
               !((persResAttrs[id].varieties >> getResourceVariety()) & 1u)) {
      raw = pkg_common_error(kCommonWrongVariety, kOperation, nullptr);
    } else if (persResAttrs[id].properties & kPropertyReadOnly) {
      raw = pkg_common_error(kCommonReadOnlyAttribute, kOperation, nullptr);
    } else if (value.rm_data_type != persResAttrs[id].dataType) {
      raw = pkg_common_error(kCommonWrongDataType, kOperation, nullptr);
    } else if (id == kNGName) {
      new_name = quelt_cu::OwnedValue::copyOf(value.rm_data_type, value.rm_value);
      raw = NodeGroupRccp::groupNameError(value.rm_value.ptr_char, kOperation);
      // A name already refused skips the lookup: the -1 matches neither branch below, so the first
      // error stays. A free name is still refused while another group lists this one as a member,
      // since that group refers to it by its current name.
      const int exists = raw ? -1 : rccp->ngExist(value.rm_value.ptr_char, &raw);
      if (exists == 1)
        raw = pkg_error(kErrNameExists, kMsgNameExists, kOperation, nullptr,
                        orEmpty(value.rm_value.ptr_char));
      else if (exists == 0 && rccp->isMemberofOtherNG(current.c_str()) != 0)
        raw = pkg_error(kErrNestedGroup, kMsgNestedGroup, kOperation, nullptr);
    } else if (id == kNGMemberList) {
      member_list = quelt_cu::OwnedValue::copyOf(value.rm_data_type, value.rm_value);
      membership = true;
      if (checkForDuplicateStrings(value.rm_value.ptr_array)) {
        raw = pkg_error(kErrMember, kMsgDuplicateMembers, kOperation, nullptr);
      } else {
        // When the stored setting cannot be read, validate is -1 and raw already holds the read
        // error, so the members are not checked and the value is refused with that error.
        const int validate = isValidateMembersSet(&raw);
        if (validate >= 0)
          rccp->validateMembers(&value.rm_value, validate == 1 ? 1 : 0, current.c_str(), &raw);
      }
    } else if (id == kNGSelectStr) {
      select_str = quelt_cu::OwnedValue::copyOf(value.rm_data_type, value.rm_value);
      membership = true;
      const int validate = isValidateMembersSet(&raw);
      if (validate == 0)
        raw = pkg_error(kErrSetCombination, kMsgSelectNeedsValidate, kOperation, nullptr);
      if (!selections_valid[i]) {
        // An invalid selection takes precedence over an error found just before. The earlier error
        // must be released here, as nothing else points to it once raw is overwritten.
        if (raw) cu_rel_error_1(raw);
        raw = pkg_error(kErrSelectStr, kMsgSelectStr, kOperation, nullptr);
      }
    }
    if (raw) {
      quelt_cu::ErrorPtr err(raw);
      response->attributeIdResponse(id, err.get());
      continue;
    }
    seen |= 1u << id;
    // This copies the record but not what its pointers refer to, so the caller's values must stay
    // in place until the write and the notification are done.
    accepted.push_back(value);
    if (isNotified(id)) notification.push_back(value);
  }

  cu_error_t* combination = nullptr;
  // Given and non-empty is kept apart from given at all. A request with MemberList {"a"} and
  // SelectStr "" passes without looking at the stored selection, because it clears that in the
  // same write. MemberList {"a"} alone must be checked against the stored SelectStr.
  const bool members_given = nonEmpty(member_list ? &*member_list : nullptr, true);
  const bool select_given = nonEmpty(select_str ? &*select_str : nullptr, false);
  if (members_given && select_given) {
    combination = pkg_error(kErrSetCombination, kMsgBothGiven, kOperation, nullptr);
  } else if (members_given && !select_str) {
    // A failed read refuses the request as well: the check then returns -1 and has put its error
    // into combination.
    if (isSelectStrAttrSet(&combination) == 1)
      combination = pkg_error(kErrSetCombination, kMsgMemberListOnSelection, kOperation, nullptr);
  } else if (select_given && !member_list) {
    if (isMemListAttrSet(&combination) == 1)
      combination = pkg_error(kErrSetCombination, kMsgSelectOnMemberList, kOperation, nullptr);
  }
  // Nothing has been written yet, so the accepted values are refused as a whole with one shared
  // error.
  if (combination) {
    quelt_cu::ErrorPtr err(combination);
    for (const rm_attribute_value_t& value : accepted)
      response->attributeIdResponse(value.rm_attribute_id, err.get());
    response->responseComplete();
    return;
  }
  if (accepted.empty()) {
    response->responseComplete();
    return;
  }

  // The names collected in old_values are the columns about to change. They are read before the
  // write, as that is the last moment the previous values can be fetched for putting them back.
  ColumnWrite write;
  ColumnValues old_values;
  for (const rm_attribute_value_t& value : accepted) {
    write.add(persResAttrs[value.rm_attribute_id].name, value.rm_data_type, value.rm_value);
    old_values.add(persResAttrs[value.rm_attribute_id].name);
  }
  // Separates the two kinds of failure: while it is false there is no completed write to undo, and
  // once it is true the sync failed after the row had changed.
  bool written = false;
  try {
    old_values.readByHandle(resourceTable(), *getResourceHandle());
    resourceTable()->writeRowByHandle(*getResourceHandle(), write.names.data(), write.values.data(),
                                      write.types.data(), write.count());
    written = true;
    rccp->resourceTable()->sync();
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err = mappedError(e, logName(kOperation));
    if (written) {
      // The group keeps its old values, in the cache as in the registry.
      try {
        resourceTable()->writeRowByHandle(*getResourceHandle(), old_values.names(),
                                          old_values.values(), old_values.types(),
                                          old_values.count());
        rccp->resourceTable()->sync();
      } catch (const std::exception& again) {
        // The caller is still answered with the error that started the rollback, not with this
        // second one.
        quelt_cu::ErrorPtr ignored = mappedError(again, logName(kOperation));
      }
    }
    for (const rm_attribute_value_t& value : accepted)
      response->attributeIdResponse(value.rm_attribute_id, err.get());
    response->responseComplete();
    return;
  }
  // The answer is finished before the follow-up work, so that work can no longer change the
  // outcome of the request. The lock is still held.
  response->responseComplete();
  try {
    if (!notification.empty())
      notifyPersistentResourceAttrsModified(notification.data(),
                                            static_cast<uint32_t>(notification.size()));
    // This group's own expanded list is refreshed before the groups that contain it, so that their
    // update finds the new membership.
    if (membership) updateExpMemList(0, 1);
    reportConfigChange();
    if (membership && rccp->isMemberofOtherNG(current.c_str()) != 0)
      rccp->updateExpMemListAllmemListNG(1, 1, current.c_str());
    // An accepted Name has filled new_name, and a duplicate is turned away before it could
    // overwrite it, so the dereference has a value. A rename needs two steps because the entry is
    // found by name: the old one is removed, then the new one added. Other changes update the
    // entry under its unchanged name.
    if (seen & (1u << kNGName)) {
      rccp->removeNodeGroupNoxelD(current.c_str());
      rccp->addNodeGroupNoxelD(orEmpty(new_name->value().ptr_char));
    } else {
      rccp->updateNodeGroupNoxelD(current.c_str(), nullptr);
    }
  } catch (const std::exception& e) {
    // The change is stored and answered; what follows it is only logged.
    quelt_cu::ErrorPtr err = mappedError(e, logName(kOperation));
  }
}

// ---- Actions -------------------------------------------------------------------

void NodeGroupRcp::invokeAction(quelt_rmf2v::RMActionResponse* response, int32_t action,
                                const qz_structured_data_t* input) {
  // returnMembers sends its own answer and leaves raw null. The other actions hand back an error
  // or nullptr, and success is answered by responseComplete alone.
  cu_error_t* raw = nullptr;
  switch (action) {
    case kNGGetMembers:
      returnMembers(response, action);
      break;
    case kNGAddMembers:
      raw = addMembers(input);
      break;
    case kNGRemMembers:
      raw = remMembers(input);
      break;
    default:
      raw = pkg_common_error(kCommonUnknownAction, "invokeAction", nullptr);
      break;
  }
  if (raw) {
    quelt_cu::ErrorPtr err(raw);
    response->actionErrorResponse(action, err.get());
  }
  response->responseComplete();
}

void NodeGroupRcp::returnMembers(quelt_rmf2v::RMActionResponse* response, int32_t action) {
  quelt_cu::OwnedValue list;
  try {
    ColumnValues stored({"ExpMemberList"});
    stored.readByHandle(resourceTable(), *getResourceHandle());
    list = quelt_cu::OwnedValue::copyOf(stored.type(0), stored.value(0));
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err = mappedError(e, logName("returnMembers"));
  }
  // A group without members is answered with a structure of 0 elements, not with one element that
  // holds an empty array.
  const bool has_members = list.type() == QZ_CHAR_PTR_ARRAY && list.value().ptr_array &&
                           list.value().ptr_array->element_count > 0;
  quelt_cu::OwnedValue output(QZ_SD_PTR, {});
  output.value().ptr_sd = cu_new_sd(has_members ? 1 : 0);
  if (!output.value().ptr_sd) {
    quelt_cu::ErrorPtr err(pkg_common_error(0x10002, "returnMembers", nullptr));
    response->actionErrorResponse(action, err.get());
    return;
  }
  if (has_members) {
    output.value().ptr_sd->elements[0].data_type = QZ_CHAR_PTR_ARRAY;
    // release() moves the array into the structure, which frees it with output; without it both
    // owners would free the same array.
    output.value().ptr_sd->elements[0].value = list.release();
  }
  response->actionResponse(action, output.value().ptr_sd);
}

namespace {

// The one string-array element of an AddMembers or RemMembers input, or the
// error of messages 28 and 29 naming the action.
cu_error_t* membersInput(const qz_structured_data_t* input, const char* action,
                         const qz_array_t** members) {
  // The count is tested before element 0 is touched. An input can pass with a null array, so
  // changeMembers still has to test the pointer.
  if (!input || input->element_count != 1)
    return pkg_error(kErrActionInput, kMsgFieldCount, action, nullptr, action);
  if (input->elements[0].data_type != QZ_CHAR_PTR_ARRAY)
    return pkg_error(kErrActionInput, kMsgFieldType, action, nullptr, action);
  *members = input->elements[0].value.ptr_array;
  return nullptr;
}

}  // namespace

void NodeGroupRcp::applyMemberList(const char* name, const std::vector<std::string>& members) {
  // Expects the caller to hold the control point's lock, as changeMembers does, and members to be
  // the complete new list, not the difference. The write comes first, so that subscribers are told
  // of a list that is already stored. Exceptions pass to changeMembers, which turns them into the
  // action's error.
  NodeGroupRccp* rccp = nodeGroupRccp();
  quelt_cu::OwnedValue list = quelt_cu::OwnedValue::ofStringArray(members);
  ColumnWrite write;
  write.add("MemberList", QZ_CHAR_PTR_ARRAY, list.value());
  rccp->writeAndSync(*getResourceHandle(), write);
  notifyMembershipChange(list.value());
  updateExpMemList(0, 1);
  reportConfigChange();
  if (rccp->isMemberofOtherNG(name) != 0) rccp->updateExpMemListAllmemListNG(1, 1, name);
}

cu_error_t* NodeGroupRcp::addMembers(const qz_structured_data_t* input) {
  return changeMembers(input, true);
}

cu_error_t* NodeGroupRcp::remMembers(const qz_structured_data_t* input) {
  return changeMembers(input, false);
}

cu_error_t* NodeGroupRcp::changeMembers(const qz_structured_data_t* input, bool adding) {
  // Messages 28 and 29 of RemMembers name "RemoveMembers".
  const char* action = adding ? "AddMembers" : "RemoveMembers";
  NodeGroupRccp* rccp = nodeGroupRccp();
  // Taken before the list is read and held through the write, so a change made under the same lock
  // cannot be lost between the two.
  auto lock = rccp->lockRccp();
  try {
    ColumnValues stored({"Name", "MemberList"});
    stored.readByHandle(resourceTable(), *getResourceHandle());
    const std::string name = orEmpty(stored.value(0).ptr_char);
    // Points into stored, so it can be used no further than the end of this try block; name is a
    // copy.
    const qz_array_t* current = stored.value(1).ptr_array;
    const qz_array_t* given = nullptr;
    if (cu_error_t* err = membersInput(input, action, &given)) return err;
    if (adding && checkForDuplicateStrings(given))
      return pkg_error(kErrMember, kMsgDuplicateMembers, action, nullptr);
    // Runs for AddMembers alone. One entry that is already a member refuses the whole request, and
    // nothing is added.
    for (uint32_t i = 0; adding && given && i < given->element_count; ++i)
      if (strInList(orEmpty(given->elements[i].ptr_char), current))
        return pkg_error(kErrMember, kMsgAlreadyMember, action, nullptr);
    cu_error_t* err = nullptr;
    // A group defined by a selection string has no list to edit. With 1 err is still null, so a
    // new error is made; with -1 err is the read error and passes to the caller.
    const int selection = isSelectStrAttrSet(&err);
    if (selection == 1)
      return pkg_error(kErrActionInput, kMsgMemberListOnSelection, action, nullptr);
    if (selection < 0) return err;
    std::vector<std::string> members;
    if (adding) {
      const int validate = rccp->isValidateMembersSet(name.c_str(), &err);
      if (validate < 0) return err;
      qz_value_t given_value{};
      given_value.ptr_array = const_cast<qz_array_t*>(given);
      if (!rccp->validateMembers(&given_value, validate, name.c_str(), &err)) return err;
      if (!given || given->element_count == 0) return nullptr;
      // New entries go behind the existing ones, so the present order is kept: {a, b} plus {c}
      // gives {a, b, c}.
      members = stringsOf(current);
      for (const std::string& entry : stringsOf(given)) members.push_back(entry);
    } else {
      if (!given || given->element_count == 0) return nullptr;
      // Keeps the members that were not named, in their order. From {a, b, c}, removing {b, x}
      // leaves {a, c}, which is stored. Removing {x} leaves 3 of 3, and the equal size ends the
      // action without a write or a notification.
      for (const std::string& entry : stringsOf(current))
        if (!strInList(entry.c_str(), given)) members.push_back(entry);
      // Names that are not members change nothing.
      if (members.size() == (current ? current->element_count : 0)) return nullptr;
    }
    applyMemberList(name.c_str(), members);
    return nullptr;
  } catch (const std::exception& e) {
    return mappedError(e, logName(adding ? "addMembers" : "remMembers")).release();
  }
}
