// The Noxel client of the managed-node class: how a node's host name becomes
// the names and addresses of its Noxel node-table entry. The client keeps no
// state; the managed-node class control point makes one while it is built
// and deletes it with itself.
#ifndef KELMO_TESK_TESKRM_NODENOXELIFACE_H
#define KELMO_TESK_TESKRM_NODENOXELIFACE_H

#include <cstddef>

#include "common/HostIdList.h"
#include "quelt/cu/error.h"
#include "quelt/cu/values.h"
#include "quelt/mc/mc.h"

class NodeNoxelIface {
 public:
  static constexpr int kMaxHostIds = ::kMaxHostIds;

  // Names: the host text as given, then the resolver's official name when it
  // differs, then its aliases not yet listed (exact comparison), at most 32.
  // Addresses: the resolved addresses in dotted form without repeats, at
  // most 32. 0 done; -1 when the resolver does not know the name (the
  // record is then empty).
  int getNameAndIpAddrList(const char* host_name, HostIdList* ids);
  // As above, but the addresses are the texts of the given string array (at
  // most 32, in order) when it holds at least one.
  int getNameAndIpAddrList(const char* host_name, const qz_value_t* address_array, HostIdList* ids);
  void freeHostIdsContent(HostIdList ids);
  // A new copy (the caller frees it) of the resolver's official name of the
  // host (nullptr: this host, by gethostname), or of the name itself when it
  // does not resolve; nullptr when there is no name.
  char* getPrimaryHostname(const char* host_name);
  // A value holding a new string array of the names getNameAndIpAddrList
  // gives for the host (nullptr: this host, by gethostname), in its order:
  // empty when the name does not resolve; a null array when memory runs out.
  // Released with freeHostArrayContent.
  qz_value_t getAllHostnames(const char* host_name);
  // Frees the texts and the array of a value from getAllHostnames.
  void freeHostArrayContent(qz_value_t names);

  // ---- Sessions (NodeNoxelIfaceSession.cc) ----
  // Each gives the platform's code (0: *session is open). A host name
  // reaches that host's Noxel daemon, none this node's. A failed start
  // leaves the reason as the calling thread's last platform error.
  int startSession(const char* host_name, mc_session_opts_t options, mc_sess_hndl_t* session);
  // Option word 0x401; when the platform answers 39 (the contact is no
  // address), once more with the option word 1.
  int startLocalSession(const char* host_name, mc_sess_hndl_t* session);
  int startDistributedSession(const char* host_name, mc_sess_hndl_t* session);
  int endSession(mc_sess_hndl_t session);

  // ---- Management-server sync (NodeNoxelIfaceSync.cc) ----
  // Each works through a management-domain session of its own, which
  // reaches the managed nodes, and closes it before it returns.
  //
  // Runs SyncData of the node's Vorda.ManagementServer resource that names
  // this server (its Hostname one of the server's names or addresses,
  // ManagerType "Kelmo", NodeNameList holding one of the node's) with the
  // input, and gives the attribute values of the first answer: a new array
  // of *count records that the caller frees (each string value, then the
  // array, with free). Only ids 0 to 58 whose value has the managed-node
  // attribute's data type are taken; strings are copied, other pointer
  // values left null. nullptr on failure with *err set to an error the
  // caller releases, or without *err (and *count 0) when the node's action
  // gave no answer.
  rm_attribute_value_t* syncNodeData(const char* node_host_name, const char* mgmt_server_name,
                                     const qz_structured_data_t* input, uint32_t* count,
                                     cu_error_t** err);
  // Undefines the node's Vorda.ManagementServer resource whose Hostname is
  // the server name (nullptr or "": this host's primary host name) and whose
  // NodeNameList holds the node's host name. 0 removed or nothing to
  // remove; -1 failed (traced and logged).
  int removeMgmtSvrInfo(const char* node_host_name, const char* mgmt_server_name);
  // The longest selections the two build; longer ones are refused.
  static constexpr size_t kSyncSelectionMax = 2000;
  static constexpr size_t kRemoveSelectionMax = 255;

  // ---- Management-server events (NodeNoxelIfaceEvents.cc) ----
  // Registers callback (with argument) on the caller's session for the
  // "ConfigChanged" events of every Vorda.ManagementServer resource the
  // session reaches, each carrying the resource's Hostname. The events are
  // delivered on the thread that dispatches the session; the callback owns
  // each event. 0 with *registration set; otherwise the platform's code of
  // a failed call (its error logged), or the error number of an answer that
  // refused the registration (recorded as message 49). Either way nothing
  // was registered. With log_refusal false a failure is only traced: the
  // caller logged the outage it belongs to already.
  int regForMgmtSvrConfigChngEvnt(mc_sess_hndl_t session, mc_event_cb_t* callback, void* argument,
                                  mc_reg_id_t* registration, bool log_refusal = true);

  // ---- Peer domains (NodeNoxelIfacePeerDomain.cc) ----
  // Each works through a session of its own to the named node's daemon and
  // closes it before it returns. Platform call failures go to the product
  // log, errors carried in answers only to the trace.
  //
  // The node's peer-domain state: 0 no domain, 1 domain offline, 2 domain
  // online with the node alone in it and online, 3 domain online with two
  // nodes of which only this one is online, 4 domain online with both nodes
  // online, 127 anything else. *domain_name is set to nullptr at entry and
  // to a malloc'd copy of the domain's Name once read; the caller frees it.
  int getPeerDomainStatus(const char* node, char** domain_name);
  // Defines the domain (on this node's daemon) over node A and node B
  // (either may be null) and brings it online on node A; 0 or -1.
  int mkPeerDomain(const char* domain_name, const char* node_a, const char* node_b);
  // Brings the node's first peer domain online (stopPeerDomain: offline);
  // 0 when the request was accepted, -1 otherwise.
  int startPeerDomain(const char* node);
  int stopPeerDomain(const char* node);
  // Defines (removes) the peer node name in the domain of node; 0 or -1.
  // rmPeerNode answers 0 when no such peer node exists; it waits 30 s of
  // the stand-in clock between taking the node offline and removing it.
  int addPeerNode(const char* node, const char* name);
  int rmPeerNode(const char* node, const char* name);
  // Removes the node's first peer domain; 0 also when there is none.
  int rmPeerDomain(const char* node);
  // Runs SyncConfig of the domain on node A for nodes A and B; 0 or -1.
  int syncPeerDomainConfig(const char* domain_name, const char* node_a, const char* node_b);
  // Runs DoPreprpnode of node's Vorda.ManagementServer class with the
  // argument (an address of the other node); 0 or -1.
  int prepPeerNode(const char* node, const char* argument);
  // Whether other_name names the host: equal to host_name without regard
  // to case, or to one of the resolver's names or addresses of it.
  bool isSameHost(const char* host_name, const char* other_name);
  // Brings the node's first peer domain online, or forces it offline.
  int switchFirstDomain(const char* node, bool online, const char* operation);
  // The longest selection rmPeerNode builds; a longer one is refused.
  static constexpr size_t kPeerNodeSelectionMax = 511;
};

// Frees a HostIdList when it goes out of scope.
class ScopedHostIds {
 public:
  ScopedHostIds() = default;
  ~ScopedHostIds();
  ScopedHostIds(const ScopedHostIds&) = delete;
  ScopedHostIds& operator=(const ScopedHostIds&) = delete;
  HostIdList* get() { return &ids_; }
  const HostIdList& operator*() const { return ids_; }

 private:
  HostIdList ids_;
};

#endif
