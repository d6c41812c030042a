/*
 * Answers class-level requests from a row of class attributes in the registry, two bit sets of
 * attribute ids and, where a class has one, a table of its resources. A derived class constructs
 * the base with its definition, then calls openTables; requests that touch either table need that
 * call first. Gets and sets check each id before a single read or write of row 0. Enabling
 * notification or monitoring sets bits in notified_ or monitored_, and the two report methods
 * later consult those bits to decide what to push. Enumeration reads handles from the resource
 * table or from a view of it.
 */
#include "tesk/teskrm/ClassPattern.h"

#include <algorithm>
#include <cstring>

#include "quelt/rmf/RMErrors.h"
#include "quelt/rmf/RMRmcp.h"
#include "quelt/rmf/selection.h"
#include "tesk/teskrm/Common.h"

namespace {

// The 64-bit member is cleared first so that the bytes beyond the 32-bit default of 1 are zero and
// not indeterminate.
const qz_value_t kDefVariety = [] {
  qz_value_t v;
  v.val_uint64 = 0;
  v.val_uint32 = 1;
  return v;
}();

// nodeRowSelection compares the cluster name with this one; on a match the resource table is
// opened without a node filter.
constexpr const char* kClusterOutsidePeerDomain = "IW";
constexpr const char* kVarietyColumn = "Variety";
// Names both the column given to the resource table when it is created and the one column
// handlesOf reads, so views opened for it must expose this column.
constexpr const char* kHandleColumn = "ResourceHandle";

}  // namespace

// An attribute's id is its position in the table, so Variety is id 0. Its read-only bit makes
// setClassAttributeValues refuse it with 0x10005.
const quelt_rmf::RMPersAttrDefs kPatternPersClassAttrs[1] = {
    {"Variety", QZ_UINT32, 0, &kDefVariety, 1, kPropertyReadOnly, kVarietyOne, 0},
};

// The order is fixed: kResourceDefinedId, kResourceUndefinedId and kClassConfigChangedId are the
// positions 0, 1 and 2. Moving an entry would make reportClassEvent push a different event from
// the one its caller meant.
const quelt_rmf::RMDynAttrDefs kPatternDynClassAttrs[3] = {
    {"ResourceDefined", QZ_NONE, nullptr, 3, 1, kVarietyOne, 0},
    {"ResourceUndefined", QZ_NONE, nullptr, 3, 1, kVarietyOne, 0},
    {"ConfigChanged", QZ_NONE, nullptr, 3, 1, kVarietyOne, 0},
};

// The definition keeps pointers to the tables and copies no entries, so the resource tables passed
// in must outlive the control point; static arrays do. The class counts 1 and 3 are written by
// hand and have to follow the sizes of the two arrays above.
quelt_rmf2v::RMClassDefinition patternClassDefinition(
    const quelt_rmf::RMPersAttrDefs* persistent_resource, uint32_t persistent_count,
    const quelt_rmf::RMDynAttrDefs* dynamic_resource, uint32_t dynamic_count) {
  quelt_rmf2v::RMClassDefinition definition;
  definition.persistent_class = kPatternPersClassAttrs;
  definition.persistent_class_count = 1;
  definition.dynamic_class = kPatternDynClassAttrs;
  definition.dynamic_class_count = 3;
  definition.persistent_resource = persistent_resource;
  definition.persistent_resource_count = persistent_count;
  definition.dynamic_resource = dynamic_resource;
  definition.dynamic_resource_count = dynamic_count;
  return definition;
}

// ---- Errors and trace ---------------------------------------------------------

quelt_cu::ErrorPtr commonError(int common_id, const char* function) {
  // The returned pointer owns the error. Callers that pass commonError(...).get() straight into a
  // response rely on the temporary living until the end of that full expression, so the error
  // outlasts the call and is released right after it.
  return quelt_cu::ErrorPtr(pkg_common_error(common_id, function, nullptr));
}

quelt_cu::ErrorPtr duplicateAttributeError(const char* function, const char* attribute_name) {
  return quelt_cu::ErrorPtr(
      pkg_error(kErrDuplicateAttribute, kMsgDuplicateAttribute, function, nullptr, attribute_name));
}

// The object that is logged is the same one that is returned, so the log record and the client's
// answer carry the same error.
quelt_cu::ErrorPtr mappedError(const std::exception& e, const std::string& log_name) {
  quelt_cu::ErrorPtr err(quelt_rmf::RMMapExceptionToError(e));
  teskrmlog_error(log_name.c_str(), err.get());
  return err;
}

