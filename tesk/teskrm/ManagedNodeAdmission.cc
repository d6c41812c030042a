// What node admission asks of the managed-node class: the follow-ups of a
// successful manage request, and the nodes' identities (names, addresses,
// hardware), so that a request cannot take over another node's identity.
#include <cstdlib>
#include <string>
#include <vector>

#include "common/HostNameUtils.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/ManagedNode.h"
#include "tesk/teskrm/NodeGroupCallbacks.h"

namespace {

// A null char pointer reads as the empty string, since a std::string must not be built from null.
std::string textOf(const qz_value_t& value) {
  return value.ptr_char ? value.ptr_char : "";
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
    // The mode is read before the row write, because the ping list step below needs the mode the
    // node had until now.
    std::unique_ptr<char, decltype(&std::free)> old_mode(rcp->getMode(), &std::free);
    // The table sync is cancelled before the row changes and scheduled again after the catch, so a
    // failed write brings it back too.
    cancelTableSync();
    quelt_cu::OwnedValue managed = quelt_cu::OwnedValue::ofString("Managed");
    const char* column = persResAttrs[kMNMode].name;
    qz_data_type_t type = QZ_CHAR_PTR;
    resourceTable()->writeRowByHandle(*rcp->getResourceHandle(), &column, &managed.value(), &type,
                                      1);
    rcp->attrValChngNotification(managed.value(), kMNMode);
    // A node that was MinManaged until now leaves the ping list; for another old mode the list is
    // not touched.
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

std::vector<NodeIdentity> ManagedNodeRccp::nodeIdentities(bool resolve) {
  std::vector<NodeIdentity> nodes;
  {
    auto lock = lockRccp();
    ScopedRows rows(resourceTable());
    for (uint32_t i = 0; i < rows.count(); ++i) {
      // The numbers given to row.value and row.type below are positions in this list, from 0 for
      // Hostname to 5 for ConnectivityIPAddrs, so a change of order here must be matched there.
      ColumnValues row(
          {"Hostname", "UniversalId", "HWType", "HWModel", "HWSerialNum", "ConnectivityIPAddrs"});
      row.readResultRow(resourceTable(), rows, i);
      NodeIdentity node;
      node.host = textOf(row.value(0));
      node.id = row.value(1).val_uint64;
      node.hardware = {textOf(row.value(2)), textOf(row.value(3)), textOf(row.value(4))};
      // A column that does not come back as a string array gives null here, and the loop then adds
      // no address.
      const qz_array_t* addresses =
          row.type(5) == QZ_CHAR_PTR_ARRAY ? row.value(5).ptr_array : nullptr;
      for (uint32_t j = 0; addresses && j < addresses->element_count; ++j)
        if (addresses->elements[j].ptr_char)
          node.addresses.push_back(addresses->elements[j].ptr_char);
      nodes.push_back(std::move(node));
    }
  }
  // The resolver is asked without the class lock.
  for (NodeIdentity& node : nodes) {
    if (!resolve || node.host.empty()) continue;
    HostIdList ids;
    // A name that cannot be resolved leaves the node in the result with its stored addresses.
    if (KELMO_COMMON::getNameAndIpAddrList(node.host.c_str(), &ids) != 0) continue;
    // Resolved addresses are appended to the stored ones without a comparison, so an address found
    // in both places is listed twice.
    for (int j = 0; j < ids.addressCount; ++j) node.addresses.push_back(ids.addresses[j]);
    KELMO_COMMON::freeHostIdsContent(ids);
  }
  return nodes;
}
