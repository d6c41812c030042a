/*
 * Implements the behaviour shared by the resource classes: table access, request values, the
 * choice of the node that runs an operation, and attribute monitoring. Classes supply their
 * attribute tables through classDef(), and an attribute id is an index into those tables. Each
 * control point keeps its monitored ids as bits in monitored_; start and stop requests change the
 * bits and then tell the framework, and reports include an id only while its bit is set.
 * Operations on the forwarded lists go to the group leader, others stay local. The attribute
 * request handlers finish with responseComplete after the last attribute answer.
 */
#include "hw/svr/rm/HWClassModel.h"

#include <algorithm>
#include <cstring>

#include "hw/svr/rm/BRAVIKRM.h"
#include "hw/svr/rm/HWClassErrors.h"
#include "hw/svr/rm/HWReplication.h"
#include "hw/svr/rm/HWResponses.h"
#include "quelt/rmf/RMErrors.h"
#include "quelt/rmf/RMRmcp.h"

// The full 64 bits are cleared before the 32-bit member is written, so code that reads the wider
// member or copies the union finds no stray bytes.
qz_value_t hw_uint32_value(uint32_t value) {
  qz_value_t v;
  v.val_uint64 = 0;
  v.val_uint32 = value;
  return v;
}

qz_value_t hw_string_default(const char* text) {
  qz_value_t v;
  v.ptr_char = const_cast<char*>(text);
  return v;
}

// persClassAttrs keeps the address of this value and getClassAttributeValues reads through it, so
// it must live as long as the table does.
const qz_value_t DefVariety = hw_uint32_value(1);

const quelt_rmf::RMPersAttrDefs persClassAttrs[1] = {
    {"Variety", QZ_UINT32, 0, &DefVariety, 1, kHWPropClassVariety, kHWVarietyOne, 0},
};

// A row's position is its attribute id: dynamicRecords reads defs[id], and startMonitoringIds
// checks ids against the class's attribute count. Moving a row therefore renumbers the attribute.
const quelt_rmf::RMDynAttrDefs dynClassAttrs[3] = {
    {"ResourceDefined", QZ_NONE, nullptr, 3, 1, kHWVarietyOne, 0},
    {"ResourceUndefined", QZ_NONE, nullptr, 3, 1, kHWVarietyOne, 0},
    {"ConfigChanged", QZ_NONE, nullptr, 3, 1, kHWVarietyOne, 0},
};

const quelt_rmf::RMDynAttrDefs dynResAttrs[1] = {
    {"ConfigChanged", QZ_UINT32, nullptr, 2, 1, kHWVarietyOne, 0},
};

namespace {

// Marks or clears monitored ids (below 32) in an atomic bit set.
void setBit(std::atomic<uint32_t>& bits, int32_t id, bool on) {
  // Shifting by a negative count or by 32 or more is undefined, so such ids are dropped. Id 2
  // gives mask 4; the atomic OR or AND changes that one bit without losing a concurrent change to
  // another.
  if (id < 0 || id >= 32) return;
  const uint32_t bit = 1u << id;
  if (on)
    bits.fetch_or(bit);
  else
    bits.fetch_and(~bit);
}

bool testBit(const std::atomic<uint32_t>& bits, int32_t id) {
  return id >= 0 && id < 32 && ((bits.load() >> id) & 1u);
}

// The start of monitoring: marks the known ids, answers an error for the
// others, and gives the marked ones.
std::vector<int32_t> startMonitoringIds(quelt_rmf2v::RMAttributeValueResponse* response,
                                        const rm_monitoring_data_t* entries, uint32_t count,
                                        uint32_t id_count, std::atomic<uint32_t>& bits,
                                        const char* function) {
  std::vector<int32_t> started;
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t id = entries[i].rm_attribute_id;
    if (id < 0 || static_cast<uint32_t>(id) >= id_count) {
      response->attributeErrorResponse(id,
                                       hw_common_error(kHWCommonUnknownAttribute, function).get());
      continue;
    }
    setBit(bits, id, true);
    started.push_back(id);
  }
  return started;
}