// Does nothing while pTrace is null, so operations can call it before tracing is set up.
void traceInfoPoint(uint32_t point, uint64_t value) {
  if (pTrace) pTrace->recordData(TESKRM_TRACE_INFO, point, {value});
}

void traceInfoPoint(uint32_t point) {
  if (pTrace) pTrace->recordId(TESKRM_TRACE_INFO, point);
}

// Refused ids are answered at once, while good ids are gathered and reported together at the end.
// With bit 0 already set and ids {0, 2}, collect_only_new gathers {2}, and without it {0, 2}. For
// ids {2, 2} the second set returns false, so collect_only_new gathers 2 once; otherwise it is
// gathered twice and the report has to drop the repeat, as reportDynAttributeValues does.
void markAttributes(quelt_rmf2v::RMAttributeValueResponse* response, const int32_t* ids,
                    uint32_t count, AttributeBits& bits, bool collect_only_new,
                    const AttributeIdCheck& check, const AttributeReport& report) {
  std::vector<int32_t> collected;
  for (uint32_t i = 0; i < count; ++i) {
    if (quelt_cu::ErrorPtr err = check(ids[i])) {
      response->attributeErrorResponse(ids[i], err.get());
      continue;
    }
    // The call to set has to stay on the left of the ||. With the operands swapped, monitoring
    // would short-circuit past it and leave the bit unset.
    if (bits.set(ids[i]) || !collect_only_new) collected.push_back(ids[i]);
  }
  // The bits are set before the report runs, which reportPersAttributeValues depends on: it skips
  // ids whose notified_ bit is clear. An exception must not leave this block, or the response
  // would not be completed.
  if (!collected.empty()) {
    try {
      report(collected);
    } catch (const std::exception&) {
      // The ids stay marked; the client gets their values with the next change.
    }
  }
  response->responseComplete();
}

// Clearing a bit that is already clear changes nothing, so a repeated or never enabled id is
// answered without an error as long as check accepts it.
void unmarkAttributes(quelt_rmf2v::RMAttributeIdResponse* response, const int32_t* ids,
                      uint32_t count, AttributeBits& bits, const AttributeIdCheck& check) {
  for (uint32_t i = 0; i < count; ++i) {
    quelt_cu::ErrorPtr err = check(ids[i]);
    if (!err) bits.clear(ids[i]);
    response->attributeIdResponse(ids[i], err.get());
  }
  response->responseComplete();
}

// ---- Class control point ------------------------------------------------------

ClassPatternRccp::ClassPatternRccp(const char* class_name, int object_type,
                                   quelt_rmf2v::RMRmcp* rmcp, const ClassPatternConfig& config,
                                   const quelt_rmf2v::RMClassDefinition& definition)
    : RMRccp(class_name, object_type, rmcp), config_(config) {
  // AttributeBits ignores ids of 64 and above, so a larger table would have attributes that could
  // be requested but never marked. A table of exactly 64 entries passes, with ids 0 to 63. The
  // resource tables are checked as well because resource control points use the same bit sets.
  if (definition.persistent_class_count > AttributeBits::kMaxIds ||
      definition.dynamic_class_count > AttributeBits::kMaxIds ||
      definition.persistent_resource_count > AttributeBits::kMaxIds ||
      definition.dynamic_resource_count > AttributeBits::kMaxIds)
    throw quelt_rmf::RMOperError(__func__, __LINE__, __FILE__,
                                 "class definition holds more attributes than the bit sets", 0);
  setClassDefinition(definition);
}

// The base class outlives the members of this one during destruction, so its pointer to the
// resource table is withdrawn here, before the table goes away.
ClassPatternRccp::~ClassPatternRccp() {
  closeTables();
}

quelt_rmf::RMTree* ClassPatternRccp::tree() const {
  return getRmcp() ? getRmcp()->getTree() : nullptr;
}

std::string ClassPatternRccp::logName(const char* operation) const {
  return std::string(config_.control_point_name) + "::" + operation;
}

// An empty result means no filter, and openTables turns it into a null selection. Inside a peer
// domain, node id 0x1a gives "NodeIDs==0x000000000000001a"; the cast matches the argument to %llx.
std::string ClassPatternRccp::nodeRowSelection() const {
  quelt_rmf2v::RMRmcp* rmcp = getRmcp();
  if (!rmcp || std::strcmp(rmcp->getClusterName(), kClusterOutsidePeerDomain) == 0) return "";
  return quelt_rmf::formatSelection("NodeIDs==0x%016llx",
                                    static_cast<unsigned long long>(rmcp->getNodeId()));
}

