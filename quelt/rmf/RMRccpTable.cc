// The framework's define, undefine and resource control points of a class
// made from its definition record: rows of the class's resource table,
// changed through the replication object when one holds the class.
#include <cstring>

#include "quelt/cu/owned_value.h"
#include "quelt/cu/value_codec.h"
#include "quelt/rmf/RMClassDef.h"
#include "quelt/rmf/RMErrors.h"
#include "quelt/rmf/RMRccp.h"
#include "quelt/rmf/RMRcp.h"
#include "quelt/rmf/RMRmcp.h"
#include "quelt/rmf/RMTable.h"
#include "quelt/rmf/RMVerUpdGbl.h"

namespace quelt_rmf2v {

namespace {

constexpr int kCommonUnknownAttribute = 0x10006;
constexpr int kCommonUnknownHandle = 0x10008;
constexpr int kCommonWrongType = 0x10009;
constexpr int kCommonFailure = 0x10001;

quelt_cu::ErrorPtr commonError(int id, const char* function) {
  cu_error_t* err = nullptr;
  quelt_rmf::RMPkgCommonError(id, function, &err);
  return quelt_cu::ErrorPtr(err);
}

// The handle of a row as a change carries it.
qz_value_t handleValue(const qz_resource_handle_t& handle) {
  // The value only points at handle and owns nothing, so handle must outlive each use of the
  // value. The cast is there because the union member is not const.
  qz_value_t value;
  value.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(&handle);
  return value;
}

}  // namespace

// Gives the control point of a row, making it only when none is found. createRCP gets just the
// attributes marked in requiredRcpAttrs, read from the row, so the row must already be in the
// table. An attribute's id is its index in persResAttrs.
RMRcp* RMRccp::createRcpForRow(const qz_resource_handle_t& handle) {
  if (RMRcp* existing = findRcpByHandle(handle)) return existing;
  std::vector<rm_attribute_value_t> values;
  // Owns the memory behind values and has to live until createRCP returns.
  std::vector<quelt_cu::OwnedValue> owned;
  if (class_def_ && resource_table_) {
    for (uint32_t id = 0; id < class_def_->persResAttrCount; ++id) {
      if (!quelt_rmf::RMAttrIdSetHas(class_def_->requiredRcpAttrs, class_def_->persResAttrCount,
                                     id))
        continue;
      const quelt_rmf::RMPersAttrDefs& def = class_def_->persResAttrs[id];
      qz_value_t value;
      qz_data_type_t type;
      resource_table_->readRowByHandle(handle, &def.name, &value, &type, 1);
      // Ownership is taken right after the read, so a later read that throws does not leak this
      // value.
      owned.emplace_back(type, value);
      values.push_back({static_cast<int32_t>(id), type, value});
    }
  }
  return createRCP(&handle, values.data(), static_cast<uint32_t>(values.size()));
}

// Makes the missing points for the rows of the table and returns how many it made: with five rows,
// two of which have points, it returns 3. The flag is set even when there is no table.
uint32_t RMRccp::createRCPs() {
  rcps_created_ = true;
  if (!resource_table_) return 0;
  const char* names[] = {"ResourceHandle"};
  quelt_rmf::RMResultSet* rows = resource_table_->selectRows(nullptr);
  std::vector<qz_resource_handle_t> handles;
  for (uint32_t row = 0; row < rows->rowCount(); ++row) {
    qz_value_t value;
    resource_table_->readResultRow(rows, row, names, &value, nullptr, 1);
    quelt_cu::OwnedValue owned(QZ_RSRC_HANDLE_PTR, value);
    // The handle is copied out because owned releases the row's value at the end of each pass.
    handles.push_back(*owned.value().ptr_rsrc_handle);
  }
  // The result set is released before any point is made, since createRcpForRow goes back to the
  // table.
  resource_table_->releaseResultSet(rows);
  uint32_t made = 0;
  for (const auto& handle : handles) {
    // createRcpForRow would also return the existing point, but it would then be counted as made.
    if (findRcpByHandle(handle)) continue;
    createRcpForRow(handle);
    ++made;
  }
  return made;
}

// Builds the change of a define or a set from request values; the error
// that refuses the request, or nullptr.
quelt_cu::ErrorPtr RMRccp::tableChange(const rm_attribute_value_t* values, uint32_t count,
                                       bool define, RMReplicatedChange& change) {
  // On an error, change may already hold some of the attributes, so callers must drop it. The same
  // checks serve both uses: define selects which attributes are forbidden and whether required
  // ones must be present.
  const quelt_rmf::RMClassDef& def = *class_def_;
  std::vector<bool> given(def.persResAttrCount, false);
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t id = values[i].rm_attribute_id;
    // The range test comes first because the tests after it use id as an index. A define refuses
    // the attributes in invalidDefineAttrs; a set refuses only ResourceHandle, which identifies
    // the row.
    if (id < 0 || static_cast<uint32_t>(id) >= def.persResAttrCount ||
        (define && quelt_rmf::RMAttrIdSetHas(def.invalidDefineAttrs, def.persResAttrCount, id)) ||
        (!define && std::strcmp(def.persResAttrs[id].name, "ResourceHandle") == 0))
      return commonError(kCommonUnknownAttribute, define ? "defineResource" : "setAttributeValues");
    // Types must match exactly; no value is converted.
    if (values[i].rm_data_type != def.persResAttrs[id].dataType)
      return commonError(kCommonWrongType, define ? "defineResource" : "setAttributeValues");
    // Encoding copies the value into bytes, so the change holds no pointer into the request and
    // can be passed on.
    const std::string bytes = quelt_cu::encodeValue(values[i].rm_data_type, values[i].rm_value);
    // The last occurrence of an attribute counts.
    const std::string name = def.persResAttrs[id].name;
    // An earlier entry is removed and the new one appended, which keeps names unique: A=1, B=2,
    // A=3 becomes B=2, A=3. At most one entry can match, so the search stops there.
    for (size_t j = 0; j < change.names.size(); ++j) {
      if (change.names[j] != name) continue;
      change.names.erase(change.names.begin() + j);
      change.values.erase(change.values.begin() + j);
      break;
    }
    change.names.push_back(name);
    change.values.emplace_back(bytes.begin(), bytes.end());
    given[id] = true;
  }
  // A set may name any subset of the attributes, so only a define is tested for missing ones.
  if (define)
    for (uint32_t id = 0; id < def.persResAttrCount; ++id)
      if (quelt_rmf::RMAttrIdSetHas(def.requiredDefineAttrs, def.persResAttrCount, id) &&
          !given[id])
        return commonError(kCommonUnknownAttribute, "defineResource");
  return nullptr;
}

