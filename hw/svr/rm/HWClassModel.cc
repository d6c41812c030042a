#include "hw/svr/rm/HWClassModel.h"

#include <algorithm>
#include <cstring>

#include "hw/svr/rm/BRAVIKRM.h"
#include "hw/svr/rm/HWReplication.h"
#include "hw/svr/rm/HWResponses.h"
#include "quelt/rmf/RMErrors.h"
#include "quelt/rmf/RMRmcp.h"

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

const qz_value_t DefVariety = hw_uint32_value(1);

const quelt_rmf::RMPersAttrDefs persClassAttrs[1] = {
    {"Variety", QZ_UINT32, 0, &DefVariety, 1, kHWPropClassVariety, kHWVarietyOne, 0},
};

const quelt_rmf::RMDynAttrDefs dynClassAttrs[3] = {
    {"ResourceDefined", QZ_NONE, nullptr, 3, 1, kHWVarietyOne, 0},
    {"ResourceUndefined", QZ_NONE, nullptr, 3, 1, kHWVarietyOne, 0},
    {"ConfigChanged", QZ_NONE, nullptr, 3, 1, kHWVarietyOne, 0},
};

const quelt_rmf::RMDynAttrDefs dynResAttrs[1] = {
    {"ConfigChanged", QZ_UINT32, nullptr, 2, 1, kHWVarietyOne, 0},
};

namespace {

constexpr int kCommonUnknownHandle = 0x10008;
constexpr int32_t kResourceDefinedId = 0;
constexpr int32_t kResourceUndefinedId = 1;

quelt_cu::ErrorPtr commonError(int id, const char* function) {
  cu_error_t* err = nullptr;
  quelt_rmf::RMPkgCommonError(id, function, &err);
  return quelt_cu::ErrorPtr(err);
}

quelt_cu::ErrorPtr catalogError(int index, const char* function, const char* argument) {
  return quelt_cu::ErrorPtr(pkg_error(BRAVIKRM_ERR_OPERATION, index, function, nullptr, argument));
}

quelt_cu::ErrorPtr mappedError(const std::exception& e, const char* function) {
  quelt_cu::ErrorPtr err(quelt_rmf::RMMapExceptionToError(e));
  bravikrm_trace_error(function, err.get());
  return err;
}

bool pointerType(qz_data_type_t type) {
  return (cu_dtc_flags(type) & CU_DTC_POINTER) != 0;
}

// Marks or clears monitored ids (below 32) in an atomic bit set.
void setBit(std::atomic<uint32_t>& bits, int32_t id, bool on) {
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
      response->attributeErrorResponse(id, commonError(kHWCommonUnknownAttribute, function).get());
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
    response->attributeIdResponse(
        ids[i], known ? nullptr : commonError(kHWCommonUnknownAttribute, function).get());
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

bool hw_is_group_leader() {
  if (!pReplication || !pRmcp || pReplication->isReady(-1) == 0) return false;
  const uint64_t leader = pReplication->getGroupLeaderNodeId();
  return leader != 0 && leader == pRmcp->getNodeId();
}

// ---- Tables and request values ---------------------------------------------------

std::string hw_resource_table_path(const char* class_name) {
  std::string name = class_name ? class_name : "";
  const std::string prefix = "Vorda.";
  if (name.compare(0, prefix.size(), prefix) == 0) name = name.substr(prefix.size());
  return "/Vorda/" + name + "/Resources";
}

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
  owned_.push_back(std::make_unique<quelt_cu::OwnedValue>(std::move(value)));
  const quelt_cu::OwnedValue& kept = *owned_.back();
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
  static_cast<HWClassRcp*>(reserved.get())->HWClassRcp::setAttributeValues(&ignored, &attribute, 1);
}

// ---- Class control point ---------------------------------------------------------

HWClassRccp::HWClassRccp(const HWClassDef& def, quelt_rmf2v::RMRmcp* rmcp, int flag)
    : RMRccp(&def, rmcp, flag) {}

uint32_t HWClassRccp::createRCPs() {
  uint32_t made = 0;
  HWClassTable table(getRmcp(), classDef());
  quelt_rmf::ScopedRows rows(table.get());
  for (uint32_t i = 0; i < rows.count(); ++i) {
    quelt_rmf::ColumnValues read({kHWHandleColumn, kHWVarietyColumn});
    read.readResultRow(table.get(), rows, i);
    if (read.type(0) != QZ_RSRC_HANDLE_PTR || !read.value(0).ptr_rsrc_handle) continue;
    const qz_resource_handle_t handle = *read.value(0).ptr_rsrc_handle;
    if (findRcpByHandle(handle)) continue;
    rm_attribute_value_t values[2] = {{kHWHandleId, QZ_RSRC_HANDLE_PTR, read.value(0)},
                                      {kHWVarietyId, QZ_UINT32, read.value(1)}};
    createRCP(&handle, values, 2);
    ++made;
  }
  return made;
}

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

quelt_cu::ErrorPtr HWClassRccp::checkDefineValues(const rm_attribute_value_t* values,
                                                  uint32_t count, const char* function) const {
  const uint32_t set_bytes = hw_attr_set_bytes(classDef());
  std::vector<bool> seen(classDef().persResAttrCount, false);
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t id = values[i].rm_attribute_id;
    if (id < 0 || static_cast<uint32_t>(id) >= classDef().persResAttrCount)
      return commonError(kHWCommonUnknownAttribute, function);
    const quelt_rmf::RMPersAttrDefs& attr = classDef().persResAttrs[id];
    if (seen[id]) return catalogError(BRAVIKRM_MSG_REPEATED_ATTRIBUTE, function, attr.name);
    seen[id] = true;
    if (hw_attr_in_set(classDef().invalidDefineAttrs, set_bytes, id))
      return catalogError(BRAVIKRM_MSG_NOT_AT_DEFINE, function, attr.name);
    if (values[i].rm_data_type != attr.dataType ||
        (pointerType(attr.dataType) && !values[i].rm_value.ptr))
      return commonError(kHWCommonWrongDataType, function);
  }
  for (uint32_t id = 0; id < classDef().persResAttrCount; ++id)
    if (!seen[id] &&
        hw_attr_in_set(classDef().requiredDefineAttrs, set_bytes, static_cast<int32_t>(id)))
      return catalogError(BRAVIKRM_MSG_REQUIRED_AT_DEFINE, function,
                          classDef().persResAttrs[id].name);
  return nullptr;
}