// Reads the definition that the constructor stored, so it can run only once the base is
// constructed. The mount is declared outside the try block, so on an exception the catch closes
// the tables while the tree is still mounted, and the mount's destructor runs after that.
void ClassPatternRccp::openTables(const TableOptions& options) {
  quelt_rmf::RMTree* registry = tree();
  ScopedMount mount(registry);
  const quelt_rmf2v::RMClassDefinition& definition = getClassDefinition();
  const std::string prefix = std::string("/Vorda/") + config_.short_class_name;
  try {
    const std::string class_path = prefix + "/Class";
    class_table_ = ScopedTable(
        quelt_rmf::RMCreateClassTable(registry, class_path.c_str(), definition.persistent_class,
                                      definition.persistent_class_count, kVarietyColumn),
        RegistryTableCloser{registry});
    if (options.resource_table) {
      const std::string resource_path = prefix + "/Resources";
      const std::string selection = nodeRowSelection();
      resource_table_.reset(quelt_rmf::RMCreateResourceTable(
          registry, resource_path.c_str(), definition.persistent_resource,
          definition.persistent_resource_count, kHandleColumn,
          selection.empty() ? nullptr : selection.c_str(), options.resource_table_option));
      // reset replaces the pointer but not the deleter, which was default-constructed without a
      // tree. It has to be filled in before anything that may throw, since closing the table goes
      // through it.
      resource_table_.get_deleter().tree = registry;
      if (options.sync_mode) resource_table_->setSyncMode(1);
      // The framework gets a plain pointer; ownership stays with resource_table_, and closeTables
      // takes the pointer back.
      setResourceTable(resource_table_.get());
    }
  } catch (...) {
    closeTables();
    throw;
  }
  mount.unmount();
}

// The framework's pointer is cleared first so that it does not refer to a destroyed table.
// Resetting an empty pointer does nothing, which allows the call from both a failed openTables and
// the destructor.
void ClassPatternRccp::closeTables() {
  setResourceTable(nullptr);
  resource_table_.reset();
  class_table_.reset();
}

// The id is the index into the table, and nullptr stands for an unknown id. Negative ids are
// refused before the cast, which would otherwise turn -1 into 4294967295.
const quelt_rmf::RMPersAttrDefs* ClassPatternRccp::persistentClassDef(int32_t id) const {
  const auto& definition = getClassDefinition();
  if (id < 0 || static_cast<uint32_t>(id) >= definition.persistent_class_count) return nullptr;
  return &definition.persistent_class[id];
}

const quelt_rmf::RMDynAttrDefs* ClassPatternRccp::dynamicClassDef(int32_t id) const {
  const auto& definition = getClassDefinition();
  if (id < 0 || static_cast<uint32_t>(id) >= definition.dynamic_class_count) return nullptr;
  return &definition.dynamic_class[id];
}

// Searches by name because the constructor accepts any definition, whose dynamic table may order
// its entries differently from kPatternDynClassAttrs or lack this one. The result -1 tells
// setClassAttributeValues to push no event.
int32_t ClassPatternRccp::configChangedId() const {
  const auto& definition = getClassDefinition();
  for (uint32_t i = 0; i < definition.dynamic_class_count; ++i)
    if (std::strcmp(definition.dynamic_class[i].name, "ConfigChanged") == 0)
      return static_cast<int32_t>(i);
  return -1;
}

// The returned function holds this and the bare operation pointer, so it must not outlive either.
// The callers here pass string literals and use the function within the same call.
AttributeIdCheck ClassPatternRccp::persistentCheck(const char* operation) const {
  return [this, operation](int32_t id) {
    return persistentClassDef(id) ? nullptr : commonError(kCommonUnknownAttribute, operation);
  };
}

AttributeIdCheck ClassPatternRccp::dynamicCheck(const char* operation) const {
  return [this, operation](int32_t id) {
    return dynamicClassDef(id) ? nullptr : commonError(kCommonUnknownAttribute, operation);
  };
}

// Nothing is reloaded at this level, so the request is answered at once without an error; a class
// with configuration of its own overrides this.
void ClassPatternRccp::refreshConfig(quelt_rmf2v::RMSimpleResponse* response) {
  response->simpleResponse(nullptr);
}

