// Class control point: the framework's object for one resource class. A
// product class derives from it and overrides the request operations it
// serves; the defaults answer what a class without that feature answers.
// The constructor binds the object to its connection object, so
// findRccpByName finds it from then on; once bound it belongs to the
// framework, which deletes it at clean-up.
#ifndef QUELT_RMF_RMRCCP_H
#define QUELT_RMF_RMRCCP_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "quelt/cu/error.h"
#include "quelt/cu/values.h"
#include "quelt/rmf/RMResponses.h"

namespace quelt_rmf {
class RMTable;
struct RMClassDef;
struct RMPersAttrDefs;
struct RMDynAttrDefs;
struct RMActionDefs;
}  // namespace quelt_rmf

namespace quelt_rmf2v {

class RMRmcp;
class RMRcp;
class RMMonitor;
class RMVerUpdGbl;
struct RMReplicatedChange;

// The framework's class-operation codes, as getTargetNodeId receives them.
// Changing operations of a replicated class run on the group leader.
enum RMClassOperation : int {
  kRMClassEnumerate = 1,
  kRMClassEnumerateSelect = 2,
  kRMClassValidateHandles = 3,
  kRMClassDefine = 4,
  kRMClassUndefine = 5,
  kRMClassRefresh = 6,
  kRMClassGetAttributes = 7,
  kRMClassSetAttributes = 8,
  kRMClassInvokeAction = 9,
  kRMClassEnableNotification = 10,
  kRMClassDisableNotification = 11,
  kRMClassStartMonitoring = 12,
  kRMClassStopMonitoring = 13,
  kRMClassSetACL = 14,
  kRMClassGetACL = 15,
  kRMClassSetNewResourceACL = 16,
  kRMClassGetNewResourceACL = 17,
};

// Scoped hold of a control point's re-entrant lock.
using RMLockGuard = std::unique_lock<std::recursive_mutex>;

// The definition tables of a class, ids being positions. The framework maps
// the attribute and action names of client requests to ids with them. The
// tables are the class's static data; the framework keeps only pointers.
struct RMClassDefinition {
  const quelt_rmf::RMPersAttrDefs* persistent_class = nullptr;
  uint32_t persistent_class_count = 0;
  const quelt_rmf::RMDynAttrDefs* dynamic_class = nullptr;
  uint32_t dynamic_class_count = 0;
  const quelt_rmf::RMPersAttrDefs* persistent_resource = nullptr;
  uint32_t persistent_resource_count = 0;
  const quelt_rmf::RMDynAttrDefs* dynamic_resource = nullptr;
  uint32_t dynamic_resource_count = 0;
  const quelt_rmf::RMActionDefs* resource_actions = nullptr;
  uint32_t resource_action_count = 0;
  const quelt_rmf::RMActionDefs* class_actions = nullptr;
  uint32_t class_action_count = 0;
};

class RMRccp {
 public:
  RMRccp(const char* class_name, int object_type, RMRmcp* rmcp);
  // A class described by its definition record (flag: the framework's option
  // word, 0 in every use). The class's definition tables and its resource
  // table come from the record: the replicated table when the class is in
  // the object list of the connection's replication object, else a table of
  // the connection's registry tree. The framework's defineResource,
  // undefineResources, enumerate and the resource's get and set then serve
  // the class from that table.
  RMRccp(const quelt_rmf::RMClassDef* class_def, RMRmcp* rmcp, int flag);
  virtual ~RMRccp();
  RMRccp(const RMRccp&) = delete;
  RMRccp& operator=(const RMRccp&) = delete;

  const std::string& getClassName() const { return class_name_; }
  int getObjectType() const { return object_type_; }
  RMRmcp* getRmcp() const { return rmcp_; }
  // The class's definition record (nullptr for a class made by name).
  const quelt_rmf::RMClassDef* getClassDef() const { return class_def_; }
  // The replication object that holds this class (nullptr when none does).
  RMVerUpdGbl* getVerUpd() const;

  // The class's definition tables (empty until set).
  void setClassDefinition(const RMClassDefinition& definition) { definition_ = definition; }
  const RMClassDefinition& getClassDefinition() const { return definition_; }

  // The class's resource table (the framework reads handles from it).
  void setResourceTable(quelt_rmf::RMTable* table) { resource_table_ = table; }
  quelt_rmf::RMTable* getResourceTable() const { return resource_table_; }

  // The class control point's framework lock; the holder may take it again.
  RMLockGuard lockRccp() { return RMLockGuard(class_mutex_); }

  // Makes count new unique handles of this class into handles. The first and
  // third arguments are the framework's options (0 and 1 in every use).
  // Returns 0.
  int makeResourceHandles(int options, uint32_t count, int flags, qz_resource_handle_t* handles);

  // The resource control point of a handle, or nullptr.
  RMRcp* findRcpByHandle(const qz_resource_handle_t& handle);
  // As findRcpByHandle, reserved: it is not deleted until RMRcp::unreserve.
  RMRcp* findAndReserveRcp(const qz_resource_handle_t& handle);
  // Every resource control point of the class, in handle order (reserved;
  // the caller unreserves each).
  std::vector<RMRcp*> reserveAllRcps();
  uint32_t getRcpCount();

  // Makes a resource control point for every row of the resource table
  // that has none yet, through createRCP (handle and the values of the
  // record's requiredRcpAttrs). Returns how many were made.
  uint32_t createRCPs();
  // Makes the resource control point of a stored or newly defined row; the
  // framework calls it with the row's handle and the values of the
  // record's requiredRcpAttrs. The default makes a plain RMRcp.
  virtual RMRcp* createRCP(const qz_resource_handle_t* handle, const rm_attribute_value_t* values,
                           uint32_t count);
  // Whether createRCPs ran; from then on the framework makes the control
  // point of every row that a replicated define adds (createRcpForRow).
  bool rcpsCreated() const { return rcps_created_; }
  RMRcp* createRcpForRow(const qz_resource_handle_t& handle);