void HWClassRccp::defineResource(quelt_rmf2v::RMDefineResourceResponse* response,
                                 const qz_structured_data_t*, const rm_attribute_value_t* values,
                                 uint32_t count) {
  constexpr const char* kFunction = "RMRccp::defineResource";
  try {
    if (quelt_cu::ErrorPtr err = checkDefineValues(values, count, kFunction)) {
      response->defineResourceResponse(nullptr, err.get());
      return;
    }
    qz_resource_handle_t handle{};
    makeResourceHandles(0, 1, 1, &handle);
    qz_value_t handle_value;
    handle_value.ptr_rsrc_handle = &handle;
    qz_value_t variety;
    variety.val_uint64 = 0;
    variety.val_uint32 = 1;
    quelt_rmf::ColumnWrite row;
    row.add(kHWHandleColumn, QZ_RSRC_HANDLE_PTR, handle_value);
    row.add(kHWVarietyColumn, QZ_UINT32, variety);
    for (uint32_t i = 0; i < count; ++i)
      row.add(classDef().persResAttrs[values[i].rm_attribute_id].name, values[i].rm_data_type,
              values[i].rm_value);
    {
      HWClassTable table(getRmcp(), classDef());
      table->addRow(row.names.data(), row.values.data(), row.types.data(), row.count());
    }
    rm_attribute_value_t rcp_values[2] = {{kHWHandleId, QZ_RSRC_HANDLE_PTR, handle_value},
                                          {kHWVarietyId, QZ_UINT32, variety}};
    createRCP(&handle, rcp_values, 2);
    notifyResourcesDefined(&handle, 1);
    const int32_t defined = kResourceDefinedId;
    reportDynAttributeValues(&defined, 1, nullptr);
    response->defineResourceResponse(&handle, nullptr);
  } catch (const std::exception& e) {
    response->defineResourceResponse(nullptr, mappedError(e, kFunction).get());
  }
}

