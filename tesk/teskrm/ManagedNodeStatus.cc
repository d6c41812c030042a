// Node status tracking: heartbeat statuses from the Noxel daemon, power
// statuses by host name, the reset when the Noxel link is lost, the lists
// the class hands to its monitors (the minimally managed hosts for the ping
// list, the partitions for the partition status) and the re-report of
// Status after a ping cycle.
//
// Every path that gives a node a status, or pushes one, does so under that
// node's resource lock (taken by the node's own operations); the heartbeat
// message and the reset of every node also hold the class lock, so a node
// cannot be removed or renamed half-way through them.
#include <cstdlib>
#include <cstring>
#include <string>

#include "quelt/rmf/RMErrors.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/ManagedNode.h"

void ManagedNodeRccp::readHostList(strent** list, int only_min_managed) {
  *list = nullptr;
  strent* last = nullptr;
  try {
    ScopedRows rows(resourceTable());
    for (uint32_t i = 0; i < rows.count(); ++i) {
      ColumnValues row({"Hostname", "Mode"});
      row.readResultRow(resourceTable(), rows, i);
      if (only_min_managed && !isModeMinManaged(row.value(1).ptr_char)) continue;
      if (!row.value(0).ptr_char) continue;
      strent* node = createstrent(row.value(0).ptr_char);
      if (!node)
        throw quelt_rmf::RMOperError("ManagedNodeRccp::readHostList", __LINE__, __FILE__, "malloc",
                                     0);
      if (last)
        last->next = node;
      else
        *list = node;
      last = node;
    }
  } catch (...) {
    freestrlst(*list);
    *list = nullptr;
    throw;
  }
}

void ManagedNodeRccp::sendStatusChanges(const strent* hosts) {
  for (const strent* host = hosts; host; host = host->next) {
    ScopedReservation node(getRcpByHostname(host->str));
    if (!node.get()) continue;
    auto lock = node.get()->lockRcp();
    static_cast<ManagedNodeRcp*>(node.get())->reportDynamicChange(kMNDynStatus);
  }
}

void ManagedNodeRccp::noxelHearbeatMsgCB(uint64_t node_id, int status) {
  auto lock = lockRccp();
  if (node_id == 0) {
    teskrminfo_trace("setHeartbeat: NodeId - 0");
    return;
  }
  ScopedReservation node(getRcpByUniversalId(node_id));
  if (!node.get()) {
    teskrminfo_trace("setHeartbeat: No ManagedNode resource with this nodeid");
    return;
  }
  try {
    static_cast<ManagedNodeRcp*>(node.get())->setHeartbeat(static_cast<uint32_t>(status));
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err = mappedError(e, logName("noxelHearbeatMsgCB"));
  }
}

void ManagedNodeRccp::setHeartbeat(const char* host_name, uint32_t status) {
  if (!host_name) {
    teskrminfo_trace("setHeartbeat: hostname NULL");
    return;
  }
  ScopedReservation node(getRcpByHostname(host_name));
  if (!node.get()) {
    teskrminfo_trace("setHeartbeat: hostname %s not a ManagedNode resource", host_name);
    return;
  }
  static_cast<ManagedNodeRcp*>(node.get())->setHeartbeat(status);
  teskrminfo_trace("setHeartbeat: %s %d", host_name, static_cast<int>(status));
}

void ManagedNodeRccp::setPowerStatus(const char* host_name, uint32_t status) {
  if (!host_name) {
    teskrminfo_trace("setPowerStatus: hostname NULL");
    return;
  }
  ScopedReservation node(getRcpByHostname(host_name));
  if (!node.get()) return;
  static_cast<ManagedNodeRcp*>(node.get())->setPowerStatus(status);
  teskrminfo_trace("setPowerStatus: %s %d", host_name, static_cast<int>(status));
}

void ManagedNodeRccp::unsetStatus() {
  auto lock = lockRccp();
  try {
    const uint64_t local_id = localNodeId();
    ScopedRows rows(resourceTable());
    for (uint32_t i = 0; i < rows.count(); ++i) {
      ColumnValues row({"ResourceHandle", "Hostname", "UniversalId"});
      row.readResultRow(resourceTable(), rows, i);
      const char* host_name = row.value(1).ptr_char;
      if (!host_name || !row.value(0).ptr_rsrc_handle) continue;
      if (row.value(2).val_uint64 == local_id) {
        teskrminfo_trace(
            "ManagedNodeRccp::unsetStatus The management server is also the managed "
            "node...skipping.");
        continue;
      }
      // The node of this very row, found by its handle: a lookup by host
      // name for every row would scan the table once per node.
      ScopedReservation node(findAndReserveRcp(*row.value(0).ptr_rsrc_handle));
      if (!node.get()) continue;
      static_cast<ManagedNodeRcp*>(node.get())->setHeartbeat(kNodeStatusUnknown);
      teskrminfo_trace("setHeartbeat: %s %d", host_name, static_cast<int>(kNodeStatusUnknown));
    }
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err = mappedError(e, "unsetStatus");
  }
}

void ManagedNodeRccp::getPartitionInfo(PartitionEntry** list) {
  *list = nullptr;
  PartitionEntry* last = nullptr;
  ScopedRows rows(resourceTable());
  for (uint32_t i = 0; i < rows.count(); ++i) {
    ColumnValues row({"Hostname", "HWModel", "HWSerialNum", "LParID"});
    row.readResultRow(resourceTable(), rows, i);
    auto text = [&](size_t at) {
      return std::string(row.value(at).ptr_char ? row.value(at).ptr_char : "");
    };
    const std::string key = text(3) + "*" + text(1) + "*" + text(2);
    auto* entry = static_cast<PartitionEntry*>(std::calloc(1, sizeof(PartitionEntry)));
    if (entry) {
      entry->hostName = strdup(text(0).c_str());
      entry->partitionKey = strdup(key.c_str());
      entry->status = PartitionStatus::kStatusUnknown;
    }
    if (!entry || !entry->hostName || !entry->partitionKey) {
      // Memory ran out: the caller gets no list.
      PartitionStatus::freePartitionEnt(entry);
      while (*list) {
        PartitionEntry* next = (*list)->next;
        PartitionStatus::freePartitionEnt(*list);
        *list = next;
      }
      return;
    }
    if (last)
      last->next = entry;
    else
      *list = entry;
    last = entry;
  }
}