// The end of monitoring: clears the known ids and answers every id.
std::vector<int32_t> stopMonitoringIds(quelt_rmf2v::RMAttributeIdResponse* response,
                                       const int32_t* ids, uint32_t count, uint32_t id_count,
                                       std::atomic<uint32_t>& bits, const char* function) {
  std::vector<int32_t> stopped;
  for (uint32_t i = 0; i < count; ++i) {
    const bool known = ids[i] >= 0 && static_cast<uint32_t>(ids[i]) < id_count;
    if (known) {
      setBit(bits, ids[i], false);
      stopped.push_back(ids[i]);
    }
    // A null error reports success for a known id, even when it was not being monitored. The
    // temporary error lives until the call returns.
    response->attributeIdResponse(
        ids[i], known ? nullptr : hw_common_error(kHWCommonUnknownAttribute, function).get());
  }
  return stopped;
}

// The records of a dynamic report: each id in [0, id_count) once, when
// monitored, with value taken from value_of.
template <typename Monitored, typename ValueOf>
std::vector<rm_attribute_value_t> dynamicRecords(const int32_t* ids, uint32_t count,
                                                 int32_t id_count,
                                                 const quelt_rmf::RMDynAttrDefs* defs,
                                                 Monitored monitored, ValueOf value_of) {
  // With ids {0, 2, 0, 5}, id_count 3 and ids 0 and 2 monitored, the result holds 0 and 2: the
  // second 0 is found in records and 5 is out of range. The range test must come first because id
  // later indexes defs.
  std::vector<rm_attribute_value_t> records;
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t id = ids[i];
    if (id < 0 || id >= id_count) continue;
    if (std::any_of(records.begin(), records.end(),
                    [id](const rm_attribute_value_t& r) { return r.rm_attribute_id == id; }))
      continue;
    if (!monitored(id)) continue;
    rm_attribute_value_t record{};
    record.rm_attribute_id = id;
    record.rm_data_type = defs[id].dataType;
    record.rm_value.val_uint64 = 0;
    record.rm_value.val_uint32 = value_of(id);
    records.push_back(record);
  }
  return records;
}

}  // namespace

// The codes listed are sent on to the group leader; for the rest getTargetNodeId answers 0 without
// looking at the replicated data, so they do not depend on it being ready.
bool hw_class_operation_forwarded(int code) {
  switch (code) {
    case 4:
    case 5:
    case 8:
    case 9:
    case 14:
    case 16:
      return true;
    default:
      return false;
  }
}

bool hw_resource_operation_forwarded(int code) {
  return code == 1 || code == 2 || code == 9;
}

// Returns 0 when this node is the leader and the work stays here, otherwise the leader's node id:
// with leader 7, node 7 gets 0 and node 3 gets 7. Since 0 means local, an unknown leader must
// throw rather than be returned, or a follower would run the operation itself.
uint64_t hw_forward_target(const char* function) {
  if (!pReplication || !pRmcp || pReplication->isReady(-1) == 0)
    throw quelt_rmf::RMOperError(function, __LINE__, __FILE__,
                                 "the replicated data of the peer domain is not ready", 0);
  const uint64_t leader = pReplication->getGroupLeaderNodeId();
  if (leader == 0)
    throw quelt_rmf::RMOperError(function, __LINE__, __FILE__,
                                 "the group leader of the peer domain is not known", 0);
  return leader == pRmcp->getNodeId() ? 0 : leader;
}

// Makes the same checks as hw_forward_target but answers false instead of throwing, so a caller
// can ask before the data is ready. The test for 0 keeps an unknown leader from counting as this
// node.
bool hw_is_group_leader() {
  if (!pReplication || !pRmcp || pReplication->isReady(-1) == 0) return false;
  const uint64_t leader = pReplication->getGroupLeaderNodeId();
  return leader != 0 && leader == pRmcp->getNodeId();
}

// ---- Tables and request values ---------------------------------------------------

std::string hw_resource_table_path(const char* class_name) {
  std::string name = class_name ? class_name : "";
  const std::string prefix = "Vorda.";
  // Only a leading "Vorda." is cut: "Vorda.hw_frame" gives "/Vorda/hw_frame/Resources". A name
  // without the prefix is used whole, and a null name leaves an empty middle part.
  if (name.compare(0, prefix.size(), prefix) == 0) name = name.substr(prefix.size());
  return "/Vorda/" + name + "/Resources";
}

