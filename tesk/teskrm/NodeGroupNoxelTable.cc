// The Noxel daemon's node-group table: the whole push, and the single-group
// add, update and remove. A group enters the table by its name with the host
// names of its stored ExpMemberList, as they are stored.
//
// A single-group call that failed because the table was busy or out of reach
// is not dropped: it schedules a push of the whole table, repeated until one
// succeeds, so the table comes back in step with the rows (a rename whose add
// failed included). A modify that the table answers "no such entry" is
// offered again as an add. An entry the table refuses for what it holds is
// traced once and not offered again until it changes (NodeGroupRefusals.h).
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/NodeGroup.h"
#include "tesk/teskrm/NodeGroupLists.h"
#include "tesk/teskrm/NoxelTransaction.h"
#include "tesk/teskrm/TESKRMRmcp.h"

namespace {

constexpr uint32_t kResendSeconds = 5;

pthread_mutex_t* tableMutexOf(quelt_rmf2v::RMRmcp* rmcp) {
  auto* teskrm = dynamic_cast<TESKRMRmcp*>(rmcp);
  return teskrm ? &teskrm->tableMutex : nullptr;
}

// The member pointers of a stored ExpMemberList (into the value).
std::vector<const char*> memberPointers(const qz_value_t& list) {
  std::vector<const char*> members;
  if (const qz_array_t* array = list.ptr_array)
    for (uint32_t i = 0; i < array->element_count; ++i)
      if (array->elements[i].ptr_char) members.push_back(array->elements[i].ptr_char);
  return members;
}

}  // namespace

const char** NodeGroupRccp::getNodeList(const qz_value_t* exp_member_list, uint32_t* count) {
  *count = 0;
  if (!exp_member_list) return nullptr;
  const std::vector<const char*> members = memberPointers(*exp_member_list);
  if (members.empty()) return nullptr;
  auto** list = static_cast<const char**>(std::malloc(members.size() * sizeof(const char*)));
  if (!list) return nullptr;
  std::memcpy(list, members.data(), members.size() * sizeof(const char*));
  *count = static_cast<uint32_t>(members.size());
  return list;
}

int NodeGroupRccp::offerGroupEntry(di_table_handle_t txn, const char* operation,
                                   const std::string& name,
                                   const std::vector<const char*>& members) {
  const int rc = di_ngn_table_entry_1(txn, name.c_str(), members.data(),
                                      static_cast<uint32_t>(members.size()));
  if (rc == 0) return 0;
  if (!refusesTheEntry(rc)) {
    teskrminfo_trace("%s: di_ngn_table_entry_1 failed for %s, rc = %d", operation, name.c_str(),
                     rc);
    return rc;
  }
  teskrminfo_trace(
      "%s: di_ngn_table_entry_1 failed for %s, rc = %d; the group is not sent again until it "
      "changes",
      operation, name.c_str(), rc);
  refused_entries_.note(name, members, rc);
  return rc;
}

int NodeGroupRccp::updateNoxelNGInfo(di_table_op_t kind, const char* name,
                                     const char* const* members, uint32_t count) {
  const std::string group = orEmpty(name);
  const std::vector<const char*> entry(members, members + count);
  // An entry refused before as it stands now is not offered again.
  if (kind != DI_TABLE_DELETE)
    if (const int refused = refused_entries_.refusal(group, entry)) return refused;
  TableMutexHold hold(tableMutexOf(getRmcp()));
  Transaction txn;
  int rc = txn.open(kind);
  if (rc != 0) {
    teskrminfo_trace("updateNoxelNGInfo: di_init_table_1 failed, rc = %d", rc);
    return rc;
  }
  rc = offerGroupEntry(txn.get(), "updateNoxelNGInfo", group, entry);
  if (rc != 0) return rc;
  rc = commitResult(di_refresh_table_1(txn.get()));
  if (rc != 0) {
    teskrminfo_trace("updateNoxelNGInfo: di_refresh_table_1 failed, rc = %d", rc);
    return rc;
  }
  refused_entries_.forget(group);
  return 0;
}

