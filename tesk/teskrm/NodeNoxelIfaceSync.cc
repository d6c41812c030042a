// The management server and a managed node in step through the node's
// Vorda.ManagementServer resource: the node's attribute values fetched with
// its SyncData action, and the resource undefined when the node leaves.
//
// Both reach the node through a management-domain session without a
// contact, which on the management server also reaches every node of its
// Noxel node table. The node's resource is found by a selection of the
// server's and the node's names and addresses; every name goes into the
// selection as a quoted literal, so that no name can change what it picks.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quelt/rmf/selection.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/ManagedNode.h"
#include "tesk/teskrm/NodeNoxelIface.h"
#include "tesk/teskrm/NodeNoxelIfaceCalls.h"

namespace {

using namespace node_noxel_calls;

constexpr const char* kManagementServerClass = "Vorda.ManagementServer";
constexpr const char* kSyncAction = "SyncData";
constexpr int kErrProcessingRequest = 0x10b;
constexpr int kMsgNoMgmtServerResource = 57;
// Room for the records of the node's answer, unless it holds more pairs.
constexpr uint32_t kSyncRecordRoom = 30;
constexpr int kFailed = -1;

const char* shown(const char* text) {
  return text ? text : "";
}

// The host's names, then its addresses, each quoted and separated by single
// commas; the host text alone when the resolver does not know it.
std::string quotedHostList(NodeNoxelIface& client, const char* host) {
  ScopedHostIds ids;
  if (client.getNameAndIpAddrList(host, ids.get()) != 0)
    return quelt_rmf::quoteSelectionString(shown(host));
  std::string list;
  auto append = [&](const char* item) {
    if (!list.empty()) list += ',';
    list += quelt_rmf::quoteSelectionString(item);
  };
  for (int i = 0; i < (*ids).nameCount; ++i) append((*ids).names[i]);
  for (int i = 0; i < (*ids).addressCount; ++i) append((*ids).addresses[i]);
  return list;
}

// An error that an answer carried, as message 49 naming the operation.
cu_error_t* answerError(const char* operation, const char* text) {
  return pkg_error(kErrProcessingRequest, TESKRM_MSG_RETURNED_BY_FUNCTION, operation, nullptr,
                   operation, shown(text));
}

bool isIdType(qz_data_type_t type) {
  return type == QZ_INT32 || type == QZ_UINT32;
}

// The record of one (id, value) pair of the node's answer, or false when
// the pair is not taken: an id that is no attribute of the managed-node
// class, or a value of another data type than the attribute's.
bool recordOf(const qz_sd_element_t& id_element, const qz_sd_element_t& value_element,
              rm_attribute_value_t* record) {
  if (!isIdType(id_element.data_type)) return false;
  const int32_t id = id_element.value.val_int32;
  if (id < 0 || id >= kMNAttributeCount) return false;
  if (value_element.data_type != persResAttrs[id].dataType) return false;
  record->rm_attribute_id = id;
  record->rm_data_type = value_element.data_type;
  record->rm_value = value_element.value;
  if (value_element.data_type == QZ_CHAR_PTR) {
    record->rm_value.ptr_char =
        value_element.value.ptr_char ? strdup(value_element.value.ptr_char) : nullptr;
  } else if (cu_dtc_flags(value_element.data_type) & CU_DTC_POINTER) {
    record->rm_value.ptr = nullptr;
  }
  return true;
}

}  // namespace