// Prefers the table of a control point that already exists for the class; opened_ then stays empty
// and nothing is closed here. Otherwise the table is opened through the tree and held in opened_,
// whose closer keeps the tree pointer, so the tree must outlive this object.
HWClassTable::HWClassTable(quelt_rmf2v::RMRmcp* rmcp, const HWClassDef& def) {
  if (quelt_rmf2v::RMRccp* rccp = rmcp ? rmcp->findRccpByName(def.className) : nullptr)
    kept_ = rccp->getResourceTable();
  if (kept_) return;
  quelt_rmf::RMTree* tree = rmcp ? rmcp->getTree() : nullptr;
  quelt_rmf::ScopedMount mount(tree);
  const std::string path = hw_resource_table_path(def.className);
  opened_ = quelt_rmf::ScopedTable(
      quelt_rmf::RMCreateResourceTable(tree, path.c_str(), def.persResAttrs, def.persResAttrCount,
                                       kHWHandleColumn, nullptr, 1),
      quelt_rmf::RegistryTableCloser{tree});
  mount.unmount();
}

std::string hw_read_string(quelt_rmf::RMTable* table, const quelt_rmf::ScopedRows& rows,
                           uint32_t row, const char* column) {
  quelt_rmf::ColumnValues read({column});
  read.readResultRow(table, rows, row);
  // A column of another type or a null pointer reads as an empty string. Otherwise the text is
  // copied into the result before read, which supplied the pointer, is destroyed.
  if (read.type(0) != QZ_CHAR_PTR || !read.value(0).ptr_char) return "";
  return read.value(0).ptr_char;
}

qz_resource_handle_t hw_read_handle(quelt_rmf::RMTable* table, const quelt_rmf::ScopedRows& rows,
                                    uint32_t row) {
  quelt_rmf::ColumnValues read({kHWHandleColumn});
  read.readResultRow(table, rows, row);
  if (read.type(0) != QZ_RSRC_HANDLE_PTR || !read.value(0).ptr_rsrc_handle)
    return qz_resource_handle_t{};
  return *read.value(0).ptr_rsrc_handle;
}

void HWRequestValues::put(int32_t id, quelt_cu::OwnedValue value) {
  // The value is owned before its record is written, since the record may carry a pointer into it.
  // Holding each value through unique_ptr keeps it in place when owned_ grows.
  owned_.push_back(std::make_unique<quelt_cu::OwnedValue>(std::move(value)));
  const quelt_cu::OwnedValue& kept = *owned_.back();
  // A second put for an id overwrites its record where it stands, so ids keep the order of their
  // first put. The replaced value stays in owned_, so copies of the earlier record do not dangle.
  for (auto it = values_.rbegin(); it != values_.rend(); ++it) {
    if (it->rm_attribute_id != id) continue;
    it->rm_data_type = kept.type();
    it->rm_value = kept.value();
    return;
  }
  values_.push_back({id, kept.type(), kept.value()});
}

const rm_attribute_value_t* HWRequestValues::find(int32_t id) const {
  for (auto it = values_.rbegin(); it != values_.rend(); ++it)
    if (it->rm_attribute_id == id) return &*it;
  return nullptr;
}

const char* hw_string_value(const rm_attribute_value_t* value) {
  if (!value || value->rm_data_type != QZ_CHAR_PTR) return nullptr;
  return value->rm_value.ptr_char;
}

qz_resource_handle_t hw_values_handle(const qz_resource_handle_t* handle,
                                      const rm_attribute_value_t* values, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    if (values[i].rm_attribute_id == kHWHandleId && values[i].rm_data_type == QZ_RSRC_HANDLE_PTR &&
        values[i].rm_value.ptr_rsrc_handle)
      return *values[i].rm_value.ptr_rsrc_handle;
  return handle ? *handle : qz_resource_handle_t{};
}

uint32_t hw_values_variety(const rm_attribute_value_t* values, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    if (values[i].rm_attribute_id == kHWVarietyId && values[i].rm_data_type == QZ_UINT32)
      return values[i].rm_value.val_uint32;
  return 1;
}

