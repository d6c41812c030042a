/*
 * Answers attribute requests for one resource by checking ids against the class definition, then
 * reading or writing the accepted ones in a single table call. A refused id gets its own error and
 * the rest of the request goes on. Two bit sets, one for persistent and one for dynamic
 * attributes, record which changes clients want pushed; the enable and start operations set them
 * and the two report methods consult them. A successful set ends by pushing the notified values
 * and then a ConfigChanged pulse.
 */
#include "tesk/teskrm/ResourcePattern.h"

#include <algorithm>
#include <vector>

#include "quelt/rmf/RMErrors.h"

namespace {

bool contains(const std::vector<int32_t>& ids, int32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Goes through uint32_t so that a negative id is not sign-extended: -1 is traced as 0xFFFFFFFF,
// not as sixteen F digits.
uint64_t traceValue(int32_t id) {
  return static_cast<uint64_t>(static_cast<uint32_t>(id));
}

}  // namespace

ResourcePatternRcp::ResourcePatternRcp(const qz_resource_handle_t* handle,
                                       quelt_rmf2v::RMRccp* rccp, uint32_t variety,
                                       const ResourcePatternConfig& config)
    : RMRcp(handle, rccp, 1), config_(config) {
  setResourceVariety(variety);
}

// Throws instead of returning null, both when there is no class control point and when it has no
// table. Get and set call this inside their try blocks and turn the exception into error
// responses; reportPersAttributeValues lets it pass to its caller.
quelt_rmf::RMTable* ResourcePatternRcp::resourceTable() const {
  quelt_rmf::RMTable* table = getRccp() ? getRccp()->getResourceTable() : nullptr;
  if (!table)
    throw quelt_rmf::RMOperError(config_.control_point_name, __LINE__, __FILE__,
                                 "the class has no resource table", 0);
  return table;
}

std::string ResourcePatternRcp::logName(const char* operation) const {
  return std::string(config_.control_point_name) + "::" + operation;
}

const quelt_rmf::RMPersAttrDefs* ResourcePatternRcp::persistentDef(int32_t id) const {
  if (!getRccp()) return nullptr;
  const auto& definition = getRccp()->getClassDefinition();
  // An id is the position in the definition table. The sign is tested first, because a negative id
  // cast to unsigned would become a large number; with a count of 5, ids 0 to 4 are accepted and 5
  // gives nullptr.
  if (id < 0 || static_cast<uint32_t>(id) >= definition.persistent_resource_count) return nullptr;
  return &definition.persistent_resource[id];
}

const quelt_rmf::RMDynAttrDefs* ResourcePatternRcp::dynamicDef(int32_t id) const {
  if (!getRccp()) return nullptr;
  const auto& definition = getRccp()->getClassDefinition();
  if (id < 0 || static_cast<uint32_t>(id) >= definition.dynamic_resource_count) return nullptr;
  return &definition.dynamic_resource[id];
}

bool ResourcePatternRcp::inVariety(uint32_t varieties) const {
  const uint32_t variety = getResourceVariety();
  // Bit n of the mask stands for variety n: mask 6 (binary 110) admits varieties 1 and 2 but not
  // 0. The range test comes first because shifting a 32-bit value by 32 or more is undefined.
  return variety < 32 && ((varieties >> variety) & 1u) != 0;
}

quelt_cu::ErrorPtr ResourcePatternRcp::checkPersistentId(int32_t id, const char* operation) const {
  const quelt_rmf::RMPersAttrDefs* def = persistentDef(id);
  // The unknown-id test has to come first, since the variety mask is read from the definition.
  if (!def) return commonError(kCommonUnknownAttribute, operation);
  if (!inVariety(def->varieties)) return commonError(kCommonWrongVariety, operation);
  return nullptr;
}

quelt_cu::ErrorPtr ResourcePatternRcp::checkDynamicId(int32_t id, const char* operation) const {
  const quelt_rmf::RMDynAttrDefs* def = dynamicDef(id);
  if (!def) return commonError(kCommonUnknownAttribute, operation);
  if (!inVariety(def->varieties)) return commonError(kCommonWrongVariety, operation);
  return nullptr;
}

quelt_cu::OwnedValue ResourcePatternRcp::dynamicAttributeValue(int32_t id) {
  if (id == kResourceConfigChangedId) return quelt_cu::OwnedValue::ofUint32(config_changed_.load());
  // An id the default does not know yields an empty value, so a class with further dynamic
  // attributes has to override this hook.
  return {};
}

// Validates the ids one by one, reads the distinct valid columns once, then answers in request
// order. For ids 3, 5, 3 it reads two columns and sends three values, taken from columns 0, 1 and
// 0.
void ResourcePatternRcp::getAttributeValues(quelt_rmf2v::RMAttributeValueResponse* response,
                                            const int32_t* ids, uint32_t count) {
  static constexpr const char* kOperation = "getAttributeValues";
  auto lock = lockRcp();
  std::vector<int32_t> answered;  // in request order, repeats included
  std::vector<int32_t> to_read;   // each id once
  ColumnValues columns;
  for (uint32_t i = 0; i < count; ++i) {
    traceInfoPoint(config_.get_trace_point, traceValue(ids[i]));
    if (quelt_cu::ErrorPtr err = checkPersistentId(ids[i], kOperation)) {
      response->attributeErrorResponse(ids[i], err.get());
      continue;
    }
    answered.push_back(ids[i]);
    // to_read and columns grow together, so an id's position in to_read is also its column index;
    // the lookup after the read depends on this.
    if (!contains(to_read, ids[i])) {
      to_read.push_back(ids[i]);
      columns.add(persistentDef(ids[i])->name);
    }
  }
  if (!to_read.empty()) {
    try {
      columns.readByHandle(resourceTable(), *getResourceHandle());
      for (int32_t id : answered) {
        const size_t at = std::find(to_read.begin(), to_read.end(), id) - to_read.begin();
        rm_attribute_value_t value{id, columns.type(at), columns.value(at)};
        response->attributeValueResponse(&value, 1);
      }
    } catch (const std::exception& e) {
      quelt_cu::ErrorPtr err = mappedError(e, logName(kOperation));
      // The read is one call for all columns, so its failure is reported for all the ids in it,
      // once per distinct id even if the request repeated one.
      for (int32_t id : to_read) response->attributeErrorResponse(id, err.get());
    }
  }
  // Reached on all the handled paths, including an empty request and a failed read, so the client
  // gets its completion.
  response->responseComplete();
}

quelt_cu::ErrorPtr ResourcePatternRcp::checkSetElement(const rm_attribute_value_t& value,
                                                       bool already_accepted,
                                                       const char* operation) const {
  const quelt_rmf::RMPersAttrDefs* def = persistentDef(value.rm_attribute_id);
  if (!def) return commonError(kCommonUnknownAttribute, operation);
  // Only accepted elements count as earlier ones. If the first element for id 4 is refused for its
  // data type, a second one for id 4 is checked afresh; if the first was accepted, the second is
  // refused and the first value stands.
  if (already_accepted) return duplicateAttributeError(operation, def->name);
  if (!inVariety(def->varieties)) return commonError(kCommonWrongVariety, operation);
  if (def->properties & kPropertyReadOnly) return commonError(kCommonReadOnlyAttribute, operation);
  if (value.rm_data_type != def->dataType) return commonError(kCommonWrongDataType, operation);
  return {};
}

// Collects the elements that pass into one row write, so they succeed or fail together, while
// refused elements are answered at once. The order after the write matters: the attributesWritten
// hook, completion of the response, the push to notified clients, and last the ConfigChanged
// report.
void ResourcePatternRcp::setAttributeValues(quelt_rmf2v::RMAttributeIdResponse* response,
                                            const rm_attribute_value_t* values, uint32_t count) {
  static constexpr const char* kOperation = "setAttributeValues";
  auto lock = lockRcp();
  std::vector<int32_t> accepted;
  std::vector<rm_attribute_value_t> written;
  std::vector<rm_attribute_value_t> notification;
  ColumnWrite write;
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t id = values[i].rm_attribute_id;
    traceInfoPoint(config_.set_trace_point, traceValue(id));
    const quelt_rmf::RMPersAttrDefs* def = persistentDef(id);
    // A copy, because checkAttributeValue may rewrite it. The write, the hook and the notification
    // then all use the rewritten value, and the caller's array element keeps its own.
    rm_attribute_value_t value = values[i];
    quelt_cu::ErrorPtr err = checkSetElement(value, contains(accepted, id), kOperation);
    // The class's own rule runs only on elements that passed the shared checks, so it can rely on
    // the id and data type. err takes ownership of the error it returns.
    if (!err) err.reset(checkAttributeValue(value));
    if (err) {
      response->attributeIdResponse(id, err.get());
      continue;
    }
    accepted.push_back(id);
    written.push_back(value);
    write.add(def->name, def->dataType, value.rm_value);
    if (notified_.test(id)) notification.push_back(value);
  }
  bool wrote = false;
  if (!accepted.empty()) {
    try {
      resourceTable()->writeRowByHandle(*getResourceHandle(), write.names.data(),
                                        write.values.data(), write.types.data(), write.count());
      wrote = true;
    } catch (const std::exception& e) {
      quelt_cu::ErrorPtr err = mappedError(e, logName(kOperation));
      for (int32_t id : accepted) response->attributeIdResponse(id, err.get());
      // Nothing was stored, so the values gathered for the push are dropped; wrote stays false,
      // which also holds back the hook and the ConfigChanged report.
      notification.clear();
    }
  }
  if (wrote) attributesWritten(written.data(), static_cast<uint32_t>(written.size()));
  response->responseComplete();
  if (!notification.empty())
    notifyPersistentResourceAttrsModified(notification.data(),
                                          static_cast<uint32_t>(notification.size()));
  if (wrote) reportConfigChanged();
}

