// Removal of one node by the daemon itself (a superseded partition row, a
// node whose only address another partition now holds).
#include <cstdlib>

#include "quelt/rmf/RMRmcp.h"
#include "quelt/rmf/selection.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/MNNetworkInterface.h"
#include "tesk/teskrm/ManagedNode.h"
#include "tesk/teskrm/NodeGroup.h"

void ManagedNodeRccp::removeResource(qz_resource_handle_t handle, int mgmt_server_cleanup) {
  quelt_rmf2v::RMRcp* rcp = findRcpByHandle(handle);
  if (!rcp) {
    quelt_cu::ErrorPtr err = commonError(kCommonUnknownHandle, "removeResource");
    return;
  }
  char* host_name = static_cast<ManagedNodeRcp*>(rcp)->getHostName();
  cu_error_t* raw = nullptr;
  if (removeResourceData(handle, mgmt_server_cleanup, &raw) != 0) {
    quelt_cu::ErrorPtr err(raw);
    std::free(host_name);
    return;
  }
  --numNodesInDomain;
  if (host_name) {
    if (on_console_) partition_status_.removeHost(host_name);
    fping_.removeHost(host_name);
    reportClassEvent(kResourceUndefinedId);
    if (auto* groups = dynamic_cast<NodeGroupRccp*>(getRmcp()->findRccpByName("Vorda.NodeGroup")))
      groups->nodeDelOrChangeCB(host_name, nullptr);
    if (auto* interfaces = dynamic_cast<MNNetworkInterfaceRccp*>(
            getRmcp()->findRccpByName("Vorda.MNNetworkInterface")))
      interfaces->removeResource(
          quelt_rmf::formatSelection("Name==%s", quelt_rmf::quoteSelectionString(host_name).c_str())
              .c_str());
    std::free(host_name);
  }
  rcp->deleteRcp();
  notifyResourcesUndefined(&handle, 1);
  reportClassEvent(kResourceUndefinedId);
}
