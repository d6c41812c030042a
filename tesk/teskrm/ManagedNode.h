// The managed-node class Vorda.ManagedNode: one row of
// "/Vorda/ManagedNode/Resources", and one ManagedNodeRcp, per managed node.
//
// ManagedNodeRccp is split by concern into files of its own:
//   ManagedNodeTables.cc      the definition tables of the class
//   ManagedNodeRccp.cc        construction, destruction, interface rows, the
//                             class action getNumResources
//   ManagedNodeRows.cc        row add, change and remove, and the lookups
//   ManagedNodeNoxelTable.cc  the Noxel daemon's managed-node table
//   ManagedNodeDefine.cc      define, create and create-or-update
//   ManagedNodeRemove.cc      undefine, removal of one node, and the loss of
//                             a node's management-server entry
//   ManagedNodeSchedules.cc   the scheduled operations of the two schedulers
//   ManagedNodeDispatch.cc    the event sessions' dispatch threads
//   ManagedNodeEvents.cc      the management-server and power-status events
//   ManagedNodePartitions.cc  the partition-status callbacks (on a console)
//   ManagedNodeStatus.cc      heartbeat and power statuses, host lists,
//                             partition list, status re-reports
//   ManagedNodeRcp.cc         the resource control point
//   ManagedNodeChange.cc      the resource's attribute changes (set and update)
//
// Every value formatted into a selection goes through
// quelt_rmf::quoteSelectionString, so a crafted host name, address, model,
// serial number or partition id can never select another node's rows.
#ifndef KELMO_TESK_TESKRM_MANAGEDNODE_H
#define KELMO_TESK_TESKRM_MANAGEDNODE_H

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/strutil.h"
#include "quelt/cu/owned_value.h"
#include "quelt/di/di.h"
#include "quelt/mc/mc.h"
#include "quelt/rmf/RMRunnable.h"
#include "quelt/rmf/RMSchedule.h"
#include "tesk/teskrm/ClassPattern.h"
#include "tesk/teskrm/FpingClass.h"
#include "tesk/teskrm/NameClaims.h"
#include "tesk/teskrm/NodeNoxelIface.h"
#include "tesk/teskrm/PartitionStatus.h"
#include "tesk/teskrm/ResourcePattern.h"
#include "tesk/teskrm/StatusTargets.h"

class TESKRMRmcp;
class TeskCtrlRccp;
class ManagedNodeRcp;
class MNNetworkInterfaceRccp;
class NodeGroupCallbacks;

// Ids of the persistent resource attributes (positions in the table).
enum ManagedNodeAttributeId : int32_t {
  kMNResourceHandle = 0,
  kMNVariety = 1,
  kMNHostname = 2,
  kMNHWType = 4,
  kMNHWModel = 5,
  kMNHWSerialNum = 6,
  kMNLParID = 7,
  kMNName = 8,
  kMNUniversalId = 20,
  kMNNodeIDs = 24,
  kMNAllowManageRequest = 26,
  kMNManagementServer = 27,
  kMNMode = 33,
  kMNControlFlag = 42,
  kMNConsoleSerialSpeed = 43,
  kMNConnectivityIPAddrs = 44,
  kMNStorageFacilityImageID = 45,
  kMNAttributeCount = 59,
};

// Ids of the dynamic resource attributes.
enum ManagedNodeDynamicId : int32_t {
  kMNDynConfigChanged = 0,
  kMNDynStatus = 1,
  kMNDynPowerStatus = 2,
  kMNDynChangedAttributes = 3,
  kMNDynInstallStatus = 4,
  kMNDynamicCount = 5,
};

// Values of Status and PowerStatus.
constexpr uint32_t kNodeStatusDown = 0;
constexpr uint32_t kNodeStatusUp = 1;
constexpr uint32_t kNodeStatusUnknown = 127;