// Sorts the ids first, then reads the good ones from row 0 in one go. With only Variety defined,
// ids {0, 5, 0} give a value for the first 0, an unknown-attribute error for 5 and a duplicate
// error for the second 0.
void ClassPatternRccp::getClassAttributeValues(quelt_rmf2v::RMAttributeValueResponse* response,
                                               const int32_t* ids, uint32_t count) {
  static constexpr const char* kOperation = "getClassAttributeValues";
  auto lock = lockRccp();
  std::vector<int32_t> collected;
  ColumnValues columns;
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t id = ids[i];
    // Going through uint32_t keeps a negative id from being sign-extended: -1 is recorded as
    // 0xffffffff, not as sixteen f digits.
    traceInfoPoint(config_.get_trace_point, static_cast<uint64_t>(static_cast<uint32_t>(id)));
    const quelt_rmf::RMPersAttrDefs* def = persistentClassDef(id);
    if (!def) {
      response->attributeErrorResponse(id, commonError(kCommonUnknownAttribute, kOperation).get());
    } else if (std::find(collected.begin(), collected.end(), id) != collected.end()) {
      response->attributeErrorResponse(id, duplicateAttributeError(kOperation, def->name).get());
    } else {
      // The id and its column are added together, so index i means the same attribute in collected
      // and columns when the values are answered below.
      collected.push_back(id);
      columns.add(def->name);
    }
  }
  if (!collected.empty()) {
    try {
      columns.readRow(class_table_.get(), 0);
      for (size_t i = 0; i < collected.size(); ++i) {
        rm_attribute_value_t value{collected[i], columns.type(i), columns.value(i)};
        response->attributeValueResponse(&value, 1);
      }
    } catch (const std::exception& e) {
      quelt_cu::ErrorPtr err = mappedError(e, logName(kOperation));
      // The columns are read as one row, so a failed read applies to each collected id, and they
      // share the one error object.
      for (int32_t id : collected) response->attributeErrorResponse(id, err.get());
    }
  }
  response->responseComplete();
}

// Checks each value, then writes the accepted ones with a single writeRow. A refused id is not
// added to accepted, so a later entry with the same id is judged afresh and not as a duplicate: a
// wrong type followed by the right type for one id leaves the second accepted.
void ClassPatternRccp::setClassAttributeValues(quelt_rmf2v::RMAttributeIdResponse* response,
                                               const rm_attribute_value_t* values, uint32_t count) {
  static constexpr const char* kOperation = "setClassAttributeValues";
  auto lock = lockRccp();
  std::vector<int32_t> accepted;
  ColumnWrite write;
  std::vector<rm_attribute_value_t> notification;
  for (uint32_t i = 0; i < count; ++i) {
    const rm_attribute_value_t& value = values[i];
    const int32_t id = value.rm_attribute_id;
    traceInfoPoint(config_.set_trace_point, static_cast<uint64_t>(static_cast<uint32_t>(id)));
    const quelt_rmf::RMPersAttrDefs* def = persistentClassDef(id);
    quelt_cu::ErrorPtr err;
    // The null test must come first, as the later branches read the name, properties and data type
    // through def.
    if (!def) {
      err = commonError(kCommonUnknownAttribute, kOperation);
    } else if (std::find(accepted.begin(), accepted.end(), id) != accepted.end()) {
      err = duplicateAttributeError(kOperation, def->name);
    } else if (def->properties & kPropertyReadOnly) {
      err = commonError(kCommonReadOnlyAttribute, kOperation);
    } else if (value.rm_data_type != def->dataType) {
      err = commonError(kCommonWrongDataType, kOperation);
    }
    if (err) {
      response->attributeIdResponse(id, err.get());
      continue;
    }
    accepted.push_back(id);
    write.add(def->name, def->dataType, value.rm_value);
    // Copies only the value structure, so anything it points to still belongs to the request and
    // the copy is good only during this call.
    if (notified_.test(id)) notification.push_back(value);
  }
  if (!accepted.empty()) {
    try {
      class_table_->writeRow(0, write.names.data(), write.values.data(), write.types.data(),
                             write.count());
    } catch (const std::exception& e) {
      quelt_cu::ErrorPtr err = mappedError(e, logName(kOperation));
      for (int32_t id : accepted) response->attributeIdResponse(id, err.get());
      // Nothing was stored, so both lists are emptied to keep the steps below from announcing a
      // change.
      accepted.clear();
      notification.clear();
    }
  }
  response->responseComplete();
  // Pushes come after the response is complete. The two are independent: notified_ selects which
  // new values are sent, while ConfigChanged goes out once per request, however many attributes
  // were written, if monitored_ holds it.
  if (!notification.empty())
    notifyPersistentClassAttrsModified(notification.data(),
                                       static_cast<uint32_t>(notification.size()));
  const int32_t config_changed = configChangedId();
  if (!accepted.empty() && config_changed >= 0 && monitored_.test(config_changed))
    reportClassEvent(config_changed);
}

