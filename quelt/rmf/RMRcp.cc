/*
 * Gives one resource its control point: it keeps the resource handle and a pointer to the class
 * control point, with which it registers for as long as it lives. Attribute reads and writes go to
 * the class's resource table when the class has both a definition and a table; otherwise each
 * attribute id is answered with a not-supported error. Change notifications travel the other way,
 * packed into a report and handed to the RMRmcp reached through the class. The reservation count
 * and the pending-delete flag are guarded by the class's rcp_map_mutex_, so that a reserved object
 * outlives a call to deleteRcp.
 */
#include "quelt/rmf/RMRcp.h"

#include "change_reports.h"
#include "quelt/rmf/RMErrors.h"
#include "quelt/rmf/RMRmcp.h"

namespace quelt_rmf2v {

namespace {

constexpr int kCommonNotSupported = 0x10010;

// The returned ErrorPtr owns the error. Callers below pass notSupported(...).get() straight into a
// response call; the temporary lives until that full expression ends, so the pointer is valid
// during the call but not after it.
quelt_cu::ErrorPtr notSupported(const char* function) {
  cu_error_t* err = nullptr;
  quelt_rmf::RMPkgCommonError(kCommonNotSupported, function, &err);
  return quelt_cu::ErrorPtr(err);
}

// Without a class the report carries an empty class name. The handle list has exactly one entry,
// this resource's own.
RMChangeReport resourceReport(RMChangeReport::Kind kind, const RMRcp& rcp,
                              const rm_attribute_value_t* values, uint32_t count) {
  return attributeChangeReport(kind, rcp.getRccp() ? rcp.getRccp()->getClassName() : std::string(),
                               {*rcp.getResourceHandle()}, values, count);
}

}  // namespace

// A null handle leaves a zeroed one. The handle is stored before registerRcp runs, so the class is
// given an object whose handle is already set.
RMRcp::RMRcp(const qz_resource_handle_t* handle, RMRccp* rccp, int flag) : rccp_(rccp) {
  (void)flag;
  handle_ = handle ? *handle : qz_resource_handle_t{};
  if (rccp_) rccp_->registerRcp(this);
}

RMRcp::~RMRcp() {
  if (rccp_) rccp_->unregisterRcp(this);
}

RMRmcp* RMRcp::getRmcp() const {
  return rccp_ ? rccp_->getRmcp() : nullptr;
}

// Drops one reservation and carries out a delete that deleteRcp had to postpone. With two
// reservations and a pending delete, the first call leaves 1 and the second reaches 0 and deletes,
// so the caller must not touch the object afterwards. A count already at 0 stays there, and
// without a class nothing happens.
void RMRcp::unreserve() {
  bool destroy = false;
  if (rccp_) {
    std::lock_guard<std::mutex> guard(rccp_->rcp_map_mutex_);
    if (reservations_ > 0) --reservations_;
    destroy = delete_pending_ && reservations_ == 0;
  }
  // Decided under the lock but done after the guard is gone: the mutex belongs to the class, and
  // the destructor calls back into that class through unregisterRcp.
  if (destroy) delete this;
}

// The object must have been created with new, because it deletes itself here or in unreserve.
// Without a class there is no mutex to take and reservations are not looked at: the delete is
// immediate.
void RMRcp::deleteRcp() {
  if (rccp_) {
    std::lock_guard<std::mutex> guard(rccp_->rcp_map_mutex_);
    if (reservations_ > 0) {
      // Deleted by the last unreserve; lookups no longer find it.
      delete_pending_ = true;
      return;
    }
  }
  delete this;
}

void RMRcp::notifyPersistentResourceAttrsModified(const rm_attribute_value_t* values,
                                                  uint32_t count) {
  RMRmcp* rmcp = getRmcp();
  // An empty change or a resource with no route to the RMRmcp is dropped silently, before any
  // values are copied.
  if (!rmcp || count == 0) return;
  rmcp->reportChange(
      resourceReport(RMChangeReport::Kind::kPersistentResourceAttrs, *this, values, count));
}

void RMRcp::notifyDynamicResourceAttrsModified(const rm_attribute_value_t* values, uint32_t count) {
  RMRmcp* rmcp = getRmcp();
  if (!rmcp || count == 0) return;
  rmcp->reportChange(
      resourceReport(RMChangeReport::Kind::kDynamicResourceAttrs, *this, values, count));
}

void RMRcp::getAttributeValues(RMAttributeValueResponse* response, const int32_t* ids,
                               uint32_t count) {
  if (rccp_ && rccp_->getClassDef() && rccp_->getResourceTable()) {
    // The response is handed on to tableGet and responseComplete is not called in this branch,
    // unlike in the fallback below.
    rccp_->tableGet(response, handle_, ids, count);
    return;
  }
  for (uint32_t i = 0; i < count; ++i)
    response->attributeErrorResponse(ids[i], notSupported("getAttributeValues").get());
  response->responseComplete();
}

void RMRcp::setAttributeValues(RMAttributeIdResponse* response, const rm_attribute_value_t* values,
                               uint32_t count) {
  if (rccp_ && rccp_->getClassDef() && rccp_->getResourceTable()) {
    // One change for the whole request: every attribute is set or none is.
    quelt_cu::ErrorPtr err = rccp_->tableSet(handle_, values, count);
    // The single result of tableSet is repeated for each id: if a request with three values fails,
    // three answers carry the same error.
    for (uint32_t i = 0; i < count; ++i)
      response->attributeIdResponse(values[i].rm_attribute_id, err.get());
    response->responseComplete();
    return;
  }
  for (uint32_t i = 0; i < count; ++i)
    response->attributeIdResponse(values[i].rm_attribute_id,
                                  notSupported("setAttributeValues").get());
  response->responseComplete();
}

// The action's input is ignored. The answer uses a different error code from notSupported and
// passes no function name.
void RMRcp::invokeAction(RMActionResponse* response, int32_t action, const qz_structured_data_t*) {
  cu_error_t* err = nullptr;
  quelt_rmf::RMPkgCommonError(0x1000e, nullptr, &err);
  quelt_cu::ErrorPtr owned(err);
  response->actionErrorResponse(action, owned.get());
  response->responseComplete();
}

void RMRcp::enablePersResourceAttrsNotification(RMAttributeValueResponse* response,
                                                const int32_t* ids, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    response->attributeErrorResponse(ids[i],
                                     notSupported("enablePersResourceAttrsNotification").get());
  response->responseComplete();
}

void RMRcp::disablePersResourceAttrsNotification(RMAttributeIdResponse* response,
                                                 const int32_t* ids, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    response->attributeIdResponse(ids[i],
                                  notSupported("disablePersResourceAttrsNotification").get());
  response->responseComplete();
}

void RMRcp::reportPersAttributeValues(const int32_t*, uint32_t, RMAttributeValueResponse*) {}

void RMRcp::startMonitoringResourceAttrs(RMAttributeValueResponse* response,
                                         const rm_monitoring_data_t* entries, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    response->attributeErrorResponse(entries[i].rm_attribute_id,
                                     notSupported("startMonitoringResourceAttrs").get());
  response->responseComplete();
}

void RMRcp::stopMonitoringResourceAttrs(RMAttributeIdResponse* response, const int32_t* ids,
                                        uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    response->attributeIdResponse(ids[i], notSupported("stopMonitoringResourceAttrs").get());
  response->responseComplete();
}

void RMRcp::reportDynAttributeValues(const int32_t*, uint32_t, RMAttributeValueResponse*) {}

// online, offline and reset give one simpleResponse each, with no loop over ids and no
// responseComplete call.
void RMRcp::online(RMSimpleResponse* response) {
  response->simpleResponse(notSupported("online").get());
}

void RMRcp::offline(RMSimpleResponse* response) {
  response->simpleResponse(notSupported("offline").get());
}

void RMRcp::reset(RMSimpleResponse* response) {
  response->simpleResponse(notSupported("reset").get());
}

// Only the three operations listed are passed on, all as the same class operation:
// kRMResourceInvokeAction, for example, asks the class about kRMClassSetAttributes. Other
// operations, or a missing class, give 0.
uint64_t RMRcp::getTargetNodeId(int resource_operation) {
  switch (resource_operation) {
    case kRMResourceSetAttributes:
    case kRMResourceInvokeAction:
    case kRMResourceSetACL:
      break;
    default:
      return 0;
  }
  // A resource runs where its class runs the class's changing operations.
  return rccp_ ? rccp_->getTargetNodeId(kRMClassSetAttributes) : 0;
}

}  // namespace quelt_rmf2v