// Error ids and message numbers of the class's own errors.
constexpr int kErrRefusedValue = 0x18000;      // messages 6, 32, 35
constexpr int kErrNotAtDefine = 0x10006;       // message 1
constexpr int kErrRequiredAtDefine = 0x18006;  // message 5
constexpr int kErrProcessing = 0x10b;          // messages 52, 55, 70
constexpr int kErrTwoNodesMatch = 0x10c;       // message 33
constexpr int kErrNoxelUpdate = 0x10d;         // message 36
constexpr int kErrRollback = 0x101;            // message 8
constexpr int kMsgNotAtDefine = 1;
constexpr int kMsgRequiredAtDefine = 5;
constexpr int kMsgHostnameExists = 6;
constexpr int kMsgRollback = 8;
constexpr int kMsgUniversalIdExists = 32;
constexpr int kMsgTwoNodesMatch = 33;
constexpr int kMsgInvalidHostname = 35;
constexpr int kMsgNoxelUpdate = 36;
constexpr int kMsgMgmtServerRemoveFailed = 52;
constexpr int kMsgAllowManageRequest = 55;
constexpr int kMsgConsoleSerialSpeed = 70;
constexpr uint32_t kMaxConsoleSerialSpeed = 230400;

// Result codes of the Noxel node-table operations beyond di's own.
constexpr int kNoxelNodeFailed = -1;
constexpr int kNoxelDuplicateAddress = 129;

// The definition tables (ManagedNodeTables.cc).
extern const quelt_rmf::RMPersAttrDefs persResAttrs[kMNAttributeCount];
extern const quelt_rmf::RMDynAttrDefs dynResAttrs[kMNDynamicCount];
extern const quelt_rmf::RMActionDefs classActions[1];
extern const quelt_rmf::RMActionDefs resActions[1];
// Define sets, 64 bits as two 32-bit words (bit n of word n/32).
extern const uint32_t ManagedNodeReqdAttrList[2];
extern const uint32_t ManagedNodeInvAttrList[2];
// The class's whole definition: pattern class tables with the tables above.
quelt_rmf2v::RMClassDefinition managedNodeClassDefinition();

// 1 when mode is present and its first 10 characters are "MinManaged" in any
// mix of case, else 0.
int isModeMinManaged(const char* mode);

// A host name a node may have: present, not empty, and free of white space
// and control characters (which no resolver, ping list or selection would
// read back as the same name).
bool isWellFormedHostname(const char* host_name);

// The node's value for Variety at define.
constexpr uint32_t DefResVariety = 1;

class ManagedNodeRccp : public ClassPatternRccp, public ManagedNodeStatus {
 public:
  ManagedNodeRccp(const char* class_name, int object_type, TESKRMRmcp* rmcp);
  ~ManagedNodeRccp() override;

  // The number of managed-node resources of the process.
  static std::atomic<uint32_t> numNodesInDomain;

  // ---- Peer-domain set-up (ManagedNodePeerDomain.cc) ----
  // A node and its partner (the one other node with the same
  // StorageFacilityImageID) and the peer-domain state of each, as the
  // Noxel client reports it (0 to 4, 127 undetermined).
  struct PeerDomainInfo {
    std::string newDomainName;       // the node's StorageFacilityImageID
    std::string existingDomainName;  // node A's domain, else node B's; empty: none
    std::string hostA;               // the requesting node's Hostname
    int32_t stateA = 127;
    std::string hostB;  // the partner's Hostname
    int32_t stateB = 127;
  };
  // Builds or repairs the two-node peer domain of the node with that
  // UniversalId and its partner: -1 when the pair cannot be set up (nothing
  // is touched then) or a preparation failed, else the code of the last
  // peer-domain step run (0 success). Blocks for the fixed waits between
  // the steps (stand-in clock).
  int32_t setupPeerDomain(uint64_t node_id);
  // 0 when the pair is usable, else -1; *info is made in both cases.
  int getPeerNodeData(uint64_t node_id, std::unique_ptr<PeerDomainInfo>* info);
  // Prepares the target for the other node, once per address of the
  // other's ConnectivityIPAddrs: the bitwise OR of the codes, 0 when it has
  // no addresses.
  int callPreprpnode(const char* target_host, const char* other_host);
  // Whether the node with that UniversalId stands and its hardware is not
  // the CEC that the MTMS text names: HWModel "*" HWSerialNum, or HWType "-"
  // HWModel "*" HWSerialNum, must equal it. False when no node has the id.
  bool isNodeOfOtherCEC(uint64_t node_id, const char* mtms);

