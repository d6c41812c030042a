/*
 * Keeps the resource control points of one resource class and answers the requests made to that
 * class. Points are held in two indexes by handle, changed together under rcp_map_mutex_, which
 * also guards the serial counter for new handles. Define, undefine and select requests go to the
 * table methods when the class has both a definition record and a resource table; otherwise they
 * are refused. Class attribute and action requests get an error for each item. Responses and
 * change reports are made after the map lock is released.
 */
#include "quelt/rmf/RMRccp.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <tuple>

#include "change_reports.h"
#include "quelt/cu/clock.h"
#include "quelt/rmf/RMClassDef.h"
#include "quelt/rmf/RMErrors.h"
#include "quelt/rmf/RMRcp.h"
#include "quelt/rmf/RMRmcp.h"
#include "quelt/rmf/RMRmcpGbl.h"
#include "quelt/rmf/RMVerUpdGbl.h"

namespace quelt_rmf2v {

namespace {

constexpr int kCommonUnknownHandle = 0x10008;
constexpr int kCommonUnknownAction = 0x1000e;
constexpr int kCommonNotSupported = 0x10010;
constexpr int kCommonUnknownAttribute = 0x10006;

// Packs the error into an owning pointer, so it is released when the caller's variable goes out of
// scope, after the response call has used it.
quelt_cu::ErrorPtr commonError(int id, const char* function) {
  cu_error_t* err = nullptr;
  quelt_rmf::RMPkgCommonError(id, function, &err);
  return quelt_cu::ErrorPtr(err);
}

}  // namespace

// Node comes first, then class, serial, stamp and header: serial 9 on node 1 sorts before serial 3
// on node 2. All five fields take part, as in HandleEqual, so both agree on which handles are the
// same.
bool RMRccp::HandleLess::operator()(const qz_resource_handle_t& a,
                                    const qz_resource_handle_t& b) const {
  return std::tie(a.node_id, a.class_id, a.serial, a.stamp, a.header) <
         std::tie(b.node_id, b.class_id, b.serial, b.stamp, b.header);
}

size_t RMRccp::HandleHash::operator()(const qz_resource_handle_t& handle) const {
  // The serial tells the handles of one class apart; the rest is mixed in.
  uint64_t hash = handle.serial;
  // Each step multiplies, which carries bits upward, and adds the old hash shifted down, which
  // brings high bits back. With serial 5 and header 1 the first step gives (5 ^ 1) * 0x100000001b3
  // = 0x400000006cc. Overflow wraps, as unsigned arithmetic defines. A field left out of
  // HandleEqual must be left out here too, or equal handles could hash apart.
  for (uint64_t part : {static_cast<uint64_t>(handle.header),
                        static_cast<uint64_t>(handle.class_id), handle.node_id, handle.stamp})
    hash = (hash ^ part) * 0x100000001b3ULL + (hash >> 29);
  return static_cast<size_t>(hash);
}

// Compares field by field, so padding bytes in the handle cannot make equal handles differ.
bool RMRccp::HandleEqual::operator()(const qz_resource_handle_t& a,
                                     const qz_resource_handle_t& b) const {
  return std::tie(a.node_id, a.class_id, a.serial, a.stamp, a.header) ==
         std::tie(b.node_id, b.class_id, b.serial, b.stamp, b.header);
}

// class_id_ is computed from class_name_, so class_name_ must be declared before it: members are
// initialized in declaration order. A null name becomes an empty one.
RMRccp::RMRccp(const char* class_name, int object_type, RMRmcp* rmcp)
    : class_name_(class_name ? class_name : ""),
      object_type_(object_type),
      rmcp_(rmcp),
      class_id_(cu_class_id_1(class_name_.c_str())) {
  if (rmcp_) rmcp_->bindRCCP(this);
}

// Delegating first sets the name and rmcp_, both of which getVerUpd needs below. A null class_def
// gives an unnamed class without a definition.
RMRccp::RMRccp(const quelt_rmf::RMClassDef* class_def, RMRmcp* rmcp, int flag)
    : RMRccp(class_def && class_def->className ? class_def->className : "", 0, rmcp) {
  (void)flag;
  class_def_ = class_def;
  if (!class_def_) return;
  RMClassDefinition definition;
  definition.persistent_class = class_def_->persClassAttrs;
  definition.persistent_class_count = class_def_->persClassAttrCount;
  definition.dynamic_class = class_def_->dynClassAttrs;
  definition.dynamic_class_count = class_def_->dynClassAttrCount;
  definition.persistent_resource = class_def_->persResAttrs;
  definition.persistent_resource_count = class_def_->persResAttrCount;
  definition.dynamic_resource = class_def_->dynResAttrs;
  definition.dynamic_resource_count = class_def_->dynResAttrCount;
  definition_ = definition;
  // The table comes from the replication object only when that object holds this class; otherwise
  // resource_table_ is left as it was initialized.
  if (RMVerUpdGbl* ver_upd = getVerUpd())
    resource_table_ = ver_upd->getResourceTable(class_name_.c_str());
}

// Null when there is no control point, when it is not an RMRmcpGbl, when that has no replication
// object, or when the object does not hold this class. The answer is looked up on each call, and
// callers use it to choose between replicated and local changes.
RMVerUpdGbl* RMRccp::getVerUpd() const {
  auto* gbl = dynamic_cast<RMRmcpGbl*>(rmcp_);
  if (!gbl) return nullptr;
  RMVerUpdGbl* ver_upd = gbl->getVerUpd();
  return ver_upd && ver_upd->findObject(class_name_.c_str()) ? ver_upd : nullptr;
}

// Gives the node that should run a class operation, or 0 when no other node is named. Only the
// listed operations go to the group leader: with leader 7, node 3 gets 7 and node 7 itself gets 0.
// An unknown leader also gives 0.
uint64_t RMRccp::getTargetNodeId(int class_operation) {
  switch (class_operation) {
    case kRMClassDefine:
    case kRMClassUndefine:
    case kRMClassSetAttributes:
    case kRMClassInvokeAction:
    case kRMClassSetACL:
    case kRMClassSetNewResourceACL:
      break;
    default:
      return 0;
  }
  RMVerUpdGbl* ver_upd = getVerUpd();
  if (!ver_upd) return 0;
  const uint64_t leader = ver_upd->getGroupLeaderNodeId();
  // rmcp_ cannot be null here, because getVerUpd would have returned null.
  return leader != 0 && leader != rmcp_->getNodeId() ? leader : 0;
}

// Makes a plain control point from the handle alone; the attribute values that createRcpForRow
// gathers are not used here.
RMRcp* RMRccp::createRCP(const qz_resource_handle_t* handle, const rm_attribute_value_t* values,
                         uint32_t count) {
  (void)values;
  (void)count;
  return new RMRcp(handle, this, 1);
}

RMRccp::~RMRccp() {
  // Resource control points that the class did not delete go with it.
  std::vector<RMRcp*> left;
  {
    // The points are taken out under the lock but deleted after it, since unregisterRcp locks the
    // same mutex and a deletion that reached it would deadlock.
    std::lock_guard<std::mutex> guard(rcp_map_mutex_);
    for (auto& [handle, rcp] : rcps_) left.push_back(rcp);
    rcps_.clear();
    rcps_by_handle_.clear();
  }
  for (RMRcp* rcp : left) {
    // Detaches the point first, so that it holds no pointer to a class that is being destroyed.
    rcp->rccp_ = nullptr;
    delete rcp;
  }
  if (rmcp_) rmcp_->unbindRCCP(this);
}

// Fills count handles, for which the caller provides the room. With next_serial_ at 10, a count of
// 3 gives serials 10, 11 and 12 and leaves 13 for the next call. The handles are only made here;
// no point is registered for them.
int RMRccp::makeResourceHandles(int options, uint32_t count, int flags,
                                qz_resource_handle_t* handles) {
  (void)options;
  (void)flags;
  const auto now = quelt_cu::processClock().now().time_since_epoch();
  // The clock is read once, so the handles of one call share a stamp and differ by serial.
  const uint64_t stamp =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
  // registerRcp moves next_serial_ under the same lock, so two callers cannot get the same serial.
  std::lock_guard<std::mutex> guard(rcp_map_mutex_);
  for (uint32_t i = 0; i < count; ++i) {
    handles[i].header = 1;
    handles[i].class_id = class_id_;
    handles[i].node_id = rmcp_ ? rmcp_->getNodeId() : 0;
    handles[i].serial = next_serial_++;
    handles[i].stamp = stamp;
  }
  return 0;
}

// A point waiting for deletion counts as absent although it is still in the maps. The result
// carries no reservation; use findAndReserveRcp to hold on to a point.
RMRcp* RMRccp::findRcpByHandle(const qz_resource_handle_t& handle) {
  std::lock_guard<std::mutex> guard(rcp_map_mutex_);
  auto it = rcps_by_handle_.find(handle);
  if (it == rcps_by_handle_.end() || it->second->delete_pending_) return nullptr;
  return it->second;
}

RMRcp* RMRccp::findAndReserveRcp(const qz_resource_handle_t& handle) {
  std::lock_guard<std::mutex> guard(rcp_map_mutex_);
  auto it = rcps_by_handle_.find(handle);
  if (it == rcps_by_handle_.end() || it->second->delete_pending_) return nullptr;
  // Counted under the map lock, so no other thread can unregister the point between the lookup and
  // the reservation.
  ++it->second->reservations_;
  return it->second;
}

// Takes one reservation on each point it returns, and the caller has to give each of them back.
// Points waiting for deletion are left out.
std::vector<RMRcp*> RMRccp::reserveAllRcps() {
  std::lock_guard<std::mutex> guard(rcp_map_mutex_);
  std::vector<RMRcp*> all;
  for (auto& [handle, rcp] : rcps_) {
    if (rcp->delete_pending_) continue;
    ++rcp->reservations_;
    all.push_back(rcp);
  }
  return all;
}

// Can be lower than the size of the map, because points waiting for deletion are not counted.
uint32_t RMRccp::getRcpCount() {
  std::lock_guard<std::mutex> guard(rcp_map_mutex_);
  return static_cast<uint32_t>(std::count_if(rcps_.begin(), rcps_.end(), [](const auto& entry) {
    return !entry.second->delete_pending_;
  }));
}

// Enters the point in both indexes; a point already there under the same handle is replaced, not
// deleted. If a restored handle of this class has serial 41 and next_serial_ is 1, the next handle
// made gets 42. Handles of another class id leave the counter alone.
void RMRccp::registerRcp(RMRcp* rcp) {
  std::lock_guard<std::mutex> guard(rcp_map_mutex_);
  rcps_[rcp->handle_] = rcp;
  rcps_by_handle_[rcp->handle_] = rcp;
  // Handles restored from the registry must never be made again.
  if (rcp->handle_.class_id == class_id_ && rcp->handle_.serial >= next_serial_)
    next_serial_ = rcp->handle_.serial + 1;
}

void RMRccp::unregisterRcp(RMRcp* rcp) {
  std::lock_guard<std::mutex> guard(rcp_map_mutex_);
  auto it = rcps_by_handle_.find(rcp->handle_);
  // The pointer is compared too, so a point that was replaced under its handle does not remove its
  // successor.
  if (it == rcps_by_handle_.end() || it->second != rcp) return;
  rcps_by_handle_.erase(it);
  // Uses the handle in rcp, as the iterator is no longer valid after the erase above.
  rcps_.erase(rcp->handle_);
}

// Copies the handles into the report, so the report does not depend on the caller's array. Nothing
// is sent for an empty list or without a control point.
void RMRccp::notifyResourcesUndefined(const qz_resource_handle_t* handles, uint32_t count) {
  if (!rmcp_ || count == 0) return;
  RMChangeReport report{RMChangeReport::Kind::kResourcesUndefined,
                        class_name_,
                        std::vector<qz_resource_handle_t>(handles, handles + count),
                        {}};
  rmcp_->reportChange(report);
}

void RMRccp::notifyResourcesDefined(const qz_resource_handle_t* handles, uint32_t count) {
  if (!rmcp_ || count == 0) return;
  RMChangeReport report{RMChangeReport::Kind::kResourcesDefined,
                        class_name_,
                        std::vector<qz_resource_handle_t>(handles, handles + count),
                        {}};
  rmcp_->reportChange(report);
}

// The handle list stays empty because the change concerns the class and not a resource.
void RMRccp::notifyPersistentClassAttrsModified(const rm_attribute_value_t* values,
                                                uint32_t count) {
  if (!rmcp_ || count == 0) return;
  rmcp_->reportChange(attributeChangeReport(RMChangeReport::Kind::kPersistentClassAttrs,
                                            class_name_, {}, values, count));
}

void RMRccp::notifyDynamicClassAttrsModified(const rm_attribute_value_t* values, uint32_t count) {
  if (!rmcp_ || count == 0) return;
  rmcp_->reportChange(attributeChangeReport(RMChangeReport::Kind::kDynamicClassAttrs, class_name_,
                                            {}, values, count));
}

void RMRccp::enumerateResources(RMEnumResourcesResponse* response) {
  std::vector<qz_resource_handle_t> handles;
  {
    // The handles are copied under the lock and sent without it, so a response that calls back
    // into this class does not deadlock.
    std::lock_guard<std::mutex> guard(rcp_map_mutex_);
    for (auto& [handle, rcp] : rcps_)
      if (!rcp->delete_pending_) handles.push_back(handle);
  }
  if (!handles.empty())
    response->enumResourcesResponse(handles.data(), static_cast<uint32_t>(handles.size()));
  // Sent for an empty class as well, where it is the only answer.
  response->responseComplete();
}

void RMRccp::enumerateSelectResources(RMEnumResourcesResponse* response, const char* selection) {
  // Both are needed: the record describes the attributes and the table holds the rows. The table
  // methods rely on this check and use both without testing them again.
  if (class_def_ && resource_table_) {
    tableEnumerate(response, selection);
    return;
  }
  auto err = commonError(kCommonNotSupported, "enumerateSelectResources");
  response->enumErrorResponse(err.get());
  response->responseComplete();
}

// Gives one answer per handle in the order of the request, with a null error for a known one. A
// handle whose point is waiting for deletion is answered as unknown.
void RMRccp::validateResourceHandles(RMValidateResourceHandlesResponse* response,
                                     const qz_resource_handle_t* handles, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (findRcpByHandle(handles[i])) {
      response->validateResourceHandleResponse(&handles[i], nullptr);
    } else {
      auto err = commonError(kCommonUnknownHandle, "validateResourceHandles");
      response->validateResourceHandleResponse(&handles[i], err.get());
    }
  }
  response->responseComplete();
}