quelt_rmf2v::RMRccp* hw_get_or_create_rccp(const char* class_name,
                                           quelt_rmf2v::RMRccp* (*factory)(quelt_rmf2v::RMRmcp*),
                                           const char* failure_text) {
  // One lock covers the lookup and the creation, so two threads asking at once cannot both miss
  // and both create. It is shared by all class names, so a factory must not call this function
  // again on the same thread: the mutex is not recursive.
  static std::mutex creation_mutex;
  std::lock_guard<std::mutex> guard(creation_mutex);
  if (!pRmcp) throw quelt_rmf::RMOperError(__func__, __LINE__, __FILE__, failure_text, 0);
  if (quelt_rmf2v::RMRccp* found = pRmcp->findRccpByName(class_name)) return found;
  quelt_rmf2v::RMRccp* made = factory(pRmcp);
  if (!made) throw quelt_rmf::RMOperError(__func__, __LINE__, __FILE__, failure_text, 0);
  return made;
}

void hw_set_uint32_attribute(quelt_rmf2v::RMRccp* rccp, const qz_resource_handle_t& handle,
                             int32_t id, uint32_t value, const char* function,
                             const char* no_rcp_text) {
  quelt_rmf::ScopedReservation reserved(rccp->findAndReserveRcp(handle));
  if (!reserved.get()) throw quelt_rmf::RMOperError(function, __LINE__, __FILE__, no_rcp_text, 0);
  const rm_attribute_value_t attribute{id, QZ_UINT32, hw_uint32_value(value)};
  HWAttributeIdResponse ignored;
  // Naming HWClassRcp:: calls that version even where a class overrides setAttributeValues. The
  // cast is unchecked, so rccp must hand out objects derived from HWClassRcp; the per-attribute
  // answers go to a local response and are dropped.
  static_cast<HWClassRcp*>(reserved.get())->HWClassRcp::setAttributeValues(&ignored, &attribute, 1);
}

// ---- Class control point ---------------------------------------------------------

void HWClassRccp::validateDefineParms(const rm_attribute_value_t*, uint32_t, cu_error_t** err) {
  if (err) *err = nullptr;
}

void HWClassRccp::validateSetClassParms(const rm_attribute_value_t*, uint32_t count,
                                        cu_error_t** errors) {
  for (uint32_t i = 0; errors && i < count; ++i) errors[i] = nullptr;
}

bool HWClassRccp::testMonitoringFlag(int32_t id) const {
  return testBit(monitored_, id);
}

uint64_t HWClassRccp::getTargetNodeId(int operation_code) {
  if (!hw_class_operation_forwarded(operation_code)) return 0;
  return hw_forward_target("getTargetNodeId");
}

void HWClassRccp::refreshConfig(quelt_rmf2v::RMSimpleResponse* response) {
  response->simpleResponse(nullptr);
}

void HWClassRccp::getClassAttributeValues(quelt_rmf2v::RMAttributeValueResponse* response,
                                          const int32_t* ids, uint32_t count) {
  std::vector<rm_attribute_value_t> found;
  for (uint32_t i = 0; i < count; ++i) {
    if (ids[i] >= 0 && static_cast<uint32_t>(ids[i]) < classDef().persClassAttrCount) {
      const quelt_rmf::RMPersAttrDefs& attr = classDef().persClassAttrs[ids[i]];
      // The answer is the table's default value, as no stored value is read; defaultValue must
      // therefore be set in every row of persClassAttrs.
      found.push_back({ids[i], attr.dataType, *attr.defaultValue});
    } else {
      response->attributeErrorResponse(
          ids[i], hw_common_error(kHWCommonUnknownAttribute, "getClassAttributeValues").get());
    }
  }
  if (!found.empty())
    response->attributeValueResponse(found.data(), static_cast<uint32_t>(found.size()));
  response->responseComplete();
}

void HWClassRccp::setClassAttributeValues(quelt_rmf2v::RMAttributeIdResponse* response,
                                          const rm_attribute_value_t* values, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t id = values[i].rm_attribute_id;
    // No class attribute can be set here: an id in the table is answered as read-only and another
    // as unknown, so every id gets an answer.
    const bool known = id >= 0 && static_cast<uint32_t>(id) < classDef().persClassAttrCount;
    response->attributeIdResponse(
        id, hw_common_error(known ? kHWCommonReadOnly : kHWCommonUnknownAttribute,
                            "setClassAttributeValues")
                .get());
  }
  response->responseComplete();
}