  // ---- Install-status logging (ManagedNodeStatusLogging.cc) ----
  // Sets the ControlFlag of the node with that host name back to 0 when it
  // is 1; nothing for an unknown host. Takes the class lock.
  void stopStatusLogging(const char* host_name);

  // ---- Node admission (ManagedNodeStatusLogging.cc, ManagedNodeAdmission.cc) ----
  // Sets the AllowManageRequest of the node with that host name back to 0
  // when it is 1; nothing for an unknown host. Takes the class lock.
  void resetAllowManageReqAttr(const char* host_name);
  // A node was admitted: its Mode becomes "Managed", a minimally managed
  // node leaves the ping list, the server's own node counts as up, and the
  // node groups are told. Nothing for an unknown host. Takes the class lock.
  void reqNodeMgmtSuccCB(const char* host_name);
  // Every node's host name, id, hardware and ConnectivityIPAddrs, read
  // under the class lock; with resolve, each host name's resolved addresses
  // follow its ConnectivityIPAddrs (asked after the lock is released).
  // Throws what the registry throws.
  std::vector<NodeIdentity> nodeIdentities(bool resolve);
  // What resetAllowManageReqAttr and stopStatusLogging share: sets a switch
  // attribute (uint32, 0 or 1) of the node back to 0 when it is 1 (row
  // write, change report, node groups, table sync); failures are logged
  // under log_name.
  void resetSwitchAttribute(const char* host_name, int32_t id, const char* log_name);

  // Action 0 getNumResources answers numNodesInDomain; any other number is
  // refused with the common error 0x1000e.
  void invokeClassAction(quelt_rmf2v::RMActionResponse* response, int32_t action,
                         const qz_structured_data_t* input) override;

  // The ConnectivityIPAddrs of the node with that host name, a fresh copy
  // the caller owns; a value without an array when there is none.
  quelt_cu::OwnedValue getConnectivityIPAddrs(const char* host_name);

  // ---- Define ----
  void defineResource(quelt_rmf2v::RMDefineResourceResponse* response,
                      const qz_structured_data_t* options, const rm_attribute_value_t* values,
                      uint32_t count) override;
  // The define road with every check; the caller holds the class lock. A
  // new copy of the handle (the caller frees it), or nullptr with *err set
  // to an error the caller releases.
  qz_resource_handle_t* createResource(const qz_structured_data_t* options,
                                       const rm_attribute_value_t* values, uint32_t count,
                                       cu_error_t** err);
  // Defines the node or updates the one that stands for it; this server's
  // node id, or 0 with *err set.
  uint64_t createOrUpdateResourceRetNodeId(const char* host_name, uint64_t universal_id,
                                           const rm_attribute_value_t* values, uint32_t count,
                                           cu_error_t** err);

  // ---- Rows and lookups ----
  // Each lookup hands over a reservation that the caller releases with
  // unreserve(); nullptr when nothing matches.
  ManagedNodeRcp* getFirstRcpMatchSlctStr(const char* selection);
  ManagedNodeRcp* getRcpByHostname(const char* host_name);
  ManagedNodeRcp* getRcpByUniversalId(uint64_t id);
  int hostnameExists(const char* host_name, cu_error_t** err);
  int universalIdExists(uint64_t id, cu_error_t** err);
  ManagedNodeRcp* hostExists(const char* host_name, uint64_t id, cu_error_t** err);
  uint32_t isAllowMngReq(const char* host_name, uint64_t id, cu_error_t** err);
  uint32_t isAllowStatusLogs(const char* host_name);
  // A new string array of the host names of the matching rows (the caller
  // frees it with cu_free_value), or nullptr.
  qz_array_t* selectStrMembers(const char* selection);

