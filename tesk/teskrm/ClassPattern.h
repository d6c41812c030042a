// What every class control point of the daemon shares: the definition
// tables every class has, the registry tables "/Vorda/<class>/Class" and
// "/Vorda/<class>/Resources", and the class-level request operations (class
// attribute get and set, notification, monitoring and their reports, and,
// for classes with a resource table, enumerate and validate).
//
// A class derives from ClassPatternRccp, hands it its definition tables and
// trace points, opens its tables with openTables in its constructor and adds
// only what is its own. Every request operation answers each item on its own
// and completes its response exactly once, also after errors; an error
// object is released right after it is answered.
//
// The small RAII pieces below (bit sets, error builders) and the scoped
// registry objects of the framework are for the class code too.
#ifndef KELMO_TESK_TESKRM_CLASSPATTERN_H
#define KELMO_TESK_TESKRM_CLASSPATTERN_H

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quelt/cu/error.h"
#include "quelt/cu/owned_value.h"
#include "quelt/cu/values.h"
#include "quelt/rmf/RMRccp.h"
#include "quelt/rmf/RMRcp.h"
#include "quelt/rmf/RMScoped.h"
#include "quelt/rmf/RMTable.h"
#include "quelt/rmf/RMTree.h"

// ---- Common error ids and the daemon's own pattern errors -------------------

constexpr int kCommonReadOnlyAttribute = 0x10005;
constexpr int kCommonUnknownAttribute = 0x10006;
constexpr int kCommonUnknownHandle = 0x10008;
constexpr int kCommonUnknownAction = 0x1000e;
constexpr int kCommonWrongDataType = 0x10014;
constexpr int kCommonWrongVariety = 0x10015;
// An attribute given twice in one request: message 2 with its name.
constexpr int kErrDuplicateAttribute = 0x18004;
constexpr int kMsgDuplicateAttribute = 2;

// Property bit of a persistent attribute that a set request may not change.
constexpr uint32_t kPropertyReadOnly = 0x20;
// Variety bits of every attribute of the daemon's classes: variety 1 only.
constexpr uint32_t kVarietyOne = 2;

// pkg_common_error(id, function, nullptr), owned.
quelt_cu::ErrorPtr commonError(int common_id, const char* function);
// Error 0x18004 with message 2 naming the attribute, owned.
quelt_cu::ErrorPtr duplicateAttributeError(const char* function, const char* attribute_name);
// The error object of a caught exception (RMMapExceptionToError), written to
// the product log under log_name ("TeskCtrlRccp::getClassAttributeValues").
quelt_cu::ErrorPtr mappedError(const std::exception& e, const std::string& log_name);

// A trace point of the daemon's Info category with one value.
void traceInfoPoint(uint32_t point, uint64_t value);
void traceInfoPoint(uint32_t point);

// ---- Attribute bit sets -----------------------------------------------------

// Notified or monitored attribute ids (0 to 63). Atomic, so the report
// operations may read it from any thread while a request changes it.
class AttributeBits {
 public:
  static constexpr int32_t kMaxIds = 64;
  bool test(int32_t id) const { return id >= 0 && id < kMaxIds && (bits_.load() >> id) & 1u; }
  // Sets the bit; true when it was clear before.
  bool set(int32_t id) {
    if (id < 0 || id >= kMaxIds) return false;
    const uint64_t bit = uint64_t{1} << id;
    return (bits_.fetch_or(bit) & bit) == 0;
  }
  void clear(int32_t id) {
    if (id >= 0 && id < kMaxIds) bits_.fetch_and(~(uint64_t{1} << id));
  }
  void clearAll() { bits_.store(0); }
  bool any() const { return bits_.load() != 0; }

 private:
  std::atomic<uint64_t> bits_{0};
};

