// The class model that the four hardware classes share: the class-definition
// record, the common definition tables, and the operations every class and
// resource control point has (the no-op validations, the dynamic-attribute
// reports, the choice of the node that runs a request).
//
// A class derives HWClassRccp and HWClassRcp, hands over its definition
// record and makes its own resource control points in createRCP. Its rows
// are served by the framework's define, undefine, get and set of a class
// made from its record: in a peer domain over the replicated table, else
// over a table "/Vorda/<class>/Resources" of the connection's tree. A
// class's define and set rules run first and then call
// HWClassRccp::defineResource or HWClassRcp::setAttributeValues. Every
// request operation answers each item and completes its response once.
#ifndef KELMO_HW_SVR_RM_HWCLASSMODEL_H
#define KELMO_HW_SVR_RM_HWCLASSMODEL_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quelt/cu/error.h"
#include "quelt/cu/owned_value.h"
#include "quelt/rmf/RMClassDef.h"
#include "quelt/rmf/RMRccp.h"
#include "quelt/rmf/RMRcp.h"
#include "quelt/rmf/RMScoped.h"
#include "quelt/rmf/RMTable.h"

// Common error ids.
constexpr int kHWCommonReadOnly = 0x10005;
constexpr int kHWCommonUnknownAttribute = 0x10006;
constexpr int kHWCommonWrongDataType = 0x10014;

// Property bits of persistent attributes.
constexpr uint32_t kHWPropHandleOrVariety = 0x32;
constexpr uint32_t kHWPropClassVariety = 0x20;
constexpr uint32_t kHWPropMustCarry = 0x07;
constexpr uint32_t kHWPropMayCarry = 0x0b;
constexpr uint32_t kHWPropPassword = 0x0a;
constexpr uint32_t kHWPropReadOnly = 0x20;
// Variety set of every attribute: variety 1 only.
constexpr uint32_t kHWVarietyOne = 2;

// Attribute-id set: id n is bit (n mod 8) of byte (n div 8).
inline bool hw_attr_in_set(const uint8_t* set, uint32_t set_bytes, int32_t id) {
  if (!set || id < 0 || static_cast<uint32_t>(id) / 8 >= set_bytes) return false;
  return (set[id / 8] >> (id % 8)) & 1u;
}

// The class-definition record of a class (the framework's 17 words).
using HWClassDef = quelt_rmf::RMClassDef;
// Bytes of a class's attribute-id sets.
inline uint32_t hw_attr_set_bytes(const HWClassDef& def) {
  return (def.persResAttrCount + 7) / 8;
}

// Values of definition defaults and requests.
qz_value_t hw_uint32_value(uint32_t value);
qz_value_t hw_string_default(const char* text);

// The common tables of the four classes.
extern const quelt_rmf::RMPersAttrDefs persClassAttrs[1];
extern const quelt_rmf::RMDynAttrDefs dynClassAttrs[3];
extern const quelt_rmf::RMDynAttrDefs dynResAttrs[1];
extern const qz_value_t DefVariety;
constexpr uint32_t kHWPersClassCount = 1;
constexpr uint32_t kHWDynClassCount = 3;
constexpr uint32_t kHWDynResCount = 1;
constexpr const char* kHWHandleColumn = "ResourceHandle";
constexpr const char* kHWVarietyColumn = "Variety";
constexpr int32_t kHWHandleId = 0;
constexpr int32_t kHWVarietyId = 1;

// The class-operation codes that run on the group leader, and the
// resource-operation codes.
bool hw_class_operation_forwarded(int code);
bool hw_resource_operation_forwarded(int code);
// The node that runs a forwarded operation: 0 for this node, else the
// leader's id. Throws quelt_rmf::RMOperError while the replicated data is not
// ready or no leader is known, so a changing request never runs on a member
// that is not the leader.
uint64_t hw_forward_target(const char* function);

// One use of a class's resource table: the table the framework keeps for
// the class's control point when it has one (the replicated table in a peer
// domain), else the table of the connection's tree, opened for this use
// (mount, open, unmount) and closed at scope end.
class HWClassTable {
 public:
  HWClassTable(quelt_rmf2v::RMRmcp* rmcp, const HWClassDef& def);
  HWClassTable(const HWClassTable&) = delete;
  HWClassTable& operator=(const HWClassTable&) = delete;
  quelt_rmf::RMTable* get() const { return kept_ ? kept_ : opened_.get(); }
  quelt_rmf::RMTable* operator->() const { return get(); }

