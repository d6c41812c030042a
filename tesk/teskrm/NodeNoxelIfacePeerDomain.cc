// Peer-domain operations of the Noxel client: the state of a node's peer
// domain, and making, starting, stopping, extending, shrinking, removing,
// synchronising and preparing peer domains on other nodes. Each operation
// opens a session of its own to the named node's daemon and ends it before
// it returns.
//
// Failed platform calls are traced and written to the product log under
// "NodeNoxelIface::<operation>"; errors that an answer carries, and refused
// define, offline and undefine requests, go to the trace only. No error
// object reaches the caller: 127 (state) or -1 (the others) says it failed.
#include <strings.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quelt/cu/clock.h"
#include "quelt/cu/error.h"
#include "quelt/cu/owned_value.h"
#include "quelt/rmf/selection.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/NodeNoxelIface.h"
#include "tesk/teskrm/NodeNoxelIfaceCalls.h"

namespace {

using namespace node_noxel_calls;

constexpr const char* kPeerDomainClass = "Vorda.PeerDomain";
constexpr const char* kPeerNodeClass = "Vorda.PeerNode";
constexpr const char* kManagementServerClass = "Vorda.ManagementServer";
constexpr int kFailed = -1;
constexpr int kUndetermined = 127;
constexpr uint32_t kForcedOffline = 1;
// A peer node is given this long to go offline before it is removed.
constexpr std::chrono::seconds kPeerNodeOfflinePause{30};

constexpr const char* kStateLines[] = {
    "0 - No PeerDomain\n",
    "1 - PeerDomain Offline\n",
    "2 - PeerDomain Online only local node Defined & Online\n",
    "3 - PeerDomain Online both nodes Defined & only local node Online\n",
    "4 - PeerDomain Online both nodes Online\n",
};

int traceState(int state) {
  if (state >= 0 && state <= 4) teskrminfo_trace("%s", kStateLines[state]);
  return state;
}

std::vector<std::string> presentNames(const char* first, const char* second) {
  std::vector<std::string> names;
  if (first) names.emplace_back(first);
  if (second) names.emplace_back(second);
  return names;
}

// The resources of a class that the selection picks (all for nullptr) on
// the session. 0 with the answer in *resources; -1 when the call failed
// (logged) or the answer carries an error (traced).
int enumerate(mc_sess_hndl_t session, const char* class_name, const char* selection,
              const char* operation, ScopedResponse<mc_enumerate_rsp_t>* resources) {
  uint32_t count = 0;
  const int rc =
      mc_enumerate_resources_bp_1(session, resources->out(), &count, class_name, selection);
  if (rc != 0) {
    logPlatformFailure(operation, rc);
    return kFailed;
  }
  if (!resources->get() || resources->errnum() != 0) {
    teskrminfo_trace("%s - Enumerate Error %d", operationName(operation).c_str(),
                     resources->errnum());
    return kFailed;
  }
  return 0;
}

// One attribute of a resource, persistent or dynamic. 0 with *value holding
// it, or left empty when the answer lacks it; -1 when the call failed
// (logged) or the answer carries an error (traced).
int queryAttribute(mc_sess_hndl_t session, const qz_resource_handle_t& handle, bool dynamic,
                   const char* name, const char* operation, OwnedValue* value) {
  ScopedResponse<mc_attribute_rsp_t> answer;
  const char* const names[] = {name};
  const int rc = dynamic ? mc_query_d_handle_bp_1(session, answer.out(), handle, names, 1)
                         : mc_query_p_handle_bp_1(session, answer.out(), handle, names, 1);
  if (rc != 0) {
    logPlatformFailure(operation, rc);
    return kFailed;
  }
  if (!answer.get() || answer.errnum() != 0) {
    teskrminfo_trace("%s - Query Error %d", operationName(operation).c_str(), answer.errnum());
    return kFailed;
  }
  for (uint32_t i = 0; i < answer->mc_attr_count; ++i) {
    const mc_attribute_t& attribute = answer->mc_attrs[i];
    if (attribute.mc_at_name && std::strcmp(attribute.mc_at_name, name) == 0) {
      *value = OwnedValue::copyOf(attribute.mc_at_dtype, attribute.mc_at_value);
      return 0;
    }
  }
  return 0;
}

// Opens a local session to the node; false when it cannot (logged).
bool openLocalSession(NodeNoxelIface& client, const char* node, const char* operation,
                      ScopedSession* session) {
  const int rc = client.startLocalSession(node, session->out());
  if (rc == 0) return true;
  logPlatformFailure(operation, rc);
  return false;
}

// The node's first peer domain on the session: 1 with *domain set, 0 when
// it has none, -1 when the enumeration failed.
int firstPeerDomain(mc_sess_hndl_t session, const char* operation, qz_resource_handle_t* domain) {
  ScopedResponse<mc_enumerate_rsp_t> domains;
  if (enumerate(session, kPeerDomainClass, nullptr, operation, &domains) != 0) return kFailed;
  if (domains->mc_count == 0) return 0;
  *domain = domains->mc_rsrc_hndls[0];
  return 1;
}

// Brings the resource online (or forces it offline) on the session: 0 when
// accepted; -1 when the call failed (logged) or the answer carries an error
// (traced as "NodeNoxelIface::<operation> error is %d").
int changeOpState(mc_sess_hndl_t session, const qz_resource_handle_t& handle, bool online,
                  const char* operation) {
  ScopedStructuredData options;
  if (!online && !(options = forcedOption())) return kFailed;
  ScopedResponse<mc_rsrc_hndl_rsp_t> answer;
  const int rc =
      online ? mc_online_bp_2(session, answer.out(), handle, nullptr)
             : mc_offline_bp_2(session, answer.out(), handle, kForcedOffline, options.get());
  if (rc != 0) {
    logPlatformFailure(operation, rc);
    return kFailed;
  }
  if (!answer.get() || answer.errnum() != 0) {
    teskrminfo_trace("%s error is %d", operationName(operation).c_str(), answer.errnum());
    return kFailed;
  }
  return 0;
}

// Runs a class action on the session: 0, or -1 when the call failed
// (logged) or the answer carries an error (traced with its text).
int runClassAction(mc_sess_hndl_t session, const char* class_name, const char* action,
                   const qz_structured_data_t* input, const char* operation) {
  ScopedResponse<mc_action_rsp_t> answer;
  uint32_t count = 0;
  const int rc = mc_invoke_class_action_bp_2(session, answer.out(), &count, class_name, action,
                                             nullptr, 0, input);
  if (rc != 0) {
    logPlatformFailure(operation, rc);
    return kFailed;
  }
  if (answer.errnum() != 0) {
    teskrminfo_trace("Error code from Noxel when invoking %s was %d, message is [%s]", action,
                     answer.errnum(), answer.errorText());
    return kFailed;
  }
  return 0;
}

bool isOnline(const OwnedValue& op_state) {
  switch (op_state.type()) {
    case QZ_INT32:
      return op_state.value().val_int32 == 1;
    case QZ_UINT32:
      return op_state.value().val_uint32 == 1;
    case QZ_INT64:
      return op_state.value().val_int64 == 1;
    case QZ_UINT64:
      return op_state.value().val_uint64 == 1;
    default:
      return false;
  }
}

// A peer node whose OpState was read.
struct PeerNodeState {
  bool online = false;
  std::string name;
};

}  // namespace