void ResourcePatternRcp::reportConfigChanged() {
  if (!monitored_.test(kResourceConfigChangedId)) return;
  // dynamicAttributeValue reads this variable while the report is built, so it must be 1 before
  // the call and go back to 0 only afterwards. A query outside this window sees 0.
  config_changed_.store(1);
  reportDynamicChange(kResourceConfigChangedId);
  config_changed_.store(0);
}

void ResourcePatternRcp::enablePersResourceAttrsNotification(
    quelt_rmf2v::RMAttributeValueResponse* response, const int32_t* ids, uint32_t count) {
  auto lock = lockRcp();
  markAttributes(
      response, ids, count, notified_, true,
      [this](int32_t id) { return checkPersistentId(id, "enablePersResourceAttrsNotification"); },
      [&](const std::vector<int32_t>& collected) {
        // Answers with the current values through the response. reportPersAttributeValues skips an
        // id whose notified_ bit is clear, so the bits must already be set when this callback
        // runs.
        reportPersAttributeValues(collected.data(), static_cast<uint32_t>(collected.size()),
                                  response);
      });
}

void ResourcePatternRcp::disablePersResourceAttrsNotification(
    quelt_rmf2v::RMAttributeIdResponse* response, const int32_t* ids, uint32_t count) {
  auto lock = lockRcp();
  unmarkAttributes(response, ids, count, notified_, [this](int32_t id) {
    return checkPersistentId(id, "disablePersResourceAttrsNotification");
  });
}