  // Which node runs a class operation (an RMClassOperation): 0 runs it
  // here, another node id forwards it to that node's instance of this
  // resource manager, whose answer the client gets unchanged. The default
  // forwards the changing operations of a replicated class to the group
  // leader when this node is not the leader.
  virtual uint64_t getTargetNodeId(int class_operation);

  // Change reports to the clients that registered for them.
  void notifyResourcesUndefined(const qz_resource_handle_t* handles, uint32_t count);
  void notifyResourcesDefined(const qz_resource_handle_t* handles, uint32_t count);
  void notifyPersistentClassAttrsModified(const rm_attribute_value_t* values, uint32_t count);
  void notifyDynamicClassAttrsModified(const rm_attribute_value_t* values, uint32_t count);

  // Request operations, in the framework's slot order.
  virtual quelt_rmf::RMTable* getClassTable() { return nullptr; }
  virtual RMMonitor* getMonitor() { return nullptr; }
  virtual void enumerateResources(RMEnumResourcesResponse* response);
  virtual void enumerateSelectResources(RMEnumResourcesResponse* response, const char* selection);
  virtual void validateResourceHandles(RMValidateResourceHandlesResponse* response,
                                       const qz_resource_handle_t* handles, uint32_t count);
  virtual void defineResource(RMDefineResourceResponse* response,
                              const qz_structured_data_t* options,
                              const rm_attribute_value_t* values, uint32_t count);
  virtual void undefineResources(RMUndefineResourcesResponse* response,
                                 const qz_structured_data_t* options,
                                 const qz_resource_handle_t* handles, uint32_t count);
  virtual void refreshConfig(RMSimpleResponse* response);
  virtual void getClassAttributeValues(RMAttributeValueResponse* response, const int32_t* ids,
                                       uint32_t count);
  virtual void setClassAttributeValues(RMAttributeIdResponse* response,
                                       const rm_attribute_value_t* values, uint32_t count);
  virtual void invokeClassAction(RMActionResponse* response, int32_t action,
                                 const qz_structured_data_t* input);
  virtual void enablePersClassAttrsNotification(RMAttributeValueResponse* response,
                                                const int32_t* ids, uint32_t count);
  virtual void disablePersClassAttrsNotification(RMAttributeIdResponse* response,
                                                 const int32_t* ids, uint32_t count);
  virtual void reportPersAttributeValues(const int32_t* ids, uint32_t count,
                                         RMAttributeValueResponse* response);
  virtual void startMonitoringClassAttrs(RMAttributeValueResponse* response,
                                         const rm_monitoring_data_t* entries, uint32_t count);
  virtual void stopMonitoringClassAttrs(RMAttributeIdResponse* response, const int32_t* ids,
                                        uint32_t count);
  virtual void reportDynAttributeValues(const int32_t* ids, uint32_t count,
                                        RMAttributeValueResponse* response);

 protected:
  // The framework's service of a class made from its definition record
  // (what the default operations do for such a class; a product class may
  // call them from its own overrides).
  void tableDefine(RMDefineResourceResponse* response, const rm_attribute_value_t* values,
                   uint32_t count);
  void tableUndefine(RMUndefineResourcesResponse* response, const qz_resource_handle_t* handles,
                     uint32_t count);
  // The resources whose rows match the selection (the registry's selection
  // language over the persistent attributes).
  void tableEnumerate(RMEnumResourcesResponse* response, const char* selection);

 private:
  friend class RMRcp;
  quelt_cu::ErrorPtr tableChange(const rm_attribute_value_t* values, uint32_t count, bool define,
                                 RMReplicatedChange& change);
  quelt_cu::ErrorPtr commitTableChange(const RMReplicatedChange& change);
  quelt_cu::ErrorPtr tableSet(const qz_resource_handle_t& handle,
                              const rm_attribute_value_t* values, uint32_t count);
  void tableGet(RMAttributeValueResponse* response, const qz_resource_handle_t& handle,
                const int32_t* ids, uint32_t count);
  bool rowExists(const qz_resource_handle_t& handle);
  uint32_t attributeIdOf(const char* name) const;
  void registerRcp(RMRcp* rcp);
  void unregisterRcp(RMRcp* rcp);

  std::string class_name_;
  int object_type_;
  RMRmcp* rmcp_;
  const quelt_rmf::RMClassDef* class_def_ = nullptr;
  std::atomic<bool> rcps_created_{false};
  quelt_rmf::RMTable* resource_table_ = nullptr;
  RMClassDefinition definition_;
  std::recursive_mutex class_mutex_;
  std::mutex rcp_map_mutex_;
  struct HandleLess {
    bool operator()(const qz_resource_handle_t& a, const qz_resource_handle_t& b) const;
  };
  struct HandleHash {
    size_t operator()(const qz_resource_handle_t& handle) const;
  };
  struct HandleEqual {
    bool operator()(const qz_resource_handle_t& a, const qz_resource_handle_t& b) const;
  };
  // Lookups by handle go through the hashed map, so that handling a message
  // that names every resource costs one step per resource; the ordered map
  // keeps the handle order in which enumerations and reservations of every
  // resource are given. Both hold the same entries.
  std::unordered_map<qz_resource_handle_t, RMRcp*, HandleHash, HandleEqual> rcps_by_handle_;
  std::map<qz_resource_handle_t, RMRcp*, HandleLess> rcps_;
  uint32_t class_id_;
  uint64_t next_serial_ = 1;
};

}  // namespace quelt_rmf2v

#endif