// Answers exactly once, with a handle or an error, so no responseComplete follows, unlike the
// requests that take a list.
void RMRccp::defineResource(RMDefineResourceResponse* response, const qz_structured_data_t*,
                            const rm_attribute_value_t* values, uint32_t count) {
  if (class_def_ && resource_table_) {
    tableDefine(response, values, count);
    return;
  }
  auto err = commonError(kCommonNotSupported, "defineResource");
  response->defineResourceResponse(nullptr, err.get());
}

void RMRccp::undefineResources(RMUndefineResourcesResponse* response, const qz_structured_data_t*,
                               const qz_resource_handle_t* handles, uint32_t count) {
  if (class_def_ && resource_table_) {
    tableUndefine(response, handles, count);
    return;
  }
  // Each handle gets its own error, so the caller can match answers to handles; an empty list gets
  // only the completion.
  for (uint32_t i = 0; i < count; ++i) {
    auto err = commonError(kCommonNotSupported, "undefineResources");
    response->undefineResourcesResponse(&handles[i], err.get());
  }
  response->responseComplete();
}

// There is nothing to reread here, so a null error reports success at once.
void RMRccp::refreshConfig(RMSimpleResponse* response) {
  response->simpleResponse(nullptr);
}

// No class attribute is known at this level, so each id is refused on its own before the
// completion.
void RMRccp::getClassAttributeValues(RMAttributeValueResponse* response, const int32_t* ids,
                                     uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    auto err = commonError(kCommonUnknownAttribute, "getClassAttributeValues");
    response->attributeErrorResponse(ids[i], err.get());
  }
  response->responseComplete();
}

