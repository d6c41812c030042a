// Expanded member lists: how a group's ExpMemberList is computed, when it is
// computed again, how a change is found and reported, the rewrite of
// validating groups when a managed node is removed or renamed, and the two
// scheduled operations ("updateExpMemList" and "TableSync").
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quelt/cu/error.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/NodeGroup.h"
#include "tesk/teskrm/NodeGroupLists.h"

namespace {

// The wait between a request and its scheduled run. It lets a burst of node changes end in one
// recomputation, because each new update request replaces the pending one.
constexpr uint32_t kDelaySeconds = 1;

const char* orNull(const char* text) {
  return text ? text : "<null>";
}

// A new string array of the texts; throws std::bad_alloc.
qz_array_t* newStringArray(const std::vector<const char*>& texts) {
  // Owned from the start, so a failed allocation half way through frees the array with the strings
  // copied so far. release() at the end passes it to the caller.
  quelt_cu::OwnedValue array(QZ_CHAR_PTR_ARRAY, {});
  array.value().ptr_array = cu_new_array(static_cast<uint32_t>(texts.size()));
  if (!array.value().ptr_array) throw std::bad_alloc();
  for (size_t i = 0; i < texts.size(); ++i) {
    char* copy = cu_new_string(texts[i]);
    if (!copy) throw std::bad_alloc();
    array.value().ptr_array->elements[i].ptr_char = copy;
  }
  return array.release().ptr_array;
}

// Takes over the array, which must not be freed elsewhere afterwards. A null array is accepted;
// updateExpMemList relies on this when an expansion has failed.
quelt_cu::OwnedValue ownedArray(qz_array_t* array) {
  qz_value_t value{};
  value.ptr_array = array;
  return quelt_cu::OwnedValue(QZ_CHAR_PTR_ARRAY, value);
}

}  // namespace

// ---- One group -----------------------------------------------------------------

