// How managed nodes leave the class: a client's undefine, the daemon's own
// removal of one node (a superseded partition row, a node whose only
// address another partition now holds, a node dropped by its management
// server on a console), and the loss of a node's management-server entry.
//
// A removal undoes what the define did. When the row cannot go (the Noxel
// daemon refused to delete its entry, say), the node stays whole: its row,
// its control point, its place in the lists and its interface rows.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quelt/rmf/RMRmcp.h"
#include "quelt/rmf/selection.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/MNNetworkInterface.h"
#include "tesk/teskrm/ManagedNode.h"
#include "tesk/teskrm/NodeGroupCallbacks.h"
#include "tesk/teskrm/TeskCtrl.h"

namespace {

// The host names held this way come from C-style calls and need free, not delete.
struct FreeText {
  void operator()(char* text) const { std::free(text); }
};
using OwnedText = std::unique_ptr<char, FreeText>;

}  // namespace

// The work shared by both ways of removal, done once the row is gone. A client's undefine removes
// the interface rows before telling the node groups, the daemon's own removal does it the other
// way round. host_name must not be null and must outlive the control point's row.
void ManagedNodeRccp::removedNodeFollowUps(const char* host_name, bool interfaces_before_groups,
                                           bool report_undefined) {
  // The partition list is filled only on a console, so only there is a host taken out of it.
  if (on_console_) partition_status_.removeHost(host_name);
  fping_.removeHost(host_name);
  if (report_undefined) reportClassEvent(kResourceUndefinedId);
  auto removeInterfaces = [&] {
    // The name is quoted in the selection, so it is matched as a value and cannot change the
    // expression.
    if (MNNetworkInterfaceRccp* interfaces = networkInterfaces())
      interfaces->removeResource(
          quelt_rmf::formatSelection("Name==%s", quelt_rmf::quoteSelectionString(host_name).c_str())
              .c_str());
  };
  auto tellGroups = [&] {
    if (NodeGroupCallbacks* groups = nodeGroups()) groups->nodeDelOrChangeCB(host_name, nullptr);
  };
  if (interfaces_before_groups) {
    removeInterfaces();
    tellGroups();
  } else {
    tellGroups();
    removeInterfaces();
  }
}

// Each handle gets its own answer, and a failure with one does not stop the others. The class lock
// is held for the whole batch.
void ManagedNodeRccp::undefineResources(quelt_rmf2v::RMUndefineResourcesResponse* response,
                                        const qz_structured_data_t* options,
                                        const qz_resource_handle_t* handles, uint32_t count) {
  (void)options;
  auto lock = lockRccp();
  std::vector<qz_resource_handle_t> removed;
  for (uint32_t i = 0; i < count; ++i) {
    const qz_resource_handle_t& handle = handles[i];
    try {
      auto* rcp = static_cast<ManagedNodeRcp*>(findRcpByHandle(handle));
      if (!rcp) {
        response->undefineResourcesResponse(
            &handle, commonError(kCommonUnknownHandle, "undefineResources").get());
        continue;
      }
      // The name, id and status are read from the row, so they must be taken before
      // removeResourceData deletes it.
      OwnedText host_name(rcp->getHostName());
      const uint64_t universal_id = rcp->getHostUniversalId();
      // The management-server clean-up is asked for only when the node is up and has an id.
      const int cleanup = rcp->getStatus() == kNodeStatusUp && universal_id != 0 ? 1 : 0;
      cu_error_t* raw = nullptr;
      // On a nonzero result the loop goes on before anything else is undone, which keeps the node
      // whole. The error object passes to ErrorPtr, which releases it.
      if (removeResourceData(handle, cleanup, &raw) != 0) {
        quelt_cu::ErrorPtr err(raw);
        response->undefineResourcesResponse(&handle, err.get());
        continue;
      }
      --numNodesInDomain;
      if (host_name) removedNodeFollowUps(host_name.get(), true, false);
      response->undefineResourcesResponse(&handle, nullptr);
      // This ends the control point, so rcp must not be used after it; the handle belongs to the
      // caller's array and stays valid.
      rcp->deleteRcp();
      removed.push_back(handle);
    } catch (const std::exception& e) {
      quelt_cu::ErrorPtr err = mappedError(e, logName("undefineResources"));
      response->undefineResourcesResponse(&handle, err.get());
    }
  }
  response->responseComplete();
  // Observers hear once about the whole batch, and only of nodes really removed: of 3 handles with
  // 1 unknown, 2 are listed.
  if (!removed.empty()) {
    reportClassEvent(kResourceUndefinedId);
    notifyResourcesUndefined(removed.data(), static_cast<uint32_t>(removed.size()));
  }
}