 private:
  quelt_rmf::RMTable* kept_ = nullptr;
  quelt_rmf::ScopedTable opened_;
};
// "/Vorda/hw_element/Resources" for "Vorda.hw_element".
std::string hw_resource_table_path(const char* class_name);

// A string attribute of a result row, or "" when the column is null.
std::string hw_read_string(quelt_rmf::RMTable* table, const quelt_rmf::ScopedRows& rows,
                           uint32_t row, const char* column);
// The handle of a result row.
qz_resource_handle_t hw_read_handle(quelt_rmf::RMTable* table, const quelt_rmf::ScopedRows& rows,
                                    uint32_t row);

// A request's attribute values, with room to put in or overwrite one value.
class HWRequestValues {
 public:
  HWRequestValues(const rm_attribute_value_t* values, uint32_t count)
      : values_(values, values + count) {}
  // Overwrites the last entry of that id, or appends one; the request keeps
  // the value's storage (owned here).
  void put(int32_t id, quelt_cu::OwnedValue value);
  // The value of the last entry of that id, or nullptr.
  const rm_attribute_value_t* find(int32_t id) const;
  const rm_attribute_value_t* data() const { return values_.data(); }
  uint32_t count() const { return static_cast<uint32_t>(values_.size()); }

 private:
  std::vector<rm_attribute_value_t> values_;
  std::vector<std::unique_ptr<quelt_cu::OwnedValue>> owned_;
};
// A string value of a request entry, or nullptr when it is absent or not a
// string.
const char* hw_string_value(const rm_attribute_value_t* value);

// ---- Class control point -------------------------------------------------------

class HWClassRccp : public quelt_rmf2v::RMRccp {
 public:
  // def: the class's static definition record; flag: 0 in every use.
  HWClassRccp(const HWClassDef& def, quelt_rmf2v::RMRmcp* rmcp, int flag);
  ~HWClassRccp() override;

  const HWClassDef& classDef() const { return *getClassDef(); }

  // A new resource control point of this class for the handle, with the
  // variety of attribute 1 of the values.
  quelt_rmf2v::RMRcp* createRCP(const qz_resource_handle_t* handle,
                                const rm_attribute_value_t* values, uint32_t count) override = 0;

  // Every define request passes this step.
  virtual void validateDefineParms(const rm_attribute_value_t* values, uint32_t count,
                                   cu_error_t** err);
  // Every attribute passes: errors[i] = nullptr for each.
  virtual void validateSetClassParms(const rm_attribute_value_t* values, uint32_t count,
                                     cu_error_t** errors);
  virtual void startMonitoring(const int32_t* ids, uint32_t count) {
    (void)ids;
    (void)count;
  }
  virtual void stopMonitoring(const int32_t* ids, uint32_t count) {
    (void)ids;
    (void)count;
  }
  // Whether clients monitor that dynamic class attribute.
  bool testMonitoringFlag(int32_t id) const;
  // Which node runs a class operation: 0 here, else the group leader.
  uint64_t getTargetNodeId(int operation_code) override;

  // The resources whose rows match a client's selection.
  void enumerateSelectResources(quelt_rmf2v::RMEnumResourcesResponse* response,
                                const char* selection) override;
  void refreshConfig(quelt_rmf2v::RMSimpleResponse* response) override;
  void getClassAttributeValues(quelt_rmf2v::RMAttributeValueResponse* response, const int32_t* ids,
                               uint32_t count) override;
  void setClassAttributeValues(quelt_rmf2v::RMAttributeIdResponse* response,
                               const rm_attribute_value_t* values, uint32_t count) override;
  void startMonitoringClassAttrs(quelt_rmf2v::RMAttributeValueResponse* response,
                                 const rm_monitoring_data_t* entries, uint32_t count) override;
  void stopMonitoringClassAttrs(quelt_rmf2v::RMAttributeIdResponse* response, const int32_t* ids,
                                uint32_t count) override;
  void reportDynAttributeValues(const int32_t* ids, uint32_t count,
                                quelt_rmf2v::RMAttributeValueResponse* response) override;