// The current values of newly enabled attributes come back through the same response. The class
// lock is already held when the report callback runs; reportPersAttributeValues takes none itself.
void ClassPatternRccp::enablePersClassAttrsNotification(
    quelt_rmf2v::RMAttributeValueResponse* response, const int32_t* ids, uint32_t count) {
  auto lock = lockRccp();
  markAttributes(response, ids, count, notified_, true,
                 persistentCheck("enablePersClassAttrsNotification"),
                 [&](const std::vector<int32_t>& collected) {
                   reportPersAttributeValues(collected.data(),
                                             static_cast<uint32_t>(collected.size()), response);
                 });
}

void ClassPatternRccp::disablePersClassAttrsNotification(
    quelt_rmf2v::RMAttributeIdResponse* response, const int32_t* ids, uint32_t count) {
  auto lock = lockRccp();
  unmarkAttributes(response, ids, count, notified_,
                   persistentCheck("disablePersClassAttrsNotification"));
}

// With a response the values answer a request, and without one they are pushed to clients. Either
// way unknown, unmarked and repeated ids are dropped silently. A failed read throws to the caller,
// and the response is left for the caller to complete.
void ClassPatternRccp::reportPersAttributeValues(const int32_t* ids, uint32_t count,
                                                 quelt_rmf2v::RMAttributeValueResponse* response) {
  std::vector<int32_t> collected;
  ColumnValues columns;
  for (uint32_t i = 0; i < count; ++i) {
    const quelt_rmf::RMPersAttrDefs* def = persistentClassDef(ids[i]);
    if (!def || !notified_.test(ids[i])) continue;
    if (std::find(collected.begin(), collected.end(), ids[i]) != collected.end()) continue;
    collected.push_back(ids[i]);
    columns.add(def->name);
  }
  if (collected.empty()) return;
  columns.readRow(class_table_.get(), 0);
  std::vector<rm_attribute_value_t> report;
  for (size_t i = 0; i < collected.size(); ++i)
    report.push_back({collected[i], columns.type(i), columns.value(i)});
  if (response)
    response->attributeValueResponse(report.data(), static_cast<uint32_t>(report.size()));
  else
    notifyPersistentClassAttrsModified(report.data(), static_cast<uint32_t>(report.size()));
}

// Only the attribute id of each entry is used. Passing false for collect_only_new makes an
// attribute that is already monitored report again, so a further request for it also gets a value.
void ClassPatternRccp::startMonitoringClassAttrs(quelt_rmf2v::RMAttributeValueResponse* response,
                                                 const rm_monitoring_data_t* entries,
                                                 uint32_t count) {
  auto lock = lockRccp();
  std::vector<int32_t> ids;
  for (uint32_t i = 0; i < count; ++i) ids.push_back(entries[i].rm_attribute_id);
  markAttributes(response, ids.data(), count, monitored_, false,
                 dynamicCheck("startMonitoringClassAttrs"),
                 [&](const std::vector<int32_t>& collected) {
                   reportDynAttributeValues(collected.data(),
                                            static_cast<uint32_t>(collected.size()), response);
                 });
}

void ClassPatternRccp::stopMonitoringClassAttrs(quelt_rmf2v::RMAttributeIdResponse* response,
                                                const int32_t* ids, uint32_t count) {
  auto lock = lockRccp();
  unmarkAttributes(response, ids, count, monitored_, dynamicCheck("stopMonitoringClassAttrs"));
}

