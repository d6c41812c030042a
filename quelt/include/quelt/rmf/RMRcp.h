// Resource control point: the framework's object for one resource. The
// constructor registers it with its class control point; deleteRcp (or the
// last unreserve after it) destroys it.
#ifndef QUELT_RMF_RMRCP_H
#define QUELT_RMF_RMRCP_H

#include <cstdint>
#include <mutex>

#include "quelt/cu/values.h"
#include "quelt/rmf/RMRccp.h"
#include "quelt/rmf/RMResponses.h"

namespace quelt_rmf2v {

// The framework's resource-operation codes, as getTargetNodeId receives them.
enum RMResourceOperation : int {
  kRMResourceSetAttributes = 1,
  kRMResourceInvokeAction = 2,
  kRMResourceGetAttributes = 3,
  kRMResourceEnableNotification = 4,
  kRMResourceDisableNotification = 5,
  kRMResourceStartMonitoring = 6,
  kRMResourceStopMonitoring = 7,
  kRMResourceGetACL = 8,
  kRMResourceSetACL = 9,
  kRMResourceOnline = 10,
  kRMResourceOffline = 11,
  kRMResourceReset = 12,
};

class RMRcp {
 public:
  // flag: the framework's option word (1 in every use).
  RMRcp(const qz_resource_handle_t* handle, RMRccp* rccp, int flag);
  virtual ~RMRcp();
  RMRcp(const RMRcp&) = delete;
  RMRcp& operator=(const RMRcp&) = delete;

  RMRccp* getRccp() const { return rccp_; }
  RMRmcp* getRmcp() const;
  const qz_resource_handle_t* getResourceHandle() const { return &handle_; }

  virtual void setResourceVariety(uint32_t variety) { variety_ = variety; }
  virtual uint32_t getResourceVariety() const { return variety_; }

  // The resource lock; the holder may take it again.
  RMLockGuard lockRcp() { return RMLockGuard(resource_mutex_); }

  // Releases a reservation of findAndReserveRcp.
  void unreserve();
  // Unregisters and deletes the object, at once or at its last unreserve.
  virtual void deleteRcp();

  void notifyPersistentResourceAttrsModified(const rm_attribute_value_t* values, uint32_t count);
  void notifyDynamicResourceAttrsModified(const rm_attribute_value_t* values, uint32_t count);

  // Request operations, in the framework's slot order. The defaults answer
  // the common error "operation not supported" per item and complete.
  virtual void getAttributeValues(RMAttributeValueResponse* response, const int32_t* ids,
                                  uint32_t count);
  virtual void setAttributeValues(RMAttributeIdResponse* response,
                                  const rm_attribute_value_t* values, uint32_t count);
  virtual void invokeAction(RMActionResponse* response, int32_t action,
                            const qz_structured_data_t* input);
  virtual void enablePersResourceAttrsNotification(RMAttributeValueResponse* response,
                                                   const int32_t* ids, uint32_t count);
  virtual void disablePersResourceAttrsNotification(RMAttributeIdResponse* response,
                                                    const int32_t* ids, uint32_t count);
  virtual void reportPersAttributeValues(const int32_t* ids, uint32_t count,
                                         RMAttributeValueResponse* response);
  virtual void startMonitoringResourceAttrs(RMAttributeValueResponse* response,
                                            const rm_monitoring_data_t* entries, uint32_t count);
  virtual void stopMonitoringResourceAttrs(RMAttributeIdResponse* response, const int32_t* ids,
                                           uint32_t count);
  virtual void reportDynAttributeValues(const int32_t* ids, uint32_t count,
                                        RMAttributeValueResponse* response);
  virtual void online(RMSimpleResponse* response);
  virtual void offline(RMSimpleResponse* response);
  virtual void reset(RMSimpleResponse* response);
  // Which node runs a resource operation (an RMResourceOperation); as
  // RMRccp::getTargetNodeId. The default forwards the changing operations
  // of a replicated class's resource to the group leader.
  virtual uint64_t getTargetNodeId(int resource_operation);

 private:
  friend class RMRccp;
  qz_resource_handle_t handle_;
  RMRccp* rccp_;
  uint32_t variety_ = 1;
  std::recursive_mutex resource_mutex_;
  // Guarded by the class's map mutex.
  int reservations_ = 0;
  bool delete_pending_ = false;
};

}  // namespace quelt_rmf2v

#endif