void HWClassRccp::undefineResources(quelt_rmf2v::RMUndefineResourcesResponse* response,
                                    const qz_structured_data_t*,
                                    const qz_resource_handle_t* handles, uint32_t count) {
  constexpr const char* kFunction = "RMRccp::undefineResources";
  bool any = false;
  for (uint32_t i = 0; i < count; ++i) {
    try {
      quelt_rmf::ScopedReservation reserved(findAndReserveRcp(handles[i]));
      if (!reserved.get()) {
        response->undefineResourcesResponse(&handles[i],
                                            commonError(kCommonUnknownHandle, kFunction).get());
        continue;
      }
      {
        HWClassTable table(getRmcp(), classDef());
        const quelt_rmf::RMBinding binding = quelt_rmf::handleBinding(handles[i]);
        table->deleteRows("ResourceHandle == $RH", &binding, 1);
      }
      reserved.get()->deleteRcp();
      notifyResourcesUndefined(&handles[i], 1);
      any = true;
      response->undefineResourcesResponse(&handles[i], nullptr);
    } catch (const std::exception& e) {
      response->undefineResourcesResponse(&handles[i], mappedError(e, kFunction).get());
    }
  }
  if (any) {
    const int32_t undefined = kResourceUndefinedId;
    reportDynAttributeValues(&undefined, 1, nullptr);
  }
  response->responseComplete();
}

