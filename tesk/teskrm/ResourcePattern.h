// What every resource control point of the daemon shares: notification of
// persistent attributes, monitoring of dynamic attributes, their two reports
// (answer through a response, or push a change when there is none), and the
// attribute get and set over the class's resource table with the shared
// checks (id range, repeats, variety, read-only, data type).
//
// A resource derives from ResourcePatternRcp; its class control point is a
// ClassPatternRccp whose definition tables give the ids, names, types,
// properties and varieties. What is particular to a class comes in through
// three hooks: the current value of a dynamic attribute, the value rule of a
// set, and what follows a successful write. Dynamic attribute 0 is
// ConfigChanged in every class: 0 at rest, 1 only while a change after a set
// is being reported.
//
// The request operations hold the resource lock from entry to exit; the
// reports take no lock (their callers hold it), and the bit sets are atomic
// so that a report from another thread reads them safely.
#ifndef KELMO_TESK_TESKRM_RESOURCEPATTERN_H
#define KELMO_TESK_TESKRM_RESOURCEPATTERN_H

#include <atomic>
#include <cstdint>

#include "quelt/cu/owned_value.h"
#include "quelt/rmf/RMRcp.h"
#include "tesk/teskrm/ClassPattern.h"

struct ResourcePatternConfig {
  // Names the operations in log records ("TeskCtrlRcp::getAttributeValues").
  const char* control_point_name;
  // Info trace points recorded per id by get and set.
  uint32_t get_trace_point;
  uint32_t set_trace_point;
};

// Dynamic resource attribute 0 of every class.
constexpr int32_t kResourceConfigChangedId = 0;

class ResourcePatternRcp : public quelt_rmf2v::RMRcp {
 public:
  void getAttributeValues(quelt_rmf2v::RMAttributeValueResponse* response, const int32_t* ids,
                          uint32_t count) override;
  void setAttributeValues(quelt_rmf2v::RMAttributeIdResponse* response,
                          const rm_attribute_value_t* values, uint32_t count) override;
  void enablePersResourceAttrsNotification(quelt_rmf2v::RMAttributeValueResponse* response,
                                           const int32_t* ids, uint32_t count) override;
  void disablePersResourceAttrsNotification(quelt_rmf2v::RMAttributeIdResponse* response,
                                            const int32_t* ids, uint32_t count) override;
  void reportPersAttributeValues(const int32_t* ids, uint32_t count,
                                 quelt_rmf2v::RMAttributeValueResponse* response) override;
  void startMonitoringResourceAttrs(quelt_rmf2v::RMAttributeValueResponse* response,
                                    const rm_monitoring_data_t* entries, uint32_t count) override;
  void stopMonitoringResourceAttrs(quelt_rmf2v::RMAttributeIdResponse* response, const int32_t* ids,
                                   uint32_t count) override;
  void reportDynAttributeValues(const int32_t* ids, uint32_t count,
                                quelt_rmf2v::RMAttributeValueResponse* response) override;

  // Pushes one dynamic attribute to the clients that monitor it; nothing
  // when nobody does.
  void reportDynamicChange(int32_t id) { reportDynAttributeValues(&id, 1, nullptr); }

 protected:
  ResourcePatternRcp(const qz_resource_handle_t* handle, quelt_rmf2v::RMRccp* rccp,
                     uint32_t variety, const ResourcePatternConfig& config);

  // The current value of a valid dynamic attribute id, for a report. The
  // default knows ConfigChanged (id 0).
  virtual quelt_cu::OwnedValue dynamicAttributeValue(int32_t id);
  // The value rule of an attribute that passed the shared checks: nullptr
  // accepts (the rule may rewrite the value that will be written); an error
  // refuses the element, and the caller answers and releases it.
  virtual cu_error_t* checkAttributeValue(rm_attribute_value_t& value) {
    (void)value;
    return nullptr;
  }
  // After the accepted values were written, before the response completes.
  virtual void attributesWritten(const rm_attribute_value_t* values, uint32_t count) {
    (void)values;
    (void)count;
  }

  // The shared checks of one element of a set, in their order: id of the
  // class, not yet accepted in this request, valid for the variety, not
  // read-only, of the attribute's data type. The error, or nullptr.
  quelt_cu::ErrorPtr checkSetElement(const rm_attribute_value_t& value, bool already_accepted,
                                     const char* operation) const;
  const ResourcePatternConfig& resourcePatternConfig() const { return config_; }
  bool isNotified(int32_t id) const { return notified_.test(id); }
  bool isMonitored(int32_t id) const { return monitored_.test(id); }
  // When ConfigChanged is monitored: reports it as 1 and sets it back to 0.
  void reportConfigChanged();
  // The class's resource table.
  quelt_rmf::RMTable* resourceTable() const;
  std::string logName(const char* operation) const;

 private:
  const quelt_rmf::RMPersAttrDefs* persistentDef(int32_t id) const;
  const quelt_rmf::RMDynAttrDefs* dynamicDef(int32_t id) const;
  bool inVariety(uint32_t varieties) const;
  // The shared checks of a persistent (dynamic) id: an error, or nullptr.
  quelt_cu::ErrorPtr checkPersistentId(int32_t id, const char* operation) const;
  quelt_cu::ErrorPtr checkDynamicId(int32_t id, const char* operation) const;

  ResourcePatternConfig config_;
  AttributeBits notified_;
  AttributeBits monitored_;
  std::atomic<uint32_t> config_changed_{0};
};

#endif