  // ---- The value rules a define and a change share (each gives the error,
  // or nullptr) ----
  // A host name for a new node or a rename: well formed (message 35, made
  // with the operation's name) and no node's yet (message 6).
  cu_error_t* checkNewHostname(const char* host_name, const char* operation);
  // An id no node has yet (message 32); 0 always passes.
  cu_error_t* checkNewUniversalId(uint64_t id);
  // 0 or 1 (message 55).
  static cu_error_t* checkAllowManageRequest(uint32_t value);
  // 1 to 230400 (message 70, made with the operation's name).
  static cu_error_t* checkConsoleSerialSpeed(uint32_t value, const char* operation);
  // Row attribute lists are three parallel arrays of count entries.
  int addResourceData(const char* host_name, const char* const* names, const qz_value_t* values,
                      const qz_data_type_t* types, uint32_t count, cu_error_t** err);
  int updateResourceData(const char* host_name, uint64_t old_id, const char* new_host_name,
                         uint64_t new_id, const char* const* names, const qz_value_t* values,
                         const qz_data_type_t* types, uint32_t count, cu_error_t** err);
  int removeResourceData(qz_resource_handle_t handle, int mgmt_server_cleanup, cu_error_t** err);
  int deleteCacheRow(const char* host_name, cu_error_t** err);

  // ---- The Noxel daemon's managed-node table ----
  int isMMLPAR(const char* host_name);
  int sendAllManagedNodesNoxelD();
  int sendAllManagedNodesNoxelDforKelmo();
  int addNodeNoxelD(const char* host_name);
  int removeNodeNoxelD(const char* host_name);
  int updateNodeNoxelD(const char* old_host_name, uint64_t old_id, const char* new_host_name,
                       uint64_t new_id);
  // One transaction of one entry. duplicate_address, when given, receives
  // the address that this transaction's commit reported as a duplicate.
  int updateNoxelNodeInfo(di_table_op_t kind, uint64_t id, const char* host_name,
                          const char* const* names, uint32_t name_count,
                          const char* const* addresses, uint32_t address_count,
                          std::string* duplicate_address = nullptr);
  // The duplicate address of the most recent commit refused with 16.
  static std::string dupIP();
  // On a console: removes the rows that a request of this machine or
  // partition supersedes, and the other rows of the same partition. Neither
  // removes anything when a part of the partition key is missing or empty.
  void cleanupSMPorLPAR(const char* model, const char* serial, const char* partition);
  void removeDupLPARId(const char* host_name, uint64_t id, const char* model, const char* serial,
                       const char* partition);

  // ---- Removal ----
  // Removes one node: its row, its Noxel entry, its place in the ping and
  // partition lists, its interface rows and its control point.
  void removeResource(qz_resource_handle_t handle, int mgmt_server_cleanup);
  void undefineResources(quelt_rmf2v::RMUndefineResourcesResponse* response,
                         const qz_structured_data_t* options, const qz_resource_handle_t* handles,
                         uint32_t count) override;
  // The Vorda.ManagementServer entry naming server_name was undefined on the
  // node host_name.
  void rsrcUndefCB(const char* host_name, const char* server_name);

  // ---- Schedules ----
  static void initializeDistributedNoxelInfo(void* controlPoint);
  static void regLocalNoxelEvent(void* controlPoint);
  static void nodeStatusUpdate(void* controlPoint);
  static void nodePowerStatusUpdate(void* controlPoint);
  static void tableSync(void* controlPoint);
  void scheduleDNoxelUpdate();
  void scheduleLocalNoxelEventReg(uint32_t seconds);
  void scheduleStatusUpdates();
  void schedulePowerStatusUpdates();
  void scheduleTableSync();
  // Removes the pending "TableSync", if any.
  void cancelTableSync();