void HWClassRccp::enumerateSelectResources(quelt_rmf2v::RMEnumResourcesResponse* response,
                                           const char* selection) {
  try {
    HWClassTable table(getRmcp(), classDef());
    quelt_rmf::ScopedRows rows(table.get(), selection);
    std::vector<qz_resource_handle_t> handles;
    for (uint32_t i = 0; i < rows.count(); ++i)
      handles.push_back(hw_read_handle(table.get(), rows, i));
    if (!handles.empty())
      response->enumResourcesResponse(handles.data(), static_cast<uint32_t>(handles.size()));
  } catch (const std::exception& e) {
    response->enumErrorResponse(mappedError(e, "RMRccp::enumerateSelectResources").get());
  }
  response->responseComplete();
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
      found.push_back({ids[i], attr.dataType, *attr.defaultValue});
    } else {
      response->attributeErrorResponse(
          ids[i], commonError(kHWCommonUnknownAttribute, "getClassAttributeValues").get());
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
    const bool known = id >= 0 && static_cast<uint32_t>(id) < classDef().persClassAttrCount;
    response->attributeIdResponse(id,
                                  commonError(known ? kHWCommonReadOnly : kHWCommonUnknownAttribute,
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

void HWClassRcp::getAttributeValues(quelt_rmf2v::RMAttributeValueResponse* response,
                                    const int32_t* ids, uint32_t count) {
  const HWClassDef& def = classDef();
  bool every_attribute = count == def.persResAttrCount;
  for (uint32_t i = 0; every_attribute && i < count; ++i)
    every_attribute = ids[i] == static_cast<int32_t>(i);
  quelt_rmf::ColumnValues read;
  std::vector<int32_t> read_ids;
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t id = ids[i];
    if (id < 0 || static_cast<uint32_t>(id) >= def.persResAttrCount) {
      response->attributeErrorResponse(
          id, commonError(kHWCommonUnknownAttribute, "getAttributeValues").get());
      continue;
    }
    // Passwords are given only to a request that names them.
    if (every_attribute && def.persResAttrs[id].dataType == QZ_BINARY_PTR) continue;
    read.add(def.persResAttrs[id].name);
    read_ids.push_back(id);
  }
  try {
    if (!read.empty()) {
      HWClassTable table(getRmcp(), def);
      read.readByHandle(table.get(), *getResourceHandle());
    }
    std::vector<rm_attribute_value_t> found;
    for (uint32_t i = 0; i < read.count(); ++i) {
      if (pointerType(read.type(i)) && !read.value(i).ptr) continue;  // never set, no default
      found.push_back({read_ids[i], read.type(i), read.value(i)});
    }
    if (!found.empty())
      response->attributeValueResponse(found.data(), static_cast<uint32_t>(found.size()));
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err = mappedError(e, "RMRcp::getAttributeValues");
    for (int32_t id : read_ids) response->attributeErrorResponse(id, err.get());
  }
  response->responseComplete();
}

void HWClassRcp::setAttributeValues(quelt_rmf2v::RMAttributeIdResponse* response,
                                    const rm_attribute_value_t* values, uint32_t count) {
  constexpr const char* kFunction = "RMRcp::setAttributeValues";
  const HWClassDef& def = classDef();
  std::vector<bool> accepted_ids(def.persResAttrCount, false);
  std::vector<rm_attribute_value_t> accepted;
  quelt_rmf::ColumnWrite write;
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t id = values[i].rm_attribute_id;
    quelt_cu::ErrorPtr err;
    if (id < 0 || static_cast<uint32_t>(id) >= def.persResAttrCount) {
      err = commonError(kHWCommonUnknownAttribute, kFunction);
    } else {
      const quelt_rmf::RMPersAttrDefs& attr = def.persResAttrs[id];
      if (accepted_ids[id])
        err = catalogError(BRAVIKRM_MSG_REPEATED_ATTRIBUTE, kFunction, attr.name);
      else if (attr.properties & kHWPropReadOnly)
        err = commonError(kHWCommonReadOnly, kFunction);
      else if (values[i].rm_data_type != attr.dataType ||
               (pointerType(attr.dataType) && !values[i].rm_value.ptr))
        err = commonError(kHWCommonWrongDataType, kFunction);
    }
    if (err) {
      response->attributeIdResponse(id, err.get());
      continue;
    }
    accepted_ids[id] = true;
    accepted.push_back(values[i]);
    write.add(def.persResAttrs[id].name, values[i].rm_data_type, values[i].rm_value);
  }
  if (!accepted.empty()) {
    try {
      {
        HWClassTable table(getRmcp(), def);
        table->writeRowByHandle(*getResourceHandle(), write.names.data(), write.values.data(),
                                write.types.data(), write.count());
      }
      for (const rm_attribute_value_t& value : accepted)
        response->attributeIdResponse(value.rm_attribute_id, nullptr);
      // Change events carry no password: a client reads one only by name.
      std::vector<rm_attribute_value_t> reported;
      for (const rm_attribute_value_t& value : accepted)
        if (value.rm_data_type != QZ_BINARY_PTR) reported.push_back(value);
      notifyPersistentResourceAttrsModified(reported.data(),
                                            static_cast<uint32_t>(reported.size()));
    } catch (const std::exception& e) {
      quelt_cu::ErrorPtr err = mappedError(e, kFunction);
      for (const rm_attribute_value_t& value : accepted)
        response->attributeIdResponse(value.rm_attribute_id, err.get());
    }
  }
  response->responseComplete();
}

void HWClassRcp::enablePersResourceAttrsNotification(
    quelt_rmf2v::RMAttributeValueResponse* response, const int32_t* ids, uint32_t count) {
  getAttributeValues(response, ids, count);
}

void HWClassRcp::disablePersResourceAttrsNotification(quelt_rmf2v::RMAttributeIdResponse* response,
                                                      const int32_t* ids, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) response->attributeIdResponse(ids[i], nullptr);
  response->responseComplete();
}

void HWClassRcp::startMonitoringResourceAttrs(quelt_rmf2v::RMAttributeValueResponse* response,
                                              const rm_monitoring_data_t* entries, uint32_t count) {
  const std::vector<int32_t> started =
      startMonitoringIds(response, entries, count, classDef().dynResAttrCount, monitored_,
                         "startMonitoringResourceAttrs");
  startMonitoring(started.data(), static_cast<uint32_t>(started.size()));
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