  // The define checks of the definition record (ids, repeats, the
  // may-not-carry and must-carry sets, data types and present values): the
  // first error (messages 1, 2 and 5 of the catalog, or a common error), or
  // nullptr. The define rules run them before they read the values.
  quelt_cu::ErrorPtr checkDefineValues(const rm_attribute_value_t* values, uint32_t count,
                                       const char* function) const;

  // Serialises the read-check-store sequences of a class's own define and
  // modify rules (duplicate checks, frame creation), so concurrent requests
  // leave one row.
  std::mutex& defineMutex() { return define_mutex_; }

 private:
  std::atomic<uint32_t> monitored_{0};
  std::mutex define_mutex_;
  // The table of the connection's tree for a class outside any replication
  // object.
  quelt_rmf::ScopedTable local_table_;
};

// ---- Resource control point ----------------------------------------------------

class HWClassRcp : public quelt_rmf2v::RMRcp {
 public:
  HWClassRcp(const qz_resource_handle_t* handle, HWClassRccp* rccp, uint32_t variety);
  ~HWClassRcp() override = default;

  HWClassRccp* classRccp() const { return static_cast<HWClassRccp*>(getRccp()); }
  const HWClassDef& classDef() const { return classRccp()->classDef(); }

  virtual void validateSetResourceParms(const rm_attribute_value_t* values, uint32_t count,
                                        cu_error_t** errors);
  virtual void startMonitoring(const int32_t* ids, uint32_t count) {
    (void)ids;
    (void)count;
  }
  virtual void stopMonitoring(const int32_t* ids, uint32_t count) {
    (void)ids;
    (void)count;
  }
  bool testMonitoringFlag(int32_t id) const;
  uint64_t getTargetNodeId(int operation_code) override;

  // A get of every attribute leaves out the binary password attributes (a
  // get that names them gives them) and values never set; then the
  // framework's get.
  void getAttributeValues(quelt_rmf2v::RMAttributeValueResponse* response, const int32_t* ids,
                          uint32_t count) override;
  // Refuses unknown, repeated, read-only and mistyped attributes, each with
  // its own error, and hands the rest to the framework's set.
  void setAttributeValues(quelt_rmf2v::RMAttributeIdResponse* response,
                          const rm_attribute_value_t* values, uint32_t count) override;
  void startMonitoringResourceAttrs(quelt_rmf2v::RMAttributeValueResponse* response,
                                    const rm_monitoring_data_t* entries, uint32_t count) override;
  void stopMonitoringResourceAttrs(quelt_rmf2v::RMAttributeIdResponse* response, const int32_t* ids,
                                   uint32_t count) override;
  void reportDynAttributeValues(const int32_t* ids, uint32_t count,
                                quelt_rmf2v::RMAttributeValueResponse* response) override;

 private:
  // Reported as ConfigChanged; no operation changes it.
  uint32_t config_changed_ = 0;
  std::atomic<uint32_t> monitored_{0};
};

// The handle (attribute 0) and variety (attribute 1, default 1) of a define
// request's values.
qz_resource_handle_t hw_values_handle(const qz_resource_handle_t* handle,
                                      const rm_attribute_value_t* values, uint32_t count);
uint32_t hw_values_variety(const rm_attribute_value_t* values, uint32_t count);

// Sets one unsigned 32-bit attribute of a resource through the framework's
// set of its resource control point, reserved for the call. Throws
// quelt_rmf::RMOperError with no_rcp_text when the resource has none.
void hw_set_uint32_attribute(quelt_rmf2v::RMRccp* rccp, const qz_resource_handle_t& handle,
                             int32_t id, uint32_t value, const char* function,
                             const char* no_rcp_text);

// The connection object's class control point of that name, created with
// the factory of the class when it has none. Creation is serialised, so two
// threads never make two control points of one class.
quelt_rmf2v::RMRccp* hw_get_or_create_rccp(const char* class_name,
                                           quelt_rmf2v::RMRccp* (*factory)(quelt_rmf2v::RMRmcp*),
                                           const char* failure_text);

#endif
