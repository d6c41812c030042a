// The lists the class hands to its monitors (the minimally managed hosts for
// the ping list, the partitions for the partition status) and the re-report
// of Status after a ping cycle.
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
    if (node.get()) static_cast<ManagedNodeRcp*>(node.get())->reportDynamicChange(kMNDynStatus);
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