// Applies one change and returns null on success. With a replication object the whole work is
// handed to its commit. Otherwise the table is changed here and the control points are made or
// deleted to match, with exceptions turned into an error.
quelt_cu::ErrorPtr RMRccp::commitTableChange(const RMReplicatedChange& change) {
  if (RMVerUpdGbl* ver_upd = getVerUpd()) return ver_upd->commit({change});
  // A class outside any replication object changes its own table.
  try {
    std::vector<quelt_cu::OwnedValue> owned;
    std::vector<const char*> names;
    std::vector<qz_value_t> values;
    std::vector<qz_data_type_t> types;
    for (size_t i = 0; i < change.names.size(); ++i) {
      // Changes carry names, not ids, so the type needed to decode the bytes is looked up again.
      // An unknown name throws and ends in the catch below.
      const uint32_t id = attributeIdOf(change.names[i].c_str());
      const qz_data_type_t type = class_def_->persResAttrs[id].dataType;
      std::string bytes(change.values[i].begin(), change.values[i].end());
      owned.emplace_back(type, quelt_cu::decodeValue(type, bytes));
      names.push_back(change.names[i].c_str());
      types.push_back(type);
    }
    // Filled only once owned has stopped growing, because growth may move its elements. owned must
    // outlive the table calls.
    for (auto& value : owned) values.push_back(value.value());
    if (change.kind == RMReplicatedChange::Kind::kAddRow) {
      // The handle travels in change.handle and not among the names, so it is added as a column of
      // the new row here. A write uses it to find the row instead.
      names.push_back("ResourceHandle");
      values.push_back(handleValue(change.handle));
      types.push_back(QZ_RSRC_HANDLE_PTR);
      resource_table_->addRow(names.data(), values.data(), types.data(),
                              static_cast<uint32_t>(names.size()));
      // Follows addRow because the point's required attributes are read back from the row.
      createRcpForRow(change.handle);
    } else if (change.kind == RMReplicatedChange::Kind::kWriteRow) {
      resource_table_->writeRowByHandle(change.handle, names.data(), values.data(), types.data(),
                                        static_cast<uint32_t>(names.size()));
    } else {
      quelt_rmf::RMBinding binding{"RH", QZ_RSRC_HANDLE_PTR, handleValue(change.handle)};
      // The handle is bound as $RH, so it never has to be written as text in the selection.
      resource_table_->deleteRows("ResourceHandle==$RH", &binding, 1);
      // A row may have no point, for example before createRCPs has run, so a missing one is no
      // error.
      if (RMRcp* rcp = findRcpByHandle(change.handle)) rcp->deleteRcp();
    }
  } catch (const std::exception& e) {
    return quelt_cu::ErrorPtr(quelt_rmf::RMMapExceptionToError(e));
  }
  return nullptr;
}