rm_attribute_value_t* NodeNoxelIface::syncNodeData(const char* node_host_name,
                                                   const char* mgmt_server_name,
                                                   const qz_structured_data_t* input,
                                                   uint32_t* count, cu_error_t** err) {
  static const char* const kName = "syncNodeData";
  teskrminfo_trace("NodeNoxelIface::syncNodeData entered. hostname=[%s], mgmtSvrName=[%s]",
                   shown(node_host_name), shown(mgmt_server_name));
  *count = 0;
  auto leaveEmpty = [&](cu_error_t* error) -> rm_attribute_value_t* {
    if (error) *err = error;
    teskrminfo_trace("NodeNoxelIface::syncNodeData leaving. Returning NULL");
    return nullptr;
  };
  if (!node_host_name || !*node_host_name || !mgmt_server_name || !*mgmt_server_name)
    return leaveEmpty(answerError(kName, "no host name of the node or of the management server"));

  ScopedSession session(*this);
  if (const int rc = startDistributedSession(nullptr, session.out()); rc != 0)
    return leaveEmpty(platformFailure(kName, rc).release());

  const std::string servers = quotedHostList(*this, mgmt_server_name);
  const std::string nodes = std::strcmp(node_host_name, mgmt_server_name) == 0
                                ? servers
                                : quotedHostList(*this, node_host_name);
  const std::string selection = "Hostname IN {" + servers +
                                "} && ManagerType == \"Kelmo\" && NodeNameList IN {" + nodes + "}";
  // A selection cut short would pick other resources: a longer one is refused.
  if (selection.size() > kSyncSelectionMax) {
    teskrminfo_trace("syncNodeData: the selection of %zu characters is longer than %zu",
                     selection.size(), kSyncSelectionMax);
    return leaveEmpty(answerError(kName,
                                  "the names of the node and of the management server "
                                  "make the selection too long"));
  }
  teskrminfo_trace("syncNodeData: Select Str [%s]", selection.c_str());

  qz_resource_handle_t resource{};
  {
    ScopedResponse<mc_enumerate_rsp_t> found;
    uint32_t responses = 0;
    const int rc = mc_enumerate_resources_bp_1(session.get(), found.out(), &responses,
                                               kManagementServerClass, selection.c_str());
    if (rc != 0) return leaveEmpty(platformFailure(kName, rc).release());
    if (found.errnum() != 0) return leaveEmpty(answerError(kName, found.errorText()));
    if (!found.get() || found->mc_count == 0)
      return leaveEmpty(pkg_error(kErrProcessingRequest, kMsgNoMgmtServerResource, kName, nullptr));
    resource = found->mc_rsrc_hndls[0];
  }

  ScopedResponse<mc_action_rsp_t> answer;
  uint32_t answers = 0;
  const int rc =
      mc_invoke_action_bp_1(session.get(), answer.out(), &answers, resource, kSyncAction, input);
  if (rc != 0) return leaveEmpty(platformFailure(kName, rc).release());
  if (!answer.get() || answers == 0) return leaveEmpty(nullptr);
  if (answer.errnum() != 0) return leaveEmpty(answerError(kName, answer.errorText()));

  // Element 0 of each output is not read; then (id, value) pairs.
  uint32_t pairs = 0;
  for (uint32_t i = 0; i < answer->mc_data_count; ++i)
    if (const qz_structured_data_t* output = answer->mc_data[i]; output)
      pairs += output->element_count > 0 ? (output->element_count - 1) / 2 : 0;
  const uint32_t room = std::max(pairs, kSyncRecordRoom);
  auto* records =
      static_cast<rm_attribute_value_t*>(std::calloc(room, sizeof(rm_attribute_value_t)));
  if (!records)
    return leaveEmpty(answerError(kName, "memory ran out for the node's attribute values"));
  uint32_t taken = 0;
  for (uint32_t i = 0; i < answer->mc_data_count; ++i) {
    const qz_structured_data_t* output = answer->mc_data[i];
    if (!output) continue;
    for (uint32_t e = 1; e + 1 < output->element_count; e += 2)
      if (recordOf(output->elements[e], output->elements[e + 1], &records[taken])) ++taken;
  }
  *count = taken;
  teskrminfo_trace("NodeNoxelIface::syncNodeData leaving. Returning %d attributes",
                   static_cast<int>(taken));
  return records;
}

int NodeNoxelIface::removeMgmtSvrInfo(const char* node_host_name, const char* mgmt_server_name) {
  static const char* const kName = "removeMgmtSvrInfo";
  if (!node_host_name || !*node_host_name) return kFailed;
  std::string server;
  if (mgmt_server_name && *mgmt_server_name) {
    server = mgmt_server_name;
  } else {
    char* primary = getPrimaryHostname(nullptr);
    if (primary) server = primary;
    std::free(primary);
    if (server.empty()) return kFailed;
  }
  const std::string selection = "Hostname==" + quelt_rmf::quoteSelectionString(server) +
                                " && NodeNameList IN {" +
                                quelt_rmf::quoteSelectionString(node_host_name) + "}";
  if (selection.size() > kRemoveSelectionMax) {
    teskrminfo_trace("removeMgmtSvrInfo: the selection of %zu characters is longer than %zu",
                     selection.size(), kRemoveSelectionMax);
    return kFailed;
  }

  ScopedSession session(*this);
  if (const int rc = startDistributedSession(nullptr, session.out()); rc != 0) {
    logPlatformFailure(kName, rc);
    return kFailed;
  }
  ScopedResponse<mc_enumerate_rsp_t> found;
  uint32_t responses = 0;
  int rc = mc_enumerate_resources_bp_1(session.get(), found.out(), &responses,
                                       kManagementServerClass, selection.c_str());
  if (rc != 0) {
    logPlatformFailure(kName, rc);
    return kFailed;
  }
  if (!found.get()) return 0;
  if (found.errnum() != 0) return kFailed;
  if (found->mc_count == 0) return 0;

  ScopedStructuredData options = forcedOption();
  if (!options) return kFailed;
  ScopedResponse<mc_rsrc_hndl_rsp_t> undefined;
  rc = mc_undefine_resource_bp_1(session.get(), undefined.out(), found->mc_rsrc_hndls[0],
                                 options.get());
  if (rc != 0) {
    logPlatformFailure(kName, rc);
    return kFailed;
  }
  // A refused undefine left the entry on the node: that is no success.
  if (undefined.errnum() != 0) {
    teskrminfo_trace("NodeNoxelIface::removeMgmtSvrInfo - Undefine Error %d: %s",
                     undefined.errnum(), undefined.errorText());
    return kFailed;
  }
  return 0;
}