void HWClassRccp::startMonitoringClassAttrs(quelt_rmf2v::RMAttributeValueResponse* response,
                                            const rm_monitoring_data_t* entries, uint32_t count) {
  const std::vector<int32_t> started =
      startMonitoringIds(response, entries, count, classDef().dynClassAttrCount, monitored_,
                         "startMonitoringClassAttrs");
  startMonitoring(started.data(), static_cast<uint32_t>(started.size()));
  response->responseComplete();
}

void HWClassRccp::stopMonitoringClassAttrs(quelt_rmf2v::RMAttributeIdResponse* response,
                                           const int32_t* ids, uint32_t count) {
  const std::vector<int32_t> stopped = stopMonitoringIds(
      response, ids, count, classDef().dynClassAttrCount, monitored_, "stopMonitoringClassAttrs");
  stopMonitoring(stopped.data(), static_cast<uint32_t>(stopped.size()));
  response->responseComplete();
}

void HWClassRccp::reportDynAttributeValues(const int32_t* ids, uint32_t count,
                                           quelt_rmf2v::RMAttributeValueResponse* response) {
  // Ids 0 to 2 all report the value 1. With a response the records answer that request; without
  // one they go out as a notification.
  std::vector<rm_attribute_value_t> records = dynamicRecords(
      ids, count, 3, classDef().dynClassAttrs,
      [this](int32_t id) { return testMonitoringFlag(id); }, [](int32_t) { return 1u; });
  if (records.empty()) return;
  const uint32_t n = static_cast<uint32_t>(records.size());
  if (response)
    response->attributeValueResponse(records.data(), n);
  else
    notifyDynamicClassAttrsModified(records.data(), n);
}

// ---- Resource control point ------------------------------------------------------

HWClassRcp::HWClassRcp(const qz_resource_handle_t* handle, HWClassRccp* rccp, uint32_t variety)
    : RMRcp(handle, rccp, 1) {
  setResourceVariety(variety);
}

void HWClassRcp::validateSetResourceParms(const rm_attribute_value_t*, uint32_t count,
                                          cu_error_t** errors) {
  for (uint32_t i = 0; errors && i < count; ++i) errors[i] = nullptr;
}

bool HWClassRcp::testMonitoringFlag(int32_t id) const {
  return testBit(monitored_, id);
}

uint64_t HWClassRcp::getTargetNodeId(int operation_code) {
  if (!hw_resource_operation_forwarded(operation_code)) return 0;
  return hw_forward_target("getTargetNodeId");
}

void HWClassRcp::startMonitoringResourceAttrs(quelt_rmf2v::RMAttributeValueResponse* response,
                                              const rm_monitoring_data_t* entries, uint32_t count) {
  const std::vector<int32_t> started =
      startMonitoringIds(response, entries, count, classDef().dynResAttrCount, monitored_,
                         "startMonitoringResourceAttrs");
  startMonitoring(started.data(), static_cast<uint32_t>(started.size()));
  // Unlike the class version, this sends the current values at once, before the response is
  // completed. It has to follow startMonitoringIds, which sets the bits, as unmarked ids are
  // filtered out of the report.
  reportDynAttributeValues(started.data(), static_cast<uint32_t>(started.size()), response);
  response->responseComplete();
}

void HWClassRcp::stopMonitoringResourceAttrs(quelt_rmf2v::RMAttributeIdResponse* response,
                                             const int32_t* ids, uint32_t count) {
  const std::vector<int32_t> stopped = stopMonitoringIds(
      response, ids, count, classDef().dynResAttrCount, monitored_, "stopMonitoringResourceAttrs");
  stopMonitoring(stopped.data(), static_cast<uint32_t>(stopped.size()));
  response->responseComplete();
}

void HWClassRcp::reportDynAttributeValues(const int32_t* ids, uint32_t count,
                                          quelt_rmf2v::RMAttributeValueResponse* response) {
  // The limit of 1 leaves only id 0, whose value is config_changed_ at the moment of the report.
  std::vector<rm_attribute_value_t> records = dynamicRecords(
      ids, count, 1, classDef().dynResAttrs, [this](int32_t id) { return testMonitoringFlag(id); },
      [this](int32_t) { return config_changed_; });
  if (records.empty()) return;
  const uint32_t n = static_cast<uint32_t>(records.size());
  if (response)
    response->attributeValueResponse(records.data(), n);
  else
    notifyDynamicResourceAttrsModified(records.data(), n);
}