void RMRccp::setClassAttributeValues(RMAttributeIdResponse* response,
                                     const rm_attribute_value_t* values, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    auto err = commonError(kCommonUnknownAttribute, "setClassAttributeValues");
    response->attributeIdResponse(values[i].rm_attribute_id, err.get());
  }
  response->responseComplete();
}

// No class action is known at this level; the error names the action asked for.
void RMRccp::invokeClassAction(RMActionResponse* response, int32_t action,
                               const qz_structured_data_t*) {
  auto err = commonError(kCommonUnknownAction, nullptr);
  response->actionErrorResponse(action, err.get());
  response->responseComplete();
}

void RMRccp::enablePersClassAttrsNotification(RMAttributeValueResponse* response,
                                              const int32_t* ids, uint32_t count) {
  // Enabling is answered like a read of the same ids, so here each one gets the unknown attribute
  // error.
  getClassAttributeValues(response, ids, count);
}

void RMRccp::disablePersClassAttrsNotification(RMAttributeIdResponse* response, const int32_t* ids,
                                               uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    auto err = commonError(kCommonUnknownAttribute, "disablePersClassAttrsNotification");
    response->attributeIdResponse(ids[i], err.get());
  }
  response->responseComplete();
}

void RMRccp::reportPersAttributeValues(const int32_t*, uint32_t, RMAttributeValueResponse*) {}

// The entries carry monitoring data, but only the attribute id is used, to say which entry is
// refused.
void RMRccp::startMonitoringClassAttrs(RMAttributeValueResponse* response,
                                       const rm_monitoring_data_t* entries, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    auto err = commonError(kCommonUnknownAttribute, "startMonitoringClassAttrs");
    response->attributeErrorResponse(entries[i].rm_attribute_id, err.get());
  }
  response->responseComplete();
}

void RMRccp::stopMonitoringClassAttrs(RMAttributeIdResponse* response, const int32_t* ids,
                                      uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    auto err = commonError(kCommonUnknownAttribute, "stopMonitoringClassAttrs");
    response->attributeIdResponse(ids[i], err.get());
  }
  response->responseComplete();
}

void RMRccp::reportDynAttributeValues(const int32_t*, uint32_t, RMAttributeValueResponse*) {}

}  // namespace quelt_rmf2v