qz_array_t* NodeGroupRcp::retExpandedMemberList(uint32_t evaluate) {
  // The result is a new array that the caller frees, or nullptr for any failure. A caller must not
  // take nullptr for a group without hosts, or a passing error would wipe its stored list.
  NodeGroupRccp* rccp = nodeGroupRccp();
  try {
    const std::string name = readName();
    teskrminfo_trace("entering retExpandedMemberList %s", name.c_str());
    UniqueNameList groups, hosts, del_groups, del_hosts;
    teskrminfo_trace("entering getandAddDelMembersToLst %s", name.c_str());
    // Only this group's own selection follows evaluate; the walks below use the stored expansion
    // of the groups they reach.
    if (rccp->collectMembers(name.c_str(), groups, hosts, &del_groups, &del_hosts, evaluate) != 1)
      return nullptr;
    teskrminfo_trace("leaving getandAddDelMembersToLst %s", name.c_str());
    if (rccp->walkGroups(groups, hosts, "overall list") != 1) return nullptr;
    if (rccp->walkGroups(del_groups, del_hosts, "exclusion list") != 1) return nullptr;
    // Exclusions are applied last, so their place in the member list does not matter. With "h1",
    // "-h2", "+B" and B holding h2 and h3, the hosts are h1, h2, h3, the exclusions h2, and the
    // result h1, h3.
    std::vector<const char*> kept;
    for (const strent* host = hosts.head(); host; host = host->next) {
      if (!del_hosts.empty())
        teskrminfo_trace("hostlst->str = %s; delhostlst->str= %s", host->str,
                         del_hosts.contains(host->str) ? host->str : del_hosts.head()->str);
      if (!del_hosts.contains(host->str)) kept.push_back(host->str);
    }
    qz_array_t* result = newStringArray(kept);
    teskrminfo_trace("leaving retExpandedMemberList");
    return result;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Compares the lists as collections in which repeats count and order does not. Old {a, b, b}
// against new {b, c} gives added {c} and deleted {a, b} and returns 1; a mere change of order
// returns 0. An empty side stays nullptr, and the caller frees what is set.
int NodeGroupRcp::getDifference(const qz_array_t* old_list, const qz_array_t* new_list,
                                qz_array_t** added, qz_array_t** deleted) {
  *added = nullptr;
  *deleted = nullptr;
  const uint32_t old_count = old_list ? old_list->element_count : 0;
  const uint32_t new_count = new_list ? new_list->element_count : 0;
  // Most recomputations find the list as it was: equal in order, no pairing
  // is needed to tell.
  if (old_count == new_count) {
    // Null lists count as empty, so two of them end here with 0 and their elements are never
    // touched.
    uint32_t same = 0;
    while (same < new_count && std::strcmp(orEmpty(old_list->elements[same].ptr_char),
                                           orEmpty(new_list->elements[same].ptr_char)) == 0)
      ++same;
    if (same == new_count) return 0;
  }
  // Old entries not yet paired, by name, each name's places in order.
  std::unordered_map<std::string_view, std::vector<uint32_t>> unpaired;
  // Filled from the end so that back() is the earliest unpaired place of a name, and pop_back()
  // uses the places up in list order. The keys are views into old_list.
  for (uint32_t i = old_count; i-- > 0;)
    unpaired[orEmpty(old_list->elements[i].ptr_char)].push_back(i);
  std::vector<bool> old_paired(old_count, false);
  std::vector<const char*> added_names;
  for (uint32_t i = 0; i < new_count; ++i) {
    const char* name = orEmpty(new_list->elements[i].ptr_char);
    auto found = unpaired.find(name);
    // The name may be known but have all its old places paired already; the extra copy then counts
    // as added.
    if (found == unpaired.end() || found->second.empty()) {
      added_names.push_back(name);
      continue;
    }
    old_paired[found->second.back()] = true;
    found->second.pop_back();
  }
  std::vector<const char*> deleted_names;
  for (uint32_t i = 0; i < old_count; ++i)
    if (!old_paired[i]) deleted_names.push_back(orEmpty(old_list->elements[i].ptr_char));
  if (!added_names.empty()) *added = newStringArray(added_names);
  if (!deleted_names.empty()) {
    try {
      *deleted = newStringArray(deleted_names);
    } catch (...) {
      // The caller gets no result when this throws, so the array already made for added is freed
      // here and the pointer cleared.
      quelt_cu::OwnedValue drop = ownedArray(*added);
      *added = nullptr;
      throw;
    }
  }
  return added_names.empty() && deleted_names.empty() ? 0 : 1;
}

// Computes the list anew and, only if its content differs, stores and reports it. genConfigChange
// and genMemChange choose the reports; the row write and notifyExpMembershipChange follow any
// change. Run it under the class lock, as its callers here do.
void NodeGroupRcp::updateExpMemList(int genConfigChange, int genMemChange) {
  teskrminfo_trace("updateExpMemList Entered. genConfigChange=%d, genMemChange=%d", genConfigChange,
                   genMemChange);
  NodeGroupRccp* rccp = nodeGroupRccp();
  try {
    ColumnValues stored({"Name", "ExpMemberList", "MemberList", "SelectStr"});
    stored.readByHandle(resourceTable(), *getResourceHandle());
    const char* select = stored.value(3).ptr_char;
    // A selection is evaluated only when the group has one. If the expansion fails, the stored
    // list stays as it was and nothing is reported.
    quelt_cu::OwnedValue fresh = ownedArray(retExpandedMemberList(select && *select ? 1 : 0));
    if (fresh.value().ptr_array) {
      qz_array_t* added_raw = nullptr;
      qz_array_t* deleted_raw = nullptr;
      const int changed = getDifference(stored.value(1).ptr_array, fresh.value().ptr_array,
                                        &added_raw, &deleted_raw);
      // Both raw arrays get an owner before anything else can throw.
      quelt_cu::OwnedValue added = ownedArray(added_raw);
      quelt_cu::OwnedValue deleted = ownedArray(deleted_raw);
      if (changed) {
        ColumnWrite write;
        write.add("ExpMemberList", QZ_CHAR_PTR_ARRAY, fresh.value());
        // The row is written before any report goes out, so whoever reads the row on a report
        // finds the new list.
        resourceTable()->writeRowByHandle(*getResourceHandle(), write.names.data(),
                                          write.values.data(), write.types.data(), write.count());
        notifyExpMembershipChange(fresh.value());
        if (genConfigChange) reportConfigChange();
        if (genMemChange) {
          reportMembershipChange(added.value().ptr_array, deleted.value().ptr_array,
                                 fresh.value().ptr_array);
          const std::string name = orEmpty(stored.value(0).ptr_char);
          // The Noxel table is brought up to date only together with the membership report; a call
          // with genMemChange 0 leaves it alone.
          rccp->updateNodeGroupNoxelD(name.c_str(), nullptr);
        }
      }
    }
  } catch (const std::exception&) {
    // What was done stays done; the next recomputation finds what is left.
  }
  teskrminfo_trace("updateExpMemList Leaving.");
}

// An excluded group counts as well, since a change in "-+web" alters this group's expansion just
// as one in "+web" does. A failed read gives 0, so the nesting pass then leaves the group out.
int NodeGroupRcp::containsNG() {
  try {
    ColumnValues stored({"MemberList"});
    stored.readByHandle(resourceTable(), *getResourceHandle());
    const qz_array_t* members = stored.value(0).ptr_array;
    for (uint32_t i = 0; members && i < members->element_count; ++i) {
      const char* entry = orEmpty(members->elements[i].ptr_char);
      if (*entry == '-') ++entry;
      if (*entry == '+') return 1;
    }
    return 0;
  } catch (const std::exception&) {
    teskrminfo_trace("containsNG Leaving. No field with our RH found!");
    return 0;
  }
}

// ---- Every group -----------------------------------------------------------------

namespace {

// The handles of the rows whose Name is not excluded, in table order.
std::vector<qz_resource_handle_t> handlesExcept(quelt_rmf::RMTable* table, const char* excluded) {
  // The handles are copied out and the row set is closed on return, so updatePass does not write
  // rows while it is still iterating over them.
  std::vector<qz_resource_handle_t> handles;
  ScopedRows rows(table);
  for (uint32_t row = 0; row < rows.count(); ++row) {
    ColumnValues stored({"ResourceHandle", "Name"});
    stored.readResultRow(table, rows, row);
    // With excluded null every row is kept.
    if (excluded && std::strcmp(excluded, orEmpty(stored.value(1).ptr_char)) == 0) continue;
    if (const qz_resource_handle_t* handle = stored.value(0).ptr_rsrc_handle)
      handles.push_back(*handle);
  }
  return handles;
}

}  // namespace

void NodeGroupRccp::updatePass(const char* pass, bool nesting_only, const char* leaving,
                               int genConfigChange, int genMemChange, const char* excludeNG) {
  teskrminfo_trace("%s Entered. genConfigChange=%d,genMemChange=%d, excludeNG=[%s]", pass,
                   genConfigChange, genMemChange, orNull(excludeNG));
  try {
    for (const qz_resource_handle_t& handle : handlesExcept(resourceTable(), excludeNG)) {
      // A row without a resource object is passed over. updateExpMemList catches its own failures,
      // so one bad group does not stop the others.
      NodeGroupRcp* group = rcpOf(handle);
      if (group && (!nesting_only || group->containsNG() == 1))
        group->updateExpMemList(genConfigChange, genMemChange);
    }
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err = mappedError(e, std::string("NodeGroupRccp::") + pass);
  }
  teskrminfo_trace("%s", leaving);
}

// Visits every group, not only those with a selection, since the nesting filter is off. Groups of
// plain hosts are therefore expanded here too.
void NodeGroupRccp::updateExpMemListAllSlctStrNG(int genConfigChange, int genMemChange,
                                                 const char* excludeNG) {
  updatePass("updateExpMemListAllSlctStrNG", false, "updateExpMemListAllSlctStrNG Leaving.",
             genConfigChange, genMemChange, excludeNG);
}

void NodeGroupRccp::updateExpMemListAllmemListNG(int genConfigChange, int genMemChange,
                                                 const char* excludeNG) {
  updatePass("updateExpMemListAllmemListNG", true, "updateExpMemListAllmemListNG Leaving",
             genConfigChange, genMemChange, excludeNG);
}

void NodeGroupRccp::updateExpMemListAll(int genConfigChange, int genMemChange,
                                        const char* excludeNG) {
  teskrminfo_trace(
      "updateExpMemListAll Entered. genConfigChange=%d,genMemChange=%d, excludeNG=[%s]",
      genConfigChange, genMemChange, orNull(excludeNG));
  updateExpMemListAllSlctStrNG(genConfigChange, genMemChange, excludeNG);
  // The second pass is needed because nested selections are read from stored lists. If A nests B
  // and comes first in the table, the first pass expands A from B's old list and then renews B;
  // this pass gives A the new hosts. Swapping the two calls would leave A behind.
  updateExpMemListAllmemListNG(genConfigChange, genMemChange, excludeNG);
  teskrminfo_trace("updateExpMemListAll Leaving.");
}

void NodeGroupRccp::updateExpMemListAllWithLock() {
  auto lock = lockRccp();
  // Both reports are wanted and no group is left out.
  updateExpMemListAll(1, 1, nullptr);
}

// ---- Schedules -----------------------------------------------------------------

quelt_rmf2v::RMOperationHandle NodeGroupRccp::addOperation(const char* name,
                                                           quelt_rmf2v::RMScheduleFunc func) {
  // 0 stands for "nothing pending" in the handle fields, so a class without a scheduler simply has
  // no operation. Callers hold schedule_mutex_.
  if (!scheduler_) return 0;
  struct timespec when;
  getCurrentTime(&when);
  when.tv_sec += kDelaySeconds;
  return scheduler_->addOperation(name, func, this, when);
}

void NodeGroupRccp::removeOperation(quelt_rmf2v::RMOperationHandle handle) {
  if (scheduler_ && handle) scheduler_->removeOperation(handle);
}

void NodeGroupRccp::scheduleUpdateExpMemList() {
  std::lock_guard<std::mutex> hold(schedule_mutex_);
  // Dropping the pending run first restarts the delay, so requests in quick succession share one
  // run after the last of them.
  removeOperation(pending_update_);
  pending_update_ = addOperation("updateExpMemList", &delayedUpdateExpList);
}

void NodeGroupRccp::scheduleTableSync() {
  std::lock_guard<std::mutex> hold(schedule_mutex_);
  // An earlier sync is not removed here; nodeDelOrChangeCB does that itself before it gets to this
  // call.
  pending_table_sync_ = addOperation("TableSync", &tableSync);
}

void NodeGroupRccp::delayedUpdateExpList(void* controlPoint) {
  auto* self = static_cast<NodeGroupRccp*>(controlPoint);
  quelt_rmf2v::RMOperationHandle mine;
  {
    // The mutex covers only the copy of the handle and is free again before the class lock is
    // taken. nodeDelOrChangeCB takes the class lock first and then this mutex, so holding it
    // across the run could deadlock.
    std::lock_guard<std::mutex> hold(self->schedule_mutex_);
    mine = self->pending_update_;
  }
  self->updateExpMemListAllWithLock();
  // A request made during the run has scheduled a run of its own; its handle
  // stays.
  std::lock_guard<std::mutex> hold(self->schedule_mutex_);
  // If the run started as operation 5 and a request meanwhile stored 6, the values differ and 6
  // stays pending and removable.
  if (self->pending_update_ == mine) self->pending_update_ = 0;
}

void NodeGroupRccp::tableSync(void* controlPoint) {
  auto* self = static_cast<NodeGroupRccp*>(controlPoint);
  quelt_rmf2v::RMOperationHandle mine;
  {
    std::lock_guard<std::mutex> hold(self->schedule_mutex_);
    mine = self->pending_table_sync_;
  }
  try {
    // A failed sync is caught here so that no exception reaches the scheduler; the handle is
    // cleared below either way.
    self->resourceTable()->sync();
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err = mappedError(e, "NodeGroupRccp::tableSync");
  }
  std::lock_guard<std::mutex> hold(self->schedule_mutex_);
  if (self->pending_table_sync_ == mine) self->pending_table_sync_ = 0;
}

// ---- What the managed-node class calls -------------------------------------------

void NodeGroupRccp::nodeAddCB() {
  // Only schedules, so the calling thread does not wait for the node-group class lock or for the
  // expansion.
  scheduleUpdateExpMemList();
}

void NodeGroupRccp::nodeAttrChangeCB() {
  scheduleUpdateExpMemList();
}

// Rewrites the stored member lists at once instead of waiting for the scheduled run, because that
// run only recomputes expansions and does not touch MemberList.
void NodeGroupRccp::nodeDelOrChangeCB(const char* old_host_name, const char* new_host_name) {
  if (!old_host_name) return;
  auto lock = lockRccp();
  {
    std::lock_guard<std::mutex> hold(schedule_mutex_);
    // A pending sync is dropped because both ways out below schedule a new one, which then covers
    // the rows written here.
    removeOperation(pending_table_sync_);
    pending_table_sync_ = 0;
  }
  const std::string old_name = old_host_name;
  const std::string old_excluded = "-" + old_name;
  try {
    ScopedRows rows(resourceTable());
    for (uint32_t row = 0; row < rows.count(); ++row) {
      ColumnValues stored({"ResourceHandle", "MemberList", "ValidateNodes"});
      stored.readResultRow(resourceTable(), rows, row);
      const qz_resource_handle_t* handle = stored.value(0).ptr_rsrc_handle;
      NodeGroupRcp* group = handle ? rcpOf(*handle) : nullptr;
      const std::vector<std::string> members = stringsOf(stored.value(1).ptr_array);
      // Only groups that validate their nodes are rewritten; the others may name hosts that are
      // not managed nodes, so their lists stay as entered.
      if (!group || members.empty() || stored.value(2).val_uint32 != 1) continue;
      std::vector<std::string> rewritten;
      if (!new_host_name) {
        bool named = false;
        for (const std::string& entry : members) {
          if (entry == old_name)
            named = true;
          else
            rewritten.push_back(entry);
        }
        // The group does not list the removed node, so its row is neither written nor reported.
        if (!named) continue;
      } else {
        // A plain entry and an exclusion of the node take the new name; a
        // name that is then listed twice is kept at its first place.
        const std::string new_excluded = std::string("-") + new_host_name;
        // Renaming h1 to h2 in {h1, h2, -h1} gives h2, h2, -h2; the second h2 is refused by the
        // list, and {h2, -h2} is stored.
        UniqueNameList seen;
        for (const std::string& entry : members) {
          const std::string& renamed = entry == old_name       ? std::string(new_host_name)
                                       : entry == old_excluded ? new_excluded
                                                               : entry;
          if (seen.add(renamed.c_str()) == 1) rewritten.push_back(renamed);
        }
      }
      // These pointers refer to the strings in rewritten, which must not change until
      // newStringArray has copied them.
      std::vector<const char*> pointers;
      for (const std::string& entry : rewritten) pointers.push_back(entry.c_str());
      quelt_cu::OwnedValue list = ownedArray(newStringArray(pointers));
      ColumnWrite write;
      write.add("MemberList", QZ_CHAR_PTR_ARRAY, list.value());
      // The write must come before updateExpMemList, which reads MemberList from the row again.
      resourceTable()->writeRowByHandle(*handle, write.names.data(), write.values.data(),
                                        write.types.data(), write.count());
      group->notifyMembershipChange(list.value());
      // The configuration report is held back here and sent once on the next line, because
      // MemberList has changed even when the expansion has not.
      group->updateExpMemList(0, 1);
      group->reportConfigChange();
    }
  } catch (const std::exception&) {
    // The rows written so far still reach the registry.
    scheduleTableSync();
    return;
  }
  // The loop renewed only the rows it rewrote. The scheduled run brings in the rest, such as
  // groups that select the node or nest a rewritten group.
  scheduleUpdateExpMemList();
  scheduleTableSync();
}