// The handle is taken by value because it is still needed for the notification after deleteRcp has
// ended the control point. Nothing is returned and standard exceptions stop here, so a caller
// cannot tell whether the node went.
void ManagedNodeRccp::removeResource(qz_resource_handle_t handle, int mgmt_server_cleanup) {
  try {
    quelt_rmf2v::RMRcp* rcp = findRcpByHandle(handle);
    if (!rcp) {
      quelt_cu::ErrorPtr err = commonError(kCommonUnknownHandle, "removeResource");
      return;
    }
    OwnedText host_name(static_cast<ManagedNodeRcp*>(rcp)->getHostName());
    cu_error_t* raw = nullptr;
    if (removeResourceData(handle, mgmt_server_cleanup, &raw) != 0) {
      quelt_cu::ErrorPtr err(raw);
      return;
    }
    --numNodesInDomain;
    if (host_name) removedNodeFollowUps(host_name.get(), false, true);
    rcp->deleteRcp();
    notifyResourcesUndefined(&handle, 1);
    reportClassEvent(kResourceUndefinedId);
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err = mappedError(e, logName("removeResource"));
  }
}

// Acts only if server_name is the node's own management server; entries of other servers are left
// alone. The lookup reserves the control point, and each path gives that reservation back once.
void ManagedNodeRccp::rsrcUndefCB(const char* host_name, const char* server_name) {
  auto lock = lockRccp();
  teskrminfo_trace("rsrcUndefCB: Entered");
  teskrminfo_trace("Hostname %s and ManagementServerName %s", host_name ? host_name : "(null)",
                   server_name ? server_name : "(null)");
  ManagedNodeRcp* found = host_name ? getRcpByHostname(host_name) : nullptr;
  if (found) {
    std::string own_server;
    bool this_server = false;
    try {
      quelt_cu::OwnedValue configured = found->getAttrValue(kMNManagementServer);
      // A null or empty ManagementServer falls back to the primary host name from the Noxel
      // client. If that is missing too, own_server stays empty.
      if (configured.value().ptr_char && *configured.value().ptr_char) {
        own_server = configured.value().ptr_char;
      } else {
        OwnedText primary(noxel_client_->getPrimaryHostname(nullptr));
        if (primary) own_server = primary.get();
      }
      this_server = server_name && own_server == server_name;
      if (this_server && settings_->isRunningOnOrlet()) {
        // The handle is copied and the reservation given back before the removal, which ends the
        // control point. Setting found to null keeps the catch block and the last line from
        // releasing it again.
        const qz_resource_handle_t handle = *found->getResourceHandle();
        found->unreserve();
        found = nullptr;
        removeResource(handle, 0);
        if (NodeGroupCallbacks* groups = nodeGroups())
          groups->nodeDelOrChangeCB(host_name, nullptr);
      } else if (this_server) {
        resetToPreManaged(found, host_name);
      }
    } catch (...) {
      if (found) found->unreserve();
      throw;
    }
    if (found) found->unreserve();
  }
  teskrminfo_trace("rsrcUndefCB: Leaving");
}

// Turns the node back to PreManaged without removing it. The caller must hold a reservation on
// node. The table synchronisation is cancelled before the changes and scheduled again after them,
// so it is not left pending on a half-changed row.
void ManagedNodeRccp::resetToPreManaged(ManagedNodeRcp* node, const char* host_name) {
  // This must come before the mode is written, since setHeartbeat does nothing for a node already
  // in PreManaged mode.
  setHeartbeat(host_name, kNodeStatusUnknown);
  cancelTableSync();
  const qz_resource_handle_t handle = *node->getResourceHandle();
  // Kept in a local because the entry must be deleted under the old id, and the row is set to 0
  // below. An id that is 0 already skips both.
  const uint64_t universal_id = node->getHostUniversalId();
  if (universal_id != 0) {
    (void)updateNoxelNodeInfo(DI_TABLE_DELETE, universal_id, host_name, nullptr, 0, nullptr, 0);
    const char* name = persResAttrs[kMNUniversalId].name;
    qz_value_t zero{};
    const qz_data_type_t type = QZ_UINT64;
    resourceTable()->writeRowByHandle(handle, &name, &zero, &type, 1);
    // A direct write tells nobody, so each changed attribute is reported by hand once its row
    // value is in place.
    node->attrValChngNotification(zero, kMNUniversalId);
  }
  const char* name = persResAttrs[kMNMode].name;
  qz_value_t mode{};
  // The cast only satisfies the non-const field of the union; the text is a literal and must not
  // be changed or freed.
  mode.ptr_char = const_cast<char*>("PreManaged");
  const qz_data_type_t type = QZ_CHAR_PTR;
  resourceTable()->writeRowByHandle(handle, &name, &mode, &type, 1);
  node->attrValChngNotification(mode, kMNMode);
  if (NodeGroupCallbacks* groups = nodeGroups()) groups->nodeAttrChangeCB();
  scheduleTableSync();
}