int NodeGroupRccp::sendAllNodeGroupsNoxelD() {
  try {
    std::vector<std::string> names;
    std::vector<quelt_cu::OwnedValue> lists;
    {
      ScopedRows rows(resourceTable());
      for (uint32_t row = 0; row < rows.count(); ++row) {
        ColumnValues stored({"Name", "ExpMemberList"});
        stored.readResultRow(resourceTable(), rows, row);
        names.emplace_back(stored.value(0).ptr_char ? stored.value(0).ptr_char : "");
        lists.push_back(quelt_cu::OwnedValue::copyOf(stored.type(1), stored.value(1)));
      }
    }
    TableMutexHold hold(tableMutexOf(getRmcp()));
    Transaction txn;
    int rc = txn.open(DI_TABLE_WHOLE);
    if (rc == 0) rc = di_ngn_null_table_1(txn.get());
    if (rc != 0) {
      teskrminfo_trace("sendAllNodeGroupsNoxelD: opening the table failed, rc = %d", rc);
      return rc;
    }
    // A failed entry does not hold back the others. One that failed because
    // the table was busy makes the push count as failed, so that the resend
    // comes again; one the table refuses for what it holds does not, and is
    // left out of later pushes until it changes.
    int failed_rc = 0;
    std::vector<std::string> taken;
    for (size_t i = 0; i < names.size(); ++i) {
      const std::vector<const char*> members = memberPointers(lists[i].value());
      if (refused_entries_.refusal(names[i], members) != 0) continue;
      const int entry_rc = offerGroupEntry(txn.get(), "sendAllNodeGroupsNoxelD", names[i], members);
      if (entry_rc == 0)
        taken.push_back(names[i]);
      else if (!refusesTheEntry(entry_rc) && failed_rc == 0)
        failed_rc = entry_rc;
    }
    rc = commitResult(di_refresh_table_1(txn.get()));
    if (rc != 0) {
      teskrminfo_trace("sendAllNodeGroupsNoxelD: di_refresh_table_1 failed, rc = %d", rc);
      return rc;
    }
    for (const std::string& name : taken) refused_entries_.forget(name);
    return failed_rc;
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err = mappedError(e, "NodeGroupRccp::sendAllNodeGroupsNoxelD");
    return -1;
  }
}

int NodeGroupRccp::addNodeGroupNoxelD(const char* name) {
  quelt_cu::OwnedValue list = getExpMemList(name);
  const std::vector<const char*> members = memberPointers(list.value());
  const int rc =
      updateNoxelNGInfo(DI_TABLE_ADD, name, members.data(), static_cast<uint32_t>(members.size()));
  if (rc != 0 && !refused_entries_.refusal(orEmpty(name), members)) scheduleNoxelResend();
  return rc;
}

int NodeGroupRccp::removeNodeGroupNoxelD(const char* name) {
  const int rc = updateNoxelNGInfo(DI_TABLE_DELETE, name, nullptr, 0);
  // A group the table does not hold is already gone from it.
  if (rc != 0 && rc != DI_RC_NO_SUCH_ENTRY) scheduleNoxelResend();
  return rc;
}

int NodeGroupRccp::updateNodeGroupNoxelD(const char* name, const char* new_name) {
  if (new_name) {
    const int rc = updateNoxelNGInfo(DI_TABLE_DELETE, name, nullptr, 0);
    if (rc != 0) {
      scheduleNoxelResend();
      return rc;
    }
    return addNodeGroupNoxelD(new_name);
  }
  quelt_cu::OwnedValue list = getExpMemList(name);
  const std::vector<const char*> members = memberPointers(list.value());
  int rc = updateNoxelNGInfo(DI_TABLE_MODIFY, name, members.data(),
                             static_cast<uint32_t>(members.size()));
  if (rc == DI_RC_NO_SUCH_ENTRY)
    rc = updateNoxelNGInfo(DI_TABLE_ADD, name, members.data(),
                           static_cast<uint32_t>(members.size()));
  if (rc != 0 && !refused_entries_.refusal(orEmpty(name), members)) scheduleNoxelResend();
  return rc;
}

void NodeGroupRccp::scheduleNoxelResend() {
  std::lock_guard<std::mutex> hold(schedule_mutex_);
  if (pending_resend_ || !scheduler_) return;
  struct timespec when;
  getCurrentTime(&when);
  when.tv_sec += kResendSeconds;
  pending_resend_ = scheduler_->addOperation("NodeGroupTableResend", &resendNoxelTable, this, when);
}

void NodeGroupRccp::resendNoxelTable(void* controlPoint) {
  auto* self = static_cast<NodeGroupRccp*>(controlPoint);
  {
    std::lock_guard<std::mutex> hold(self->schedule_mutex_);
    self->pending_resend_ = 0;
  }
  int rc;
  {
    auto lock = self->lockRccp();
    rc = self->sendAllNodeGroupsNoxelD();
  }
  if (rc != 0) self->scheduleNoxelResend();
}