// Compares names exactly and throws instead of returning a marker, so a caller can use the result
// as an index without a test.
uint32_t RMRccp::attributeIdOf(const char* name) const {
  for (uint32_t id = 0; id < class_def_->persResAttrCount; ++id)
    if (std::strcmp(class_def_->persResAttrs[id].name, name) == 0) return id;
  throw quelt_rmf::RMRegistryError(std::string("no attribute ") + name);
}

void RMRccp::tableDefine(RMDefineResourceResponse* response, const rm_attribute_value_t* values,
                         uint32_t count) {
  RMReplicatedChange change;
  change.kind = RMReplicatedChange::Kind::kAddRow;
  // findObject cannot return null here, because getVerUpd returns the object only if it finds this
  // class.
  if (RMVerUpdGbl* ver_upd = getVerUpd())
    change.object_number = ver_upd->findObject(class_name_.c_str())->objectNumber;
  if (auto err = tableChange(values, count, true, change)) {
    response->defineResourceResponse(nullptr, err.get());
    return;
  }
  // The handle is made only after the values have passed, so a refused request uses up no serial.
  makeResourceHandles(0, 1, 1, &change.handle);
  if (auto err = commitTableChange(change)) {
    response->defineResourceResponse(nullptr, err.get());
    return;
  }
  // Reported from here only when the class changed its own table; a replicated change was handed
  // to commit.
  if (!getVerUpd()) notifyResourcesDefined(&change.handle, 1);
  response->defineResourceResponse(&change.handle, nullptr);
}

void RMRccp::tableUndefine(RMUndefineResourcesResponse* response,
                           const qz_resource_handle_t* handles, uint32_t count) {
  // Each handle is its own change with its own answer, so a failure does not stop the rest: if the
  // second of three is unknown, the first and third are still undefined.
  for (uint32_t i = 0; i < count; ++i) {
    RMReplicatedChange change;
    change.kind = RMReplicatedChange::Kind::kDeleteRow;
    change.handle = handles[i];
    if (RMVerUpdGbl* ver_upd = getVerUpd())
      change.object_number = ver_upd->findObject(class_name_.c_str())->objectNumber;
    quelt_cu::ErrorPtr err;
    // Either a point or a row is enough to go on. The row test covers rows without a point and
    // points already waiting for deletion, which findRcpByHandle hides.
    if (!findRcpByHandle(handles[i]) && !rowExists(handles[i]))
      err = commonError(kCommonUnknownHandle, "undefineResources");
    else
      err = commitTableChange(change);
    if (!err && !getVerUpd()) notifyResourcesUndefined(&handles[i], 1);
    response->undefineResourcesResponse(&handles[i], err.get());
  }
  response->responseComplete();
}