void ResourcePatternRcp::startMonitoringResourceAttrs(
    quelt_rmf2v::RMAttributeValueResponse* response, const rm_monitoring_data_t* entries,
    uint32_t count) {
  auto lock = lockRcp();
  std::vector<int32_t> ids;
  // Only the attribute ids are taken from the monitoring entries; their other contents play no
  // part here.
  for (uint32_t i = 0; i < count; ++i) ids.push_back(entries[i].rm_attribute_id);
  markAttributes(
      response, ids.data(), count, monitored_, false,
      [this](int32_t id) { return checkDynamicId(id, "startMonitoringResourceAttrs"); },
      [&](const std::vector<int32_t>& collected) {
        // Because a response is passed, this report does not look at the monitored_ bits, unlike
        // the persistent counterpart.
        reportDynAttributeValues(collected.data(), static_cast<uint32_t>(collected.size()),
                                 response);
      });
}

void ResourcePatternRcp::stopMonitoringResourceAttrs(quelt_rmf2v::RMAttributeIdResponse* response,
                                                     const int32_t* ids, uint32_t count) {
  auto lock = lockRcp();
  unmarkAttributes(response, ids, count, monitored_, [this](int32_t id) {
    return checkDynamicId(id, "stopMonitoringResourceAttrs");
  });
}

