// On a console: what the partition status reports to the managed-node class.
// A change of a partition's state is pushed as the node's PowerStatus; a
// partition that left the console's list removes its node unless the node's
// heartbeat says it is up.
#include <cstring>
#include <unordered_set>

#include "tesk/teskrm/ClassPattern.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/ManagedNode.h"

void ManagedNodeRccp::PartitionStatusChangeCB(void* controlPoint, strent* changedHosts) {
  teskrminfo_trace("PartitionStatusChangeCB: Entered");
  PowerStatusChangeCBStub(controlPoint, changedHosts);
  teskrminfo_trace("PartitionStatusChangeCB: Leaving");
}

void PowerStatusChangeCBStub(void* controlPoint, strent* hosts) {
  if (auto* self = static_cast<ManagedNodeRccp*>(controlPoint)) self->PowerStatusChangeCB(hosts);
}

void ManagedNodeRccp::PowerStatusChangeCB(const strent* hosts) {
  auto lock = lockRccp();
  try {
    std::unordered_set<std::string> changed;
    for (const strent* entry = hosts; entry; entry = entry->next)
      if (entry->str) changed.insert(entry->str);
    ScopedRows rows(resourceTable());
    for (uint32_t i = 0; i < rows.count(); ++i) {
      ColumnValues row({"Hostname"});
      row.readResultRow(resourceTable(), rows, i);
      const char* host_name = row.value(0).ptr_char;
      if (!host_name || !changed.count(host_name)) continue;
      ScopedReservation node(getRcpByHostname(host_name));
      if (node.get())
        static_cast<ManagedNodeRcp*>(node.get())->reportDynamicChange(kMNDynPowerStatus);
    }
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err = mappedError(e, "PowerStatusChangeCB");
  }
}

void ManagedNodeRccp::PartitionDeleteCB(void* controlPoint, const char* hostName) {
  auto* self = static_cast<ManagedNodeRccp*>(controlPoint);
  if (!self || !hostName) return;
  auto lock = self->lockRccp();
  qz_resource_handle_t handle;
  uint32_t status = kNodeStatusUnknown;
  {
    ScopedReservation node(self->getRcpByHostname(hostName));
    if (!node.get()) return;
    handle = *node.get()->getResourceHandle();
    try {
      status = static_cast<ManagedNodeRcp*>(node.get())->getStatus();
    } catch (const std::exception& e) {
      // A status that cannot be read is not "up": the partition is gone.
      quelt_cu::ErrorPtr err = mappedError(e, "ManagedNodeRccp::PartitionDeleteCB");
    }
  }
  if (status != kNodeStatusUp) {
    try {
      self->removeResource(handle, 0);
    } catch (const std::exception& e) {
      quelt_cu::ErrorPtr err = mappedError(e, "ManagedNodeRccp::PartitionDeleteCB");
    }
  }
  teskrminfo_trace("PartitionDeleteCB: %s status %d %s", hostName, static_cast<int>(status),
                   status != kNodeStatusUp ? "removed" : "kept");
}