// The request side of notification and monitoring, shared by class and
// resource control points. check answers an error for an id it refuses
// (nullptr for a good one); a refused id is answered on its own.
using AttributeIdCheck = std::function<quelt_cu::ErrorPtr(int32_t id)>;
using AttributeReport = std::function<void(const std::vector<int32_t>& ids)>;
// Marks the good ids in bits and reports the collected ones through the
// response: only the newly marked ones (notification) or all good ones
// (monitoring). A failing report leaves the ids marked. Completes once.
void markAttributes(quelt_rmf2v::RMAttributeValueResponse* response, const int32_t* ids,
                    uint32_t count, AttributeBits& bits, bool collect_only_new,
                    const AttributeIdCheck& check, const AttributeReport& report);
// Clears the good ids in bits; every id is answered, with its error or
// none. Completes once.
void unmarkAttributes(quelt_rmf2v::RMAttributeIdResponse* response, const int32_t* ids,
                      uint32_t count, AttributeBits& bits, const AttributeIdCheck& check);

// ---- Scoped registry objects (shared with the framework) --------------------

using quelt_rmf::ColumnValues;
using quelt_rmf::ColumnWrite;
using quelt_rmf::handleBinding;
using quelt_rmf::openScopedView;
using quelt_rmf::RegistryTableCloser;
using quelt_rmf::ScopedMount;
using quelt_rmf::ScopedReservation;
using quelt_rmf::ScopedRows;
using quelt_rmf::ScopedTable;

// The definition tables every class has: the class attribute Variety, and
// the dynamic class attributes ResourceDefined (0), ResourceUndefined (1) and
// ConfigChanged (2).
extern const quelt_rmf::RMPersAttrDefs kPatternPersClassAttrs[1];
extern const quelt_rmf::RMDynAttrDefs kPatternDynClassAttrs[3];
// A class's definition: those two class tables with its resource tables.
quelt_rmf2v::RMClassDefinition patternClassDefinition(
    const quelt_rmf::RMPersAttrDefs* persistent_resource, uint32_t persistent_count,
    const quelt_rmf::RMDynAttrDefs* dynamic_resource, uint32_t dynamic_count);
constexpr int32_t kResourceDefinedId = 0;
constexpr int32_t kResourceUndefinedId = 1;
constexpr int32_t kClassConfigChangedId = 2;

// ---- Class control point ------------------------------------------------------

struct ClassPatternConfig {
  // Names the operations in log records ("TeskCtrlRccp" gives
  // "TeskCtrlRccp::getClassAttributeValues").
  const char* control_point_name;
  // The class name without "Vorda.", for the table names.
  const char* short_class_name;
  // Info trace points recorded per id by the class attribute get and set.
  uint32_t get_trace_point;
  uint32_t set_trace_point;
};

class ClassPatternRccp : public quelt_rmf2v::RMRccp {
 public:
  ~ClassPatternRccp() override;

  quelt_rmf::RMTable* getClassTable() override { return class_table_.get(); }
  quelt_rmf2v::RMMonitor* getMonitor() override { return nullptr; }

  void refreshConfig(quelt_rmf2v::RMSimpleResponse* response) override;
  void getClassAttributeValues(quelt_rmf2v::RMAttributeValueResponse* response, const int32_t* ids,
                               uint32_t count) override;
  void setClassAttributeValues(quelt_rmf2v::RMAttributeIdResponse* response,
                               const rm_attribute_value_t* values, uint32_t count) override;
  void enablePersClassAttrsNotification(quelt_rmf2v::RMAttributeValueResponse* response,
                                        const int32_t* ids, uint32_t count) override;
  void disablePersClassAttrsNotification(quelt_rmf2v::RMAttributeIdResponse* response,
                                         const int32_t* ids, uint32_t count) override;
  void reportPersAttributeValues(const int32_t* ids, uint32_t count,
                                 quelt_rmf2v::RMAttributeValueResponse* response) override;
  void startMonitoringClassAttrs(quelt_rmf2v::RMAttributeValueResponse* response,
                                 const rm_monitoring_data_t* entries, uint32_t count) override;
  void stopMonitoringClassAttrs(quelt_rmf2v::RMAttributeIdResponse* response, const int32_t* ids,
                                uint32_t count) override;
  void reportDynAttributeValues(const int32_t* ids, uint32_t count,
                                quelt_rmf2v::RMAttributeValueResponse* response) override;

