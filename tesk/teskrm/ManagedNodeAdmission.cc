// What node admission asks of the managed-node class: the follow-ups of a
// successful manage request, and which node already holds a name or an
// address, so that a request cannot take over another node's identity.
#include <strings.h>

#include <cstdlib>
#include <string>

#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/ManagedNode.h"
#include "tesk/teskrm/NodeGroupCallbacks.h"

namespace {

bool sameText(const char* a, const char* b) {
  return a && b && strcasecmp(a, b) == 0;
}

bool arrayHolds(const qz_value_t& value, qz_data_type_t type, const char* name) {
  if (type != QZ_CHAR_PTR_ARRAY || !value.ptr_array) return false;
  for (uint32_t i = 0; i < value.ptr_array->element_count; ++i)
    if (sameText(value.ptr_array->elements[i].ptr_char, name)) return true;
  return false;
}

}  // namespace

void ManagedNodeRccp::reqNodeMgmtSuccCB(const char* host_name) {
  static constexpr const char* kLogName = "ManagedNodeRccp::reqNodeMgmtSuccCB";
  auto lock = lockRccp();
  teskrminfo_trace("Entering ManagedNodeRccp::reqNodeMgmtSuccCB for %s",
                   host_name ? host_name : "");
  ScopedReservation node(getRcpByHostname(host_name));
  auto* rcp = static_cast<ManagedNodeRcp*>(node.get());
  if (!rcp) return;
  try {
    std::unique_ptr<char, decltype(&std::free)> old_mode(rcp->getMode(), &std::free);
    cancelTableSync();
    quelt_cu::OwnedValue managed = quelt_cu::OwnedValue::ofString("Managed");
    const char* column = persResAttrs[kMNMode].name;
    qz_data_type_t type = QZ_CHAR_PTR;
    resourceTable()->writeRowByHandle(*rcp->getResourceHandle(), &column, &managed.value(), &type,
                                      1);
    rcp->attrValChngNotification(managed.value(), kMNMode);
    if (isModeMinManaged(old_mode.get())) fping_.removeHost(host_name);
    old_mode.reset();
    if (rcp->getHostUniversalId() == localNodeId()) {
      rcp->setHeartbeat(kNodeStatusUp);
      teskrminfo_trace("reqNodeMgmtSuccCB: Status of %s is %d", host_name,
                       static_cast<int>(rcp->getStatus()));
    }
    if (NodeGroupCallbacks* groups = nodeGroups()) groups->nodeAttrChangeCB();
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err = mappedError(e, kLogName);
  }
  scheduleTableSync();
  teskrminfo_trace("Leaving ManagedNodeRccp::reqNodeMgmtSuccCB");
}

std::string ManagedNodeRccp::otherNodeHolding(const char* name, const char* host_name,
                                              uint64_t universal_id) {
  if (!name || !*name) return {};
  auto lock = lockRccp();
  ScopedRows rows(resourceTable());
  for (uint32_t i = 0; i < rows.count(); ++i) {
    ColumnValues row({"Hostname", "UniversalId", "ConnectivityIPAddrs"});
    row.readResultRow(resourceTable(), rows, i);
    const char* row_host = row.value(0).ptr_char;
    const bool is_requester = sameText(row_host, host_name) ||
                              (universal_id != 0 && row.value(1).val_uint64 == universal_id);
    if (is_requester) continue;
    if (sameText(row_host, name) || arrayHolds(row.value(2), row.type(2), name))
      return row_host && *row_host ? row_host : "(unnamed)";
  }
  return {};
}
