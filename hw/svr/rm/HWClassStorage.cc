// The hardware classes' side of the framework's service of their rows: the
// local table of a class outside any replication object, the define checks,
// the set checks the framework leaves to the class, the get of a full
// listing, and selective enumeration.
#include <vector>

#include "hw/svr/rm/BRAVIKRM.h"
#include "hw/svr/rm/HWClassErrors.h"
#include "hw/svr/rm/HWClassModel.h"
#include "quelt/rmf/RMRmcp.h"

namespace {

// Passes the values of a get on, without the values that were never set (a
// pointer type with no pointer).
class SetValuesOnly : public quelt_rmf2v::RMAttributeValueResponse {
 public:
  // Holds the receiver only by pointer, so that receiver must outlive this filter.
  explicit SetValuesOnly(quelt_rmf2v::RMAttributeValueResponse* inner) : inner_(inner) {}
  int attributeValueResponse(const rm_attribute_value_t* values, uint32_t count) override {
    // The entries are copied shallowly: string and binary pointers still refer to the caller's
    // storage, which is enough because they are passed on within this same call.
    std::vector<rm_attribute_value_t> set;
    for (uint32_t i = 0; i < count; ++i)
      if (!hw_pointer_type(values[i].rm_data_type) || values[i].rm_value.ptr)
        set.push_back(values[i]);
    // A batch in which every value was unset is dropped and answered with 0, so the receiver never
    // gets an empty batch. Completion still reaches it through responseComplete.
    return set.empty()
               ? 0
               : inner_->attributeValueResponse(set.data(), static_cast<uint32_t>(set.size()));
  }
  int attributeErrorResponse(int32_t id, const cu_error_t* err) override {
    return inner_->attributeErrorResponse(id, err);
  }
  int responseComplete() override { return inner_->responseComplete(); }

 private:
  quelt_rmf2v::RMAttributeValueResponse* inner_;
};

}  // namespace

HWClassRccp::HWClassRccp(const HWClassDef& def, quelt_rmf2v::RMRmcp* rmcp, int flag)
    : RMRccp(&def, rmcp, flag) {
  // The base constructor runs first, so a table found here was already supplied for the class and
  // no local one is opened. local_table_ then stays empty, which the destructor relies on.
  if (getResourceTable()) return;  // the replicated table
  quelt_rmf::RMTree* tree = rmcp ? rmcp->getTree() : nullptr;
  quelt_rmf::ScopedMount mount(tree);
  const std::string path = hw_resource_table_path(def.className);
  local_table_ = quelt_rmf::ScopedTable(
      quelt_rmf::RMCreateResourceTable(tree, path.c_str(), def.persResAttrs, def.persResAttrCount,
                                       kHWHandleColumn, nullptr, 1),
      quelt_rmf::RegistryTableCloser{tree});
  mount.unmount();
  // The base gets a plain pointer; ownership stays with local_table_.
  setResourceTable(local_table_.get());
}

HWClassRccp::~HWClassRccp() {
  // Members are destroyed before the base destructor runs, so the base must drop its pointer
  // before local_table_ closes the table. A table this class did not open is left alone.
  if (local_table_) setResourceTable(nullptr);
}

quelt_cu::ErrorPtr HWClassRccp::checkDefineValues(const rm_attribute_value_t* values,
                                                  uint32_t count, const char* function) const {
  const HWClassDef& def = classDef();
  const uint32_t set_bytes = hw_attr_set_bytes(def);
  std::vector<bool> seen(def.persResAttrCount, false);
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t id = values[i].rm_attribute_id;
    // This range check must come first, because the id then indexes both the definitions and seen.
    if (id < 0 || static_cast<uint32_t>(id) >= def.persResAttrCount)
      return hw_common_error(kHWCommonUnknownAttribute, function);
    const quelt_rmf::RMPersAttrDefs& attr = def.persResAttrs[id];
    if (seen[id]) return hw_catalog_error(BRAVIKRM_MSG_REPEATED_ATTRIBUTE, function, attr.name);
    seen[id] = true;
    if (hw_attr_in_set(def.invalidDefineAttrs, set_bytes, id))
      return hw_catalog_error(BRAVIKRM_MSG_NOT_AT_DEFINE, function, attr.name);
    if (values[i].rm_data_type != attr.dataType ||
        (hw_pointer_type(attr.dataType) && !values[i].rm_value.ptr))
      return hw_common_error(kHWCommonWrongDataType, function);
  }
  // Absence can be judged only after the whole request has been read. With ten attributes the sets
  // take (10 + 7) / 8 = 2 bytes, and id 9 is bit 1 of byte 1.
  for (uint32_t id = 0; id < def.persResAttrCount; ++id)
    if (!seen[id] && hw_attr_in_set(def.requiredDefineAttrs, set_bytes, static_cast<int32_t>(id)))
      return hw_catalog_error(BRAVIKRM_MSG_REQUIRED_AT_DEFINE, function, def.persResAttrs[id].name);
  return nullptr;
}