  // ---- Event sessions and their callbacks ----
  // Each callback owns the event and frees it; both take the class lock.
  static void mgmtSvrCfgChngEvntCB(mc_sess_hndl_t session, mc_event_2_t* event, void* controlPoint);
  static void powerStatusEventCB(mc_sess_hndl_t session, mc_event_2_t* event, void* controlPoint);
  // Starts the thread that dispatches the session in that member (the
  // distributed or the local session).
  void createNoxelCBThread(mc_sess_hndl_t* sessionMember);
  void createLocalNoxelCBThread(mc_sess_hndl_t* sessionMember);
  // For the dispatch threads: the session that the member holds now
  // (nullptr: none, or ended by stopDispatch).
  mc_sess_hndl_t dispatchedSession(const mc_sess_hndl_t* sessionMember);
  // A dispatch of the member's session returned code: 4 (ended here) clears
  // the session and its registration for good; any other code ends the
  // session, clears both and adds a new registration. The dispatch thread's
  // last use of the control point.
  void dispatchEnded(mc_sess_hndl_t* sessionMember, int code);
  // Ends the member's session so that its dispatch returns 4.
  void stopDispatch(mc_sess_hndl_t* sessionMember);
  // Whether a registration is in place and dispatched (for tests).
  bool hasMgmtServerRegistration();
  bool hasPowerStatusRegistration();

  // ---- Partition-status callbacks (on a console) ----
  static void PartitionStatusChangeCB(void* controlPoint, strent* changedHosts);
  static void PartitionDeleteCB(void* controlPoint, const char* hostName);
  // Re-reports PowerStatus of every node whose host name is in the list.
  void PowerStatusChangeCB(const strent* hosts);

  // ---- Status ----
  // ManagedNodeStatus: the heartbeat status of the node with that id, and
  // 127 for every node but the server's own when the Noxel link is lost.
  void noxelHearbeatMsgCB(uint64_t node_id, int status) override;
  void unsetStatus() override;
  void noxelDaemonLost() override;
  // The status (power status) of the node with that host name.
  void setHeartbeat(const char* host_name, uint32_t status);
  void setPowerStatus(const char* host_name, uint32_t status);
  // Host names of all rows, or of the minimally managed ones, in table order.
  void readHostList(strent** list, int only_min_managed);
  // Re-reports Status of each named node.
  void sendStatusChanges(const strent* hosts);
  // One entry per row with status 127; the caller frees the list.
  void getPartitionInfo(PartitionEntry** list);

  // ---- What the class's resources use ----
  FpingClass& pingList() { return fping_; }
  PartitionStatus& partitionStatus() { return partition_status_; }
  int isOnConsole() const { return on_console_; }
  NodeNoxelIface& noxelClient() { return *noxel_client_; }
  uint64_t localNodeId() const;
  // The classes this one keeps in step; nullptr when absent.
  NodeGroupCallbacks* nodeGroups();
  MNNetworkInterfaceRccp* networkInterfaces();