// ---- State ------------------------------------------------------------------------

int NodeNoxelIface::getPeerDomainStatus(const char* node, char** domain_name) {
  constexpr const char* kOperation = "getPeerDomainStatus";
  if (domain_name) *domain_name = nullptr;
  ScopedSession session(*this);
  if (!openLocalSession(*this, node, kOperation, &session)) return kUndetermined;
  qz_resource_handle_t domain;
  {
    ScopedResponse<mc_enumerate_rsp_t> domains;
    if (enumerate(session.get(), kPeerDomainClass, nullptr, kOperation, &domains) != 0)
      return kUndetermined;
    if (domains->mc_count == 0) return traceState(0);
    domain = domains->mc_rsrc_hndls[0];
  }
  OwnedValue name;
  if (queryAttribute(session.get(), domain, false, "Name", kOperation, &name) != 0)
    return kUndetermined;
  if (domain_name && name.type() == QZ_CHAR_PTR && name.value().ptr_char)
    *domain_name = strdup(name.value().ptr_char);
  OwnedValue op_state;
  if (queryAttribute(session.get(), domain, true, "OpState", kOperation, &op_state) != 0)
    return kUndetermined;
  if (!isOnline(op_state)) {
    session.close();
    return traceState(1);
  }

  ScopedResponse<mc_enumerate_rsp_t> nodes;
  if (enumerate(session.get(), kPeerNodeClass, nullptr, kOperation, &nodes) != 0)
    return kUndetermined;
  // The domain is the two-node domain of a node and its partner; a domain
  // with more nodes is not one this server set up, and its state is not
  // one of the five.
  if (nodes->mc_count > 2) {
    teskrminfo_trace("NodeNoxelIface::getPeerDomainStatus - %u peer nodes in the domain",
                     nodes->mc_count);
    return kUndetermined;
  }
  std::vector<PeerNodeState> recorded;
  for (uint32_t i = 0; i < nodes->mc_count && recorded.size() < 2; ++i) {
    OwnedValue node_state;
    if (queryAttribute(session.get(), nodes->mc_rsrc_hndls[i], true, "OpState", kOperation,
                       &node_state) != 0)
      return kUndetermined;
    if (node_state.type() == QZ_NONE || node_state.type() == QZ_UNKNOWN) continue;
    OwnedValue node_name;
    if (queryAttribute(session.get(), nodes->mc_rsrc_hndls[i], false, "Name", kOperation,
                       &node_name) != 0)
      return kUndetermined;
    PeerNodeState state;
    state.online = isOnline(node_state);
    if (node_name.type() == QZ_CHAR_PTR && node_name.value().ptr_char)
      state.name = node_name.value().ptr_char;
    recorded.push_back(std::move(state));
  }
  session.close();

  // States 2 and 3 say that the node asked is the one online; which node is
  // online is told by its name.
  auto isAskedNode = [&](const PeerNodeState& peer) { return isSameHost(node, peer.name.c_str()); };
  int state = kUndetermined;
  if (recorded.size() == 1) {
    if (recorded[0].online && isAskedNode(recorded[0])) state = 2;
  } else if (recorded.size() == 2) {
    const int online = int{recorded[0].online} + int{recorded[1].online};
    if (online == 2) {
      state = 4;
    } else if (online == 1) {
      const PeerNodeState& up = recorded[0].online ? recorded[0] : recorded[1];
      if (isAskedNode(up)) state = 3;
    }
  }
  return traceState(state);
}