  // Over the resource table (classes that have one): the handle of every
  // row, or of the rows that match a client's selection; an unknown handle
  // is answered with 0x10008.
  void enumerateResources(quelt_rmf2v::RMEnumResourcesResponse* response) override;
  void enumerateSelectResources(quelt_rmf2v::RMEnumResourcesResponse* response,
                                const char* selection) override;
  void validateResourceHandles(quelt_rmf2v::RMValidateResourceHandlesResponse* response,
                               const qz_resource_handle_t* handles, uint32_t count) override;

  // The resource table (nullptr for a class without one).
  quelt_rmf::RMCachedTable* resourceTable() const { return resource_table_.get(); }
  // The connection object's registry tree.
  quelt_rmf::RMTree* tree() const;
  const ClassPatternConfig& patternConfig() const { return config_; }
  // Pushes one dynamic class attribute (ResourceDefined, ...) to the clients
  // that monitor it; nothing when nobody does.
  void reportClassEvent(int32_t id) { reportDynAttributeValues(&id, 1, nullptr); }
  // A resource was defined: the framework learns of its handle, so that
  // event registrations made before the define watch it too, and
  // ResourceDefined is pushed to the clients that monitor it.
  void reportResourceDefined(const qz_resource_handle_t& handle) {
    notifyResourcesDefined(&handle, 1);
    reportClassEvent(kResourceDefinedId);
  }

 protected:
  ClassPatternRccp(const char* class_name, int object_type, quelt_rmf2v::RMRmcp* rmcp,
                   const ClassPatternConfig& config,
                   const quelt_rmf2v::RMClassDefinition& definition);

  struct TableOptions {
    bool resource_table = true;
    int resource_table_option = 1;
    bool sync_mode = false;
  };
  // Mounts the tree, opens the class table and (when asked) the resource
  // table with this node's row selection, hands the resource table to the
  // framework and unmounts. On an exception the tables opened so far are
  // closed and the tree unmounted before it passes on.
  void openTables(const TableOptions& options);
  // Closes both tables (again: nothing).
  void closeTables();
  // "NodeIDs==0x%016llx" with this node's id inside a peer domain; "" when
  // the cluster is "IW".
  std::string nodeRowSelection() const;
  // "<control point name>::<operation>".
  std::string logName(const char* operation) const;
  // The handles of the resource table's rows that match the selection
  // (nullptr: every row), in row order. Throws what the registry throws.
  std::vector<qz_resource_handle_t> resourceHandles(const char* selection);
  // A view of the resource table's handles through the selection (none for
  // nullptr); opening it parses and checks the selection. Throws.
  ScopedTable selectionView(const char* selection);
  // The handles of the rows of source, in table order.
  static std::vector<qz_resource_handle_t> handlesOf(quelt_rmf::RMTable* source);

 private:
  const quelt_rmf::RMPersAttrDefs* persistentClassDef(int32_t id) const;
  const quelt_rmf::RMDynAttrDefs* dynamicClassDef(int32_t id) const;
  int32_t configChangedId() const;
  AttributeIdCheck persistentCheck(const char* operation) const;
  AttributeIdCheck dynamicCheck(const char* operation) const;
  void enumerateRows(quelt_rmf2v::RMEnumResourcesResponse* response, const char* selection,
                     const char* operation);

  ClassPatternConfig config_;
  ScopedTable class_table_;
  std::unique_ptr<quelt_rmf::RMCachedTable, RegistryTableCloser> resource_table_;
  AttributeBits monitored_;
  AttributeBits notified_;
};

#endif