 private:
  void initializeMNIface();
  // Removes what a define cut short by a crash can leave behind it: Noxel
  // node-table entries and interface rows that no managed-node row owns
  // (ManagedNodeOrphans.cc). Traced once, with the counts.
  void removeOrphans();
  // The follow-ups of a define once the row stands: interface rows, the
  // partition and ping lists and the node groups.
  void definedNodeFollowUps(ManagedNodeRcp* rcp, const char* host_name, uint64_t universal_id,
                            const qz_array_t* addresses, const char* partition_key,
                            const char* mode);
  // Takes a just-added node out again: its row, its Noxel entry and its
  // control point.
  void undoDefine(ManagedNodeRcp* rcp, const qz_resource_handle_t& handle, const char* host_name);
  // What every removal does after the row went: count, lists, interface
  // rows, node groups, in the order of the removal road.
  void removedNodeFollowUps(const char* host_name, bool interfaces_before_groups,
                            bool report_undefined);
  // A node whose management server dropped it, off a console: status 127,
  // no Noxel entry, UniversalId 0 and Mode "PreManaged".
  void resetToPreManaged(ManagedNodeRcp* node, const char* host_name);
  void loadResources();
  // The reserved node of the first row the selection matches.
  ManagedNodeRcp* firstMatch(const std::string& selection);
  // The Noxel entry of a node: its names and addresses, or -1 (traced)
  // when either list comes out empty.
  int buildEntry(const char* host_name, const qz_value_t* addresses, HostIdList* ids);
  // Offers one entry, waiting 1 s and offering again while the table is
  // locked; *waits counts the waits of the pass.
  int offerWithRetry(di_table_handle_t txn, uint64_t id, const char* host_name,
                     const HostIdList& ids, int* waits);
  int recoverDuplicateAddress(const char* host_name, const std::string& duplicate);
  // Whether the node table should hold the row found under host_name with
  // this id: the id is not 0 and the row's Mode is not minimally managed.
  bool isEligibleRow(const char* host_name, uint64_t id);
  // Adds the entry of the row found under row_name, named host_name, under
  // the id; the transaction's code, -1 when the entry comes out empty.
  int addEntryNoxelD(const char* host_name, const char* row_name, uint64_t id);
  void removeSupersededRows(const std::string& selection, const char* operation);
  // The handle of the node with that host name; throws when there is none.
  qz_resource_handle_t handleOfHost(const char* host_name, const char* operation);
  // Writes saved column values back into a node's row.
  void writeSavedValues(const qz_resource_handle_t& handle, const ColumnValues& saved);

  // The connection object's mutex around every node-table transaction.
  pthread_mutex_t* tableMutex() const;

  std::atomic<quelt_rmf2v::RMOperationHandle> pending_table_sync_{0};
  std::atomic<uint32_t> power_period_{5};
  TeskCtrlRccp* settings_ = nullptr;
  std::unique_ptr<NodeNoxelIface> noxel_client_;
  FpingClass fping_;
  PartitionStatus partition_status_;
  int on_console_ = 0;
  // Adds an operation to the main (or power) scheduler; nothing once the
  // schedulers are stopping. 0 when nothing was added.
  quelt_rmf2v::RMOperationHandle addOperation(bool power, const char* name,
                                              quelt_rmf2v::RMScheduleFunc function,
                                              uint32_t seconds);
  // Ends both schedulers; an operation still running adds nothing more.
  void stopSchedulers();

  // The management-server event registration of "InitDNoxelInfo": the
  // distributed session, its registration and its dispatch thread. True
  // when they stand; false when a step failed (the session is then ended
  // and a new run added).
  bool registerMgmtServerEvents();
  // Starts the dispatch thread of the member's session; a thread that
  // cannot start ends the session and adds a new registration.
  void startDispatchThread(quelt_rmf2v::RMRunnable* thread, mc_sess_hndl_t* sessionMember);
  // Unregisters and ends both event sessions and waits until their dispatch
  // threads no longer use this object.
  void endEventSessions();
  bool isDistributed(const mc_sess_hndl_t* sessionMember) const {
    return sessionMember == &distributed_session_;
  }

  // The sessions and their registrations are reached by the scheduler's
  // thread, the dispatch threads and the destructor: session_mutex_ guards
  // them (never held across a platform call). dispatchers_ counts the
  // dispatch threads that may still use this object.
  std::mutex session_mutex_;
  std::condition_variable dispatchers_done_;
  int dispatchers_ = 0;
  mc_sess_hndl_t distributed_session_ = nullptr;
  mc_sess_hndl_t local_session_ = nullptr;
  std::optional<mc_reg_id_t> mgmt_server_registration_;
  std::optional<mc_reg_id_t> power_status_registration_;
  // Whether "InitDNoxelInfo" claimed the node tables and pushed the
  // managed-node table since the management-server session was last lost.
  std::atomic<bool> node_tables_pushed_{false};
  // Whether the refusal of the management-server (power-status) event
  // registration was logged in the outage that goes on; a success ends it.
  std::atomic<bool> mgmt_server_refusal_logged_{false};
  std::atomic<bool> power_status_refusal_logged_{false};