// Sends the current values of the listed attributes that have notification enabled, to the
// response if given and otherwise as a push. Unknown, unmarked and repeated ids are skipped
// silently. A table failure passes to the caller as an exception.
void ResourcePatternRcp::reportPersAttributeValues(
    const int32_t* ids, uint32_t count, quelt_rmf2v::RMAttributeValueResponse* response) {
  std::vector<int32_t> collected;
  for (uint32_t i = 0; i < count; ++i) {
    // The definition is looked up first, so the bit set is tested only with ids that exist in the
    // class.
    if (!persistentDef(ids[i]) || !notified_.test(ids[i]) || contains(collected, ids[i])) continue;
    collected.push_back(ids[i]);
  }
  if (collected.empty()) return;
  // Id 0 is the resource's own handle; the others are read in one call.
  ColumnValues columns;
  for (int32_t id : collected)
    if (id != 0) columns.add(persistentDef(id)->name);
  columns.readByHandle(resourceTable(), *getResourceHandle());
  std::vector<rm_attribute_value_t> report;
  // Counts columns, not ids, since id 0 has none: for collected ids 4, 0, 6 the values come from
  // column 0, the resource handle and column 1.
  size_t next_column = 0;
  for (int32_t id : collected) {
    if (id == 0) {
      rm_attribute_value_t own{0, QZ_RSRC_HANDLE_PTR, {}};
      // The report entry borrows the resource's own handle; the cast only fits the non-const field
      // of the value union.
      own.rm_value.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(getResourceHandle());
      report.push_back(own);
    } else {
      report.push_back({id, columns.type(next_column), columns.value(next_column)});
      ++next_column;
    }
  }
  if (response)
    response->attributeValueResponse(report.data(), static_cast<uint32_t>(report.size()));
  else
    notifyPersistentResourceAttrsModified(report.data(), static_cast<uint32_t>(report.size()));
}

// Works like the persistent report, but takes the values from dynamicAttributeValue, so a derived
// class supplies them and the resource table is not read.
void ResourcePatternRcp::reportDynAttributeValues(const int32_t* ids, uint32_t count,
                                                  quelt_rmf2v::RMAttributeValueResponse* response) {
  std::vector<int32_t> collected;
  std::vector<quelt_cu::OwnedValue> current;
  for (uint32_t i = 0; i < count; ++i) {
    // A query (with a response) is answered with the current values whether
    // or not anyone monitors them; a push goes only to the monitored ones.
    if (!dynamicDef(ids[i]) || (!response && !monitored_.test(ids[i])) ||
        contains(collected, ids[i]))
      continue;
    collected.push_back(ids[i]);
    current.push_back(dynamicAttributeValue(ids[i]));
  }
  if (collected.empty()) return;
  // Built in a second pass, once current has stopped growing, so that a value referring to storage
  // inside its element is not left behind when the vector reallocates. current must outlive the
  // send below.
  std::vector<rm_attribute_value_t> report;
  for (size_t i = 0; i < collected.size(); ++i)
    report.push_back({collected[i], current[i].type(), current[i].value()});
  if (response)
    response->attributeValueResponse(report.data(), static_cast<uint32_t>(report.size()));
  else
    notifyDynamicResourceAttrsModified(report.data(), static_cast<uint32_t>(report.size()));
}