bool RMRccp::rowExists(const qz_resource_handle_t& handle) {
  if (!resource_table_) return false;
  quelt_rmf::RMBinding binding{"RH", QZ_RSRC_HANDLE_PTR, handleValue(handle)};
  quelt_rmf::RMResultSet* rows = resource_table_->selectRows("ResourceHandle==$RH", &binding, 1);
  // The count is taken before the result set is released, since rows must not be used afterwards.
  const bool present = rows->rowCount() > 0;
  resource_table_->releaseResultSet(rows);
  return present;
}

// Answers from the table and not from the control points, so rows without a point are listed too.
// The handles are gathered first and sent together.
void RMRccp::tableEnumerate(RMEnumResourcesResponse* response, const char* selection) {
  std::vector<qz_resource_handle_t> handles;
  try {
    const char* names[] = {"ResourceHandle"};
    quelt_rmf::RMResultSet* rows = resource_table_->selectRows(selection);
    for (uint32_t row = 0; row < rows->rowCount(); ++row) {
      qz_value_t value;
      resource_table_->readResultRow(rows, row, names, &value, nullptr, 1);
      quelt_cu::OwnedValue owned(QZ_RSRC_HANDLE_PTR, value);
      handles.push_back(*owned.value().ptr_rsrc_handle);
    }
    resource_table_->releaseResultSet(rows);
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err(quelt_rmf::RMMapExceptionToError(e));
    // Handles gathered before the failure are not sent; the caller gets the error and the
    // completion.
    response->enumErrorResponse(err.get());
    response->responseComplete();
    return;
  }
  if (!handles.empty())
    response->enumResourcesResponse(handles.data(), static_cast<uint32_t>(handles.size()));
  response->responseComplete();
}

// Returns its error instead of answering a response. The values are checked before anything is
// written, so one refused attribute leaves the whole row unchanged.
quelt_cu::ErrorPtr RMRccp::tableSet(const qz_resource_handle_t& handle,
                                    const rm_attribute_value_t* values, uint32_t count) {
  RMReplicatedChange change;
  change.kind = RMReplicatedChange::Kind::kWriteRow;
  change.handle = handle;
  if (RMVerUpdGbl* ver_upd = getVerUpd())
    change.object_number = ver_upd->findObject(class_name_.c_str())->objectNumber;
  if (auto err = tableChange(values, count, false, change)) return err;
  return commitTableChange(change);
}

void RMRccp::tableGet(RMAttributeValueResponse* response, const qz_resource_handle_t& handle,
                      const int32_t* ids, uint32_t count) {
  // Each id is read and answered on its own, so an unknown one or a failed read does not keep the
  // others from being answered.
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t id = ids[i];
    // The sign is tested before the cast, so a negative id is refused as such and never used as an
    // index.
    if (id < 0 || static_cast<uint32_t>(id) >= class_def_->persResAttrCount) {
      auto err = commonError(kCommonUnknownAttribute, "getAttributeValues");
      response->attributeErrorResponse(id, err.get());
      continue;
    }
    try {
      qz_value_t value;
      qz_data_type_t type;
      const char* name = class_def_->persResAttrs[id].name;
      resource_table_->readRowByHandle(handle, &name, &value, &type, 1);
      // Holds the value's memory until attributeValueResponse has returned; answer only refers to
      // it.
      quelt_cu::OwnedValue owned(type, value);
      rm_attribute_value_t answer{id, type, owned.value()};
      response->attributeValueResponse(&answer, 1);
    } catch (const std::exception&) {
      // The exception's text is not passed on: a failed read, such as one of a missing row, is
      // answered with the common failure.
      auto err = commonError(kCommonFailure, "getAttributeValues");
      response->attributeErrorResponse(id, err.get());
    }
  }
  response->responseComplete();
}

}  // namespace quelt_rmf2v
