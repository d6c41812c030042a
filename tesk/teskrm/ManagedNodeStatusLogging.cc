// The install-status logging switch of a managed node: its ControlFlag,
// which lets the node's install messages through while it is 1.
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/ManagedNode.h"
#include "tesk/teskrm/NodeGroupCallbacks.h"

void ManagedNodeRccp::stopStatusLogging(const char* host_name) {
  auto lock = lockRccp();
  ScopedReservation node(getRcpByHostname(host_name));
  auto* rcp = static_cast<ManagedNodeRcp*>(node.get());
  if (!rcp) return;
  try {
    if (rcp->getControlFlag() != 1) return;
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err = mappedError(e, "ManagedNodeRccp::stopStatusLogging");
    return;
  }
  cancelTableSync();
  try {
    qz_value_t off;
    off.val_uint64 = 0;
    const char* column = persResAttrs[kMNControlFlag].name;
    qz_data_type_t type = QZ_UINT32;
    resourceTable()->writeRowByHandle(*rcp->getResourceHandle(), &column, &off, &type, 1);
    rcp->attrValChngNotification(off, kMNControlFlag);
    if (NodeGroupCallbacks* groups = nodeGroups()) groups->nodeAttrChangeCB();
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err = mappedError(e, "ManagedNodeRccp::stopStatusLogging");
  }
  scheduleTableSync();
}
