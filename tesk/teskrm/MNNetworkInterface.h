// The network-interface class Vorda.MNNetworkInterface: one row, and one
// resource, per network address of a managed node (its host name Name, its
// node id UniversalId and one IPAddress). The dynamic attribute Status of a
// resource carries the heartbeat state the Noxel daemon reports for that
// address; it lives only in memory and starts at 127 (no status reported).
//
// The managed-node class keeps the rows in step with its nodes through
// createResource, removeResource and updateResources; the connection object
// hands every IP-status entry to setHeartbeat and calls unsetStatus when the
// Noxel daemon is lost. Clients enumerate, define, undefine, query and set
// rows and monitor Status through the framework. None of these calls reports
// a failure to the daemon's own callers.
#ifndef KELMO_TESK_TESKRM_MNNETWORKINTERFACE_H
#define KELMO_TESK_TESKRM_MNNETWORKINTERFACE_H

#include <atomic>
#include <cstdint>

#include "quelt/cu/owned_value.h"
#include "tesk/teskrm/ClassPattern.h"
#include "tesk/teskrm/ResourcePattern.h"
#include "tesk/teskrm/StatusTargets.h"

class TESKRMRmcp;

// Ids of the persistent resource attributes.
enum MNNetworkInterfaceAttributeId : int32_t {
  kIfaceResourceHandle = 0,
  kIfaceVariety = 1,
  kIfaceName = 2,
  kIfaceUniversalId = 3,
  kIfaceIPAddress = 4,
  kIfaceNodeIDs = 5,
  kIfaceAttributeCount = 6,
};
// Ids of the dynamic resource attributes.
constexpr int32_t kIfaceConfigChanged = 0;
constexpr int32_t kIfaceStatus = 1;
// Status of an address no heartbeat has reported (yet, or since a loss).
constexpr uint32_t kIfaceStatusUnknown = 127;

class MNNetworkInterfaceRccp : public ClassPatternRccp, public MNNetworkInterfaceStatus {
 public:
  MNNetworkInterfaceRccp(const char* class_name, int object_type, TESKRMRmcp* rmcp);
  ~MNNetworkInterfaceRccp() override;

  void defineResource(quelt_rmf2v::RMDefineResourceResponse* response,
                      const qz_structured_data_t* options, const rm_attribute_value_t* values,
                      uint32_t count) override;
  void undefineResources(quelt_rmf2v::RMUndefineResourcesResponse* response,
                         const qz_structured_data_t* options, const qz_resource_handle_t* handles,
                         uint32_t count) override;

  // The define with its checks: the new row's handle (QZ_RSRC_HANDLE_PTR),
  // or a none value with *err set to a new error the caller releases.
  quelt_cu::OwnedValue createResource(const qz_structured_data_t* options,
                                      const rm_attribute_value_t* values, uint32_t count,
                                      cu_error_t** err);
  // Defines one row (Name, UniversalId, IPAddress). A refused or failed
  // define is traced and logged, not reported.
  void createResource(const char* name, uint64_t universal_id, const char* address);
  // Removes every row the selection matches that has a resource, reporting
  // each handle undefined and ResourceUndefined once. Every value in the
  // selection must come from quelt_rmf::quoteSelectionString.
  void removeResource(const char* selection);

  // MNNetworkInterfaceStatus.
  void setHeartbeat(const char* address, int status) override;
  void unsetStatus() override;

  // Brings the rows of one node in line after a change of its host name, id
  // or addresses. old_addresses / new_addresses hold string arrays
  // (ptr_array) or are nullptr for no list. Removals touch only the rows
  // whose Name is old_name; every created row is followed by an IP-status
  // request to the Noxel daemon.
  void updateResources(const char* old_name, const char* new_name, uint64_t old_id, uint64_t new_id,
                       const qz_value_t* old_addresses, const qz_value_t* new_addresses);

 private:
  // Deletes the row of a handle and its resource; true when it had one.
  bool removeRow(const qz_resource_handle_t& handle);
  void createAndRequestStatus(const char* name, uint64_t universal_id, const char* address);
};

class MNNetworkInterfaceRcp : public ResourcePatternRcp {
 public:
  MNNetworkInterfaceRcp(const qz_resource_handle_t* handle, MNNetworkInterfaceRccp* rccp,
                        uint32_t variety);
  ~MNNetworkInterfaceRcp() override;

  // Stores a heartbeat status; a change is pushed to the clients that
  // monitor Status.
  void setHeartbeat(uint32_t status);
  uint32_t getStatus() const { return status_.load(); }

 protected:
  quelt_cu::OwnedValue dynamicAttributeValue(int32_t id) override;

 private:
  std::atomic<uint32_t> status_{kIfaceStatusUnknown};
};

// The factory of the daemon's class table.
quelt_rmf2v::RMRccp* initMNNetworkInterface(const char* class_name, int object_type,
                                            TESKRMRmcp* rmcp);

#endif