  // The schedulers are reached only under schedulers_mutex_, so that an
  // operation that adds its next run never meets a scheduler being ended.
  std::mutex schedulers_mutex_;
  std::unique_ptr<quelt_rmf2v::RMSchedule> power_scheduler_;
  std::unique_ptr<quelt_rmf2v::RMSchedule> main_scheduler_;
};

class ManagedNodeRcp : public ResourcePatternRcp {
 public:
  ManagedNodeRcp(const qz_resource_handle_t* handle, ManagedNodeRccp* rccp, uint32_t variety);
  ~ManagedNodeRcp() override;

  // Single-attribute reads of the node's row; they throw what the registry
  // throws. Strings are new copies the caller frees (nullptr when unset).
  quelt_cu::OwnedValue getAttrValue(int32_t id);
  char* getHostName();
  uint64_t getHostUniversalId();
  quelt_cu::OwnedValue getConnectivityIPAddrs();
  uint32_t getAllowManageReqFlag();
  uint32_t getControlFlag();
  char* getMode();
  int isMinManagedNode();

  uint32_t getStatus();
  uint32_t getPowerStatus();
  void setHeartbeat(uint32_t status);
  void setPowerStatus(uint32_t status);
  // Reports one attribute that another part wrote directly in the row.
  void attrValChngNotification(const qz_value_t& value, int32_t id);
  // Puts the node back into the partition list with its partition key.
  void addPartitionEntry();
  void resetChangedAttributes();

  // A client's set: refused elements answered one by one, the rest applied.
  void setAttributeValues(quelt_rmf2v::RMAttributeIdResponse* response,
                          const rm_attribute_value_t* values, uint32_t count) override;
  // The daemon's own update: all or nothing, unchanged strings skipped. 0
  // done; -1 with *err set to an error the caller releases.
  int updateAttributeValues(const rm_attribute_value_t* values, uint32_t count, cu_error_t** err);

  ManagedNodeRccp* managedNodeRccp() const;

  // ---- SyncData (ManagedNodeSyncData.cc) ----
  // Action 0 runs syncData; any other number is refused with the common
  // error 0x1000e. The response is completed either way.
  void invokeAction(quelt_rmf2v::RMActionResponse* response, int32_t action,
                    const qz_structured_data_t* input) override;
  // Sends this server's identity to the node's Vorda.ManagementServer
  // resource and applies the attribute values the node answers (all or
  // nothing); answers {uint32 0, the node's Hostname} after an update, no
  // answer when the node sent no values, else the error.
  void syncData(quelt_rmf2v::RMActionResponse* response, int32_t action,
                const qz_structured_data_t* input);

 protected:
  quelt_cu::OwnedValue dynamicAttributeValue(int32_t id) override;

 private:
  // One set or update in progress (ManagedNodeChange.cc).
  struct Change;
  quelt_cu::ErrorPtr checkElement(Change& change, const rm_attribute_value_t& element);
  void acceptElement(Change& change, const rm_attribute_value_t& element);
  // The row write and what follows it; nullptr when it worked.
  quelt_cu::ErrorPtr applyChange(Change& change);
  void reportChange(const Change& change);
  std::string readString(int32_t id);
  std::vector<const char*> changed_attributes_;
  std::atomic<uint32_t> status_{kNodeStatusUnknown};
  std::atomic<uint32_t> power_status_{kNodeStatusUnknown};
};

// Forwards a partition status change to ManagedNodeRccp::PowerStatusChangeCB.
void PowerStatusChangeCBStub(void* controlPoint, strent* hosts);

// The factory of the daemon's class table.
quelt_rmf2v::RMRccp* initManagedNode(const char* class_name, int object_type, TESKRMRmcp* rmcp);

#endif
