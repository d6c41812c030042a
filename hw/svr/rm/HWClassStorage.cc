// The persistent-attribute service of the hardware classes: define,
// undefine and selective enumeration over a class's resource table, and the
// get and set of a resource's attributes, with the checks of the class's
// definition record.
#include <vector>

#include "hw/svr/rm/BRAVIKRM.h"
#include "hw/svr/rm/HWClassErrors.h"
#include "hw/svr/rm/HWClassModel.h"

namespace {

constexpr int kCommonUnknownHandle = 0x10008;
constexpr int32_t kResourceDefinedId = 0;
constexpr int32_t kResourceUndefinedId = 1;

}  // namespace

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

quelt_cu::ErrorPtr HWClassRccp::checkDefineValues(const rm_attribute_value_t* values,
                                                  uint32_t count, const char* function) const {
  const uint32_t set_bytes = hw_attr_set_bytes(classDef());
  std::vector<bool> seen(classDef().persResAttrCount, false);
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t id = values[i].rm_attribute_id;
    if (id < 0 || static_cast<uint32_t>(id) >= classDef().persResAttrCount)
      return hw_common_error(kHWCommonUnknownAttribute, function);
    const quelt_rmf::RMPersAttrDefs& attr = classDef().persResAttrs[id];
    if (seen[id]) return hw_catalog_error(BRAVIKRM_MSG_REPEATED_ATTRIBUTE, function, attr.name);
    seen[id] = true;
    if (hw_attr_in_set(classDef().invalidDefineAttrs, set_bytes, id))
      return hw_catalog_error(BRAVIKRM_MSG_NOT_AT_DEFINE, function, attr.name);
    if (values[i].rm_data_type != attr.dataType ||
        (hw_pointer_type(attr.dataType) && !values[i].rm_value.ptr))
      return hw_common_error(kHWCommonWrongDataType, function);
  }
  for (uint32_t id = 0; id < classDef().persResAttrCount; ++id)
    if (!seen[id] &&
        hw_attr_in_set(classDef().requiredDefineAttrs, set_bytes, static_cast<int32_t>(id)))
      return hw_catalog_error(BRAVIKRM_MSG_REQUIRED_AT_DEFINE, function,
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
    response->defineResourceResponse(nullptr, hw_mapped_error(e, kFunction).get());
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
                                            hw_common_error(kCommonUnknownHandle, kFunction).get());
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
      response->undefineResourcesResponse(&handles[i], hw_mapped_error(e, kFunction).get());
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
    response->enumErrorResponse(hw_mapped_error(e, "RMRccp::enumerateSelectResources").get());
  }
  response->responseComplete();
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
          id, hw_common_error(kHWCommonUnknownAttribute, "getAttributeValues").get());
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
      if (hw_pointer_type(read.type(i)) && !read.value(i).ptr) continue;  // never set, no default
      found.push_back({read_ids[i], read.type(i), read.value(i)});
    }
    if (!found.empty())
      response->attributeValueResponse(found.data(), static_cast<uint32_t>(found.size()));
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err = hw_mapped_error(e, "RMRcp::getAttributeValues");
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
      err = hw_common_error(kHWCommonUnknownAttribute, kFunction);
    } else {
      const quelt_rmf::RMPersAttrDefs& attr = def.persResAttrs[id];
      if (accepted_ids[id])
        err = hw_catalog_error(BRAVIKRM_MSG_REPEATED_ATTRIBUTE, kFunction, attr.name);
      else if (attr.properties & kHWPropReadOnly)
        err = hw_common_error(kHWCommonReadOnly, kFunction);
      else if (values[i].rm_data_type != attr.dataType ||
               (hw_pointer_type(attr.dataType) && !values[i].rm_value.ptr))
        err = hw_common_error(kHWCommonWrongDataType, kFunction);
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
      quelt_cu::ErrorPtr err = hw_mapped_error(e, kFunction);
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