bool NodeNoxelIface::isSameHost(const char* host_name, const char* other_name) {
  if (!host_name || !other_name || !*other_name) return false;
  if (strcasecmp(host_name, other_name) == 0) return true;
  ScopedHostIds ids;
  if (getNameAndIpAddrList(host_name, ids.get()) != 0) return false;
  for (int i = 0; i < (*ids).nameCount; ++i)
    if (strcasecmp((*ids).names[i], other_name) == 0) return true;
  for (int i = 0; i < (*ids).addressCount; ++i)
    if (std::strcmp((*ids).addresses[i], other_name) == 0) return true;
  return false;
}

// ---- Domains ----------------------------------------------------------------------

int NodeNoxelIface::mkPeerDomain(const char* domain_name, const char* node_a, const char* node_b) {
  constexpr const char* kOperation = "mkPeerDomain";
  if (!domain_name) return kFailed;
  qz_resource_handle_t domain;
  {
    ScopedSession own_node(*this);
    const int rc = startSession(nullptr, MC_SESSION_OPTS_LOCAL_SCOPE, own_node.out());
    if (rc != 0) {
      logPlatformFailure(kOperation, rc);
      return kFailed;
    }
    std::vector<OwnedValue> option;
    option.push_back(OwnedValue::ofStringArray(presentNames(node_a, node_b)));
    ScopedStructuredData options = structuredData(std::move(option));
    if (!options) return kFailed;
    mc_attribute_t name{"Name", QZ_CHAR_PTR, {}};
    name.mc_at_value.ptr_char = const_cast<char*>(domain_name);
    ScopedResponse<mc_rsrc_hndl_rsp_t> defined;
    const int define_rc = mc_define_resource_bp_1(own_node.get(), defined.out(), kPeerDomainClass,
                                                  &name, 1, options.get());
    if (define_rc != 0) {
      teskrminfo_trace("PeerDomain creation error rc %d\n", define_rc);
      return kFailed;
    }
    if (!defined.get() || defined.errnum() != 0) {
      teskrminfo_trace("PeerDomain creation error errnum %d\n", defined.errnum());
      return kFailed;
    }
    domain = defined->mc_rsrc_hndl;
  }
  ScopedSession first_node(*this);
  if (!openLocalSession(*this, node_a, kOperation, &first_node)) return kFailed;
  ScopedResponse<mc_rsrc_hndl_rsp_t> online;
  const int rc = mc_online_bp_2(first_node.get(), online.out(), domain, nullptr);
  if (rc != 0) {
    logPlatformFailure(kOperation, rc);
    return kFailed;
  }
  return online.get() && online.errnum() == 0 ? 0 : kFailed;
}

