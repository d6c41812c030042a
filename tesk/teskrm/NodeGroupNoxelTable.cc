// The Noxel daemon's node-group table: the whole push, and the single-group
// add, update and remove. A group enters the table by its name with the host
// names of its stored ExpMemberList, as they are stored.
//
// A failed single-group call is not dropped: it schedules a push of the whole
// table, repeated until one succeeds with every group, so the table comes
// back in step with the rows (a rename whose add failed included). A modify that the table answers
// "no such entry" is offered again as an add.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/NodeGroup.h"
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

int NodeGroupRccp::updateNoxelNGInfo(di_table_op_t kind, const char* name,
                                     const char* const* members, uint32_t count) {
  TableMutexHold hold(tableMutexOf(getRmcp()));
  Transaction txn;
  int rc = txn.open(kind);
  if (rc != 0) {
    teskrminfo_trace("updateNoxelNGInfo: di_init_table_1 failed, rc = %d", rc);
    return rc;
  }
  rc = di_ngn_table_entry_1(txn.get(), name, members, count);
  if (rc != 0) {
    teskrminfo_trace("updateNoxelNGInfo: di_ngn_table_entry_1 failed for %s, rc = %d", name, rc);
    return rc;
  }
  rc = commitResult(di_refresh_table_1(txn.get()));
  if (rc != 0) teskrminfo_trace("updateNoxelNGInfo: di_refresh_table_1 failed, rc = %d", rc);
  return rc;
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
    // A refused entry does not hold back the others, but the push counts as
    // failed, so that the resend comes again until the table holds every group.
    int refused_rc = 0;
    for (size_t i = 0; i < names.size(); ++i) {
      const std::vector<const char*> members = memberPointers(lists[i].value());
      const int entry_rc = di_ngn_table_entry_1(txn.get(), names[i].c_str(), members.data(),
                                                static_cast<uint32_t>(members.size()));
      if (entry_rc != 0) {
        teskrminfo_trace("sendAllNodeGroupsNoxelD: di_ngn_table_entry_1 failed for %s, rc = %d",
                         names[i].c_str(), entry_rc);
        if (refused_rc == 0) refused_rc = entry_rc;
      }
    }
    rc = commitResult(di_refresh_table_1(txn.get()));
    if (rc != 0)
      teskrminfo_trace("sendAllNodeGroupsNoxelD: di_refresh_table_1 failed, rc = %d", rc);
    return rc != 0 ? rc : refused_rc;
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
  if (rc != 0) scheduleNoxelResend();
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
  if (rc != 0) scheduleNoxelResend();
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
