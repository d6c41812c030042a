// The classes of the scripted resource manager: each serves the resources of
// its fixture from memory, answers actions as the fixture says, and writes
// every request it was given to the request log.
#ifndef KELMO_TESTS_SCRIPTED_RM_SCRIPTED_CLASSES_H
#define KELMO_TESTS_SCRIPTED_RM_SCRIPTED_CLASSES_H

#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixture.h"
#include "quelt/rmf/RMRccp.h"
#include "quelt/rmf/RMRcp.h"
#include "quelt/rmf/RMTable.h"

namespace scripted_rm {

// JSON lines, one per request, appended and flushed at once.
class RequestLog {
 public:
  explicit RequestLog(const std::string& path);
  void write(const nlohmann::json& entry);

 private:
  std::mutex mutex_;
  std::ofstream out_;
};

class ScriptedRcp;

class ScriptedRccp : public quelt_rmf2v::RMRccp {
 public:
  ScriptedRccp(ClassSpec spec, quelt_rmf2v::RMRmcp* rmcp, RequestLog& log);
  ~ScriptedRccp() override;

  const ClassSpec& spec() const { return spec_; }
  RequestLog& log() { return log_; }
  // Index of an attribute in the persistent (or dynamic) table, or -1.
  int persistentId(const std::string& name) const;
  int dynamicId(const std::string& name) const;
  const AttributeSpec* findAttribute(const std::string& name) const;
  // The resource of a fixture position, or nullptr.
  ScriptedRcp* resourceAt(size_t index);
  // Applies a timed change of the script (under the class lock).
  void applyStep(const ScriptStep& step);

  void enumerateSelectResources(quelt_rmf2v::RMEnumResourcesResponse* response,
                                const char* selection) override;
  void defineResource(quelt_rmf2v::RMDefineResourceResponse* response,
                      const qz_structured_data_t* options, const rm_attribute_value_t* values,
                      uint32_t count) override;
  void undefineResources(quelt_rmf2v::RMUndefineResourcesResponse* response,
                         const qz_structured_data_t* options, const qz_resource_handle_t* handles,
                         uint32_t count) override;
  void getClassAttributeValues(quelt_rmf2v::RMAttributeValueResponse* response, const int32_t* ids,
                               uint32_t count) override;
  void invokeClassAction(quelt_rmf2v::RMActionResponse* response, int32_t action,
                         const qz_structured_data_t* input) override;
  void startMonitoringClassAttrs(quelt_rmf2v::RMAttributeValueResponse* response,
                                 const rm_monitoring_data_t* entries, uint32_t count) override;
  void reportDynAttributeValues(const int32_t* ids, uint32_t count,
                                quelt_rmf2v::RMAttributeValueResponse* response) override;

 private:
  ScriptedRcp* addResource(std::map<std::string, quelt_cu::OwnedValue> values);
  void pushClassEvent(int32_t dynamic_id);

  ClassSpec spec_;
  RequestLog& log_;
  std::vector<quelt_rmf::RMPersAttrDefs> persistent_defs_;
  std::vector<quelt_rmf::RMDynAttrDefs> dynamic_defs_;
  std::vector<quelt_rmf::RMActionDefs> action_defs_;
  std::vector<quelt_rmf::RMActionDefs> class_action_defs_;
  std::vector<ScriptedRcp*> by_position_;  // fixture order, then defined ones
};

class ScriptedRcp : public quelt_rmf2v::RMRcp {
 public:
  ScriptedRcp(const qz_resource_handle_t& handle, ScriptedRccp* rccp,
              std::map<std::string, quelt_cu::OwnedValue> values);

  // The value of an attribute by name (nullptr when it has none).
  const quelt_cu::OwnedValue* value(const std::string& name) const;
  // Stores a value and reports the change.
  void store(const std::string& name, quelt_cu::OwnedValue value);

  void getAttributeValues(quelt_rmf2v::RMAttributeValueResponse* response, const int32_t* ids,
                          uint32_t count) override;
  void setAttributeValues(quelt_rmf2v::RMAttributeIdResponse* response,
                          const rm_attribute_value_t* values, uint32_t count) override;
  void invokeAction(quelt_rmf2v::RMActionResponse* response, int32_t action,
                    const qz_structured_data_t* input) override;
  void startMonitoringResourceAttrs(quelt_rmf2v::RMAttributeValueResponse* response,
                                    const rm_monitoring_data_t* entries, uint32_t count) override;
  void reportDynAttributeValues(const int32_t* ids, uint32_t count,
                                quelt_rmf2v::RMAttributeValueResponse* response) override;
  void online(quelt_rmf2v::RMSimpleResponse* response) override;
  void offline(quelt_rmf2v::RMSimpleResponse* response) override;

 private:
  ScriptedRccp* scripted() const { return static_cast<ScriptedRccp*>(getRccp()); }
  void setOpState(int32_t state, const char* op, quelt_rmf2v::RMSimpleResponse* response);

  std::map<std::string, quelt_cu::OwnedValue> values_;
};

}  // namespace scripted_rm

#endif