int NodeNoxelIface::startPeerDomain(const char* node) {
  return switchFirstDomain(node, true, "startPeerDomain");
}

int NodeNoxelIface::stopPeerDomain(const char* node) {
  // A refused offline request leaves the domain online: not a success.
  return switchFirstDomain(node, false, "stopPeerDomain");
}

int NodeNoxelIface::switchFirstDomain(const char* node, bool online, const char* operation) {
  ScopedSession session(*this);
  if (!openLocalSession(*this, node, operation, &session)) return kFailed;
  qz_resource_handle_t domain;
  const int found = firstPeerDomain(session.get(), operation, &domain);
  if (found == 0) traceState(0);
  if (found != 1) return kFailed;
  return changeOpState(session.get(), domain, online, operation);
}

int NodeNoxelIface::rmPeerDomain(const char* node) {
  constexpr const char* kOperation = "rmPeerDomain";
  ScopedSession session(*this);
  if (!openLocalSession(*this, node, kOperation, &session)) return kFailed;
  qz_resource_handle_t domain;
  const int found = firstPeerDomain(session.get(), kOperation, &domain);
  if (found != 1) return found;
  ScopedStructuredData options = forcedOption();
  if (!options) return kFailed;
  ScopedResponse<mc_rsrc_hndl_rsp_t> removed;
  const int rc = mc_undefine_resource_bp_1(session.get(), removed.out(), domain, options.get());
  if (rc != 0) {
    teskrminfo_trace("PeerDomain deletion error rc %d\n", rc);
    return kFailed;
  }
  if (!removed.get() || removed.errnum() != 0) {
    teskrminfo_trace("PeerDomain remove error errnum %d\n", removed.errnum());
    return kFailed;
  }
  return 0;
}

// ---- Peer nodes -------------------------------------------------------------------

int NodeNoxelIface::addPeerNode(const char* node, const char* name) {
  constexpr const char* kOperation = "addPeerNode";
  if (!name) return kFailed;
  ScopedSession session(*this);
  if (!openLocalSession(*this, node, kOperation, &session)) return kFailed;
  int rc = 0;
  mc_attribute_t attribute{"Name", QZ_CHAR_PTR, {}};
  attribute.mc_at_value.ptr_char = const_cast<char*>(name);
  ScopedResponse<mc_rsrc_hndl_rsp_t> defined;
  rc =
      mc_define_resource_bp_1(session.get(), defined.out(), kPeerNodeClass, &attribute, 1, nullptr);
  if (rc != 0) {
    teskrminfo_trace("PeerNode add  error rc %d\n", rc);
    return kFailed;
  }
  if (!defined.get() || defined.errnum() != 0) {
    teskrminfo_trace("PeerNode add error errnum %d\n", defined.errnum());
    return kFailed;
  }
  return 0;
}