// Reads no table: each reported attribute carries its defined type and the number 1. Ids {0, 0, 2}
// with a response give values for 0 and 2; as a push with only 2 monitored they give just 2. The
// response is not completed here, as markAttributes does that.
void ClassPatternRccp::reportDynAttributeValues(const int32_t* ids, uint32_t count,
                                                quelt_rmf2v::RMAttributeValueResponse* response) {
  std::vector<rm_attribute_value_t> report;
  for (uint32_t i = 0; i < count; ++i) {
    const quelt_rmf::RMDynAttrDefs* def = dynamicClassDef(ids[i]);
    // A query (with a response) is answered whether or not anyone monitors
    // the attribute; a push goes only to the attributes that are monitored.
    if (!def || (!response && !monitored_.test(ids[i]))) continue;
    const bool already = std::any_of(report.begin(), report.end(), [&](const auto& value) {
      return value.rm_attribute_id == ids[i];
    });
    if (already) continue;
    rm_attribute_value_t value{ids[i], def->dataType, {}};
    value.rm_value.val_uint32 = 1;
    report.push_back(value);
  }
  if (report.empty()) return;
  if (response)
    response->attributeValueResponse(report.data(), static_cast<uint32_t>(report.size()));
  else
    notifyDynamicClassAttrsModified(report.data(), static_cast<uint32_t>(report.size()));
}

ScopedTable ClassPatternRccp::selectionView(const char* selection) {
  // Tested before the null selection so that an empty view returned from here also guarantees a
  // resource table. resourceHandles and enumerateRows fall back to resource_table_ on that basis.
  if (!resource_table_)
    throw quelt_rmf::RMOperError(config_.control_point_name, __LINE__, __FILE__,
                                 "class has no resource table", 0);
  if (!selection) return ScopedTable();
  return openScopedView(tree(), resource_table_.get(), {kHandleColumn}, selection);
}

std::vector<qz_resource_handle_t> ClassPatternRccp::handlesOf(quelt_rmf::RMTable* source) {
  std::vector<qz_resource_handle_t> handles;
  ScopedRows rows(source);
  for (uint32_t row = 0; row < rows.count(); ++row) {
    ColumnValues handle({kHandleColumn});
    handle.readResultRow(source, rows, row);
    // A row without a handle is skipped, so the result may be shorter than the row count. The
    // handle itself is copied, because the column values last only for this pass of the loop.
    if (handle.value(0).ptr_rsrc_handle) handles.push_back(*handle.value(0).ptr_rsrc_handle);
  }
  return handles;
}

// Takes no class lock, unlike enumerateRows; a caller that needs the rows held still has to lock
// first.
std::vector<qz_resource_handle_t> ClassPatternRccp::resourceHandles(const char* selection) {
  ScopedTable view = selectionView(selection);
  return handlesOf(view ? view.get() : resource_table_.get());
}

// A null selection means the whole table. Opening the view and reading the rows fail separately,
// and each path sends its error and completes the response exactly once.
void ClassPatternRccp::enumerateRows(quelt_rmf2v::RMEnumResourcesResponse* response,
                                     const char* selection, const char* operation) {
  // The selection is parsed and checked as its view opens, before the class
  // lock: a long or malformed text holds up no other request of the class.
  ScopedTable view;
  try {
    view = selectionView(selection);
  } catch (const std::exception& e) {
    response->enumErrorResponse(mappedError(e, logName(operation)).get());
    response->responseComplete();
    return;
  }
  auto lock = lockRccp();
  try {
    const std::vector<qz_resource_handle_t> handles =
        handlesOf(view ? view.get() : resource_table_.get());
    // When no row matches, no handle list is sent and the client sees only the completion.
    if (!handles.empty())
      response->enumResourcesResponse(handles.data(), static_cast<uint32_t>(handles.size()));
  } catch (const std::exception& e) {
    response->enumErrorResponse(mappedError(e, logName(operation)).get());
  }
  response->responseComplete();
}

void ClassPatternRccp::enumerateResources(quelt_rmf2v::RMEnumResourcesResponse* response) {
  enumerateRows(response, nullptr, "enumerateResources");
}

void ClassPatternRccp::enumerateSelectResources(quelt_rmf2v::RMEnumResourcesResponse* response,
                                                const char* selection) {
  // nullptr is what enumerateResources passes for the whole table, so a missing client selection
  // is replaced by a text and still goes through the view.
  enumerateRows(response, selection ? selection : "", "enumerateSelectResources");
}

// A handle is good when findRcpByHandle finds a control point for it; the resource table is not
// read here. Repeated handles are each answered, and a count of zero only completes the response.
void ClassPatternRccp::validateResourceHandles(
    quelt_rmf2v::RMValidateResourceHandlesResponse* response, const qz_resource_handle_t* handles,
    uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (findRcpByHandle(handles[i])) {
      response->validateResourceHandleResponse(&handles[i], nullptr);
    } else {
      response->validateResourceHandleResponse(
          &handles[i], commonError(kCommonUnknownHandle, "validateResourceHandles").get());
    }
  }
  response->responseComplete();
}