void HWClassRccp::enumerateSelectResources(quelt_rmf2v::RMEnumResourcesResponse* response,
                                           const char* selection) {
  try {
    HWClassTable table(getRmcp(), classDef());
    quelt_rmf::ScopedRows rows(table.get(), selection);
    // Handles are collected before anything is sent, so a row that fails to read yields an error
    // and no partial list.
    std::vector<qz_resource_handle_t> handles;
    for (uint32_t i = 0; i < rows.count(); ++i)
      handles.push_back(hw_read_handle(table.get(), rows, i));
    if (!handles.empty())
      response->enumResourcesResponse(handles.data(), static_cast<uint32_t>(handles.size()));
  } catch (const std::exception& e) {
    response->enumErrorResponse(hw_mapped_error(e, "RMRccp::enumerateSelectResources").get());
  }
  // Outside the try block, so a match, an empty selection and a reported error all end in this one
  // completion.
  response->responseComplete();
}

void HWClassRcp::getAttributeValues(quelt_rmf2v::RMAttributeValueResponse* response,
                                    const int32_t* ids, uint32_t count) {
  const HWClassDef& def = classDef();
  // A full listing is recognised only as ids 0 to n-1 in order. For three attributes, {0, 1, 2}
  // skips binary values, while {2, 1, 0} counts as naming each and keeps them. The match also
  // proves each id in range before it indexes the definitions below; other requests go on
  // unchecked.
  bool every_attribute = count == def.persResAttrCount;
  for (uint32_t i = 0; every_attribute && i < count; ++i)
    every_attribute = ids[i] == static_cast<int32_t>(i);
  std::vector<int32_t> asked;
  for (uint32_t i = 0; i < count; ++i) {
    // Passwords are given only to a request that names them.
    if (every_attribute && def.persResAttrs[ids[i]].dataType == QZ_BINARY_PTR) continue;
    asked.push_back(ids[i]);
  }
  // The filter lives on the stack, so it is valid only until this method returns.
  SetValuesOnly filtered(response);
  RMRcp::getAttributeValues(&filtered, asked.data(), static_cast<uint32_t>(asked.size()));
}

void HWClassRcp::setAttributeValues(quelt_rmf2v::RMAttributeIdResponse* response,
                                    const rm_attribute_value_t* values, uint32_t count) {
  constexpr const char* kFunction = "RMRcp::setAttributeValues";
  const HWClassDef& def = classDef();
  std::vector<bool> accepted_ids(def.persResAttrCount, false);
  std::vector<rm_attribute_value_t> accepted;
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t id = values[i].rm_attribute_id;
    quelt_cu::ErrorPtr err;
    if (id < 0 || static_cast<uint32_t>(id) >= def.persResAttrCount) {
      err = hw_common_error(kHWCommonUnknownAttribute, kFunction);
    } else {
      const quelt_rmf::RMPersAttrDefs& attr = def.persResAttrs[id];
      // Only accepted entries count as repeats. If id 4 comes first with a wrong type and then
      // correctly, the first is refused and the second is set; a third is refused as repeated.
      if (accepted_ids[id])
        err = hw_catalog_error(BRAVIKRM_MSG_REPEATED_ATTRIBUTE, kFunction, attr.name);
      else if (attr.properties & kHWPropReadOnly)
        err = hw_common_error(kHWCommonReadOnly, kFunction);
      else if (values[i].rm_data_type != attr.dataType ||
               (hw_pointer_type(attr.dataType) && !values[i].rm_value.ptr))
        err = hw_common_error(kHWCommonWrongDataType, kFunction);
    }
    if (err) {
      // The error is lent for this call and freed at the end of the iteration.
      response->attributeIdResponse(id, err.get());
      continue;
    }
    accepted_ids[id] = true;
    accepted.push_back(values[i]);
  }
  // With nothing left to set, including an empty request, the response is completed here;
  // otherwise completion is left to the framework's set, so it is not sent twice.
  if (accepted.empty()) {
    response->responseComplete();
    return;
  }
  RMRcp::setAttributeValues(response, accepted.data(), static_cast<uint32_t>(accepted.size()));
}