int NodeNoxelIface::rmPeerNode(const char* node, const char* name) {
  constexpr const char* kOperation = "rmPeerNode";
  if (!name) return kFailed;
  // The name reaches the selection quoted, so it selects by name only.
  const std::string selection =
      quelt_rmf::formatSelection("Name == %s", quelt_rmf::quoteSelectionString(name).c_str());
  if (selection.size() > kPeerNodeSelectionMax) {
    teskrminfo_trace("NodeNoxelIface::rmPeerNode - the peer node name is too long (%zu characters)",
                     std::strlen(name));
    return kFailed;
  }
  ScopedSession session(*this);
  if (!openLocalSession(*this, node, kOperation, &session)) return kFailed;
  int rc = 0;
  qz_resource_handle_t peer_node;
  {
    ScopedResponse<mc_enumerate_rsp_t> matches;
    if (enumerate(session.get(), kPeerNodeClass, selection.c_str(), kOperation, &matches) != 0)
      return kFailed;
    if (matches->mc_count == 0) return 0;
    peer_node = matches->mc_rsrc_hndls[0];
  }
  ScopedStructuredData options = forcedOption();
  if (!options) return kFailed;
  {
    ScopedResponse<mc_rsrc_hndl_rsp_t> offline;
    rc = mc_offline_bp_2(session.get(), offline.out(), peer_node, kForcedOffline, options.get());
    if (rc != 0) {
      teskrminfo_trace("PeerNode offline error rc %d\n", rc);
      return kFailed;
    }
  }
  quelt_cu::sleepFor(kPeerNodeOfflinePause);
  ScopedResponse<mc_rsrc_hndl_rsp_t> removed;
  rc = mc_undefine_resource_bp_1(session.get(), removed.out(), peer_node, options.get());
  if (rc != 0) {
    teskrminfo_trace("PeerNode deletion error rc %d\n", rc);
    return kFailed;
  }
  if (!removed.get() || removed.errnum() != 0) {
    teskrminfo_trace("PeerNode deleteion error errnum %d\n", removed.errnum());
    return kFailed;
  }
  return 0;
}

// ---- Class actions ----------------------------------------------------------------

int NodeNoxelIface::syncPeerDomainConfig(const char* domain_name, const char* node_a,
                                         const char* node_b) {
  constexpr const char* kOperation = "syncPeerDomainConfig";
  ScopedSession session(*this);
  if (!openLocalSession(*this, node_a, kOperation, &session)) return kFailed;
  std::vector<OwnedValue> values;
  values.push_back(OwnedValue::ofString(domain_name ? domain_name : ""));
  values.push_back(OwnedValue::ofHandle(*cu_ptr_invld_rsrc_hndl_1));
  values.push_back(OwnedValue::ofStringArray(presentNames(node_a, node_b)));
  values.push_back(OwnedValue::ofUint32(1));
  values.push_back(OwnedValue::ofUint32(1));
  ScopedStructuredData input = structuredData(std::move(values));
  if (!input) return kFailed;
  teskrminfo_trace("NodeNoxelIface::syncPeerDomainConfig PD name is %s",
                   domain_name ? domain_name : "");
  teskrminfo_trace("NodeNoxelIface::syncPeerDomainConfig Node 1 is %s", node_a ? node_a : "");
  teskrminfo_trace("NodeNoxelIface::syncPeerDomainConfig Node 2 is %s", node_b ? node_b : "");
  return runClassAction(session.get(), kPeerDomainClass, "SyncConfig", input.get(), kOperation);
}

int NodeNoxelIface::prepPeerNode(const char* node, const char* argument) {
  constexpr const char* kOperation = "prepPeerNode";
  ScopedSession session(*this);
  if (!openLocalSession(*this, node, kOperation, &session)) return kFailed;
  std::vector<OwnedValue> values;
  values.push_back(OwnedValue::ofString(argument ? argument : ""));
  ScopedStructuredData input = structuredData(std::move(values));
  if (!input) return kFailed;
  teskrminfo_trace("NodeNoxelIface::prepPeerNode Invoking DoPreprpnode");
  // A node that refused to be prepared is not ready for the domain.
  return runClassAction(session.get(), kManagementServerClass, "DoPreprpnode", input.get(),
                        kOperation);
}
