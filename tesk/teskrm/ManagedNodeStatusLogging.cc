// The one-shot switches of a managed node: its ControlFlag, which lets the
// node's install messages through while it is 1, and its AllowManageRequest,
// which lets one manage request admit the node. Both are set back to 0 the
// same way.
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/ManagedNode.h"
#include "tesk/teskrm/NodeGroupCallbacks.h"

void ManagedNodeRccp::resetSwitchAttribute(const char* host_name, int32_t id,
                                           const char* log_name) {
  auto lock = lockRccp();
  ScopedReservation node(getRcpByHostname(host_name));
  auto* rcp = static_cast<ManagedNodeRcp*>(node.get());
  if (!rcp) return;
  try {
    if (rcp->getAttrValue(id).value().val_uint32 != 1) return;
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err = mappedError(e, log_name);
    return;
  }
  cancelTableSync();
  try {
    qz_value_t off;
    off.val_uint64 = 0;
    const char* column = persResAttrs[id].name;
    qz_data_type_t type = QZ_UINT32;
    resourceTable()->writeRowByHandle(*rcp->getResourceHandle(), &column, &off, &type, 1);
    rcp->attrValChngNotification(off, id);
    if (NodeGroupCallbacks* groups = nodeGroups()) groups->nodeAttrChangeCB();
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err = mappedError(e, log_name);
  }
  scheduleTableSync();
}

void ManagedNodeRccp::stopStatusLogging(const char* host_name) {
  resetSwitchAttribute(host_name, kMNControlFlag, "ManagedNodeRccp::stopStatusLogging");
}

void ManagedNodeRccp::resetAllowManageReqAttr(const char* host_name) {
  resetSwitchAttribute(host_name, kMNAllowManageRequest,
                       "ManagedNodeRccp::resetAllowManageReqAttr");
}
